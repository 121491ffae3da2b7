#include <arch/pci_x86.h>
// MMCONFIG enabling on AMD family 0x10.
//
// Provisional: PCI configuration through MMCONFIG is not used yet; the PCI
// code replaces this file.
extern "C" void fam10h_check_enable_mmcfg(void) {}
