/* The architecture's time start-up. */
#pragma once

extern "C" {
extern void (*late_time_init)(void);

void time_init(void);
void x86_late_time_init(void);
void hpet_time_init(void);
}
