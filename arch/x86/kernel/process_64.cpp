// The 64-bit context switch and the register dump of oops and warning
// reports.
#include <arch/hw_breakpoint.h>
#include <arch/cpufeature.h>
#include <arch/desc.h>
#include <arch/io_bitmap.h>
#include <arch/mmu_context.h>
#include <arch/shstk.h>
#include <arch/dumpstack.h>
#include <arch/fpu/api.h>
#include <arch/fpu/sched.h>
#include <arch/fsgsbase.h>
#include <arch/uaccess.h>
#include <arch/segment.h>
#include <arch/tlbflush.h>
#include <korvu/irqflags.h>
#include <korvu/smp.h>
#include <arch/msr.h>
#include <arch/nmi.h>
#include <arch/tsc.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/traps.h>
#include <korvu/compiler.h>
#include <korvu/cpu.h>
#include <korvu/entry-common.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/string.h>
#include <korvu/extable.h>
#include <korvu/syscalls.h>
#include <arch/switch_to.h>
#include <arch/traps.h>
#include <arch/vdso.h>
#include <uapi/korvu/personality.h>

static unsigned int read_seg(int which)
{
	unsigned int v = 0;

	switch (which) {
	case 0: asm volatile("movl %%fs, %0" : "=r"(v)); break;
	case 1: asm volatile("movl %%gs, %0" : "=r"(v)); break;
	case 2: asm volatile("movl %%ds, %0" : "=r"(v)); break;
	case 3: asm volatile("movl %%es, %0" : "=r"(v)); break;
	}
	return v;
}

extern "C" void __show_regs(struct pt_regs *regs, int mode, const char *log_lvl)
{
	unsigned long d0, d1, d2, d3, d6, d7;

	show_iret_regs(regs, log_lvl);
	if (regs->orig_ax != (unsigned long)-1)
		pr_cont(" ORIG_RAX: %016lx\n", regs->orig_ax);
	else
		pr_cont("\n");

	printk("%sRAX: %016lx RBX: %016lx RCX: %016lx\n", log_lvl, regs->ax, regs->bx, regs->cx);
	printk("%sRDX: %016lx RSI: %016lx RDI: %016lx\n", log_lvl, regs->dx, regs->si, regs->di);
	printk("%sRBP: %016lx R08: %016lx R09: %016lx\n", log_lvl, regs->bp, regs->r8, regs->r9);
	printk("%sR10: %016lx R11: %016lx R12: %016lx\n", log_lvl, regs->r10, regs->r11, regs->r12);
	printk("%sR13: %016lx R14: %016lx R15: %016lx\n", log_lvl, regs->r13, regs->r14, regs->r15);

	if (mode == SHOW_REGS_SHORT)
		return;

	if (mode == SHOW_REGS_USER) {
		printk("%sFS:  %016llx GS:  %016llx\n", log_lvl, native_read_msr(MSR_FS_BASE),
		       native_read_msr(MSR_KERNEL_GS_BASE));
		return;
	}

	printk("%sFS:  %016llx(%04x) GS:%016llx(%04x) knlGS:%016llx\n", log_lvl,
	       native_read_msr(MSR_FS_BASE), read_seg(0), native_read_msr(MSR_GS_BASE), read_seg(1),
	       native_read_msr(MSR_KERNEL_GS_BASE));
	printk("%sCS:  %04x DS: %04x ES: %04x CR0: %016lx\n", log_lvl, (unsigned int)regs->cs,
	       read_seg(2), read_seg(3), native_read_cr0());
	printk("%sCR2: %016lx CR3: %016lx CR4: %016lx\n", log_lvl, read_cr2(),
	       __read_cr3(), native_read_cr4());

	d0 = native_get_debugreg(0);
	d1 = native_get_debugreg(1);
	d2 = native_get_debugreg(2);
	d3 = native_get_debugreg(3);
	d6 = native_get_debugreg(6);
	d7 = native_get_debugreg(7);
	/* Only when something differs from the reset values. */
	if (!(d0 == 0 && d1 == 0 && d2 == 0 && d3 == 0 && d6 == 0xFFFF0FF0UL && d7 == 0x400UL)) {
		printk("%sDR0: %016lx DR1: %016lx DR2: %016lx\n", log_lvl, d0, d1, d2);
		printk("%sDR3: %016lx DR6: %016lx DR7: %016lx\n", log_lvl, d3, d6, d7);
	}

	if (native_read_cr4() & X86_CR4_PKE)
		printk("%sPKRU: %08x\n", log_lvl, rdpkru());
}

