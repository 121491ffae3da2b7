// In-kernel tests of faults on file mappings: a kernel thread on a fresh
// address space maps shared memory backed by tmpfs, and a ramfs file
// through the generic page-cache operations, and touches the pages
// through the user-copy routines as a program's accesses would.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/kthread.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/mmap_lock.h>
#include <korvu/mount.h>
#include <korvu/pagemap.h>
#include <korvu/path.h>
#include <korvu/shmem_fs.h>
#include <korvu/string.h>
#include <korvu/timer.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>

#include "../../fs/tests/ramfs_fixture.h"
#include "../shmem_data.h"

namespace shmem_fault_ktest {

constexpr unsigned long K = PAGE_SIZE;

struct Case {
	struct ktest *t;
	struct file *file; /* mapped into the region, or NULL for shared anonymous memory */
};

/* A shared region of len bytes mapping file, or shared anonymous memory
 * without one. Returns the address, or 0. *mapped gets the file the
 * region maps (for anonymous memory, the one made for it). */
static unsigned long map_shared(struct mm_struct *mm, struct file *file, unsigned long len, struct file **mapped)
{
	const struct rlimit stack = {8UL << 20, RLIM_INFINITY};
	unsigned long addr;

	arch_pick_mmap_layout(mm, &stack);
	addr = vm_mmap(file, 0, len, PROT_READ | PROT_WRITE, MAP_SHARED | (file ? 0 : MAP_ANONYMOUS), 0);
	if (IS_ERR_VALUE(addr))
		return 0;
	mmap_read_lock(mm);
	*mapped = vma_lookup(mm, addr)->vm_file;
	mmap_read_unlock(mm);
	return addr;
}

static void shared_anonymous(struct mm_struct *mm, void *arg)
{
	struct ktest *t = ((Case *)arg)->t;
	struct file *file = nullptr;
	unsigned long addr = map_shared(mm, nullptr, 4 * K, &file);
	char buf[8] = {};
	loff_t pos;

	KTEST_ASSERT(t, addr);
	mmap_read_lock(mm);
	KTEST_EXPECT(t, vma_is_anon_shmem(vma_lookup(mm, addr)));
	KTEST_EXPECT(t, vma_is_shmem(vma_lookup(mm, addr)));
	mmap_read_unlock(mm);
	KTEST_EXPECT_EQ(t, i_size_read(file_inode(file)), (loff_t)(4 * K));
	KTEST_EXPECT(t, file_inode(file)->i_flags & S_PRIVATE);

	/* A store through the mapping lands in the file... */
	KTEST_EXPECT_EQ(t, copy_to_user((void __user *)(addr + K + 5), "hello", 5), 0UL);
	pos = K + 5;
	KTEST_EXPECT_EQ(t, kernel_read(file, buf, 5, &pos), 5);
	KTEST_EXPECT_EQ(t, memcmp(buf, "hello", 5), 0);
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_SHMEMPAGES), 1);

	/* ...and a write to the file shows through the mapping. */
	pos = 3 * K;
	KTEST_EXPECT_EQ(t, kernel_write(file, "XY", 2, &pos), 2);
	KTEST_EXPECT_EQ(t, copy_from_user(buf, (const void __user *)(addr + 3 * K), 3), 0UL);
	KTEST_EXPECT_EQ(t, memcmp(buf, "XY\0", 3), 0);
	/* An untouched page reads as zeroes. */
	KTEST_EXPECT_EQ(t, copy_from_user(buf, (const void __user *)(addr + 2 * K), 4), 0UL);
	KTEST_EXPECT_EQ(t, memcmp(buf, "\0\0\0\0", 4), 0);

	vm_munmap(addr, 4 * K);
	/* Unmapping gives back what the faults counted, by kind. */
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_SHMEMPAGES), 0);
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_FILEPAGES), 0);
}

KTEST(shmem_fault, shared_anonymous_memory_is_a_tmpfs_file)
{
	Case c = {t, nullptr};

	KTEST_ASSERT(t, ktest_run_on_fresh_mm(shared_anonymous, &c));
}

