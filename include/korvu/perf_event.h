/* Performance events, as far as hardware breakpoints need them: the
 * attribute record, the event and the calls that create, change and
 * report a per-task breakpoint, and the scheduler's switch hooks. */
#pragma once

#include <arch/hw_breakpoint.h>
#include <korvu/list.h>
#include <korvu/sched.h>
#include <korvu/types.h>

struct pt_regs;
struct perf_sample_data;
struct task_struct;

#define PERF_TYPE_BREAKPOINT 5
#define PERF_ATTR_SIZE_VER7 136

/* Generic breakpoint lengths and types. */
#define HW_BREAKPOINT_LEN_1 1
#define HW_BREAKPOINT_LEN_2 2
#define HW_BREAKPOINT_LEN_4 4
#define HW_BREAKPOINT_LEN_8 8
#define HW_BREAKPOINT_EMPTY 0
#define HW_BREAKPOINT_R 1
#define HW_BREAKPOINT_W 2
#define HW_BREAKPOINT_RW (HW_BREAKPOINT_R | HW_BREAKPOINT_W)
#define HW_BREAKPOINT_X 4
#define HW_BREAKPOINT_INVALID (HW_BREAKPOINT_RW | HW_BREAKPOINT_X)

struct perf_event_attr {
	u32 type;
	u32 size;
	u64 config;
	u64 sample_period;
	u64 sample_type;
	u64 read_format;
	u64 disabled : 1, inherit : 1, pinned : 1, exclusive : 1, exclude_user : 1, exclude_kernel : 1,
		__reserved_1 : 58;
	u32 wakeup_events;
	u32 bp_type;
	u64 bp_addr;
	u64 bp_len;
};

typedef void (*perf_overflow_handler_t)(struct perf_event *, struct perf_sample_data *, struct pt_regs *regs);

struct hw_perf_event {
	struct arch_hw_breakpoint info;
	struct task_struct *target;
};

struct perf_event {
	struct list_head event_entry; /* on the task's context */
	struct perf_event_attr attr;
	struct hw_perf_event hw;
	perf_overflow_handler_t overflow_handler;
	void *overflow_handler_context;
	int oncpu; /* the CPU whose debug register holds it, or -1 */
	void *security; /* the security modules' blob */
};

static inline struct arch_hw_breakpoint *counter_arch_bp(struct perf_event *bp) { return &bp->hw.info; }

static inline void hw_breakpoint_init(struct perf_event_attr *attr)
{
	*attr = {};
	attr->type = PERF_TYPE_BREAKPOINT;
	attr->size = PERF_ATTR_SIZE_VER7;
	attr->pinned = 1;
	attr->sample_period = 1;
}

static inline void ptrace_breakpoint_init(struct perf_event_attr *attr)
{
	hw_breakpoint_init(attr);
	attr->exclude_kernel = 1;
}

extern "C" {
struct perf_event *register_user_hw_breakpoint(struct perf_event_attr *attr, perf_overflow_handler_t triggered,
					       void *context, struct task_struct *tsk);
int modify_user_hw_breakpoint(struct perf_event *bp, struct perf_event_attr *attr);
void unregister_hw_breakpoint(struct perf_event *bp);
void perf_bp_event(struct perf_event *bp, void *regs);
/* prctl's switch for the calling task's counting events. */
int perf_event_task_disable(void);
int perf_event_task_enable(void);
/* Tells every event that records kernel text changes what a patch wrote. */
void perf_event_text_poke(const void *addr, const void *old_bytes, size_t old_len, const void *new_bytes,
			  size_t new_len);

/* The switch hooks: a task's enabled breakpoints are in the debug
 * registers exactly while it runs. */
void __perf_event_task_sched_out(struct task_struct *prev, struct task_struct *next);
void __perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task);
}

static inline void perf_event_task_sched_out(struct task_struct *prev, struct task_struct *next)
{
	if (unlikely(prev->perf_event_ctxp))
		__perf_event_task_sched_out(prev, next);
}

static inline void perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task)
{
	if (unlikely(task->perf_event_ctxp))
		__perf_event_task_sched_in(prev, task);
}

/* The event that announces a program loaded (type 1) or unloaded (2). */
struct bpf_prog;
extern "C" void perf_event_bpf_event(struct bpf_prog *prog, u16 type, u16 flags);

/* Call chains: the frames of one sample, kernel first, with a context
 * mark before each part when asked. */
#define PERF_MAX_STACK_DEPTH 127
#define PERF_CONTEXT_KERNEL ((u64)-128)
#define PERF_CONTEXT_USER ((u64)-512)

struct perf_callchain_entry {
	u64 nr;
	u64 ip[];
};

extern "C" {
extern int sysctl_perf_event_max_stack;
/* The chain of regs, in this processor's buffer: caller has preemption
 * disabled and is done with it before enabling it. NULL when no chain can
 * be taken. */
struct perf_callchain_entry *get_perf_callchain(struct pt_regs *regs, bool kernel, bool user, u32 max_stack,
						bool crosstask, bool add_mark);
/* A reference on the buffers, for chains of up to max_stack frames. */
int get_callchain_buffers(int max_stack);
void put_callchain_buffers(void);
}
