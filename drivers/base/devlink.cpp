// Device links and the firmware-node links they are inferred from.
//
// A device link says that a consumer device depends on a supplier device.
// Managed links carry a state that follows both ends' drivers: a consumer
// does not probe before its suppliers are bound, a supplier unbinds its
// consumers first, and a supplier's sync-state callback waits for all its
// consumers. Each link is also a device of the class "devlink".
//
// Locking: device_links_lock (a mutex) is the writers' lock: every change
// of a link's lists, flags or state happens under it. Readers that cannot
// sleep on it walk the lists under device_links_srcu; links are unlinked
// with RCU list operations and freed from device_link_wq only after a
// grace period. fwnode_link_lock guards the firmware-node link lists and is
// taken before, never inside, device_links_lock.
//
// Until runtime power management: the link flags that ask for it are kept
// and shown, and the points where it would resume or release a supplier do
// nothing.
#include "base.h"

#include <korvu/bug.h>
#include <korvu/device.h>
#include <korvu/device/links.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fwnode.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/property.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>
#include <korvu/srcu.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>
#include <korvu/workqueue.h>

// Flags that need a link whose state is tracked; device_link_add refuses them together with
// DLF_STATELESS. DLF_MANAGED is left out because callers may not pass it: device_link_add sets it
// itself.
#define DL_MANAGED_LINK_FLAGS                                                           \
	(DLF_AUTOREMOVE_CONSUMER | DLF_AUTOREMOVE_SUPPLIER | DLF_AUTOPROBE_CONSUMER |    \
	 DLF_SYNC_STATE_ONLY | DLF_INFERRED | DLF_CYCLE)
#define DL_ADD_VALID_FLAGS \
	(DL_MANAGED_LINK_FLAGS | DLF_STATELESS | DLF_PM_RUNTIME | DLF_RPM_ACTIVE)
// Bookkeeping bits that say where a link came from, not what it demands. They are masked off
// before a link is judged to be sync-state-only.
#define DL_MARKER_FLAGS (DLF_INFERRED | DLF_CYCLE | DLF_MANAGED)
// Inferred links of this kind never block a probe; they only hold back the supplier's sync state.
#define FW_DEVLINK_FLAGS_PERMISSIVE (DLF_INFERRED | DLF_SYNC_STATE_ONLY)
#define FW_DEVLINK_FLAGS_ON (DLF_INFERRED | DLF_AUTOPROBE_CONSUMER)
#define FW_DEVLINK_FLAGS_RPM (FW_DEVLINK_FLAGS_ON | DLF_PM_RUNTIME)

static_assert(DL_MANAGED_LINK_FLAGS == 0x3b2);
// Pins the flag values: 0x3bf without the managed 0x3b2 leaves 0x00d, the bits of DLF_STATELESS,
// DLF_PM_RUNTIME and DLF_RPM_ACTIVE. Renumbering a flag stops the build here.
static_assert(DL_ADD_VALID_FLAGS == 0x3bf);
static_assert(DL_MARKER_FLAGS == 0x340);

static DEFINE_MUTEX(device_links_lock);
DEFINE_STATIC_SRCU(device_links_srcu);

/* Sync-state callbacks are paused from start-up until the late start-up
 * resume; suppliers that became ready meanwhile wait on deferred_sync.
 * Both under device_links_lock. */
static unsigned int defer_sync_state_count = 1;
// Threaded through links.defer_sync, the same node that the local sync lists use, so a device can
// be on one such list at a time.
static LIST_HEAD(deferred_sync);

static DEFINE_MUTEX(fwnode_link_lock);
// Flags given to a device link inferred for a consumer's own node when no cycle is involved. Zero
// switches the inference off, and equality with the permissive set means that missing suppliers do
// not block.
static u32 fw_devlink_flags = FW_DEVLINK_FLAGS_RPM;
static bool fw_devlink_strict;
static int fw_devlink_sync_state; /* 0 strict, 1 timeout */
// Set by fw_devlink_drivers_done and not cleared again. From then on a newly added device that no
// driver matches has its consumer links relaxed.
static bool fw_devlink_drv_reg_done;
// True only inside wait_for_init_devices_probe, where matched devices may probe although inferred
// suppliers are missing.
static bool fw_devlink_best_effort;

#define FW_DEVLINK_SYNC_STATE_STRICT 0
#define FW_DEVLINK_SYNC_STATE_TIMEOUT 1

static void device_links_write_lock(void) { mutex_lock(&device_links_lock); }
static void device_links_write_unlock(void) { mutex_unlock(&device_links_lock); }

static bool device_link_flag_is_sync_state_only(u32 flags)
{
	// The markers are stripped before an exact comparison. DLF_MANAGED | DLF_INFERRED |
	// DLF_SYNC_STATE_ONLY passes, but with DLF_PM_RUNTIME added it fails, because that bit
	// survives the mask.
	return (flags & ~DL_MARKER_FLAGS) == DLF_SYNC_STATE_ONLY;
}

// True when at least one of the given flags is set, not when all of them are.
static bool device_link_test(const struct device_link *link, u32 flags)
{
	return !!(link->flags & flags);
}

static bool fw_devlink_is_permissive(void)
{
	return fw_devlink_flags == FW_DEVLINK_FLAGS_PERMISSIVE;
}

static bool fw_devlink_enabled(void) { return fw_devlink_flags != 0; }

static bool dev_is_best_effort(struct device *dev)
{
	return (fw_devlink_best_effort && dev->can_match) ||
	       (dev->fwnode && test_bit(FWNODE_F_BEST_EFFORT, &dev->fwnode->flags));
}

/* The bus name, else the class name, else nothing: link device names. */
static const char *dev_bus_or_class_name(const struct device *dev)
{
	if (dev->bus)
		return dev->bus->name;
	return dev->class_ ? dev->class_->name : "";
}

/* ------------------------------------------------------------------ */
/* The "devlink" class */

#define to_devlink(dev) container_of((dev), struct device_link, link_dev)

// Reads the state without device_links_lock, so the text is a snapshot that may be out of date by
// the time it is read.
static ssize_t status_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	const char *output;

	switch (to_devlink(dev)->status) {
	case DL_STATE_NONE:
		output = "not tracked";
		break;
	case DL_STATE_DORMANT:
		output = "dormant";
		break;
	case DL_STATE_AVAILABLE:
		output = "available";
		break;
	case DL_STATE_CONSUMER_PROBE:
		output = "consumer probing";
		break;
	case DL_STATE_ACTIVE:
		output = "active";
		break;
	case DL_STATE_SUPPLIER_UNBIND:
		output = "supplier unbinding";
		break;
	default:
		output = "unknown";
		break;
	}
	return sysfs_emit(buf, "%s\n", output);
}
static DEVICE_ATTR_RO(status);

static ssize_t auto_remove_on_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct device_link *link = to_devlink(dev);
	const char *output;

	// device_link_add drops the consumer flag when both are requested, so the supplier flag is the
	// one that decides.
	if (device_link_test(link, DLF_AUTOREMOVE_SUPPLIER))
		output = "supplier unbind";
	else if (device_link_test(link, DLF_AUTOREMOVE_CONSUMER))
		output = "consumer unbind";
	else
		output = "never";
	return sysfs_emit(buf, "%s\n", output);
}
static DEVICE_ATTR_RO(auto_remove_on);

static ssize_t runtime_pm_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", device_link_test(to_devlink(dev), DLF_PM_RUNTIME));
}
static DEVICE_ATTR_RO(runtime_pm);

static ssize_t sync_state_only_show(struct device *dev, struct device_attribute *attr,
				    char *buf)
{
	return sysfs_emit(buf, "%d\n", device_link_test(to_devlink(dev), DLF_SYNC_STATE_ONLY));
}
static DEVICE_ATTR_RO(sync_state_only);

static struct attribute *devlink_attrs[] = {
	&dev_attr_status.attr,
	&dev_attr_auto_remove_on.attr,
	&dev_attr_runtime_pm.attr,
	&dev_attr_sync_state_only.attr,
	nullptr,
};
static const struct attribute_group devlink_group = {.attrs = devlink_attrs};
static const struct attribute_group *devlink_groups[] = {&devlink_group, nullptr};

// The last step of a link's life. It waits out the readers, then drops the two device references
// taken in device_link_add. The link is freed last because the pointers to both devices are stored
// in it.
static void device_link_release_fn(struct work_struct *work)
{
	struct device_link *link = container_of(work, struct device_link, rm_work);

	/* Readers under the SRCU lock may still hold the link. */
	synchronize_srcu(&device_links_srcu);
	put_device(link->consumer);
	put_device(link->supplier);
	kfree(link);
}

