// MSI descriptors and MSI interrupt domains.
//
// Every device that signals interrupts by message keeps, in its managed
// msi_device_data, one store of descriptors per domain slot (an xarray
// keyed by the slot index: the MSI capability is index 0, an MSI-X entry
// its table index) and the per-device MSI domain of that slot. A device
// whose MSI domain is an MSI parent (the x86 vector domain) gets its own
// child domain, copied from a template of the bus code, when the bus code
// first asks; a device under a plain MSI domain uses that domain directly.
//
// Locking: the descriptor mutex of msi_device_data guards the stores, the
// slots and the iteration cursor. It comes before the root mutex of the
// interrupt-domain hierarchy, which the interrupt allocation below it
// takes. Message writes on affinity changes run under the interrupt's
// descriptor lock with interrupts off and must not sleep.
#include <korvu/bug.h>
#include <korvu/device.h>
#include <korvu/device/devres.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/irqdesc.h>
#include <korvu/irqdomain.h>
#include <korvu/kernel.h>
#include <korvu/msi.h>
#include <korvu/pci.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

#include "internals.h"
#include "msi_internal.h"

// Drives a message-signalled interrupt from descriptor to programmed device. The bus code sets up
// the per-device data, creates a domain for a slot, and inserts descriptors under the descriptor
// mutex; the domain callbacks then allocate, activate and re-target the interrupts, composing a
// message and writing it through the chip each time. Domain operations and chip callbacks left out
// by the bus code are filled in from defaults when a domain is created. Teardown runs the other
// way: interrupts first, then descriptors, then the domain, and the device data last, when devres
// releases it.
static struct attribute *msi_dev_attrs[] = {
	nullptr,
};

/* The "msi_irqs" directory; its files come and go with the interrupts. */
static const struct attribute_group msi_irqs_group = {
	.name = "msi_irqs",
	.attrs = msi_dev_attrs,
};

// Null until msi_setup_device_data() has succeeded, and null again after the release.
static struct msi_device_data *msi_data(struct device *dev) { return dev->msi.data; }

// Runs when devres drops the data. Each slot loses its per-device domain before its store is
// destroyed; a plain domain in the default slot is shared and is left alone by
// msi_remove_device_irq_domain().
static void msi_device_data_release(struct device *dev, void *res)
{
	auto *md = (struct msi_device_data *)res;

	for (unsigned int i = 0; i < MSI_MAX_DEVICE_IRQDOMAINS; i++) {
		msi_remove_device_irq_domain(dev, i);
		// Descriptors must have been freed by now: xa_destroy() drops the array's own nodes, not
		// what the entries point at.
		WARN_ON_ONCE(!xa_empty(&md->__domains[i].store));
		xa_destroy(&md->__domains[i].store);
	}
	// Cleared after the loop, since removing a domain still reaches the mutex and the slots
	// through this pointer.
	dev->msi.data = nullptr;
}

// An interrupt number of 0 means that the descriptor has no interrupt yet. A filter outside the
// enum warns and matches nothing.
extern "C" bool msi_desc_match(struct msi_desc *desc, enum msi_desc_filter filter)
{
	switch (filter) {
	case MSI_DESC_ALL:
		return true;
	case MSI_DESC_NOTASSOCIATED:
		return !desc->irq;
	case MSI_DESC_ASSOCIATED:
		return !!desc->irq;
	}
	WARN_ON_ONCE(1);
	return false;
}

static void irq_chip_write_msi_msg(struct irq_data *data, struct msi_msg *msg)
{
	data->chip->irq_write_msi_msg(data, msg);
}

/* A second message is only meaningful for level-triggered MSI. */
static void msi_check_level(struct irq_domain *domain, struct msi_msg *msg)
{
	auto *info = (struct msi_domain_info *)domain->host_data;

	// Callers pass a zeroed pair, so a nonzero word in msg[1] means that the chip composed a
	// second message. Both the domain flag and the chip flag must allow that; otherwise this
	// warns, and the write still goes ahead.
	WARN_ON((msg[1].address_lo || msg[1].address_hi || msg[1].data) &&
		!((info->flags & MSI_FLAG_LEVEL_CAPABLE) && (info->chip->flags & IRQCHIP_SUPPORTS_LEVEL_MSI)));
}