/* The offsets the switch code uses, as absolute symbols for the
 * assembler. */
static __used void __switch_asm_offsets(void)
{
	asm volatile(".globl TASK_threadsp\n\t.set TASK_threadsp, %c0" : : "i"(offsetof(struct task_struct, thread.sp)));
}


static __always_inline unsigned short read_sel(int which)
{
	unsigned short v;

	if (which == 0)
		asm volatile("movw %%fs, %0" : "=r"(v));
	else if (which == 1)
		asm volatile("movw %%gs, %0" : "=r"(v));
	else if (which == 2)
		asm volatile("movw %%es, %0" : "=r"(v));
	else
		asm volatile("movw %%ds, %0" : "=r"(v));
	return v;
}

static __always_inline unsigned long rdfsbase(void)
{
	unsigned long v;

	asm volatile("rdfsbase %0" : "=r"(v) : : "memory");
	return v;
}

static __always_inline void wrfsbase(unsigned long v) { asm volatile("wrfsbase %0" : : "r"(v) : "memory"); }

/* The user GS base while the kernel's is active: swap, access, swap back.
 * Interrupts are off. */
static __always_inline unsigned long inactive_gsbase_read(void)
{
	unsigned long v;

	asm volatile("swapgs; rdgsbase %0; swapgs" : "=r"(v) : : "memory");
	return v;
}

static __always_inline void inactive_gsbase_write(unsigned long v)
{
	asm volatile("swapgs; wrgsbase %0; swapgs" : : "r"(v) : "memory");
}

static __always_inline void save_fsgs_cr4(struct task_struct *task, unsigned long cr4)
{
	task->thread.fsindex = read_sel(0);
	task->thread.gsindex = read_sel(1);
	if (cr4 & X86_CR4_FSGSBASE) {
		task->thread.fsbase = rdfsbase();
		task->thread.gsbase = inactive_gsbase_read();
		return;
	}
	/* A non-null selector's base comes from its descriptor; a null
	 * selector keeps the base already saved. */
	if (task->thread.fsindex)
		task->thread.fsbase = 0;
	if (task->thread.gsindex)
		task->thread.gsbase = 0;
}

static void save_fsgs(struct task_struct *task) { save_fsgs_cr4(task, cr4_read_shadow()); }

static void current_save_fsgs(void)
{
	unsigned long flags;

	local_irq_save(flags);
	save_fsgs(current);
	local_irq_restore(flags);
}

/* A task's data selectors are whatever its tracer set with privilege
 * level 3, among them selectors past the descriptor table or naming an
 * empty local-table slot: a load the processor refuses loads the null
 * selector instead. DS and ES retry with 0; FS has a fix-up of its own
 * for processors whose null load keeps the old base; GS loads through
 * asm_load_gs_index, which does the same. */
#define load_user_data_segment(seg, sel)                                                          \
	do {                                                                                      \
		unsigned int __sel = (sel);                                                       \
		asm volatile("1: movl %k0, %%" #seg "\n"                                          \
			     _ASM_EXTABLE_TYPE(1b, 1b, FIXUP_SET_REG | EX_DATA_REG(EX_REG_AX) | EX_DATA_IMM(0)) \
			     : "+a"(__sel)                                                        \
			     :                                                                    \
			     : "memory");                                                         \
	} while (0)

