// Tasks RCU: grace periods whose readers are stretches of task execution.
//
// Three flavours share one machinery and differ in how they wait:
//   classic ("RCU Tasks"): every task seen runnable at the start must do a
//     voluntary context switch, go idle or leave the run queue;
//   rude ("RCU Tasks Rude"): every online CPU must run a work item;
//   trace ("RCU Tasks Trace"): explicit, sleepable trace readers must end.
// Each flavour has per-CPU callback queues (one queue in use until lock
// contention switches to per-CPU queueing), a grace-period kthread that
// waits for callbacks, runs a grace period and invokes the ready ones (the
// other queues through work items fanning out as a binary tree), a
// barrier and a synchronous wait.
//
// Locks: tasks_gp_mutex and barrier_q_mutex each before any queue lock;
// a queue lock (raw, interrupts off) is never held with cbs_gbl_lock.
// A CPU's classic queue lock also guards its exit list, its trace queue
// lock its blocked-reader list.
#undef MODULE_PARAM_PREFIX
// The prefix makes the parameters below appear as rcupdate.rcu_task_enqueue_lim and so on,
// whatever the name of this source.
#define MODULE_PARAM_PREFIX "rcupdate."

#include <korvu/bottom_half.h>
#include <korvu/bug.h>
#include <korvu/completion.h>
#include <korvu/cpuhplock.h>
#include <korvu/cpumask.h>
#include <korvu/init.h>
#include <korvu/irq_work.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/kthread.h>
#include <korvu/moduleparam.h>
#include <korvu/mutex.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rcu_segcblist.h>
#include <korvu/rcupdate_trace.h>
#include <korvu/rcutree.h>
#include <korvu/rcuwait.h>
#include <korvu/sched.h>
#include <korvu/sched/isolation.h>
#include <korvu/sched/task.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>
#include <korvu/sprintf.h>
#include <korvu/timer.h>
#include <korvu/workqueue.h>

#include "rcu.h"
#include "rcu_invoke.h"

struct rcu_tasks;
typedef void (*rcu_tasks_gp_func_t)(struct rcu_tasks *rtp);
typedef void (*pregp_func_t)(struct list_head *hop);
typedef void (*pertask_func_t)(struct task_struct *t, struct list_head *hop);
typedef void (*postscan_func_t)(struct list_head *hop);
typedef void (*holdouts_func_t)(struct list_head *hop, bool ndrpt, bool *frptp);
typedef void (*postgp_func_t)(struct rcu_tasks *rtp);

/* One CPU's callback queue of one flavour. */
struct rcu_tasks_percpu {
	struct rcu_segcblist cblist;
	raw_spinlock_t lock; /* cblist, urgent_gp, lazy_timer arming, the two task lists */
	// The jiffy in which this queue's lock was last found contended, and the number of contended
	// acquisitions in that jiffy. The count starts again from 0 when the jiffy changes, so it
	// measures a rate and not a total.
	unsigned long rtp_jiffies;
	unsigned long rtp_n_lock_retries;
	struct timer_list lazy_timer;
	// While above 0, pending callbacks make rcu_tasks_need_gpcb ask for a grace period. An urgent
	// enqueue sets it to 3 and the lazy timer raises it to at least 1. Each scan that finds
	// pending callbacks takes one off if the flavour is lazy, and an empty queue resets it to 0.
	unsigned int urgent_gp;
	struct work_struct rtp_work;
	struct irq_work rtp_irq_work;
	// Queued behind the other callbacks by a barrier. While it is not queued, its next pointer
	// points to itself, which is how the statistics dump tells which CPUs a barrier still waits
	// for.
	struct rcu_head barrier_q_head;
	struct list_head rtp_blkd_tasks;
	struct list_head rtp_exit_list;
	// cpu is the CPU number, index the position in rtpcp_array. They differ when the possible CPUs
	// have gaps: with CPUs 0, 2 and 3 possible, CPU 2 has index 1.
	int cpu;
	int index;
	struct rcu_tasks *rtpp;
};

// One flavour. tasks_gp_mutex serialises grace periods, whether the kthread or an early caller
// runs them, and tasks_gp_seq numbers them for the callback lists. The function pointers hold what
// differs between flavours; rcu_tasks_wait_gp calls pregp, pertask, postscan, holdouts and postgp
// in that order, and a flavour with its own gp_func can leave them unset.
struct rcu_tasks {
	struct rcuwait cbs_wait;
	raw_spinlock_t cbs_gbl_lock; /* the queue-shape fields when they change */
	struct mutex tasks_gp_mutex;
	int gp_state;
	int gp_sleep;
	int init_fract;
	unsigned long gp_jiffies;
	unsigned long gp_start;
	unsigned long tasks_gp_seq;
	unsigned long n_ipis;
	unsigned long n_ipis_fails;
	struct task_struct *kthread_ptr;
	// How long an ordinary callback may wait before the timer asks for a grace period; 0 turns
	// laziness off.
	unsigned long lazy_jiffies;
	rcu_tasks_gp_func_t gp_func;
	pregp_func_t pregp_func;
	pertask_func_t pertask_func;
	postscan_func_t postscan_func;
	holdouts_func_t holdouts_func;
	postgp_func_t postgp_func;
	call_rcu_func_t call_func;
	unsigned int wait_state;
	struct rcu_tasks_percpu __percpu *rtpcpu;
	struct rcu_tasks_percpu **rtpcp_array;
	// Enqueuers shift their CPU number right by percpu_enqueue_shift to pick a queue, while scans
	// and barriers cover the CPUs below percpu_dequeue_lim. When shrinking, the dequeue limit has
	// to stay high until late enqueuers are done, or their callbacks would sit in a queue that is
	// no longer scanned.
	int percpu_enqueue_shift;
	int percpu_enqueue_lim;
	int percpu_dequeue_lim;
	// Tree-RCU grace-period state taken when enqueuers were sent back to CPU 0. The dequeue limit
	// may drop only after that grace period.
	unsigned long percpu_dequeue_gpseq;
	struct mutex barrier_q_mutex;
	// Barrier callbacks still to run, plus 2 while rcu_barrier_tasks_generic is still queuing
	// them.
	atomic_t barrier_q_count;
	struct completion barrier_q_completion;
	unsigned long barrier_q_seq;
	unsigned long barrier_q_start;
	const char *name;
	const char *kname;
};

static void call_rcu_tasks_iw_wakeup(struct irq_work *iwp);

// Rounds down: 6 gives 2. Both helpers are constexpr so that the static initialisers below can use
// them, and both map 0 and 1 to 0.
static constexpr int ilog2_const(unsigned long n) { return n <= 1 ? 0 : 1 + ilog2_const(n >> 1); }
// Rounds up: 6 gives ilog2_const(5) + 1 = 3, and 8 gives ilog2_const(7) + 1 = 3. Shifting any CPU
// number below n by the result therefore yields 0.
static constexpr int order_base_2_const(unsigned long n) { return n <= 1 ? 0 : ilog2_const(n - 1) + 1; }

