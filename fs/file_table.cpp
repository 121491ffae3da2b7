// Open-file records: allocation against the system-wide limit, attaching a
// path, and the release that follows the last reference.
//
// A file's lifetime is its f_count alone. The last fput never tears the
// file down in the dropper's context: a user task does it on its way back
// to user mode (task work), anyone else through delayed_fput_list, which
// a work item drains one tick later. The teardown may sleep and takes
// locks of its own, so it must run where the dropper held nothing.
//
// Records come from a type-safe-by-RCU cache: descriptor lookups may
// touch a record after it was freed, and that is harmless only because
// the memory stays a file record and f_count is written last on reuse.
#include <korvu/security.h>
#include <korvu/cdev.h>
#include <korvu/cred.h>
#include <korvu/fcntl.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/eventpoll.h>
#include <korvu/fdtable.h>
#include <korvu/filelock.h>
#include <korvu/errno.h>
#include <korvu/errseq.h>
#include <korvu/fs.h>
#include <korvu/fsnotify.h>
#include <korvu/init.h>
#include <korvu/llist.h>
#include <korvu/module.h>
#include <korvu/mm.h>
#include <korvu/mount.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/task_work.h>
#include <korvu/vmstat.h>
#include <korvu/workqueue.h>


/* A file opened through a stacking file system: the file the user sees is
 * backed by another, whose path is shown in its place. */
struct backing_file {
	struct file file;
	struct path user_path;
	void *security;
};

static struct backing_file *backing_file(struct file *f) { return container_of(f, struct backing_file, file); }

/* The count of counted open files. An atomic stands in for a per-processor
 * counter: readers still treat it as approximate. */
static atomic_long_t nr_files_count;
/* The count at which the limit message was last printed; racy on purpose,
 * a lost update only repeats or skips a message. */
static unsigned long old_max;

static LLIST_HEAD(delayed_fput_list);
static void delayed_fput_fn(struct work_struct *work);
static DECLARE_DELAYED_WORK(delayed_fput_work, delayed_fput_fn);

extern "C" {

struct files_stat_struct files_stat = {
	.nr_files = 0,
	.nr_free_files = 0,
	.max_files = 8192,
};

struct kmem_cache *filp_cachep;

unsigned long get_max_files(void) { return files_stat.max_files; }

} // extern "C"

static unsigned long get_nr_files(void)
{
	long n = atomic_long_read(&nr_files_count);

	return n > 0 ? (unsigned long)n : 0;
}

extern "C" {

void files_init(void)
{
	if (filp_cachep)
		return;
	struct kmem_cache_args args = {};
	args.use_freeptr_offset = true;
	args.freeptr_offset = offsetof(struct file, f_freeptr);
	filp_cachep = __kmem_cache_create_args("filp", sizeof(struct file), &args,
					       SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT |
						       SLAB_TYPESAFE_BY_RCU);
	atomic_long_set(&nr_files_count, 0);
}

/* One file per 10 KiB of the memory start-up has not already used (with
 * half as much again kept back), never below 8,192. */
void files_maxfiles_init(void)
{
	unsigned long pages = totalram_pages();
	long free = (long)global_zone_page_state(NR_FREE_PAGES);
	unsigned long nr_free = free > 0 ? (unsigned long)free : 0;
	unsigned long used = pages > nr_free ? pages - nr_free : 0;
	unsigned long memreserve = used * 3 / 2;

	if (pages && memreserve > pages - 1)
		memreserve = pages - 1;
	unsigned long n = ((pages - memreserve) * 4) / 10;
	files_stat.max_files = n > 8192 ? n : 8192;
}

int init_file(struct file *f, int flags, const struct cred *cred)
{
	f->f_cred = get_cred(cred);
	int error = security_file_alloc(f);
	if (unlikely(error)) {
		put_cred(f->f_cred);
		return error;
	}
	spin_lock_init(&f->f_lock);
	mutex_init(&f->f_pos_lock);
	f->f_flags = flags;
	f->f_mode = ((flags + 1) & OF_ACCMODE) | (flags & OF_NONOTIFY);
	/* Last: a lock-free reader meeting a recycled record must see 0 until
	 * everything above is in place. */
	smp_wmb();
	atomic_long_set(&f->f_count, 1);
	return 0;
}

} // extern "C"

