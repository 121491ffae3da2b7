// In-kernel tests of file mappings: a kernel thread on a fresh address
// space maps a tmpfs file shared and private, stores and loads through the
// user-copy routines as a program would, and checks what the file, the
// page counters and the file's tree of regions say afterwards.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/mount.h>
#include <korvu/path.h>
#include <korvu/printk.h>
#include <korvu/rmap.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/errno.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>

#include "../../fs/tests/ramfs_fixture.h"

namespace fmap_ktest {

constexpr unsigned long K = PAGE_SIZE, BASE = 0x10000000, FAR = 0x30000000;
constexpr int KEEP_SIZE = 0x1, PUNCH_HOLE = 0x2;

/* A fresh tmpfs with one named file of `pages` pages, each page filled
 * with 'a' + its index; opened with `flags`. */
class TmpFile {
public:
	explicit TmpFile(unsigned long pages, int flags = O_RDWR) : mnt_(fs_test_mount("tmpfs", nullptr))
	{
		struct dentry *dentry;
		struct file *rw;

		if (IS_ERR(mnt_))
			return;
		dentry = ramfs_test_create(mnt_->mnt_root, "f");
		if (IS_ERR(dentry))
			return;
		path_ = {mnt_, dentry};
		rw = dentry_open(&path_, O_RDWR, current_cred());
		if (IS_ERR(rw))
			return;
		for (unsigned long i = 0; i < pages; i++) {
			char page[64];
			loff_t pos = (loff_t)(i * K);

			memset(page, 'a' + (int)i, sizeof(page));
			if (kernel_write(rw, page, sizeof(page), &pos) != (ssize_t)sizeof(page))
				pages = 0;
		}
		if (pages && vfs_truncate(&path_, (loff_t)(pages * K)) == 0)
			file_ = flags == O_RDWR ? get_file(rw) : dentry_open(&path_, flags, current_cred());
		__fput_sync(rw);
		if (IS_ERR(file_))
			file_ = nullptr;
	}
	~TmpFile()
	{
		if (file_)
			__fput_sync(file_);
		if (!IS_ERR(mnt_))
			kern_unmount(mnt_);
	}
	TmpFile(const TmpFile &) = delete;
	TmpFile &operator=(const TmpFile &) = delete;

	bool ok() const { return file_ != nullptr; }
	struct file *file() const { return file_; }
	struct address_space *mapping() const { return file_->f_mapping; }
	char byte_at(loff_t pos) const
	{
		char c = 0;

		return kernel_read(file_, &c, 1, &pos) == 1 ? c : -1;
	}
	int truncate(loff_t size) { return do_truncate(&nop_mnt_idmap, path_.dentry, size, 0, file_); }
	int punch(loff_t offset, loff_t len) { return vfs_fallocate(file_, PUNCH_HOLE | KEEP_SIZE, offset, len); }

private:
	struct vfsmount *mnt_;
	struct path path_ = {};
	struct file *file_ = nullptr;
};

struct Case {
	struct ktest *t;
	TmpFile *f;
};

/* Runs fn on a fresh address space with a fresh file of `pages` pages. */
static void run_with_file(struct ktest *t, unsigned long pages, void (*fn)(struct mm_struct *mm, void *arg))
{
	TmpFile f(pages);
	Case c = {t, &f};

	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(fn, &c));
}

static void pick_layout(struct mm_struct *mm)
{
	const struct rlimit stack = {8UL << 20, RLIM_INFINITY};

	arch_pick_mmap_layout(mm, &stack);
}

static unsigned long map_file(struct file *file, unsigned long addr, unsigned long pages, unsigned long flags,
			      unsigned long pgoff = 0, unsigned long prot = PROT_READ | PROT_WRITE)
{
	return vm_mmap(file, addr, pages * K, prot, flags | (addr ? MAP_FIXED : 0), pgoff * K);
}

/* The byte at addr as a program would load it; -1 when the load faults. */
static int load(unsigned long addr)
{
	char c;

	return copy_from_user(&c, (const void __user *)addr, 1) ? -1 : c;
}

static bool store(unsigned long addr, char c) { return !copy_to_user((void __user *)addr, &c, 1); }

/* ---- stores and loads through the mapping ---- */

