// The instruction decoder: each step decodes one part of the instruction
// (prefixes, opcode, ModRM, SIB, displacement, immediates), runs the steps
// before it first and does nothing when its part is already decoded. No
// read passes the window of min(buffer length, 15) bytes.
#include <arch/insn.h>
#include <korvu/errno.h>
#include <korvu/string.h>

/* Whether n more bytes can be read. */
static bool validate_next(const struct insn *insn, int n) { return insn->next_byte + n <= insn->end_kaddr; }


// Copies sizeof(T) bytes and advances next_byte, or changes neither and returns false when the
// window is too short. memcpy is used because instruction fields need not be aligned.
template <typename T> static bool get_next(struct insn *insn, T *out)
{
	if (!validate_next(insn, (int)sizeof(T)))
		return false;
	memcpy(out, insn->next_byte, sizeof(T));
	insn->next_byte += sizeof(T);
	return true;
}

// Looks n bytes ahead without moving next_byte, so a prefix can be recognised before it is
// consumed.
template <typename T> static bool peek_next(const struct insn *insn, int n, T *out)
{
	if (!validate_next(insn, n + (int)sizeof(T)))
		return false;
	memcpy(out, insn->next_byte + n, sizeof(T));
	return true;
}

static void insn_field_set(struct insn_field *p, insn_value_t v, unsigned char n)
{
	p->value = v;
	p->nbytes = n;
}

// Changes one byte in place and leaves nbytes and got to the caller.
static void insn_set_byte(struct insn_field *p, unsigned char n, insn_byte_t v) { p->bytes[n] = v; }

/* One signed field of the type's size. */
template <typename T> static bool read_field(struct insn *insn, struct insn_field *f)
{
	T v;

	if (!get_next(insn, &v))
		return false;
	// T is signed, so a byte 0xf0 becomes -16 here while nbytes still says 1.
	insn_field_set(f, v, sizeof(T));
	return true;
}

/* One signed field of 1, 2 or 4 bytes. */
static bool read_signed(struct insn *insn, struct insn_field *f, int size)
{
	switch (size) {
	case 1:
		return read_field<s8>(insn, f);
	case 2:
		return read_field<s16>(insn, f);
	case 4:
		return read_field<s32>(insn, f);
	default:
		return false;
	}
}

/* A value of 2 or 4 bytes, or of 8 as two 4-byte halves. */
static bool read_sized(struct insn *insn, struct insn_field *lo, struct insn_field *hi, int size)
{
	if (size != 8)
		return read_signed(insn, lo, size);
	// The low half comes first in the stream. Each half is sign-extended by itself, so whoever
	// joins them must drop the extended sign of the low one.
	if (!read_signed(insn, lo, 4) || !read_signed(insn, hi, 4))
		return false;
	lo->got = hi->got = 1;
	return true;
}

/* A far pointer: an offset of the operand size (never 8), then a
 * selector. */
static bool read_far_pointer(struct insn *insn)
{
	u16 sel;

	if (insn->opnd_bytes == 8 || !read_signed(insn, &insn->immediate1, insn->opnd_bytes))
		return false;
	if (!get_next(insn, &sel))
		return false;
	insn_field_set(&insn->immediate2, sel, 2);
	insn->immediate1.got = insn->immediate2.got = 1;
	return true;
}

static bool read_immediate(struct insn *insn)
{
	// These opcodes carry an address in place of an immediate, so its size follows addr_bytes, not
	// opnd_bytes.
	if (inat_has_moffset(insn->attr))
		return read_sized(insn, &insn->moffset1, &insn->moffset2, insn->addr_bytes);
	switch (inat_immediate_size(insn->attr)) {
	case 0:
		return true;
	case INAT_IMM_BYTE:
		return read_signed(insn, &insn->immediate, 1);
	case INAT_IMM_WORD:
		return read_signed(insn, &insn->immediate, 2);
	case INAT_IMM_DWORD:
		return read_signed(insn, &insn->immediate, 4);
	case INAT_IMM_QWORD:
		return read_sized(insn, &insn->immediate1, &insn->immediate2, 8);
	case INAT_IMM_PTR:
		return read_far_pointer(insn);
	// Stays at 4 bytes under a 64-bit operand size, while INAT_IMM_VWORD below grows to 8: with
	// opnd_bytes 8 this reads one field, the other two halves.
	case INAT_IMM_VWORD32:
		return read_signed(insn, &insn->immediate, insn->opnd_bytes == 2 ? 2 : 4);
	case INAT_IMM_VWORD:
		return read_sized(insn, &insn->immediate1, &insn->immediate2, insn->opnd_bytes);
	default:
		/* No other size exists. */
		return false;
	}
}

