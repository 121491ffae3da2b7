// The namespace's devices on the "acpi" bus, as /sys/bus/acpi/devices/
// shows them: one device for the root, each Device, Processor, thermal
// zone and power resource that is present, nested as the namespace nests
// them, named after its hardware ID and its instance number among devices
// of that ID ("PNP0A03:00"), with its "hid", "path" and, where the
// firmware gives a _STA, "status".
//
// Until the ACPI device layer: no driver binds to these devices, nothing
// is added or removed after boot (no hot-plug notifications are followed),
// and the devices other subsystems would find through their companion
// (acpi_dev_companion) are not linked to them.
#include <korvu/acpi.h>
#include <korvu/device.h>
#include <korvu/device/bus.h>
#include <korvu/errno.h>
#include <korvu/pci-acpi.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

#undef pr_fmt
#define pr_fmt(fmt) "ACPI: " fmt

namespace {

struct acpi_scan_device {
	struct acpi_device adev;
	char hid[16];
	bool has_sta;
};

struct acpi_scan_device *to_scan_device(struct device *dev)
{
	return container_of(container_of(dev, struct acpi_device, dev), struct acpi_scan_device, adev);
}

ssize_t hid_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", to_scan_device(dev)->hid);
}

ssize_t path_show(struct device *dev, struct device_attribute *, char *buf)
{
	char path[256];
	struct acpi_buffer name = {sizeof(path), path};

	if (ACPI_FAILURE(acpi_get_name(to_scan_device(dev)->adev.handle, ACPI_FULL_PATHNAME, &name)))
		return -EIO;
	return sysfs_emit(buf, "%s\n", path);
}

ssize_t status_show(struct device *dev, struct device_attribute *, char *buf)
{
	unsigned long long sta;

	if (ACPI_FAILURE(acpi_evaluate_integer(to_scan_device(dev)->adev.handle, "_STA", nullptr, &sta)))
		return -EIO;
	return sysfs_emit(buf, "%llu\n", sta);
}

DEVICE_ATTR_RO(hid);
DEVICE_ATTR_RO(path);
DEVICE_ATTR_RO(status);

struct attribute *acpi_scan_attrs[] = {&dev_attr_hid.attr, &dev_attr_path.attr, &dev_attr_status.attr, nullptr};

umode_t acpi_scan_attr_visible(struct kobject *kobj, struct attribute *attr, int n)
{
	struct device *dev = container_of(kobj, struct device, kobj);

	if (attr == &dev_attr_status.attr && !to_scan_device(dev)->has_sta)
		return 0;
	return attr->mode;
}

const struct attribute_group acpi_scan_group = {
	.name = nullptr,
	.is_visible = acpi_scan_attr_visible,
	.is_bin_visible = nullptr,
	.attrs = acpi_scan_attrs,
	.bin_attrs = nullptr,
};

const struct attribute_group *acpi_scan_groups[] = {&acpi_scan_group, nullptr};

const struct bus_type acpi_bus_type = {
	.name = "acpi",
	.dev_groups = acpi_scan_groups,
};

void acpi_scan_release(struct device *dev) { kfree(to_scan_device(dev)); }

/* Instance numbers, counted per hardware ID in the order of the walk. */
struct hid_count {
	char hid[16];
	u32 count;
};
struct hid_count acpi_hid_counts[128];

int acpi_next_instance(const char *hid)
{
	for (struct hid_count &c : acpi_hid_counts) {
		if (!c.hid[0])
			strscpy(c.hid, hid, sizeof(c.hid));
		if (!strcmp(c.hid, hid))
			return (int)c.count++;
	}
	return -ENOSPC;
}

/* What the device is called: its _HID, else a name for its kind. */
void acpi_scan_hid(acpi_handle handle, u32 type, acpi_handle parent, char *hid, size_t size)
{
	struct acpi_pnp_device_id *id;
	char name[5];
	struct acpi_buffer single = {sizeof(name), name};

	if (!parent) {
		strscpy(hid, "LNXSYSTM", size);
		return;
	}
	if (type == ACPI_TYPE_DEVICE &&
	    ACPI_SUCCESS(acpi_ut_execute_HID((struct acpi_namespace_node *)handle, &id))) {
		strscpy(hid, id->string, size);
		ACPI_FREE(id);
		return;
	}
	if (ACPI_SUCCESS(acpi_get_name(handle, ACPI_SINGLE_NAME, &single)) && !strcmp(name, "_SB_") &&
	    parent == ACPI_ROOT_OBJECT) {
		strscpy(hid, "LNXSYBUS", size);
		return;
	}
	strscpy(hid,
		type == ACPI_TYPE_PROCESSOR ? "LNXCPU"
		: type == ACPI_TYPE_THERMAL ? "LNXTHERM"
		: type == ACPI_TYPE_POWER   ? "LNXPOWER"
					    : "device",
		size);
}

struct device *acpi_scan_add(acpi_handle handle, u32 type, acpi_handle parent_handle, struct device *parent,
			     bool has_sta)
{
	auto *d = (struct acpi_scan_device *)kzalloc(sizeof(struct acpi_scan_device), GFP_KERNEL);

	if (!d)
		return nullptr;
	acpi_scan_hid(handle, type, parent_handle, d->hid, sizeof(d->hid));
	int instance = acpi_next_instance(d->hid);

	if (instance < 0) {
		kfree(d);
		return nullptr;
	}
	d->has_sta = has_sta;
	d->adev.handle = handle;
	device_initialize(&d->adev.dev);
	d->adev.dev.parent = parent;
	d->adev.dev.bus = &acpi_bus_type;
	d->adev.dev.release = acpi_scan_release;
	if (dev_set_name(&d->adev.dev, "%s:%02x", d->hid, instance) || device_add(&d->adev.dev)) {
		put_device(&d->adev.dev);
		return nullptr;
	}
	return &d->adev.dev;
}

/* The children of handle below parent; an absent device hides its own. */
void acpi_scan_children(acpi_handle handle, struct device *parent, u32 depth)
{
	acpi_handle child = nullptr;

	if (depth > 64)
		return;
	while (ACPI_SUCCESS(acpi_get_next_object(0, handle, child, &child))) {
		u32 type;
		struct device *dev = parent;

		if (ACPI_FAILURE(acpi_get_type(child, &type)))
			continue;
		if (type == ACPI_TYPE_DEVICE || type == ACPI_TYPE_PROCESSOR || type == ACPI_TYPE_THERMAL ||
		    type == ACPI_TYPE_POWER) {
			unsigned long long sta = 0x0f;
			acpi_status status = acpi_evaluate_integer(child, "_STA", nullptr, &sta);
			bool has_sta = status != AE_NOT_FOUND;

			if (has_sta && (ACPI_FAILURE(status) || !(sta & 0x09)))
				continue;
			dev = acpi_scan_add(child, type, handle, parent, has_sta);
			if (!dev) {
				pr_err("Unable to add the device of a namespace object\n");
				continue;
			}
		}
		acpi_scan_children(child, dev, depth + 1);
	}
}

} // namespace

extern "C" {

void acpi_scan_init(void)
{
	if (bus_register(&acpi_bus_type)) {
		pr_err("Unable to register the ACPI bus\n");
		return;
	}
	struct device *root = acpi_scan_add(ACPI_ROOT_OBJECT, ACPI_TYPE_DEVICE, nullptr, nullptr, false);

	if (root)
		acpi_scan_children(ACPI_ROOT_OBJECT, root, 0);
}

} // extern "C"