static __always_inline void load_user_fs_index(unsigned int sel)
{
	asm volatile("1: movl %0, %%fs\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, FIXUP_NULL_FS) : : "r"(sel) : "memory");
}

static __always_inline void load_fs_or_gs(unsigned short index, int which)
{
	if (which == 0)
		load_user_fs_index(index);
	else
		asm_load_gs_index(index);
}

static __always_inline void load_seg_legacy(unsigned short prev_index, unsigned long prev_base, unsigned short next_index,
					    unsigned long next_base, int which)
{
	if (next_index > 3) {
		load_fs_or_gs(next_index, which);
	} else if (next_base) {
		if (prev_index != next_index)
			load_fs_or_gs(next_index, which);
		native_write_msr(which == 0 ? MSR_FS_BASE : MSR_KERNEL_GS_BASE, (u32)next_base, next_base >> 32);
	} else if (prev_index | next_index | prev_base) {
		load_fs_or_gs(next_index, which);
	}
}

/* A thread's four selectors (es, ds, fsindex, gsindex, side by side) as
 * one word. */
static __always_inline u64 thread_selectors(const struct thread_struct *t)
{
	u64 v;

	static_assert(offsetof(struct thread_struct, gsindex) - offsetof(struct thread_struct, es) == 6);
	__builtin_memcpy(&v, &t->es, sizeof(v));
	return v;
}

/* ES, DS, FS and GS of next, prev's selectors already saved. */
static __always_inline void load_segments(struct thread_struct *prev, struct thread_struct *next, unsigned long cr4)
{
	if (unlikely(next->es | prev->es))
		load_user_data_segment(es, next->es);
	if (unlikely(next->ds | prev->ds))
		load_user_data_segment(ds, next->ds);

	if (cr4 & X86_CR4_FSGSBASE) {
		if (unlikely(prev->fsindex || next->fsindex))
			load_user_fs_index(next->fsindex);
		if (unlikely(prev->gsindex || next->gsindex))
			asm_load_gs_index(next->gsindex);
		wrfsbase(next->fsbase);
		inactive_gsbase_write(next->gsbase);
	} else {
		load_seg_legacy(prev->fsindex, prev->fsbase, next->fsindex, next->fsbase, 0);
		load_seg_legacy(prev->gsindex, prev->gsbase, next->gsindex, next->gsbase, 1);
	}
}

/*
 * The second half of a context switch, on next's stack with interrupts
 * off. The TLS descriptors are loaded. Until para-virtual guests, the
 * SYSRET stack-segment erratum and resource control: the para-virtual
 * batch end, a guest's per-CPU kernel stack update, the erratum's segment
 * reload and the resource-control switch are left out.
 */
extern "C" __sched struct task_struct *__switch_to(struct task_struct *prev_p, struct task_struct *next_p)
{
	struct thread_struct *prev = &prev_p->thread;
	struct thread_struct *next = &next_p->thread;
	int cpu = smp_processor_id();
	unsigned long cr4 = __cr4_read_shadow();

	if (!test_tsk_thread_flag(prev_p, TF_FPU_RELOAD) && !(prev_p->flags & (PF_KTHREAD | PF_USER_WORKER)))
		switch_fpu_prepare(prev_p, cpu);

	save_fsgs_cr4(prev_p, cr4);

	load_tls(next, cpu);

	prev->es = read_sel(2);
	prev->ds = read_sel(3);
	/* Between two tasks without selectors or bases (kernel threads) every
	 * rule of load_segments() leaves the registers as they are: one test of
	 * both sides skips them all. */
	if (thread_selectors(prev) | thread_selectors(next) | prev->fsbase | prev->gsbase | next->fsbase | next->gsbase)
		load_segments(prev, next, cr4);

	if (cr4 & X86_CR4_PKE) {
		prev->pkru = rdpkru();
		if (prev->pkru != next->pkru)
			wrpkru(next->pkru);
	}

	this_cpu_write(pcpu_hot.current_task, next_p);
	this_cpu_write(pcpu_hot.top_of_stack, task_stack_top(next_p));
	__switch_fpu_finish(next_p);

	/* The rare per-task work: speculation control (process.cpp). */
	if (unlikely((task_thread_info(next_p)->flags & _TF_WORK_CTXSW) ||
		     (task_thread_info(prev_p)->flags & _TF_WORK_CTXSW_PREV)))
		__switch_to_xtra(prev_p, next_p);

	return prev_p;
}

/* --- New threads --- */

/* The record is copied as far as the default register state reaches, the
 * size records are allocated at; from the statically sized first task,
 * which may be smaller, the rest is zeroed. The FPU state is fpu_clone's
 * to copy. */
extern "C" int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src)
{
	size_t len = (size_t)arch_task_struct_size;

	if (src == &init_task && len > sizeof(init_task)) {
		memcpy(dst, src, sizeof(init_task));
		memset((char *)dst + sizeof(init_task), 0, len - sizeof(init_task));
	} else {
		memcpy(dst, src, len);
	}
	return 0;
}

