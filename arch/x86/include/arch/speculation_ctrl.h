/* Speculation control shared by the threads of a core. */
#pragma once

#include <korvu/types.h>

extern "C" {
void speculative_store_bypass_ht_init(void);
}
