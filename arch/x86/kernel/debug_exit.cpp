// Stopping the machine at the end of a run.
#include <arch/io.h>
#include <arch/processor.h>
#include <korvu/debug_exit.h>

extern "C" {

void cpu_halt_forever(void)
{
	for (;;) {
		native_irq_disable();
		native_halt();
	}
}

void debug_exit(int code)
{
	outb((u8)code, DEBUG_EXIT_PORT);
	cpu_halt_forever();
}

} // extern "C"
