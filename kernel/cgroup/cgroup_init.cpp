// Start-up of control groups: the early step puts the first task into
// init_css_set with the early controllers' root csses, the main step sets
// up the unified root and binds every enabled controller to it, and the
// command line can disable controllers and features.
#include <korvu/cgroup.h>
#include <korvu/fs_super.h>
#include <korvu/init.h>
#include <korvu/kobject.h>
#include <korvu/kstrtox.h>
#include <korvu/proc_fs.h>
#include <korvu/sched/task.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>
#include <korvu/user_namespace.h>

#include "cgroup-internal.h"

// Brings up the control-group core in two passes and answers the boot parameters.
// cgroup_init_early sets up the default root, points init_task at init_css_set and gives each
// controller its id and names. cgroup_init builds on that: it calls cgroup_init_subsys per
// controller, then adds interface files, filesystems and the /proc entry. The command-line
// handlers change only flags and masks, and cgroup_disable compares names that the early pass must
// have filled in.
static struct cgroup_fs_context __initdata cgroup_dfl_ctx;

extern "C" {

// Creates the controller's root css, links it to the default root's cgroup, stores it in
// init_css_set and brings it online. It takes cgroup_mutex itself, so a caller must not hold it. A
// failed allocation, id or online step stops the boot through BUG_ON.
void cgroup_init_subsys(struct cgroup_subsys *ss, bool early)
{
	struct cgroup_subsys_state *css;

	pr_debug("cgroup: Initializing cgroup subsys %s\n", ss->name);
	mutex_lock(&cgroup_mutex);
	idr_init(&ss->css_idr);
	INIT_LIST_HEAD(&ss->cfts);
	ss->root = &cgrp_dfl_root;
	css = ss->css_alloc(nullptr);
	BUG_ON(IS_ERR_OR_NULL(css));
	init_and_link_css(css, ss, &cgrp_dfl_root.cgrp);
	/* Root csses are never counted. */
	css->flags |= CSS_NO_REF;
	if (early) {
		css->id = 1;
	} else {
		// The range runs from 1 up to but not including 2, so the root css can only get id 1, the
		// number the early branch assigns by hand without using the idr.
		css->id = cgroup_idr_alloc(&ss->css_idr, css, 1, 2, GFP_KERNEL);
		BUG_ON(css->id < 0);
	}
	init_css_set.subsys[ss->id] = css;
	// Each hook present sets bit ss->id: a controller with id 3 and a fork hook adds 1 << 3 = 8.
	// The fork, exit and release paths then visit only the set bits.
	have_fork_callback |= (bool)ss->fork << ss->id;
	have_exit_callback |= (bool)ss->exit << ss->id;
	have_release_callback |= (bool)ss->release << ss->id;
	have_canfork_callback |= (bool)ss->can_fork << ss->id;
	BUG_ON(online_css(css));
	mutex_unlock(&cgroup_mutex);
}

int __init cgroup_init_early(void)
{
	struct cgroup_subsys *ss;
	int i;

	cgroup_dfl_ctx.root = &cgrp_dfl_root;
	init_cgroup_root(&cgroup_dfl_ctx);
	cgrp_dfl_root.cgrp.self.flags |= CSS_NO_REF;
	cgrp_dfl_root.cgrp_ancestor_storage = &cgrp_dfl_root.cgrp;
	RCU_INIT_POINTER(init_task.cgroups, &init_css_set);
	INIT_LIST_HEAD(&init_task.cg_list);

	for_each_subsys(ss, i) {
		// Name and id must still be unset here, because the lines below assign them from the
		// controller's slot; a preset value draws a warning and is overwritten.
		WARN(!ss->css_alloc || !ss->css_free || ss->name || ss->id,
		     "invalid cgroup_subsys %d:%s css_alloc=%p css_free=%p id:name=%d:%s\n", i,
		     cgroup_subsys_name[i], (void *)ss->css_alloc, (void *)ss->css_free, ss->id, ss->name);
		WARN(strlen(cgroup_subsys_name[i]) > MAX_CGROUP_TYPE_NAMELEN, "cgroup_subsys_name %s too long\n",
		     cgroup_subsys_name[i]);
		ss->id = i;
		ss->name = cgroup_subsys_name[i];
		if (!ss->legacy_name)
			ss->legacy_name = cgroup_subsys_name[i];
	}
	return 0;
}

int __init cgroup_init(void)
{
	struct cgroup_subsys *ss;
	int ssid;

	BUG_ON(percpu_init_rwsem(&cgroup_threadgroup_rwsem));
	BUG_ON(cgroup_init_cftypes(nullptr, cgroup_base_files));
	BUG_ON(cgroup_init_cftypes(nullptr, cgroup_psi_files));
	BUG_ON(cgroup_init_cftypes(nullptr, cgroup1_base_files));
	cgroup_rstat_boot();
	get_user_ns(init_cgroup_ns.user_ns);

	mutex_lock(&cgroup_mutex);
	/* The set is hashed by its subsys array, which changes below. */
	css_set_hash_add(&init_css_set);
	// A mask of 0 sets up the root without controllers; the loop below adds the enabled ones to
	// subsys_mask one at a time.
	BUG_ON(cgroup_setup_root(&cgrp_dfl_root, 0));
	mutex_unlock(&cgroup_mutex);

	/* No controller of this build needs its root css before the
	 * allocators run, so the early ones are set up here with the rest. */
	for_each_subsys(ss, ssid) {
		cgroup_init_subsys(ss, false);
		// Puts the initial set on the root cgroup's list for this controller, the list that
		// css_task_iter_start walks for a controller's css.
		list_add_tail(&init_css_set.e_cset_node[ssid], &cgrp_dfl_root.cgrp.e_csets[ssid]);

		if (!cgroup_ssid_enabled(ssid))
			continue;
		if (cgroup1_ssid_disabled(ssid))
			pr_info("cgroup: Disabling %s control group subsystem in v1 mounts\n", ss->legacy_name);

		cgrp_dfl_root.subsys_mask |= 1 << ss->id;
		WARN_ON(ss->implicit_on_dfl && !ss->threaded);
		// An implicit controller is recorded as such; of the others, one without default-hierarchy
		// files goes into the inhibit mask.
		if (ss->implicit_on_dfl)
			cgrp_dfl_implicit_ss_mask |= 1 << ss->id;
		else if (!ss->dfl_cftypes)
			cgrp_dfl_inhibit_ss_mask |= 1 << ss->id;
		if (ss->threaded)
			cgrp_dfl_threaded_ss_mask |= 1 << ss->id;
		cgroup_subsys_on_dfl_key[ssid] = true;

		// A table shared by both hierarchy types is registered once; going through the two
		// separate calls would add it twice.
		if (ss->dfl_cftypes == ss->legacy_cftypes) {
			WARN_ON(cgroup_add_cftypes(ss, ss->dfl_cftypes));
		} else {
			WARN_ON(cgroup_add_dfl_cftypes(ss, ss->dfl_cftypes));
			WARN_ON(cgroup_add_legacy_cftypes(ss, ss->legacy_cftypes));
		}
		if (ss->bind)
			ss->bind(init_css_set.subsys[ssid]);
		mutex_lock(&cgroup_mutex);
		css_populate_dir(init_css_set.subsys[ssid]);
		mutex_unlock(&cgroup_mutex);
	}

	mutex_lock(&cgroup_mutex);
	spin_lock_irq(&css_set_lock);
	// cgroup_init_subsys has filled the subsys array since the set was first hashed, so the set is
	// taken out and added again to land under its new key.
	css_set_hash_del(&init_css_set);
	css_set_hash_add(&init_css_set);
	spin_unlock_irq(&css_set_lock);
	mutex_unlock(&cgroup_mutex);

	WARN_ON(sysfs_create_mount_point(fs_kobj, "cgroup"));
	WARN_ON(register_filesystem(&cgroup_fs_type));
	WARN_ON(register_filesystem(&cgroup2_fs_type));
	WARN_ON(!proc_create_single("cgroups", 0, nullptr, proc_cgroupstats_show));
	return 0;
}

} // extern "C"

