/* The system load average: the smoothed number of runnable and
 * uninterruptibly sleeping tasks over 1, 5 and 15 minutes. */
#pragma once

#include <korvu/jiffies.h>
#include <korvu/types.h>

/* Fixed point with 11 fraction bits. */
#define FSHIFT 11
#define FIXED_1 (1UL << FSHIFT)
/* One sample window: 5 s plus one tick. */
#define LOAD_FREQ (5 * HZ + 1)
/* 2048 / e^(5/60), 2048 / e^(5/300), 2048 / e^(5/900). */
#define EXP_1 1884
#define EXP_5 2014
#define EXP_15 2037

/* The integer and two-digit fraction of a fixed-point average. */
#define LOAD_INT(x) ((x) >> FSHIFT)
#define LOAD_FRAC(x) LOAD_INT(((x) & (FIXED_1 - 1)) * 100)

extern "C" {
/* Written only by the CPU that advances jiffies; read without locks. */
extern unsigned long avenrun[3];
/* jiffies at which the next sample window opens. */
extern unsigned long calc_load_update;

void get_avenrun(unsigned long *loads, unsigned long offset, int shift);
unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned int n);
/* From the jiffies update, on the CPU that does it. */
void calc_global_load(void);
/* This CPU stops or restarts its tick. */
void calc_load_nohz_start(void);
void calc_load_nohz_stop(void);
}