// Runs when the last reference to the link's device goes. While no workqueue exists the release
// happens inline, and the caller then sleeps through the grace period.
static void devlink_dev_release(struct device *dev)
{
	struct device_link *link = to_devlink(dev);

	INIT_WORK(&link->rm_work, device_link_release_fn);
	/* The grace period may not be waited for in the caller's context. */
	if (device_link_wq)
		queue_work(device_link_wq, &link->rm_work);
	else
		device_link_release_fn(&link->rm_work);
}

static const struct class_ devlink_class = {
	.name = "devlink",
	.dev_groups = devlink_groups,
	.dev_release = devlink_dev_release,
};

// fmt must take exactly two strings, the bus or class name and the device name. The caller frees
// the result, which is null when memory runs out.
static char *devlink_link_name(const char *fmt, const struct device *dev)
{
	return kasprintf(GFP_KERNEL, fmt, dev_bus_or_class_name(dev), dev_name(dev));
}

// Creates four symlinks: two in the link's directory to its ends, and one in each end's directory
// back to the link, named after the other end, such as "supplier:platform:uart0" in the consumer.
// A failure removes those already made, in reverse order; the names are freed on success and
// failure alike.
static int devlink_add_symlinks(struct device *dev)
{
	struct device_link *link = to_devlink(dev);
	struct device *sup = link->supplier, *con = link->consumer;
	char *sup_name = devlink_link_name("supplier:%s:%s", sup);
	char *con_name = devlink_link_name("consumer:%s:%s", con);
	int ret = -ENOMEM;

	if (!sup_name || !con_name)
		goto out;
	ret = sysfs_create_link(&link->link_dev.kobj, &sup->kobj, "supplier");
	if (ret)
		goto out;
	ret = sysfs_create_link(&link->link_dev.kobj, &con->kobj, "consumer");
	if (ret)
		goto err_con;
	ret = sysfs_create_link(&sup->kobj, &link->link_dev.kobj, con_name);
	if (ret)
		goto err_con_dev;
	ret = sysfs_create_link(&con->kobj, &link->link_dev.kobj, sup_name);
	if (ret)
		goto err_sup_dev;
	goto out;

err_sup_dev:
	sysfs_remove_link(&sup->kobj, con_name);
err_con_dev:
	sysfs_remove_link(&link->link_dev.kobj, "consumer");
err_con:
	sysfs_remove_link(&link->link_dev.kobj, "supplier");
out:
	kfree(sup_name);
	kfree(con_name);
	return ret;
}

static void devlink_remove_symlinks(struct device *dev)
{
	struct device_link *link = to_devlink(dev);
	struct device *sup = link->supplier, *con = link->consumer;
	char *sup_name = devlink_link_name("supplier:%s:%s", sup);
	char *con_name = devlink_link_name("consumer:%s:%s", con);

	sysfs_remove_link(&link->link_dev.kobj, "consumer");
	sysfs_remove_link(&link->link_dev.kobj, "supplier");
	// The link's own directory still exists here, but either end may have been unregistered
	// already, so its back link is removed only while it is registered.
	if (con_name && device_is_registered(sup))
		sysfs_remove_link(&sup->kobj, con_name);
	if (sup_name && device_is_registered(con))
		sysfs_remove_link(&con->kobj, sup_name);
	kfree(sup_name);
	kfree(con_name);
}

static struct class_interface devlink_class_intf = {
	.class_ = &devlink_class,
	.add_dev = devlink_add_symlinks,
	.remove_dev = devlink_remove_symlinks,
};

// The class must exist before the interface can attach to it, and it is unregistered again if the
// interface fails. The interface is what gives link devices their symlinks as they come and go.
static int __init devlink_class_init(void)
{
	int ret = class_register(&devlink_class);

	if (ret)
		return ret;
	ret = class_interface_register(&devlink_class_intf);
	if (ret)
		class_unregister(&devlink_class);
	return ret;
}
postcore_initcall(devlink_class_init);

/* ------------------------------------------------------------------ */
/* Creating and deleting links */

static int device_is_dependent(struct device *dev, void *target);

static int device_is_dependent_cb(struct device *dev, void *target)
{
	return device_is_dependent(dev, target);
}

/* Whether target already depends on dev, so that a link making dev depend
 * on target would close a loop. Caller holds the write lock. */
static int device_is_dependent(struct device *dev, void *target)
{
	struct device_link *link;

	// A device counts as depending on itself, and this is also where a recursion through children
	// stops when it reaches target.
	if (dev == target)
		return 1;
	// A child depends on its ancestors without any link, so dev being above target is enough.
	for (struct device *p = ((struct device *)target)->parent; p; p = p->parent)
		if (p == dev)
			return 1;
	if (dev->p && device_for_each_child(dev, target, device_is_dependent_cb))
		return 1;
	// Follows consumers recursively. If B already consumes A, a request to make A consume B calls
	// this with dev A and target B, finds B among A's consumers and returns 1. Sync-state-only
	// links are skipped because they impose no probe order and may form loops.
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (device_link_flag_is_sync_state_only(link->flags))
			continue;
		if (link->consumer == target || device_is_dependent(link->consumer, target))
			return 1;
	}
	return 0;
}

// Gives a new or newly managed link the state it would have reached had it existed all along. The
// binding hooks warn about unexpected states, so a wrong start would show up at the next bind or
// unbind.
static void device_link_init_status(struct device_link *link, struct device *consumer,
				    struct device *supplier)
{
	enum device_link_state state;

	switch (supplier->links.status) {
	case DL_DEV_PROBING:
		// Both ends can be probing when a consumer's probe adds the link while its supplier's
		// probe is still running. The supplier's later bind leaves such a link alone.
		state = consumer->links.status == DL_DEV_PROBING ? DL_STATE_CONSUMER_PROBE
								 : DL_STATE_DORMANT;
		break;
	case DL_DEV_DRIVER_BOUND:
		switch (consumer->links.status) {
		case DL_DEV_PROBING:
			state = DL_STATE_CONSUMER_PROBE;
			break;
		case DL_DEV_DRIVER_BOUND:
			state = DL_STATE_ACTIVE;
			break;
		default:
			// The supplier is ready and the consumer has not begun: the state that
			// device_links_check_suppliers demands of an ordinary link.
			state = DL_STATE_AVAILABLE;
			break;
		}
		break;
	case DL_DEV_UNBINDING:
		state = DL_STATE_SUPPLIER_UNBIND;
		break;
	default:
		state = DL_STATE_DORMANT;
		break;
	}
	WRITE_ONCE(link->status, state);
}

static int device_reorder_to_tail(struct device *dev, void *not_used);

static int device_reorder_to_tail_cb(struct device *dev, void *data)
{
	return device_reorder_to_tail(dev, data);
}

/* Moves dev and everything depending on it to the ends of the device
 * lists, so that shutdown and suspend reach consumers first. Caller holds
 * the write (or read) lock and the power-management list lock. */
static int device_reorder_to_tail(struct device *dev, void *not_used)
{
	struct device_link *link;

	// dev moves before its children and consumers, so each of them lands behind it. With A
	// supplying B, the moves are A, then B, which leaves B last.
	if (device_is_registered(dev))
		devices_kset_move_last(dev);
	device_pm_move_last(dev);
	if (dev->p)
		device_for_each_child(dev, nullptr, device_reorder_to_tail_cb);
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (device_link_flag_is_sync_state_only(link->flags))
			continue;
		device_reorder_to_tail(link->consumer, nullptr);
	}
	return 0;
}

// Release function of the link's reference count, also called directly where the count no longer
// matters. Unlinking with the RCU variants lets a reader standing on the entry walk on, and
// unregistering the device leads to devlink_dev_release. Caller holds the write lock.
static void __device_link_del(struct kref *kref)
{
	struct device_link *link = container_of(kref, struct device_link, kref);

	dev_dbg(link->consumer, "Dropping the link to %s\n", dev_name(link->supplier));
	list_del_rcu(&link->s_node);
	list_del_rcu(&link->c_node);
	device_unregister(&link->link_dev);
}

// Stateless links are counted, so each put undoes one add. A link without that flag belongs to the
// core and may be dropped here only once its consumer is no longer registered; otherwise this
// warns and keeps it.
static void device_link_put_kref(struct device_link *link)
{
	if (device_link_test(link, DLF_STATELESS))
		kref_put(&link->kref, __device_link_del);
	else if (!device_is_registered(link->consumer))
		__device_link_del(&link->kref);
	else
		WARN(1, "Unable to drop a managed device link reference\n");
}

// Gives up the one reference that the managed role holds. If stateless users remain, the link
// survives untracked; if not, it is unlinked here, so callers must not touch it afterwards and
// need a safe list walk.
static void device_link_drop_managed(struct device_link *link)
{
	link->flags &= ~DLF_MANAGED;
	WRITE_ONCE(link->status, DL_STATE_NONE);
	kref_put(&link->kref, __device_link_del);
}

