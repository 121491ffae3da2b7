// The MSI interrupt domains of PCI functions.
//
// Under an MSI parent (the x86 vector domain here) every function gets its
// own child domain when its driver first enables MSI or MSI-X, copied from
// the "PCI-MSI" or "PCI-MSIX" template below. A global PCI/MSI domain that
// serves many functions is built by pci_msi_create_irq_domain. The masking
// callbacks run under the interrupt's descriptor lock, possibly in
// interrupt context; allocation and teardown under the device's descriptor
// lock.
#include <korvu/bug.h>
#include <korvu/irqdomain.h>
#include <korvu/msi.h>
#include <korvu/pci.h>

#include "msi.h"

namespace {

void cond_mask_parent(struct irq_data *data)
{
	auto *info = (struct msi_domain_info *)data->domain->host_data;

	if (unlikely(info->flags & MSI_FLAG_PCI_MSI_MASK_PARENT))
		irq_chip_mask_parent(data);
}

void cond_unmask_parent(struct irq_data *data)
{
	auto *info = (struct msi_domain_info *)data->domain->host_data;

	if (unlikely(info->flags & MSI_FLAG_PCI_MSI_MASK_PARENT))
		irq_chip_unmask_parent(data);
}

/* The hardware number of a vector in a global domain: unique per
 * segment, requester and index. */
irq_hw_number_t pci_msi_domain_calc_hwirq(struct msi_desc *desc)
{
	struct pci_dev *dev = msi_desc_to_pci_dev(desc);

	return (irq_hw_number_t)desc->msi_index | ((irq_hw_number_t)pci_dev_id(dev) << 11) |
	       (((irq_hw_number_t)pci_domain_nr(dev->bus) & 0xFFFFFFFF) << 27);
}

/* The last alias that crosses a bus boundary is what the writes carry. */
int get_msi_id_cb(struct pci_dev *pdev, u16 alias, void *data)
{
	u32 *pa = (u32 *)data;
	u8 bus = (u8)PCI_BUS_NUM(*pa);

	if (pdev->bus->number != bus || PCI_BUS_NUM(alias) != bus)
		*pa = alias;
	return 0;
}

bool pci_create_device_domain(struct pci_dev *pdev, const struct msi_domain_template *tmpl, unsigned int hwsize)
{
	struct irq_domain *domain = dev_get_msi_domain(&pdev->dev);

	/* No parent to make a child of: the global domain serves. */
	if (!domain || !irq_domain_is_msi_parent(domain))
		return true;
	return msi_create_device_irq_domain(&pdev->dev, MSI_DEFAULT_DOMAIN, tmpl, hwsize, nullptr, nullptr);
}

} // namespace

extern "C" {

void pci_msi_domain_write_msg(struct irq_data *irq_data, struct msi_msg *msg)
{
	struct msi_desc *desc = irq_data_get_msi_desc(irq_data);

	/* One message serves a whole multi-vector MSI block. */
	if (desc->irq == irq_data->irq)
		__pci_write_msi_msg(desc, msg);
}

static void pci_msi_domain_set_desc(msi_alloc_info_t *arg, struct msi_desc *desc)
{
	arg->desc = desc;
	arg->hwirq = pci_msi_domain_calc_hwirq(desc);
}

static void pci_device_domain_set_desc(msi_alloc_info_t *arg, struct msi_desc *desc)
{
	arg->desc = desc;
	arg->hwirq = desc->msi_index;
}

static void pci_irq_mask_msi(struct irq_data *data)
{
	struct msi_desc *desc = irq_data_get_msi_desc(data);

	pci_msi_mask(desc, BIT(data->irq - desc->irq));
	cond_mask_parent(data);
}

static void pci_irq_unmask_msi(struct irq_data *data)
{
	struct msi_desc *desc = irq_data_get_msi_desc(data);

	cond_unmask_parent(data);
	pci_msi_unmask(desc, BIT(data->irq - desc->irq));
}

static void pci_irq_mask_msix(struct irq_data *data)
{
	pci_msix_mask(irq_data_get_msi_desc(data));
	cond_mask_parent(data);
}

static void pci_irq_unmask_msix(struct irq_data *data)
{
	cond_unmask_parent(data);
	pci_msix_unmask(irq_data_get_msi_desc(data));
}

/* A descriptor made by dynamic allocation comes without a table mapping. */
static void pci_msix_prepare_desc(struct irq_domain *domain, msi_alloc_info_t *arg, struct msi_desc *desc)
{
	if (!desc->pci.mask_base)
		msix_prepare_msi_desc(to_pci_dev(desc->dev), desc);
}

} // extern "C"

