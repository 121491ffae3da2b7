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
#include <korvu/kstrtox.h>
#include <korvu/nvme.h>
#include <korvu/printk.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

namespace {

// Controller devices carry their nvme_ctrl as driver data, so this is valid just for devices whose
// drvdata was set to one. The cast is unchecked: a subsystem or disk device passed here would be
// read as the wrong type.
struct nvme_ctrl *ctrl_of(struct device *d) { return static_cast<struct nvme_ctrl *>(dev_get_drvdata(d)); }
// The subsystem embeds its struct device, so the owner is found by pointer arithmetic instead of
// through driver data. The device must be the dev member of an nvme_subsystem.
struct nvme_subsystem *subsys_of(struct device *d) { return container_of(d, struct nvme_subsystem, dev); }

// The identify strings live in the subsystem, not in the controller, so the three identify files
// and subsysnqn go through ctrl->subsys and answer -ENODEV while that pointer is null.
ssize_t model_show(struct device *d, struct device_attribute *attr, char *buf)
{
	struct nvme_subsystem *s = ctrl_of(d)->subsys;
	// The precision bounds the read to the array, since a fixed-width identify field need not end
	// in a null byte. The cast is needed because a printf precision is an int while sizeof gives a
	// size_t.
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
	// The NQN is printed without a precision, so unlike the model and serial it has to be
	// null-terminated in the subsystem.
	return s ? sysfs_emit(buf, "%s\n", s->subnqn) : -ENODEV;
}
ssize_t state_show(struct device *d, struct device_attribute *attr, char *buf)
{
	// The state can change while the file is read. READ_ONCE takes a single snapshot, and the name
	// is looked up from that one value.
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
// The transport formats its own address straight into the sysfs page and gets PAGE_SIZE as the
// limit. The null check repeats the one in nvme_dev_attrs_are_visible, which hides the file for
// transports without the callback; a read that got here anyway would return an empty file.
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
/* Any write resets the controller and returns once it is back. */
ssize_t reset_controller_store(struct device *d, struct device_attribute *attr, const char *buf, size_t count)
{
	// The synchronous variant is what makes the write block, and its negative errno becomes the
	// result of the write. The text written is never looked at.
	int ret = nvme_reset_ctrl_sync(ctrl_of(d));
	return ret < 0 ? ret : (ssize_t)count;
}
DEVICE_ATTR_WO(reset_controller);
// Unlike a reset, this just queues the scan and reports success at once, so new namespaces may not
// be visible yet when the write returns.
ssize_t rescan_controller_store(struct device *d, struct device_attribute *attr, const char *buf, size_t count)
{
	nvme_queue_scan(ctrl_of(d));
	// Returning the full count marks the whole write as consumed; a smaller value would make many
	// writers send the rest again and so trigger the action twice.
	return (ssize_t)count;
}
DEVICE_ATTR_WO(rescan_controller);
ssize_t kato_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", ctrl_of(d)->kato);
}
DEVICE_ATTR_RO(kato);
ssize_t cntrltype_show(struct device *d, struct device_attribute *attr, char *buf)
{
	// The newline is part of each string, which is why the format below is a bare %s. The index is
	// the controller type value, so the order of the entries matters.
	static const char *const type[] = {"reserved\n", "io\n", "discovery\n", "admin\n"};
	unsigned int t = ctrl_of(d)->cntrltype;
	// Values past the table share entry 0: a type of 2 prints "discovery", while 0 and 7 both
	// print "reserved".
	return sysfs_emit(buf, "%s", t < 4 ? type[t] : type[0]);
}
DEVICE_ATTR_RO(cntrltype);
ssize_t dctype_show(struct device *d, struct device_attribute *attr, char *buf)
{
	static const char *const type[] = {"none\n", "ddc\n", "cdc\n"};
	unsigned int t = ctrl_of(d)->dctype;
	// Here index 0 has a meaning of its own, "none", so out-of-range values need a separate string
	// instead of falling back to the first entry.
	return sysfs_emit(buf, "%s", t < 3 ? type[t] : "reserved\n");
}
DEVICE_ATTR_RO(dctype);
ssize_t ctrl_passthru_err_log_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, ctrl_of(d)->passthru_err_log_enabled ? "on\n" : "off\n");
}
// Sets the controller's own flag; the file of the same name on a namespace disk changes the flag
// of the namespace head instead, and neither handler touches the other.
ssize_t ctrl_passthru_err_log_store(struct device *d, struct device_attribute *attr, const char *buf, size_t count)
{
	bool on;
	// kstrtobool accepts forms such as 1, 0, y, n, on and off. On anything else the write fails
	// and the flag keeps its old value.
	if (kstrtobool(buf, &on))
		return -EINVAL;
	ctrl_of(d)->passthru_err_log_enabled = on;
	return (ssize_t)count;
}
// Written out with __ATTR because DEVICE_ATTR_RW would look for passthru_err_log_enabled_show and
// _store, and those names belong to the namespace handlers further down. The file name is the same
// in both places.
struct device_attribute ctrl_attr_passthru_err_log_enabled =
	__ATTR(passthru_err_log_enabled, 0644, ctrl_passthru_err_log_show, ctrl_passthru_err_log_store);
