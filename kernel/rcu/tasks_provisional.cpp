// Provisional: the boot lines of the tasks flavours of RCU, without their
// stall settings, until those flavours arrive with their own definition.
#include <korvu/printk.h>
#include <korvu/rcupdate.h>

extern "C" {

__weak void rcu_tasks_bootup_oddness(void)
{
	pr_info("\tTrampoline variant of Tasks RCU enabled.\n");
	pr_info("\tRude variant of Tasks RCU enabled.\n");
	pr_info("\tTracing variant of Tasks RCU enabled.\n");
}

} // extern "C"
