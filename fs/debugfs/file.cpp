// debugfs files that may be removed while open, and the ready-made kinds.
//
// Removal waits until no operation runs on a file; operations that start
// afterwards fail with EIO. A file's access record is made at its first
// access and installed by compare-and-exchange; its count holds one
// reference for the file's existence plus one per running access, and the
// remover drops the first and sleeps on the completion until the count is
// zero. The full proxy wraps every call of the creator's operations; the
// open proxy only the open, for files whose operations protect themselves
// (as every kind below does).
#include <korvu/atomic.h>
#include <korvu/bug.h>
#include <korvu/ctype.h>
#include <korvu/dcache.h>
#include <korvu/device/devres.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/io.h>
#include <korvu/kstrtox.h>
#include <korvu/module.h>
#include <korvu/poll.h>
#include <korvu/pm_runtime.h>
#include <korvu/rcupdate.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include "internal.h"

// Guards debugfs file operations against concurrent removal and builds ready-made file kinds on
// top of that guard. A file's d_fsdata starts as a tagged pointer to the creator's operations, and
// the first access swaps it for a counted record that later accesses, cancellations and the
// remover share. An open goes through one of the two proxies, which take an access, check lockdown
// and pin the owner module before calling the creator's open. Afterwards each operation must hold
// an access while it touches the creator's data, and give it back with a matching put.
static struct dentry *file_dentry_of(const struct file *file) { return file->f_path.dentry; }

static bool is_tagged(const void *fsd) { return (unsigned long)fsd & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT; }

// Returns 0, which a reader sees as end of file, while the write below claims the whole count so
// that a writer does not retry the rest.
static ssize_t default_read_file(struct file *file, char __user *buf, size_t count, loff_t *ppos) { return 0; }

static ssize_t default_write_file(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return (ssize_t)count;
}

extern "C" {

const struct file_operations debugfs_noop_file_operations = {
	.llseek = noop_llseek,
	.read = default_read_file,
	.write = default_write_file,
	.open = simple_open,
};

// Takes one access to a regular file, which the caller must give back with debugfs_file_put only
// when this returns 0. It may sleep, because the first access allocates the record.
int debugfs_file_get(struct dentry *dentry)
{
	struct debugfs_fsdata *fsd;
	void *d_fsd;

	if (WARN_ON(!d_is_reg(dentry)))
		return -EINVAL;
	d_fsd = READ_ONCE(dentry->d_fsdata);
	if (!is_tagged(d_fsd)) {
		fsd = (struct debugfs_fsdata *)d_fsd;
	} else {
		fsd = (struct debugfs_fsdata *)kzalloc(sizeof(*fsd), GFP_KERNEL);
		if (!fsd)
			return -ENOMEM;
		// Clearing the tag bit gives back the creator's table. The record must keep it, since the
		// exchange below overwrites the only pointer to it in the dentry.
		fsd->real_fops =
			(const struct file_operations *)((unsigned long)d_fsd & ~DEBUGFS_FSDATA_IS_REAL_FOPS_BIT);
		// This 1 stands for the file's existence, not for the current caller, whose own reference
		// is added at the end. A first access therefore leaves the count at 2.
		refcount_set(&fsd->active_users, 1);
		init_completion(&fsd->active_users_drained);
		mutex_init(&fsd->cancellations_mtx);
		INIT_LIST_HEAD(&fsd->cancellations);
		// The record has to be complete before this exchange, because another access may pick it
		// up and use it at once.
		void *old = cmpxchg(&dentry->d_fsdata, d_fsd, (void *)fsd);
		if (old != d_fsd) {
			/* Another first access installed its record first. */
			kfree(fsd);
			fsd = (struct debugfs_fsdata *)READ_ONCE(dentry->d_fsdata);
		}
	}
	/* The remover's barrier pairs with the exchange above: either this
	 * sees the dentry unlinked or the remover sees the record. */
	if (d_unlinked(dentry))
		return -EIO;
	// A count that reached zero means the remover has finished waiting and the creator's data may
	// be gone, so it must not be raised again.
	if (!refcount_inc_not_zero(&fsd->active_users))
		return -EIO;
	return 0;
}

// The count can reach zero here only after the remover has dropped the existence reference, so the
// completion is signalled for a waiting remover and not after ordinary accesses.
void debugfs_file_put(struct dentry *dentry)
{
	struct debugfs_fsdata *fsd = (struct debugfs_fsdata *)READ_ONCE(dentry->d_fsdata);

	if (refcount_dec_and_test(&fsd->active_users))
		complete(&fsd->active_users_drained);
}

// Needs a record already installed, so call it after a successful debugfs_file_get on the same
// file. Before that d_fsdata is still the tagged pointer, and the result would be null with a
// warning.
const struct file_operations *debugfs_real_fops(const struct file *filp)
{
	struct debugfs_fsdata *fsd = (struct debugfs_fsdata *)file_dentry_of(filp)->d_fsdata;

	if (WARN_ON(!fsd || is_tagged(fsd)))
		return nullptr;
	return fsd->real_fops;
}

// Finds the record for both cancellation calls. It returns null with a warning for something other
// than a regular file, for a missing cancel function, or when no access has installed a record
// yet.
static struct debugfs_fsdata *cancellation_record(struct file *file, struct debugfs_cancellation *c)
{
	struct dentry *dentry = file_dentry_of(file);
	struct debugfs_fsdata *fsd;

	if (WARN_ON(!d_is_reg(dentry)) || WARN_ON(!c->cancel))
		return nullptr;
	fsd = (struct debugfs_fsdata *)READ_ONCE(dentry->d_fsdata);
	if (WARN_ON(!fsd || is_tagged(fsd)))
		return nullptr;
	return fsd;
}

// Call it from an operation that holds an access, before it starts a wait that removal would have
// to break. The matching debugfs_leave_cancellation must run before c goes out of scope, because
// the record's list points into it.
void debugfs_enter_cancellation(struct file *file, struct debugfs_cancellation *c)
{
	struct debugfs_fsdata *fsd;

	// Done before the checks so that the entry reads as not queued even when the function returns
	// early.
	INIT_LIST_HEAD(&c->list);
	fsd = cancellation_record(file, c);
	if (!fsd)
		return;
	mutex_lock(&fsd->cancellations_mtx);
	list_add(&c->list, &fsd->cancellations);
	mutex_unlock(&fsd->cancellations_mtx);
	/* A remover already waiting wakes to run this cancellation. */
	if (d_unlinked(file_dentry_of(file)))
		complete(&fsd->active_users_drained);
}

void debugfs_leave_cancellation(struct file *file, struct debugfs_cancellation *c)
{
	struct debugfs_fsdata *fsd = cancellation_record(file, c);

	if (!fsd)
		return;
	// The remover runs the cancel function with this mutex held, so taking it also waits for a
	// cancellation in progress. After that c is no longer in use by the remover.
	mutex_lock(&fsd->cancellations_mtx);
	/* A remover may have taken it off and run it already. */
	if (!list_empty(&c->list))
		list_del(&c->list);
	mutex_unlock(&fsd->cancellations_mtx);
}

} // extern "C"

