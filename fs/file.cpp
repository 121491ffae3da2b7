// Descriptor tables: growth, lowest-free allocation, copying for a new
// task, closing ranges, close-on-exec and the dup family.
//
// Every change of a table (its generation pointer, bitmaps, slots and
// next_fd) happens under file_lock. Lookups read the generation and the
// slots under RCU only, so a grown generation is published before the old
// one is freed after a grace period, and only one task grows a table at a
// time (resize_in_progress; others sleep on resize_wait and re-check).
// Closing loops drop the lock around each close.
//
// Lookups take a reference only from a non-zero f_count and then check
// that the slot and the generation still hold that file: a freed record
// may be reused at once, but only as another file. A task alone on its
// table borrows files without a reference (fdget), as nobody else can
// close them meanwhile.
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fdtable.h>
#include <korvu/find.h>
#include <korvu/fs.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/syscalls.h>

/* The bitmap block is at least one cache line. */
#define FDTABLE_MIN_BITMAP_BYTES 64

/* The largest slot count whose slot array stays below 2 GiB. */
#define FDTABLE_MAX_SLOTS (INT_MAX / sizeof(struct file *))

static struct kmem_cache *files_cachep;

extern "C" {

unsigned int sysctl_nr_open = 1024 * 1024;
unsigned int sysctl_nr_open_min = BITS_PER_LONG;
/* The largest multiple of BITS_PER_LONG that fits an int. */
unsigned int sysctl_nr_open_max = (unsigned int)INT_MAX & ~(BITS_PER_LONG - 1);

struct files_struct init_files = {
	.count = ATOMIC_INIT(1),
	.resize_in_progress = false,
	.resize_wait = __WAIT_QUEUE_HEAD_INITIALIZER(init_files.resize_wait),
	.fdt = &init_files.fdtab,
	.fdtab = {
		.max_fds = NR_OPEN_DEFAULT,
		.fd = &init_files.fd_array[0],
		.close_on_exec = init_files.close_on_exec_init,
		.open_fds = init_files.open_fds_init,
		.full_fds_bits = init_files.full_fds_bits_init,
		.rcu = {},
	},
	.file_lock = __SPIN_LOCK_UNLOCKED(init_files.file_lock),
	.next_fd = 0,
	.close_on_exec_init = {},
	.open_fds_init = {},
	.full_fds_bits_init = {},
	.fd_array = {},
};

} // extern "C"

/* The caller's open-files limit: descriptors from it on are refused. */
static unsigned long nofile_limit(void) { return rlimit(RLIMIT_NOFILE); }

/* Caller holds files->file_lock. */
static struct file *files_lookup_fd_locked(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = files_fdtable(files);

	return fd < fdt->max_fds ? fdt->fd[fd] : nullptr;
}

static void free_fdtable(struct fdtable *fdt)
{
	kvfree(fdt->fd);
	kvfree(fdt->open_fds);
	kfree(fdt);
}

static void free_fdtable_rcu(struct rcu_head *rcu) { free_fdtable(container_of(rcu, struct fdtable, rcu)); }

/* Copies the first count bits of a bitmap (count a multiple of
 * BITS_PER_LONG) and clears the rest up to size bits. */
static void copy_fd_bitmap(unsigned long *dst, const unsigned long *src, unsigned int count, unsigned int size)
{
	unsigned int copy = count / BITS_PER_LONG, total = size / BITS_PER_LONG;

	memcpy(dst, src, copy * sizeof(long));
	memset(dst + copy, 0, (total - copy) * sizeof(long));
}

/* The full-word bits of the first count descriptors, the rest cleared. */
static void copy_full_bits(unsigned long *dst, const unsigned long *src, unsigned int count, unsigned int size)
{
	unsigned int words = count / BITS_PER_LONG, total = size / BITS_PER_LONG;

	bitmap_zero(dst, total);
	bitmap_copy(dst, src, words);
	/* bitmap_copy copies whole longs: clear what lies past the copied
	 * words in the last one. */
	if (words % BITS_PER_LONG)
		dst[words / BITS_PER_LONG] &= BITMAP_LAST_WORD_MASK(words);
}

