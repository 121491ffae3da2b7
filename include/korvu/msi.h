/* MSI descriptors and messages.
 *
 * Provisional: the descriptor record and the MSI domains arrive with MSI
 * support; until then the record holds only the field the interrupt core
 * writes, the first interrupt number of its range. The message is the
 * three words a device writes; the architecture gives them their layout. */
#pragma once

#include <korvu/types.h>

struct msi_desc {
	unsigned int irq;
};

struct msi_msg {
	u32 address_lo;
	u32 address_hi;
	u32 data;
};