extern "C" {

/* ---- the per-device data ---- */

int msi_setup_device_data(struct device *dev)
{
	struct msi_device_data *md;
	int ret;

	// Repeated calls are harmless: the first one's data stays in use.
	if (dev->msi.data)
		return 0;

	md = (struct msi_device_data *)devres_alloc(msi_device_data_release, sizeof(*md), GFP_KERNEL);
	if (!md)
		return -ENOMEM;

	ret = devm_device_add_group(dev, &msi_irqs_group);
	// Until devres_add() the data is not tied to the device, so a failure here has to free it by
	// hand.
	if (ret) {
		devres_free(md);
		return ret;
	}

	for (unsigned int i = 0; i < MSI_MAX_DEVICE_IRQDOMAINS; i++)
		xa_init_flags(&md->__domains[i].store, XA_FLAGS_ALLOC);
	/* A plain MSI domain serves the device directly. */
	if (dev->msi.domain && !irq_domain_is_msi_parent(dev->msi.domain))
		md->__domains[MSI_DEFAULT_DOMAIN].domain = dev->msi.domain;
	mutex_init(&md->mutex);
	md->__iter_idx = MSI_XA_ITER_IDLE;
	// Published after the stores, mutex and cursor are ready, because other functions take a
	// non-null pointer to mean that all of them can be used.
	dev->msi.data = md;
	devres_add(dev, md);
	return 0;
}

// May sleep, and needs msi_setup_device_data() to have succeeded, as the mutex lives in that data.
void msi_lock_descs(struct device *dev) { mutex_lock(&dev->msi.data->mutex); }

void msi_unlock_descs(struct device *dev)
{
	/* A cursor does not outlive the lock. */
	dev->msi.data->__iter_idx = MSI_XA_ITER_IDLE;
	mutex_unlock(&dev->msi.data->mutex);
}

// Null covers three cases: no device data yet, a slot number out of range, and a slot without a
// domain.
struct irq_domain *msi_get_device_domain(struct device *dev, unsigned int domid)
{
	struct msi_device_data *md = msi_data(dev);

	if (!md || domid >= MSI_MAX_DEVICE_IRQDOMAINS)
		return nullptr;
	return md->__domains[domid].domain;
}

// Number of indexes the slot accepts, so the highest valid index is one less. Without a domain the
// limit is the full MSI_XA_DOMAIN_SIZE; a parent domain in a slot warns and gets the same limit,
// because its host_data is not read as an msi_domain_info.
unsigned int msi_domain_get_hwsize(struct device *dev, unsigned int domid)
{
	struct irq_domain *domain = msi_get_device_domain(dev, domid);

	if (domain && !WARN_ON_ONCE(irq_domain_is_msi_parent(domain)))
		return ((struct msi_domain_info *)domain->host_data)->hwsize;
	return MSI_XA_DOMAIN_SIZE;
}

} // extern "C"

// Checks a request before it touches a store. A device that has an MSI domain must also have one
// in the requested slot; a device with none passes that test. Both ends of the range are
// inclusive: with a hwsize of 8, 0 to 7 is accepted and 0 to 8 is refused.
extern "C" bool msi_ctrl_valid(struct device *dev, struct msi_ctrl *ctrl)
{
	unsigned int hwsize;

	if (WARN_ON_ONCE(ctrl->domid >= MSI_MAX_DEVICE_IRQDOMAINS ||
			 (dev->msi.domain && !dev->msi.data->__domains[ctrl->domid].domain)))
		return false;
	hwsize = msi_domain_get_hwsize(dev, ctrl->domid);
	if (WARN_ON_ONCE(ctrl->first > ctrl->last || ctrl->first >= hwsize || ctrl->last >= hwsize))
		return false;
	return true;
}

