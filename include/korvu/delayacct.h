/* Delay accounting: how long and how often each task waited, by cause.
 * Waiting code brackets each wait with a start and an end; the brackets
 * cost a patched branch while accounting is off, and only tasks created
 * while it was on carry a record to add to. */
#pragma once

#include <korvu/jump_label.h>
#include <korvu/sched.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>

struct ctl_table;
struct taskstats;

struct task_delay_info {
	raw_spinlock_t lock;

	u64 blkio_start;
	u64 blkio_delay;
	u64 swapin_start;
	u64 swapin_delay;
	u32 blkio_count;
	u32 swapin_count;

	u64 freepages_start;
	u64 freepages_delay;
	u64 thrashing_start;
	u64 thrashing_delay;
	u64 compact_start;
	u64 compact_delay;
	u64 wpcopy_start;
	u64 wpcopy_delay;
	u64 irq_delay;

	u32 freepages_count;
	u32 thrashing_count;
	u32 compact_count;
	u32 wpcopy_count;
	u32 irq_count;
};

extern "C" {

extern int delayacct_on;
DECLARE_STATIC_KEY_FALSE(delayacct_key);

void delayacct_init(void);
void __delayacct_tsk_init(struct task_struct *tsk);
void __delayacct_tsk_free(struct task_struct *tsk);
void __delayacct_blkio_start(void);
void __delayacct_blkio_end(struct task_struct *p);
u64 __delayacct_blkio_ticks(struct task_struct *tsk);
void __delayacct_swapin_start(void);
void __delayacct_swapin_end(void);
void __delayacct_freepages_start(void);
void __delayacct_freepages_end(void);
void __delayacct_thrashing_start(bool *in_thrashing);
void __delayacct_thrashing_end(bool *in_thrashing);
void __delayacct_compact_start(void);
void __delayacct_compact_end(void);
void __delayacct_wpcopy_start(void);
void __delayacct_wpcopy_end(void);
void __delayacct_irq(struct task_struct *task, u32 delta);
/* Adds the task's run-time figures and, when it has a record, its delays
 * to d; returns 0. */
int delayacct_add_tsk(struct taskstats *d, struct task_struct *tsk);
int sysctl_delayacct(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

} // extern "C"

static inline bool delayacct_active(const struct task_struct *p)
{
	return static_branch_unlikely(&delayacct_key) && p->delays;
}

/* A child never shares its parent's record. */
static inline void delayacct_tsk_init(struct task_struct *tsk)
{
	tsk->delays = nullptr;
	if (delayacct_on)
		__delayacct_tsk_init(tsk);
}

static inline void delayacct_tsk_free(struct task_struct *tsk)
{
	if (tsk->delays)
		__delayacct_tsk_free(tsk);
}

static inline void delayacct_blkio_start(void)
{
	if (delayacct_active(current))
		__delayacct_blkio_start();
}

/* Runs in the waker's context, for the woken task. */
static inline void delayacct_blkio_end(struct task_struct *p)
{
	if (delayacct_active(p))
		__delayacct_blkio_end(p);
}

/* Records stay readable after accounting is switched off. */
static inline u64 delayacct_blkio_ticks(struct task_struct *tsk)
{
	return tsk->delays ? __delayacct_blkio_ticks(tsk) : 0;
}

#define DELAYACCT_BRACKET(kind)                                                                    \
	static inline void delayacct_##kind##_start(void)                                          \
	{                                                                                          \
		if (delayacct_active(current))                                                     \
			__delayacct_##kind##_start();                                              \
	}                                                                                          \
	static inline void delayacct_##kind##_end(void)                                            \
	{                                                                                          \
		if (delayacct_active(current))                                                     \
			__delayacct_##kind##_end();                                                \
	}
DELAYACCT_BRACKET(swapin)
DELAYACCT_BRACKET(freepages)
DELAYACCT_BRACKET(compact)
DELAYACCT_BRACKET(wpcopy)
#undef DELAYACCT_BRACKET

/* A wait not measured says it is nested, so that its end does nothing;
 * the end runs even if accounting was switched off meanwhile, so the
 * task's bit is never left set. */
static inline void delayacct_thrashing_start(bool *in_thrashing)
{
	*in_thrashing = true;
	if (delayacct_active(current))
		__delayacct_thrashing_start(in_thrashing);
}

static inline void delayacct_thrashing_end(bool *in_thrashing)
{
	if (!*in_thrashing && current->delays)
		__delayacct_thrashing_end(in_thrashing);
}
