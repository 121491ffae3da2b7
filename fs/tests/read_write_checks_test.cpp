// Seeking and the checks a write makes: the position arithmetic and
// limits, on a file record wired to an inode and a super block of its own.
#include <gtest/gtest.h>

#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <korvu/uio.h>
#include <uapi/korvu/fs.h>
#include <uapi/korvu/resource.h>

namespace read_write_checks_test {

namespace {

// Joins a file, an inode, a mapping and a super block by hand, so a test needs no mount and can
// set each limit directly. The framework builds a new object for each test, so changed flags,
// sizes and positions do not carry over.
class FileFixture : public ::testing::Test {
protected:
	struct super_block sb_ = {};
	struct inode inode_ = {};
	struct address_space mapping_ = {};
	struct file_operations fops_ = {};
	struct file file_ = {};

	void SetUp() override
	{
		// 1 TiB, well above the 2 GiB limit for files without O_LARGEFILE, so a test can reach
		// either limit without meeting the other.
		sb_.s_maxbytes = 1LL << 40;
		inode_.i_sb = &sb_;
		inode_.i_mode = S_IFREG | 0644;
		inode_.i_mapping = &mapping_;
		init_rwsem(&inode_.i_rwsem);
		mapping_.host = &inode_;
		file_.f_mapping = &mapping_;
		file_.f_inode = &inode_;
		file_.f_op = &fops_;
		file_.f_flags = O_LARGEFILE;
		file_.f_mode = FM_READ | FM_WRITE | FM_LSEEK | FM_ATOMIC_POS;
		spin_lock_init(&file_.f_lock);
	}

