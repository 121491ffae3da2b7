// Tree RCU's state, parameters and the shape of its tree.
//
// rcu_state holds a static array of rcu_node records big enough for the
// largest machine; rcu_init_geometry decides at boot how much of it this
// machine uses (levels and nodes per level) and rcu_init_one links the
// nodes into a tree and gives every CPU its leaf. The shape never changes
// afterwards: CPU hot-plug only changes which leaf bits are live.
//
// This file is built for the host as well, so that the shape can be checked
// there for any number of CPUs; the machinery that runs grace periods lives
// in the other tree_*.cpp files.
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcutree."

#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/moduleparam.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sprintf.h>

#include "tree.h"

/* rcu_state.gp_seq starts 300 grace periods short of the wrap, so that the
 * wrap happens soon after every boot and its handling is exercised. */
#define RCU_GP_SEQ_BOOT ((unsigned long)(0UL - 300UL) << RCU_SEQ_CTR_SHIFT)

extern "C" {

struct rcu_state rcu_state = {
	.level = { &rcu_state.node[0] },
	.gp_seq = RCU_GP_SEQ_BOOT,
	.gp_wq = __SWAIT_QUEUE_HEAD_INITIALIZER(rcu_state.gp_wq),
	.gp_state = RCU_GP_IDLE,
	.gp_seq_polled = RCU_GP_SEQ_BOOT,
	.barrier_mutex = __MUTEX_INITIALIZER(rcu_state.barrier_mutex),
	.barrier_lock = __RAW_SPIN_LOCK_UNLOCKED(rcu_state.barrier_lock),
	.exp_mutex = __MUTEX_INITIALIZER(rcu_state.exp_mutex),
	.exp_wake_mutex = __MUTEX_INITIALIZER(rcu_state.exp_wake_mutex),
	.expedited_wq = __SWAIT_QUEUE_HEAD_INITIALIZER(rcu_state.expedited_wq),
	.name = "rcu_preempt",
	.abbr = 'p',
	.ofl_lock = __ARCH_SPIN_LOCK_UNLOCKED,
	.nocb_mutex = __MUTEX_INITIALIZER(rcu_state.nocb_mutex),
};

DEFINE_PER_CPU(struct rcu_data, rcu_data);

int rcu_num_lvls = RCU_NUM_LVLS;
int num_rcu_lvl[RCU_NUM_LVL_MAX] = { NUM_RCU_LVL_0, NUM_RCU_LVL_1, NUM_RCU_LVL_2 };
int rcu_num_nodes = NUM_RCU_NODES;

/* 0 before the scheduler runs, 1 in early boot on one CPU, 2 at run time. */
int rcu_scheduler_active;
/* Set once threads may be created and callbacks invoked. */
int rcu_scheduler_fully_active;

bool use_softirq = true;
module_param(use_softirq, bool, 0444);
bool dump_tree;
module_param(dump_tree, bool, 0444);
bool rcu_fanout_exact;
module_param(rcu_fanout_exact, bool, 0444);
int rcu_fanout_leaf = RCU_FANOUT_LEAF;
module_param(rcu_fanout_leaf, int, 0444);
int kthread_prio;
module_param(kthread_prio, int, 0444);
int gp_preinit_delay;
module_param(gp_preinit_delay, int, 0444);
int gp_init_delay;
module_param(gp_init_delay, int, 0444);
int gp_cleanup_delay;
module_param(gp_cleanup_delay, int, 0444);
int nohz_full_patience_delay;
module_param(nohz_full_patience_delay, int, 0444);
int nohz_full_patience_delay_jiffies;

#define DEFAULT_RCU_BLIMIT 10
#define DEFAULT_RCU_QHIMARK 10000
#define DEFAULT_RCU_QLOMARK 100
#define DEFAULT_RCU_QOVLD 20000
long blimit = DEFAULT_RCU_BLIMIT;
module_param(blimit, long, 0444);
long qhimark = DEFAULT_RCU_QHIMARK;
module_param(qhimark, long, 0444);
long qlowmark = DEFAULT_RCU_QLOMARK;
module_param(qlowmark, long, 0444);
long qovld = DEFAULT_RCU_QOVLD;
module_param(qovld, long, 0444);
long qovld_calc = -1;
int rcu_divisor = 7;
module_param(rcu_divisor, int, 0644);
long rcu_resched_ns = 3 * NSEC_PER_MSEC;
module_param(rcu_resched_ns, long, 0644);

unsigned long jiffies_till_first_fqs = ULONG_MAX;
unsigned long jiffies_till_next_fqs = ULONG_MAX;
unsigned long jiffies_till_sched_qs = ULONG_MAX;
module_param(jiffies_till_sched_qs, ulong, 0444);
unsigned long jiffies_to_sched_qs;
module_param(jiffies_to_sched_qs, ulong, 0444);
bool rcu_kick_kthreads;
module_param(rcu_kick_kthreads, bool, 0644);
/* Accepted for compatibility; stall reports do not depend on it here. */
bool csd_lock_suppress_rcu_stall;
module_param(csd_lock_suppress_rcu_stall, bool, 0644);
int rcu_normal_wake_from_gp;
module_param(rcu_normal_wake_from_gp, int, 0644);

} // extern "C"