static struct file *alloc_file_record(int flags, const struct cred *cred)
{
	struct file *f = (struct file *)kmem_cache_zalloc(filp_cachep, GFP_KERNEL);

	if (!f)
		return (struct file *)ERR_PTR(-ENOMEM);
	int error = init_file(f, flags, cred);
	if (error) {
		kmem_cache_free(filp_cachep, f);
		return (struct file *)ERR_PTR(error);
	}
	return f;
}

extern "C" {

struct file *alloc_empty_file(int flags, const struct cred *cred)
{
	if (get_nr_files() >= files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
		/* The atomic is exact already; the second read only narrows a
		 * race with concurrent releases. */
		if (get_nr_files() >= files_stat.max_files) {
			if (get_nr_files() > old_max) {
				pr_info("VFS: file-max limit %lu reached\n", get_max_files());
				old_max = get_nr_files();
			}
			return (struct file *)ERR_PTR(-ENFILE);
		}
	}

	struct file *f = alloc_file_record(flags, cred);
	if (!IS_ERR(f))
		atomic_long_inc(&nr_files_count);
	return f;
}

struct file *alloc_empty_file_noaccount(int flags, const struct cred *cred)
{
	struct file *f = alloc_file_record(flags, cred);

	if (!IS_ERR(f))
		f->f_mode |= FM_NOACCOUNT;
	return f;
}

struct file *alloc_empty_backing_file(int flags, const struct cred *cred, const struct file *user_file)
{
	struct backing_file *ff = (struct backing_file *)kzalloc(sizeof(*ff), GFP_KERNEL);

	if (!ff)
		return (struct file *)ERR_PTR(-ENOMEM);
	int error = security_backing_file_alloc(&ff->file, user_file);
	if (error) {
		kfree(ff);
		return (struct file *)ERR_PTR(error);
	}
	error = init_file(&ff->file, flags, cred);
	if (error) {
		security_backing_file_free(&ff->file);
		kfree(ff);
		return (struct file *)ERR_PTR(error);
	}
	ff->file.f_mode |= FM_BACKING | FM_NOACCOUNT;
	return &ff->file;
}

struct path *backing_file_user_path(struct file *f) { return &backing_file(f)->user_path; }

void backing_file_set_user_path(struct file *f, const struct path *path)
{
	backing_file(f)->user_path = *path;
}

void *backing_file_security(const struct file *f)
{
	return backing_file(const_cast<struct file *>(f))->security;
}

void backing_file_set_security(struct file *f, void *security) { backing_file(f)->security = security; }

void file_init_path(struct file *file, const struct path *path, const struct file_operations *fop)
{
	file->f_path = *path;
	file->f_inode = path->dentry->d_inode;
	file->f_mapping = file->f_inode->i_mapping;
	file->f_wb_err = errseq_sample(&file->f_mapping->wb_err);
	file->f_sb_err = errseq_sample(&file->f_inode->i_sb->s_wb_err);
	if ((file->f_mode & FM_READ) && (fop->read || fop->read_iter))
		file->f_mode |= FM_CAN_READ;
	if ((file->f_mode & FM_WRITE) && (fop->write || fop->write_iter))
		file->f_mode |= FM_CAN_WRITE;
	if (fop->llseek)
		file->f_mode |= FM_LSEEK;
	file->f_iocb_flags = iocb_flags(file);
	file->f_mode |= FM_OPENED;
	file->f_op = fop;
	if ((file->f_mode & (FM_READ | FM_WRITE)) == FM_READ)
		atomic_inc(&file->f_inode->i_readcount);
}

} // extern "C"

