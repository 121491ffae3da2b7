// The PIT as the boot tick device: used when nothing else can tick, else
// stopped so that it raises no interrupts nobody handles.
#include <arch/cpufeature.h>
#include <arch/i8253.h>
#include <korvu/compiler.h>
#include <korvu/init.h>

extern "C" {

struct clock_event_device *global_clock_event;

/* Provisional: until the local APIC timer is calibrated and registered,
 * every CPU needs the PIT's tick; its driver's answer replaces this one. */
__weak bool apic_needs_pit(void) { return true; }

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
