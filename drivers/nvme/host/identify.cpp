// SPDX-License-Identifier: GPL-2.0
/*
 * Controller identification: the model quirk table, the transfer and
 * shutdown limits, and joining (or creating) the NVM subsystem the
 * controller belongs to. The first identification of a controller joins
 * its subsystem; later ones (after resets) only refresh the limits.
 *
 * nvme_subsystems and every subsystem's ctrls list change only under
 * nvme_subsystems_lock.
 */
#include <korvu/dev_printk.h>
#include <korvu/device/class.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/blkdev.h>
#include <korvu/nvme.h>
#include <korvu/sed-opal.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>
#include <korvu/timekeeping.h>
#include <korvu/xarray.h>

namespace {

// Turns a controller's Identify data into driver state and ties the controller to a subsystem
// object that controllers reporting the same name share. nvme_init_ctrl_finish drives the
// sequence: it reads the version register, has nvme_init_identify join the subsystem and copy the
// limits, then sets up power states, timestamp, host options and Opal. The version has to be read
// first because it decides whether a missing subsystem name deserves a warning, and the quirks
// have to be known before that name is built. Subsystems are reference counted; the last put
// unlinks one, and its device release frees the memory.
LIST_HEAD(nvme_subsystems);
DEFINE_MUTEX(nvme_subsystems_lock);

struct nvme_core_quirk_entry {
	u16 vid;
	const char *mn; /* null: any model */
	const char *fr; /* null: any firmware */
	unsigned long quirks;
};

// Flags of matching rows are ORed together by nvme_core_quirks_of, so one controller may collect
// quirks from several rows. A row without either string would apply to every device of that
// vendor.
const struct nvme_core_quirk_entry core_quirks[] = {
	{0x1179, "THNSF5256GPUK TOSHIBA", nullptr, NVME_QUIRK_NO_APST},
	{0x14a4, nullptr, "22301111", NVME_QUIRK_SIMPLE_SUSPEND},
	{0x1e0f, "KCD6XVUL6T40", nullptr, NVME_QUIRK_NO_APST},
	{0x144d, "Samsung Portable SSD X5", nullptr,
	 NVME_QUIRK_DELAY_BEFORE_CHK_RDY | NVME_QUIRK_NO_DEEPEST_PS | NVME_QUIRK_IGNORE_DEV_SUBNQN},
};

/* A row's string matches a field that starts with it and is blank after. */
bool string_matches(const char *field, const char *want, size_t len)
{
	if (!want)
		return true;
	size_t n = strlen(want);
	// Checking the length first keeps memcmp inside the fixed-width field, which need not be
	// null-terminated.
	if (n > len || memcmp(field, want, n))
		return false;
	// The tail check stops a name from matching a longer one: "ABC" matches an eight-byte "ABC"
	// padded with spaces, but fails on "ABCD" at the D.
	for (size_t i = n; i < len; i++)
		if (field[i] != ' ')
			return false;
	return true;
}

// Runs when the last device reference goes. The instance is still -1 for a subsystem dropped
// before init_subsystem completed, so no number is released that it does not own.
void nvme_release_subsystem(struct device *dev)
{
	struct nvme_subsystem *subsys = container_of(dev, struct nvme_subsystem, dev);
	if (subsys->instance >= 0)
		nvme_release_instance(subsys->instance);
	kfree(subsys);
}

// Takes nvme_subsystems_lock itself, so a caller must not hold that lock while dropping what may
// be the last reference. The memory goes with the final put_device, which may come later if
// someone else still holds the device.
void nvme_destroy_subsystem(struct kref *ref)
{
	struct nvme_subsystem *subsys = container_of(ref, struct nvme_subsystem, ref);
	{
		Guard<struct mutex> g(&nvme_subsystems_lock);
		list_del(&subsys->entry);
	}
	ida_destroy(&subsys->ns_ida);
	device_del(&subsys->dev);
	put_device(&subsys->dev);
}

/* Caller holds nvme_subsystems_lock. */
struct nvme_subsystem *find_get_subsystem(const char *subsysnqn)
{
	if (!strcmp(subsysnqn, NVME_DISC_SUBSYS_NAME))
		return nullptr; /* every discovery controller has its own */
	struct nvme_subsystem *subsys;
	list_for_each_entry(subsys, &nvme_subsystems, entry) {
		if (strcmp(subsys->subnqn, subsysnqn))
			continue;
		// The count can reach zero before nvme_destroy_subsystem gets the lock to unlink the
		// entry. Such an entry is already dying and cannot be revived, so the search passes over
		// it.
		if (!kref_get_unless_zero(&subsys->ref))
			continue;
		return subsys;
	}
	return nullptr;
}

bool ctrl_state_terminal(const struct nvme_ctrl *c)
{
	// One snapshot of the state, so that the three comparisons judge the same value.
	u32 s = READ_ONCE(c->state);
	return s == NVME_CTRL_DELETING || s == NVME_CTRL_DELETING_NOIO || s == NVME_CTRL_DEAD;
}

/* A second controller may join only with its own cntlid, and only a
 * subsystem that says it has several. Caller holds nvme_subsystems_lock. */
bool validate_cntlid(struct nvme_subsystem *subsys, struct nvme_ctrl *ctrl, const struct nvme_id_ctrl *id)
{
	struct nvme_ctrl *tmp;
	list_for_each_entry(tmp, &subsys->ctrls, subsys_entry) {
		if (ctrl_state_terminal(tmp))
			continue;
		if (tmp->cntlid == ctrl->cntlid) {
			dev_err(ctrl->device, "Duplicate cntlid %u with %s, subsys %s, rejecting\n", ctrl->cntlid,
				dev_name(tmp->device), subsys->subnqn);
			return false;
		}
		// Tested inside the loop on purpose: the first controller of a single-controller subsystem
		// meets no other and passes. It is refused only when another controller that is not going
		// away is already on the list.
		if (!(id->cmic & NVME_CTRL_CMIC_MULTI_CTRL)) {
			dev_err(ctrl->device, "Subsystem does not support multiple controllers\n");
			return false;
		}
	}
	return true;
}

// Builds a candidate outside the lock, then either publishes it or drops it in favour of a
// subsystem with the same name. On success ctrl->subsys holds one reference, which
// nvme_put_subsystem gives back.
int init_subsystem(struct nvme_ctrl *ctrl, const struct nvme_id_ctrl *id)
{
	struct nvme_subsystem *subsys =
		static_cast<struct nvme_subsystem *>(kzalloc(sizeof(*subsys), GFP_KERNEL));
	if (!subsys)
		return -ENOMEM;
	subsys->instance = -1;
	kref_init(&subsys->ref);
	mutex_init(&subsys->lock);
	INIT_LIST_HEAD(&subsys->ctrls);
	INIT_LIST_HEAD(&subsys->nsheads);
	bool ignore = ctrl->quirks & NVME_QUIRK_IGNORE_DEV_SUBNQN;
	// No warning when the reported name is ignored by quirk or the version is below 1.2.1; a
	// generated name is expected there.
	if (nvme_subnqn_of(subsys->subnqn, id, ignore) && !ignore && ctrl->vs >= NVME_VS(1, 2, 1))
		dev_warn(ctrl->device, "missing or invalid SUBNQN field.\n");
	memcpy(subsys->serial, id->sn, sizeof(subsys->serial));
	memcpy(subsys->model, id->mn, sizeof(subsys->model));
	subsys->vendor_id = id->vid;
	subsys->cmic = id->cmic;
	subsys->subtype = (id->cntrltype == NVME_CTRL_DISC || !strcmp(subsys->subnqn, NVME_DISC_SUBSYS_NAME))
				  ? NVME_NQN_DISC
				  : NVME_NQN_NVME;
	subsys->awupf = id->awupf;
	nvme_mpath_default_iopolicy(subsys);
	// From here on the device reference count owns the structure, so the error paths use
	// put_device and not kfree.
	device_initialize(&subsys->dev);
	subsys->dev.class_ = nvme_subsys_class;
	subsys->dev.release = nvme_release_subsystem;
	subsys->dev.groups = nvme_subsys_attrs_groups;
	dev_set_name(&subsys->dev, "nvme-subsys%d", ctrl->instance);

	// Lookup and insertion share one hold of the lock. Otherwise two controllers with the same
	// name could both miss and each add a subsystem.
	mutex_lock(&nvme_subsystems_lock);
	struct nvme_subsystem *found = find_get_subsystem(subsys->subnqn);
	int ret;
	if (found) {
		// Frees the unused candidate through nvme_release_subsystem. The found subsystem already
		// carries the reference taken by the lookup.
		put_device(&subsys->dev);
		subsys = found;
		if (!validate_cntlid(subsys, ctrl, id)) {
			ret = -EINVAL;
			goto out_put_subsystem;
		}
	} else {
		ret = device_add(&subsys->dev);
		if (ret) {
			dev_err(ctrl->device, "failed to register subsystem device.\n");
			mutex_unlock(&nvme_subsystems_lock);
			put_device(&subsys->dev);
			return ret;
		}
		ida_init(&subsys->ns_ida);
		list_add_tail(&subsys->entry, &nvme_subsystems);
	}
	ret = sysfs_create_link(&subsys->dev.kobj, &ctrl->device->kobj, dev_name(ctrl->device));
	if (ret) {
		dev_err(ctrl->device, "failed to create sysfs link from subsystem.\n");
		goto out_put_subsystem;
	}
	// A new subsystem takes over the number its name was made from. This waits until the link
	// exists, so that a failed set-up does not release the controller's number.
	if (!found)
		subsys->instance = ctrl->instance;
	ctrl->subsys = subsys;
	list_add_tail(&ctrl->subsys_entry, &subsys->ctrls);
	mutex_unlock(&nvme_subsystems_lock);
	return 0;

out_put_subsystem:
	/* The last put takes the lock itself. */
	mutex_unlock(&nvme_subsystems_lock);
	// For a found subsystem this returns the lookup's reference. For a new one it is the last
	// reference, and dropping it undoes the registration and the list insertion.
	nvme_put_subsystem(subsys);
	return ret;
}

} // namespace

