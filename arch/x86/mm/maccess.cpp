// Reading and writing kernel memory that may not be mapped, from any
// context: each access is one load or store with an exception-table fixup,
// and page-fault handling is disabled for the task around the copy, so a
// fault ends the copy with -EFAULT instead of an oops. Bytes stored before
// the fault stay stored.
#include <arch/kaslr.h>
#include <arch/page.h>
#include <arch/uaccess.h>
#include <korvu/errno.h>
#include <korvu/uaccess.h>

/* The copy in 8-byte units while at least 8 bytes remain, then one unit of
 * 4, 2 and 1 as the rest needs; false at the first unit that faults. */
template <typename T> static bool copy_units_nofault(u8 *&dst, const u8 *&src, size_t &size)
{
	while (size >= sizeof(T)) {
		T v;

		if (!load_nofault(&v, src) || !store_nofault(dst, v))
			return false;
		dst += sizeof(T);
		src += sizeof(T);
		size -= sizeof(T);
		if (sizeof(T) < 8)
			break;
	}
	return true;
}

static long copy_nofault(void *dst, const void *src, size_t size)
{
	u8 *d = (u8 *)dst;
	const u8 *s = (const u8 *)src;
	bool ok;

	pagefault_disable();
	ok = copy_units_nofault<u64>(d, s, size) && copy_units_nofault<u32>(d, s, size) &&
	     copy_units_nofault<u16>(d, s, size) && copy_units_nofault<u8>(d, s, size);
	pagefault_enable();
	return ok ? 0 : -EFAULT;
}

extern "C" {

/* Only kernel addresses are read this way: user memory goes through the
 * user-access routines. */
long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
	if (!copy_from_kernel_nofault_allowed(src, size))
		return -ERANGE;
	return copy_nofault(dst, src, size);
}

long copy_to_kernel_nofault(void *dst, const void *src, size_t size) { return copy_nofault(dst, src, size); }

long strncpy_from_kernel_nofault(char *dst, const void *unsafe_addr, long count)
{
	const char *src = (const char *)unsafe_addr;
	long n = 0;
	u8 c;

	if (count <= 0)
		return 0;
	if (!copy_from_kernel_nofault_allowed(unsafe_addr, (size_t)count))
		return -ERANGE;

	pagefault_disable();
	do {
		if (__get_kernel_nofault_u8(&c, (const u8 *)src + n)) {
			dst[n] = '\0';
			pagefault_enable();
			return -EFAULT;
		}
		dst[n++] = (char)c;
	} while (c && n < count);
	pagefault_enable();
	/* A string cut at count is still terminated within it. */
	dst[n - 1] = '\0';
	return n;
}

} // extern "C"
