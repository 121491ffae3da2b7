/* The idle task of each processor. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/cpuhotplug.h>

extern "C" {
/* Makes the calling context the processor's idle task; never returns. */
__noreturn void cpu_startup_entry(enum cpuhp_state state);
}
