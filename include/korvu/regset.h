/* Register sets: the views of a task's registers that ptrace and core dumps
 * read and write, and the buffer a get fills. */
#pragma once

#include <korvu/errno.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/types.h>

struct task_struct;
struct user_regset;

/* A destination buffer: writes past its end are dropped. */
struct membuf {
	void *p;
	size_t left;
};

/* Copies what fits and advances; returns the bytes still free. */
static inline size_t membuf_write(struct membuf *s, const void *v, size_t size)
{
	if (s->left) {
		if (size > s->left)
			size = s->left;
		memcpy(s->p, v, size);
		s->p = (char *)s->p + size;
		s->left -= size;
	}
	return s->left;
}

static inline size_t membuf_zero(struct membuf *s, size_t size)
{
	if (s->left) {
		if (size > s->left)
			size = s->left;
		memset(s->p, 0, size);
		s->p = (char *)s->p + size;
		s->left -= size;
	}
	return s->left;
}

#define membuf_store(s, v) membuf_write((s), &(v), sizeof(v))

/* A buffer at byte offset off of to, as long as what is left of to. */
static inline struct membuf membuf_at(const struct membuf *s, size_t offs)
{
	struct membuf n = *s;

	if (offs > n.left)
		offs = n.left;
	n.p = (char *)n.p + offs;
	n.left -= offs;
	return n;
}

typedef int user_regset_active_fn(struct task_struct *target, const struct user_regset *regset);
typedef int user_regset_get2_fn(struct task_struct *target, const struct user_regset *regset,
				struct membuf to);
typedef int user_regset_set_fn(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
			       unsigned int count, const void *kbuf, const void __user *ubuf);
typedef int user_regset_writeback_fn(struct task_struct *target, const struct user_regset *regset,
				     int immediate);

struct user_regset {
	user_regset_get2_fn *regset_get;
	user_regset_set_fn *set;
	user_regset_active_fn *active;
	user_regset_writeback_fn *writeback;
	unsigned int n;
	unsigned int size;
	unsigned int align;
	unsigned int bias;
	unsigned int core_note_type;
};

struct user_regset_view {
	const char *name;
	const struct user_regset *regsets;
	unsigned int n;
	u32 e_flags;
	u16 e_machine;
	u8 ei_osabi;
};

extern "C" {
/* The view a task's registers are seen through: by the mode it runs in. */
const struct user_regset_view *task_user_regset_view(struct task_struct *task);

/* Fills data (size bytes at most) from the set; the bytes filled or an
 * error. */
int regset_get(struct task_struct *target, const struct user_regset *regset, unsigned int size, void *data);
/* The same into a zeroed buffer allocated for it (*data, freed by the
 * caller; NULL on error). */
int regset_get_alloc(struct task_struct *target, const struct user_regset *regset, unsigned int size,
		     void **data);
int copy_regset_to_user(struct task_struct *target, const struct user_regset_view *view, unsigned int setno,
			unsigned int offset, unsigned int size, void __user *data);
}

/* Writes set setno of view from user memory. */
static inline int copy_regset_from_user(struct task_struct *target, const struct user_regset_view *view,
					unsigned int setno, unsigned int offset, unsigned int size,
					const void __user *data)
{
	const struct user_regset *regset = &view->regsets[setno];

	if (!regset->set)
		return -EOPNOTSUPP;
	if (!access_ok(data, size))
		return -EFAULT;
	return regset->set(target, regset, offset, size, nullptr, data);
}
