// memfd: anonymous, unlinked memory files on the internal tmpfs mount,
// which a program can size, map, pass on and seal, so that the receiver
// can rely on the contents or the size not changing; and the execute
// policy of vm.memfd_noexec.
//
// Seal changes run under the inode lock, which every write, truncation
// and preallocation also holds, so a seal takes effect for all of them at
// once. The write seal also denies new writable shared mappings, an
// atomic change of the mapping's writer count: a racing writable mmap
// either fails afterwards or makes the seal fail with -EBUSY.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/hugetlb.h>
#include <korvu/hugetlb_inode.h>
#include <korvu/memfd.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/pid_namespace.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/sched.h>
#include <korvu/shmem_fs.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/swap.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <korvu/xarray.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/memfd.h>

#define MFD_NAME_PREFIX "memfd:"
#define MFD_NAME_PREFIX_LEN (sizeof(MFD_NAME_PREFIX) - 1)
/* The name's length with its terminating zero, at most. */
#define MFD_NAME_MAX_LEN 250

constexpr unsigned int MFD_ALL_FLAGS = MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_HUGETLB | MFD_NOEXEC_SEAL | MFD_EXEC;
constexpr unsigned int F_ALL_SEALS =
	F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE | F_SEAL_EXEC;
/* Pinned folios still counted in the last of these scans fail a seal. */
constexpr int LAST_SCAN = 4;
/* How often the page-cache lock is let go during a walk. */
constexpr unsigned int XA_CHECK_BATCH = 4096;

static_assert(MFD_ALL_FLAGS == 0x1f && F_ALL_SEALS == 0x3f);

/* Someone holds references that mappings do not explain: direct I/O, a
 * pinned buffer. */
static bool memfd_folio_pinned(struct folio *folio)
{
	return folio_ref_count(folio) - folio_mapcount(folio) != (int)folio_nr_pages(folio);
}

static void memfd_tag_pins(struct xa_state *xas)
{
	unsigned int tagged = 0;
	void *entry;

	lru_add_drain();
	xas_lock_irq(xas);
	xas_for_each(xas, entry, ULONG_MAX) {
		if (!xa_is_value(entry) && memfd_folio_pinned((struct folio *)entry))
			xas_set_mark(xas, PAGECACHE_MARK_TOWRITE);
		if (++tagged % XA_CHECK_BATCH)
			continue;
		xas_pause(xas);
		xas_unlock_irq(xas);
		cond_resched();
		xas_lock_irq(xas);
	}
	xas_unlock_irq(xas);
}

/* Waits for pinned folios to be let go; the to-write mark, which tmpfs
 * never uses otherwise, tracks them. */
static int memfd_wait_for_pins(struct address_space *mapping)
{
	XA_STATE(xas, &mapping->i_pages, 0);
	int error = 0;

	memfd_tag_pins(&xas);

	for (int scan = 0; scan <= LAST_SCAN; scan++) {
		unsigned int tagged = 0;
		void *entry;

		if (!xa_marked(&mapping->i_pages, PAGECACHE_MARK_TOWRITE))
			break;
		if (!scan) {
			lru_add_drain_all();
		} else {
			set_current_state(TASK_KILLABLE);
			schedule_timeout((250 << scan) / 200);
			/* A fatal signal makes this scan the last. */
			if (fatal_signal_pending(current))
				scan = LAST_SCAN;
		}

		xas_set(&xas, 0);
		xas_lock_irq(&xas);
		xas_for_each_marked(&xas, entry, ULONG_MAX, PAGECACHE_MARK_TOWRITE) {
			bool clear = true;

			if (!xa_is_value(entry) && memfd_folio_pinned((struct folio *)entry)) {
				/* The last scan clears every mark and fails if
				 * any folio is still pinned. */
				if (scan == LAST_SCAN)
					error = -EBUSY;
				else
					clear = false;
			}
			if (clear)
				xas_clear_mark(&xas, PAGECACHE_MARK_TOWRITE);
			if (++tagged % XA_CHECK_BATCH)
				continue;
			xas_pause(&xas);
			xas_unlock_irq(&xas);
			cond_resched();
			xas_lock_irq(&xas);
		}
		xas_unlock_irq(&xas);
	}
	return error;
}