static void past_end_of_file(struct mm_struct *mm, void *arg)
{
	Case *c = (Case *)arg;
	struct ktest *t = c->t;
	struct file *mapped = nullptr;
	unsigned long addr = map_shared(mm, c->file, 2 * K, &mapped);
	char buf[4];

	KTEST_ASSERT(t, addr);
	mmap_read_lock(mm);
	/* The file is unlinked: the anonymous-shared-memory operations. */
	KTEST_EXPECT(t, vma_is_anon_shmem(vma_lookup(mm, addr)));
	mmap_read_unlock(mm);
	/* The last page of a one-byte file maps; the next one is a bus
	 * error, which a user copy reports as bytes not copied. */
	KTEST_EXPECT_EQ(t, copy_from_user(buf, (const void __user *)addr, 1), 0UL);
	KTEST_EXPECT_EQ(t, buf[0], 'q');
	KTEST_EXPECT_EQ(t, copy_from_user(buf, (const void __user *)(addr + K), 1), 1UL);
	vm_munmap(addr, 2 * K);
}

KTEST(shmem_fault, fault_past_end_of_file_fails)
{
	Case c = {t, shmem_file_setup("shmem-fault", 0, VM_NORESERVE)};
	loff_t pos = 0;

	KTEST_ASSERT(t, !IS_ERR(c.file));
	KTEST_ASSERT_EQ(t, kernel_write(c.file, "q", 1, &pos), 1);
	KTEST_EXPECT(t, ktest_run_on_fresh_mm(past_end_of_file, &c));
	__fput_sync(c.file);
}

static void page_cache_mapping(struct mm_struct *mm, void *arg)
{
	Case *c = (Case *)arg;
	struct ktest *t = c->t;
	struct file *mapped = nullptr;
	unsigned long addr = map_shared(mm, c->file, 4 * K, &mapped);
	char buf[8] = {};
	loff_t pos;

	KTEST_ASSERT(t, addr);
	/* A read fault maps the cached page, and fault-around the cached
	 * neighbours within the file: three pages of data. */
	KTEST_EXPECT_EQ(t, copy_from_user(buf, (const void __user *)(addr + K), 4), 0UL);
	KTEST_EXPECT_EQ(t, memcmp(buf, "page", 4), 0);
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_FILEPAGES), 3);

	/* The first store dirties the page and shows in the file. */
	KTEST_EXPECT_EQ(t, copy_to_user((void __user *)(addr + 2 * K + 1), "ABC", 3), 0UL);
	pos = 2 * K;
	KTEST_EXPECT_EQ(t, kernel_read(c->file, buf, 4, &pos), 4);
	KTEST_EXPECT_EQ(t, memcmp(buf, "pABC", 4), 0);

	/* Past the file's last page: a bus error. */
	KTEST_EXPECT_EQ(t, copy_from_user(buf, (const void __user *)(addr + 3 * K), 1), 1UL);
	vm_munmap(addr, 4 * K);
}

KTEST(filemap_fault, generic_file_mapping)
{
	static const struct {
		unsigned long vm_flags;
		int expect;
	} readonly_cases[] = {
		{VM_SHARED | VM_MAYWRITE, -EINVAL},
		{VM_SHARED, 0},
		{VM_MAYWRITE | VM_WRITE, 0},
	};
	struct vfsmount *mnt = ramfs_test_mount(nullptr);
	struct dentry *dentry;
	struct path path;
	Case c = {t, nullptr};

	KTEST_ASSERT(t, !IS_ERR(mnt));
	dentry = ramfs_test_create(mnt->mnt_root, "mapped");
	KTEST_ASSERT(t, !IS_ERR(dentry));
	path = {mnt, dentry};
	c.file = dentry_open(&path, O_RDWR, current_cred());
	KTEST_ASSERT(t, !IS_ERR(c.file));
	/* Three pages, each starting "page". */
	for (loff_t i = 0; i < 3; i++) {
		loff_t pos = i * (loff_t)K;

		KTEST_ASSERT_EQ(t, kernel_write(c.file, "page", 4, &pos), 4);
	}

	for (const auto &rc : readonly_cases) {
		struct vm_area_struct vma = {};

		vma.__vm_flags = rc.vm_flags;
		KTEST_EXPECT_EQ(t, generic_file_readonly_mmap(c.file, &vma), rc.expect);
		KTEST_EXPECT(t, rc.expect || vma.vm_ops == &generic_file_vm_ops);
	}

	/* ramfs maps nothing yet: lend it the generic operation. */
	struct file_operations fops = *c.file->f_op;
	const struct file_operations *saved = c.file->f_op;

	fops.mmap = generic_file_mmap;
	c.file->f_op = &fops;
	KTEST_EXPECT(t, ktest_run_on_fresh_mm(page_cache_mapping, &c));
	c.file->f_op = saved;
	__fput_sync(c.file);
	kern_unmount(mnt);
}

