// Modular exponentiation, left to right one exponent bit at a time. All
// intermediate reductions are by the modulus shifted to set its top bit,
// which the limb division needs; only the last one is by the modulus
// itself. Two arrays take turns as the running value and the scratch.
//
// The exported form multiplies only for 1 bits, so its time follows the
// exponent. The secret form, for private keys, squares and multiplies on
// every bit of every exponent limb, keeps the running value at the
// modulus's length and picks the product or the square by a mask, so no
// branch and no limb count depends on the exponent.
#include <korvu/export.h>
#include <korvu/string.h>

#include "mpi-internal.h"

// Reduces the size-limb value at xp by the normalised modulus mp, leaving
// msize limbs; the quotient goes above the remainder and is dropped.
static void reduce(mpi_ptr_t xp, mpi_size_t *xsize, const mpi_limb_t *mp, mpi_size_t msize)
{
	if (*xsize > msize) {
		mpihelp_divrem(xp + msize, 0, xp, *xsize, mp, msize);
		*xsize = msize;
	}
}

static int powm(MPI res, MPI base, MPI exp, MPI mod, bool secret)
{
	mpi_size_t esize = exp->nlimbs, msize = mod->nlimbs, bsize = base->nlimbs, rsize, size = 2 * msize;
	int msign = mod->sign, bsign = base->sign, rsign = 0;
	mpi_ptr_t mp = nullptr, bp = base->d, ep = exp->d, rp, xp = nullptr, sp = nullptr;
	mpi_ptr_t bp_marker = nullptr, ep_marker = nullptr, tspace = nullptr, resarr = nullptr;
	mpi_size_t tsize = 0;
	bool assign_rp = false, negative_result;
	struct karatsuba_ctx karactx = {};
	unsigned int mod_shift_cnt;
	int err = -ENOMEM;

	if (!msize)
		return -EINVAL;

	if (!esize) {
		// x^0 is 1, except modulo 1.
		if (msize == 1 && mod->d[0] == 1) {
			res->nlimbs = 0;
		} else {
			if (mpi_resize(res, 1))
				return -ENOMEM;
			res->d[0] = 1;
			res->nlimbs = 1;
		}
		res->sign = 0;
		return 0;
	}

	mp = mpi_alloc_limb_space((unsigned int)msize);
	if (!mp)
		return -ENOMEM;
	mod_shift_cnt = (unsigned int)count_leading_zeros(mod->d[msize - 1]);
	if (mod_shift_cnt)
		mpihelp_lshift(mp, mod->d, msize, mod_shift_cnt);
	else
		MPN_COPY(mp, mod->d, msize);

	if (bsize > msize) {
		bp = bp_marker = mpi_alloc_limb_space((unsigned int)bsize + 1);
		if (!bp)
			goto out;
		MPN_COPY(bp, base->d, bsize);
		mpihelp_divrem(bp + msize, 0, bp, bsize, mp, msize);
		bsize = msize;
		MPN_NORMALIZE(bp, bsize);
	}
	if (!bsize) {
		res->nlimbs = 0;
		res->sign = 0;
		err = 0;
		goto out;
	}

	rp = res->d;
	if (res->alloced < size) {
		if (rp == bp || rp == ep || rp == mod->d) {
			rp = mpi_alloc_limb_space((unsigned int)size);
			if (!rp)
				goto out;
			assign_rp = true;
		} else {
			if (mpi_resize(res, (unsigned int)size))
				goto out;
			rp = res->d;
		}
	} else {
		if (rp == bp) {
			bp = bp_marker = mpi_alloc_limb_space((unsigned int)bsize);
			if (!bp)
				goto out;
			MPN_COPY(bp, rp, bsize);
		}
		if (rp == ep) {
			ep = ep_marker = mpi_alloc_limb_space((unsigned int)esize);
			if (!ep)
				goto out;
			MPN_COPY(ep, rp, esize);
		}
	}
	resarr = rp;

	xp = mpi_alloc_limb_space(2 * ((unsigned int)msize + 1));
	if (!xp)
		goto out;
	negative_result = bsign && (ep[0] & 1);

	if (secret) {
		sp = mpi_alloc_limb_space(2 * ((unsigned int)msize + 1));
		if (!sp)
			goto out;
		// R = 1 at full length, then every bit of every exponent limb.
		MPN_ZERO(rp, msize);
		rp[0] = 1;
		rsize = msize;
		for (mpi_size_t i = esize - 1; i >= 0; i--) {
			for (int c = BITS_PER_MPI_LIMB - 1; c >= 0; c--) {
				mpi_limb_t mask = (mpi_limb_t)0 - ((ep[i] >> c) & 1);
				mpi_size_t xsize = 2 * msize;
				mpi_limb_t tmp;

				if (msize < KARATSUBA_THRESHOLD) {
					mpih_sqr_n_basecase(xp, rp, msize);
				} else {
					if (!tspace) {
						tspace = mpi_alloc_limb_space(2 * (unsigned int)msize);
						if (!tspace)
							goto out;
					}
					mpih_sqr_n(xp, rp, msize, tspace);
				}
				reduce(xp, &xsize, mp, msize);

				xsize = msize + bsize;
				if (bsize < KARATSUBA_THRESHOLD) {
					mpihelp_mul(sp, xp, msize, bp, bsize, &tmp);
				} else if (mpihelp_mul_karatsuba_case(sp, xp, msize, bp, bsize, &karactx) < 0) {
					goto out;
				}
				reduce(sp, &xsize, mp, msize);

				for (mpi_size_t j = 0; j < msize; j++)
					rp[j] = (sp[j] & mask) | (xp[j] & ~mask);
			}
		}
	} else {
		MPN_COPY(rp, bp, bsize);
		rsize = bsize;

		mpi_size_t i = esize - 1;
		mpi_limb_t e = ep[i];
		int c = count_leading_zeros(e);

		// The top set bit is the copy of the base made above.
		e = (e << c) << 1;
		c = BITS_PER_MPI_LIMB - 1 - c;

		for (;;) {
			while (c) {
				mpi_size_t xsize;
				mpi_ptr_t t;
				mpi_limb_t tmp;

				if (rsize < KARATSUBA_THRESHOLD) {
					mpih_sqr_n_basecase(xp, rp, rsize);
				} else {
					if (!tspace || tsize < rsize) {
						mpi_free_limb_space(tspace);
						tspace = mpi_alloc_limb_space(2 * (unsigned int)rsize);
						if (!tspace)
							goto out;
						tsize = rsize;
					}
					mpih_sqr_n(xp, rp, rsize, tspace);
				}
				xsize = 2 * rsize;
				reduce(xp, &xsize, mp, msize);
				t = rp;
				rp = xp;
				xp = t;
				rsize = xsize;

				if ((s64)e < 0) {
					if (bsize < KARATSUBA_THRESHOLD) {
						mpihelp_mul(xp, rp, rsize, bp, bsize, &tmp);
					} else if (mpihelp_mul_karatsuba_case(xp, rp, rsize, bp, bsize, &karactx) < 0) {
						goto out;
					}
					xsize = rsize + bsize;
					reduce(xp, &xsize, mp, msize);
					t = rp;
					rp = xp;
					xp = t;
					rsize = xsize;
				}
				e <<= 1;
				c--;
			}
			if (--i < 0)
				break;
			e = ep[i];
			c = BITS_PER_MPI_LIMB;
		}
	}

	// The last reduction, by the modulus itself: shift the value by the
	// modulus's shift, reduce by the shifted modulus and shift back.
	if (mod_shift_cnt) {
		mpi_limb_t carry_limb = mpihelp_lshift(resarr, rp, rsize, mod_shift_cnt);

		if (carry_limb)
			resarr[rsize++] = carry_limb;
	} else if (resarr != rp) {
		MPN_COPY(resarr, rp, rsize);
	}
	// Whichever array is not the result's is freed below as xp.
	if (rp != resarr)
		xp = rp;
	rp = resarr;
	if (rsize >= msize) {
		mpihelp_divrem(rp + msize, 0, rp, rsize, mp, msize);
		rsize = msize;
	}
	if (mod_shift_cnt)
		mpihelp_rshift(rp, rp, rsize, mod_shift_cnt);
	MPN_NORMALIZE(rp, rsize);

	if (negative_result && rsize) {
		if (mod_shift_cnt)
			mpihelp_rshift(mp, mp, msize, mod_shift_cnt);
		mpihelp_sub(rp, mp, msize, rp, rsize);
		rsize = msize;
		rsign = msign;
		MPN_NORMALIZE(rp, rsize);
	}

	if (assign_rp)
		mpi_assign_limb_space(res, rp, (unsigned int)size);
	res->nlimbs = rsize;
	res->sign = rsign;
	err = 0;

out:
	mpi_free_limb_space(mp);
	mpi_free_limb_space(bp_marker);
	mpi_free_limb_space(ep_marker);
	mpi_free_limb_space(xp);
	mpi_free_limb_space(sp);
	mpi_free_limb_space(tspace);
	mpihelp_release_karatsuba_ctx(&karactx);
	if (err && assign_rp)
		mpi_free_limb_space(resarr);
	return err;
}

extern "C" int mpi_powm(MPI res, MPI base, MPI exp, MPI mod)
{
	return powm(res, base, exp, mod, false);
}
EXPORT_SYMBOL(mpi_powm);

extern "C" int mpi_powm_sec(MPI res, MPI base, MPI exp, MPI mod)
{
	return powm(res, base, exp, mod, true);
}
EXPORT_SYMBOL(mpi_powm_sec);
