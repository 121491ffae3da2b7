/* The hard detector's counter description and the pieces of its NMI path
 * that the tests drive. */
#pragma once

#include <korvu/types.h>

struct pt_regs;

#define WD_PERF_TYPE_HARDWARE 0
#define WD_PERF_TYPE_RAW 4
#define WD_PERF_COUNT_HW_CPU_CYCLES 0

/* The counter's attributes: type, event and cycles between NMIs. */
struct watchdog_counter_attr {
	u32 type;
	u64 config;
	u64 sample_period;
};

extern struct watchdog_counter_attr wd_hw_attr;
extern struct watchdog_counter_attr fallback_wd_hw_attr;

extern "C" {
/* The NMI rate filter: false for an NMI to ignore. */
bool watchdog_check_timestamp(void);
/* A counter overflow: the filter, then the hard check of this CPU. */
void watchdog_overflow_callback(struct pt_regs *regs);
}
