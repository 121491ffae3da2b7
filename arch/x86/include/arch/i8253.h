/* The 8253/8254 programmable interval timer. */
#pragma once

#include <korvu/spinlock_types.h>
#include <korvu/types.h>

/* The PIT's input clock, in Hz. */
#define PIT_TICK_RATE 1193182UL

#define PIT_MODE 0x43
#define PIT_CH0 0x40
#define PIT_CH2 0x42

struct clock_event_device;

extern "C" {
/* The device the legacy timer interrupt serves; none until a timer is set
 * up. */
extern struct clock_event_device *global_clock_event;
extern struct clock_event_device i8253_clockevent;
/* Taken by every user of the PIT's ports. */
extern raw_spinlock_t i8253_lock;

bool pit_timer_init(void);
void clockevent_i8253_init(bool oneshot);
void clockevent_i8253_disable(void);
}