static void shared_mapping(struct mm_struct *mm, void *arg)
{
	Case *c = (Case *)arg;
	struct ktest *t = c->t;
	unsigned long addr;
	loff_t pos = 2 * K + 9;

	pick_layout(mm);
	addr = map_file(c->f->file(), 0, 3, MAP_SHARED);
	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	/* Loads see the file's contents... */
	KTEST_EXPECT_EQ(t, load(addr), 'a');
	KTEST_EXPECT_EQ(t, load(addr + 2 * K + 5), 'c');
	/* ...stores reach it... */
	KTEST_EXPECT(t, store(addr + K + 3, 'X'));
	KTEST_EXPECT_EQ(t, c->f->byte_at(K + 3), 'X');
	/* ...and writes to it show through the mapping. */
	KTEST_ASSERT_EQ(t, kernel_write(c->f->file(), "Y", 1, &pos), 1);
	KTEST_EXPECT_EQ(t, load(addr + 2 * K + 9), 'Y');
	KTEST_EXPECT_EQ(t, vm_munmap(addr, 3 * K), 0);
}

KTEST(fmap, shared_mapping_is_the_file)
{
	TmpFile f(3);
	Case c = {t, &f};

	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(shared_mapping, &c));
	KTEST_EXPECT_EQ(t, f.byte_at(K + 3), 'X');
}

static void private_mapping(struct mm_struct *mm, void *arg)
{
	Case *c = (Case *)arg;
	struct ktest *t = c->t;
	unsigned long priv, shared;
	loff_t pos = 9;

	pick_layout(mm);
	priv = map_file(c->f->file(), 0, 2, MAP_PRIVATE);
	shared = map_file(c->f->file(), 0, 2, MAP_SHARED);
	KTEST_ASSERT(t, !IS_ERR_VALUE(priv) && !IS_ERR_VALUE(shared));
	/* Before its first store a private mapping follows the file. */
	KTEST_EXPECT_EQ(t, load(priv + K), 'b');
	KTEST_ASSERT_EQ(t, kernel_write(c->f->file(), "F", 1, &pos), 1);
	KTEST_EXPECT_EQ(t, load(priv + 9), 'F');
	/* A store makes the page its own: neither the file nor a shared
	 * mapping of it sees the store. */
	KTEST_EXPECT(t, store(priv + 9, 'P'));
	KTEST_EXPECT_EQ(t, load(priv + 9), 'P');
	KTEST_EXPECT_EQ(t, c->f->byte_at(9), 'F');
	KTEST_EXPECT_EQ(t, load(shared + 9), 'F');
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 1);
	/* Nor does the private copy follow the file any more. */
	KTEST_EXPECT(t, store(shared + 9, 'S'));
	KTEST_EXPECT_EQ(t, load(priv + 9), 'P');
	KTEST_EXPECT_EQ(t, vm_munmap(priv, 2 * K), 0);
	KTEST_EXPECT_EQ(t, vm_munmap(shared, 2 * K), 0);
}

KTEST(fmap, private_mapping_copies_on_write)
{
	run_with_file(t, 2, private_mapping);
}

/* ---- what the open file allows ---- */

struct ModeCase {
	struct ktest *t;
	struct file *file;
	unsigned long prot, flags;
	long expect;
	bool maywrite;
};

static void map_with_mode(struct mm_struct *mm, void *arg)
{
	ModeCase *c = (ModeCase *)arg;
	struct ktest *t = c->t;
	unsigned long addr;
	struct vm_area_struct *vma;

	pick_layout(mm);
	addr = vm_mmap(c->file, 0, K, c->prot, c->flags, 0);
	KTEST_EXPECT_EQ(t, IS_ERR_VALUE(addr) ? (long)addr : 0L, c->expect);
	if (IS_ERR_VALUE(addr))
		return;
	mmap_read_lock(mm);
	vma = vma_lookup(mm, addr);
	KTEST_EXPECT(t, vma && vma->vm_file == c->file);
	KTEST_EXPECT_EQ(t, vma && (vma->vm_flags & VM_MAYWRITE), c->maywrite);
	mmap_read_unlock(mm);
	/* A region that may not be written cannot be made writable. */
	if (!c->maywrite)
		KTEST_EXPECT_EQ(t, do_mprotect_pkey(addr, K, PROT_READ | PROT_WRITE, -1), -EACCES);
	KTEST_EXPECT_EQ(t, vm_munmap(addr, K), 0);
}