namespace {

constexpr u32 MSI_COMMON_FLAGS =
	MSI_FLAG_ACTIVATE_EARLY | MSI_FLAG_MUST_REACTIVATE | MSI_FLAG_DEV_SYSFS | MSI_FLAG_FREE_MSI_DESCS;
static_assert((MSI_COMMON_FLAGS | MSI_FLAG_MULTI_PCI_MSI) == 0x1005c);
static_assert((MSI_COMMON_FLAGS | MSI_FLAG_PCI_MSIX | MSI_FLAG_PCI_MSIX_ALLOC_DYN) == 0x12005c);

constexpr struct msi_domain_template make_template(const char *name, void (*mask)(struct irq_data *),
					  void (*unmask)(struct irq_data *),
					  void (*prepare)(struct irq_domain *, msi_alloc_info_t *, struct msi_desc *),
					  u32 flags, enum irq_domain_bus_token token)
{
	struct msi_domain_template t = {};

	t.chip.name = name;
	t.chip.irq_mask = mask;
	t.chip.irq_unmask = unmask;
	t.chip.irq_write_msi_msg = pci_msi_domain_write_msg;
	t.chip.flags = IRQCHIP_ONESHOT_SAFE;
	t.ops.prepare_desc = prepare;
	t.ops.set_desc = pci_device_domain_set_desc;
	t.info.flags = flags;
	t.info.bus_token = token;
	return t;
}

constexpr struct msi_domain_template pci_msi_template =
	make_template("PCI-MSI", pci_irq_mask_msi, pci_irq_unmask_msi, nullptr, MSI_COMMON_FLAGS | MSI_FLAG_MULTI_PCI_MSI,
		      DOMAIN_BUS_PCI_DEVICE_MSI);

constexpr struct msi_domain_template pci_msix_template =
	make_template("PCI-MSIX", pci_irq_mask_msix, pci_irq_unmask_msix, pci_msix_prepare_desc,
		      MSI_COMMON_FLAGS | MSI_FLAG_PCI_MSIX | MSI_FLAG_PCI_MSIX_ALLOC_DYN, DOMAIN_BUS_PCI_DEVICE_MSIX);

struct msi_domain_ops pci_msi_domain_ops_default = {
	.set_desc = pci_msi_domain_set_desc,
};

} // namespace

