/* Until the networking program types: cgroup packet, socket and
 * socket-address programs see a part of their contexts. A packet program
 * reads the length, protocol, mark, priority, the socket's family,
 * addresses and ports and the packet itself (data, data_end), writes the
 * mark, the priority and the scratch words; a socket program reads the
 * family, type, protocol, ports and IPv4 addresses and, at creation and
 * release, writes the bound device, mark and priority; an address
 * program reads and rewrites the user's IPv4 or IPv6 address and port and
 * reads the socket's family, type and protocol. Every other field is
 * refused, and the cgroup helpers and the base set are offered. */
#include <korvu/bpf-cgroup.h>
#include <korvu/bpf.h>
#include <korvu/bpf_insn.h>
#include <korvu/capability.h>
#include <korvu/filter.h>
#include <korvu/in.h>
#include <uapi/korvu/in6.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>

// Each of the three program types supplies a chain for finding helpers, a check of context
// accesses and a rewrite of those accesses, gathered in the ops tables at the end. Programs are
// written against the fixed layouts asserted here, while the kernel keeps the data in other
// structures, so each accepted load or store is replaced by instructions on the real field. The
// check and the rewrite are a pair: an offset the check accepts needs a case in the rewrite, which
// returns the number of instructions it wrote, or 0 for an offset it does not know. The check
// leaves the field's width in ctx_field_size and the rewrite reports the width of the kernel's
// field in target_size, so that loads of part of a field can be worked out from the two.
static_assert(sizeof(struct __sk_buff) == 192 && offsetof(struct __sk_buff, hwtstamp) == 184 &&
	      offsetof(struct __sk_buff, sk) == 168 && offsetof(struct __sk_buff, tstamp_type) == 180);
static_assert(sizeof(struct bpf_sock) == 80 && offsetof(struct bpf_sock, dst_ip4) == 52);
static_assert(sizeof(struct bpf_sock_addr) == 72 && offsetof(struct bpf_sock_addr, sk) == 64);
static_assert(sizeof(struct bpf_sockopt) == 40 && offsetof(struct bpf_sockopt, retval) == 36);

#define CTX_FIELD(type, field) offsetof(struct type, field)
// One past the field's last byte, for use as the open end of in_field. The sizeof operand is not
// evaluated, so the null pointer is never followed.
#define CTX_END(type, field) (offsetof(struct type, field) + sizeof(((struct type *)0)->field))
#define K_SIZE(type, field) bpf_size_code(sizeof(((type *)0)->field))

// Turns a field's size in bytes into the size bits of a load opcode, so a load follows the
// kernel's declaration if a field changes width. Whatever is not 1, 2 or 4 becomes BPF_DW, so the
// argument has to be one of the four access sizes.
static constexpr u8 bpf_size_code(size_t size)
{
	return size == 1 ? BPF_B : size == 2 ? BPF_H : size == 4 ? BPF_W : BPF_DW;
}

static constexpr u32 bpf_size_bytes(u8 code)
{
	return code == BPF_B ? 1 : code == BPF_H ? 2 : code == BPF_W ? 4 : 8;
}

// Half-open range test, end excluded. The bounds are cast to int because comparing a negative off
// with a size_t would turn it into a huge positive number; sock_addr_is_valid_access relies on
// this, calling here before it has refused negative offsets.
static bool in_field(int off, size_t start, size_t end) { return off >= (int)start && off < (int)end; }

/* ---- cgroup packet programs ---- */

static const struct bpf_func_proto *cg_skb_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	// The first table that knows the helper decides, and the base set is asked last. Socket and
	// address programs put cgroup_current_func_proto between the two; packet programs do not
	// consult it.
	const struct bpf_func_proto *func_proto = cgroup_common_func_proto(func_id, prog);

	return func_proto ? func_proto : bpf_base_func_proto(func_id, prog);
}

