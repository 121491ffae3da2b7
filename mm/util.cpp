// Small allocation helpers.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/slab.h>
#include <korvu/string.h>

extern "C" {

/* No user address space exists yet and with it no fault-checked copy, so
 * the bytes are read directly; callers get the lasting interface. */
void *memdup_user_nul(const void __user *src, size_t len)
{
	char *p = (char *)kmalloc(len + 1, GFP_KERNEL);

	if (!p)
		return ERR_PTR(-ENOMEM);
	memcpy(p, src, len);
	p[len] = '\0';
	return p;
}

} // extern "C"
