// Opening, reading, writing, seeking and truncating real files on ramfs,
// through the entries kernel code uses: file_open_root and filp_close,
// kernel_read and kernel_write, vfs_llseek, vfs_truncate and
// vfs_fallocate.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fdtable.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/task_work.h>
#include <uapi/korvu/fs.h>

#include "ramfs_fixture.h"

namespace {

/* A fresh ramfs instance; files are opened relative to its root. */
struct ramfs_root {
	// Has no value until mount() runs, yet the destructor reads it, so mount() must be called on
	// an instance before anything else. After a failed mount it holds an error pointer.
	struct vfsmount *mnt;
	// Borrows mnt and its root dentry without taking references, so it is good only while the
	// mount lives.
	struct path root;

	// The result is stored before it is tested, so that a failed mount leaves an error pointer
	// which the destructor knows to skip.
	bool mount()
	{
		mnt = ramfs_test_mount(nullptr);
		if (IS_ERR(mnt))
			return false;
		root = {mnt, mnt->mnt_root};
		return true;
	}
	// Returns a file or an error pointer. A file must go back through close() before the instance
	// leaves scope, because the destructor unmounts.
	struct file *open(const char *name, int flags, umode_t mode = 0644)
	{
		return file_open_root(&root, name, flags, mode);
	}
	// Turns an open into a plain error number, 0 for success, and closes the file at once. With
	// O_CREAT the name stays behind, so tests also use it to make a file they open later.
	int open_error(const char *name, int flags)
	{
		struct file *f = open(name, flags);
		if (IS_ERR(f))
			return (int)PTR_ERR(f);
		close(f);
		return 0;
	}
	// Runs the deferred release as well, so that the inode's reader and writer counts can be
	// checked on the next line and no file is still pending at unmount.
	static void close(struct file *f)
	{
		filp_close(f, nullptr);
		run_deferred_releases();
	}
	/* A release runs where the dropper returns; run it now. */
	static void run_deferred_releases()
	{
		// A kernel thread never returns to user mode, where task work would run, so its releases
		// wait on the global delayed list. Other tasks have them queued as their own task work.
		if (current->flags & PF_KTHREAD)
			flush_delayed_fput();
		else
			task_work_run();
	}
	~ramfs_root()
	{
		if (!IS_ERR_OR_NULL(mnt))
			kern_unmount(mnt);
	}
};

/* Whether ramfs files move data here; the I/O cases need it. */
bool files_move_data(struct file *f) { return f->f_op->read_iter && f->f_op->write_iter; }

// Takes pos by value, so the advanced position is lost to the caller. The length is strlen, so the
// terminating zero is not written: "head" gives 4.
ssize_t write_at(struct file *f, const char *data, loff_t pos)
{
	return kernel_write(f, data, strlen(data), &pos);
}

} // namespace

KTEST(open, create_exclusive_and_truncate)
{
	ramfs_root fs;
	KTEST_ASSERT(t, fs.mount());

	KTEST_EXPECT_EQ(t, fs.open_error("f", O_RDWR), -ENOENT);

	struct file *f = fs.open("f", O_RDWR | O_CREAT | O_EXCL | O_TRUNC);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT(t, f->f_mode & FM_CREATED);
	// These flags act on the open alone and must not stay in f_flags of the opened file.
	KTEST_EXPECT_EQ(t, f->f_flags & (O_CREAT | O_EXCL | O_TRUNC | O_NOCTTY), 0u);
	KTEST_EXPECT(t, (f->f_mode & (FM_READ | FM_WRITE | FM_WRITER | FM_OPENED)) ==
			      (FM_READ | FM_WRITE | FM_WRITER | FM_OPENED));
	struct inode *inode = file_inode(f);
	/* Eleven bytes of content, as a write would leave them. */
	i_size_write(inode, 11);
	// The write open holds one writer count until release. The zero expected after close() depends
	// on the deferred release having run there.
	KTEST_EXPECT_EQ(t, atomic_read(&inode->i_writecount), 1);
	ramfs_root::close(f);
	KTEST_EXPECT_EQ(t, atomic_read(&inode->i_writecount), 0);

	KTEST_EXPECT_EQ(t, fs.open_error("f", O_RDWR | O_CREAT | O_EXCL), -EEXIST);

	/* O_CREAT on an existing file opens it as it is. */
	f = fs.open("f", O_RDONLY | O_CREAT);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT(t, !(f->f_mode & FM_CREATED));
	// The 11 set by hand above shows that the second open found the same inode and did not
	// truncate it.
	KTEST_EXPECT_EQ(t, i_size_read(file_inode(f)), 11);
	KTEST_EXPECT_EQ(t, atomic_read(&inode->i_readcount), 1);
	ramfs_root::close(f);
	KTEST_EXPECT_EQ(t, atomic_read(&inode->i_readcount), 0);

	/* Without direct I/O in the mapping an O_DIRECT open fails, fully
	 * opened, and is released by the caller's close. */
	KTEST_EXPECT_EQ(t, fs.open_error("f", O_RDONLY | O_DIRECT), -EINVAL);
	// open_error() got an error pointer and so never reached close(). The release of the half-way
	// file is still queued and must run before the count is read.
	ramfs_root::run_deferred_releases();
	KTEST_EXPECT_EQ(t, atomic_read(&inode->i_readcount), 0);

	/* Access mode 3 is checked for both but grants neither. */
	f = fs.open("f", 3);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, f->f_mode & (FM_READ | FM_WRITE), 0u);
	ramfs_root::close(f);

	f = fs.open("f", O_WRONLY | O_TRUNC);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, i_size_read(file_inode(f)), 0);
	ramfs_root::close(f);
}