static bool cg_skb_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
				   struct bpf_insn_access_aux *info)
{
	// The order matters: size is known to be positive before it divides. The remainder test
	// demands natural alignment, so a 4-byte access at offset 2 is refused.
	if (off < 0 || off >= (int)sizeof(struct __sk_buff) || size <= 0 || off % size)
		return false;
	// The scratch words take reads and writes of any aligned size, but an access that starts in
	// the last word may not run past the end. ctx_field_size stays unset because the rewrite keeps
	// the program's own access size.
	if (in_field(off, CTX_FIELD(__sk_buff, cb), CTX_END(__sk_buff, cb)))
		return off + size <= (int)CTX_END(__sk_buff, cb);
	if (off == CTX_FIELD(__sk_buff, data) || off == CTX_FIELD(__sk_buff, data_end)) {
		// To the program these are 4-byte fields, yet the register ends up holding a full pointer,
		// so a write, another size or a sign-extending load would make no sense.
		if (type == BPF_WRITE || size != 4 || info->is_ldsx)
			return false;
		if (!bpf_token_capable(prog->aux->token, CAP_BPF))
			return false;
		// The register type lets the verifier follow the pointer and require a comparison with
		// data_end before packet bytes are read through it.
		info->reg_type = off == CTX_FIELD(__sk_buff, data) ? PTR_TO_PACKET : PTR_TO_PACKET_END;
		return true;
	}
	// The range spans both addresses, which lie next to each other. They are read as whole words,
	// with no narrow loads, so no ctx_field_size is needed.
	if (in_field(off, CTX_FIELD(__sk_buff, remote_ip4), CTX_END(__sk_buff, local_ip4)))
		return type == BPF_READ && size == 4;
	switch (off) {
	case CTX_FIELD(__sk_buff, mark):
	case CTX_FIELD(__sk_buff, priority):
		if (type == BPF_WRITE)
			return size == 4;
		break;
	case CTX_FIELD(__sk_buff, len):
	case CTX_FIELD(__sk_buff, protocol):
	case CTX_FIELD(__sk_buff, family):
	case CTX_FIELD(__sk_buff, remote_port):
	case CTX_FIELD(__sk_buff, local_port):
		if (type == BPF_WRITE)
			return false;
		break;
	default:
		/* Narrow loads inside one of the fields above. */
		if (type == BPF_WRITE)
			return false;
		// Rounding down to the word finds the field a partial load belongs to: one byte at mark +
		// 1 rounds to mark and is accepted. A field missing from this list also ends up here,
		// matches nothing and is refused.
		switch (off & ~3) {
		case CTX_FIELD(__sk_buff, mark):
		case CTX_FIELD(__sk_buff, priority):
		case CTX_FIELD(__sk_buff, len):
		case CTX_FIELD(__sk_buff, protocol):
		case CTX_FIELD(__sk_buff, family):
		case CTX_FIELD(__sk_buff, remote_port):
		case CTX_FIELD(__sk_buff, local_port):
			break;
		default:
			return false;
		}
	}
	// Tells the verifier that the field is four bytes wide, so a narrower load can be widened to
	// the whole field before the rewrite and cut down afterwards. The rewrite depends on this, as
	// its cases match field starts and not the bytes inside.
	info->ctx_field_size = 4;
	return true;
}

/* The socket field of the packet's socket: the packet always has one on
 * these hooks. */
static u32 skb_sk_load(const struct bpf_insn *si, struct bpf_insn *insn, u8 size, s16 off)
{
	// The destination register first holds the socket pointer and then the value, so no spare
	// register is needed, and it works even when source and destination are the same register.
	insn[0] = bpf_ldx_mem(BPF_DW, si->dst_reg, si->src_reg, offsetof(struct sk_buff, sk));
	insn[1] = bpf_ldx_mem(size, si->dst_reg, si->dst_reg, off);
	return 2;
}

