/* Until performance events sample call chains: the chain of a program's
 * registers is taken by the stack walkers into this processor's buffer.
 * Kernel frames come from kernel-mode registers, user frames from
 * user-mode registers or else the current task's saved ones; a
 * cross-task chain has no user part. */
#include <arch/ptrace.h>
#include <korvu/percpu.h>
#include <korvu/perf_event.h>
#include <arch/processor.h>
#include <korvu/sched.h>
#include <korvu/stacktrace.h>

/* The count, the frames and the two context marks. */
struct callchain_buffer {
	u64 words[1 + PERF_MAX_STACK_DEPTH + 2];
};

static DEFINE_PER_CPU(struct callchain_buffer, callchain_buffers);

struct callchain_fill {
	struct perf_callchain_entry *entry;
	u32 max;
};

static bool callchain_store(void *cookie, unsigned long addr)
{
	struct callchain_fill *f = (struct callchain_fill *)cookie;

	if (f->entry->nr >= f->max)
		return false;
	f->entry->ip[f->entry->nr++] = addr;
	return f->entry->nr < f->max;
}

extern "C" {

struct perf_callchain_entry *get_perf_callchain(struct pt_regs *regs, bool kernel, bool user, u32 max_stack,
						bool crosstask, bool add_mark)
{
	struct perf_callchain_entry *entry = (struct perf_callchain_entry *)this_cpu_ptr(&callchain_buffers)->words;
	struct callchain_fill f = {.entry = entry, .max = 0};
	u32 depth = max_stack < PERF_MAX_STACK_DEPTH ? max_stack : PERF_MAX_STACK_DEPTH;

	entry->nr = 0;
	if (kernel && regs && !user_mode(regs)) {
		if (add_mark)
			entry->ip[entry->nr++] = PERF_CONTEXT_KERNEL;
		f.max = (u32)entry->nr + depth;
		arch_stack_walk(callchain_store, &f, nullptr, regs);
	}
	if (user && !crosstask) {
		if (!regs || !user_mode(regs))
			regs = (current->mm && !(current->flags & PF_KTHREAD)) ? task_pt_regs(current) : nullptr;
		if (regs) {
			u64 kernel_nr = entry->nr - (add_mark && entry->nr ? 1 : 0);

			if (add_mark)
				entry->ip[entry->nr++] = PERF_CONTEXT_USER;
			/* The depth counts frames of both parts. */
			f.max = (u32)entry->nr + (depth > kernel_nr ? depth - (u32)kernel_nr : 0);
			if (f.max > entry->nr)
				arch_stack_walk_user(callchain_store, &f, regs);
		}
	}
	return entry;
}

} // extern "C"
