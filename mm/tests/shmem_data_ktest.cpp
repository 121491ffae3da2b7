// In-kernel tests of tmpfs file data: reads and writes through unnamed
// files on a private tmpfs mount, holes, truncation, preallocation and
// hole punching with the block counts they leave, the mount's size
// limit, and seeking data and holes.
#include <arch/cpufeature.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mount.h>
#include <korvu/pagemap.h>
#include <korvu/shmem_fs.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <uapi/korvu/fs.h>

#include "../../fs/tests/ramfs_fixture.h"
#include "shmem_fixture.h"

namespace shmem_data_ktest {

constexpr loff_t K = PAGE_SIZE;
constexpr int KEEP_SIZE = 0x1, PUNCH_HOLE = 0x2;

/* The tmpfs file whose data the cases read and write. */
class TmpFile : public TmpfsFile {
public:
	explicit TmpFile(const char *options = nullptr, loff_t size = 0) : TmpfsFile("shmem-data", options, size) {}
	loff_t size() const { return i_size_read(inode()); }
	/* Pages charged to the file, by its block count. */
	long pages() const { return (long)(inode()->i_blocks >> (PAGE_SHIFT - 9)); }
	long alloced() const { return (long)SHMEM_I(inode())->alloced; }
	s64 mount_pages() const { return percpu_counter_sum(&SHMEM_SB(inode()->i_sb)->used_blocks); }

	ssize_t write(loff_t pos, const void *buf, size_t len) { return kernel_write(file_, buf, len, &pos); }
	ssize_t fill(loff_t pos, int c, size_t len)
	{
		char *buf = (char *)kmalloc(len, GFP_KERNEL);
		ssize_t ret;

		if (!buf)
			return -ENOMEM;
		memset(buf, c, len);
		ret = write(pos, buf, len);
		kfree(buf);
		return ret;
	}
	ssize_t read(loff_t pos, void *buf, size_t len) { return kernel_read(file_, buf, len, &pos); }
	int truncate(loff_t size) { return do_truncate(&nop_mnt_idmap, file_->f_path.dentry, size, 0, file_); }
	int fallocate(int mode, loff_t offset, loff_t len) { return vfs_fallocate(file_, mode, offset, len); }