extern "C" {

// Returns the link between the pair, creating it or merging the request into the existing one, or
// null when the request is refused or memory runs out. A pair has one link at most, so several
// callers may get the same pointer.
struct device_link *device_link_add(struct device *consumer, struct device *supplier, u32 flags)
{
	struct device_link *link;

	// Stateless links exclude the managed flags because nobody would act on them. Autoprobe
	// excludes both autoremove flags: a link that vanishes at unbind could not trigger a later
	// probe.
	if (!consumer || !supplier || consumer == supplier || flags & ~DL_ADD_VALID_FLAGS ||
	    (flags & DLF_STATELESS && flags & DL_MANAGED_LINK_FLAGS) ||
	    (flags & DLF_AUTOPROBE_CONSUMER &&
	     flags & (DLF_AUTOREMOVE_CONSUMER | DLF_AUTOREMOVE_SUPPLIER)))
		return nullptr;

	if (!(flags & DLF_STATELESS))
		flags |= DLF_MANAGED;
	// Sync-state-only cannot be combined with flags that ask for more. DLF_SYNC_STATE_ONLY |
	// DLF_AUTOREMOVE_CONSUMER, for example, is refused here.
	if (flags & DLF_SYNC_STATE_ONLY && !device_link_flag_is_sync_state_only(flags))
		return nullptr;

	device_links_write_lock();
	// Taken inside the links lock because reordering also moves entries on the power-management
	// list. Both stay held until the out label.
	device_pm_lock();

	/* A supplier not fully registered cannot be depended on yet; a
	 * consumer the supplier depends on would close a loop. */
	if (!device_is_registered(supplier) ||
	    (!(flags & DLF_SYNC_STATE_ONLY) && device_is_dependent(consumer, supplier))) {
		link = nullptr;
		goto out;
	}

	/* Only what has not probed yet can wait for a sync state. */
	if (flags & DLF_SYNC_STATE_ONLY && consumer->links.status != DL_DEV_NO_DRIVER &&
	    consumer->links.status != DL_DEV_PROBING) {
		link = nullptr;
		goto out;
	}

	// If both are requested, the longer lifetime wins: the link stays until the supplier unbinds.
	if (flags & DLF_AUTOREMOVE_SUPPLIER)
		flags &= ~DLF_AUTOREMOVE_CONSUMER;

	// The pair may be linked already. The request is then merged into that link, which can
	// strengthen it but not weaken it.
	list_for_each_entry(link, &supplier->links.consumers, s_node) {
		if (link->consumer != consumer)
			continue;

		// Someone now asks for the link explicitly, so it stops counting as a guess. Relaxing and
		// best-effort probing pass over links without this flag.
		if (link->flags & DLF_INFERRED && !(flags & DLF_INFERRED))
			link->flags &= ~DLF_INFERRED;

		if (flags & DLF_PM_RUNTIME) {
			if (!(link->flags & DLF_PM_RUNTIME))
				link->flags |= DLF_PM_RUNTIME;
			if (flags & DLF_RPM_ACTIVE)
				refcount_inc(&link->rpm_active);
		}

		if (flags & DLF_STATELESS) {
			// Each stateless request takes its own reference, to be returned by device_link_del or
			// device_link_remove.
			kref_get(&link->kref);
			if (link->flags & DLF_SYNC_STATE_ONLY && !(link->flags & DLF_STATELESS)) {
				// Until now the link imposed no order on the device lists, so the consumer still
				// has to be moved behind its supplier.
				link->flags |= DLF_STATELESS;
				goto reorder;
			}
			link->flags |= DLF_STATELESS;
			goto out;
		}

		// Lifetimes only grow: removal at consumer unbind may become removal at supplier unbind,
		// and a request without an autoremove flag clears both, which keeps the link across
		// unbinds.
		if (flags & DLF_AUTOREMOVE_SUPPLIER) {
			if (link->flags & DLF_AUTOREMOVE_CONSUMER) {
				link->flags &= ~DLF_AUTOREMOVE_CONSUMER;
				link->flags |= DLF_AUTOREMOVE_SUPPLIER;
			}
		} else if (!(flags & DLF_AUTOREMOVE_CONSUMER)) {
			link->flags &= ~(DLF_AUTOREMOVE_CONSUMER | DLF_AUTOREMOVE_SUPPLIER);
		}

		// A purely stateless link becomes tracked. The managed role takes one reference, once,
		// which device_link_drop_managed gives back, and the state is computed from what both
		// drivers are doing now.
		if (!(link->flags & DLF_MANAGED)) {
			kref_get(&link->kref);
			link->flags |= DLF_MANAGED;
			device_link_init_status(link, consumer, supplier);
		}
		// A full dependency replaces the weak one. From here the link blocks probing and takes
		// part in the ordering.
		if (link->flags & DLF_SYNC_STATE_ONLY && !(flags & DLF_SYNC_STATE_ONLY)) {
			link->flags &= ~DLF_SYNC_STATE_ONLY;
			goto reorder;
		}
		goto out;
	}

	link = (struct device_link *)kzalloc(sizeof(*link), GFP_KERNEL);
	if (!link)
		goto out;

	// The count starts at one; a request with both runtime flags adds one more.
	refcount_set(&link->rpm_active, 1);
	// The link pins both devices until device_link_release_fn, so a reader may follow either
	// pointer for as long as the link is visible to it.
	get_device(supplier);
	link->supplier = supplier;
	INIT_LIST_HEAD(&link->s_node);
	get_device(consumer);
	link->consumer = consumer;
	INIT_LIST_HEAD(&link->c_node);
	link->flags = flags;
	kref_init(&link->kref);

	link->link_dev.class_ = &devlink_class;
	// The supplier comes first, as in "platform:clk--platform:uart", so the two directions between
	// a pair get different names.
	dev_set_name(&link->link_dev, "%s:%s--%s:%s", dev_bus_or_class_name(supplier),
		     dev_name(supplier), dev_bus_or_class_name(consumer), dev_name(consumer));
	if (device_register(&link->link_dev)) {
		/* The release frees the link and its device references. */
		put_device(&link->link_dev);
		link = nullptr;
		goto out;
	}

	if (flags & DLF_PM_RUNTIME && flags & DLF_RPM_ACTIVE)
		refcount_inc(&link->rpm_active);

	if (flags & DLF_STATELESS)
		link->status = DL_STATE_NONE;
	else
		device_link_init_status(link, consumer, supplier);

	// Joined to the lists last: readers may find the link at once, so its flags and state must be
	// set by now. It also has to follow the registration, whose failure path frees the link
	// without unlinking it.
	list_add_tail_rcu(&link->s_node, &supplier->links.consumers);
	list_add_tail_rcu(&link->c_node, &consumer->links.suppliers);

	// Such links may take part in cycles, for which no valid order exists, so the device lists
	// stay as they are.
	if (flags & DLF_SYNC_STATE_ONLY) {
		dev_dbg(consumer, "Linked as a sync state only consumer to %s\n",
			dev_name(supplier));
		goto out;
	}

reorder:
	device_reorder_to_tail(consumer, nullptr);
	dev_dbg(consumer, "Linked as a consumer to %s\n", dev_name(supplier));

out:
	device_pm_unlock();
	device_links_write_unlock();
	return link;
}

void device_link_del(struct device_link *link)
{
	device_links_write_lock();
	device_link_put_kref(link);
	device_links_write_unlock();
}

// consumer is compared as an address and not dereferenced. The first link to it is put once, and
// nothing happens when there is none.
void device_link_remove(void *consumer, struct device *supplier)
{
	struct device_link *link;

	if (WARN_ON(consumer == supplier))
		return;
	device_links_write_lock();
	list_for_each_entry(link, &supplier->links.consumers, s_node) {
		if (link->consumer == consumer) {
			device_link_put_kref(link);
			break;
		}
	}
	device_links_write_unlock();
}

int device_links_read_lock(void) { return srcu_read_lock(&device_links_srcu); }

// idx must be the value that device_links_read_lock returned, since it names the SRCU counter to
// release; only 0 and 1 are valid.
void device_links_read_unlock(int idx)
{
	WARN_ON(idx != 0 && idx != 1);
	srcu_read_unlock(&device_links_srcu, idx);
}

int device_links_read_lock_held(void) { return 1; }

// Returns once the link releases queued so far have run, and so have dropped their references to
// both ends.
void device_link_wait_removal(void)
{
	if (device_link_wq)
		flush_workqueue(device_link_wq);
}

void device_pm_move_to_tail(struct device *dev)
{
	// The walk over consumers only reads the links, so the read side is enough, and the device
	// order itself is guarded by the power-management lock.
	int idx = device_links_read_lock();

	device_pm_lock();
	device_reorder_to_tail(dev, nullptr);
	device_pm_unlock();
	device_links_read_unlock(idx);
}

/* Device deletion: every remaining link of dev goes. */
void device_links_purge(struct device *dev)
{
	struct device_link *link, *ln;

	/* Link devices have no links of their own. */
	if (dev->class_ == &devlink_class)
		return;

	device_links_write_lock();
	// Deletion unlinks the entry, so the list shrinks until it is empty. Reference counts are
	// ignored on purpose: no link may outlive the registration of one of its ends.
	while (!list_empty(&dev->links.suppliers)) {
		link = list_last_entry(&dev->links.suppliers, struct device_link, c_node);
		// An active link would mean that dev still has a driver, which should have been unbound
		// before deletion.
		WARN_ON(link->status == DL_STATE_ACTIVE);
		__device_link_del(&link->kref);
	}
	list_for_each_entry_safe(link, ln, &dev->links.consumers, s_node) {
		// By now the consumers should have been unbound along with dev, leaving their links
		// dormant, or untracked if stateless.
		WARN_ON(link->status != DL_STATE_DORMANT && link->status != DL_STATE_NONE);
		__device_link_del(&link->kref);
	}
	device_links_write_unlock();
}

} // extern "C"

