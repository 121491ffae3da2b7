/* Counting a task's reads and writes. Each task adds to its own counters
 * only, so no lock is taken; readers of another task's counters see them
 * torn at worst, which the /proc and taskstats readers accept. */
#pragma once

#include <korvu/sched.h>
#include <korvu/task_io_accounting.h>

static inline void add_rchar(struct task_struct *tsk, ssize_t amt) { tsk->ioac.rchar += amt; }
static inline void add_wchar(struct task_struct *tsk, ssize_t amt) { tsk->ioac.wchar += amt; }
static inline void inc_syscr(struct task_struct *tsk) { tsk->ioac.syscr++; }
static inline void inc_syscw(struct task_struct *tsk) { tsk->ioac.syscw++; }

static inline void task_io_accounting_init(struct task_io_accounting *ioac) { *ioac = {}; }

/* dst += src, field by field. */
static inline void task_io_accounting_add(struct task_io_accounting *dst, const struct task_io_accounting *src)
{
	dst->rchar += src->rchar;
	dst->wchar += src->wchar;
	dst->syscr += src->syscr;
	dst->syscw += src->syscw;
	dst->read_bytes += src->read_bytes;
	dst->write_bytes += src->write_bytes;
	dst->cancelled_write_bytes += src->cancelled_write_bytes;
}
