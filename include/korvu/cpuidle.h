/* The idle-state framework, as processor shutdown asks of it. */
#pragma once

#include <korvu/types.h>

extern "C" {
int cpuidle_play_dead(void);
}