extern "C" {

// Zeroing the record clears the got flags, so decoding starts afresh at kaddr. Only the pointer is
// kept: the buffer must stay valid until the last decoding step has run.
void insn_init(struct insn *insn, const void *kaddr, int buf_len, int x86_64)
{
	/* Never more than one instruction's worth. */
	if (buf_len > MAX_INSN_SIZE)
		buf_len = MAX_INSN_SIZE;
	memset(insn, 0, sizeof(*insn));
	insn->kaddr = (const insn_byte_t *)kaddr;
	insn->end_kaddr = insn->kaddr + buf_len;
	insn->next_byte = insn->kaddr;
	insn->x86_64 = x86_64 ? 1 : 0;
	// Defaults that prefixes then modify: operands start at 4 bytes in both modes, addresses at 8
	// or 4.
	insn->opnd_bytes = 4;
	insn->addr_bytes = x86_64 ? 8 : 4;
}

} // extern "C"

// UD2 followed by three letters, a marker by which a hypervisor is asked to emulate the
// instruction after it.
static const insn_byte_t xen_prefix[] = {0x0f, 0x0b, 'x', 'e', 'n'};
static const insn_byte_t kvm_prefix[] = {0x0f, 0x0b, 'k', 'v', 'm'};

// next_byte moves only on a full match, so a failed attempt leaves the other marker free to be
// tried. The marker's bytes still count in the final length, which is measured from kaddr.
static int __insn_get_emulate_prefix(struct insn *insn, const insn_byte_t *prefix, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		insn_byte_t b;

		if (!peek_next(insn, (int)i, &b) || b != prefix[i])
			return 0;
	}
	insn->emulate_prefix_size = (int)len;
	insn->next_byte += len;
	return 1;
}

static void insn_get_emulate_prefix(struct insn *insn)
{
	if (__insn_get_emulate_prefix(insn, xen_prefix, sizeof(xen_prefix)))
		return;
	__insn_get_emulate_prefix(insn, kvm_prefix, sizeof(kvm_prefix));
}

