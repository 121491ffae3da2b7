/* Para-virtual operations: the spinlock choice. */
#pragma once

#include <korvu/types.h>

extern "C" {
void native_pv_lock_init(void);
}

/* Prints which hypervisor's operations the kernel runs on. */
extern "C" {
void default_banner(void);
}
