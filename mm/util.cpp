// Small allocation helpers: duplicating strings and memory, and copies of
// user memory.
#include <korvu/err.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

#ifdef __KORVU_HOST__
extern "C" char etext[], __data_start[];
#else
#include <arch/sections.h>
#endif

/* Whether x lies in the image's read-only data, where constant strings
 * never change and never go away. */
static bool is_kernel_rodata(unsigned long x)
{
#ifdef __KORVU_HOST__
	/* In the host program everything between the end of the text and
	 * the start of the writable data is read-only once it runs. */
	return x >= (unsigned long)etext && x < (unsigned long)__data_start;
#else
	return x >= (unsigned long)__start_rodata && x < (unsigned long)__end_rodata;
#endif
}

extern "C" {

char *kstrdup(const char *s, gfp_t gfp)
{
	size_t len;
	char *buf;

	if (!s)
		return nullptr;
	len = strlen(s) + 1;
	buf = (char *)kmalloc(len, gfp);
	if (buf)
		memcpy(buf, s, len);
	return buf;
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (is_kernel_rodata((unsigned long)s))
		return s;
	return kstrdup(s, gfp);
}

void kfree_const(const void *x)
{
	if (!is_kernel_rodata((unsigned long)x))
		kfree(x);
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	size_t len;
	char *buf;

	if (!s)
		return nullptr;
	len = strnlen(s, max);
	buf = (char *)kmalloc(len + 1, gfp);
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

void *kmemdup_noprof(const void *src, size_t len, gfp_t gfp)
{
	void *p = kmalloc(len, gfp);

	if (p)
		memcpy(p, src, len);
	return p;
}

char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
	char *buf;

	if (!s)
		return nullptr;
	buf = (char *)kmalloc(len + 1, gfp);
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

void *memdup_user(const void __user *src, size_t len)
{
	void *p = kmalloc(len, GFP_USER | __GFP_NOWARN);

	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

void *memdup_user_nul(const void __user *src, size_t len)
{
	char *p = (char *)kmalloc(len + 1, GFP_KERNEL);

	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	p[len] = '\0';
	return p;
}

int get_cmdline(struct task_struct *task, char *buffer, int buflen) { return 0; }

} // extern "C"