extern "C" {

// Takes legacy prefixes, then REX or REX2, then VEX or EVEX, the order in which they are encoded.
// It settles addr_bytes and a first value of opnd_bytes, which the later steps use to size their
// fields. prefixes->got is set only at the end, so a failed run does not pass for a finished one.
int insn_get_prefixes(struct insn *insn)
{
	struct insn_field *prefixes = &insn->prefixes;
	insn_attr_t attr;
	insn_byte_t b, lb;
	int i, nb;

	if (prefixes->got)
		return 0;
	insn_get_emulate_prefix(insn);

	nb = 0;
	lb = 0;
	if (!peek_next(insn, 0, &b))
		return -ENODATA;
	attr = inat_get_opcode_attribute(b);
	while (inat_is_legacy_prefix(attr)) {
		/* A repeated prefix is counted, not stored again. */
		for (i = 0; i < nb; i++)
			if (prefixes->bytes[i] == b)
				goto found;
		if (nb == 4)
			break; /* the fifth distinct one is the opcode */
		prefixes->bytes[nb++] = b;
		// XOR switches between two sizes: 8 ^ 12 is 4 and 4 ^ 6 is 2. A repeated prefix jumps to
		// found, so a second 66 does not switch the size back.
		if (inat_is_address_size_prefix(attr)) {
			if (insn->x86_64)
				insn->addr_bytes ^= 12; /* 8 <-> 4 */
			else
				insn->addr_bytes ^= 6; /* 4 <-> 2 */
		} else if (inat_is_operand_size_prefix(attr)) {
			insn->opnd_bytes ^= 6; /* 4 <-> 2 */
		}
	found:
		// Counts repeats too, so nbytes can exceed the four distinct values that bytes holds.
		prefixes->nbytes++;
		insn->next_byte++;
		lb = b;
		if (!peek_next(insn, 0, &b))
			return -ENODATA;
		attr = inat_get_opcode_attribute(b);
	}
	/* The last prefix seen is byte 3, where mandatory prefixes are read. */
	if (lb && lb != prefixes->bytes[3]) {
		// With four distinct prefixes slot 3 is taken, so the two values swap places: 66 f0 2e f2
		// followed by a second 66 ends as f2 f0 2e 66.
		if (unlikely(prefixes->bytes[3])) {
			b = prefixes->bytes[3];
			for (i = 0; i < nb; i++)
				if (prefixes->bytes[i] == lb)
					insn_set_byte(prefixes, (unsigned char)i, b);
		}
		insn_set_byte(&insn->prefixes, 3, lb);
	}

	if (insn->x86_64) {
		if (!peek_next(insn, 0, &b))
			return -ENODATA;
		attr = inat_get_opcode_attribute(b);
		if (inat_is_rex_prefix(attr)) {
			insn_field_set(&insn->rex_prefix, b, 1);
			insn->next_byte++;
			// Set after the legacy prefixes, so REX.W overrides an earlier 66.
			if (b & 8)
				insn->opnd_bytes = 8;
		} else if (inat_is_rex2_prefix(attr)) {
			insn_byte_t b2;

			insn_set_byte(&insn->rex_prefix, 0, b);
			if (!peek_next(insn, 1, &b2))
				return -ENODATA;
			insn_set_byte(&insn->rex_prefix, 1, b2);
			insn->rex_prefix.nbytes = 2;
			insn->next_byte += 2;
			if (b2 & 8)
				insn->opnd_bytes = 8;
			insn->rex_prefix.got = 1;
			// REX2 is not combined with VEX or EVEX, so the test for them is skipped.
			goto vex_end;
		}
	}
	insn->rex_prefix.got = 1;

	/* VEX and EVEX. */
	if (!peek_next(insn, 0, &b))
		return -ENODATA;
	attr = inat_get_opcode_attribute(b);
	if (inat_is_vex_prefix(attr)) {
		insn_byte_t b2;

		if (!peek_next(insn, 1, &b2))
			return -ENODATA;
		/* Outside 64-bit code these are LES, LDS and BOUND unless
		 * the next byte's mode field reads 11. */
		if (!insn->x86_64 && (b2 & 0xc0) != 0xc0)
			goto vex_end;
		insn_set_byte(&insn->vex_prefix, 0, b);
		insn_set_byte(&insn->vex_prefix, 1, b2);
		if (inat_is_evex_prefix(attr)) {
			if (!peek_next(insn, 2, &b2))
				return -ENODATA;
			insn_set_byte(&insn->vex_prefix, 2, b2);
			if (!peek_next(insn, 3, &b2))
				return -ENODATA;
			insn_set_byte(&insn->vex_prefix, 3, b2);
			insn->vex_prefix.nbytes = 4;
			insn->next_byte += 4;
			// W is bit 7 of the third prefix byte, in EVEX as in three-byte VEX, and widens
			// operands only in 64-bit code.
			if (insn->x86_64 && (insn->vex_prefix.bytes[2] & 0x80))
				insn->opnd_bytes = 8;
		} else if (inat_is_vex3_prefix(attr)) {
			if (!peek_next(insn, 2, &b2))
				return -ENODATA;
			insn_set_byte(&insn->vex_prefix, 2, b2);
			insn->vex_prefix.nbytes = 3;
			insn->next_byte += 3;
			if (insn->x86_64 && (b2 & 0x80))
				insn->opnd_bytes = 8;
		} else {
			/* The two-byte form, kept as the three-byte one would
			 * hold its W, vvvv, L and pp. */
			insn_set_byte(&insn->vex_prefix, 2, b2 & 0x7f);
			// Three bytes are filled but only two were consumed. Bit 7 is R in this form; the mask
			// keeps it from being read as W, so 0xf8 is stored as 0x78.
			insn->vex_prefix.nbytes = 2;
			insn->next_byte += 2;
		}
	}
vex_end:
	insn->vex_prefix.got = 1;
	prefixes->got = 1;
	return 0;
}

// Finds attr, the table entry that steers the later steps, by one of three routes: the map bits of
// VEX or EVEX, the M0 bit of REX2, or a walk through escape bytes.
int insn_get_opcode(struct insn *insn)
{
	struct insn_field *opcode = &insn->opcode;
	int pfx_id, ret;
	insn_byte_t op;

	if (opcode->got)
		return 0;
	ret = insn_get_prefixes(insn);
	if (ret)
		return ret;

	if (!get_next(insn, &op))
		return -ENODATA;
	opcode->bytes[0] = op;
	opcode->nbytes = 1;

	if (insn_is_avx(insn)) {
		insn_byte_t m = insn_vex_m_bits(insn), p = insn_vex_p_bits(insn);

		insn->attr = inat_get_avx_attribute(op, m, p);
		/* The half-width forms of scalable EVEX operations. */
		if (inat_evex_scalable(insn->attr) && !insn_vex_w_bit(insn) && p == INAT_PFX_OPNDSZ)
			insn->opnd_bytes = 2;
		// Refuses an EVEX-only opcode under VEX, and one that does not accept VEX. A group passes
		// for now, because its real entry is known only once insn_get_modrm has read the ModRM
		// byte.
		if ((inat_must_evex(insn->attr) && !insn_is_evex(insn)) ||
		    (!inat_accept_vex(insn->attr) && !inat_is_group(insn->attr))) {
			insn->attr = 0;
			return -EINVAL;
		}
		goto end;
	}

	if (insn->rex_prefix.nbytes == 2) {
		/* REX2's M0 bit selects the 0F map, without an escape byte. */
		if (insn->rex_prefix.bytes[1] & 0x80) {
			pfx_id = insn_last_prefix_id(insn);
			insn->attr = inat_get_escape_attribute(op, pfx_id, INAT_MAKE_ESCAPE(1));
		} else {
			insn->attr = inat_get_opcode_attribute(op);
		}
		goto end;
	}

	insn->attr = inat_get_opcode_attribute(op);
	// Each escape entry selects the table for the next byte: 0f 38 f0 passes two escapes and ends
	// with three opcode bytes, the most that are stored.
	while (inat_is_escape(insn->attr)) {
		if (opcode->nbytes >= 3)
			break;
		if (!get_next(insn, &op))
			return -ENODATA;
		opcode->bytes[opcode->nbytes++] = op;
		pfx_id = insn_last_prefix_id(insn);
		insn->attr = inat_get_escape_attribute(op, pfx_id, insn->attr);
	}
	// The opcode exists only with a VEX or EVEX prefix, and none was found.
	if (inat_must_vex(insn->attr)) {
		insn->attr = 0;
		return -EINVAL;
	}
end:
	opcode->got = 1;
	return 0;
}

int insn_get_modrm(struct insn *insn)
{
	struct insn_field *modrm = &insn->modrm;
	insn_byte_t pfx_id, mod;
	int ret;

	if (modrm->got)
		return 0;
	ret = insn_get_opcode(insn);
	if (ret)
		return ret;

	if (inat_has_modrm(insn->attr)) {
		if (!get_next(insn, &mod))
			return -ENODATA;
		insn_field_set(modrm, mod, 1);
		// In a group the reg bits of ModRM complete the opcode, so attr is replaced here. Later
		// steps depend on this final value.
		if (inat_is_group(insn->attr)) {
			pfx_id = insn_last_prefix_id(insn);
			insn->attr = inat_get_group_attribute(mod, pfx_id, insn->attr);
			if (insn_is_avx(insn) && !inat_accept_vex(insn->attr)) {
				insn->attr = 0;
				return -EINVAL;
			}
		}
	}
	// Tested after the group lookup, which may have changed attr. Such instructions use 64-bit
	// operands without REX.W.
	if (insn->x86_64 && inat_is_force64(insn->attr))
		insn->opnd_bytes = 8;
	modrm->got = 1;
	return 0;
}

// Also returns 0 when decoding fails, so 0 does not show that the instruction is valid. The mask
// 0xc7 drops the reg field: ModRM 0x0d gives 0x05 and matches.
int insn_rip_relative(struct insn *insn)
{
	struct insn_field *modrm = &insn->modrm;

	if (!insn->x86_64)
		return 0;
	if (insn_get_modrm(insn))
		return 0;
	/* mod 00, r/m 101: the displacement is from the next instruction. */
	return modrm->nbytes && (modrm->bytes[0] & 0xc7) == 0x5;
}

int insn_get_sib(struct insn *insn)
{
	insn_byte_t modrm;
	int ret;

	if (insn->sib.got)
		return 0;
	ret = insn_get_modrm(insn);
	if (ret)
		return ret;

	if (insn->modrm.nbytes) {
		modrm = insn->modrm.bytes[0];
		// 16-bit addressing has no SIB byte, and with mod 3 the r/m field names a register.
		if (insn->addr_bytes != 2 && (modrm >> 6) != 3 && (modrm & 7) == 4) {
			insn_byte_t sib;

			if (!get_next(insn, &sib))
				return -ENODATA;
			insn_field_set(&insn->sib, sib, 1);
		}
	}
	insn->sib.got = 1;
	return 0;
}

int insn_get_displacement(struct insn *insn)
{
	insn_byte_t mod, rm, base;
	int ret;

	if (insn->displacement.got)
		return 0;
	ret = insn_get_sib(insn);
	if (ret)
		return ret;

	if (insn->modrm.nbytes) {
		mod = (insn->modrm.bytes[0] >> 6) & 3;
		rm = insn->modrm.bytes[0] & 7;
		base = insn->sib.bytes[0] & 7;
		int size = 0;

		// Mod 0 normally has no displacement, but r/m 5 or SIB base 5 replaces the base register
		// with 4 bytes. Under 16-bit addressing the matching case is r/m 6 with 2 bytes. Mod 3
		// falls through with size 0.
		if (mod == 1)
			size = 1;
		else if (insn->addr_bytes == 2)
			size = ((mod == 0 && rm == 6) || mod == 2) ? 2 : 0;
		else if ((mod == 0 && rm == 5) || mod == 2 || (insn->sib.nbytes && mod == 0 && base == 5))
			size = 4;
		if (size && !read_signed(insn, &insn->displacement, size))
			return -ENODATA;
	}
	insn->displacement.got = 1;
	return 0;
}


int insn_get_immediate(struct insn *insn)
{
	int ret;

	if (insn->immediate.got)
		return 0;
	ret = insn_get_displacement(insn);
	if (ret)
		return ret;

	if (!read_immediate(insn))
		return -ENODATA;
	// Follows the first immediate in the stream, as in ENTER: two bytes, then one.
	if (inat_has_second_immediate(insn->attr) && !read_signed(insn, &insn->immediate2, 1))
		return -ENODATA;
	insn->immediate.got = 1;
	return 0;
}

int insn_get_length(struct insn *insn)
{
	int ret;

	// length serves as its own done flag: a decoded instruction has at least one byte, so 0 means
	// not yet measured.
	if (insn->length)
		return 0;
	ret = insn_get_immediate(insn);
	if (ret)
		return ret;
	insn->length = (unsigned char)(insn->next_byte - insn->kaddr);
	return 0;
}

// Runs the whole chain: insn_get_length calls the step before it, and so on back to the prefixes.
// Modes other than INSN_MODE_64 and INSN_MODE_KERN decode with 4-byte default addresses. An error
// from a step is returned unchanged.
int insn_decode(struct insn *insn, const void *kaddr, int buf_len, enum insn_mode m)
{
	int ret;

	insn_init(insn, kaddr, buf_len, m == INSN_MODE_64 || m == INSN_MODE_KERN);
	ret = insn_get_length(insn);
	if (ret)
		return ret;
	if (!(insn->opcode.got && insn->modrm.got && insn->sib.got && insn->displacement.got && insn->immediate.got))
		return -EINVAL;
	return 0;
}

} // extern "C"