/* ------------------------------------------------------------------ */
/* Sync state */

static bool dev_has_sync_state(struct device *dev)
{
	return dev->driver && (dev->driver->sync_state || (dev->bus && dev->bus->sync_state));
}

/* Queues dev's sync state on list when all its consumers are active.
 * Caller holds the write lock. */
static void __device_links_queue_sync_state(struct device *dev, struct list_head *list)
{
	struct device_link *link;

	if (!dev_has_sync_state(dev) || dev->state_synced)
		return;
	// One managed consumer that is not active is enough to wait. With no managed consumers at all,
	// the device qualifies at once.
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (!device_link_test(link, DLF_MANAGED))
			continue;
		if (link->status != DL_STATE_ACTIVE)
			return;
	}
	/* Marked now so that it is queued once at most. */
	dev->state_synced = true;
	if (WARN_ON(!list_empty(&dev->links.defer_sync)))
		return;
	// Keeps the device alive until device_links_flush_sync_list has run its callback outside the
	// write lock.
	get_device(dev);
	list_add_tail(&dev->links.defer_sync, list);
}

// Takes no reference, unlike the queueing above. device_links_driver_cleanup removes the entry
// when the driver goes, and the resume takes it off before deciding about it.
static void __device_links_supplier_defer_sync(struct device *sup)
{
	if (list_empty(&sup->links.defer_sync) && dev_has_sync_state(sup))
		list_add_tail(&sup->links.defer_sync, &deferred_sync);
}

// Runs after the write lock is released, so a callback may itself add or remove links.
// dont_lock_dev is the device whose lock the caller already holds, and locking it again would
// deadlock. A bus callback takes precedence over the driver's.
static void device_links_flush_sync_list(struct list_head *list, struct device *dont_lock_dev)
{
	struct device *dev, *tmp;

	list_for_each_entry_safe(dev, tmp, list, links.defer_sync) {
		list_del_init(&dev->links.defer_sync);
		if (dev != dont_lock_dev)
			device_lock(dev);
		if (dev->bus && dev->bus->sync_state)
			dev->bus->sync_state(dev);
		else if (dev->driver && dev->driver->sync_state)
			dev->driver->sync_state(dev);
		if (dev != dont_lock_dev)
			device_unlock(dev);
		put_device(dev);
	}
}

extern "C" {

// Pauses nest: each needs its own resume, and suppliers are deferred while the count is above
// zero.
void device_links_supplier_sync_state_pause(void)
{
	device_links_write_lock();
	defer_sync_state_count++;
	device_links_write_unlock();
}

void device_links_supplier_sync_state_resume(void)
{
	struct device *dev, *tmp;
	LIST_HEAD(sync_list);

	device_links_write_lock();
	if (!defer_sync_state_count) {
		WARN(true, "Unmatched sync_state pause/resume!");
		goto out;
	}
	// The count starts at 1, so the late start-up resume alone brings it to 0. With one more pause
	// outstanding it goes from 2 to 1 and nothing is released yet.
	defer_sync_state_count--;
	if (defer_sync_state_count)
		goto out;
	list_for_each_entry_safe(dev, tmp, &deferred_sync, links.defer_sync) {
		/* Off the deferred list first, so it can be queued below. */
		list_del_init(&dev->links.defer_sync);
		// A supplier whose consumers are not all active is simply not queued. It is looked at
		// again when another of its consumers binds.
		__device_links_queue_sync_state(dev, &sync_list);
	}
out:
	device_links_write_unlock();
	device_links_flush_sync_list(&sync_list, nullptr);
}

} // extern "C"

static int __init sync_state_resume_initcall(void)
{
	device_links_supplier_sync_state_resume();
	return 0;
}
late_initcall(sync_state_resume_initcall);

/* ------------------------------------------------------------------ */
/* Firmware-node links */

static void __fwnode_link_del(struct fwnode_link *link)
{
	pr_debug("%pfwf Dropping the fwnode link to %pfwf\n", link->consumer, link->supplier);
	// The link sits on one list of each node, so the caller must hold fwnode_link_lock and must be
	// walking with a safe iterator.
	list_del(&link->s_hook);
	list_del(&link->c_hook);
	kfree(link);
}

/* Caller holds fwnode_link_lock. */
static int __fwnode_link_add(struct fwnode_handle *con, struct fwnode_handle *sup, u8 flags)
{
	struct fwnode_link *link;

	// A pair is linked once. Asking again adds the new flags to the old ones and still succeeds.
	list_for_each_entry(link, &sup->consumers, s_hook) {
		if (link->consumer == con) {
			link->flags |= flags;
			return 0;
		}
	}
	link = (struct fwnode_link *)kzalloc(sizeof(*link), GFP_KERNEL);
	if (!link)
		return -ENOMEM;
	link->supplier = sup;
	INIT_LIST_HEAD(&link->s_hook);
	link->consumer = con;
	INIT_LIST_HEAD(&link->c_hook);
	link->flags = flags;
	// s_hook threads the supplier's list of consumers and c_hook the consumer's list of suppliers;
	// list walks must name the matching hook.
	list_add(&link->s_hook, &sup->consumers);
	list_add(&link->c_hook, &con->suppliers);
	pr_debug("%pfwf Linked as a fwnode consumer to %pfwf\n", con, sup);
	return 0;
}

static void __fwnode_link_cycle(struct fwnode_link *link)
{
	pr_debug("%pfwf: cycle: depends on %pfwf\n", link->consumer, link->supplier);
	// A link marked this way no longer blocks its consumer in fwnode_links_check_suppliers, and a
	// device link made from it is permissive.
	link->flags |= FWLINK_F_CYCLE;
}

/* Deletes the node's supplier links, or its consumer links. */
static void fwnode_links_purge_side(struct fwnode_handle *fwnode, bool suppliers)
{
	struct fwnode_link *link, *tmp;

	mutex_lock(&fwnode_link_lock);
	if (suppliers) {
		list_for_each_entry_safe(link, tmp, &fwnode->suppliers, c_hook)
			__fwnode_link_del(link);
	} else {
		list_for_each_entry_safe(link, tmp, &fwnode->consumers, s_hook)
			__fwnode_link_del(link);
	}
	mutex_unlock(&fwnode_link_lock);
}

static void fwnode_links_purge_suppliers(struct fwnode_handle *fwnode)
{
	fwnode_links_purge_side(fwnode, true);
}

static void fwnode_links_purge_consumers(struct fwnode_handle *fwnode)
{
	fwnode_links_purge_side(fwnode, false);
}

/* Caller holds fwnode_link_lock. */
static void __fwnode_links_move_consumers(struct fwnode_handle *from, struct fwnode_handle *to)
{
	struct fwnode_link *link, *tmp;

	list_for_each_entry_safe(link, tmp, &from->consumers, s_hook) {
		// Re-adding under the new supplier keeps the flags, and merges with a link the consumer
		// already has there.
		__fwnode_link_add(link->consumer, to, link->flags);
		__fwnode_link_del(link);
	}
}

static void __fw_devlink_pickup_dangling_consumers(struct fwnode_handle *fwnode,
						   struct fwnode_handle *new_sup)
{
	struct fwnode_handle *child = nullptr;

