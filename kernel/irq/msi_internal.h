/* What the MSI descriptor store shares with the allocation of MSI
 * interrupts (kernel/irq/msi.cpp, kernel/irq/msi_alloc.cpp). */
#pragma once

#include <korvu/msi.h>

extern "C" {
/* Whether a range names valid indices of an existing slot; warns once. */
bool msi_ctrl_valid(struct device *dev, struct msi_ctrl *ctrl);
/* Descriptor lock held. */
void msi_domain_free_descs(struct device *dev, struct msi_ctrl *ctrl);
bool msi_desc_match(struct msi_desc *desc, enum msi_desc_filter filter);
}
