// Signed addition and subtraction over sign and magnitude, the modular
// forms, and the right shift of a magnitude.
#include <korvu/export.h>

#include "mpi-internal.h"

extern "C" {

// Sums and differences are built on mpi_add: mpi_sub hands it a negated copy of v, and mpi_addm
// and mpi_subm pass its result on to mpi_mod. mpi_add compares signs to decide whether magnitudes
// are added or subtracted, then stores the length and sign last, so w may be u or v. mpi_sub_ui
// and mpi_rshift work on the limbs directly. A failed allocation comes back as -ENOMEM.
int mpi_add(MPI w, MPI u, MPI v)
{
	// After the swap u has at least as many limbs as v, the order mpihelp_add and mpihelp_sub
	// expect.
	if (u->nlimbs < v->nlimbs) {
		MPI t = u;

		u = v;
		v = t;
	}

	mpi_size_t usize = u->nlimbs, vsize = v->nlimbs, wsize;
	int usign = u->sign, vsign = v->sign, wsign;

	// The extra limb takes the carry out of a sum of usize limbs.
	if (mpi_resize(w, (unsigned int)usize + 1))
		return -ENOMEM;

	// Read the limb pointers only now: w may be u or v.
	mpi_ptr_t up = u->d, vp = v->d, wp = w->d;

	if (!vsize) {
		MPN_COPY(wp, up, usize);
		wsize = usize;
		wsign = usign;
	} else if (usign != vsign) {
		// Without leading zero limbs the longer operand has the larger magnitude, so only equal
		// lengths need a compare.
		if (usize != vsize) {
			mpihelp_sub(wp, up, usize, vp, vsize);
			wsize = usize;
			MPN_NORMALIZE(wp, wsize);
			wsign = usign;
		} else if (mpihelp_cmp(up, vp, usize) < 0) {
			mpihelp_sub_n(wp, vp, up, usize);
			wsize = usize;
			MPN_NORMALIZE(wp, wsize);
			// Here |v| is larger and the result takes v's sign: 3 + (-5) stores 2 and flips u's
			// plus to minus.
			wsign = !usign;
		} else {
			// Equal magnitudes give a zero that keeps u's sign.
			mpihelp_sub_n(wp, up, vp, usize);
			wsize = usize;
			MPN_NORMALIZE(wp, wsize);
			wsign = usign;
		}
	} else {
		mpi_limb_t cy = mpihelp_add(wp, up, usize, vp, vsize);

		wp[usize] = cy;
		wsize = usize + (mpi_size_t)cy;
		wsign = usign ? 1 : 0;
	}

	w->nlimbs = wsize;
	w->sign = wsign;
	return 0;
}
EXPORT_SYMBOL(mpi_add);

int mpi_sub(MPI w, MPI u, MPI v)
{
	// v may be the same handle as u or w, so the sign is flipped on a copy.
	MPI vv = mpi_copy(v);
	int err;

	if (!vv)
		return -ENOMEM;
	vv->sign = !vv->sign;
	err = mpi_add(w, u, vv);
	mpi_free(vv);
	return err;
}
EXPORT_SYMBOL(mpi_sub);

// w must be a different handle from m, because the sum is stored in w before m is read.
int mpi_addm(MPI w, MPI u, MPI v, MPI m)
{
	return mpi_add(w, u, v) ?: mpi_mod(w, w, m);
}
EXPORT_SYMBOL(mpi_addm);

// The remainder takes the sign of m: 3 - 5 modulo 7 goes from -2 to 5.
int mpi_subm(MPI w, MPI u, MPI v, MPI m)
{
	return mpi_sub(w, u, v) ?: mpi_mod(w, w, m);
}
EXPORT_SYMBOL(mpi_subm);

int mpi_sub_ui(MPI w, MPI u, unsigned long vval)
{
	if (!u->nlimbs) {
		if (mpi_resize(w, 1))
			return -ENOMEM;
		w->d[0] = vval;
		w->nlimbs = vval != 0;
		w->sign = vval != 0;
		return 0;
	}

	if (mpi_resize(w, (unsigned int)u->nlimbs + 1))
		return -ENOMEM;

	if (u->sign) {
		mpi_limb_t cy = mpihelp_add_1(w->d, u->d, u->nlimbs, vval);

		w->d[u->nlimbs] = cy;
		w->nlimbs = u->nlimbs + (mpi_size_t)cy;
		w->sign = 1;
	} else if (u->nlimbs == 1 && u->d[0] < vval) {
		// The difference would fall below zero, so it is taken the other way round: 3 - 5 is
		// stored as 2 with the sign set.
		w->d[0] = vval - u->d[0];
		w->nlimbs = 1;
		w->sign = 1;
	} else {
		mpi_size_t n = u->nlimbs;

		mpihelp_sub_1(w->d, u->d, n, vval);
		// A borrow can clear the top limb: 2^64 - 1 shrinks from two limbs to one.
		w->nlimbs = n - (w->d[n - 1] == 0);
		w->sign = 0;
	}
	mpi_normalize(w);
	return 0;
}
EXPORT_SYMBOL(mpi_sub_ui);

// Whole limbs are dropped first and the remaining bits shifted after: n = 130 drops two 64-bit
// limbs, then shifts by 2. The sign is left alone, so -5 shifted by 1 gives -2.
int mpi_rshift(MPI x, MPI a, unsigned int n)
{
	mpi_size_t nlimbs = (mpi_size_t)(n / BITS_PER_MPI_LIMB);
	unsigned int nbits = n % BITS_PER_MPI_LIMB;

	if (x != a) {
		x->sign = a->sign;
		if (mpi_resize(x, (unsigned int)a->nlimbs))
			return -ENOMEM;
		if (nlimbs) {
			MPN_COPY(x->d, a->d, a->nlimbs);
			x->nlimbs = a->nlimbs;
		} else {
			x->nlimbs = a->nlimbs;
			if (x->nlimbs) {
				if (nbits)
					mpihelp_rshift(x->d, a->d, x->nlimbs, nbits);
				else
					MPN_COPY(x->d, a->d, x->nlimbs);
			}
			mpi_normalize(x);
			return 0;
		}
	}

	if (nlimbs >= x->nlimbs) {
		x->nlimbs = 0;
		return 0;
	}
	if (nlimbs) {
		mpi_size_t i;

		// Going upwards reads each limb before it is overwritten, as source and destination are
		// the same array.
		for (i = 0; i < x->nlimbs - nlimbs; i++)
			x->d[i] = x->d[i + nlimbs];
		x->d[i] = 0;
		x->nlimbs -= nlimbs;
	}
	if (x->nlimbs && nbits)
		mpihelp_rshift(x->d, x->d, x->nlimbs, nbits);
	mpi_normalize(x);
	return 0;
}
EXPORT_SYMBOL(mpi_rshift);

} // extern "C"