unsigned long nvme_core_quirks_of(const struct nvme_id_ctrl *id)
{
	unsigned long quirks = 0;
	for (const auto &q : core_quirks)
		if (q.vid == id->vid && string_matches(id->mn, q.mn, sizeof(id->mn)) &&
		    string_matches(id->fr, q.fr, sizeof(id->fr)))
			quirks |= q.quirks;
	return quirks;
}

u32 nvme_mdts_to_sectors(u8 mdts, u64 cap, u32 transport_max)
{
	u32 limit = 0xffffffff;
	if (mdts) {
		// MDTS is a power of two in units of the minimum page, 2^(12 + MPSMIN) bytes, and a sector
		// is 2^9 bytes, hence the 3. With mdts 5 and MPSMIN 0 the shift is 8: 256 sectors, or 128
		// KiB. A shift above 31 does not fit and leaves the limit at its maximum.
		u32 shift = mdts + (u32)NVME_CAP_MPSMIN(cap) + 3;
		if (shift <= 31)
			limit = 1u << shift;
	}
	// A transport_max of zero means the transport sets no limit of its own.
	if (transport_max && transport_max < limit)
		return transport_max;
	return limit;
}

// Converts microseconds to whole seconds, rounding down, and raises short values to param. With
// param 5, 8500000 gives 8, 2000000 gives 5 and 90000000 gives 60.
unsigned int nvme_shutdown_timeout_of(u32 rtd3e, unsigned int param)
{
	if (!rtd3e)
		return param;
	unsigned int t = rtd3e / 1000000;
	if (t >= 60)
		return 60;
	return t > param ? t : param;
}