	/* Whether every byte of [pos, pos + len) reads as c. */
	bool reads_as(loff_t pos, int c, size_t len)
	{
		char *buf = (char *)kmalloc(len, GFP_KERNEL);
		bool same = buf && read(pos, buf, len) == (ssize_t)len;

		for (size_t i = 0; same && i < len; i++)
			same = buf[i] == (char)c;
		kfree(buf);
		return same;
	}
};

KTEST(shmem_data, write_read_and_holes)
{
	TmpFile f;
	char buf[16];

	KTEST_ASSERT(t, f.ok());
	/* Ten bytes into a new page: the rest of that page is zero. */
	KTEST_EXPECT_EQ(t, f.fill(100, 'a', 10), 10);
	KTEST_EXPECT_EQ(t, f.size(), 110);
	KTEST_EXPECT(t, f.reads_as(0, 0, 100));
	KTEST_EXPECT(t, f.reads_as(100, 'a', 10));
	KTEST_EXPECT_EQ(t, f.pages(), 1);

	/* A page further out leaves a hole that reads as zeroes and costs
	 * nothing, before and after it is read. */
	KTEST_EXPECT_EQ(t, f.fill(3 * K + 5, 'b', 4), 4);
	KTEST_EXPECT_EQ(t, f.pages(), 2);
	KTEST_EXPECT(t, f.reads_as(110, 0, (size_t)(3 * K + 5 - 110)));
	KTEST_EXPECT(t, f.reads_as(3 * K + 5, 'b', 4));
	KTEST_EXPECT_EQ(t, f.pages(), 2);
	KTEST_EXPECT_EQ(t, f.alloced(), 2);

	/* At and past end of file a read returns nothing. */
	KTEST_EXPECT_EQ(t, f.read(f.size(), buf, sizeof(buf)), 0);
	KTEST_EXPECT_EQ(t, f.read(f.size() + 2 * K, buf, sizeof(buf)), 0);
	/* A read across end of file stops there. */
	KTEST_EXPECT_EQ(t, f.read(f.size() - 2, buf, sizeof(buf)), 2);
}

KTEST(shmem_data, write_across_pages)
{
	TmpFile f;

	KTEST_ASSERT(t, f.ok());
	KTEST_EXPECT_EQ(t, f.fill(K - 3, 'x', (size_t)(2 * K + 6)), 2 * K + 6);
	KTEST_EXPECT_EQ(t, f.pages(), 4);
	KTEST_EXPECT(t, f.reads_as(0, 0, (size_t)(K - 3)));
	KTEST_EXPECT(t, f.reads_as(K - 3, 'x', (size_t)(2 * K + 6)));
	/* Overwriting in place allocates nothing new. */
	KTEST_EXPECT_EQ(t, f.fill(K, 'y', 10), 10);
	KTEST_EXPECT_EQ(t, f.pages(), 4);
	KTEST_EXPECT(t, f.reads_as(K, 'y', 10));
	KTEST_EXPECT(t, f.reads_as(K + 10, 'x', (size_t)(2 * K + 3 - 10)));
}

KTEST(shmem_data, truncate_down_then_up_reads_zeroes)
{
	TmpFile f;

	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT_EQ(t, f.fill(0, 0xaa, (size_t)(4 * K)), 4 * K);
	KTEST_EXPECT_EQ(t, f.pages(), 4);

	/* Down to 5000: the tail of the second page is zeroed, later pages
	 * go with their blocks. */
	KTEST_EXPECT_EQ(t, f.truncate(5000), 0);
	KTEST_EXPECT_EQ(t, f.size(), 5000);
	KTEST_EXPECT_EQ(t, f.pages(), 2);
	KTEST_EXPECT_EQ(t, f.mount_pages(), 2);

	/* Back up: nothing of the old data shows, and growing allocates
	 * nothing. */
	KTEST_EXPECT_EQ(t, f.truncate(4 * K), 0);
	KTEST_EXPECT_EQ(t, f.pages(), 2);
	KTEST_EXPECT(t, f.reads_as(0, 0xaa, 5000));
	KTEST_EXPECT(t, f.reads_as(5000, 0, (size_t)(4 * K - 5000)));
	KTEST_EXPECT_EQ(t, f.pages(), 2);

	/* To zero: everything goes. */
	KTEST_EXPECT_EQ(t, f.truncate(0), 0);
	KTEST_EXPECT_EQ(t, f.pages(), 0);
	KTEST_EXPECT_EQ(t, f.mount_pages(), 0);
}

KTEST(shmem_data, truncate_to_same_size)
{
	TmpFile f;
	struct timespec64 before;

	KTEST_ASSERT(t, f.ok());
	/* No pages: nothing changes, not even the times. */
	KTEST_ASSERT_EQ(t, f.truncate(3 * K), 0);
	before = inode_get_ctime(f.inode());
	f.inode()->i_ctime_sec -= 100;
	before.tv_sec -= 100;
	KTEST_EXPECT_EQ(t, f.truncate(3 * K), 0);
	KTEST_EXPECT_EQ(t, inode_get_ctime(f.inode()).tv_sec, before.tv_sec);

	/* With pages preallocated past end of file: they go, and the times
	 * move. */
	KTEST_ASSERT_EQ(t, f.fallocate(KEEP_SIZE, 3 * K, 2 * K), 0);
	KTEST_EXPECT_EQ(t, f.pages(), 2);
	f.inode()->i_ctime_sec -= 100;
	before = inode_get_ctime(f.inode());
	KTEST_EXPECT_EQ(t, f.truncate(3 * K), 0);
	KTEST_EXPECT_EQ(t, f.pages(), 0);
	KTEST_EXPECT_EQ(t, f.size(), 3 * K);
	KTEST_EXPECT_GT(t, inode_get_ctime(f.inode()).tv_sec, before.tv_sec);
}

KTEST(shmem_data, fallocate_preallocates)
{
	TmpFile f;
	char buf[8];

	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT_EQ(t, f.fill(0, 'd', 100), 100);

	/* Ten pages past end of file, size kept: charged, invisible. */
	KTEST_EXPECT_EQ(t, f.fallocate(KEEP_SIZE, K, 10 * K), 0);
	KTEST_EXPECT_EQ(t, f.size(), 100);
	KTEST_EXPECT_EQ(t, f.pages(), 11);
	KTEST_EXPECT_EQ(t, f.read(2 * K, buf, sizeof(buf)), 0);

	/* Without keep size the file grows to the end of the range, and
	 * the preallocated pages read as zeroes without costing more. */
	KTEST_EXPECT_EQ(t, f.fallocate(0, 0, 11 * K), 0);
	KTEST_EXPECT_EQ(t, f.size(), 11 * K);
	KTEST_EXPECT_EQ(t, f.pages(), 11);
	KTEST_EXPECT(t, f.reads_as(0, 'd', 100));
	KTEST_EXPECT(t, f.reads_as(100, 0, (size_t)(11 * K - 100)));
	KTEST_EXPECT_EQ(t, f.pages(), 11);

	/* Writing into a preallocated page keeps the rest of it zero. */
	KTEST_EXPECT_EQ(t, f.fill(5 * K + 7, 'w', 3), 3);
	KTEST_EXPECT(t, f.reads_as(5 * K, 0, 7));
	KTEST_EXPECT(t, f.reads_as(5 * K + 7, 'w', 3));
	KTEST_EXPECT(t, f.reads_as(5 * K + 10, 0, (size_t)(K - 10)));
	KTEST_EXPECT_EQ(t, f.pages(), 11);

	/* Only keep size and punch hole are known. */
	KTEST_EXPECT_EQ(t, shmem_fallocate(f.file(), 0x8, 0, K), -EOPNOTSUPP);
}

KTEST(shmem_data, size_limit_gives_enospc)
{
	TmpFile f("size=16k");

	KTEST_ASSERT(t, f.ok());
	/* More pages than the mount has fails before allocating any. */
	KTEST_EXPECT_EQ(t, f.fallocate(0, 0, 5 * K), -ENOSPC);
	KTEST_EXPECT_EQ(t, f.pages(), 0);
	KTEST_EXPECT_EQ(t, f.size(), 0);

	/* One that runs out of space halfway leaves what was there. */
	KTEST_ASSERT_EQ(t, f.fill(0, 'k', 10), 10);
	KTEST_ASSERT_EQ(t, f.fallocate(KEEP_SIZE, 3 * K, K), 0);
	KTEST_EXPECT_EQ(t, f.pages(), 2);
	KTEST_EXPECT_EQ(t, f.fallocate(KEEP_SIZE, K, 4 * K), -ENOSPC);
	KTEST_EXPECT_EQ(t, f.pages(), 2);
	KTEST_EXPECT_EQ(t, f.mount_pages(), 2);
	KTEST_EXPECT(t, f.reads_as(0, 'k', 10));

	/* Writes fill the mount and stop short at its end. */
	KTEST_EXPECT_EQ(t, f.fill(K, 'k', (size_t)(2 * K)), 2 * K);
	KTEST_EXPECT_EQ(t, f.pages(), 4);
	KTEST_EXPECT_EQ(t, f.fill(4 * K, 'k', 10), -ENOSPC);
	/* Space given back is usable again. */
	KTEST_EXPECT_EQ(t, f.truncate(K), 0);
	KTEST_EXPECT_EQ(t, f.pages(), 1);
	KTEST_EXPECT_EQ(t, f.fill(4 * K, 'k', 10), 10);
}

KTEST(shmem_data, punch_hole)
{
	static const struct {
		loff_t offset, len;
		long pages_after; /* of 4 written */
	} cases[] = {
		{100, 100, 4},		 /* inside one page: zeroed, nothing freed */
		{K - 50, 100, 4},	 /* across a page border: both stay */
		{K, 2 * K, 2},		 /* exactly pages 1 and 2 */
		{K - 1, 2 * K + 2, 2},	 /* pages 1 and 2 plus a byte either side */
		{0, 4 * K, 0},		 /* everything */
		{3 * K + 1, 10 * K, 4},	 /* past end of file: the last page's tail */
	};

	for (const auto &c : cases) {
		TmpFile f;

		KTEST_ASSERT(t, f.ok());
		KTEST_ASSERT_EQ(t, f.fill(0, 0x5a, (size_t)(4 * K)), 4 * K);
		KTEST_EXPECT_EQ(t, f.fallocate(PUNCH_HOLE | KEEP_SIZE, c.offset, c.len), 0);
		KTEST_EXPECT_EQ(t, f.pages(), c.pages_after);
		KTEST_EXPECT_EQ(t, f.size(), 4 * K);
		loff_t end = min(c.offset + c.len, 4 * K);
		KTEST_EXPECT(t, f.reads_as(0, 0x5a, (size_t)c.offset));
		KTEST_EXPECT(t, f.reads_as(c.offset, 0, (size_t)(end - c.offset)));
		KTEST_EXPECT(t, f.reads_as(end, 0x5a, (size_t)(4 * K - end)));
	}
}

KTEST(shmem_data, seek_data_and_hole)
{
	static const struct {
		loff_t offset;
		int whence;
		loff_t expect;
	} cases[] = {
		{0, SEEK_DATA, 0},	       {0, SEEK_HOLE, K},	    {10, SEEK_DATA, 10},
		{K, SEEK_DATA, 2 * K},	       {2 * K + 5, SEEK_HOLE, 3 * K}, {3 * K, SEEK_DATA, -ENXIO},
		{3 * K, SEEK_HOLE, 3 * K},    {5 * K, SEEK_HOLE, 5 * K},	    {6 * K, SEEK_DATA, -ENXIO},
		{-1, SEEK_DATA, -ENXIO},
	};
	TmpFile f;

	KTEST_ASSERT(t, f.ok());
	/* Data in pages 0 and 2, a preallocated (unwritten) page 3, size 6
	 * pages. */
	KTEST_ASSERT_EQ(t, f.fill(0, 1, 10), 10);
	KTEST_ASSERT_EQ(t, f.fill(2 * K, 1, 10), 10);
	KTEST_ASSERT_EQ(t, f.fallocate(0, 3 * K, 3 * K), 0);
	KTEST_ASSERT_EQ(t, f.size(), 6 * K);
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, vfs_llseek(f.file(), c.offset, c.whence), c.expect);
}

