// Waiting for readiness of many files: the poll table that select and poll
// queue on every file's wait queues, the sleep with its slack, and the
// select, pselect6, poll and ppoll calls.
//
// One call keeps one poll_wqueues on its stack. Only the first pass over
// the files registers (later passes run with _qproc NULL and only test);
// a wake-up sets triggered before waking the task, and the task sets its
// state before testing triggered, so no wake-up between a pass and the
// sleep is lost.
#include <korvu/busy_poll.h>
#include <korvu/compat.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/gfp.h>
#include <korvu/hrtimer.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/poll.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/syscalls.h>
#include <korvu/timekeeping.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/resource.h>
#include <uapi/korvu/time_types.h>

#include "call_args.h"
#include <arch/ptrace.h>
#include <korvu/restart_block.h>

/* A personality whose time-outs are never written back. */
constexpr unsigned int STICKY_TIMEOUTS = 0x4000000;

constexpr size_t POLL_PAGE = 4096;
constexpr size_t POLL_TABLE_ENTRIES =
	(POLL_PAGE - sizeof(struct poll_table_page)) / sizeof(struct poll_table_entry);
static_assert(POLL_TABLE_ENTRIES == 63);

static inline bool poll_table_page_full(const struct poll_table_page *p)
{
	return p->entry == p->entries + POLL_TABLE_ENTRIES;
}

static inline bool busy_poll_on() { return READ_ONCE(sysctl_net_busy_poll) != 0; }

extern "C" {

/* The poll table */

void poll_initwait(struct poll_wqueues *pwq)
{
	init_poll_funcptr(&pwq->pt, __pollwait);
	pwq->polling_task = current;
	pwq->triggered = 0;
	pwq->error = 0;
	pwq->table = nullptr;
	pwq->inline_index = 0;
}

} // extern "C"

static void free_poll_entry(struct poll_table_entry *entry)
{
	remove_wait_queue(entry->wait_address, &entry->wait);
	fput(entry->filp);
}

extern "C" {

void poll_freewait(struct poll_wqueues *pwq)
{
	struct poll_table_page *p = pwq->table;

	for (int i = 0; i < pwq->inline_index; i++)
		free_poll_entry(pwq->inline_entries + i);
	while (p) {
		struct poll_table_entry *entry = p->entry;

		while (entry > p->entries) {
			entry--;
			free_poll_entry(entry);
		}
		struct poll_table_page *old = p;
		p = p->next;
		free_page((unsigned long)old);
	}
}

} // extern "C"

static struct poll_table_entry *poll_get_entry(struct poll_wqueues *p)
{
	struct poll_table_page *table = p->table;

	if (p->inline_index < N_INLINE_POLL_ENTRIES)
		return p->inline_entries + p->inline_index++;

	if (!table || poll_table_page_full(table)) {
		auto *new_table = (struct poll_table_page *)__get_free_page(GFP_KERNEL);
		if (!new_table) {
			p->error = -ENOMEM;
			return nullptr;
		}
		new_table->entry = new_table->entries;
		new_table->next = table;
		p->table = new_table;
		table = new_table;
	}
	return table->entry++;
}

extern "C" {

int pollwake(struct wait_queue_entry *wait, unsigned mode, int sync, void *key)
{
	auto *entry = container_of(wait, struct poll_table_entry, wait);

	if (key && !(key_to_poll(key) & entry->key))
		return 0;

	auto *pwq = (struct poll_wqueues *)wait->private_;
	struct wait_queue_entry dummy_wait;

	/* The flag must be visible before the task runs: it closes the window
	 * between a pass finding nothing and the sleep. */
	pwq->triggered = 1;
	smp_wmb();
	dummy_wait.private_ = pwq->polling_task;
	return default_wake_function(&dummy_wait, mode, sync, key);
}

void __pollwait(struct file *filp, struct wait_queue_head *wait_address, poll_table *p)
{
	auto *pwq = container_of(p, struct poll_wqueues, pt);
	struct poll_table_entry *entry = poll_get_entry(pwq);

	if (!entry)
		return;
	entry->filp = get_file(filp);
	entry->wait_address = wait_address;
	entry->key = p->_key;
	init_waitqueue_func_entry(&entry->wait, pollwake);
	entry->wait.private_ = pwq;
	add_wait_queue(wait_address, &entry->wait);
}

int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires, unsigned long slack)
{
	int rc = -EINTR;

	set_current_state(state);
	if (!pwq->triggered)
		rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
	__set_current_state(TASK_RUNNING);

	/* A wake-up during the next pass must be seen: clear the flag with a
	 * full barrier. */
	WRITE_ONCE(pwq->triggered, 0);
	smp_mb();
	return rc;
}

