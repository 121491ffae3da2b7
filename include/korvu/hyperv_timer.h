/* The Hyper-V clock: its reference TSC page, which the vDSO maps. */
#pragma once

#include <korvu/types.h>

extern "C" {
/* The frame of the Hyper-V reference TSC page, or 0 without one. */
unsigned long hv_get_tsc_pfn(void);
}
