// The page-fault handler.
//
// A fault is sorted by its address: kernel addresses are never resolved
// here (only spurious faults, left by lazy TLB invalidation after a
// permission was widened, are recognised; everything else goes to the
// exception table or the oops report); user addresses go to the generic
// fault path of the address space, first under the region's own lock and
// then under the address-space lock. A user-mode failure becomes a signal,
// a kernel-mode one an exception-table fix-up or an oops.
//
// The decisions that need nothing but the error code, the address and the
// interrupted context are in fault.h, where the host tests reach them.
#define pr_fmt(fmt) fmt

#include <arch/cpufeature.h>
#include <arch/desc.h>
#include <arch/page.h>
#include <arch/pgtable.h>
#include <arch/processor.h>
#include <arch/processor-flags.h>
#include <arch/ptrace.h>
#include <arch/sections.h>
#include <arch/setup.h>
#include <arch/special_insns.h>
#include <arch/tlbflush.h>
#include <arch/traps.h>
#include <arch/uaccess.h>
#include <arch/vdso.h>
#include <korvu/bug.h>
#include <korvu/entry-common.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/kprobes.h>
#include <korvu/mm_fault.h>
#include <korvu/mmiotrace.h>
#include <korvu/mmap_lock.h>
#include <korvu/kernel.h>
#include <korvu/panic.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/sched.h>
#include <korvu/signal.h>
#include <korvu/uaccess.h>
#include <korvu/init.h>
#include <korvu/smp.h>

#include "fault.h"

/* The early page tables map the direct mapping 2 MiB at a time as it is
 * touched; they serve until start-up builds the kernel's own tables. */
static bool early_direct_map_fault(unsigned long address)
{
	unsigned long physaddr = address - page_offset_base;
	unsigned int bits = pgtable_l5_enabled() ? 52 : 46;

	/* Only during boot: the early tables' code goes with the init
	 * memory, and a later fault here is a plain kernel fault. */
	if (system_state != SYSTEM_BOOTING)
		return false;
	if (address < page_offset_base || physaddr >= (1UL << bits))
		return false;
	return __early_make_pgtable(address, (physaddr & PMD_MASK) + early_pmd_flags);
}

/* ---- reports ---- */

static bool read_entry(unsigned long table, unsigned long index, unsigned long *entry)
{
	return !copy_from_kernel_nofault(entry, (const u64 *)__va(table) + (index & 511), sizeof(*entry));
}

extern "C" {

/* The raw entries of the walk from CR3 to the address. */
void dump_pagetable(unsigned long address)
{
	unsigned long table = __read_cr3() & PTE_PFN_MASK & ~sme_me_mask;
	unsigned long entry;

	if (!read_entry(table, address >> (pgtable_l5_enabled() ? 48 : 39), &entry))
		goto bad;
	printk(KERN_INFO "PGD %lx ", entry);
	if (pgtable_l5_enabled()) {
		if (!(entry & _PAGE_PRESENT))
			goto out;
		if (!read_entry(entry & PTE_PFN_MASK, address >> 39, &entry))
			goto bad;
	}
	pr_cont("P4D %lx ", entry);
	if (!(entry & _PAGE_PRESENT))
		goto out;
	if (!read_entry(entry & PTE_PFN_MASK, address >> 30, &entry))
		goto bad;
	pr_cont("PUD %lx ", entry);
	if (!(entry & _PAGE_PRESENT) || (entry & _PAGE_PSE))
		goto out;
	if (!read_entry(entry & PTE_PFN_MASK, address >> 21, &entry))
		goto bad;
	pr_cont("PMD %lx ", entry);
	if (!(entry & (_PAGE_PRESENT | _PAGE_PROTNONE)) || (entry & _PAGE_PSE))
		goto out;
	if (!read_entry(entry & PTE_PFN_MASK, address >> 12, &entry))
		goto bad;
	pr_cont("PTE %lx", entry);
out:
	pr_cont("\n");
	return;
bad:
	printk(KERN_INFO "BAD\n");
}

/* One descriptor of the GDT named by its selector, for the report of an
 * implicit kernel access made on behalf of user mode. */
void show_ldttss(const struct desc_ptr *gdt, const char *name, u16 index)
{
	unsigned long offset = index & 0xfff8;
	unsigned char desc[16];

	if (index == 0) {
		pr_alert("%s: NULL\n", name);
		return;
	}
	if (offset + sizeof(desc) >= (unsigned long)gdt->size) {
		pr_alert("%s: 0x%hx -- out of bounds\n", name, index);
		return;
	}
	if (copy_from_kernel_nofault(desc, (const void *)(gdt->address + offset), sizeof(desc))) {
		pr_alert("%s: 0x%hx -- GDT entry is not readable\n", name, index);
		return;
	}
	pr_alert("%s: 0x%hx -- base=0x%lx limit=0x%x\n", name, index, pf_desc_base(desc), pf_desc_limit(desc));
}

} // extern "C"

