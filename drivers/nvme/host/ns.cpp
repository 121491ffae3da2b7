// SPDX-License-Identifier: GPL-2.0
/*
 * Namespaces: finding them (the active list, or every identifier up to
 * the count on old controllers), identifying them, grouping the paths of
 * one shared namespace under one head, their disks and their removal.
 *
 * Lock order: the controller's scan_lock (a whole scan), then
 * nvme_subsystems_lock, then a subsystem's lock; namespaces_lock alone.
 * The controller's namespace list is read under its srcu, a head's path
 * list under the head's srcu; every unlink waits for readers before the
 * object can go.
 *
 * Disk names: a namespace whose head has a multipath disk gets the hidden
 * "nvme<subsys>c<ctrl>n<head>", the head disk is "nvme<subsys>n<head>";
 * otherwise the namespace's own disk is visible as "nvme<subsys or
 * ctrl>n<head>".
 */
#include <korvu/bio.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/dev_printk.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/bitops.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/module.h>
#include <korvu/nvme.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <uapi/korvu/blkdev.h>

namespace {

constexpr unsigned int NVME_IDENTIFY_DATA_SIZE = 4096;
constexpr u8 NVME_ID_CNS_NS_DESC_LIST = 0x03;

// An all-zero identifier counts as not reported. Callers use this to leave such a value out of
// duplicate checks, or to fill it in from another identify structure.
bool ids_empty(const u8 *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i])
			return false;
	return true;
}

// True when the controller was enabled with the setting that covers all its command sets. The
// namespace's command set then has to come from the descriptor list, so nvme_identify_ns_descs
// insists on finding it there.
bool ctrl_all_cs(const struct nvme_ctrl *ctrl) { return (ctrl->ctrl_config & NVME_CC_CSS_MASK) == NVME_CC_CSS_CSI; }

// The buffer must hold a full 4096 bytes, whatever the size of the structure asked for. The result
// is 0, a negative errno, or a positive status from the device, and callers treat the last two
// differently.
int identify_cs(struct nvme_ctrl *ctrl, u32 nsid, u8 cns, u8 csi, void *buf)
{
	struct nvme_command c = {};
	c.opcode = nvme_admin_identify;
	c.nsid = nsid;
	c.cdw10 = cns;
	// The command set identifier sits in the top byte of the dword: csi 2 gives 0x02000000.
	// identify passes 0 here, which leaves the dword clear.
	c.cdw11 = (u32)csi << 24;
	return nvme_admin_cmd(ctrl, &c, buf, NVME_IDENTIFY_DATA_SIZE, nullptr);
}

int identify(struct nvme_ctrl *ctrl, u32 nsid, u8 cns, void *buf) { return identify_cs(ctrl, nsid, cns, 0, buf); }

// Runs on the last head reference. The instance number goes back to the subsystem's allocator
// before the subsystem reference is dropped, because that put may free the allocator along with
// the subsystem.
void nvme_free_ns_head(struct kref *ref)
{
	struct nvme_ns_head *head = container_of(ref, struct nvme_ns_head, ref);
	nvme_mpath_remove_disk(head);
	ida_free(&head->subsys->ns_ida, (unsigned int)head->instance);
	cleanup_srcu_struct(&head->srcu);
	nvme_put_subsystem(head->subsys);
	kfree(head);
}

/* The last namespace reference. The disk may outlive it (a file still
 * open on it): the record goes, with the disk's controller reference,
 * only when the disk is released, since releasing a disk's queue needs
 * the controller's tag set. */
void nvme_free_ns(struct kref *kref)
{
	struct nvme_ns *ns = container_of(kref, struct nvme_ns, kref);
	nvme_put_ns_head(ns->head);
	// The record can live on until nvme_ns_free_disk, but it no longer owns a head reference, so
	// the pointer is cleared rather than left dangling.
	ns->head = nullptr;
	put_disk(ns->disk);
}

// Called when the disk itself is released. It drops the controller reference that nvme_alloc_ns
// took just before adding the disk, then frees the record; nothing may use ns after that.
void nvme_ns_free_disk(struct gendisk *disk)
{
	struct nvme_ns *ns = static_cast<struct nvme_ns *>(disk->private_data);
	nvme_put_ctrl(ns->ctrl);
	kfree(ns);
}

/* Heads whose identifiers must be unique in the subsystem: a path can
 * only be matched to such a head. */
bool head_is_unique(struct nvme_ctrl *ctrl, struct nvme_ns_head *head)
{
	// Without one of these properties two controllers may use the same nsid for unrelated private
	// namespaces, so a matching number alone proves nothing.
	return head->shared || (ctrl->oacs & NVME_CTRL_OACS_NS_MNGT_SUPP) ||
	       (ctrl->subsys->cmic & NVME_CTRL_CMIC_ANA) || (ctrl->ctratt & NVME_CTRL_ATTR_NVM_SETS);
}

/* Caller holds subsys->lock. */
struct nvme_ns_head *find_ns_head(struct nvme_ctrl *ctrl, u32 nsid)
{
	struct nvme_ns_head *h;
	list_for_each_entry(h, &ctrl->subsys->nsheads, entry) {
		if (h->ns_id != nsid || !head_is_unique(ctrl, h))
			continue;
		// A head with no paths left, or whose count has already reached zero, is on its way out
		// and must not gain a new path. The search goes on past it.
		if (!list_empty(&h->list) && nvme_tryget_ns_head(h))
			return h;
	}
	return nullptr;
}

// Runs under the subsystem's lock, since it adds to nsheads. The new head starts with one
// reference, which goes to the namespace being set up. Failure gives an ERR_PTR, never null.
struct nvme_ns_head *alloc_ns_head(struct nvme_ctrl *ctrl, struct nvme_ns_info *info)
{
	struct nvme_ns_head *head = static_cast<struct nvme_ns_head *>(kzalloc(sizeof(*head), GFP_KERNEL));
	if (!head)
		return static_cast<struct nvme_ns_head *>(ERR_PTR(-ENOMEM));
	// Numbers start at 1 and are the "n" part of the disk names. They come from the subsystem, so
	// they need not equal the nsid.
	int ret = ida_alloc_min(&ctrl->subsys->ns_ida, 1, GFP_KERNEL);
	if (ret < 0)
		goto out_free_head;
	head->instance = ret;
	INIT_LIST_HEAD(&head->list);
	ret = init_srcu_struct(&head->srcu);
	if (ret)
		goto out_ida_remove;
	head->subsys = ctrl->subsys;
	head->ns_id = info->nsid;
	head->ids = info->ids;
	head->shared = info->is_shared;
	head->effects = ctrl->effects;
	kref_init(&head->ref);
	ret = nvme_mpath_alloc_disk(ctrl, head);
	if (ret)
		goto out_cleanup_srcu;
	list_add_tail(&head->entry, &ctrl->subsys->nsheads);
	// Taken only once nothing more can fail, so the unwinding below has no subsystem reference to
	// give back.
	kref_get(&ctrl->subsys->ref);
	return head;
out_cleanup_srcu:
	cleanup_srcu_struct(&head->srcu);
out_ida_remove:
	ida_free(&ctrl->subsys->ns_ida, (unsigned int)head->instance);
out_free_head:
	kfree(head);
	return static_cast<struct nvme_ns_head *>(ERR_PTR(ret));
}