// Defines a flavour that can already take callbacks. The initial shift maps every CPU number below
// NR_CPUS to 0, so all callbacks go to CPU 0's queue until cblist_init_generic sets the shape. The
// barrier sequence starts 50 operations short of wrapping to 0, so wraparound comes early in a
// system's life.
#define DEFINE_RCU_TASKS(rt_name, gp, call, n)                                                    \
	static DEFINE_PER_CPU(struct rcu_tasks_percpu, rt_name##__percpu) = {                     \
		.lock = __RAW_SPIN_LOCK_UNLOCKED(rt_name##__percpu.cbs_pcpu_lock),                \
		.rtp_irq_work = IRQ_WORK_INIT_HARD(call_rcu_tasks_iw_wakeup),                     \
	};                                                                                        \
	static struct rcu_tasks rt_name = {                                                       \
		.cbs_wait = __RCUWAIT_INITIALIZER(rt_name.wait),                                  \
		.cbs_gbl_lock = __RAW_SPIN_LOCK_UNLOCKED(rt_name.cbs_gbl_lock),                   \
		.tasks_gp_mutex = __MUTEX_INITIALIZER(rt_name.tasks_gp_mutex),                    \
		.lazy_jiffies = DIV_ROUND_UP(HZ, 4),                                              \
		.gp_func = gp,                                                                    \
		.call_func = call,                                                                \
		.wait_state = TASK_UNINTERRUPTIBLE,                                               \
		.rtpcpu = &rt_name##__percpu,                                                     \
		.percpu_enqueue_shift = order_base_2_const(NR_CPUS),                              \
		.percpu_enqueue_lim = 1,                                                          \
		.percpu_dequeue_lim = 1,                                                          \
		.barrier_q_mutex = __MUTEX_INITIALIZER(rt_name.barrier_q_mutex),                  \
		.barrier_q_seq = (0UL - 50UL) << RCU_SEQ_CTR_SHIFT,                               \
		.name = n,                                                                        \
		.kname = #rt_name,                                                                \
	}

/* Grace-period states, for diagnostics. */
#define RTGS_INIT 0
#define RTGS_WAIT_WAIT_CBS 1
#define RTGS_WAIT_GP 2
#define RTGS_PRE_WAIT_GP 3
#define RTGS_SCAN_TASKLIST 4
#define RTGS_POST_SCAN_TASKLIST 5
#define RTGS_WAIT_SCAN_HOLDOUTS 6
#define RTGS_SCAN_HOLDOUTS 7
#define RTGS_POST_GP 8
#define RTGS_WAIT_READERS 9
#define RTGS_INVOKE_CBS 10
#define RTGS_WAIT_CBS 11

static const char *const rcu_tasks_gp_state_names[] = {
	"RTGS_INIT",	      "RTGS_WAIT_WAIT_CBS",	 "RTGS_WAIT_GP",	    "RTGS_PRE_WAIT_GP",
	"RTGS_SCAN_TASKLIST", "RTGS_POST_SCAN_TASKLIST", "RTGS_WAIT_SCAN_HOLDOUTS", "RTGS_SCAN_HOLDOUTS",
	"RTGS_POST_GP",	      "RTGS_WAIT_READERS",	 "RTGS_INVOKE_CBS",	    "RTGS_WAIT_CBS",
};

/* need_qs bits of a trace reader: the grace period waits for its unlock;
 * the task has been checked. */
#define TRC_NEED_QS 0x1
#define TRC_NEED_QS_CHECKED 0x2

// Number of queues to start with. A negative value means one queue plus automatic switching
// between one and per-CPU queues; 0 is taken as 1; a positive value fixes the shape.
static int rcu_task_enqueue_lim = -1;
module_param(rcu_task_enqueue_lim, int, 0444);
// Contended enqueues on one queue within a jiffy that are tolerated before the switch to per-CPU
// queues; with 100, the 101st triggers it.
static int rcu_task_contend_lim = 100;
module_param(rcu_task_contend_lim, int, 0444);
// With at most this many callbacks over all scanned queues, queueing goes back to CPU 0.
static int rcu_task_collapse_lim = 10;
module_param(rcu_task_collapse_lim, int, 0444);
// Queue length at which an enqueue stops being lazy and wakes the kthread.
static int rcu_task_lazy_lim = 32;
module_param(rcu_task_lazy_lim, int, 0444);
// Laziness in milliseconds for the classic flavour. Negative keeps the quarter second set in
// DEFINE_RCU_TASKS, and 0 turns laziness off.
static int rcu_tasks_lazy_ms = -1;
module_param(rcu_tasks_lazy_ms, int, 0444);
static int rcu_tasks_trace_lazy_ms = -1;
module_param(rcu_tasks_trace_lazy_ms, int, 0444);
// In jiffies, like rcu_task_stall_info. It is read again in each round of the holdout loop, so it
// can be changed during a grace period; 0 or less silences the stall reports.
static int rcu_task_stall_timeout = 150000;
module_param(rcu_task_stall_timeout, int, 0644);
static int rcu_task_stall_info = 2500;
module_param(rcu_task_stall_info, int, 0644);
static int rcu_task_stall_info_mult = 3;
module_param(rcu_task_stall_info_mult, int, 0444);
// Jiffies from the start of a trace grace period during which running tasks are not interrupted. A
// delay gives them time to switch out and be inspected without an interrupt.
static int rcu_task_ipi_delay = 0;
module_param(rcu_task_ipi_delay, int, 0644);

// Highest possible CPU number plus 1, not the number of possible CPUs; it stays 0 until
// cblist_init_generic has run.
static int rcu_task_cpu_ids;
static bool rcu_task_cb_adjust;

static void rcu_tasks_wait_gp(struct rcu_tasks *rtp);
static void rcu_tasks_rude_wait_gp(struct rcu_tasks *rtp);

extern "C" {
DEFINE_RCU_TASKS(rcu_tasks, rcu_tasks_wait_gp, call_rcu_tasks, "RCU Tasks");
DEFINE_RCU_TASKS(rcu_tasks_rude, rcu_tasks_rude_wait_gp, call_rcu_tasks_rude, "RCU Tasks Rude");
DEFINE_RCU_TASKS(rcu_tasks_trace, rcu_tasks_wait_gp, call_rcu_tasks_trace, "RCU Tasks Trace");
}

static void set_tasks_gp_state(struct rcu_tasks *rtp, int newstate)
{
	rtp->gp_state = newstate;
	rtp->gp_jiffies = jiffies;
}

static const char *tasks_gp_state_getname(struct rcu_tasks *rtp)
{
	int i = READ_ONCE(rtp->gp_state);

	if (i < 0 || i >= (int)ARRAY_SIZE(rcu_tasks_gp_state_names))
		return "???";
	return rcu_tasks_gp_state_names[i];
}

static struct rcu_tasks_percpu *rtp_cpu(struct rcu_tasks *rtp, int cpu) { return per_cpu_ptr(rtp->rtpcpu, cpu); }

static void rcu_tasks_invoke_cbs_wq(struct work_struct *wp);

// Sets up the flavour's per-CPU queues and chooses how many of them are in use. Callbacks queued
// earlier in boot must survive this, so lists that already hold something or are already
// initialised are left alone.
static void cblist_init_generic(struct rcu_tasks *rtp)
{
	unsigned int cpu;
	int index = 0;
	int lim;
	int shift;

	// The first flavour to get here turns -1 into 1 and sets rcu_task_cb_adjust. The later ones
	// find 1 and leave the flag as it is, so the automatic mode holds for all flavours.
	if (rcu_task_enqueue_lim < 0) {
		rcu_task_enqueue_lim = 1;
		rcu_task_cb_adjust = true;
	} else if (rcu_task_enqueue_lim == 0) {
		rcu_task_enqueue_lim = 1;
	}
	lim = rcu_task_enqueue_lim;

	rtp->rtpcp_array = (struct rcu_tasks_percpu **)kcalloc(num_possible_cpus(), sizeof(*rtp->rtpcp_array),
							       GFP_KERNEL);
	BUG_ON(!rtp->rtpcp_array);
	for_each_possible_cpu(cpu) {
		struct rcu_tasks_percpu *rtpcp = rtp_cpu(rtp, cpu);

		if (cpu)
			raw_spin_lock_init(&rtpcp->lock);
		// A list with callbacks in it was initialised by an early enqueue; initialising it again
		// would lose them.
		if (rcu_segcblist_empty(&rtpcp->cblist))
			rcu_segcblist_init(&rtpcp->cblist);
		INIT_WORK(&rtpcp->rtp_work, rcu_tasks_invoke_cbs_wq);
		rtpcp->cpu = cpu;
		rtpcp->rtpp = rtp;
		rtpcp->index = index;
		rtp->rtpcp_array[index++] = rtpcp;
		if (!rtpcp->rtp_blkd_tasks.next)
			INIT_LIST_HEAD(&rtpcp->rtp_blkd_tasks);
		if (!rtpcp->rtp_exit_list.next)
			INIT_LIST_HEAD(&rtpcp->rtp_exit_list);
		// Pointing to itself means that no barrier callback is outstanding.
		rtpcp->barrier_q_head.next = &rtpcp->barrier_q_head;
		rcu_task_cpu_ids = cpu + 1;
	}

	lim = min(lim, rcu_task_cpu_ids);
	// Finds the smallest shift that maps each CPU number below rcu_task_cpu_ids to a queue below
	// lim. With 6 ids and lim 1, ilog2_const(6) is 2, but 5 >> 2 is 1 and not below 1, so the
	// shift becomes 3. With 8 ids and lim 4 the shift is 1, and 7 >> 1 = 3 fits.
	shift = ilog2_const(rcu_task_cpu_ids / lim);
	if (((rcu_task_cpu_ids - 1) >> shift) >= lim)
		shift++;
	WRITE_ONCE(rtp->percpu_enqueue_shift, shift);
	WRITE_ONCE(rtp->percpu_dequeue_lim, lim);
	smp_store_release(&rtp->percpu_enqueue_lim, lim);
	pr_info("%s: Setting shift to %d and lim to %d rcu_task_cb_adjust=%d rcu_task_cpu_ids=%d.\n", rtp->name,
		shift, lim, rcu_task_cb_adjust, rcu_task_cpu_ids);
}

static unsigned long rcu_tasks_lazy_time(struct rcu_tasks *rtp) { return jiffies + rtp->lazy_jiffies; }

// Runs when callbacks have waited for the lazy interval. It marks the queue urgent, wakes the
// kthread and arms itself again, so waiting callbacks keep being noticed; on an empty queue it
// stops and the next lazy enqueue arms it. The wakeup comes after the unlock, since the woken
// kthread takes the same lock.
static void call_rcu_tasks_generic_timer(struct timer_list *tlp)
{
	struct rcu_tasks_percpu *rtpcp = container_of(tlp, struct rcu_tasks_percpu, lazy_timer);
	struct rcu_tasks *rtp = rtpcp->rtpp;
	bool needwake = false;
	unsigned long flags;

	raw_spin_lock_irqsave(&rtpcp->lock, flags);
	if (!rcu_segcblist_empty(&rtpcp->cblist) && rtp->lazy_jiffies) {
		if (!rtpcp->urgent_gp)
			rtpcp->urgent_gp = 1;
		needwake = true;
		mod_timer(&rtpcp->lazy_timer, rcu_tasks_lazy_time(rtp));
	}
	raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
	if (needwake)
		rcuwait_wake_up(&rtp->cbs_wait);
}

static void call_rcu_tasks_iw_wakeup(struct irq_work *iwp)
{
	struct rcu_tasks_percpu *rtpcp = container_of(iwp, struct rcu_tasks_percpu, rtp_irq_work);

	rcuwait_wake_up(&rtpcp->rtpp->cbs_wait);
}

// Queues a callback and decides whether the kthread must hear of it now or may wait for the lazy
// timer. Interrupts stay off from the choice of the queue to the unlock, so the task cannot move
// to another CPU in between.
static void call_rcu_tasks_generic(struct rcu_head *rhp, rcu_callback_t func, struct rcu_tasks *rtp)
{
	// Pairs with the release store in rcu_tasks_kthread. Seeing the pointer guarantees that the
	// lazy timers are set up, and mod_timer below is reached only in that case.
	bool havekthread = !!smp_load_acquire(&rtp->kthread_ptr);
	struct rcu_tasks_percpu *rtpcp;
	bool needadjust = false;
	bool needwake;
	unsigned long flags;
	unsigned long j;
	int chosen_cpu;
	int ideal_cpu;

	rhp->next = nullptr;
	rhp->func = func;
	local_irq_save(flags);
	/* The reader lets a later queue collapse wait for this enqueue. */
	rcu_read_lock();
	// The shift gives the ideal queue, and cpumask_next moves on to the first possible CPU at or
	// after it. With shift 1, CPU 5 aims at queue 2; if CPU 2 is not possible but CPU 3 is, it
	// gets queue 3.
	ideal_cpu = smp_processor_id() >> READ_ONCE(rtp->percpu_enqueue_shift);
	chosen_cpu = cpumask_next(ideal_cpu - 1, cpu_possible_mask);
	WARN_ON_ONCE(chosen_cpu >= rcu_task_cpu_ids && rcu_task_cpu_ids);
	rtpcp = rtp_cpu(rtp, chosen_cpu);
	// A failed first try is the sign of contention. The counters are touched only after the lock
	// has been taken, so they need no protection of their own.
	if (!raw_spin_trylock(&rtpcp->lock)) {
		raw_spin_lock(&rtpcp->lock);
		j = jiffies;
		if (rtpcp->rtp_jiffies != j) {
			rtpcp->rtp_jiffies = j;
			rtpcp->rtp_n_lock_retries = 0;
		}
		if (rcu_task_cb_adjust && ++rtpcp->rtp_n_lock_retries > (unsigned long)rcu_task_contend_lim &&
		    READ_ONCE(rtp->percpu_enqueue_lim) != rcu_task_cpu_ids)
			needadjust = true;
	}
	if (!rcu_segcblist_is_enabled(&rtpcp->cblist)) {
		WARN_ON_ONCE(1); /* queued before start-up */
		rcu_segcblist_init(&rtpcp->cblist);
	}
	// A synchronous waiter must not sit out the lazy delay. The length is compared for equality
	// before the new callback is added, so with 32 the 33rd callback wakes the kthread while later
	// ones do not each do so again.
	needwake = func == wakeme_after_rcu || rcu_segcblist_n_cbs(&rtpcp->cblist) == rcu_task_lazy_lim;
	if (havekthread && !needwake && !timer_pending(&rtpcp->lazy_timer)) {
		if (rtp->lazy_jiffies)
			mod_timer(&rtpcp->lazy_timer, rcu_tasks_lazy_time(rtp));
		else
			needwake = rcu_segcblist_empty(&rtpcp->cblist);
	} else if (!havekthread) {
		// Without a kthread there is no timer to rely on. The first callback of an empty queue is
		// marked urgent, so that the kthread acts on it once it runs.
		needwake = needwake || rcu_segcblist_empty(&rtpcp->cblist);
	}
	if (needwake)
		rtpcp->urgent_gp = 3;
	rcu_segcblist_enqueue(&rtpcp->cblist, rhp);
	raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
	// The switch waits until the queue lock is dropped, because cbs_gbl_lock is not taken under
	// it. Several CPUs may arrive here together, so the limit is tested again under the lock and
	// only the first changes the shape.
	if (unlikely(needadjust)) {
		raw_spin_lock_irqsave(&rtp->cbs_gbl_lock, flags);
		if (rtp->percpu_enqueue_lim != rcu_task_cpu_ids) {
			WRITE_ONCE(rtp->percpu_enqueue_shift, 0);
			WRITE_ONCE(rtp->percpu_dequeue_lim, rcu_task_cpu_ids);
			smp_store_release(&rtp->percpu_enqueue_lim, rcu_task_cpu_ids);
			pr_info("Switching %s to per-CPU callback queuing.\n", rtp->name);
		}
		raw_spin_unlock_irqrestore(&rtp->cbs_gbl_lock, flags);
	}
	rcu_read_unlock();
	// The wakeup goes through an interrupt work item, not directly, because callers may hold
	// scheduler locks that waking a task needs.
	if (needwake && READ_ONCE(rtp->kthread_ptr))
		irq_work_queue(&rtpcp->rtp_irq_work);
}

// Runs once per queue, after the callbacks queued before it. The done mark has to be set before
// the count drops: the last decrement lets the waiter go, and the next barrier may then reuse the
// head.
static void rcu_barrier_tasks_generic_cb(struct rcu_head *rhp)
{
	struct rcu_tasks_percpu *rtpcp = container_of(rhp, struct rcu_tasks_percpu, barrier_q_head);
	struct rcu_tasks *rtp = rtpcp->rtpp;

	rhp->next = rhp; /* done */
	if (atomic_dec_and_test(&rtp->barrier_q_count))
		complete(&rtp->barrier_q_completion);
}

// Waits until the callbacks queued before the call have run, by adding one more callback behind
// them on each queue in use. The sequence snapshot is taken before the mutex, so a caller that
// slept while somebody else ran a whole barrier can return at once.
static void rcu_barrier_tasks_generic(struct rcu_tasks *rtp)
{
	unsigned long s = rcu_seq_snap(&rtp->barrier_q_seq);
	unsigned long flags;
	unsigned int cpu;

	mutex_lock(&rtp->barrier_q_mutex);
	if (rcu_seq_done(&rtp->barrier_q_seq, s)) {
		smp_mb(); /* another caller's barrier covered this one */
		mutex_unlock(&rtp->barrier_q_mutex);
		return;
	}
	rtp->barrier_q_start = jiffies;
	rcu_seq_start(&rtp->barrier_q_seq);
	init_completion(&rtp->barrier_q_completion);
	// The 2 keeps the count from reaching 0 while queues are still being visited. If two queues
	// accept a callback, the count goes to 4, drops to 2 at the end of the loop, and the second
	// callback completes the wait. If none does, the subtraction below reaches 0 and completes it.
	atomic_set(&rtp->barrier_q_count, 2);
	for_each_possible_cpu(cpu) {
		struct rcu_tasks_percpu *rtpcp;

		// Read afresh for each CPU, so a switch to per-CPU queueing during the loop also brings
		// the added queues in.
		if ((int)cpu >= smp_load_acquire(&rtp->percpu_dequeue_lim))
			break;
		rtpcp = rtp_cpu(rtp, cpu);
		rtpcp->barrier_q_head.func = rcu_barrier_tasks_generic_cb;
		raw_spin_lock_irqsave(&rtpcp->lock, flags);
		// An empty queue refuses the callback; there is nothing to wait for on it and it is not
		// counted.
		if (rcu_segcblist_entrain(&rtpcp->cblist, &rtpcp->barrier_q_head))
			atomic_inc(&rtp->barrier_q_count);
		raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
	}
	if (atomic_sub_and_test(2, &rtp->barrier_q_count))
		complete(&rtp->barrier_q_completion);
	wait_for_completion(&rtp->barrier_q_completion);
	rcu_seq_end(&rtp->barrier_q_seq);
	mutex_unlock(&rtp->barrier_q_mutex);
}

/* Bit 0: callbacks are ready; bit 1: a grace period is needed. Also
 * collapses per-CPU queueing back to CPU 0 once callbacks are rare. */
static int rcu_tasks_need_gpcb(struct rcu_tasks *rtp)
{
	// Polled before the queues are counted. If the grace period is over by now, enqueuers that
	// used the old shift have finished, so the counts below include their callbacks. Polled
	// afterwards, a late callback could be missed.
	bool gpdone = poll_state_synchronize_rcu(rtp->percpu_dequeue_gpseq);
	int dequeue_limit = smp_load_acquire(&rtp->percpu_dequeue_lim);
	unsigned long flags;
	long ncbsnz = 0;
	long ncbs = 0;
	int needgpcb = 0;

	for (int cpu = 0; cpu < dequeue_limit; cpu++) {
		struct rcu_tasks_percpu *rtpcp;
		long n;

		if (!cpu_possible(cpu))
			continue;
		rtpcp = rtp_cpu(rtp, cpu);
		// A cheap look without the lock; the count is read again under it.
		if (!rcu_segcblist_n_cbs(&rtpcp->cblist))
			continue;
		raw_spin_lock_irqsave(&rtpcp->lock, flags);
		n = rcu_segcblist_n_cbs(&rtpcp->cblist);
		ncbs += n;
		if (cpu > 0)
			ncbsnz += n;
		// Advancing moves callbacks whose grace period has ended to the ready part; accelerating
		// gives the unnumbered ones the grace period that will cover them. The tests for pending
		// and ready callbacks below depend on both having been done.
		rcu_segcblist_advance(&rtpcp->cblist, rcu_seq_current(&rtp->tasks_gp_seq));
		(void)rcu_segcblist_accelerate(&rtpcp->cblist, rcu_seq_snap(&rtp->tasks_gp_seq));
		// With lazy_jiffies 0 the mark is not counted down and stays until the queue is empty, so
		// such a flavour asks for grace periods as long as callbacks are pending.
		if (rtpcp->urgent_gp > 0 && rcu_segcblist_pend_cbs(&rtpcp->cblist)) {
			if (rtp->lazy_jiffies)
				rtpcp->urgent_gp--;
			needgpcb |= 0x3;
		} else if (rcu_segcblist_empty(&rtpcp->cblist)) {
			rtpcp->urgent_gp = 0;
		}
		if (rcu_segcblist_ready_cbs(&rtpcp->cblist))
			needgpcb |= 0x1;
		raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
	}

	/* Collapsing takes two steps: enqueuers go back to CPU 0 now, the
	 * other queues stop being scanned after a tree-RCU grace period
	 * (every enqueuer runs inside a reader) once they are empty. */
	if (rcu_task_cb_adjust && ncbs <= rcu_task_collapse_lim) {
		raw_spin_lock_irqsave(&rtp->cbs_gbl_lock, flags);
		if (rtp->percpu_enqueue_lim > 1) {
			// From now on every CPU number shifts to 0: with 6 ids the shift is 3 and 5 >> 3 is 0.
			// The dequeue limit stays as it is, because enqueuers may still be using the old
			// shift.
			WRITE_ONCE(rtp->percpu_enqueue_shift, order_base_2_const(rcu_task_cpu_ids));
			smp_store_release(&rtp->percpu_enqueue_lim, 1);
			rtp->percpu_dequeue_gpseq = get_state_synchronize_rcu();
			// The earlier poll concerned an older state, so the second step must wait for a later
			// call.
			gpdone = false;
			pr_info("Starting switch %s to CPU-0 callback queuing.\n", rtp->name);
		}
		raw_spin_unlock_irqrestore(&rtp->cbs_gbl_lock, flags);
	}
	if (rcu_task_cb_adjust && !ncbsnz && gpdone) {
		raw_spin_lock_irqsave(&rtp->cbs_gbl_lock, flags);
		// Per-CPU queueing may have been switched on again since the first step. Both limits are
		// then equal and the dequeue limit must not drop.
		if (rtp->percpu_enqueue_lim < rtp->percpu_dequeue_lim) {
			WRITE_ONCE(rtp->percpu_dequeue_lim, 1);
			pr_info("Completing switch %s to CPU-0 callback queuing.\n", rtp->name);
		}
		if (rtp->percpu_dequeue_lim == 1) {
			for (int cpu = 1; cpu < rcu_task_cpu_ids; cpu++)
				if (cpu_possible(cpu))
					WARN_ON_ONCE(rcu_segcblist_n_cbs(&rtp_cpu(rtp, cpu)->cblist));
		}
		raw_spin_unlock_irqrestore(&rtp->cbs_gbl_lock, flags);
	}
	return needgpcb;
}

// An offline CPU cannot run work bound to it, so its queue is handled by a worker on some other
// CPU.
static void rcu_tasks_queue_cbs_work(struct rcu_tasks *rtp, int index)
{
	struct rcu_tasks_percpu *rtpcp_next = rtp->rtpcp_array[index];
	int cpu = rtpcp_next->cpu;

	queue_work_on(cpu_online(cpu) ? cpu : WORK_CPU_UNBOUND, system_wq, &rtpcp_next->rtp_work);
}

// Invokes the ready callbacks of one queue after handing its child queues to workers. From index 0
// the work goes to 1 and 2, from 1 to 3 and 4, and so on, so each queue in use is reached once in
// a number of steps that grows with the logarithm of their number.
static void rcu_tasks_invoke_cbs(struct rcu_tasks *rtp, struct rcu_tasks_percpu *rtpcp)
{
	int nr_queues = num_possible_cpus();
	struct rcu_cblist rcl;
	unsigned long flags;
	int index;
	long len;

	/* Fan out: this queue's two children in the array run in workers. */
	index = rtpcp->index * 2 + 1;
	// The array is in ascending CPU order. If the first child lies beyond the dequeue limit, so
	// does the second, and it need not be tested.
	if (index < nr_queues && rtp->rtpcp_array[index]->cpu < smp_load_acquire(&rtp->percpu_dequeue_lim)) {
		rcu_tasks_queue_cbs_work(rtp, index);
		index++;
		if (index < nr_queues && rtp->rtpcp_array[index]->cpu < smp_load_acquire(&rtp->percpu_dequeue_lim))
			rcu_tasks_queue_cbs_work(rtp, index);
	}

	if (rcu_segcblist_empty(&rtpcp->cblist))
		return;
	rcu_cblist_init(&rcl);
	// Ready callbacks move to a private list and run without the queue lock, so a callback may
	// itself queue another one here.
	raw_spin_lock_irqsave(&rtpcp->lock, flags);
	rcu_segcblist_advance(&rtpcp->cblist, rcu_seq_current(&rtp->tasks_gp_seq));
	rcu_segcblist_extract_done_cbs(&rtpcp->cblist, &rcl);
	raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
	len = rcu_invoke_cblist(&rcl, true);
	raw_spin_lock_irqsave(&rtpcp->lock, flags);
	// The length drops only after the callbacks have run; until then the queue still counts them
	// and does not look finished. Callbacks queued in the meantime are then given a grace-period
	// number.
	rcu_segcblist_add_len(&rtpcp->cblist, -len);
	(void)rcu_segcblist_accelerate(&rtpcp->cblist, rcu_seq_snap(&rtp->tasks_gp_seq));
	raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
}

static void rcu_tasks_invoke_cbs_wq(struct work_struct *wp)
{
	struct rcu_tasks_percpu *rtpcp = container_of(wp, struct rcu_tasks_percpu, rtp_work);

	rcu_tasks_invoke_cbs(rtpcp->rtpp, rtpcp);
}

/* One pass of the kthread; midboot runs a grace period in the caller. */
static void rcu_tasks_one_gp(struct rcu_tasks *rtp, bool midboot)
{
	int needgpcb;

	mutex_lock(&rtp->tasks_gp_mutex);
	if (unlikely(midboot)) {
		needgpcb = 0x2;
	} else {
		// The mutex is not held while waiting for callbacks, which can take arbitrarily long; an
		// early synchronous caller can run its own grace period meanwhile. An evaluation to 0 by
		// rcu_tasks_need_gpcb keeps the kthread asleep.
		mutex_unlock(&rtp->tasks_gp_mutex);
		set_tasks_gp_state(rtp, RTGS_WAIT_CBS);
		rcuwait_wait_event(&rtp->cbs_wait, (needgpcb = rcu_tasks_need_gpcb(rtp)), TASK_IDLE);
		mutex_lock(&rtp->tasks_gp_mutex);
	}
	if (needgpcb & 0x2) {
		set_tasks_gp_state(rtp, RTGS_WAIT_GP);
		rtp->gp_start = jiffies;
		// The sequence marks the grace period as running around gp_func. A callback numbered in
		// between gets a later grace period, because this one may already have passed over its
		// readers.
		rcu_seq_start(&rtp->tasks_gp_seq);
		rtp->gp_func(rtp);
		rcu_seq_end(&rtp->tasks_gp_seq);
	}
	set_tasks_gp_state(rtp, RTGS_INVOKE_CBS);
	// Also reached when only bit 0 is set, to run callbacks that are ready without a new grace
	// period.
	rcu_tasks_invoke_cbs(rtp, rtp_cpu(rtp, 0));
	mutex_unlock(&rtp->tasks_gp_mutex);
}

static int rcu_tasks_kthread(void *arg)
{
	struct rcu_tasks *rtp = (struct rcu_tasks *)arg;
	unsigned int cpu;

	// Timers first, pointer last: enqueuers arm a lazy timer once they see kthread_ptr. The urgent
	// mark makes the first scan serve callbacks queued before the kthread existed.
	for_each_possible_cpu(cpu) {
		struct rcu_tasks_percpu *rtpcp = rtp_cpu(rtp, cpu);

		timer_setup(&rtpcp->lazy_timer, call_rcu_tasks_generic_timer, 0);
		rtpcp->urgent_gp = 1;
	}
	set_cpus_allowed_ptr(current, housekeeping_cpumask(HK_TYPE_RCU));
	smp_store_release(&rtp->kthread_ptr, current);
	for (;;) {
		rcu_tasks_one_gp(rtp, false);
		// Spaces out the passes, so that a steady flow of callbacks shares grace periods instead
		// of starting one after another.
		schedule_timeout_idle(rtp->gp_sleep);
	}
	return 0;
}

// Once the kthread runs, a waiter queues a wakeup callback and sleeps. Before that, the caller
// runs the grace period itself under tasks_gp_mutex. Calls before the scheduler is active only
// warn and return.
static void synchronize_rcu_tasks_generic(struct rcu_tasks *rtp)
{
	if (WARN_ONCE(rcu_scheduler_active == RCU_SCHEDULER_INACTIVE, "synchronize_%s() called too soon",
		      rtp->name))
		return;
	if (READ_ONCE(rtp->kthread_ptr)) {
		struct rcu_synchronize rs;
		call_rcu_func_t crcu = rtp->call_func;

		__wait_rcu_gp(false, rtp->wait_state, 1, &crcu, &rs);
	} else {
		rcu_tasks_one_gp(rtp, true);
	}
}

static void rcu_spawn_tasks_kthread_generic(struct rcu_tasks *rtp)
{
	struct task_struct *t = kthread_run(rcu_tasks_kthread, rtp, "%s_kthread", rtp->kname);

	// After a failure kthread_ptr stays null, so synchronous waiters go on running grace periods
	// themselves.
	if (WARN_ONCE(IS_ERR(t), "%s: Could not start %s grace-period kthread, OOM is now expected behavior\n",
		      __func__, rtp->name))
		return;
	smp_mb(); /* the thread's start is seen before the caller goes on */
}

/* Waits for the holdouts that pregp and the scans collected, reporting a
 * grace period that takes too long. */
static void rcu_tasks_wait_gp(struct rcu_tasks *rtp)
{
	LIST_HEAD(holdouts);
	struct task_struct *g;
	unsigned long lastreport;
	unsigned long lastinfo;
	bool reported = false;
	int fract;
	int rtsi;

	set_tasks_gp_state(rtp, RTGS_PRE_WAIT_GP);
	rtp->pregp_func(&holdouts);

	set_tasks_gp_state(rtp, RTGS_SCAN_TASKLIST);
	// The trace flavour leaves this hook unset: its pregp step finds readers on the CPUs and the
	// blocked lists and needs no walk over all tasks.
	if (rtp->pertask_func) {
		rcu_read_lock();
		for_each_process_thread(g)
			rtp->pertask_func(g, &holdouts);
		rcu_read_unlock();
	}

	set_tasks_gp_state(rtp, RTGS_POST_SCAN_TASKLIST);
	rtp->postscan_func(&holdouts);

	// Both report clocks start after the scans, while the age printed below counts from gp_start.
	lastreport = lastinfo = jiffies;
	rtsi = READ_ONCE(rcu_task_stall_info);
	fract = rtp->init_fract;
	while (!list_empty(&holdouts)) {
		bool firstreport;
		bool needreport;
		int rtst;
		unsigned long j;

		set_tasks_gp_state(rtp, RTGS_WAIT_SCAN_HOLDOUTS);
		schedule_timeout_idle(fract);
		// Each round sleeps one jiffy longer, up to a second. With HZ 1000 the classic flavour
		// waits 100, 101, 102 jiffies and so on: short grace periods end promptly and long ones
		// cost little.
		if (fract < HZ)
			fract++;

		rtst = READ_ONCE(rcu_task_stall_timeout);
		needreport = rtst > 0 && time_after(jiffies, lastreport + rtst);
		if (needreport) {
			lastreport = jiffies;
			reported = true;
		}
		// Set again in every round, so that each report prints its heading once, before its first
		// task.
		firstreport = true;
		WARN_ON(signal_pending(current));
		set_tasks_gp_state(rtp, RTGS_SCAN_HOLDOUTS);
		rtp->holdouts_func(&holdouts, needreport, &firstreport);

		j = jiffies;
		// Progress notes get rarer and stop after the first stall report. With 2500 and 3 they
		// come about 2500, 10000 and 32500 jiffies into the wait, the gaps being 2500, 7500 and
		// 22500.
		if (rtsi > 0 && !reported && time_after(j, lastinfo + rtsi)) {
			lastinfo = j;
			rtsi = rtsi * rcu_task_stall_info_mult;
			pr_info("%s: %s grace period number %lu (since boot) is %lu jiffies old.\n", __func__,
				rtp->kname, rtp->tasks_gp_seq, j - rtp->gp_start);
		}
	}

	set_tasks_gp_state(rtp, RTGS_POST_GP);
	rtp->postgp_func(rtp);
}

// Prints one line per flavour. Each flag picks a character from a two-character string by 0 or 1:
// k for a running kthread, C for callbacks, u for an urgent queue, U for a queue that is both
// urgent and not empty.
static void show_rcu_tasks_generic_gp_kthread(struct rcu_tasks *rtp, const char *s)
{
	bool havecbs = false;
	bool haveurgent = false;
	bool haveurgentcbs = false;
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct rcu_tasks_percpu *rtpcp = rtp_cpu(rtp, cpu);

		if (!rcu_segcblist_empty(&rtpcp->cblist))
			havecbs = true;
		if (READ_ONCE(rtpcp->urgent_gp))
			haveurgent = true;
		if (!rcu_segcblist_empty(&rtpcp->cblist) && READ_ONCE(rtpcp->urgent_gp))
			haveurgentcbs = true;
		if (havecbs && haveurgent && haveurgentcbs)
			break;
	}
	pr_info("%s: %s(%d) since %lu g:%lu i:%lu/%lu %c%c%c%c l:%lu %s\n", rtp->kname,
		tasks_gp_state_getname(rtp), READ_ONCE(rtp->gp_state), jiffies - READ_ONCE(rtp->gp_jiffies),
		READ_ONCE(rtp->tasks_gp_seq), READ_ONCE(rtp->n_ipis_fails), READ_ONCE(rtp->n_ipis),
		".k"[!!READ_ONCE(rtp->kthread_ptr)], ".C"[havecbs], ".u"[haveurgent], ".U"[haveurgentcbs],
		rtp->lazy_jiffies, s);
}