static u32 cg_skb_convert_ctx_access(enum bpf_access_type type, const struct bpf_insn *si, struct bpf_insn *insn_buf,
				     struct bpf_prog *prog, u32 *target_size)
{
	struct bpf_insn *insn = insn_buf;
	int off = si->off;

	if (in_field(off, CTX_FIELD(__sk_buff, cb), CTX_END(__sk_buff, cb))) {
		// The scratch words live in the packet's control block, inside the data area of
		// qdisc_skb_cb. The distance from the start of cb is carried over, so an access 4 bytes
		// into the context's cb lands 4 bytes into that area.
		s16 koff = (s16)(offsetof(struct qdisc_skb_cb, data) + (off - CTX_FIELD(__sk_buff, cb)) +
				 offsetof(struct sk_buff, cb));

		// Marks the program as a user of the control block, so that whoever runs it can tell that
		// those bytes matter.
		prog->cb_access = 1;
		*insn = *si;
		insn->off = koff;
		*target_size = bpf_size_bytes(BPF_SIZE(si->code));
		return 1;
	}
	switch (off) {
	case CTX_FIELD(__sk_buff, len):
		*insn = bpf_ldx_mem(BPF_W, si->dst_reg, si->src_reg, offsetof(struct sk_buff, len));
		*target_size = 4;
		return 1;
	// The context shows four bytes but the kernel keeps two. A halfword load clears the rest of
	// the register, so the program sees the value with its upper half zero, and target_size
	// reports the real width.
	case CTX_FIELD(__sk_buff, protocol):
		*insn = bpf_ldx_mem(BPF_H, si->dst_reg, si->src_reg, offsetof(struct sk_buff, protocol));
		*target_size = 2;
		return 1;
	case CTX_FIELD(__sk_buff, mark):
	case CTX_FIELD(__sk_buff, priority): {
		s16 koff = off == CTX_FIELD(__sk_buff, mark) ? offsetof(struct sk_buff, mark)
							      : offsetof(struct sk_buff, priority);
		// Copying the whole instruction keeps its source register or immediate, so both forms of
		// store work; the offset alone changes. The check has already held writes to four bytes.
		if (type == BPF_WRITE) {
			*insn = *si;
			insn->off = koff;
		} else {
			*insn = bpf_ldx_mem(BPF_W, si->dst_reg, si->src_reg, koff);
		}
		*target_size = 4;
		return 1;
	}
	case CTX_FIELD(__sk_buff, data):
		*insn = bpf_ldx_mem(BPF_DW, si->dst_reg, si->src_reg, offsetof(struct sk_buff, data));
		return 1;
	// sk_buff has no such pointer of its own: it is read from the control block, where it must
	// have been stored before the program runs.
	case CTX_FIELD(__sk_buff, data_end):
		*insn = bpf_ldx_mem(BPF_DW, si->dst_reg, si->src_reg,
				    offsetof(struct sk_buff, cb) + offsetof(struct bpf_skb_data_end, data_end));
		return 1;
	case CTX_FIELD(__sk_buff, family):
		*target_size = 2;
		return skb_sk_load(si, insn, BPF_H, offsetof(struct sock, sk_family));
	case CTX_FIELD(__sk_buff, remote_ip4):
		*target_size = 4;
		return skb_sk_load(si, insn, BPF_W, offsetof(struct sock, sk_daddr));
	case CTX_FIELD(__sk_buff, local_ip4):
		*target_size = 4;
		return skb_sk_load(si, insn, BPF_W, offsetof(struct sock, sk_rcv_saddr));
	case CTX_FIELD(__sk_buff, remote_port): {
		u32 cnt = skb_sk_load(si, insn, BPF_H, offsetof(struct sock, sk_dport));

		// The port is two bytes in network order, while the context presents a 4-byte
		// network-order word. On a little-endian machine port 443 is stored as 01 bb and loads as
		// 0xbb01; the shift gives 0xbb010000, whose bytes in memory are 00 00 01 bb, so a 32-bit
		// byte swap yields 443. The local port below is in host order and needs no shift.
		insn[cnt++] = bpf_alu32_imm(BPF_LSH, si->dst_reg, 16);
		*target_size = 2;
		return cnt;
	}
	case CTX_FIELD(__sk_buff, local_port):
		*target_size = 2;
		return skb_sk_load(si, insn, BPF_H, offsetof(struct sock, sk_num));
	default:
		return 0;
	}
}