// Called for a dentry that is already unlinked, and sleeps until the last access ends. With one
// reader running the count is 2: the drop here makes it 1, the reader's put makes it 0 and
// signals, and the loop then ends.
void debugfs_file_drain(struct dentry *dentry)
{
	struct debugfs_fsdata *fsd;

	smp_mb();
	fsd = (struct debugfs_fsdata *)READ_ONCE(dentry->d_fsdata);
	// A tagged pointer means that no access has installed a record, so there is nobody to wait
	// for. An access that starts later sees the dentry unlinked and fails.
	if (is_tagged(fsd))
		return;
	if (refcount_dec_and_test(&fsd->active_users))
		return;
	// The completion is signalled by the last put and also by a cancellation queued late, so
	// waking up does not prove that the count is zero. The loop checks it again and runs newly
	// queued cancellations before it sleeps.
	while (refcount_read(&fsd->active_users)) {
		mutex_lock(&fsd->cancellations_mtx);
		while (!list_empty(&fsd->cancellations)) {
			struct debugfs_cancellation *c =
				list_first_entry(&fsd->cancellations, struct debugfs_cancellation, list);

			// Taken off before it runs, and left self-linked, so that debugfs_leave_cancellation
			// finds an empty entry and does not unlink it twice. The cancel function runs under
			// the mutex and so must not enter or leave a cancellation on the same file.
			list_del_init(&c->list);
			c->cancel(dentry, c->cancel_data);
		}
		mutex_unlock(&fsd->cancellations_mtx);
		wait_for_completion(&fsd->active_users_drained);
	}
}

