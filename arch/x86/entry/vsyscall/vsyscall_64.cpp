// The vsyscall page: old 64-bit programs call gettimeofday, time and getcpu
// at fixed addresses in the top page of the address space. Its code never
// runs in user mode: in "emulate" mode the page is mapped readable but not
// executable, in "xonly" and "none" it is not mapped at all, and every
// instruction fetch there faults into emulate_vsyscall, which makes the
// call itself and returns to the caller as the page's RET would.
//
// The mode is fixed at boot; the page, its mapping and the gate record
// are written only during start-up.
#include <arch/cpufeature.h>
#include <arch/fixmap.h>
#include <arch/page.h>
#include <arch/pgtable.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/traps.h>
#include <arch/vsyscall.h>
#include <korvu/entry-common.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/mm_types.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/sched.h>
#include <korvu/seccomp.h>
#include <korvu/signal.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>

extern "C" {

int vsyscall_mode = VSYSCALL_NONE;

static int __init vsyscall_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "emulate"))
		vsyscall_mode = VSYSCALL_EMULATE;
	else if (!strcmp(str, "xonly"))
		vsyscall_mode = VSYSCALL_XONLY;
	else if (!strcmp(str, "none"))
		vsyscall_mode = VSYSCALL_NONE;
	else
		return -EINVAL;
	return 0;
}
early_param("vsyscall", vsyscall_setup);

/* What user code reads in emulate mode: at each entry point "mov $nr,
 * %rax; syscall; ret", everywhere else breakpoints. */
u8 __vsyscall_page[PAGE_SIZE] __aligned(PAGE_SIZE);

/* The 64-bit calls behind entries 0, 1 and 2. */
static const int vsyscall_numbers[3] = {96, 201, 309};

static void __init fill_vsyscall_page(void)
{
	memset(__vsyscall_page, 0xcc, sizeof(__vsyscall_page));
	for (int i = 0; i < 3; i++) {
		const u32 nr = (u32)vsyscall_numbers[i];
		const u8 code[] = {0x48, 0xc7, 0xc0, (u8)nr, (u8)(nr >> 8), 0, 0, 0x0f, 0x05, 0xc3};

		memcpy(__vsyscall_page + i * 1024, code, sizeof(code));
	}
}

static void warn_bad_vsyscall(const char *level, struct pt_regs *regs, const char *message)
{
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
	struct task_struct *tsk = current;

	if (!show_unhandled_signals || !__ratelimit(&rs))
		return;
	printk("%s%s[%d] %s ip:%lx cs:%lx sp:%lx ax:%lx si:%lx di:%lx\n", level, tsk->comm, task_pid_nr(tsk),
	       message, regs->ip, regs->cs, regs->sp, regs->ax, regs->si, regs->di);
}

/* The entry number of a fetch at addr: 0 to 2, or -EINVAL for an address
 * that is no entry point. */
static int addr_to_vsyscall_nr(unsigned long addr)
{
	int nr;

	if ((addr & ~0xC00UL) != VSYSCALL_ADDR)
		return -EINVAL;
	nr = (int)((addr & 0xC00UL) >> 10);
	return nr >= 3 ? -EINVAL : nr;
}

/* A pointer the call would write: null or below the user limit. Otherwise
 * the task gets the page fault the call would have taken. */
static bool write_ok_or_segv(unsigned long ptr, size_t size)
{
	struct thread_struct *thread = &current->thread;

	if (!ptr || access_ok((void __user *)ptr, size))
		return true;
	thread->error_code = X86_PF_USER | X86_PF_WRITE;
	thread->cr2 = ptr;
	thread->trap_nr = X86_TRAP_PF;
	force_sig_fault(SIGSEGV, SEGV_MAPERR, (void __user *)ptr);
	return false;
}