static bool rcu_barrier_cb_is_done(struct rcu_head *rhp) { return rhp->next == rhp; }

static void rcu_tasks_torture_stats_print_generic(struct rcu_tasks *rtp, const char *tt, const char *tf,
						  const char *tst)
{
	cpumask_var_t cm;
	bool gotcb = false;
	unsigned int cpu;
	unsigned long j = jiffies;

	pr_alert("%s%s Tasks%s RCU g%ld gp_start %lu gp_jiffies %lu gp_state %d (%s).\n", tt, tf, tst,
		 READ_ONCE(rtp->tasks_gp_seq), j - READ_ONCE(rtp->gp_start), j - READ_ONCE(rtp->gp_jiffies),
		 READ_ONCE(rtp->gp_state), tasks_gp_state_getname(rtp));
	pr_alert("\tEnqueue shift %d limit %d Dequeue limit %d gpseq %lu.\n", READ_ONCE(rtp->percpu_enqueue_shift),
		 READ_ONCE(rtp->percpu_enqueue_lim), READ_ONCE(rtp->percpu_dequeue_lim),
		 READ_ONCE(rtp->percpu_dequeue_gpseq));
	pr_alert("\tCallback counts:");
	for_each_possible_cpu(cpu) {
		long n = rcu_segcblist_n_cbs(&rtp_cpu(rtp, cpu)->cblist);

		if (!n)
			continue;
		pr_cont(" %d:%ld", cpu, n);
		gotcb = true;
	}
	pr_cont("%s", gotcb ? ".\n" : " (none).\n");
	pr_alert("\tBarrier seq %lu start %lu count %d holdout CPUs ", READ_ONCE(rtp->barrier_q_seq),
		 j - READ_ONCE(rtp->barrier_q_start), atomic_read(&rtp->barrier_q_count));
	if (!alloc_cpumask_var(&cm, GFP_KERNEL)) {
		pr_cont("(none).\n");
		return;
	}
	cpumask_clear(cm);
	for_each_possible_cpu(cpu)
		if (!rcu_barrier_cb_is_done(&rtp_cpu(rtp, cpu)->barrier_q_head))
			cpumask_set_cpu(cpu, cm);
	if (cpumask_empty(cm))
		pr_cont("(none).\n");
	else
		pr_cont(" %*pbl.\n", cpumask_pr_args(cm));
	free_cpumask_var(cm);
}