/* Time-outs */

u64 select_estimate_accuracy(struct timespec64 *tv)
{
	u64 slack = current->timer_slack_ns;

	if (slack == 0)
		return 0;

	struct timespec64 now;
	ktime_get_ts64(&now);
	now = timespec64_sub(*tv, now);
	if (now.tv_sec < 0)
		return slack;

	/* 0.1% of the time left, 0.5% for a task of positive nice, at most
	 * 100 ms, at least the task's own slack. */
	const bool nice = PRIO_TO_NICE(current->static_prio) > 0;
	const long divfactor = nice ? 200 : 1000;
	const time64_t max_sec = nice ? 20 : 100;
	const u64 max_ns = 100 * NSEC_PER_MSEC;
	u64 ret;

	if (now.tv_sec > max_sec)
		ret = max_ns;
	else
		ret = min_t(u64, (u64)now.tv_nsec / divfactor + (u64)now.tv_sec * (NSEC_PER_SEC / divfactor), max_ns);
	return max_t(u64, ret, slack);
}

int poll_select_set_timeout(struct timespec64 *to, time64_t sec, long nsec)
{
	struct timespec64 ts = {.tv_sec = sec, .tv_nsec = nsec};

	if (sec < 0 || nsec < 0 || nsec >= (long)NSEC_PER_SEC)
		return -EINVAL;

	/* {0, 0}: do not wait at all. */
	if (!sec && !nsec) {
		to->tv_sec = to->tv_nsec = 0;
	} else {
		ktime_get_ts64(to);
		*to = timespec64_add_safe(*to, ts);
	}
	return 0;
}

} // extern "C"

/* Writes the time left back in the caller's layout; false on a fault. */
static bool put_remaining(void __user *p, enum poll_time_type type, const struct timespec64 &rts)
{
	switch (type) {
	case PT_TIMEVAL: {
		struct __kernel_old_timeval rtv = {.tv_sec = rts.tv_sec, .tv_usec = rts.tv_nsec / 1000};
		return !copy_to_user(p, &rtv, sizeof(rtv));
	}
	case PT_OLD_TIMEVAL: {
		s32 rtv[2] = {(s32)rts.tv_sec, (s32)(rts.tv_nsec / 1000)};
		return !copy_to_user(p, rtv, sizeof(rtv));
	}
	case PT_TIMESPEC: {
		struct __kernel_timespec ts = {.tv_sec = rts.tv_sec, .tv_nsec = rts.tv_nsec};
		return !copy_to_user(p, &ts, sizeof(ts));
	}
	case PT_OLD_TIMESPEC: {
		s32 ts[2] = {(s32)rts.tv_sec, (s32)rts.tv_nsec};
		return !copy_to_user(p, ts, sizeof(ts));
	}
	}
	BUG();
}

extern "C" int poll_select_finish(struct timespec64 *end_time, void __user *p, enum poll_time_type pt_type,
				  int ret)
{
	struct timespec64 rts;

	restore_saved_sigmask_unless(ret == -ERESTARTNOHAND);

	if (!p)
		return ret;
	if (current->personality & STICKY_TIMEOUTS)
		goto sticky;
	/* A call that was not to wait leaves the time-out as it was. */
	if (!end_time->tv_sec && !end_time->tv_nsec)
		return ret;

	ktime_get_ts64(&rts);
	rts = timespec64_sub(*end_time, rts);
	if (rts.tv_sec < 0)
		rts.tv_sec = rts.tv_nsec = 0;
	if (put_remaining(p, pt_type, rts))
		return ret;

sticky:
	/* A time-out that was not updated cannot be restarted with the time
	 * left, so the caller sees the interruption. */
	if (ret == -ERESTARTNOHAND)
		ret = -EINTR;
	return ret;
}

/* select */

#define FDS_BITPERLONG (8 * sizeof(long))
#define FDS_LONGS(nr) (((nr) + FDS_BITPERLONG - 1) / FDS_BITPERLONG)
#define FDS_BYTES(nr) (FDS_LONGS(nr) * sizeof(long))

