/* Provisional: what the high-resolution timers call in code not in this
 * tree yet (the timer files). Declared under its own name with a weak
 * stand-in in hrtimer_provisional.cpp; the owner's header replaces this
 * one. */
#pragma once

extern "C" {
/* Wakes the timer files armed to be cancelled when the clock is set. */
void timerfd_clock_was_set(void);
}