static inline unsigned short store_ldt_selector(void)
{
	unsigned short sel;

	asm volatile("sldt %0" : "=rm"(sel));
	return sel;
}

/* Whether the instruction at the fault is a prefetch on a processor that
 * faults on them (AMD family 0Fh up to model 0x3f). */
static bool is_prefetch(struct pt_regs *regs, unsigned long error_code, unsigned long addr)
{
	bool user = user_mode(regs);
	bool ret;

	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD || boot_cpu_data.x86 != 0xf || boot_cpu_data.x86_model > 0x3f)
		return false;
	if (error_code & X86_PF_INSTR)
		return false;

	pagefault_disable();
	ret = pf_instruction_is_prefetch(
		[user](unsigned long at, unsigned char *byte) {
			if (user)
				return !copy_from_user(byte, (const void __user *)at, 1);
			return !copy_from_kernel_nofault(byte, (const void *)at, 1);
		},
		regs->ip, !user || regs->cs == PF_USER_CS);
	pagefault_enable();
	return ret;
}

static void page_fault_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	unsigned long flags;
	int sig;

	flags = oops_begin();
	if (oops_may_print()) {
		if (address < PAGE_SIZE && !user_mode(regs))
			printk(KERN_ALERT "BUG: kernel NULL pointer dereference, address: %px\n", (void *)address);
		else
			printk(KERN_ALERT "BUG: unable to handle page fault for address: %px\n", (void *)address);

		printk(KERN_ALERT "#PF: %s %s in %s mode\n", (error_code & X86_PF_USER) ? "user" : "supervisor",
		       pf_access_text(error_code), user_mode(regs) ? "user" : "kernel");
		printk(KERN_ALERT "#PF: error_code(0x%04lx) - %s\n", error_code, pf_error_text(error_code));

		if (!(error_code & X86_PF_USER) && user_mode(regs)) {
			struct desc_ptr idt, gdt;

			native_store_idt(&idt);
			native_store_gdt(&gdt);
			pr_alert("IDT: 0x%lx (limit=0x%hx) GDT: 0x%lx (limit=0x%hx)\n", idt.address, idt.size,
				 gdt.address, gdt.size);
			show_ldttss(&gdt, "LDTR", store_ldt_selector());
			show_ldttss(&gdt, "TR", (u16)store_tr());
		}
		dump_pagetable(address);
	}

	if (task_stack_end_corrupted(current))
		printk(KERN_EMERG "Thread overran stack, or stack corrupted\n");

	sig = SIGKILL;
	if (__die("Oops", regs, error_code))
		sig = 0;
	printk(KERN_DEFAULT "CR2: %016lx\n", address);
	oops_end(flags, regs, sig);
}

static void kernelmode_fixup_or_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	WARN_ON_ONCE(user_mode(regs));
	if (fixup_exception(regs, X86_TRAP_PF, error_code, address))
		return;
	/* A prefetch on an affected processor is simply skipped over by
	 * retrying: the erratum does not repeat. */
	if (is_prefetch(regs, error_code, address))
		return;
	page_fault_oops(regs, error_code, address);
}

/* ---- signals ---- */

static void set_signal_archinfo(unsigned long address, unsigned long error_code)
{
	struct task_struct *tsk = current;

	tsk->thread.trap_nr = X86_TRAP_PF;
	tsk->thread.cr2 = address;
	tsk->thread.error_code = pf_signal_error_code(address, error_code);
}