/* Links ns to its head, creating the head when this is its first path. */
int init_ns_head(struct nvme_ns *ns, struct nvme_ns_info *info)
{
	struct nvme_ctrl *ctrl = ns->ctrl;
	struct nvme_ns_head *head;
	int ret = 0;

	// The lock covers the search, the duplicate check and the insertion together. Without that,
	// two controllers scanning the same shared namespace could each find no head and create one.
	Guard<struct mutex> g(&ctrl->subsys->lock);
	head = find_ns_head(ctrl, info->nsid);
	if (!head) {
		// Checked only when a new head is needed: a further path of a shared namespace is bound to
		// carry the same identifiers as the existing head.
		ret = nvme_subsys_check_duplicate_ids(ctrl->subsys, &info->ids);
		if (ret) {
			dev_err(ctrl->device, "duplicate IDs in subsystem for nsid %d\n", info->nsid);
			return ret;
		}
		head = alloc_ns_head(ctrl, info);
		if (IS_ERR(head))
			return (int)PTR_ERR(head);
	} else {
		ret = -EINVAL;
		// Both sides must say the namespace is shared: the head from its first path and this
		// controller's own identify data. Each failure from here on gives back the reference that
		// find_ns_head took.
		if (!info->is_shared || !head->shared) {
			dev_err(ctrl->device, "Duplicate unshared namespace %d\n", info->nsid);
			nvme_put_ns_head(head);
			return ret;
		}
		if (!nvme_ns_ids_equal(&head->ids, &info->ids)) {
			dev_err(ctrl->device, "IDs don't match for shared namespace %d\n", info->nsid);
			nvme_put_ns_head(head);
			return ret;
		}
		if (!nvme_multipath_on())
			dev_warn(ctrl->device, "Found shared namespace %d, but multipathing not supported.\n",
				 info->nsid);
	}
	list_add_tail_rcu(&ns->siblings, &head->list);
	// The head reference, from find_ns_head or from alloc_ns_head, now belongs to ns and is
	// dropped by nvme_free_ns or by the unwinding in nvme_alloc_ns.
	ns->head = head;
	return 0;
}

/* Drops ns from its head's path list; the head leaves the subsystem with
 * its last path. True when it was the last. */
bool unlink_from_head(struct nvme_ns *ns)
{
	bool last = false;
	{
		Guard<struct mutex> g(&ns->ctrl->subsys->lock);
		list_del_rcu(&ns->siblings);
		if (list_empty(&ns->head->list)) {
			// Taken off under the same lock that find_ns_head runs under, so no new path can join
			// between the emptiness test and the removal. The caller that gets true must shut down
			// the head's disk.
			list_del_init(&ns->head->entry);
			last = true;
		}
	}
	// Waits outside the mutex for readers still walking the path list. ns still holds its head
	// reference, so the head stays valid here.
	synchronize_srcu(&ns->head->srcu);
	return last;
}

/* The controller's limits and the namespace's format, for a new disk or
 * a revalidated one. Block sizes outside 512..4096 bytes, or metadata
 * the block layer cannot supply, leave the namespace with capacity 0. */
/* What the controller allows any of its queues. */
void set_ctrl_limits(struct nvme_ctrl *ctrl, struct queue_limits *lim)
{
	lim->max_hw_sectors = ctrl->max_hw_sectors;
	// One segment for each 4 KiB page (8 sectors), plus one because the data may start in the
	// middle of a page: 1024 sectors give 129 segments. A controller value of 0 sets no tighter
	// bound, and the result is capped to fit the 16-bit field.
	u32 segs = ctrl->max_hw_sectors / 8 + 1;
	if (ctrl->max_segments && ctrl->max_segments < segs)
		segs = ctrl->max_segments;
	lim->max_segments = (unsigned short)(segs < 65535 ? segs : 65535);
	lim->max_integrity_segments = (unsigned short)ctrl->max_integrity_segments;
	// Segments after the first must start on a 4 KiB boundary and those before the last must end
	// on one, which is what lets the segment count above be derived from the page count.
	lim->virt_boundary_mask = 4095;
	lim->max_segment_size = 0xffffffff;
	lim->dma_alignment = 3;
}

/* The metadata format: size, protection type and guard, and how the
 * metadata travels (interleaved, or in a buffer of its own). */
void configure_metadata(struct nvme_ctrl *ctrl, struct nvme_ns_head *head, const struct nvme_id_ns *id,
			const struct nvme_id_ns_nvm *nvm, struct nvme_ns_info *info)
{
	// This also runs when a live namespace is revalidated, so what the former format left behind
	// is cleared before the new one is worked out.
	head->features &= ~(unsigned long)(NVME_NS_METADATA_SUPPORTED | NVME_NS_EXT_LBAS);
	head->pi_type = 0;
	head->pi_size = 0;
	head->ms = id->lbaf[nvme_lbaf_index(id->flbas)].ms;
	// Returning here leaves both feature bits clear. With ms non-zero, nvme_init_integrity then
	// sees metadata that the block layer cannot supply.
	if (!head->ms || !(ctrl->ops->flags & NVME_F_METADATA_SUPPORTED))
		return;
	// nvm may be null although the controller announces extended formats, when the device refused
	// that identify. The format is then taken as the classic one below: 8 bytes with a 16-bit
	// guard.
	if (nvm && (ctrl->ctratt & NVME_CTRL_ATTR_ELBAS)) {
		u32 elbaf = nvm->elbaf[nvme_lbaf_index(id->flbas)];
		/* A storage tag leaves no room for the protection formats the
		 * driver knows. */
		if (!(elbaf & NVME_ID_NS_NVM_STS_MASK)) {
			u8 guard = (u8)((elbaf >> NVME_ID_NS_NVM_GUARD_SHIFT) & NVME_ID_NS_NVM_GUARD_MASK);
			// This guard value is a marker that the real type is held in another field, which
			// counts only if the namespace declares support for it.
			if (guard == NVME_NVM_NS_QTYPE_GUARD && (nvm->pic & NVME_ID_NS_NVM_QPIFS))
				guard = (u8)((elbaf >> NVME_ID_NS_NVM_QPIF_SHIFT) & NVME_ID_NS_NVM_QPIF_MASK);
			head->guard_type = guard;
			// Other guard types keep pi_size at 0, so pi_type also stays 0 and no protection is
			// used.
			if (guard == NVME_NVM_NS_16B_GUARD)
				head->pi_size = 8;
			else if (guard == NVME_NVM_NS_64B_GUARD)
				head->pi_size = 16;
		}
	} else {
		head->pi_size = 8;
		head->guard_type = NVME_NVM_NS_16B_GUARD;
	}
	// The metadata must be large enough to hold the protection tuple; if it is smaller, the type
	// stays 0.
	if (head->pi_size && head->ms >= head->pi_size)
		head->pi_type = id->dps & NVME_NS_DPS_PI_MASK;
	// The tuple sits at the end of the metadata unless the namespace puts it first: 64 bytes of
	// metadata with an 8-byte tuple give offset 56. The offset is otherwise left as the caller set
	// it, which is 0 from nvme_scan_ns.
	if (!(id->dps & NVME_NS_DPS_PI_FIRST)) {
		if (nvme_core_disable_pi_offsets())
			head->pi_type = 0;
		else
			info->pi_offset = (u8)(head->ms - head->pi_size);
	}
	if (ctrl->ops->flags & NVME_F_FABRICS) {
		/* Fabrics carry metadata only interleaved with the data. */
		if (WARN_ON_ONCE(!(id->flbas & NVME_NS_FLBAS_META_EXT)))
			return;
		head->features |= NVME_NS_EXT_LBAS;
		// Over fabrics, block layer metadata is allowed only when the metadata is nothing but the
		// protection tuple.
		if (ctrl->max_integrity_segments && head->pi_type && head->ms == head->pi_size)
			head->features |= NVME_NS_METADATA_SUPPORTED;
	} else if (id->flbas & NVME_NS_FLBAS_META_EXT) {
		head->features |= NVME_NS_EXT_LBAS;
	} else {
		head->features |= NVME_NS_METADATA_SUPPORTED;
	}
}

/* Block sizes, atomic writes and preferred sizes; false when the format
 * cannot carry block I/O. */
