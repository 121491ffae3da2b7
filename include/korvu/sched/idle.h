/* The idle task of each processor. */
#pragma once

#include <korvu/compiler.h>

/* The processor hot-plug states the idle entry is told about. */
enum cpuhp_state {
	CPUHP_OFFLINE = 0,
	CPUHP_ONLINE = 236,
};

extern "C" {
/* Makes the calling context the processor's idle task; never returns. */
__noreturn void cpu_startup_entry(enum cpuhp_state state);
}