static void show_signal_msg(struct pt_regs *regs, unsigned long error_code, unsigned long address,
			    struct task_struct *tsk)
{
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
	const char *loglvl = task_pid_nr(tsk) > 1 ? KERN_INFO : KERN_EMERG;
	int cpu = raw_smp_processor_id();

	if (!show_unhandled_signals || !unhandled_signal(tsk, SIGSEGV) || !__ratelimit(&rs))
		return;
	printk("%s%s[%d]: segfault at %lx ip %px sp %px error %lx", loglvl, tsk->comm, task_pid_nr(tsk), address,
	       (void *)regs->ip, (void *)regs->sp, error_code);
	print_vma_addr(KERN_CONT " in ", regs->ip);
	pr_cont(" likely on CPU %d (core %d, socket %d)", cpu, per_cpu(cpu_info, cpu).topo.core_id,
		per_cpu(cpu_info, cpu).topo.pkg_id);
	pr_cont("\n");
	show_opcodes(regs, loglvl);
}

static void __bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address,
				   u32 pkey, int si_code)
{
	struct task_struct *tsk = current;

	if (!user_mode(regs)) {
		kernelmode_fixup_or_oops(regs, error_code, address);
		return;
	}
	/* A kernel access made for user mode (a descriptor-table read during
	 * event delivery) has no user to signal. */
	if (!(error_code & X86_PF_USER)) {
		page_fault_oops(regs, error_code, address);
		return;
	}

	local_irq_enable();
	if (is_prefetch(regs, error_code, address))
		return;
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && pf_amd_erratum_100(regs->cs, address))
		return;
	/* A vDSO instruction that may fault hands the fault to its caller. */
	if (fixup_vdso_exception(regs, X86_TRAP_PF, error_code, address))
		return;

	error_code = pf_signal_error_code(address, error_code);
	show_signal_msg(regs, error_code, address, tsk);
	set_signal_archinfo(address, error_code);
	/* Protection keys are never enabled here: every failure is a plain
	 * SIGSEGV. */
	force_sig_fault(SIGSEGV, si_code, (void *)address);
}

static void bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	__bad_area_nosemaphore(regs, error_code, address, 0, SEGV_MAPERR);
}

/* The region refuses the access. Protection keys are never enabled, so
 * the failure is always a plain access error. */
static void bad_area_access_error(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	__bad_area_nosemaphore(regs, error_code, address, 0, SEGV_ACCERR);
}

static void do_sigbus(struct pt_regs *regs, unsigned long error_code, unsigned long address, vm_fault_t fault)
{
	if (!user_mode(regs)) {
		kernelmode_fixup_or_oops(regs, error_code, address);
		return;
	}
	if (is_prefetch(regs, error_code, address))
		return;
	if (fixup_vdso_exception(regs, X86_TRAP_PF, error_code, address))
		return;
	error_code = pf_signal_error_code(address, error_code);
	set_signal_archinfo(address, error_code);
	if (fault & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE))
		printk(KERN_ERR "MCE: Killing %s:%d due to hardware memory corruption fault at %lx\n", current->comm,
		       task_pid_nr(current), address);
	/* Until machine-check handling: a plain address error. */
	force_sig_fault(SIGBUS, BUS_ADRERR, (void *)address);
}

/* A signal waits while the fault was left unfinished: deliver it first.
 * From user mode any signal counts, from kernel mode only a fatal one. */
static bool fault_signal_pending(vm_fault_t fault, struct pt_regs *regs)
{
	if (!(fault & VM_FAULT_RETRY))
		return false;
	if (fatal_signal_pending(current))
		return true;
	return user_mode(regs) && signal_pending(current);
}

/* ---- kernel addresses ---- */

