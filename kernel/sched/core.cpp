// The boot task.
//
// Provisional: one task and one preemption counter until the scheduler
// exists.
#include <korvu/preempt.h>
#include <korvu/sched.h>

extern "C" {
struct task_struct init_task = {
	.real_cred = &init_cred,
	.cred = &init_cred,
	.comm = "swapper",
};

int __preempt_count;
}
