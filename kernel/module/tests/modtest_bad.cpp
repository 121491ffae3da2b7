// Built twice into faulty images for the loader's checks: once with a
// symbol nothing exports, once against another version of _printk.
#include <korvu/init.h>
#include <korvu/module.h>
#include <korvu/printk.h>

#include "modtest.h"

static int __init modtest_bad_init(void)
{
#ifdef MODTEST_UNRESOLVED
	return modtest_missing_symbol();
#else
	pr_info("modtest_badver: loaded\n");
	return 0;
#endif
}

module_init(modtest_bad_init);
MODULE_LICENSE("GPL");