extern "C" {

int spurious_kernel_fault_check(unsigned long error_code, pte_t *pte)
{
	return pf_entry_allows(error_code, pte_val(*pte), cpu_feature_enabled(X86_FEATURE_SHSTK));
}

/*
 * Whether the kernel's own tables already allow the access: another CPU
 * (or this one, before its TLB caught up) widened the permission without
 * a flush, which is allowed for kernel mappings.
 */
int spurious_kernel_fault(unsigned long error_code, unsigned long address)
{
	pgd_t *pgd;
	p4d_t *p4d;
	pud_t *pud;
	pmd_t *pmd;
	pte_t *pte;
	int ret;

	if (!pf_may_be_spurious(error_code))
		return 0;

	pgd = pgd_offset_k(address);
	if (pgd_none(*pgd))
		return 0;
	p4d = p4d_offset(pgd, address);
	if (p4d_none(*p4d))
		return 0;
	pud = pud_offset(p4d, address);
	if (!pud_present(*pud))
		return 0;
	if (pud_leaf(*pud))
		return spurious_kernel_fault_check(error_code, (pte_t *)pud);
	pmd = pmd_offset(pud, address);
	if (!pmd_present(*pmd))
		return 0;
	if (pmd_leaf(*pmd))
		return spurious_kernel_fault_check(error_code, (pte_t *)pmd);
	pte = pte_offset_kernel(pmd, address);
	if (!pte_present(*pte))
		return 0;
	ret = spurious_kernel_fault_check(error_code, pte);
	if (!ret)
		return 0;
	/* The upper level must allow the access as well. */
	ret = spurious_kernel_fault_check(error_code, (pte_t *)pmd);
	WARN_ONCE(!ret, "PMD has incorrect permission bits\n");
	return ret;
}

void do_kern_addr_fault(struct pt_regs *regs, unsigned long hw_error_code, unsigned long address)
{
	/* Protection keys never apply to kernel pages. */
	WARN_ON_ONCE(hw_error_code & X86_PF_PK);

	if (spurious_kernel_fault(hw_error_code, address))
		return;
	/* The address-space lock is never taken here: the fault may come
	 * from a context that holds it. */
	bad_area_nosemaphore(regs, hw_error_code, address);
}

/* ---- user addresses ---- */

/* Whether the region refuses the access. Protection keys are never
 * enabled, so the rights register reads as 0. */
int access_error(unsigned long error_code, struct vm_area_struct *vma)
{
	return pf_access_error(error_code, vma->vm_flags, 0, vma->vm_mm == current->mm);
}

void do_user_addr_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	struct vm_area_struct *vma;
	unsigned int flags;
	vm_fault_t fault;

	/* User code never runs the vsyscall page: a fetch there is a call
	 * to emulate (or refuse), and a read in the modes that leave the page
	 * unmapped is reported before it fails as any other. */
	if ((address & PAGE_MASK) == VSYSCALL_ADDR && emulate_vsyscall(error_code, regs, address))
		return;

	/* A kernel instruction fetch from a user address. */
	if ((error_code & (X86_PF_USER | X86_PF_INSTR)) == X86_PF_INSTR) {
		if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 == 0xf) {
			unsigned long target = pf_amd_erratum_93_target(address, regs->ip, !user_mode(regs),
									(unsigned long)_stext, (unsigned long)_etext);

			if (target) {
				printk_once(KERN_ERR "******* Your BIOS seems to not contain a fix for K8 errata #93\n"
						     "******* Working around it, but it may cause SEGVs or burn power.\n"
						     "******* Please consider a BIOS update.\n"
						     "******* Disabling USB legacy in the BIOS may also help.\n");
				regs->ip = target;
				return;
			}
		}
		page_fault_oops(regs, error_code, address);
		return;
	}

	if (unlikely(error_code & X86_PF_RSVD)) {
		pgtable_bad(regs, error_code, address);
		return;
	}

	/* A kernel access to user memory outside a window that allows it. */
	if (cpu_feature_enabled(X86_FEATURE_SMAP) && !(error_code & X86_PF_USER) &&
	    !(regs->flags & X86_EFLAGS_AC)) {
		page_fault_oops(regs, error_code, address);
		return;
	}

	if (unlikely(pagefault_disabled() || preempt_count() || !mm)) {
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}

	if (WARN_ON_ONCE(!(regs->flags & X86_EFLAGS_IF))) {
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}
	local_irq_enable();

	flags = pf_fault_flags(error_code, user_mode(regs));

	/* A user-mode fault first tries the region's own lock, which leaves
	 * mmap_lock to those who change the address space. */
	if (!(flags & FAULT_FLAG_USER))
		goto lock_mmap;
	vma = lock_vma_under_rcu(mm, address);
	if (!vma)
		goto lock_mmap;
	if (unlikely(access_error(error_code, vma))) {
		vma_end_read(vma);
		bad_area_access_error(regs, error_code, address);
		return;
	}
	fault = handle_mm_fault(vma, address, flags | FAULT_FLAG_VMA_LOCK, regs);
	if (!(fault & (VM_FAULT_RETRY | VM_FAULT_COMPLETED)))
		vma_end_read(vma);
	if (!(fault & VM_FAULT_RETRY))
		goto done;
	/* The region lock is gone; the retry takes mmap_lock. */
	if (fault & VM_FAULT_MAJOR)
		flags |= FAULT_FLAG_TRIED;
	if (fault_signal_pending(fault, regs))
		return;

