// Device attribute files, simple class devices made in one call, the
// "online" and "removable" attributes with on-lining and off-lining, and
// the device hot-plug lock.
#include "base.h"

#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sysfs.h>
#include <korvu/jiffies.h>

namespace {

// Serialises hot-plug operations started from different places: on-lining
// and off-lining from sysfs, memory and processor hot-plug.
DEFINE_MUTEX(device_hotplug_lock);

// A device can go off-line only if its bus supplies both callbacks. With just one of them, or with
// no bus, device_online() and device_offline() leave the device alone and return 0.
bool device_supports_offline(const struct device *dev)
{
	return dev->bus && dev->bus->online && dev->bus->offline;
}

ssize_t online_show(struct device *dev, struct device_attribute *, char *buf)
{
	// dev->offline changes only under the device lock, so the read waits for a transition in
	// progress and reports its outcome.
	device_lock(dev);
	bool val = !dev->offline;
	device_unlock(dev);
	return sysfs_emit(buf, "%u\n", val);
}

ssize_t online_store(struct device *dev, struct device_attribute *, const char *buf,
		     size_t count)
{
	bool val;
	int ret = kstrtobool(buf, &val);
	if (ret < 0)
		return ret;

	// Zero means the lock is now held and must be released below. Any other value must go straight
	// back to the caller, since it asks for the system call to be restarted.
	ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;
	ret = val ? device_online(dev) : device_offline(dev);
	unlock_device_hotplug();
	// A return of 1 means the device was already in the requested state. It counts as success, so
	// writing "1" twice gives no error; only negative values reach the writer.
	return ret < 0 ? ret : (ssize_t)count;
}

ssize_t removable_show(struct device *dev, struct device_attribute *, char *buf)
{
	const char *loc;

	switch (dev->removable) {
	case DEVICE_REMOVABLE:
		loc = "removable";
		break;
	case DEVICE_FIXED:
		loc = "fixed";
		break;
	default:
		loc = "unknown";
	}
	return sysfs_emit(buf, "%s\n", loc);
}

void device_create_release(struct device *dev)
{
	pr_debug("device: '%s': %s\n", dev_name(dev), __func__);
	kfree(dev);
}

// Shared body of the two variadic creators. It returns the new device or an error pointer, never
// null, so callers must test with IS_ERR(). The device comes from the heap and is freed by its
// release method once the last reference goes.
__printf(6, 0) struct device *device_create_groups_vargs(const struct class_ *cls,
							 struct device *parent, dev_t devt,
							 void *drvdata,
							 const struct attribute_group **groups,
							 const char *fmt, va_list args)
{
	// An error pointer is refused like null, so the unchecked result of a failed class creation
	// ends here as -ENODEV.
	if (IS_ERR_OR_NULL(cls))
		return static_cast<struct device *>(ERR_PTR(-ENODEV));

	auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	if (!dev)
		return static_cast<struct device *>(ERR_PTR(-ENOMEM));

	// From here on the record is reference counted: error paths must use put_device(), not
	// kfree().
	device_initialize(dev);
	dev->devt = devt;
	dev->class_ = cls;
	dev->parent = parent;
	dev->groups = groups;
	// Set before the first step that can fail, because the put_device() below relies on it to free
	// the record.
	dev->release = device_create_release;
	dev_set_drvdata(dev, drvdata);

	int retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
	if (!retval)
		retval = device_add(dev);
	if (retval) {
		// The release frees the record (and the name, if set).
		put_device(dev);
		return static_cast<struct device *>(ERR_PTR(retval));
	}
	return dev;
}

// Runs when the device's managed resources are released. The resource holds only a pointer to the
// group, hence the double indirection.
void devm_attr_group_remove(struct device *dev, void *res)
{
	const struct attribute_group *group = *static_cast<const struct attribute_group **>(res);

	dev_dbg(dev, "%s: removing group %p\n", __func__, group);
	sysfs_remove_group(&dev->kobj, group);
}

// The variable behind a ready-made attribute.
template <typename T> T *ext_var(struct device_attribute *attr)
{
	// The attribute must be embedded in a dev_ext_attribute, and T must match the variable var
	// points to; nothing checks either at run time.
	return static_cast<T *>(container_of(attr, struct dev_ext_attribute, attr)->var);
}

} // namespace

extern "C" {

DEVICE_ATTR_RW(online);
DEVICE_ATTR_RO(removable);

struct device *device_create(const struct class_ *cls, struct device *parent, dev_t devt,
			     void *drvdata, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	struct device *dev =
		device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, vargs);
	va_end(vargs);
	return dev;
}

struct device *device_create_with_groups(const struct class_ *cls, struct device *parent,
					 dev_t devt, void *drvdata,
					 const struct attribute_group **groups, const char *fmt,
					 ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	struct device *dev =
		device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, vargs);
	va_end(vargs);
	return dev;
}

void device_destroy(const struct class_ *cls, dev_t devt)
{
	struct device *dev = class_find_device(cls, nullptr, &devt, device_match_devt);
	if (dev) {
		// Drops the reference the lookup took. The registration still holds its own, which
		// device_unregister() gives up.
		put_device(dev);
		device_unregister(dev);
	}
}

int device_create_file(struct device *dev, const struct device_attribute *attr)
{
	if (!dev)
		return 0;

	// Both warnings only report the mismatch; the file is created all the same.
	WARN(((attr->attr.mode & 0222) && !attr->store),
	     "Attribute %s: write permission without 'store'\n", attr->attr.name);
	WARN(((attr->attr.mode & 0444) && !attr->show),
	     "Attribute %s: read permission without 'show'\n", attr->attr.name);
	return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
	if (dev)
		sysfs_remove_file(&dev->kobj, &attr->attr);
}

