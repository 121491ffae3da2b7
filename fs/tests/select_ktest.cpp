// select and poll on pipes: time-outs are normalised and the time left is
// written back, a descriptor that is not open is refused by select and
// reported by poll, every entry's revents is written, and a sleeping
// poller wakes when another task writes.
#include <arch/ptrace.h>
#include <korvu/completion.h>
#include <korvu/errno.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/pipe_fs_i.h>
#include <korvu/poll.h>
#include <korvu/restart_block.h>
#include <korvu/signal.h>
#include <korvu/syscalls.h>
#include <korvu/timekeeping.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/task_work.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/time_types.h>

#include "user_page.h"

namespace select_ktest {
namespace {

/* A pipe installed in the caller's descriptor table. */
struct FdPipe {
	// -1 marks an end that is not open. close() skips such an end and stores -1 after closing one,
	// so a test may close one end early and the destructor will not close the same number again.
	int fd[2] = {-1, -1};
	// A constructor cannot return the result of do_pipe_flags, so it is kept here. Each user
	// checks it for 0 before relying on the descriptors.
	int err;

	FdPipe() { err = do_pipe_flags(fd, 0); }
	~FdPipe()
	{
		for (int &f : fd)
			close(f);
	}
	// Takes the descriptor by reference so that the owner's copy becomes -1 too.
	static void close(int &f)
	{
		if (f < 0)
			return;
		close_fd((unsigned int)f);
		// The release of a closed file can be deferred. It has to be over before the caller goes
		// on: a write end reports POLLERR only once its read end is really gone.
		settle_fput();
		f = -1;
	}
	// Writes through the file rather than a system call, so the string can be kernel memory. The
	// position is null because a pipe has none. The terminating NUL is not sent: "x" returns 1.
	// The write end must still be open.
	ssize_t write(const char *s)
	{
		struct file *w = fget((unsigned int)fd[1]);
		ssize_t n = kernel_write(w, s, strlen(s), nullptr);
		fput(w);
		return n;
	}
};

// Reads a value back from user memory without reporting failure: a failed copy returns a value
// filled with 0xdd, which then misses the expectation it is compared with. T must be a plain type
// that can be copied byte by byte.
template <typename T> T get(const void __user *p)
{
	T v;
	memset(&v, 0xee, sizeof(v));
	if (copy_from_user(&v, p, sizeof(v)))
		memset(&v, 0xdd, sizeof(v));
	return v;
}

// copy_to_user returns the number of bytes it could not copy, so 0 means success and put returns
// true.
template <typename T> bool put(void __user *p, const T &v) { return !copy_to_user(p, &v, sizeof(v)); }

} // namespace

KTEST(select, timeouts_are_normalised_and_the_time_left_written_back)
{
	run_with_user_page(t, [t](char __user *u) {
		FdPipe p;
		KTEST_ASSERT_EQ(t, p.err, 0);
		// This byte is not read during the test, so the read end stays ready for every case.
		KTEST_ASSERT_EQ(t, p.write("x"), 1L);
		auto *tv = (struct __kernel_old_timeval __user *)u;
		auto *set = (unsigned long __user *)(u + 64);
		// One unsigned long holds descriptors 0 to 63, so both pipe ends must be numbered below
		// 64.
		const unsigned long rd_bit = 1UL << p.fd[0];

		static const struct {
			struct __kernel_old_timeval in;
			bool ready;
			int result;
			// Bounds instead of one value, since some time passes during the call: 2 s may come
			// back as anything from 1 s to 2 s. A min_us of -1 marks a refused time-out, where the
			// structure must come back exactly as it went in.
			long min_us, max_us; /* the time left written back */
		} cases[] = {
			/* 1,500,000 us is 1.5 s; the answer comes at once. */
			{{0, 1500000}, true, 1, 1000000, 1500000},
			{{2, 0}, true, 1, 1000000, 2000000},
			/* A zero time-out never waits and is left as it was. */
			{{0, 0}, true, 1, 0, 0},
			{{0, 0}, false, 0, 0, 0},
			/* Expired: nothing left. */
			{{0, 20000}, false, 0, 0, 0},
			{{-1, 0}, true, -EINVAL, -1, -1},
			{{0, -1}, true, -EINVAL, -1, -1},
		};
		for (const auto &c : cases) {
			// The time-out and the set are both overwritten by a successful call, so each case
			// stores them afresh.
			KTEST_ASSERT(t, put(tv, c.in));
			/* Not ready: ask about the write end's readability. */
			unsigned long bits = c.ready ? rd_bit : 1UL << p.fd[1];
			KTEST_ASSERT(t, put(set, bits));
			// n is one more than the highest descriptor looked at. The write end is taken to have
			// the higher number, so this covers both ends.
			int ret = kern_select(p.fd[1] + 1, set, nullptr, nullptr, tv);
			KTEST_EXPECT_EQ(t, ret, c.result);
			auto left = get<struct __kernel_old_timeval>(tv);
			if (c.min_us < 0) {
				KTEST_EXPECT_EQ(t, left.tv_sec, c.in.tv_sec);
				KTEST_EXPECT_EQ(t, left.tv_usec, c.in.tv_usec);
				continue;
			}
			long us = left.tv_sec * 1000000 + left.tv_usec;
			KTEST_EXPECT_GE(t, us, c.min_us);
			KTEST_EXPECT_LE(t, us, c.max_us);
			// Separates a normalised value from a raw one: 1,499,990 us left must be written as 1
			// s and 499,990 us, though the sum above would accept either form.
			KTEST_EXPECT_LT(t, left.tv_usec, 1000000L);
			// On success the set holds just the ready descriptors. After a time-out it is
			// therefore empty, not the set that was asked for.
			KTEST_EXPECT_EQ(t, get<unsigned long>(set), c.result > 0 ? bits : 0ul);
		}
	});
}

KTEST(select, a_closed_descriptor_is_refused_and_the_sets_left_alone)
{
	run_with_user_page(t, [t](char __user *u) {
		FdPipe p;
		KTEST_ASSERT_EQ(t, p.err, 0);
		auto *set = (unsigned long __user *)u;
		// Descriptor 40 is expected not to be open in the task that runs the test. The read end
		// beside it is valid, so one bad bit has to refuse the whole call.
		const unsigned long bits = (1UL << p.fd[0]) | (1UL << 40);

		KTEST_ASSERT(t, put(set, bits));
		// There is no time-out and the pipe is empty, so the refusal must come before any sleep or
		// the test would hang.
		KTEST_EXPECT_EQ(t, core_sys_select(64, set, nullptr, nullptr, nullptr), -EBADF);
		KTEST_EXPECT_EQ(t, get<unsigned long>(set), bits);
		KTEST_EXPECT_EQ(t, core_sys_select(-1, set, nullptr, nullptr, nullptr), -EINVAL);
		/* Descriptors at or above n are not looked at. */
		struct timespec64 now = {0, 0};
		// With n at 40 the highest descriptor looked at is 39, so the bad bit no longer matters. A
		// zero end time means not to wait, and the empty pipe gives 0.
		KTEST_EXPECT_EQ(t, core_sys_select(40, set, nullptr, nullptr, &now), 0);
	});
}

KTEST(select, read_write_and_exception_sets_answer_separately)
{
	run_with_user_page(t, [t](char __user *u) {
		FdPipe p;
		KTEST_ASSERT_EQ(t, p.err, 0);
		auto *in = (unsigned long __user *)u;
		auto *out = in + 1;
		auto *ex = in + 2;
		const unsigned long both = (1UL << p.fd[0]) | (1UL << p.fd[1]);
		struct timespec64 now = {0, 0};

		KTEST_ASSERT(t, put(in, both) && put(out, both) && put(ex, both));
		// The result counts bits over all three sets. With an empty pipe only the write end in the
		// out set is ready, which makes 1.
		KTEST_EXPECT_EQ(t, core_sys_select(p.fd[1] + 1, in, out, ex, &now), 1);
		KTEST_EXPECT_EQ(t, get<unsigned long>(in), 0ul);
		KTEST_EXPECT_EQ(t, get<unsigned long>(out), 1UL << p.fd[1]);
		KTEST_EXPECT_EQ(t, get<unsigned long>(ex), 0ul);

		KTEST_ASSERT_EQ(t, p.write("x"), 1L);
		// The previous call cleared the read end's bit in out and everything in in, so both are
		// filled again. Now the read end is readable and the write end writable, which makes 2.
		KTEST_ASSERT(t, put(in, both) && put(out, both));
		KTEST_EXPECT_EQ(t, core_sys_select(p.fd[1] + 1, in, out, nullptr, &now), 2);
		KTEST_EXPECT_EQ(t, get<unsigned long>(in), 1UL << p.fd[0]);
	});
}

KTEST(poll, every_entry_gets_its_revents)
{
	run_with_user_page(t, [t](char __user *u) {
		FdPipe p, gone;
		KTEST_ASSERT_EQ(t, p.err, 0);
		KTEST_ASSERT_EQ(t, gone.err, 0);
		auto *ufds = (struct pollfd __user *)u;
		struct timespec64 now = {0, 0};

		KTEST_ASSERT_EQ(t, p.write("x"), 1L);
		// close() sets the field to -1, so the number is remembered first. A negative descriptor
		// would be ignored instead of giving POLLNVAL.
		int closed = gone.fd[0];
		FdPipe::close(gone.fd[0]);

		// The first entry has a negative descriptor, which poll ignores, but its revents starts as
		// 0x77 and must still be overwritten with 0.
		const struct pollfd in[] = {
			{-1, POLLIN, 0x77},
			{p.fd[0], POLLIN, 0},
			{p.fd[1], POLLIN, 0},	/* a write end is never readable */
			{closed, POLLIN, 0},
			{gone.fd[1], 0, 0},	/* error is reported unasked */
			{p.fd[1], POLLOUT | POLLPRI, 0},
		};
		// In the order of the entries above. Four values are not zero, and that is the count
		// do_sys_poll must return: POLLNVAL and POLLERR count like readiness.
		const short want[] = {0, POLLIN, 0, POLLNVAL, POLLERR, POLLOUT};
		KTEST_ASSERT_EQ(t, copy_to_user(ufds, in, sizeof(in)), 0ul);
		KTEST_EXPECT_EQ(t, do_sys_poll(ufds, ARRAY_SIZE(in), &now), 4);
		for (size_t i = 0; i < ARRAY_SIZE(in); i++) {
			auto got = get<struct pollfd>(ufds + i);
			KTEST_EXPECT_EQ(t, got.revents, want[i]);
			// Only revents may change, so that a caller can pass the same array again.
			KTEST_EXPECT_EQ(t, got.fd, in[i].fd);
			KTEST_EXPECT_EQ(t, got.events, in[i].events);
		}
	});
}

KTEST(poll, long_arrays_span_heap_chunks)
{
	run_with_user_page(t, [t](char __user *u) {
		FdPipe p;
		KTEST_ASSERT_EQ(t, p.err, 0);
		auto *ufds = (struct pollfd __user *)u;
		struct timespec64 now = {0, 0};
		/* The stack holds 30 entries, each heap chunk 510. */
		static const unsigned int counts[] = {30, 31, 540, 541};

		// 31 puts a single entry in the first heap chunk, 30 + 510 = 540 fills that chunk exactly,
		// and 541 needs a second one.
		for (unsigned int n : counts) {
			// 541 entries of 8 bytes are 4328 bytes, more than one 4 KiB page.
			KTEST_ASSERT_LE(t, n * sizeof(struct pollfd), USER_AREA_SIZE);
			for (unsigned int i = 0; i < n; i++)
				KTEST_ASSERT(t, put(ufds + i, pollfd{p.fd[1], POLLOUT, 0}));
			// Every entry is writable, so a chunk that was left out would lower the count. The
			// last entry's revents then shows that the last chunk was copied back.
			KTEST_EXPECT_EQ(t, do_sys_poll(ufds, n, &now), (int)n);
			KTEST_EXPECT_EQ(t, get<struct pollfd>(ufds + n - 1).revents, (short)POLLOUT);
		}
		KTEST_EXPECT_EQ(t, do_sys_poll(ufds, 1U << 30, &now), -EINVAL);
		// TASK_SIZE_MAX is the first address past user space, so copying the array in must fail.
		KTEST_EXPECT_EQ(t, do_sys_poll((struct pollfd __user *)TASK_SIZE_MAX, 1, &now), -EFAULT);
	});
}

namespace {

// Shared between a test and its writer thread. It lives on the test's stack, so the test must wait
// for done before it reuses or leaves it.
struct LateWriter {
	struct file *wr;
	struct completion done;
};

// The delay makes it likely, not certain, that the poller sleeps first. If the write comes early
// the poller finds data and returns 1 all the same. complete() comes last because the test may
// reuse w as soon as it is signalled.
int late_writer(void *arg)
{
	auto *w = (LateWriter *)arg;
	/* Give the poller time to go to sleep first. */
	schedule_timeout_uninterruptible(msecs_to_jiffies(30));
	kernel_write(w->wr, "wake", 4, nullptr);
	complete(&w->done);
	return 0;
}

} // namespace

KTEST(poll, a_sleeping_poller_wakes_when_another_task_writes)
{
	run_with_user_page(t, [t](char __user *u) {
		FdPipe p;
		KTEST_ASSERT_EQ(t, p.err, 0);
		auto *ufds = (struct pollfd __user *)u;
		// The reference taken here keeps the write end's file alive while the thread uses it.
		LateWriter w = {fget((unsigned int)p.fd[1]), {}};
		init_completion(&w.done);

		KTEST_ASSERT(t, put(ufds, pollfd{p.fd[0], POLLIN, 0}));
		KTEST_ASSERT(t, !IS_ERR(kthread_run(late_writer, &w, "late_writer")));
		/* No time-out: only the write can end the wait. */
		KTEST_EXPECT_EQ(t, do_sys_poll(ufds, 1, nullptr), 1);
		KTEST_EXPECT_EQ(t, get<struct pollfd>(ufds).revents, (short)(POLLIN));
		// The poller can wake as soon as the data arrives, before the thread has finished with w.
		// The reference is dropped only after this wait.
		wait_for_completion(&w.done);
		fput(w.wr);

		/* The same through select with a long time-out. */
		char buf[8];
		struct file *r = fget((unsigned int)p.fd[0]);
		// Takes out the four bytes of "wake". If they stayed, select would find the pipe ready and
		// return without sleeping.
		KTEST_EXPECT_EQ(t, kernel_read(r, buf, sizeof(buf), nullptr), 4L);
		fput(r);
		w.wr = fget((unsigned int)p.fd[1]);
		reinit_completion(&w.done);
		auto *set = (unsigned long __user *)(u + 64);
		KTEST_ASSERT(t, put(set, 1UL << p.fd[0]));
		struct timespec64 end;
		// Turns 100 s from now into an absolute end time. That is far beyond the writer's 30 ms,
		// so a result of 1 comes from the write, while expiry would give 0.
		KTEST_ASSERT_EQ(t, poll_select_set_timeout(&end, 100, 0), 0);
		KTEST_ASSERT(t, !IS_ERR(kthread_run(late_writer, &w, "late_writer")));
		KTEST_EXPECT_EQ(t, core_sys_select(p.fd[0] + 1, set, nullptr, nullptr, &end), 1);
		wait_for_completion(&w.done);
		fput(w.wr);
	});
}

KTEST(poll, slack_follows_the_time_left_and_the_task_slack)
{
	struct timespec64 end;
	// The slack belongs to the task that runs the tests and is put back below.
	u64 saved = current->timer_slack_ns;

	current->timer_slack_ns = 50000;
	/* 10 s left: 0.1% is 10 ms. */
	KTEST_ASSERT_EQ(t, poll_select_set_timeout(&end, 10, 0), 0);
	u64 s = select_estimate_accuracy(&end);
	KTEST_EXPECT_LE(t, s, 10000000ull);
	// Leaves room for a slow run: 9.9 ms is 0.1% of 9.9 s, so up to 100 ms may pass between the
	// two calls.
	KTEST_EXPECT_GT(t, s, 9900000ull);
	/* Far off: capped at 100 ms. */
	KTEST_ASSERT_EQ(t, poll_select_set_timeout(&end, 1000, 0), 0);
	// 0.1% of 1000 s would be 1 s, so the cap decides and the result is exact despite the time
	// that passes.
	KTEST_EXPECT_EQ(t, select_estimate_accuracy(&end), 100000000ull);
	/* Nearly due: the task's own slack. */
	KTEST_ASSERT_EQ(t, poll_select_set_timeout(&end, 0, 1000), 0);
	KTEST_EXPECT_EQ(t, select_estimate_accuracy(&end), 50000ull);
	current->timer_slack_ns = 0;
	KTEST_EXPECT_EQ(t, select_estimate_accuracy(&end), 0ull);
	current->timer_slack_ns = saved;

	KTEST_EXPECT_EQ(t, poll_select_set_timeout(&end, 0, 1000000000), -EINVAL);
	KTEST_EXPECT_EQ(t, poll_select_set_timeout(&end, 0, 0), 0);
	// Zero stays zero instead of becoming the current time. That is the end time which means not
	// to wait.
	KTEST_EXPECT(t, end.tv_sec == 0 && end.tv_nsec == 0);
	/* Saturates instead of wrapping. */
	KTEST_EXPECT_EQ(t, poll_select_set_timeout(&end, TIME64_MAX, 999999999), 0);
	KTEST_EXPECT_EQ(t, end.tv_sec, TIME64_MAX);
}

} // namespace select_ktest