KTEST(open, append_writes_go_to_the_end)
{
	ramfs_root fs;
	KTEST_ASSERT(t, fs.mount());
	struct file *f = fs.open("log", O_RDWR | O_CREAT);
	KTEST_ASSERT(t, !IS_ERR(f));
	// Closed before skipping, so that no open file is left when fs is unmounted.
	if (!files_move_data(f)) {
		ramfs_root::close(f);
		KTEST_SKIP(t, "ramfs files move no data yet");
	}
	KTEST_EXPECT_EQ(t, write_at(f, "0123456789", 0), 10);
	ramfs_root::close(f);

	f = fs.open("log", O_RDWR | O_APPEND);
	KTEST_ASSERT(t, !IS_ERR(f));
	// The append flag must override this position: the two bytes land at the old size 10, and pos
	// comes back as 10 + 2 = 12 rather than 4.
	loff_t pos = 2;
	KTEST_EXPECT_EQ(t, kernel_write(f, "ab", 2, &pos), 2);
	KTEST_EXPECT_EQ(t, pos, 12);

	char buf[16] = {};
	pos = 0;
	KTEST_EXPECT_EQ(t, kernel_read(f, buf, sizeof(buf), &pos), 12);
	KTEST_EXPECT(t, memcmp(buf, "0123456789ab", 12) == 0);
	ramfs_root::close(f);
}

KTEST(open, directories_and_trailing_slashes)
{
	ramfs_root fs;
	KTEST_ASSERT(t, fs.mount());
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_mkdir(fs.root.dentry, "d")));
	KTEST_EXPECT_EQ(t, fs.open_error("file", O_WRONLY | O_CREAT), 0);

	// An error of 0 means the open succeeds. A trailing slash demands a directory, so "file/"
	// fails, and O_CREAT makes just the last component, so the absent middle of "d/missing/x" is
	// not created.
	struct {
		const char *name;
		int flags;
		int error;
	} cases[] = {
		{"d", O_RDONLY, 0},
		{"d", O_RDONLY | O_DIRECTORY, 0},
		{"d", O_WRONLY, -EISDIR},
		{"d", O_RDWR, -EISDIR},
		{"d", O_RDONLY | O_TRUNC, -EISDIR},
		{"d", O_RDONLY | O_CREAT, -EISDIR},
		{"file", O_RDONLY | O_DIRECTORY, -ENOTDIR},
		{"file/", O_RDONLY, -ENOTDIR},
		{"new/", O_RDWR | O_CREAT, -EISDIR},
		{"d/missing/x", O_RDONLY | O_CREAT, -ENOENT},
	};
	for (auto &c : cases) {
		int got = fs.open_error(c.name, c.flags);
		if (got != c.error)
			ktest_fail(t, __FILE__, __LINE__, c.name);
	}
	/* The refused creation left nothing behind. */
	KTEST_EXPECT_EQ(t, fs.open_error("new", O_RDONLY), -ENOENT);
}