	// A device on a bus answers for its own node and everything below it, so the descent stops
	// here.
	if (fwnode->dev && fwnode->dev->bus)
		return;
	// Tells fw_devlink_create_devlink to look for the supplier's device among the ancestors
	// instead of waiting for one at this node.
	set_bit(FWNODE_F_NOT_DEVICE, &fwnode->flags);
	__fwnode_links_move_consumers(fwnode, new_sup);
	while ((child = fwnode_get_next_available_child_node(fwnode, child)))
		__fw_devlink_pickup_dangling_consumers(child, new_sup);
}

static void __fw_devlink_purge_absent_suppliers(struct fwnode_handle *fwnode)
{
	struct fwnode_handle *child = nullptr;

	// Once a node has a device, its consumers can still be served, so it and its subtree are left
	// alone.
	if (fwnode->dev)
		return;
	set_bit(FWNODE_F_NOT_DEVICE, &fwnode->flags);
	fwnode_links_purge_consumers(fwnode);
	while ((child = fwnode_get_next_available_child_node(fwnode, child)))
		__fw_devlink_purge_absent_suppliers(child);
}

/* The first supplier link that holds the node's device back. Caller holds
 * fwnode_link_lock. */
static struct fwnode_handle *fwnode_links_check_suppliers(struct fwnode_handle *fwnode)
{
	struct fwnode_link *link;

	if (!fwnode || fw_devlink_is_permissive())
		return nullptr;
	// Links in a cycle or marked to be ignored do not hold the consumer back; waiting on a cycle
	// would never end.
	list_for_each_entry(link, &fwnode->suppliers, c_hook)
		if (!(link->flags & (FWLINK_F_CYCLE | FWLINK_F_IGNORE)))
			return link->supplier;
	return nullptr;
}

// True when the node was initialised but no driver is at work on it: it has no device, or its
// device has no driver. Waiting for such a supplier might never end.
static bool fwnode_init_without_drv(struct fwnode_handle *fwnode)
{
	struct device *dev;
	bool ret;

	if (!test_bit(FWNODE_F_INITIALIZED, &fwnode->flags))
		return false;
	dev = get_dev_from_fwnode(fwnode);
	ret = !dev || dev->links.status == DL_DEV_NO_DRIVER;
	put_device(dev);
	return ret;
}

static bool fwnode_ancestor_init_without_drv(struct fwnode_handle *fwnode)
{
	// The search begins at the node itself. The walk gives up its reference at each step up, so
	// only the early return has to put one.
	struct fwnode_handle *parent = fwnode_handle_get(fwnode);

	while (parent) {
		if (fwnode_init_without_drv(parent)) {
			fwnode_handle_put(parent);
			return true;
		}
		parent = fwnode_get_next_parent(parent);
	}
	return false;
}

static bool fwnode_is_ancestor_of(const struct fwnode_handle *ancestor,
				  const struct fwnode_handle *child)
{
	struct fwnode_handle *parent;

	if (IS_ERR_OR_NULL(ancestor))
		return false;
	// A node counts as its own ancestor here.
	if (child == ancestor)
		return true;
	parent = fwnode_get_parent(child);
	while (parent) {
		if (parent == ancestor) {
			fwnode_handle_put(parent);
			return true;
		}
		parent = fwnode_get_next_parent(parent);
	}
	return false;
}

/* A link that no longer blocks probing and only holds back the
 * supplier's sync state. Caller holds the write lock. */
static void fw_devlink_relax_link(struct device_link *link)
{
	if (!(link->flags & DLF_INFERRED) || device_link_flag_is_sync_state_only(link->flags))
		return;
	// Replaces the whole flag set, so autoprobe and runtime power management go as well. Links
	// requested by a driver are not inferred and were left alone above.
	link->flags = DLF_MANAGED | FW_DEVLINK_FLAGS_PERMISSIVE;
	dev_dbg(link->consumer, "Relaxing link with %s\n", dev_name(link->supplier));
}

/* Whether sup_handle depends, directly or through its parents and
 * suppliers, on con_handle; marks the links on the way as a cycle. Caller
 * holds the write lock, which keeps the visited marks private. */
static bool __fw_devlink_relax_cycles(struct fwnode_handle *con_handle,
				      struct fwnode_handle *sup_handle)
{
	struct device *sup_dev = nullptr, *par_dev = nullptr, *con_dev = nullptr;
	struct fwnode_link *link;
	struct device_link *dev_link;
	bool ret = false;

	if (!sup_handle)
		return false;
	// The node is already on the path being searched. Stopping here bounds the recursion even when
	// there are cycles that do not involve con_handle.
	if (test_bit(FWNODE_F_VISITED, &sup_handle->flags))
		return false;
	set_bit(FWNODE_F_VISITED, &sup_handle->flags);

	// Back at the consumer, so the path closes. Take A needing B and B needing A: the call for A
	// and B walks B's suppliers, reaches A and returns true. The link from B to A is then marked
	// on the way back, and the caller marks the one from A to B.
	if (sup_handle == con_handle) {
		pr_debug("----- cycle: start -----\n");
		ret = true;
		goto out;
	}

	sup_dev = get_dev_from_fwnode(sup_handle);
	con_dev = get_dev_from_fwnode(con_handle);
	/* A bound supplier cannot wait on a consumer that has no driver. */
	if (sup_dev && sup_dev->links.status == DL_DEV_DRIVER_BOUND && con_dev &&
	    con_dev->links.status == DL_DEV_NO_DRIVER)
		goto out;

	// The walk goes on after a hit, because several suppliers may lead back to the consumer and
	// each of those links has to be marked.
	list_for_each_entry(link, &sup_handle->suppliers, c_hook) {
		if (link->flags & FWLINK_F_IGNORE)
			continue;
		if (__fw_devlink_relax_cycles(con_handle, link->supplier)) {
			__fwnode_link_cycle(link);
			ret = true;
		}
	}

	// A child cannot appear before its parent, so the parent counts as a supplier too. The
	// device's real parent is preferred, and the firmware tree is used only while no device
	// exists.
	if (sup_dev)
		par_dev = get_device(sup_dev->parent);
	else
		par_dev = fwnode_get_next_parent_dev(sup_handle);
	if (par_dev && __fw_devlink_relax_cycles(con_handle, par_dev->fwnode)) {
		pr_debug("%pfwf: cycle: child of %pfwf\n", sup_handle, par_dev->fwnode);
		ret = true;
	}

	if (sup_dev) {
		// Firmware links are deleted once they become device links, so dependencies already
		// converted can be found only here.
		list_for_each_entry(dev_link, &sup_dev->links.suppliers, c_node) {
			// A link that is sync-state-only by nature blocks nothing and cannot close a cycle.
			// One that was relaxed because of a cycle is still followed, so that overlapping
			// cycles are found as well.
			if (device_link_flag_is_sync_state_only(dev_link->flags) &&
			    !(dev_link->flags & DLF_CYCLE))
				continue;
			if (__fw_devlink_relax_cycles(con_handle, dev_link->supplier->fwnode)) {
				pr_debug("%pfwf: cycle: depends on %pfwf\n", sup_handle,
					 dev_link->supplier->fwnode);
				fw_devlink_relax_link(dev_link);
				dev_link->flags |= DLF_CYCLE;
				ret = true;
			}
		}
	}

out:
	// Cleared on the way out, so the mark covers only the current path and the node can be
	// examined again by another route.
	clear_bit(FWNODE_F_VISITED, &sup_handle->flags);
	put_device(sup_dev);
	put_device(con_dev);
	put_device(par_dev);
	return ret;
}

/* Turns one firmware link into a device link from con to sup_handle's
 * device: 0, -EINVAL (never to be linked) or -EAGAIN (the supplier's
 * device may still come). Caller holds fwnode_link_lock. */
static int fw_devlink_create_devlink(struct device *con, struct fwnode_handle *sup_handle,
				     struct fwnode_link *link)
{
	struct device *sup_dev;
	int ret = 0;
	u32 flags;

	// Such a supplier needs its child bound while adding it; a child that waited for the supplier
	// in turn would block both.
	if (test_bit(FWNODE_F_NEEDS_CHILD_BOUND_ON_ADD, &sup_handle->flags) &&
	    fwnode_is_ancestor_of(sup_handle, con->fwnode))
		return -EINVAL;

	// Held for the search alone. It has to be released before device_link_add, which takes the
	// same mutex.
	device_links_write_lock();
	if (__fw_devlink_relax_cycles(link->consumer, sup_handle)) {
		__fwnode_link_cycle(link);
		pr_debug("----- cycle: end -----\n");
		pr_info("%pfwf: Fixed dependency cycle(s) with %pfwf\n", link->consumer,
			sup_handle);
	}
	device_links_write_unlock();