static void copy_fd_bitmaps(struct fdtable *nfdt, const struct fdtable *ofdt, unsigned int count)
{
	copy_fd_bitmap(nfdt->open_fds, ofdt->open_fds, count, nfdt->max_fds);
	copy_fd_bitmap(nfdt->close_on_exec, ofdt->close_on_exec, count, nfdt->max_fds);
	copy_full_bits(nfdt->full_fds_bits, ofdt->full_fds_bits, count, nfdt->max_fds);
}

static void copy_fdtable(struct fdtable *nfdt, const struct fdtable *ofdt)
{
	unsigned int n = ofdt->max_fds;

	BUG_ON(nfdt->max_fds < n);
	memcpy(nfdt->fd, ofdt->fd, n * sizeof(struct file *));
	memset(nfdt->fd + n, 0, (nfdt->max_fds - n) * sizeof(struct file *));
	copy_fd_bitmaps(nfdt, ofdt, n);
}

static void __set_open_fd(unsigned int fd, struct fdtable *fdt)
{
	__set_bit(fd, fdt->open_fds);
	fd /= BITS_PER_LONG;
	if (!~fdt->open_fds[fd])
		__set_bit(fd, fdt->full_fds_bits);
}

static void __clear_open_fd(unsigned int fd, struct fdtable *fdt)
{
	__clear_bit(fd, fdt->open_fds);
	__clear_bit(fd / BITS_PER_LONG, fdt->full_fds_bits);
}

static void __set_close_on_exec(unsigned int fd, struct fdtable *fdt, bool set)
{
	if (set)
		__set_bit(fd, fdt->close_on_exec);
	else if (test_bit(fd, fdt->close_on_exec))
		__clear_bit(fd, fdt->close_on_exec);
}

static void __put_unused_fd(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = files_fdtable(files);

	__clear_open_fd(fd, fdt);
	if (fd < files->next_fd)
		files->next_fd = fd;
}

/* A reference for a new slot: a file found at zero references is already
 * being freed. */
static void get_file_for_slot(struct file *file)
{
	if (atomic_long_fetch_add(1, &file->f_count) == 0)
		panic("struct file::f_count incremented from zero; use-after-free condition present!\n");
}