KTEST(open, path_only_files_take_no_access)
{
	ramfs_root fs;
	KTEST_ASSERT(t, fs.mount());
	KTEST_EXPECT_EQ(t, fs.open_error("p", O_WRONLY | O_CREAT), 0);

	struct file *f = fs.open("p", O_PATH | O_WRONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	// Compares the whole mode, so a write bit surviving from O_WRONLY would fail here.
	KTEST_EXPECT_EQ(t, f->f_mode, FM_PATH | FM_OPENED | FM_NONOTIFY);
	KTEST_EXPECT_EQ(t, atomic_read(&file_inode(f)->i_readcount), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&file_inode(f)->i_writecount), 0);
	ramfs_root::close(f);

	/* A file that denies writers refuses a writer but not a reader. */
	f = fs.open("p", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct inode *inode = file_inode(f);
	// The read-only open left the count at 0, so this makes it -1; a negative count means writers
	// are denied. It has to be raised again below before the file is closed.
	atomic_dec(&inode->i_writecount);
	KTEST_EXPECT_EQ(t, fs.open_error("p", O_WRONLY), -ETXTBSY);
	KTEST_EXPECT_EQ(t, fs.open_error("p", O_RDONLY), 0);
	atomic_inc(&inode->i_writecount);
	ramfs_root::close(f);
}

KTEST(open, data_past_the_end_reads_back_after_zeroes)
{
	ramfs_root fs;
	KTEST_ASSERT(t, fs.mount());
	struct file *f = fs.open("sparse", O_RDWR | O_CREAT);
	KTEST_ASSERT(t, !IS_ERR(f));
	if (!files_move_data(f)) {
		ramfs_root::close(f);
		KTEST_SKIP(t, "ramfs files move no data yet");
	}

	// This is 12388, byte 100 of the fourth 4096-byte block. Two whole blocks between the writes
	// are never written, and the final size of 12392 still fits the 16384-byte buffer.
	constexpr loff_t far = 3 * 4096 + 100;
	KTEST_EXPECT_EQ(t, write_at(f, "head", 0), 4);
	KTEST_EXPECT_EQ(t, write_at(f, "tail", far), 4);
	KTEST_EXPECT_EQ(t, i_size_read(file_inode(f)), far + 4);

	// Static because 16 KiB is too much for a kernel stack.
	static char buf[4 * 4096];
	// A nonzero fill proves that the zeroes found later came from the read and not from the
	// buffer's initial state.
	memset(buf, 0x5a, sizeof(buf));
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, kernel_read(f, buf, sizeof(buf), &pos), far + 4);
	KTEST_EXPECT(t, memcmp(buf, "head", 4) == 0);
	bool zeroes = true;
	for (loff_t i = 4; i < far; i++)
		zeroes &= buf[i] == 0;
	KTEST_EXPECT(t, zeroes);
	KTEST_EXPECT(t, memcmp(buf + far, "tail", 4) == 0);
	/* At the end a read returns nothing. */
	KTEST_EXPECT_EQ(t, kernel_read(f, buf, 16, &pos), 0);
	ramfs_root::close(f);
}

KTEST(open, seeking_on_a_file_of_100_bytes)
{
	ramfs_root fs;
	KTEST_ASSERT(t, fs.mount());
	struct file *f = fs.open("s", O_RDWR | O_CREAT);
	KTEST_ASSERT(t, !IS_ERR(f));
	// Sets the size without writing, so this test needs no data movement from ramfs.
	KTEST_ASSERT(t, vfs_truncate(&f->f_path, 100) == 0);

	KTEST_EXPECT_EQ(t, vfs_llseek(f, -10, SEEK_END), 90);
	KTEST_EXPECT_EQ(t, f->f_pos, 90);
	KTEST_EXPECT_EQ(t, vfs_llseek(f, 0, SEEK_CUR), 90);
	// The whole file counts as data, with a hole starting at its end. From 50, data is found at 50
	// and the hole at 100; an offset equal to the size is already out of range for both.
	KTEST_EXPECT_EQ(t, vfs_llseek(f, 50, SEEK_DATA), 50);
	KTEST_EXPECT_EQ(t, vfs_llseek(f, 50, SEEK_HOLE), 100);
	KTEST_EXPECT_EQ(t, vfs_llseek(f, 100, SEEK_DATA), -ENXIO);
	KTEST_EXPECT_EQ(t, vfs_llseek(f, 100, SEEK_HOLE), -ENXIO);
	KTEST_EXPECT_EQ(t, vfs_llseek(f, -1, SEEK_SET), -EINVAL);
	/* Failed seeks leave the position where the last good one put it. */
	KTEST_EXPECT_EQ(t, f->f_pos, 100);
	ramfs_root::close(f);
}