#define POLLIN_SET (POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR | POLLNVAL)
#define POLLOUT_SET (POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR | POLLNVAL)
#define POLLEX_SET (POLLPRI | POLLNVAL)
static_assert(POLLIN_SET == 0x00F9 && POLLOUT_SET == 0x032C && POLLEX_SET == 0x0022);

/* The highest named descriptor plus one, or -EBADF when one is not open. */
static int max_select_fd(unsigned long n, fd_set_bits *fds)
{
	unsigned long max, set, open_fds;
	unsigned int i;

	rcu_read_lock();
	struct fdtable *fdt = files_fdtable(current->files);
	i = (unsigned int)(n / FDS_BITPERLONG);
	unsigned long *open_bits = fdt->open_fds;
	max = 0;

	/* The partial last word first, then whole words from the top. */
	set = 0;
	if (n % FDS_BITPERLONG) {
		set = fds->in[i] | fds->out[i] | fds->ex[i];
		set &= (1UL << (n % FDS_BITPERLONG)) - 1;
	}
	for (;;) {
		if (set) {
			open_fds = open_bits[i];
			if (set & ~open_fds)
				goto bad;
			if (!max)
				max = i * FDS_BITPERLONG + __fls(set) + 1;
		}
		if (!i)
			break;
		i--;
		set = fds->in[i] | fds->out[i] | fds->ex[i];
	}
	rcu_read_unlock();
	return (int)max;
bad:
	rcu_read_unlock();
	return -EBADF;
}

static inline __poll_t select_poll_one(int fd, poll_table *wait, unsigned long in, unsigned long out,
				       unsigned long bit, __poll_t ll_flag)
{
	struct fd f = fdget(fd);

	if (fd_empty(f))
		return POLLNVAL;
	wait->_key = POLLEX_SET | ll_flag;
	if (in & bit)
		wait->_key |= POLLIN_SET;
	if (out & bit)
		wait->_key |= POLLOUT_SET;
	__poll_t mask = vfs_poll(fd_file(f), wait);
	fdput(f);
	return mask;
}

