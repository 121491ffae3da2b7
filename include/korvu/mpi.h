/* Signed integers of arbitrary size for the public-key code: a handle
 * owns a least-significant-first array of 64-bit limbs and a sign kept
 * apart from the magnitude. Every limb array is wiped when it is freed,
 * since it may have held a key. */
#pragma once

#include <korvu/errno.h>
#include <korvu/types.h>

typedef u64 mpi_limb_t;
typedef mpi_limb_t *mpi_ptr_t;
typedef int mpi_size_t;

#define BYTES_PER_MPI_LIMB 8
#define BITS_PER_MPI_LIMB 64

struct gcry_mpi {
	int alloced;
	int nlimbs;
	int nbits;
	int sign;
	unsigned int flags;
	mpi_ptr_t d;
};

typedef struct gcry_mpi *MPI;

struct scatterlist;

extern "C" {
MPI mpi_alloc(unsigned int nlimbs);
mpi_ptr_t mpi_alloc_limb_space(unsigned int nlimbs);
void mpi_free_limb_space(mpi_ptr_t a);
void mpi_assign_limb_space(MPI a, mpi_ptr_t ap, unsigned int nlimbs);
int mpi_resize(MPI a, unsigned int nlimbs);
void mpi_free(MPI a);
MPI mpi_copy(MPI a);

void mpi_normalize(MPI a);
unsigned int mpi_get_nbits(MPI a);
int mpi_test_bit(MPI a, unsigned int n);
int mpi_set_bit(MPI a, unsigned int n);
int mpi_cmp(MPI u, MPI v);
int mpi_cmp_ui(MPI u, unsigned long v);

int mpi_add(MPI w, MPI u, MPI v);
int mpi_sub(MPI w, MPI u, MPI v);
int mpi_addm(MPI w, MPI u, MPI v, MPI m);
int mpi_subm(MPI w, MPI u, MPI v, MPI m);
int mpi_sub_ui(MPI w, MPI u, unsigned long vval);
int mpi_rshift(MPI x, MPI a, unsigned int n);

int mpi_mul(MPI w, MPI u, MPI v);
int mpi_mulm(MPI w, MPI u, MPI v, MPI m);
int mpi_tdiv_qr(MPI quot, MPI rem, MPI num, MPI den);
int mpi_tdiv_r(MPI rem, MPI num, MPI den);
int mpi_fdiv_r(MPI rem, MPI dividend, MPI divisor);
int mpi_mod(MPI rem, MPI dividend, MPI divisor);
int mpi_powm(MPI res, MPI base, MPI exp, MPI mod);

MPI mpi_read_raw_data(const void *xbuffer, size_t nbytes);
MPI mpi_read_from_buffer(const void *xbuffer, unsigned int *ret_nread);
int mpi_read_buffer(MPI a, u8 *buf, unsigned int buf_len, unsigned int *nbytes, int *sign);
void *mpi_get_buffer(MPI a, unsigned int *nbytes, int *sign);
int mpi_write_to_sgl(MPI a, struct scatterlist *sgl, unsigned int nbytes, int *sign);
MPI mpi_read_raw_from_sgl(struct scatterlist *sgl, unsigned int nbytes);

/* Exponentiation for secret exponents: every exponent bit costs one
 * square and one multiply, and intermediates keep the modulus's length,
 * so the sequence of limb operations does not depend on the exponent. */
int mpi_powm_sec(MPI res, MPI base, MPI exp, MPI mod);
}
