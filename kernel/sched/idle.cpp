// The idle loop.
//
// Without a scheduler nothing can become runnable: a processor that enters
// the idle loop stays in it. Pausing keeps a spinning virtual processor
// cheap for its host.
#include <arch/processor.h>
#include <korvu/sched/idle.h>

extern "C" void cpu_startup_entry(enum cpuhp_state state)
{
	for (;;)
		cpu_relax();
}
