// Whole-file reads for the kernel (sizes, limits, writers held off) and
// dropping the caches on request.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fcntl.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/init_syscalls.h>
#include <korvu/kernel_read_file.h>
#include <korvu/ktest.h>
#include <korvu/list_lru.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/nodemask.h>
#include <korvu/pagemap.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/task_work.h>
#include <korvu/vmalloc.h>
#include <korvu/vmstat.h>

#include "../drop_caches.h"
#include "testfs.h"

namespace {

/* Runs the closes that fput put off, so that writers are really gone. */
void finish_closes(void)
{
	task_work_run();
	flush_delayed_fput();
}

const char kText[] = "0123456789abcdef"; /* 16 bytes used */
constexpr size_t kLen = 16;

/* A regular file at name holding len bytes of kText. */
int make_file(const char *name, size_t len)
{
	struct file *f = filp_open(name, O_CREAT | O_WRONLY, 0644);
	loff_t pos = 0;
	ssize_t n;

	if (IS_ERR(f))
		return PTR_ERR(f);
	n = len ? kernel_write(f, kText, len, &pos) : 0;
	fput(f);
	finish_closes();
	return n == (ssize_t)len ? 0 : -EIO;
}

} // namespace

KTEST(kernel_read_file, sizes_and_limits)
{
	char small[kLen];
	void *buf;
	size_t size;

	KTEST_ASSERT_EQ(t, init_mkdir("/kt_krf", 0755), 0);
	KTEST_ASSERT_EQ(t, make_file("/kt_krf/f", kLen), 0);
	KTEST_ASSERT_EQ(t, make_file("/kt_krf/empty", 0), 0);

	/* The whole file into a buffer made for it. */
	buf = nullptr;
	size = 0;
	KTEST_EXPECT_EQ(t, kernel_read_file_from_path("/kt_krf/f", 0, &buf, INT_MAX, &size, READING_FIRMWARE),
			(ssize_t)kLen);
	KTEST_EXPECT_EQ(t, size, kLen);
	KTEST_ASSERT(t, buf != nullptr);
	KTEST_EXPECT(t, memcmp(buf, kText, kLen) == 0);
	vfree(buf);

	static const struct {
		const char *path;
		loff_t offset;
		size_t buf_size;
		bool want_size;
		ssize_t expect;
	} cases[] = {
		{"/kt_krf/f", 0, kLen, false, (ssize_t)kLen},
		/* One byte short of the whole file, no size pointer. */
		{"/kt_krf/f", 0, kLen - 1, false, -EFBIG},
		/* With a size pointer, a first part of the file. */
		{"/kt_krf/f", 0, kLen - 1, true, (ssize_t)kLen - 1},
		/* A window in the middle, and one past the end. */
		{"/kt_krf/f", 3, 4, true, 4},
		{"/kt_krf/f", 12, 8, true, 4},
		{"/kt_krf/f", 3, 4, false, -EINVAL},
		{"/kt_krf/empty", 0, kLen, true, -EINVAL},
		{"/kt_krf", 0, kLen, true, -EINVAL},
		{"/kt_krf/none", 0, kLen, true, -ENOENT},
		{"", 0, kLen, true, -EINVAL},
	};
	for (const auto &c : cases) {
		void *p = small;
		size_t sz = 0;

		memset(small, 0, sizeof(small));
		ssize_t got = kernel_read_file_from_path(c.path, c.offset, &p, c.buf_size, c.want_size ? &sz : nullptr,
							 READING_FIRMWARE);
		KTEST_EXPECT_EQ(t, got, c.expect);
		KTEST_EXPECT(t, p == small);
		if (got > 0) {
			KTEST_EXPECT(t, memcmp(small, kText + c.offset, got) == 0);
			if (c.want_size)
				KTEST_EXPECT_EQ(t, sz, kLen);
		}
	}

	/* The initial name space's root, whatever the caller's is. */
	buf = nullptr;
	KTEST_EXPECT_EQ(t, kernel_read_file_from_path_initns("/kt_krf/f", 0, &buf, kLen, nullptr, READING_POLICY),
			(ssize_t)kLen);
	vfree(buf);
}

KTEST(kernel_read_file, writers_are_held_off)
{
	KTEST_ASSERT_EQ(t, init_mkdir("/kt_krw", 0755), 0);
	KTEST_ASSERT_EQ(t, make_file("/kt_krw/f", kLen), 0);

	struct file *writer = filp_open("/kt_krw/f", O_WRONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(writer));
	struct inode *inode = file_inode(writer);
	int before = atomic_read(&inode->i_writecount);
	void *buf = nullptr;
	KTEST_EXPECT_EQ(t, kernel_read_file_from_path("/kt_krw/f", 0, &buf, kLen, nullptr, READING_MODULE),
			-ETXTBSY);
	KTEST_EXPECT(t, buf == nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&inode->i_writecount), before);

	/* A descriptor must be open for reading. */
	int fd = get_unused_fd_flags(0);
	KTEST_ASSERT(t, fd >= 0);
	fd_install(fd, writer);
	KTEST_EXPECT_EQ(t, kernel_read_file_from_fd(fd, 0, &buf, kLen, nullptr, READING_MODULE), -EBADF);
	close_fd(fd);
	finish_closes();
	KTEST_EXPECT_EQ(t, kernel_read_file_from_fd(fd, 0, &buf, kLen, nullptr, READING_MODULE), -EBADF);

	struct file *reader = filp_open("/kt_krw/f", O_RDONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(reader));
	fd = get_unused_fd_flags(0);
	KTEST_ASSERT(t, fd >= 0);
	fd_install(fd, reader);
	KTEST_EXPECT_EQ(t, kernel_read_file_from_fd(fd, 0, &buf, kLen, nullptr, READING_MODULE), (ssize_t)kLen);
	/* Writers come back once the read is over. */
	KTEST_EXPECT_EQ(t, atomic_read(&file_inode(reader)->i_writecount), 0);
	close_fd(fd);
	vfree(buf);
}