	void set_size(loff_t size) { inode_.i_size = size; }
};

using Seek = FileFixture;

// result is what the call returns and pos_after is the position left in the file. When the result
// is an error, pos_after equals start: a refused seek moves nothing.
struct seek_case {
	const char *what;
	loff_t start, offset;
	int whence;
	loff_t result, pos_after;
};

TEST_F(Seek, GenericSeekOnAFileOf100Bytes)
{
	constexpr loff_t maxsize = 1000;
	// The end of file is the 100 passed to the call below. The file counts as data up to there
	// with a hole at its end, so a hole sought from 50 is found at 100, while from 100 on both
	// searches give -ENXIO. The largest size is itself a valid position; one more is refused.
	const seek_case cases[] = {
		{"set", 5, 40, SEEK_SET, 40, 40},
		{"current position query", 7, 0, SEEK_CUR, 7, 7},
		{"relative", 10, 5, SEEK_CUR, 15, 15},
		{"relative below zero", 10, -11, SEEK_CUR, -EINVAL, 10},
		{"from the end", 0, -10, SEEK_END, 90, 90},
		{"data inside", 0, 50, SEEK_DATA, 50, 50},
		{"hole inside is the end", 0, 50, SEEK_HOLE, 100, 100},
		{"data at the end", 3, 100, SEEK_DATA, -ENXIO, 3},
		{"hole at the end", 3, 100, SEEK_HOLE, -ENXIO, 3},
		{"data at a negative offset", 3, -1, SEEK_DATA, -ENXIO, 3},
		{"negative target", 3, -1, SEEK_SET, -EINVAL, 3},
		{"exactly the largest size", 3, maxsize, SEEK_SET, maxsize, maxsize},
		{"past the largest size", 3, maxsize + 1, SEEK_SET, -EINVAL, 3},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		file_.f_pos = c.start;
		EXPECT_EQ(generic_file_llseek_size(&file_, c.offset, c.whence, maxsize, 100), c.result);
		EXPECT_EQ(file_.f_pos, c.pos_after);
	}
}

TEST_F(Seek, UnsignedOffsetsAllowNegativePositions)
{
	fops_.fop_flags = FOP_F_UNSIGNED_OFFSET;
	file_.f_pos = 0;
	// With this flag a negative return is the new position and not an error code, which is why
	// f_pos is checked as well.
	EXPECT_EQ(generic_file_llseek_size(&file_, -4096, SEEK_SET, OFFSET_MAX, 0), -4096);
	EXPECT_EQ(file_.f_pos, -4096);
	EXPECT_EQ(default_llseek(&file_, -8192, SEEK_SET), -8192);
}

TEST_F(Seek, FixedSizeAndNoSeekEnd)
{
	file_.f_pos = 0;
	// 4096 - 10 = 4086.
	EXPECT_EQ(fixed_size_llseek(&file_, -10, SEEK_END, 4096), 4086);
	EXPECT_EQ(fixed_size_llseek(&file_, 0, SEEK_DATA, 4096), -EINVAL);
	EXPECT_EQ(no_seek_end_llseek(&file_, 0, SEEK_END), -EINVAL);
	EXPECT_EQ(no_seek_end_llseek_size(&file_, 20, SEEK_SET, 10), -EINVAL);
	// The limit is inclusive: 10 is accepted where 20 was refused.
	EXPECT_EQ(no_seek_end_llseek_size(&file_, 10, SEEK_SET, 10), 10);
	// The requested offset is ignored; the 10 is the position left by the seek before.
	EXPECT_EQ(noop_llseek(&file_, 12345, SEEK_SET), 10);
}

TEST_F(Seek, DefaultSeekHasNoUpperBoundButRefusesNegative)
{
	set_size(100);
	file_.f_pos = 0;
	// The file size of 100 does not bound a plain seek here, only the searches for data and holes
	// further down.
	EXPECT_EQ(default_llseek(&file_, OFFSET_MAX, SEEK_SET), OFFSET_MAX);
	EXPECT_EQ(default_llseek(&file_, -1, SEEK_SET), -EINVAL);
	EXPECT_EQ(file_.f_pos, OFFSET_MAX);
	EXPECT_EQ(default_llseek(&file_, 50, SEEK_HOLE), 100);
	EXPECT_EQ(default_llseek(&file_, 100, SEEK_DATA), -ENXIO);
	// SEEK_END adds the offset to the inode's size: 100 - 1 = 99.
	EXPECT_EQ(default_llseek(&file_, -1, SEEK_END), 99);
}

TEST_F(Seek, GenericSeekUsesTheSizeAndLimitOfTheMapping)
{
	// vfs_llseek goes through the file's operations, so the handler has to be set first.
	fops_.llseek = generic_file_llseek;
	set_size(300);
	file_.f_pos = 0;
	EXPECT_EQ(vfs_llseek(&file_, 0, SEEK_END), 300);
	// One past s_maxbytes, which stands in the super block reached through the file's mapping.
	EXPECT_EQ(vfs_llseek(&file_, sb_.s_maxbytes + 1, SEEK_SET), -EINVAL);
	// Without this mode bit the seek is refused although the handler is still set.
	file_.f_mode &= ~FM_LSEEK;
	EXPECT_EQ(vfs_llseek(&file_, 0, SEEK_SET), -ESPIPE);
}

TEST_F(Seek, CookieIsClearedOnlyWhenThePositionMoves)
{
	u64 cookie = 7;

	set_size(100);
	file_.f_pos = 10;
	// The target equals the current position, so nothing moves and the cookie stays valid. The
	// relative seek below goes from 10 to 15 and resets it to 0.
	EXPECT_EQ(generic_llseek_cookie(&file_, 10, SEEK_SET, &cookie), 10);
	EXPECT_EQ(cookie, 7u);
	EXPECT_EQ(generic_llseek_cookie(&file_, 5, SEEK_CUR, &cookie), 15);
	EXPECT_EQ(cookie, 0u);
}

// The size limit and the pending signals belong to the running task and not to the fixture's
// records, so they would leak into later tests. The limit is saved before a test and restored
// after it.
class WriteChecks : public FileFixture {
protected:
	unsigned long saved_fsize_ = 0;