/* The frame a new task's first switch-in pops, followed by its registers. */
struct fork_frame {
	struct inactive_task_frame frame;
	struct pt_regs regs;
};

/* arch_prctl codes. */
#define APRCTL_SET_GS 0x1001
#define APRCTL_SET_FS 0x1002
#define APRCTL_GET_FS 0x1003
#define APRCTL_GET_GS 0x1004
#define APRCTL_GET_CPUID 0x1011
#define APRCTL_SET_CPUID 0x1012
#define APRCTL_MAP_VDSO_32 0x2002
#define APRCTL_MAP_VDSO_64 0x2003


/* A new thread's stack: its registers at the top, below them the frame
 * whose return address is the fork-return stub. Shadow stacks and TLS
 * come with user tasks; their steps are kept in order below. */
extern "C" int copy_thread(struct task_struct *p, const struct kernel_clone_args *args)
{
	struct pt_regs *childregs = task_pt_regs(p);
	struct fork_frame *fork_frame = container_of(childregs, struct fork_frame, regs);
	struct inactive_task_frame *frame = &fork_frame->frame;

	frame->bp = 0;
	frame->ret_addr = (unsigned long)ret_from_fork_asm;
	p->thread.sp = (unsigned long)fork_frame;
	p->thread.io_bitmap = nullptr;
	clear_tsk_thread_flag(p, TF_IO_BITMAP);
	p->thread.iopl_warn = 0;
	memset(p->thread.ptrace_bps, 0, sizeof(p->thread.ptrace_bps));

	current_save_fsgs();
	p->thread.fsindex = current->thread.fsindex;
	p->thread.fsbase = current->thread.fsbase;
	p->thread.gsindex = current->thread.gsindex;
	p->thread.gsbase = current->thread.gsbase;
	p->thread.es = read_sel(2);
	p->thread.ds = read_sel(3);

	unsigned long ssp = shstk_alloc_thread_stack(p, args->flags, args->stack_size);

	if (IS_ERR_VALUE(ssp))
		return (int)ssp;
	fpu_clone(p, args->flags, args->fn != nullptr, ssp);

	if (unlikely(p->flags & PF_KTHREAD)) {
		p->thread.pkru = 0x55555554; /* access to key 0 only */
		memset(childregs, 0, sizeof(struct pt_regs));
		frame->bx = (unsigned long)args->fn;
		frame->r12 = (unsigned long)args->fn_arg;
		return 0;
	}
	p->thread.pkru = (cr4_read_shadow() & X86_CR4_PKE) ? rdpkru() : 0;
	frame->bx = 0;
	/* The child returns to user mode where the parent will, seeing 0. */
	*childregs = *task_pt_regs(current);
	childregs->ax = 0;
	if (args->stack)
		childregs->sp = args->stack;
	if (unlikely(args->fn)) {
		/* A thread that runs kernel code first (the init thread). */
		childregs->sp = 0;
		childregs->ip = 0;
		frame->bx = (unsigned long)args->fn;
		frame->r12 = (unsigned long)args->fn_arg;
		return 0;
	}
	if (args->flags & CL_SET_TLS) {
		int ret = (int)do_arch_prctl_64(p, APRCTL_SET_FS, args->tls);

		if (ret)
			return ret;
	}
	/* Last: a failed clone has no reference to drop. */
	if (test_thread_flag(TF_IO_BITMAP))
		io_bitmap_share(p);
	return 0;
}

/* The first C code a new task runs; its caller goes on to user mode with
 * the registers at regs. A thread function returns only when it loaded a
 * user program into its own task; one that returns without a program to
 * go to ends the thread. */