KTEST(fmap, open_mode_limits_the_mapping)
{
	constexpr unsigned long R = PROT_READ, RW = PROT_READ | PROT_WRITE;
	static const struct {
		int open_flags;
		unsigned long prot, flags;
		long expect;
		bool maywrite;
	} cases[] = {
		{O_RDONLY, RW, MAP_SHARED, -EACCES, false},
		{O_RDONLY, R, MAP_SHARED, 0, false},
		{O_RDONLY, RW, MAP_PRIVATE, 0, true},
		{O_RDONLY, R, MAP_SHARED_VALIDATE, 0, false},
		{O_WRONLY, R, MAP_PRIVATE, -EACCES, false},
		{O_WRONLY, RW, MAP_SHARED, -EACCES, false},
		{O_RDWR, RW, MAP_SHARED, 0, true},
		/* Flags a file does not support: dropped by the old call,
		 * refused by the validating one. */
		{O_RDWR, R, MAP_SHARED | MAP_SYNC, 0, true},
		{O_RDWR, R, MAP_SHARED_VALIDATE | MAP_SYNC, -EOPNOTSUPP, false},
		{O_RDWR, R, 0, -EINVAL, false},
		{O_RDWR, R, MAP_PRIVATE | MAP_GROWSDOWN, -EINVAL, false},
	};

	for (const auto &mc : cases) {
		TmpFile f(1, mc.open_flags);
		ModeCase c = {t, f.file(), mc.prot, mc.flags, mc.expect, mc.maywrite};

		KTEST_ASSERT(t, f.ok());
		KTEST_EXPECT(t, ktest_run_on_fresh_mm(map_with_mode, &c));
		/* Only a region that may write the file counts as a writer,
		 * and only while it exists. */
		KTEST_EXPECT_EQ(t, atomic_read(&f.mapping()->i_mmap_writable), 0);
	}
}

/* ---- the file changes under its mappings ---- */

static void truncation(struct mm_struct *mm, void *arg)
{
	Case *c = (Case *)arg;
	struct ktest *t = c->t;
	unsigned long shared, priv;

	pick_layout(mm);
	shared = map_file(c->f->file(), 0, 4, MAP_SHARED);
	priv = map_file(c->f->file(), 0, 4, MAP_PRIVATE);
	KTEST_ASSERT(t, !IS_ERR_VALUE(shared) && !IS_ERR_VALUE(priv));
	for (unsigned long i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, load(shared + i * K), 'a' + (int)i);
	KTEST_EXPECT(t, store(priv + 3 * K, 'p'));
	KTEST_EXPECT_EQ(t, load(priv), 'a');
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 1);

	KTEST_ASSERT_EQ(t, c->f->truncate((loff_t)K), 0);
	/* The pages past the new end left both mappings, the private copy
	 * among them; the first page stays. */
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_SHMEMPAGES), 2);
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 0);
	KTEST_EXPECT_EQ(t, load(shared), 'a');
	KTEST_EXPECT_EQ(t, load(priv), 'a');
	/* An access past the end is a bus error now. */
	KTEST_EXPECT_EQ(t, load(shared + K), -1);
	KTEST_EXPECT_EQ(t, load(shared + 3 * K), -1);
	KTEST_EXPECT_EQ(t, load(priv + 3 * K), -1);
	KTEST_EXPECT(t, !store(shared + 2 * K, 'z'));
	/* Growing the file again brings holes, not the old pages. */
	KTEST_ASSERT_EQ(t, c->f->truncate((loff_t)(4 * K)), 0);
	KTEST_EXPECT_EQ(t, load(shared + 2 * K), 0);
	KTEST_EXPECT_EQ(t, vm_munmap(shared, 4 * K), 0);
	KTEST_EXPECT_EQ(t, vm_munmap(priv, 4 * K), 0);
}

KTEST(fmap, truncation_unmaps_the_pages_past_the_end)
{
	run_with_file(t, 4, truncation);
}