	void SetUp() override
	{
		FileFixture::SetUp();
		saved_fsize_ = current->signal->rlim[RLIMIT_FSIZE].rlim_cur;
	}
	void TearDown() override
	{
		current->signal->rlim[RLIMIT_FSIZE].rlim_cur = saved_fsize_;
		// A signal left pending here would make a later test that expects none fail.
		sigdelset(&current->pending.signal, SIGXFSZ);
	}
	void set_fsize_limit(unsigned long limit) { current->signal->rlim[RLIMIT_FSIZE].rlim_cur = limit; }
	bool sigxfsz_pending() { return sigismember(&current->pending.signal, SIGXFSZ); }
};

TEST_F(WriteChecks, FileSizeLimitCutsAndThenRefusesWithASignal)
{
	// With a limit of 100, 10 bytes at 90 fit exactly, at 95 only 5 are left, and at 100 there is
	// no room: the write is refused and the signal raised.
	set_fsize_limit(100);
	struct {
		loff_t pos, count, allowed;
		int error;
	} cases[] = {{90, 10, 10, 0}, {95, 10, 5, 0}, {100, 10, 10, -EFBIG}};

	for (const auto &c : cases) {
		loff_t count = c.count;
		EXPECT_EQ(generic_write_check_limits(&file_, c.pos, &count), c.error) << c.pos;
		// count is compared only for writes that may go ahead.
		if (!c.error) {
			EXPECT_EQ(count, c.allowed) << c.pos;
		}
	}
	EXPECT_TRUE(sigxfsz_pending());
}

TEST_F(WriteChecks, FilesWithoutTheLargeFileFlagStopBelow2GiBWithoutASignal)
{
	set_fsize_limit(RLIM_INFINITY);
	file_.f_flags = 0;
	loff_t count = 100;
	// Only 10 of the 100 bytes lie below 0x7fffffff, so the write is shortened; starting at that
	// offset, even one byte is refused.
	EXPECT_EQ(generic_write_check_limits(&file_, 0x7fffffffLL - 10, &count), 0);
	EXPECT_EQ(count, 10);
	count = 1;
	EXPECT_EQ(generic_write_check_limits(&file_, 0x7fffffffLL, &count), -EFBIG);
	EXPECT_FALSE(sigxfsz_pending());

	file_.f_flags = O_LARGEFILE;
	count = 1;
	// The large file flag lifts the 2 GiB limit but not that of the file system: at s_maxbytes no
	// byte fits.
	EXPECT_EQ(generic_write_check_limits(&file_, sb_.s_maxbytes, &count), -EFBIG);
	count = 100;
	EXPECT_EQ(generic_write_check_limits(&file_, 0x7fffffffLL, &count), 0);
	EXPECT_EQ(count, 100);
}

TEST_F(WriteChecks, AppendMovesToTheEndUnlessNothingIsWritten)
{
	set_fsize_limit(RLIM_INFINITY);
	set_size(1000);
	struct kiocb iocb = {};
	iocb.ki_filp = &file_;
	iocb.ki_flags = KI_F_APPEND;
	iocb.ki_pos = 3;

	loff_t count = 0;
	// A count of zero ends the checks before the append flag is applied, so the position stays at
	// 3.
	EXPECT_EQ(generic_write_checks_count(&iocb, &count), 0);
	EXPECT_EQ(iocb.ki_pos, 3);

	char buf[16] = {};
	struct kvec kv = {buf, sizeof(buf)};
	struct iov_iter from;
	iov_iter_kvec(&from, ITER_SOURCE, &kv, 1, sizeof(buf));
	// The return value is the number of bytes that may be written, all 16 here; the position has
	// moved from 3 to the file size.
	EXPECT_EQ(generic_write_checks(&iocb, &from), (ssize_t)sizeof(buf));
	EXPECT_EQ(iocb.ki_pos, 1000);
}

TEST_F(WriteChecks, WritesAreCutToTheLimitAndSwapFilesRefused)
{
	set_fsize_limit(1010);
	struct kiocb iocb = {};
	iocb.ki_filp = &file_;
	iocb.ki_pos = 1000;
	char buf[64] = {};
	struct kvec kv = {buf, sizeof(buf)};
	struct iov_iter from;
	iov_iter_kvec(&from, ITER_SOURCE, &kv, 1, sizeof(buf));
	// 1010 - 1000 leaves 10 of the 64 bytes. The iterator is shortened too, so a caller that
	// simply drains it stays within the limit.
	EXPECT_EQ(generic_write_checks(&iocb, &from), 10);
	EXPECT_EQ(iov_iter_count(&from), 10u);

	inode_.i_flags |= S_SWAPFILE;
	EXPECT_EQ(generic_write_checks(&iocb, &from), -ETXTBSY);
}

TEST_F(WriteChecks, NoWaitBufferedWritesNeedTheFileSystemsConsent)
{
	set_fsize_limit(RLIM_INFINITY);
	struct kiocb iocb = {};
	iocb.ki_filp = &file_;
	iocb.ki_flags = KI_F_NOWAIT;
	loff_t count = 1;
	EXPECT_EQ(generic_write_checks_count(&iocb, &count), -EINVAL);
	iocb.ki_flags |= KI_F_DIRECT;
	EXPECT_EQ(generic_write_checks_count(&iocb, &count), 0);
	// Dropping KI_F_DIRECT again makes the operation flag set next the only reason for the write
	// to pass.
	iocb.ki_flags = KI_F_NOWAIT;
	fops_.fop_flags = FOP_F_NOWAIT_BUFFERED_WRITE;
	EXPECT_EQ(generic_write_checks_count(&iocb, &count), 0);
}

TEST_F(WriteChecks, AtomicWrites)
{
	char buf[8192];
	struct iov_iter iter;
	struct kiocb iocb = {};
	iocb.ki_filp = &file_;
	iocb.ki_flags = KI_F_DIRECT;

	iov_iter_ubuf(&iter, ITER_SOURCE, buf, 4096);
	// An atomic write must start at a multiple of its length: 8192 is 2 * 4096, while 6144 below
	// is one and a half times 4096.
	iocb.ki_pos = 8192;
	EXPECT_EQ(generic_atomic_write_valid(&iocb, &iter), 0);
	iocb.ki_pos = 6144;
	EXPECT_EQ(generic_atomic_write_valid(&iocb, &iter), -EINVAL);
	iocb.ki_pos = 8192;
	iocb.ki_flags = 0;
	EXPECT_EQ(generic_atomic_write_valid(&iocb, &iter), -EOPNOTSUPP);
	iocb.ki_flags = KI_F_DIRECT;
	// 3000 is not a power of two.
	iov_iter_ubuf(&iter, ITER_SOURCE, buf, 3000);
	EXPECT_EQ(generic_atomic_write_valid(&iocb, &iter), -EINVAL);

	// Length and position would pass, but the data is split over two segments instead of lying in
	// one user buffer.
	struct kvec kv[2] = {{buf, 2048}, {buf + 2048, 2048}};
	iov_iter_kvec(&iter, ITER_SOURCE, kv, 2, 4096);
	EXPECT_EQ(generic_atomic_write_valid(&iocb, &iter), -EINVAL);
}

TEST_F(WriteChecks, CopyChecksOfTwoFiles)
{
	struct inode dir = {};
	dir.i_mode = S_IFDIR | 0755;
	struct inode fifo = {};
	fifo.i_mode = S_IFIFO | 0644;
	// A copy of the record shares the inode, so both ends are the same regular file and only flags
	// and mode differ below.
	struct file other = file_;

	EXPECT_EQ(generic_file_rw_checks(&file_, &other), 0);
	other.f_flags |= O_APPEND;
	// The second file is the destination: it must be open for writing and not for append.
	EXPECT_EQ(generic_file_rw_checks(&file_, &other), -EBADF);
	other.f_flags &= ~O_APPEND;
	other.f_mode &= ~FM_WRITE;
	EXPECT_EQ(generic_file_rw_checks(&file_, &other), -EBADF);

	struct file d = file_;
	d.f_inode = &dir;
	struct file f = file_;
	f.f_inode = &fifo;
	// A directory at either end gives -EISDIR even though the other end is a fifo, so directories
	// are checked before other file types.
	EXPECT_EQ(generic_file_rw_checks(&d, &f), -EISDIR);
	EXPECT_EQ(generic_file_rw_checks(&f, &d), -EISDIR);
	EXPECT_EQ(generic_file_rw_checks(&f, &file_), -EINVAL);
}

} // namespace

} // namespace read_write_checks_test