/* Erases the range's descriptors; one that still has an interrupt is
 * reported and left allocated, since an interrupt still points at it. */
extern "C" void msi_domain_free_descs(struct device *dev, struct msi_ctrl *ctrl)
{
	struct xarray *xa;
	struct msi_desc *desc;
	unsigned long idx;
	void *entry;

	lockdep_assert_held(&dev->msi.data->mutex);
	if (!msi_ctrl_valid(dev, ctrl))
		return;

	xa = &dev->msi.data->__domains[ctrl->domid].store;
	xa_for_each_range(xa, idx, entry, ctrl->first, ctrl->last) {
		desc = (struct msi_desc *)entry;
		// Erased before the interrupt check, so even a descriptor that is kept can no longer be
		// found through the store. Erasing the current entry does not disturb the walk.
		xa_erase(xa, idx);
		if (WARN_ON_ONCE(desc->irq))
			continue;
		msi_free_desc(desc);
	}
}

extern "C" {

// Returns a descriptor that is in no store yet. The affinity array, if given, must hold nvec
// elements; it is duplicated, so the caller keeps its own.
struct msi_desc *msi_alloc_desc(struct device *dev, int nvec, const struct irq_affinity_desc *affinity)
{
	auto *desc = (struct msi_desc *)kzalloc(sizeof(struct msi_desc), GFP_KERNEL);

	if (!desc)
		return nullptr;
	desc->dev = dev;
	desc->nvec_used = (unsigned int)nvec;
	if (affinity) {
		desc->affinity = (struct irq_affinity_desc *)kmemdup(affinity, (size_t)nvec * sizeof(*affinity),
								     GFP_KERNEL);
		if (!desc->affinity) {
			kfree(desc);
			return nullptr;
		}
	}
	return desc;
}

// Frees the descriptor with its affinity copy. It must already be out of the store, or never have
// been in it.
void msi_free_desc(struct msi_desc *desc)
{
	kfree(desc->affinity);
	kfree(desc);
}

// Takes ownership of desc: on failure it is freed here, so the caller must not touch it after an
// error. The caller checks domid and holds the descriptor mutex.
int msi_insert_desc(struct device *dev, struct msi_desc *desc, unsigned int domid, unsigned int index)
{
	struct msi_device_data *md = msi_data(dev);
	struct xarray *xa = &md->__domains[domid].store;
	unsigned int hwsize = msi_domain_get_hwsize(dev, domid);
	int ret;

	if (index == MSI_ANY_INDEX) {
		// The limit is inclusive, hence the minus one: a hwsize of 8 gives indexes 0 to 7. The
		// index chosen is reported back through msi_index.
		struct xa_limit limit = {.max = hwsize - 1, .min = 0};
		u32 idx;

		ret = xa_alloc(xa, &idx, desc, limit, GFP_KERNEL);
		if (ret)
			goto fail;
		desc->msi_index = (u16)idx;
		return 0;
	}
	if (index >= hwsize) {
		ret = -ERANGE;
		goto fail;
	}
	desc->msi_index = (u16)index;
	// Unlike a plain store, an insert fails on an occupied index, so a duplicate cannot displace
	// the descriptor already there.
	ret = xa_insert(xa, index, desc, GFP_KERNEL);
	if (ret)
		goto fail;
	return 0;
fail:
	msi_free_desc(desc);
	return ret;
}

// Uses init_desc as a template: a fresh copy goes into the store and the caller keeps the
// original, which may live on its stack. Set msi_index to MSI_ANY_INDEX to have a free index
// picked.
int msi_domain_insert_msi_desc(struct device *dev, unsigned int domid, struct msi_desc *init_desc)
{
	struct msi_desc *desc;

	lockdep_assert_held(&dev->msi.data->mutex);
	desc = msi_alloc_desc(dev, (int)init_desc->nvec_used, init_desc->affinity);
	if (!desc)
		return -ENOMEM;
	/* The bus-specific part comes over whole. */
	desc->pci = init_desc->pci;
	return msi_insert_desc(dev, desc, domid, init_desc->msi_index);
}

// Frees from first to last, both included, with the descriptor mutex held. Indexes without a
// descriptor are skipped.
void msi_domain_free_msi_descs_range(struct device *dev, unsigned int domid, unsigned int first, unsigned int last)
{
	struct msi_ctrl ctrl = {.domid = domid, .first = first, .last = last, .nirqs = 0};

	msi_domain_free_descs(dev, &ctrl);
}

} // extern "C"

