// Services every RCU flavour shares: whether grace periods are expedited,
// the end of in-kernel boot, the "hurry" switch that makes callbacks
// non-lazy, and waiting for the grace periods of several flavours at once.
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcupdate."

#include <korvu/atomic.h>
#include <korvu/bug.h>
#include <korvu/completion.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/moduleparam.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/rcutree.h>
#include <korvu/sched.h>

extern "C" {

int rcu_expedited;
module_param(rcu_expedited, int, 0444);
int rcu_normal;
module_param(rcu_normal, int, 0444);
int rcu_normal_after_boot;
module_param(rcu_normal_after_boot, int, 0444);

/* Boot holds one expedite and one hurry request of its own until
 * rcu_end_inkernel_boot. */
static atomic_t rcu_expedited_nesting = ATOMIC_INIT(1);
static atomic_t rcu_async_hurry_nesting = ATOMIC_INIT(1);
static bool rcu_boot_ended;

bool rcu_gp_is_normal(void)
{
	return READ_ONCE(rcu_normal) && rcu_scheduler_active != RCU_SCHEDULER_INIT;
}

bool rcu_gp_is_expedited(void) { return rcu_expedited || atomic_read(&rcu_expedited_nesting); }

void rcu_expedite_gp(void) { atomic_inc(&rcu_expedited_nesting); }

void rcu_unexpedite_gp(void) { atomic_dec(&rcu_expedited_nesting); }

bool rcu_async_should_hurry(void) { return !!atomic_read(&rcu_async_hurry_nesting); }

void rcu_async_hurry(void) { atomic_inc(&rcu_async_hurry_nesting); }

void rcu_async_relax(void) { atomic_dec(&rcu_async_hurry_nesting); }

void rcu_end_inkernel_boot(void)
{
	rcu_unexpedite_gp();
	rcu_async_relax();
	if (rcu_normal_after_boot)
		WRITE_ONCE(rcu_normal, 1);
	rcu_boot_ended = true;
}

bool rcu_inkernel_boot_has_ended(void) { return rcu_boot_ended; }

unsigned long get_completed_synchronize_rcu(void) { return RCU_GET_STATE_COMPLETED; }

void wakeme_after_rcu(struct rcu_head *head)
{
	struct rcu_synchronize *rcu = container_of(head, struct rcu_synchronize, head);

	complete(&rcu->completion);
}

void __wait_rcu_gp(bool checktiny, unsigned int state, int n, call_rcu_func_t *crcu_array,
		   struct rcu_synchronize *rs_array)
{
	int i;
	int j;

	/* Queue one callback per distinct flavour... */
	for (i = 0; i < n; i++) {
		if (checktiny && crcu_array[i] == call_rcu) {
			might_sleep();
			continue;
		}
		for (j = 0; j < i; j++)
			if (crcu_array[j] == crcu_array[i])
				break;
		if (j == i) {
			init_completion(&rs_array[i].completion);
			(crcu_array[i])(&rs_array[i].head, wakeme_after_rcu);
		}
	}
	/* ...and wait for each once. */
	for (i = 0; i < n; i++) {
		if (checktiny && crcu_array[i] == call_rcu)
			continue;
		for (j = 0; j < i; j++)
			if (crcu_array[j] == crcu_array[i])
				break;
		if (j == i)
			wait_for_completion_state(&rs_array[i].completion, state);
	}
}

void do_trace_rcu_torture_read(const char *rcutorturename, struct rcu_head *rhp, unsigned long secs,
			       unsigned long c_old, unsigned long c)
{
}

void rcupdate_announce_bootup_oddness(void)
{
	if (rcu_normal)
		pr_info("\tNo expedited grace period (rcu_normal).\n");
	else if (rcu_normal_after_boot)
		pr_info("\tNo expedited grace period (rcu_normal_after_boot).\n");
	else if (rcu_expedited)
		pr_info("\tAll grace periods are expedited (rcu_expedited).\n");
	rcu_tasks_bootup_oddness();
}

static int rcu_set_runtime_mode(void)
{
	rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
	kfree_rcu_scheduler_running();
	return 0;
}

void rcu_early_boot_tests(void) {}
void rcu_test_sync_prims(void) {}

bool rcu_read_lock_held(void) { return rcu_preempt_depth() > 0; }

} // extern "C"

core_initcall(rcu_set_runtime_mode);
