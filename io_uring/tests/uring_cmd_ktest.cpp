// Pass-through commands through a real ring, made by the ring's own
// system calls on a fresh address space, against a file whose driver is
// the test's: a command the driver finishes later from task work, with
// the second value of a 32-byte completion, and a cancelable command that
// the ring's teardown asks to cancel. And the block discard command on a
// memory disk told to fail. The submitter is a kernel thread, which has
// no worker pool: what a user task's ring would hand to a worker ends
// there with -ECANCELED.
#include <arch/ptrace.h>
#include <korvu/anon_inodes.h>
#include <korvu/atomic.h>
#include <korvu/blkdev.h>
#include <korvu/err.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/fs_file.h>
#include <korvu/io_uring.h>
#include <korvu/io_uring/cmd.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/blkdev.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/mman.h>

#include "../../drivers/block/testblk.h"
#include "../io_uring.h"

namespace uring_cmd_ktest {
namespace {

/* The test driver's commands. */
constexpr u32 CMD_LATER = 1;	  /* completes from task work with RES and RES2 */
constexpr u32 CMD_CANCELABLE = 2; /* waits until it is asked to cancel */
constexpr s32 RES = 7;
constexpr u64 RES2 = 0x0123456789abcdefull;
constexpr u64 SQE_ADDR = 0x5eed;

/* What the driver saw, for the case to check. */
struct driver_log {
	unsigned int issue_flags;
	unsigned int tw_flags;
	u64 sqe_addr_in_tw;
	atomic_t cancels;
	unsigned int cancel_flags;
	bool still_marked_after_done;
	bool marked_at_issue;
};
driver_log seen;

void later_cb(struct io_uring_cmd *cmd, unsigned int flags)
{
	seen.tw_flags = flags;
	/* The SQE the driver reads here is the request's own copy. */
	seen.sqe_addr_in_tw = READ_ONCE(cmd->sqe->addr);
	io_uring_cmd_done(cmd, RES, RES2, flags);
}

int test_uring_cmd(struct io_uring_cmd *cmd, unsigned int issue_flags)
{
	if (issue_flags & IO_URING_F_CANCEL) {
		seen.cancel_flags = issue_flags;
		io_uring_cmd_done(cmd, -ECANCELED, 0, issue_flags);
		seen.still_marked_after_done = cmd->flags & IORING_URING_CMDF_CANCELABLE;
		atomic_inc(&seen.cancels);
		return 0;
	}
	seen.issue_flags = issue_flags;
	switch (cmd->cmd_op) {
	case CMD_LATER:
		__io_uring_cmd_do_in_task(cmd, later_cb, 0);
		return -EIOCBQUEUED;
	case CMD_CANCELABLE:
		io_uring_cmd_mark_cancelable(cmd, issue_flags);
		seen.marked_at_issue = cmd->flags & IORING_URING_CMDF_CANCELABLE;
		return -EIOCBQUEUED;
	}
	return -EOPNOTSUPP;
}

const struct file_operations test_fops = {
	.uring_cmd = test_uring_cmd,
};

/* A ring made through io_uring_setup, driven through io_uring_enter;
 * its entries are reached through the ring's kernel mapping. */
struct test_ring {
	int fd;
	struct file *file;
	struct io_ring_ctx *ctx;
};

long call(long (*sys)(const struct pt_regs *), unsigned long a, unsigned long b, unsigned long c,
	  unsigned long d)
{
	struct pt_regs regs = {};

	regs.di = a;
	regs.si = b;
	regs.dx = c;
	regs.r10 = d;
	return sys(&regs);
}

int ring_setup(struct test_ring *r, unsigned int flags)
{
	unsigned long uparams = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	struct io_uring_params p = {};

	if (IS_ERR_VALUE(uparams))
		return (int)uparams;
	p.flags = flags | IORING_SETUPF_NO_SQ_ARRAY;
	if (copy_to_user((void __user *)uparams, &p, sizeof(p)))
		return -EFAULT;
	r->fd = (int)call(__x64_sys_io_uring_setup, 4, uparams, 0, 0);
	if (r->fd < 0)
		return r->fd;
	r->file = fget((unsigned int)r->fd);
	r->ctx = (struct io_ring_ctx *)r->file->private_data;
	return 0;
}

void ring_close(struct test_ring *r)
{
	fput(r->file);
	close_fd((unsigned int)r->fd);
}

/* Puts one pass-through entry for fd on the ring and returns it. */
struct io_uring_sqe *queue_cmd(struct test_ring *r, int fd, u32 cmd_op, u64 user_data)
{
	struct io_rings *rings = r->ctx->rings;
	u32 tail = rings->sq.tail;
	struct io_uring_sqe *sqe = &r->ctx->sq_sqes[tail & rings->sq_ring_mask];

