/* What the MSI files of the PCI core share: the capability programming
 * (msi.cpp), the interrupt domains (irqdomain.cpp) and the driver
 * interface (api.cpp). */
#pragma once

#include <korvu/io.h>
#include <korvu/msi.h>

#include "../pci.h"

/* Whether a feature query accepts an architecture fall-back. */
enum support_mode {
	ALLOW_LEGACY = 0,
	DENY_LEGACY = 1,
};

extern "C" {

/* irqdomain.cpp */
bool pci_msi_domain_supports(struct pci_dev *dev, unsigned int feature_mask, enum support_mode mode);
/* Descriptor lock held. */
int pci_msi_setup_msi_irqs(struct pci_dev *dev, int nvec, int type);
void pci_msi_teardown_msi_irqs(struct pci_dev *dev);

/* msi.cpp */
int __pci_enable_msi_range(struct pci_dev *dev, int minvec, int maxvec, struct irq_affinity *affd);
int __pci_enable_msix_range(struct pci_dev *dev, struct msix_entry *entries, int minvec, int maxvec,
			    struct irq_affinity *affd, int flags);
void pci_msi_update_mask(struct msi_desc *desc, u32 clear, u32 set);
void msix_prepare_msi_desc(struct pci_dev *dev, struct msi_desc *desc);
/* Sets the mask bit of the first tsize entries of a mapped MSI-X table. */
void msix_mask_all(void __iomem *base, unsigned int tsize);
/* Descriptor lock held. */
void pci_msi_shutdown(struct pci_dev *dev);
void pci_msix_shutdown(struct pci_dev *dev);
void pci_free_msi_irqs(struct pci_dev *dev);
void __pci_restore_msi_state(struct pci_dev *dev);
void __pci_restore_msix_state(struct pci_dev *dev);

} // extern "C"

static inline void pci_msi_mask(struct msi_desc *desc, u32 mask) { pci_msi_update_mask(desc, 0, mask); }
static inline void pci_msi_unmask(struct msi_desc *desc, u32 mask) { pci_msi_update_mask(desc, mask, 0); }

static inline void __iomem *pci_msix_desc_addr(struct msi_desc *desc)
{
	return (char __iomem *)desc->pci.mask_base + desc->msi_index * PCI_MSIX_ENTRY_SIZE;
}

/* Each descriptor owns its entry and its shadow, so no lock is needed. */
static inline void pci_msix_write_vector_ctrl(struct msi_desc *desc, u32 ctrl)
{
	if (desc->pci.msi_attrib.can_mask)
		writel(ctrl, (char __iomem *)pci_msix_desc_addr(desc) + PCI_MSIX_ENTRY_VECTOR_CTRL);
}

static inline void pci_msix_mask(struct msi_desc *desc)
{
	desc->pci.msix_ctrl |= PCI_MSIX_ENTRY_CTRL_MASKBIT;
	pci_msix_write_vector_ctrl(desc, desc->pci.msix_ctrl);
	/* Flush the write: the vector is masked when this returns. */
	readl(desc->pci.mask_base);
}

static inline void pci_msix_unmask(struct msi_desc *desc)
{
	desc->pci.msix_ctrl &= ~PCI_MSIX_ENTRY_CTRL_MASKBIT;
	pci_msix_write_vector_ctrl(desc, desc->pci.msix_ctrl);
}

/* The mask of every vector an MSI function supports. */
static inline u32 msi_multi_mask(struct msi_desc *desc)
{
	if (desc->pci.msi_attrib.multi_cap >= 5)
		return 0xffffffff;
	return (1u << (1u << desc->pci.msi_attrib.multi_cap)) - 1;
}