namespace select_ktest {

KTEST(poll, an_interrupted_poll_restarts_with_its_first_deadline)
{
	run_with_user_page(t, [t](char __user *u) {
		FdPipe p;
		KTEST_ASSERT_EQ(t, p.err, 0);
		auto *ufds = (struct pollfd __user *)u;
		KTEST_ASSERT(t, put(ufds, pollfd{p.fd[0], POLLIN, 0}));

		// The registers of poll(ufds, 1, 5000): array, count and time-out in milliseconds.
		struct pt_regs regs;
		memset(&regs, 0, sizeof(regs));
		regs.di = (unsigned long)ufds;
		regs.si = 1;
		regs.dx = 5000;
		struct timespec64 before, after;
		// The two clock readings enclose the call, so the saved deadline must lie between them,
		// each plus five seconds.
		ktime_get_ts64(&before);
		/* A pending signal with nothing ready ends the first pass. */
		set_thread_flag(TF_SIGPENDING);
		long ret = __x64_sys_poll(&regs);
		// Only the flag was set and no signal is queued. It is cleared so that the restart below
		// can run to its result.
		clear_thread_flag(TF_SIGPENDING);
		ktime_get_ts64(&after);
		KTEST_EXPECT_EQ(t, ret, (long)-ERESTART_RESTARTBLOCK);

		struct restart_block *rb = &current->restart_block;
		KTEST_EXPECT(t, rb->fn == do_restart_poll);
		KTEST_EXPECT(t, rb->poll.ufds == ufds);
		KTEST_EXPECT_EQ(t, rb->poll.nfds, 1);
		KTEST_EXPECT_EQ(t, rb->poll.has_timeout, 1);
		/* The deadline is absolute: five seconds after the call began. */
		KTEST_EXPECT_GE(t, (long)rb->poll.tv_sec, (long)before.tv_sec + 5);
		KTEST_EXPECT_LE(t, (long)rb->poll.tv_sec, (long)after.tv_sec + 5);

		KTEST_ASSERT_EQ(t, p.write("x"), 1L);
		// Calls the saved function directly, as the restart of the system call would. The byte is
		// already in the pipe, so it returns 1 at once.
		KTEST_EXPECT_EQ(t, rb->fn(rb), 1L);
		KTEST_EXPECT_EQ(t, get<struct pollfd>(ufds).revents, (short)POLLIN);

		/* Without a time-out the restart waits without one too. */
		regs.dx = (unsigned long)-1;
		// A new pipe is needed because p still holds its byte and would answer immediately.
		struct FdPipe q;
		KTEST_ASSERT(t, put(ufds, pollfd{q.fd[0], POLLIN, 0}));
		// With no time-out and nothing to read, the pending flag is all that ends this wait. It
		// stays set for the restart call too.
		set_thread_flag(TF_SIGPENDING);
		KTEST_EXPECT_EQ(t, __x64_sys_poll(&regs), (long)-ERESTART_RESTARTBLOCK);
		KTEST_EXPECT_EQ(t, rb->poll.has_timeout, 0);
		/* Still interrupted: it arms itself again. */
		KTEST_EXPECT_EQ(t, rb->fn(rb), (long)-ERESTART_RESTARTBLOCK);
		clear_thread_flag(TF_SIGPENDING);
	});
}

KTEST(poll, ppoll_and_pselect6_install_the_mask_only_for_the_call)
{
	run_with_user_page(t, [t](char __user *u) {
		FdPipe p;
		KTEST_ASSERT_EQ(t, p.err, 0);
		KTEST_ASSERT_EQ(t, p.write("x"), 1L);
		auto *ufds = (struct pollfd __user *)u;
		auto *mask = (sigset_t __user *)(u + 64);
		auto *ts = (struct __kernel_timespec __user *)(u + 128);
		auto *pack = (struct sigset_argpack __user *)(u + 192);
		auto *set = (unsigned long __user *)(u + 256);
		// Kept to compare with the mask after each call. The temporary mask holds SIGUSR1 alone,
		// so it would show if it were left installed.
		sigset_t blocked = current->blocked, usr1;
		sigemptyset(&usr1);
		sigaddset(&usr1, SIGUSR1);
		KTEST_ASSERT(t, put(mask, usr1));
		KTEST_ASSERT(t, put(ufds, pollfd{p.fd[0], POLLIN, 0}));
		KTEST_ASSERT(t, put(ts, __kernel_timespec{3, 0}));

		struct pt_regs regs;
		memset(&regs, 0, sizeof(regs));
		regs.di = (unsigned long)ufds;
		regs.si = 1;
		regs.dx = (unsigned long)ts;
		regs.r10 = (unsigned long)mask;
		regs.r8 = 7; /* a wrong mask size */
		KTEST_EXPECT_EQ(t, __x64_sys_ppoll(&regs), (long)-EINVAL);
		regs.r8 = sizeof(sigset_t);
		KTEST_EXPECT_EQ(t, __x64_sys_ppoll(&regs), 1L);
		KTEST_EXPECT_EQ(t, current->blocked.sig, blocked.sig);
		// The call was not interrupted, so no restoring of the mask may be left for later.
		KTEST_EXPECT(t, !current->restore_sigmask);
		/* The time left is written back as a timespec. */
		auto left = get<struct __kernel_timespec>(ts);
		// The byte is ready, so hardly any of the 3 s is used: either nothing measurable passed or
		// the seconds drop to 2.
		KTEST_EXPECT(t, left.tv_sec == 2 || (left.tv_sec == 3 && left.tv_nsec == 0));
		KTEST_EXPECT_LT(t, left.tv_nsec, 1000000000LL);

		// pselect6 already uses five arguments for n, the three sets and the time-out, so mask and
		// size share the sixth through this structure.
		KTEST_ASSERT(t, put(pack, sigset_argpack{mask, sizeof(sigset_t)}));
		KTEST_ASSERT(t, put(set, 1UL << p.fd[0]));
		// Also clears dx and r10, so the write and exception sets are null.
		memset(&regs, 0, sizeof(regs));
		regs.di = (unsigned long)(p.fd[0] + 1);
		regs.si = (unsigned long)set;
		regs.r8 = (unsigned long)ts;
		regs.r9 = (unsigned long)pack;
		KTEST_EXPECT_EQ(t, __x64_sys_pselect6(&regs), 1L);
		KTEST_EXPECT_EQ(t, current->blocked.sig, blocked.sig);
		regs.r9 = TASK_SIZE_MAX - 4; /* a pack reaching past user space */
		KTEST_EXPECT_EQ(t, __x64_sys_pselect6(&regs), (long)-EFAULT);
	});
}

} // namespace select_ktest
