// In-kernel tests of the local APIC and the interrupt controllers behind it:
// the legacy timer ticks through whatever routing start-up chose, a fixed
// self-IPI travels the vector domain to its line's handler and is
// acknowledged, an NMI self-IPI reaches the NMI handlers, and the APIC's
// spurious vector is counted without an end of interrupt.
#include <arch/acpi.h>
#include <arch/apic.h>
#include <arch/hardirq.h>
#include <arch/hw_irq.h>
#include <arch/io_apic.h>
#include <arch/nmi.h>
#include <arch/cpufeature.h>
#include <arch/special_insns.h>
#include <arch/tsc.h>
#include <korvu/clockchips.h>
#include <korvu/delay.h>
#include <korvu/hardirq.h>
#include <korvu/hrtimer.h>
#include <korvu/interrupt.h>
#include <korvu/irqdesc.h>
#include <korvu/irqdomain.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/numa.h>
#include <korvu/percpu.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/tick.h>
#include <korvu/timekeeping.h>
#include <korvu/timer.h>

#include "self_ipi.h"

/* Timer interrupts on this CPU: the legacy timer's line and the local
 * APIC timer's vector. */
static unsigned int timer_interrupts(void)
{
	return kstat_irqs_cpu(0, smp_processor_id()) + this_cpu_read(irq_stat.apic_timer_irqs);
}

/* The tick reaches the processor whichever way it is routed ("noapic",
 * "nolapic", the I/O APIC), from the legacy timer or, once start-up gave
 * the CPU its own, the local APIC timer: halting until the next interrupt
 * sees jiffies move, and the timer interrupts are counted. */
KTEST(apic, legacy_timer_moves_jiffies)
{
	u64 start;
	unsigned int ticks;

	KTEST_ASSERT(t, !irqs_disabled());
	/* Both read between the same two ticks. */
	local_irq_disable();
	start = get_jiffies_64();
	ticks = timer_interrupts();
	local_irq_enable();
	/* A late one-shot tick may move jiffies by two: wait for both. */
	for (int i = 0; i < 1000 && (get_jiffies_64() - start < 3 || timer_interrupts() - ticks < 3); i++) {
		local_irq_disable();
		native_safe_halt();
	}
	KTEST_EXPECT_GE(t, get_jiffies_64() - start, 3ULL);
	KTEST_EXPECT_GE(t, timer_interrupts() - ticks, 3u);
}

/* With a local APIC in a mode that routes interrupts through it, start-up
 * measured its timer and made it this CPU's tick device; the PIT stands
 * by as broadcast device. Without one, the legacy timer ticks. */
KTEST(apic, local_timer_is_the_tick_device)
{
	struct clock_event_device *dev = tick_get_device(smp_processor_id())->evtdev;

	KTEST_ASSERT(t, dev != nullptr);
	if (!apic_accessible() || apic_intr_mode == APIC_PIC || apic_intr_mode == APIC_VIRTUAL_WIRE_NO_CONFIG) {
		KTEST_EXPECT(t, !strncmp(dev->name, "pit", 3) || !strncmp(dev->name, "hpet", 4));
		KTEST_SKIP(t, "no local APIC timer");
	}
	KTEST_EXPECT(t, !strcmp(dev->name, boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER) ? "lapic-deadline" : "lapic"));
	KTEST_EXPECT(t, !(dev->features & CLOCK_EVT_FEAT_DUMMY));
	KTEST_EXPECT(t, dev == this_cpu_ptr(&lapic_events));
	if (!boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER)) {
		/* The emulated bus runs at 1 GHz: 4,000,000 input clocks per
		 * tick, within the few percent a loaded host may add. */
		KTEST_EXPECT_GE(t, lapic_timer_period, 3600000u);
		KTEST_EXPECT_LE(t, lapic_timer_period, 4400000u);
	}
}

namespace {

struct oneshot_probe {
	struct hrtimer timer;
	ktime_t expires;
	ktime_t fired;
};

enum hrtimer_restart oneshot_probe_fn(struct hrtimer *timer)
{
	struct oneshot_probe *p = container_of(timer, struct oneshot_probe, timer);

	WRITE_ONCE(p->fired, ktime_get());
	return HRTIMER_NORESTART;
}

} // namespace

/* In one-shot mode the local timer is programmed for each event: a timer
 * 1.5 ms out fires between ticks, never early, on a local timer
 * interrupt. */