static int __init cgroup_wq_init(void)
{
	cgroup_offline_wq = alloc_workqueue("cgroup_offline", 0, 1);
	BUG_ON(!cgroup_offline_wq);
	cgroup_release_wq = alloc_workqueue("cgroup_release", 0, 1);
	BUG_ON(!cgroup_release_wq);
	cgroup_free_wq = alloc_workqueue("cgroup_free", 0, 1);
	BUG_ON(!cgroup_free_wq);
	return 0;
}
core_initcall(cgroup_wq_init);

/* --- /sys/kernel/cgroup --- */

static ssize_t show_delegatable_files(struct cftype *files, char *buf, ssize_t size, const char *prefix)
{
	ssize_t ret = 0;

	for (struct cftype *cft = files; cft && cft->name[0] != '\0'; cft++) {
		if (!(cft->flags & CFTYPE_NS_DELEGATABLE))
			continue;
		// With prefix "memory" and name "max" the two calls build "memory.max" and a newline, the
		// second starting on the first one's terminating zero.
		if (prefix)
			ret += snprintf(buf + ret, size - ret, "%s.", prefix);
		ret += snprintf(buf + ret, size - ret, "%s\n", cft->name);
		// snprintf returns the length it wanted to write, so a total at or above size means the
		// text was cut.
		if (WARN_ON(ret >= size))
			break;
	}
	return ret;
}

