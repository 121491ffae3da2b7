// The NMI dispatcher.
//
// NMIs are shared by many sources. Handlers register on one of four lists
// by type; exc_nmi runs the local list first, then looks at the platform's
// reason port (PCI SERR and I/O check lines), and calls an NMI nobody
// claimed unknown, unless it is the leftover of two NMIs that arrived back
// to back and were both handled by the first run.
//
// The lists are RCU lists: NMIs walk them without locks; writers serialise
// on the type's raw spinlock, and unregistering waits for a grace period
// before the record may be reused. The reason port is shared between the
// processors and read by one at a time under nmi_reason_lock. Everything
// else is per processor.
//
// Until the NMI's lockup-detector touch: the I/O-check wait does not
// touch the lockup detector. Until tracing, debugfs and confidential-guest
// detection: no trace events, no debugfs for the panic switches and the
// slow-handler threshold, and no confidential-guest support.
#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <arch/hardirq.h>
#include <arch/io.h>
#include <arch/nmi.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/special_insns.h>
#include <arch/traps.h>
#include <arch/x86_init.h>
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/entry-common.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/nmi.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/reboot.h>
#include <korvu/ratelimit.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/sched/clock.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

/* The reason port's bits: the two lines, and the writes that clear and
 * disable each. */
#define NMI_REASON_PORT 0x61
#define NMI_REASON_SERR 0x80
#define NMI_REASON_IOCHK 0x40
#define NMI_REASON_MASK (NMI_REASON_SERR | NMI_REASON_IOCHK)
#define NMI_REASON_CLEAR_SERR 0x04
#define NMI_REASON_CLEAR_IOCHK 0x08
#define NMI_REASON_CLEAR_MASK 0x0f

/* DR7: the bit that always reads 1, and the global enables. */
#define DR7_FIXED_1 0x400UL
#define DR_GLOBAL_ENABLE_MASK 0xAAUL

#define NSEC_PER_USEC 1000ULL
#define NSEC_PER_MSEC 1000000ULL

struct nmi_desc {
	raw_spinlock_t lock;	     /* writers only */
	nmi_handler_t emerg_handler; /* normally none */
	struct list_head head;	     /* read under RCU */
};

#define NMI_DESC_INIT(n) {.lock = __RAW_SPIN_LOCK_UNLOCKED(n), .emerg_handler = nullptr, \
			   .head = LIST_HEAD_INIT(nmi_desc[n].head)}

static struct nmi_desc nmi_desc[NMI_MAX] = {
	NMI_DESC_INIT(0),
	NMI_DESC_INIT(1),
	NMI_DESC_INIT(2),
	NMI_DESC_INIT(3),
};

enum nmi_states {
	NMI_NOT_RUNNING = 0,
	NMI_EXECUTING,
	NMI_LATCHED,
};

extern "C" {

DECLARE_PER_CPU(unsigned long, cpu_dr7);
DEFINE_PER_CPU(struct nmi_stats, nmi_stats);

int unknown_nmi_panic;
int panic_on_unrecovered_nmi;
int panic_on_io_nmi;
u64 nmi_longest_ns = 1 * NSEC_PER_MSEC;

/* NMIs are not dispatched while non-zero (around code patching). */
static int ignore_nmis;

static DEFINE_PER_CPU(bool, swallow_nmi);
static DEFINE_PER_CPU(unsigned long, last_nmi_rip);
/* enum nmi_states, as an int for the per-CPU arithmetic. */
static DEFINE_PER_CPU(int, nmi_state);
static DEFINE_PER_CPU(unsigned long, nmi_cr2);
static DEFINE_PER_CPU(unsigned long, nmi_dr7);

static DEFINE_RAW_SPINLOCK(nmi_reason_lock);

} // extern "C"

static int __init setup_unknown_nmi_panic(char *str)
{
	unknown_nmi_panic = 1;
	return 1;
}
__setup("unknown_nmi_panic", setup_unknown_nmi_panic);

static void nmi_check_duration(struct nmiaction *action, u64 duration)
{
	static DEFINE_RATELIMIT_STATE(rs, 1250, 10);
	int remainder_ns, decimal_msecs;

	if (duration < nmi_longest_ns || duration < action->max_duration)
		return;
	action->max_duration = duration;

	remainder_ns = (int)(duration % NSEC_PER_MSEC);
	decimal_msecs = remainder_ns / NSEC_PER_USEC;
	if (__ratelimit(&rs))
		pr_info("INFO: NMI handler (%ps) took too long to run: %lld.%03d msecs\n", (void *)action->handler,
			(long long)(duration / NSEC_PER_MSEC), decimal_msecs);
}

