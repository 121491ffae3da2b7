// The generic part of reading a task's register set: into a buffer of the
// caller, into one allocated for it, or into user memory.
#include <korvu/errno.h>
#include <korvu/regset.h>
#include <korvu/slab.h>
#include <korvu/uaccess.h>

// Reads one register set of a task through the set's own regset_get callback. regset_get fills a
// buffer of the caller, regset_get_alloc has one allocated, and copy_regset_to_user builds on the
// latter to reach user memory. On success the first two return the number of bytes written,
// otherwise a negative error.
static int __regset_get(struct task_struct *target, const struct user_regset *regset, unsigned int size,
			void **data)
{
	void *p = *data, *to_free = nullptr;
	int res;

	if (!regset->regset_get)
		return -EOPNOTSUPP;
	if (size > regset->n * regset->size)
		size = regset->n * regset->size;
	if (!p) {
		to_free = p = kzalloc(size, GFP_KERNEL);
		if (!p)
			return -ENOMEM;
	}
	res = regset->regset_get(target, regset, (struct membuf){.p = p, .left = size});
	if (res < 0) {
		kfree(to_free);
		return res;
	}
	*data = p;
	// The callback reports the bytes it left unfilled: with size 512 and 64 left over, the result
	// is 448.
	return (int)size - res;
}

extern "C" {

int regset_get(struct task_struct *target, const struct user_regset *regset, unsigned int size, void *data)
{
	return __regset_get(target, regset, size, &data);
}

int regset_get_alloc(struct task_struct *target, const struct user_regset *regset, unsigned int size, void **data)
{
	*data = nullptr;
	return __regset_get(target, regset, size, data);
}

int copy_regset_to_user(struct task_struct *target, const struct user_regset_view *view, unsigned int setno,
			unsigned int offset, unsigned int size, void __user *data)
{
	const struct user_regset *regset = &view->regsets[setno];
	void *buf;
	int ret;

	ret = regset_get_alloc(target, regset, size, &buf);
	if (ret > 0)
		ret = copy_to_user(data, buf, ret) ? -EFAULT : 0;
	// Still null when the read failed.
	kfree(buf);
	return ret;
}

} // extern "C"