/* Seeking visits what a file holds, not what it spans: a file of 2^50
 * bytes with one page of data at each end answers at once instead of
 * walking 2^38 empty pages with the inode lock held. */
KTEST(shmem_data, seek_in_a_huge_sparse_file)
{
	constexpr loff_t HUGE = (loff_t)1 << 50;
	static const struct {
		loff_t offset;
		int whence;
		loff_t expect;
	} cases[] = {
		{0, SEEK_HOLE, K},	      {K, SEEK_DATA, HUGE - K},	       {HUGE - K, SEEK_HOLE, HUGE},
		{HUGE / 2, SEEK_HOLE, HUGE / 2}, {HUGE / 2, SEEK_DATA, HUGE - K}, {HUGE - 1, SEEK_DATA, HUGE - 1},
	};
	TmpFile f;

	KTEST_ASSERT(t, f.ok());
	f.file()->f_flags |= O_LARGEFILE;
	KTEST_ASSERT_EQ(t, f.fill(0, 1, K), K);
	KTEST_ASSERT_EQ(t, f.fill(HUGE - K, 1, K), K);
	KTEST_ASSERT_EQ(t, f.size(), HUGE);
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, vfs_llseek(f.file(), c.offset, c.whence), c.expect);
}

KTEST(shmem_data, unnamed_files_commit_their_size)
{
	unsigned long before = vm_memory_committed();
	struct file *file;

	/* One byte without the no-reserve flag commits a page at once. */
	file = shmem_file_setup("shmem-commit", 1, 0);
	KTEST_ASSERT(t, !IS_ERR(file));
	KTEST_EXPECT_EQ(t, vm_memory_committed() - before, 1UL);
	KTEST_EXPECT_EQ(t, file_inode(file)->i_nlink, 0U);
	KTEST_EXPECT_EQ(t, file_inode(file)->i_size, 1);
	KTEST_EXPECT(t, (file->f_mode & (FM_READ | FM_WRITE)) == (FM_READ | FM_WRITE));
	/* The last close, run now rather than on return to user space. */
	__fput_sync(file);
	KTEST_EXPECT_EQ(t, vm_memory_committed(), before);

	/* With it, nothing until a page is allocated. */
	file = shmem_kernel_file_setup("shmem-commit", 3 * K, VM_NORESERVE);
	KTEST_ASSERT(t, !IS_ERR(file));
	KTEST_EXPECT(t, file_inode(file)->i_flags & S_PRIVATE);
	KTEST_EXPECT_EQ(t, vm_memory_committed(), before);
	loff_t pos = K;
	KTEST_EXPECT_EQ(t, kernel_write(file, "z", 1, &pos), 1);
	KTEST_EXPECT_EQ(t, vm_memory_committed() - before, 1UL);
	__fput_sync(file);
	KTEST_EXPECT_EQ(t, vm_memory_committed(), before);

	KTEST_EXPECT_EQ(t, PTR_ERR(shmem_file_setup("shmem-commit", -1, 0)), -EINVAL);
}

