// In-kernel tests of dynamic POSIX clocks with a fake driver: descriptors
// of its device node turned into clock ids read, set and adjust it as
// their access allows, and after the driver unregisters every call on an
// open descriptor fails without reaching it, while close still works.
#include <korvu/cdev.h>
#include <korvu/device.h>
#include <korvu/errno.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/init_syscalls.h>
#include <korvu/kdev_t.h>
#include <korvu/ktest.h>
#include <korvu/posix-clock.h>
#include <korvu/posix-timers.h>
#include <korvu/slab.h>
#include <korvu/task_work.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/poll.h>
#include <uapi/korvu/stat.h>
#include <uapi/korvu/timex.h>

#include "../../locking/tests/lock_ktest.h"

namespace posix_clock_ktest {

struct FakeClock {
	struct posix_clock clock;
	struct device dev;
	int calls;	  /* driver calls of any kind */
	int releases;
	bool dev_released;
	struct timespec64 now;
};

static FakeClock *fake_of(struct posix_clock *pc) { return container_of(pc, FakeClock, clock); }

static int fake_gettime(struct posix_clock *pc, struct timespec64 *ts)
{
	fake_of(pc)->calls++;
	*ts = fake_of(pc)->now;
	return 0;
}

static int fake_settime(struct posix_clock *pc, const struct timespec64 *ts)
{
	fake_of(pc)->calls++;
	fake_of(pc)->now = *ts;
	return 0;
}

static int fake_adjtime(struct posix_clock *pc, struct __kernel_timex *tx)
{
	fake_of(pc)->calls++;
	return 0;
}

static long fake_ioctl(struct posix_clock_context *ctx, unsigned int cmd, unsigned long arg)
{
	fake_of(ctx->clk)->calls++;
	return (long)cmd + 1;
}

static int fake_release(struct posix_clock_context *ctx)
{
	fake_of(ctx->clk)->releases++;
	return 0;
}

static void fake_dev_release(struct device *dev) { container_of(dev, FakeClock, dev)->dev_released = true; }

/* An installed descriptor of the node, opened with flags. */
static int open_fd(const char *path, int flags)
{
	struct file *f = filp_open(path, flags, 0);
	int fd;

	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	fd = get_unused_fd_flags(0);
	if (fd < 0) {
		fput(f);
		return fd;
	}
	fd_install((unsigned int)fd, f);
	return fd;
}

KTEST(posix_clock, descriptors_reach_the_driver_until_it_leaves)
{
	static FakeClock fake;
	static const char node[] = "/ktest_posix_clock";
	const struct k_clock *kc;
	struct __kernel_timex tx = {};
	struct timespec64 ts;
	dev_t devt;
	int ro, rw, plain;

	fake = {};
	fake.now = {.tv_sec = 1234, .tv_nsec = 5678};
	fake.clock.ops.clock_gettime = fake_gettime;
	fake.clock.ops.clock_getres = nullptr;
	fake.clock.ops.clock_settime = fake_settime;
	fake.clock.ops.clock_adjtime = fake_adjtime;
	fake.clock.ops.ioctl = fake_ioctl;
	fake.clock.ops.release = fake_release;

	KTEST_ASSERT_EQ(t, alloc_chrdev_region(&devt, 0, 1, "ktest_pc"), 0);
	device_initialize(&fake.dev);
	fake.dev.devt = devt;
	fake.dev.release = fake_dev_release;
	KTEST_ASSERT_EQ(t, dev_set_name(&fake.dev, "ktest_pc0"), 0);
	KTEST_ASSERT_EQ(t, posix_clock_register(&fake.clock, &fake.dev), 0);

	init_unlink(node);
	KTEST_ASSERT_EQ(t, init_mknod(node, S_IFCHR | 0600, new_encode_dev(devt)), 0);
	ro = open_fd(node, O_RDONLY);
	rw = open_fd(node, O_RDWR);
	plain = open_fd("/", O_RDONLY);
	KTEST_ASSERT_GE(t, ro, 0);
	KTEST_ASSERT_GE(t, rw, 0);
	KTEST_ASSERT_GE(t, plain, 0);

	kc = clockid_to_kclock(FD_TO_CLOCKID(ro));
	KTEST_ASSERT(t, kc == &clock_posix_dynamic);
	KTEST_EXPECT_EQ(t, CLOCKID_TO_FD(FD_TO_CLOCKID(ro)), (unsigned int)ro);

	/* Reading needs no more than the open descriptor. */
	KTEST_EXPECT_EQ(t, kc->clock_get_timespec(FD_TO_CLOCKID(ro), &ts), 0);
	KTEST_EXPECT_EQ(t, ts.tv_sec, 1234);
	KTEST_EXPECT_EQ(t, ts.tv_nsec, 5678);
	KTEST_EXPECT_EQ(t, kc->clock_getres(FD_TO_CLOCKID(ro), &ts), -EOPNOTSUPP);
	/* A descriptor of anything else is no clock. */
	KTEST_EXPECT_EQ(t, kc->clock_get_timespec(FD_TO_CLOCKID(plain), &ts), -EINVAL);

	/* Setting and changing adjustments need write access; a query does not. */
	ts = {.tv_sec = 99, .tv_nsec = 0};
	KTEST_EXPECT_EQ(t, kc->clock_set(FD_TO_CLOCKID(ro), &ts), -EACCES);
	KTEST_EXPECT_EQ(t, kc->clock_adj(FD_TO_CLOCKID(ro), &tx), 0);
	tx.modes = TIMEX_OFFSET;
	KTEST_EXPECT_EQ(t, kc->clock_adj(FD_TO_CLOCKID(ro), &tx), -EACCES);
	KTEST_EXPECT_EQ(t, kc->clock_adj(FD_TO_CLOCKID(rw), &tx), 0);
	KTEST_EXPECT_EQ(t, kc->clock_set(FD_TO_CLOCKID(rw), &ts), 0);
	KTEST_EXPECT_EQ(t, fake.now.tv_sec, 99);

	/* A time no clock can hold is refused before the driver sees it. */
	int calls = fake.calls;
	struct timespec64 huge = {.tv_sec = 9223372036LL, .tv_nsec = 0};
	struct timespec64 bad_ns = {.tv_sec = 1, .tv_nsec = 1000000000};
	KTEST_EXPECT_EQ(t, kc->clock_set(FD_TO_CLOCKID(rw), &huge), -EINVAL);
	KTEST_EXPECT_EQ(t, kc->clock_set(FD_TO_CLOCKID(rw), &bad_ns), -EINVAL);
	KTEST_EXPECT_EQ(t, fake.calls, calls);

	/* The descriptor's own requests go to the driver; no read there. */
	struct file *f = fget((unsigned int)rw);
	KTEST_ASSERT(t, f);
	KTEST_EXPECT_EQ(t, f->f_op->unlocked_ioctl(f, 41, 0), 42);
	KTEST_EXPECT_EQ(t, f->f_op->read(f, nullptr, 8, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0u);

	/* Unregistered: nothing reaches the driver; close still works. */
	posix_clock_unregister(&fake.clock);
	calls = fake.calls;
	KTEST_EXPECT_EQ(t, kc->clock_get_timespec(FD_TO_CLOCKID(ro), &ts), -ENODEV);
	KTEST_EXPECT_EQ(t, kc->clock_set(FD_TO_CLOCKID(rw), &ts), -ENODEV);
	KTEST_EXPECT_EQ(t, f->f_op->unlocked_ioctl(f, 41, 0), -ENODEV);
	KTEST_EXPECT_EQ(t, f->f_op->read(f, nullptr, 8, nullptr), -ENODEV);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), (unsigned int)POLLERR);
	KTEST_EXPECT_EQ(t, fake.calls, calls);
	fput(f);
	KTEST_EXPECT(t, !fake.dev_released);
	KTEST_EXPECT_EQ(t, close_fd((unsigned int)ro), 0);
	KTEST_EXPECT_EQ(t, close_fd((unsigned int)rw), 0);
	KTEST_EXPECT_EQ(t, close_fd((unsigned int)plain), 0);
	/* A closed file is released on the way back to user space, which
	 * this thread never takes: run that work here. Then the last open
	 * file's reference on the device was the last one. */
	task_work_run();
	flush_delayed_fput();
	KTEST_EXPECT(t, ktest_wait_until(fake.releases == 2));
	KTEST_EXPECT(t, ktest_wait_until(fake.dev_released));
	init_unlink(node);
	unregister_chrdev_region(devt, 1);
}

} // namespace posix_clock_ktest