KTEST(filemap_fault, mapping_needs_read_folio)
{
	struct file *file = shmem_file_setup("shmem-ro", K, VM_NORESERVE);
	struct vm_area_struct vma = {};

	KTEST_ASSERT(t, !IS_ERR(file));
	/* tmpfs has no read_folio: the generic mapping refuses it. */
	KTEST_EXPECT_EQ(t, generic_file_mmap(file, &vma), -ENOEXEC);
	KTEST_EXPECT(t, !vma.vm_ops);
	__fput_sync(file);
}

/* Read-around by the file's miss counter and the region's hints: a
 * fault at page 20 of a 64-page file whose pages are all holes. */
struct ReadAround {
	struct ktest *t;
	struct file *file;
	unsigned int miss_before;
	unsigned long vm_flags;
	unsigned int miss_after;
	unsigned long cached; /* pages in the cache afterwards */
};

static void read_around(struct mm_struct *mm, void *arg)
{
	ReadAround *c = (ReadAround *)arg;
	struct ktest *t = c->t;
	struct file *mapped = nullptr;
	unsigned long addr = map_shared(mm, c->file, 64 * K, &mapped);
	char b;

	KTEST_ASSERT(t, addr);
	mmap_write_lock(mm);
	vm_flags_set(vma_lookup(mm, addr), c->vm_flags);
	mmap_write_unlock(mm);
	c->file->f_ra.ra_pages = 16;
	c->file->f_ra.mmap_miss = c->miss_before;

	KTEST_EXPECT_EQ(t, copy_from_user(&b, (const void __user *)(addr + 20 * K), 1), 0UL);
	KTEST_EXPECT_EQ(t, c->file->f_ra.mmap_miss, c->miss_after);
	KTEST_EXPECT_EQ(t, c->file->f_mapping->nrpages, c->cached);
	vm_munmap(addr, 64 * K);
}

KTEST(filemap_fault, miss_counter_steers_read_around)
{
	static const struct {
		unsigned int miss_before;
		unsigned long vm_flags;
		unsigned int miss_after;
		unsigned long cached;
	} cases[] = {
		{0, 0, 1, 16},		 /* read around: pages 12 to 27 */
		{99, 0, 100, 16},	 /* still reads around at 100 */
		{100, 0, 101, 1},	 /* past 100: only the faulting page */
		{1000, 0, 1000, 1},	 /* never past 1,000 */
		{0, VM_RAND_READ, 0, 1}, /* random access: no readahead at all */
	};
	struct vfsmount *mnt = ramfs_test_mount(nullptr);
	struct dentry *dentry;
	struct path path;

	KTEST_ASSERT(t, !IS_ERR(mnt));
	dentry = ramfs_test_create(mnt->mnt_root, "holes");
	KTEST_ASSERT(t, !IS_ERR(dentry));
	path = {mnt, dentry};
	struct file *file = dentry_open(&path, O_RDWR, current_cred());
	KTEST_ASSERT(t, !IS_ERR(file));
	struct file_operations fops = *file->f_op;
	const struct file_operations *saved = file->f_op;

	fops.mmap = generic_file_mmap;
	file->f_op = &fops;
	/* Fault-around would lower the counter by the pages it maps when
	 * the fault repeats after reading: leave it out here. */
	unsigned long saved_around = fault_around_pages;

	fault_around_pages = 1;
	for (const auto &rc : cases) {
		ReadAround c = {t, file, rc.miss_before, rc.vm_flags, rc.miss_after, rc.cached};

		/* A fresh file of holes each time. */
		KTEST_EXPECT_EQ(t, vfs_truncate(&file->f_path, 0), 0L);
		KTEST_EXPECT_EQ(t, vfs_truncate(&file->f_path, 64 * K), 0L);
		KTEST_EXPECT(t, ktest_run_on_fresh_mm(read_around, &c));
	}
	fault_around_pages = saved_around;
	file->f_op = saved;
	__fput_sync(file);
	kern_unmount(mnt);
}

