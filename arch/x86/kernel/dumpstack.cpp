// Stack dumps and oops reports: the call trace of a task, the register and
// code-byte lines of a report, the names of the stacks a processor may be
// using, and the bracketing of an oops.
//
// A call trace walks every stack from the starting point up, stack by
// stack. Every word that is a kernel text address is printed; the ones the
// unwinder confirms as return addresses plainly, the others marked "? "
// (left-overs of earlier calls that may still tell something).
#include <arch/dumpstack.h>
#include <arch/page_types.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/stacktrace.h>
#include <arch/unwind.h>
#include <korvu/console.h>
#include <korvu/crash_core.h>
#include <korvu/extable.h>
#include <korvu/ftrace.h>
#include <korvu/hardirq.h>
#include <korvu/kdebug.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/signal.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <arch/uaccess.h>

extern "C" {

const char *stack_type_name(enum stack_type type)
{
	static const char *const exception_stack_names[] = {"#DF", "NMI", "#DB", "#MC", "#VC", "#VC2"};

	switch (type) {
	case STACK_TYPE_TASK:
		return "TASK";
	case STACK_TYPE_IRQ:
		return "IRQ";
	case STACK_TYPE_SOFTIRQ:
		return "SOFTIRQ";
	case STACK_TYPE_ENTRY:
		return "ENTRY_TRAMPOLINE";
	default:
		if (type >= STACK_TYPE_EXCEPTION && type <= STACK_TYPE_EXCEPTION_LAST)
			return exception_stack_names[type - STACK_TYPE_EXCEPTION];
		return nullptr;
	}
}

static void printk_stack_address(unsigned long address, int reliable, const char *log_lvl)
{
	/* The NMI watchdog is touched here once it exists. */
	printk("%s %s%pBb\n", log_lvl, reliable ? "" : "? ", (void *)address);
}

#define OPCODE_BUFSIZE 64
#define PROLOGUE_SIZE 42
#define EPILOGUE_SIZE 21

void show_opcodes(struct pt_regs *regs, const char *loglvl)
{
	u8 opcodes[OPCODE_BUFSIZE];
	unsigned long prologue = regs->ip - PROLOGUE_SIZE;
	bool bad;

	/* A user frame's bytes are read only from the running task's own
	 * memory, without sleeping or faulting pages in; any other task's
	 * user frame shows no code line at all. */
	if (user_mode(regs)) {
		if (regs != task_pt_regs(current))
			return;
		bad = copy_from_user_nmi(opcodes, (const void *)prologue, OPCODE_BUFSIZE) != 0;
	} else {
		bad = copy_from_kernel_nofault(opcodes, (void *)prologue, OPCODE_BUFSIZE) != 0;
	}
	if (bad) {
		printk("%sCode: Unable to access opcode bytes at 0x%lx.\n", loglvl, prologue);
		return;
	}
	printk("%sCode: %42ph <%02x> %21ph\n", loglvl, opcodes,
	       opcodes[PROLOGUE_SIZE], opcodes + PROLOGUE_SIZE + 1);
}

void show_ip(struct pt_regs *regs, const char *loglvl)
{
	printk("%sRIP: %04x:%pS\n", loglvl, (int)regs->cs, (void *)regs->ip);
	show_opcodes(regs, loglvl);
}

void show_iret_regs(struct pt_regs *regs, const char *log_lvl)
{
	show_ip(regs, log_lvl);
	printk("%sRSP: %04x:%016lx EFLAGS: %08lx", log_lvl, (int)regs->ss, regs->sp, regs->flags);
}

/* A register frame met while walking a stack: the whole frame, or only its
 * interrupt return part, when it lies inside that stack. */
void show_regs_if_on_stack(struct stack_info *info, struct pt_regs *regs, bool partial, const char *log_lvl)
{
	if (!partial && on_stack(info, regs, sizeof(*regs))) {
		__show_regs(regs, SHOW_REGS_SHORT, log_lvl);
	} else if (partial && on_stack(info, (char *)regs + IRET_FRAME_OFFSET, IRET_FRAME_SIZE)) {
		/* The other registers of a partial frame are stale. */
		show_iret_regs(regs, log_lvl);
	}
}

void __show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
			  const char *log_lvl)
{
	struct unwind_state state;
	struct stack_info stack_info = {};
	unsigned long visit_mask = 0;
	bool partial = false;
	int graph_idx = 0;

	printk("%sCall Trace:\n", log_lvl);

	unwind_start(&state, task, regs, stack);
	stack = stack ?: get_stack_pointer(task, regs);
	regs = unwind_get_entry_regs(&state, &partial);

	/*
	 * Each stack holds the pointer to the stack it interrupted: the task
	 * stack below an interrupt stack, say. Walk them in that order.
	 */
	for (; stack; stack = stack_info.next_sp) {
		const char *stack_name;

		stack = PTR_ALIGN(stack, sizeof(long));
		if (get_stack_info(stack, task, &stack_info, &visit_mask)) {
			/* Maybe it ran into a guard page: the page above. */
			stack = (unsigned long *)PAGE_ALIGN((unsigned long)stack);
			if (get_stack_info(stack, task, &stack_info, &visit_mask))
				break;
		}

		stack_name = stack_type_name(stack_info.type);
		if (stack_name)
			printk("%s <%s>\n", log_lvl, stack_name);
		if (regs)
			show_regs_if_on_stack(&stack_info, regs, partial, log_lvl);

		for (; stack < stack_info.end; stack++) {
			unsigned long addr = READ_ONCE(*stack);
			unsigned long *ret_addr_p = unwind_get_return_address_ptr(&state);
			int reliable = 0;

			if (!__kernel_text_address(addr))
				continue;

			/* The register frame's own address was shown with it;
			 * the unwinder still moves past it. */
			if (regs && stack == &regs->ip) {
				reliable = 1;
				goto next;
			}

			if (stack == ret_addr_p)
				reliable = 1;

			/* A return the function-graph tracer hooked shows as
			 * the caller it returns to. */
			addr = ftrace_graph_ret_addr(task ? task : current, &graph_idx, addr, stack);
			printk_stack_address(addr, reliable, log_lvl);
next:
			if (!reliable)
				continue;

			unwind_next_frame(&state);
			regs = unwind_get_entry_regs(&state, &partial);
			if (regs)
				show_regs_if_on_stack(&stack_info, regs, partial, log_lvl);
		}

		if (stack_name)
			printk("%s </%s>\n", log_lvl, stack_name);
	}
}

