/* The limb-vector layer under the integer handles: routines over arrays
 * the caller supplies, of the lengths it gives, with no sign and no
 * allocation (the Karatsuba scratch aside). */
#pragma once

#include <korvu/mpi.h>

#define KARATSUBA_THRESHOLD 16

/* Scratch of one unbalanced product, kept between its pieces so that the
 * temporary arrays are allocated once per level. */
struct karatsuba_ctx {
	struct karatsuba_ctx *next;
	mpi_ptr_t tspace;
	mpi_size_t tspace_size;
	mpi_ptr_t tp;
	mpi_size_t tp_size;
};

static inline void MPN_COPY(mpi_ptr_t d, const mpi_limb_t *s, mpi_size_t n)
{
	for (mpi_size_t i = 0; i < n; i++)
		d[i] = s[i];
}

static inline void MPN_ZERO(mpi_ptr_t d, mpi_size_t n)
{
	for (mpi_size_t i = 0; i < n; i++)
		d[i] = 0;
}

static inline void MPN_NORMALIZE(const mpi_limb_t *d, mpi_size_t &n)
{
	while (n > 0 && d[n - 1] == 0)
		n--;
}

/* Full 64 x 64 -> 128-bit product. */
static inline void umul_ppmm(mpi_limb_t &hi, mpi_limb_t &lo, mpi_limb_t a, mpi_limb_t b)
{
	unsigned __int128 p = (unsigned __int128)a * b;
	hi = (mpi_limb_t)(p >> 64);
	lo = (mpi_limb_t)p;
}

/* Two limbs by one: the caller guarantees n1 < d, so the quotient fits. */
static inline void udiv_qrnnd(mpi_limb_t &q, mpi_limb_t &r, mpi_limb_t n1, mpi_limb_t n0, mpi_limb_t d)
{
	asm("divq %4" : "=a"(q), "=d"(r) : "0"(n0), "1"(n1), "rm"(d) : "cc");
}

static inline int count_leading_zeros(mpi_limb_t x) { return __builtin_clzll(x); }

mpi_limb_t mpihelp_add_n(mpi_ptr_t res_ptr, const mpi_limb_t *s1_ptr, const mpi_limb_t *s2_ptr, mpi_size_t size);
mpi_limb_t mpihelp_sub_n(mpi_ptr_t res_ptr, const mpi_limb_t *s1_ptr, const mpi_limb_t *s2_ptr, mpi_size_t size);
mpi_limb_t mpihelp_lshift(mpi_ptr_t wp, const mpi_limb_t *up, mpi_size_t usize, unsigned int cnt);
mpi_limb_t mpihelp_rshift(mpi_ptr_t wp, const mpi_limb_t *up, mpi_size_t usize, unsigned int cnt);
int mpihelp_cmp(const mpi_limb_t *op1_ptr, const mpi_limb_t *op2_ptr, mpi_size_t size);

/* Add or subtract a short vector (or one limb) into a longer one,
 * propagating the carry or borrow and copying the rest. */
mpi_limb_t mpihelp_add(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, const mpi_limb_t *s2,
		       mpi_size_t s2_size);
mpi_limb_t mpihelp_add_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, mpi_limb_t s2_limb);
mpi_limb_t mpihelp_sub(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, const mpi_limb_t *s2,
		       mpi_size_t s2_size);
mpi_limb_t mpihelp_sub_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, mpi_limb_t s2_limb);

mpi_limb_t mpihelp_mul_1(mpi_ptr_t res_ptr, const mpi_limb_t *s1_ptr, mpi_size_t s1_size, mpi_limb_t s2_limb);
mpi_limb_t mpihelp_addmul_1(mpi_ptr_t res_ptr, const mpi_limb_t *s1_ptr, mpi_size_t s1_size, mpi_limb_t s2_limb);
mpi_limb_t mpihelp_submul_1(mpi_ptr_t res_ptr, const mpi_limb_t *s1_ptr, mpi_size_t s1_size, mpi_limb_t s2_limb);
void mul_n_basecase(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size);
void mul_n(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size, mpi_ptr_t tspace);
void mpih_sqr_n_basecase(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t size);
void mpih_sqr_n(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t size, mpi_ptr_t tspace);
int mpihelp_mul(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t usize, const mpi_limb_t *vp, mpi_size_t vsize,
		mpi_limb_t *_result);
int mpihelp_mul_karatsuba_case(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t usize, const mpi_limb_t *vp,
			       mpi_size_t vsize, struct karatsuba_ctx *ctx);
void mpihelp_release_karatsuba_ctx(struct karatsuba_ctx *ctx);

mpi_limb_t mpihelp_divrem(mpi_ptr_t qp, mpi_size_t qextra_limbs, mpi_ptr_t np, mpi_size_t nsize, const mpi_limb_t *dp,
			  mpi_size_t dsize);
mpi_limb_t mpihelp_divmod_1(mpi_ptr_t quot_ptr, const mpi_limb_t *dividend_ptr, mpi_size_t dividend_size,
			    mpi_limb_t divisor_limb);
mpi_limb_t mpihelp_mod_1(const mpi_limb_t *dividend_ptr, mpi_size_t dividend_size, mpi_limb_t divisor_limb);