bool update_disk_info(struct nvme_ns *ns, const struct nvme_id_ns *id, struct queue_limits *lim)
{
	struct nvme_ns_head *head = ns->head;
	unsigned int shift = head->lba_shift;
	bool valid = true;
	u32 bs = 1u << shift;
	// An unusable format still needs limits that make sense, so 512 stands in for the block size
	// while the false result makes the caller set the capacity to 0.
	if (shift < 9 || shift > 12) {
		bs = 512;
		valid = false;
	}
	u32 atomic;
	// The atomic limits are filled in only when the atomic boundary has no offset. With one,
	// atomic falls back to a single block and lim keeps the values it came in with.
	if (!id->nabo) {
		u32 boundary = 0;
		if ((id->nsfeat & NVME_NSFEAT_ATOMICS) && id->nawupf) {
			// The counts are zero-based: nawupf 7 with 4096-byte blocks is 8 blocks, or 32768
			// bytes. A namespace without its own value uses the subsystem's.
			atomic = (1 + (u32)id->nawupf) * bs;
			if (id->nabspf)
				boundary = (1 + (u32)id->nabspf) * bs;
		} else {
			atomic = (1 + (u32)head->subsys->awupf) * bs;
		}
		lim->atomic_write_hw_max = atomic;
		lim->atomic_write_hw_boundary = boundary;
		lim->atomic_write_hw_unit_min = bs;
		// Rounds down to a power of two: 5 blocks of 4096 bytes are 20480, which gives a largest
		// unit of 16384.
		lim->atomic_write_hw_unit_max = 1u << (31 - __builtin_clz(atomic));
	} else {
		atomic = bs;
	}
	u32 phys = bs, opt = 0;
	if (id->nsfeat & NVME_NSFEAT_IO_OPT) {
		// Also zero-based: npwg 7 with 4096-byte blocks makes the preferred write size 32768
		// bytes.
		phys = bs * (1 + (u32)id->npwg);
		if (id->nows)
			opt = bs * (1 + (u32)id->nows);
	}
	lim->logical_block_size = bs;
	// The physical block size promises that a write of that size is not torn, so it may not exceed
	// what the device writes atomically. The larger preferred size is still reported through
	// io_min.
	lim->physical_block_size = phys < atomic ? phys : atomic;
	lim->io_min = phys;
	lim->io_opt = opt;
	struct nvme_ctrl *ctrl = ns->ctrl;
	/* Write zeroes become deallocation when that reads back zeroes. */
	if ((ctrl->quirks & NVME_QUIRK_DEALLOCATE_ZEROES) && (ctrl->oncs & NVME_CTRL_ONCS_DSM))
		lim->max_write_zeroes_sectors = 0xffffffff;
	else
		lim->max_write_zeroes_sectors = ctrl->max_zeroes_sectors;
	return valid;
}

// Reads lim->logical_block_size, so update_disk_info has to run first on the same limits.
void set_discard_limits(struct nvme_ctrl *ctrl, struct queue_limits *lim)
{
	/* dmrsl is in logical blocks. */
	u64 dmrsl = (u64)ctrl->dmrsl << (__builtin_ctz(lim->logical_block_size) - 9);
	// In sectors by now: a dmrsl of 100 blocks of 4096 bytes is shifted by 3 to 800. A value of 0,
	// or one too big for 32 bits, falls through to the plain support bit and then means no limit.
	if (ctrl->dmrsl && dmrsl <= 0xffffffffull)
		lim->max_hw_discard_sectors = (u32)dmrsl;
	else if (ctrl->oncs & NVME_CTRL_ONCS_DSM)
		lim->max_hw_discard_sectors = 0xffffffff;
	else
		lim->max_hw_discard_sectors = 0;
	lim->discard_granularity = lim->logical_block_size;
	lim->max_discard_segments = ctrl->dmrl ? ctrl->dmrl : NVME_DSM_MAX_RANGES;
}

/* The I/O boundary: the controller's stripe, or the namespace's
 * optimal boundary; only a power of two can split I/O. */
void set_chunk_sectors(struct nvme_ns *ns, const struct nvme_id_ns *id, struct queue_limits *lim)
{
	struct nvme_ctrl *ctrl = ns->ctrl;
	unsigned int shift = ns->head->lba_shift;
	u32 iob = 0;
	// The quirk takes the stripe from the transfer limit. Otherwise noiob, counted in logical
	// blocks, is turned into sectors: 32 blocks of 4096 bytes become 256.
	if ((ctrl->quirks & NVME_QUIRK_STRIPE_SIZE) && is_power_of_2(ctrl->max_hw_sectors))
		iob = ctrl->max_hw_sectors;
	else if (shift >= 9)
		iob = (u32)id->noiob << (shift - 9);
	lim->chunk_sectors = 0;
	if (iob && !is_power_of_2(iob)) {
		// Warns only before the disk is live, so that repeated scans of the same namespace do not
		// fill the log.
		if (!disk_live(ns->disk))
			dev_warn(ctrl->device, "%s: ignoring unaligned IO boundary:%u\n", ns->disk->disk_name, iob);
		return;
	}
	lim->chunk_sectors = iob;
}

/* The generic character device of a namespace without a head disk; a
 * failure leaves the namespace without one. */
void add_ns_cdev(struct nvme_ns *ns)
{
	struct nvme_ctrl *ctrl = ns->ctrl;
	ns->cdev_device.parent = ctrl->device;
	if (dev_set_name(&ns->cdev_device, "ng%dn%d", ctrl->instance, ns->head->instance))
		return;
	if (nvme_cdev_add(&ns->cdev, &ns->cdev_device, &nvme_ns_chr_fops, ctrl->ops->module))
		ns->cdev_device.parent = nullptr;
	else
		set_bit(NVME_NS_CDEV_LIVE, &ns->flags);
}

/* The limits the transfer size does not cover: write zeroes and, from
 * the command-set-specific identify, dataset management. A device error
 * means the controller has no such identify: never asked again. */
int read_non_mdts_limits(struct nvme_ctrl *ctrl)
{
	bool wz = (ctrl->oncs & (1 << 3)) && !(ctrl->quirks & NVME_QUIRK_DISABLE_WRITE_ZEROES);
	ctrl->max_zeroes_sectors = wz ? ctrl->max_hw_sectors : 0;
	// Returning 0 here lets the scan go on with the value just set.
	if (ctrl->subsys->subtype != NVME_NQN_NVME || ctrl->vs < NVME_VS(1, 2, 0) ||
	    test_bit(NVME_CTRL_SKIP_ID_CNS_CS, &ctrl->flags))
		return 0;
	u8 *id = static_cast<u8 *>(kzalloc(NVME_IDENTIFY_DATA_SIZE, GFP_KERNEL));
	if (!id)
		return -ENOMEM;
	struct nvme_command c = {};
	c.opcode = nvme_admin_identify;
	c.cdw10 = 0x06; /* I/O command set specific controller, NVM */
	int ret = nvme_admin_cmd(ctrl, &c, id, NVME_IDENTIFY_DATA_SIZE, nullptr);
	if (ret > 0) {
		set_bit(NVME_CTRL_SKIP_ID_CNS_CS, &ctrl->flags);
		ret = 0;
	} else if (ret < 0) {
		dev_warn(ctrl->device, "reading non-mdts-limits failed: %d\n", ret);
	} else {
		ctrl->dmrl = id[3];
		ctrl->dmrsl = (u32)id[4] | (u32)id[5] << 8 | (u32)id[6] << 16 | (u32)id[7] << 24;
		u8 wzsl = id[1];
		if (wzsl && wz) {
			// wzsl is a power of two in units of the controller's smallest page; the sum turns it
			// into sectors. With wzsl 5 and 4 KiB pages the shift is 5 + 12 + 0 - 9 = 8, so 256
			// sectors or 128 KiB. A shift of 32 or more would overflow and is capped.
			u32 shift = wzsl + 12 + (u32)NVME_CAP_MPSMIN(ctrl->cap) - 9;
			ctrl->max_zeroes_sectors = shift >= 32 ? 0xffffffff : 1u << shift;
		}
	}
	kfree(id);
	return ret;
}

/* Reading the changed namespace list clears the notice; the list itself
 * is not needed, every namespace is looked at. */