// Reading a file whose only permission bits are read bits, without ioctl
// or mmap, needs no check; anything more asks the lockdown state.
static int debugfs_locked_down(struct inode *inode, struct file *filp, const struct file_operations *real_fops)
{
	// The mask 07333 is every mode bit except the read bits. Mode 0444 gives 0 and can pass, while
	// 0644 leaves 0200 and goes on to the lockdown question.
	if ((inode->i_mode & 07333) == 0 && !(filp->f_mode & FM_WRITE) && !real_fops->unlocked_ioctl &&
	    !real_fops->compat_ioctl && !real_fops->mmap)
		return 0;
	if (security_locked_down(LOCKDOWN_DEBUGFS))
		return -EPERM;
	return 0;
}

/* The common start of both proxies' open: the file's access taken, the
 * lockdown check and the owner module's reference. On failure nothing
 * is held. */
static int proxy_open_start(struct inode *inode, struct file *filp, const struct file_operations **real)
{
	struct dentry *dentry = file_dentry_of(filp);
	const struct file_operations *real_fops;
	int r = debugfs_file_get(dentry);

	// To someone opening it, a file removed meanwhile should look like one that does not exist, so
	// EIO becomes ENOENT here. Operations on an already open file keep EIO.
	if (r)
		return r == -EIO ? -ENOENT : r;
	real_fops = debugfs_real_fops(filp);
	r = debugfs_locked_down(inode, filp, real_fops);
	// The module reference is tried only when the lockdown check passed, so the failure path below
	// has only the access to give back. A null owner, as built-in code has, counts as success.
	if (!r && !try_module_get(real_fops->owner)) {
		/* Only an owner being unloaded may have files left. */
		if (!real_fops->owner || real_fops->owner->state != MODULE_STATE_GOING)
			WARN(1, "debugfs file owner did not clean up at exit: %pd", dentry);
		r = -ENXIO;
	}
	if (r)
		debugfs_file_put(dentry);
	*real = real_fops;
	return r;
}

// Switches the file to the creator's own table, so calls after the open no longer pass through
// this code. The access covers the creator's open only.
static int open_proxy_open(struct inode *inode, struct file *filp)
{
	const struct file_operations *real_fops;
	int r = proxy_open_start(inode, filp, &real_fops);

	if (r)
		return r;
	/* The VFS drops the owner's reference taken above at release. */
	filp->f_op = real_fops;
	if (real_fops->open)
		r = real_fops->open(inode, filp);
	debugfs_file_put(file_dentry_of(filp));
	return r;
}

extern "C" const struct file_operations debugfs_open_proxy_file_operations = {
	.open = open_proxy_open,
};

/* Runs one of the creator's operations while the file is not removed. */
template <typename Call>
static auto proxied(struct file *filp, Call call) -> decltype(call(debugfs_real_fops(filp)))
{
	// The access is held from here until the call has returned, which is also what lets
	// debugfs_real_fops find the record. If it is refused the call does not run, and the negative
	// error is converted to the call's own return type.
	struct dentry *dentry = file_dentry_of(filp);
	int r = debugfs_file_get(dentry);

	if (unlikely(r))
		return r;
	auto ret = call(debugfs_real_fops(filp));
	debugfs_file_put(dentry);
	return ret;
}

// f->read needs no null test, since full_proxy_fops_init installs this wrapper only when the
// creator's table has a read. The same holds for the write, llseek, ioctl and poll wrappers.
static ssize_t full_proxy_read(struct file *filp, char __user *buf, size_t size, loff_t *ppos)
{
	return proxied(filp, [&](const struct file_operations *f) { return f->read(filp, buf, size, ppos); });
}

static ssize_t full_proxy_write(struct file *filp, const char __user *buf, size_t size, loff_t *ppos)
{
	return proxied(filp, [&](const struct file_operations *f) { return f->write(filp, buf, size, ppos); });
}

static loff_t full_proxy_llseek(struct file *filp, loff_t offset, int whence)
{
	return proxied(filp, [&](const struct file_operations *f) { return f->llseek(filp, offset, whence); });
}

static long full_proxy_unlocked_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	return proxied(filp, [&](const struct file_operations *f) { return f->unlocked_ioctl(filp, cmd, arg); });
}

// Written out instead of using proxied, because poll returns an event mask. A negative error would
// be taken for a set of event bits, so a removed file reports a hang-up.
static unsigned int full_proxy_poll(struct file *filp, struct poll_table_struct *wait)
{
	struct dentry *dentry = file_dentry_of(filp);
	unsigned int r;

	if (debugfs_file_get(dentry))
		return POLLHUP;
	r = debugfs_real_fops(filp)->poll(filp, wait);
	debugfs_file_put(dentry);
	return r;
}

