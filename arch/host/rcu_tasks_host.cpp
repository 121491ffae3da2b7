// The host build has no kernel threads to run the tasks flavours of RCU
// with; only their boot lines remain, for the shared announcement.
#include <korvu/printk.h>
#include <korvu/rcupdate.h>

extern "C" void rcu_tasks_bootup_oddness(void)
{
	pr_info("\tTrampoline variant of Tasks RCU enabled.\n");
	pr_info("\tRude variant of Tasks RCU enabled.\n");
	pr_info("\tTracing variant of Tasks RCU enabled.\n");
}

/* No tasks-flavour threads to show. */
extern "C" void show_rcu_tasks_gp_kthreads(void) {}