KTEST(open, truncation_by_path_and_preallocation_checks)
{
	ramfs_root fs;
	KTEST_ASSERT(t, fs.mount());
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_mkdir(fs.root.dentry, "dir")));
	struct file *f = fs.open("t", O_RDWR | O_CREAT);
	KTEST_ASSERT(t, !IS_ERR(f));

	// The size goes just over a block boundary, then back to 3, so the shrink drops a whole block
	// and cuts into the first.
	KTEST_EXPECT_EQ(t, vfs_truncate(&f->f_path, 4096 + 3), 0);
	KTEST_EXPECT_EQ(t, i_size_read(file_inode(f)), 4096 + 3);
	KTEST_EXPECT_EQ(t, vfs_truncate(&f->f_path, 3), 0);
	KTEST_EXPECT_EQ(t, i_size_read(file_inode(f)), 3);
	KTEST_EXPECT_EQ(t, vfs_truncate(&f->f_path, -1), -EINVAL);
	struct path dir = {fs.mnt, fs.root.dentry};
	KTEST_EXPECT_EQ(t, vfs_truncate(&dir, 0), -EISDIR);

	// The file is open for writing, so the refusals come from the mode and range. OFFSET_MAX plus
	// a length of 1 would end beyond the largest offset, hence -EFBIG and not -EINVAL.
	struct {
		int mode;
		loff_t offset, len;
		int error;
	} cases[] = {
		{0x02, 0, 10, -EOPNOTSUPP},	  /* hole punch needs keep-size */
		{0x08 | 0x01, 0, 10, -EOPNOTSUPP}, /* collapse with keep-size */
		{0x04, 0, 10, -EOPNOTSUPP},
		{0x02 | 0x10, 0, 10, -EOPNOTSUPP}, /* two modes */
		{0, -1, 10, -EINVAL},
		{0, 0, 0, -EINVAL},
		{0, OFFSET_MAX, 1, -EFBIG},
		{0x01, 0, 10, -EOPNOTSUPP}, /* ramfs cannot preallocate */
	};
	for (auto &c : cases) {
		if (vfs_fallocate(f, c.mode, c.offset, c.len) != c.error)
			ktest_fail(t, __FILE__, __LINE__, "fallocate");
	}
	ramfs_root::close(f);

	/* A read-only descriptor is refused before its type is looked at. */
	f = fs.open("dir", O_RDONLY | O_DIRECTORY);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, vfs_fallocate(f, 0, 0, 1), -EBADF);
	ramfs_root::close(f);
}

KTEST(open, truncated_data_reads_back_as_zeroes)
{
	ramfs_root fs;
	KTEST_ASSERT(t, fs.mount());
	struct file *f = fs.open("t", O_RDWR | O_CREAT);
	KTEST_ASSERT(t, !IS_ERR(f));
	if (!files_move_data(f)) {
		ramfs_root::close(f);
		KTEST_SKIP(t, "ramfs files move no data yet");
	}
	KTEST_EXPECT_EQ(t, write_at(f, "abcdefgh", 0), 8);

	// The cut falls inside the block holding all eight bytes, so "defgh" must be cleared there or
	// the later growth to 6 would expose "def".
	KTEST_EXPECT_EQ(t, vfs_truncate(&f->f_path, 3), 0);
	char buf[8] = {};
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, kernel_read(f, buf, sizeof(buf), &pos), 3);
	KTEST_EXPECT(t, memcmp(buf, "abc", 3) == 0);
	/* Growing again reads back zeroes, not the old bytes. */
	KTEST_EXPECT_EQ(t, vfs_truncate(&f->f_path, 6), 0);
	pos = 0;
	KTEST_EXPECT_EQ(t, kernel_read(f, buf, sizeof(buf), &pos), 6);
	KTEST_EXPECT(t, memcmp(buf, "abc\0\0\0", 6) == 0);
	ramfs_root::close(f);
}

KTEST(open, unnamed_file_holds_data_and_no_name)
{
	ramfs_root fs;
	KTEST_ASSERT(t, fs.mount());
	KTEST_ASSERT_EQ(t, fs.open_error("nothing-here", O_RDONLY), -ENOENT);

	/* Without write access an unnamed file would be useless: refused. */
	KTEST_EXPECT_EQ(t, fs.open_error(".", O_TMPFILE | O_RDONLY), -EINVAL);
	// The name given is the directory that hosts the file, not a name for it.
	struct file *f = fs.open(".", O_TMPFILE | O_RDWR, 0600);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct inode *inode = file_inode(f);
	KTEST_EXPECT(t, S_ISREG(inode->i_mode));
	// With no link, the open file is what keeps the inode alive, so inode must not be used after
	// the close below.
	KTEST_EXPECT_EQ(t, inode->i_nlink, 0u);
	KTEST_EXPECT_EQ(t, write_at(f, "scratch", 0), 7);
	char buf[8] = {};
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, kernel_read(f, buf, sizeof(buf), &pos), 7);
	KTEST_EXPECT(t, memcmp(buf, "scratch", 7) == 0);
	/* The directory gained no entry. */
	KTEST_EXPECT(t, simple_empty(fs.root.dentry));
	ramfs_root::close(f);
}
