// Interrupts for MSI descriptors: allocation over index ranges, for a
// whole device domain and for one new descriptor at a time, wired
// interrupts turned into messages by a per-device domain, freeing, and the
// per-interrupt files of the device's "msi_irqs" directory.
//
// Everything runs with the device's descriptor lock held, except the
// functions that say they take it. An interrupt is activated at allocation
// when its domain asks (the device must have its message before it enables
// MSI); one whose device can mask may stay on a global vector reservation
// until it is requested (reservation mode), so that unused vectors cost
// nothing.
#include <korvu/bug.h>
#include <korvu/device.h>
#include <korvu/errno.h>
#include <korvu/irqdesc.h>
#include <korvu/irqdomain.h>
#include <korvu/msi.h>
#include <korvu/pci.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/sysfs.h>

#include "msi_internal.h"

namespace {

// Turns a range of descriptor indices into interrupts and back, with struct msi_ctrl carrying the
// range through the layers. Allocation validates the range, looks up the domain, may create plain
// descriptors, then hands over to the domain's own callback or walks the descriptor store; a
// nonzero result sends the same range through the free path. Adding one descriptor at a chosen
// index enters at the walk directly. The flags here are worked out once per walk and applied to
// each interrupt in it. Interrupts go before their descriptors on freeing, because the walk finds
// them through the store.
enum : unsigned int {
	VIRQ_CAN_RESERVE = 1u << 0,
	VIRQ_ACTIVATE = 1u << 1,
};

// Gates two PCI-specific behaviours: reservation mode, and failure results that are positive
// numbers instead of an error.
bool is_pci_msi_token(enum irq_domain_bus_token token)
{
	switch (token) {
	case DOMAIN_BUS_PCI_MSI:
	case DOMAIN_BUS_VMD_MSI:
	case DOMAIN_BUS_PCI_DEVICE_MSI:
	case DOMAIN_BUS_PCI_DEVICE_MSIX:
		return true;
	default:
		return false;
	}
}

// domid indexes the array unchecked, so callers resolve or validate the domain slot first.
struct xarray *msi_store(struct device *dev, unsigned int domid) { return &dev->msi.data->__domains[domid].store; }

/* Reservation mode needs a device that can mask: a vector that changes
 * under an unmasked, non-maskable MSI could fire into nowhere. */
bool msi_check_reservation_mode(struct irq_domain *domain, struct msi_domain_info *info, struct device *dev,
				unsigned int domid)
{
	struct msi_desc *desc;
	unsigned long idx = 0;

	if (!is_pci_msi_token(domain->bus_token))
		return false;
	if (!(info->flags & MSI_FLAG_MUST_REACTIVATE) || (info->flags & MSI_FLAG_NO_MASK))
		return false;
	// The search starts at index 0, so the lowest stored descriptor speaks for the whole device,
	// even if the range being allocated starts later. An empty store gives false.
	desc = (struct msi_desc *)xa_find(msi_store(dev, domid), &idx, ULONG_MAX, XA_PRESENT);
	return desc && (desc->pci.msi_attrib.is_msix || desc->pci.msi_attrib.can_mask);
}

/* What a failed allocation tells the PCI core: 1 to retry a multi-message
 * block with fewer vectors, else how many descriptors got interrupts. */
int msi_handle_pci_fail(struct irq_domain *domain, struct msi_desc *desc, unsigned int allocated)
{
	// Other buses get a plain error, since a positive result is a convention of the PCI callers.
	if (!is_pci_msi_token(domain->bus_token))
		return -ENOSPC;
	// A block of 8 messages in one descriptor that cannot be had gives 1. With single-vector
	// descriptors, failing on the third gives 2, and failing on the first gives -ENOSPC.
	if (desc->nvec_used > 1)
		return 1;
	return allocated ? (int)allocated : -ENOSPC;
}

// Gives one fresh interrupt its starting state. Without VIRQ_ACTIVATE nothing is activated here;
// with both flags it is activated in reserve mode and then marked inactive again, so that
// requesting it runs a real activation.
int msi_init_virq(struct irq_domain *domain, unsigned int virq, unsigned int vflags)
{
	struct irq_data *irqd = irq_domain_get_irq_data(domain, virq);
	int ret;

	if (!(vflags & VIRQ_CAN_RESERVE)) {
		irqd_clear(irqd, IRQD_CAN_RESERVE);
		/* A managed interrupt without an online CPU starts shut down. */
		if ((vflags & VIRQ_ACTIVATE) && irqd_affinity_is_managed(irqd) &&
		    !cpumask_intersects(irq_data_get_affinity_mask(irqd), cpu_online_mask)) {
			// Reported as success although nothing was activated: with its CPUs all offline there
			// is no target for a vector, and failing would undo the whole range.
			irqd_set(irqd, IRQD_MANAGED_SHUTDOWN);
			return 0;
		}
	}
	if (!(vflags & VIRQ_ACTIVATE))
		return 0;

	ret = irq_domain_activate_irq(irqd, vflags & VIRQ_CAN_RESERVE);
	if (ret)
		return ret;
	/* The final vector comes when the interrupt is requested. */
	if (vflags & VIRQ_CAN_RESERVE)
		irqd_clear(irqd, IRQD_ACTIVATED);
	return 0;
}

// Gives interrupts to the descriptors in the range that have none. Returns 0, a negative error or
// the positive hint of msi_handle_pci_fail, and leaves partial work in place on failure, so the
// caller must free the range.
int __msi_domain_alloc_irqs(struct device *dev, struct irq_domain *domain, struct msi_ctrl *ctrl)
{
	auto *info = (struct msi_domain_info *)domain->host_data;
	struct msi_domain_ops *ops = info->ops;
	struct xarray *xa = msi_store(dev, ctrl->domid);
	unsigned int vflags = 0, allocated = 0;
	msi_alloc_info_t arg = {};
	struct msi_desc *desc;
	unsigned long idx;
	void *entry;
	int ret, virq;

	// Runs once, before any descriptor is touched; the same arg is then refined for each
	// descriptor in turn.
	ret = ops->msi_prepare(domain, dev, (int)ctrl->nirqs, &arg);
	if (ret)
		return ret;

	if (info->flags & MSI_FLAG_ACTIVATE_EARLY)
		vflags |= VIRQ_ACTIVATE;
	if (msi_check_reservation_mode(domain, info, dev, ctrl->domid))
		vflags |= VIRQ_CAN_RESERVE;

	xa_for_each_range(xa, idx, entry, ctrl->first, ctrl->last) {
		desc = (struct msi_desc *)entry;
		// Descriptors that already have interrupts are passed over, so a range may overlap earlier
		// allocations.
		if (!msi_desc_match(desc, MSI_DESC_NOTASSOCIATED))
			continue;
		// nirqs limits descriptors, not vectors: one descriptor with nvec_used 4 counts once. With
		// nirqs 3, a fourth unassociated descriptor in the range stops the walk.
		if (WARN_ON_ONCE(allocated >= ctrl->nirqs))
			return -EINVAL;

		if (ops->prepare_desc)
			ops->prepare_desc(domain, &arg, desc);
		ops->set_desc(&arg, desc);

		// The -1 leaves the choice of number to the interrupt core. The result is the first of
		// nvec_used consecutive numbers.
		virq = __irq_domain_alloc_irqs(domain, -1, desc->nvec_used, dev_to_node(dev), &arg, false,
					       desc->affinity);
		if (virq < 0)
			return msi_handle_pci_fail(domain, desc, allocated);

		for (unsigned int i = 0; i < desc->nvec_used; i++) {
			// The descriptor is attached before activation, which needs it to deliver the message.
			// For virq 40 and nvec_used 4, numbers 40 to 43 get offsets 0 to 3.
			irq_set_msi_desc_off((unsigned int)virq, i, desc);
			ret = msi_init_virq(domain, (unsigned int)virq + i, vflags);
			if (ret)
				return ret;
		}
		// Must follow the attachment above, because the file names are built from desc->irq.
		if (info->flags & MSI_FLAG_DEV_SYSFS) {
			ret = msi_sysfs_populate_desc(dev, desc);
			if (ret)
				return ret;
		}
		allocated++;
	}
	return 0;
}

void __msi_domain_free_irqs(struct device *dev, struct irq_domain *domain, struct msi_ctrl *ctrl)
{
	auto *info = (struct msi_domain_info *)domain->host_data;
	struct xarray *xa = msi_store(dev, ctrl->domid);
	struct msi_desc *desc;
	unsigned long idx;
	void *entry;

	xa_for_each_range(xa, idx, entry, ctrl->first, ctrl->last) {
		desc = (struct msi_desc *)entry;
		// Skipping descriptors without interrupts lets this clean up a range whose allocation
		// stopped halfway.
		if (!msi_desc_match(desc, MSI_DESC_ASSOCIATED))
			continue;
		for (unsigned int i = 0; i < desc->nvec_used; i++) {
			struct irq_data *irqd = irq_domain_get_irq_data(domain, desc->irq + i);

			// Interrupts still on a reservation or started in managed shutdown are not marked
			// activated and have nothing to deactivate.
			if (irqd && irqd_is_activated(irqd))
				irq_domain_deactivate_irq(irqd);
		}
		irq_domain_free_irqs(desc->irq, desc->nvec_used);
		if (info->flags & MSI_FLAG_DEV_SYSFS)
			msi_sysfs_remove_desc(dev, desc);
		// Drops the stale number, so that the descriptor no longer refers to interrupts that are
		// gone.
		desc->irq = 0;
	}
}

void msi_domain_free_locked(struct device *dev, struct msi_ctrl *ctrl)
{
	struct msi_domain_info *info;
	struct msi_domain_ops *ops;
	struct irq_domain *domain;

	lockdep_assert_held(&dev->msi.data->mutex);
	if (!msi_ctrl_valid(dev, ctrl))
		return;
	domain = msi_get_device_domain(dev, ctrl->domid);
	if (!domain)
		return;

	info = (struct msi_domain_info *)domain->host_data;
	ops = info->ops;
	// A domain with its own callback replaces the walk entirely; it is given the domain and
	// device, not the range.
	if (ops->domain_free_irqs)
		ops->domain_free_irqs(domain, dev);
	else
		__msi_domain_free_irqs(dev, domain, ctrl);
	if (ops->msi_post_free)
		ops->msi_post_free(domain, dev);
	// Comes last, since the walk above reads the descriptors. Without the flag they stay in the
	// store for their owner to free.
	if (info->flags & MSI_FLAG_FREE_MSI_DESCS)
		msi_domain_free_descs(dev, ctrl);
}

// Creates one single-vector descriptor for each index from first to last inclusive. On failure the
// whole range is emptied, not just the index that failed.
int msi_domain_add_simple_msi_descs(struct device *dev, struct msi_ctrl *ctrl)
{
	int ret;

	for (unsigned int idx = ctrl->first; idx <= ctrl->last; idx++) {
		struct msi_desc *desc = msi_alloc_desc(dev, 1, nullptr);

		if (!desc) {
			ret = -ENOMEM;
			goto fail;
		}
		ret = msi_insert_desc(dev, desc, ctrl->domid, idx);
		if (ret)
			goto fail;
	}
	return 0;
fail:
	msi_domain_free_descs(dev, ctrl);
	return ret;
}

// Does no cleanup of its own; msi_domain_alloc_locked frees the range on any nonzero result.
int __msi_domain_alloc_locked(struct device *dev, struct msi_ctrl *ctrl)
{
	struct msi_domain_info *info;
	struct irq_domain *domain;
	int ret;

	domain = msi_get_device_domain(dev, ctrl->domid);
	if (!domain)
		return -ENODEV;
	info = (struct msi_domain_info *)domain->host_data;

	if (info->flags & MSI_FLAG_ALLOC_SIMPLE_MSI_DESCS) {
		ret = msi_domain_add_simple_msi_descs(dev, ctrl);
		if (ret)
			return ret;
	}
	if (info->ops->domain_alloc_irqs)
		return info->ops->domain_alloc_irqs(domain, dev, (int)ctrl->nirqs);
	return __msi_domain_alloc_irqs(dev, domain, ctrl);
}

/* A failed range, error or retry count alike, is freed again whole. */
int msi_domain_alloc_locked(struct device *dev, struct msi_ctrl *ctrl)
{
	int ret;

	lockdep_assert_held(&dev->msi.data->mutex);
	if (!msi_ctrl_valid(dev, ctrl))
		return -EINVAL;
	ret = __msi_domain_alloc_locked(dev, ctrl);
	if (ret)
		msi_domain_free_locked(dev, ctrl);
	return ret;
}

} // namespace

