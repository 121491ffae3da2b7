// Oops reports: their bracketing, the register and code-byte dumps, stack
// identification and call traces.
//
// There is no unwinder yet, so a call trace lists every kernel text address
// found on the stack, each marked "? " as not known to be a return address.
#include <arch/cpufeature.h>
#include <arch/current.h>
#include <arch/page.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/sections.h>
#include <arch/stacktrace.h>
#include <arch/traps.h>
#include <arch/uaccess.h>
#include <korvu/bug.h>
#include <korvu/hardirq.h>
#include <korvu/kdebug.h>
#include <korvu/kernel.h>
#include <korvu/panic.h>
#include <korvu/console.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>
#include <korvu/signal.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>

extern "C" {

void dump_stack_print_info(const char *log_lvl);
void make_task_dead(int signr);

static DEFINE_RAW_SPINLOCK(die_lock);
static int die_owner = -1;
static unsigned int die_nest_count;
static int die_counter;
static struct pt_regs exec_summary_regs;

const char *stack_type_name(enum stack_type type)
{
	static const char *const exception_stack_names[] = {"#DF", "NMI", "#DB",
							     "#MC", "#VC", "#VC2"};

	if (type == STACK_TYPE_TASK)
		return "TASK";
	if (type == STACK_TYPE_IRQ)
		return "IRQ";
	if (type == STACK_TYPE_SOFTIRQ)
		return "SOFTIRQ";
	if (type == STACK_TYPE_ENTRY)
		return "ENTRY_TRAMPOLINE";
	if (type >= STACK_TYPE_EXCEPTION && type <= STACK_TYPE_EXCEPTION_LAST)
		return exception_stack_names[type - STACK_TYPE_EXCEPTION];
	return nullptr;
}

/* The running task's stack; other tasks do not exist yet. */
bool in_task_stack(unsigned long *stack, struct task_struct *task, struct stack_info *info)
{
	unsigned long *end = (unsigned long *)current_top_of_stack();
	unsigned long *begin = end - THREAD_SIZE / sizeof(long);

	if (task || stack < begin || stack >= end)
		return false;
	info->type = STACK_TYPE_TASK;
	info->begin = begin;
	info->end = end;
	info->next_sp = nullptr;
	return true;
}

bool in_entry_stack(unsigned long *stack, struct stack_info *info)
{
	unsigned long *begin = (unsigned long *)this_cpu_ptr(&entry_stack_storage);
	unsigned long *end = begin + PAGE_SIZE / sizeof(long);

	if (stack < begin || stack >= end)
		return false;
	info->type = STACK_TYPE_ENTRY;
	info->begin = begin;
	info->end = end;
	info->next_sp = nullptr;
	return true;
}

/* One exception stack per 8 KiB, each behind a 4 KiB guard page. */
static bool in_exception_stack(unsigned long *stack, struct stack_info *info)
{
	struct exception_stacks *es = this_cpu_ptr(&exception_stacks);
	char *stacks[] = {es->DF_stack, es->NMI_stack, es->DB_stack,
			  es->MCE_stack, es->VC_stack, es->VC2_stack};

	for (unsigned int i = 0; i < ARRAY_SIZE(stacks); i++) {
		unsigned long *begin = (unsigned long *)stacks[i];
		unsigned long *end = (unsigned long *)(stacks[i] + EXCEPTION_STKSZ);

		if (stack < begin || stack >= end)
			continue;
		info->type = (enum stack_type)(STACK_TYPE_EXCEPTION + i);
		info->begin = begin;
		info->end = end;
		/* The interrupted stack pointer, in the hardware frame at the
		 * top of this stack. */
		info->next_sp = (unsigned long *)((struct pt_regs *)end - 1)->sp;
		return true;
	}
	return false;
}

bool get_stack_info_noinstr(unsigned long *stack, struct task_struct *task, struct stack_info *info)
{
	if (in_task_stack(stack, task, info))
		return true;
	if (task)
		return false;
	if (in_exception_stack(stack, info))
		return true;
	return in_entry_stack(stack, info);
}

int get_stack_info(unsigned long *stack, struct task_struct *task, struct stack_info *info,
		   unsigned long *visit_mask)
{
	if (!stack || !get_stack_info_noinstr(stack, task, info)) {
		info->type = STACK_TYPE_UNKNOWN;
		return -EINVAL;
	}
	if (visit_mask) {
		if (*visit_mask & (1UL << info->type)) {
			pr_warn_once("WARNING: stack recursion on stack type %d\n", info->type);
			info->type = STACK_TYPE_UNKNOWN;
			return -EINVAL;
		}
		*visit_mask |= 1UL << info->type;
	}
	return 0;
}

static bool kernel_text_address(unsigned long addr)
{
	return (addr >= (unsigned long)_stext && addr < (unsigned long)_etext) ||
	       (addr >= (unsigned long)__init_begin && addr < (unsigned long)__init_end);
}

#define OPCODE_BUFSIZE 64
#define PROLOGUE_SIZE 42
#define EPILOGUE_SIZE 21

/* Bytes as two hex digits each, separated by spaces (the "%ph" form). */
static const char *hex_bytes(char *buf, size_t size, const u8 *bytes, int n)
{
	static const char digits[] = "0123456789abcdef";
	size_t pos = 0;

	for (int i = 0; i < n && pos + 3 < size; i++) {
		if (i)
			buf[pos++] = ' ';
		buf[pos++] = digits[bytes[i] >> 4];
		buf[pos++] = digits[bytes[i] & 15];
	}
	buf[pos] = 0;
	return buf;
}

void show_opcodes(struct pt_regs *regs, const char *loglvl)
{
	u8 opcodes[OPCODE_BUFSIZE];
	char prologue_text[PROLOGUE_SIZE * 3 + 1], epilogue_text[EPILOGUE_SIZE * 3 + 1];
	unsigned long prologue = regs->ip - PROLOGUE_SIZE;

	/* User code would be read only for the current task's own frame;
	 * there are no user tasks yet. */
	if (user_mode(regs) || copy_from_kernel_nofault(opcodes, (void *)prologue, OPCODE_BUFSIZE)) {
		printk("%sCode: Unable to access opcode bytes at 0x%lx.\n", loglvl, prologue);
		return;
	}
	printk("%sCode: %s <%02x> %s\n", loglvl,
	       hex_bytes(prologue_text, sizeof(prologue_text), opcodes, PROLOGUE_SIZE),
	       opcodes[PROLOGUE_SIZE],
	       hex_bytes(epilogue_text, sizeof(epilogue_text), opcodes + PROLOGUE_SIZE + 1,
			 EPILOGUE_SIZE));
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

/* Every kernel text address on the stacks from sp on, stack by stack. */
static void show_trace_log_lvl(struct pt_regs *regs, unsigned long *stack, const char *log_lvl)
{
	struct stack_info info;
	unsigned long visit_mask = 0;

	printk("%sCall Trace:\n", log_lvl);
	if (!stack)
		stack = regs ? (unsigned long *)regs->sp : (unsigned long *)__builtin_frame_address(0);
	stack = PTR_ALIGN(stack, sizeof(long));

	for (; stack; stack = info.next_sp) {
		const char *stack_name;

		if (get_stack_info(stack, nullptr, &info, &visit_mask)) {
			/* Maybe it ran into a guard page: try the next page. */
			stack = PTR_ALIGN(stack, PAGE_SIZE);
			if (get_stack_info(stack, nullptr, &info, &visit_mask))
				break;
		}
		stack_name = stack_type_name(info.type);
		if (stack_name && info.type != STACK_TYPE_TASK)
			printk("%s <%s>\n", log_lvl, stack_name);

		for (; stack < info.end; stack++) {
			unsigned long addr = READ_ONCE(*stack);

			if (kernel_text_address(addr))
				printk("%s ? %pB\n", log_lvl, (void *)addr);
		}
		if (stack_name && info.type != STACK_TYPE_TASK)
			printk("%s </%s>\n", log_lvl, stack_name);
	}
}

void show_stack(struct task_struct *task, unsigned long *sp, const char *loglvl)
{
	if (task)
		return;
	show_trace_log_lvl(nullptr, sp, loglvl);
}

void show_stack_regs(struct pt_regs *regs) { show_trace_log_lvl(regs, nullptr, KERN_DEFAULT); }

void show_regs(struct pt_regs *regs)
{
	bool all = !user_mode(regs);

	dump_stack_print_info(KERN_DEFAULT);
	__show_regs(regs, all ? 2 : 1, KERN_DEFAULT);
	if (!user_mode(regs))
		show_trace_log_lvl(regs, nullptr, KERN_DEFAULT);
}

unsigned long oops_begin(void)
{
	int cpu;
	unsigned long flags;

	oops_enter();
	local_irq_save(flags);
	cpu = smp_processor_id();
	if (!raw_spin_trylock(&die_lock)) {
		/* An oops inside the report of an oops on this CPU goes on
		 * without the lock it already holds. */
		if (cpu != die_owner)
			raw_spin_lock(&die_lock);
	}
	die_owner = cpu;
	die_nest_count++;
	console_verbose();
	bust_spinlocks(1);
	return flags;
}

void oops_end(unsigned long flags, struct pt_regs *regs, int signr)
{
	bust_spinlocks(0);
	die_owner = -1;
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	die_nest_count--;
	if (!die_nest_count)
		raw_spin_unlock(&die_lock);
	local_irq_restore(flags);
	oops_exit();

	/* The registers of the first oops again, in case the report scrolled
	 * away. */
	__show_regs(&exec_summary_regs, 2, KERN_DEFAULT);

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
	/* The registers of the first oops are kept for the summary. */
	if (!die_counter)
		exec_summary_regs = *regs;
	printk(KERN_DEFAULT "Oops: %s: %04lx [#%d]%s%s%s%s%s\n", str, err & 0xffff, ++die_counter,
	       " PREEMPT", " SMP", "", "", " NOPTI");
}

static int __die_body(const char *str, struct pt_regs *regs, long err)
{
	show_regs(regs);
	/* No modules can be loaded yet: the module list is empty. */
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
