// Concatenation of NULL-terminated pointer arrays.
#include <korvu/slab.h>
#include <korvu/string.h>

extern "C" {

/* A new array of a's entries, then b's, then NULL; the caller frees it.
 * NULL when the size would overflow or memory runs out. */
void **__memcat_p(void **a, void **b)
{
	size_t na = 0, nb = 0, total;
	void **newp;

	while (a[na])
		na++;
	while (b[nb])
		nb++;
	if (__builtin_add_overflow(na, nb, &total) || __builtin_add_overflow(total, 1, &total))
		return nullptr;

	newp = (void **)kmalloc_array(total, sizeof(void *), GFP_KERNEL);
	if (!newp)
		return nullptr;

	memcpy(newp, a, na * sizeof(void *));
	memcpy(newp + na, b, nb * sizeof(void *));
	newp[na + nb] = nullptr;
	return newp;
}

} // extern "C"
