// The text of a path.
//
// Names are built backwards, from the last component towards the root,
// into the end of the caller's buffer. No reference is taken: RCU keeps
// the dentries and mounts alive, and the rename and mount sequence counts
// tell when a concurrent rename or mount change may have mixed up what was
// read. The first attempt is lock-free; a retry holds the lock, so it
// cannot be starved.
#include <korvu/compiler.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_struct.h>
#include <korvu/mnt_namespace.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/seqlock.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/stdarg.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <arch/uaccess.h>

#include "call_args.h"
#include "mount.h"

namespace {

struct prepend_buffer make_buffer(char *buf, int buflen) { return {buf + buflen, buflen}; }

/* The text, or -ENAMETOOLONG once anything did not fit. */
char *extract_string(const struct prepend_buffer *p)
{
	if (p->len >= 0)
		return p->buf;
	return (char *)ERR_PTR(-ENAMETOOLONG);
}

bool prepend_char(struct prepend_buffer *p, unsigned char c)
{
	if (likely(p->len > 0)) {
		p->len--;
		*--p->buf = c;
		return true;
	}
	p->len = -1;
	return false;
}

/* One component and the "/" in front of it. The name may change under a
 * concurrent rename: read the pointer before the length, and let the
 * rename check throw away what a torn read produced. */
bool prepend_name(struct prepend_buffer *p, const struct qstr *name)
{
	const char *dname = (const char *)smp_load_acquire(&name->name);
	u32 dlen = READ_ONCE(name->len);

	return prepend(p, dname, dlen) && prepend_char(p, '/');
}

/* The lock-free first pass (even seq) or the locked retry (odd seq). */
void read_seqbegin_or_lock(seqlock_t *lock, unsigned int *seq)
{
	if (!(*seq & 1))
		*seq = read_seqbegin(lock);
	else
		read_seqlock_excl(lock);
}

bool need_seqretry(seqlock_t *lock, unsigned int seq) { return !(seq & 1) && read_seqretry(lock, seq); }

void done_seqretry(seqlock_t *lock, unsigned int seq)
{
	if (seq & 1)
		read_sequnlock_excl(lock);
}

/* Climbs from dentry in mnt to root: 0 at root (or when the buffer is
 * full), 1 at the root of an attached namespace, 2 at the root of a
 * detached tree, 3 at a dentry that is its own parent. */
int __prepend_path(const struct dentry *dentry, const struct mount *mnt, const struct path *root,
		   struct prepend_buffer *p)
{
	while (dentry != root->dentry || &mnt->mnt != root->mnt) {
		const struct dentry *parent = READ_ONCE(dentry->d_parent);

		if (dentry == mnt->mnt.mnt_root) {
			const struct mount *m = READ_ONCE(mnt->mnt_parent);
			const struct mnt_namespace *mnt_ns;

			if (likely(mnt != m)) {
				dentry = READ_ONCE(mnt->mnt_mountpoint);
				mnt = m;
				continue;
			}
			mnt_ns = READ_ONCE(mnt->mnt_ns);
			if (!IS_ERR_OR_NULL(mnt_ns) && !is_anon_ns(mnt_ns))
				return 1;
			return 2;
		}
		if (unlikely(dentry == parent))
			return 3;
		if (!prepend_name(p, &dentry->d_name))
			break;
		dentry = parent;
	}
	return 0;
}

/* The caller's root, read without its lock. Caller is in RCU. */
void get_fs_root_rcu(struct fs_struct *fs, struct path *root)
{
	unsigned int seq;

	do {
		seq = read_seqcount_begin(&fs->seq);
		*root = fs->root;
	} while (read_seqcount_retry(&fs->seq, seq));
}

void get_fs_root_and_pwd_rcu(struct fs_struct *fs, struct path *root, struct path *pwd)
{
	unsigned int seq;

	do {
		seq = read_seqcount_begin(&fs->seq);
		*root = fs->root;
		*pwd = fs->pwd;
	} while (read_seqcount_retry(&fs->seq, seq));
}

/* Path of dentry from the root of its file system, in front of p. */
char *__dentry_path(const struct dentry *d, struct prepend_buffer *p)
{
	const struct dentry *dentry;
	struct prepend_buffer b;
	unsigned int seq = 0;

	rcu_read_lock();
restart:
	dentry = d;
	b = *p;
	read_seqbegin_or_lock(&rename_lock, &seq);
	while (!IS_ROOT(dentry)) {
		const struct dentry *parent = READ_ONCE(dentry->d_parent);

		if (!prepend_name(&b, &dentry->d_name))
			break;
		dentry = parent;
	}
	if (need_seqretry(&rename_lock, seq)) {
		seq = 1;
		goto restart;
	}
	done_seqretry(&rename_lock, seq);
	rcu_read_unlock();

	if (b.len == p->len)
		prepend_char(&b, '/');
	return extract_string(&b);
}

} // namespace