static ssize_t delegate_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct cgroup_subsys *ss;
	int ssid;
	ssize_t ret = 0;

	ret = show_delegatable_files(cgroup_base_files, buf + ret, PAGE_SIZE - ret, nullptr);
	if (cgroup_psi_enabled())
		ret += show_delegatable_files(cgroup_psi_files, buf + ret, PAGE_SIZE - ret, nullptr);
	for_each_subsys(ss, ssid)
		ret += show_delegatable_files(ss->dfl_cftypes, buf + ret, PAGE_SIZE - ret, cgroup_subsys_name[ssid]);
	return ret;
}
static struct kobj_attribute cgroup_delegate_attr = __ATTR_RO(delegate);

static ssize_t features_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return snprintf(buf, PAGE_SIZE,
			"nsdelegate\n"
			"favordynmods\n"
			"memory_localevents\n"
			"memory_recursiveprot\n"
			"memory_hugetlb_accounting\n"
			"pids_localevents\n");
}
static struct kobj_attribute cgroup_features_attr = __ATTR_RO(features);

static struct attribute *cgroup_sysfs_attrs[] = {
	&cgroup_delegate_attr.attr,
	&cgroup_features_attr.attr,
	nullptr,
};

static const struct attribute_group cgroup_sysfs_attr_group = {
	.name = "cgroup",
	.attrs = cgroup_sysfs_attrs,
};

static int __init cgroup_sysfs_init(void) { return sysfs_create_group(kernel_kobj, &cgroup_sysfs_attr_group); }
subsys_initcall(cgroup_sysfs_init);

/* --- Command line --- */

static int __init cgroup_disable(char *str)
{
	struct cgroup_subsys *ss;
	char *token;
	int i;

	// For "memory,,pressure" strsep yields "memory", an empty token that is skipped, and
	// "pressure".
	while ((token = strsep(&str, ",")) != nullptr) {
		if (!*token)
			continue;
		for_each_subsys(ss, i) {
			if (strcmp(token, ss->name) && strcmp(token, ss->legacy_name))
				continue;
			cgroup_subsys_enabled_key[i] = false;
			pr_info("cgroup: Disabling %s control group subsystem\n", ss->name);
		}
		if (!strcmp(token, "pressure")) {
			cgroup_feature_disable_mask |= 1;
			pr_info("cgroup: Disabling %s control group feature\n", "pressure");
		}
	}
	return 1;
}
__setup("cgroup_disable=", cgroup_disable);

// Returns 1, meaning handled, when the value parses as a boolean, and 0 when it does not.
static int __init cgroup_favordynmods_setup(char *str) { return kstrtobool(str, &have_favordynmods) == 0; }
__setup("cgroup_favordynmods=", cgroup_favordynmods_setup);

/* The debug controller attaches here; this build has none. */
extern "C" void enable_debug_cgroup(void) {}

static int __init enable_cgroup_debug(char *str)
{
	cgroup_debug = true;
	enable_debug_cgroup();
	return 1;
}
__setup("cgroup_debug", enable_cgroup_debug);
