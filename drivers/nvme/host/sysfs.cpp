// SPDX-License-Identifier: GPL-2.0
/*
 * Attribute files of controllers (/sys/class/nvme/nvmeN), subsystems
 * (nvme-subsysN) and namespace disks. Identify strings are shown as the
 * controller reported them, space padding included.
 */
#include <korvu/blkdev.h>
#include <korvu/device.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/nvme.h>
#include <korvu/printk.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

namespace {

struct nvme_ctrl *ctrl_of(struct device *d) { return static_cast<struct nvme_ctrl *>(dev_get_drvdata(d)); }
struct nvme_subsystem *subsys_of(struct device *d) { return container_of(d, struct nvme_subsystem, dev); }

ssize_t model_show(struct device *d, struct device_attribute *attr, char *buf)
{
	struct nvme_subsystem *s = ctrl_of(d)->subsys;
	return s ? sysfs_emit(buf, "%.*s\n", (int)sizeof(s->model), s->model) : -ENODEV;
}
ssize_t serial_show(struct device *d, struct device_attribute *attr, char *buf)
{
	struct nvme_subsystem *s = ctrl_of(d)->subsys;
	return s ? sysfs_emit(buf, "%.*s\n", (int)sizeof(s->serial), s->serial) : -ENODEV;
}
ssize_t firmware_rev_show(struct device *d, struct device_attribute *attr, char *buf)
{
	struct nvme_subsystem *s = ctrl_of(d)->subsys;
	return s ? sysfs_emit(buf, "%.*s\n", (int)sizeof(s->firmware_rev), s->firmware_rev) : -ENODEV;
}
ssize_t subsysnqn_show(struct device *d, struct device_attribute *attr, char *buf)
{
	struct nvme_subsystem *s = ctrl_of(d)->subsys;
	return s ? sysfs_emit(buf, "%s\n", s->subnqn) : -ENODEV;
}
ssize_t state_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%s\n", nvme_ctrl_state_name(READ_ONCE(ctrl_of(d)->state)));
}
ssize_t cntlid_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", ctrl_of(d)->cntlid);
}
ssize_t transport_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%s\n", ctrl_of(d)->ops->name);
}
ssize_t address_show(struct device *d, struct device_attribute *attr, char *buf)
{
	struct nvme_ctrl *ctrl = ctrl_of(d);
	return ctrl->ops->get_address ? ctrl->ops->get_address(ctrl, buf, PAGE_SIZE) : 0;
}
ssize_t numa_node_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", ctrl_of(d)->numa_node);
}
ssize_t queue_count_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", ctrl_of(d)->queue_count);
}
ssize_t sqsize_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", ctrl_of(d)->sqsize);
}
DEVICE_ATTR_RO(model);
DEVICE_ATTR_RO(serial);
DEVICE_ATTR_RO(firmware_rev);
DEVICE_ATTR_RO(subsysnqn);
DEVICE_ATTR_RO(state);
DEVICE_ATTR_RO(cntlid);
DEVICE_ATTR_RO(transport);
DEVICE_ATTR_RO(address);
DEVICE_ATTR_RO(numa_node);
DEVICE_ATTR_RO(queue_count);
DEVICE_ATTR_RO(sqsize);

struct attribute *nvme_dev_attrs[] = {
	&dev_attr_model.attr,	  &dev_attr_serial.attr,	&dev_attr_firmware_rev.attr, &dev_attr_subsysnqn.attr,
	&dev_attr_state.attr,	  &dev_attr_cntlid.attr,	&dev_attr_transport.attr,    &dev_attr_address.attr,
	&dev_attr_numa_node.attr, &dev_attr_queue_count.attr, &dev_attr_sqsize.attr,	     nullptr,
};

umode_t nvme_dev_attrs_are_visible(struct kobject *kobj, struct attribute *a, int n)
{
	struct device *d = container_of(kobj, struct device, kobj);
	if (a == &dev_attr_address.attr && !ctrl_of(d)->ops->get_address)
		return 0;
	return a->mode;
}