/* ---- cgroup socket programs ---- */

static const struct bpf_func_proto *sock_filter_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	const struct bpf_func_proto *func_proto = cgroup_common_func_proto(func_id, prog);

	if (!func_proto)
		func_proto = cgroup_current_func_proto(func_id, prog);
	return func_proto ? func_proto : bpf_base_func_proto(func_id, prog);
}

static bool sock_filter_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
					struct bpf_insn_access_aux *info)
{
	// What a socket program may touch depends on the hook it was loaded for, so the same offset
	// can be accepted for one program and refused for another.
	bool create_or_release = prog->expected_attach_type == BPF_CGROUP_INET_SOCK_CREATE ||
				 prog->expected_attach_type == BPF_CGROUP_INET_SOCK_RELEASE;
	bool post_bind = prog->expected_attach_type == BPF_CGROUP_INET4_POST_BIND ||
			 prog->expected_attach_type == BPF_CGROUP_INET6_POST_BIND;

	if (off < 0 || off >= (int)sizeof(struct bpf_sock) || size <= 0 || off % size)
		return false;
	switch (off & ~3) {
	case CTX_FIELD(bpf_sock, bound_dev_if):
	case CTX_FIELD(bpf_sock, mark):
	case CTX_FIELD(bpf_sock, priority):
		// Reads and writes are treated alike here, and both need the creation or release hook.
		// With size 4 and the alignment test above, the access must start exactly at the field.
		return create_or_release && size == 4;
	case CTX_FIELD(bpf_sock, src_ip4):
		if (prog->expected_attach_type != BPF_CGROUP_INET4_POST_BIND)
			return false;
		break;
	case CTX_FIELD(bpf_sock, src_port):
		if (!post_bind)
			return false;
		break;
	case CTX_FIELD(bpf_sock, dst_port):
		/* The two bytes after the port are nobody's. */
		if (off >= (int)CTX_FIELD(bpf_sock, dst_port) + 2)
			return false;
		if (type == BPF_WRITE)
			return false;
		// The port itself is two bytes, but a 4-byte load from its start is accepted too. Such a
		// load records a width of 4, while a single byte at dst_port + 1 records 2.
		info->ctx_field_size = size == 4 ? 4 : 2;
		return true;
	case CTX_FIELD(bpf_sock, family):
	case CTX_FIELD(bpf_sock, type):
	case CTX_FIELD(bpf_sock, protocol):
	case CTX_FIELD(bpf_sock, dst_ip4):
	case CTX_FIELD(bpf_sock, state):
		break;
	default:
		return false;
	}
	if (type == BPF_WRITE)
		return false;
	info->ctx_field_size = 4;
	return true;
}

static u32 sock_filter_convert_ctx_access(enum bpf_access_type type, const struct bpf_insn *si,
					  struct bpf_insn *insn_buf, struct bpf_prog *prog, u32 *target_size)
{
	struct bpf_insn *insn = insn_buf;
	s16 koff;
	u8 ksize;

