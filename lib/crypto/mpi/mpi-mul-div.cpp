// Signed products and divisions. A result handle may be any operand:
// limb pointers are read after the result has its room, and an operand
// whose array the result would overwrite is copied first.
#include <korvu/export.h>

#include "mpi-internal.h"

extern "C" {

// Multiplies and divides signed integers by working out signs and storage here and leaving the
// limb arithmetic to the mpihelp routines. Division centres on mpi_tdiv_qr, which truncates
// towards zero; mpi_tdiv_r calls it without a quotient, and mpi_fdiv_r corrects that remainder to
// take the divisor's sign. mpi_mod is the floored form, while mpi_mulm reduces its product with
// the truncated one. Temporary limb arrays are released before returning.
int mpi_mul(MPI w, MPI u, MPI v)
{
	if (u->nlimbs < v->nlimbs) {
		MPI t = u;

		u = v;
		v = t;
	}

	mpi_size_t usize = u->nlimbs, vsize = v->nlimbs, wsize = usize + vsize;
	int sign_product = u->sign ^ v->sign;
	mpi_ptr_t up = u->d, vp = v->d, wp = w->d, tmp_limb = nullptr;
	bool assign_wp = false;

	if (!vsize) {
		w->nlimbs = 0;
		w->sign = sign_product;
		return 0;
	}

	// The product is written while both operands are still being read, so wp must not share an
	// array with up or vp. Each branch below ensures that by a new array or a copied operand.
	if (w->alloced < wsize) {
		if (wp == up || wp == vp) {
			// The new array is installed only once the product is in it.
			wp = mpi_alloc_limb_space((unsigned int)wsize);
			if (!wp)
				return -ENOMEM;
			assign_wp = true;
		} else {
			if (mpi_resize(w, (unsigned int)wsize))
				return -ENOMEM;
			wp = w->d;
		}
	} else if (wp == up) {
		tmp_limb = mpi_alloc_limb_space((unsigned int)usize);
		if (!tmp_limb)
			return -ENOMEM;
		MPN_COPY(tmp_limb, up, usize);
		// When w, u and v are one handle, as in squaring in place, a single copy serves both
		// operands.
		if (wp == vp)
			vp = tmp_limb;
		up = tmp_limb;
	} else if (wp == vp) {
		tmp_limb = mpi_alloc_limb_space((unsigned int)vsize);
		if (!tmp_limb)
			return -ENOMEM;
		MPN_COPY(tmp_limb, vp, vsize);
		vp = tmp_limb;
	}

	mpi_limb_t cy;
	int err = mpihelp_mul(wp, up, usize, vp, vsize, &cy);

	if (err) {
		if (assign_wp)
			mpi_free_limb_space(wp);
		mpi_free_limb_space(tmp_limb);
		return err;
	}
	if (assign_wp)
		mpi_assign_limb_space(w, wp, (unsigned int)wsize);
	// cy is the product's top limb, the only one that can be zero: 3 x 5 has wsize 2 and cy 0,
	// leaving one limb.
	w->nlimbs = wsize - (cy == 0);
	w->sign = sign_product;
	mpi_free_limb_space(tmp_limb);
	return 0;
}
EXPORT_SYMBOL(mpi_mul);

// The remainder keeps num's sign: -7 by 2 gives quotient -3 and remainder -1. quot may be null,
// and must not be rem. den needs a non-zero top limb, since its leading zeros are counted.
int mpi_tdiv_qr(MPI quot, MPI rem, MPI num, MPI den)
{
	mpi_size_t nsize = num->nlimbs, dsize = den->nlimbs, qsize = nsize - dsize + 1, rsize;
	int sign_remainder = num->sign, sign_quotient = num->sign ^ den->sign;
	mpi_ptr_t np, dp, rp, qp, tmp_num = nullptr, tmp_den = nullptr;
	unsigned int normalization_steps;
	mpi_limb_t q_limb;

	// The extra limb receives the bits shifted out of num's top limb during normalisation.
	if (mpi_resize(rem, (unsigned int)nsize + 1))
		return -ENOMEM;

	// num has fewer limbs than den, so the quotient is zero and num itself is the remainder.
	if (qsize <= 0) {
		if (num != rem) {
			rem->nlimbs = num->nlimbs;
			rem->sign = num->sign;
			MPN_COPY(rem->d, num->d, nsize);
		}
		// After the remainder, so a quotient that is num is read first.
		if (quot) {
			quot->nlimbs = 0;
			quot->sign = 0;
		}
		return 0;
	}

	if (quot && mpi_resize(quot, (unsigned int)qsize))
		return -ENOMEM;

	np = num->d;
	dp = den->d;
	rp = rem->d;

	if (dsize == 1) {
		mpi_limb_t rlimb;

		if (quot) {
			qp = quot->d;
			rlimb = mpihelp_divmod_1(qp, np, nsize, dp[0]);
			qsize -= qp[qsize - 1] == 0;
			quot->nlimbs = qsize;
			quot->sign = sign_quotient;
		} else {
			rlimb = mpihelp_mod_1(np, nsize, dp[0]);
		}
		rp[0] = rlimb;
		rem->nlimbs = rlimb != 0;
		rem->sign = sign_remainder;
		return 0;
	}

	if (quot) {
		qp = quot->d;
		if (qp == np) {
			tmp_num = mpi_alloc_limb_space((unsigned int)nsize);
			if (!tmp_num)
				return -ENOMEM;
			MPN_COPY(tmp_num, np, nsize);
			np = tmp_num;
		}
	} else {
		// An unwanted quotient goes into rem above the low dsize limbs, which end up holding the
		// remainder.
		qp = rp + dsize;
	}

	// The limb division needs a divisor with its top bit set. Shifting both operands by the same
	// count leaves the quotient unchanged and scales the remainder by that power of two.
	normalization_steps = (unsigned int)count_leading_zeros(dp[dsize - 1]);
	if (normalization_steps) {
		mpi_limb_t nlimb;

		tmp_den = mpi_alloc_limb_space((unsigned int)dsize);
		if (!tmp_den) {
			mpi_free_limb_space(tmp_num);
			return -ENOMEM;
		}
		// den is shifted into its own array before rp is written, because rem may be den.
		mpihelp_lshift(tmp_den, dp, dsize, normalization_steps);
		dp = tmp_den;

		nlimb = mpihelp_lshift(rp, np, nsize, normalization_steps);
		rsize = nsize;
		if (nlimb)
			rp[rsize++] = nlimb;
	} else {
		if (dp == rp || (quot && dp == qp)) {
			tmp_den = mpi_alloc_limb_space((unsigned int)dsize);
			if (!tmp_den) {
				mpi_free_limb_space(tmp_num);
				return -ENOMEM;
			}
			MPN_COPY(tmp_den, dp, dsize);
			dp = tmp_den;
		}
		if (rp != np)
			MPN_COPY(rp, np, nsize);
		rsize = nsize;
	}

	q_limb = mpihelp_divrem(qp, 0, rp, rsize, dp, dsize);

	if (quot) {
		qsize = rsize - dsize;
		if (q_limb)
			qp[qsize++] = q_limb;
		quot->nlimbs = qsize;
		quot->sign = sign_quotient;
	}

	rsize = dsize;
	MPN_NORMALIZE(rp, rsize);
	// Undoes the scaling. With 4-bit limbs, 7 by 3 shifts by 2 to become 28 by 12; the remainder 4
	// shifted back is 1.
	if (normalization_steps && rsize) {
		mpihelp_rshift(rp, rp, rsize, normalization_steps);
		rsize -= rp[rsize - 1] == 0;
	}
	rem->nlimbs = rsize;
	rem->sign = sign_remainder;

	mpi_free_limb_space(tmp_num);
	mpi_free_limb_space(tmp_den);
	return 0;
}

int mpi_tdiv_r(MPI rem, MPI num, MPI den)
{
	return mpi_tdiv_qr(nullptr, rem, num, den);
}

int mpi_fdiv_r(MPI rem, MPI dividend, MPI divisor)
{
	// Both signs are saved first, since rem may be either operand and the division overwrites its
	// sign.
	int divisor_sign = divisor->sign, dividend_sign = dividend->sign;
	MPI temp_divisor = nullptr;
	int err;

	if (rem == divisor) {
		temp_divisor = mpi_copy(divisor);
		if (!temp_divisor)
			return -ENOMEM;
		divisor = temp_divisor;
	}

	err = mpi_tdiv_r(rem, dividend, divisor);
	// A non-zero remainder whose sign differs from the divisor's is moved by one divisor: -7 by 5
	// truncates to -2, and adding 5 gives 3.
	if (!err && (divisor_sign ^ dividend_sign) && rem->nlimbs)
		err = mpi_add(rem, rem, divisor);

	mpi_free(temp_divisor);
	return err;
}

int mpi_mod(MPI rem, MPI dividend, MPI divisor)
{
	return mpi_fdiv_r(rem, dividend, divisor);
}

// A negative product leaves a remainder that is negative or zero: -3 x 4 modulo 5 gives -2, not 3.
// w must not be m, which is read after the product is stored.
int mpi_mulm(MPI w, MPI u, MPI v, MPI m)
{
	return mpi_mul(w, u, v) ?: mpi_tdiv_r(w, w, m);
}
EXPORT_SYMBOL(mpi_mulm);

} // extern "C"