/* The seal word of a file that has one (tmpfs), else NULL. */
static unsigned int *memfd_file_seals_ptr(struct file *file)
{
	if (shmem_mapping(file->f_mapping))
		return &SHMEM_I(file_inode(file))->seals;
	if (is_file_hugepages(file))
		return &HUGETLBFS_I(file_inode(file))->seals;
	return nullptr;
}

/* Denies new writable shared mappings; -EBUSY while one exists. */
static int mapping_deny_writable(struct address_space *mapping)
{
	int zero = 0;

	return atomic_try_cmpxchg(&mapping->i_mmap_writable, &zero, -1) ? 0 : -EBUSY;
}

static void mapping_allow_writable(struct address_space *mapping) { atomic_inc(&mapping->i_mmap_writable); }

static int memfd_add_seals(struct file *file, unsigned int seals)
{
	struct inode *inode = file_inode(file);
	unsigned int *file_seals;
	int error;

	/* Sealing restricts every user: only a writer may. */
	if (!(file->f_mode & FM_WRITE))
		return -EPERM;
	if (seals & ~F_ALL_SEALS)
		return -EINVAL;

	inode_lock(inode);
	file_seals = memfd_file_seals_ptr(file);
	if (!file_seals) {
		error = -EINVAL;
		goto unlock;
	}
	if (*file_seals & F_SEAL_SEAL) {
		error = -EPERM;
		goto unlock;
	}
	/* An executable file sealed against exec is made immutable too. */
	if ((seals & F_SEAL_EXEC) && (inode->i_mode & 0111))
		seals |= F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE;

	if ((seals & F_SEAL_WRITE) && !(*file_seals & F_SEAL_WRITE)) {
		error = mapping_deny_writable(file->f_mapping);
		if (error)
			goto unlock;
		error = memfd_wait_for_pins(file->f_mapping);
		if (error) {
			mapping_allow_writable(file->f_mapping);
			goto unlock;
		}
	}
	*file_seals |= seals;
	error = 0;
unlock:
	inode_unlock(inode);
	return error;
}

static int memfd_get_seals(struct file *file)
{
	unsigned int *seals = memfd_file_seals_ptr(file);

	return seals ? (int)READ_ONCE(*seals) : -EINVAL;
}

extern "C" {

long memfd_fcntl(struct file *file, unsigned int cmd, unsigned int arg)
{
	switch (cmd) {
	case F_ADD_SEALS:
		return memfd_add_seals(file, arg);
	case F_GET_SEALS:
		return memfd_get_seals(file);
	default:
		return -EINVAL;
	}
}

int memfd_check_seals_mmap(struct file *file, unsigned long *vm_flags_ptr)
{
	unsigned int *seals_ptr = memfd_file_seals_ptr(file);
	unsigned int seals = seals_ptr ? READ_ONCE(*seals_ptr) : 0;

	if (!(seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)))
		return 0;
	if (!(*vm_flags_ptr & VM_SHARED))
		return 0;
	if (*vm_flags_ptr & VM_WRITE)
		return -EPERM;
	/* Read-only and shared: it may never become writable. */
	*vm_flags_ptr &= ~VM_MAYWRITE;
	return 0;
}

struct folio *memfd_alloc_folio(struct file *memfd, pgoff_t idx)
{
	/* Until hugetlb memfd filling: a hole of a huge-page memory file
	 * gets no page (taking a reserved huge page, which the file does not
	 * hold of its own, zeroing it and adding it under the index's fault
	 * mutex are still to come); tmpfs's filling would treat the
	 * hugetlbfs inode as its own. */
	if (is_file_hugepages(memfd))
		return (struct folio *)ERR_PTR(-ENOMEM);
	return shmem_read_folio_gfp(memfd->f_mapping, idx, mapping_gfp_mask(memfd->f_mapping));
}

} // extern "C"