KTEST(shmem_data, read_folio_for_kernel_users)
{
	TmpFile f(nullptr, 2 * K);
	struct folio *folio;
	struct page *page;

	KTEST_ASSERT(t, f.ok());
	/* A hole comes back as a zeroed, up-to-date page that now counts. */
	page = shmem_read_mapping_page_gfp(f.inode()->i_mapping, 1, GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(page));
	KTEST_EXPECT(t, PageUptodate(page));
	KTEST_EXPECT_EQ(t, ((char *)page_address(page))[100], 0);
	KTEST_EXPECT_EQ(t, f.pages(), 1);
	put_page(page);
	/* Past end of file there is nothing to read. */
	folio = shmem_read_folio_gfp(f.inode()->i_mapping, 2, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, PTR_ERR(folio), -EINVAL);
}

/* Restores the global huge-page settings a case changed. */
class HugeSettings {
public:
	HugeSettings()
		: huge_(shmem_huge), always_(huge_shmem_orders_always), inherit_(huge_shmem_orders_inherit),
		  madvise_(huge_shmem_orders_madvise), within_(huge_shmem_orders_within_size)
	{
	}
	~HugeSettings()
	{
		shmem_huge = huge_;
		huge_shmem_orders_always = always_;
		huge_shmem_orders_inherit = inherit_;
		huge_shmem_orders_madvise = madvise_;
		huge_shmem_orders_within_size = within_;
	}

private:
	int huge_;
	unsigned long always_, inherit_, madvise_, within_;
};

