/* The idle-state framework, as processor shutdown asks of it. */
#pragma once

#include <korvu/types.h>

extern "C" {
int cpuidle_play_dead(void);
}

/* The idle state the current processor is entering, for the scheduler. */
extern "C" {
void sched_idle_set_state(void *idle_state);
}