extern "C" {

bool pci_msi_domain_supports(struct pci_dev *pdev, unsigned int feature_mask, enum support_mode mode)
{
	struct irq_domain *domain = dev_get_msi_domain(&pdev->dev);
	unsigned int supported;

	/* There is no architecture fall-back for MSI here, so mode changes
	 * nothing. */
	if (!domain || !irq_domain_is_hierarchy(domain))
		return false;
	/* A parent never widens what PCI/MSI can do, so its flags answer
	 * before the per-device domain exists. */
	if (irq_domain_is_msi_parent(domain))
		supported = domain->msi_parent_ops->supported_flags;
	else
		supported = ((struct msi_domain_info *)domain->host_data)->flags;
	return (supported & feature_mask) == feature_mask;
}

int pci_msi_setup_msi_irqs(struct pci_dev *dev, int nvec, int type)
{
	struct irq_domain *domain = dev_get_msi_domain(&dev->dev);

	if (!domain || !irq_domain_is_hierarchy(domain)) {
		WARN_ON_ONCE(1);
		return -ENODEV;
	}
	return msi_domain_alloc_irqs_all_locked(&dev->dev, MSI_DEFAULT_DOMAIN, nvec);
}

void pci_msi_teardown_msi_irqs(struct pci_dev *dev)
{
	struct irq_domain *domain = dev_get_msi_domain(&dev->dev);

	if (domain && irq_domain_is_hierarchy(domain)) {
		msi_domain_free_irqs_all_locked(&dev->dev, MSI_DEFAULT_DOMAIN);
	} else {
		WARN_ON_ONCE(1);
		msi_free_msi_descs(&dev->dev);
	}
}

struct irq_domain *pci_msi_create_irq_domain(struct fwnode_handle *fwnode, struct msi_domain_info *info,
					     struct irq_domain *parent)
{
	if (WARN_ON(info->flags & MSI_FLAG_LEVEL_CAPABLE))
		info->flags &= ~MSI_FLAG_LEVEL_CAPABLE;

	if (info->flags & MSI_FLAG_USE_DEF_DOM_OPS) {
		if (!info->ops)
			info->ops = &pci_msi_domain_ops_default;
		else if (!info->ops->set_desc)
			info->ops->set_desc = pci_msi_domain_set_desc;
	}
	if (info->flags & MSI_FLAG_USE_DEF_CHIP_OPS) {
		struct irq_chip *chip = info->chip;

		BUG_ON(!chip);
		if (!chip->irq_write_msi_msg)
			chip->irq_write_msi_msg = pci_msi_domain_write_msg;
		if (!chip->irq_mask)
			chip->irq_mask = pci_msi_mask_irq;
		if (!chip->irq_unmask)
			chip->irq_unmask = pci_msi_unmask_irq;
	}

	info->flags |= MSI_FLAG_FREE_MSI_DESCS | MSI_FLAG_ACTIVATE_EARLY | MSI_FLAG_DEV_SYSFS | MSI_FLAG_MUST_REACTIVATE;
	info->chip->flags |= IRQCHIP_ONESHOT_SAFE;
	info->bus_token = DOMAIN_BUS_PCI_MSI;
	return msi_create_irq_domain(fwnode, info, parent);
}

u32 pci_msi_domain_get_msi_rid(struct irq_domain *domain, struct pci_dev *pdev)
{
	u32 rid = pci_dev_id(pdev);

	pci_for_each_dma_alias(pdev, get_msi_id_cb, &rid);
	/* No firmware table translates requester ids here. */
	return rid;
}

struct irq_domain *pci_msi_get_device_domain(struct pci_dev *pdev)
{
	u32 rid = pci_dev_id(pdev);

	pci_for_each_dma_alias(pdev, get_msi_id_cb, &rid);
	/* No firmware table describes per-device MSI domains here: device
	 * addition keeps the bus's domain. */
	return nullptr;
}

bool pci_setup_msi_device_domain(struct pci_dev *pdev)
{
	if (WARN_ON_ONCE(pdev->msix_enabled))
		return false;
	if (msi_match_device_irq_domain(&pdev->dev, MSI_DEFAULT_DOMAIN, DOMAIN_BUS_PCI_DEVICE_MSI))
		return true;
	if (msi_match_device_irq_domain(&pdev->dev, MSI_DEFAULT_DOMAIN, DOMAIN_BUS_PCI_DEVICE_MSIX))
		msi_remove_device_irq_domain(&pdev->dev, MSI_DEFAULT_DOMAIN);
	return pci_create_device_domain(pdev, &pci_msi_template, 1);
}

bool pci_setup_msix_device_domain(struct pci_dev *pdev, unsigned int hwsize)
{
	if (WARN_ON_ONCE(pdev->msi_enabled))
		return false;
	if (msi_match_device_irq_domain(&pdev->dev, MSI_DEFAULT_DOMAIN, DOMAIN_BUS_PCI_DEVICE_MSIX))
		return true;
	if (msi_match_device_irq_domain(&pdev->dev, MSI_DEFAULT_DOMAIN, DOMAIN_BUS_PCI_DEVICE_MSI))
		msi_remove_device_irq_domain(&pdev->dev, MSI_DEFAULT_DOMAIN);
	return pci_create_device_domain(pdev, &pci_msix_template, hwsize);
}

} // extern "C"