/* The scheduler-enlistment delay follows the forced-scan delays. */
static void adjust_jiffies_till_sched_qs(void)
{
	unsigned long j;

	if (jiffies_till_sched_qs != ULONG_MAX) {
		WRITE_ONCE(jiffies_to_sched_qs, jiffies_till_sched_qs);
		return;
	}
	j = READ_ONCE(jiffies_till_first_fqs) + 2 * READ_ONCE(jiffies_till_next_fqs);
	if (j < HZ / 10 + nr_cpu_ids / 256)
		j = HZ / 10 + nr_cpu_ids / 256;
	pr_info("rcu: RCU calculated value of scheduler-enlistment delay is %ld jiffies.\n", (long)j);
	WRITE_ONCE(jiffies_to_sched_qs, j);
}

/* Both forced-scan delays parse the same way and are capped at a second;
 * the later scans wait at least a jiffy. */
static int param_set_fqs_jiffies(const char *val, const struct kernel_param *kp, unsigned long min)
{
	unsigned long j;
	int ret = kstrtoul(val, 0, &j);

	if (ret)
		return ret;
	if (j > HZ)
		j = HZ;
	if (j < min)
		j = min;
	WRITE_ONCE(*(unsigned long *)kp->arg, j);
	adjust_jiffies_till_sched_qs();
	return 0;
}

extern "C" {

int param_set_first_fqs_jiffies(const char *val, const struct kernel_param *kp)
{
	return param_set_fqs_jiffies(val, kp, 0);
}

int param_set_next_fqs_jiffies(const char *val, const struct kernel_param *kp)
{
	return param_set_fqs_jiffies(val, kp, 1);
}

} // extern "C"

static const struct kernel_param_ops first_fqs_jiffies_ops = {
	.set = param_set_first_fqs_jiffies,
	.get = param_get_ulong,
};
static const struct kernel_param_ops next_fqs_jiffies_ops = {
	.set = param_set_next_fqs_jiffies,
	.get = param_get_ulong,
};
module_param_cb(jiffies_till_first_fqs, &first_fqs_jiffies_ops, &jiffies_till_first_fqs, 0644);
module_param_cb(jiffies_till_next_fqs, &next_fqs_jiffies_ops, &jiffies_till_next_fqs, 0644);

static unsigned int geometry_nr_cpu_ids;
static bool geometry_done;

