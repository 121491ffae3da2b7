// Message-signalled interrupts on x86: the vector domain as the parent of
// every PCI device's own MSI domain, the completion of those domains'
// description, the affinity change of an MSI that cannot be masked, the
// allocation preparation of remapping and PCI domains, and the domain of
// the DMA-remapping units' fault interrupts.
//
// A message names one CPU and one vector (composition is in apic.cpp);
// changing both while the device cannot mask would let a device write
// between the two 32-bit halves land on a vector nobody owns, so that case
// goes through an intermediate message on the old CPU.
#include <arch/apic.h>
#include <arch/hw_irq.h>
#include <arch/irq.h>
#include <arch/irq_remapping.h>
#include <arch/irq_vectors.h>
#include <arch/x86_init.h>
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/irq.h>
#include <korvu/irqdesc.h>
#include <korvu/irqdomain.h>
#include <korvu/msi.h>
#include <korvu/mutex.h>
#include <korvu/pci.h>
#include <korvu/percpu.h>
#include <korvu/smp.h>
#include <korvu/string.h>

extern "C" {

struct irq_domain *x86_pci_msi_default_domain;

} // extern "C"

static bool vector_is_pending(unsigned int vector)
{
	u32 irr = apic_read(APIC_IRR + APIC_VECTOR_TO_REG_OFFSET(vector));

	return irr & (1u << APIC_VECTOR_TO_BIT_NUMBER(vector));
}

static void irq_msi_update_msg(struct irq_data *irqd, struct irq_cfg *cfg)
{
	struct msi_msg msg[2] = {};

	__irq_msi_compose_msg(cfg, msg, false);
	irqd->chip->irq_write_msi_msg(irqd, msg);
}

extern "C" {

/* Descriptor lock held, interrupts off. */
int msi_set_affinity(struct irq_data *irqd, const struct cpumask *mask, bool force)
{
	struct irq_cfg old_cfg, *cfg = irqd_cfg(irqd);
	struct irq_data *parent = irqd->parent_data;
	unsigned int cpu;
	int ret;

	/* Where the interrupt goes now, and with what. */
	cpu = cpumask_first(irq_data_get_effective_affinity_mask(irqd));
	old_cfg = *cfg;

	ret = parent->chip->irq_set_affinity(parent, mask, force);
	if (ret < 0 || ret == IRQ_SET_MASK_OK_DONE)
		return ret;

	/* One write is safe when the device can mask, when only the vector or
	 * only the destination changes, or when the interrupt is not running
	 * on its old vector. */
	if (!irqd_can_reserve(irqd) || cfg->vector == old_cfg.vector || old_cfg.vector == MANAGED_IRQ_SHUTDOWN_VECTOR ||
	    !irqd_is_started(irqd) || cfg->dest_apicid == old_cfg.dest_apicid) {
		irq_msi_update_msg(irqd, cfg);
		return ret;
	}

	/* The interrupt core moves such interrupts from the old CPU. */
	if (WARN_ON_ONCE(cpu != (unsigned int)smp_processor_id())) {
		irq_msi_update_msg(irqd, cfg);
		return ret;
	}

	lock_vector_lock();
	/* A device write with the new vector may land here before the final
	 * message is in: it must not count as unexpected. */
	if (IS_ERR_OR_NULL(this_cpu_read(vector_irq[cfg->vector])))
		this_cpu_write(vector_irq[cfg->vector], VECTOR_RETRIGGERED);

	/* Old destination (this CPU), new vector; then the final message. */
	old_cfg.vector = cfg->vector;
	irq_msi_update_msg(irqd, &old_cfg);
	irq_msi_update_msg(irqd, cfg);
	unlock_vector_lock();

	/* It fired during the change and arrived here: deliver it where it
	 * goes now. Retriggering takes vector_lock itself. */
	if (vector_is_pending(cfg->vector))
		irqd->chip->irq_retrigger(irqd);
	return ret;
}

bool x86_init_dev_msi_info(struct device *dev, struct irq_domain *domain, struct irq_domain *real_parent,
			   struct msi_domain_info *info)
{
	const struct msi_parent_ops *pops = real_parent->msi_parent_ops;

	switch (real_parent->bus_token) {
	case DOMAIN_BUS_ANY:
		/* The vector domain itself. */
		if (WARN_ON_ONCE(domain != real_parent))
			return false;
		info->chip->irq_set_affinity = msi_set_affinity;
		break;
	case DOMAIN_BUS_DMAR:
	case DOMAIN_BUS_AMDVI:
		break;
	default:
		WARN_ON_ONCE(1);
		return false;
	}

	switch (info->bus_token) {
	case DOMAIN_BUS_PCI_DEVICE_MSI:
	case DOMAIN_BUS_PCI_DEVICE_MSIX:
		break;
	default:
		WARN_ON_ONCE(1);
		return false;
	}

	info->flags &= pops->supported_flags;
	info->flags |= MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS;
	info->ops->msi_prepare = x86_msi_prepare;
	info->chip->irq_ack = irq_chip_ack_parent;
	info->chip->irq_retrigger = irq_chip_retrigger_hierarchy;
	info->chip->flags |= IRQCHIP_SKIP_SET_WAKE | IRQCHIP_AFFINITY_PRE_STARTUP;
	info->handler = handle_edge_irq;
	info->handler_name = "edge";
	return true;
}

int x86_msi_prepare(struct irq_domain *domain, struct device *dev, int nvec, msi_alloc_info_t *arg)
{
	init_irq_alloc_info(arg, nullptr);
	switch (domain->bus_token) {
	case DOMAIN_BUS_PCI_DEVICE_MSI:
		arg->type = X86_IRQ_ALLOC_TYPE_PCI_MSI;
		return 0;
	case DOMAIN_BUS_PCI_DEVICE_MSIX:
		arg->type = X86_IRQ_ALLOC_TYPE_PCI_MSIX;
		return 0;
	default:
		return -EINVAL;
	}
}

int pci_msi_prepare(struct irq_domain *domain, struct device *dev, int nvec, msi_alloc_info_t *arg)
{
	struct pci_dev *pdev = to_pci_dev(dev);

	init_irq_alloc_info(arg, nullptr);
	arg->type = pdev->msix_enabled ? X86_IRQ_ALLOC_TYPE_PCI_MSIX : X86_IRQ_ALLOC_TYPE_PCI_MSI;
	return 0;
}

} // extern "C"