extern "C" {

void files_cache_init(void)
{
	if (!files_cachep)
		files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), 0,
						 SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

struct fdtable *alloc_fdtable(unsigned int slots_wanted)
{
	struct fdtable *fdt;
	unsigned long nr = slots_wanted <= 1 ? 1 : 1UL << fls_long(slots_wanted - 1UL);
	size_t bits_bytes;
	char *data;

	if (nr > sysctl_nr_open) {
		nr = sysctl_nr_open & ~(BITS_PER_LONG - 1);
		if (nr < slots_wanted)
			return (struct fdtable *)ERR_PTR(-EMFILE);
	}
	if (nr > FDTABLE_MAX_SLOTS)
		return (struct fdtable *)ERR_PTR(-EMFILE);

	fdt = (struct fdtable *)kmalloc(sizeof(*fdt), GFP_KERNEL_ACCOUNT);
	if (!fdt)
		goto out;
	fdt->max_fds = (u32)nr;
	fdt->fd = (struct file **)kvmalloc_array(nr, sizeof(struct file *), GFP_KERNEL_ACCOUNT);
	if (!fdt->fd)
		goto out_fdt;
	/* Open bits, close-on-exec bits, then the full-word bits. */
	bits_bytes = 2 * nr / BITS_PER_BYTE +
		     BITS_TO_LONGS(DIV_ROUND_UP(nr, BITS_PER_LONG)) * sizeof(long);
	data = (char *)kvmalloc(max_t(size_t, bits_bytes, FDTABLE_MIN_BITMAP_BYTES), GFP_KERNEL_ACCOUNT);
	if (!data)
		goto out_arr;
	fdt->open_fds = (unsigned long *)data;
	data += nr / BITS_PER_BYTE;
	fdt->close_on_exec = (unsigned long *)data;
	data += nr / BITS_PER_BYTE;
	fdt->full_fds_bits = (unsigned long *)data;
	return fdt;

out_arr:
	kvfree(fdt->fd);
out_fdt:
	kfree(fdt);
out:
	return (struct fdtable *)ERR_PTR(-ENOMEM);
}

/* Caller holds files->file_lock; it may be dropped and retaken. */
int expand_files(struct files_struct *files, unsigned int nr)
{
	struct fdtable *fdt, *new_fdt;
	int expanded = 0;

repeat:
	fdt = files_fdtable(files);
	if (nr < fdt->max_fds)
		return expanded;
	if (nr >= sysctl_nr_open)
		return -EMFILE;
	if (unlikely(files->resize_in_progress)) {
		spin_unlock(&files->file_lock);
		expanded = 1;
		wait_event(files->resize_wait, !READ_ONCE(files->resize_in_progress));
		spin_lock(&files->file_lock);
		goto repeat;
	}

	files->resize_in_progress = true;
	spin_unlock(&files->file_lock);
	new_fdt = alloc_fdtable(nr + 1);
	/* A lockless installer on the old generation must be done, or see
	 * resize_in_progress and take the lock, before the copy. */
	if (atomic_read(&files->count) > 1)
		synchronize_rcu();
	spin_lock(&files->file_lock);
	if (IS_ERR(new_fdt)) {
		files->resize_in_progress = false;
		wake_up_all(&files->resize_wait);
		return PTR_ERR(new_fdt);
	}
	BUG_ON(nr < fdt->max_fds);
	copy_fdtable(new_fdt, fdt);
	rcu_assign_pointer(files->fdt, new_fdt);
	if (fdt != &files->fdtab)
		call_rcu(&fdt->rcu, free_fdtable_rcu);
	files->resize_in_progress = false;
	wake_up_all(&files->resize_wait);
	return 1;
}

static int alloc_fd_in(struct files_struct *files, unsigned int start, unsigned int end, unsigned int flags)
{
	struct fdtable *fdt;
	unsigned int fd;
	int error;

	spin_lock(&files->file_lock);
repeat:
	fdt = files_fdtable(files);
	fd = max(start, files->next_fd);
	if (fd < fdt->max_fds) {
		unsigned int maxword = fdt->max_fds / BITS_PER_LONG;
		unsigned int word = find_next_zero_bit(fdt->full_fds_bits, maxword, fd / BITS_PER_LONG);

		if (word >= maxword) {
			fd = fdt->max_fds;
		} else {
			fd = max(fd, word * (unsigned int)BITS_PER_LONG);
			fd = find_next_zero_bit(fdt->open_fds, fdt->max_fds, fd);
		}
	}
	error = -EMFILE;
	if (fd >= end)
		goto out;
	error = expand_files(files, fd);
	if (error < 0)
		goto out;
	if (error)
		goto repeat;

	if (start <= files->next_fd)
		files->next_fd = fd + 1;
	__set_open_fd(fd, fdt);
	__set_close_on_exec(fd, fdt, flags & OF_CLOEXEC);
	error = (int)fd;
	if (unlikely(fdt->fd[fd])) {
		pr_warn("alloc_fd: slot %d not NULL!\n", fd);
		rcu_assign_pointer(fdt->fd[fd], nullptr);
	}
out:
	spin_unlock(&files->file_lock);
	return error;
}

int alloc_fd(unsigned int start, unsigned int end, unsigned int flags)
{
	return alloc_fd_in(current->files, start, end, flags);
}

int __get_unused_fd_flags(unsigned int flags, unsigned long nofile)
{
	return alloc_fd(0, (unsigned int)min_t(unsigned long, nofile, UINT_MAX), flags);
}

int get_unused_fd_flags(unsigned int flags) { return __get_unused_fd_flags(flags, nofile_limit()); }

void put_unused_fd(unsigned int fd)
{
	struct files_struct *files = current->files;

	spin_lock(&files->file_lock);
	__put_unused_fd(files, fd);
	spin_unlock(&files->file_lock);
}

void fd_install(unsigned int fd, struct file *file)
{
	struct files_struct *files = current->files;
	struct fdtable *fdt;

	/* A backing file is never the file a user holds. */
	if (WARN_ON_ONCE(file->f_mode & FM_BACKING))
		return;

	/* While a grower copies the slots, install under the lock so the
	 * file lands in the generation that stays. */
	rcu_read_lock();
	if (unlikely(READ_ONCE(files->resize_in_progress))) {
		rcu_read_unlock();
		spin_lock(&files->file_lock);
		fdt = files_fdtable(files);
		BUG_ON(fdt->fd[fd] != nullptr);
		rcu_assign_pointer(fdt->fd[fd], file);
		spin_unlock(&files->file_lock);
		return;
	}
	/* Pairs with the barrier of a grower publishing its generation. */
	smp_rmb();
	fdt = files_fdtable(files);
	BUG_ON(fdt->fd[fd] != nullptr);
	rcu_assign_pointer(fdt->fd[fd], file);
	rcu_read_unlock();
}

/* One past the highest open descriptor, rounded up to a whole word (at
 * least one); open descriptors of a hole that reaches the end are left
 * out. Caller holds the table's lock. */
unsigned int sane_fdtable_size(struct fdtable *fdt, struct fd_range *punch_hole)
{
	unsigned int last = find_last_bit(fdt->open_fds, fdt->max_fds);

	if (last == fdt->max_fds)
		return NR_OPEN_DEFAULT;
	if (punch_hole && punch_hole->to >= last && punch_hole->from <= last) {
		last = find_last_bit(fdt->open_fds, punch_hole->from);
		if (last == punch_hole->from)
			return NR_OPEN_DEFAULT;
	}
	return ALIGN(last + 1, BITS_PER_LONG);
}

struct files_struct *dup_fd(struct files_struct *oldf, struct fd_range *punch_hole)
{
	struct files_struct *newf;
	struct fdtable *old_fdt, *new_fdt;
	struct file **old_fds, **new_fds;
	unsigned int open_files, i;

	newf = (struct files_struct *)kmem_cache_alloc(files_cachep, GFP_KERNEL);
	if (!newf)
		return (struct files_struct *)ERR_PTR(-ENOMEM);
	atomic_set(&newf->count, 1);
	spin_lock_init(&newf->file_lock);
	newf->resize_in_progress = false;
	init_waitqueue_head(&newf->resize_wait);
	newf->next_fd = 0;
	new_fdt = &newf->fdtab;
	new_fdt->max_fds = NR_OPEN_DEFAULT;
	new_fdt->close_on_exec = newf->close_on_exec_init;
	new_fdt->open_fds = newf->open_fds_init;
	new_fdt->full_fds_bits = newf->full_fds_bits_init;
	new_fdt->fd = &newf->fd_array[0];

	spin_lock(&oldf->file_lock);
	old_fdt = files_fdtable(oldf);
	open_files = sane_fdtable_size(old_fdt, punch_hole);

	/* The old table may grow while the lock is dropped to allocate. */
	while (unlikely(open_files > new_fdt->max_fds)) {
		spin_unlock(&oldf->file_lock);
		if (new_fdt != &newf->fdtab)
			free_fdtable(new_fdt);
		new_fdt = alloc_fdtable(open_files);
		if (IS_ERR(new_fdt)) {
			kmem_cache_free(files_cachep, newf);
			return (struct files_struct *)new_fdt;
		}
		spin_lock(&oldf->file_lock);
		old_fdt = files_fdtable(oldf);
		open_files = sane_fdtable_size(old_fdt, punch_hole);
	}

	copy_fd_bitmaps(new_fdt, old_fdt, open_files);
	old_fds = old_fdt->fd;
	new_fds = new_fdt->fd;
	for (i = 0; i < open_files; i++) {
		struct file *f = old_fds[i];

		if (f)
			get_file_for_slot(f);
		else if (test_bit(i, new_fdt->open_fds))
			/* Reserved by a sibling but not installed: free here.
			 * (A free slot's word is not full: nothing to clear.) */
			__clear_open_fd(i, new_fdt);
		new_fds[i] = f;
	}
	spin_unlock(&oldf->file_lock);
	memset(new_fds + open_files, 0, (new_fdt->max_fds - open_files) * sizeof(struct file *));
	rcu_assign_pointer(newf->fdt, new_fdt);
	return newf;
}

static void close_files(struct files_struct *files)
{
	/* Nobody else uses the table any more: no lock is needed. */
	struct fdtable *fdt = rcu_dereference_raw(files->fdt);

	for (unsigned int i = 0; i < fdt->max_fds; i++) {
		struct file *file = fdt->fd[i];

		if (file) {
			fdt->fd[i] = nullptr;
			filp_close(file, files);
			cond_resched();
		}
	}
}

void put_files_struct(struct files_struct *files)
{
	if (atomic_dec_and_test(&files->count)) {
		struct fdtable *fdt = files_fdtable(files);

		WARN_ON(files == &init_files);
		close_files(files);
		if (fdt != &files->fdtab)
			free_fdtable(fdt);
		kmem_cache_free(files_cachep, files);
	}
}

void exit_files(struct task_struct *tsk)
{
	struct files_struct *files = tsk->files;

	if (files) {
		task_lock(tsk);
		tsk->files = nullptr;
		task_unlock(tsk);
		put_files_struct(files);
	}
}

/* Caller holds files->file_lock. */
struct file *file_close_fd_locked(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = files_fdtable(files);
	struct file *file;

	if (fd >= fdt->max_fds)
		return nullptr;
	file = fdt->fd[fd];
	if (file) {
		rcu_assign_pointer(fdt->fd[fd], nullptr);
		__put_unused_fd(files, fd);
	}
	return file;
}

struct file *file_close_fd(unsigned int fd)
{
	struct files_struct *files = current->files;
	struct file *file;

	spin_lock(&files->file_lock);
	file = file_close_fd_locked(files, fd);
	spin_unlock(&files->file_lock);
	return file;
}

int close_fd(unsigned int fd)
{
	struct file *file = file_close_fd(fd);

	if (!file)
		return -EBADF;
	return filp_close(file, current->files);
}

int __close_range(unsigned int fd, unsigned int max_fd, unsigned int flags)
{
	struct task_struct *me = current;
	struct files_struct *cur_fds = me->files, *old_fds = nullptr;

	if (flags & ~(CR_UNSHARE | CR_CLOEXEC))
		return -EINVAL;
	if (fd > max_fd)
		return -EINVAL;

	if ((flags & CR_UNSHARE) && atomic_read(&cur_fds->count) > 1) {
		struct fd_range range = {fd, max_fd}, *punch_hole = &range;

		/* Close-on-exec marks every descriptor: copy them all. */
		if (flags & CR_CLOEXEC)
			punch_hole = nullptr;
		struct files_struct *fds = dup_fd(cur_fds, punch_hole);

		if (IS_ERR(fds))
			return PTR_ERR(fds);
		old_fds = cur_fds;
		cur_fds = fds;
	}

	spin_lock(&cur_fds->file_lock);
	{
		struct fdtable *fdt = files_fdtable(cur_fds);

		if (max_fd >= fdt->max_fds)
			max_fd = fdt->max_fds - 1;
	}
	if (flags & CR_CLOEXEC) {
		struct fdtable *fdt = files_fdtable(cur_fds);

		if (fd <= max_fd)
			bitmap_set(fdt->close_on_exec, fd, max_fd - fd + 1);
	} else {
		for (; fd <= max_fd; fd++) {
			struct file *file = file_close_fd_locked(cur_fds, fd);

			if (file) {
				spin_unlock(&cur_fds->file_lock);
				filp_close(file, cur_fds);
				cond_resched();
				spin_lock(&cur_fds->file_lock);
			} else if (need_resched()) {
				spin_unlock(&cur_fds->file_lock);
				cond_resched();
				spin_lock(&cur_fds->file_lock);
			}
		}
	}
	spin_unlock(&cur_fds->file_lock);

	if (old_fds) {
		task_lock(me);
		me->files = cur_fds;
		task_unlock(me);
		put_files_struct(old_fds);
	}
	return 0;
}

void do_close_on_exec(struct files_struct *files)
{
	unsigned int i;
	struct fdtable *fdt;

	spin_lock(&files->file_lock);
	for (i = 0;; i++) {
		unsigned long set;
		unsigned int fd = i * BITS_PER_LONG;

		fdt = files_fdtable(files);
		if (fd >= fdt->max_fds)
			break;
		set = fdt->close_on_exec[i];
		if (!set)
			continue;
		fdt->close_on_exec[i] = 0;
		for (; set; fd++, set >>= 1) {
			struct file *file;

			if (!(set & 1))
				continue;
			file = fdt->fd[fd];
			if (!file)
				continue;
			rcu_assign_pointer(fdt->fd[fd], nullptr);
			__put_unused_fd(files, fd);
			spin_unlock(&files->file_lock);
			filp_close(file, files);
			cond_resched();
			spin_lock(&files->file_lock);
			/* The table may have grown meanwhile. */
			fdt = files_fdtable(files);
		}
	}
	spin_unlock(&files->file_lock);
}

/* Caller holds files->file_lock; released here. */
int do_dup2(struct files_struct *files, struct file *file, unsigned int fd, unsigned int flags)
{
	struct fdtable *fdt = files_fdtable(files);
	struct file *tofree;

	/* A speculated index beyond the table is pinned at slot 0. */
	fd &= (unsigned int)(0 - (unsigned int)(fd < fdt->max_fds));
	tofree = fdt->fd[fd];
	if (!tofree && fd_is_open(fd, fdt)) {
		spin_unlock(&files->file_lock);
		return -EBUSY;
	}
	get_file_for_slot(file);
	rcu_assign_pointer(fdt->fd[fd], file);
	__set_open_fd(fd, fdt);
	__set_close_on_exec(fd, fdt, flags & OF_CLOEXEC);
	spin_unlock(&files->file_lock);
	if (tofree)
		filp_close(tofree, files);
	return (int)fd;
}

} // extern "C"

