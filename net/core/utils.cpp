/* Small routines of the network core: strict and lenient parsing of
 * address text, the wildcard-address test, incremental transport
 * checksum updates, and the shared rate limit of networking messages. */
#include <korvu/errno.h>
#include <korvu/inet.h>
#include <korvu/kstrtox.h>
#include <korvu/net.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/skbuff.h>
#include <korvu/socket.h>
#include <korvu/string.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/socket.h>

/* Five seconds at 250 ticks a second; /proc/sys/net/core's
 * "message_cost" and "message_burst" change them. */
DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * 250, 10);

namespace {

/* What a character can be while parsing address text. */
enum : unsigned {
	// The classes are separate bits because a decimal digit is both CH_HEX and CH_DEC; each parser
	// tests the bit it needs.
	CH_HEX = 1U << 0,
	CH_DEC = 1U << 1,
	CH_DOT = 1U << 2,
	CH_COLON = 1U << 3,
	CH_END = 1U << 4,
	CH_BAD = 1U << 5,
};

struct char_class {
	unsigned cls;
	unsigned val;
};

// The delimiter is compared first, so it ends the text even if it would otherwise count as a
// digit, dot or colon. A delim of -1 means there is none: an unknown character then ends the text
// instead of being CH_BAD.
char_class classify(char c, int delim)
{
	if (c == delim || c == '\0')
		return {CH_END, 0};
	if (c == ':')
		return {CH_COLON, 0};
	if (c == '.')
		return {CH_DOT, 0};
	if (c >= '0' && c <= '9')
		return {CH_HEX | CH_DEC, (unsigned)(c - '0')};
	if (c >= 'a' && c <= 'f')
		return {CH_HEX, (unsigned)(c - 'a' + 10)};
	if (c >= 'A' && c <= 'F')
		return {CH_HEX, (unsigned)(c - 'A' + 10)};
	return {delim == -1 ? CH_END : CH_BAD, 0};
}

/* The character at s, or NUL once the given length is used up. */
char char_at(const char *s, const char *limit) { return s < limit ? *s : '\0'; }

/* What an IPv6 parse may see next. */
enum : unsigned {
	A_HEX = 1U << 0,
	A_COLON1 = 1U << 1,   /* a single colon between groups */
	A_COLON2 = 1U << 2,   /* the second colon of "::" */
	A_COLON1_2 = 1U << 3, /* the first colon of "::" */
	A_DOT = 1U << 4,
	A_END = 1U << 5,
	A_COLONS = A_COLON1 | A_COLON2 | A_COLON1_2,
};

// The top ten bits decide, compared in network order: febf:: masks to 0xFE800000 and matches,
// fec0:: masks to 0xFEC00000 and does not.
bool is_linklocal(const struct in6_addr *a) { return (a->s6_addr32[0] & htonl(0xFFC00000)) == htonl(0xFE800000); }

// in4_pton stores nothing unless the whole address parses, so a failure leaves addr untouched and
// inet_pton_with_scope can try IPv6 on the same storage.
int inet4_pton(const char *src, u16 port_num, struct __kernel_sockaddr_storage *addr)
{
	struct sockaddr_in *addr4 = reinterpret_cast<struct sockaddr_in *>(addr);
	size_t srclen = strlen(src);

	// The longest dotted address has 15 characters, which leaves one for a trailing newline.
	if (srclen > 16)
		return -EINVAL;
	if (!in4_pton(src, (int)srclen, (u8 *)&addr4->sin_addr.s_addr, '\n', nullptr))
		return -EINVAL;
	addr4->sin_family = AF_INET;
	addr4->sin_port = htons(port_num);
	return 0;
}

int inet6_pton(struct net *net, const char *src, u16 port_num, struct __kernel_sockaddr_storage *addr)
{
	struct sockaddr_in6 *addr6 = reinterpret_cast<struct sockaddr_in6 *>(addr);
	size_t srclen = strlen(src);
	const char *scope_delim;

	if (srclen > 48)
		return -EINVAL;
	if (!in6_pton(src, (int)srclen, addr6->sin6_addr.s6_addr, '%', &scope_delim))
		return -EINVAL;

	// A zone is read only for link-local addresses; for others the text from '%' on is ignored and
	// sin6_scope_id is not written. A refused zone returns with the address bytes already stored
	// but family and port unset.
	if (is_linklocal(&addr6->sin6_addr) && src + srclen != scope_delim && *scope_delim == '%') {
		const char *suffix = scope_delim + 1;
		size_t len = src + srclen - suffix;
		char scope_id[IFNAMSIZ];
		struct net_device *dev;
		unsigned int scope;

		if (len == 0 || len > IFNAMSIZ - 1)
			return -EINVAL;
		memcpy(scope_id, suffix, len);
		scope_id[len] = '\0';

		// dev is used without taking a reference, so its ifindex must be read before the RCU
		// section ends.
		rcu_read_lock();
		dev = dev_get_by_name_rcu(net, scope_id);
		// A device name wins over a number: if a device is called "7", its own index is used. Base
		// 0 also takes hexadecimal text.
		if (dev) {
			addr6->sin6_scope_id = dev->ifindex;
		} else if (kstrtouint(scope_id, 0, &scope) == 0) {
			addr6->sin6_scope_id = scope;
		} else {
			rcu_read_unlock();
			return -EINVAL;
		}
		rcu_read_unlock();
	}

	addr6->sin6_family = AF_INET6;
	addr6->sin6_port = htons(port_num);
	return 0;
}

} // namespace