// For an attribute whose own method removes its file, where a plain removal would wait for that
// method to finish. True means this call did the removal.
bool device_remove_file_self(struct device *dev, const struct device_attribute *attr)
{
	if (dev)
		return sysfs_remove_file_self(&dev->kobj, &attr->attr);
	return false;
}

int device_create_bin_file(struct device *dev, const struct bin_attribute *attr)
{
	if (!dev)
		return -EINVAL;
	return sysfs_create_bin_file(&dev->kobj, attr);
}

void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr)
{
	if (dev)
		sysfs_remove_bin_file(&dev->kobj, attr);
}

int device_add_groups(struct device *dev, const struct attribute_group **groups)
{
	return sysfs_create_groups(&dev->kobj, groups);
}

void device_remove_groups(struct device *dev, const struct attribute_group **groups)
{
	sysfs_remove_groups(&dev->kobj, groups);
}

int devm_device_add_group(struct device *dev, const struct attribute_group *grp)
{
	// Allocated before the group is created, so that once the group exists no remaining step can
	// fail and leave it without a cleanup record.
	auto *devres = static_cast<const struct attribute_group **>(
		devres_alloc(devm_attr_group_remove, sizeof(struct attribute_group *), GFP_KERNEL));
	if (!devres)
		return -ENOMEM;

	int error = sysfs_create_group(&dev->kobj, grp);
	if (error) {
		devres_free(devres);
		return error;
	}
	*devres = grp;
	// Registered only after the group exists, so the release method never removes a group that was
	// not created.
	devres_add(dev, devres);
	return 0;
}

ssize_t device_show_ulong(struct device *, struct device_attribute *attr, char *buf)
{
	// Hexadecimal without a prefix: a value of 16 reads as "10".
	return sysfs_emit(buf, "%lx\n", *ext_var<unsigned long>(attr));
}

ssize_t device_store_ulong(struct device *, struct device_attribute *attr, const char *buf,
			   size_t size)
{
	unsigned long long new_val;
	// Base 0 takes the base from the prefix: "0x10" and "16" both store 16.
	int ret = kstrtoull(buf, 0, &new_val);
	if (ret)
		return ret;
	*ext_var<unsigned long>(attr) = new_val;
	return size;
}

ssize_t device_show_int(struct device *, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", *ext_var<int>(attr));
}

ssize_t device_store_int(struct device *, struct device_attribute *attr, const char *buf,
			 size_t size)
{
	long long new_val;
	int ret = kstrtoll(buf, 0, &new_val);
	if (ret)
		return ret;
	// The wider parse makes this check possible: 2147483648 parses as a long long but is refused
	// here instead of wrapping to a negative int.
	if (new_val > INT_MAX || new_val < INT_MIN)
		return -EINVAL;
	*ext_var<int>(attr) = (int)new_val;
	return size;
}

ssize_t device_show_bool(struct device *, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", *ext_var<bool>(attr));
}

ssize_t device_store_bool(struct device *, struct device_attribute *attr, const char *buf,
			  size_t size)
{
	if (kstrtobool(buf, ext_var<bool>(attr)) < 0)
		return -EINVAL;
	return size;
}

ssize_t device_show_string(struct device *, struct device_attribute *attr, char *buf)
{
	// Here var points to the characters themselves, not to a pointer to them.
	return sysfs_emit(buf, "%s\n", ext_var<char>(attr));
}

void lock_device_hotplug(void)
{
	mutex_lock(&device_hotplug_lock);
}

void unlock_device_hotplug(void)
{
	mutex_unlock(&device_hotplug_lock);
}

int lock_device_hotplug_sysfs(void)
{
	if (mutex_trylock(&device_hotplug_lock))
		return 0;

	// Sleeping on the lock here could deadlock against a hot-plug
	// operation that removes this very file: back off and have the
	// system call restarted instead.
	__set_current_state(TASK_UNINTERRUPTIBLE);
	// The pause keeps the restarted system call from spinning on the lock. The task state must be
	// set first, or the timeout would not sleep.
	schedule_timeout(msecs_to_jiffies(5));
	// The restart code is acted on in the signal path on return to user space, so a signal must
	// appear pending even though none was sent.
	set_thread_flag(TF_SIGPENDING);
	return -ERESTARTNOINTR;
}

// Walks the subtree depth first and stops at the first descendant that could be off-lined but is
// still on-line. Descendants without off-line support do not block.
static int device_check_offline(struct device *dev, void *data)
{
	int ret = device_for_each_child(dev, data, device_check_offline);
	if (ret)
		return ret;
	return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

// Returns 0 on success or when the bus has no support, 1 if already off-line, or a negative error.
// Descendants must be off-line first; this method does not off-line them itself.
int device_offline(struct device *dev)
{
	if (dev->offline_disabled)
		return -EPERM;

	int ret = device_for_each_child(dev, nullptr, device_check_offline);
	if (ret)
		return ret;

	device_lock(dev);
	if (device_supports_offline(dev)) {
		if (dev->offline) {
			ret = 1;
		} else {
			ret = dev->bus->offline(dev);
			// The flag and the event follow only a successful callback, so after a failure the
			// device still counts as on-line.
			if (!ret) {
				kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
				dev->offline = true;
			}
		}
	}
	device_unlock(dev);
	return ret;
}

// Counterpart of device_offline() with the same return values, but without looking at children or
// parent.
int device_online(struct device *dev)
{
	int ret = 0;

	device_lock(dev);
	if (device_supports_offline(dev)) {
		if (dev->offline) {
			ret = dev->bus->online(dev);
			if (!ret) {
				kobject_uevent(&dev->kobj, KOBJ_ONLINE);
				dev->offline = false;
			}
		} else {
			ret = 1;
		}
	}
	device_unlock(dev);
	return ret;
}

} // extern "C"