/* The subsystem's own files. */
ssize_t subsys_model_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%.*s\n", (int)sizeof(subsys_of(d)->model), subsys_of(d)->model);
}
ssize_t subsys_serial_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%.*s\n", (int)sizeof(subsys_of(d)->serial), subsys_of(d)->serial);
}
ssize_t subsys_firmware_rev_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%.*s\n", (int)sizeof(subsys_of(d)->firmware_rev), subsys_of(d)->firmware_rev);
}
ssize_t subsys_subsysnqn_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%s\n", subsys_of(d)->subnqn);
}
ssize_t subsys_iopolicy_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%s\n", nvme_iopolicy_names[READ_ONCE(subsys_of(d)->iopolicy)]);
}
ssize_t subsys_iopolicy_store(struct device *d, struct device_attribute *attr, const char *buf, size_t count)
{
	struct nvme_subsystem *subsys = subsys_of(d);
	int p = nvme_iopolicy_parse(buf, false);
	if (p < 0)
		return -EINVAL;
	int old = READ_ONCE(subsys->iopolicy);
	if (old == p)
		return (ssize_t)count;
	WRITE_ONCE(subsys->iopolicy, static_cast<enum nvme_iopolicy>(p));
	nvme_subsys_clear_paths(subsys);
	pr_notice("subsysnqn %s iopolicy changed from %s to %s\n", subsys->subnqn, nvme_iopolicy_names[old],
		  nvme_iopolicy_names[p]);
	return (ssize_t)count;
}

struct device_attribute subsys_attr_model = __ATTR(model, 0444, subsys_model_show, nullptr);
struct device_attribute subsys_attr_serial = __ATTR(serial, 0444, subsys_serial_show, nullptr);
struct device_attribute subsys_attr_firmware_rev = __ATTR(firmware_rev, 0444, subsys_firmware_rev_show, nullptr);
struct device_attribute subsys_attr_subsysnqn = __ATTR(subsysnqn, 0444, subsys_subsysnqn_show, nullptr);
struct device_attribute subsys_attr_iopolicy = __ATTR(iopolicy, 0644, subsys_iopolicy_show, subsys_iopolicy_store);

struct attribute *nvme_subsys_attrs[] = {
	&subsys_attr_model.attr,     &subsys_attr_serial.attr,	 &subsys_attr_firmware_rev.attr,
	&subsys_attr_subsysnqn.attr, &subsys_attr_iopolicy.attr, nullptr,
};
const struct attribute_group nvme_subsys_attrs_group = {.attrs = nvme_subsys_attrs};

/* Namespace disks: the head's identifier, on paths and on head disks. */
struct nvme_ns_head *head_of(struct device *d)
{
	struct gendisk *disk = dev_to_disk(d);
	if (disk->fops == &nvme_bdev_ops)
		return static_cast<struct nvme_ns *>(disk->private_data)->head;
	return static_cast<struct nvme_ns_head *>(disk->private_data);
}

ssize_t nsid_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", head_of(d)->ns_id);
}
struct device_attribute ns_attr_nsid = __ATTR(nsid, 0444, nsid_show, nullptr);
struct attribute *nvme_ns_attrs[] = {&ns_attr_nsid.attr, nullptr};
const struct attribute_group nvme_ns_attr_group = {.attrs = nvme_ns_attrs};

} // namespace

extern "C" {
const struct attribute_group nvme_dev_attrs_group = {
	.is_visible = nvme_dev_attrs_are_visible,
	.attrs = nvme_dev_attrs,
};
const struct attribute_group *nvme_dev_attr_groups[] = {&nvme_dev_attrs_group, nullptr};
const struct attribute_group *nvme_subsys_attrs_groups[] = {&nvme_subsys_attrs_group, nullptr};
const struct attribute_group *nvme_ns_attr_groups[] = {&nvme_ns_attr_group, nullptr};
}