/* The slot of fd, or NULL when fd is out of range. The index is masked
 * without a branch, so a mispredicted bounds check cannot read beyond the
 * table either. */
static inline struct file *fdt_slot(struct fdtable *fdt, unsigned int fd)
{
	unsigned long mask = 0UL - (unsigned long)(fd < fdt->max_fds);

	barrier();
	return (struct file *)((unsigned long)rcu_dereference_raw(fdt->fd[fd & (unsigned int)mask]) & mask);
}

/* The lock-free lookup: a reference on the file in fd, or NULL; a file
 * whose f_mode has a bit of mask counts as absent. Caller is in an RCU
 * read section. */
static struct file *__fget_files_rcu(struct files_struct *files, unsigned int fd, fmode_t mask)
{
	for (;;) {
		struct fdtable *fdt = rcu_dereference_raw(files->fdt);
		struct file *file = fdt_slot(fdt, fd);

		if (!file)
			return nullptr;
		/* A zero count is a file being freed; its slot is changing. */
		if (unlikely(!atomic_long_inc_not_zero(&file->f_count)))
			continue;
		/* The record may have been freed and reused between the load
		 * and the increment: only a slot still holding it, in a table
		 * still current, proves the reference is on the right file. */
		if (unlikely(file != fdt_slot(fdt, fd)) || unlikely(fdt != rcu_dereference_raw(files->fdt))) {
			fput(file);
			continue;
		}
		if (unlikely(file->f_mode & mask)) {
			fput(file);
			return nullptr;
		}
		return file;
	}
}