extern "C" void ret_from_fork(struct task_struct *prev, struct pt_regs *regs, int (*fn)(void *), void *fn_arg)
{
	schedule_tail(prev);
	if (unlikely(fn)) {
		int ret = fn(fn_arg);

		if (!user_mode(regs))
			do_exit(ret);
		regs->ax = 0;
	}
	syscall_exit_to_user_mode(regs);
}

#define loadsegment(seg, v) asm volatile("movl %k0, %%" #seg : : "r"((unsigned int)(v)) : "memory")

/* A new program image starts with null data selectors and bases, at ip
 * with stack sp and interrupts enabled. */
static void start_thread_common(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp, u16 _cs,
				u16 _ss, u16 _ds)
{
	WARN_ON_ONCE(regs != task_pt_regs(current));
	reset_thread_features();

	/* On these processors a null selector keeps the old base: load a
	 * flat one first. */
	if (static_cpu_has(X86_BUG_NULL_SEG)) {
		loadsegment(fs, __USER_DS);
		asm_load_gs_index(__USER_DS);
	}
	loadsegment(fs, 0);
	loadsegment(es, _ds);
	loadsegment(ds, _ds);
	asm_load_gs_index(0);
	/* Not every processor clears the base with the null selector. */
	native_write_msr(MSR_FS_BASE, 0, 0);
	native_write_msr(MSR_KERNEL_GS_BASE, 0, 0);
	current->thread.fsindex = 0;
	current->thread.fsbase = 0;
	current->thread.gsindex = 0;
	current->thread.gsbase = 0;
	current->thread.es = _ds;
	current->thread.ds = _ds;

	regs->ip = new_ip;
	regs->sp = new_sp;
	regs->cs = _cs;
	regs->ss = _ss;
	regs->flags = X86_EFLAGS_IF | 0x2; /* bit 1 always reads 1 */
}

extern "C" void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp)
{
	start_thread_common(regs, new_ip, new_sp, __USER_CS, __USER_DS, 0);
}

/* A 32-bit image starts in compatibility mode with flat data selectors. */
extern "C" void compat_start_thread(struct pt_regs *regs, u32 new_ip, u32 new_sp, bool x32)
{
	start_thread_common(regs, new_ip, new_sp, x32 ? __USER_CS : __USER32_CS, __USER_DS, __USER_DS);
}

/* A dying thread's breakpoints leave the debug registers with it, and its
 * I/O map its reference (also a child whose clone failed). */
extern "C" void exit_thread(struct task_struct *tsk)
{
	if (test_tsk_thread_flag(tsk, TF_IO_BITMAP))
		io_bitmap_exit(tsk);
	shstk_free(tsk);
	flush_ptrace_hw_breakpoint(tsk);
}

/* A new image starts with no TLS selectors or bases, no breakpoints and
 * a clean FPU. */
extern "C" void flush_thread(void)
{
	struct task_struct *tsk = current;

	flush_ptrace_hw_breakpoint(tsk);
	memset(tsk->thread.tls_array, 0, sizeof(tsk->thread.tls_array));
	fpu_flush_thread();
}

/* Firmware may have moved this CPU's TSC while it slept: put it back. */
extern "C" void arch_cpu_idle_enter(void)
{
	tsc_verify_tsc_adjust(false);
	local_touch_nmi();
}

/* The execve numbers of the two tables. */
static constexpr unsigned long NR_EXECVE_64 = 59, NR_EXECVE_32 = 11;

/* A 64-bit image keeps the personality it was started with (setarch's
 * linux32 still names i686 to its children); only read-implies-exec,
 * which 64-bit mappings never have, goes. */
extern "C" void set_personality_64bit(void)
{
	clear_thread_flag(TF_ADDR32);
	/* Tracers see the call as the 64-bit execve, and the rest of the
	 * load (its maps, its stack) is placed for a 64-bit program even
	 * when a 32-bit program called. */
	task_pt_regs(current)->orig_ax = NR_EXECVE_64;
	current->thread_info.status &= ~TS_COMPAT;
	if (current->mm)
		current->mm->context.flags |= MM_CONTEXT_HAS_VSYSCALL;
	current->personality &= ~(unsigned int)READ_IMPLIES_EXEC;
}