void show_stack(struct task_struct *task, unsigned long *sp, const char *loglvl)
{
	/* Without a starting point the current task's walk begins in this
	 * frame, so that the printing code itself is not shown. */
	if (!sp && !task)
		sp = get_stack_pointer(task, nullptr);
	__show_trace_log_lvl(task, nullptr, sp, loglvl);
}

void show_stack_regs(struct pt_regs *regs) { __show_trace_log_lvl(nullptr, regs, nullptr, KERN_DEFAULT); }

void show_regs(struct pt_regs *regs)
{
	bool all = !user_mode(regs);

	show_regs_print_info(KERN_DEFAULT);
	__show_regs(regs, all ? SHOW_REGS_ALL : SHOW_REGS_USER, KERN_DEFAULT);
	if (!user_mode(regs))
		__show_trace_log_lvl(nullptr, regs, nullptr, KERN_DEFAULT);
}

void show_regs_print_info(const char *log_lvl) { dump_stack_print_info(log_lvl); }

/* ---- oopses ---- */

/* One processor reports at a time; an oops inside the report of an oops
 * goes on, on the processor that holds the lock. */
static DEFINE_RAW_SPINLOCK(die_lock);
static int die_owner = -1;
static unsigned int die_nest_count;
static int die_counter;
/* The registers of the first oops, shown again at the end of every one. */
static struct pt_regs exec_summary_regs;

unsigned long oops_begin(void)
{
	unsigned long flags;
	int cpu;

	oops_enter();
	local_irq_save(flags);
	cpu = smp_processor_id();
	if (!raw_spin_trylock(&die_lock) && cpu != die_owner)
		raw_spin_lock(&die_lock);
	die_owner = cpu;
	die_nest_count++;
	console_verbose();
	bust_spinlocks(1);
	return flags;
}

void oops_end(unsigned long flags, struct pt_regs *regs, int signr)
{
	/* A loaded crash kernel takes over where the task's death would
	 * leave the kernel unusable or a panic is asked for. */
	if (regs && kexec_should_crash(current))
		crash_kexec(regs);
	bust_spinlocks(0);
	die_owner = -1;
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	die_nest_count--;
	if (!die_nest_count)
		raw_spin_unlock(&die_lock);
	local_irq_restore(flags);
	oops_exit();

	/* In case the report scrolled away. */
	__show_regs(&exec_summary_regs, SHOW_REGS_ALL, KERN_DEFAULT);

	if (!signr)
		return;
	if (in_interrupt())
		panic("Fatal exception in interrupt");
	if (panic_on_oops)
		panic("Fatal exception");
	rewind_stack_and_make_dead(signr);
}

static void __die_header(const char *str, struct pt_regs *regs, long err)
{
	if (!die_counter)
		exec_summary_regs = *regs;
	/* No page-table isolation in this kernel. */
	printk(KERN_DEFAULT "Oops: %s: %04lx [#%d]%s%s%s%s%s\n", str, err & 0xffff, ++die_counter, " PREEMPT",
	       " SMP", "", "", " NOPTI");
}

/* 1 when a die notifier stopped the chain: the caller then goes on. */
static int __die_body(const char *str, struct pt_regs *regs, long err)
{
	show_regs(regs);
	print_modules();
	/* Until the oops trap number: the task's trap number is not passed. */
	if (notify_die(DIE_OOPS, str, regs, err, 0, SIGSEGV) == NOTIFY_STOP)
		return 1;
	return 0;
}

int __die(const char *str, struct pt_regs *regs, long err)
{
	__die_header(str, regs, err);
	return __die_body(str, regs, err);
}

void die(const char *str, struct pt_regs *regs, long err)
{
	unsigned long flags = oops_begin();
	int sig = SIGSEGV;

	if (__die(str, regs, err))
		sig = 0;
	oops_end(flags, regs, sig);
}

/* The fault address is not used in this build. */
void die_addr(const char *str, struct pt_regs *regs, long err, long gp_addr)
{
	unsigned long flags = oops_begin();
	int sig = SIGSEGV;

	__die_header(str, regs, err);
	if (__die_body(str, regs, err))
		sig = 0;
	oops_end(flags, regs, sig);
}

} // extern "C"
