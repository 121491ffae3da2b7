// Copying path names into the kernel: filename records from user memory
// or kernel strings, counted, in "names_cache" objects.
//
// Provisional: the lookup entry points need these before the name-string
// code of the name cache is in; weak, so that code replaces them whole.
// Until then no name is shared with the audit subsystem (there is none).
//
// A name that fits, with its NUL, after the record's fields is embedded
// in the record's own names_cache object; a longer one takes the whole
// object as its text and a separate small record, so name == iname tells
// the two apart when the last reference goes.
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/namei.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

/* A separate record: the fields and one byte of iname, so that its name
 * can never point at its own iname. */
#define SEPARATE_RECORD_SIZE (offsetof(struct filename, iname) + 1)

__weak struct kmem_cache *names_cachep;

extern "C" {

__weak struct filename *getname_flags(const char __user *filename, int flags)
{
	struct filename *result;
	char *kname;
	long len;

	result = (struct filename *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
	if (unlikely(!result))
		return (struct filename *)ERR_PTR(-ENOMEM);

	kname = (char *)result->iname;
	result->name = kname;

	len = strncpy_from_user(kname, filename, EMBEDDED_NAME_MAX);
	if (unlikely(len == (long)EMBEDDED_NAME_MAX)) {
		/* Too long to embed: the whole object becomes the text. */
		struct filename *tmp = (struct filename *)kzalloc(SEPARATE_RECORD_SIZE, GFP_KERNEL);

		if (unlikely(!tmp)) {
			kmem_cache_free(names_cachep, result);
			return (struct filename *)ERR_PTR(-ENOMEM);
		}
		tmp->name = kname = (char *)result;
		result = tmp;
		len = strncpy_from_user(kname, filename, PATH_MAX);
		if (len == PATH_MAX)
			len = -ENAMETOOLONG;
	}
	if (unlikely(len < 0 || (!len && !(flags & LOOKUP_EMPTY)))) {
		if (result->name != result->iname) {
			kmem_cache_free(names_cachep, (void *)result->name);
			kfree(result);
		} else {
			kmem_cache_free(names_cachep, result);
		}
		return (struct filename *)ERR_PTR(len < 0 ? len : -ENOENT);
	}

	atomic_set(&result->refcnt, 1);
	result->uptr = filename;
	result->aname = nullptr;
	return result;
}

__weak struct filename *getname(const char __user *filename) { return getname_flags(filename, 0); }

__weak struct filename *getname_uflags(const char __user *filename, int uflags)
{
	return getname_flags(filename, (uflags & AT_EMPTY_PATH) ? LOOKUP_EMPTY : 0);
}

__weak struct filename *getname_kernel(const char *filename)
{
	struct filename *result;
	size_t len = strlen(filename) + 1;

	if (len > PATH_MAX)
		return (struct filename *)ERR_PTR(-ENAMETOOLONG);
	result = (struct filename *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
	if (unlikely(!result))
		return (struct filename *)ERR_PTR(-ENOMEM);

	if (len <= EMBEDDED_NAME_MAX) {
		result->name = (char *)result->iname;
	} else {
		struct filename *tmp = (struct filename *)kmalloc(SEPARATE_RECORD_SIZE, GFP_KERNEL);

		if (unlikely(!tmp)) {
			kmem_cache_free(names_cachep, result);
			return (struct filename *)ERR_PTR(-ENOMEM);
		}
		tmp->name = (char *)result;
		result = tmp;
	}
	memcpy((char *)result->name, filename, len);
	result->uptr = nullptr;
	result->aname = nullptr;
	atomic_set(&result->refcnt, 1);
	return result;
}

__weak void putname(struct filename *name)
{
	if (IS_ERR_OR_NULL(name))
		return;
	if (WARN_ON_ONCE(!atomic_read(&name->refcnt)))
		return;
	if (!atomic_dec_and_test(&name->refcnt))
		return;

	if (name->name != name->iname) {
		kmem_cache_free(names_cachep, (void *)name->name);
		kfree(name);
	} else {
		kmem_cache_free(names_cachep, name);
	}
}

} // extern "C"