/* The first match at or after the cursor; none resets the cursor. */
static struct msi_desc *msi_find_desc(struct msi_device_data *md, unsigned int domid, enum msi_desc_filter filter)
{
	struct xarray *xa = &md->__domains[domid].store;
	struct msi_desc *desc;
	void *entry;

	// The cursor doubles as loop index and start, so on a match it rests on the index returned,
	// where msi_next_desc() picks up.
	xa_for_each_start(xa, md->__iter_idx, entry, md->__iter_idx) {
		desc = (struct msi_desc *)entry;
		if (msi_desc_match(desc, filter))
			return desc;
	}
	md->__iter_idx = MSI_XA_ITER_IDLE;
	return nullptr;
}

extern "C" {

// Starts a walk at index 0. The mutex must stay held until the walk ends, because the device has a
// single cursor shared by all its slots; a nested walk would move it.
struct msi_desc *msi_domain_first_desc(struct device *dev, unsigned int domid, enum msi_desc_filter filter)
{
	struct msi_device_data *md = msi_data(dev);

	if (WARN_ON_ONCE(!md || domid >= MSI_MAX_DEVICE_IRQDOMAINS))
		return nullptr;
	lockdep_assert_held(&md->mutex);
	md->__iter_idx = 0;
	return msi_find_desc(md, domid, filter);
}

struct msi_desc *msi_next_desc(struct device *dev, unsigned int domid, enum msi_desc_filter filter)
{
	struct msi_device_data *md = msi_data(dev);

	if (WARN_ON_ONCE(!md || domid >= MSI_MAX_DEVICE_IRQDOMAINS))
		return nullptr;
	lockdep_assert_held(&md->mutex);
	// The last possible index has no successor, so the walk ends here without advancing the
	// cursor.
	if (md->__iter_idx >= (unsigned long)MSI_MAX_INDEX)
		return nullptr;
	// Steps past the previous match: after one at index 3 the search resumes at 4.
	md->__iter_idx++;
	return msi_find_desc(md, domid, filter);
}

// Looks up the interrupt number of an index, 0 if there is none. It takes the descriptor mutex
// itself, so it may sleep and must not be called with that mutex held.
unsigned int msi_domain_get_virq(struct device *dev, unsigned int domid, unsigned int index)
{
	struct msi_device_data *md = msi_data(dev);
	struct msi_desc *desc;
	unsigned int ret = 0;
	bool pcimsi = false;

	if (!md)
		return 0;
	if (WARN_ON_ONCE(index > MSI_MAX_INDEX || domid >= MSI_MAX_DEVICE_IRQDOMAINS))
		return 0;

	/* One descriptor stands for all vectors of a PCI MSI block. */
	if (dev_is_pci(dev) && domid == MSI_DEFAULT_DOMAIN)
		pcimsi = to_pci_dev(dev)->msi_enabled;

	msi_lock_descs(dev);
	desc = (struct msi_desc *)xa_load(&md->__domains[domid].store, pcimsi ? 0 : index);
	if (desc && desc->irq) {
		// In a PCI MSI block the numbers are consecutive: with irq 40 and nvec_used 4, index 2
		// gives 42, while index 4 lies outside the block and gives 0.
		if (!pcimsi)
			ret = desc->irq;
		else if (index < desc->nvec_used)
			ret = desc->irq + index;
	}
	msi_unlock_descs(dev);
	return ret;
}

// Copies the message kept in the descriptor; the device is not read.
void __get_cached_msi_msg(struct msi_desc *entry, struct msi_msg *msg) { *msg = entry->msg; }

struct msi_desc *irq_get_msi_desc(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	return desc ? desc->irq_common_data.msi_desc : nullptr;
}

// The interrupt must have an MSI descriptor, since the lookup's result is used unchecked.
void get_cached_msi_msg(unsigned int irq, struct msi_msg *msg)
{
	struct msi_desc *entry = irq_get_msi_desc(irq);

	__get_cached_msi_msg(entry, msg);
}

/* ---- the operations of every MSI domain ---- */

int msi_domain_set_affinity(struct irq_data *irq_data, const struct cpumask *mask, bool force)
{
	struct irq_data *parent = irq_data->parent_data;
	struct msi_msg msg[2] = {};
	int ret;

	// The parent moves first, so that the message composed below carries the new target. An error,
	// or IRQ_SET_MASK_OK_DONE, leaves the device's message as it was; other results lead to a
	// rewrite.
	ret = parent->chip->irq_set_affinity(parent, mask, force);
	if (ret >= 0 && ret != IRQ_SET_MASK_OK_DONE) {
		BUG_ON(irq_chip_compose_msi_msg(irq_data, msg));
		msi_check_level(irq_data->domain, msg);
		irq_chip_write_msi_msg(irq_data, msg);
	}
	return ret;
}

// Writes the first real message to the device once the hierarchy below can say where it should go.
// A message that cannot be composed is fatal.
int msi_domain_activate(struct irq_domain *domain, struct irq_data *irq_data, bool early)
{
	struct msi_msg msg[2] = {};

	BUG_ON(irq_chip_compose_msi_msg(irq_data, msg));
	msi_check_level(irq_data->domain, msg);
	irq_chip_write_msi_msg(irq_data, msg);
	return 0;
}

void msi_domain_deactivate(struct irq_domain *domain, struct irq_data *irq_data)
{
	struct msi_msg msg[2] = {};

	// An all-zero message replaces the old one, so the device no longer holds the address and data
	// of a vector that may be handed to someone else.
	irq_chip_write_msi_msg(irq_data, msg);
}

// Allocates nr_irqs consecutive interrupts, parent levels first, then this level's chip and
// handler for each. The hardware numbers run on from the one get_hwirq() returns, and only that
// first one is tested for an existing mapping.
int msi_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
	auto *info = (struct msi_domain_info *)domain->host_data;
	struct msi_domain_ops *ops = info->ops;
	irq_hw_number_t hwirq = ops->get_hwirq(info, (msi_alloc_info_t *)arg);
	int ret;

	if (irq_find_mapping(domain, hwirq) > 0)
		return -EEXIST;

	if (domain->parent) {
		ret = irq_domain_alloc_irqs_parent(domain, virq, nr_irqs, arg);
		if (ret < 0)
			return ret;
	}

	for (unsigned int i = 0; i < nr_irqs; i++) {
		ret = ops->msi_init(domain, info, virq + i, hwirq + i, (msi_alloc_info_t *)arg);
		if (ret < 0) {
			if (ops->msi_free) {
				// Undoes only the interrupts already initialised: if the third one fails, i is 2
				// and the loop frees 1, then 0. The failed one must have cleaned up after itself.
				while (i--)
					ops->msi_free(domain, info, virq + i);
			}
			irq_domain_free_irqs_top(domain, virq, nr_irqs);
			return ret;
		}
	}
	return 0;
}

