/* MSI descriptors.
 *
 * Provisional: the descriptor record, its message and the MSI domains
 * arrive with MSI support; until then the record holds only the field the
 * interrupt core writes, the first interrupt number of its range. */
#pragma once

struct msi_desc {
	unsigned int irq;
};