namespace {

int write_drop_caches(const char *value)
{
	char text[8];
	size_t len = strlen(value);
	loff_t pos = 0;

	strscpy(text, value, sizeof(text));
	return drop_caches_sysctl_handler(&drop_caches_table[0], 1, text, &len, &pos);
}

unsigned long unused_dentries(struct super_block *sb)
{
	unsigned long n = 0;
	int nid;

	for_each_online_node(nid)
		n += list_lru_count_node(&sb->s_dentry_lru, nid);
	return n;
}

} // namespace

KTEST(drop_caches, slab_drop_frees_unused_dentries)
{
	KTEST_ASSERT_EQ(t, testfs_register(), 0);
	struct vfsmount *mnt = testfs_kern_mount();
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct super_block *sb = mnt->mnt_sb;

	/* Negative lookups leave clean, unused dentries behind. */
	for (int i = 0; i < 32; i++) {
		char name[16];
		snprintf(name, sizeof(name), "absent%d", i);
		struct dentry *d = lookup_one_len_unlocked(name, mnt->mnt_root, strlen(name));
		KTEST_ASSERT(t, !IS_ERR(d));
		dput(d);
	}
	KTEST_EXPECT_GE(t, unused_dentries(sb), 32ul);

	/* Out of range: nothing happens. */
	KTEST_EXPECT_EQ(t, write_drop_caches("0"), -EINVAL);
	KTEST_EXPECT_EQ(t, write_drop_caches("5"), -EINVAL);
	KTEST_EXPECT_GE(t, unused_dentries(sb), 32ul);
	/* The page cache alone leaves the dentries. */
	KTEST_EXPECT_EQ(t, write_drop_caches("1"), 0);
	KTEST_EXPECT_GE(t, unused_dentries(sb), 32ul);
	KTEST_EXPECT_EQ(t, write_drop_caches("2"), 0);
	KTEST_EXPECT_EQ(t, sysctl_drop_caches, 2);
	KTEST_EXPECT_EQ(t, unused_dentries(sb), 0ul);
	kern_unmount(mnt);
}

namespace {

/* A file whose pages are clean copies of nothing but zeroes: reading fills
 * them, dropping them loses nothing. */
int zero_read_folio(struct file *file, struct folio *folio)
{
	memset(folio_address(folio), 0, folio_size(folio));
	folio_mark_uptodate(folio);
	folio_unlock(folio);
	return 0;
}

const struct address_space_operations zero_aops = {
	.read_folio = zero_read_folio,
};

} // namespace

/* The clean cache of a file that is not in memory only goes: the cached
 * count falls and the free count rises by about the file's size. */
KTEST(drop_caches, page_cache_drop_frees_clean_file_pages)
{
	constexpr unsigned long kPages = 4096;
	struct vfsmount *mnt = testfs_kern_mount();
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct dentry *d = testfs_create(mnt->mnt_root, "cached");
	KTEST_ASSERT(t, !IS_ERR(d));
	struct address_space *m = d_inode(d)->i_mapping;

	m->a_ops = &zero_aops;
	i_size_write(d_inode(d), (loff_t)(kPages * PAGE_SIZE));
	for (pgoff_t i = 0; i < kPages; i++) {
		struct folio *folio = read_cache_folio(m, i, nullptr, nullptr);

		KTEST_ASSERT(t, !IS_ERR(folio));
		folio_put(folio);
	}
	KTEST_EXPECT_EQ(t, m->nrpages, kPages);
	/* Pages on the processors' free lists are not counted free. */
	drain_all_pages(nullptr);
	const unsigned long cached = global_node_page_state(NR_FILE_PAGES);
	const unsigned long free = global_zone_page_state(NR_FREE_PAGES);

	KTEST_EXPECT_EQ(t, write_drop_caches("1"), 0);
	KTEST_EXPECT_EQ(t, m->nrpages, 0UL);
	drain_all_pages(nullptr);
	KTEST_EXPECT_LE(t, global_node_page_state(NR_FILE_PAGES) + kPages * 3 / 4, cached);
	KTEST_EXPECT_GE(t, global_zone_page_state(NR_FREE_PAGES), free + kPages * 3 / 4);
	kern_unmount(mnt);
}

KTEST(drop_caches, page_cache_drop_keeps_dirty_data)
{
	void *buf = nullptr;

	KTEST_ASSERT_EQ(t, init_mkdir("/kt_dcp", 0755), 0);
	KTEST_ASSERT_EQ(t, make_file("/kt_dcp/f", kLen), 0);
	KTEST_EXPECT_EQ(t, write_drop_caches("3"), 0);
	/* ramfs pages are never clean copies of anything: they stay. */
	KTEST_EXPECT_EQ(t, kernel_read_file_from_path("/kt_dcp/f", 0, &buf, kLen, nullptr, READING_FIRMWARE),
			(ssize_t)kLen);
	KTEST_EXPECT(t, buf && memcmp(buf, kText, kLen) == 0);
	vfree(buf);
}
