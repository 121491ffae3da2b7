// The loader's first test module: two parameters, an export, an init that
// says what it was given and an exit.
#include <korvu/export.h>
#include <korvu/init.h>
#include <korvu/module.h>
#include <korvu/moduleparam.h>
#include <korvu/printk.h>

#include "modtest.h"

static int value = 7;
module_param(value, int, 0644);
MODULE_PARM_DESC(value, "a number the module reports");

static char *label = (char *)"korvu";
module_param(label, charp, 0444);
MODULE_PARM_DESC(label, "a word the module reports");

extern "C" int modtest_a_value(void) { return 2 * value; }
EXPORT_SYMBOL(modtest_a_value);

static int __init modtest_a_init(void)
{
	pr_info("modtest_a: loaded with value=%d label=%s\n", value, label);
	return 0;
}

static void __exit modtest_a_exit(void) { pr_info("modtest_a: unloaded\n"); }

module_init(modtest_a_init);
module_exit(modtest_a_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Loader test module with parameters and an export");
MODULE_VERSION("1.0");
MODULE_ALIAS("korvu-modtest-alias");