// Not protected against removal: the creator's release must run so that
// nothing leaks, and must not use the inode's private pointer.
static int full_proxy_release(struct inode *inode, struct file *filp)
{
	// The record is certain to exist, because the open that installed this proxy took an access
	// first.
	const struct file_operations *real_fops = debugfs_real_fops(filp);
	const struct file_operations *proxy_fops = filp->f_op;
	int r = 0;

	if (real_fops->release)
		r = real_fops->release(inode, filp);
	// The file must stop pointing at the proxy table before that table is freed. The owner's
	// reference goes last, since real_fops belongs to the module and is still read for it.
	filp->f_op = d_inode(file_dentry_of(filp))->i_fop;
	kfree(proxy_fops);
	module_put(real_fops->owner);
	return r;
}

// The proxy table arrives zeroed, so an operation the creator lacks stays null and the VFS treats
// it as unsupported. Another kind of operation would need its own wrapper and test here to be
// reachable.
static void full_proxy_fops_init(struct file_operations *proxy, const struct file_operations *real)
{
	proxy->release = full_proxy_release;
	if (real->llseek)
		proxy->llseek = full_proxy_llseek;
	if (real->read)
		proxy->read = full_proxy_read;
	if (real->write)
		proxy->write = full_proxy_write;
	if (real->poll)
		proxy->poll = full_proxy_poll;
	if (real->unlocked_ioctl)
		proxy->unlocked_ioctl = full_proxy_unlocked_ioctl;
}

static int full_proxy_open(struct inode *inode, struct file *filp)
{
	struct dentry *dentry = file_dentry_of(filp);
	const struct file_operations *real_fops;
	struct file_operations *proxy_fops;
	int r = proxy_open_start(inode, filp, &real_fops);

	if (r)
		return r;
	// Each open gets its own table, because the entries set depend on the creator's. It lives
	// until full_proxy_release frees it.
	proxy_fops = (struct file_operations *)kzalloc(sizeof(*proxy_fops), GFP_KERNEL);
	if (!proxy_fops) {
		r = -ENOMEM;
		goto free_proxy;
	}
	full_proxy_fops_init(proxy_fops, real_fops);
	filp->f_op = proxy_fops;
	if (real_fops->open) {
		r = real_fops->open(inode, filp);
		if (r) {
			// Back to the inode's table before the proxy is freed, or the file would be left with
			// a dangling f_op.
			filp->f_op = d_inode(dentry)->i_fop;
			goto free_proxy;
		}
		if (filp->f_op != proxy_fops) {
			/* The file now runs without removal protection. */
			WARN(1, "debugfs file owner replaced proxy fops: %pd", dentry);
			goto free_proxy;
		}
	}
	// On success the proxy table and the module reference stay with the open file, and only the
	// access is given back.
	goto out;
// Also reached when the allocation failed, where freeing a null pointer does nothing.
free_proxy:
	kfree(proxy_fops);
	module_put(real_fops->owner);
out:
	debugfs_file_put(dentry);
	return r;
}

extern "C" const struct file_operations debugfs_full_proxy_file_operations = {
	.open = full_proxy_open,
};

/* ---- Simple attribute files ---- */

extern "C" {

// The lambda ignores the table it is given, because proxied is used here for the access alone.
// These functions are themselves the creator's operations, reached directly after the open proxy
// has stepped aside.
ssize_t debugfs_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	return proxied(file, [&](const struct file_operations *) { return simple_attr_read(file, buf, len, ppos); });
}

ssize_t debugfs_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	return proxied(file, [&](const struct file_operations *) { return simple_attr_write(file, buf, len, ppos); });
}

ssize_t debugfs_attr_write_signed(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	return proxied(file,
		       [&](const struct file_operations *) { return simple_attr_write_signed(file, buf, len, ppos); });
}

} // extern "C"

// The get and set functions of each numeric kind: the value stored is the
// written one truncated to the target's width.
template <typename T>
static int value_get(void *data, u64 *val)
{
	*val = *(T *)data;
	return 0;
}

// As an example, writing 300 to a u8 file stores 44, which is 300 minus 256, and reports no error.
template <typename T>
static int value_set(void *data, u64 val)
{
	*(T *)data = (T)val;
	return 0;
}

// The int is widened with its sign, so -1 becomes a u64 of all ones, which the %lld format prints
// as -1 again.
static int debugfs_atomic_t_get(void *data, u64 *val)
{
	*val = (u64)(s64)atomic_read((atomic_t *)data);
	return 0;
}

static int debugfs_atomic_t_set(void *data, u64 val)
{
	atomic_set((atomic_t *)data, (int)val);
	return 0;
}

/* One kind's three tables (read-write, read-only, write-only), each with
 * its open function. */
