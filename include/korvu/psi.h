/* Pressure-stall information: the time tasks stall on memory. */
#pragma once

#include <korvu/types.h>

extern "C" {
void psi_memstall_enter(unsigned long *flags);
void psi_memstall_leave(unsigned long *flags);
}