extern "C" {

void rcu_init_geometry(void)
{
	unsigned long d;
	int rcu_capacity[RCU_NUM_LVLS];

	if (geometry_done) {
		WARN_ON_ONCE(geometry_nr_cpu_ids != nr_cpu_ids);
		return;
	}
	geometry_done = true;
	geometry_nr_cpu_ids = nr_cpu_ids;

	/* Larger machines scan less often, to keep the scans' cost bounded. */
	d = RCU_JIFFIES_TILL_FORCE_QS + nr_cpu_ids / RCU_JIFFIES_FQS_DIV;
	if (jiffies_till_first_fqs == ULONG_MAX)
		jiffies_till_first_fqs = d;
	if (jiffies_till_next_fqs == ULONG_MAX)
		jiffies_till_next_fqs = d;
	adjust_jiffies_till_sched_qs();

	if (rcu_fanout_leaf == RCU_FANOUT_LEAF && nr_cpu_ids == NR_CPUS)
		return;
	pr_info("rcu: Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%u\n", rcu_fanout_leaf,
		nr_cpu_ids);

	if (rcu_fanout_leaf < 2 || rcu_fanout_leaf > (int)(sizeof(unsigned long) * 8)) {
		rcu_fanout_leaf = RCU_FANOUT_LEAF;
		WARN_ON(1);
		return;
	}

	rcu_capacity[0] = rcu_fanout_leaf;
	for (int i = 1; i < RCU_NUM_LVLS; i++)
		rcu_capacity[i] = rcu_capacity[i - 1] * RCU_FANOUT;
	if (nr_cpu_ids > (unsigned int)rcu_capacity[RCU_NUM_LVLS - 1]) {
		rcu_fanout_leaf = RCU_FANOUT_LEAF;
		WARN_ON(1);
		return;
	}

	for (rcu_num_lvls = 0; nr_cpu_ids > (unsigned int)rcu_capacity[rcu_num_lvls];)
		rcu_num_lvls++;
	rcu_num_lvls++;

	rcu_num_nodes = 0;
	for (int i = 0; i < rcu_num_lvls; i++) {
		int cap = rcu_capacity[(rcu_num_lvls - 1) - i];

		num_rcu_lvl[i] = DIV_ROUND_UP(nr_cpu_ids, cap);
		rcu_num_nodes += num_rcu_lvl[i];
	}
	for (int i = rcu_num_lvls; i < RCU_NUM_LVL_MAX; i++)
		num_rcu_lvl[i] = 0;
}

/* Children per node of each level of the chosen shape, bottom-up; unless
 * exact fan-out is asked for, the CPUs are spread evenly over the leaves. */
void rcu_init_levelspread(int *levelspread)
{
	if (rcu_fanout_exact) {
		levelspread[rcu_num_lvls - 1] = rcu_fanout_leaf;
		for (int i = rcu_num_lvls - 2; i >= 0; i--)
			levelspread[i] = RCU_FANOUT;
	} else {
		int ccur, cprv = nr_cpu_ids;

		for (int i = rcu_num_lvls - 1; i >= 0; i--) {
			ccur = num_rcu_lvl[i];
			levelspread[i] = (cprv + ccur - 1) / ccur;
			cprv = ccur;
		}
	}
}

/* Links the nodes of the chosen shape and gives each CPU its leaf. Runs on
 * the boot CPU alone, before anything uses the tree. */
void rcu_init_one(void)
{
	int levelspread[RCU_NUM_LVL_MAX];
	int cpustride = 1;
	struct rcu_node *rnp;

	if (rcu_num_lvls <= 0 || rcu_num_lvls > RCU_NUM_LVLS)
		panic("rcu_init_one: rcu_num_lvls out of range");

	for (int i = 1; i < rcu_num_lvls; i++)
		rcu_state.level[i] = rcu_state.level[i - 1] + num_rcu_lvl[i - 1];
	rcu_init_levelspread(levelspread);

	for (int i = rcu_num_lvls - 1; i >= 0; i--) {
		cpustride *= levelspread[i];
		rnp = rcu_state.level[i];
		for (int j = 0; j < num_rcu_lvl[i]; j++, rnp++) {
			raw_spin_lock_init(&rnp->lock);
			raw_spin_lock_init(&rnp->fqslock);
			rnp->gp_seq = rcu_state.gp_seq;
			rnp->gp_seq_needed = rcu_state.gp_seq;
			rnp->completedqs = rcu_state.gp_seq;
			rnp->qsmask = 0;
			rnp->qsmaskinit = 0;
			rnp->grplo = j * cpustride;
			rnp->grphi = (j + 1) * cpustride - 1;
			if (rnp->grphi >= (int)nr_cpu_ids)
				rnp->grphi = nr_cpu_ids - 1;
			if (i == 0) {
				rnp->grpnum = 0;
				rnp->grpmask = 0;
				rnp->parent = NULL;
			} else {
				rnp->grpnum = j % levelspread[i - 1];
				rnp->grpmask = 1UL << rnp->grpnum;
				rnp->parent = rcu_state.level[i - 1] + j / levelspread[i - 1];
			}
			rnp->level = i;
			INIT_LIST_HEAD(&rnp->blkd_tasks);
			rnp->gp_tasks = NULL;
			rnp->exp_tasks = NULL;
			for (int k = 0; k < 2; k++)
				init_swait_queue_head(&rnp->nocb_gp_wq[k]);
			for (int k = 0; k < 4; k++)
				init_waitqueue_head(&rnp->exp_wq[k]);
			spin_lock_init(&rnp->exp_lock);
			mutex_init(&rnp->kthread_mutex);
			raw_spin_lock_init(&rnp->exp_poll_lock);
			rnp->exp_seq_poll_rq = 1;
		}
	}

	rnp = rcu_first_leaf_node();
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);

		while ((int)cpu > rnp->grphi)
			rnp++;
		rdp->mynode = rnp;
		rdp->grpmask = leaf_node_cpu_bit(rnp, (int)cpu);
		rdp->barrier_head.next = &rdp->barrier_head; /* not queued */
		INIT_WORK(&rdp->strict_work, strict_work_handler);
		rdp->barrier_seq_snap = rcu_state.barrier_sequence;
		rdp->rcu_ofl_gp_seq = rcu_state.gp_seq;
		rdp->rcu_ofl_gp_state = RCU_GP_CLEANED;
		rdp->rcu_onl_gp_seq = rcu_state.gp_seq;
		rdp->rcu_onl_gp_state = RCU_GP_CLEANED;
		rdp->last_sched_clock = jiffies;
		rdp->cpu = cpu;
	}
}

