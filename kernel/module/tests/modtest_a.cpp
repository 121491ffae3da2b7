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

/* Writing "stack" prints the stack from inside the module: its frames
 * name the module. */
extern "C" {
static noinline int modtest_a_stack(const char *val, const struct kernel_param *kp)
{
	pr_info("modtest_a: stack for %s\n", val);
	dump_stack();
	return 0;
}
}

static const struct kernel_param_ops stack_ops = {
	.flags = 0,
	.set = modtest_a_stack,
	.get = nullptr,
	.free = nullptr,
};
module_param_cb(stack, &stack_ops, nullptr, 0200);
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
/* The device the boot test opens to have the kernel ask for a module. */
MODULE_ALIAS("char-major-200-7");
