/* Timer files: what time keeping tells them. */
#pragma once

extern "C" {
/* The real-time clock was set: timers armed to be cancelled hear of it. */
void timerfd_clock_was_set(void);
/* The system resumed: the same, from a work item. */
void timerfd_resume(void);
}
