// Small allocation helpers: duplicating strings and memory, copies of user
// memory, and allocations that fall back from the slab allocator to
// vmalloc.
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/vmalloc.h>

#ifdef __KORVU_HOST__
extern "C" char etext[], __data_start[];
#else
#include <arch/sections.h>
#endif

/* Whether x lies in the image's read-only data, where constant strings
 * never change and never go away. */
extern "C" bool is_kernel_rodata(unsigned long x)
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

void *kmemdup_array(const void *src, size_t count, size_t element_size, gfp_t gfp)
{
	size_t len;

	/* An overflowing product asks for more than any allocator gives. */
	if (__builtin_mul_overflow(count, element_size, &len))
		len = ~(size_t)0;
	return kmemdup_noprof(src, len, gfp);
}

void *kvmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = kvmalloc(len, gfp);

	if (p)
		memcpy(p, src, len);
	return p;
}

/* Copies of user memory come from buckets of their own, away from the
 * kernel's objects. */
static kmem_buckets *user_buckets;

static int __init init_user_buckets(void)
{
	user_buckets = kmem_buckets_create("memdup_user", 0, 0, INT_MAX, nullptr);
	return 0;
}
subsys_initcall(init_user_buckets);

void *memdup_user(const void __user *src, size_t len)
{
	void *p;

	if (WARN_ON_ONCE(len > INT_MAX))
		return ERR_PTR(-EFAULT);
	p = __kmalloc_node_track_caller_noprof(len, user_buckets, GFP_USER | __GFP_NOWARN, NUMA_NO_NODE,
					       (unsigned long)__builtin_return_address(0));
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

void *vmemdup_user(const void __user *src, size_t len)
{
	void *p;

	if (WARN_ON_ONCE(len > INT_MAX))
		return ERR_PTR(-EFAULT);
	p = __kvmalloc_node_noprof(len, user_buckets, GFP_USER, NUMA_NO_NODE);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kvfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

char *strndup_user(const char __user *s, long n)
{
	long length = strnlen_user(s, n);
	char *p;

	if (!length)
		return (char *)ERR_PTR(-EFAULT);
	if (length > n)
		return (char *)ERR_PTR(-EINVAL);
	p = (char *)memdup_user(s, length);
	if (IS_ERR(p))
		return p;
	p[length - 1] = '\0';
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

/* Flags for the slab attempt of a large request: fail fast and quietly,
 * vmalloc is there to catch it. */
static gfp_t kmalloc_gfp_adjust(gfp_t flags, size_t size)
{
	if (size > PAGE_SIZE) {
		flags |= __GFP_NOWARN;
		if (!(flags & __GFP_RETRY_MAYFAIL))
			flags |= __GFP_NORETRY;
		flags &= ~__GFP_NOFAIL;
	}
	return flags;
}

void *__kvmalloc_node_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node)
{
	void *ret;

	ret = __kmalloc_node_noprof(size, b, kmalloc_gfp_adjust(flags, size), node);
	if (ret || size <= PAGE_SIZE)
		return ret;
	/* vmalloc cannot serve requests that may not sleep. */
	if (!(flags & __GFP_DIRECT_RECLAIM))
		return nullptr;
	if (unlikely(size > INT_MAX)) {
		WARN_ON_ONCE(!(flags & __GFP_NOWARN));
		return nullptr;
	}
	return __vmalloc_node_range_noprof(size, 1, VMALLOC_START, VMALLOC_END, flags, PAGE_KERNEL, VM_HUGE_OK, node,
					   __builtin_return_address(0));
}

void kvfree(const void *addr)
{
	if (is_vmalloc_addr(addr))
		vfree(addr);
	else
		kfree(addr);
}

void kvfree_sensitive(const void *addr, size_t len)
{
	if (likely(!ZERO_OR_NULL_PTR(addr))) {
		memset((void *)addr, 0, len);
		/* A clear the compiler may not drop as a dead store. */
		asm volatile("" : : "r"(addr) : "memory");
		kvfree(addr);
	}
}

void *kvrealloc_noprof(const void *p, size_t size, gfp_t flags)
{
	void *n;

	if (is_vmalloc_addr(p))
		return vrealloc_noprof(p, size, flags);
	n = krealloc_noprof(p, size, kmalloc_gfp_adjust(flags, size));
	if (n)
		return n;
	/* The old object stays valid when the new one cannot be had. */
	n = kvmalloc(size, flags);
	if (!n)
		return nullptr;
	if (!ZERO_OR_NULL_PTR(p)) {
		memcpy(n, p, min(ksize(p), size));
		kfree(p);
	}
	return n;
}

} // extern "C"