#define DEBUGFS_NUMERIC_FOPS(name, get, set, fmt, wr)                                          \
	static int fops_##name##_open(struct inode *inode, struct file *file)                 \
	{                                                                                     \
		return simple_attr_open(inode, file, get, set, fmt);                          \
	}                                                                                     \
	static int fops_##name##_ro_open(struct inode *inode, struct file *file)              \
	{                                                                                     \
		return simple_attr_open(inode, file, get, nullptr, fmt);                      \
	}                                                                                     \
	static int fops_##name##_wo_open(struct inode *inode, struct file *file)              \
	{                                                                                     \
		return simple_attr_open(inode, file, nullptr, set, fmt);                      \
	}                                                                                     \
	static const struct file_operations fops_##name = {                                   \
		.read = debugfs_attr_read,                                                    \
		.write = wr,                                                                  \
		.open = fops_##name##_open,                                                   \
		.release = simple_attr_release,                                               \
	};                                                                                    \
	static const struct file_operations fops_##name##_ro = {                              \
		.read = debugfs_attr_read,                                                    \
		.write = wr,                                                                  \
		.open = fops_##name##_ro_open,                                                \
		.release = simple_attr_release,                                               \
	};                                                                                    \
	static const struct file_operations fops_##name##_wo = {                              \
		.read = debugfs_attr_read,                                                    \
		.write = wr,                                                                  \
		.open = fops_##name##_wo_open,                                                \
		.release = simple_attr_release,                                               \
	}

// In each group the three tables have the same read and write entries. What makes a kind read-only
// or write-only is the null set or get function passed to simple_attr_open.
DEBUGFS_NUMERIC_FOPS(u8, value_get<u8>, value_set<u8>, "%llu\n", debugfs_attr_write);
DEBUGFS_NUMERIC_FOPS(u16, value_get<u16>, value_set<u16>, "%llu\n", debugfs_attr_write);
DEBUGFS_NUMERIC_FOPS(u32, value_get<u32>, value_set<u32>, "%llu\n", debugfs_attr_write);
DEBUGFS_NUMERIC_FOPS(u64, value_get<u64>, value_set<u64>, "%llu\n", debugfs_attr_write);
DEBUGFS_NUMERIC_FOPS(ulong, value_get<unsigned long>, value_set<unsigned long>, "%llu\n", debugfs_attr_write);
// The hexadecimal kinds pad to two digits per byte, so the value 10 reads as 0x0a here and as
// 0x000a in the 16-bit kind.
DEBUGFS_NUMERIC_FOPS(x8, value_get<u8>, value_set<u8>, "0x%02llx\n", debugfs_attr_write);
DEBUGFS_NUMERIC_FOPS(x16, value_get<u16>, value_set<u16>, "0x%04llx\n", debugfs_attr_write);
DEBUGFS_NUMERIC_FOPS(x32, value_get<u32>, value_set<u32>, "0x%08llx\n", debugfs_attr_write);
DEBUGFS_NUMERIC_FOPS(x64, value_get<u64>, value_set<u64>, "0x%016llx\n", debugfs_attr_write);
DEBUGFS_NUMERIC_FOPS(size_t, value_get<size_t>, value_set<size_t>, "%llu\n", debugfs_attr_write);
DEBUGFS_NUMERIC_FOPS(atomic_t, debugfs_atomic_t_get, debugfs_atomic_t_set, "%lld\n", debugfs_attr_write_signed);

/* Read-only without a write bit, else write-only without a read bit. */
static const struct file_operations *fops_by_mode(umode_t mode, const struct file_operations *rw,
						  const struct file_operations *ro, const struct file_operations *wo)
{
	// Mode 0644 has both kinds of bit and gets rw, 0444 gets ro and 0200 gets wo. The order
	// matters for mode 0, which ends up with ro.
	if (!(mode & 0222))
		return ro;
	if (!(mode & 0444))
		return wo;
	return rw;
}

