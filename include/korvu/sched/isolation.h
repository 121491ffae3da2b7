/* Which CPUs may do each kind of kernel housekeeping.
 *
 * Provisional: "isolcpus=" and "nohz_full=" are not parsed yet, so no kind
 * is ever restricted: every query answers for all possible CPUs, and
 * housekeeping_init only records that start-up reached it. The option
 * parsing and the per-kind masks replace this with CPU isolation. */
#pragma once

#include <korvu/cpumask.h>

enum hk_type {
	HK_TYPE_TIMER,
	HK_TYPE_RCU,
	HK_TYPE_MISC,
	HK_TYPE_SCHED,
	HK_TYPE_TICK,
	HK_TYPE_DOMAIN,
	HK_TYPE_WQ,
	HK_TYPE_MANAGED_IRQ,
	HK_TYPE_KTHREAD,
	HK_TYPE_MAX
};

extern "C" {
const struct cpumask *housekeeping_cpumask(enum hk_type type);
bool housekeeping_enabled(enum hk_type type);
void housekeeping_init(void);
/* Whether housekeeping_init has run. */
extern bool housekeeping_initialized;
}