// The macro derives everything from the one word: file "model", handler model_show, variable
// dev_attr_model. Renaming a handler therefore also means renaming its file, or switching to
// __ATTR.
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

// The array must end in nullptr, as sysfs walks it to the terminator. An attribute defined above
// but not listed here gets no file.
struct attribute *nvme_dev_attrs[] = {
	&dev_attr_model.attr,	  &dev_attr_serial.attr,	&dev_attr_firmware_rev.attr, &dev_attr_subsysnqn.attr,
	&dev_attr_state.attr,	  &dev_attr_cntlid.attr,	&dev_attr_transport.attr,    &dev_attr_address.attr,
	&dev_attr_numa_node.attr, &dev_attr_queue_count.attr, &dev_attr_sqsize.attr,	     &dev_attr_reset_controller.attr,
	&dev_attr_rescan_controller.attr, &dev_attr_kato.attr, &dev_attr_cntrltype.attr, &dev_attr_dctype.attr,
	&ctrl_attr_passthru_err_log_enabled.attr, nullptr,
};

// sysfs asks this for each attribute when it creates the group: 0 means no file, any other value
// is the file's mode. The answer is not asked for again on reads, so it has to rest on things that
// are settled before the device is added, like the ops table.
umode_t nvme_dev_attrs_are_visible(struct kobject *kobj, struct attribute *a, int n)
{
	struct device *d = container_of(kobj, struct device, kobj);
	// Attributes are recognised by the address of their struct, not by name.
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
// The controller handlers already use the plain names model_show, serial_show and so on, so the
// subsystem versions carry a prefix and are bound to the same file names with __ATTR.
struct device_attribute subsys_attr_model = __ATTR(model, 0444, subsys_model_show, nullptr);
struct device_attribute subsys_attr_serial = __ATTR(serial, 0444, subsys_serial_show, nullptr);
struct device_attribute subsys_attr_firmware_rev = __ATTR(firmware_rev, 0444, subsys_firmware_rev_show, nullptr);
struct device_attribute subsys_attr_subsysnqn = __ATTR(subsysnqn, 0444, subsys_subsysnqn_show, nullptr);
ssize_t subsys_subsystype_show(struct device *d, struct device_attribute *attr, char *buf)
{
	// Just the two known subsystem types get a name; an unset or unknown value reads as "reserved"
	// and is not an error.
	switch (subsys_of(d)->subtype) {
	case NVME_NQN_DISC:
		return sysfs_emit(buf, "discovery\n");
	case NVME_NQN_NVME:
		return sysfs_emit(buf, "nvm\n");
	default:
		return sysfs_emit(buf, "reserved\n");
	}
}
struct device_attribute subsys_attr_subsystype = __ATTR(subsystype, 0444, subsys_subsystype_show, nullptr);
// The one writable subsystem file. Its handlers are not in this namespace; they come from the
// declarations in the driver's header.
struct device_attribute subsys_attr_iopolicy = __ATTR(iopolicy, 0644, nvme_subsys_iopolicy_show, nvme_subsys_iopolicy_store);

struct attribute *nvme_subsys_attrs[] = {
	&subsys_attr_model.attr,     &subsys_attr_serial.attr,	 &subsys_attr_firmware_rev.attr,
	&subsys_attr_subsysnqn.attr, &subsys_attr_subsystype.attr, &subsys_attr_iopolicy.attr, nullptr,
};
const struct attribute_group nvme_subsys_attrs_group = {.attrs = nvme_subsys_attrs};

/* Namespace disks: the head's identifier, on paths and on head disks. */
struct nvme_ns_head *head_of(struct device *d)
{
	struct gendisk *disk = dev_to_disk(d);
	// private_data holds a different type on each kind of disk, and the fops pointer is what tells
	// them apart. A path disk stores its nvme_ns and reaches the head through it; any other disk
	// is taken to store the head itself. Casting without this test would read one structure as the
	// other.
	if (disk->fops == &nvme_bdev_ops)
		return static_cast<struct nvme_ns *>(disk->private_data)->head;
	return static_cast<struct nvme_ns_head *>(disk->private_data);
}

// An identifier the controller did not report is all zero bytes, so this serves as the "is it
// present" test for the UUID, NGUID and EUI-64. With n of 0 it returns true.
bool all_zero(const u8 *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i])
			return false;
	return true;
}