/* A fault into a hole being punched waits until the punch ends. */
struct PunchWait {
	struct ktest *t;
	struct file *file;
	atomic_t faulting; /* the fault is about to start */
	atomic_t faulted;  /* it has finished */
	char seen;
	struct completion done;
};

static void fault_into_punch(struct mm_struct *mm, void *arg)
{
	PunchWait *c = (PunchWait *)arg;
	struct file *mapped = nullptr;
	unsigned long addr = map_shared(mm, c->file, 4 * K, &mapped);

	if (addr) {
		atomic_set(&c->faulting, 1);
		if (copy_from_user(&c->seen, (const void __user *)addr, 1))
			c->seen = -1;
		atomic_set(&c->faulted, 1);
		vm_munmap(addr, 4 * K);
	}
	atomic_set(&c->faulting, 1);
}

static int punch_wait_thread(void *arg)
{
	PunchWait *c = (PunchWait *)arg;

	ktest_run_on_fresh_mm(fault_into_punch, c);
	complete(&c->done);
	return 0;
}

KTEST(shmem_fault, fault_waits_for_hole_punch)
{
	PunchWait c = {t, shmem_file_setup("shmem-punch", 4 * K, VM_NORESERVE), {}, {}, 0, {}};
	DECLARE_WAIT_QUEUE_HEAD(waitq);
	struct shmem_falloc punch = {&waitq, 0, 2, 0, 0};
	struct inode *inode;
	loff_t pos = K;

	KTEST_ASSERT(t, !IS_ERR(c.file));
	inode = file_inode(c.file);
	KTEST_ASSERT_EQ(t, kernel_write(c.file, "p", 1, &pos), 1);
	init_completion(&c.done);

	/* A punch of pages 0 and 1 is running. Page 0 is a hole, so the
	 * fault cannot be served by mapping what is cached around it. */
	spin_lock(&inode->i_lock);
	inode->i_private = &punch;
	spin_unlock(&inode->i_lock);

	KTEST_ASSERT(t, !IS_ERR(kthread_run(punch_wait_thread, &c, "punch_wait")));
	while (!atomic_read(&c.faulting))
		schedule_timeout_uninterruptible(1);
	msleep(50);
	KTEST_EXPECT(t, !atomic_read(&c.faulted));

	/* The punch ends: the fault is retried and gets a page of
	 * zeroes. */
	spin_lock(&inode->i_lock);
	inode->i_private = nullptr;
	wake_up_all(&waitq);
	spin_unlock(&inode->i_lock);
	wait_for_completion(&c.done);
	KTEST_EXPECT(t, atomic_read(&c.faulted));
	KTEST_EXPECT_EQ(t, c.seen, 0);
	__fput_sync(c.file);
}

/* A fault that is already running again when the punch wakes it (woken
 * by someone else first) must still leave the punch's queue, which is
 * about to go with the punching task's stack. */
KTEST(shmem_fault, punch_wake_unlinks_a_waiter_already_running)
{
	DECLARE_WAIT_QUEUE_HEAD(punch_waitq);
	DEFINE_WAIT_FUNC(wait, shmem_falloc_wake);
	unsigned long flags;

	spin_lock_irqsave(&punch_waitq.lock, flags);
	__add_wait_queue(&punch_waitq, &wait);
	spin_unlock_irqrestore(&punch_waitq.lock, flags);
	/* This task runs: the wake-up finds nothing to wake. */
	wake_up_all(&punch_waitq);
	KTEST_EXPECT(t, list_empty(&punch_waitq.head));
	KTEST_EXPECT(t, list_empty(&wait.entry));
}

} // namespace shmem_fault_ktest