// Returns true when the name had to be generated. The buffer must hold NVMF_NQN_SIZE bytes; it is
// cleared first, so the copied bytes end in a null and can be compared with strcmp.
bool nvme_subnqn_of(char *subnqn, const struct nvme_id_ctrl *id, bool ignore_reported)
{
	size_t len = strnlen(id->subnqn, NVMF_NQN_SIZE);
	memset(subnqn, 0, NVMF_NQN_SIZE);
	// A length equal to NVMF_NQN_SIZE means the field has no terminator, and it is treated like an
	// empty one.
	if (!ignore_reported && len > 0 && len < NVMF_NQN_SIZE) {
		memcpy(subnqn, id->subnqn, len);
		return false;
	}
	/* The naming authority's prefix, then vendor and subsystem vendor,
	 * then the raw serial and model bytes. */
	int off = snprintf(subnqn, NVMF_NQN_SIZE, "nqn.2014.08.org.nvmexpress:%04x%04x", id->vid, id->ssvid);
	memcpy(subnqn + off, id->sn, sizeof(id->sn));
	off += (int)sizeof(id->sn);
	memcpy(subnqn + off, id->mn, sizeof(id->mn));
	return true;
}

// Drops trailing spaces and nulls, so a blank field gives 0 and "AB" padded to four bytes gives 2.
int nvme_trimmed_len(const char *field, int len)
{
	while (len > 0 && (field[len - 1] == ' ' || field[len - 1] == 0))
		len--;
	return len;
}