	switch (si->off) {
	case CTX_FIELD(bpf_sock, bound_dev_if):
	case CTX_FIELD(bpf_sock, mark):
	case CTX_FIELD(bpf_sock, priority):
		koff = si->off == CTX_FIELD(bpf_sock, mark)	    ? offsetof(struct sock, sk_mark)
		       : si->off == CTX_FIELD(bpf_sock, priority) ? offsetof(struct sock, sk_priority)
								   : offsetof(struct sock, sk_bound_dev_if);
		if (type == BPF_WRITE) {
			*insn = *si;
			insn->off = koff;
			// Keeps the instruction class, which separates a register store from an immediate one,
			// and sets the size to a word to match the 4-byte access the check demands.
			insn->code = (u8)(BPF_CLASS(si->code) | BPF_MEM | BPF_W);
		} else {
			*insn = bpf_ldx_mem(BPF_W, si->dst_reg, si->src_reg, koff);
		}
		*target_size = 4;
		return 1;
	case CTX_FIELD(bpf_sock, family):
		koff = offsetof(struct sock, sk_family), ksize = K_SIZE(struct sock, sk_family);
		break;
	case CTX_FIELD(bpf_sock, type):
		koff = offsetof(struct sock, sk_type), ksize = K_SIZE(struct sock, sk_type);
		break;
	case CTX_FIELD(bpf_sock, protocol):
		koff = offsetof(struct sock, sk_protocol), ksize = K_SIZE(struct sock, sk_protocol);
		break;
	case CTX_FIELD(bpf_sock, src_ip4):
		koff = offsetof(struct sock, sk_rcv_saddr), ksize = BPF_W;
		break;
	case CTX_FIELD(bpf_sock, dst_ip4):
		koff = offsetof(struct sock, sk_daddr), ksize = BPF_W;
		break;
	case CTX_FIELD(bpf_sock, src_port):
		koff = offsetof(struct sock, sk_num), ksize = BPF_H;
		break;
	// Unlike remote_port in the packet context, the port is handed over unshifted, because this
	// context field is itself a 2-byte network-order value.
	case CTX_FIELD(bpf_sock, dst_port):
		koff = offsetof(struct sock, sk_dport), ksize = BPF_H;
		break;
	case CTX_FIELD(bpf_sock, state):
		koff = offsetof(struct sock, sk_state), ksize = BPF_B;
		break;
	default:
		return 0;
	}
	*insn = bpf_ldx_mem(ksize, si->dst_reg, si->src_reg, koff);
	*target_size = bpf_size_bytes(ksize);
	return 1;
}

/* ---- cgroup socket-address programs ---- */

static const struct bpf_func_proto *sock_addr_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	const struct bpf_func_proto *func_proto = cgroup_common_func_proto(func_id, prog);

	if (!func_proto)
		func_proto = cgroup_current_func_proto(func_id, prog);
	return func_proto ? func_proto : bpf_base_func_proto(func_id, prog);
}

static bool sock_addr_is_ip4_type(enum bpf_attach_type t)
{
	switch (t) {
	case BPF_CGROUP_INET4_BIND:
	case BPF_CGROUP_INET4_CONNECT:
	case BPF_CGROUP_UDP4_SENDMSG:
	case BPF_CGROUP_UDP4_RECVMSG:
	case BPF_CGROUP_INET4_GETPEERNAME:
	case BPF_CGROUP_INET4_GETSOCKNAME:
		return true;
	default:
		return false;
	}
}

static bool sock_addr_is_ip6_type(enum bpf_attach_type t)
{
	switch (t) {
	case BPF_CGROUP_INET6_BIND:
	case BPF_CGROUP_INET6_CONNECT:
	case BPF_CGROUP_UDP6_SENDMSG:
	case BPF_CGROUP_UDP6_RECVMSG:
	case BPF_CGROUP_INET6_GETPEERNAME:
	case BPF_CGROUP_INET6_GETSOCKNAME:
		return true;
	default:
		return false;
	}
}

static bool sock_addr_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
				      struct bpf_insn_access_aux *info)
{
	bool ip6 = in_field(off, CTX_FIELD(bpf_sock_addr, user_ip6), CTX_END(bpf_sock_addr, user_ip6));
	bool ip4 = (off & ~3) == (int)CTX_FIELD(bpf_sock_addr, user_ip4);