	// Only a link for the consumer's own node may block its probe. A proxy, made for a descendant
	// without a device, just holds back the supplier's sync state.
	if (con->fwnode == link->consumer)
		flags = link->flags & FWLINK_F_CYCLE ? (DLF_CYCLE | FW_DEVLINK_FLAGS_PERMISSIVE)
						     : fw_devlink_flags;
	else
		flags = FW_DEVLINK_FLAGS_PERMISSIVE;

	if (test_bit(FWNODE_F_NOT_DEVICE, &sup_handle->flags))
		sup_dev = fwnode_get_next_parent_dev(sup_handle);
	else
		sup_dev = get_dev_from_fwnode(sup_handle);

	if (sup_dev) {
		// The supplier was set up without a driver binding to it. -EINVAL makes the callers delete
		// the consumer's own firmware link, so the wait ends.
		if (sup_dev->links.status == DL_DEV_NO_DRIVER &&
		    test_bit(FWNODE_F_INITIALIZED, &sup_handle->flags)) {
			dev_dbg(con, "Not linking %pfwf - dev might never probe\n", sup_handle);
			ret = -EINVAL;
			goto out;
		}
		// Both ends can resolve to the same device, for example when the supplier node is covered
		// by an ancestor that is the consumer itself. There is nothing to link then, and the
		// result stays 0.
		if (con != sup_dev && !device_link_add(con, sup_dev, flags)) {
			dev_err(con, "Failed to create device link (0x%x) with %s\n", flags,
				dev_name(sup_dev));
			ret = -EINVAL;
		}
		goto out;
	}

	if (fwnode_init_without_drv(sup_handle) || fwnode_ancestor_init_without_drv(sup_handle)) {
		dev_dbg(con, "Not linking %pfwf - might never become dev\n", sup_handle);
		return -EINVAL;
	}
	// The supplier has no device yet, but may still get one. The firmware link must be kept, as it
	// is what blocks the consumer meanwhile.
	ret = -EAGAIN;
out:
	put_device(sup_dev);
	return ret;
}

/* Links the devices of fwnode's consumers (or, for consumers without one,
 * their nearest ancestor's device as a proxy) to dev. Caller holds
 * fwnode_link_lock. */
static void __fw_devlink_link_to_consumers(struct device *dev)
{
	struct fwnode_handle *fwnode = dev->fwnode;
	struct fwnode_link *link, *tmp;

	list_for_each_entry_safe(link, tmp, &fwnode->consumers, s_hook) {
		struct device *con_dev = get_dev_from_fwnode(link->consumer);
		bool own_link = true;
		int ret;

		// The consumer has no device of its own yet. An ancestor's device stands in, so that the
		// supplier's sync state does not run before the real consumer arrives.
		if (!con_dev) {
			con_dev = fwnode_get_next_parent_dev(link->consumer);
			/* A consumer below this node is this device's own. */
			if (con_dev && fwnode_is_ancestor_of(con_dev->fwnode, fwnode)) {
				put_device(con_dev);
				con_dev = nullptr;
			} else {
				own_link = false;
			}
		}
		if (!con_dev)
			continue;

		// After a proxy the firmware link stays, because the real consumer must still turn it into
		// a link of its own.
		if (!own_link || (link->flags & FWLINK_F_IGNORE)) {
			if (!(link->flags & FWLINK_F_IGNORE))
				fw_devlink_create_devlink(con_dev, fwnode, link);
			put_device(con_dev);
			if (own_link)
				__fwnode_link_del(link);
			continue;
		}

		ret = fw_devlink_create_devlink(con_dev, fwnode, link);
		put_device(con_dev);
		// Linked or ruled out, the firmware link has done its work. Only -EAGAIN keeps it.
		if (ret != -EAGAIN)
			__fwnode_link_del(link);
	}
}

/* Links dev to the suppliers of fwnode (dev's own node, then, as proxy
 * links, those of its descendants). Caller holds fwnode_link_lock. */
static void __fw_devlink_link_to_suppliers(struct device *dev, struct fwnode_handle *fwnode)
{
	// False in the recursive calls for descendants, whose links must survive for the devices they
	// may still get.
	bool own_link = (dev->fwnode == fwnode);
	struct fwnode_link *link, *tmp;
	struct fwnode_handle *child = nullptr;

	list_for_each_entry_safe(link, tmp, &fwnode->suppliers, c_hook) {
		int ret;

		if (link->flags & FWLINK_F_IGNORE) {
			if (own_link)
				__fwnode_link_del(link);
			continue;
		}
		ret = fw_devlink_create_devlink(dev, link->supplier, link);
		if (!own_link || ret == -EAGAIN)
			continue;
		__fwnode_link_del(link);
	}

	// dev also stands in for its descendants, so suppliers registered earlier wait with their sync
	// state until those consumers have had their chance.
	while ((child = fwnode_get_next_available_child_node(fwnode, child)))
		__fw_devlink_link_to_suppliers(dev, child);
}

static void fw_devlink_parse_fwtree(struct fwnode_handle *fwnode)
{
	struct fwnode_handle *child = nullptr;

	// The mark makes each node's links be read once, even when the tree is walked again from an
	// ancestor. A node without an add_links operation is marked too.
	if (!test_bit(FWNODE_F_LINKS_ADDED, &fwnode->flags)) {
		if (fwnode->ops && fwnode->ops->add_links)
			fwnode->ops->add_links(fwnode);
		set_bit(FWNODE_F_LINKS_ADDED, &fwnode->flags);
	}
	while ((child = fwnode_get_next_available_child_node(fwnode, child)))
		fw_devlink_parse_fwtree(child);
}

// For a device that has bound. Its own firmware suppliers no longer matter, and children that did
// not become bus devices are taken to be served by its driver, so their consumers are moved to
// this node and linked to dev.
static void fw_devlink_adopt_dangling_consumers(struct device *dev)
{
	struct fwnode_handle *fwnode = dev->fwnode, *child = nullptr;

	// Takes fwnode_link_lock itself, so it must come before the lock below.
	fwnode_links_purge_suppliers(fwnode);
	mutex_lock(&fwnode_link_lock);
	while ((child = fwnode_get_next_available_child_node(fwnode, child)))
		__fw_devlink_pickup_dangling_consumers(child, fwnode);
	__fw_devlink_link_to_consumers(dev);
	mutex_unlock(&fwnode_link_lock);
}

static ssize_t waiting_for_supplier_show(struct device *dev, struct device_attribute *attr,
					 char *buf)
{
	bool val;

	// Device lock first, then fwnode_link_lock, the same order as in a probe.
	device_lock(dev);
	mutex_lock(&fwnode_link_lock);
	val = !!fwnode_links_check_suppliers(dev->fwnode);
	mutex_unlock(&fwnode_link_lock);
	device_unlock(dev);
	return sysfs_emit(buf, "%u\n", val);
}
static DEVICE_ATTR_RO(waiting_for_supplier);

