/* Tracked numbers: per-bit knowledge of a 64-bit value and the arithmetic
 * on it. Every operation returns a tnum that covers every value the exact
 * operation could produce from values covered by its operands. */
#include <korvu/kernel.h>
#include <korvu/tnum.h>

extern "C" {

const struct tnum tnum_unknown = {0, ~0ULL};

struct tnum tnum_const(u64 value) { return {value, 0}; }

struct tnum tnum_range(u64 min, u64 max)
{
	u64 chi = min ^ max;
	unsigned int bits = chi ? 64 - __builtin_clzll(chi) : 0;

	/* Every bit may differ: nothing is known. */
	if (bits > 63)
		return tnum_unknown;
	u64 delta = (1ULL << bits) - 1;
	return {min & ~delta, delta};
}

struct tnum tnum_lshift(struct tnum a, u8 shift) { return {a.value << shift, a.mask << shift}; }

struct tnum tnum_rshift(struct tnum a, u8 shift) { return {a.value >> shift, a.mask >> shift}; }

struct tnum tnum_arshift(struct tnum a, u8 min_shift, u8 insn_bitness)
{
	/* An unknown sign bit spreads as unknown bits; a known one as known
	 * copies of itself. */
	if (insn_bitness == 32)
		return {(u32)((s32)a.value >> min_shift), (u32)((s32)a.mask >> min_shift)};
	return {(u64)((s64)a.value >> min_shift), (u64)((s64)a.mask >> min_shift)};
}

struct tnum tnum_add(struct tnum a, struct tnum b)
{
	u64 sm = a.mask + b.mask;
	u64 sv = a.value + b.value;
	u64 sigma = sm + sv;
	/* Bits where the sums with and without the unknown bits differ may
	 * carry either way. */
	u64 chi = sigma ^ sv;
	u64 mu = chi | a.mask | b.mask;

	return {sv & ~mu, mu};
}

struct tnum tnum_sub(struct tnum a, struct tnum b)
{
	u64 dv = a.value - b.value;
	u64 alpha = dv + a.mask;
	u64 beta = dv - b.mask;
	u64 chi = alpha ^ beta;
	u64 mu = chi | a.mask | b.mask;

	return {dv & ~mu, mu};
}

struct tnum tnum_and(struct tnum a, struct tnum b)
{
	u64 alpha = a.value | a.mask;
	u64 beta = b.value | b.mask;
	u64 v = a.value & b.value;

	return {v, alpha & beta & ~v};
}

struct tnum tnum_or(struct tnum a, struct tnum b)
{
	u64 v = a.value | b.value;
	u64 mu = a.mask | b.mask;

	return {v, mu & ~v};
}

struct tnum tnum_xor(struct tnum a, struct tnum b)
{
	u64 mu = a.mask | b.mask;
	u64 v = a.value ^ b.value;

	return {v & ~mu, mu};
}

/* Long multiplication: a known one in a adds the shifted b's unknown bits,
 * an unknown bit of a adds everything b may hold; the known product is
 * added once at the end. */
struct tnum tnum_mul(struct tnum a, struct tnum b)
{
	u64 acc_v = a.value * b.value;
	struct tnum acc_m = {0, 0};

	while (a.value || a.mask) {
		if (a.value & 1)
			acc_m = tnum_add(acc_m, {0, b.mask});
		else if (a.mask & 1)
			acc_m = tnum_add(acc_m, {0, b.value | b.mask});
		a = tnum_rshift(a, 1);
		b = tnum_lshift(b, 1);
	}
	return tnum_add({acc_v, 0}, acc_m);
}

bool tnum_overlap(struct tnum a, struct tnum b) { return !((a.value ^ b.value) & ~(a.mask | b.mask)); }

struct tnum tnum_intersect(struct tnum a, struct tnum b)
{
	u64 v = a.value | b.value;
	u64 mu = a.mask & b.mask;

	return {v & ~mu, mu};
}

struct tnum tnum_cast(struct tnum a, u8 size)
{
	u64 keep = size >= 8 ? ~0ULL : (1ULL << (size * 8)) - 1;

	return {a.value & keep, a.mask & keep};
}

bool tnum_is_aligned(struct tnum a, u64 size)
{
	if (!size)
		return true;
	return !((a.value | a.mask) & (size - 1));
}

bool tnum_in(struct tnum a, struct tnum b)
{
	if (b.mask & ~a.mask)
		return false;
	b.value &= ~a.mask;
	return a.value == b.value;
}

int tnum_sbin(char *str, size_t size, struct tnum a)
{
	for (size_t n = 64; n; n--) {
		if (n < size) {
			if (a.mask & 1)
				str[n - 1] = 'x';
			else
				str[n - 1] = (a.value & 1) ? '1' : '0';
		}
		a.mask >>= 1;
		a.value >>= 1;
	}
	if (size)
		str[size - 1 < 64 ? size - 1 : 64] = '\0';
	return 64;
}

struct tnum tnum_subreg(struct tnum a) { return tnum_cast(a, 4); }

struct tnum tnum_clear_subreg(struct tnum a) { return tnum_lshift(tnum_rshift(a, 32), 32); }

struct tnum tnum_with_subreg(struct tnum reg, struct tnum subreg)
{
	return tnum_or(tnum_clear_subreg(reg), tnum_subreg(subreg));
}

struct tnum tnum_const_subreg(struct tnum a, u32 value) { return tnum_with_subreg(a, tnum_const(value)); }

} // extern "C"
