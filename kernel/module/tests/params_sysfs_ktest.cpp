// In-kernel tests of parameter files: the arrays add_sysfs_param grows one
// file at a time, and the built-in directories made at start-up.
#include <korvu/kobject.h>
#include <korvu/ktest.h>
#include <korvu/module.h>
#include <korvu/moduleparam.h>
#include <korvu/slab.h>
#include <korvu/sysfs.h>

#include "../internal.h"

namespace params_sysfs_ktest {

static int value;

KTEST(params_sysfs, a_hundred_files_leave_a_terminated_array_into_the_current_record)
{
	static struct kernel_param kp[100];
	static char names[100][8];
	struct module_kobject mk = {};

	for (int i = 0; i < 100; i++) {
		snprintf(names[i], sizeof(names[i]), "p%d", i);
		kp[i].name = names[i];
		kp[i].ops = &param_ops_int;
		kp[i].arg = &value;
		kp[i].perm = i % 2 ? 0444 : 0644;
		KTEST_ASSERT_EQ(t, add_sysfs_param(&mk, &kp[i], names[i]), 0);
	}
	struct module_param_attrs *mp = mk.mp;
	KTEST_ASSERT(t, mp != nullptr);
	KTEST_EXPECT_EQ(t, mp->num, 100u);
	KTEST_EXPECT_EQ(t, strcmp(mp->grp.name, "parameters"), 0);
	KTEST_EXPECT(t, mp->grp.attrs[100] == nullptr);
	unsigned int misplaced = 0, wrong_store = 0;
	for (int i = 0; i < 100; i++) {
		misplaced += mp->grp.attrs[i] != &mp->attrs[i].mattr.attr || mp->attrs[i].param != &kp[i] ||
			     mp->attrs[i].mattr.attr.mode != kp[i].perm;
		/* Read-only parameters get no store at all. */
		wrong_store += (mp->attrs[i].mattr.store != nullptr) != !(i % 2);
	}
	KTEST_EXPECT_EQ(t, misplaced, 0u);
	KTEST_EXPECT_EQ(t, wrong_store, 0u);
	KTEST_EXPECT(t, mp->attrs[0].mattr.show != nullptr);
	kfree(mp->grp.attrs);
	kfree(mp);
}

KTEST(params_sysfs, built_in_directories_are_found_again)
{
	struct module_kobject *a = lookup_or_create_module_kobject("printk");
	struct module_kobject *b = lookup_or_create_module_kobject("printk");

	KTEST_ASSERT(t, a != nullptr);
	KTEST_EXPECT(t, a == b);
	KTEST_EXPECT(t, a->mod == nullptr);
	/* printk.time and the other printk parameters share its group. */
	KTEST_ASSERT(t, a->mp != nullptr);
	kobject_put(&a->kobj);
	kobject_put(&b->kobj);
}

} // namespace params_sysfs_ktest