static struct file *__fget_files(struct files_struct *files, unsigned int fd, fmode_t mask)
{
	struct file *file;

	rcu_read_lock();
	file = __fget_files_rcu(files, fd, mask);
	rcu_read_unlock();
	return file;
}

/* Borrows the file when no other task can close it meanwhile. */
static struct fd __fget_light(unsigned int fd, fmode_t mask)
{
	struct files_struct *files = current->files;

	/* Pairs with the decrement of a task leaving the table. */
	if (likely(atomic_read_acquire(&files->count) == 1)) {
		struct file *file = fdt_slot(files_fdtable(files), fd);

		if (!file || unlikely(file->f_mode & mask))
			return EMPTY_FD;
		return BORROWED_FD(file);
	}
	struct file *file = __fget_files(files, fd, mask);
	return file ? CLONED_FD(file) : EMPTY_FD;
}

extern "C" {

struct file *fget(unsigned int fd) { return __fget_files(current->files, fd, FM_PATH); }

struct file *fget_raw(unsigned int fd) { return __fget_files(current->files, fd, 0); }

struct file *fget_task(struct task_struct *task, unsigned int fd)
{
	struct file *file;

	rcu_read_lock();
	file = task_lookup_fdget_rcu(task, fd);
	rcu_read_unlock();
	return file;
}

struct file *lookup_fdget_rcu(unsigned int fd) { return __fget_files_rcu(current->files, fd, 0); }

struct file *task_lookup_fdget_rcu(struct task_struct *task, unsigned int fd)
{
	struct file *file = nullptr;

	task_lock(task);
	if (task->files)
		file = __fget_files_rcu(task->files, fd, 0);
	task_unlock(task);
	return file;
}

struct file *task_lookup_next_fdget_rcu(struct task_struct *task, unsigned int *ret_fd)
{
	unsigned int fd = *ret_fd;
	struct file *file = nullptr;

	task_lock(task);
	struct files_struct *files = task->files;
	if (files) {
		for (;;) {
			struct fdtable *fdt = rcu_dereference_raw(files->fdt);

			if (fd >= fdt->max_fds)
				break;
			fd = (unsigned int)find_next_bit(fdt->open_fds, fdt->max_fds, fd);
			if (fd >= fdt->max_fds) {
				*ret_fd = fdt->max_fds;
				break;
			}
			file = __fget_files_rcu(files, fd, 0);
			if (file) {
				*ret_fd = fd;
				break;
			}
			/* Reserved but not installed, or closed meanwhile. */
			fd++;
		}
	}
	task_unlock(task);
	return file;
}

struct fd fdget(unsigned int fd) { return __fget_light(fd, FM_PATH); }

struct fd fdget_raw(unsigned int fd) { return __fget_light(fd, 0); }

/* Directories whose readers share a position need it locked even when the
 * file is not shared: their iteration moves it. */
static bool file_needs_f_pos_lock(struct file *file)
{
	if (!(file->f_mode & FM_ATOMIC_POS))
		return false;
	if (file_count(file) > 1)
		return true;
	return S_ISDIR(file_inode(file)->i_mode) && file->f_op->iterate_shared;
}

struct fd fdget_pos(unsigned int fd)
{
	struct fd f = fdget(fd);
	struct file *file = fd_file(f);

	if (file && file_needs_f_pos_lock(file)) {
		f.word |= FDPUT_POS_UNLOCK;
		mutex_lock(&file->f_pos_lock);
	}
	return f;
}

void __f_unlock_pos(struct file *f) { mutex_unlock(&f->f_pos_lock); }

int replace_fd(unsigned int fd, struct file *file, unsigned int flags)
{
	struct files_struct *files = current->files;
	int err;

	if (!file) {
		spin_lock(&files->file_lock);
		file = file_close_fd_locked(files, fd);
		spin_unlock(&files->file_lock);
		if (!file)
			return -EBADF;
		return filp_close(file, files);
	}

	if (fd >= nofile_limit())
		return -EBADF;

	spin_lock(&files->file_lock);
	err = expand_files(files, fd);
	if (unlikely(err < 0)) {
		spin_unlock(&files->file_lock);
		return err;
	}
	err = do_dup2(files, file, fd, flags);
	return err < 0 ? err : 0;
}

int receive_fd(struct file *file, int __user *ufd, unsigned int o_flags)
{
	int error = security_file_receive(file);

	if (error)
		return error;
	int new_fd = get_unused_fd_flags(o_flags);

	if (new_fd < 0)
		return new_fd;
	if (ufd) {
		error = put_user(new_fd, ufd);

		if (error) {
			put_unused_fd((unsigned int)new_fd);
			return error;
		}
	}
	fd_install((unsigned int)new_fd, get_file(file));
	return new_fd;
}

int receive_fd_replace(int new_fd, struct file *file, unsigned int o_flags)
{
	int error = security_file_receive(file);

	if (error)
		return error;
	error = replace_fd((unsigned int)new_fd, file, o_flags);

	return error ? error : new_fd;
}

void set_close_on_exec(unsigned int fd, int flag)
{
	struct files_struct *files = current->files;

	spin_lock(&files->file_lock);
	__set_close_on_exec(fd, files_fdtable(files), flag);
	spin_unlock(&files->file_lock);
}

bool get_close_on_exec(unsigned int fd)
{
	bool res;

	rcu_read_lock();
	res = close_on_exec(fd, files_fdtable(current->files));
	rcu_read_unlock();
	return res;
}

int iterate_fd(struct files_struct *files, unsigned int n,
	       int (*f)(const void *, struct file *, unsigned int), const void *p)
{
	int res = 0;

	if (!files)
		return 0;
	spin_lock(&files->file_lock);
	for (struct fdtable *fdt = files_fdtable(files); n < fdt->max_fds; n++) {
		struct file *file = rcu_dereference_raw(fdt->fd[n]);

		if (!file)
			continue;
		res = f(p, file, n);
		if (res)
			break;
	}
	spin_unlock(&files->file_lock);
	return res;
}

int ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags)
{
	struct files_struct *files = current->files;
	struct file *file;
	int err = -EBADF;

	if ((flags & ~OF_CLOEXEC) != 0)
		return -EINVAL;
	if (unlikely(oldfd == newfd))
		return -EINVAL;
	if (newfd >= nofile_limit())
		return -EBADF;

	spin_lock(&files->file_lock);
	err = expand_files(files, newfd);
	file = files_lookup_fd_locked(files, oldfd);
	if (unlikely(!file))
		goto Ebadf;
	if (unlikely(err < 0)) {
		if (err == -EMFILE)
			goto Ebadf;
		goto out_unlock;
	}
	return do_dup2(files, file, newfd, (unsigned int)flags);

Ebadf:
	err = -EBADF;
out_unlock:
	spin_unlock(&files->file_lock);
	return err;
}