/* From here on the load counts as a 32-bit call, so that the maps it
 * makes go below 4 GiB; the exit to user mode clears the mark. */
extern "C" void set_personality_ia32(bool x32)
{
	set_thread_flag(TF_ADDR32);
	if (x32)
		return;
	if (current->mm)
		current->mm->context.flags |= MM_CONTEXT_UPROBE_IA32;
	current->personality |= (unsigned int)force_personality32;
	task_pt_regs(current)->orig_ax = NR_EXECVE_32;
	current->thread_info.status |= TS_COMPAT;
}

/* Up to 8 KiB off the top, 16-byte aligned. */
extern "C" unsigned long arch_align_stack(unsigned long sp)
{
	if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
		sp -= get_random_u32() % 8192;
	return sp & ~0xfUL;
}

/* The break starts at a random page up to 32 MiB above the end of the
 * program in a 32-bit address space, up to 1 GiB above it otherwise. */
extern "C" unsigned long arch_randomize_brk(struct mm_struct *mm)
{
	return randomize_page(mm->brk, test_thread_flag(TF_ADDR32) ? 0x02000000UL : 0x40000000UL);
}


/* Where a sleeping task waits: the first return address outside the
 * scheduler on its stack. The image keeps no frame pointers, so the stack
 * is scanned upward from the switch frame for kernel-text addresses. */
extern "C" unsigned long __get_wchan(struct task_struct *p)
{
	unsigned long *sp = (unsigned long *)READ_ONCE(p->thread.sp);
	unsigned long *bottom = (unsigned long *)p->stack, *top = bottom + THREAD_SIZE / sizeof(long);

	if (sp < bottom || sp >= top)
		return 0;
	for (; sp < top - 1; sp++) {
		unsigned long addr = READ_ONCE(*sp);

		if (core_kernel_text(addr) && !in_sched_functions(addr))
			return addr;
	}
	return 0;
}

/* ---- segment bases and arch_prctl ---- */

