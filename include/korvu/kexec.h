/* Starting a loaded kernel image in place of this one. */
#pragma once

#include <korvu/types.h>

extern "C" {
int kernel_kexec(void);
}