lock_mmap:
	vma = lock_mm_and_find_vma(mm, address, regs);
	if (unlikely(!vma)) {
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}
	if (unlikely(access_error(error_code, vma))) {
		mmap_read_unlock(mm);
		bad_area_access_error(regs, error_code, address);
		return;
	}
	fault = handle_mm_fault(vma, address, flags, regs);

	if (fault_signal_pending(fault, regs)) {
		/* Kernel mode leaves through the exception table. */
		if (!user_mode(regs))
			kernelmode_fixup_or_oops(regs, error_code, address);
		return;
	}
	if (fault & VM_FAULT_COMPLETED)
		return;
	/* The fault handler released the lock: take it again and repeat. */
	if (unlikely(fault & VM_FAULT_RETRY)) {
		flags |= FAULT_FLAG_TRIED;
		goto lock_mmap;
	}
	mmap_read_unlock(mm);

done:
	switch (pf_result_outcome(fault)) {
	case pf_outcome::done:
		return;
	case pf_outcome::oom:
		/* Without an out-of-memory killer to free memory, repeating the
		 * access would only fault again: user mode gets a bus error. */
		if (!user_mode(regs))
			kernelmode_fixup_or_oops(regs, error_code, address);
		else
			do_sigbus(regs, error_code, address, fault);
		return;
	case pf_outcome::sigbus:
		do_sigbus(regs, error_code, address, fault);
		return;
	case pf_outcome::sigsegv:
		bad_area_nosemaphore(regs, error_code, address);
		return;
	case pf_outcome::inconsistent:
		BUG();
	}
}

void pgtable_bad(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	unsigned long flags = oops_begin();
	int sig = SIGKILL;

	printk(KERN_ALERT "%s: Corrupted page table at address %lx\n", current->comm, address);
	dump_pagetable(address);
	if (__die("Bad pagetable", regs, error_code))
		sig = 0;
	oops_end(flags, regs, sig);
}

void exc_page_fault(struct pt_regs *regs, unsigned long error_code)
{
	unsigned long address = read_cr2();
	irqentry_state_t state;

	/* Before the kernel's own tables exist, the direct mapping grows on
	 * demand; that needs none of the entry bookkeeping. */
	if (!user_mode(regs) && fault_in_kernel_space(address) && early_direct_map_fault(address))
		return;

	state = irqentry_enter(regs);
	/* A fault in a probed instruction's copy is the instruction's own. */
	if (!user_mode(regs))
		kprobe_page_fault(regs, X86_TRAP_PF);
	/* A probed MMIO page: the access is stepped with the page present. */
	if (unlikely(READ_ONCE(kmmio_count)) && kmmio_handler(regs, address) == 1)
		goto out;
	if (fault_in_kernel_space(address))
		do_kern_addr_fault(regs, error_code, address);
	else
		do_user_addr_fault(regs, error_code, address);
out:
	/* Either path may have enabled interrupts for a user-mode fault. */
	local_irq_disable();
	irqentry_exit(regs, state);
}

/* Task work queued for a task that asked for L1D flushes on switch but
 * ran where they cannot be honoured: the task learns it by a bus error. */
void l1d_flush_force_sigbus(struct callback_head *ch) { force_sig(SIGBUS); }

} // extern "C"