// The first argument selects the function name and the tables, the second the pointer type, so u8
// and x8 share a type and differ in format. The result of the creation is dropped, so callers are
// not told of a failure.
#define DEBUGFS_CREATE_NUMERIC(name, type)                                                           \
	void debugfs_create_##name(const char *fname, umode_t mode, struct dentry *parent, type *value) \
	{                                                                                            \
		debugfs_create_file_unsafe(fname, mode, parent, value,                               \
					   fops_by_mode(mode, &fops_##name, &fops_##name##_ro,       \
							&fops_##name##_wo));                         \
	}

extern "C" {
DEBUGFS_CREATE_NUMERIC(u8, u8)
DEBUGFS_CREATE_NUMERIC(u16, u16)
DEBUGFS_CREATE_NUMERIC(u32, u32)
DEBUGFS_CREATE_NUMERIC(u64, u64)
DEBUGFS_CREATE_NUMERIC(ulong, unsigned long)
DEBUGFS_CREATE_NUMERIC(x8, u8)
DEBUGFS_CREATE_NUMERIC(x16, u16)
DEBUGFS_CREATE_NUMERIC(x32, u32)
DEBUGFS_CREATE_NUMERIC(x64, u64)
DEBUGFS_CREATE_NUMERIC(size_t, size_t)
DEBUGFS_CREATE_NUMERIC(atomic_t, atomic_t)
}

/* ---- bool and string files ---- */

static ssize_t debugfs_read_file_bool(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	struct dentry *dentry = file_dentry_of(file);
	char buf[2];
	bool val;
	int r = debugfs_file_get(dentry);

	if (unlikely(r))
		return r;
	// The creator's variable is read only while the access is held, since it may be gone after
	// removal. The copy to user space comes after the put and uses the stack, so a slow reader
	// does not hold up the remover.
	val = *(bool *)file->private_data;
	debugfs_file_put(dentry);
	buf[0] = val ? 'Y' : 'N';
	buf[1] = '\n';
	return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

static ssize_t debugfs_write_file_bool(struct file *file, const char __user *user_buf, size_t count,
				       loff_t *ppos)
{
	struct dentry *dentry = file_dentry_of(file);
	bool bv;
	// Parsed before the access is taken, so that a page fault on the user's buffer does not delay
	// a removal.
	int r = kstrtobool_from_user(user_buf, count, &bv);

	if (!r) {
		r = debugfs_file_get(dentry);
		if (unlikely(r))
			return r;
		*(bool *)file->private_data = bv;
		debugfs_file_put(dentry);
	}
	return (ssize_t)count;
}

// Unlike the numeric kinds, these leave the missing direction out of the table itself, since
// simple_open takes no handlers that could be null.
#define DEBUGFS_TEXT_FOPS(name, rd, wr)                                                         \
	static const struct file_operations fops_##name = {                                    \
		.llseek = default_llseek, .read = rd, .write = wr, .open = simple_open};       \
	static const struct file_operations fops_##name##_ro = {                               \
		.llseek = default_llseek, .read = rd, .open = simple_open};                    \
	static const struct file_operations fops_##name##_wo = {                               \
		.llseek = default_llseek, .write = wr, .open = simple_open}

DEBUGFS_TEXT_FOPS(bool, debugfs_read_file_bool, debugfs_write_file_bool);

extern "C" void debugfs_create_bool(const char *name, umode_t mode, struct dentry *parent, bool *value)
{
	debugfs_create_file_unsafe(name, mode, parent, value,
				   fops_by_mode(mode, &fops_bool, &fops_bool_ro, &fops_bool_wo));
}

// Writers of string files are serialised: each frees the text it
// replaces, and two at once would free the same one.
static DEFINE_MUTEX(str_write_lock);

static ssize_t debugfs_read_file_str(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	struct dentry *dentry = file_dentry_of(file);
	char *str, *copy;
	size_t len;
	ssize_t ret;
	int r = debugfs_file_get(dentry);

	if (unlikely(r))
		return r;
	/* A writer frees the text it replaced only after a grace period. */
	rcu_read_lock();
	// private_data is the address of the creator's pointer, not of the text. Writers swap that
	// pointer, so it is loaded once and only the loaded value is used.
	str = rcu_dereference(*(char **)file->private_data);
	len = strlen(str) + 1;
	// Sleeping is not allowed inside the RCU read section, hence the atomic allocation. The copy
	// lets the slower transfer to user space happen outside it.
	copy = (char *)kmalloc(len, GFP_ATOMIC);
	if (copy)
		memcpy(copy, str, len);
	rcu_read_unlock();
	debugfs_file_put(dentry);
	if (!copy)
		return -ENOMEM;
	// len counts the terminating zero, whose place the newline takes. The text abc gives a len of
	// 4 and four bytes to read, with no zero at the end.
	copy[len - 1] = '\n';
	ret = simple_read_from_buffer(user_buf, count, ppos, copy, len);
	kfree(copy);
	return ret;
}