// Undoes the list insertion and sysfs link of init_subsystem. The controller's reference to the
// subsystem is left for nvme_put_subsystem.
void nvme_subsys_unlink_ctrl(struct nvme_ctrl *ctrl)
{
	Guard<struct mutex> g(&nvme_subsystems_lock);
	list_del(&ctrl->subsys_entry);
	sysfs_remove_link(&ctrl->subsys->dev.kobj, dev_name(ctrl->device));
}

void nvme_subsys_clear_paths(struct nvme_subsystem *subsys)
{
	Guard<struct mutex> g(&nvme_subsystems_lock);
	struct nvme_ctrl *ctrl;
	list_for_each_entry(ctrl, &subsys->ctrls, subsys_entry)
		nvme_mpath_clear_ctrl_paths(ctrl);
}

// The lock order is the global lock, then a subsystem's own lock; taking them the other way round
// elsewhere could deadlock. The caller's subsystem is skipped, so a clash inside it is not
// reported here.
bool nvme_global_check_duplicate_ids(struct nvme_subsystem *this_subsys, struct nvme_ns_ids *ids)
{
	Guard<struct mutex> g(&nvme_subsystems_lock);
	struct nvme_subsystem *subsys;
	list_for_each_entry(subsys, &nvme_subsystems, entry) {
		if (subsys == this_subsys)
			continue;
		Guard<struct mutex> sg(&subsys->lock);
		if (nvme_subsys_check_duplicate_ids(subsys, ids))
			return true;
	}
	return false;
}

void nvme_put_subsystem(struct nvme_subsystem *subsys) { kref_put(&subsys->ref, nvme_destroy_subsystem); }

// Works on a reported log and on an empty one alike. Bits are set or cleared in place, so applying
// it twice changes nothing more.
void nvme_init_known_nvm_effects(struct nvme_effects_log *log)
{
	/* Formatting and sanitizing change every block and need the
	 * controller to themselves; a security receive does not. */
	log->acs[0x80] |= NVME_CMD_EFFECTS_LBCC | NVME_CMD_EFFECTS_NCC | NVME_CMD_EFFECTS_CSE_MASK;
	log->acs[0x84] |= NVME_CMD_EFFECTS_LBCC | NVME_CMD_EFFECTS_CSE_MASK;
	log->acs[0x82] &= ~(u32)NVME_CMD_EFFECTS_CSE_MASK;
	log->iocs[0x01] |= NVME_CMD_EFFECTS_LBCC;
	log->iocs[0x08] |= NVME_CMD_EFFECTS_LBCC;
	log->iocs[0x04] |= NVME_CMD_EFFECTS_LBCC;
}

