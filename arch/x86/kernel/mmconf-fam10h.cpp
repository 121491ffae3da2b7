#include <arch/pci_x86.h>
// MMCONFIG enabling on AMD family 0x10.
//
// Until the family 10h ECAM set-up: a family 10h processor's MMCONFIG
// window is left as the firmware set it.
extern "C" void fam10h_check_enable_mmcfg(void) {}
