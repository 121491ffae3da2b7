// Reading and writing kernel memory that may not be mapped.
#include <arch/kaslr.h>
#include <arch/page.h>
#include <arch/uaccess.h>
#include <korvu/errno.h>

extern "C" {

/*
 * Copies len bytes from a kernel address, a byte at a time through an
 * exception-table protected load, so that an unmapped source gives -EFAULT
 * instead of a fault. The source must be a kernel address.
 */
long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
	if (!copy_from_kernel_nofault_allowed(src, size))
		return -EFAULT;
	for (size_t i = 0; i < size; i++) {
		u8 v;

		if (__get_kernel_nofault_u8(&v, (const u8 *)src + i))
			return -EFAULT;
		((u8 *)dst)[i] = v;
	}
	return 0;
}

long copy_to_kernel_nofault(void *dst, const void *src, size_t size)
{
	for (size_t i = 0; i < size; i++)
		if (__put_kernel_nofault_u8((u8 *)dst + i, ((const u8 *)src)[i]))
			return -EFAULT;
	return 0;
}

} // extern "C"