	memset(sqe, 0, sizeof(*sqe));
	sqe->opcode = IORING_OP_URING_CMD;
	sqe->fd = fd;
	sqe->cmd_op = cmd_op;
	sqe->addr = SQE_ADDR;
	sqe->user_data = user_data;
	smp_store_release(&rings->sq.tail, tail + 1);
	return sqe;
}

/* The next completion, with its two extra words on 32-byte rings;
 * false when none is there. */
bool reap(struct test_ring *r, struct io_uring_cqe *out, u64 extra[2])
{
	struct io_rings *rings = r->ctx->rings;
	u32 head = rings->cq.head;
	bool big = r->ctx->flags & IORING_SETUPF_CQE32;

	if (head == smp_load_acquire(&rings->cq.tail))
		return false;
	unsigned int slot = head & rings->cq_ring_mask;
	struct io_uring_cqe *c = &rings->cqes[big ? slot << 1 : slot];

	*out = *c;
	extra[0] = big ? c->big_cqe[0] : 0;
	extra[1] = big ? c->big_cqe[1] : 0;
	smp_store_release(&rings->cq.head, head + 1);
	return true;
}

struct later_case {
	const char *name;
	unsigned int setup_flags;
	bool cqe32;
};

void later_fn(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	static const later_case cases[] = {
		{"32-byte completions", IORING_SETUPF_CQE32 | IORING_SETUPF_ONE_SUBMITTER | IORING_SETUPF_LOCAL_TASKRUN,
		 true},
		{"16-byte completions", IORING_SETUPF_ONE_SUBMITTER | IORING_SETUPF_LOCAL_TASKRUN, false},
	};
	(void)mm;
	int fd = anon_inode_getfd("[ktest-uring-cmd]", &test_fops, nullptr, O_RDWR);

	KTEST_ASSERT(t, fd >= 0);
	for (const later_case &c : cases) {
		struct io_uring_cqe cqe = {};
		u64 extra[2] = {~0ull, ~0ull};
		struct test_ring r;

		memset(&seen, 0, sizeof(seen));
		KTEST_ASSERT(t, ring_setup(&r, c.setup_flags) == 0);
		struct io_uring_sqe *sqe = queue_cmd(&r, fd, CMD_LATER, 42);

		KTEST_EXPECT_EQ(t, call(__x64_sys_io_uring_enter, (unsigned long)r.fd, 1, 0, 0), 1L);
		/* Queued by the driver: nothing is posted until the submitter
		 * runs its task work. */
		KTEST_EXPECT(t, !reap(&r, &cqe, extra));
		KTEST_EXPECT_EQ(t, !!(seen.issue_flags & IO_URING_F_CQE32), c.cqe32);
		KTEST_EXPECT(t, !(seen.issue_flags & IO_URING_F_SQE128));
		/* The ring's entry may be reused once the call returned. */
		memset(sqe, 0, sizeof(*sqe));
		KTEST_EXPECT_EQ(t, call(__x64_sys_io_uring_enter, (unsigned long)r.fd, 0, 1, IORING_ENTERF_GET_EVENTS),
				0L);
		KTEST_EXPECT(t, reap(&r, &cqe, extra));
		KTEST_EXPECT_EQ(t, cqe.user_data, 42ull);
		KTEST_EXPECT_EQ(t, cqe.res, RES);
		KTEST_EXPECT_EQ(t, cqe.flags, 0u);
		KTEST_EXPECT_EQ(t, extra[0], c.cqe32 ? RES2 : 0ull);
		KTEST_EXPECT_EQ(t, extra[1], 0ull);
		KTEST_EXPECT_EQ(t, seen.sqe_addr_in_tw, SQE_ADDR);
		/* The callback runs deferred under the ring's lock; this
		 * submitter is a kernel thread, so it is told the task cannot
		 * take completions. */
		KTEST_EXPECT(t, seen.tw_flags & IO_URING_F_COMPLETE_DEFER);
		KTEST_EXPECT(t, seen.tw_flags & IO_URING_F_TASK_DEAD);
		KTEST_EXPECT(t, !reap(&r, &cqe, extra));
		ring_close(&r);
	}
	close_fd((unsigned int)fd);
}

void cancel_fn(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct io_uring_cqe cqe;
	u64 extra[2];
	struct test_ring r;
	(void)mm;
	int fd = anon_inode_getfd("[ktest-uring-cmd]", &test_fops, nullptr, O_RDWR);

	KTEST_ASSERT(t, fd >= 0);
	memset(&seen, 0, sizeof(seen));
	KTEST_ASSERT(t, ring_setup(&r, 0) == 0);
	queue_cmd(&r, fd, CMD_CANCELABLE, 9);
	KTEST_EXPECT_EQ(t, call(__x64_sys_io_uring_enter, (unsigned long)r.fd, 1, 0, 0), 1L);
	KTEST_EXPECT(t, seen.marked_at_issue);
	KTEST_EXPECT(t, !reap(&r, &cqe, extra));
	KTEST_EXPECT_EQ(t, atomic_read(&seen.cancels), 0);
	/* Teardown asks the driver, once, with the ring's lock held. */
	ring_close(&r);
	for (int i = 0; i < 10000 && !atomic_read(&seen.cancels); i++)
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, atomic_read(&seen.cancels), 1);
	KTEST_EXPECT_EQ(t, seen.cancel_flags, (unsigned int)(IO_URING_F_CANCEL | IO_URING_F_COMPLETE_DEFER));
	KTEST_EXPECT(t, !seen.still_marked_after_done);
	close_fd((unsigned int)fd);
}


/* The discard cases: a disk that discards 64 sectors per bio. */
constexpr sector_t DISK_SECTORS = 2048;
constexpr u64 DISCARD_BIO = 64 * 512;
constexpr u64 AT = 8192;

struct discard_case {
	const char *name;
	u64 at, len;
	blk_status_t fail; /* the first request's status; BLK_STS_OK: none */
	s32 res;
	unsigned int reached; /* discards the device saw */
	bool zeroed;
};

void discard_fn(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	static const discard_case cases[] = {
		{"one bio", AT, DISCARD_BIO, BLK_STS_OK, 0, 1, true},
		/* The device's error is the result. */
		{"device error", AT, DISCARD_BIO, BLK_STS_IOERR, -EIO, 1, false},
		/* Told to try again, the command goes to a worker. */
		{"try again", AT, DISCARD_BIO, BLK_STS_AGAIN, -ECANCELED, 1, false},
		/* More than one bio can carry (over 4 GiB, on a disk that
		 * claims 16 GiB) is refused before any I/O without blocking,
		 * and goes to a worker. */
		{"over one bio", 0, 8ull << 30, BLK_STS_OK, -ECANCELED, 0, false},
	};
	static struct testblk_event ev[TESTBLK_LOG_SIZE];
	struct testblk_config cfg = {};
	(void)mm;

	cfg.nr_hw_queues = 1;
	cfg.nr_sectors = DISK_SECTORS;
	cfg.completion = TESTBLK_COMPLETE_SOFTIRQ;
	cfg.lim.max_hw_discard_sectors = DISCARD_BIO >> 9;
	struct testblk *tb = testblk_create(&cfg);
	KTEST_ASSERT(t, !IS_ERR(tb));
	strscpy(tb->disk->disk_name, "ktringdisk", sizeof(tb->disk->disk_name));
	if (device_add_disk(nullptr, tb->disk, nullptr)) {
		KTEST_EXPECT(t, false);
		testblk_destroy(tb);
		return;
	}
	struct file *f = bdev_file_open_by_dev(disk_devt(tb->disk), BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr, nullptr);
	if (IS_ERR(f)) {
		KTEST_EXPECT(t, !IS_ERR(f));
		testblk_destroy(tb);
		return;
	}
	int fd = get_unused_fd_flags(0);
	KTEST_ASSERT(t, fd >= 0);
	fd_install((unsigned int)fd, f);

	for (const discard_case &c : cases) {
		struct io_uring_cqe cqe = {};
		u64 extra[2];
		struct test_ring r;

		memset(tb->data, 0x5a, DISK_SECTORS << 9);
		testblk_reset_stats(tb);
		if (c.fail != BLK_STS_OK) {
			tb->fail_sector = (sector_t)-1;
			tb->fail_status = c.fail;
			atomic_set(&tb->fail_count, 1);
		}
		const bool fits = c.at + c.len <= (DISK_SECTORS << 9);

		set_capacity(tb->disk, fits ? DISK_SECTORS : 32ull << 21);
		KTEST_ASSERT(t, ring_setup(&r, IORING_SETUPF_ONE_SUBMITTER | IORING_SETUPF_LOCAL_TASKRUN) == 0);
		struct io_uring_sqe *sqe = queue_cmd(&r, fd, BLOCK_URING_DISCARD, 3);

		sqe->addr = c.at;
		sqe->addr3 = c.len;
		KTEST_EXPECT_EQ(t, call(__x64_sys_io_uring_enter, (unsigned long)r.fd, 1, 1, IORING_ENTERF_GET_EVENTS),
				1L);
		KTEST_EXPECT(t, reap(&r, &cqe, extra));
		KTEST_EXPECT_EQ(t, cqe.res, c.res);
		unsigned int n = testblk_events(tb, ev, TESTBLK_LOG_SIZE), discards = 0, nowait = 0;

		for (unsigned int i = 0; i < n; i++) {
			discards += ev[i].op == REQ_OP_DISCARD;
			nowait += ev[i].op == REQ_OP_DISCARD && (ev[i].flags & REQ_NOWAIT);
		}
		KTEST_EXPECT_EQ(t, discards, c.reached);
		/* What the first, non-blocking pass sends says so. */
		KTEST_EXPECT_EQ(t, nowait, c.reached);
		bool zeroed = true;

		for (u64 i = AT; fits && i < AT + c.len; i++)
			zeroed &= tb->data[i] == 0;
		KTEST_EXPECT_EQ(t, zeroed && fits, c.zeroed);
		KTEST_EXPECT_EQ(t, tb->data[AT - 1], (u8)0x5a);
		KTEST_EXPECT_EQ(t, tb->data[AT + DISCARD_BIO], (u8)0x5a);
		atomic_set(&tb->fail_count, 0);
		ring_close(&r);
	}
	set_capacity(tb->disk, DISK_SECTORS);
	close_fd((unsigned int)fd);
	testblk_destroy(tb);
}

} // namespace

/* A command the driver queues and finishes from the submitter's task
 * work reads its own copy of the SQE there, and its completion carries
 * the driver's second value only on a ring of 32-byte completions. */
KTEST(uring_cmd, a_command_finished_from_task_work_posts_its_second_value_on_32_byte_completions)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm_to_the_end(later_fn, t));
}

/* A command marked cancelable stays queued until the ring goes; the
 * teardown asks its driver to cancel, and the driver's completion takes
 * it off the cancelable list. */
KTEST(uring_cmd, teardown_asks_a_cancelable_command_to_cancel)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm_to_the_end(cancel_fn, t));
}

/* The block discard through a ring: a device error is the result, and
 * what needs blocking (a retry the device asked for, a range of several
 * bios) leaves the non-blocking pass for a worker. */
KTEST(uring_cmd, block_discard_faults_through_a_ring)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm_to_the_end(discard_fn, t));
}

} // namespace uring_cmd_ktest
