/* The generic start of the kernel, entered once by the boot processor
 * from the architecture's start-up code. */
#pragma once

#include <korvu/compiler.h>

extern "C" {
__noreturn void start_kernel(void);
}
