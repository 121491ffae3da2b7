/* Coarse timers on the timer wheel: one-shot timers whose expiry is a
 * jiffies value and whose callback runs in the TIMER soft interrupt of the
 * CPU that holds the timer. A timer fires late by at most its wheel level's
 * granularity, never early.
 *
 * The timer record belongs to its user, who embeds it; before the memory
 * goes away the timer must be neither pending nor running
 * (timer_delete_sync or timer_shutdown_sync). */
#pragma once

#include <korvu/compiler.h>
#include <korvu/jiffies.h>
#include <korvu/list.h>
#include <korvu/timer_types.h>
#include <korvu/types.h>


/* flags: the CPU whose base holds the timer, the kind bits and, while the
 * timer is pending, its bucket in the wheel. */
#define TIMER_CPUMASK 0x0003FFFF
#define TIMER_FLAG_CPU_MASK TIMER_CPUMASK
#define TIMER_FLAG_MIGRATING 0x00040000
#define TIMER_BASEMASK (TIMER_CPUMASK | TIMER_FLAG_MIGRATING)
#define TIMER_FLAG_DEFERRABLE 0x00080000
#define TIMER_FLAG_PINNED 0x00100000
#define TIMER_FLAG_IRQSAFE 0x00200000
#define TIMER_INIT_FLAGS (TIMER_FLAG_DEFERRABLE | TIMER_FLAG_PINNED | TIMER_FLAG_IRQSAFE)
#define TIMER_FLAG_INDEX_SHIFT 22
#define TIMER_ARRAYSHIFT TIMER_FLAG_INDEX_SHIFT
#define TIMER_ARRAYMASK 0xFFC00000

/* Short names of the kind bits, as callers pass them to timer_setup. */
#define TIMER_DEFERRABLE TIMER_FLAG_DEFERRABLE
#define TIMER_PINNED TIMER_FLAG_PINNED
#define TIMER_IRQSAFE TIMER_FLAG_IRQSAFE

struct lock_class_key;
struct timer_events;

#ifdef __KORVU_HOST__
/* The C library's <time.h> declares a timer_delete of another type: it is
 * read first, and the kernel's function takes another symbol on the host. */
#include <time.h>
#define timer_delete korvu_timer_delete
#endif

extern "C" {
void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags,
		    const char *name, struct lock_class_key *key);

/* 1 when the timer was pending before, else 0. */
int mod_timer(struct timer_list *timer, unsigned long expires);
int mod_timer_pending(struct timer_list *timer, unsigned long expires);
int timer_reduce(struct timer_list *timer, unsigned long expires);
void add_timer(struct timer_list *timer);
void add_timer_local(struct timer_list *timer);
void add_timer_global(struct timer_list *timer);
void add_timer_on(struct timer_list *timer, int cpu);

int timer_delete(struct timer_list *timer);
int timer_shutdown(struct timer_list *timer);
/* -1 while the callback runs (nothing changed), else as timer_delete. */
int try_to_del_timer_sync(struct timer_list *timer);
/* On return the callback is neither queued nor running. */
int timer_delete_sync(struct timer_list *timer);
int timer_shutdown_sync(struct timer_list *timer);

void timers_update_nohz(void);

/* The tick, the TIMER soft interrupt and the idle code. */
void update_process_times(int user_tick);
void run_local_timers(void);
u64 get_next_timer_interrupt(unsigned long basej, u64 basem);
u64 timer_base_try_to_set_idle(unsigned long basej, u64 basem, bool *idle);
void timer_clear_idle(void);
bool timer_base_is_idle(void);

/* For the timer migration hierarchy. */
void timer_expire_remote(unsigned int cpu);
void timer_lock_remote_bases(unsigned int cpu);
void timer_unlock_remote_bases(unsigned int cpu);
void fetch_next_timer_interrupt_remote(unsigned long basej, u64 basem, struct timer_events *tevt,
				       unsigned int cpu);

int timers_prepare_cpu(unsigned int cpu);
int timers_dead_cpu(unsigned int cpu);
void init_timers(void);

/* Rounding a time-out to a whole second, so that the periodic timers of a
 * CPU expire together; the __ forms name the CPU. */
unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

/* Sleeping on the wheel; the time-out family itself is in <korvu/sched.h>. */
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void usleep_range_state(unsigned long min, unsigned long max, unsigned int state);
}

static inline void timer_setup(struct timer_list *timer, void (*func)(struct timer_list *),
			       unsigned int flags)
{
	init_timer_key(timer, func, flags, nullptr, nullptr);
}

/* The on-stack form needs nothing more here. */
static inline void timer_setup_on_stack(struct timer_list *timer, void (*func)(struct timer_list *),
					unsigned int flags)
{
	timer_setup(timer, func, flags);
}

static inline void destroy_timer_on_stack(struct timer_list *timer) {}

static inline bool timer_pending(const struct timer_list *timer)
{
	return !hlist_unhashed_lockless(&timer->entry);
}

/* The record that embeds a timer, from the timer a callback is given. */
#define timer_container_of(var, callback_timer, timer_fieldname) \
	container_of(callback_timer, __typeof__(*var), timer_fieldname)
#define from_timer(var, callback_timer, timer_fieldname) \
	timer_container_of(var, callback_timer, timer_fieldname)

#define DEFINE_TIMER(_name, _function)                                 \
	struct timer_list _name = {                                    \
		.entry = { .next = nullptr, .pprev = nullptr },       \
		.expires = 0,                                          \
		.function = (_function),                               \
		.flags = 0,                                            \
	}

static inline void usleep_range(unsigned long min, unsigned long max)
{
	usleep_range_state(min, max, 0x0002 /* uninterruptible */);
}