namespace {

constexpr u8 NVME_CTRL_LPA_CMD_EFFECTS_LOG = 1 << 1;
constexpr u16 NVME_CTRL_ONCS_TIMESTAMP = 1 << 6;
constexpr u32 NVME_FEAT_TIMESTAMP = 0x0e;
constexpr u32 NVME_FEAT_HOST_BEHAVIOR = 0x16;

/* The effects log of the NVM command set, read or made, with the known
 * effects forced. */
int init_effects(struct nvme_ctrl *ctrl, const struct nvme_id_ctrl *id)
{
	if (ctrl->effects)
		return 0;
	if (id->lpa & NVME_CTRL_LPA_CMD_EFFECTS_LOG) {
		// A positive result is a controller status, not a host error. It leaves ctrl->effects
		// null, and an empty log is made below.
		int ret = nvme_get_effects_log(ctrl, NVME_CSI_NVM, &ctrl->effects);
		if (ret < 0)
			return ret;
	}
	if (!ctrl->effects) {
		auto *log = static_cast<struct nvme_effects_log *>(kzalloc(sizeof(struct nvme_effects_log), GFP_KERNEL));
		if (!log)
			return -ENOMEM;
		// The log is stored in cels as well, where later calls of nvme_get_effects_log for this
		// command set find it. Both pointers refer to one allocation.
		int ret = xa_err(xa_store(&ctrl->cels, NVME_CSI_NVM, log, GFP_KERNEL));
		if (ret) {
			kfree(log);
			return ret;
		}
		ctrl->effects = log;
	}
	nvme_init_known_nvm_effects(ctrl->effects);
	return 0;
}

int configure_timestamp(struct nvme_ctrl *ctrl)
{
	if (!(ctrl->oncs & NVME_CTRL_ONCS_TIMESTAMP))
		return 0;
	// The feature is given milliseconds, while the clock returns nanoseconds.
	u64 ts = ktime_get_real_ns() / 1000000;
	int ret = nvme_set_features(ctrl, NVME_FEAT_TIMESTAMP, 0, &ts, sizeof(ts), nullptr);
	if (ret)
		dev_warn_once(ctrl->device, "could not set timestamp (%d)\n", ret);
	return ret;
}

int configure_host_options(struct nvme_ctrl *ctrl)
{
	u8 acre = ctrl->crdt[0] ? 1 : 0;
	u8 lbafee = (ctrl->ctratt & NVME_CTRL_ATTR_ELBAS) ? 1 : 0;
	if (!acre && !lbafee)
		return 0;
	u8 *host = static_cast<u8 *>(kzalloc(512, GFP_KERNEL));
	// Running out of memory is not fatal: the controller just goes on without these options.
	if (!host)
		return 0;
	host[0] = acre;
	host[2] = lbafee;
	int ret = nvme_set_features(ctrl, NVME_FEAT_HOST_BEHAVIOR, 0, host, 512, nullptr);
	kfree(host);
	return ret;
}

} // namespace