extern "C" {

int fwnode_link_add(struct fwnode_handle *con, struct fwnode_handle *sup, u8 flags)
{
	int ret;

	mutex_lock(&fwnode_link_lock);
	ret = __fwnode_link_add(con, sup, flags);
	mutex_unlock(&fwnode_link_lock);
	return ret;
}

void fwnode_links_purge(struct fwnode_handle *fwnode)
{
	fwnode_links_purge_suppliers(fwnode);
	fwnode_links_purge_consumers(fwnode);
}

void fw_devlink_purge_absent_suppliers(struct fwnode_handle *fwnode)
{
	if (fwnode->dev)
		return;
	__fw_devlink_purge_absent_suppliers(fwnode);
}

bool fw_devlink_is_strict(void) { return fw_devlink_strict && !fw_devlink_is_permissive(); }

// Returns a counted reference that the caller must put. A null or error node gives null.
struct device *get_dev_from_fwnode(struct fwnode_handle *fwnode)
{
	return IS_ERR_OR_NULL(fwnode) ? nullptr : get_device(fwnode->dev);
}

// The search starts above fwnode, so its own device is not considered. The caller owns the
// reference to the device found.
struct device *fwnode_get_next_parent_dev(const struct fwnode_handle *fwnode)
{
	struct fwnode_handle *parent = fwnode_get_parent(fwnode);

	while (parent) {
		struct device *dev = get_dev_from_fwnode(parent);

		if (dev) {
			fwnode_handle_put(parent);
			return dev;
		}
		parent = fwnode_get_next_parent(parent);
	}
	return nullptr;
}

/* Device registration, once fwnode->dev is set. */
void fw_devlink_link_device(struct device *dev)
{
	struct fwnode_handle *fwnode = dev->fwnode;

	if (!fw_devlink_enabled() || IS_ERR_OR_NULL(fwnode))
		return;
	// Must run before the lock is taken: add_links callbacks report dependencies through
	// fwnode_link_add, which locks for itself.
	fw_devlink_parse_fwtree(fwnode);
	mutex_lock(&fwnode_link_lock);
	__fw_devlink_link_to_consumers(dev);
	__fw_devlink_link_to_suppliers(dev, fwnode);
	mutex_unlock(&fwnode_link_lock);
}

/* A device added after all drivers registered that no driver can match
 * must not hold its consumers back. */
void fw_devlink_unblock_consumers(struct device *dev)
{
	struct device_link *link;

	if (!fw_devlink_drv_reg_done || dev->can_match || !dev->fwnode)
		return;
	if (!fw_devlink_enabled() || fw_devlink_is_permissive())
		return;
	device_links_write_lock();
	list_for_each_entry(link, &dev->links.consumers, s_node)
		fw_devlink_relax_link(link);
	device_links_write_unlock();
}

int fw_devlink_add_waiting_attr(struct device *dev)
{
	// The file exists only where a missing supplier can really block the probe.
	if (!fw_devlink_enabled() || fw_devlink_is_permissive() || !dev->fwnode)
		return 0;
	return device_create_file(dev, &dev_attr_waiting_for_supplier);
}

void fw_devlink_remove_waiting_attr(struct device *dev)
{
	device_remove_file(dev, &dev_attr_waiting_for_supplier);
}

static int fw_devlink_relax_unmatched(struct device *dev, void *data)
{
	struct device_link *link = to_devlink(dev);

	if (!link->supplier->can_match)
		fw_devlink_relax_link(link);
	return 0;
}

void fw_devlink_drivers_done(void)
{
	// Set before the walk: links that exist are relaxed below, and devices added later are handled
	// by fw_devlink_unblock_consumers.
	fw_devlink_drv_reg_done = true;
	device_links_write_lock();
	class_for_each_device(&devlink_class, nullptr, nullptr, fw_devlink_relax_unmatched);
	device_links_write_unlock();
}

static int fw_devlink_dev_sync_state(struct device *dev, void *data)
{
	struct device_link *link = to_devlink(dev);
	struct device *sup = link->supplier;

	// Passes over links that are not what keeps a supplier waiting: untracked or active ones, and
	// suppliers already synced or without a callback.
	if (!device_link_test(link, DLF_MANAGED) || link->status == DL_STATE_ACTIVE ||
	    sup->state_synced || !dev_has_sync_state(sup))
		return 0;

	if (fw_devlink_sync_state == FW_DEVLINK_SYNC_STATE_STRICT) {
		// In strict mode the consumer is only named, and the supplier goes on waiting for it.
		dev_warn(sup, "sync_state() pending due to %s\n", dev_name(link->consumer));
		return 0;
	}
	if (!list_empty(&sup->links.defer_sync))
		return 0;
	dev_warn(sup, "Timed out. Forcing sync_state()\n");
	// Set before queueing, so that another unfinished link of the same supplier does not queue it
	// twice. data is the caller's list, flushed after the write lock is dropped.
	sup->state_synced = true;
	get_device(sup);
	list_add_tail(&sup->links.defer_sync, (struct list_head *)data);
	return 0;
}

void fw_devlink_probing_done(void)
{
	LIST_HEAD(sync_list);

	device_links_write_lock();
	class_for_each_device(&devlink_class, nullptr, &sync_list, fw_devlink_dev_sync_state);
	device_links_write_unlock();
	device_links_flush_sync_list(&sync_list, nullptr);
}

void fw_devlink_refresh_fwnode(struct fwnode_handle *fwnode)
{
	struct device *dev = nullptr;

	fwnode = fwnode_handle_get(fwnode);
	// Climbs to the nearest node whose device is on a bus, since nodes below it are served by that
	// device.
	while (fwnode) {
		if (!test_bit(FWNODE_F_NOT_DEVICE, &fwnode->flags) && fwnode->dev &&
		    fwnode->dev->bus) {
			dev = get_device(fwnode->dev);
			fwnode_handle_put(fwnode);
			break;
		}
		fwnode = fwnode_get_next_parent(fwnode);
	}
	if (!dev)
		return;

	if (dev->driver && dev->links.status != DL_DEV_DRIVER_BOUND)
		dev_warn(dev, "Don't multithread overlaying and probing the same device!\n");
	// Only a bound device can adopt consumers. The trigger then retries those that were waiting
	// for a node that will not become a device.
	if (dev->links.status == DL_DEV_DRIVER_BOUND) {
		fw_devlink_adopt_dangling_consumers(dev);
		driver_deferred_probe_trigger();
	}
	put_device(dev);
}

void wait_for_init_devices_probe(void)
{
	if (!fw_devlink_enabled() || fw_devlink_is_permissive())
		return;
	wait_for_device_probe();
	pr_info("Trying to probe devices needed for running init ...\n");
	fw_devlink_best_effort = true;
	driver_deferred_probe_trigger();
	// The window closes only after these probes have finished; clearing the flag earlier would
	// make the remaining ones defer again.
	wait_for_device_probe();
	fw_devlink_best_effort = false;
}

} // extern "C"

static int __init fw_devlink_setup(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (!strcmp(arg, "off"))
		fw_devlink_flags = 0;
	else if (!strcmp(arg, "permissive"))
		fw_devlink_flags = FW_DEVLINK_FLAGS_PERMISSIVE;
	else if (!strcmp(arg, "on"))
		fw_devlink_flags = FW_DEVLINK_FLAGS_ON;
	else if (!strcmp(arg, "rpm"))
		fw_devlink_flags = FW_DEVLINK_FLAGS_RPM;
	// An unknown word leaves the default in force and is not reported.
	return 0;
}
early_param("fw_devlink", fw_devlink_setup);

static int __init fw_devlink_strict_setup(char *arg)
{
	return kstrtobool(arg, &fw_devlink_strict);
}
early_param("fw_devlink.strict", fw_devlink_strict_setup);

static int __init fw_devlink_sync_state_setup(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (!strcmp(arg, "strict")) {
		fw_devlink_sync_state = FW_DEVLINK_SYNC_STATE_STRICT;
		return 0;
	}
	if (!strcmp(arg, "timeout")) {
		fw_devlink_sync_state = FW_DEVLINK_SYNC_STATE_TIMEOUT;
		return 0;
	}
	return -EINVAL;
}
early_param("fw_devlink.sync_state", fw_devlink_sync_state_setup);

/* ------------------------------------------------------------------ */
/* Binding hooks */

/* The consumer of link no longer probes or is bound: the link waits for
 * it again, as available when the supplier is bound. */
static void device_link_consumer_gone(struct device_link *link)
{
	if (link->supplier->links.status == DL_DEV_DRIVER_BOUND) {
		WRITE_ONCE(link->status, DL_STATE_AVAILABLE);
	} else {
		// Reached with a supplier that is not bound. Only a sync-state-only link lets its consumer
		// start probing in that case, so other links warn.
		WARN_ON(!device_link_test(link, DLF_SYNC_STATE_ONLY));
		WRITE_ONCE(link->status, DL_STATE_DORMANT);
	}
}

/* A consumer's probe that cannot go on puts its probing links back. Caller
 * holds the write lock. */
static void device_links_reset_probing_suppliers(struct device *dev)
{
	struct device_link *link;

	list_for_each_entry(link, &dev->links.suppliers, c_node) {
		if (!device_link_test(link, DLF_MANAGED) || link->status != DL_STATE_CONSUMER_PROBE)
			continue;
		device_link_consumer_gone(link);
	}
}

/* Newest first, and the current entry may be deleted. */
#define list_for_each_entry_safe_reverse(pos, n, head, member)             \
	for (pos = list_last_entry(head, __typeof__(*pos), member),         \
	    n = list_prev_entry(pos, member);                                \
	     !list_entry_is_head(pos, head, member); pos = n, n = list_prev_entry(n, member))

/* The supplier side of a failed probe or an unbind. Caller holds the
 * write lock. */
static void __device_links_no_driver(struct device *dev)
{
	struct device_link *link, *ln;

	list_for_each_entry_safe_reverse(link, ln, &dev->links.suppliers, c_node) {
		if (!device_link_test(link, DLF_MANAGED))
			continue;
		// The link was to last only as long as the consumer's driver, so the managed reference
		// goes now and the link is not looked at again.
		if (device_link_test(link, DLF_AUTOREMOVE_CONSUMER)) {
			device_link_drop_managed(link);
			continue;
		}
		// Other states belong to the supplier's side. A link marked as supplier unbinding, for
		// instance, stays so until the supplier's own clean-up.
		if (link->status != DL_STATE_CONSUMER_PROBE && link->status != DL_STATE_ACTIVE)
			continue;
		device_link_consumer_gone(link);
	}
	dev->links.status = DL_DEV_NO_DRIVER;
}

