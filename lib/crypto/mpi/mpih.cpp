// Limb-vector arithmetic: additions, shifts, single-limb products and
// the division of Knuth's algorithm D. Every routine works on arrays of
// the lengths given and knows nothing of signs.
#include <korvu/bug.h>
#include <korvu/errno.h>

#include "mpi-internal.h"

mpi_limb_t mpihelp_add_n(mpi_ptr_t res_ptr, const mpi_limb_t *s1_ptr, const mpi_limb_t *s2_ptr, mpi_size_t size)
{
	mpi_limb_t cy = 0;

	for (mpi_size_t i = 0; i < size; i++) {
		mpi_limb_t x = s1_ptr[i], y = s2_ptr[i] + cy;

		cy = y < cy;
		y += x;
		cy += y < x;
		res_ptr[i] = y;
	}
	return cy;
}

mpi_limb_t mpihelp_sub_n(mpi_ptr_t res_ptr, const mpi_limb_t *s1_ptr, const mpi_limb_t *s2_ptr, mpi_size_t size)
{
	mpi_limb_t cy = 0;

	for (mpi_size_t i = 0; i < size; i++) {
		mpi_limb_t x = s1_ptr[i], y = s2_ptr[i] + cy;

		cy = y < cy;
		cy += x < y;
		res_ptr[i] = x - y;
	}
	return cy;
}

mpi_limb_t mpihelp_add_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, mpi_limb_t s2_limb)
{
	mpi_size_t i = 0;
	mpi_limb_t x = s1[i++] + s2_limb;

	res[0] = x;
	if (x < s2_limb) {
		// The carry runs until a limb does not overflow.
		for (;;) {
			if (i >= s1_size)
				return 1;
			x = s1[i] + 1;
			res[i++] = x;
			if (x != 0)
				break;
		}
	}
	if (res != s1)
		for (; i < s1_size; i++)
			res[i] = s1[i];
	return 0;
}

mpi_limb_t mpihelp_add(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, const mpi_limb_t *s2,
		       mpi_size_t s2_size)
{
	mpi_limb_t cy = 0;

	if (s2_size)
		cy = mpihelp_add_n(res, s1, s2, s2_size);
	if (s1_size > s2_size)
		cy = mpihelp_add_1(res + s2_size, s1 + s2_size, s1_size - s2_size, cy);
	return cy;
}

mpi_limb_t mpihelp_sub_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, mpi_limb_t s2_limb)
{
	mpi_size_t i = 0;
	mpi_limb_t x = s1[i++];

	res[0] = x - s2_limb;
	if (x < s2_limb) {
		for (;;) {
			if (i >= s1_size)
				return 1;
			x = s1[i];
			res[i++] = x - 1;
			if (x != 0)
				break;
		}
	}
	if (res != s1)
		for (; i < s1_size; i++)
			res[i] = s1[i];
	return 0;
}

mpi_limb_t mpihelp_sub(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, const mpi_limb_t *s2,
		       mpi_size_t s2_size)
{
	mpi_limb_t cy = 0;

	if (s2_size)
		cy = mpihelp_sub_n(res, s1, s2, s2_size);
	if (s1_size > s2_size)
		cy = mpihelp_sub_1(res + s2_size, s1 + s2_size, s1_size - s2_size, cy);
	return cy;
}

// From the top down, so the result may lie on or above the source.
mpi_limb_t mpihelp_lshift(mpi_ptr_t wp, const mpi_limb_t *up, mpi_size_t usize, unsigned int cnt)
{
	unsigned int sh2 = BITS_PER_MPI_LIMB - cnt;
	mpi_size_t i = usize - 1;
	mpi_limb_t high = up[i], ret = high >> sh2;

	while (i > 0) {
		mpi_limb_t low = up[i - 1];

		wp[i] = (high << cnt) | (low >> sh2);
		high = low;
		i--;
	}
	wp[0] = high << cnt;
	return ret;
}

// From the bottom up, so the result may lie on or below the source.
mpi_limb_t mpihelp_rshift(mpi_ptr_t wp, const mpi_limb_t *up, mpi_size_t usize, unsigned int cnt)
{
	unsigned int sh2 = BITS_PER_MPI_LIMB - cnt;
	mpi_limb_t low = up[0], ret = low << sh2;
	mpi_size_t i;

	for (i = 0; i < usize - 1; i++) {
		mpi_limb_t high = up[i + 1];

		wp[i] = (low >> cnt) | (high << sh2);
		low = high;
	}
	wp[i] = low >> cnt;
	return ret;
}

int mpihelp_cmp(const mpi_limb_t *op1_ptr, const mpi_limb_t *op2_ptr, mpi_size_t size)
{
	for (mpi_size_t i = size - 1; i >= 0; i--) {
		if (op1_ptr[i] != op2_ptr[i])
			return op1_ptr[i] > op2_ptr[i] ? 1 : -1;
	}
	return 0;
}

