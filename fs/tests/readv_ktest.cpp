// Vectored transfers through the system-call entries: segments fill in
// order, per-call flags are checked before any data moves, position -1
// means the file's own position, and files without positions refuse
// positional calls.
#include <arch/ptrace.h>
#include <korvu/errno.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/ktest.h>
#include <korvu/pipe_fs_i.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/uio.h>

#include "../open_internal.h"
#include "user_page.h"


namespace readv_ktest {
namespace {

/* A call's registers as a 64-bit program leaves them. */
long call(long (*entry)(const struct pt_regs *), unsigned long fd, const void __user *vec, unsigned long n,
	  long pos = 0, long flags = 0)
{
	struct pt_regs regs;
	memset(&regs, 0, sizeof(regs));
	regs.di = fd;
	regs.si = (unsigned long)vec;
	regs.dx = n;
	regs.r10 = (unsigned long)pos;
	regs.r8 = 0x5555; /* the high position word, ignored here */
	regs.r9 = (unsigned long)flags;
	return entry(&regs);
}

/* User memory: a vector at the start, data buffers after it. */
struct Vec {
	char __user *u;
	struct iovec __user *vec() const { return (struct iovec __user *)u; }
	char __user *buf(size_t off) const { return u + 1024 + off; }
	template <size_t N> bool set(const struct iovec (&segs)[N]) const
	{
		return !copy_to_user(vec(), segs, sizeof(segs));
	}
};

} // namespace

KTEST(readv, segments_fill_in_order_and_a_short_one_ends_the_read)
{
	run_with_user_page(t, [t](char __user *u) {
		Vec v{u};
		int fd[2];
		KTEST_ASSERT_EQ(t, do_pipe_flags(fd, 0), 0);

		KTEST_ASSERT_EQ(t, copy_to_user(v.buf(0), "hello world!", 12), 0ul);
		KTEST_ASSERT(t, v.set({{v.buf(0), 6}, {v.buf(6), 0}, {v.buf(6), 6}}));
		KTEST_EXPECT_EQ(t, call(__x64_sys_writev, fd[1], v.vec(), 3), 12L);

		KTEST_ASSERT(t, v.set({{v.buf(100), 5}, {v.buf(200), 1}, {v.buf(300), 100}}));
		KTEST_EXPECT_EQ(t, call(__x64_sys_readv, fd[0], v.vec(), 3), 12L);
		char got[16] = {};
		KTEST_ASSERT_EQ(t, copy_from_user(got, v.buf(100), 5), 0ul);
		KTEST_ASSERT_EQ(t, copy_from_user(got + 5, v.buf(200), 1), 0ul);
		KTEST_ASSERT_EQ(t, copy_from_user(got + 6, v.buf(300), 6), 0ul);
		KTEST_EXPECT_STREQ(t, got, "hello world!");

		/* Empty vectors move nothing; a pipe has no positions. */
		KTEST_EXPECT_EQ(t, call(__x64_sys_readv, fd[0], v.vec(), 0), 0L);
		KTEST_EXPECT_EQ(t, call(__x64_sys_writev, fd[1], v.vec(), 0), 0L);
		KTEST_EXPECT_EQ(t, call(__x64_sys_preadv, fd[0], v.vec(), 1, 0), (long)-ESPIPE);
		KTEST_EXPECT_EQ(t, call(__x64_sys_preadv, fd[0], v.vec(), 1, -5), (long)-EINVAL);
		KTEST_EXPECT_EQ(t, call(__x64_sys_readv, 999, v.vec(), 1), (long)-EBADF);
		KTEST_EXPECT_EQ(t, call(__x64_sys_readv, fd[0], v.vec(), 1025), (long)-EINVAL);

		/* The per-call no-wait flag reaches the pipe; position -1 is the
		 * file's own position, which a pipe accepts. */
		KTEST_EXPECT_EQ(t, call(__x64_sys_preadv2, fd[0], v.vec(), 1, -1, RW_F_NOWAIT), (long)-EAGAIN);
		close_fd((unsigned int)fd[0]);
		close_fd((unsigned int)fd[1]);
		settle_fput();
	});
}

KTEST(readv, per_call_flags_are_checked_before_data_moves)
{
	run_with_user_page(t, [t](char __user *u) {
		Vec v{u};
		KTEST_ASSERT_EQ(t, copy_to_user(u + 512, "f", 2), 0ul);
		long fd = do_sys_open(AT_FDCWD, u + 512, O_RDWR | O_CREAT | O_APPEND, 0600);
		KTEST_ASSERT_GE(t, fd, 0L);
		KTEST_ASSERT_EQ(t, copy_to_user(v.buf(0), "0123456789", 10), 0ul);
		KTEST_ASSERT(t, v.set({{v.buf(0), 10}}));
		KTEST_ASSERT_EQ(t, call(__x64_sys_writev, fd, v.vec(), 1), 10L);

		static const struct {
			long (*entry)(const struct pt_regs *);
			long flags;
			long result;
		} cases[] = {
			{__x64_sys_preadv2, 0x80, -EOPNOTSUPP},
			{__x64_sys_preadv2, RW_F_APPEND | RW_F_NOAPPEND, -EINVAL},
			{__x64_sys_preadv2, RW_F_NOWAIT, -EOPNOTSUPP}, /* the file cannot promise it */
			{__x64_sys_preadv2, RW_F_ATOMIC, -EOPNOTSUPP}, /* never for reads */
			{__x64_sys_pwritev2, RW_F_ATOMIC, -EOPNOTSUPP},
		};
		for (const auto &c : cases)
			KTEST_EXPECT_EQ(t, call(c.entry, fd, v.vec(), 1, 2, c.flags), c.result);

		/* Position -1 reads at and advances the file's position. */
		struct file *f = fget((unsigned int)fd);
		f->f_pos = 3;
		KTEST_ASSERT(t, v.set({{v.buf(100), 4}}));
		KTEST_EXPECT_EQ(t, call(__x64_sys_preadv2, fd, v.vec(), 1, -1, 0), 4L);
		KTEST_EXPECT_EQ(t, f->f_pos, 7L);
		char got[5] = {};
		KTEST_ASSERT_EQ(t, copy_from_user(got, v.buf(100), 4), 0ul);
		KTEST_EXPECT_STREQ(t, got, "3456");

		/* Ignoring O_APPEND for one call writes at the position given,
		 * except on an append-only inode. */
		KTEST_ASSERT_EQ(t, copy_to_user(v.buf(200), "AB", 2), 0ul);
		KTEST_ASSERT(t, v.set({{v.buf(200), 2}}));
		KTEST_EXPECT_EQ(t, call(__x64_sys_pwritev2, fd, v.vec(), 1, 1, RW_F_NOAPPEND), 2L);
		KTEST_EXPECT_EQ(t, i_size_read(file_inode(f)), 10L);
		KTEST_ASSERT(t, v.set({{v.buf(100), 4}}));
		KTEST_EXPECT_EQ(t, call(__x64_sys_preadv2, fd, v.vec(), 1, 0, 0), 4L);
		KTEST_ASSERT_EQ(t, copy_from_user(got, v.buf(100), 4), 0ul);
		KTEST_EXPECT_STREQ(t, got, "0AB3");
		file_inode(f)->i_flags |= S_APPEND;
		KTEST_ASSERT(t, v.set({{v.buf(200), 2}}));
		KTEST_EXPECT_EQ(t, call(__x64_sys_pwritev2, fd, v.vec(), 1, 1, RW_F_NOAPPEND), (long)-EPERM);
		file_inode(f)->i_flags &= ~S_APPEND;
		KTEST_EXPECT_EQ(t, i_size_read(file_inode(f)), 10L);
		fput(f);
		close_fd((unsigned int)fd);
		settle_fput();
	});
}

} // namespace readv_ktest