void clear_changed_ns_log(struct nvme_ctrl *ctrl)
{
	void *log = kzalloc(NVME_IDENTIFY_DATA_SIZE, GFP_KERNEL);
	if (!log)
		return;
	int ret = nvme_get_log(ctrl, NVME_NSID_ALL, 0x04 /* changed namespaces */, 0, NVME_CSI_NVM, log,
			       NVME_IDENTIFY_DATA_SIZE, 0);
	if (ret)
		dev_warn(ctrl->device, "reading changed ns log failed: %d\n", ret);
	kfree(log);
}

void print_device_info(struct nvme_ctrl *ctrl)
{
	struct nvme_subsystem *subsys = ctrl->subsys;
	if (ctrl->ops->print_device_info) {
		ctrl->ops->print_device_info(ctrl);
		return;
	}
	dev_err(ctrl->device, "VID:%04x model:%.*s firmware:%.*s\n", subsys->vendor_id,
		nvme_trimmed_len(subsys->model, (int)sizeof(subsys->model)), subsys->model,
		nvme_trimmed_len(subsys->firmware_rev, (int)sizeof(subsys->firmware_rev)), subsys->firmware_rev);
}

void ns_set_ro(struct nvme_ns *ns, struct gendisk *disk, const struct nvme_ns_info *info)
{
	// A read-only setting forced through the flag survives a rescan, even when the device reports
	// the namespace as writable.
	set_disk_ro(disk, info->is_readonly || test_bit(NVME_NS_FORCE_RO, &ns->flags));
}

} // namespace

// Empty identifiers are compared as well, so one that appears or vanishes between two scans counts
// as a change.
bool nvme_ns_ids_equal(const struct nvme_ns_ids *a, const struct nvme_ns_ids *b)
{
	return !memcmp(a->uuid, b->uuid, sizeof(a->uuid)) && !memcmp(a->nguid, b->nguid, sizeof(a->nguid)) &&
	       !memcmp(a->eui64, b->eui64, sizeof(a->eui64)) && a->csi == b->csi;
}

// Fills ids from a descriptor list and leaves alone the fields that the list does not mention.
// csi_seen tells a reported command set 0 apart from none reported. ctrl may be null, in which
// case there are no quirks and no warnings.
void nvme_walk_ns_descs(struct nvme_ctrl *ctrl, const u8 *buf, size_t len, u32 nsid, struct nvme_ns_ids *ids,
			bool *csi_seen)
{
	static const struct {
		u8 type;
		u8 len;
		const char *name;
	} known[] = {
		{NVME_NIDT_EUI64, NVME_NIDT_EUI64_LEN, "NVME_NIDT_EUI64"},
		{NVME_NIDT_NGUID, NVME_NIDT_NGUID_LEN, "NVME_NIDT_NGUID"},
		{NVME_NIDT_UUID, NVME_NIDT_UUID_LEN, "NVME_NIDT_UUID"},
		{NVME_NIDT_CSI, NVME_NIDT_CSI_LEN, "NVME_NIDT_CSI"},
	};
	bool bogus = ctrl && (ctrl->quirks & NVME_QUIRK_BOGUS_NID);
	*csi_seen = false;
	/* A header or an identifier that would reach past the list ends the
	 * walk: nothing outside the buffer is read. */
	constexpr size_t hdr = sizeof(struct nvme_ns_id_desc);
	for (size_t pos = 0; pos + hdr <= len;) {
		/* Descriptors follow each other unaligned (a command set one is
		 * 5 bytes): read the header bytewise. */
		u8 nidt = buf[pos], nidl = buf[pos + 1];
		// A zero length marks the end of the list; the reader's buffer is zeroed beforehand, so a
		// short list ends here too.
		if (!nidl)
			return;
		const u8 *data = buf + pos + hdr;
		if (pos + hdr + nidl > len)
			return;
		for (const auto &k : known) {
			if (k.type != nidt)
				continue;
			// A known type with the wrong length makes the rest of the list doubtful, so the walk
			// stops. Identifiers copied from earlier descriptors are kept.
			if (nidl != k.len) {
				if (ctrl)
					dev_warn(ctrl->device, "%s %d for %s\n", "ctrl returned bogus length:", nidl, k.name);
				return;
			}
			// The command set is stored even under the bogus identifier quirk, because that quirk
			// covers only the identifying names.
			if (k.type == NVME_NIDT_CSI) {
				ids->csi = data[0];
				*csi_seen = true;
			} else if (!bogus) {
				u8 *dst = k.type == NVME_NIDT_EUI64 ? ids->eui64
					  : k.type == NVME_NIDT_NGUID ? ids->nguid
								       : ids->uuid;
				memcpy(dst, data, k.len);
			}
		}
		// Unknown types are stepped over by their stated length. An EUI64 descriptor at 0 has a
		// 4-byte header and 8 bytes of data, so the next one starts at 12.
		pos += hdr + nidl;
	}
	(void)nsid;
}