	if (off < 0 || off >= (int)sizeof(struct bpf_sock_addr) || size <= 0 || off % size)
		return false;
	// The hook decides which kind of address uaddr points to. Without these two tests a program on
	// an IPv4 hook could reach sin6_addr, bytes 8 to 23, although a sockaddr_in ends after 16.
	if (ip4 && !sock_addr_is_ip4_type(prog->expected_attach_type))
		return false;
	if (ip6 && !sock_addr_is_ip6_type(prog->expected_attach_type))
		return false;
	if (ip6 || ip4 || (off & ~3) == (int)CTX_FIELD(bpf_sock_addr, user_port)) {
		// An IPv6 address may also be moved as two 8-byte halves. Such an access is already full
		// width, so no field size is recorded for it; a write must be a half or a whole 4-byte
		// word.
		bool wide = ip6 && size == 8 && off + 8 <= (int)CTX_END(bpf_sock_addr, user_ip6);

		if (type == BPF_WRITE)
			return wide || size == 4;
		if (!wide)
			info->ctx_field_size = 4;
		return true;
	}
	switch (off) {
	case CTX_FIELD(bpf_sock_addr, user_family):
	case CTX_FIELD(bpf_sock_addr, family):
	case CTX_FIELD(bpf_sock_addr, type):
	case CTX_FIELD(bpf_sock_addr, protocol):
		return type == BPF_READ && size == 4;
	default:
		return false;
	}
}

/* A store through the user's address needs a register for the address's
 * pointer besides the context's: the highest of R9..R7 the store does not
 * use, kept in the context's scratch word meanwhile. */
static u32 sock_addr_store(const struct bpf_insn *si, struct bpf_insn *insn, s16 uaddr_off, u8 size)
{
	// Two tests are enough because a store names at most two registers. With source R9 and
	// destination R8, the first test moves tmp to R8 and the second to R7; with the two swapped
	// the result is the same.
	u8 tmp = BPF_REG_9;

	if (si->src_reg == tmp || si->dst_reg == tmp)
		tmp--;
	if (si->src_reg == tmp || si->dst_reg == tmp)
		tmp--;
	// The borrowed register is saved before it is overwritten and restored last, since the program
	// may still hold a live value in it. Both steps go through dst_reg, which still points to the
	// context because tmp was chosen to differ from it.
	insn[0] = bpf_stx_mem(BPF_DW, si->dst_reg, tmp, offsetof(struct bpf_sock_addr_kern, tmp_reg));
	insn[1] = bpf_ldx_mem(BPF_DW, tmp, si->dst_reg, offsetof(struct bpf_sock_addr_kern, uaddr));
	// The copy keeps the source register or immediate; base, offset and size are then replaced so
	// that the store goes through the user's address.
	insn[2] = *si;
	insn[2].dst_reg = tmp;
	insn[2].off = uaddr_off;
	insn[2].code = (u8)(BPF_CLASS(si->code) | BPF_MEM | size);
	insn[3] = bpf_ldx_mem(BPF_DW, tmp, si->dst_reg, offsetof(struct bpf_sock_addr_kern, tmp_reg));
	return 4;
}

// ptr_off picks the pointer in the kernel context, uaddr or sk, and off the field behind it.
// Overwriting the destination with the pointer is harmless in a load, which is why no register has
// to be saved as in sock_addr_store.
static u32 sock_addr_load(const struct bpf_insn *si, struct bpf_insn *insn, s16 ptr_off, s16 off, u8 size)
{
	insn[0] = bpf_ldx_mem(BPF_DW, si->dst_reg, si->src_reg, ptr_off);
	insn[1] = bpf_ldx_mem(size, si->dst_reg, si->dst_reg, off);
	return 2;
}

static u32 sock_addr_convert_ctx_access(enum bpf_access_type type, const struct bpf_insn *si,
					struct bpf_insn *insn_buf, struct bpf_prog *prog, u32 *target_size)
{
	const s16 uaddr = offsetof(struct bpf_sock_addr_kern, uaddr), sk = offsetof(struct bpf_sock_addr_kern, sk);
	u8 size = BPF_SIZE(si->code);
	int off = si->off;