long ksys_dup2(unsigned int oldfd, unsigned int newfd)
{
	if (unlikely(newfd == oldfd)) {
		struct file *f = fget_raw(oldfd);

		if (!f)
			return -EBADF;
		fput(f);
		return oldfd;
	}
	return ksys_dup3(oldfd, newfd, 0);
}

long ksys_dup(unsigned int fildes)
{
	struct file *file = fget_raw(fildes);
	int ret;

	if (!file)
		return -EBADF;
	ret = get_unused_fd_flags(0);
	if (ret >= 0)
		fd_install((unsigned int)ret, file);
	else
		fput(file);
	return ret;
}

int f_dupfd(unsigned int from, struct file *file, unsigned int flags)
{
	unsigned long nofile = nofile_limit();
	int err;

	if (from >= nofile)
		return -EINVAL;
	err = alloc_fd(from, (unsigned int)nofile, flags);
	if (err >= 0) {
		get_file(file);
		fd_install((unsigned int)err, file);
	}
	return err;
}

} // extern "C"

/* ---- system-call entries ---- */

SYSCALL_WRAP1(dup, ksys_dup, unsigned int, fildes)
SYSCALL_WRAP2(dup2, ksys_dup2, unsigned int, oldfd, unsigned int, newfd)
SYSCALL_WRAP3(dup3, ksys_dup3, unsigned int, oldfd, unsigned int, newfd, int, flags)
SYSCALL_WRAP1(close, close_fd, unsigned int, fd)
SYSCALL_WRAP3(close_range, __close_range, unsigned int, fd, unsigned int, max_fd, unsigned int, flags)
