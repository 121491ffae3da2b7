/* Busy-wait delays, and the delay-loop calibration they rest on. */
#pragma once

#include <korvu/types.h>

/* The tick rate. */
#define HZ 250

extern "C" {
/* Delay-loop iterations per tick, as the last calibration found them. */
extern unsigned long loops_per_jiffy;
extern unsigned long preset_lpj;
extern unsigned long lpj_fine;

void __delay(unsigned long loops);
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);
int read_current_timer(unsigned long *timer_val);

void calibrate_delay(void);
void calibration_delay_done(void);
unsigned long calibrate_delay_is_known(void);
}

#define udelay(n) __udelay(n)
#define ndelay(n) __ndelay(n)

static inline void mdelay(unsigned long ms)
{
	while (ms--)
		__udelay(1000);
}
