// Integer handles and their limb storage. Limb arrays are always freed
// with wiping, whatever the handle's flags say, since any of them may
// have held part of a private key.
#include <korvu/export.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "mpi-internal.h"

extern "C" {

// Storage and handle are separate allocations: alloced is the capacity of the array at d, nlimbs
// the number of limbs in use, and zero is nlimbs == 0. Growth replaces the array, so a saved d
// pointer does not outlive mpi_resize or mpi_set_bit. The bit count and both comparisons strip
// zero top limbs first, and so may write nlimbs even though they only seem to read.
mpi_ptr_t mpi_alloc_limb_space(unsigned int nlimbs)
{
	if (!nlimbs)
		return nullptr;
	return (mpi_ptr_t)kmalloc_array(nlimbs, sizeof(mpi_limb_t), GFP_KERNEL);
}

void mpi_free_limb_space(mpi_ptr_t a)
{
	if (a)
		kfree_sensitive(a);
}

MPI mpi_alloc(unsigned int nlimbs)
{
	MPI a = (MPI)kmalloc(sizeof(*a), GFP_KERNEL);

	if (!a)
		return nullptr;
	if (nlimbs) {
		a->d = mpi_alloc_limb_space(nlimbs);
		if (!a->d) {
			kfree(a);
			return nullptr;
		}
	} else {
		a->d = nullptr;
	}
	a->alloced = (int)nlimbs;
	a->nlimbs = 0;
	a->sign = 0;
	a->flags = 0;
	a->nbits = 0;
	return a;
}
EXPORT_SYMBOL(mpi_alloc);

// Takes ownership of ap after wiping and freeing the old array, so ap must not be the array
// already held. The count in use is left alone and is the caller's to set.
void mpi_assign_limb_space(MPI a, mpi_ptr_t ap, unsigned int nlimbs)
{
	mpi_free_limb_space(a->d);
	a->d = ap;
	a->alloced = (int)nlimbs;
}

int mpi_resize(MPI a, unsigned int nlimbs)
{
	if (nlimbs <= (unsigned int)a->alloced)
		return 0;

	mpi_ptr_t p = (mpi_ptr_t)kcalloc(nlimbs, sizeof(mpi_limb_t), GFP_KERNEL);

	// On failure the old array is still in place and the value unchanged.
	if (!p)
		return -ENOMEM;
	if (a->d) {
		memcpy(p, a->d, (size_t)a->alloced * sizeof(mpi_limb_t));
		kfree_sensitive(a->d);
	}
	a->d = p;
	a->alloced = (int)nlimbs;
	return 0;
}
EXPORT_SYMBOL(mpi_resize);

void mpi_free(MPI a)
{
	if (!a)
		return;
	kfree_sensitive(a->d);
	if (a->flags & ~7u)
		pr_info("invalid flag value in mpi\n");
	kfree(a);
}
EXPORT_SYMBOL(mpi_free);

MPI mpi_copy(MPI a)
{
	if (!a)
		return nullptr;

	// The copy has room only for the limbs in use; spare capacity is not carried over.
	MPI b = mpi_alloc((unsigned int)a->nlimbs);

	if (!b)
		return nullptr;
	b->nlimbs = a->nlimbs;
	b->sign = a->sign;
	b->flags = a->flags & ~(16u | 32u);
	MPN_COPY(b->d, a->d, a->nlimbs);
	return b;
}
EXPORT_SYMBOL(mpi_copy);

void mpi_normalize(MPI a)
{
	MPN_NORMALIZE(a->d, a->nlimbs);
}
EXPORT_SYMBOL(mpi_normalize);

unsigned int mpi_get_nbits(MPI a)
{
	mpi_normalize(a);
	if (!a->nlimbs)
		return 0;
	// With 64-bit limbs, three in use and a top limb of 4, this is 64 * 2 + (64 - 61) = 131.
	return (unsigned int)(BITS_PER_MPI_LIMB * (a->nlimbs - 1) + (BITS_PER_MPI_LIMB - count_leading_zeros(a->d[a->nlimbs - 1])));
}
EXPORT_SYMBOL(mpi_get_nbits);

int mpi_test_bit(MPI a, unsigned int n)
{
	unsigned int limbno = n / BITS_PER_MPI_LIMB;

	if (limbno >= (unsigned int)a->nlimbs)
		return 0;
	return (int)((a->d[limbno] >> (n % BITS_PER_MPI_LIMB)) & 1);
}
EXPORT_SYMBOL(mpi_test_bit);

int mpi_set_bit(MPI a, unsigned int n)
{
	unsigned int limbno = n / BITS_PER_MPI_LIMB;

	if (limbno >= (unsigned int)a->nlimbs) {
		// Limbs above nlimbs may hold stale data, and mpi_resize zeroes only what it adds, so both
		// steps are needed before nlimbs may grow.
		for (int i = a->nlimbs; i < a->alloced; i++)
			a->d[i] = 0;
		int err = mpi_resize(a, limbno + 1);

		if (err)
			return err;
		a->nlimbs = (int)limbno + 1;
	}
	a->d[limbno] |= (mpi_limb_t)1 << (n % BITS_PER_MPI_LIMB);
	return 0;
}
EXPORT_SYMBOL(mpi_set_bit);

int mpi_cmp_ui(MPI u, unsigned long v)
{
	mpi_normalize(u);
	// Tested before the sign, so a zero with its sign set still equals 0.
	if (!u->nlimbs)
		return v ? -1 : 0;
	if (u->sign)
		return -1;
	if (u->nlimbs > 1)
		return 1;
	if (u->d[0] == v)
		return 0;
	return u->d[0] > v ? 1 : -1;
}
EXPORT_SYMBOL(mpi_cmp_ui);

int mpi_cmp(MPI u, MPI v)
{
	mpi_normalize(u);
	mpi_normalize(v);
	if (!u->sign && v->sign)
		return 1;
	if (u->sign && !v->sign)
		return -1;
	// The result is a difference of limb counts, not just 1 or -1, so callers may rely only on its
	// sign.
	if (u->nlimbs != v->nlimbs)
		return u->sign ? v->nlimbs - u->nlimbs : u->nlimbs - v->nlimbs;
	if (!u->nlimbs)
		return 0;

	int cmp = mpihelp_cmp(u->d, v->d, u->nlimbs);

	return u->sign ? -cmp : cmp;
}
EXPORT_SYMBOL(mpi_cmp);

} // extern "C"
