// The device-specific quirks that the generic PCI code consults.
//
// Until the quirk families: no device has an ACS quirk (the standard
// capability decides), and the IDT switch gets the plain presence read.
#include <korvu/errno.h>

#include "pci.h"

extern "C" {

bool pci_idt_bus_quirk(struct pci_bus *bus, int devfn, u32 *l, int timeout)
{
	return pci_bus_generic_read_dev_vendor_id(bus, devfn, l, timeout);
}

int pci_dev_specific_acs_enabled(struct pci_dev *dev, u16 acs_flags) { return -ENOTTY; }

int pci_dev_specific_enable_acs(struct pci_dev *dev) { return -ENOTTY; }

int pci_dev_specific_disable_acs_redir(struct pci_dev *dev) { return -ENOTTY; }

/* Until device-specific resets: no device has a reset of its own. */
int pci_dev_specific_reset(struct pci_dev *dev, bool probe) { return -ENOTTY; }

} // extern "C"
