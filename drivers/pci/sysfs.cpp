// The files of a PCI device's sysfs directory: its identification, class,
// interrupt, resources, the bus numbers of a bridge, and the binary
// "config" file over the user configuration accessors.
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/sprintf.h>
#include <korvu/sysfs.h>

#include "pci.h"

namespace {

struct pci_dev *kobj_to_pci_dev(struct kobject *kobj) { return to_pci_dev(kobj_to_dev(kobj)); }

} // namespace

#define pci_config_attr(field, format_string)                                                        \
	static ssize_t field##_show(struct device *dev, struct device_attribute *attr, char *buf)      \
	{                                                                                             \
		struct pci_dev *pdev = to_pci_dev(dev);                                               \
		return sysfs_emit(buf, format_string, pdev->field);                                   \
	}                                                                                             \
	static DEVICE_ATTR_RO(field)

pci_config_attr(vendor, "0x%04x\n");
pci_config_attr(device, "0x%04x\n");
pci_config_attr(subsystem_vendor, "0x%04x\n");
pci_config_attr(subsystem_device, "0x%04x\n");
pci_config_attr(revision, "0x%02x\n");

#undef pci_config_attr

static ssize_t class_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "0x%06x\n", to_pci_dev(dev)->class_);
}
static struct device_attribute dev_attr_class = __ATTR(class, 0444, class_show, nullptr);

static ssize_t irq_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%u\n", to_pci_dev(dev)->irq);
}
static DEVICE_ATTR_RO(irq);

static ssize_t resource_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	int max = pci_dev->subordinate ? PCI_NUM_RESOURCES : PCI_BRIDGE_RESOURCES;
	size_t len = 0;

	for (int i = 0; i < max; i++) {
		struct resource *res = &pci_dev->resource[i];
		resource_size_t start, end;

		pci_resource_to_user(pci_dev, i, res, &start, &end);
		len += (size_t)sysfs_emit_at(buf, (int)len, "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)start,
					     (unsigned long long)end, (unsigned long long)res->flags);
	}
	return (ssize_t)len;
}
static DEVICE_ATTR_RO(resource);

static ssize_t bus_number_show(struct device *dev, char *buf, int where)
{
	u8 v;

	if (pci_read_config_byte(to_pci_dev(dev), where, &v))
		return -EINVAL;
	return sysfs_emit(buf, "%u\n", v);
}

static ssize_t secondary_bus_number_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return bus_number_show(dev, buf, PCI_SECONDARY_BUS);
}
static DEVICE_ATTR_RO(secondary_bus_number);

static ssize_t subordinate_bus_number_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return bus_number_show(dev, buf, PCI_SUBORDINATE_BUS);
}
static DEVICE_ATTR_RO(subordinate_bus_number);

static struct attribute *pci_dev_attrs[] = {
	&dev_attr_vendor.attr,
	&dev_attr_device.attr,
	&dev_attr_subsystem_vendor.attr,
	&dev_attr_subsystem_device.attr,
	&dev_attr_revision.attr,
	&dev_attr_class.attr,
	&dev_attr_irq.attr,
	&dev_attr_resource.attr,
	nullptr,
};

static struct attribute *pci_bridge_attrs[] = {
	&dev_attr_secondary_bus_number.attr,
	&dev_attr_subordinate_bus_number.attr,
	nullptr,
};

static umode_t pci_bridge_attrs_are_visible(struct kobject *kobj, struct attribute *a, int n)
{
	return pci_is_bridge(kobj_to_pci_dev(kobj)) ? a->mode : 0;
}

/* ---- "config" ---- */

/* The file holds the registers in their own (little-endian) byte order. */
static void put_le(u8 *p, u32 v, int n)
{
	for (int i = 0; i < n; i++)
		p[i] = (u8)(v >> (8 * i));
}

static u32 get_le(const u8 *p, int n)
{
	u32 v = 0;

	for (int i = 0; i < n; i++)
		v |= (u32)p[i] << (8 * i);
	return v;
}

