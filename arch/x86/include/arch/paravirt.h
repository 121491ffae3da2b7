/* Para-virtual operations: the spinlock choice. */
#pragma once

#include <korvu/types.h>

extern "C" {
void native_pv_lock_init(void);
}