/* One empty read-side section: lets a strict build see a reader end. */
void strict_work_handler(struct work_struct *work)
{
	rcu_read_lock();
	rcu_read_unlock();
}

unsigned long rcu_get_gp_seq(void) { return READ_ONCE(rcu_state.gp_seq); }

int rcu_get_gp_kthreads_prio(void) { return kthread_prio; }

void rcutorture_get_gp_data(int *flags, unsigned long *gp_seq)
{
	*flags = READ_ONCE(rcu_state.gp_flags);
	*gp_seq = rcu_seq_current(&rcu_state.gp_seq);
}

void rcu_gp_set_torture_wait(int duration) {}

atomic_t *rcu_gp_slow_suppress;

void rcu_gp_slow_register(atomic_t *rgssp)
{
	WARN_ON_ONCE(rcu_gp_slow_suppress);
	WRITE_ONCE(rcu_gp_slow_suppress, rgssp);
}

void rcu_gp_slow_unregister(atomic_t *rgssp)
{
	WARN_ON_ONCE(rgssp && rgssp != rcu_gp_slow_suppress && rcu_gp_slow_suppress);
	WRITE_ONCE(rcu_gp_slow_suppress, NULL);
}

} // extern "C"

/* Host tests of the shape start over with other settings. */
void rcu_geometry_reset_for_test(void)
{
	geometry_done = false;
	rcu_num_lvls = RCU_NUM_LVLS;
	num_rcu_lvl[0] = NUM_RCU_LVL_0;
	num_rcu_lvl[1] = NUM_RCU_LVL_1;
	num_rcu_lvl[2] = NUM_RCU_LVL_2;
	rcu_num_nodes = NUM_RCU_NODES;
	jiffies_till_first_fqs = ULONG_MAX;
	jiffies_till_next_fqs = ULONG_MAX;
}

