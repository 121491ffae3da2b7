/* x86 PCI set-up: the AMD family 10h MMCONFIG window. */
#pragma once

extern "C" {
void fam10h_check_enable_mmcfg(void);
}
