// The interleave weights of weighted interleaving, one byte per node, and
// their files in /sys/kernel/mm/mempolicy/weighted_interleave. Writers
// publish a fresh copy of the table under iw_table_lock; allocators read
// it under RCU and never wait for a writer.
#include <korvu/err.h>
#include <korvu/init.h>
#include <korvu/kobject.h>
#include <korvu/kstrtox.h>
#include <korvu/mempolicy.h>
#include <korvu/mm.h>
#include <korvu/mutex.h>
#include <korvu/nodemask.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

#include "internal.h"

// Keeps one weight byte per node id and offers each possible node's weight as a sysfs file. At
// late init two nested kobjects are built, the outer one holding the weighted_interleave group,
// and each file carries its node id so that the shared show and store handlers know which byte is
// meant. A write replaces the whole table, never a byte in place. Teardown runs through the
// kobjects' release callbacks: the group's frees the per-node attributes, the outer one's frees
// the array that lists them, so the group has to go first.
u8 *iw_table;
static DEFINE_MUTEX(iw_table_lock);

// The handlers get only the embedded kobj_attr; container_of leads from it back to nid.
struct iw_node_attr {
	struct kobj_attribute kobj_attr;
	int nid;
};

// Indexed by node id, nr_node_ids slots; a slot stays NULL for an id without a file.
static struct iw_node_attr **node_attrs;

static ssize_t node_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct iw_node_attr *node_attr = container_of(attr, struct iw_node_attr, kobj_attr);

	return sysfs_emit(buf, "%u\n", get_il_weight(node_attr->nid));
}

static ssize_t node_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	struct iw_node_attr *node_attr = container_of(attr, struct iw_node_attr, kobj_attr);
	u8 *new_table, *old;
	u8 weight = 0;

	/* Nothing written means weight 0: the node falls back to the default. */
	if (count != 0 && *buf != '\0' && *buf != '\n' && kstrtou8(buf, 0, &weight))
		return -EINVAL;
	// Zeroed, so when no table exists yet the other nodes start at 0. With an old table of {2, 3},
	// writing 5 to node0 publishes {5, 3}.
	new_table = (u8 *)kzalloc(nr_node_ids, GFP_KERNEL);
	if (!new_table)
		return -ENOMEM;
	{
		// The lock spans copy and publish; otherwise two writers could copy the same table and one
		// would lose the other's weight.
		Guard<struct mutex> guard(&iw_table_lock);

		old = rcu_dereference_protected(iw_table, lockdep_is_held(&iw_table_lock));
		if (old)
			memcpy(new_table, old, nr_node_ids);
		new_table[node_attr->nid] = weight;
		rcu_assign_pointer(iw_table, new_table);
	}
	// Readers may still hold the old table, so it is freed only after a grace period. It is
	// already unpublished, so no later writer can pick it up and the lock is not needed here.
	synchronize_rcu();
	kfree(old);
	return (ssize_t)count;
}

static struct kobject *mempolicy_kobj;

static void sysfs_wi_node_release(struct iw_node_attr *node_attr, struct kobject *parent)
{
	if (!node_attr)
		return;
	// The file goes before the name and attribute it refers to.
	sysfs_remove_file(parent, &node_attr->kobj_attr.attr);
	kfree(node_attr->kobj_attr.attr.name);
	kfree(node_attr);
}

static void sysfs_wi_release(struct kobject *wi_kobj)
{
	int i;

	for (i = 0; i < (int)nr_node_ids; i++) {
		sysfs_wi_node_release(node_attrs[i], wi_kobj);
		node_attrs[i] = nullptr;
	}
	kfree(wi_kobj);
}

static const struct kobj_type wi_ktype = {
	.release = sysfs_wi_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

static int add_weight_node(int nid, struct kobject *wi_kobj)
{
	struct iw_node_attr *node_attr = (struct iw_node_attr *)kzalloc(sizeof(*node_attr), GFP_KERNEL);
	char *name;

	if (!node_attr)
		return -ENOMEM;
	name = kasprintf(GFP_KERNEL, "node%d", nid);
	if (!name) {
		kfree(node_attr);
		return -ENOMEM;
	}
	node_attr->kobj_attr.attr.name = name;
	node_attr->kobj_attr.attr.mode = 0644;
	node_attr->kobj_attr.show = node_show;
	node_attr->kobj_attr.store = node_store;
	node_attr->nid = nid;
	if (sysfs_create_file(wi_kobj, &node_attr->kobj_attr.attr)) {
		kfree(node_attr->kobj_attr.attr.name);
		kfree(node_attr);
		pr_err("mempolicy: failed to add attribute to weighted_interleave\n");
		return -ENOMEM;
	}
	// Recorded only once the file exists, so the release callback never meets an attribute already
	// freed on the error path above.
	node_attrs[nid] = node_attr;
	return 0;
}

static int add_weighted_interleave_group(struct kobject *root_kobj)
{
	struct kobject *wi_kobj = (struct kobject *)kzalloc(sizeof(*wi_kobj), GFP_KERNEL);
	int nid, err;

	if (!wi_kobj)
		return -ENOMEM;
	err = kobject_init_and_add(wi_kobj, &wi_ktype, root_kobj, "weighted_interleave");
	if (err) {
		// Once initialised, the kobject is freed through its reference count; the release callback
		// copes with the still empty slots.
		kobject_put(wi_kobj);
		return err;
	}
	for_each_node_state(nid, N_POSSIBLE) {
		err = add_weight_node(nid, wi_kobj);
		if (err) {
			pr_err("mempolicy: failed to add sysfs [node%d]\n", nid);
			break;
		}
	}
	if (err)
		kobject_put(wi_kobj);
	return 0;
}

static void mempolicy_kobj_release(struct kobject *kobj)
{
	// A child kobject holds a reference on its parent, so the group's release has finished with
	// this array by now.
	kfree(node_attrs);
	kfree(kobj);
}

static const struct kobj_type mempolicy_ktype = {
	.release = mempolicy_kobj_release,
};

int mempolicy_sysfs_init(void)
{
	int err;

	mempolicy_kobj = (struct kobject *)kzalloc(sizeof(*mempolicy_kobj), GFP_KERNEL);
	if (!mempolicy_kobj) {
		pr_err("mempolicy: failed to add mempolicy kobject to the system\n");
		return -ENOMEM;
	}
	node_attrs = (struct iw_node_attr **)kcalloc(nr_node_ids, sizeof(*node_attrs), GFP_KERNEL);
	if (!node_attrs) {
		// Not yet initialised as a kobject, so a plain kfree is right; after kobject_init_and_add,
		// kobject_put frees both it and node_attrs.
		kfree(mempolicy_kobj);
		pr_err("mempolicy: failed to add mempolicy kobject to the system\n");
		return -ENOMEM;
	}
	err = kobject_init_and_add(mempolicy_kobj, &mempolicy_ktype, mm_kobj, "mempolicy");
	if (err) {
		pr_err("mempolicy: failed to add mempolicy kobject to the system\n");
		kobject_put(mempolicy_kobj);
		return err;
	}
	err = add_weighted_interleave_group(mempolicy_kobj);
	if (err) {
		pr_err("mempolicy: mempolicy sysfs structure failed to initialize\n");
		kobject_put(mempolicy_kobj);
		return err;
	}
	return 0;
}
late_initcall(mempolicy_sysfs_init);