static struct file *alloc_file(const struct path *path, int flags, const struct file_operations *fop,
			       bool account)
{
	struct file *file = account ? alloc_empty_file(flags, current_cred())
				    : alloc_empty_file_noaccount(flags, current_cred());

	if (!IS_ERR(file))
		file_init_path(file, path, fop);
	return file;
}

static struct file *alloc_pseudo(struct inode *inode, struct vfsmount *mnt, const char *name, int flags,
				 const struct file_operations *fops, bool account)
{
	struct qstr this_name = QSTR_INIT(name, (u32)strlen(name));
	struct path path;

	path.dentry = d_alloc_pseudo(mnt->mnt_sb, &this_name);
	if (!path.dentry)
		return (struct file *)ERR_PTR(-ENOMEM);
	path.mnt = mntget(mnt);
	d_instantiate(path.dentry, inode);
	struct file *file = alloc_file(&path, flags, fops, account);
	if (IS_ERR(file)) {
		/* The dentry took the caller's inode reference: give one back. */
		ihold(inode);
		path_put(&path);
	}
	return file;
}

extern "C" {

struct file *alloc_file_pseudo(struct inode *inode, struct vfsmount *mnt, const char *name, int flags,
			       const struct file_operations *fops)
{
	return alloc_pseudo(inode, mnt, name, flags, fops, true);
}

struct file *alloc_file_pseudo_noaccount(struct inode *inode, struct vfsmount *mnt, const char *name,
					 int flags, const struct file_operations *fops)
{
	return alloc_pseudo(inode, mnt, name, flags, fops, false);
}

struct file *alloc_file_clone(struct file *base, int flags, const struct file_operations *fops)
{
	struct file *f = alloc_file(&base->f_path, flags, fops, true);

	if (!IS_ERR(f)) {
		path_get(&f->f_path);
		f->f_mapping = base->f_mapping;
	}
	return f;
}

} // extern "C"

static void file_free(struct file *f)
{
	security_file_free(f);
	if (!(f->f_mode & FM_NOACCOUNT))
		atomic_long_dec(&nr_files_count);
	put_cred(f->f_cred);
	file_f_owner_release(f);
	if (f->f_mode & FM_BACKING) {
		security_backing_file_free(f);
		path_put(backing_file_user_path(f));
		kfree(backing_file(f));
	} else {
		kmem_cache_free(filp_cachep, f);
	}
}

/* Takes a file apart once nobody refers to it. Runs with no lock held. */
static void __fput(struct file *file)
{
	struct dentry *dentry = file->f_path.dentry;
	struct vfsmount *mnt = file->f_path.mnt;
	struct inode *inode = file->f_inode;
	fmode_t mode = file->f_mode;

	if (!(mode & FM_OPENED))
		goto out;

	might_sleep();
	fsnotify_close(file);
	/* Epoll items watching the file go before the file does. */
	eventpoll_release(file);
	locks_remove_file(file);
	if ((file->f_flags & FASYNC) && file->f_op->fasync)
		file->f_op->fasync(-1, file, 0);
	security_file_release(file);
	if (file->f_op->release)
		file->f_op->release(inode, file);
	/* The reference its open took on the device keeps a removed driver's
	 * cdev alive only while files use it. */
	if (unlikely(S_ISCHR(inode->i_mode) && inode->i_cdev && !(mode & FM_PATH)))
		cdev_put(inode->i_cdev);
	module_put(file->f_op->owner);
	if ((mode & (FM_READ | FM_WRITE)) == FM_READ) {
		if (atomic_dec_return(&inode->i_readcount) < 0)
			WARN_ON_ONCE(1);
	}
	if (mode & FM_WRITER) {
		atomic_dec(&inode->i_writecount);
		mnt_put_write_access(mnt);
		if (mode & FM_BACKING)
			mnt_put_write_access(backing_file_user_path(file)->mnt);
	}
	/* The last file on a detached tree takes the tree with it. */
	if (unlikely(mode & FM_NEED_UNMOUNT))
		dissolve_on_fput(mnt);
	dput(dentry);
	mntput(mnt);
out:
	file_free(file);
}