extern "C" {

bool prepend_copy(void *dst, const void *src, int len)
{
	if (unlikely(copy_from_kernel_nofault(dst, src, len))) {
		memset(dst, 'x', len);
		return false;
	}
	return true;
}

bool prepend(struct prepend_buffer *p, const char *str, int namelen)
{
	if (p->len < 0)
		return false;
	if (p->len < namelen) {
		/* Keep the tail that fits, at the very front. */
		str += namelen - p->len;
		p->buf -= p->len;
		prepend_copy(p->buf, str, p->len);
		p->len = -1;
		return false;
	}
	p->len -= namelen;
	p->buf -= namelen;
	return prepend_copy(p->buf, str, namelen);
}

int prepend_path(const struct path *path, const struct path *root, struct prepend_buffer *p)
{
	unsigned int seq, m_seq = 0;
	struct prepend_buffer b;
	int error;

	rcu_read_lock();
restart_mnt:
	read_seqbegin_or_lock(&mount_lock, &m_seq);
	seq = 0;
restart:
	b = *p;
	read_seqbegin_or_lock(&rename_lock, &seq);
	error = __prepend_path(path->dentry, real_mount(path->mnt), root, &b);
	if (need_seqretry(&rename_lock, seq)) {
		seq = 1;
		goto restart;
	}
	done_seqretry(&rename_lock, seq);
	if (need_seqretry(&mount_lock, m_seq)) {
		m_seq = 1;
		goto restart_mnt;
	}
	done_seqretry(&mount_lock, m_seq);
	rcu_read_unlock();

	/* An escaped dentry has no path worth showing. */
	if (unlikely(error == 3))
		b = *p;
	if (b.len == p->len)
		prepend_char(&b, '/');
	*p = b;
	return error;
}

char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen)
{
	struct prepend_buffer b = make_buffer(buf, buflen);

	prepend_char(&b, 0);
	if (unlikely(prepend_path(path, root, &b) > 0))
		return nullptr;
	return extract_string(&b);
}

char *d_absolute_path(const struct path *path, char *buf, int buflen)
{
	struct path root = {};
	struct prepend_buffer b = make_buffer(buf, buflen);

	prepend_char(&b, 0);
	if (unlikely(prepend_path(path, &root, &b) > 1))
		return (char *)ERR_PTR(-EINVAL);
	return extract_string(&b);
}

char *d_path(const struct path *path, char *buf, int buflen)
{
	struct prepend_buffer b = make_buffer(buf, buflen);
	struct dentry *dentry = path->dentry;
	struct path root;

	/* Pseudo files name themselves, except at the root of a mount. */
	if (dentry->d_op && dentry->d_op->d_dname && (!IS_ROOT(dentry) || dentry != path->mnt->mnt_root))
		return dentry->d_op->d_dname(dentry, buf, buflen);

	rcu_read_lock();
	get_fs_root_rcu(current->fs, &root);
	if (unlikely(d_unlinked(dentry)))
		prepend(&b, " (deleted)", 11);
	else
		prepend_char(&b, 0);
	/* Outside the caller's root the path goes up to the topmost root. */
	prepend_path(path, &root, &b);
	rcu_read_unlock();

	return extract_string(&b);
}

char *file_path(struct file *file, char *buf, int buflen) { return d_path(&file->f_path, buf, buflen); }

char *dynamic_dname(char *buffer, int buflen, const char *fmt, ...)
{
	va_list args;
	char temp[64];
	int sz;

	va_start(args, fmt);
	sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
	va_end(args);

	if (sz > (int)sizeof(temp) || sz > buflen)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	buffer += buflen - sz;
	return (char *)memcpy(buffer, temp, sz);
}

char *simple_dname(struct dentry *dentry, char *buffer, int buflen)
{
	struct prepend_buffer b = make_buffer(buffer, buflen);

	/* These dentries are never renamed: no rename check is needed. */
	prepend(&b, " (deleted)", 11);
	prepend(&b, (const char *)dentry->d_name.name, dentry->d_name.len);
	prepend_char(&b, '/');
	return extract_string(&b);
}

char *dentry_path_raw(const struct dentry *dentry, char *buf, int buflen)
{
	struct prepend_buffer b = make_buffer(buf, buflen);

	prepend_char(&b, 0);
	return __dentry_path(dentry, &b);
}

char *dentry_path(const struct dentry *dentry, char *buf, int buflen)
{
	struct prepend_buffer b = make_buffer(buf, buflen);

	if (unlikely(d_unlinked(dentry)))
		prepend(&b, "//deleted", 10);
	else
		prepend_char(&b, 0);
	return __dentry_path(dentry, &b);
}

long __do_sys_getcwd(char __user *buf, unsigned long size)
{
	char *page = (char *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
	struct path pwd, root;
	long error;

	if (!page)
		return -ENOMEM;

	rcu_read_lock();
	get_fs_root_and_pwd_rcu(current->fs, &root, &pwd);

	if (unlikely(d_unlinked(pwd.dentry))) {
		rcu_read_unlock();
		error = -ENOENT;
	} else {
		struct prepend_buffer b = make_buffer(page, PATH_MAX);
		unsigned long len;

		prepend_char(&b, 0);
		if (unlikely(prepend_path(&pwd, &root, &b) > 0))
			prepend(&b, "(unreachable)", 13);
		rcu_read_unlock();

		len = PATH_MAX - b.len;
		if (unlikely(len > PATH_MAX))
			error = -ENAMETOOLONG;
		else if (unlikely(len > size))
			error = -ERANGE;
		else if (copy_to_user(buf, b.buf, len))
			error = -EFAULT;
		else
			error = len;
	}
	kmem_cache_free(names_cachep, page);
	return error;
}

} // extern "C"

CALL_ENTRIES(getcwd, { return __do_sys_getcwd((char __user *)arg(regs, 0), arg(regs, 1)); })