// Builds the complete new text in a private buffer and then swaps the pointer, so readers see
// either the old or the new text and a failed write changes nothing. With abc stored, writing de
// and a newline at position 3 allocates 7 bytes, joins 6 and trims them to abcde.
static ssize_t debugfs_write_file_str(struct file *file, const char __user *user_buf, size_t count, loff_t *ppos)
{
	struct dentry *dentry = file_dentry_of(file);
	char **slot = (char **)file->private_data;
	char *old, *text = nullptr;
	loff_t pos = *ppos;
	size_t end;
	ssize_t r = debugfs_file_get(dentry);

	if (unlikely(r))
		return r;
	mutex_lock(&str_write_lock);
	// Read under the lock, because an earlier writer may have replaced and freed the text until
	// then.
	old = *slot;
	/* Only appending is allowed at a position past the start. */
	if (pos && (size_t)pos != strlen(old)) {
		r = -EINVAL;
		goto out;
	}
	// The extra 1 is for the terminating zero, so text and zero together fit in one page.
	if (pos < 0 || (size_t)pos + count + 1 > PAGE_SIZE) {
		r = -E2BIG;
		goto out;
	}
	text = (char *)kmalloc(pos + count + 1, GFP_KERNEL);
	if (!text) {
		r = -ENOMEM;
		goto out;
	}
	if (pos)
		memcpy(text, old, pos);
	if (copy_from_user(text + pos, user_buf, count)) {
		r = -EFAULT;
		goto out;
	}
	end = pos + count;
	// Trims the joined text and not just the new part, so white space at the end of the old text
	// can go too. Input of nothing but white space leaves an empty string, not a null pointer.
	while (end && isspace((unsigned char)text[end - 1]))
		end--;
	text[end] = '\0';
	// Published only once the text is complete and terminated, because readers may follow the
	// pointer immediately and do not take the lock.
	rcu_assign_pointer(*slot, text);
	// From here text names whatever has to be freed: the replaced text after success, or the
	// unpublished buffer, possibly null, after a failure.
	text = old;
	r = (ssize_t)count;
out:
	// Released before the grace period so that other writers need not wait through it. An error is
	// negative and cannot equal count, so a failed write, whose buffer no reader has seen, skips
	// that wait.
	mutex_unlock(&str_write_lock);
	if (r == (ssize_t)count)
		synchronize_rcu();
	kfree(text);
	debugfs_file_put(dentry);
	return r;
}

DEBUGFS_TEXT_FOPS(str, debugfs_read_file_str, debugfs_write_file_str);

// For a writable file the initial text must come from kmalloc, since the first successful write
// passes it to kfree. A null text is refused because the read and write functions take its length
// without a test.
extern "C" void debugfs_create_str(const char *name, umode_t mode, struct dentry *parent, char **value)
{
	if (WARN_ON(!value || !*value))
		return;
	debugfs_create_file_unsafe(name, mode, parent, value,
				   fops_by_mode(mode, &fops_str, &fops_str_ro, &fops_str_wo));
}

/* ---- Blobs and u32 arrays ---- */

static ssize_t read_file_blob(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	struct debugfs_blob_wrapper *blob = (struct debugfs_blob_wrapper *)file->private_data;

	return proxied(file, [&](const struct file_operations *) {
		return simple_read_from_buffer(user_buf, count, ppos, blob->data, blob->size);
	});
}

// The write lands directly in the creator's buffer and is bounded by blob->size, so it can change
// the contents but not the size.
static ssize_t write_file_blob(struct file *file, const char __user *user_buf, size_t count, loff_t *ppos)
{
	struct debugfs_blob_wrapper *blob = (struct debugfs_blob_wrapper *)file->private_data;

	return proxied(file, [&](const struct file_operations *) {
		return simple_write_to_buffer(blob->data, blob->size, ppos, user_buf, count);
	});
}

static const struct file_operations fops_blob = {
	.llseek = default_llseek,
	.read = read_file_blob,
	.write = write_file_blob,
	.open = simple_open,
};

extern "C" struct dentry *debugfs_create_blob(const char *name, umode_t mode, struct dentry *parent,
					      struct debugfs_blob_wrapper *blob)
{
	// The mask leaves at most owner write and read for all, so 0666 becomes 0644. There is one
	// table for every mode, so the permission bits alone decide the direction.
	return debugfs_create_file_unsafe(name, mode & 0644, parent, blob, &fops_blob);
}