extern "C" {

// Returns the cached log or reads and caches it. The log stays owned by ctrl->cels, so callers
// must not free it, and *log is written only on success.
int nvme_get_effects_log(struct nvme_ctrl *ctrl, u8 csi, struct nvme_effects_log **log)
{
	auto *cel = static_cast<struct nvme_effects_log *>(xa_load(&ctrl->cels, csi));
	if (cel) {
		*log = cel;
		return 0;
	}
	cel = static_cast<struct nvme_effects_log *>(kzalloc(sizeof(*cel), GFP_KERNEL));
	if (!cel)
		return -ENOMEM;
	int ret = nvme_get_log(ctrl, 0, 0x05 /* commands supported and effects */, 0, csi, cel, sizeof(*cel), 0);
	if (ret) {
		kfree(cel);
		return ret;
	}
	ret = xa_err(xa_store(&ctrl->cels, csi, cel, GFP_KERNEL));
	if (ret) {
		kfree(cel);
		return ret;
	}
	*log = cel;
	return 0;
}

// A null ns selects the admin table; otherwise the opcode indexes the I/O table of the namespace
// head. Without a log the result is 0.
u32 nvme_command_effects(struct nvme_ctrl *ctrl, struct nvme_ns *ns, u8 opcode)
{
	u32 effects = 0;
	if (ns) {
		if (ns->head->effects)
			effects = ns->head->effects->iocs[opcode];
		if (effects & ~(u32)(NVME_CMD_EFFECTS_CSUPP | NVME_CMD_EFFECTS_LBCC))
			dev_warn_once(ctrl->device, "IO command:%02x has unusual effects:%08x\n", opcode, effects);
		/* I/O commands never stop the other I/O. */
		effects &= ~(u32)NVME_CMD_EFFECTS_CSE_MASK;
	} else if (ctrl->effects) {
		effects = ctrl->effects->acs[opcode];
		// Bits in the relaxation mask cancel the execution restrictions.
		if (effects & NVME_CMD_EFFECTS_CSER_MASK)
			effects &= ~(u32)NVME_CMD_EFFECTS_CSE_MASK;
	}
	return effects;
}

// On success the caller owns *id and must kfree it; on failure *id is null. A positive return is a
// controller status.
int nvme_identify_ctrl(struct nvme_ctrl *ctrl, struct nvme_id_ctrl **id)
{
	struct nvme_command c = {};
	c.opcode = nvme_admin_identify;
	c.cdw10 = NVME_ID_CNS_CTRL;
	*id = static_cast<struct nvme_id_ctrl *>(kmalloc(sizeof(struct nvme_id_ctrl), GFP_KERNEL));
	if (!*id)
		return -ENOMEM;
	int error = nvme_admin_cmd(ctrl, &c, *id, sizeof(struct nvme_id_ctrl), nullptr);
	if (error) {
		kfree(*id);
		*id = nullptr;
	}
	return error;
}

int nvme_init_identify(struct nvme_ctrl *ctrl)
{
	struct nvme_id_ctrl *id;
	int ret = nvme_identify_ctrl(ctrl, &id);
	if (ret) {
		dev_err(ctrl->device, "Identify Controller failed (%d)\n", ret);
		return -EIO;
	}
	// On fabrics the cntlid already held in ctrl is kept.
	if (!(ctrl->ops->flags & NVME_F_FABRICS))
		ctrl->cntlid = id->cntlid;
	if (!ctrl->identified) {
		ctrl->quirks |= nvme_core_quirks_of(id);
		ret = init_subsystem(ctrl, id);
		if (ret)
			goto out_free;
		ret = init_effects(ctrl, id);
		if (ret)
			goto out_free;
	}
	memcpy(ctrl->subsys->firmware_rev, id->fr, sizeof(ctrl->subsys->firmware_rev));
	if (nvme_core_force_apst() && (ctrl->quirks & NVME_QUIRK_NO_DEEPEST_PS)) {
		dev_warn(ctrl->device,
			 "forcibly allowing all power states due to nvme_core.force_apst -- use at your own risk\n");
		ctrl->quirks &= ~NVME_QUIRK_NO_DEEPEST_PS;
	}
	for (int i = 0; i < 3; i++)
		ctrl->crdt[i] = id->crdt[i];
	ctrl->oacs = id->oacs;
	ctrl->oncs = id->oncs;
	ctrl->mtfa = id->mtfa;
	ctrl->oaes = id->oaes;
	ctrl->wctemp = id->wctemp;
	ctrl->cctemp = id->cctemp;
	// The reported abort limit is zero-based: 3 means 4 commands.
	atomic_set(&ctrl->abort_limit, id->acl + 1);
	ctrl->vwc = id->vwc;
	// The current limit goes in as the transport's, so repeated identification can lower it but
	// not raise it: 256 followed by a reported 512 stays 256.
	ctrl->max_hw_sectors = nvme_mdts_to_sectors(id->mdts, ctrl->cap, ctrl->max_hw_sectors);
	if (ctrl->admin_q) {
		/* The admin queue carries identify and log buffers: its limits
		 * follow the controller's. */
		mutex_lock(&ctrl->admin_q->limits_lock);
		struct queue_limits lim = ctrl->admin_q->limits;
		// One segment per 4 KiB page, which is 8 sectors, plus one for a buffer that does not
		// start on a page boundary: 256 sectors give 33.
		u32 segs = ctrl->max_hw_sectors / (4096 >> 9) + 1;
		if (ctrl->max_segments && ctrl->max_segments < segs)
			segs = ctrl->max_segments;
		lim.max_hw_sectors = ctrl->max_hw_sectors;
		lim.max_segments = (unsigned short)(segs < 65535 ? segs : 65535);
		lim.max_integrity_segments = (unsigned short)ctrl->max_integrity_segments;
		lim.virt_boundary_mask = 4095;
		lim.max_segment_size = 0xffffffff;
		lim.dma_alignment = 3;
		// The commit also drops limits_lock, so neither outcome unlocks it here.
		ret = queue_limits_commit_update(ctrl->admin_q, &lim);
		if (ret)
			goto out_free;
	}
	ctrl->sgls = id->sgls;
	ctrl->kas = id->kas;
	ctrl->max_namespaces = id->mnan;
	ctrl->ctratt = id->ctratt;
	ctrl->cntrltype = static_cast<enum nvme_ctrl_type>(id->cntrltype);
	ctrl->dctype = static_cast<enum nvme_dctype>(id->dctype);
	{
		unsigned int param = nvme_core_shutdown_timeout();
		ctrl->shutdown_timeout = nvme_shutdown_timeout_of(id->rtd3e, param);
		if (ctrl->shutdown_timeout != param)
			dev_info(ctrl->device, "D3 entry latency set to %u seconds\n", ctrl->shutdown_timeout);
	}
	ctrl->npss = id->npss;
	ctrl->apsta = id->apsta;
	if (ctrl->quirks & NVME_QUIRK_NO_APST) {
		ctrl->apst_enabled = id->apsta && nvme_core_force_apst();
		if (ctrl->apst_enabled)
			dev_warn(ctrl->device, "forcibly allowing APST due to nvme_core.force_apst -- use at your own risk\n");
	} else {
		ctrl->apst_enabled = id->apsta;
	}
	memcpy(ctrl->psd, id->psd, sizeof(ctrl->psd));
	ctrl->hmpre = id->hmpre;
	ctrl->hmmin = id->hmmin;
	ctrl->hmminds = id->hmminds;
	ctrl->hmmaxd = id->hmmaxd;
	ret = nvme_mpath_init_identify(ctrl, id);
	// A positive status from the controller does not stop initialization; a negative errno does.
	if (ret > 0)
		ret = 0;
	/* Until device power-management QoS: no user latency-tolerance
	 * control to show or hide; nvme_set_latency_tolerance takes it. */
out_free:
	kfree(id);
	return ret;
}

int nvme_init_ctrl_finish(struct nvme_ctrl *ctrl, bool was_suspended)
{
	int ret = ctrl->ops->reg_read32(ctrl, NVME_REG_VS, &ctrl->vs);
	if (ret) {
		dev_err(ctrl->device, "Reading VS failed (%d)\n", ret);
		return ret;
	}
	if (ctrl->sqsize > NVME_CAP_MQES(ctrl->cap))
		ctrl->sqsize = (u16)NVME_CAP_MQES(ctrl->cap);
	if (ctrl->vs >= NVME_VS(1, 1, 0))
		ctrl->subsystem = NVME_CAP_NSSRC(ctrl->cap);
	ret = nvme_init_identify(ctrl);
	if (ret)
		return ret;
	// These steps test for negative values, so a command the controller merely refused does not
	// stop it from coming up.
	ret = nvme_configure_apst(ctrl);
	if (ret < 0)
		return ret;
	ret = configure_timestamp(ctrl);
	if (ret < 0)
		return ret;
	ret = configure_host_options(ctrl);
	if (ret < 0)
		return ret;
	/* Opal's commands travel by security send and receive; a controller
	 * back from suspend unlocks the ranges saved for it. */
	if (ctrl->oacs & NVME_CTRL_OACS_SEC_SUPP) {
		if (!ctrl->opal_dev)
			ctrl->opal_dev = init_opal_dev(ctrl, nvme_sec_submit);
		else if (was_suspended)
			opal_unlock_from_suspend(ctrl->opal_dev);
	} else {
		free_opal_dev(ctrl->opal_dev);
		ctrl->opal_dev = nullptr;
	}
	clear_bit(NVME_CTRL_DIRTY_CAPABILITY, &ctrl->flags);
	// Set after the steps above have succeeded; later calls then skip joining the subsystem.
	ctrl->identified = true;
	if (ctrl->kato)
		nvme_queue_keep_alive_work(ctrl);
	return 0;
}

void nvme_set_latency_tolerance(struct device *dev, s32 val)
{
	struct nvme_ctrl *ctrl = static_cast<struct nvme_ctrl *>(dev_get_drvdata(dev));
	/* -1 and the largest value both mean no constraint. */
	u64 latency = (val == -1 || val == 2147483647) ? ~0ull : (u64)val;
	// An unchanged value costs no command. For a controller that is not live the value is just
	// stored, and the nvme_configure_apst call in nvme_init_ctrl_finish applies it.
	if (ctrl->ps_max_latency_us != latency) {
		ctrl->ps_max_latency_us = latency;
		if (READ_ONCE(ctrl->state) == NVME_CTRL_LIVE)
			nvme_configure_apst(ctrl);
	}
}

} // extern "C"