KTEST(shmem_data, huge_orders_of_files)
{
	constexpr unsigned long PMD = 1UL << 9;
	static const struct {
		int global;
		unsigned char mount;
		loff_t size, write_end;
		pgoff_t index;
		bool force;
		unsigned long expect;
	} cases[] = {
		{0, SHMEM_HUGE_NEVER, 0, 0, 0, false, 0},
		{0, SHMEM_HUGE_ALWAYS, 0, 0, 0, false, PMD},
		{0, SHMEM_HUGE_NEVER, 0, 0, 0, true, PMD},
		/* within_size: the 512-page block holding the index must lie
		 * inside the file, or inside the write. */
		{0, SHMEM_HUGE_WITHIN_SIZE, 1 << 20, 0, 0, false, 0},
		{0, SHMEM_HUGE_WITHIN_SIZE, 2 << 20, 0, 0, false, PMD},
		{0, SHMEM_HUGE_WITHIN_SIZE, 2 << 20, 0, 512, false, 0},
		{0, SHMEM_HUGE_WITHIN_SIZE, 0, 2 << 20, 511, false, PMD},
		/* advise needs a region that asked. */
		{0, SHMEM_HUGE_ADVISE, 4 << 20, 0, 0, false, 0},
		{SHMEM_HUGE_DENY, SHMEM_HUGE_ALWAYS, 0, 0, 0, true, 0},
		{SHMEM_HUGE_FORCE, SHMEM_HUGE_NEVER, 0, 0, 0, false, PMD},
	};
	HugeSettings saved;
	TmpFile f;

	if (!boot_cpu_has(X86_FEATURE_PSE))
		KTEST_SKIP(t, "no 2 MiB pages");
	KTEST_ASSERT(t, f.ok());
	for (const auto &c : cases) {
		shmem_huge = c.global;
		SHMEM_SB(f.inode()->i_sb)->huge = c.mount;
		f.inode()->i_size = c.size;
		KTEST_EXPECT_EQ(t, shmem_allowable_huge_orders(f.inode(), nullptr, c.index, c.write_end, c.force),
				c.expect);
	}
	f.inode()->i_size = 0;
	SHMEM_SB(f.inode()->i_sb)->huge = SHMEM_HUGE_NEVER;
}