mpi_limb_t mpihelp_mul_1(mpi_ptr_t res_ptr, const mpi_limb_t *s1_ptr, mpi_size_t s1_size, mpi_limb_t s2_limb)
{
	mpi_limb_t cy = 0;

	for (mpi_size_t i = 0; i < s1_size; i++) {
		mpi_limb_t hi, lo;

		umul_ppmm(hi, lo, s1_ptr[i], s2_limb);
		lo += cy;
		cy = hi + (lo < cy);
		res_ptr[i] = lo;
	}
	return cy;
}

mpi_limb_t mpihelp_addmul_1(mpi_ptr_t res_ptr, const mpi_limb_t *s1_ptr, mpi_size_t s1_size, mpi_limb_t s2_limb)
{
	mpi_limb_t cy = 0;

	for (mpi_size_t i = 0; i < s1_size; i++) {
		mpi_limb_t hi, lo, x;

		umul_ppmm(hi, lo, s1_ptr[i], s2_limb);
		lo += cy;
		cy = hi + (lo < cy);
		x = res_ptr[i];
		lo += x;
		cy += lo < x;
		res_ptr[i] = lo;
	}
	return cy;
}

mpi_limb_t mpihelp_submul_1(mpi_ptr_t res_ptr, const mpi_limb_t *s1_ptr, mpi_size_t s1_size, mpi_limb_t s2_limb)
{
	mpi_limb_t cy = 0;

	for (mpi_size_t i = 0; i < s1_size; i++) {
		mpi_limb_t hi, lo, x;

		umul_ppmm(hi, lo, s1_ptr[i], s2_limb);
		lo += cy;
		cy = hi + (lo < cy);
		x = res_ptr[i];
		cy += x < lo;
		res_ptr[i] = x - lo;
	}
	return cy;
}

mpi_limb_t mpihelp_divmod_1(mpi_ptr_t quot_ptr, const mpi_limb_t *dividend_ptr, mpi_size_t dividend_size,
			    mpi_limb_t divisor_limb)
{
	mpi_limb_t r = 0;

	// The running remainder stays below the divisor, so each two-limb
	// step has a one-limb quotient; no normalising shift is needed.
	for (mpi_size_t i = dividend_size - 1; i >= 0; i--)
		udiv_qrnnd(quot_ptr[i], r, r, dividend_ptr[i], divisor_limb);
	return r;
}

mpi_limb_t mpihelp_mod_1(const mpi_limb_t *dividend_ptr, mpi_size_t dividend_size, mpi_limb_t divisor_limb)
{
	mpi_limb_t r = 0, q;

	for (mpi_size_t i = dividend_size - 1; i >= 0; i--)
		udiv_qrnnd(q, r, r, dividend_ptr[i], divisor_limb);
	return r;
}

mpi_limb_t mpihelp_divrem(mpi_ptr_t qp, mpi_size_t qextra_limbs, mpi_ptr_t np, mpi_size_t nsize, const mpi_limb_t *dp,
			  mpi_size_t dsize)
{
	mpi_limb_t most_significant_q_limb = 0;

	// Every caller divides the dividend as it stands.
	WARN_ON_ONCE(qextra_limbs);

	if (dsize == 1) {
		mpi_limb_t d = dp[0], n1 = np[nsize - 1];

		if (n1 >= d) {
			n1 -= d;
			most_significant_q_limb = 1;
		}
		for (mpi_size_t i = nsize - 2; i >= 0; i--)
			udiv_qrnnd(qp[i], n1, n1, np[i], d);
		np[0] = n1;
		return most_significant_q_limb;
	}

	mpi_limb_t dX = dp[dsize - 1], d1 = dp[dsize - 2];
	mpi_ptr_t top = np + nsize - dsize;

	if (mpihelp_cmp(top, dp, dsize) >= 0) {
		mpihelp_sub_n(top, top, dp, dsize);
		most_significant_q_limb = 1;
	}

	for (mpi_size_t i = nsize - dsize - 1; i >= 0; i--) {
		mpi_ptr_t w = np + i;	// dsize + 1 limbs: the running remainder and the next limb
		mpi_limb_t n0 = w[dsize], n1 = w[dsize - 1], n2 = w[dsize - 2];
		mpi_limb_t q, r;
		bool check = true;

		if (n0 == dX) {
			q = ~(mpi_limb_t)0;
			r = n1 + dX;
			check = r >= dX;	// no test once the remainder has overflowed
		} else {
			udiv_qrnnd(q, r, n0, n1, dX);
		}
		// Lower the estimate until the second divisor limb agrees; it is
		// then at most one too large.
		while (check) {
			mpi_limb_t hi, lo;

			umul_ppmm(hi, lo, q, d1);
			if (hi < r || (hi == r && lo <= n2))
				break;
			q--;
			r += dX;
			if (r < dX)
				break;
		}

		mpi_limb_t borrow = mpihelp_submul_1(w, dp, dsize, q);

		if (borrow != n0) {
			mpihelp_add_n(w, w, dp, dsize);
			q--;
		}
		// Written last: with qp = np + dsize, qp[i] is w[dsize].
		qp[i] = q;
	}
	return most_significant_q_limb;
}
