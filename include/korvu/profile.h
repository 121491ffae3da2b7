/* The kernel text profiler: each timer tick that interrupts kernel code
 * counts one hit in the bucket of 2^prof_shift bytes of text holding the
 * interrupted instruction. Switched on once, by "profile=" or
 * /sys/kernel/profiling; /proc/profile reads and resets the counters. */
#pragma once
#include <korvu/types.h>

/* Values of prof_on: what is being profiled. */
#define CPU_PROFILING 1
#define SCHED_PROFILING 2
#define KVM_PROFILING 4

extern "C" {
extern int prof_on;

/* The "profile=" option: "schedule[,shift]", "kvm[,shift]" or a shift for
 * CPU profiling. Always 1. */
int profile_setup(char *str);
/* The counters for what profile_setup chose: 0, -EINVAL when the shift
 * leaves no bucket (profiling goes off), -ENOMEM. */
int profile_init(void);
/* Adds nr_hits to the bucket of ip while type is being profiled. */
void profile_hits(int type, void *ip, unsigned int nr_hits);
/* From the timer tick, with the interrupted context's registers. */
void profile_tick(int type);
/* /proc/profile, when profiling is on; always 0. */
int create_proc_profile(void);
/* A tick multiplier; no timer here can take one: -EINVAL. */
int setup_profiling_timer(unsigned int multiplier);
}

static inline void profile_hit(int type, void *ip) { profile_hits(type, ip, 1); }