KTEST(shmem_data, huge_orders_of_shared_anonymous_memory)
{
	static const struct {
		int global;
		unsigned long always, inherit, madvise, within;
		unsigned long vm_flags;
		loff_t size;
		unsigned long expect;
	} cases[] = {
		{0, 0, 1UL << 9, 0, 0, 0, 4 << 20, 0},
		{0, 1UL << 4, 0, 0, 0, 0, 0, 1UL << 4},
		{SHMEM_HUGE_DENY, 1UL << 4, 0, 0, 0, 0, 0, 0},
		{SHMEM_HUGE_FORCE, 1UL << 4, (1UL << 9) | (1UL << 3), 0, 0, 0, 0, (1UL << 9) | (1UL << 3)},
		/* The highest per-size order whose block fits in the file, with
		 * the lower ones; orders that do not fit go. */
		{0, 0, 0, 0, (1UL << 4) | (1UL << 2), 0, 16 * K, (1UL << 4) | (1UL << 2)},
		{0, 0, 0, 0, (1UL << 4) | (1UL << 2), 0, 8 * K, 1UL << 2},
		{0, 0, 0, 0, (1UL << 4) | (1UL << 2), 0, 2 * K, 0},
		/* madvise orders need the region's advice. */
		{0, 0, 0, 1UL << 5, 0, 0, 0, 0},
		{0, 0, 0, 1UL << 5, 0, VM_HUGEPAGE, 0, 1UL << 5},
		/* Order 0 and orders past the page-table level are never
		 * given. */
		{0, 1UL | (1UL << 10) | (1UL << 1), 0, 0, 0, 0, 0, 1UL << 1},
	};
	HugeSettings saved;
	struct vm_area_struct vma = {};

	if (!boot_cpu_has(X86_FEATURE_PSE))
		KTEST_SKIP(t, "no 2 MiB pages");
	vma.vm_start = 0x40000000;
	vma.vm_end = vma.vm_start + (4UL << 20);
	KTEST_ASSERT_EQ(t, shmem_zero_setup(&vma), 0);
	struct inode *inode = file_inode(vma.vm_file);

	for (const auto &c : cases) {
		shmem_huge = c.global;
		huge_shmem_orders_always = c.always;
		huge_shmem_orders_inherit = c.inherit;
		huge_shmem_orders_madvise = c.madvise;
		huge_shmem_orders_within_size = c.within;
		vma.__vm_flags = c.vm_flags;
		inode->i_size = c.size;
		KTEST_EXPECT_EQ(t, shmem_allowable_huge_orders(inode, &vma, 0, 0, false), c.expect);
	}
	/* The region has refused huge pages. */
	huge_shmem_orders_always = 1UL << 9;
	vma.__vm_flags = VM_NOHUGEPAGE;
	KTEST_EXPECT_EQ(t, shmem_allowable_huge_orders(inode, &vma, 0, 0, true), 0UL);
	inode->i_size = 4 << 20;
	__fput_sync(vma.vm_file);
}