	if (in_field(off, CTX_FIELD(bpf_sock_addr, user_ip6), CTX_END(bpf_sock_addr, user_ip6))) {
		// Carries the position within the address over: the third word, 8 bytes into user_ip6,
		// becomes sin6_addr + 8. The access size is kept, so an 8-byte half is moved by one
		// instruction.
		s16 koff = (s16)(offsetof(struct sockaddr_in6, sin6_addr) + (off - CTX_FIELD(bpf_sock_addr, user_ip6)));

		*target_size = 4;
		if (type == BPF_WRITE)
			return sock_addr_store(si, insn_buf, koff, size);
		return sock_addr_load(si, insn_buf, uaddr, koff, size);
	}
	switch (off) {
	case CTX_FIELD(bpf_sock_addr, user_family):
		*target_size = 2;
		return sock_addr_load(si, insn_buf, uaddr, offsetof(struct sockaddr, sa_family), BPF_H);
	case CTX_FIELD(bpf_sock_addr, user_ip4):
		*target_size = 4;
		if (type == BPF_WRITE)
			return sock_addr_store(si, insn_buf, offsetof(struct sockaddr_in, sin_addr), BPF_W);
		return sock_addr_load(si, insn_buf, uaddr, offsetof(struct sockaddr_in, sin_addr), size);
	case CTX_FIELD(bpf_sock_addr, user_port):
		// One offset serves both families, so the port can be rewritten without looking at the
		// family; the assertion stops the build if the layouts ever part.
		static_assert(offsetof(struct sockaddr_in, sin_port) == offsetof(struct sockaddr_in6, sin6_port));
		*target_size = 2;
		// The program writes four bytes but sin_port has two, so the store is narrowed to a
		// halfword. The low 16 bits are kept and the bytes after the port stay untouched.
		if (type == BPF_WRITE)
			return sock_addr_store(si, insn_buf, offsetof(struct sockaddr_in, sin_port), BPF_H);
		return sock_addr_load(si, insn_buf, uaddr, offsetof(struct sockaddr_in, sin_port), BPF_H);
	case CTX_FIELD(bpf_sock_addr, family):
		*target_size = 2;
		return sock_addr_load(si, insn_buf, sk, offsetof(struct sock, sk_family), BPF_H);
	case CTX_FIELD(bpf_sock_addr, type):
		*target_size = 2;
		return sock_addr_load(si, insn_buf, sk, offsetof(struct sock, sk_type), BPF_H);
	case CTX_FIELD(bpf_sock_addr, protocol):
		*target_size = 2;
		return sock_addr_load(si, insn_buf, sk, offsetof(struct sock, sk_protocol), BPF_H);
	default:
		return 0;
	}
}

extern "C" {

// In C++ a const object at this scope has internal linkage unless an earlier declaration made it
// extern, so these tables can be seen from outside only through such a declaration in a header.
const struct bpf_verifier_ops cg_skb_verifier_ops = {
	.get_func_proto = cg_skb_func_proto,
	.is_valid_access = cg_skb_is_valid_access,
	.convert_ctx_access = cg_skb_convert_ctx_access,
};
const struct bpf_prog_ops cg_skb_prog_ops = {};

const struct bpf_verifier_ops cg_sock_verifier_ops = {
	.get_func_proto = sock_filter_func_proto,
	.is_valid_access = sock_filter_is_valid_access,
	.convert_ctx_access = sock_filter_convert_ctx_access,
};
const struct bpf_prog_ops cg_sock_prog_ops = {};

const struct bpf_verifier_ops cg_sock_addr_verifier_ops = {
	.get_func_proto = sock_addr_func_proto,
	.is_valid_access = sock_addr_is_valid_access,
	.convert_ctx_access = sock_addr_convert_ctx_access,
};
const struct bpf_prog_ops cg_sock_addr_prog_ops = {};

} // extern "C"