extern "C" {

int nmi_handle(unsigned int type, struct pt_regs *regs)
{
	struct nmi_desc *desc = &nmi_desc[type];
	nmi_handler_t ehandler;
	struct nmiaction *a;
	int handled = 0;

	/* The crash shoot-down takes over completely. */
	ehandler = READ_ONCE(desc->emerg_handler);
	if (ehandler)
		return ehandler(type, regs);

	/* Every handler runs: one NMI may carry several events. */
	rcu_read_lock();
	list_for_each_entry_rcu(a, &desc->head, list) {
		u64 delta = sched_clock();
		int thishandled = a->handler(type, regs);

		handled += thishandled;
		delta = sched_clock() - delta;
		nmi_check_duration(a, delta);
	}
	rcu_read_unlock();
	return handled;
}

int __register_nmi_handler(unsigned int type, struct nmiaction *action)
{
	struct nmi_desc *desc = &nmi_desc[type];
	unsigned long flags;

	if (WARN_ON_ONCE(!action->handler || !list_empty(&action->list)))
		return -EINVAL;

	raw_spin_lock_irqsave(&desc->lock, flags);
	/* These lines have one owner; a second is allowed but suspect. */
	WARN_ON_ONCE(type == NMI_SERR && !list_empty(&desc->head));
	WARN_ON_ONCE(type == NMI_IO_CHECK && !list_empty(&desc->head));
	if (action->flags & NMI_FLAG_FIRST)
		list_add_rcu(&action->list, &desc->head);
	else
		list_add_tail_rcu(&action->list, &desc->head);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return 0;
}

void unregister_nmi_handler(unsigned int type, const char *name)
{
	struct nmi_desc *desc = &nmi_desc[type];
	struct nmiaction *n, *found = nullptr;
	unsigned long flags;

	raw_spin_lock_irqsave(&desc->lock, flags);
	list_for_each_entry_rcu(n, &desc->head, list) {
		if (!strcmp(n->name, name)) {
			WARN(in_nmi(), "Trying to free NMI (%s) from NMI context!\n", n->name);
			list_del_rcu(&n->list);
			found = n;
			break;
		}
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (found) {
		synchronize_rcu();
		INIT_LIST_HEAD(&found->list);
	}
}

void set_emergency_nmi_handler(unsigned int type, nmi_handler_t handler)
{
	struct nmi_desc *desc = &nmi_desc[type];

	if (WARN_ON_ONCE(desc->emerg_handler == handler))
		return;
	WRITE_ONCE(desc->emerg_handler, handler);
}

} // extern "C"

static void pci_serr_error(unsigned char reason, struct pt_regs *regs)
{
	if (nmi_handle(NMI_SERR, regs))
		return;

	pr_emerg("NMI: PCI system error (SERR) for reason %02x on CPU %d.\n", reason, smp_processor_id());
	if (panic_on_unrecovered_nmi)
		nmi_panic(regs, "NMI: Not continuing");
	pr_emerg("Dazed and confused, but trying to continue\n");

	reason = (reason & NMI_REASON_CLEAR_MASK) | NMI_REASON_CLEAR_SERR;
	outb(reason, NMI_REASON_PORT);
}

static void io_check_error(unsigned char reason, struct pt_regs *regs)
{
	if (nmi_handle(NMI_IO_CHECK, regs))
		return;

	pr_emerg("NMI: IOCK error (debug interrupt?) for reason %02x on CPU %d.\n", reason, smp_processor_id());
	show_regs(regs);
	if (panic_on_io_nmi) {
		nmi_panic(regs, "NMI IOCK error: Not continuing");
		/* Only when a panic is already under way. */
		return;
	}

	/* Clear and disable the line, wait about two seconds, re-enable. */
	reason = (reason & NMI_REASON_CLEAR_MASK) | NMI_REASON_CLEAR_IOCHK;
	outb(reason, NMI_REASON_PORT);
	for (int i = 19999; i; i--)
		udelay(100);
	reason &= ~NMI_REASON_CLEAR_IOCHK;
	outb(reason, NMI_REASON_PORT);
}

static void unknown_nmi_error(unsigned char reason, struct pt_regs *regs)
{
	static DEFINE_RATELIMIT_STATE(unknown_rs, 1250, 10);
	static DEFINE_RATELIMIT_STATE(dazed_rs, 1250, 10);
	int handled;

	handled = nmi_handle(NMI_UNKNOWN, regs);
	if (handled) {
		__this_cpu_add(nmi_stats.unknown, handled);
		return;
	}
	__this_cpu_add(nmi_stats.unknown, 1);

	if (__ratelimit(&unknown_rs))
		pr_emerg("Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason, smp_processor_id());
	if (unknown_nmi_panic || panic_on_unrecovered_nmi)
		nmi_panic(regs, "NMI: Not continuing");
	if (__ratelimit(&dazed_rs))
		pr_emerg("Dazed and confused, but trying to continue\n");
}

extern "C" {

void default_do_nmi(struct pt_regs *regs)
{
	unsigned char reason = 0;
	int handled;
	bool b2b = false;

	/*
	 * Two NMIs that arrive back to back at the same instruction may both
	 * have been handled by the first run: the second, claimed by nobody,
	 * is then swallowed instead of reported.
	 */
	if (regs->ip == __this_cpu_read(last_nmi_rip))
		b2b = true;
	else
		__this_cpu_write(swallow_nmi, false);
	__this_cpu_write(last_nmi_rip, regs->ip);

	handled = nmi_handle(NMI_LOCAL, regs);
	__this_cpu_add(nmi_stats.normal, handled);
	if (handled) {
		if (handled > 1)
			__this_cpu_write(swallow_nmi, true);
		return;
	}

	/* One processor at a time reads and clears the reason port. */
	/* A crash shoot-down may come while another processor holds the
	 * lock: answer it here, or the crash waits for this processor. */
	while (!raw_spin_trylock(&nmi_reason_lock)) {
		run_crash_ipi_callback(regs);
		cpu_relax();
	}

	reason = x86_platform.get_nmi_reason();
	if (reason & NMI_REASON_MASK) {
		if (reason & NMI_REASON_SERR)
			pci_serr_error(reason, regs);
		else if (reason & NMI_REASON_IOCHK)
			io_check_error(reason, regs);
		__this_cpu_add(nmi_stats.external, 1);
		raw_spin_unlock(&nmi_reason_lock);
		return;
	}
	raw_spin_unlock(&nmi_reason_lock);

	if (b2b && __this_cpu_read(swallow_nmi))
		__this_cpu_add(nmi_stats.swallow, 1);
	else
		unknown_nmi_error(reason, regs);
}

/*
 * The C entry of vector 2, on the NMI stack with interrupts off. An NMI
 * that interrupts this processor's own handler (possible when a fault in
 * the handler returns with IRET) only latches: the running handler makes
 * one more pass, however many arrived.
 */
void exc_nmi(struct pt_regs *regs)
{
	irqentry_state_t irq_state;

	if (!cpu_online(smp_processor_id()))
		return;

	if (this_cpu_read(nmi_state) != (int)NMI_NOT_RUNNING) {
		this_cpu_write(nmi_state, (int)NMI_LATCHED);
		return;
	}
	this_cpu_write(nmi_state, (int)NMI_EXECUTING);
	this_cpu_write(nmi_cr2, read_cr2());

	for (;;) {
		/* Hardware breakpoints stay off while the handler runs, unless
		 * a hypervisor guest has none armed. */
		unsigned long dr7 = 0;

		if (!(boot_cpu_has(X86_FEATURE_HYPERVISOR) && !(this_cpu_read(cpu_dr7) & DR_GLOBAL_ENABLE_MASK))) {
			dr7 = native_get_debugreg(7) & ~DR7_FIXED_1;
			if (dr7)
				native_set_debugreg(7, DR7_FIXED_1);
		}
		this_cpu_write(nmi_dr7, dr7);

		irq_state = irqentry_nmi_enter(regs);
		inc_irq_stat(__nmi_count);
		if (!READ_ONCE(ignore_nmis))
			default_do_nmi(regs);
		irqentry_nmi_exit(regs, irq_state);

		if (this_cpu_read(nmi_dr7))
			native_set_debugreg(7, this_cpu_read(nmi_dr7));
		/* A page fault in the handler must not change what the
		 * interrupted code sees. */
		if (unlikely(this_cpu_read(nmi_cr2) != read_cr2()))
			native_write_cr2(this_cpu_read(nmi_cr2));

		/* A latched NMI leaves EXECUTING behind: one more pass. */
		this_cpu_dec(nmi_state);
		if (this_cpu_read(nmi_state) == (int)NMI_NOT_RUNNING)
			break;
	}
}

void stop_nmi(void) { ignore_nmis++; }

void restart_nmi(void) { ignore_nmis--; }

/* The next NMI is not back to back with the last (called on idle entry). */
void local_touch_nmi(void) { __this_cpu_write(last_nmi_rip, 0); }

} // extern "C"

/* ---- back-trace requests ---- */

extern "C" int nmi_cpu_backtrace_handler(unsigned int cmd, struct pt_regs *regs)
{
	return nmi_cpu_backtrace(regs) ? NMI_HANDLED : NMI_DONE;
}

static struct nmiaction nmi_cpu_backtrace_action = {
	.list = LIST_HEAD_INIT(nmi_cpu_backtrace_action.list),
	.handler = nmi_cpu_backtrace_handler,
	.max_duration = 0,
	.flags = 0,
	.name = "arch_bt",
};

/* Other processors answer back-trace requests from their NMI. */
static int __init register_nmi_cpu_backtrace_handler(void)
{
	__register_nmi_handler(NMI_LOCAL, &nmi_cpu_backtrace_action);
	return 0;
}
early_initcall(register_nmi_cpu_backtrace_handler);