KTEST(shmem_data, huge_mount_allocates_large_folios)
{
	TmpFile f("huge=always");
	struct folio *folio;

	if (!boot_cpu_has(X86_FEATURE_PSE))
		KTEST_SKIP(t, "no 2 MiB pages");
	KTEST_ASSERT(t, f.ok());
	struct shmem_sb_info *sbinfo = SHMEM_SB(f.inode()->i_sb);

	/* One byte takes a whole 2 MiB folio; most of it lies past end of
	 * file, so the file goes on the mount's list for the shrinker. */
	KTEST_ASSERT_EQ(t, f.fill(K + 1, 'h', 1), 1);
	folio = filemap_get_folio(f.inode()->i_mapping, 1);
	KTEST_ASSERT(t, !IS_ERR(folio));
	KTEST_EXPECT_EQ(t, folio_order(folio), 9U);
	KTEST_EXPECT_EQ(t, folio->index, 0UL);
	folio_put(folio);
	KTEST_EXPECT_EQ(t, f.pages(), 512);
	KTEST_EXPECT_EQ(t, sbinfo->shrinklist_len, 1UL);
	KTEST_EXPECT(t, f.reads_as(0, 0, (size_t)(K + 1)));
	KTEST_EXPECT(t, f.reads_as(K + 1, 'h', 1));

	/* Writes elsewhere in it allocate nothing more. */
	KTEST_EXPECT_EQ(t, f.fill(100 * K, 'i', 5), 5);
	KTEST_EXPECT_EQ(t, f.pages(), 512);
	KTEST_EXPECT(t, f.reads_as(100 * K - 3, 0, 3));

	/* Punching a hole inside it zeroes; the folio cannot be split, so
	 * it stays whole. */
	KTEST_EXPECT_EQ(t, f.fallocate(PUNCH_HOLE | KEEP_SIZE, 100 * K, K), 0);
	KTEST_EXPECT(t, f.reads_as(100 * K, 0, 5));
	KTEST_EXPECT(t, f.reads_as(K + 1, 'h', 1));

	/* Truncating to zero takes all of it back. */
	KTEST_EXPECT_EQ(t, f.truncate(0), 0);
	KTEST_EXPECT_EQ(t, f.pages(), 0);
	KTEST_EXPECT_EQ(t, f.mount_pages(), 0);
}

KTEST(shmem_data, charge_for_pages_moved_in_by_others)
{
	TmpFile f("size=12k");
	struct address_space *mapping;

	KTEST_ASSERT(t, f.ok());
	mapping = f.inode()->i_mapping;
	/* Pages put in the cache by someone else are charged to the file
	 * and the mount, within the mount's limit. */
	KTEST_EXPECT(t, shmem_charge(f.inode(), 2));
	KTEST_EXPECT_EQ(t, f.pages(), 2);
	KTEST_EXPECT_EQ(t, f.alloced(), 2);
	KTEST_EXPECT_EQ(t, mapping->nrpages, 2UL);
	KTEST_EXPECT(t, !shmem_charge(f.inode(), 2));
	KTEST_EXPECT_EQ(t, f.mount_pages(), 2);

	/* Taken out again by the same party: the counts follow. */
	xa_lock_irq(&mapping->i_pages);
	mapping->nrpages -= 2;
	xa_unlock_irq(&mapping->i_pages);
	shmem_uncharge(f.inode(), 2);
	KTEST_EXPECT_EQ(t, f.pages(), 0);
	KTEST_EXPECT_EQ(t, f.alloced(), 0);
	KTEST_EXPECT_EQ(t, f.mount_pages(), 0);
}

} // namespace shmem_data_ktest
