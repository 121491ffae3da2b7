// Pipes and FIFOs: writes of up to a page never interleave, a pipe
// without readers refuses writes with SIGPIPE, non-blocking ends answer
// EAGAIN, small writes merge only when they fit, packets stay whole,
// resizing keeps the data in order, poll reports each end's state, and a
// FIFO's opens follow the partner rules.
#include <korvu/capability.h>
#include <korvu/completion.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/namei.h>
#include <korvu/pipe_fs_i.h>
#include <korvu/poll.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/task_work.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/ioctls.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>

#include "../open_internal.h"
#include "ramfs_fixture.h"
#include "test_root.h"
#include "user_page.h"

namespace pipe_ktest {
namespace {

/* Both ends of a fresh anonymous pipe, closed at the end of the scope. */
struct Pipe {
	struct file *rd = nullptr, *wr = nullptr;
	int err;

	explicit Pipe(int flags = 0)
	{
		struct file *f[2];
		err = create_pipe_files(f, flags);
		if (!err) {
			rd = f[0];
			wr = f[1];
		}
	}
	~Pipe()
	{
		close_rd();
		close_wr();
	}
	struct pipe_inode_info *pipe() const { return (struct pipe_inode_info *)rd->private_data; }
	static void close(struct file *&f)
	{
		if (!f)
			return;
		fput(f);
		f = nullptr;
		settle_fput();
	}
	void close_rd() { close(rd); }
	void close_wr() { close(wr); }
	ssize_t write(const void *buf, size_t n) { return kernel_write(wr, buf, n, nullptr); }
	ssize_t read(void *buf, size_t n) { return kernel_read(rd, buf, n, nullptr); }
	unsigned int buffers() const { return pipe_occupancy(pipe()->head, pipe()->tail); }
	unsigned int poll_rd() const { return vfs_poll(rd, nullptr); }
	unsigned int poll_wr() const { return vfs_poll(wr, nullptr); }
};

/* A writer thread: count writes of len bytes, all equal to mark. */
struct Writer {
	Pipe *p;
	size_t len;
	int count;
	char mark;
	struct completion done;
	ssize_t last;
};

int writer_fn(void *arg)
{
	auto *w = (Writer *)arg;
	auto *buf = (char *)kmalloc(w->len, GFP_KERNEL);

	w->last = -ENOMEM;
	if (buf) {
		memset(buf, w->mark, w->len);
		for (int i = 0; i < w->count; i++) {
			w->last = w->p->write(buf, w->len);
			if (w->last != (ssize_t)w->len)
				break;
		}
		kfree(buf);
	}
	complete(&w->done);
	return 0;
}

} // namespace

KTEST(pipe, writes_up_to_a_page_never_interleave_with_another_writer)
{
	/* Sizes that fill whole pages and sizes that must not be split
	 * across the merge into a partly filled page. */
	static const size_t sizes[] = {4096, 1000, 3000};

	for (size_t len : sizes) {
		Pipe p;
		KTEST_ASSERT_EQ(t, p.err, 0);
		constexpr int kWrites = 64;
		Writer w[2] = {{&p, len, kWrites, 'a', {}, 0}, {&p, len, kWrites, 'b', {}, 0}};
		for (auto &x : w) {
			init_completion(&x.done);
			KTEST_ASSERT(t, !IS_ERR(kthread_run(writer_fn, &x, "pipe_writer")));
		}

		/* Every run of one writer's bytes is a whole number of writes. */
		const size_t total = 2 * kWrites * len;
		size_t got = 0, run = 0;
		char prev = 0;
		bool whole_runs = true;
		static char buf[8192];
		while (got < total) {
			ssize_t n = p.read(buf, sizeof(buf));
			if (n <= 0)
				break;
			for (ssize_t i = 0; i < n; i++) {
				if (buf[i] != prev) {
					if (run % len)
						whole_runs = false;
					run = 0;
					prev = buf[i];
				}
				run++;
			}
			got += n;
		}
		for (auto &x : w)
			wait_for_completion(&x.done);
		KTEST_EXPECT_EQ(t, got, total);
		KTEST_EXPECT_EQ(t, run % len, 0ul);
		KTEST_EXPECT(t, whole_runs);
		KTEST_EXPECT_EQ(t, w[0].last, (ssize_t)len);
		KTEST_EXPECT_EQ(t, w[1].last, (ssize_t)len);
	}
}

KTEST(pipe, write_without_readers_fails_with_epipe_and_sigpipe)
{
	Pipe p;
	KTEST_ASSERT_EQ(t, p.err, 0);
	p.close_rd();

	/* Blocked, the signal stays pending where the test can see it. */
	sigset_t saved = current->blocked;
	sigaddset(&current->blocked, SIGPIPE);
	KTEST_EXPECT_EQ(t, p.write("x", 1), (ssize_t)-EPIPE);
	KTEST_EXPECT(t, sigismember(&current->pending.signal, SIGPIPE));
	KTEST_EXPECT(t, p.poll_wr() & POLLERR);
	flush_signals(current);
	current->blocked = saved;
}

KTEST(pipe, nonblocking_ends_answer_eagain_when_empty_or_full)
{
	Pipe p(O_NONBLOCK);
	KTEST_ASSERT_EQ(t, p.err, 0);
	static char page[4096];
	char c;

	KTEST_EXPECT_EQ(t, p.read(&c, 1), (ssize_t)-EAGAIN);
	KTEST_EXPECT_EQ(t, p.poll_rd(), 0u);

	/* The default ring holds 16 pages. */
	size_t total = 0;
	ssize_t n;
	while ((n = p.write(page, sizeof(page))) > 0)
		total += n;
	KTEST_EXPECT_EQ(t, n, (ssize_t)-EAGAIN);
	KTEST_EXPECT_EQ(t, total, 16ul * 4096);
	KTEST_EXPECT_EQ(t, p.poll_wr(), 0u);
	KTEST_EXPECT_EQ(t, p.poll_rd(), (unsigned)(POLLIN | POLLRDNORM));
}

KTEST(pipe, small_writes_merge_only_when_they_fit_the_last_page)
{
	static char page[4096];
	static const struct {
		size_t first, second;
		unsigned int buffers;
	} cases[] = {
		{4000, 96, 1},
		{4000, 100, 2},
		{10, 4096, 2}, /* a whole page never merges */
		{4096, 10, 2}, /* nor does anything into a full page */
	};
	for (const auto &c : cases) {
		Pipe p;
		KTEST_ASSERT_EQ(t, p.err, 0);
		KTEST_EXPECT_EQ(t, p.write(page, c.first), (ssize_t)c.first);
		KTEST_EXPECT_EQ(t, p.write(page, c.second), (ssize_t)c.second);
		KTEST_EXPECT_EQ(t, p.buffers(), c.buffers);
	}
}

KTEST(pipe, packet_mode_reads_at_most_one_packet)
{
	Pipe p(O_DIRECT);
	KTEST_ASSERT_EQ(t, p.err, 0);
	char buf[100];

	KTEST_EXPECT_EQ(t, p.write("0123456789", 10), 10L);
	KTEST_EXPECT_EQ(t, p.write("abcdefghij", 10), 10L);
	KTEST_EXPECT_EQ(t, p.write("ABCDEFGHIJ", 10), 10L);
	KTEST_EXPECT_EQ(t, p.read(buf, sizeof(buf)), 10L);
	KTEST_EXPECT_EQ(t, memcmp(buf, "0123456789", 10), 0);
	/* A short read loses the packet's rest. */
	KTEST_EXPECT_EQ(t, p.read(buf, 5), 5L);
	KTEST_EXPECT_EQ(t, memcmp(buf, "abcde", 5), 0);
	KTEST_EXPECT_EQ(t, p.read(buf, sizeof(buf)), 10L);
	KTEST_EXPECT_EQ(t, memcmp(buf, "ABCDEFGHIJ", 10), 0);

	/* 8,192 bytes make two packets. */
	static char big[8192];
	KTEST_EXPECT_EQ(t, p.write(big, sizeof(big)), 8192L);
	KTEST_EXPECT_EQ(t, p.buffers(), 2u);
}

KTEST(pipe, readers_see_the_rest_then_end_of_file_and_hang_up)
{
	Pipe p;
	KTEST_ASSERT_EQ(t, p.err, 0);
	char buf[16];

	KTEST_EXPECT_EQ(t, p.poll_rd(), 0u);
	KTEST_EXPECT_EQ(t, p.poll_wr(), (unsigned)(POLLOUT | POLLWRNORM));
	KTEST_EXPECT_EQ(t, p.write("tail", 4), 4L);
	p.close_wr();
	KTEST_EXPECT_EQ(t, p.poll_rd(), (unsigned)(POLLIN | POLLRDNORM | POLLHUP));
	KTEST_EXPECT_EQ(t, p.read(buf, sizeof(buf)), 4L);
	KTEST_EXPECT_EQ(t, p.read(buf, sizeof(buf)), 0L);
	KTEST_EXPECT_EQ(t, p.poll_rd(), (unsigned)POLLHUP);
}

KTEST(pipe, sizes_round_to_powers_of_two_pages)
{
	static const struct {
		unsigned long size;
		unsigned int rounded;
	} cases[] = {
		{0, 4096}, {1, 4096}, {4096, 4096}, {4097, 8192}, {65537, 131072}, {1UL << 31, 1U << 31}, {(1UL << 31) + 1, 0},
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, round_pipe_size(c.size), c.rounded);
}

KTEST(pipe, resizing_keeps_data_in_order_and_refuses_to_drop_any)
{
	Pipe p;
	KTEST_ASSERT_EQ(t, p.err, 0);
	static char buf[4096];

	/* Move the ring's tail so that the held buffers wrap round its end. */
	for (int i = 0; i < 14; i++) {
		KTEST_ASSERT_EQ(t, p.write(buf, 4096), 4096L);
		KTEST_ASSERT_EQ(t, p.read(buf, 4096), 4096L);
	}
	for (int i = 0; i < 5; i++) {
		memset(buf, 'A' + i, sizeof(buf));
		KTEST_ASSERT_EQ(t, p.write(buf, 4096), 4096L);
	}
	KTEST_EXPECT_EQ(t, pipe_fcntl(p.wr, F_GETPIPE_SZ, 0), 65536L);
	KTEST_EXPECT_EQ(t, pipe_fcntl(p.wr, F_SETPIPE_SZ, 4 * 4096), (long)-EBUSY);
	KTEST_EXPECT_EQ(t, pipe_fcntl(p.wr, F_SETPIPE_SZ, 5 * 4096 + 1), 32768L);
	KTEST_EXPECT_EQ(t, pipe_fcntl(p.rd, F_GETPIPE_SZ, 0), 32768L);
	KTEST_EXPECT_EQ(t, pipe_fcntl(p.wr, F_SETPIPE_SZ, (1U << 31) + 1), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, pipe_fcntl(p.wr, 1, 0), (long)-EINVAL);
	for (int i = 0; i < 5; i++) {
		KTEST_EXPECT_EQ(t, p.read(buf, 4096), 4096L);
		KTEST_EXPECT_EQ(t, buf[0], (char)('A' + i));
		KTEST_EXPECT_EQ(t, buf[4095], (char)('A' + i));
	}
}

KTEST(pipe, growing_past_the_limit_needs_the_override_capability)
{
	Pipe p;
	KTEST_ASSERT_EQ(t, p.err, 0);
	struct cred *c = prepare_creds();
	KTEST_ASSERT(t, c);
	cap_lower(c->cap_effective, CAP_SYS_RESOURCE);
	cap_lower(c->cap_effective, CAP_SYS_ADMIN);
	const struct cred *old = override_creds(c);

	/* Above pipe-max-size is refused; up to it, and shrinking, are not. */
	KTEST_EXPECT_EQ(t, pipe_fcntl(p.wr, F_SETPIPE_SZ, 2 << 20), (long)-EPERM);
	KTEST_EXPECT_EQ(t, pipe_fcntl(p.wr, F_SETPIPE_SZ, 1 << 20), (long)(1 << 20));
	KTEST_EXPECT_EQ(t, pipe_fcntl(p.wr, F_SETPIPE_SZ, 4096), 4096L);

	/* With pipe-max-size at one page a new pipe starts with one slot. */
	unsigned int saved = pipe_max_size;
	pipe_max_size = 4096;
	{
		Pipe small;
		KTEST_EXPECT_EQ(t, small.err, 0);
		if (!small.err)
			KTEST_EXPECT_EQ(t, small.pipe()->max_usage, 1u);
	}
	pipe_max_size = saved;

	revert_creds(old);
	put_cred(c);
}

KTEST(pipe, size_commands_on_other_files_fail_with_ebadf)
{
	Pipe p;
	KTEST_ASSERT_EQ(t, p.err, 0);
	struct file *f = filp_open("/", O_RDONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, pipe_fcntl(f, F_GETPIPE_SZ, 0), (long)-EBADF);
	KTEST_EXPECT(t, get_pipe_info(f, false) == nullptr);
	KTEST_EXPECT(t, get_pipe_info(p.rd, false) == p.pipe());
	fput(f);
}

KTEST(pipe, notification_pipes_and_unknown_flags_are_refused)
{
	int fd[2];
	struct file *f[2];

	KTEST_EXPECT_EQ(t, create_pipe_files(f, 0x80), -ENOPKG);
	KTEST_EXPECT_EQ(t, do_pipe_flags(fd, O_APPEND), -EINVAL);
}

KTEST(pipe, pipe2_stores_two_descriptors_and_fionread_counts_bytes)
{
	run_with_user_page(t, [t](char __user *u) {
		int __user *ufd = (int __user *)u;
		int fd[2] = {-1, -1};

		KTEST_ASSERT_EQ(t, do_pipe2(ufd, O_CLOEXEC), 0);
		KTEST_ASSERT_EQ(t, copy_from_user(fd, ufd, sizeof(fd)), 0ul);
		KTEST_EXPECT_LT(t, fd[0], fd[1]);
		KTEST_EXPECT(t, get_close_on_exec(fd[0]));
		KTEST_EXPECT(t, get_close_on_exec(fd[1]));
		KTEST_EXPECT_EQ(t, do_pipe2((int __user *)TASK_SIZE_MAX, 0), -EFAULT);

		struct file *rd = fget(fd[0]), *wr = fget(fd[1]);
		KTEST_ASSERT(t, rd && wr);
		int __user *count = ufd + 4;
		KTEST_EXPECT_EQ(t, pipe_ioctl(rd, FIONREAD, (unsigned long)count), 0L);
		int n = -1;
		get_user(n, count);
		KTEST_EXPECT_EQ(t, n, 0);
		static char buf[5000];
		KTEST_EXPECT_EQ(t, kernel_write(wr, buf, 5000, nullptr), 5000L);
		KTEST_EXPECT_EQ(t, kernel_write(wr, buf, 7, nullptr), 7L);
		KTEST_EXPECT_EQ(t, pipe_ioctl(rd, FIONREAD, (unsigned long)count), 0L);
		get_user(n, count);
		KTEST_EXPECT_EQ(t, n, 5007);
		KTEST_EXPECT_EQ(t, pipe_ioctl(rd, FIONREAD, TASK_SIZE_MAX), (long)-EFAULT);
		KTEST_EXPECT_EQ(t, pipe_ioctl(rd, 0x5401, 0), (long)-ENOIOCTLCMD);
		fput(rd);
		fput(wr);
		close_fd(fd[0]);
		close_fd(fd[1]);
	});
}

KTEST(pipe, fifo_opens_follow_the_partner_rules)
{
	run_with_user_page(t, [t](char __user *u) {
		KTEST_ASSERT_EQ(t, copy_to_user(u, "fifo", 5), 0ul);
		KTEST_ASSERT_EQ(t, do_mknodat(AT_FDCWD, getname(u), S_IFIFO | 0600, 0), 0);

		/* Without a reader a non-blocking writer is refused. */
		KTEST_EXPECT_EQ(t, do_sys_open(AT_FDCWD, u, O_WRONLY | O_NONBLOCK, 0), (long)-ENXIO);

		/* A non-blocking reader opens at once and sees no hang-up before a
		 * writer came. */
		long rfd = do_sys_open(AT_FDCWD, u, O_RDONLY | O_NONBLOCK, 0);
		KTEST_ASSERT_GE(t, rfd, 0L);
		struct file *rd = fget((unsigned int)rfd);
		KTEST_EXPECT_EQ(t, vfs_poll(rd, nullptr), 0u);

		/* Now a writer may come; read-write opens never wait. */
		long wfd = do_sys_open(AT_FDCWD, u, O_WRONLY | O_NONBLOCK, 0);
		KTEST_EXPECT_GE(t, wfd, 0L);
		long rwfd = do_sys_open(AT_FDCWD, u, O_RDWR, 0);
		KTEST_EXPECT_GE(t, rwfd, 0L);
		struct file *wr = fget((unsigned int)wfd);
		KTEST_EXPECT_EQ(t, kernel_write(wr, "fifo!", 5, nullptr), 5L);
		fput(wr);
		KTEST_EXPECT_EQ(t, vfs_poll(rd, nullptr), (unsigned)(POLLIN | POLLRDNORM));

		/* Once every writer has gone the reader sees the hang-up. */
		close_fd((unsigned int)wfd);
		close_fd((unsigned int)rwfd);
		settle_fput();
		KTEST_EXPECT_EQ(t, vfs_poll(rd, nullptr), (unsigned)(POLLIN | POLLRDNORM | POLLHUP));
		char buf[8];
		KTEST_EXPECT_EQ(t, kernel_read(rd, buf, sizeof(buf), nullptr), 5L);
		fput(rd);
		close_fd((unsigned int)rfd);
	});
}

} // namespace pipe_ktest
