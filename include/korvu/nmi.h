/* Asking processors for their back-traces through non-maskable
 * interrupts. */
#pragma once

#include <korvu/types.h>

struct cpumask;
struct pt_regs;

extern "C" {
/* Asks every processor of mask but exclude_cpu (-1: none) for its
 * back-trace; raise sends the NMIs. Waits up to 10 s for the answers. */
void nmi_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu,
				   void (*raise)(struct cpumask *mask));
/* The answer, from a processor's NMI handler (regs null: its own stack);
 * false when the processor was not asked. */
bool nmi_cpu_backtrace(struct pt_regs *regs);
}

/* The soft- and hard-lockup detectors. */
struct ctl_table;

/* Bits of watchdog_enabled. */
#define WATCHDOG_HARDLOCKUP_ENABLED_BIT 0
#define WATCHDOG_SOFTLOCKUP_ENABLED_BIT 1
#define WATCHDOG_HARDLOCKUP_ENABLED (1UL << WATCHDOG_HARDLOCKUP_ENABLED_BIT)
#define WATCHDOG_SOFTLOCKUP_ENABLED (1UL << WATCHDOG_SOFTLOCKUP_ENABLED_BIT)

extern "C" {
/* Settings, written under the detectors' mutex. */
extern int watchdog_user_enabled;
extern int watchdog_softlockup_user_enabled;
extern int watchdog_hardlockup_user_enabled;
extern int watchdog_hardlockup_available;
extern unsigned long watchdog_enabled;
extern int watchdog_thresh;
extern int watchdog_thresh_next;
extern unsigned int softlockup_panic;
extern unsigned int hardlockup_panic;
extern int sysctl_softlockup_all_cpu_backtrace;
extern int sysctl_hardlockup_all_cpu_backtrace;
extern bool softlockup_initialized;
/* The detector timer's period in nanoseconds. */
extern u64 sample_period;

/* Code that keeps a CPU busy on purpose: the soft detector restarts its
 * period at the next timer run; the hard one skips its next check. Plain
 * per-CPU stores, safe from any context. */
void touch_softlockup_watchdog(void);
void touch_softlockup_watchdog_sched(void);
void touch_softlockup_watchdog_sync(void);
void touch_all_softlockup_watchdogs(void);
void arch_touch_nmi_watchdog(void);
void watchdog_hardlockup_touch_cpu(unsigned int cpu);

void lockup_detector_init(void);
void lockup_detector_retry_init(void);
int lockup_detector_online_cpu(unsigned int cpu);
int lockup_detector_offline_cpu(unsigned int cpu);
void lockup_detector_reconfigure(void);
void lockup_detector_soft_poweroff(void);
void hardlockup_detector_disable(void);

/* The hard check, from the CPU's NMI: reports when its timer count has
 * not moved since the last check. */
void watchdog_hardlockup_check(unsigned int cpu, struct pt_regs *regs);
/* The NMI rate filter: counters that tick fast send NMIs early. */
void watchdog_update_hrtimer_threshold(u64 period);

/* The hardware counter behind the hard detector. */
int watchdog_hardlockup_probe(void);
void watchdog_hardlockup_enable(unsigned int cpu);
void watchdog_hardlockup_disable(unsigned int cpu);
void watchdog_hardlockup_start(void);
void watchdog_hardlockup_stop(void);
void hardlockup_detector_perf_stop(void);
void hardlockup_detector_perf_restart(void);
bool arch_perf_nmi_is_available(void);
void hardlockup_config_perf_event(const char *str);

/* Boot parameters; each returns 1 (handled). */
int nowatchdog_setup(char *str);
int nosoftlockup_setup(char *str);
int hardlockup_panic_setup(char *str);
int softlockup_panic_setup(char *str);
int watchdog_thresh_setup(char *str);

/* The /proc/sys/kernel files. */
int proc_watchdog(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_nmi_watchdog(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_soft_watchdog(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_watchdog_thresh(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_watchdog_cpumask(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
}

static inline void touch_nmi_watchdog(void)
{
	arch_touch_nmi_watchdog();
	touch_softlockup_watchdog();
}
