/* Microcode loading on each processor. */
#pragma once

#include <korvu/types.h>

extern "C" {
void load_ucode_ap(void);
}
