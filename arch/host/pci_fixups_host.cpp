// The fixup rows the PCI core runs on the host: none, unless a test
// installs a table for a pass (the image's rows are gathered by its
// linker script, which the host programs do not use).
#include <host/platform.h>

#include "../../drivers/pci/pci.h"

namespace {
const struct pci_fixup *host_fixups[8][2];
}

void host_set_pci_fixups(int pass, const struct pci_fixup *start, const struct pci_fixup *end)
{
	host_fixups[pass][0] = start;
	host_fixups[pass][1] = end;
}

extern "C" void pci_fixup_section(enum pci_fixup_pass pass, const struct pci_fixup **start,
				  const struct pci_fixup **end)
{
	*start = host_fixups[pass][0];
	*end = host_fixups[pass][1];
}
