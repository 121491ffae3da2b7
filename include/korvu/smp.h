/* The running processor's number and calls that run a function on other
 * processors. */
#pragma once

#include <arch/smp.h>
#include <korvu/compiler.h>
#include <korvu/preempt.h>
#include <korvu/smp_types.h>

#define smp_processor_id() raw_smp_processor_id()
/* The running processor, kept until put_cpu(): pre-emption is off. */
#define get_cpu()                          \
	({                                 \
		preempt_disable();         \
		smp_processor_id();        \
	})
#define put_cpu() preempt_enable()

struct cpumask;

typedef void (*smp_call_func_t)(void *info);
typedef bool (*smp_cond_func_t)(int cpu, void *info);

/* A request on a CPU's call queue. Owned by the sender while
 * CSD_FLAG_LOCK is set; the receiver hands it back by clearing the flags. */
struct __call_single_data {
	struct __call_single_node node;
	smp_call_func_t func;
	void *info;
};

/* Aligned to its size so that a record never straddles two cache lines. */
typedef struct __call_single_data call_single_data_t __aligned(sizeof(struct __call_single_data));

#define CSD_INIT(_func, _info) {.node = {.llist = {}, .u_flags = 0, .src = 0, .dst = 0}, .func = (_func), .info = (_info)}
#define INIT_CSD(_csd, _func, _info)                   \
	do {                                           \
		*(_csd) = (call_single_data_t)CSD_INIT((_func), (_info)); \
	} while (0)

/* Flags of smp_call_function_many_cond(). */
#define SCF_WAIT (1U << 0)     /* wait until every target has run the function */
#define SCF_RUN_LOCAL (1U << 1) /* run it here too if this CPU is in the mask */

extern "C" {
extern unsigned int setup_max_cpus;

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
int smp_call_function_single_async(int cpu, call_single_data_t *csd);
int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait);
void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
void smp_call_function(smp_call_func_t func, void *info, int wait);
void smp_call_function_many_cond(const struct cpumask *mask, smp_call_func_t func, void *info,
				 unsigned int scf_flags, smp_cond_func_t cond_func);
void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
			   const struct cpumask *mask);
void on_each_cpu(smp_call_func_t func, void *info, int wait);
void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);

/* Pushes node on cpu's call queue; interrupts cpu if the queue was empty. */
void __smp_call_single_queue(int cpu, struct llist_node *node);
void generic_smp_call_function_single_interrupt(void);
void flush_smp_call_function_queue(void);
void kick_all_cpus_sync(void);
void wake_up_all_idle_cpus(void);
int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys);

int smpcfd_prepare_cpu(unsigned int cpu);
int smpcfd_dead_cpu(unsigned int cpu);
int smpcfd_dying_cpu(unsigned int cpu);

void call_function_init(void);
void setup_nr_cpu_ids(void);
void smp_init(void);

/* Provided by the architecture: the two call-function interrupts. */
void arch_send_call_function_single_ipi(int cpu);
void arch_send_call_function_ipi_mask(const struct cpumask *mask);
/* The architecture's hooks of the start-up sequence. */
void arch_disable_smp_support(void);
void smp_cpus_done(unsigned int max_cpus);
/* The platform's preparation for bringing up the other CPUs, run once by
 * kernel_init. */
void smp_prepare_cpus(unsigned int max_cpus);
}
