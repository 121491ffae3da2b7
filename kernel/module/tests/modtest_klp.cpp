// The loader's live-patch test module: marked as a live patch, it keeps
// its ELF data past the load, which its unload frees again.
#include <korvu/init.h>
#include <korvu/module.h>
#include <korvu/printk.h>

static int __init modtest_klp_init(void)
{
	pr_info("modtest_klp: kept %s\n", THIS_MODULE->klp_info ? "its ELF data" : "nothing");
	return 0;
}

static void __exit modtest_klp_exit(void) {}

module_init(modtest_klp_init);
module_exit(modtest_klp_exit);
MODULE_LICENSE("GPL");
MODULE_INFO(livepatch, "Y");
MODULE_DESCRIPTION("Loader test module marked as a live patch");
