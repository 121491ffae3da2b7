// A module with function-trace call sites, for the module boot: loading it
// runs modtest_ftrace_work a known number of times, so that a filter
// written before the load ("*:mod:modtest_ftrace") shows in the trace,
// and its records join and leave the call-site table with it.
#include <korvu/compiler.h>
#include <korvu/init.h>
#include <korvu/module.h>
#include <korvu/moduleparam.h>
#include <korvu/printk.h>

static int calls = 3;
module_param(calls, int, 0444);
MODULE_PARM_DESC(calls, "how many times the init calls modtest_ftrace_work");

extern "C" {

int modtest_ftrace_work(int i);
void modtest_ftrace_other(void);

noinline int modtest_ftrace_work(int i)
{
	barrier();
	return i * 2;
}

noinline void modtest_ftrace_other(void) { barrier(); }

} // extern "C"

static int __init modtest_ftrace_init(void)
{
	int sum = 0;

	for (int i = 0; i < calls; i++)
		sum += modtest_ftrace_work(i);
	modtest_ftrace_other();
	pr_info("modtest_ftrace: loaded (%d)\n", sum);
	return 0;
}

static void __exit modtest_ftrace_exit(void) {}

module_init(modtest_ftrace_init);
module_exit(modtest_ftrace_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Module with function-trace call sites");