/* Multi-message PCI MSI needs consecutive vectors on one CPU, which the
 * vector domain does not hand out. */
static const struct msi_parent_ops x86_vector_msi_parent_ops = {
	.supported_flags = MSI_GENERIC_FLAGS_MASK | MSI_FLAG_PCI_MSIX | MSI_FLAG_PCI_MSIX_ALLOC_DYN,
	.required_flags = 0,
	.bus_select_token = 0,
	.bus_select_mask = 0,
	.prefix = nullptr,
	.init_dev_msi_info = x86_init_dev_msi_info,
};

static_assert(MSI_GENERIC_FLAGS_MASK + MSI_FLAG_PCI_MSIX + MSI_FLAG_PCI_MSIX_ALLOC_DYN == 0x12FFFF);

extern "C" {

struct irq_domain *__init native_create_pci_msi_domain(void)
{
	if (apic_is_disabled)
		return nullptr;
	x86_vector_domain->flags |= IRQ_DOMAIN_FLAG_MSI_PARENT;
	x86_vector_domain->msi_parent_ops = &x86_vector_msi_parent_ops;
	return x86_vector_domain;
}

void __init x86_create_pci_msi_domain(void) { x86_pci_msi_default_domain = x86_init.irqs.create_pci_msi_domain(); }

bool pci_dev_has_default_msi_parent_domain(struct pci_dev *dev)
{
	struct irq_domain *domain = dev_get_msi_domain(&dev->dev);

	if (!domain)
		domain = dev_get_msi_domain(&dev->bus->dev);
	if (!domain)
		return false;
	return domain == x86_vector_domain;
}

bool arch_restore_msi_irqs(struct pci_dev *dev) { return true; }

} // extern "C"

/* ---- the remapping units' own interrupts ---- */

extern "C" {

void dmar_msi_compose_msg(struct irq_data *data, struct msi_msg *msg)
{
	__irq_msi_compose_msg(irqd_cfg(data), msg, true);
}

void dmar_msi_write_msg(struct irq_data *data, struct msi_msg *msg) { dmar_msi_write((int)data->irq, msg); }

} // extern "C"

static struct irq_chip dmar_msi_controller = {
	.name = "DMAR-MSI",
	.irq_ack = irq_chip_ack_parent,
	.irq_mask = dmar_msi_mask,
	.irq_unmask = dmar_msi_unmask,
	.irq_set_affinity = msi_domain_set_affinity,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.irq_compose_msi_msg = dmar_msi_compose_msg,
	.irq_write_msi_msg = dmar_msi_write_msg,
	.flags = IRQCHIP_SKIP_SET_WAKE | IRQCHIP_AFFINITY_PRE_STARTUP,
};

static_assert((IRQCHIP_SKIP_SET_WAKE | IRQCHIP_AFFINITY_PRE_STARTUP) == 0x410);

extern "C" int dmar_msi_init(struct irq_domain *domain, struct msi_domain_info *info, unsigned int virq,
			     irq_hw_number_t hwirq, msi_alloc_info_t *arg)
{
	irq_domain_set_info(domain, virq, arg->devid, &dmar_msi_controller, nullptr, handle_edge_irq, arg->data,
			    "edge");
	return 0;
}

static struct msi_domain_ops dmar_msi_domain_ops = {
	.msi_init = dmar_msi_init,
};

static struct msi_domain_info dmar_msi_domain_info = {
	.flags = MSI_FLAG_USE_DEF_DOM_OPS,
	.bus_token = DOMAIN_BUS_ANY,
	.hwsize = 0,
	.ops = &dmar_msi_domain_ops,
	.chip = &dmar_msi_controller,
};

static DEFINE_MUTEX(dmar_lock);
static struct irq_domain *dmar_domain;

/* Made at the first fault-interrupt allocation, never removed. */
static struct irq_domain *dmar_get_irq_domain(void)
{
	Guard<struct mutex> guard(&dmar_lock);
	struct fwnode_handle *fn;

	if (dmar_domain)
		return dmar_domain;
	fn = irq_domain_alloc_named_fwnode("DMAR-MSI");
	if (!fn)
		return nullptr;
	dmar_domain = msi_create_irq_domain(fn, &dmar_msi_domain_info, x86_vector_domain);
	if (!dmar_domain)
		irq_domain_free_fwnode(fn);
	return dmar_domain;
}

extern "C" {

int dmar_alloc_hwirq(int id, int node, void *arg)
{
	struct irq_domain *domain = dmar_get_irq_domain();
	struct irq_alloc_info info;

	if (!domain)
		return -1;

	init_irq_alloc_info(&info, nullptr);
	info.type = X86_IRQ_ALLOC_TYPE_DMAR;
	info.devid = (u32)id;
	info.hwirq = (unsigned long)id;
	info.data = arg;
	return irq_domain_alloc_irqs(domain, 1, node, &info);
}

void dmar_free_hwirq(int irq) { irq_domain_free_irqs((unsigned int)irq, 1); }

} // extern "C"