extern "C" {

int net_ratelimit(void) { return ___ratelimit(&net_ratelimit_state, "net_ratelimit"); }

// Returns 1 with four bytes in dst, or 0 with dst unchanged. A colon ends the address just as
// delim does. *end is set in both cases, to the character where parsing stopped.
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	const char *s = src;
	const char *limit;
	u8 dbuf[4];
	int fields = 0;
	unsigned w = 0;
	bool empty = true;
	int ret = 0;

	if (srclen < 0)
		srclen = (int)strlen(src);
	limit = src + srclen;

	for (;; s++) {
		char_class c = classify(char_at(s, limit), delim);

		if (c.cls & CH_DEC) {
			// Checking after each digit keeps w at 2559 or less, so a long run of digits cannot
			// overflow it.
			w = w * 10 + c.val;
			if (w > 255)
				goto out;
			empty = false;
			continue;
		}
		if (!(c.cls & (CH_DOT | CH_END | CH_COLON)))
			goto out;
		if (empty)
			goto out;
		dbuf[fields++] = (u8)w;
		if (c.cls & (CH_END | CH_COLON)) {
			if (fields != 4)
				goto out;
			break;
		}
		// A dot after the fourth field is refused, which also keeps fields from running past dbuf.
		if (fields == 4)
			goto out;
		w = 0;
		empty = true;
	}
	memcpy(dst, dbuf, sizeof(dbuf));
	ret = 1;
out:
	if (end)
		*end = s;
	return ret;
}

// A state machine: allowed holds what may come next, w the group being read, d the next free byte
// and gap the place where "::" stood. Bytes collect in dbuf, and dst is written only on success.
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	const char *s = src, *tok = src, *limit;
	u8 dbuf[16];
	u8 *d = dbuf, *gap = nullptr;
	unsigned allowed = A_HEX | A_COLON1_2;
	bool pending = false;
	unsigned w = 0;
	int ret = 0;

	if (srclen < 0)
		srclen = (int)strlen(src);
	limit = src + srclen;
	memset(dbuf, 0, sizeof(dbuf));

	for (;; s++) {
		char_class c = classify(char_at(s, limit), delim);
		size_t written;

		if (c.cls & (CH_COLON | CH_END)) {
			if (!(allowed & ((c.cls & CH_END) ? A_END : A_COLONS)))
				goto out;
			// pending is false for a leading colon, which closes no group. The second colon of
			// "::" does store a zero group, since "::" stands for at least one.
			if (pending) {
				if (d + 2 > dbuf + sizeof(dbuf))
					goto out;
				*d++ = (u8)(w >> 8);
				*d++ = (u8)w;
			}
			w = 0;
			if (c.cls & CH_END)
				break;
			pending = true;
			if (allowed & A_COLON2) {
				gap = d;
				allowed = A_HEX | A_END;
				if (d - dbuf >= (ptrdiff_t)sizeof(dbuf))
					pending = false;
			} else if ((allowed & (A_COLON1 | A_COLON1_2)) == (A_COLON1 | A_COLON1_2)) {
				allowed = A_HEX | A_COLON2;
			} else if (allowed & A_COLON1) {
				allowed = A_HEX;
			} else if (allowed & A_COLON1_2) {
				allowed = A_COLON2;
			} else {
				allowed = 0;
			}
			tok = s + 1;
		} else if (c.cls & CH_DOT) {
			if (!(allowed & A_DOT))
				goto out;
			if (d + 4 > dbuf + sizeof(dbuf))
				goto out;
			// The digits before the dot were read as hexadecimal, so the group is parsed again as
			// decimal from tok, its first character.
			ret = in4_pton(tok, (int)(limit - tok), d, delim, &s);
			if (!ret)
				goto out;
			d += 4;
			break;
		} else if (c.cls & CH_HEX) {
			if (!(allowed & A_HEX))
				goto out;
			w = (w << 4) | c.val;
			pending = true;
			allowed = A_COLON1 | A_END;
			// A further digit is allowed only while the value has room for it: 0x123 takes one
			// more, 0x1234 none.
			if (w < 0x1000)
				allowed |= A_HEX;
			written = d - dbuf;
			// Without a "::" the text may not end before the eighth group, which starts at byte
			// 14.
			if (!gap && written < 14) {
				allowed |= A_COLON1_2;
				allowed &= ~A_END;
			}
			if (written >= 14)
				allowed &= ~A_COLONS;
		} else {
			goto out;
		}

		written = d - dbuf;
		// A dotted tail fills four bytes, so it needs exactly 12 before it, or fewer once a gap
		// can stretch.
		if ((gap && written < 12) || written == 12)
			allowed |= A_DOT;
		if (written >= sizeof(dbuf))
			allowed &= ~(A_HEX | A_COLONS);
	}

	// The bytes after the gap move to the end and the hole is cleared. For "::1", gap is at byte 2
	// and d at 4, so two bytes move to 14 and bytes 2 to 13 become zero.
	if (gap) {
		size_t tail = d - gap;

		memmove(dbuf + sizeof(dbuf) - tail, gap, tail);
		memset(gap, 0, sizeof(dbuf) - tail - (gap - dbuf));
	}
	memcpy(dst, dbuf, sizeof(dbuf));
	ret = 1;
