// The architecture's time start-up and the legacy timer interrupt.
//
// time_init only defers the work to x86_late_time_init, which start-up runs
// once interrupts are on: it chooses the interrupt delivery mode, starts
// the legacy timer, sets the interrupt controllers up (the I/O APIC path
// proves that the timer ticks) and calibrates the TSC.
//
// Provisional: until the time-keeping issue brings the HPET and the
// clock-event framework, hpet_time_init runs PIT channel 0 at HZ and the
// timer interrupt (IRQ 0) runs the periodic tick's work itself and serves
// the per-CPU vector cleanup that a kernel timer would run.
#include <arch/apic.h>
#include <arch/cpu.h>
#include <arch/cpufeature.h>
#include <arch/i8253.h>
#include <arch/irq.h>
#include <arch/ptrace.h>
#include <arch/time.h>
#include <arch/tsc.h>
#include <arch/x86_init.h>
#include <korvu/clocksource.h>
#include <korvu/compiler.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/jiffies.h>
#include <korvu/timekeeping.h>
#include <korvu/timer.h>
#include <korvu/printk.h>

extern "C" {

void vector_cleanup_tick(void);

} // extern "C"

/* The periodic tick until clock-event devices come: jiffies, the
 * timekeeper and its watchdog, then this CPU's timers. One tick source,
 * on one CPU, so it is the only writer of jiffies_64. */
static irqreturn_t timer_interrupt(int irq, void *dev_id)
{
	do_timer(1);
	update_wall_time();
	clocksource_watchdog_poll();
	update_process_times(user_mode(get_irq_regs()));
	vector_cleanup_tick();
	return IRQ_HANDLED;
}

static void __init setup_default_timer_irq(void)
{
	unsigned long flags = IRQ_REQ_TIMER_SET | IRQ_REQ_NOBALANCING | IRQ_REQ_IRQPOLL | IRQ_REQ_COND_ONESHOT;

	if (request_irq(0, timer_interrupt, flags, "timer", nullptr))
		pr_info("Failed to register legacy timer interrupt\n");
}

extern "C" {

void __init hpet_time_init(void)
{
	if (!pit_timer_init())
		return;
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

} // extern "C"
