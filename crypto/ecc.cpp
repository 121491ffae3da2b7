// Elliptic-curve arithmetic on fixed arrays of at most nine 64-bit digits:
// field arithmetic modulo a curve's prime with division-free reductions,
// Jacobian doubling, co-Z addition, a Montgomery ladder whose length and
// sequence of operations do not depend on the scalar, Shamir's
// simultaneous multiplication for verification, and the key checks.
#include <crypto/internal/ecc.h>
#include <crypto/rng.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/export.h>
#include <korvu/fips.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/ratelimit.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include <crypto/utils.h>

#include "ecc_curve_defs.h"

namespace {

using u128 = unsigned __int128;

constexpr unsigned int MAX_DIGITS = ECC_MAX_DIGITS;

template <unsigned int N> constexpr struct ecc_curve nist_curve(const char *name, u32 nbits, const u64 *gx,
							       const u64 *gy, const u64 *p, const u64 *n,
							       const u64 *a, const u64 *b)
{
	return {name, nbits, {const_cast<u64 *>(gx), const_cast<u64 *>(gy), N}, p, n, a, b};
}

const struct ecc_curve nist_p192 = nist_curve<3>("nist_192", 192, nist_p192_g_x, nist_p192_g_y, nist_p192_p,
						   nist_p192_n, nist_p192_a, nist_p192_b);
const struct ecc_curve nist_p256 = nist_curve<4>("nist_256", 256, nist_p256_g_x, nist_p256_g_y, nist_p256_p,
						   nist_p256_n, nist_p256_a, nist_p256_b);
const struct ecc_curve nist_p384 = nist_curve<6>("nist_384", 384, nist_p384_g_x, nist_p384_g_y, nist_p384_p,
						   nist_p384_n, nist_p384_a, nist_p384_b);
const struct ecc_curve nist_p521 = nist_curve<9>("nist_521", 521, nist_p521_g_x, nist_p521_g_y, nist_p521_p,
						   nist_p521_n, nist_p521_a, nist_p521_b);

// p = 2^255 - 19, base x = 9, and (A - 2) / 4 = 121665 where a would be.
const u64 curve25519_g_x[] = {9, 0, 0, 0};
const u64 curve25519_p[] = {0xffffffffffffffedull, 0xffffffffffffffffull, 0xffffffffffffffffull,
			    0x7fffffffffffffffull};
const u64 curve25519_a[] = {0x01db41, 0, 0, 0};
const struct ecc_curve ecc_25519 = {
	"curve25519", 255, {const_cast<u64 *>(curve25519_g_x), nullptr, 4}, curve25519_p, nullptr, curve25519_a,
	nullptr,
};

void vli_clear(u64 *vli, unsigned int ndigits)
{
	for (unsigned int i = 0; i < ndigits; i++)
		vli[i] = 0;
}

void vli_set(u64 *dest, const u64 *src, unsigned int ndigits)
{
	for (unsigned int i = 0; i < ndigits; i++)
		dest[i] = src[i];
}

bool vli_test_bit(const u64 *vli, unsigned int bit) { return (vli[bit / 64] >> (bit % 64)) & 1; }

// Count of digits up to the top non-zero one.
unsigned int vli_num_digits(const u64 *vli, unsigned int ndigits)
{
	int i = (int)ndigits - 1;

	while (i >= 0 && vli[i] == 0)
		i--;
	return (unsigned int)(i + 1);
}

// result = in << shift for 0 < shift < 64; returns the bits shifted out.
u64 vli_lshift(u64 *result, const u64 *in, unsigned int shift, unsigned int ndigits)
{
	u64 carry = 0;

	for (unsigned int i = 0; i < ndigits; i++) {
		u64 temp = in[i];

		result[i] = (temp << shift) | carry;
		carry = temp >> (64 - shift);
	}
	return carry;
}

void vli_rshift1(u64 *vli, unsigned int ndigits)
{
	u64 carry = 0;

	for (int i = (int)ndigits - 1; i >= 0; i--) {
		u64 temp = vli[i];

		vli[i] = (temp >> 1) | carry;
		carry = temp << 63;
	}
}

u64 vli_add(u64 *result, const u64 *left, const u64 *right, unsigned int ndigits)
{
	u64 carry = 0;

	for (unsigned int i = 0; i < ndigits; i++) {
		u128 sum = (u128)left[i] + right[i] + carry;

		result[i] = (u64)sum;
		carry = (u64)(sum >> 64);
	}
	return carry;
}

// result = left + right for a single digit right.
u64 vli_uadd(u64 *result, const u64 *left, u64 right, unsigned int ndigits)
{
	u64 carry = right;

	for (unsigned int i = 0; i < ndigits; i++) {
		u128 sum = (u128)left[i] + carry;

		result[i] = (u64)sum;
		carry = (u64)(sum >> 64);
	}
	return carry;
}

// Schoolbook product into 2 * ndigits digits, each column summed in 128
// bits with a third digit for its carries.
void vli_mult(u64 *result, const u64 *left, const u64 *right, unsigned int ndigits)
{
	u128 r01 = 0;
	u64 r2 = 0;

	for (unsigned int k = 0; k < ndigits * 2 - 1; k++) {
		unsigned int min = k < ndigits ? 0 : k + 1 - ndigits;

		for (unsigned int i = min; i <= k && i < ndigits; i++) {
			u128 product = (u128)left[i] * right[k - i];

			r01 += product;
			r2 += r01 < product;
		}
		result[k] = (u64)r01;
		r01 = (r01 >> 64) | ((u128)r2 << 64);
		r2 = 0;
	}
	result[ndigits * 2 - 1] = (u64)r01;
}

// result = left * right (32 bits) over ndigits + 1 digits; the rest of
// the double-width result is cleared.
void vli_umult(u64 *result, const u64 *left, u32 right, unsigned int ndigits)
{
	u64 carry = 0;
	unsigned int i;

	for (i = 0; i < ndigits; i++) {
		u128 product = (u128)left[i] * right + carry;

		result[i] = (u64)product;
		carry = (u64)(product >> 64);
	}
	result[i] = carry;
	for (++i; i < ndigits * 2; i++)
		result[i] = 0;
}

void vli_square(u64 *result, const u64 *left, unsigned int ndigits) { vli_mult(result, left, left, ndigits); }

// Operands below mod: one correction at most.
void vli_mod_add(u64 *result, const u64 *left, const u64 *right, const u64 *mod, unsigned int ndigits)
{
	u64 carry = vli_add(result, left, right, ndigits);

	if (carry || vli_cmp(result, mod, ndigits) >= 0)
		vli_sub(result, result, mod, ndigits);
}

void vli_mod_sub(u64 *result, const u64 *left, const u64 *right, const u64 *mod, unsigned int ndigits)
{
	u64 borrow = vli_sub(result, left, right, ndigits);

	if (borrow)
		vli_add(result, result, mod, ndigits);
}

// Halve a value below an odd modulus: add the modulus first when odd,
// the carry becoming the new top bit.
void vli_mod_half(u64 *vli, const u64 *mod, unsigned int ndigits)
{
	u64 carry = 0;

	if (vli[0] & 1)
		carry = vli_add(vli, vli, mod, ndigits);
	vli_rshift1(vli, ndigits);
	if (carry)
		vli[ndigits - 1] |= 1ull << 63;
}

// Bit-serial reduction of a double-width product by any modulus.
void vli_mmod_slow(u64 *result, const u64 *product, const u64 *mod, unsigned int ndigits)
{
	u64 mod_m[2 * MAX_DIGITS] = {};
	u64 buf[2][2 * MAX_DIGITS];
	u64 *v[2] = {buf[0], buf[1]};
	unsigned int i;

	vli_set(v[1], product, ndigits * 2);

	// Shift the modulus so that its top set bit is the product's top bit.
	int shift = (int)(ndigits * 2 * 64) - (int)vli_num_bits(mod, ndigits);
	unsigned int word_shift = (unsigned int)shift / 64;
	unsigned int bit_shift = (unsigned int)shift % 64;

	vli_set(mod_m + word_shift, mod, ndigits);
	if (bit_shift > 0)
		vli_lshift(mod_m, mod_m, bit_shift, ndigits * 2);

	// v[i] holds the remainder so far; v[1 - i] the candidate after
	// subtracting the shifted modulus, kept when it did not borrow.
	for (i = 1; shift >= 0; --shift) {
		u64 borrow = 0;

		for (unsigned int j = 0; j < ndigits * 2; j++) {
			u64 diff = v[i][j] - mod_m[j] - borrow;

			if (diff != v[i][j])
				borrow = diff > v[i][j];
			v[1 - i][j] = diff;
		}
		i = !(i ^ (unsigned int)borrow);
		vli_rshift1(mod_m, ndigits * 2);
	}
	vli_set(result, v[i], ndigits);
}

// Barrett reduction, mu = floor(2^(128 * ndigits) / p) stored as
// ndigits + 1 digits right after p.
void vli_mmod_barrett(u64 *result, const u64 *product, const u64 *mod, unsigned int ndigits)
{
	u64 q[2 * MAX_DIGITS + 1];
	u64 r[2 * MAX_DIGITS];
	u64 pp[2 * MAX_DIGITS] = {};
	const u64 *mu = mod + ndigits;

	// q = high half * mu, the top digit of mu adding the high half once
	// more; its own high half estimates the quotient from below.
	vli_mult(q, product + ndigits, mu, ndigits);
	q[2 * ndigits] = 0;
	if (mu[ndigits])
		q[2 * ndigits] = vli_add(q + ndigits, q + ndigits, product + ndigits, ndigits);
	vli_mult(r, mod, q + ndigits, ndigits);
	vli_sub(r, product, r, ndigits * 2);
	vli_set(pp, mod, ndigits);
	while (vli_cmp(r, pp, ndigits * 2) >= 0)
		vli_sub(r, r, pp, ndigits * 2);
	vli_set(result, r, ndigits);
}

// p = 2^(64 * ndigits) - c with c = -p[0] below 2^32: fold the high half
// down as high * c until it is gone.
void vli_mmod_special(u64 *result, const u64 *product, const u64 *mod, unsigned int ndigits)
{
	u64 c = -mod[0];
	u64 t[2 * MAX_DIGITS];
	u64 r[2 * MAX_DIGITS];

	vli_set(r, product, ndigits * 2);
	while (!vli_is_zero(r + ndigits, ndigits)) {
		vli_umult(t, r + ndigits, (u32)c, ndigits);
		vli_clear(r + ndigits, ndigits);
		vli_add(r, r, t, ndigits * 2);
	}
	vli_set(t, mod, ndigits);
	vli_clear(t + ndigits, ndigits);
	while (vli_cmp(r, t, ndigits * 2) >= 0)
		vli_sub(r, r, t, ndigits * 2);
	vli_set(result, r, ndigits);
}

// p = 2^(64 * ndigits - 1) + c: 2^(64 * ndigits) is -2c and the top bit
// -c modulo p, so each fold of the quotient is subtracted and the fold
// of that fold added back, until nothing is left above the low bits.
void vli_mmod_special2(u64 *result, const u64 *product, const u64 *mod, unsigned int ndigits)
{
	u64 c2 = (u64)(u32)(mod[0] * 2);
	u64 q[MAX_DIGITS];
	u64 r[2 * MAX_DIGITS];
	u64 m[2 * MAX_DIGITS]; // p over ndigits + 1 digits
	u64 qc[2 * MAX_DIGITS];
	bool neg = false;
	unsigned int pass = 0;

	vli_set(m, mod, ndigits);
	m[ndigits] = 0;

	// Split: r = low 64 * ndigits - 1 bits, bit = the next one, q = the rest.
	vli_set(r, product, ndigits);
	bool bit = r[ndigits - 1] >> 63;
	r[ndigits - 1] &= (1ull << 63) - 1;
	r[ndigits] = 0;
	vli_set(q, product + ndigits, ndigits);

	while (!vli_is_zero(q, ndigits) || bit) {
		// qc = q * c2 (+ c when the split bit was set), split again.
		vli_umult(qc, q, (u32)c2, ndigits);
		if (bit)
			vli_uadd(qc, qc, mod[0], ndigits + 1);
		bit = qc[ndigits - 1] >> 63;
		vli_set(q, qc + ndigits, 1);
		vli_clear(q + 1, ndigits - 1);
		qc[ndigits - 1] &= (1ull << 63) - 1;
		qc[ndigits] = 0;
		// Subtract on odd passes, add on even ones, over ndigits + 1
		// digits read as a signed value.
		if (++pass % 2)
			vli_sub(r, r, qc, ndigits + 1);
		else
			vli_add(r, r, qc, ndigits + 1);
	}
	neg = r[ndigits] >> 63;
	while (neg) {
		vli_add(r, r, m, ndigits + 1);
		neg = r[ndigits] >> 63;
	}
	while (vli_cmp(r, m, ndigits + 1) >= 0)
		vli_sub(r, r, m, ndigits + 1);
	vli_set(result, r, ndigits);
}

// The fast reductions of the NIST generalised Mersenne primes, done on
// the product's 32-bit words: each result word is a signed sum of
// product words, the carry kept signed, then p added or subtracted until
// the value lies in [0, p).
struct nist_term {
	int coeff;
	signed char w[12]; // product word per result word, least significant first; -1 for 0
};

// P-192, on the 64-bit pieces c0..c5 as word pairs.
const nist_term p192_terms[] = {
	{1, {0, 1, 2, 3, 4, 5}},
	{1, {6, 7, 6, 7, -1, -1}},
	{1, {-1, -1, 8, 9, 8, 9}},
	{1, {10, 11, 10, 11, 10, 11}},
};

const nist_term p256_terms[] = {
	{1, {0, 1, 2, 3, 4, 5, 6, 7}},
	{2, {-1, -1, -1, 11, 12, 13, 14, 15}},
	{2, {-1, -1, -1, 12, 13, 14, 15, -1}},
	{1, {8, 9, 10, -1, -1, -1, 14, 15}},
	{1, {9, 10, 11, 13, 14, 15, 13, 8}},
	{-1, {11, 12, 13, -1, -1, -1, 8, 10}},
	{-1, {12, 13, 14, 15, -1, -1, 9, 11}},
	{-1, {13, 14, 15, 8, 9, 10, -1, 12}},
	{-1, {14, 15, -1, 9, 10, 11, -1, 13}},
};

const nist_term p384_terms[] = {
	{1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
	{2, {-1, -1, -1, -1, 21, 22, 23, -1, -1, -1, -1, -1}},
	{1, {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
	{1, {21, 22, 23, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
	{1, {-1, 23, -1, 20, 12, 13, 14, 15, 16, 17, 18, 19}},
	{1, {-1, -1, -1, -1, 20, 21, 22, 23, -1, -1, -1, -1}},
	{1, {20, -1, -1, 21, 22, 23, -1, -1, -1, -1, -1, -1}},
	{-1, {23, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}},
	{-1, {-1, 20, 21, 22, 23, -1, -1, -1, -1, -1, -1, -1}},
	{-1, {-1, -1, -1, 23, 23, -1, -1, -1, -1, -1, -1, -1}},
};

void vli_mmod_nist_words(u64 *result, const u64 *product, const u64 *p, unsigned int ndigits,
			 const nist_term *terms, size_t nterms)
{
	unsigned int nwords = ndigits * 2;
	s64 acc = 0; // running column sum; the carry between words
	u32 out[2 * MAX_DIGITS] = {};

	auto word = [product](int i) -> s64 { return i < 0 ? 0 : (s64)(u32)(product[i / 2] >> (32 * (i % 2))); };

	for (unsigned int j = 0; j < nwords; j++) {
		for (size_t t = 0; t < nterms; t++)
			acc += terms[t].coeff * word(terms[t].w[j]);
		out[j] = (u32)acc;
		acc >>= 32; // arithmetic: the signed carry
	}
	for (unsigned int i = 0; i < ndigits; i++)
		result[i] = out[2 * i] | ((u64)out[2 * i + 1] << 32);

	s64 carry = acc;

	while (carry < 0)
		carry += (s64)vli_add(result, result, p, ndigits);
	while (carry > 0 || vli_cmp(result, p, ndigits) >= 0)
		carry -= (s64)vli_sub(result, result, p, ndigits);
}

// p = 2^521 - 1: the low 521 bits plus the product shifted right by 521.
void vli_mmod_fast_521(u64 *result, const u64 *product, const u64 *p)
{
	const unsigned int ndigits = 9;
	u64 hi[ndigits];
	u64 lo[ndigits];

	for (unsigned int i = 0; i < ndigits; i++)
		hi[i] = (product[8 + i] >> 9) | (product[9 + i] << 55);
	hi[8] &= 0x1ff;
	vli_set(lo, product, ndigits);
	lo[8] &= 0x1ff;
	vli_mod_add(result, lo, hi, p, ndigits);
	// The low part may itself have been p (all ones).
	if (vli_cmp(result, p, ndigits) >= 0)
		vli_sub(result, result, p, ndigits);
}

// Reduction modulo the curve's prime; false when the curve has no fast
// form here.
bool vli_mmod_fast(u64 *result, u64 *product, const struct ecc_curve *curve)
{
	const u64 *p = curve->p;
	unsigned int ndigits = curve->g.ndigits;

	if (strncmp(curve->name, "nist_", 5) == 0) {
		switch (ndigits) {
		case 3:
			vli_mmod_nist_words(result, product, p, 3, p192_terms, ARRAY_SIZE(p192_terms));
			break;
		case 4:
			vli_mmod_nist_words(result, product, p, 4, p256_terms, ARRAY_SIZE(p256_terms));
			break;
		case 6:
			vli_mmod_nist_words(result, product, p, 6, p384_terms, ARRAY_SIZE(p384_terms));
			break;
		case 9:
			vli_mmod_fast_521(result, product, p);
			break;
		default:
			printk_ratelimited(KERN_ERR "ecc: unsupported digits size!\n");
			return false;
		}
		return true;
	}
	if (p[ndigits - 1] == ~0ull)
		vli_mmod_special(result, product, p, ndigits);
	else if (p[ndigits - 1] == 1ull << 63 && p[ndigits - 2] == 0)
		vli_mmod_special2(result, product, p, ndigits);
	else
		vli_mmod_barrett(result, product, p, ndigits);
	return true;
}

void vli_mod_mult_fast(u64 *result, const u64 *left, const u64 *right, const struct ecc_curve *curve)
{
	u64 product[2 * MAX_DIGITS];

	vli_mult(product, left, right, curve->g.ndigits);
	vli_mmod_fast(result, product, curve);
}

void vli_mod_square_fast(u64 *result, const u64 *left, const struct ecc_curve *curve)
{
	u64 product[2 * MAX_DIGITS];

	vli_square(product, left, curve->g.ndigits);
	vli_mmod_fast(result, product, curve);
}


void vli_mod_inv_fast(u64 *result, const u64 *input, const struct ecc_curve *curve)
{
	vli_mod_inv(result, input, curve->p, curve->g.ndigits);
}

// Jacobian doubling for a = -3, in place: with A = X Y^2 and
// B = 3/2 (X - Z^2)(X + Z^2), X' = B^2 - 2A, Y' = B (A - X') - Y^4,
// Z' = Y Z.
void ecc_point_double_jacobian(u64 *x, u64 *y, u64 *z, const struct ecc_curve *curve)
{
	const u64 *p = curve->p;
	unsigned int nd = curve->g.ndigits;
	u64 a[MAX_DIGITS], b[MAX_DIGITS], t[MAX_DIGITS], y4[MAX_DIGITS], zz[MAX_DIGITS];

	if (vli_is_zero(z, nd))
		return;

	vli_mod_square_fast(t, y, curve);  // Y^2
	vli_mod_mult_fast(a, x, t, curve); // A
	vli_mod_square_fast(y4, t, curve); // Y^4
	vli_mod_square_fast(zz, z, curve); // Z^2
	vli_mod_mult_fast(z, y, z, curve); // Z'

	vli_mod_add(t, x, zz, p, nd);	      // X + Z^2
	vli_mod_sub(zz, x, zz, p, nd);	      // X - Z^2
	vli_mod_mult_fast(b, t, zz, curve); // X^2 - Z^4
	vli_mod_add(t, b, b, p, nd);
	vli_mod_add(b, b, t, p, nd); // 3 (X^2 - Z^4)
	vli_mod_half(b, p, nd);	     // B

	vli_mod_square_fast(x, b, curve); // B^2
	vli_mod_sub(x, x, a, p, nd);
	vli_mod_sub(x, x, a, p, nd); // X'

	vli_mod_sub(t, a, x, p, nd);
	vli_mod_mult_fast(y, b, t, curve);
	vli_mod_sub(y, y, y4, p, nd); // Y'
}

// (x, y) onto the Jacobian coordinate z: x z^2, y z^3.
void apply_z(u64 *x, u64 *y, const u64 *z, const struct ecc_curve *curve)
{
	u64 t[MAX_DIGITS];

	vli_mod_square_fast(t, z, curve);
	vli_mod_mult_fast(x, x, t, curve);
	vli_mod_mult_fast(t, t, z, curve);
	vli_mod_mult_fast(y, y, t, curve);
}

// R1 = 2P and R0 = P on one common Z (initial_z or 1).
void xycz_initial_double(u64 *x1, u64 *y1, u64 *x2, u64 *y2, const u64 *p_initial_z,
			 const struct ecc_curve *curve)
{
	unsigned int nd = curve->g.ndigits;
	u64 z[MAX_DIGITS];

	vli_set(x2, x1, nd);
	vli_set(y2, y1, nd);
	vli_clear(z, nd);
	z[0] = 1;
	if (p_initial_z)
		vli_set(z, p_initial_z, nd);
	apply_z(x1, y1, z, curve);
	ecc_point_double_jacobian(x1, y1, z, curve);
	apply_z(x2, y2, z, curve);
}

// Co-Z addition: P = (x1, y1) and Q = (x2, y2) share Z. Afterwards P is
// the same point on the new common Z and Q is P + Q.
void xycz_add(u64 *x1, u64 *y1, u64 *x2, u64 *y2, const struct ecc_curve *curve)
{
	const u64 *p = curve->p;
	unsigned int nd = curve->g.ndigits;
	u64 a[MAX_DIGITS], c[MAX_DIGITS], d[MAX_DIGITS], dy[MAX_DIGITS];

	vli_mod_sub(a, x2, x1, p, nd);
	vli_mod_square_fast(a, a, curve);   // A
	vli_mod_mult_fast(c, x2, a, curve); // C
	vli_mod_mult_fast(x1, x1, a, curve); // B
	vli_mod_sub(dy, y2, y1, p, nd);
	vli_mod_square_fast(d, dy, curve); // D

	vli_mod_sub(x2, d, x1, p, nd);
	vli_mod_sub(x2, x2, c, p, nd); // x3 = D - B - C

	vli_mod_sub(c, c, x1, p, nd);
	vli_mod_mult_fast(y1, y1, c, curve); // y1 (C - B)
	vli_mod_sub(c, x1, x2, p, nd);
	vli_mod_mult_fast(y2, dy, c, curve);
	vli_mod_sub(y2, y2, y1, p, nd); // y3
}

// Conjugate co-Z addition: as xycz_add, and P becomes P - Q.
void xycz_add_c(u64 *x1, u64 *y1, u64 *x2, u64 *y2, const struct ecc_curve *curve)
{
	const u64 *p = curve->p;
	unsigned int nd = curve->g.ndigits;
	u64 a[MAX_DIGITS], b[MAX_DIGITS], c[MAX_DIGITS], cb[MAX_DIGITS], dy[MAX_DIGITS], sy[MAX_DIGITS],
		t[MAX_DIGITS];

	vli_mod_sub(a, x2, x1, p, nd);
	vli_mod_square_fast(a, a, curve);   // A
	vli_mod_mult_fast(b, x1, a, curve); // B
	vli_mod_mult_fast(c, x2, a, curve); // C
	vli_mod_sub(dy, y2, y1, p, nd);
	vli_mod_add(sy, y1, y2, p, nd);
	vli_mod_sub(cb, c, b, p, nd);
	vli_mod_mult_fast(y1, y1, cb, curve); // y1 (C - B)

	// P + Q.
	vli_mod_square_fast(x2, dy, curve);
	vli_mod_sub(x2, x2, b, p, nd);
	vli_mod_sub(x2, x2, c, p, nd); // x3
	vli_mod_sub(t, b, x2, p, nd);
	vli_mod_mult_fast(y2, dy, t, curve);
	vli_mod_sub(y2, y2, y1, p, nd); // y3

	// P - Q.
	vli_mod_add(cb, b, c, p, nd);
	vli_mod_square_fast(x1, sy, curve);
	vli_mod_sub(x1, x1, cb, p, nd); // x3'
	vli_mod_sub(t, x1, b, p, nd);
	vli_mod_mult_fast(t, sy, t, curve);
	vli_mod_sub(y1, t, y1, p, nd); // y3'
}

// result = scalar * point by the co-Z Montgomery ladder. The scalar is
// first made k + n or k + 2n, whichever carries into the bit above its
// digits (or, on P-521, reaches bit nbits + 1), so every scalar runs the
// same number of steps.
void ecc_point_mult(struct ecc_point *result, const struct ecc_point *point, const u64 *scalar,
		    const u64 *initial_z, const struct ecc_curve *curve, unsigned int ndigits)
{
	u64 rx[2][MAX_DIGITS], ry[2][MAX_DIGITS], z[MAX_DIGITS];
	u64 sk[2][MAX_DIGITS];
	u64 *s;
	int i;
	unsigned int nb, num_bits;

	u64 carry = vli_add(sk[0], scalar, curve->n, ndigits);

	vli_add(sk[1], sk[0], curve->n, ndigits);
	s = sk[!carry];
	if (curve->nbits == 521)
		num_bits = curve->nbits + 2;
	else
		num_bits = ndigits * 64 + 1;

	vli_set(rx[1], point->x, ndigits);
	vli_set(ry[1], point->y, ndigits);
	xycz_initial_double(rx[1], ry[1], rx[0], ry[0], initial_z, curve);

	for (i = (int)num_bits - 2; i > 0; i--) {
		nb = !vli_test_bit(s, (unsigned int)i);
		xycz_add_c(rx[1 - nb], ry[1 - nb], rx[nb], ry[nb], curve);
		xycz_add(rx[nb], ry[nb], rx[1 - nb], ry[1 - nb], curve);
	}

	nb = !vli_test_bit(s, 0);
	xycz_add_c(rx[1 - nb], ry[1 - nb], rx[nb], ry[nb], curve);

	// 1 / Z of the final sum, from the known affine P in R(b).
	vli_mod_sub(z, rx[1], rx[0], curve->p, ndigits);
	vli_mod_mult_fast(z, z, ry[1 - nb], curve);
	vli_mod_mult_fast(z, z, point->x, curve);
	vli_mod_inv_fast(z, z, curve);
	vli_mod_mult_fast(z, z, point->y, curve);
	vli_mod_mult_fast(z, z, rx[1 - nb], curve);

	xycz_add(rx[nb], ry[nb], rx[1 - nb], ry[1 - nb], curve);
	apply_z(rx[0], ry[0], z, curve);

	vli_set(result->x, rx[0], ndigits);
	vli_set(result->y, ry[0], ndigits);

	memzero_explicit(sk, sizeof(sk));
	memzero_explicit(rx, sizeof(rx));
	memzero_explicit(ry, sizeof(ry));
	memzero_explicit(z, sizeof(z));
}

// result = P + Q for affine points with x_P != x_Q.
void ecc_point_add(const struct ecc_point *result, const struct ecc_point *p, const struct ecc_point *q,
		   const struct ecc_curve *curve)
{
	u64 z[MAX_DIGITS], px[MAX_DIGITS], py[MAX_DIGITS];
	unsigned int nd = curve->g.ndigits;

	vli_set(result->x, q->x, nd);
	vli_set(result->y, q->y, nd);
	vli_mod_sub(z, result->x, p->x, curve->p, nd);
	vli_set(px, p->x, nd);
	vli_set(py, p->y, nd);
	xycz_add(px, py, result->x, result->y, curve);
	vli_mod_inv_fast(z, z, curve);
	apply_z(result->x, result->y, z, curve);
}

// 2 <= key <= n - 3.
int __ecc_is_key_valid(const struct ecc_curve *curve, const u64 *private_key, unsigned int ndigits)
{
	u64 one[MAX_DIGITS] = {1};
	u64 res[MAX_DIGITS];

	if (!private_key || !curve || curve->g.ndigits != ndigits)
		return -EINVAL;
	if (vli_cmp(one, private_key, ndigits) != -1)
		return -EINVAL;
	vli_sub(res, curve->n, one, ndigits);
	vli_sub(res, res, one, ndigits);
	if (vli_cmp(res, private_key, ndigits) != 1)
		return -EINVAL;
	return 0;
}

} // namespace

extern "C" {

const struct ecc_curve *ecc_get_curve(unsigned int curve_id)
{
	switch (curve_id) {
	case ECC_CURVE_NIST_P192:
		return fips_enabled ? nullptr : &nist_p192;
	case ECC_CURVE_NIST_P256:
		return &nist_p256;
	case ECC_CURVE_NIST_P384:
		return &nist_p384;
	case ECC_CURVE_NIST_P521:
		return &nist_p521;
	default:
		return nullptr;
	}
}
EXPORT_SYMBOL(ecc_get_curve);

const struct ecc_curve *ecc_get_curve25519(void) { return &ecc_25519; }
EXPORT_SYMBOL(ecc_get_curve25519);

bool vli_is_zero(const u64 *vli, unsigned int ndigits)
{
	for (unsigned int i = 0; i < ndigits; i++)
		if (vli[i])
			return false;
	return true;
}
EXPORT_SYMBOL(vli_is_zero);

int vli_cmp(const u64 *left, const u64 *right, unsigned int ndigits)
{
	for (int i = (int)ndigits - 1; i >= 0; i--) {
		if (left[i] > right[i])
			return 1;
		if (left[i] < right[i])
			return -1;
	}
	return 0;
}
EXPORT_SYMBOL(vli_cmp);

u64 vli_sub(u64 *result, const u64 *left, const u64 *right, unsigned int ndigits)
{
	u64 borrow = 0;

	for (unsigned int i = 0; i < ndigits; i++) {
		u128 diff = (u128)left[i] - right[i] - borrow;

		result[i] = (u64)diff;
		borrow = (u64)(diff >> 64) & 1;
	}
	return borrow;
}
EXPORT_SYMBOL(vli_sub);

unsigned int vli_num_bits(const u64 *vli, unsigned int ndigits)
{
	unsigned int num_digits = vli_num_digits(vli, ndigits);

	if (num_digits == 0)
		return 0;
	return (num_digits - 1) * 64 + (64 - (unsigned int)__builtin_clzll(vli[num_digits - 1]));
}
EXPORT_SYMBOL(vli_num_bits);

void vli_from_be64(u64 *dest, const void *src, unsigned int ndigits)
{
	const u8 *from = (const u8 *)src;

	for (unsigned int i = 0; i < ndigits; i++) {
		u64 v = 0;

		for (unsigned int b = 0; b < 8; b++)
			v = (v << 8) | from[(ndigits - 1 - i) * 8 + b];
		dest[i] = v;
	}
}
EXPORT_SYMBOL(vli_from_be64);

void vli_from_le64(u64 *dest, const void *src, unsigned int ndigits)
{
	memcpy(dest, src, ndigits * sizeof(u64));
}
EXPORT_SYMBOL(vli_from_le64);

// Binary extended Euclid; the modulus must be odd.
void vli_mod_inv(u64 *result, const u64 *input, const u64 *mod, unsigned int ndigits)
{
	u64 a[MAX_DIGITS], b[MAX_DIGITS], u[MAX_DIGITS], v[MAX_DIGITS];
	int cmp_result;

	if (vli_is_zero(input, ndigits)) {
		vli_clear(result, ndigits);
		return;
	}
	vli_set(a, input, ndigits);
	vli_set(b, mod, ndigits);
	vli_clear(u, ndigits);
	u[0] = 1;
	vli_clear(v, ndigits);

	while ((cmp_result = vli_cmp(a, b, ndigits)) != 0) {
		if (!(a[0] & 1)) {
			vli_rshift1(a, ndigits);
			vli_mod_half(u, mod, ndigits);
		} else if (!(b[0] & 1)) {
			vli_rshift1(b, ndigits);
			vli_mod_half(v, mod, ndigits);
		} else if (cmp_result > 0) {
			vli_sub(a, a, b, ndigits);
			vli_rshift1(a, ndigits);
			vli_mod_sub(u, u, v, mod, ndigits);
			vli_mod_half(u, mod, ndigits);
		} else {
			vli_sub(b, b, a, ndigits);
			vli_rshift1(b, ndigits);
			vli_mod_sub(v, v, u, mod, ndigits);
			vli_mod_half(v, mod, ndigits);
		}
	}
	vli_set(result, u, ndigits);
}
EXPORT_SYMBOL(vli_mod_inv);

void vli_mod_mult_slow(u64 *result, const u64 *left, const u64 *right, const u64 *mod, unsigned int ndigits)
{
	u64 product[2 * MAX_DIGITS];

	vli_mult(product, left, right, ndigits);
	vli_mmod_slow(result, product, mod, ndigits);
}
EXPORT_SYMBOL(vli_mod_mult_slow);

struct ecc_point *ecc_alloc_point(unsigned int ndigits)
{
	size_t len = (size_t)ndigits * sizeof(u64);
	struct ecc_point *p;

	if (!ndigits || ndigits > MAX_DIGITS)
		return nullptr;
	p = (struct ecc_point *)kmalloc(sizeof(*p), GFP_KERNEL);
	if (!p)
		return nullptr;
	p->x = (u64 *)kmalloc(len, GFP_KERNEL);
	p->y = p->x ? (u64 *)kmalloc(len, GFP_KERNEL) : nullptr;
	if (!p->y) {
		kfree(p->x);
		kfree(p);
		return nullptr;
	}
	p->ndigits = (u8)ndigits;
	return p;
}
EXPORT_SYMBOL(ecc_alloc_point);

void ecc_free_point(struct ecc_point *p)
{
	if (!p)
		return;
	kfree_sensitive(p->x);
	kfree_sensitive(p->y);
	kfree_sensitive(p);
}
EXPORT_SYMBOL(ecc_free_point);

bool ecc_point_is_zero(const struct ecc_point *point)
{
	return vli_is_zero(point->x, point->ndigits) && vli_is_zero(point->y, point->ndigits);
}
EXPORT_SYMBOL(ecc_point_is_zero);

void ecc_digits_from_bytes(const u8 *in, unsigned int nbytes, u64 *out, unsigned int ndigits)
{
	unsigned int o = nbytes & 7;
	u64 msd = 0;

	if (o) {
		// The partial leading group forms the top used digit.
		for (unsigned int i = 0; i < o; i++)
			msd = (msd << 8) | in[i];
		in += o;
		nbytes -= o;
	}
	unsigned int full = nbytes / 8;

	vli_clear(out, ndigits);
	vli_from_be64(out, in, full);
	if (o)
		out[full] = msd;
}
EXPORT_SYMBOL(ecc_digits_from_bytes);

int ecc_is_key_valid(unsigned int curve_id, unsigned int ndigits, const u64 *private_key,
		     unsigned int private_key_len)
{
	if (private_key_len != ndigits << ECC_DIGITS_TO_BYTES_SHIFT)
		return -EINVAL;
	return __ecc_is_key_valid(ecc_get_curve(curve_id), private_key, ndigits);
}
EXPORT_SYMBOL(ecc_is_key_valid);

// One draw from the default generator, checked: no retry.
int ecc_gen_privkey(unsigned int curve_id, unsigned int ndigits, u64 *private_key)
{
	const struct ecc_curve *curve = ecc_get_curve(curve_id);
	unsigned int nbytes = ndigits << ECC_DIGITS_TO_BYTES_SHIFT;
	u64 priv[MAX_DIGITS];
	int err;

	if (!curve || ndigits > MAX_DIGITS || vli_num_bits(curve->n, curve->g.ndigits) < 224)
		return -EINVAL;
	if (crypto_get_default_rng())
		return -EFAULT;
	err = crypto_rng_get_bytes(crypto_default_rng, (u8 *)priv, nbytes);
	crypto_put_default_rng();
	if (err)
		return err;
	if (__ecc_is_key_valid(curve, priv, ndigits)) {
		memzero_explicit(priv, sizeof(priv));
		return -EINVAL;
	}
	vli_set(private_key, priv, ndigits);
	memzero_explicit(priv, sizeof(priv));
	return 0;
}
EXPORT_SYMBOL(ecc_gen_privkey);

// X then Y, big-endian.
static void ecc_point_to_be(u64 *out, const u64 *v, unsigned int ndigits)
{
	u8 *o = (u8 *)out;

	for (unsigned int i = 0; i < ndigits; i++)
		for (unsigned int b = 0; b < 8; b++)
			o[(ndigits - 1 - i) * 8 + b] = (u8)(v[i] >> (56 - 8 * b));
}

int ecc_make_pub_key(unsigned int curve_id, unsigned int ndigits, const u64 *private_key, u64 *public_key)
{
	const struct ecc_curve *curve = ecc_get_curve(curve_id);
	struct ecc_point *pk;
	int ret;

	if (!private_key || !curve || curve->g.ndigits != ndigits)
		return -EINVAL;
	pk = ecc_alloc_point(ndigits);
	if (!pk)
		return -ENOMEM;
	ecc_point_mult(pk, &curve->g, private_key, nullptr, curve, ndigits);
	// A failed check means the point arithmetic went wrong.
	if (ecc_is_pubkey_valid_full(curve, pk)) {
		ret = -EAGAIN;
		goto out;
	}
	ecc_point_to_be(public_key, pk->x, ndigits);
	ecc_point_to_be(public_key + ndigits, pk->y, ndigits);
	ret = 0;
out:
	ecc_free_point(pk);
	return ret;
}
EXPORT_SYMBOL(ecc_make_pub_key);

// The partial check of SP 800-56A for an ephemeral key: not the zero
// point, coordinates below p, on the curve.
int ecc_is_pubkey_valid_partial(const struct ecc_curve *curve, struct ecc_point *pk)
{
	u64 yy[MAX_DIGITS], xxx[MAX_DIGITS], w[MAX_DIGITS];
	unsigned int nd;

	if (WARN_ON(pk->ndigits != curve->g.ndigits))
		return -EINVAL;
	nd = pk->ndigits;
	if (ecc_point_is_zero(pk))
		return -EINVAL;
	if (vli_cmp(curve->p, pk->x, nd) != 1 || vli_cmp(curve->p, pk->y, nd) != 1)
		return -EINVAL;

	vli_mod_square_fast(yy, pk->y, curve);
	vli_mod_square_fast(xxx, pk->x, curve);
	vli_mod_mult_fast(xxx, xxx, pk->x, curve);
	vli_mod_mult_fast(w, curve->a, pk->x, curve);
	vli_mod_add(w, w, curve->b, curve->p, nd);
	vli_mod_add(w, w, xxx, curve->p, nd);
	if (vli_cmp(yy, w, nd) != 0)
		return -EINVAL;
	return 0;
}
EXPORT_SYMBOL(ecc_is_pubkey_valid_partial);

// The partial check and n Q = the zero point.
int ecc_is_pubkey_valid_full(const struct ecc_curve *curve, struct ecc_point *pk)
{
	struct ecc_point *nq;
	int ret = ecc_is_pubkey_valid_partial(curve, pk);

	if (ret)
		return ret;
	nq = ecc_alloc_point(pk->ndigits);
	if (!nq)
		return -ENOMEM;
	ecc_point_mult(nq, pk, curve->n, nullptr, curve, pk->ndigits);
	if (!ecc_point_is_zero(nq))
		ret = -EINVAL;
	ecc_free_point(nq);
	return ret;
}
EXPORT_SYMBOL(ecc_is_pubkey_valid_full);

int crypto_ecdh_shared_secret(unsigned int curve_id, unsigned int ndigits, const u64 *private_key,
			      const u64 *public_key, u64 *secret)
{
	const struct ecc_curve *curve = ecc_get_curve(curve_id);
	struct ecc_point *product, *pk;
	u64 rand_z[MAX_DIGITS];
	int ret = 0;

	if (!private_key || !public_key || ndigits > MAX_DIGITS || !curve || curve->g.ndigits != ndigits)
		return -EINVAL;

	// A random Z hides the ladder's intermediate coordinates. It is
	// reduced modulo p first: the field arithmetic takes only values
	// below p, and on P-521 nine random digits are far above it.
	get_random_bytes(rand_z, ndigits << ECC_DIGITS_TO_BYTES_SHIFT);
	{
		u64 one[MAX_DIGITS] = {1};

		vli_mod_mult_slow(rand_z, rand_z, one, curve->p, ndigits);
	}

	pk = ecc_alloc_point(ndigits);
	if (!pk) {
		ret = -ENOMEM;
		goto out;
	}
	ecc_digits_from_bytes((const u8 *)public_key, ndigits << ECC_DIGITS_TO_BYTES_SHIFT, pk->x, ndigits);
	ecc_digits_from_bytes((const u8 *)(public_key + ndigits), ndigits << ECC_DIGITS_TO_BYTES_SHIFT, pk->y,
			      ndigits);
	if (ecc_is_pubkey_valid_partial(curve, pk)) {
		ret = -EINVAL;
		goto err_free_point;
	}
	product = ecc_alloc_point(ndigits);
	if (!product) {
		ret = -ENOMEM;
		goto err_free_point;
	}
	ecc_point_mult(product, pk, private_key, rand_z, curve, ndigits);
	if (ecc_point_is_zero(product))
		ret = -EFAULT;
	else
		ecc_point_to_be(secret, product->x, ndigits);
	ecc_free_point(product);
err_free_point:
	ecc_free_point(pk);
out:
	memzero_explicit(rand_z, sizeof(rand_z));
	return ret;
}
EXPORT_SYMBOL(crypto_ecdh_shared_secret);

// result = u1 P + u2 Q, one bit pair at a time from the top, adding the
// table entry {-, P, Q, P + Q} the pair selects. Public values only.
void ecc_point_mult_shamir(const struct ecc_point *result, const u64 *u1, const struct ecc_point *p,
			   const u64 *u2, const struct ecc_point *q, const struct ecc_curve *curve)
{
	unsigned int nd = curve->g.ndigits;
	u64 z[MAX_DIGITS], sx[MAX_DIGITS], sy[MAX_DIGITS], rx[MAX_DIGITS], ry[MAX_DIGITS], tx[MAX_DIGITS],
		ty[MAX_DIGITS], tz[MAX_DIGITS];
	struct ecc_point sum = {sx, sy, (u8)nd};
	const struct ecc_point *points[4] = {nullptr, p, q, &sum};
	unsigned int num_bits = max(vli_num_bits(u1, nd), vli_num_bits(u2, nd));

	if (num_bits == 0) {
		vli_clear(result->x, nd);
		vli_clear(result->y, nd);
		return;
	}
	ecc_point_add(&sum, p, q, curve);

	int i = (int)num_bits - 1;
	unsigned int idx = vli_test_bit(u1, (unsigned int)i) | (vli_test_bit(u2, (unsigned int)i) << 1);
	const struct ecc_point *point = points[idx];

	vli_set(rx, point->x, nd);
	vli_set(ry, point->y, nd);
	vli_clear(z, nd);
	z[0] = 1;
	for (--i; i >= 0; i--) {
		ecc_point_double_jacobian(rx, ry, z, curve);
		idx = vli_test_bit(u1, (unsigned int)i) | (vli_test_bit(u2, (unsigned int)i) << 1);
		point = points[idx];
		if (point) {
			vli_set(tx, point->x, nd);
			vli_set(ty, point->y, nd);
			apply_z(tx, ty, z, curve);
			vli_mod_sub(tz, rx, tx, curve->p, nd);
			xycz_add(tx, ty, rx, ry, curve);
			vli_mod_mult_fast(z, z, tz, curve);
		}
	}
	vli_mod_inv_fast(z, z, curve);
	apply_z(rx, ry, z, curve);
	vli_set(result->x, rx, nd);
	vli_set(result->y, ry, nd);
}
EXPORT_SYMBOL(ecc_point_mult_shamir);

} // extern "C"
