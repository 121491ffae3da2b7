// What PCI drivers call to get their interrupts: one request for between
// a minimum and a maximum number of vectors that tries MSI-X, then MSI,
// then the legacy pin, with optional spreading over the processors; the
// interrupt number and affinity of a vector; single MSI-X vectors added
// and freed while MSI-X is on; and the calls that give everything back.
// All of it may sleep; a driver does not race its own calls for one
// device.
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/interrupt.h>
#include <korvu/msi.h>
#include <korvu/pci.h>
#include <korvu/slab.h>

#include "msi.h"

static void shutdown_and_free(struct pci_dev *dev, void (*shutdown)(struct pci_dev *))
{
	msi_lock_descs(&dev->dev);
	shutdown(dev);
	pci_free_msi_irqs(dev);
	msi_unlock_descs(&dev->dev);
}

extern "C" {

int pci_alloc_irq_vectors_affinity(struct pci_dev *dev, unsigned int min_vecs, unsigned int max_vecs,
				   unsigned int flags, struct irq_affinity *affd)
{
	struct irq_affinity msi_default_affd = {};
	int nvecs = -ENOSPC;

	if (flags & PCI_VECTOR_AFFINITY) {
		if (!affd)
			affd = &msi_default_affd;
	} else if (WARN_ON(affd)) {
		affd = nullptr;
	}

	if (flags & PCI_VECTOR_MSIX) {
		nvecs = __pci_enable_msix_range(dev, nullptr, (int)min_vecs, (int)max_vecs, affd, (int)flags);
		if (nvecs > 0)
			return nvecs;
	}
	if (flags & PCI_VECTOR_MSI) {
		nvecs = __pci_enable_msi_range(dev, (int)min_vecs, (int)max_vecs, affd);
		if (nvecs > 0)
			return nvecs;
	}
	if ((flags & PCI_VECTOR_INTX) && min_vecs == 1 && dev->irq) {
		/* The driver's set callback sees the single-vector case too. */
		if (affd)
			kfree(irq_create_affinity_masks(1, affd));
		pci_intx(dev, 1);
		return 1;
	}
	return nvecs;
}

int pci_alloc_irq_vectors(struct pci_dev *dev, unsigned int min_vecs, unsigned int max_vecs, unsigned int flags)
{
	return pci_alloc_irq_vectors_affinity(dev, min_vecs, max_vecs, flags, nullptr);
}

int pci_enable_msi(struct pci_dev *dev)
{
	int rc = __pci_enable_msi_range(dev, 1, 1, nullptr);

	return rc < 0 ? rc : 0;
}

int pci_enable_msix_range(struct pci_dev *dev, struct msix_entry *entries, int minvec, int maxvec)
{
	return __pci_enable_msix_range(dev, entries, minvec, maxvec, nullptr, 0);
}

int pci_irq_vector(struct pci_dev *dev, unsigned int nr)
{
	unsigned int irq;

	if (!dev->msi_enabled && !dev->msix_enabled)
		return !nr ? (int)dev->irq : -EINVAL;
	irq = msi_domain_get_virq(&dev->dev, MSI_DEFAULT_DOMAIN, nr);
	return irq ? (int)irq : -EINVAL;
}

const struct cpumask *pci_irq_get_affinity(struct pci_dev *dev, int nr)
{
	struct msi_desc *desc;
	int irq;

	irq = pci_irq_vector(dev, (unsigned int)nr);
	if (WARN_ON_ONCE(irq <= 0))
		return nullptr;
	desc = irq_get_msi_desc((unsigned int)irq);
	/* The pin interrupt may go anywhere. */
	if (!desc)
		return cpu_possible_mask;
	if (!desc->affinity)
		return nullptr;
	/* One MSI descriptor covers every vector of the block. */
	return &desc->affinity[dev->msi_enabled ? nr : 0].mask;
}

bool pci_msix_can_alloc_dyn(struct pci_dev *dev)
{
	if (!dev->msix_cap)
		return false;
	return pci_msi_domain_supports(dev, MSI_FLAG_PCI_MSIX_ALLOC_DYN, DENY_LEGACY);
}

struct msi_map pci_msix_alloc_irq_at(struct pci_dev *dev, unsigned int index,
				     const struct irq_affinity_desc *affdesc)
{
	struct msi_map map = {.index = -ENOTSUPP, .virq = 0};

	if (!dev->msix_enabled || !pci_msix_can_alloc_dyn(dev))
		return map;
	return msi_domain_alloc_irq_at(&dev->dev, MSI_DEFAULT_DOMAIN, index, affdesc, nullptr);
}

void pci_msix_free_irq(struct pci_dev *dev, struct msi_map map)
{
	if (WARN_ON_ONCE(map.index < 0 || map.virq <= 0))
		return;
	if (WARN_ON_ONCE(!pci_msix_can_alloc_dyn(dev)))
		return;
	msi_domain_free_irqs_range(&dev->dev, MSI_DEFAULT_DOMAIN, (unsigned int)map.index, (unsigned int)map.index);
}

void pci_disable_msi(struct pci_dev *dev)
{
	if (!pci_msi_enabled() || !dev || !dev->msi_enabled)
		return;
	shutdown_and_free(dev, pci_msi_shutdown);
}

void pci_disable_msix(struct pci_dev *dev)
{
	if (!pci_msi_enabled() || !dev || !dev->msix_enabled)
		return;
	shutdown_and_free(dev, pci_msix_shutdown);
}

void pci_free_irq_vectors(struct pci_dev *dev)
{
	pci_disable_msix(dev);
	pci_disable_msi(dev);
}

void pcim_msi_release(void *data)
{
	auto *dev = (struct pci_dev *)data;

	dev->is_msi_managed = 0;
	pci_free_irq_vectors(dev);
}

void pci_restore_msi_state(struct pci_dev *dev)
{
	__pci_restore_msi_state(dev);
	__pci_restore_msix_state(dev);
}

} // extern "C"
