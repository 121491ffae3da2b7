// Limb-vector products: the schoolbook loop below the Karatsuba threshold,
// Karatsuba's three-product split above it, and unbalanced products cut
// into balanced pieces that share one scratch context per level.
#include <korvu/slab.h>

#include "mpi-internal.h"

// One row of the schoolbook loop: 0 and 1 need no multiplication.
static mpi_limb_t basecase_row(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t usize, mpi_limb_t v, bool first)
{
	// The first row stores into prodp, which may hold anything before; later rows add to it.
	// Either way the returned limb is the carry out of the row, which the caller must store.
	if (first) {
		if (v == 0) {
			MPN_ZERO(prodp, usize);
			return 0;
		}
		if (v == 1) {
			MPN_COPY(prodp, up, usize);
			return 0;
		}
		return mpihelp_mul_1(prodp, up, usize, v);
	}
	if (v == 0)
		return 0;
	if (v == 1)
		return mpihelp_add_n(prodp, prodp, up, usize);
	return mpihelp_addmul_1(prodp, up, usize, v);
}

static void basecase(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t usize, const mpi_limb_t *vp,
		     mpi_size_t vsize)
{
	// Row i covers limbs i to i + usize - 1, and its carry goes into limb i + usize, which no
	// earlier row has written. The product array therefore needs no clearing, but must not overlap
	// the operands.
	for (mpi_size_t i = 0; i < vsize; i++)
		prodp[i + usize] = basecase_row(prodp + i, up, usize, vp[i], i == 0);
}

void mul_n_basecase(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size)
{
	basecase(prodp, up, size, vp, size);
}

void mpih_sqr_n_basecase(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t size)
{
	basecase(prodp, up, size, up, size);
}

// Product or square of size limbs, by whichever form the size calls for.
static void balanced(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size, mpi_ptr_t tspace,
		     bool square)
{
	if (size < KARATSUBA_THRESHOLD) {
		basecase(prodp, up, size, vp, size);
	} else if (square) {
		mpih_sqr_n(prodp, up, size, tspace);
	} else {
		mul_n(prodp, up, vp, size, tspace);
	}
}

// |a - b| of n limbs into d; true when a < b.
static bool abs_diff(mpi_ptr_t d, const mpi_limb_t *a, const mpi_limb_t *b, mpi_size_t n)
{
	// Equal inputs take this branch and give zero with a false result.
	if (mpihelp_cmp(a, b, n) >= 0) {
		mpihelp_sub_n(d, a, b, n);
		return false;
	}
	mpihelp_sub_n(d, b, a, n);
	return true;
}

// prodp and tspace each need 2 x size limbs. A level keeps one half product in the low size limbs
// of tspace and passes the rest down, which is the 2 x h its halves need.
static void karatsuba(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size, mpi_ptr_t tspace,
		      bool square)
{
	// An odd size multiplies the low size - 1 limbs as a balanced product, then adds the two top
	// limbs' rows: up's low limbs by vp's top limb, then all of vp by up's top limb.
	if (size & 1) {
		mpi_size_t esize = size - 1;
		mpi_limb_t cy;

		balanced(prodp, up, vp, esize, tspace, square);
		cy = mpihelp_addmul_1(prodp + esize, up, esize, vp[esize]);
		prodp[esize + esize] = cy;
		cy = mpihelp_addmul_1(prodp + esize, vp, size, up[esize]);
		prodp[esize + size] = cy;
		return;
	}

	mpi_size_t h = size / 2;
	bool negflg;
	mpi_limb_t cy;

	// U x V = H.B^2h + (H + L + M).B^h + L, with H = U1.V1, L = U0.V0 and
	// M = (U1 - U0)(V0 - V1).
	balanced(prodp + size, up + h, vp + h, h, tspace, square);

	// H already fills the upper half of prodp, so the lower half is free to hold the two
	// differences until M is computed.
	negflg = abs_diff(prodp, up + h, up, h);
	if (square) {
		// For a square M is -(U1 - U0)^2, so it is subtracted whichever half is larger.
		negflg = true;
		balanced(tspace, prodp, prodp, h, tspace + size, true);
	} else {
		// M's second factor is V0 - V1, the reverse of the order compared here, so V1 >= V0 flips
		// the sign. In base 10, 23 x 45 has H = 8, L = 15 and M = (2 - 3)(5 - 4) = -1; the middle
		// is 22 and the total 800 + 220 + 15 = 1035.
		if (!abs_diff(prodp + h, vp + h, vp, h))
			negflg = !negflg;
		balanced(tspace, prodp, prodp + h, h, tspace + size, false);
	}

	// Adds H at B^h to the H already at B^2h. Its low half is copied down before the next line
	// changes it.
	MPN_COPY(prodp + h, prodp + size, h);
	cy = mpihelp_add_n(prodp + size, prodp + size, prodp + size + h, h);
	// cy may wrap below zero here. It recovers once L is added, because H + L + M equals U1.V0 +
	// U0.V1, which is never negative.
	if (negflg)
		cy -= mpihelp_sub_n(prodp + h, prodp + h, tspace, size);
	else
		cy += mpihelp_add_n(prodp + h, prodp + h, tspace, size);

	// L reuses the space of M, so it can be computed only after M has been added or subtracted.
	balanced(tspace, up, vp, h, tspace + size, square);
	cy += mpihelp_add_n(prodp + h, prodp + h, tspace, size);
	if (cy)
		mpihelp_add_1(prodp + size + h, prodp + size + h, h, cy);

	// L has been added at B^h; this puts it in its own place at the bottom, its low half by a copy
	// and its high half by an addition.
	MPN_COPY(prodp, tspace, h);
	cy = mpihelp_add_n(prodp + h, prodp + h, tspace + h, h);
	if (cy)
		mpihelp_add_1(prodp + size, prodp + size, size, 1);
}