void msi_domain_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	auto *info = (struct msi_domain_info *)domain->host_data;

	// The optional msi_free callback runs while the interrupts still exist in the domain, before
	// the common teardown.
	if (info->ops->msi_free) {
		for (unsigned int i = 0; i < nr_irqs; i++)
			info->ops->msi_free(domain, info, virq + i);
	}
	irq_domain_free_irqs_top(domain, virq, nr_irqs);
}

int msi_domain_translate(struct irq_domain *domain, struct irq_fwspec *fwspec, irq_hw_number_t *hwirq,
			 unsigned int *type)
{
	auto *info = (struct msi_domain_info *)domain->host_data;

	if (info->ops->msi_translate)
		return info->ops->msi_translate(domain, fwspec, hwirq, type);
	// Without a translate callback, firmware interrupt specifiers cannot be mapped through this
	// domain.
	return -ENOTSUPP;
}

// Relies on hwirq having been set earlier; the default prepare zeroes it and the default set_desc
// leaves it alone.
irq_hw_number_t msi_domain_ops_get_hwirq(struct msi_domain_info *info, msi_alloc_info_t *arg) { return arg->hwirq; }

int msi_domain_ops_prepare(struct irq_domain *domain, struct device *dev, int nvec, msi_alloc_info_t *arg)
{
	// Has to come before set_desc(), whose descriptor pointer this would wipe.
	memset(arg, 0, sizeof(*arg));
	return 0;
}

