/* Host build: the processor operations shared code may use. */
#pragma once

#include <arch/cpuid.h>
#include <korvu/types.h>

static inline void cpu_relax(void) {}

extern "C" {
/* On the host, stopping the processor ends the test program. */
__noreturn void cpu_halt_forever(void);
}