extern "C" {

int msi_domain_alloc_irqs_range_locked(struct device *dev, unsigned int domid, unsigned int first, unsigned int last)
{
	// Both ends are inclusive: 4 to 7 makes nirqs 4, enough for a descriptor at each index.
	struct msi_ctrl ctrl = {.domid = domid, .first = first, .last = last, .nirqs = last - first + 1};

	return msi_domain_alloc_locked(dev, &ctrl);
}

int msi_domain_alloc_irqs_range(struct device *dev, unsigned int domid, unsigned int first, unsigned int last)
{
	int ret;

	msi_lock_descs(dev);
	ret = msi_domain_alloc_irqs_range_locked(dev, domid, first, last);
	msi_unlock_descs(dev);
	return ret;
}

int msi_domain_alloc_irqs_all_locked(struct device *dev, unsigned int domid, int nirqs)
{
	// Covers each index the domain has, while nirqs caps how many descriptors may get interrupts.
	// With a size of 32 and nirqs 3, indices 0 to 31 are searched and up to three descriptors
	// served.
	struct msi_ctrl ctrl = {
		.domid = domid,
		.first = 0,
		.last = msi_domain_get_hwsize(dev, domid) - 1,
		.nirqs = (unsigned int)nirqs,
	};

	return msi_domain_alloc_locked(dev, &ctrl);
}

// Descriptor lock held. On success the map holds the index and interrupt number; on failure index
// is a negative error and virq stays 0.
struct msi_map __msi_domain_alloc_irq_at(struct device *dev, unsigned int domid, unsigned int index,
					 const struct irq_affinity_desc *affdesc, union msi_instance_cookie *icookie)
{
	struct msi_map map = {.index = -ENOMEM, .virq = 0};
	struct irq_domain *domain;
	struct msi_ctrl ctrl;
	struct msi_desc *desc;
	int ret;

	domain = msi_get_device_domain(dev, domid);
	if (!domain) {
		map.index = -ENODEV;
		return map;
	}

	desc = msi_alloc_desc(dev, 1, affdesc);
	if (!desc)
		return map;
	// Stored before the allocation, whose prepare_desc and set_desc callbacks are handed this
	// descriptor.
	if (icookie)
		desc->data.icookie = *icookie;

	ret = msi_insert_desc(dev, desc, domid, index);
	if (ret) {
		map.index = ret;
		return map;
	}

	// The index is read back from the descriptor, because the caller may have passed MSI_ANY_INDEX
	// and left the choice to the insertion.
	ctrl = {.domid = domid, .first = desc->msi_index, .last = desc->msi_index, .nirqs = 1};
	// Called directly, since the descriptor exists already and must not be created again by the
	// simple-descriptor step.
	ret = __msi_domain_alloc_irqs(dev, domain, &ctrl);
	if (ret) {
		map.index = ret;
		msi_domain_free_locked(dev, &ctrl);
	} else {
		map.index = desc->msi_index;
		map.virq = (int)desc->irq;
	}
	return map;
}

struct msi_map msi_domain_alloc_irq_at(struct device *dev, unsigned int domid, unsigned int index,
				       const struct irq_affinity_desc *affdesc, union msi_instance_cookie *icookie)
{
	struct msi_map map;

	msi_lock_descs(dev);
	map = __msi_domain_alloc_irq_at(dev, domid, index, affdesc, icookie);
	msi_unlock_descs(dev);
	return map;
}

/* Entered from firmware mapping with the hierarchy's root mutex free. */
int msi_device_domain_alloc_wired(struct irq_domain *domain, unsigned int hwirq, unsigned int type)
{
	union msi_instance_cookie icookie = {};
	struct device *dev = domain->dev;
	struct msi_map map;

	if (WARN_ON_ONCE(!dev || domain->bus_token != DOMAIN_BUS_WIRED_TO_MSI))
		return -EINVAL;

	// The trigger type takes the upper half and the hardware number the lower: type 4 with hwirq
	// 10 gives 0x40000000A.
	icookie.value = ((u64)type << 32) | hwirq;

	msi_lock_descs(dev);
	// Checked under the lock, so that the domain cannot be exchanged between the check and the
	// allocation.
	if (WARN_ON_ONCE(msi_get_device_domain(dev, MSI_DEFAULT_DOMAIN) != domain))
		map.index = -EINVAL;
	else
		map = __msi_domain_alloc_irq_at(dev, MSI_DEFAULT_DOMAIN, MSI_ANY_INDEX, nullptr, &icookie);
	msi_unlock_descs(dev);

	// One return value carries both results: an interrupt number, or the negative error kept in
	// index.
	return map.index >= 0 ? map.virq : map.index;
}

void msi_domain_free_irqs_range_locked(struct device *dev, unsigned int domid, unsigned int first, unsigned int last)
{
	struct msi_ctrl ctrl = {.domid = domid, .first = first, .last = last, .nirqs = 0};

	msi_domain_free_locked(dev, &ctrl);
}

void msi_domain_free_irqs_range(struct device *dev, unsigned int domid, unsigned int first, unsigned int last)
{
	msi_lock_descs(dev);
	msi_domain_free_irqs_range_locked(dev, domid, first, last);
	msi_unlock_descs(dev);
}

void msi_domain_free_irqs_all_locked(struct device *dev, unsigned int domid)
{
	msi_domain_free_irqs_range_locked(dev, domid, 0, msi_domain_get_hwsize(dev, domid) - 1);
}

void msi_domain_free_irqs_all(struct device *dev, unsigned int domid)
{
	msi_lock_descs(dev);
	msi_domain_free_irqs_all_locked(dev, domid);
	msi_unlock_descs(dev);
}

void msi_device_domain_free_wired(struct irq_domain *domain, unsigned int virq)
{
	struct msi_desc *desc = irq_get_msi_desc(virq);
	struct device *dev = domain->dev;

	if (WARN_ON_ONCE(!dev || !desc || domain->bus_token != DOMAIN_BUS_WIRED_TO_MSI))
		return;

	msi_lock_descs(dev);
	// If the device's default domain is no longer this one, nothing is freed, as the index would
	// refer to another domain's store.
	if (msi_get_device_domain(dev, MSI_DEFAULT_DOMAIN) == domain)
		msi_domain_free_irqs_range_locked(dev, MSI_DEFAULT_DOMAIN, desc->msi_index, desc->msi_index);
	msi_unlock_descs(dev);
}

/* ---- "msi_irqs" ---- */

ssize_t msi_mode_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	// The bus test comes first because to_pci_dev is valid for PCI devices alone.
	bool is_msix = dev_is_pci(dev) && to_pci_dev(dev)->msix_enabled;

	return sysfs_emit(buf, "%s\n", is_msix ? "msix" : "msi");
}

