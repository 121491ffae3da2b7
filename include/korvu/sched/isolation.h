/* Which CPUs may do each kind of kernel housekeeping: "isolcpus=" and
 * "nohz_full=" keep the kinds they name off the isolated CPUs. Set during
 * start-up, read-only afterwards. */
#pragma once

#include <korvu/cpumask.h>
#include <korvu/jump_label.h>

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

#define HK_FLAG_TIMER (1U << HK_TYPE_TIMER)
#define HK_FLAG_RCU (1U << HK_TYPE_RCU)
#define HK_FLAG_MISC (1U << HK_TYPE_MISC)
#define HK_FLAG_SCHED (1U << HK_TYPE_SCHED)
#define HK_FLAG_TICK (1U << HK_TYPE_TICK)
#define HK_FLAG_DOMAIN (1U << HK_TYPE_DOMAIN)
#define HK_FLAG_WQ (1U << HK_TYPE_WQ)
#define HK_FLAG_MANAGED_IRQ (1U << HK_TYPE_MANAGED_IRQ)
#define HK_FLAG_KTHREAD (1U << HK_TYPE_KTHREAD)

struct task_struct;

extern "C" {
/* On once any kind is restricted. */
extern struct static_key_false housekeeping_overridden;

const struct cpumask *housekeeping_cpumask(enum hk_type type);
bool housekeeping_enabled(enum hk_type type);
bool housekeeping_test_cpu(int cpu, enum hk_type type);
int housekeeping_any_cpu(enum hk_type type);
void housekeeping_affine(struct task_struct *t, enum hk_type type);
void housekeeping_init(void);
/* The option handlers: 1 when accepted, 0 when rejected. */
int housekeeping_nohz_full_setup(char *str);
int housekeeping_isolcpus_setup(char *str);
/* Whether housekeeping_init has run. */
extern bool housekeeping_initialized;
}