/*
 * The classic flavour: a task is a reader until it switches voluntarily,
 * leaves the run queue or goes idle.
 */

static bool rcu_tasks_is_holdout(struct task_struct *t)
{
	// A preempted task stays on the run queue and so still counts as a reader; one that sleeps has
	// left it.
	if (!READ_ONCE(t->on_rq))
		return false;
	/* Idle tasks, also those of offline CPUs, are never readers. */
	return !is_idle_task(t);
}

// Records where the task stands so that check_holdout_task can see it move on. The reference keeps
// the task structure alive while it is on the list, even if the task exits. The grace-period task
// itself is left out, or it would wait for itself.
static void rcu_tasks_pertask(struct task_struct *t, struct list_head *hop)
{
	if (t != current && rcu_tasks_is_holdout(t)) {
		get_task_struct(t);
		t->rcu_tasks_nvcsw = READ_ONCE(t->nvcsw);
		WRITE_ONCE(t->rcu_tasks_holdout, true);
		list_add(&t->rcu_tasks_holdout_list, hop);
	}
}

/* Tasks queued before the grace period began have passed a tree-RCU
 * quiescent state; waiting here lets idle and user time count too. */
static void rcu_tasks_pregp_step(struct list_head *hop) { synchronize_rcu(); }

static void tasks_rcu_exit_srcu_stall(struct timer_list *unused);
static DEFINE_TIMER(tasks_rcu_exit_srcu_stall_timer, tasks_rcu_exit_srcu_stall);

