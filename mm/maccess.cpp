// User copies that never sleep to bring a page in: page faults are disabled
// around them, so a page that is not present ends the copy.
#include <korvu/uaccess.h>

extern "C" {

long copy_to_user_nofault(void __user *dst, const void *src, size_t size)
{
	long ret = -EFAULT;

	if (access_ok(dst, size)) {
		pagefault_disable();
		ret = raw_copy_to_user(dst, src, size) ? -EFAULT : 0;
		pagefault_enable();
	}
	return ret;
}

long copy_from_user_nofault(void *dst, const void __user *src, size_t size)
{
	long ret = -EFAULT;

	if (access_ok(src, size)) {
		pagefault_disable();
		ret = raw_copy_from_user(dst, src, size) ? -EFAULT : 0;
		pagefault_enable();
	}
	return ret;
}

long strncpy_from_user_nofault(char *dst, const void __user *unsafe_addr, long count)
{
	long ret;

	if (count <= 0)
		return 0;
	pagefault_disable();
	ret = strncpy_from_user(dst, (const char __user *)unsafe_addr, count);
	pagefault_enable();
	/* Cut short: the copy is terminated within count bytes. */
	if (ret >= count) {
		ret = count;
		dst[ret - 1] = '\0';
	} else if (ret > 0) {
		ret++;
	}
	return ret;
}

long strnlen_user_nofault(const void __user *unsafe_addr, long count)
{
	long ret;

	pagefault_disable();
	ret = strnlen_user((const char __user *)unsafe_addr, count);
	pagefault_enable();
	return ret;
}

} // extern "C"