/* The execute policy's name in the message a refusal prints. */
static int check_sysctl_memfd_noexec(unsigned int *flags)
{
	int sysctl = pidns_memfd_noexec_scope(task_active_pid_ns(current));
	static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

	if (!(*flags & (MFD_EXEC | MFD_NOEXEC_SEAL)))
		*flags |= sysctl >= MEMFD_NOEXEC_SCOPE_NOEXEC_SEAL ? MFD_NOEXEC_SEAL : MFD_EXEC;
	if (!(*flags & MFD_NOEXEC_SEAL) && sysctl >= MEMFD_NOEXEC_SCOPE_NOEXEC_ENFORCED) {
		if (__ratelimit(&rs))
			pr_err("%s[%d]: memfd_create() requires MFD_NOEXEC_SEAL with vm.memfd_noexec=%d\n", current->comm,
			       task_pid_nr(current), sysctl);
		return -EACCES;
	}
	return 0;
}

/* "memfd:" and the user's name, whose length with its zero is below
 * MFD_NAME_MAX_LEN. */
static char *alloc_name(const char __user *uname)
{
	long len = strnlen_user(uname, MFD_NAME_MAX_LEN);
	char *name;

	if (len <= 0)
		return (char *)ERR_PTR(-EFAULT);
	if (len > MFD_NAME_MAX_LEN)
		return (char *)ERR_PTR(-EINVAL);
	name = (char *)kmalloc(MFD_NAME_PREFIX_LEN + (size_t)len, GFP_KERNEL);
	if (!name)
		return (char *)ERR_PTR(-ENOMEM);
	memcpy(name, MFD_NAME_PREFIX, MFD_NAME_PREFIX_LEN);
	/* The string may change meanwhile: the copy must end where it did. */
	if (copy_from_user(name + MFD_NAME_PREFIX_LEN, uname, (size_t)len) ||
	    name[MFD_NAME_PREFIX_LEN + len - 1]) {
		kfree(name);
		return (char *)ERR_PTR(-EFAULT);
	}
	return name;
}

static struct file *alloc_file(const char *name, unsigned int flags)
{
	unsigned int *file_seals;
	struct file *file;

	if (flags & MFD_HUGETLB)
		file = hugetlb_file_setup(name, 0, VM_NORESERVE, HUGETLB_ANONHUGE_INODE,
					  (int)((flags >> MFD_HUGE_SHIFT) & MFD_HUGE_MASK));
	else
		file = shmem_file_setup(name, 0, VM_NORESERVE);
	if (IS_ERR(file))
		return file;
	file->f_mode |= FM_LSEEK | FM_PREAD | FM_PWRITE;
	file->f_flags |= O_LARGEFILE;

	if (flags & MFD_NOEXEC_SEAL) {
		struct inode *inode = file_inode(file);

		inode->i_mode &= ~0111;
		file_seals = memfd_file_seals_ptr(file);
		if (file_seals) {
			*file_seals &= ~F_SEAL_SEAL;
			*file_seals |= F_SEAL_EXEC;
		}
	} else if (flags & MFD_ALLOW_SEALING) {
		file_seals = memfd_file_seals_ptr(file);
		if (file_seals)
			*file_seals &= ~F_SEAL_SEAL;
	}
	return file;
}

static long do_memfd_create(const char __user *uname, unsigned int flags)
{
	struct file *file;
	char *name;
	int fd, error;

	if (!(flags & MFD_HUGETLB)) {
		if (flags & ~MFD_ALL_FLAGS)
			return -EINVAL;
	} else if (flags & ~(MFD_ALL_FLAGS | (MFD_HUGE_MASK << MFD_HUGE_SHIFT))) {
		return -EINVAL;
	}
	if ((flags & MFD_EXEC) && (flags & MFD_NOEXEC_SEAL))
		return -EINVAL;
	error = check_sysctl_memfd_noexec(&flags);
	if (error < 0)
		return error;

	name = alloc_name(uname);
	if (IS_ERR(name))
		return PTR_ERR(name);
	fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
	if (fd < 0) {
		error = fd;
		goto err_free_name;
	}
	file = alloc_file(name, flags);
	if (IS_ERR(file)) {
		error = (int)PTR_ERR(file);
		goto err_free_fd;
	}
	fd_install((unsigned int)fd, file);
	kfree(name);
	return fd;

err_free_fd:
	put_unused_fd((unsigned int)fd);
err_free_name:
	kfree(name);
	return error;
}

SYSCALL_DEFINE2(memfd_create, const char __user *, uname, unsigned int, flags)
{
	return do_memfd_create(uname, flags);
}
