/* Path names copied into the kernel.
 *
 * A name lives in a 4,096-byte "names_cache" object: embedded after the
 * record's fields when it fits (the common case, one allocation and one
 * copy), otherwise using the whole object as text with a small separate
 * record. The count lets a name outlive the call that made it; an audited
 * call's names are also held by its audit context, which hands a name
 * back when the same user address is copied again in the call. */
#include <korvu/audit.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/init.h>
#include <korvu/namei.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/fcntl.h>

struct kmem_cache *names_cachep;

/* Every user of a names buffer writes the bytes it then reads (a name with
 * its NUL, a path built back from the end), so an object comes back from
 * the cache as its last user left it: the constructor clears each object
 * once, when its slab is made, and allocation then leaves the 4 KiB alone
 * instead of clearing it on every lookup. */
static void names_cache_ctor(void *object) { memset(object, 0, PATH_MAX); }

void __init names_cache_init(void)
{
	names_cachep = kmem_cache_create_usercopy("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, 0,
						  PATH_MAX, names_cache_ctor);
}

static_assert(EMBEDDED_NAME_MAX == 4064);

/* The record of a long name: the fields and one byte of iname, so that
 * name can never point at iname. */
static constexpr size_t separate_record_size = offsetof(struct filename, iname[1]);

static inline struct filename *new_record(void) { return (struct filename *)kmem_cache_alloc(names_cachep, GFP_KERNEL); }

struct filename *getname_flags(const char __user *filename, int flags)
{
	struct filename *result = audit_reusename(filename);
	if (result)
		return result;

	result = new_record();
	if (unlikely(!result))
		return (struct filename *)ERR_PTR(-ENOMEM);

	char *kname = (char *)result->iname;
	result->name = kname;

	long len = strncpy_from_user(kname, filename, EMBEDDED_NAME_MAX);
	if (unlikely(len < 0)) {
		kmem_cache_free(names_cachep, result);
		return (struct filename *)ERR_PTR(len);
	}

	/* No NUL in the embedded room: the whole object becomes the text. */
	if (unlikely(len == EMBEDDED_NAME_MAX)) {
		kname = (char *)result;
		result = (struct filename *)kzalloc(separate_record_size, GFP_KERNEL);
		if (unlikely(!result)) {
			kmem_cache_free(names_cachep, kname);
			return (struct filename *)ERR_PTR(-ENOMEM);
		}
		result->name = kname;
		len = strncpy_from_user(kname, filename, PATH_MAX);
		if (unlikely(len < 0 || len == PATH_MAX)) {
			kmem_cache_free(names_cachep, kname);
			kfree(result);
			return (struct filename *)ERR_PTR(len < 0 ? len : -ENAMETOOLONG);
		}
	}

	if (unlikely(!len) && !(flags & LOOKUP_EMPTY)) {
		putname_free(result);
		return (struct filename *)ERR_PTR(-ENOENT);
	}

	atomic_set(&result->refcnt, 1);
	result->uptr = filename;
	result->aname = nullptr;
	audit_getname(result);
	return result;
}

struct filename *getname_uflags(const char __user *filename, int uflags)
{
	int flags = (uflags & AT_EMPTY_PATH) ? LOOKUP_EMPTY : 0;
	return getname_flags(filename, flags);
}

struct filename *getname(const char __user *filename) { return getname_flags(filename, 0); }

struct filename *getname_kernel(const char *filename)
{
	size_t len = strlen(filename) + 1;
	struct filename *result = new_record();

	if (unlikely(!result))
		return (struct filename *)ERR_PTR(-ENOMEM);

	if (len <= EMBEDDED_NAME_MAX) {
		result->name = (char *)result->iname;
	} else if (len <= PATH_MAX) {
		struct filename *tmp = (struct filename *)kmalloc(separate_record_size, GFP_KERNEL);
		if (unlikely(!tmp)) {
			kmem_cache_free(names_cachep, result);
			return (struct filename *)ERR_PTR(-ENOMEM);
		}
		tmp->name = (char *)result;
		result = tmp;
	} else {
		kmem_cache_free(names_cachep, result);
		return (struct filename *)ERR_PTR(-ENAMETOOLONG);
	}
	memcpy((char *)result->name, filename, len);
	result->uptr = nullptr;
	result->aname = nullptr;
	atomic_set(&result->refcnt, 1);
	return result;
}

void putname_free(struct filename *name)
{
	if (name->name != name->iname) {
		kmem_cache_free(names_cachep, (void *)name->name);
		kfree(name);
	} else {
		kmem_cache_free(names_cachep, name);
	}
}

void putname(struct filename *name)
{
	if (IS_ERR_OR_NULL(name))
		return;
	if (WARN_ON_ONCE(!atomic_read(&name->refcnt)))
		return;
	if (!atomic_dec_and_test(&name->refcnt))
		return;
	putname_free(name);
}
