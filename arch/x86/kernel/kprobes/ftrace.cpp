// Kprobes on function-trace call sites: no breakpoint, the function
// tracer's saved-registers trampoline calls the probe's handlers, and the
// frame is made to look as after a breakpoint on the site (ip one byte in)
// and, for the post handler, as after the five-byte site.
#include <korvu/ftrace.h>
#include <korvu/kprobes.h>
#include <korvu/preempt.h>

extern "C" {

// The tracer takes its per-task recursion guard around this handler (its
// ops asks for it).
void kprobe_ftrace_handler(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *ops,
			   struct ftrace_regs *fregs)
{
	struct pt_regs *regs = fregs && fregs->regs.cs ? &fregs->regs : nullptr;
	struct kprobe_ctlblk *kcb;
	struct kprobe *p;
	unsigned long orig_ip;

	if (!regs || READ_ONCE(kprobe_ftrace_disabled))
		return;
	preempt_disable_notrace();
	p = get_kprobe((void *)ip);
	if (!p || kprobe_disabled(p))
		goto out;
	kcb = get_kprobe_ctlblk();
	if (kprobe_running()) {
		kprobes_inc_nmissed_count(p);
		goto out;
	}
	orig_ip = regs->ip;
	regs->ip = ip + 1;
	__this_cpu_write(current_kprobe, p);
	kcb->kprobe_status = KPROBE_STATUS_ACTIVE;
	if (!p->pre_handler || !p->pre_handler(p, regs)) {
		regs->ip = ip + MCOUNT_INSN_SIZE;
		if (p->post_handler) {
			kcb->kprobe_status = KPROBE_STATUS_SSDONE;
			p->post_handler(p, regs, 0);
		}
		regs->ip = orig_ip;
	}
	// A pre handler that returned non-zero keeps the ip it set.
	__this_cpu_write(current_kprobe, nullptr);
out:
	preempt_enable_notrace();
}
NOKPROBE_SYMBOL(kprobe_ftrace_handler)

int arch_prepare_kprobe_ftrace(struct kprobe *p)
{
	p->ainsn.insn = nullptr;
	p->ainsn.boostable = 0;
	return 0;
}

} // extern "C"