void mul_n(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size, mpi_ptr_t tspace)
{
	karatsuba(prodp, up, vp, size, tspace, false);
}

void mpih_sqr_n(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t size, mpi_ptr_t tspace)
{
	karatsuba(prodp, up, up, size, tspace, true);
}

// Makes *space hold 2 x size limbs for a balanced piece of size limbs.
static int ensure_space(mpi_ptr_t *space, mpi_size_t *space_size, mpi_size_t size)
{
	if (*space && *space_size >= size)
		return 0;
	// The old contents are not kept, as the space holds nothing between pieces.
	mpi_free_limb_space(*space);
	*space = mpi_alloc_limb_space(2 * size);
	*space_size = *space ? size : 0;
	return *space ? 0 : -ENOMEM;
}

// Needs usize >= vsize. up is cut into pieces of vsize limbs, each multiplied by vp and added
// vsize limbs further up: 40 by 16 limbs takes two pieces of 16 and a rest of 8. On failure the
// caller still has to release ctx.
int mpihelp_mul_karatsuba_case(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t usize, const mpi_limb_t *vp,
			       mpi_size_t vsize, struct karatsuba_ctx *ctx)
{
	mpi_limb_t cy;

	if (ensure_space(&ctx->tspace, &ctx->tspace_size, vsize))
		return -ENOMEM;
	balanced(prodp, up, vp, vsize, ctx->tspace, false);
	prodp += vsize;
	up += vsize;
	usize -= vsize;

	while (usize >= vsize) {
		if (ensure_space(&ctx->tp, &ctx->tp_size, vsize)) {
			mpi_free_limb_space(ctx->tspace);
			ctx->tspace = nullptr;
			ctx->tspace_size = 0;
			return -ENOMEM;
		}
		balanced(ctx->tp, up, vp, vsize, ctx->tspace, false);
		// The low half of the piece overlaps the previous product and is added; the high half
		// lands on limbs not yet written and is stored with the carry.
		cy = mpihelp_add_n(prodp, prodp, ctx->tp, vsize);
		mpihelp_add_1(prodp + vsize, ctx->tp + vsize, vsize, cy);
		prodp += vsize;
		up += vsize;
		usize -= vsize;
	}

	if (usize) {
		if (usize < KARATSUBA_THRESHOLD) {
			mpi_limb_t tmp;

			// vp comes first now, being longer than the rest of up. The product has vsize + usize
			// limbs and fits in tspace, which holds 2 x vsize.
			if (mpihelp_mul(ctx->tspace, vp, vsize, up, usize, &tmp) < 0)
				return -ENOMEM;
		} else {
			// The rest is again an unbalanced product, with smaller pieces, so it gets a context
			// of its own. It is zeroed, so its arrays start out as not allocated, and stays linked
			// for later calls.
			if (!ctx->next) {
				ctx->next = (struct karatsuba_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
				if (!ctx->next)
					return -ENOMEM;
			}
			if (mpihelp_mul_karatsuba_case(ctx->tspace, vp, vsize, up, usize, ctx->next) < 0)
				return -ENOMEM;
		}
		cy = mpihelp_add_n(prodp, prodp, ctx->tspace, vsize);
		mpihelp_add_1(prodp + vsize, ctx->tspace + vsize, usize, cy);
	}
	return 0;
}

// The first context belongs to the caller, so only its arrays are freed; the linked ones are freed
// whole. Its pointers aren't cleared, so it must be zeroed before it is used again.
void mpihelp_release_karatsuba_ctx(struct karatsuba_ctx *ctx)
{
	struct karatsuba_ctx *ctx2;

	mpi_free_limb_space(ctx->tp);
	mpi_free_limb_space(ctx->tspace);
	for (ctx = ctx->next; ctx; ctx = ctx2) {
		ctx2 = ctx->next;
		mpi_free_limb_space(ctx->tp);
		mpi_free_limb_space(ctx->tspace);
		kfree(ctx);
	}
}

// Needs usize >= vsize and a prodp apart from both operands. _result receives the product's top
// limb, which callers use to trim the length. With vsize 0 it is 0 and prodp is left untouched.
int mpihelp_mul(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t usize, const mpi_limb_t *vp, mpi_size_t vsize,
		mpi_limb_t *_result)
{
	struct karatsuba_ctx ctx = {};

	// Below the threshold nothing is allocated, so this path can't fail.
	if (vsize < KARATSUBA_THRESHOLD) {
		if (!vsize) {
			*_result = 0;
			return 0;
		}
		basecase(prodp, up, usize, vp, vsize);
		*_result = prodp[usize + vsize - 1];
		return 0;
	}

	int err = mpihelp_mul_karatsuba_case(prodp, up, usize, vp, vsize, &ctx);

	mpihelp_release_karatsuba_ctx(&ctx);
	if (err)
		return -ENOMEM;
	*_result = prodp[usize + vsize - 1];
	return 0;
}