bool emulate_vsyscall(unsigned long error_code, struct pt_regs *regs, unsigned long address)
{
	unsigned long caller, orig_dx;
	int vsyscall_nr, syscall_nr;
	bool args_ok;
	long ret;

	/* Only user-mode reads and fetches qualify. */
	if ((error_code & (X86_PF_WRITE | X86_PF_USER)) != X86_PF_USER)
		return false;

	if (address != regs->ip) {
		if (vsyscall_mode != VSYSCALL_EMULATE)
			warn_bad_vsyscall(KERN_INFO, regs,
					  "vsyscall read attempt denied -- look up the vsyscall kernel parameter if you need a workaround");
		return false;
	}

	/* A fetch fault on a processor with NX says it was a fetch. */
	WARN_ON_ONCE(boot_cpu_has(X86_FEATURE_NX) && !(error_code & X86_PF_INSTR));

	if (vsyscall_mode == VSYSCALL_NONE) {
		warn_bad_vsyscall(KERN_INFO, regs, "vsyscall attempted with vsyscall=none");
		return false;
	}

	vsyscall_nr = addr_to_vsyscall_nr(address);
	if (vsyscall_nr < 0) {
		warn_bad_vsyscall(KERN_WARNING, regs,
				  "misaligned vsyscall (exploit attempt or buggy program) -- look up the vsyscall kernel parameter if you need a workaround");
		goto sigsegv;
	}

	if (get_user(caller, (unsigned long __user *)regs->sp)) {
		warn_bad_vsyscall(KERN_WARNING, regs, "vsyscall with bad stack (exploit attempt?)");
		goto sigsegv;
	}

	if (vsyscall_nr == 0)
		args_ok = write_ok_or_segv(regs->di, 16) && write_ok_or_segv(regs->si, 8);
	else if (vsyscall_nr == 1)
		args_ok = write_ok_or_segv(regs->di, 8);
	else
		args_ok = write_ok_or_segv(regs->di, 4) && write_ok_or_segv(regs->si, 4);
	if (!args_ok) {
		warn_bad_vsyscall(KERN_INFO, regs, "vsyscall fault (exploit attempt?)");
		goto sigsegv;
	}
	syscall_nr = vsyscall_numbers[vsyscall_nr];

	/* System-call filters see the call as the page would have made it. */
	regs->orig_ax = syscall_nr;
	regs->ax = -ENOSYS;
	if (READ_ONCE(task_thread_info(current)->syscall_work) & SYSCALL_WORK_SECCOMP) {
		long skip = __secure_computing(nullptr);

		if ((!skip && regs->orig_ax != (unsigned long)syscall_nr) || regs->ip != address) {
			warn_bad_vsyscall(KERN_DEBUG, regs, "seccomp tried to change syscall nr or ip");
			force_exit_sig(SIGSYS);
			return true;
		}
		regs->orig_ax = -1;
		if (skip)
			goto do_ret; /* the filter left its result in RAX */
	}

	regs->orig_ax = -1;
	if (vsyscall_nr == 0) {
		ret = __x64_sys_gettimeofday(regs);
	} else if (vsyscall_nr == 1) {
		ret = __x64_sys_time(regs);
	} else {
		/* getcpu's third argument is not the caller's. */
		orig_dx = regs->dx;
		regs->dx = 0;
		ret = __x64_sys_getcpu(regs);
		regs->dx = orig_dx;
	}
	if (ret == -EFAULT) {
		warn_bad_vsyscall(KERN_INFO, regs, "vsyscall fault (exploit attempt?)");
		goto sigsegv;
	}
	regs->ax = ret;

do_ret:
	/* The page's RET. */
	regs->ip = caller;
	regs->sp += 8;
	return true;

sigsegv:
	force_sig(SIGSEGV);
	return true;
}

static const char *gate_vma_name(struct vm_area_struct *vma) { return "[vsyscall]"; }

static const struct vm_operations_struct gate_vma_ops = {
	.name = gate_vma_name,
};

/* The page as process memory maps show it; filled in by map_vsyscall.
 * The record has a read-only view of its flags, so it is built in place. */
alignas(struct vm_area_struct) static u8 gate_vma_storage[sizeof(struct vm_area_struct)];
#define gate_vma (*reinterpret_cast<struct vm_area_struct *>(gate_vma_storage))

struct vm_area_struct *get_gate_vma(struct mm_struct *mm)
{
	if (!mm || !(mm->context.flags & MM_CONTEXT_HAS_VSYSCALL) || vsyscall_mode == VSYSCALL_NONE)
		return nullptr;
	return &gate_vma;
}

int in_gate_area(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma = get_gate_vma(mm);

	return vma && addr >= vma->vm_start && addr < vma->vm_end;
}

int in_gate_area_no_mm(unsigned long addr)
{
	return vsyscall_mode != VSYSCALL_NONE && (addr & PAGE_MASK) == VSYSCALL_ADDR;
}

/* The user bit on every level above the page, in a root. */
void set_vsyscall_pgtable_user_bits(pgd_t *root)
{
	pgd_t *pgd = root + pgd_index(VSYSCALL_ADDR);
	p4d_t *p4d;
	pud_t *pud;
	pmd_t *pmd;

	set_pgd(pgd, __pgd(pgd_val(*pgd) | _PAGE_USER));
	p4d = p4d_offset(pgd, VSYSCALL_ADDR);
	set_p4d(p4d, __p4d(p4d_val(*p4d) | _PAGE_USER));
	if (p4d_none(*p4d))
		return;
	pud = pud_offset(p4d, VSYSCALL_ADDR);
	set_pud(pud, __pud(pud_val(*pud) | _PAGE_USER));
	if (pud_none(*pud) || pud_leaf(*pud))
		return;
	pmd = pmd_offset(pud, VSYSCALL_ADDR);
	if (!pmd_none(*pmd) && !pmd_leaf(*pmd))
		set_pmd(pmd, __pmd(pmd_val(*pmd) | _PAGE_USER));
}

void __init map_vsyscall(void)
{
	gate_vma.vm_start = VSYSCALL_ADDR;
	gate_vma.vm_end = VSYSCALL_ADDR + PAGE_SIZE;
	gate_vma.vm_page_prot = __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED);
	vm_flags_init(&gate_vma, vsyscall_mode == VSYSCALL_XONLY ? VM_EXEC : VM_READ | VM_EXEC);
	gate_vma.vm_ops = &gate_vma_ops;
	if (vsyscall_mode != VSYSCALL_EMULATE)
		return;
	fill_vsyscall_page();
	__native_set_fixmap(__virt_to_fix(VSYSCALL_ADDR),
			    pfn_pte(PHYS_PFN(__pa_symbol(__vsyscall_page)),
				    __pgprot(_PAGE_NX | _PAGE_GLOBAL | _PAGE_ACCESSED | _PAGE_USER | _PAGE_PRESENT)));
	set_vsyscall_pgtable_user_bits(init_top_pgt);
}

} // extern "C"