static ssize_t pci_read_config(struct file *filp, struct kobject *kobj, const struct bin_attribute *bin_attr,
			       char *buf, loff_t off, size_t count)
{
	struct pci_dev *dev = kobj_to_pci_dev(kobj);
	unsigned int size = 64;
	loff_t init_off = off;
	u8 *data = (u8 *)buf;

	/* Privileged readers see the whole space. */
	if (capable(CAP_SYS_ADMIN))
		size = (unsigned int)dev->cfg_size;
	else if (dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
		size = 128;

	if (off > size)
		return 0;
	if (off + count > size) {
		size -= (unsigned int)off;
		count = size;
	} else {
		size = (unsigned int)count;
	}

	if ((off & 1) && size) {
		u8 val;

		pci_user_read_config_byte(dev, (int)off, &val);
		put_le(data + (off - init_off), val, 1);
		off++;
		size--;
	}
	if ((off & 3) && size > 2) {
		u16 val;

		pci_user_read_config_word(dev, (int)off, &val);
		put_le(data + (off - init_off), val, 2);
		off += 2;
		size -= 2;
	}
	while (size > 3) {
		u32 val;

		pci_user_read_config_dword(dev, (int)off, &val);
		put_le(data + (off - init_off), val, 4);
		off += 4;
		size -= 4;
	}
	if (size >= 2) {
		u16 val;

		pci_user_read_config_word(dev, (int)off, &val);
		put_le(data + (off - init_off), val, 2);
		off += 2;
		size -= 2;
	}
	if (size > 0) {
		u8 val;

		pci_user_read_config_byte(dev, (int)off, &val);
		put_le(data + (off - init_off), val, 1);
	}
	return (ssize_t)count;
}

static ssize_t pci_write_config(struct file *filp, struct kobject *kobj, const struct bin_attribute *bin_attr,
				char *buf, loff_t off, size_t count)
{
	struct pci_dev *dev = kobj_to_pci_dev(kobj);
	unsigned int size = (unsigned int)count;
	loff_t init_off = off;
	u8 *data = (u8 *)buf;

	/* Until kernel lockdown: PCI access is never locked down. Until the
	 * exclusive regions of drivers: no range is the kernel's alone. */
	if (off > dev->cfg_size)
		return 0;
	if (off + count > (size_t)dev->cfg_size) {
		size = (unsigned int)(dev->cfg_size - off);
		count = size;
	}

	if ((off & 1) && size) {
		pci_user_write_config_byte(dev, (int)off, data[off - init_off]);
		off++;
		size--;
	}
	if ((off & 3) && size > 2) {
		pci_user_write_config_word(dev, (int)off, (u16)get_le(data + (off - init_off), 2));
		off += 2;
		size -= 2;
	}
	while (size > 3) {
		pci_user_write_config_dword(dev, (int)off, get_le(data + (off - init_off), 4));
		off += 4;
		size -= 4;
	}
	if (size >= 2) {
		pci_user_write_config_word(dev, (int)off, (u16)get_le(data + (off - init_off), 2));
		off += 2;
		size -= 2;
	}
	if (size)
		pci_user_write_config_byte(dev, (int)off, data[off - init_off]);
	return (ssize_t)count;
}

static struct bin_attribute bin_attr_config = {
	.attr = { .name = "config", .mode = 0644 },
	.size = 0,
	.private_ = nullptr,
	.f_mapping = nullptr,
	.read = pci_read_config,
	.write = pci_write_config,
	.llseek = nullptr,
	.mmap = nullptr,
};

static const struct bin_attribute *const pci_dev_config_attrs[] = {
	&bin_attr_config,
	nullptr,
};

static const struct attribute_group pci_dev_group = {
	.attrs = pci_dev_attrs,
};

static const struct attribute_group pci_bridge_group = {
	.is_visible = pci_bridge_attrs_are_visible,
	.attrs = pci_bridge_attrs,
};

/* Size 0: reads and writes stop at the device's own configuration size. */
static const struct attribute_group pci_dev_config_attr_group = {
	.bin_attrs = pci_dev_config_attrs,
};

extern "C" {

const struct attribute_group *pci_dev_groups[] = {
	&pci_dev_group,
	&pci_dev_config_attr_group,
	nullptr,
};

static const struct attribute_group *pci_dev_attr_groups[] = {
	&pci_bridge_group,
	nullptr,
};

const struct device_type pci_dev_type = {
	.name = nullptr,
	.groups = pci_dev_attr_groups,
};

} // extern "C"