extern "C" {

unsigned long x86_gsbase_read_cpu_inactive(void)
{
	unsigned long gsbase, flags;

	if (!boot_cpu_has(X86_FEATURE_FSGSBASE))
		return native_read_msr(MSR_KERNEL_GS_BASE);
	/* An interrupt between the two swaps would run on the user's base. */
	local_irq_save(flags);
	gsbase = inactive_gsbase_read();
	local_irq_restore(flags);
	return gsbase;
}

unsigned long x86_fsgsbase_read_task(struct task_struct *task, unsigned short selector)
{
	unsigned short idx = selector >> 3;
	unsigned long base = 0;

	if (selector & 4) { /* the local table */
		struct mm_struct *mm = task->mm;

		if (!mm)
			return 0;
		mutex_lock(&mm->context.lock);
		struct ldt_struct *ldt = mm->context.ldt;

		if (ldt && idx < ldt->nr_entries)
			base = get_desc_base(&ldt->entries[idx]);
		mutex_unlock(&mm->context.lock);
	} else if (idx >= GDT_ENTRY_TLS_MIN && idx <= GDT_ENTRY_TLS_MAX) {
		struct desc_struct d;

		memcpy(&d, &task->thread.tls_array[idx - GDT_ENTRY_TLS_MIN], sizeof(d));
		base = get_desc_base(&d);
	}
	return base;
}

/* Another task's saved base; without FSGSBASE a non-null selector's base
 * was not saved (save_fsgs_cr4) and comes from its descriptor. */
static unsigned long saved_base(struct task_struct *task, unsigned short sel, unsigned long base)
{
	if (boot_cpu_has(X86_FEATURE_FSGSBASE) || !sel)
		return base;
	return x86_fsgsbase_read_task(task, sel);
}

unsigned long x86_fsbase_read_task(struct task_struct *task)
{
	if (task == current)
		return boot_cpu_has(X86_FEATURE_FSGSBASE) ? rdfsbase() : native_read_msr(MSR_FS_BASE);
	return saved_base(task, task->thread.fsindex, task->thread.fsbase);
}

unsigned long x86_gsbase_read_task(struct task_struct *task)
{
	if (task == current)
		return x86_gsbase_read_cpu_inactive();
	return saved_base(task, task->thread.gsindex, task->thread.gsbase);
}

void release_thread(struct task_struct *dead_task) { WARN_ON(dead_task->mm); }

void x86_fsbase_write_task(struct task_struct *task, unsigned long fsbase)
{
	WARN_ON_ONCE(task == current);
	task->thread.fsbase = fsbase;
}

void x86_gsbase_write_task(struct task_struct *task, unsigned long gsbase)
{
	WARN_ON_ONCE(task == current);
	task->thread.gsbase = gsbase;
}

long do_arch_prctl_64(struct task_struct *task, int option, unsigned long arg2)
{
	switch (option) {
	case APRCTL_SET_GS:
	case APRCTL_SET_FS: {
		bool fs = option == APRCTL_SET_FS;

		if (unlikely(arg2 >= TASK_SIZE_MAX))
			return -EPERM;
		preempt_disable();
		if (task == current) {
			/* The selector goes null first: a base written while a
			 * selector is loaded would be replaced at the next switch. */
			if (fs) {
				loadsegment(fs, 0);
				native_write_msr(MSR_FS_BASE, (u32)arg2, arg2 >> 32);
			} else {
				unsigned long flags;

				local_irq_save(flags);
				asm_load_gs_index(0);
				native_write_msr(MSR_KERNEL_GS_BASE, (u32)arg2, arg2 >> 32);
				local_irq_restore(flags);
			}
		}
		if (fs) {
			task->thread.fsindex = 0;
			task->thread.fsbase = arg2;
		} else {
			task->thread.gsindex = 0;
			task->thread.gsbase = arg2;
		}
		preempt_enable();
		return 0;
	}
	case APRCTL_GET_FS:
		return put_user(x86_fsbase_read_task(task), (unsigned long __user *)arg2);
	case APRCTL_GET_GS:
		return put_user(x86_gsbase_read_task(task), (unsigned long __user *)arg2);
	case APRCTL_SHSTK_ENABLE:
	case APRCTL_SHSTK_DISABLE:
	case APRCTL_SHSTK_LOCK:
	case APRCTL_SHSTK_UNLOCK:
	case APRCTL_SHSTK_STATUS:
		return shstk_prctl(task, option, arg2);
	case APRCTL_MAP_VDSO_32:
	case APRCTL_MAP_VDSO_64: {
		const struct vdso_image *image = option == APRCTL_MAP_VDSO_32 ? &vdso_image_32 : &vdso_image_64;
		int ret = map_vdso_once(image, arg2);

		return ret ? ret : (long)image->size;
	}
	default:
		return -EINVAL;
	}
}

/* The codes that 32-bit callers share. CPUID faulting is not offered. */
long do_arch_prctl_common(int option, unsigned long arg2)
{
	switch (option) {
	case APRCTL_GET_CPUID:
		return !test_thread_flag(TF_NO_CPUID);
	case APRCTL_SET_CPUID:
		return -ENODEV;
	case APRCTL_XCOMP_SUPPORTED:
	case APRCTL_XCOMP_PERMITTED:
	case APRCTL_XCOMP_REQUEST:
	case APRCTL_XCOMP_GUEST_PERMITTED:
	case APRCTL_XCOMP_GUEST_REQUEST:
		return fpu_xstate_prctl(option, arg2);
	default:
		return -EINVAL;
	}
}

long __x64_sys_arch_prctl(const struct pt_regs *regs)
{
	int option = (int)regs->di;
	long ret = do_arch_prctl_64(current, option, regs->si);

	if (ret == -EINVAL)
		ret = do_arch_prctl_common(option, regs->si);
	return ret;
}

long __ia32_compat_sys_arch_prctl(const struct pt_regs *regs)
{
	return do_arch_prctl_common((int)regs->bx, (u32)regs->cx);
}

} // extern "C"