// Picks the first identifier present, in the order UUID, NGUID, EUI-64. Reordering would change
// the name of a namespace that reports several. NGUID and EUI-64 share the "eui." prefix and
// differ in length, 32 against 16 hex digits. The last form prints the serial and model as hex
// with their padding trimmed: vendor 0x1234, serial "ab" and nsid 1 give nvme.1234-6162-, the
// model in hex, then -00000001.
ssize_t wwid_show(struct device *d, struct device_attribute *attr, char *buf)
{
	struct nvme_ns_head *head = head_of(d);
	struct nvme_ns_ids *ids = &head->ids;
	struct nvme_subsystem *subsys = head->subsys;
	if (!all_zero(ids->uuid, sizeof(ids->uuid)))
		return sysfs_emit(buf, "uuid.%pU\n", ids->uuid);
	if (!all_zero(ids->nguid, sizeof(ids->nguid)))
		return sysfs_emit(buf, "eui.%16phN\n", ids->nguid);
	if (!all_zero(ids->eui64, sizeof(ids->eui64)))
		return sysfs_emit(buf, "eui.%8phN\n", ids->eui64);
	/* Nothing unique reported: the vendor, serial, model and nsid. */
	return sysfs_emit(buf, "nvme.%04x-%*phN-%*phN-%08x\n", subsys->vendor_id,
			  nvme_trimmed_len(subsys->serial, (int)sizeof(subsys->serial)), subsys->serial,
			  nvme_trimmed_len(subsys->model, (int)sizeof(subsys->model)), subsys->model, head->ns_id);
}
// Falls back to the NGUID laid out like a UUID, so a reader cannot tell from the value alone which
// one it got. The visibility callback hides this file when both are zero, so the fallback has
// something to print.
ssize_t uuid_show(struct device *d, struct device_attribute *attr, char *buf)
{
	struct nvme_ns_ids *ids = &head_of(d)->ids;
	if (all_zero(ids->uuid, sizeof(ids->uuid))) {
		// Logged once, not per read, so polling the file does not flood the log.
		pr_warn_once("No UUID available providing old NGUID\n");
		return sysfs_emit(buf, "%pU\n", ids->nguid);
	}
	return sysfs_emit(buf, "%pU\n", ids->uuid);
}
ssize_t nguid_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%pU\n", head_of(d)->ids.nguid);
}
ssize_t eui_show(struct device *d, struct device_attribute *attr, char *buf)
{
	// Without the N flag the eight bytes are separated by spaces, unlike the EUI-64 inside wwid,
	// which is one unbroken hex string.
	return sysfs_emit(buf, "%8ph\n", head_of(d)->ids.eui64);
}
ssize_t csi_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%u\n", head_of(d)->ids.csi);
}
ssize_t nsid_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", head_of(d)->ns_id);
}
ssize_t metadata_bytes_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%u\n", head_of(d)->ms);
}
ssize_t nuse_show(struct device *d, struct device_attribute *attr, char *buf)
{
	// Prints the value cached in the head; the read sends no command to the controller. The cast
	// matches %llu whatever type the field has.
	return sysfs_emit(buf, "%llu\n", (unsigned long long)head_of(d)->nuse);
}
ssize_t passthru_err_log_enabled_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, head_of(d)->passthru_err_log_enabled ? "on\n" : "off\n");
}
ssize_t passthru_err_log_enabled_store(struct device *d, struct device_attribute *attr, const char *buf,
				       size_t count)
{
	bool on;
	if (kstrtobool(buf, &on))
		return -EINVAL;
	// The flag sits in the head, so setting it through one path disk applies to the other paths of
	// the same namespace as well.
	head_of(d)->passthru_err_log_enabled = on;
	return (ssize_t)count;
}