out:
	if (end)
		*end = s;
	return ret;
}

// Missing fields count as zero: "10.1" gives 10.1.0.0. No error is reported, so the text must
// already be a well-formed address.
__be32 in_aton(const char *str)
{
	u32 l = 0;

	for (int i = 0; i < 4; i++) {
		l <<= 8;
		if (*str != '\0') {
			u32 val = 0;

			while (*str != '\0' && *str != '.' && *str != '\n') {
				val = val * 10 + (u32)(*str - '0');
				str++;
			}
			l |= val;
			if (*str != '\0')
				str++;
		}
	}
	return htonl(l);
}

int inet_pton_with_scope(struct net *net, unsigned short af, const char *src, const char *port,
			 struct __kernel_sockaddr_storage *addr)
{
	u16 port_num;
	int ret;

	if (port) {
		if (kstrtou16(port, 0, &port_num))
			return -EINVAL;
	} else {
		port_num = 0;
	}

	switch (af) {
	case AF_INET:
		ret = inet4_pton(src, port_num, addr);
		break;
	case AF_INET6:
		ret = inet6_pton(net, src, port_num, addr);
		break;
	// IPv4 is tried first; the result of the IPv6 attempt is returned only if that fails.
	case AF_UNSPEC:
		ret = inet4_pton(src, port_num, addr);
		if (ret)
			ret = inet6_pton(net, src, port_num, addr);
		break;
	default:
		pr_err("unexpected address family %d\n", af);
		ret = -EINVAL;
	}
	return ret;
}

bool inet_addr_is_any(struct sockaddr *addr)
{
	if (addr->sa_family == AF_INET6) {
		const struct sockaddr_in6 *in6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
		static const struct in6_addr any = {};

		return !memcmp(&in6->sin6_addr, &any, sizeof(any));
	}
	if (addr->sa_family == AF_INET)
		return reinterpret_cast<const struct sockaddr_in *>(addr)->sin_addr.s_addr == 0;
	pr_warn("unexpected address family %u\n", addr->sa_family);
	return false;
}

void inet_proto_csum_replace4(__sum16 *sum, struct sk_buff *skb, __be32 from, __be32 to, bool pseudohdr)
{
	// A stored checksum is the complement of the sum, so it is inverted, adjusted and folded back:
	// 0xFFFE stands for 1, and replacing a word 1 by 3 gives 0xFFFC. With CHECKSUM_PARTIAL the
	// field holds only the uncomplemented pseudo-header sum, so other changes need no update.
	if (skb->ip_summed != CHECKSUM_PARTIAL) {
		*sum = csum_fold(csum_add(csum_sub(~csum_unfold(*sum), (__wsum)from), (__wsum)to));
		// skb->csum covers the packet's bytes. A changed packet field and its checksum cancel out,
		// but a pseudo-header change leaves the transport checksum's own change uncancelled.
		if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr)
			skb->csum = ~csum_add(csum_sub(~skb->csum, (__wsum)from), (__wsum)to);
	} else if (pseudohdr) {
		*sum = (__sum16)~csum_fold(csum_add(csum_sub(csum_unfold(*sum), (__wsum)from), (__wsum)to));
	}
}

void inet_proto_csum_replace16(__sum16 *sum, struct sk_buff *skb, const __be32 *from, const __be32 *to,
			       bool pseudohdr)
{
	// Adding a complement subtracts in this arithmetic, so one pass over the old words inverted
	// and the new words yields the whole difference.
	__be32 diff[8] = {~from[0], ~from[1], ~from[2], ~from[3], to[0], to[1], to[2], to[3]};

	if (skb->ip_summed != CHECKSUM_PARTIAL)
		*sum = csum_fold(csum_partial(diff, sizeof(diff), ~csum_unfold(*sum)));
	else if (pseudohdr)
		*sum = (__sum16)~csum_fold(csum_partial(diff, sizeof(diff), csum_unfold(*sum)));
}

void inet_proto_csum_replace_by_diff(__sum16 *sum, struct sk_buff *skb, __wsum diff, bool pseudohdr, bool ipv6)
{
	if (skb->ip_summed != CHECKSUM_PARTIAL) {
		*sum = csum_fold(csum_add(diff, ~csum_unfold(*sum)));
		// IPv6 has no header checksum, so there the address change itself cancels the change of
		// the transport checksum and skb->csum stays right.
		if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr && !ipv6)
			skb->csum = ~csum_add(diff, ~skb->csum);
	} else if (pseudohdr) {
		*sum = (__sum16)~csum_fold(csum_add(diff, csum_unfold(*sum)));
	}
}

} // extern "C"
