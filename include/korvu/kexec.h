/* Loading and starting another kernel: what the rest of the kernel asks. */
#pragma once

#include <korvu/types.h>

extern "C" {
/* A reboot into a loaded kernel is under way. */
extern bool kexec_in_progress;
/* Starts the loaded kernel image in place of this one. */
int kernel_kexec(void);
}