/* The path of a namespace disk, or null on a head disk. */
struct nvme_ns *path_of(struct device *d)
{
	struct gendisk *disk = dev_to_disk(d);
	return disk->fops == &nvme_bdev_ops ? static_cast<struct nvme_ns *>(disk->private_data) : nullptr;
}
// Dereferences path_of without a check, as does ana_state_show. Both rely on
// nvme_ns_attrs_are_visible not creating the files on head disks, where path_of is null.
ssize_t ana_grpid_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", path_of(d)->ana_grpid);
}
ssize_t ana_state_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%s\n", nvme_ana_state_name(path_of(d)->ana_state));
}

struct device_attribute ns_attr_ana_grpid = __ATTR(ana_grpid, 0444, ana_grpid_show, nullptr);
struct device_attribute ns_attr_ana_state = __ATTR(ana_state, 0444, ana_state_show, nullptr);
struct device_attribute ns_attr_wwid = __ATTR(wwid, 0444, wwid_show, nullptr);
struct device_attribute ns_attr_uuid = __ATTR(uuid, 0444, uuid_show, nullptr);
struct device_attribute ns_attr_nguid = __ATTR(nguid, 0444, nguid_show, nullptr);
struct device_attribute ns_attr_eui = __ATTR(eui, 0444, eui_show, nullptr);
struct device_attribute ns_attr_csi = __ATTR(csi, 0444, csi_show, nullptr);
struct device_attribute ns_attr_nsid = __ATTR(nsid, 0444, nsid_show, nullptr);
struct device_attribute ns_attr_metadata_bytes = __ATTR(metadata_bytes, 0444, metadata_bytes_show, nullptr);
struct device_attribute ns_attr_nuse = __ATTR(nuse, 0444, nuse_show, nullptr);
struct device_attribute ns_attr_passthru_err_log_enabled =
	__ATTR(passthru_err_log_enabled, 0644, passthru_err_log_enabled_show, passthru_err_log_enabled_store);
struct attribute *nvme_ns_attrs[] = {
	&ns_attr_wwid.attr, &ns_attr_uuid.attr,	 &ns_attr_nguid.attr,	       &ns_attr_eui.attr,
	&ns_attr_csi.attr,  &ns_attr_nsid.attr,	 &ns_attr_metadata_bytes.attr, &ns_attr_nuse.attr,
	&ns_attr_passthru_err_log_enabled.attr, &ns_attr_ana_grpid.attr, &ns_attr_ana_state.attr, nullptr,
};

// Hides files that would have nothing to show. The attributes not named here, wwid among them,
// exist on each disk because they have a value in any case.
umode_t nvme_ns_attrs_are_visible(struct kobject *kobj, struct attribute *a, int n)
{
	struct device *d = container_of(kobj, struct device, kobj);
	struct nvme_ns_ids *ids = &head_of(d)->ids;
	if (a == &ns_attr_ana_grpid.attr || a == &ns_attr_ana_state.attr) {
		struct nvme_ns *ns = path_of(d);
		// The null test has to come first: it rejects head disks, and after it ns->ctrl can be
		// read. A path also needs an ANA log buffer on its controller, since without one there is
		// no group or state to report.
		return ns && ns->ctrl->ana_log_buf ? a->mode : 0;
	}
	// Needs both identifiers to be zero before hiding, to match the NGUID fallback in uuid_show.
	if (a == &ns_attr_uuid.attr)
		return all_zero(ids->uuid, sizeof(ids->uuid)) && all_zero(ids->nguid, sizeof(ids->nguid)) ? 0 : a->mode;
	if (a == &ns_attr_nguid.attr)
		return all_zero(ids->nguid, sizeof(ids->nguid)) ? 0 : a->mode;
	if (a == &ns_attr_eui.attr)
		return all_zero(ids->eui64, sizeof(ids->eui64)) ? 0 : a->mode;
	return a->mode;
}
const struct attribute_group nvme_ns_attr_group = {
	.is_visible = nvme_ns_attrs_are_visible,
	.attrs = nvme_ns_attrs,
};

} // namespace

extern "C" {
const struct attribute_group nvme_dev_attrs_group = {
	.is_visible = nvme_dev_attrs_are_visible,
	.attrs = nvme_dev_attrs,
};
// The group arrays have external C linkage so that the code registering the devices can refer to
// them, while the handlers stay private to this file. Each is null-terminated, like the attribute
// lists.
const struct attribute_group *nvme_dev_attr_groups[] = {&nvme_dev_attrs_group, nullptr};
const struct attribute_group *nvme_subsys_attrs_groups[] = {&nvme_subsys_attrs_group, nullptr};
const struct attribute_group *nvme_ns_attr_groups[] = {&nvme_ns_attr_group, nullptr};
}
