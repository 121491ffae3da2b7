// The loader's out-of-tree test module: built without the "intree" mark,
// so loading it taints the kernel and the module as coming from outside
// the tree.
#include <korvu/init.h>
#include <korvu/module.h>
#include <korvu/printk.h>

static int __init modtest_oot_init(void)
{
	pr_info("modtest_oot: loaded\n");
	return 0;
}

static void __exit modtest_oot_exit(void) {}

module_init(modtest_oot_init);
module_exit(modtest_oot_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Loader test module built outside the tree");