void msi_domain_ops_set_desc(msi_alloc_info_t *arg, struct msi_desc *desc) { arg->desc = desc; }

int msi_domain_ops_init(struct irq_domain *domain, struct msi_domain_info *info, unsigned int virq,
			irq_hw_number_t hwirq, msi_alloc_info_t *arg)
{
	irq_domain_set_hwirq_and_chip(domain, virq, hwirq, info->chip, info->chip_data);
	// A flow handler is installed only together with its name; with either missing, the handler is
	// left as it was, and handler_data is ignored too.
	if (info->handler && info->handler_name) {
		__irq_set_handler(virq, info->handler, 0, info->handler_name);
		if (info->handler_data)
			irq_set_handler_data(virq, info->handler_data);
	}
	return 0;
}

struct msi_domain_ops msi_domain_ops_default = {
	.get_hwirq = msi_domain_ops_get_hwirq,
	.msi_init = msi_domain_ops_init,
	.msi_prepare = msi_domain_ops_prepare,
	.set_desc = msi_domain_ops_set_desc,
};

} // extern "C"

static const struct irq_domain_ops msi_domain_irq_ops = {
	.alloc = msi_domain_alloc,
	.free = msi_domain_free,
	.activate = msi_domain_activate,
	.deactivate = msi_domain_deactivate,
	.translate = msi_domain_translate,
};

// Makes sure the callbacks that are called unchecked exist. With no ops the shared default table
// is used; with MSI_FLAG_USE_DEF_DOM_OPS the gaps are filled in the caller's own table, which must
// therefore be writable. Without the flag the table is taken as it is and must be complete.
static void msi_domain_update_dom_ops(struct msi_domain_info *info)
{
	struct msi_domain_ops *ops = info->ops;

	if (!ops) {
		info->ops = &msi_domain_ops_default;
		return;
	}
	if (!(info->flags & MSI_FLAG_USE_DEF_DOM_OPS))
		return;
	if (!ops->get_hwirq)
		ops->get_hwirq = msi_domain_ops_default.get_hwirq;
	if (!ops->msi_init)
		ops->msi_init = msi_domain_ops_default.msi_init;
	if (!ops->msi_prepare)
		ops->msi_prepare = msi_domain_ops_default.msi_prepare;
	if (!ops->set_desc)
		ops->set_desc = msi_domain_ops_default.set_desc;
}

static void msi_domain_update_chip_ops(struct msi_domain_info *info)
{
	struct irq_chip *chip = info->chip;

	// Masking has no default, so a chip without both callbacks stops the kernel here instead of at
	// its first interrupt.
	BUG_ON(!chip || !chip->irq_mask || !chip->irq_unmask);
	if (!chip->irq_set_affinity && !(info->flags & MSI_FLAG_NO_AFFINITY))
		chip->irq_set_affinity = msi_domain_set_affinity;
}

