/* Para-virtual operations: the spinlock choice. */
#pragma once

#include <korvu/types.h>

extern "C" {
void native_pv_lock_init(void);
/* Sets the feature bits that say which lock operations are not the
 * native ones, before alternatives are applied. */
void paravirt_set_cap(void);
}

/* Prints which hypervisor's operations the kernel runs on. */
extern "C" {
void default_banner(void);
}
