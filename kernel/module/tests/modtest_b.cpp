// The loader's second test module: it uses modtest_a's export, so that
// module cannot go while this one is loaded.
#include <korvu/init.h>
#include <korvu/module.h>
#include <korvu/printk.h>

#include "modtest.h"

static int __init modtest_b_init(void)
{
	pr_info("modtest_b: modtest_a says %d\n", modtest_a_value());
	return 0;
}

static void __exit modtest_b_exit(void) { pr_info("modtest_b: unloaded\n"); }

module_init(modtest_b_init);
module_exit(modtest_b_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Loader test module using another module's export");