// Also the error path of msi_sysfs_populate_desc, so it copes with a half-filled array: a null
// show means no file to remove, and freeing a null name does nothing.
void msi_sysfs_remove_desc(struct device *dev, struct msi_desc *desc)
{
	struct device_attribute *attrs = desc->sysfs_attrs;

	if (!attrs)
		return;
	// Cleared first, which makes a second call for the same descriptor return early.
	desc->sysfs_attrs = nullptr;
	for (unsigned int i = 0; i < desc->nvec_used; i++) {
		if (attrs[i].show)
			sysfs_remove_file_from_group(&dev->kobj, &attrs[i].attr, "msi_irqs");
		// The name is freed after its file is removed, since the removal looks the file up by it.
		kfree(attrs[i].attr.name);
	}
	kfree(attrs);
}

int msi_sysfs_populate_desc(struct device *dev, struct msi_desc *desc)
{
	struct device_attribute *attrs;
	int ret;

	// The zeroing matters: entries not reached before a failure must read as having no name and no
	// file.
	attrs = (struct device_attribute *)kcalloc(desc->nvec_used, sizeof(*attrs), GFP_KERNEL);
	if (!attrs)
		return -ENOMEM;
	desc->sysfs_attrs = attrs;

	for (unsigned int i = 0; i < desc->nvec_used; i++) {
		// One file per vector, named by number: irq 40 with nvec_used 2 gives "40" and "41".
		char *name = kasprintf(GFP_KERNEL, "%d", desc->irq + i);

		if (!name) {
			ret = -ENOMEM;
			goto fail;
		}
		attrs[i].attr.name = name;
		attrs[i].attr.mode = 0444;
		attrs[i].show = msi_mode_show;
		ret = sysfs_add_file_to_group(&dev->kobj, &attrs[i].attr, "msi_irqs");
		if (ret) {
			/* Only entries that were created keep show set. */
			attrs[i].show = nullptr;
			goto fail;
		}
	}
	return 0;
fail:
	msi_sysfs_remove_desc(dev, desc);
	return ret;
}

int msi_device_populate_sysfs(struct device *dev)
{
	struct msi_desc *desc;
	int ret;

	msi_for_each_desc(desc, dev, MSI_DESC_ASSOCIATED) {
		// Files may exist from allocation time or an earlier call; populating again would lose the
		// old array and collide on names.
		if (desc->sysfs_attrs)
			continue;
		ret = msi_sysfs_populate_desc(dev, desc);
		// Descriptors populated earlier in this loop keep their files; msi_device_destroy_sysfs
		// removes them.
		if (ret)
			return ret;
	}
	return 0;
}

void msi_device_destroy_sysfs(struct device *dev)
{
	struct msi_desc *desc;

	// Visits descriptors with or without interrupts; those without files are left alone by the
	// null check in the callee.
	msi_for_each_desc(desc, dev, MSI_DESC_ALL)
		msi_sysfs_remove_desc(dev, desc);
}

} // extern "C"
