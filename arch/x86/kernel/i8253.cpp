// The 8253/8254 timer as the periodic tick: channel 0 in rate-generator
// mode at HZ, delivered as legacy interrupt 0.
//
// Provisional: until the time-keeping issue brings clock-event devices and
// the HPET, the PIT's channel 0 runs at HZ here and its interrupt only
// advances jiffies_64 (time.cpp). global_clock_event points at a stand-in
// record so that the I/O APIC timer check sees a tick source; the
// clock-event code replaces both.
#include <arch/i8253.h>
#include <arch/io.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/spinlock.h>

struct clock_event_device {
	const char *name;
};

static struct clock_event_device i8253_clockevent = {"pit"};

/* The count that divides the PIT's clock down to HZ. */
#define PIT_LATCH ((PIT_TICK_RATE + HZ / 2) / HZ)

extern "C" {

struct clock_event_device *global_clock_event;

/* Serialises programming the PIT's channels. */
static DEFINE_RAW_SPINLOCK(i8253_lock);

bool __init pit_timer_init(void)
{
	RawSpinLockIrqSave guard(&i8253_lock);

	/* Channel 0, low byte then high byte, mode 2 (rate generator), binary. */
	outb(0x34, PIT_MODE);
	outb(PIT_LATCH & 0xff, PIT_CH0);
	outb(PIT_LATCH >> 8, PIT_CH0);
	global_clock_event = &i8253_clockevent;
	return true;
}

} // extern "C"
