// A live patch for the module boot test: /proc/version's text comes from
// this module's function instead of the kernel's, for every task once the
// transition has moved it.
#include <korvu/init.h>
#include <korvu/livepatch.h>
#include <korvu/module.h>
#include <korvu/seq_file.h>

static int modtest_version_show(struct seq_file *m, void *v)
{
	seq_puts(m, "modtest_livepatch: version replaced\n");
	return 0;
}

static struct klp_func modtest_funcs[] = {
	{.old_name = "version_proc_show", .new_func = (void *)modtest_version_show},
	{},
};

static struct klp_object modtest_objs[] = {
	{.name = nullptr, .funcs = modtest_funcs},
	{},
};

static struct klp_patch modtest_patch = {
	.mod = THIS_MODULE,
	.objs = modtest_objs,
};

static int __init modtest_livepatch_init(void) { return klp_enable_patch(&modtest_patch); }

static void __exit modtest_livepatch_exit(void) {}

module_init(modtest_livepatch_init);
module_exit(modtest_livepatch_exit);
MODULE_LICENSE("GPL");
MODULE_INFO(livepatch, "Y");
MODULE_DESCRIPTION("Live patch test module replacing /proc/version's text");