static void hole_punch(struct mm_struct *mm, void *arg)
{
	Case *c = (Case *)arg;
	struct ktest *t = c->t;
	unsigned long shared, priv;

	pick_layout(mm);
	shared = map_file(c->f->file(), 0, 4, MAP_SHARED);
	priv = map_file(c->f->file(), 0, 4, MAP_PRIVATE);
	KTEST_ASSERT(t, !IS_ERR_VALUE(shared) && !IS_ERR_VALUE(priv));
	for (unsigned long i = 0; i < 4; i++)
		KTEST_EXPECT(t, store(shared + i * K + 1, 'x'));
	KTEST_EXPECT(t, store(priv + K + 1, 'p'));
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_SHMEMPAGES), 4);

	KTEST_ASSERT_EQ(t, c->f->punch((loff_t)K, (loff_t)(2 * K)), 0);
	/* The punched pages left the shared mapping at once... */
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_SHMEMPAGES), 2);
	KTEST_EXPECT_EQ(t, load(shared + K + 1), 0);
	KTEST_EXPECT_EQ(t, load(shared + 2 * K), 0);
	KTEST_EXPECT_EQ(t, load(shared + 1), 'x');
	KTEST_EXPECT_EQ(t, load(shared + 3 * K + 1), 'x');
	/* ...while a private copy made of one stays. */
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 1);
	KTEST_EXPECT_EQ(t, load(priv + K + 1), 'p');
	KTEST_EXPECT_EQ(t, vm_munmap(shared, 4 * K), 0);
	KTEST_EXPECT_EQ(t, vm_munmap(priv, 4 * K), 0);
}

KTEST(fmap, hole_punch_zaps_the_range)
{
	run_with_file(t, 4, hole_punch);
}

/* ---- the regions and their file ---- */

struct RefCase {
	struct ktest *t;
	TmpFile *f;
	long base; /* the file's count before any mapping */
};

static void references(struct mm_struct *mm, void *arg)
{
	RefCase *c = (RefCase *)arg;
	struct ktest *t = c->t;
	struct file *file = c->f->file();

	pick_layout(mm);
	KTEST_ASSERT_EQ(t, map_file(file, BASE, 4, MAP_SHARED), BASE);
	KTEST_EXPECT_EQ(t, file_count(file), c->base + 1);
	/* Each part of a split region holds the file. */
	KTEST_ASSERT_EQ(t, do_mprotect_pkey(BASE + K, K, PROT_READ, -1), 0);
	KTEST_EXPECT_EQ(t, file_count(file), c->base + 3);
	KTEST_ASSERT_EQ(t, do_mprotect_pkey(BASE + K, K, PROT_READ | PROT_WRITE, -1), 0);
	KTEST_EXPECT_EQ(t, file_count(file), c->base + 1);
	KTEST_EXPECT_EQ(t, vm_munmap(BASE, 4 * K), 0);
	KTEST_EXPECT_EQ(t, file_count(file), c->base);
	/* These stay for the address space's end to drop. */
	KTEST_ASSERT_EQ(t, map_file(file, BASE, 2, MAP_SHARED), BASE);
	KTEST_ASSERT_EQ(t, map_file(file, FAR, 2, MAP_PRIVATE), FAR);
	KTEST_EXPECT_EQ(t, file_count(file), c->base + 2);
}

KTEST(fmap, regions_hold_the_file_until_unmap_and_exit)
{
	TmpFile f(4);
	RefCase c = {t, &f, 0};

	KTEST_ASSERT(t, f.ok());
	c.base = file_count(f.file());
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(references, &c));
	KTEST_EXPECT_EQ(t, file_count(f.file()), c.base);
	KTEST_EXPECT(t, RB_EMPTY_ROOT(&f.mapping()->i_mmap.rb_root));
	KTEST_EXPECT_EQ(t, atomic_read(&f.mapping()->i_mmap_writable), 0);
}

/*
 * Whether the file's tree holds exactly the regions of mm that map it:
 * the same count, every page offset found by a stabbing query as often
 * as regions cover it, and one writer per shared writable region.
 */