extern "C" {

// Completes info in place and hands it to the domain as host_data, so info, its ops and its chip
// must live as long as the domain. A hwsize of 0 becomes the maximum and a larger one is refused.
struct irq_domain *__msi_create_irq_domain(struct fwnode_handle *fwnode, struct msi_domain_info *info,
					   unsigned int flags, struct irq_domain *parent)
{
	struct irq_domain *domain;

	if (info->hwsize > MSI_XA_DOMAIN_SIZE)
		return nullptr;
	if (!info->hwsize)
		info->hwsize = MSI_XA_DOMAIN_SIZE;

	msi_domain_update_dom_ops(info);
	if (info->flags & MSI_FLAG_USE_DEF_CHIP_OPS)
		msi_domain_update_chip_ops(info);

	domain = irq_domain_create_hierarchy(parent, flags | IRQ_DOMAIN_FLAG_MSI, 0, fwnode, &msi_domain_irq_ops, info);
	if (domain) {
		irq_domain_update_bus_token(domain, info->bus_token);
		// This flag needs a parent, which is dereferenced without a test.
		if (info->flags & MSI_FLAG_PARENT_PM_DEV)
			domain->pm_dev = parent->pm_dev;
	}
	return domain;
}

struct irq_domain *msi_create_irq_domain(struct fwnode_handle *fwnode, struct msi_domain_info *info,
					 struct irq_domain *parent)
{
	return __msi_create_irq_domain(fwnode, info, 0, parent);
}

struct msi_domain_info *msi_get_domain_info(struct irq_domain *domain)
{
	return (struct msi_domain_info *)domain->host_data;
}

// For a parent domain that sits on another one: passes the request one level down the hierarchy,
// with msi_parent_domain unchanged, so that each level can have its say on the child's info.
bool msi_parent_init_dev_msi_info(struct device *dev, struct irq_domain *domain, struct irq_domain *msi_parent_domain,
				  struct msi_domain_info *msi_child_info)
{
	struct irq_domain *parent = domain->parent;

	if (WARN_ON_ONCE(!parent || !parent->msi_parent_ops || !parent->msi_parent_ops->init_dev_msi_info))
		return false;
	return parent->msi_parent_ops->init_dev_msi_info(dev, parent, msi_parent_domain, msi_child_info);
}

bool msi_create_device_irq_domain(struct device *dev, unsigned int domid, const struct msi_domain_template *template_,
				  unsigned int hwsize, void *domain_data, void *chip_data)
{
	struct irq_domain *domain, *parent = dev->msi.domain;
	struct fwnode_handle *fwnode, *fwnalloced = nullptr;
	struct msi_domain_template *bundle;
	const struct msi_parent_ops *pops;

	// A device under a plain MSI domain gets false here: that domain already serves it.
	if (!parent || !irq_domain_is_msi_parent(parent))
		return false;
	if (domid >= MSI_MAX_DEVICE_IRQDOMAINS)
		return false;

	bundle = (struct msi_domain_template *)kmemdup(template_, sizeof(*bundle), GFP_KERNEL);
	if (!bundle)
		return false;

	bundle->info.hwsize = hwsize;
	// The pointers must aim at the copy, because the defaults and the parent's adjustments are
	// written through them and the template is shared and const.
	bundle->info.chip = &bundle->chip;
	bundle->info.ops = &bundle->ops;
	bundle->info.data = domain_data;
	bundle->info.chip_data = chip_data;

	pops = parent->msi_parent_ops;
	// Built from the template's chip name before the next statement replaces it. Prefix "IR-",
	// chip "PCI-MSIX" and device "0000:00:1f.0" give "IR-PCI-MSIX-0000:00:1f.0", cut off if the
	// buffer is too short.
	snprintf(bundle->name, sizeof(bundle->name), "%s%s-%s", pops->prefix ? pops->prefix : "", bundle->chip.name,
		 dev_name(dev));
	bundle->chip.name = bundle->name;

	/* Firmware lookups of wired interrupts turned into messages find
	 * the domain by the device's own node. */
	if (bundle->info.flags & MSI_FLAG_USE_DEV_FWNODE) {
		fwnode = dev->fwnode;
	} else {
		fwnalloced = irq_domain_alloc_named_fwnode(bundle->name);
		fwnode = fwnalloced;
	}
	if (!fwnode)
		goto free_bundle;

	// Must precede the lock, which lives in this data. If a later step fails the data stays with
	// the device for another attempt.
	if (msi_setup_device_data(dev))
		goto free_fwnode;

	msi_lock_descs(dev);
	if (WARN_ON_ONCE(msi_get_device_domain(dev, domid)))
		goto fail;
	// The parent may adjust or refuse the child's info, so it is asked before the domain is built
	// from it.
	if (!pops->init_dev_msi_info(dev, parent, parent, &bundle->info))
		goto fail;

	domain = __msi_create_irq_domain(fwnode, &bundle->info, IRQ_DOMAIN_FLAG_MSI_DEVICE, parent);
	if (!domain)
		goto fail;

	domain->dev = dev;
	// From here on the domain owns the bundle, which is reached again through host_data when the
	// domain is removed.
	dev->msi.data->__domains[domid].domain = domain;
	msi_unlock_descs(dev);
	return true;

fail:
	msi_unlock_descs(dev);
free_fwnode:
	// Names the allocated node, not fwnode, so that the device's own node is not freed on this
	// path.
	irq_domain_free_fwnode(fwnalloced);
free_bundle:
	kfree(bundle);
	return false;
}

// Does nothing for an empty slot or a plain, shared domain. The interrupts of the domain must be
// gone before this is called.
void msi_remove_device_irq_domain(struct device *dev, unsigned int domid)
{
	struct msi_domain_info *info;
	struct fwnode_handle *fwnode;
	struct irq_domain *domain;

	if (!dev->msi.data)
		return;
	msi_lock_descs(dev);
	domain = msi_get_device_domain(dev, domid);
	if (!domain || !irq_domain_is_msi_device(domain))
		goto unlock;

	dev->msi.data->__domains[domid].domain = nullptr;
	info = (struct msi_domain_info *)domain->host_data;
	// Fetched, like info, before the removal, after which the domain may no longer be read.
	fwnode = domain->fwnode;
	irq_domain_remove(domain);
	/* A node made for the domain goes with it; the device's own stays. */
	if (is_fwnode_irqchip(fwnode))
		irq_domain_free_fwnode(fwnode);
	// info is embedded in the bundle, so container_of() finds the start of the allocation. It goes
	// last, since the domain's chip, ops and name live inside it.
	kfree(container_of(info, struct msi_domain_template, info));
unlock:
	msi_unlock_descs(dev);
}

// Tells the bus code whether the slot already holds a per-device domain of the wanted kind. A
// plain domain gives false even if its token is the same.
bool msi_match_device_irq_domain(struct device *dev, unsigned int domid, enum irq_domain_bus_token bus_token)
{
	struct irq_domain *domain;
	bool ret = false;

	if (!dev->msi.data)
		return false;
	msi_lock_descs(dev);
	domain = msi_get_device_domain(dev, domid);
	if (domain && irq_domain_is_msi_device(domain))
		ret = domain->bus_token == bus_token;
	msi_unlock_descs(dev);
	return ret;
}

bool msi_device_has_isolated_msi(struct device *dev)
{
	// One flagged level anywhere between the device's domain and the root is enough.
	for (struct irq_domain *domain = dev_get_msi_domain(dev); domain; domain = domain->parent) {
		if (domain->flags & IRQ_DOMAIN_FLAG_ISOLATED_MSI)
			return true;
	}
	return false;
}

} // extern "C"
