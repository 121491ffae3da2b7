/* Name changes of files with data on ramfs: an unlinked open file keeps
 * its data until the last close, hard links and renames carry the data
 * along, truncation through notify_change, and the status after writes. */
#include <korvu/attr.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <uapi/korvu/fcntl.h>
#include <korvu/fs.h>
#include <korvu/ktest.h>
#include <korvu/namei.h>
#include <korvu/stat.h>
#include <korvu/string.h>

#include "nsops_ktest.h"

using namespace nsops_test;

namespace {

struct file *open_file(const char *name, int flags, umode_t mode = 0644) { return filp_open(name, flags, mode); }

ssize_t write_at(struct file *f, const char *text, loff_t pos)
{
	return kernel_write(f, text, strlen(text), &pos);
}

/* The first n bytes of the file at pos, as a string in buf. */
ssize_t read_at(struct file *f, char *buf, size_t n, loff_t pos)
{
	ssize_t got = kernel_read(f, buf, n, &pos);
	buf[got > 0 ? got : 0] = '\0';
	return got;
}

} // namespace

KTEST(nsops_data, unlinked_open_file_keeps_its_data_until_the_last_close)
{
	RamRoot r;
	KTEST_ASSERT(t, r.ok());
	struct file *f = open_file("f", O_CREAT | O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_ASSERT_EQ(t, write_at(f, "still here", 0), 10L);
	struct inode *inode = file_inode(f);
	ihold(inode);

	KTEST_EXPECT_EQ(t, unlink("f"), 0);
	KTEST_EXPECT(t, inode_of("f") == nullptr);
	KTEST_EXPECT_EQ(t, inode->i_nlink, 0u);
	char buf[32];
	KTEST_EXPECT_EQ(t, read_at(f, buf, sizeof(buf) - 1, 0), 10L);
	KTEST_EXPECT_STREQ(t, buf, "still here");
	/* Still writable, and the name can be taken by a new file. */
	KTEST_EXPECT_EQ(t, write_at(f, "!", 10), 1L);
	KTEST_EXPECT_EQ(t, create("f"), 0);
	KTEST_EXPECT(t, inode_of("f") != inode);
	KTEST_EXPECT_EQ(t, read_at(f, buf, sizeof(buf) - 1, 0), 11L);

	fput(f);
	flush_delayed_fput();
	/* Closed and nameless, but this test's own reference still keeps
	 * the inode and so its data; eviction at the last reference drops
	 * the folios. */
	KTEST_EXPECT_EQ(t, inode->i_nlink, 0u);
	KTEST_EXPECT_EQ(t, inode->i_data.nrpages, 1UL);
	iput(inode);
}

KTEST(nsops_data, links_and_renames_share_the_data)
{
	RamRoot r;
	KTEST_ASSERT(t, r.ok());
	KTEST_ASSERT_EQ(t, mkdir("d"), 0);
	struct file *f = open_file("a", O_CREAT | O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_ASSERT_EQ(t, write_at(f, "first", 0), 5L);
	fput(f);

	KTEST_ASSERT_EQ(t, link("a", "d/b"), 0);
	KTEST_EXPECT_EQ(t, inode_of("a")->i_nlink, 2u);
	struct file *b = open_file("d/b", O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(b));
	KTEST_EXPECT_EQ(t, write_at(b, "second", 5), 6L);
	fput(b);

	/* Renamed over an existing file, the data moves with the name. */
	KTEST_ASSERT_EQ(t, create("d/c"), 0);
	KTEST_ASSERT_EQ(t, rename("a", "d/c"), 0);
	struct file *c = open_file("d/c", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(c));
	char buf[32];
	KTEST_EXPECT_EQ(t, read_at(c, buf, sizeof(buf) - 1, 0), 11L);
	KTEST_EXPECT_STREQ(t, buf, "firstsecond");
	fput(c);
}

KTEST(nsops_data, truncation_and_status_after_writes)
{
	RamRoot r;
	KTEST_ASSERT(t, r.ok());
	struct file *f = open_file("f", O_CREAT | O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(f));
	static char page[5000];
	memset(page, 'x', sizeof(page));
	loff_t pos = 0;
	KTEST_ASSERT_EQ(t, kernel_write(f, page, sizeof(page), &pos), (ssize_t)sizeof(page));

	struct kstat st;
	KTEST_ASSERT_EQ(t, vfs_getattr(&f->f_path, &st, STATX_BASIC_STATS, 0), 0);
	KTEST_EXPECT_EQ(t, st.size, 5000LL);
	KTEST_EXPECT_EQ(t, st.ino, (u64)file_inode(f)->i_ino);
	KTEST_EXPECT_EQ(t, st.nlink, 1u);
	KTEST_EXPECT(t, S_ISREG(st.mode));

	/* Shrinking drops the tail; growing again reads zeros. */
	struct iattr shrink = {};
	shrink.ia_valid = ATTR_SIZE;
	shrink.ia_size = 100;
	KTEST_EXPECT_EQ(t, setattr("f", shrink), 0);
	KTEST_EXPECT_EQ(t, (long long)file_inode(f)->i_size, 100LL);
	shrink.ia_size = 200;
	KTEST_EXPECT_EQ(t, setattr("f", shrink), 0);
	char buf[201];
	pos = 0;
	KTEST_ASSERT_EQ(t, kernel_read(f, buf, 200, &pos), 200L);
	KTEST_EXPECT_EQ(t, buf[99], 'x');
	KTEST_EXPECT_EQ(t, buf[100], '\0');
	KTEST_EXPECT_EQ(t, buf[199], '\0');
	shrink.ia_size = -1;
	KTEST_EXPECT_EQ(t, setattr("f", shrink), -EINVAL);
	fput(f);
}
