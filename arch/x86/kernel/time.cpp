// The architecture's time start-up and the legacy timer interrupt.
//
// time_init only defers the work to x86_late_time_init, which start-up runs
// once interrupts are on: it chooses the interrupt delivery mode, starts
// the legacy timer (the HPET, else the PIT) as the global clock-event
// device on IRQ 0, sets the interrupt controllers up (the I/O APIC path
// proves that the timer ticks) and initialises the TSC.
#include <arch/cpu.h>
#include <arch/cpufeature.h>
#include <arch/i8253.h>
#include <arch/irq.h>
#include <arch/ptrace.h>
#include <arch/time.h>
#include <arch/tsc.h>
#include <arch/x86_init.h>
#include <korvu/clockchips.h>
#include <korvu/clocksource.h>
#include <korvu/compiler.h>
#include <korvu/hpet.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/printk.h>

static irqreturn_t timer_interrupt(int irq, void *dev_id)
{
	global_clock_event->event_handler(global_clock_event);
	return IRQ_HANDLED;
}

static void __init setup_default_timer_irq(void)
{
	unsigned long flags = IRQ_REQ_TIMER_SET | IRQ_REQ_NOBALANCING | IRQ_REQ_IRQPOLL | IRQ_REQ_COND_ONESHOT;

	if (request_irq(0, timer_interrupt, flags, "timer", nullptr))
		pr_info("Failed to register legacy timer interrupt\n");
}

extern "C" {

unsigned long profile_pc(struct pt_regs *regs) { return instruction_pointer(regs); }

void __init hpet_time_init(void)
{
	if (!hpet_enable()) {
		if (!pit_timer_init())
			return;
	}
	setup_default_timer_irq();
}

void __init x86_late_time_init(void)
{
	x86_init.irqs.intr_mode_select();
	x86_init.timers.timer_init();
	x86_init.irqs.intr_mode_init();
	tsc_init();
	if (boot_cpu_has(X86_FEATURE_WAITPKG))
		use_tpause_delay();
}

void __init time_init(void) { late_time_init = x86_late_time_init; }

/* User-space clock reads compute with the full 64 bits; a narrower counter
 * would wrap unnoticed there. */
void clocksource_arch_init(struct clocksource *cs)
{
	if (cs->vdso_clock_mode == VDSO_CLOCKMODE_NONE)
		return;
	if (cs->mask != CLOCKSOURCE_MASK(64)) {
		pr_warn("clocksource %s registered with invalid mask %016llx for VDSO. Disabling VDSO support.\n",
			cs->name, (unsigned long long)cs->mask);
		cs->vdso_clock_mode = VDSO_CLOCKMODE_NONE;
	}
}

} // extern "C"