// Fires while rcu_tasks_postscan is still at work, which the holdout loop's own reports do not
// cover, and arms itself again until that function deletes it.
static void tasks_rcu_exit_srcu_stall(struct timer_list *unused)
{
	struct rcu_tasks *rtp = &rcu_tasks;
	int rtsi = READ_ONCE(rcu_task_stall_info);

	pr_info("%s: %s grace period number %lu (since boot) gp_state: %s is %lu jiffies old.\n", __func__,
		rtp->kname, rtp->tasks_gp_seq, tasks_gp_state_getname(rtp), jiffies - rtp->gp_jiffies);
	pr_info("Please check any exiting tasks stuck between calls to exit_tasks_rcu_start() and exit_tasks_rcu_finish()\n");
	if (rtsi > 0)
		mod_timer(&tasks_rcu_exit_srcu_stall_timer, jiffies + rtsi);
}

/* Exiting tasks have left the task list: scan the per-CPU exit lists,
 * dropping the lock at least once a jiffy. */
static void rcu_tasks_postscan(struct list_head *hop)
{
	int rtsi = READ_ONCE(rcu_task_stall_info);
	unsigned int cpu;

	if (rtsi > 0)
		mod_timer(&tasks_rcu_exit_srcu_stall_timer, jiffies + rtsi);
	for_each_possible_cpu(cpu) {
		struct rcu_tasks_percpu *rtpcp = rtp_cpu(&rcu_tasks, cpu);
		unsigned long j = jiffies + 1;
		struct task_struct *t;
		struct task_struct *t1;
		struct list_head tmp;

		raw_spin_lock_irq(&rtpcp->lock);
		list_for_each_entry_safe(t, t1, &rtpcp->rtp_exit_list, rcu_tasks_exit_list) {
			// The task may still have been on the task list and been collected there; adding it
			// twice would corrupt the holdout list.
			if (list_empty(&t->rcu_tasks_holdout_list))
				rcu_tasks_pertask(t, hop);
			if (time_before(jiffies, j))
				continue;
			/* A place keeper holds the position while unlocked. */
			list_add(&tmp, &t->rcu_tasks_exit_list);
			raw_spin_unlock_irq(&rtpcp->lock);
			cond_resched();
			raw_spin_lock_irq(&rtpcp->lock);
			// While unlocked, t may have left the list in exit_tasks_rcu_finish, and so may the
			// saved successor. The place keeper stays linked, so the successor is taken from it
			// again.
			t1 = list_entry(tmp.next, struct task_struct, rcu_tasks_exit_list);
			list_del(&tmp);
			j = jiffies + 1;
		}
		raw_spin_unlock_irq(&rtpcp->lock);
	}
	// Waits for a handler that is just running, so it cannot arm the timer again afterwards.
	timer_delete_sync(&tasks_rcu_exit_srcu_stall_timer);
}

