// The fixup rows of each pass, as the linker gathered them into the image.
#include "pci.h"

extern "C" {

void pci_fixup_section(enum pci_fixup_pass pass, const struct pci_fixup **start, const struct pci_fixup **end)
{
	static const struct pci_fixup *const bounds[][2] = {
		{ __start_pci_fixups_early, __end_pci_fixups_early },
		{ __start_pci_fixups_header, __end_pci_fixups_header },
		{ __start_pci_fixups_final, __end_pci_fixups_final },
		{ __start_pci_fixups_enable, __end_pci_fixups_enable },
		{ __start_pci_fixups_resume, __end_pci_fixups_resume },
		{ __start_pci_fixups_suspend, __end_pci_fixups_suspend },
		{ __start_pci_fixups_resume_early, __end_pci_fixups_resume_early },
		{ __start_pci_fixups_suspend_late, __end_pci_fixups_suspend_late },
	};

	*start = bounds[pass][0];
	*end = bounds[pass][1];
}

} // extern "C"
