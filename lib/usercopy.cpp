// Out-of-line user-memory copies and tests. Every routine turns a fault in
// user memory into its documented result and refuses kernel addresses,
// either by a range test or by masking the address onto the unmapped guard
// page.
#include <korvu/kernel.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

extern "C" {

unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n)
{
	unsigned long res;

	from = mask_user_address(from);
	user_read_access_begin(from, n);
	res = raw_copy_from_user(to, from, n);
	user_read_access_end();
	/* Never leave stale kernel bytes behind a short copy. */
	if (unlikely(res))
		memset((char *)to + (n - res), 0, res);
	return res;
}

unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n)
{
	unsigned long res;

	if (!access_ok(to, n))
		return n;
	user_access_begin(to, n);
	res = raw_copy_to_user(to, from, n);
	user_access_end();
	return res;
}

unsigned long clear_user(void __user *to, unsigned long n)
{
	unsigned long res;

	if (!access_ok(to, n))
		return n;
	user_access_begin(to, n);
	res = __clear_user(to, n);
	user_access_end();
	return res;
}

__no_sanitize_address int check_zeroed_user(const void __user *from, size_t size)
{
	unsigned long val;
	uintptr_t align = (uintptr_t)from % sizeof(unsigned long);

	if (unlikely(size == 0))
		return 1;

	from = (const char __user *)from - align;
	size += align;

	if (!user_read_access_begin(from, size) || !access_ok(from, size))
		return -EFAULT;

	/* Aligned words only, so no load crosses into a page the byte-exact
	 * range does not touch; bytes outside the range are masked off. */
	unsafe_get_user(val, (const unsigned long __user *)from, err_fault);
	if (align)
		val &= ~0UL << (8 * align);

	while (size > sizeof(unsigned long)) {
		if (unlikely(val))
			goto done;

		from = (const char __user *)from + sizeof(unsigned long);
		size -= sizeof(unsigned long);

		unsafe_get_user(val, (const unsigned long __user *)from, err_fault);
	}

	if (size < sizeof(unsigned long))
		val &= ~0UL >> (8 * (sizeof(unsigned long) - size));

done:
	user_read_access_end();
	return val == 0;
err_fault:
	user_read_access_end();
	return -EFAULT;
}

} // extern "C"