// The text is made once per open: later changes show at the next open.
static int u32_array_open(struct inode *inode, struct file *file)
{
	struct debugfs_u32_array *data = (struct debugfs_u32_array *)inode->i_private;
	// Each element needs at most 11 characters, ten digits for 4294967295 and one separator, with
	// one more byte for the final zero. The elements 1 and 2 get 23 bytes, of which the text uses
	// four.
	size_t size = (size_t)data->n_elements * 11 + 1, pos = 0;
	char *buf = (char *)kmalloc(size, GFP_KERNEL);

	if (!buf)
		return -ENOMEM;
	// With no elements the loop writes nothing, and the read function still needs a terminated
	// string to measure.
	buf[0] = '\0';
	for (u32 i = 0; i < data->n_elements; i++)
		pos += scnprintf(buf + pos, size - pos, "%u%c", data->array[i],
				 i + 1 == data->n_elements ? '\n' : ' ');
	file->private_data = buf;
	return nonseekable_open(inode, file);
}

// Uses only the text made at open, never the creator's array, so it takes no access and keeps
// working after the file is removed.
static ssize_t u32_array_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	const char *text = (const char *)file->private_data;

	return simple_read_from_buffer(buf, len, ppos, text, strlen(text));
}

static int u32_array_release(struct inode *inode, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

static const struct file_operations u32_array_fops = {
	.read = u32_array_read,
	.open = u32_array_open,
	.release = u32_array_release,
};

extern "C" void debugfs_create_u32_array(const char *name, umode_t mode, struct dentry *parent,
					 struct debugfs_u32_array *array)
{
	debugfs_create_file_unsafe(name, mode, parent, array, &u32_array_fops);
}

/* ---- Register dumps and device-managed sequential files ---- */

extern "C" void debugfs_print_regs32(struct seq_file *s, const struct debugfs_reg32 *regs, int nregs,
				     void __iomem *base, const char *prefix)
{
	for (int i = 0; i < nregs; i++, regs++) {
		if (prefix)
			seq_printf(s, "%s", prefix);
		// The offset is in bytes, which is why base is cast to a char pointer before the addition.
		seq_printf(s, "%s = 0x%08x\n", regs->name, readl((char __iomem *)base + regs->offset));
		/* A full buffer is refilled from the start by the read engine. */
		if (s->count == s->size)
			break;
	}
}

static int debugfs_regset32_show(struct seq_file *s, void *data)
{
	struct debugfs_regset32 *regset = (struct debugfs_regset32 *)s->private_;

	// The device must be powered while its registers are read. The put below balances this call,
	// which raises the usage count even when resuming fails.
	if (regset->dev)
		pm_runtime_get_sync(regset->dev);
	debugfs_print_regs32(s, regset->regs, regset->nregs, regset->base, "");
	if (regset->dev)
		pm_runtime_put(regset->dev);
	return 0;
}

static int debugfs_regset32_open(struct inode *inode, struct file *file)
{
	return single_open(file, debugfs_regset32_show, inode->i_private);
}

static const struct file_operations fops_regset32 = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = debugfs_regset32_open,
	.release = single_release,
};

// The operations in this table take no access themselves, so the file is not created through the
// unsafe variant that the self-protecting kinds use.
extern "C" void debugfs_create_regset32(const char *name, umode_t mode, struct dentry *parent,
					struct debugfs_regset32 *regset)
{
	debugfs_create_file(name, mode, parent, regset, &fops_regset32);
}

// An inode carries a single private pointer, so the read function and its device are bundled here.
struct debugfs_devm_entry {
	int (*read)(struct seq_file *seq, void *data);
	struct device *dev;
};

static int debugfs_devm_entry_open(struct inode *inode, struct file *f)
{
	struct debugfs_devm_entry *entry = (struct debugfs_devm_entry *)inode->i_private;

	// The device becomes the sequential file's private data, which is where read_fn finds it.
	return single_open(f, entry->read, entry->dev);
}

static const struct file_operations debugfs_devm_entry_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = debugfs_devm_entry_open,
	.release = single_release,
};

// The entry is freed together with the device's other managed memory, so the file has to be
// removed before the device lets go of it.
extern "C" void debugfs_create_devm_seqfile(struct device *dev, const char *name, struct dentry *parent,
					    int (*read_fn)(struct seq_file *s, void *data))
{
	struct debugfs_devm_entry *entry;

	// A parent that failed to be created is passed in as an error pointer. Returning here avoids
	// an allocation that would stay until the device goes.
	if (IS_ERR(parent))
		return;
	entry = (struct debugfs_devm_entry *)devm_kzalloc(dev, sizeof(*entry), GFP_KERNEL);
	if (!entry)
		return;
	entry->read = read_fn;
	entry->dev = dev;
	debugfs_create_file(name, 0444, parent, entry, &debugfs_devm_entry_ops);
}
