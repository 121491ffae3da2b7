// The 8253/8254 timer's channel 0 as a clock-event device: periodic at HZ
// in rate-generator mode, or one-shot in software-triggered strobe mode.
#include <arch/i8253.h>
#include <arch/io.h>
#include <korvu/clockchips.h>
#include <korvu/cpumask.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>
#include <korvu/tick.h>

/* Channel 0, low byte then high byte, binary: mode 2 (rate generator),
 * mode 4 (software-triggered strobe) and mode 0 (stops counting out). */
#define PIT_MODE_PERIODIC 0x34
#define PIT_MODE_ONESHOT 0x38
#define PIT_MODE_STOP 0x30

/* The count that divides the input clock down to HZ, rounded. */
#define PIT_LATCH ((PIT_TICK_RATE + HZ / 2) / HZ)

/* What a one-shot count may be: short ones are lost in the write itself,
 * and the counter is 16 bits wide. */
#define PIT_MIN_DELTA 0xF
#define PIT_MAX_DELTA 0x7FFF

extern "C" {
/* Serialises every access to channel 0 and the mode port among all PIT
 * users. */
DEFINE_RAW_SPINLOCK(i8253_lock);
}

namespace {

/* The PIT needs a pause after each access; a write to the unused
 * diagnostic port takes about a microsecond. */
void pit_outb(u8 value, u16 port)
{
	outb(value, port);
	outb(0, 0x80);
}

int pit_set_periodic(struct clock_event_device *evt)
{
	Guard<raw_spinlock_t, IrqSave> guard(&i8253_lock);

	pit_outb(PIT_MODE_PERIODIC, PIT_MODE);
	pit_outb(PIT_LATCH & 0xff, PIT_CH0);
	pit_outb(PIT_LATCH >> 8, PIT_CH0);
	return 0;
}

int pit_set_oneshot(struct clock_event_device *evt)
{
	Guard<raw_spinlock_t, IrqSave> guard(&i8253_lock);

	pit_outb(PIT_MODE_ONESHOT, PIT_MODE);
	return 0;
}

int pit_next_event(unsigned long delta, struct clock_event_device *evt)
{
	Guard<raw_spinlock_t, IrqSave> guard(&i8253_lock);

	pit_outb(delta & 0xff, PIT_CH0);
	pit_outb((delta >> 8) & 0xff, PIT_CH0);
	return 0;
}

void pit_stop_locked(void)
{
	pit_outb(PIT_MODE_STOP, PIT_MODE);
	pit_outb(0, PIT_CH0);
	pit_outb(0, PIT_CH0);
	/* Some chips only stop after the mode is written again. */
	pit_outb(PIT_MODE_STOP, PIT_MODE);
}

int pit_shutdown(struct clock_event_device *evt)
{
	/* A PIT nobody started is left alone. */
	if (!clockevent_state_oneshot(evt) && !clockevent_state_periodic(evt))
		return 0;

	Guard<raw_spinlock_t, IrqSave> guard(&i8253_lock);
	pit_stop_locked();
	return 0;
}

} // namespace

extern "C" {

struct clock_event_device i8253_clockevent = {
	.set_next_event = pit_next_event,
	.features = CLOCK_EVT_FEAT_PERIODIC,
	.set_state_periodic = pit_set_periodic,
	.set_state_shutdown = pit_shutdown,
	.name = "pit",
	.rating = 0,
	.irq = 0,
	.bound_on = -1,
};

void __init clockevent_i8253_disable(void)
{
	Guard<raw_spinlock_t, IrqSave> guard(&i8253_lock);

	pit_stop_locked();
}

void __init clockevent_i8253_init(bool oneshot)
{
	if (oneshot) {
		i8253_clockevent.features |= CLOCK_EVT_FEAT_ONESHOT;
		i8253_clockevent.set_state_oneshot = pit_set_oneshot;
	}
	/* The PIT interrupts the boot CPU only. */
	i8253_clockevent.cpumask = cpumask_of(smp_processor_id());
	clockevents_config_and_register(&i8253_clockevent, PIT_TICK_RATE, PIT_MIN_DELTA, PIT_MAX_DELTA);
}

} // extern "C"
