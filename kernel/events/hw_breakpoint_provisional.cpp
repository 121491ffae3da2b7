/* Until the performance-events core: per-task hardware breakpoints only,
 * which is what ptrace's debug registers need. A task's breakpoint events
 * hang on a small context of its own; the enabled ones are written into
 * the debug registers when it is switched in and taken out when it is
 * switched out, so they fire only while it runs. A hit calls the event's
 * overflow handler directly. There are no counting events, no sampling,
 * no CPU-wide breakpoints and no slot reservation across tasks: every
 * task has the four registers to itself while it runs. Every event
 * excludes the kernel, so one whose range reaches kernel space is
 * refused with EINVAL, as the core refuses it. */
#include <korvu/security.h>
#include <arch/hw_breakpoint.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/list.h>
#include <korvu/perf_event.h>
#include <korvu/preempt.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/smp.h>

struct perf_event_context {
	struct list_head event_list;
	int nr_events;
};

/* Puts task's enabled events into this CPU's registers. Preemption off. */
static void ctx_sched_in(struct task_struct *task)
{
	struct perf_event *bp;

	list_for_each_entry(bp, &task->perf_event_ctxp->event_list, event_entry) {
		if (bp->attr.disabled || bp->oncpu >= 0)
			continue;
		if (!arch_install_hw_breakpoint(bp))
			bp->oncpu = smp_processor_id();
	}
}

static void ctx_sched_out(struct task_struct *task)
{
	struct perf_event *bp;

	list_for_each_entry(bp, &task->perf_event_ctxp->event_list, event_entry) {
		if (bp->oncpu < 0)
			continue;
		arch_uninstall_hw_breakpoint(bp);
		bp->oncpu = -1;
	}
}

/* A task's breakpoint watches user memory only: one that reaches kernel
 * space is refused, enabled or not, so that every event can be enabled
 * again later with the settings it holds. */
static int parse_user_breakpoint(struct perf_event *bp, const struct perf_event_attr *attr, struct arch_hw_breakpoint *hw)
{
	int err = hw_breakpoint_arch_parse(bp, attr, hw);

	if (err)
		return err;
	return arch_check_bp_in_kernelspace(hw) ? -EINVAL : 0;
}

extern "C" {

void __perf_event_task_sched_out(struct task_struct *prev, struct task_struct *next) { ctx_sched_out(prev); }

void __perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task) { ctx_sched_in(task); }

struct perf_event *register_user_hw_breakpoint(struct perf_event_attr *attr, perf_overflow_handler_t triggered,
					       void *context, struct task_struct *tsk)
{
	struct perf_event_context *ctx = tsk->perf_event_ctxp;
	struct perf_event *bp;
	int err;

	if (attr->type != PERF_TYPE_BREAKPOINT || !attr->exclude_kernel)
		return (struct perf_event *)ERR_PTR(-EINVAL);
	bp = (struct perf_event *)kzalloc(sizeof(*bp), GFP_KERNEL);
	if (!bp)
		return (struct perf_event *)ERR_PTR(-ENOMEM);
	bp->attr = *attr;
	bp->overflow_handler = triggered;
	bp->overflow_handler_context = context;
	bp->hw.target = tsk;
	bp->oncpu = -1;
	INIT_LIST_HEAD(&bp->event_entry);
	err = parse_user_breakpoint(bp, attr, counter_arch_bp(bp));
	if (err)
		goto fail;
	err = security_perf_event_alloc(bp);
	if (err)
		goto fail;
	if (!ctx) {
		ctx = (struct perf_event_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
		err = -ENOMEM;
		if (!ctx)
			goto fail;
		INIT_LIST_HEAD(&ctx->event_list);
	}
	preempt_disable();
	list_add_tail(&bp->event_entry, &ctx->event_list);
	ctx->nr_events++;
	WRITE_ONCE(tsk->perf_event_ctxp, ctx);
	if (tsk == current)
		ctx_sched_in(tsk);
	preempt_enable();
	return bp;
fail:
	security_perf_event_free(bp);
	kfree(bp);
	return (struct perf_event *)ERR_PTR(err);
}

int modify_user_hw_breakpoint(struct perf_event *bp, struct perf_event_attr *attr)
{
	struct arch_hw_breakpoint hw;
	struct task_struct *tsk = bp->hw.target;
	int err;

	/* Only the place, size, kind and enable of a breakpoint change. */
	if (attr->type != bp->attr.type || attr->exclude_kernel != bp->attr.exclude_kernel)
		return -EINVAL;
	err = parse_user_breakpoint(bp, attr, &hw);
	if (err)
		return err;
	preempt_disable();
	if (bp->oncpu >= 0) {
		arch_uninstall_hw_breakpoint(bp);
		bp->oncpu = -1;
	}
	bp->attr.bp_addr = attr->bp_addr;
	bp->attr.bp_len = attr->bp_len;
	bp->attr.bp_type = attr->bp_type;
	bp->attr.disabled = attr->disabled;
	bp->hw.info = hw;
	if (tsk == current)
		ctx_sched_in(tsk);
	preempt_enable();
	return 0;
}

void unregister_hw_breakpoint(struct perf_event *bp)
{
	struct task_struct *tsk;
	struct perf_event_context *ctx;

	if (!bp)
		return;
	tsk = bp->hw.target;
	ctx = tsk->perf_event_ctxp;
	preempt_disable();
	if (bp->oncpu >= 0)
		arch_uninstall_hw_breakpoint(bp);
	list_del(&bp->event_entry);
	if (!--ctx->nr_events)
		WRITE_ONCE(tsk->perf_event_ctxp, nullptr);
	else
		ctx = nullptr;
	preempt_enable();
	kfree(ctx);
	security_perf_event_free(bp);
	kfree(bp);
}

void perf_bp_event(struct perf_event *bp, void *regs)
{
	if (bp->overflow_handler)
		bp->overflow_handler(bp, nullptr, (struct pt_regs *)regs);
}

} // extern "C"
