/* Dynamic POSIX clocks: clocks that drivers provide through a character
 * device. An open descriptor of the device, encoded into a negative clock
 * id, reads, sets and adjusts the clock; the descriptor's own read, poll
 * and ioctl go to the driver. Once the driver unregisters, nothing reaches
 * it any more, while open files may stay. */
#pragma once

#include <korvu/cdev.h>
#include <korvu/device.h>
#include <korvu/posix-timers_types.h>
#include <korvu/rwsem.h>
#include <korvu/time64.h>
#include <korvu/types.h>

struct __kernel_timex;
struct file;
struct poll_table_struct;
struct posix_clock;
struct posix_clock_context;

/* The driver's operations; any may be NULL. */
struct posix_clock_operations {
	struct module *owner;
	int (*clock_adjtime)(struct posix_clock *pc, struct __kernel_timex *tx);
	int (*clock_gettime)(struct posix_clock *pc, struct timespec64 *ts);
	int (*clock_getres)(struct posix_clock *pc, struct timespec64 *ts);
	int (*clock_settime)(struct posix_clock *pc, const struct timespec64 *ts);
	long (*ioctl)(struct posix_clock_context *pccontext, unsigned int cmd, unsigned long arg);
	int (*open)(struct posix_clock_context *pccontext, fmode_t f_mode);
	unsigned int (*poll)(struct posix_clock_context *pccontext, struct file *file,
			     struct poll_table_struct *wait);
	int (*release)(struct posix_clock_context *pccontext);
	ssize_t (*read)(struct posix_clock_context *pccontext, unsigned int flags, char __user *buf, size_t cnt);
};

/* Embedded in the driver's record, which must live until the last open
 * file of the clock is released (each holds a reference on dev). */
struct posix_clock {
	struct posix_clock_operations ops;
	struct cdev cdev;
	struct device *dev;
	struct rw_semaphore rwsem; /* read: every forwarded call; write: unregistration */
	bool zombie;
};

/* One per open file. */
struct posix_clock_context {
	struct posix_clock *clk;
	struct file *fp;
	void *private_clkdata;
};

/* The clock id of a descriptor, and back. */
#define FD_TO_CLOCKID(fd) ((clockid_t)((~(unsigned int)(fd)) << 3) | CLOCKFD)
#define CLOCKID_TO_FD(clk) ((unsigned int)~((clk) >> 3))

extern "C" {
/* Takes over the caller's reference on dev. */
int posix_clock_register(struct posix_clock *clk, struct device *dev);
void posix_clock_unregister(struct posix_clock *clk);
}