static void check_holdout_task(struct task_struct *t, bool needreport, bool *firstreport)
{
	int cpu;

	// Any one of these ends the wait: the flag was cleared, the count of voluntary switches moved,
	// the task left the run queue, or it is recorded with an idle CPU. With a recorded nvcsw of 7,
	// a current value of 8 is enough.
	if (!READ_ONCE(t->rcu_tasks_holdout) || t->rcu_tasks_nvcsw != READ_ONCE(t->nvcsw) ||
	    !rcu_tasks_is_holdout(t) || (!is_idle_task(t) && READ_ONCE(t->rcu_tasks_idle_cpu) >= 0)) {
		WRITE_ONCE(t->rcu_tasks_holdout, false);
		// Off the list first, reference last, as the task structure may be freed once the
		// reference is gone.
		list_del_init(&t->rcu_tasks_holdout_list);
		put_task_struct(t);
		return;
	}
	// Asks tree RCU to press the task's CPU for a quiescent state, which helps a busy task to move
	// on.
	rcu_request_urgent_qs_task(t);
	if (!needreport)
		return;
	if (*firstreport) {
		pr_err("INFO: rcu_tasks detected stalls on tasks:\n");
		*firstreport = false;
	}
	cpu = task_cpu(t);
	/* No CPU runs without its tick, so the second flag is always 'N'. */
	pr_alert("%p: %c%c nvcsw: %lu/%lu holdout: %d idle_cpu: %d/%d\n", t, ".I"[is_idle_task(t)], 'N',
		 t->rcu_tasks_nvcsw, t->nvcsw, t->rcu_tasks_holdout, t->rcu_tasks_idle_cpu, cpu);
	sched_show_task(t);
}

static void check_all_holdout_tasks(struct list_head *hop, bool needreport, bool *firstreport)
{
	struct task_struct *t;
	struct task_struct *t1;

	list_for_each_entry_safe(t, t1, hop, rcu_tasks_holdout_list) {
		check_holdout_task(t, needreport, firstreport);
		cond_resched();
	}
}

// The checks read on_rq and nvcsw without a barrier on the task's own side. A tree-RCU grace
// period makes the effects of those sections visible to the callbacks that follow.
static void rcu_tasks_postgp(struct rcu_tasks *rtp) { synchronize_rcu(); }

/*
 * The rude flavour: every online CPU schedules.
 */

static void rcu_tasks_be_rude(struct work_struct *work) {}

// Work items run in process context, so completing one on a CPU means that CPU has switched tasks.
// schedule_on_each_cpu returns after all of them have run; no holdout list is needed.
static void rcu_tasks_rude_wait_gp(struct rcu_tasks *rtp)
{
	rtp->n_ipis += cpumask_weight(cpu_online_mask);
	schedule_on_each_cpu(rcu_tasks_be_rude);
}

/*
 * The trace flavour: explicit readers, found on the CPUs at the start and
 * on the per-CPU lists of readers that blocked.
 */

static DEFINE_PER_CPU(bool, trc_ipi_to_cpu);
// Changed without atomics, because tasks join and leave the holdout list only within a grace
// period, which tasks_gp_mutex serialises.
static unsigned long n_trc_holdouts;

// Changes need_qs from old to new_ and returns the value found. Anything other than old means
// nothing was stored: asked to go from 0 to 2 when the field is already 3, it returns 3 and leaves
// it alone.
extern "C" u8 rcu_trc_cmpxchg_need_qs(struct task_struct *t, u8 old, u8 new_)
{
	union rcu_special trs_old;
	union rcu_special trs_new;
	union rcu_special ret;

	trs_old.s = READ_ONCE(t->trc_reader_special.s);
	if (trs_old.b.need_qs != old)
		return trs_old.b.need_qs;
	trs_new = trs_old;
	trs_new.b.need_qs = new_;
	/* The whole word, so that a concurrent change of blocked survives. */
	ret.s = cmpxchg(&t->trc_reader_special.s, trs_old.s, trs_new.s);
	return ret.b.need_qs;
}

static u8 rcu_ld_need_qs(struct task_struct *t)
{
	smp_mb(); /* the caller's earlier accesses come first */
	return smp_load_acquire(&t->trc_reader_special.b.need_qs);
}

static void rcu_st_need_qs(struct task_struct *t, u8 v)
{
	smp_store_release(&t->trc_reader_special.b.need_qs, v);
	smp_mb(); /* the store is seen before later inspection */
}

// Slow end of a trace section. First need_qs goes from 3 to 2, which lets the grace period drop
// the task, then the task leaves its blocked list, and the nesting becomes 0 last, so that an
// interrupt in between does not take the task for one that has finished.
extern "C" void rcu_read_unlock_trace_special(struct task_struct *t)
{
	union rcu_special trs;
	unsigned long flags;

	smp_mb(); /* the section is done before the grace period hears of it */
	trs.s = smp_load_acquire(&t->trc_reader_special.s);
	if (trs.b.need_qs == (TRC_NEED_QS_CHECKED | TRC_NEED_QS)) {
		u8 result = rcu_trc_cmpxchg_need_qs(t, TRC_NEED_QS_CHECKED | TRC_NEED_QS, TRC_NEED_QS_CHECKED);

		WARN_ONCE(result != trs.b.need_qs, "%s: result = %d", __func__, result);
	}
	if (trs.b.blocked) {
		// The task may have moved since it blocked, so the list and its lock are found through the
		// recorded CPU.
		struct rcu_tasks_percpu *rtpcp = rtp_cpu(&rcu_tasks_trace, t->trc_blkd_cpu);

		raw_spin_lock_irqsave(&rtpcp->lock, flags);
		list_del_init(&t->trc_blkd_node);
		WRITE_ONCE(t->trc_reader_special.b.blocked, false);
		raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
	}
	WRITE_ONCE(t->trc_reader_nesting, 0);
}

// Puts a task that blocks inside a section on the list of its current CPU, where the next grace
// period looks for it. It stays there, even when running again, until
// rcu_read_unlock_trace_special removes it. Interrupts are off so that the list and the recorded
// CPU agree.
extern "C" void rcu_tasks_trace_qs_blkd(struct task_struct *t)
{
	struct rcu_tasks_percpu *rtpcp;
	unsigned long flags;

	local_irq_save(flags);
	rtpcp = this_cpu_ptr(rcu_tasks_trace.rtpcpu);
	raw_spin_lock(&rtpcp->lock);
	t->trc_blkd_cpu = smp_processor_id();
	if (!rtpcp->rtp_blkd_tasks.next)
		INIT_LIST_HEAD(&rtpcp->rtp_blkd_tasks);
	list_add(&t->trc_blkd_node, &rtpcp->rtp_blkd_tasks);
	WRITE_ONCE(t->trc_reader_special.b.blocked, true);
	raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
}

// Does nothing for a task already on the list, so callers may repeat it. The list holds one
// reference per task, which trc_del_holdout gives back.
static void trc_add_holdout(struct task_struct *t, struct list_head *bhp)
{
	if (list_empty(&t->trc_holdout_list)) {
		get_task_struct(t);
		list_add(&t->trc_holdout_list, bhp);
		n_trc_holdouts++;
	}
}

static void trc_del_holdout(struct task_struct *t)
{
	if (!list_empty(&t->trc_holdout_list)) {
		list_del_init(&t->trc_holdout_list);
		put_task_struct(t);
		n_trc_holdouts--;
	}
}

/* Runs on the task's CPU: the running task reports its own state. */
static void trc_read_check_handler(void *t_in)
{
	struct task_struct *texp = (struct task_struct *)t_in;
	struct task_struct *t = current;
	int nesting;

	// If the task has been switched out, nothing is recorded; clearing the marks below lets the
	// next scan look at it again.
	if (texp == t) {
		nesting = READ_ONCE(t->trc_reader_nesting);
		if (!nesting)
			rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS_CHECKED);
		else if (nesting > 0)
			rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS | TRC_NEED_QS_CHECKED);
		/* negative: an unlock is under way; look again later */
	}
	// The releases publish need_qs before the interrupt counts as finished. The task's field comes
	// last: once it is -1 the grace period may drop its reference, so texp is not touched after
	// that.
	smp_store_release(this_cpu_ptr(&trc_ipi_to_cpu), false);
	smp_store_release(&texp->trc_ipi_to_cpu, -1);
}

/* With t's run queue locked: 0 when t's state is settled, -EINVAL when
 * it must be looked at again (running, or in the middle of an unlock). */
static int trc_inspect_reader(struct task_struct *t, void *bhp_in)
{
	struct list_head *bhp = (struct list_head *)bhp_in;
	int cpu = task_cpu(t);
	bool ofl = !cpu_online(cpu);
	int nesting;

	// The nesting of a task running elsewhere can change at any moment, so it has to be asked by
	// interrupt. On an offline CPU that cannot happen.
	if (task_curr(t) && !ofl)
		return -EINVAL;
	nesting = t->trc_reader_nesting;
	WARN_ON_ONCE(ofl && task_curr(t) && !is_idle_task(t));
	if (!nesting) {
		rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS_CHECKED);
		return 0;
	}
	if (nesting < 0)
		return -EINVAL;
	// Setting both bits tells the task's final unlock to report; until then the task stays a
	// holdout.
	if (!rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS | TRC_NEED_QS_CHECKED))
		trc_add_holdout(t, bhp);
	return 0;
}