static bool tree_matches(struct mm_struct *mm, struct address_space *mapping,
			 unsigned long file_pages)
{
	struct vm_area_struct *vma;
	int regions = 0, in_tree = 0, writers = 0;
	bool ok = true;
	VMA_ITERATOR(vmi, mm, 0);

	mmap_read_lock(mm);
	down_read(&mapping->i_mmap_rwsem);
	for_each_vma(vmi, vma) {
		if (!vma->vm_file || vma->vm_file->f_mapping != mapping)
			continue;
		regions++;
		if ((vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE))
			writers++;
	}
	vma_interval_tree_foreach(vma, &mapping->i_mmap, 0, ULONG_MAX)
		in_tree++;
	ok = in_tree == regions && atomic_read(&mapping->i_mmap_writable) == writers;
	for (unsigned long p = 0; ok && p < file_pages; p++) {
		int covering = 0, found = 0;

		vma_iter_init(&vmi, mm, 0);
		for_each_vma(vmi, vma)
			if (vma->vm_file && vma->vm_file->f_mapping == mapping && vma->vm_pgoff <= p &&
			    p < vma->vm_pgoff + vma_pages(vma))
				covering++;
		vma_interval_tree_foreach(vma, &mapping->i_mmap, p, p) {
			/* What the tree says must be what the region says. */
			if (vma->vm_mm != mm || vma->vm_pgoff > p || p >= vma->vm_pgoff + vma_pages(vma))
				ok = false;
			found++;
		}
		ok = ok && found == covering;
	}
	up_read(&mapping->i_mmap_rwsem);
	mmap_read_unlock(mm);
	if (!ok)
		pr_info("fmap: %d regions in the tree, %d in the address space; %d writers counted, %d expected\n",
			in_tree, regions, atomic_read(&mapping->i_mmap_writable), writers);
	return ok;
}

static void tree_steps(struct mm_struct *mm, void *arg)
{
	Case *c = (Case *)arg;
	struct ktest *t = c->t;
	struct file *file = c->f->file();
	constexpr unsigned long pages = 8;

	pick_layout(mm);
	KTEST_ASSERT_EQ(t, map_file(file, BASE, pages, MAP_SHARED), BASE);
	KTEST_ASSERT(t, tree_matches(mm, c->f->mapping(), pages));
	for (unsigned long i = 0; i < pages; i++)
		KTEST_EXPECT(t, store(BASE + i * K, (char)('0' + i)));

	/* Split in three, merged again. */
	KTEST_EXPECT_EQ(t, do_mprotect_pkey(BASE + 2 * K, 2 * K, PROT_READ, -1), 0);
	KTEST_EXPECT(t, tree_matches(mm, c->f->mapping(), pages));
	KTEST_EXPECT_EQ(t, do_mprotect_pkey(BASE + 2 * K, 2 * K, PROT_READ | PROT_WRITE, -1), 0);
	KTEST_EXPECT(t, tree_matches(mm, c->f->mapping(), pages));
	/* A hole in the middle. */
	KTEST_EXPECT_EQ(t, vm_munmap(BASE + 3 * K, K), 0);
	KTEST_EXPECT(t, tree_matches(mm, c->f->mapping(), pages));
	/* The upper part moves away and keeps its offsets. */
	KTEST_EXPECT_EQ(t, sys_mremap(BASE + 4 * K, 4 * K, 4 * K, REMAP_MAY_MOVE | REMAP_FIXED, FAR), FAR);
	KTEST_EXPECT(t, tree_matches(mm, c->f->mapping(), pages));
	KTEST_EXPECT_EQ(t, load(FAR + K), '5');
	/* Mapping the hole again joins both neighbours' offsets: one region
	 * from BASE, whose growth in place keeps following the file. */
	KTEST_EXPECT_EQ(t, map_file(file, BASE + 3 * K, 1, MAP_SHARED, 3), BASE + 3 * K);
	KTEST_EXPECT(t, tree_matches(mm, c->f->mapping(), pages));
	KTEST_EXPECT_EQ(t, sys_mremap(BASE, 4 * K, 6 * K, 0, 0), BASE);
	KTEST_EXPECT(t, tree_matches(mm, c->f->mapping(), pages));
	KTEST_EXPECT_EQ(t, load(BASE + 5 * K), '5');
	/* A read-only shared mapping of the same file is no writer. */
	KTEST_EXPECT_EQ(t, map_file(file, FAR + 16 * K, 2, MAP_SHARED, 6, PROT_READ), FAR + 16 * K);
	KTEST_EXPECT(t, tree_matches(mm, c->f->mapping(), pages));
	KTEST_EXPECT_EQ(t, vm_munmap(BASE, 6 * K), 0);
	KTEST_EXPECT_EQ(t, vm_munmap(FAR, 32 * K), 0);
	KTEST_EXPECT(t, tree_matches(mm, c->f->mapping(), pages));
	KTEST_EXPECT(t, RB_EMPTY_ROOT(&c->f->mapping()->i_mmap.rb_root));
}

KTEST(fmap, file_tree_follows_splits_merges_and_moves)
{
	run_with_file(t, 8, tree_steps);
}

} // namespace fmap_ktest