static void ____fput(struct callback_head *work) { __fput(container_of(work, struct file, f_task_work)); }

/* Drains the whole list in one exchange; newest first. */
static void delayed_fput_fn(struct work_struct *work)
{
	struct llist_node *node = llist_del_all(&delayed_fput_list);
	struct file *f, *t;

	llist_for_each_entry_safe(f, t, node, f_llist) __fput(f);
}

extern "C" {

void delayed_fput(struct work_struct *unused) { delayed_fput_fn(unused); }

void flush_delayed_fput(void)
{
	delayed_fput_fn(nullptr);
	flush_delayed_work(&delayed_fput_work);
}

void fput(struct file *file)
{
	if (!atomic_long_dec_and_test(&file->f_count))
		return;

	if (unlikely(!(file->f_mode & (FM_BACKING | FM_OPENED)))) {
		file_free(file);
		return;
	}
	struct task_struct *task = current;
	if (likely(!in_interrupt() && !(task->flags & PF_KTHREAD))) {
		init_task_work(&file->f_task_work, ____fput);
		if (!task_work_add(task, &file->f_task_work, TWA_RESUME))
			return;
		/* The task is exiting and runs no more task work: fall back to
		 * the list so the file is not leaked. */
	}
	if (llist_add(&file->f_llist, &delayed_fput_list))
		schedule_delayed_work(&delayed_fput_work, 1);
}

void __fput_sync(struct file *file)
{
	if (atomic_long_dec_and_test(&file->f_count))
		__fput(file);
}

struct file *get_file_rcu(struct file **f)
{
	for (;;) {
		struct file *file = READ_ONCE(*f);

		if (!file)
			return nullptr;
		if (!atomic_long_inc_not_zero(&file->f_count))
			continue;
		if (file == READ_ONCE(*f))
			return file;
		fput(file);
	}
}

struct file *get_file_active(struct file **f)
{
	rcu_read_lock();
	struct file *file = READ_ONCE(*f);
	if (file && !atomic_long_inc_not_zero(&file->f_count))
		file = nullptr;
	if (file && file != READ_ONCE(*f)) {
		rcu_read_unlock();
		fput(file);
		return nullptr;
	}
	rcu_read_unlock();
	return file;
}

} // extern "C"

extern "C" {

/* "file-nr": the three numbers, with the count refreshed first. */
int proc_nr_files(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	files_stat.nr_files = get_nr_files();
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

const struct ctl_table fs_stat_sysctls[] = {
	{
		.procname = "file-nr",
		.data = &files_stat,
		.maxlen = sizeof(files_stat),
		.mode = 0444,
		.proc_handler = proc_nr_files,
	},
	{
		.procname = "file-max",
		.data = &files_stat.max_files,
		.maxlen = sizeof(files_stat.max_files),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
		.extra1 = SYSCTL_LONG_ZERO,
		.extra2 = SYSCTL_LONG_MAX,
	},
	{
		.procname = "nr_open",
		.data = &sysctl_nr_open,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.proc_handler = proc_douintvec_minmax,
		.extra1 = &sysctl_nr_open_min,
		.extra2 = &sysctl_nr_open_max,
	},
};
const size_t fs_stat_sysctls_size = ARRAY_SIZE(fs_stat_sysctls);

void init_fs_stat_sysctls(void)
{
	register_sysctl_sz("fs", fs_stat_sysctls, ARRAY_SIZE(fs_stat_sysctls));
	/* Where the binfmt_misc file system is mounted, when it is. */
	register_sysctl_mount_point("fs/binfmt_misc");
}

} // extern "C"

static int __init fs_stat_sysctls_init(void)
{
	init_fs_stat_sysctls();
	return 0;
}
fs_initcall(fs_stat_sysctls_init);
