// The PIT as the boot tick device: used when nothing else can tick, else
// stopped so that it raises no interrupts nobody handles.
#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <arch/i8253.h>
#include <korvu/init.h>

extern "C" {

struct clock_event_device *global_clock_event;

bool __init pit_timer_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || apic_needs_pit()) {
		clockevent_i8253_init(true);
		global_clock_event = &i8253_clockevent;
		return true;
	}
	clockevent_i8253_disable();
	return false;
}

} // extern "C"