extern "C" {

bool nvme_get_ns(struct nvme_ns *ns) { return kref_get_unless_zero(&ns->kref); }
void nvme_put_ns(struct nvme_ns *ns) { kref_put(&ns->kref, nvme_free_ns); }
bool nvme_tryget_ns_head(struct nvme_ns_head *head) { return kref_get_unless_zero(&head->ref); }
void nvme_put_ns_head(struct nvme_ns_head *head) { kref_put(&head->ref, nvme_free_ns_head); }

// Walks nsheads, so the caller must hold the subsystem's lock, as init_ns_head does. One match
// among the three identifiers is enough, and empty ones are not compared, since many namespaces
// may lack them.
int nvme_subsys_check_duplicate_ids(struct nvme_subsystem *subsys, struct nvme_ns_ids *ids)
{
	bool has_uuid = !ids_empty(ids->uuid, sizeof(ids->uuid));
	bool has_nguid = !ids_empty(ids->nguid, sizeof(ids->nguid));
	bool has_eui64 = !ids_empty(ids->eui64, sizeof(ids->eui64));
	struct nvme_ns_head *h;
	list_for_each_entry(h, &subsys->nsheads, entry) {
		if (has_uuid && !memcmp(ids->uuid, h->ids.uuid, sizeof(ids->uuid)))
			return -EINVAL;
		if (has_nguid && !memcmp(ids->nguid, h->ids.nguid, sizeof(ids->nguid)))
			return -EINVAL;
		if (has_eui64 && !memcmp(ids->eui64, h->ids.eui64, sizeof(ids->eui64)))
			return -EINVAL;
	}
	return 0;
}

// On success the caller owns *id and must free it; on failure *id is null. A positive result is a
// device status, a negative one an errno.
int nvme_identify_ns(struct nvme_ctrl *ctrl, unsigned int nsid, struct nvme_id_ns **id)
{
	*id = static_cast<struct nvme_id_ns *>(kmalloc(sizeof(**id), GFP_KERNEL));
	if (!*id)
		return -ENOMEM;
	int error = identify(ctrl, nsid, NVME_ID_CNS_NS, *id);
	if (error) {
		dev_warn(ctrl->device, "Identify namespace failed (%d)\n", error);
		kfree(*id);
		*id = nullptr;
	}
	return error;
}

int nvme_identify_ns_descs(struct nvme_ctrl *ctrl, struct nvme_ns_info *info)
{
	// Success without reading anything leaves the identifiers as the caller set them. nvme_scan_ns
	// starts from zeroes and later fills the gaps from the namespace's own identify data.
	if (ctrl->vs < NVME_VS(1, 3, 0) && !ctrl_all_cs(ctrl))
		return 0;
	if (ctrl->quirks & NVME_QUIRK_NO_NS_DESC_LIST)
		return 0;
	u8 *data = static_cast<u8 *>(kzalloc(NVME_IDENTIFY_DATA_SIZE, GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	int status = identify(ctrl, info->nsid, NVME_ID_CNS_NS_DESC_LIST, data);
	if (status) {
		dev_warn(ctrl->device, "Identify Descriptors failed (nsid=%u, status=0x%x)\n", info->nsid, status);
		kfree(data);
		return status;
	}
	bool csi_seen;
	nvme_walk_ns_descs(ctrl, data, NVME_IDENTIFY_DATA_SIZE, info->nsid, &info->ids, &csi_seen);
	kfree(data);
	if (ctrl_all_cs(ctrl) && !csi_seen) {
		dev_warn(ctrl->device, "Command set not reported for nsid:%d\n", info->nsid);
		return -EINVAL;
	}
	return 0;
}

int nvme_ns_info_from_id_cs_indep(struct nvme_ctrl *ctrl, struct nvme_ns_info *info)
{
	auto *id = static_cast<struct nvme_id_ns_cs_indep *>(kmalloc(sizeof(struct nvme_id_ns_cs_indep), GFP_KERNEL));
	if (!id)
		return -ENOMEM;
	int ret = identify(ctrl, info->nsid, NVME_ID_CNS_NS_CS_INDEP, id);
	if (!ret) {
		info->anagrpid = id->anagrpid;
		info->is_shared = id->nmic & NVME_NS_NMIC_SHARED;
		info->is_readonly = id->nsattr & NVME_NS_ATTR_RO;
		info->is_ready = id->nstat & NVME_NSTAT_NRDY;
	}
	kfree(id);
	return ret;
}

// Turns the metadata format in head into the block layer's integrity profile. The result tells
// whether the namespace can serve block I/O at all. configure_metadata must have run first, as it
// sets the features, the protection type and the offset used here.
bool nvme_init_integrity(struct nvme_ns_head *head, struct queue_limits *lim, struct nvme_ns_info *info)
{
	struct blk_integrity *bi = &lim->integrity;
	// lim was copied from a running queue, so a profile from an earlier format has to be wiped
	// first.
	memset(bi, 0, sizeof(*bi));
	if (!head->ms)
		return true;
	/* Metadata the block layer cannot supply: usable only when the
	 * controller inserts and strips it itself. */
	if (!(head->features & NVME_NS_METADATA_SUPPORTED))
		return head->pi_type && head->ms == head->pi_size;
	switch (head->pi_type) {
	case 3:
		switch (head->guard_type) {
		case NVME_NVM_NS_16B_GUARD:
			bi->csum_type = BLK_INTEGRITY_CSUM_CRC;
			// Type 3 does not check the reference tag, so all bytes beside the guard are free for
			// use: 2 + 4 next to a 2-byte CRC. With a 64-bit guard it is 8 of the 16 bytes.
			bi->tag_size = 6;
			bi->flags |= BLK_INTEGRITY_DEVICE_CAPABLE;
			break;
		case NVME_NVM_NS_64B_GUARD:
			bi->csum_type = BLK_INTEGRITY_CSUM_CRC64;
			bi->tag_size = 8;
			bi->flags |= BLK_INTEGRITY_DEVICE_CAPABLE;
			break;
		default:
			break;
		}
		break;
	case 1:
	case 2:
		switch (head->guard_type) {
		case NVME_NVM_NS_16B_GUARD:
			bi->csum_type = BLK_INTEGRITY_CSUM_CRC;
			// Types 1 and 2 check the reference tag, so only the 2-byte application tag remains
			// free.
			bi->tag_size = 2;
			bi->flags |= BLK_INTEGRITY_DEVICE_CAPABLE | BLK_INTEGRITY_REF_TAG;
			break;
		case NVME_NVM_NS_64B_GUARD:
			bi->csum_type = BLK_INTEGRITY_CSUM_CRC64;
			bi->tag_size = 2;
			bi->flags |= BLK_INTEGRITY_DEVICE_CAPABLE | BLK_INTEGRITY_REF_TAG;
			break;
		default:
			break;
		}
		break;
	default:
		break;
	}
	bi->tuple_size = (u8)head->ms;
	bi->pi_offset = info->pi_offset;
	/* Until block integrity: no bio carries a protection payload, so
	 * only protection information the controller makes and strips on
	 * its own (filling the metadata) can serve block I/O. */
	return head->pi_type && head->ms == head->pi_size;
}

// Sets just the controller's limits and the read-only state. On success it returns -ENODEV on
// purpose: nvme_update_ns_info takes that as the sign to hide the disk, then turns it into 0.
int nvme_update_ns_info_generic(struct nvme_ns *ns, struct nvme_ns_info *info)
{
	struct request_queue *q = ns->queue;
	blk_mq_freeze_queue(q);
	mutex_lock(&q->limits_lock);
	struct queue_limits lim = q->limits;
	set_ctrl_limits(ns->ctrl, &lim);
	int ret = queue_limits_commit_update(q, &lim);
	ns_set_ro(ns, ns->disk, info);
	blk_mq_unfreeze_queue(q);
	/* Only the character device serves it. */
	return ret ? ret : -ENODEV;
}

// Reads the format from the device first and applies it with the queue frozen. The result may be
// positive, for a device status, which nvme_scan_ns uses to decide on removal.
int nvme_update_ns_info_block(struct nvme_ns *ns, struct nvme_ns_info *info)
{
	struct nvme_ctrl *ctrl = ns->ctrl;
	struct nvme_ns_head *head = ns->head;
	struct nvme_id_ns *id;
	struct nvme_id_ns_nvm *nvm = nullptr;
	int ret = nvme_identify_ns(ctrl, info->nsid, &id);
	if (ret)
		return ret;
	// A capacity of zero means that the namespace is gone for this controller, although the
	// command itself succeeded.
	if (!id->ncap) {
		/* Not allocated or not attached any more. */
		info->is_removed = true;
		ret = -ENXIO;
		goto out;
	}
	if (ctrl->ctratt & NVME_CTRL_ATTR_ELBAS) {
		nvm = static_cast<struct nvme_id_ns_nvm *>(kzalloc(sizeof(*nvm), GFP_KERNEL));
		if (!nvm) {
			ret = -ENOMEM;
			goto out;
		}
		ret = identify_cs(ctrl, info->nsid, NVME_ID_CNS_CS_NS, NVME_CSI_NVM, nvm);
		if (ret < 0)
			goto out;
		// The device refused the extended format data. That is no failure: configure_metadata
		// accepts a null nvm, and ret is overwritten by the commit below.
		if (ret > 0) {
			kfree(nvm);
			nvm = nullptr;
		}
	}
	{
		struct request_queue *q = ns->queue;
		// Freezing waits for requests in flight, so none of them runs across a change of block
		// size, metadata format or capacity. Each exit after this point has to unfreeze.
		blk_mq_freeze_queue(q);
		head->lba_shift = id->lbaf[nvme_lbaf_index(id->flbas)].ds;
		head->nuse = id->nuse;
		unsigned int shift = head->lba_shift;
		// The device counts logical blocks and the block layer 512-byte sectors: 1000 blocks of
		// 4096 bytes become 8000.
		sector_t capacity = shift >= 9 ? (sector_t)id->nsze << (shift - 9) : 0;
		mutex_lock(&q->limits_lock);
		// Changes go into a copy, so the queue's own limits stay as they were until the commit.
		// The limits lock is not dropped in this function; the commit ends the update it guards.
		struct queue_limits lim = q->limits;
		set_ctrl_limits(ctrl, &lim);
		configure_metadata(ctrl, head, id, nvm, info);
		set_chunk_sectors(ns, id, &lim);
		if (!update_disk_info(ns, id, &lim))
			capacity = 0;
		set_discard_limits(ctrl, &lim);
		if (ctrl->vwc & 1)
			lim.features |= QUEUE_FEAT_WRITE_CACHE | QUEUE_FEAT_FUA;
		else
			lim.features &= ~(QUEUE_FEAT_WRITE_CACHE | QUEUE_FEAT_FUA);
		/* A format the block layer cannot carry stays visible, empty,
		 * for passthrough. */
		if (!nvme_init_integrity(head, &lim, info))
			capacity = 0;
		ret = queue_limits_commit_update(q, &lim);
		if (ret) {
			blk_mq_unfreeze_queue(q);
			goto out;
		}
		// Follows the commit, so that a new size is not announced while the old block size still
		// applies.
		set_capacity_and_notify(ns->disk, capacity);
		/* Deallocated blocks read as zeroes and Write Zeroes may
		 * deallocate. */
		if ((id->dlfeat & 0x7) == 0x1 && (id->dlfeat & (1 << 3)))
			head->features |= NVME_NS_DEAC;
		ns_set_ro(ns, ns->disk, info);
		set_bit(NVME_NS_READY, &ns->flags);
		blk_mq_unfreeze_queue(q);
	}
out:
	kfree(nvm);
	kfree(id);
	return ret;
}

// Used for both new namespaces and revalidated ones. It brings the path's own disk up to date
// first, then carries the result over to the head's multipath disk, if there is one.
int nvme_update_ns_info(struct nvme_ns *ns, struct nvme_ns_info *info)
{
	bool unsupported = false;
	int ret;
	switch (info->ids.csi) {
	case NVME_CSI_NVM:
		ret = nvme_update_ns_info_block(ns, info);
		break;
	default:
		/* Until zoned namespaces: a zoned one is served like any
		 * command set without block support. */
		dev_info(ns->ctrl->device, "block device for nsid %u not supported (csi %u)\n", info->nsid,
			 info->ids.csi);
		ret = nvme_update_ns_info_generic(ns, info);
		break;
	}
	// Not an error: the disk is hidden, and the namespace is still marked ready so that it can be
	// used by other means than block I/O.
	if (ret == -ENODEV) {
		ns->disk->flags |= GENHD_FL_HIDDEN;
		set_bit(NVME_NS_READY, &ns->flags);
		unsupported = true;
		ret = 0;
	}

	struct gendisk *hd = ns->head->disk;
	if (!ret && hd) {
		struct request_queue *q = ns->queue;
		struct request_queue *hq = hd->queue;
		blk_mq_freeze_queue(hq);
		mutex_lock(&hq->limits_lock);
		struct queue_limits hl = hq->limits;
		// The block sizes are copied from this path because the head must follow a format change;
		// stacking on top then narrows the other limits to what this path allows.
		hl.logical_block_size = q->limits.logical_block_size;
		hl.physical_block_size = q->limits.physical_block_size;
		hl.io_min = q->limits.io_min;
		hl.io_opt = q->limits.io_opt;
		queue_limits_stack_bdev(&hl, ns->disk->part0, 0, hd->disk_name);
		if (unsupported)
			hd->flags |= GENHD_FL_HIDDEN;
		else
			nvme_init_integrity(ns->head, &hl, info);
		ret = queue_limits_commit_update(hq, &hl);
		// The path's capacity is already 0 for a format without block support, so the head needs
		// no verdict of its own from nvme_init_integrity.
		set_capacity_and_notify(hd, get_capacity(ns->disk));
		ns_set_ro(ns, hd, info);
		nvme_mpath_revalidate_paths(ns);
		blk_mq_unfreeze_queue(hq);
	}
	return ret;
}

// Returns nothing: on failure each step done so far is undone in reverse order, and the namespace
// is simply absent until a later scan tries again.
void nvme_alloc_ns(struct nvme_ctrl *ctrl, struct nvme_ns_info *info)
{
	struct nvme_ns *ns = static_cast<struct nvme_ns *>(kzalloc(sizeof(*ns), GFP_KERNEL));
	if (!ns)
		return;
	struct queue_limits lim = {};
	struct gendisk *disk = __blk_mq_alloc_disk(ctrl->tagset, &lim, ns, nullptr);
	if (IS_ERR(disk)) {
		kfree(ns);
		return;
	}
	disk->fops = &nvme_bdev_ops;
	disk->private_data = ns;
	ns->disk = disk;
	ns->queue = disk->queue;
	ns->ctrl = ctrl;
	kref_init(&ns->kref);

	if (nvme_global_check_duplicate_ids(ctrl->subsys, &info->ids)) {
		print_device_info(ctrl);
		// With fabrics or several controllers, equal identifiers could make two different
		// namespaces look like one, so the newcomer is refused instead of being stripped of its
		// identifiers.
		if ((ctrl->ops->flags & NVME_F_FABRICS) ||
		    (info->is_shared && (ctrl->subsys->cmic & NVME_CTRL_CMIC_MULTI_CTRL))) {
			dev_err(ctrl->device, "ignoring nsid %d because of duplicate IDs\n", info->nsid);
			goto out_cleanup_disk;
		}
		/* A private namespace still works; only its names by
		 * identifier are unreliable. */
		dev_err(ctrl->device, "clearing duplicate IDs for nsid %d\n", info->nsid);
		dev_err(ctrl->device, "use of /dev/disk/by-id/ may cause data corruption\n");
		memset(&info->ids.nguid, 0, sizeof(info->ids.nguid));
		memset(&info->ids.uuid, 0, sizeof(info->ids.uuid));
		memset(&info->ids.eui64, 0, sizeof(info->ids.eui64));
		// The quirk makes later scans ignore the identifiers too. Otherwise the next scan would
		// read them again, find them different from the cleared ones in the head, and remove the
		// namespace.
		ctrl->quirks |= NVME_QUIRK_BOGUS_NID;
	}

	if (init_ns_head(ns, info))
		goto out_cleanup_disk;

	if (ns->head->disk) {
		snprintf(disk->disk_name, DISK_NAME_LEN, "nvme%dc%dn%d", ctrl->subsys->instance, ctrl->instance,
			 ns->head->instance);
		disk->flags |= GENHD_FL_HIDDEN;
	} else if (nvme_multipath_on()) {
		snprintf(disk->disk_name, DISK_NAME_LEN, "nvme%dn%d", ctrl->subsys->instance, ns->head->instance);
	} else {
		snprintf(disk->disk_name, DISK_NAME_LEN, "nvme%dn%d", ctrl->instance, ns->head->instance);
	}

	if (nvme_update_ns_info(ns, info))
		goto out_unlink_ns;

	{
		Guard<struct mutex> g(&ctrl->namespaces_lock);
		// Leaving the block drops namespaces_lock before the unwinding takes the subsystem's lock,
		// so the two are not nested.
		if (test_bit(NVME_CTRL_FROZEN, &ctrl->flags))
			goto out_unlink_ns;
		/* Sorted by identifier; new ones usually go last. */
		struct nvme_ns *tmp;
		// The walk goes backwards to the first smaller identifier: adding 5 to 1, 3, 7 stops at 3
		// and inserts after it. With none smaller, pos stays at the list head and the new entry
		// comes first. nvme_find_get_ns relies on this order.
		struct list_head *pos = &ctrl->namespaces;
		list_for_each_entry_reverse(tmp, &ctrl->namespaces, list) {
			if (tmp->head->ns_id < info->nsid) {
				pos = &tmp->list;
				break;
			}
		}
		list_add_rcu(&ns->list, pos);
	}
	synchronize_srcu(&ctrl->srcu);
	// This reference belongs to the disk and is dropped by nvme_ns_free_disk; if adding the disk
	// fails, the unwinding drops it.
	nvme_get_ctrl(ctrl);
	if (device_add_disk(ctrl->device, disk, nvme_ns_attr_groups))
		goto out_cleanup_ns_from_list;
	if (!ns->head->disk)
		add_ns_cdev(ns);
	nvme_mpath_add_disk(ns, info->anagrpid);
	return;

out_cleanup_ns_from_list:
	nvme_put_ctrl(ctrl);
	{
		Guard<struct mutex> g(&ctrl->namespaces_lock);
		list_del_rcu(&ns->list);
	}
	synchronize_srcu(&ctrl->srcu);
out_unlink_ns: {
	bool last = unlink_from_head(ns);
	if (last)
		nvme_mpath_shutdown_disk(ns->head);
	nvme_put_ns_head(ns->head);
}
out_cleanup_disk:
	put_disk(disk);
	kfree(ns);
}

// Returns the namespace with a reference that the caller must put, or null. The srcu section keeps
// an entry from being freed during the walk, and a namespace whose count is already zero is
// treated as missing.
struct nvme_ns *nvme_find_get_ns(struct nvme_ctrl *ctrl, u32 nsid)
{
	struct nvme_ns *ns, *ret = nullptr;
	int srcu_idx = srcu_read_lock(&ctrl->srcu);
	list_for_each_entry_rcu(ns, &ctrl->namespaces, list) {
		if (ns->head->ns_id == nsid) {
			if (nvme_get_ns(ns))
				ret = ns;
			break;
		}
		// The list is sorted, so a larger identifier means that nsid is not there.
		if (ns->head->ns_id > nsid)
			break;
	}
	srcu_read_unlock(&ctrl->srcu, srcu_idx);
	return ret;
}

// The caller needs its own reference if it uses ns afterwards, because the last line drops the one
// set up by nvme_alloc_ns.
void nvme_ns_remove(struct nvme_ns *ns)
{
	// The bit lets exactly one caller do the teardown; others return at once, possibly before it
	// has finished.
	if (test_and_set_bit(NVME_NS_REMOVING, &ns->flags))
		return;
	// The path is made unusable first and readers are waited for. Only then is it cleared as the
	// current path, with a second wait if it was one, so that a reader cannot pick it again from a
	// stale view.
	clear_bit(NVME_NS_READY, &ns->flags);
	set_capacity(ns->disk, 0);
	synchronize_srcu(&ns->head->srcu);
	if (nvme_mpath_clear_current_path(ns))
		synchronize_srcu(&ns->head->srcu);
	bool last = unlink_from_head(ns);
	if (test_and_clear_bit(NVME_NS_CDEV_LIVE, &ns->flags))
		nvme_cdev_del(&ns->cdev, &ns->cdev_device);
	del_gendisk(ns->disk);
	{
		Guard<struct mutex> g(&ns->ctrl->namespaces_lock);
		list_del_rcu(&ns->list);
	}
	// Readers that found ns on the controller's list must finish before the reference below can
	// free it.
	synchronize_srcu(&ns->ctrl->srcu);
	// Left until the path is completely gone. The head is still valid, because ns holds its
	// reference until its own last put.
	if (last)
		nvme_mpath_shutdown_disk(ns->head);
	nvme_put_ns(ns);
}

// Both ends are excluded: first 2 and last 5 remove 3 and 4. From 0 to NVME_NSID_ALL it covers
// every valid identifier.
void nvme_remove_nsid_range(struct nvme_ctrl *ctrl, u32 first, u32 last)
{
	/* Collect under the lock, remove outside it: removal takes it. */
	for (;;) {
		struct nvme_ns *victim = nullptr, *ns;
		{
			Guard<struct mutex> g(&ctrl->namespaces_lock);
			list_for_each_entry(ns, &ctrl->namespaces, list) {
				u32 id = ns->head->ns_id;
				// Namespaces already being removed elsewhere are skipped. nvme_ns_remove would
				// return at once for them while they are still listed, and the loop would pick the
				// same one over and over.
				if (id > first && id < last && !test_bit(NVME_NS_REMOVING, &ns->flags) &&
				    nvme_get_ns(ns)) {
					victim = ns;
					break;
				}
			}
		}
		if (!victim)
			return;
		// The search starts again from the front after each removal, since the list may have
		// changed while the lock was free. The reference taken above keeps the victim valid
		// through its own removal.
		nvme_ns_remove(victim);
		nvme_put_ns(victim);
	}
}

// Decides the fate of one identifier: add it, revalidate it, or remove it. When the identify
// commands fail it returns early and leaves an existing namespace as it is, so a passing error
// does not take a disk away.
void nvme_scan_ns(struct nvme_ctrl *ctrl, u32 nsid)
{
	struct nvme_ns_info info = {};
	info.nsid = nsid;
	if (nvme_identify_ns_descs(ctrl, &info))
		return;
	if (info.ids.csi != NVME_CSI_NVM && !ctrl_all_cs(ctrl)) {
		dev_warn(ctrl->device, "command set not reported for nsid: %d\n", nsid);
		return;
	}
	int ret;
	if (NVME_CAP_CRMS_CRIMS(ctrl->cap) || (info.ids.csi != NVME_CSI_NVM && info.ids.csi != NVME_CSI_ZNS)) {
		/* Only the command set independent structure is common. */
		if (nvme_ns_info_from_id_cs_indep(ctrl, &info))
			return;
		goto found;
	}
	struct nvme_id_ns *id;
	ret = nvme_identify_ns(ctrl, nsid, &id);
	if (ret)
		return;
	if (!id->ncap) {
		info.is_removed = true;
	} else {
		info.anagrpid = id->anagrpid;
		info.is_shared = id->nmic & NVME_NS_NMIC_SHARED;
		info.is_readonly = id->nsattr & NVME_NS_ATTR_RO;
		info.is_ready = true;
		if (ctrl->quirks & NVME_QUIRK_BOGUS_NID) {
			dev_info(ctrl->device, "Ignoring bogus Namespace Identifiers\n");
		} else {
			// The descriptor list has precedence; the older fields only fill identifiers that it
			// left empty, and only from the version that defines them.
			if (ctrl->vs >= NVME_VS(1, 1, 0) && ids_empty(info.ids.eui64, sizeof(info.ids.eui64)))
				memcpy(info.ids.eui64, id->eui64, sizeof(info.ids.eui64));
			if (ctrl->vs >= NVME_VS(1, 2, 0) && ids_empty(info.ids.nguid, sizeof(info.ids.nguid)))
				memcpy(info.ids.nguid, id->nguid, sizeof(info.ids.nguid));
		}
	}
	kfree(id);

found:
	struct nvme_ns *ns = nvme_find_get_ns(ctrl, nsid);
	if (info.is_removed) {
		if (ns) {
			nvme_ns_remove(ns);
			nvme_put_ns(ns);
		}
		return;
	}
	if (!ns) {
		nvme_alloc_ns(ctrl, &info);
		return;
	}
	// Another namespace now answers under this number. The old one is removed here, and the new
	// one is not added in this call but left to a later scan.
	if (!nvme_ns_ids_equal(&ns->head->ids, &info.ids)) {
		dev_err(ctrl->device, "identifiers changed for nsid %d\n", nsid);
		nvme_ns_remove(ns);
	} else {
		ret = nvme_update_ns_info(ns, &info);
		// Only a device status marked do-not-retry removes the namespace; a negative errno such as
		// -ENOMEM keeps it.
		if (ret > 0 && (ret & NVME_SC_DNR))
			nvme_ns_remove(ns);
	}
	nvme_put_ns(ns);
}

int nvme_scan_ns_list(struct nvme_ctrl *ctrl)
{
	constexpr unsigned int nr_entries = NVME_IDENTIFY_DATA_SIZE / sizeof(u32);
	u32 *ns_list = static_cast<u32 *>(kzalloc(NVME_IDENTIFY_DATA_SIZE, GFP_KERNEL));
	if (!ns_list)
		return -ENOMEM;
	u32 prev = 0;
	int ret = 0;
	for (;;) {
		// The device lists active identifiers greater than prev, in rising order and up to 1024 at
		// a time.
		ret = identify(ctrl, prev, NVME_ID_CNS_NS_ACTIVE_LIST, ns_list);
		if (ret) {
			dev_warn(ctrl->device, "Identify NS List failed (status=0x%x)\n", ret);
			break;
		}
		unsigned int i;
		for (i = 0; i < nr_entries; i++) {
			u32 nsid = ns_list[i];
			if (!nsid)
				break;
			nvme_scan_ns(ctrl, nsid);
			// A gap in the list means inactive namespaces: for 1, 2, 5 the step from 2 to 5
			// removes 3 and 4.
			nvme_remove_nsid_range(ctrl, prev, nsid);
			prev = nsid;
		}
		// A list that is not full is the last one, so everything above prev goes. After a full one
		// the loop asks again; with exactly 1024 namespaces the second answer is empty and ends it
		// here. After an error this is not reached, so the unread part is kept.
		if (i < nr_entries) {
			nvme_remove_nsid_range(ctrl, prev, NVME_NSID_ALL);
			break;
		}
	}
	kfree(ns_list);
	return ret;
}

// Tries each number up to the controller's count, then removes whatever lies above it. Unused
// numbers are sorted out by nvme_scan_ns.
void nvme_scan_ns_sequential(struct nvme_ctrl *ctrl)
{
	struct nvme_id_ctrl *id;
	if (nvme_identify_ctrl(ctrl, &id))
		return;
	u32 nn = id->nn;
	kfree(id);
	for (u32 i = 1; i <= nn; i++)
		nvme_scan_ns(ctrl, i);
	nvme_remove_nsid_range(ctrl, nn, NVME_NSID_ALL);
}

void nvme_scan_work(struct work_struct *work)
{
	struct nvme_ctrl *ctrl = container_of(work, struct nvme_ctrl, scan_work);
	// Namespaces need the I/O tag set for their queues, so without it, or when the controller is
	// not live, there is nothing to scan.
	if (READ_ONCE(ctrl->state) != NVME_CTRL_LIVE || !ctrl->tagset)
		return;
	if (read_non_mdts_limits(ctrl) < 0)
		return;
	// The notice is cleared before the scan, not after, so that one arriving meanwhile sets the
	// bit again and is seen at the end.
	if (test_and_clear_bit(0, &ctrl->events)) {
		dev_info(ctrl->device, "rescanning namespaces.\n");
		clear_changed_ns_log(ctrl);
	}
	{
		Guard<struct mutex> g(&ctrl->scan_lock);
		bool list = ctrl->vs >= NVME_VS(1, 2, 0) ||
			    (ctrl->vs >= NVME_VS(1, 1, 0) && !(ctrl->quirks & NVME_QUIRK_IDENTIFY_CNS));
		if (!list) {
			nvme_scan_ns_sequential(ctrl);
		} else {
			int ret = nvme_scan_ns_list(ctrl);
			// The controller does not support the list after all, so the numbers are tried one by
			// one. Other failures leave the scan where it stopped.
			if (ret > 0 && (ret & NVME_SC_DNR))
				nvme_scan_ns_sequential(ctrl);
		}
	}
	/* A notice during the scan: another; else the paths' states. */
	if (test_bit(0, &ctrl->events))
		nvme_queue_scan(ctrl);
	else if (ctrl->ana_log_buf)
		queue_work(nvme_wq, &ctrl->ana_work);
}

// Work that is already pending is not queued twice, so several calls may lead to a single scan.
void nvme_queue_scan(struct nvme_ctrl *ctrl)
{
	if (READ_ONCE(ctrl->state) == NVME_CTRL_LIVE && ctrl->tagset)
		queue_work(nvme_wq, &ctrl->scan_work);
}

void nvme_mark_namespaces_dead(struct nvme_ctrl *ctrl)
{
	struct nvme_ns *ns;
	int idx = srcu_read_lock(&ctrl->srcu);
	list_for_each_entry_rcu(ns, &ctrl->namespaces, list)
		blk_mark_disk_dead(ns->disk);
	srcu_read_unlock(&ctrl->srcu, idx);
}

void nvme_remove_namespaces(struct nvme_ctrl *ctrl)
{
	nvme_mpath_clear_ctrl_paths(ctrl);
	// Waits for a running scan, which could otherwise add a namespace behind the removal below.
	// For that reason this must not be called from the scan work itself.
	flush_work(&ctrl->scan_work);
	// With a dead controller no I/O can complete, so the disks are marked dead before removal,
	// which would otherwise wait for it.
	if (READ_ONCE(ctrl->state) == NVME_CTRL_DEAD)
		nvme_mark_namespaces_dead(ctrl);
	nvme_change_ctrl_state(ctrl, NVME_CTRL_DELETING_NOIO);
	nvme_remove_nsid_range(ctrl, 0, NVME_NSID_ALL);
}

/* The hidden path of a multipath namespace is never opened directly. */
int nvme_ns_open(struct nvme_ns *ns)
{
	if (ns->head->disk) {
		WARN_ONCE(1, "opening a hidden path of a multipath namespace");
		return -ENXIO;
	}
	if (!nvme_get_ns(ns))
		return -ENXIO;
	if (!try_module_get(ns->ctrl->ops->module)) {
		nvme_put_ns(ns);
		return -ENXIO;
	}
	return 0;
}

static int nvme_open(struct gendisk *disk, unsigned int mode)
{
	return nvme_ns_open(static_cast<struct nvme_ns *>(disk->private_data));
}

static void nvme_ns_release(struct nvme_ns *ns)
{
	// The module is reached through ns, so it is put first: the namespace put may be the last one
	// and free the record.
	module_put(ns->ctrl->ops->module);
	nvme_put_ns(ns);
}

static void nvme_release(struct gendisk *disk) { nvme_ns_release(static_cast<struct nvme_ns *>(disk->private_data)); }

int nvme_ns_chr_open(struct inode *inode, struct file *file)
{
	return nvme_ns_open(container_of(inode->i_cdev, struct nvme_ns, cdev));
}

int nvme_ns_chr_release(struct inode *inode, struct file *file)
{
	nvme_ns_release(container_of(inode->i_cdev, struct nvme_ns, cdev));
	return 0;
}

/* Until the passthrough ioctls: no command is known. */
long nvme_ns_chr_ioctl(struct file *file, unsigned int cmd, unsigned long arg) { return -ENOTTY; }

const struct file_operations nvme_ns_chr_fops = {
	.unlocked_ioctl = nvme_ns_chr_ioctl,
	.compat_ioctl = nvme_ns_chr_ioctl,
	.open = nvme_ns_chr_open,
	.release = nvme_ns_chr_release,
};

int nvme_getgeo(struct block_device *bdev, struct hd_geometry *geo)
{
	geo->heads = 1 << 6;
	geo->sectors = 1 << 5;
	// The geometry is made up: 64 heads of 32 sectors are 2048 sectors to a cylinder, hence the
	// shift by 11. A 1 GiB disk has 2097152 sectors and so 1024 cylinders.
	geo->cylinders = (unsigned short)(get_capacity(bdev->bd_disk) >> 11);
	return 0;
}

/* Until the passthrough ioctls: no NVMe ioctl is known. */
static int nvme_ioctl(struct block_device *bdev, unsigned int mode, unsigned int cmd, unsigned long arg)
{
	return -ENOTTY;
}

// Returns the number of bytes written, 16 for an NGUID or 8 for an EUI64, and prefers the longer.
// Other types, or a namespace with neither, give -EINVAL.
int nvme_ns_get_unique_id(struct nvme_ns *ns, u8 id[16], enum blk_unique_id type)
{
	struct nvme_ns_ids *ids = &ns->head->ids;
	if (type != BLK_UID_EUI64)
		return -EINVAL;
	if (!ids_empty(ids->nguid, sizeof(ids->nguid))) {
		memcpy(id, ids->nguid, sizeof(ids->nguid));
		return sizeof(ids->nguid);
	}
	if (!ids_empty(ids->eui64, sizeof(ids->eui64))) {
		memcpy(id, ids->eui64, sizeof(ids->eui64));
		return sizeof(ids->eui64);
	}
	return -EINVAL;
}

int nvme_get_unique_id(struct gendisk *disk, u8 id[16], enum blk_unique_id type)
{
	return nvme_ns_get_unique_id(static_cast<struct nvme_ns *>(disk->private_data), id, type);
}

int nvme_report_zones(struct gendisk *disk, sector_t sector, unsigned int nr_zones, report_zones_cb cb, void *data)
{
	/* Until zoned namespaces: no namespace has zones to report. */
	return -EOPNOTSUPP;
}

const struct block_device_operations nvme_bdev_ops = {
	.open = nvme_open,
	.release = nvme_release,
	.ioctl = nvme_ioctl,
	.compat_ioctl = nvme_ioctl,
	.getgeo = nvme_getgeo,
	.free_disk = nvme_ns_free_disk,
	.report_zones = nvme_report_zones,
	.get_unique_id = nvme_get_unique_id,
};

} // extern "C"