KTEST(apic, local_timer_delivers_one_shot_events)
{
	struct tick_device *td = tick_get_device(smp_processor_id());
	struct oneshot_probe p = {};
	unsigned int loc;

	if (!td->evtdev || strncmp(td->evtdev->name, "lapic", 5))
		KTEST_SKIP(t, "the local APIC timer is not the tick device");
	/* One-shot operation starts once the clock source allows it. */
	for (int waited = 0; waited < 3000 && td->mode != TICKDEV_MODE_ONESHOT; waited += 20)
		msleep(20);
	if (td->mode != TICKDEV_MODE_ONESHOT)
		KTEST_SKIP(t, "the tick stayed periodic");
	if (hrtimer_resolution != 1)
		KTEST_SKIP(t, "no high-resolution timers");

	for (int round = 0; round < 3; round++) {
		hrtimer_init(&p.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
		p.timer.function = oneshot_probe_fn;
		p.fired = 0;
		local_irq_disable();
		loc = this_cpu_read(irq_stat.apic_timer_irqs);
		p.expires = ktime_get() + 1500 * NSEC_PER_USEC;
		hrtimer_start(&p.timer, p.expires, HRTIMER_MODE_ABS_HARD);
		local_irq_enable();
		for (int i = 0; i < 1000 && !READ_ONCE(p.fired); i++) {
			local_irq_disable();
			if (!READ_ONCE(p.fired))
				native_safe_halt();
			else
				local_irq_enable();
		}
		KTEST_EXPECT(t, READ_ONCE(p.fired) != 0);
		KTEST_EXPECT_GE(t, p.fired, p.expires);
		KTEST_EXPECT_GE(t, this_cpu_read(irq_stat.apic_timer_irqs) - loc, 1u);
		hrtimer_cancel(&p.timer);
	}
}

/* A fixed self-IPI arrives on the vector the vector domain gave the line,
 * runs its handler once with the hard-interrupt count raised, and is
 * acknowledged: a second one arrives as well. */
KTEST(apic, fixed_self_ipi_reaches_its_line)
{
	struct self_ipi_line line;

	if (!apic_accessible())
		KTEST_SKIP(t, "no local APIC");
	KTEST_ASSERT_EQ(t, self_ipi_line_init(&line), 0);
	KTEST_EXPECT_GE(t, line.vector, (unsigned int)FIRST_EXTERNAL_VECTOR);
	KTEST_EXPECT_LT(t, line.vector, (unsigned int)FIRST_SYSTEM_VECTOR);
	KTEST_EXPECT(t, this_cpu_read(vector_irq[line.vector]) == irq_to_desc(line.irq));
	for (unsigned long n = 1; n <= 2; n++) {
		self_ipi_send(&line);
		KTEST_EXPECT_EQ(t, line.handled, n);
	}
	KTEST_EXPECT(t, line.in_hardirq);
	KTEST_EXPECT_EQ(t, kstat_irqs_cpu(line.irq, smp_processor_id()), 2u);
	self_ipi_line_destroy(&line);
}

namespace {

struct nmi_seen {
	int calls;
	bool in_nmi;
};
nmi_seen nmi_rec;

int nmi_recorder(unsigned int type, struct pt_regs *regs)
{
	nmi_rec.calls++;
	nmi_rec.in_nmi = in_nmi();
	return NMI_HANDLED;
}

} // namespace

/* An NMI sent to this processor runs the local NMI handlers in NMI
 * context and is counted; the handler that claims it keeps it from the
 * unknown-NMI report. */
KTEST(apic, nmi_self_ipi_runs_the_local_handlers)
{
	unsigned int count = this_cpu_read(irq_stat.__nmi_count);

	if (!apic_accessible())
		KTEST_SKIP(t, "no local APIC");
	nmi_rec = {};
	KTEST_ASSERT_EQ(t, register_nmi_handler(NMI_LOCAL, nmi_recorder, 0, "ktest_apic"), 0);
	__apic_send_IPI_self(NMI_VECTOR);
	/* Delivery is asynchronous to the sending write. */
	for (int i = 0; i < 100000 && !READ_ONCE(nmi_rec.calls); i++)
		cpu_relax();
	unregister_nmi_handler(NMI_LOCAL, "ktest_apic");
	KTEST_EXPECT_EQ(t, nmi_rec.calls, 1);
	KTEST_EXPECT(t, nmi_rec.in_nmi);
	KTEST_EXPECT_EQ(t, this_cpu_read(irq_stat.__nmi_count) - count, 1u);
	KTEST_EXPECT(t, !in_nmi());
}

/* The APIC's own spurious vector is counted and never acknowledged;
 * INT 0xff enters through its gate as the APIC would deliver it. */
KTEST(apic, spurious_vector_is_counted)
{
	unsigned int count = this_cpu_read(irq_stat.irq_spurious_count);

	if (!apic_accessible())
		KTEST_SKIP(t, "no local APIC");
	asm volatile("int $0xff" ::: "memory");
	KTEST_EXPECT_EQ(t, this_cpu_read(irq_stat.irq_spurious_count) - count, 1u);
	KTEST_EXPECT_EQ(t, preempt_count(), 0);
}

/* ---- the start-up timer check on a processor that stops running ---- */

static enum hrtimer_restart stall_for_a_while(struct hrtimer *)
{
	/* Interrupts stay off for 40 ticks, as if the host had stopped the
	 * guest. */
	mdelay(160);
	return HRTIMER_NORESTART;
}

/* Whether the timer interrupt is pending, not yet taken. */
static bool timer_vector_pending(void)
{
	return apic_read(APIC_IRR + (LOCAL_TIMER_VECTOR / 32) * 0x10) & (1u << (LOCAL_TIMER_VECTOR % 32));
}

/* Stands in for the tick's reprogramming while the window measures the
 * timer's count: a new count would spoil the measurement. */
static int keep_the_count(unsigned long, struct clock_event_device *) { return 0; }

/* A stop of the processor right as calibration starts (here the stall,
 * pending before the window opens) must not squeeze the window into a
 * few samples taken back to back: the period measured then is far off
 * the emulated 1 GHz bus. */
KTEST(apic, calibration_survives_a_stalled_processor)
{
	struct clock_event_device *evt = this_cpu_ptr(&lapic_events);
	struct clock_event_device *dev = tick_get_device(smp_processor_id())->evtdev;
	struct lapic_cal_window w;
	struct hrtimer stall;
	unsigned long flags;
	long long deltatsc;
	long delta;

	if (!apic_accessible() || dev != evt || boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER) || !pmtmr_ioport ||
	    !tsc_khz)
		KTEST_SKIP(t, "no calibrated local APIC timer");
	hrtimer_init(&stall, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	stall.function = stall_for_a_while;
	local_irq_save(flags);
	hrtimer_start(&stall, 0, HRTIMER_MODE_REL_HARD);
	/* The local timer raises it; wait until it is pending. */
	for (int i = 0; i < 10000 && !timer_vector_pending(); i++)
		udelay(100);
	KTEST_EXPECT(t, timer_vector_pending());
	int (*set_next_event)(unsigned long, struct clock_event_device *) = evt->set_next_event;
	evt->set_next_event = keep_the_count;
	lapic_cal_sample(&w);
	evt->set_next_event = set_next_event;
	/* Give the tick its device back: it reprograms itself at the next
	 * interrupt. */
	if (clockevent_state_periodic(evt)) {
		evt->set_state_periodic(evt);
	} else {
		evt->set_state_oneshot(evt);
		evt->set_next_event(1000, evt);
	}
	local_irq_restore(flags);
	hrtimer_cancel(&stall);

	delta = w.delta;
	deltatsc = w.deltatsc;
	calibrate_by_pmtimer(w.deltapm, &delta, &deltatsc);
	KTEST_EXPECT_GE(t, lapic_period_from_delta(delta), 3600000u);
	KTEST_EXPECT_LE(t, lapic_period_from_delta(delta), 4400000u);
	/* The window is at least its ticks long, stop included. */
	KTEST_EXPECT_GE(t, (unsigned long long)w.deltatsc, (unsigned long long)tsc_khz * 100);
}

KTEST(apic, timer_check_survives_a_stalled_processor)
{
	struct hrtimer stall;
	int saved = no_timer_check, works;
	unsigned long flags;

	hrtimer_init(&stall, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	stall.function = stall_for_a_while;
	no_timer_check = 0;
	local_irq_save(flags);
	/* The stall comes a tick into the check's wait. */
	hrtimer_start(&stall, ms_to_ktime(4), HRTIMER_MODE_REL_HARD);
	works = timer_irq_works();
	local_irq_restore(flags);
	hrtimer_cancel(&stall);
	no_timer_check = saved;
	KTEST_EXPECT_EQ(t, works, 1);
}