// Tries to settle one task. A task that is not running is inspected directly; a running one
// becomes a holdout and is sent an interrupt, whose answer check_all_holdout_tasks_trace picks up
// in a later round.
static void trc_wait_for_one_reader(struct task_struct *t, struct list_head *bhp)
{
	int cpu;

	if (smp_load_acquire(&t->trc_ipi_to_cpu) != -1)
		return; /* an interrupt is in flight */
	if (t == current) {
		rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS_CHECKED);
		WARN_ON_ONCE(READ_ONCE(t->trc_reader_nesting));
		return;
	}
	get_task_struct(t);
	if (!task_call_func(t, trc_inspect_reader, bhp)) {
		put_task_struct(t);
		return;
	}
	put_task_struct(t);

	// Added before any interrupt is sent, so the task is looked at again even if the delay has not
	// passed or the interrupt cannot be sent.
	trc_add_holdout(t, bhp);
	if (task_curr(t) && time_after_eq(jiffies, rcu_tasks_trace.gp_start + rcu_task_ipi_delay)) {
		cpu = task_cpu(t);
		// At most one interrupt is outstanding per CPU and per task. If the CPU is busy with one
		// for another task, a later round tries again.
		if (per_cpu(trc_ipi_to_cpu, cpu) || t->trc_ipi_to_cpu >= 0)
			return;
		per_cpu(trc_ipi_to_cpu, cpu) = true;
		t->trc_ipi_to_cpu = cpu;
		rcu_tasks_trace.n_ipis++;
		if (smp_call_function_single(cpu, trc_read_check_handler, t, 0)) {
			WARN_ONCE(1, "%s():  smp_call_function_single() failed for CPU: %d\n", __func__, cpu);
			// Both marks are taken back, or the task would look as if an interrupt were in flight
			// and be skipped from then on.
			rcu_tasks_trace.n_ipis_fails++;
			per_cpu(trc_ipi_to_cpu, cpu) = false;
			t->trc_ipi_to_cpu = -1;
		}
	}
}

// Resets the task for a new grace period: need_qs 0 means not yet looked at. A task already on the
// holdout list is refused, since a reset would throw away what this grace period has found out.
static bool rcu_tasks_trace_pertask_prep(struct task_struct *t, bool notself)
{
	if (unlikely(!t) || (t == current && notself) || !list_empty(&t->trc_holdout_list))
		return false;
	rcu_st_need_qs(t, 0);
	t->trc_ipi_to_cpu = -1;
	return true;
}

static void rcu_tasks_trace_pertask(struct task_struct *t, struct list_head *hop)
{
	if (rcu_tasks_trace_pertask_prep(t, true) && smp_load_acquire(&t->trc_ipi_to_cpu) == -1)
		trc_wait_for_one_reader(t, hop);
}

// Reports a classic quiescent state as well, so a long scan here does not hold up the classic
// flavour.
static void cond_resched_tasks_rcu_qs(void)
{
	rcu_tasks_qs(current, false);
	cond_resched();
}

static void rcu_tasks_trace_pregp_step(struct list_head *hop)
{
	LIST_HEAD(blkd_tasks);
	unsigned long flags;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		WARN_ON_ONCE(per_cpu(trc_ipi_to_cpu, cpu));

	// Hotplug is held off for both scans, and their order matters. A reader running during the
	// first is caught there; one that blocked earlier is on a list for the second. With the lists
	// first, a reader that blocks between the scans could be missed by both.
	cpus_read_lock();
	/* The tasks running now may be inside readers. */
	for_each_online_cpu(cpu) {
		struct task_struct *t;

		// Keeps the task structure from being freed between the snapshot and the reference taken
		// in trc_add_holdout.
		rcu_read_lock();
		t = cpu_curr_snapshot(cpu);
		if (rcu_tasks_trace_pertask_prep(t, true))
			trc_add_holdout(t, hop);
		rcu_read_unlock();
		cond_resched_tasks_rcu_qs();
	}

	/* So may those that blocked inside one. */
	for_each_possible_cpu(cpu) {
		struct rcu_tasks_percpu *rtpcp = rtp_cpu(&rcu_tasks_trace, cpu);

		raw_spin_lock_irqsave(&rtpcp->lock, flags);
		// Tasks move to a private list and back one at a time, because the lock is dropped for
		// each inspection. Newly blocked tasks join the per-CPU list, so the loop ends. A task
		// that unlocks meanwhile can still remove itself, as it takes the same lock for either
		// list.
		list_splice_init(&rtpcp->rtp_blkd_tasks, &blkd_tasks);
		while (!list_empty(&blkd_tasks)) {
			struct task_struct *t;

			rcu_read_lock();
			t = list_first_entry(&blkd_tasks, struct task_struct, trc_blkd_node);
			list_del_init(&t->trc_blkd_node);
			list_add(&t->trc_blkd_node, &rtpcp->rtp_blkd_tasks);
			raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
			rcu_tasks_trace_pertask(t, hop);
			rcu_read_unlock();
			raw_spin_lock_irqsave(&rtpcp->lock, flags);
		}
		raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
		cond_resched_tasks_rcu_qs();
	}
	cpus_read_unlock();
}

/* Tasks that exit later mark themselves quiescent in exit_tasks_rcu_finish. */
static void rcu_tasks_trace_postscan(struct list_head *hop) { synchronize_rcu(); }

struct trc_stall_chk_rdr {
	int nesting;
	int ipi_to_cpu;
	u8 needqs;
};

// Called through task_call_func. On false the structure is left unfilled, and
// show_stalled_task_trace prints its short line instead.
static int trc_check_slow_task(struct task_struct *t, void *arg)
{
	struct trc_stall_chk_rdr *trc_rdrp = (struct trc_stall_chk_rdr *)arg;

	if (task_curr(t) && cpu_online(task_cpu(t)))
		return false; /* it is running: only an interrupt may look */
	trc_rdrp->nesting = READ_ONCE(t->trc_reader_nesting);
	trc_rdrp->ipi_to_cpu = READ_ONCE(t->trc_ipi_to_cpu);
	smp_mb(); /* the nesting before need_qs */
	trc_rdrp->needqs = rcu_ld_need_qs(t);
	return true;
}

static void show_stalled_task_trace(struct task_struct *t, bool *firstreport)
{
	struct trc_stall_chk_rdr trc_rdr;
	bool is_idle_tsk = is_idle_task(t);
	int cpu;

	if (*firstreport) {
		pr_err("INFO: rcu_tasks_trace detected stalls on tasks:\n");
		*firstreport = false;
	}
	cpu = task_cpu(t);
	if (!task_call_func(t, trc_check_slow_task, &trc_rdr)) {
		pr_alert("P%d: %c%c\n", t->pid, ".I"[t->trc_ipi_to_cpu >= 0], ".i"[is_idle_tsk]);
	} else {
		// The low two bits of needqs select the mark: 0 a blank for not looked at, 2 gives C for
		// checked, 3 gives N for a reader still awaited. A question mark follows if other bits are
		// set.
		pr_alert("P%d: %c%c%c%c nesting: %d%c%c cpu: %d%s\n", t->pid, ".I"[trc_rdr.ipi_to_cpu >= 0],
			 ".i"[is_idle_tsk], '.', ".B"[!!READ_ONCE(t->trc_reader_special.b.blocked)],
			 trc_rdr.nesting, " !CN"[trc_rdr.needqs & 0x3], " ?"[trc_rdr.needqs > 0x3], cpu,
			 cpu_online(cpu) ? "" : "(offline)");
	}
	sched_show_task(t);
}

static void show_stalled_ipi_trace(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		if (per_cpu(trc_ipi_to_cpu, cpu))
			pr_alert("\tIPI outstanding to CPU %d\n", cpu);
}

static void check_all_holdout_tasks_trace(struct list_head *hop, bool needreport, bool *firstreport)
{
	struct task_struct *g;
	struct task_struct *t;

	cpus_read_lock();
	list_for_each_entry_safe(t, g, hop, trc_holdout_list) {
		// A task without a verdict is tried again, unless an interrupt is already on its way to
		// it.
		if (READ_ONCE(t->trc_ipi_to_cpu) == -1 && !(rcu_ld_need_qs(t) & TRC_NEED_QS_CHECKED))
			trc_wait_for_one_reader(t, hop);
		// Exactly 2 means checked and no longer waited for. A reader in its section shows 3 until
		// its unlock turns that into 2.
		if (smp_load_acquire(&t->trc_ipi_to_cpu) == -1 && rcu_ld_need_qs(t) == TRC_NEED_QS_CHECKED)
			trc_del_holdout(t);
		else if (needreport)
			show_stalled_task_trace(t, firstreport);
		cond_resched_tasks_rcu_qs();
	}
	cpus_read_unlock();
	if (needreport) {
		// Still true when no holdout was left to print, so only a late interrupt can be pointed
		// at.
		if (*firstreport)
			pr_err("INFO: rcu_tasks_trace detected stalls? (Late IPI?)\n");
		show_stalled_ipi_trace();
	}
}

static void rcu_tasks_trace_empty_fn(void *unused) {}

static void rcu_tasks_trace_postgp(struct rcu_tasks *rtp)
{
	unsigned int cpu;

	/* An interrupt still outstanding is drained before the end. */
	for_each_online_cpu(cpu)
		if (WARN_ON_ONCE(smp_load_acquire(per_cpu_ptr(&trc_ipi_to_cpu, cpu))))
			smp_call_function_single(cpu, rcu_tasks_trace_empty_fn, nullptr, 1);
	smp_mb(); /* the readers' sections are done before the callbacks */
}

