// The initial task: the boot processor's context from the first
// instruction on, which start-up turns into that processor's idle task.
#include <korvu/cred.h>
#include <korvu/jiffies.h>
#include <korvu/sched.h>
#include <korvu/spinlock.h>

#ifdef __KORVU_HOST__
static unsigned long host_init_stack[THREAD_SIZE / sizeof(unsigned long)];
#define INIT_TASK_STACK host_init_stack
#else
extern "C" unsigned long init_stack[];
#define INIT_TASK_STACK init_stack
#endif

extern "C" {

struct task_struct init_task __attribute__((aligned(64))) = {
	.thread_info = INIT_THREAD_INFO(init_task),
	.__state = 0,
	.stack = INIT_TASK_STACK,
	.usage = REFCOUNT_INIT(2),
	.flags = PF_KTHREAD,
	.prio = MAX_PRIO - 20,
	.static_prio = MAX_PRIO - 20,
	.normal_prio = MAX_PRIO - 20,
	.se = { .group_node = LIST_HEAD_INIT(init_task.se.group_node) },
	.rt = { .run_list = LIST_HEAD_INIT(init_task.rt.run_list), .time_slice = 100 * HZ / 1000 },
	.policy = SCHED_NORMAL,
	.nr_cpus_allowed = 1,
	.cpus_ptr = &init_task.cpus_mask,
	.tasks = LIST_HEAD_INIT(init_task.tasks),
	.real_parent = &init_task,
	.parent = &init_task,
	.children = LIST_HEAD_INIT(init_task.children),
	.sibling = LIST_HEAD_INIT(init_task.sibling),
	.group_leader = &init_task,
	.real_cred = &init_cred,
	.cred = &init_cred,
	.comm = "swapper/0",
	.pi_lock = __RAW_SPIN_LOCK_UNLOCKED(init_task.pi_lock),
	.timer_slack_ns = 50000,
	.default_timer_slack_ns = 50000,
	.thread = INIT_THREAD,
};

} // extern "C"