/* The end time as a sleep expiry, saturated where nanoseconds overflow. */
static ktime_t end_time_expiry(const struct timespec64 *end_time)
{
	if (end_time->tv_sec >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return timespec64_to_ktime(*end_time);
}

/* What a select or poll call does between passes that found nothing:
 * another pass at once while busy polling is worth it, else a sleep until
 * a wake-up or the end time. A call that must not wait queues nothing and
 * is timed out from the start. */
class PassWait {
public:
	PassWait(poll_table *pt, struct timespec64 *end_time) : end_time_(end_time)
	{
		if (!end_time)
			return;
		if (!end_time->tv_sec && !end_time->tv_nsec) {
			pt->_qproc = nullptr;
			timed_out_ = true;
			return;
		}
		slack_ = select_estimate_accuracy(end_time);
	}
	bool timed_out() const { return timed_out_; }
	__poll_t busy_flag() const { return busy_flag_; }
	/* Something was ready: no busy polling for the rest of the call. */
	void busy_stop() { busy_flag_ = 0; }

	void wait(struct poll_wqueues *pwq, bool can_busy_loop)
	{
		if (busy_again(can_busy_loop))
			return;
		if (end_time_ && !to_) {
			expire_ = end_time_expiry(end_time_);
			to_ = &expire_;
		}
		if (!poll_schedule_timeout(pwq, TASK_INTERRUPTIBLE, to_, slack_))
			timed_out_ = true;
	}

private:
	bool busy_again(bool can_busy_loop)
	{
		if (!can_busy_loop || need_resched()) {
			busy_stop();
			return false;
		}
		unsigned long now = (unsigned long)(ktime_get() >> 10);
		if (!busy_start_) {
			busy_start_ = now;
			return true;
		}
		if (now - busy_start_ <= READ_ONCE(sysctl_net_busy_poll))
			return true;
		busy_stop();
		return false;
	}

	struct timespec64 *end_time_;
	ktime_t expire_ = 0, *to_ = nullptr;
	u64 slack_ = 0;
	bool timed_out_ = false;
	__poll_t busy_flag_ = busy_poll_on() ? POLL_BUSY_LOOP : 0;
	unsigned long busy_start_ = 0;
};

extern "C" int do_select(int n, fd_set_bits *fds, struct timespec64 *end_time)
{
	struct poll_wqueues table;
	poll_table *wait;
	int retval, i;

	retval = max_select_fd(n, fds);
	if (retval < 0)
		return retval;
	n = retval;

	poll_initwait(&table);
	wait = &table.pt;
	PassWait pw(wait, end_time);

	retval = 0;
	for (;;) {
		unsigned long *rinp, *routp, *rexp, *inp, *outp, *exp;
		bool can_busy_loop = false;

		inp = fds->in;
		outp = fds->out;
		exp = fds->ex;
		rinp = fds->res_in;
		routp = fds->res_out;
		rexp = fds->res_ex;

		for (i = 0; i < n; ++rinp, ++routp, ++rexp) {
			unsigned long in, out, ex, all_bits, bit = 1, j;
			unsigned long res_in = 0, res_out = 0, res_ex = 0;

			in = *inp++;
			out = *outp++;
			ex = *exp++;
			all_bits = in | out | ex;
			if (all_bits == 0) {
				i += FDS_BITPERLONG;
				continue;
			}

			for (j = 0; j < FDS_BITPERLONG; ++j, ++i, bit <<= 1) {
				if (i >= n)
					break;
				if (!(bit & all_bits))
					continue;
				__poll_t mask = select_poll_one(i, wait, in, out, bit, pw.busy_flag());
				if ((mask & POLLIN_SET) && (in & bit)) {
					res_in |= bit;
					retval++;
					wait->_qproc = nullptr;
				}
				if ((mask & POLLOUT_SET) && (out & bit)) {
					res_out |= bit;
					retval++;
					wait->_qproc = nullptr;
				}
				if ((mask & POLLEX_SET) && (ex & bit)) {
					res_ex |= bit;
					retval++;
					wait->_qproc = nullptr;
				}
				if (retval) {
					can_busy_loop = false;
					pw.busy_stop();
				} else if (pw.busy_flag() & mask) {
					can_busy_loop = true;
				}
			}
			if (res_in)
				*rinp = res_in;
			if (res_out)
				*routp = res_out;
			if (res_ex)
				*rexp = res_ex;
			cond_resched();
		}
		wait->_qproc = nullptr;
		if (retval || pw.timed_out())
			break;
		if (signal_pending(current)) {
			retval = -ERESTARTNOHAND;
			break;
		}
		if (table.error) {
			retval = table.error;
			break;
		}
		pw.wait(&table, can_busy_loop);
	}

	poll_freewait(&table);
	return retval;
}

/* Room for the six bitmaps of up to 320 descriptors without allocating. */
constexpr size_t SELECT_STACK_ALLOC = 256;

/* A 32-bit caller's sets are arrays of 32-bit words: only as many are
 * read and written as n bits need, which may be half a 64-bit word fewer. */
static inline int get_fd_set(unsigned long nr, void __user *ufdset, unsigned long *fdset, bool compat)
{
	if (ufdset && compat)
		return (int)compat_get_bitmap(fdset, (const compat_ulong_t __user *)ufdset, nr);
	nr = FDS_BYTES(nr);
	if (ufdset)
		return copy_from_user(fdset, ufdset, nr) ? -EFAULT : 0;
	memset(fdset, 0, nr);
	return 0;
}

static inline int set_fd_set(unsigned long nr, void __user *ufdset, unsigned long *fdset, bool compat)
{
	if (ufdset && compat)
		return (int)compat_put_bitmap((compat_ulong_t __user *)ufdset, fdset, nr);
	if (ufdset)
		return copy_to_user(ufdset, fdset, FDS_BYTES(nr)) ? -EFAULT : 0;
	return 0;
}

/* select's body for either layout of the sets; the 32-bit one takes its
 * larger buffers from kmalloc. */
static int select_sets(int n, void __user *inp, void __user *outp, void __user *exp, struct timespec64 *end_time,
		       bool compat)
{
	fd_set_bits fds;
	void *bits;
	int ret, max_fds;
	size_t size, alloc_size;
	long stack_fds[SELECT_STACK_ALLOC / sizeof(long)];

	ret = -EINVAL;
	if (n < 0)
		goto out_nofds;

	rcu_read_lock();
	max_fds = (int)files_fdtable(current->files)->max_fds;
	rcu_read_unlock();
	if (n > max_fds)
		n = max_fds;

	size = FDS_BYTES(n);
	bits = stack_fds;
	if (size > sizeof(stack_fds) / 6) {
		ret = -ENOMEM;
		if (__builtin_mul_overflow(size, (size_t)6, &alloc_size))
			goto out_nofds;
		bits = compat ? kmalloc(alloc_size, GFP_KERNEL)
			      : __kvmalloc_node_noprof(alloc_size, nullptr, GFP_KERNEL, NUMA_NO_NODE);
		if (!bits)
			goto out_nofds;
	}
	fds.in = (unsigned long *)bits;
	fds.out = (unsigned long *)((char *)bits + size);
	fds.ex = (unsigned long *)((char *)bits + 2 * size);
	fds.res_in = (unsigned long *)((char *)bits + 3 * size);
	fds.res_out = (unsigned long *)((char *)bits + 4 * size);
	fds.res_ex = (unsigned long *)((char *)bits + 5 * size);

	if ((ret = get_fd_set(n, inp, fds.in, compat)) || (ret = get_fd_set(n, outp, fds.out, compat)) ||
	    (ret = get_fd_set(n, exp, fds.ex, compat)))
		goto out;
	memset(fds.res_in, 0, 3 * size);

	ret = do_select(n, &fds, end_time);
	if (ret < 0)
		goto out;
	if (!ret) {
		ret = -ERESTARTNOHAND;
		if (signal_pending(current))
			goto out;
		ret = 0;
	}

	/* Zero results clear the caller's sets too. */
	if (set_fd_set(n, inp, fds.res_in, compat) || set_fd_set(n, outp, fds.res_out, compat) ||
	    set_fd_set(n, exp, fds.res_ex, compat))
		ret = -EFAULT;

out:
	if (bits != stack_fds)
		kvfree(bits);
out_nofds:
	return ret;
}

extern "C" int core_sys_select(int n, void __user *inp, void __user *outp, void __user *exp,
			       struct timespec64 *end_time)
{
	return select_sets(n, inp, outp, exp, end_time, false);
}

static int compat_core_sys_select(int n, void __user *inp, void __user *outp, void __user *exp,
				  struct timespec64 *end_time)
{
	return select_sets(n, inp, outp, exp, end_time, true);
}

/* select with a timeval of 64-bit or (PT_OLD_TIMEVAL) 32-bit fields. */
static int select_timeval(int n, void __user *inp, void __user *outp, void __user *exp, void __user *tvp,
			  enum poll_time_type type)
{
	struct timespec64 end_time, *to = nullptr;
	struct __kernel_old_timeval tv;
	int ret;

	if (tvp) {
		if (type == PT_OLD_TIMEVAL) {
			s32 tv32[2];

			if (copy_from_user(tv32, tvp, sizeof(tv32)))
				return -EFAULT;
			tv.tv_sec = tv32[0];
			tv.tv_usec = tv32[1];
		} else if (copy_from_user(&tv, tvp, sizeof(tv))) {
			return -EFAULT;
		}
		to = &end_time;
		if (poll_select_set_timeout(to, tv.tv_sec + (tv.tv_usec / USEC_PER_SEC),
					    (tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
			return -EINVAL;
	}

	if (type == PT_OLD_TIMEVAL)
		ret = compat_core_sys_select(n, inp, outp, exp, to);
	else
		ret = core_sys_select(n, inp, outp, exp, to);
	return poll_select_finish(&end_time, tvp, type, ret);
}

extern "C" int kern_select(int n, void __user *inp, void __user *outp, void __user *exp, void __user *tvp)
{
	return select_timeval(n, inp, outp, exp, tvp, PT_TIMEVAL);
}

static int do_compat_select(int n, void __user *inp, void __user *outp, void __user *exp, void __user *tvp)
{
	return select_timeval(n, inp, outp, exp, tvp, PT_OLD_TIMEVAL);
}

/* Reads a user time-out and turns it into an end time. */
static int get_end_time(void __user *tsp, enum poll_time_type type, struct timespec64 *end_time)
{
	struct __kernel_timespec ts;

	if (type == PT_OLD_TIMESPEC) {
		s32 t32[2];
		if (copy_from_user(t32, tsp, sizeof(t32)))
			return -EFAULT;
		ts.tv_sec = t32[0];
		ts.tv_nsec = t32[1];
	} else if (copy_from_user(&ts, tsp, sizeof(ts))) {
		return -EFAULT;
	}
	if (poll_select_set_timeout(end_time, ts.tv_sec, (long)ts.tv_nsec))
		return -EINVAL;
	return 0;
}

/* The 32-bit signal set has the 64-bit one's bytes and size, so one
 * reader of the mask serves both. */
static long pselect_sets(int n, void __user *inp, void __user *outp, void __user *exp, void __user *tsp,
			 const sigset_t __user *sigmask, size_t sigsetsize, enum poll_time_type type, bool compat)
{
	struct timespec64 end_time, *to = nullptr;
	int ret;

	if (tsp) {
		ret = get_end_time(tsp, type, &end_time);
		if (ret)
			return ret;
		to = &end_time;
	}

	ret = set_user_sigmask(sigmask, sigsetsize);
	if (ret)
		return ret;

	ret = select_sets(n, inp, outp, exp, to, compat);
	return poll_select_finish(&end_time, tsp, type, ret);
}

extern "C" long do_pselect(int n, void __user *inp, void __user *outp, void __user *exp, void __user *tsp,
			   const sigset_t __user *sigmask, size_t sigsetsize, enum poll_time_type type)
{
	return pselect_sets(n, inp, outp, exp, tsp, sigmask, sigsetsize, type, false);
}

static long do_compat_pselect(int n, void __user *inp, void __user *outp, void __user *exp, void __user *tsp,
			      const sigset_t __user *sigmask, size_t sigsetsize, enum poll_time_type type)
{
	return pselect_sets(n, inp, outp, exp, tsp, sigmask, sigsetsize, type, true);
}

/* pselect6's sixth argument: the mask pointer and its size, read field
 * by field. A pointer beyond user space is clamped so that it faults. */
static int get_sigset_argpack(struct sigset_argpack *to, const struct sigset_argpack __user *from)
{
	if (!from)
		return 0;
	if ((unsigned long)from > TASK_SIZE_MAX - sizeof(*from))
		from = (const struct sigset_argpack __user *)(TASK_SIZE_MAX - sizeof(*from) + 1);
	auto *pack = (struct sigset_argpack __user *)from;
	if (get_user(to->p, &pack->p) || get_user(to->size, &pack->size))
		return -EFAULT;
	return 0;
}

/* poll */

struct poll_list {
	struct poll_list *next;
	unsigned int len;
	struct pollfd entries[];
};

constexpr size_t POLL_STACK_ALLOC = 256;
#define POLLFD_PER_PAGE ((POLL_PAGE - sizeof(struct poll_list)) / sizeof(struct pollfd))
#define N_STACK_PPS ((POLL_STACK_ALLOC - sizeof(struct poll_list)) / sizeof(struct pollfd))
static_assert(N_STACK_PPS == 30 && POLLFD_PER_PAGE == 510);

/* One entry's readiness; error and hang-up are always reported. */
static inline __poll_t do_pollfd(struct pollfd *pollfd, poll_table *pwait, bool *can_busy_poll,
				 __poll_t busy_flag)
{
	int fd = pollfd->fd;
	__poll_t mask, filter;

	if (fd < 0)
		return 0;

	struct fd f = fdget(fd);
	if (fd_empty(f))
		return POLLNVAL;

	filter = ((__poll_t)(u16)pollfd->events & POLL_USER_MASK) | POLLERR | POLLHUP;
	pwait->_key = filter | busy_flag;
	mask = vfs_poll(fd_file(f), pwait);
	if (mask & busy_flag)
		*can_busy_poll = true;
	fdput(f);
	return mask & filter;
}

static int do_poll(struct poll_list *list, struct poll_wqueues *wait, struct timespec64 *end_time)
{
	poll_table *pt = &wait->pt;
	int count = 0;
	PassWait pw(pt, end_time);

	for (;;) {
		bool can_busy_loop = false;

		for (struct poll_list *walk = list; walk; walk = walk->next) {
			struct pollfd *pfd = walk->entries;
			struct pollfd *pfd_end = pfd + walk->len;

			for (; pfd != pfd_end; pfd++) {
				__poll_t mask = do_pollfd(pfd, pt, &can_busy_loop, pw.busy_flag());
				pfd->revents = (s16)mask;
				if (mask) {
					count++;
					pt->_qproc = nullptr;
					pw.busy_stop();
					can_busy_loop = false;
				}
			}
		}
		pt->_qproc = nullptr;
		if (!count) {
			count = wait->error;
			if (signal_pending(current))
				count = -ERESTARTNOHAND;
		}
		if (count || pw.timed_out())
			break;
		pw.wait(wait, can_busy_loop);
	}
	return count;
}

extern "C" int do_sys_poll(struct pollfd __user *ufds, unsigned int nfds, struct timespec64 *end_time)
{
	struct poll_wqueues table;
	int err = -EFAULT, fdcount;
	long stack_pps[POLL_STACK_ALLOC / sizeof(long)];
	struct poll_list *const head = (struct poll_list *)stack_pps;
	struct poll_list *walk = head;
	unsigned int todo = nfds;
	unsigned int len;

	if (nfds > rlimit(RLIMIT_NOFILE))
		return -EINVAL;

	len = min_t(unsigned int, nfds, N_STACK_PPS);
	for (;;) {
		walk->next = nullptr;
		walk->len = len;
		if (!len)
			break;
		if (copy_from_user(walk->entries, ufds + nfds - todo, sizeof(struct pollfd) * walk->len))
			goto out_fds;
		todo -= walk->len;
		if (!todo)
			break;
		len = min_t(unsigned int, todo, POLLFD_PER_PAGE);
		walk = walk->next = (struct poll_list *)kmalloc(sizeof(struct poll_list) + sizeof(struct pollfd) * len,
								 GFP_KERNEL);
		if (!walk) {
			err = -ENOMEM;
			goto out_fds;
		}
	}

	poll_initwait(&table);
	fdcount = do_poll(head, &table, end_time);
	poll_freewait(&table);

	/* Only revents is written, for every entry, whatever the result. */
	for (walk = head; walk; walk = walk->next) {
		struct pollfd *fds = walk->entries;
		for (unsigned int j = 0; j < walk->len; j++, ufds++)
			if (put_user(fds[j].revents, &ufds->revents))
				goto out_fds;
	}
	err = fdcount;
out_fds:
	walk = head->next;
	while (walk) {
		struct poll_list *pos = walk;
		walk = walk->next;
		kfree(pos);
	}
	return err;
}

/* The calls */

extern "C" long __x64_sys_select(const struct pt_regs *regs)
{
	return kern_select((int)regs->di, (void __user *)regs->si, (void __user *)regs->dx,
			   (void __user *)regs->r10, (void __user *)regs->r8);
}

extern "C" long __x64_sys_pselect6(const struct pt_regs *regs)
{
	struct sigset_argpack x = {nullptr, 0};
	int err = get_sigset_argpack(&x, (const struct sigset_argpack __user *)regs->r9);

	if (err)
		return err;
	return do_pselect((int)regs->di, (void __user *)regs->si, (void __user *)regs->dx, (void __user *)regs->r10,
			  (void __user *)regs->r8, x.p, x.size, PT_TIMESPEC);
}

/* Resumes an interrupted poll with the same array and the same absolute
 * end time. */
extern "C" long do_restart_poll(struct restart_block *restart_block)
{
	struct pollfd __user *ufds = restart_block->poll.ufds;
	int nfds = restart_block->poll.nfds;
	struct timespec64 *to = nullptr, end_time;
	int ret;

	if (restart_block->poll.has_timeout) {
		end_time.tv_sec = (time64_t)restart_block->poll.tv_sec;
		end_time.tv_nsec = (long)restart_block->poll.tv_nsec;
		to = &end_time;
	}
	ret = do_sys_poll(ufds, (unsigned int)nfds, to);
	if (ret == -ERESTARTNOHAND)
		ret = -ERESTART_RESTARTBLOCK; /* restart_block->fn is still do_restart_poll */
	return ret;
}

/* poll's body for either ABI: an interruption restarts with the time
 * left, never with the time-out given. */
static long sys_poll(struct pollfd __user *ufds, unsigned int nfds, int timeout_msecs, unsigned long abi)
{
	struct timespec64 end_time, *to = nullptr;
	int ret;

	if (timeout_msecs >= 0) {
		to = &end_time;
		poll_select_set_timeout(to, timeout_msecs / MSEC_PER_SEC,
					NSEC_PER_MSEC * (timeout_msecs % MSEC_PER_SEC));
	}
	ret = do_sys_poll(ufds, nfds, to);
	if (ret == -ERESTARTNOHAND) {
		struct restart_block *restart_block = &current->restart_block;

		restart_block->arch_data = abi;
		restart_block->fn = do_restart_poll;
		restart_block->poll.ufds = ufds;
		restart_block->poll.nfds = (int)nfds;
		if (timeout_msecs >= 0) {
			restart_block->poll.tv_sec = (unsigned long)end_time.tv_sec;
			restart_block->poll.tv_nsec = (unsigned long)end_time.tv_nsec;
			restart_block->poll.has_timeout = 1;
		} else {
			restart_block->poll.has_timeout = 0;
		}
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

extern "C" long __x64_sys_poll(const struct pt_regs *regs)
{
	return sys_poll((struct pollfd __user *)regs->di, (unsigned int)regs->si, (int)regs->dx, 0);
}

static long ppoll_common(struct pollfd __user *ufds, unsigned int nfds, void __user *tsp,
			 const sigset_t __user *sigmask, size_t sigsetsize, enum poll_time_type type)
{
	struct timespec64 end_time, *to = nullptr;
	int ret;

	if (tsp) {
		ret = get_end_time(tsp, type, &end_time);
		if (ret)
			return ret;
		to = &end_time;
	}
	ret = set_user_sigmask(sigmask, sigsetsize);
	if (ret)
		return ret;
	ret = do_sys_poll(ufds, nfds, to);
	return poll_select_finish(&end_time, tsp, type, ret);
}

extern "C" long __x64_sys_ppoll(const struct pt_regs *regs)
{
	return ppoll_common((struct pollfd __user *)regs->di, (unsigned int)regs->si, (void __user *)regs->dx,
			    (const sigset_t __user *)regs->r10, (size_t)regs->r8, PT_TIMESPEC);
}

/* 32-bit callers pass the same integers and pointers. */
SYSCALL_IA32_AS_X64(poll)

/* The 32-bit entries: sets of 32-bit words, 32-bit time-outs where the
 * name says so, and pselect6's pack of a 32-bit pointer and size. */
struct compat_sel_arg_struct {
	u32 n, inp, outp, exp, tvp;
};
static_assert(sizeof(struct compat_sel_arg_struct) == 20);

struct compat_sigset_argpack {
	u32 p, size;
};

static void __user *ia32_arg(unsigned long reg) { return compat_ptr((u32)reg); }

/* A pack pointer beyond the 32-bit user space is a fault. */
static int get_compat_sigset_argpack(struct compat_sigset_argpack *to, struct compat_sigset_argpack __user *from)
{
	if (!from)
		return 0;
	if (!access_ok(from, sizeof(*from)))
		return -EFAULT;
	if (get_user(to->p, &from->p) || get_user(to->size, &from->size))
		return -EFAULT;
	return 0;
}

static long compat_pselect6(const struct pt_regs *regs, enum poll_time_type type)
{
	struct compat_sigset_argpack x = {0, 0};
	int err = get_compat_sigset_argpack(&x, (struct compat_sigset_argpack __user *)ia32_arg(regs->bp));

	if (err)
		return err;
	return do_compat_pselect((int)regs->bx, ia32_arg(regs->cx), ia32_arg(regs->dx), ia32_arg(regs->si),
				 ia32_arg(regs->di), (const sigset_t __user *)compat_ptr(x.p), x.size, type);
}

static long compat_ppoll(const struct pt_regs *regs, enum poll_time_type type)
{
	return ppoll_common((struct pollfd __user *)ia32_arg(regs->bx), (u32)regs->cx, ia32_arg(regs->dx),
			    (const sigset_t __user *)ia32_arg(regs->si), (u32)regs->di, type);
}

long __ia32_compat_sys_select(const struct pt_regs *regs)
{
	return do_compat_select((int)regs->bx, ia32_arg(regs->cx), ia32_arg(regs->dx), ia32_arg(regs->si),
				ia32_arg(regs->di));
}

long __ia32_compat_sys_old_select(const struct pt_regs *regs)
{
	struct compat_sel_arg_struct a;

	if (copy_from_user(&a, ia32_arg(regs->bx), sizeof(a)))
		return -EFAULT;
	return do_compat_select((int)a.n, compat_ptr(a.inp), compat_ptr(a.outp), compat_ptr(a.exp), compat_ptr(a.tvp));
}

long __ia32_compat_sys_pselect6_time32(const struct pt_regs *regs) { return compat_pselect6(regs, PT_OLD_TIMESPEC); }
long __ia32_compat_sys_pselect6_time64(const struct pt_regs *regs) { return compat_pselect6(regs, PT_TIMESPEC); }
long __ia32_compat_sys_ppoll_time32(const struct pt_regs *regs) { return compat_ppoll(regs, PT_OLD_TIMESPEC); }
long __ia32_compat_sys_ppoll_time64(const struct pt_regs *regs) { return compat_ppoll(regs, PT_TIMESPEC); }