extern "C" {

// Gate before a probe: 0 to go on, -EPROBE_DEFER to wait, -EAGAIN to go on although inferred
// suppliers are missing. When it goes on, the usable links are left in the consumer-probe state.
int device_links_check_suppliers(struct device *dev)
{
	struct device_link *link;
	int ret = 0, fwnode_ret = 0;
	struct fwnode_handle *sup_fw;

	// Firmware links come first, because a supplier that has no device yet has no device link for
	// the loop below to find.
	mutex_lock(&fwnode_link_lock);
	sup_fw = fwnode_links_check_suppliers(dev->fwnode);
	if (sup_fw) {
		if (!dev_is_best_effort(dev)) {
			fwnode_ret = -EPROBE_DEFER;
			dev_err_probe(dev, -EPROBE_DEFER, "wait for supplier %pfwf\n", sup_fw);
		} else {
			fwnode_ret = -EAGAIN;
		}
	}
	mutex_unlock(&fwnode_link_lock);
	if (fwnode_ret == -EPROBE_DEFER)
		return fwnode_ret;

	device_links_write_lock();
	list_for_each_entry(link, &dev->links.suppliers, c_node) {
		if (!device_link_test(link, DLF_MANAGED))
			continue;
		if (link->status != DL_STATE_AVAILABLE &&
		    !device_link_test(link, DLF_SYNC_STATE_ONLY)) {
			if (dev_is_best_effort(dev) && device_link_test(link, DLF_INFERRED) &&
			    !link->supplier->can_match) {
				ret = -EAGAIN;
				continue;
			}
			// Undoes what this loop has done so far. With a bound first supplier and an unbound
			// second, the first link is already in the consumer-probe state and goes back to
			// available before the deferral is reported.
			device_links_reset_probing_suppliers(dev);
			ret = dev_err_probe(dev, -EPROBE_DEFER, "supplier %s not ready\n",
					    dev_name(link->supplier));
			break;
		}
		WRITE_ONCE(link->status, DL_STATE_CONSUMER_PROBE);
	}
	dev->links.status = DL_DEV_PROBING;
	device_links_write_unlock();

	return ret ? ret : fwnode_ret;
}

// Counterpart of the check for binding without a probe. It cannot defer, so links whose supplier
// is not available lose their managed role and the others proceed.
void device_links_force_bind(struct device *dev)
{
	struct device_link *link, *ln;

	device_links_write_lock();
	list_for_each_entry_safe(link, ln, &dev->links.suppliers, c_node) {
		if (!device_link_test(link, DLF_MANAGED))
			continue;
		if (link->status != DL_STATE_AVAILABLE) {
			device_link_drop_managed(link);
			continue;
		}
		WRITE_ONCE(link->status, DL_STATE_CONSUMER_PROBE);
	}
	dev->links.status = DL_DEV_PROBING;
	device_links_write_unlock();
}

void device_links_driver_bound(struct device *dev)
{
	struct device_link *link, *ln;
	LIST_HEAD(sync_list);

	// Several devices may share a node; only the one the node points to adopts its consumers. This
	// has to precede the write lock, because fwnode_link_lock is taken first.
	if (dev->fwnode && dev->fwnode->dev == dev)
		fw_devlink_adopt_dangling_consumers(dev);
	fw_devlink_remove_waiting_attr(dev);

	device_links_write_lock();

	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (!device_link_test(link, DLF_MANAGED))
			continue;
		// These links were added by a consumer that probed while this device was still probing.
		// Their state is already right.
		if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE)
			continue;
		WARN_ON(link->status != DL_STATE_DORMANT);
		WRITE_ONCE(link->status, DL_STATE_AVAILABLE);
		// Puts the consumer on the pending list; the trigger that driver_bound issues afterwards
		// retries it.
		if (device_link_test(link, DLF_AUTOPROBE_CONSUMER))
			driver_deferred_probe_add(link->consumer);
	}

	if (defer_sync_state_count)
		__device_links_supplier_defer_sync(dev);
	else
		__device_links_queue_sync_state(dev, &sync_list);

	list_for_each_entry_safe(link, ln, &dev->links.suppliers, c_node) {
		struct device *supplier;

		if (!device_link_test(link, DLF_MANAGED))
			continue;
		// Read now, because the link may be gone after it is dropped below.
		supplier = link->supplier;
		if (device_link_test(link, DLF_SYNC_STATE_ONLY)) {
			/* It has done its job: the consumer probed. */
			device_link_drop_managed(link);
		} else if (dev_is_best_effort(dev) && device_link_test(link, DLF_INFERRED) &&
			   link->status != DL_STATE_CONSUMER_PROBE && !supplier->can_match) {
			// The consumer managed to bind without this supplier, which no driver matches, so a
			// link claiming the opposite order is of no use.
			device_link_drop_managed(link);
		} else {
			WARN_ON(link->status != DL_STATE_CONSUMER_PROBE);
			WRITE_ONCE(link->status, DL_STATE_ACTIVE);
		}

		// Done for dropped links too: the one just removed may have been the last to hold back the
		// supplier's sync state.
		if (defer_sync_state_count)
			__device_links_supplier_defer_sync(supplier);
		else
			__device_links_queue_sync_state(supplier, &sync_list);
	}

	dev->links.status = DL_DEV_DRIVER_BOUND;
	device_links_write_unlock();
	/* The caller holds dev's lock already. */
	device_links_flush_sync_list(&sync_list, dev);
}

void device_links_no_driver(struct device *dev)
{
	struct device_link *link;

	device_links_write_lock();
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (!device_link_test(link, DLF_MANAGED))
			continue;
		/* The consumers' probes were never allowed to start, or were
		 * for a supplier that is gone again. */
		if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE)
			WRITE_ONCE(link->status, DL_STATE_DORMANT);
	}
	__device_links_no_driver(dev);
	device_links_write_unlock();
}

// Tells whether consumers must be unbound first. Links not in use are closed to new probes on the
// way, and the device is marked as unbinding even when the answer is true, so links added from now
// on start in the supplier-unbinding state.
bool device_links_busy(struct device *dev)
{
	struct device_link *link;
	bool ret = false;

	device_links_write_lock();
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (!device_link_test(link, DLF_MANAGED))
			continue;
		if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE) {
			ret = true;
			break;
		}
		WRITE_ONCE(link->status, DL_STATE_SUPPLIER_UNBIND);
	}
	dev->links.status = DL_DEV_UNBINDING;
	device_links_write_unlock();
	return ret;
}

// Unbinds active consumers one at a time. Both waiting and unbinding need the write lock dropped,
// after which the list may have changed, so the walk starts over each time.
void device_links_unbind_consumers(struct device *dev)
{
	struct device_link *link;

start:
	device_links_write_lock();
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		enum device_link_state status;

		if (!device_link_test(link, DLF_MANAGED) ||
		    device_link_test(link, DLF_SYNC_STATE_ONLY))
			continue;
		status = link->status;
		if (status == DL_STATE_CONSUMER_PROBE) {
			device_links_write_unlock();
			// The consumer's probe is still running; once it has ended, the link is either active
			// or at rest.
			wait_for_device_probe();
			goto start;
		}
		// Set before the consumer is released, so that its clean-up passes over the link and the
		// restarted walk finds it finished instead of unbinding again.
		WRITE_ONCE(link->status, DL_STATE_SUPPLIER_UNBIND);
		if (status == DL_STATE_ACTIVE) {
			// The reference keeps the consumer alive once the write lock no longer protects the
			// link.
			struct device *consumer = get_device(link->consumer);

			device_links_write_unlock();
			device_release_driver_internal(consumer, nullptr, consumer->parent);
			put_device(consumer);
			goto start;
		}
	}
	device_links_write_unlock();
}

void device_links_driver_cleanup(struct device *dev)
{
	struct device_link *link, *ln;

	device_links_write_lock();
	list_for_each_entry_safe(link, ln, &dev->links.consumers, s_node) {
		if (!device_link_test(link, DLF_MANAGED))
			continue;
		// A link of this kind goes away when its consumer unbinds, and the consumers have been
		// unbound by now.
		WARN_ON(device_link_test(link, DLF_AUTOREMOVE_CONSUMER));
		WARN_ON(link->status != DL_STATE_SUPPLIER_UNBIND);
		/* A link dropped here may be freed already: not touched again. */
		if (link->status == DL_STATE_SUPPLIER_UNBIND &&
		    device_link_test(link, DLF_AUTOREMOVE_SUPPLIER)) {
			device_link_drop_managed(link);
			continue;
		}
		WRITE_ONCE(link->status, DL_STATE_DORMANT);
	}
	// The driver and its sync-state callback are going, so a deferred call must not find this
	// device.
	list_del_init(&dev->links.defer_sync);
	__device_links_no_driver(dev);
	device_links_write_unlock();
}

} // extern "C"