// Marks an exiting task as checked, so a grace period that finds it later need not wait. If it
// still owes a report or is on a blocked list, it warns and runs the unlock slow path to clear
// both.
static void exit_tasks_rcu_finish_trace(struct task_struct *t)
{
	union rcu_special trs;

	trs.s = READ_ONCE(t->trc_reader_special.s);
	rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS_CHECKED);
	WARN_ON_ONCE(READ_ONCE(t->trc_reader_nesting));
	if (WARN_ON_ONCE((rcu_ld_need_qs(t) & TRC_NEED_QS) || trs.b.blocked))
		rcu_read_unlock_trace_special(t);
	else
		WRITE_ONCE(t->trc_reader_nesting, 0);
}

extern "C" {

void call_rcu_tasks(struct rcu_head *rhp, rcu_callback_t func) { call_rcu_tasks_generic(rhp, func, &rcu_tasks); }

void call_rcu_tasks_rude(struct rcu_head *rhp, rcu_callback_t func)
{
	call_rcu_tasks_generic(rhp, func, &rcu_tasks_rude);
}

void call_rcu_tasks_trace(struct rcu_head *rhp, rcu_callback_t func)
{
	call_rcu_tasks_generic(rhp, func, &rcu_tasks_trace);
}

void synchronize_rcu_tasks(void) { synchronize_rcu_tasks_generic(&rcu_tasks); }
void synchronize_rcu_tasks_rude(void) { synchronize_rcu_tasks_generic(&rcu_tasks_rude); }
void synchronize_rcu_tasks_trace(void) { synchronize_rcu_tasks_generic(&rcu_tasks_trace); }

void rcu_barrier_tasks(void) { rcu_barrier_tasks_generic(&rcu_tasks); }
void rcu_barrier_tasks_trace(void) { rcu_barrier_tasks_generic(&rcu_tasks_trace); }

// Null until the flavour's kthread has stored its own pointer.
struct task_struct *get_rcu_tasks_gp_kthread(void) { return rcu_tasks.kthread_ptr; }
struct task_struct *get_rcu_tasks_rude_gp_kthread(void) { return rcu_tasks_rude.kthread_ptr; }
struct task_struct *get_rcu_tasks_trace_gp_kthread(void) { return rcu_tasks_trace.kthread_ptr; }

void rcu_tasks_get_gp_data(int *flags, unsigned long *gp_seq)
{
	*flags = 0;
	*gp_seq = rcu_seq_current(&rcu_tasks.tasks_gp_seq);
}

void rcu_tasks_rude_get_gp_data(int *flags, unsigned long *gp_seq)
{
	*flags = 0;
	*gp_seq = rcu_seq_current(&rcu_tasks_rude.tasks_gp_seq);
}

void rcu_tasks_trace_get_gp_data(int *flags, unsigned long *gp_seq)
{
	*flags = 0;
	*gp_seq = rcu_seq_current(&rcu_tasks_trace.tasks_gp_seq);
}

static void show_rcu_tasks_classic_gp_kthread(void) { show_rcu_tasks_generic_gp_kthread(&rcu_tasks, ""); }
static void show_rcu_tasks_rude_gp_kthread(void) { show_rcu_tasks_generic_gp_kthread(&rcu_tasks_rude, ""); }

static void show_rcu_tasks_trace_gp_kthread(void)
{
	char buf[64];

	// The longest result, with a 20-digit count, takes 29 characters and fits the buffer.
	snprintf(buf, sizeof(buf), "N%lu h:%lu/%lu/%lu", READ_ONCE(n_trc_holdouts), 0UL, 0UL, 0UL);
	show_rcu_tasks_generic_gp_kthread(&rcu_tasks_trace, buf);
}

void show_rcu_tasks_gp_kthreads(void)
{
	show_rcu_tasks_classic_gp_kthread();
	show_rcu_tasks_rude_gp_kthread();
	show_rcu_tasks_trace_gp_kthread();
}

void rcu_tasks_torture_stats_print(const char *tt, const char *tf)
{
	rcu_tasks_torture_stats_print_generic(&rcu_tasks, tt, tf, "");
}

void rcu_tasks_rude_torture_stats_print(const char *tt, const char *tf)
{
	rcu_tasks_torture_stats_print_generic(&rcu_tasks_rude, tt, tf, "");
}

void rcu_tasks_trace_torture_stats_print(const char *tt, const char *tf)
{
	rcu_tasks_torture_stats_print_generic(&rcu_tasks_trace, tt, tf, "");
}

// Makes an exiting task findable by rcu_tasks_postscan after it has left the task list. It has to
// be paired with exit_tasks_rcu_finish, which warns if the task is not on an exit list.
void exit_tasks_rcu_start(void)
{
	struct task_struct *t = current;
	struct rcu_tasks_percpu *rtpcp;
	unsigned long flags;

	WARN_ON_ONCE(!list_empty(&t->rcu_tasks_exit_list));
	preempt_disable();
	rtpcp = this_cpu_ptr(rcu_tasks.rtpcpu);
	// The task may finish its exit on another CPU; the recorded number leads back to this list and
	// its lock.
	t->rcu_tasks_exit_cpu = smp_processor_id();
	raw_spin_lock_irqsave(&rtpcp->lock, flags);
	WARN_ON_ONCE(!rtpcp->rtp_exit_list.next);
	if (!rtpcp->rtp_exit_list.next)
		INIT_LIST_HEAD(&rtpcp->rtp_exit_list);
	list_add(&t->rcu_tasks_exit_list, &rtpcp->rtp_exit_list);
	raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
	preempt_enable();
}

void exit_tasks_rcu_finish(void)
{
	struct task_struct *t = current;
	struct rcu_tasks_percpu *rtpcp;
	unsigned long flags;

	WARN_ON_ONCE(list_empty(&t->rcu_tasks_exit_list));
	rtpcp = rtp_cpu(&rcu_tasks, t->rcu_tasks_exit_cpu);
	raw_spin_lock_irqsave(&rtpcp->lock, flags);
	list_del_init(&t->rcu_tasks_exit_list);
	raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
	exit_tasks_rcu_finish_trace(t);
}

// Meant to run while one CPU is online, since it sets up lists and locks that enqueuers on other
// CPUs could otherwise be using.
void tasks_cblist_init_generic(void)
{
	WARN_ON(num_online_cpus() > 1);
	cblist_init_generic(&rcu_tasks);
	cblist_init_generic(&rcu_tasks_rude);
	cblist_init_generic(&rcu_tasks_trace);
}

// Fills in each flavour's hooks and starts its kthread. The hooks come before the spawn, because
// the new thread may begin a grace period at once.
void rcu_init_tasks_generic(void)
{
	rcu_tasks.gp_sleep = HZ / 10;
	rcu_tasks.init_fract = HZ / 10;
	if (rcu_tasks_lazy_ms >= 0)
		rcu_tasks.lazy_jiffies = msecs_to_jiffies(rcu_tasks_lazy_ms);
	rcu_tasks.pregp_func = rcu_tasks_pregp_step;
	rcu_tasks.pertask_func = rcu_tasks_pertask;
	rcu_tasks.postscan_func = rcu_tasks_postscan;
	rcu_tasks.holdouts_func = check_all_holdout_tasks;
	rcu_tasks.postgp_func = rcu_tasks_postgp;
	// Waiters of the classic flavour sleep idle, so long grace periods do not add to the load
	// average or look like hung tasks.
	rcu_tasks.wait_state = TASK_IDLE;
	rcu_spawn_tasks_kthread_generic(&rcu_tasks);

	rcu_tasks_rude.gp_sleep = HZ / 10;
	rcu_spawn_tasks_kthread_generic(&rcu_tasks_rude);

	// The division is 0 for HZ 100, and 1 is used then; HZ 1000 gives 4 jiffies.
	rcu_tasks_trace.gp_sleep = HZ / 250 ? HZ / 250 : 1;
	rcu_tasks_trace.init_fract = HZ / 250 ? HZ / 250 : 1;
	if (rcu_tasks_trace_lazy_ms >= 0)
		rcu_tasks_trace.lazy_jiffies = msecs_to_jiffies(rcu_tasks_trace_lazy_ms);
	rcu_tasks_trace.pregp_func = rcu_tasks_trace_pregp_step;
	rcu_tasks_trace.postscan_func = rcu_tasks_trace_postscan;
	rcu_tasks_trace.holdouts_func = check_all_holdout_tasks_trace;
	rcu_tasks_trace.postgp_func = rcu_tasks_trace_postgp;
	rcu_spawn_tasks_kthread_generic(&rcu_tasks_trace);
}

void rcu_tasks_bootup_oddness(void)
{
	if (rcu_task_stall_timeout != 150000)
		pr_info("\tTasks-RCU CPU stall warnings timeout set to %d (rcu_task_stall_timeout).\n",
			rcu_task_stall_timeout);
	// The holdout loop multiplies its reporting interval by this. A value of 0 becomes 1, since
	// otherwise the interval would drop to 0 and end the notes; 20 becomes 10.
	if (rcu_task_stall_info_mult < 1 || rcu_task_stall_info_mult > 10) {
		rcu_task_stall_info_mult = clamp(rcu_task_stall_info_mult, 1, 10);
		pr_info("\tTasks-RCU CPU stall info multiplier clamped to %d (rcu_task_stall_info_mult).\n",
			rcu_task_stall_info_mult);
	}
	pr_info("\tTrampoline variant of Tasks RCU enabled.\n");
	pr_info("\tRude variant of Tasks RCU enabled.\n");
	pr_info("\tTracing variant of Tasks RCU enabled.\n");
}

} // extern "C"
