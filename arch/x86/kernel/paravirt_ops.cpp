// The para-virtual operation table filled with the native operations: on
// bare hardware boot patching turns every call site through it into the
// native instruction or a direct call to these functions.
#include <arch/alternative.h>
#include <arch/cpufeature.h>
#include <arch/cpuid_insn.h>
#include <arch/desc.h>
#include <arch/msr.h>
#include <arch/nospec-branch.h>
#include <arch/cpu_entry_area.h>
#include <arch/paravirt.h>
#include <arch/paravirt_types.h>
#include <arch/pgtable.h>
#include <arch/processor.h>
#include <arch/qspinlock.h>
#include <arch/segment.h>
#include <arch/special_insns.h>
#include <arch/tlbflush.h>
#include <arch/traps.h>
#include <arch/tsc.h>
#include <korvu/bug.h>
#include <korvu/export.h>
#include <korvu/init.h>
#include <korvu/ioport.h>
#include <korvu/irqflags.h>
#include <korvu/jump_label.h>
#include <korvu/percpu-defs.h>
#include <korvu/printk.h>
#include <korvu/static_call.h>
#include <korvu/string.h>
#include <korvu/tlb.h>

extern "C" {

/* ---- native slot implementations ---- */

/* The interrupt-flag entries preserve every register but the result one:
 * callers of their slots save nothing. */
asm(".pushsection .text, \"ax\"\n"
    ".globl pv_native_save_fl\n"
    ".type pv_native_save_fl, @function\n"
    "pv_native_save_fl:\n\tpushfq\n\tpopq %rax\n\tret\n"
    ".size pv_native_save_fl, . - pv_native_save_fl\n"
    ".globl pv_native_irq_disable\n"
    ".type pv_native_irq_disable, @function\n"
    "pv_native_irq_disable:\n\tcli\n\tret\n"
    ".size pv_native_irq_disable, . - pv_native_irq_disable\n"
    ".globl pv_native_irq_enable\n"
    ".type pv_native_irq_enable, @function\n"
    "pv_native_irq_enable:\n\tsti\n\tret\n"
    ".size pv_native_irq_enable, . - pv_native_irq_enable\n"
    ".globl pv_native_read_cr2\n"
    ".type pv_native_read_cr2, @function\n"
    "pv_native_read_cr2:\n\tmovq %cr2, %rax\n\tret\n"
    ".size pv_native_read_cr2, . - pv_native_read_cr2\n"
    ".globl _paravirt_ident_64\n"
    ".type _paravirt_ident_64, @function\n"
    "_paravirt_ident_64:\n\tmovq %rdi, %rax\n\tret\n"
    ".size _paravirt_ident_64, . - _paravirt_ident_64\n"
    ".popsection");

/* The selector word VERW is given: any valid data selector clears the
 * buffers. */
static const u16 idle_verw_selector = __KERNEL_DS;

static __always_inline void idle_clear_cpu_buffers(void)
{
	if (static_branch_unlikely(&cpu_buf_idle_clear))
		asm volatile("verw %0" : : "m"(idle_verw_selector) : "cc");
}

/* STI takes effect after the next instruction, so no interrupt slips in
 * between it and HLT. */
void pv_native_safe_halt(void)
{
	idle_clear_cpu_buffers();
	native_safe_halt();
}

static void pv_native_halt(void)
{
	idle_clear_cpu_buffers();
	native_halt();
}

/* Only DR0-DR3, DR6 and DR7 exist; any other number is a caller's fault
 * the kernel cannot go on from. */
unsigned long pv_native_get_debugreg(int regno)
{
	if (regno > 7 || regno == 4 || regno == 5)
		BUG();
	return native_get_debugreg(regno);
}

void pv_native_set_debugreg(int regno, unsigned long value)
{
	if (regno > 7 || regno == 4 || regno == 5)
		BUG();
	native_set_debugreg(regno, value);
}

void pv_native_write_cr2(unsigned long value) { native_write_cr2(value); }

void pv_native_wbinvd(void) { native_wbinvd(); }

static unsigned long pv_read_cr0(void) { return native_read_cr0(); }
static unsigned long pv_read_cr3(void) { return __native_read_cr3(); }
static void pv_write_cr3(unsigned long value) { native_write_cr3(value); }
static void pv_load_gdt(const struct desc_ptr *dtr) { native_load_gdt(dtr); }
static void pv_load_idt(const struct desc_ptr *dtr) { native_load_idt(dtr); }
static unsigned long pv_store_tr(void) { return native_store_tr(); }
static void pv_cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx, unsigned int *edx)
{
	native_cpuid(eax, ebx, ecx, edx);
}
static u64 pv_read_msr(unsigned int msr) { return native_read_msr(msr); }
static u64 pv_read_msr_safe(unsigned int msr, int *err) { return native_read_msr_safe(msr, err); }
static void pv_write_msr(unsigned int msr, u32 low, u32 high) { native_write_msr(msr, low, high); }
static int pv_write_msr_safe(unsigned int msr, u32 low, u32 high) { return native_write_msr_safe(msr, low, high); }
static u64 pv_read_pmc(int counter) { return native_read_pmc(counter); }

/* With LKGS the selector and the user GS base load at once; a selector
 * that faults is replaced by the null one. Without it the entry code's
 * legacy load swaps GS around the segment load, with interrupts off. */
void native_load_gs_index(unsigned int selector)
{
	if (cpu_feature_enabled(X86_FEATURE_LKGS)) {
		native_lkgs(selector);
		return;
	}
	unsigned long flags = arch_local_irq_save();

	asm_load_gs_index((u16)selector);
	arch_local_irq_restore(flags);
}

/* LTR writes the busy bit into the descriptor: on the read-only alias of
 * the GDT that write faults, so the load runs on the writable GDT. */
void native_load_tr_desc(void)
{
	struct desc_ptr gdt;
	int cpu = raw_smp_processor_id();
	bool on_alias;

	native_store_gdt(&gdt);
	on_alias = gdt.address == (unsigned long)get_cpu_entry_area(cpu)->gdt;
	if (on_alias)
		load_direct_gdt(cpu);
	native_load_tr(GDT_ENTRY_TSS * 8);
	if (on_alias)
		load_fixmap_gdt(cpu);
}

void native_load_tls(struct thread_struct *t, unsigned int cpu)
{
	u64 *gdt = get_cpu_gdt_rw((int)cpu);

	for (unsigned int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
		gdt[GDT_ENTRY_TLS_MIN + i] = t->tls_array[i].raw;
}

/* The entry is taken away whole, so no hardware update of its accessed
 * or dirty bit is lost between the read and the commit. */
u64 __ptep_modify_prot_start(struct vm_area_struct *vma, unsigned long addr, void *ptep)
{
	return xchg(&((pte_t *)ptep)->pte, 0UL);
}

void __ptep_modify_prot_commit(struct vm_area_struct *vma, unsigned long addr, void *ptep, u64 pte)
{
	pv_ops.mmu.set_pte(ptep, pte);
}

int __paravirt_pgd_alloc(struct mm_struct *mm) { return 0; }

static void pv_set_fixmap(unsigned int idx, u64 phys, u64 flags) { native_set_fixmap(idx, phys, __pgprot(flags)); }

/* The lock slots' sites become the native instructions where these bits
 * are clear, so they are set before code patching for each slot a guest
 * set-up took over. */
void __init paravirt_set_cap(void)
{
	WARN(alternatives_patched, "paravirt: lock feature bits set after code patching\n");
	if (pv_ops.lock.queued_spin_unlock.func != (void *)__raw_callee_save___native_queued_spin_unlock)
		setup_force_cpu_cap(X86_FEATURE_PVUNLOCK);
	if (pv_ops.lock.vcpu_is_preempted.func != (void *)__raw_callee_save___native_vcpu_is_preempted)
		setup_force_cpu_cap(X86_FEATURE_VCPUPREEMPT);
}

/* ---- the table ---- */

/* nop_func in a slot of any type: the function ignores whatever it is
 * given. An address constant, so the table is filled at link time. */
#define PV_NOP(slot) ((decltype(slot))&nop_func)
#define PV_CALLEE_SAVE(func) {(void *)&(func)}

struct paravirt_patch_template pv_ops = {
	.cpu = {
		.io_delay = native_io_delay,
		.get_debugreg = pv_native_get_debugreg,
		.set_debugreg = pv_native_set_debugreg,
		.read_cr0 = pv_read_cr0,
		.write_cr0 = native_write_cr0,
		.write_cr4 = native_write_cr4,
		.load_tr_desc = native_load_tr_desc,
		.load_gdt = pv_load_gdt,
		.load_idt = pv_load_idt,
		.set_ldt = native_set_ldt,
		.store_tr = pv_store_tr,
		.load_tls = native_load_tls,
		.load_gs_index = native_load_gs_index,
		.write_ldt_entry = native_write_ldt_entry,
		.write_gdt_entry = native_write_gdt_entry,
		.write_idt_entry = native_write_idt_entry,
		.alloc_ldt = PV_NOP(pv_ops.cpu.alloc_ldt),
		.free_ldt = PV_NOP(pv_ops.cpu.free_ldt),
		.load_sp0 = native_load_sp0,
		.invalidate_io_bitmap = native_tss_invalidate_io_bitmap,
		.update_io_bitmap = native_tss_update_io_bitmap,
		.wbinvd = pv_native_wbinvd,
		.cpuid = pv_cpuid,
		.read_msr = pv_read_msr,
		.write_msr = pv_write_msr,
		.read_msr_safe = pv_read_msr_safe,
		.write_msr_safe = pv_write_msr_safe,
		.read_pmc = pv_read_pmc,
		.start_context_switch = PV_NOP(pv_ops.cpu.start_context_switch),
		.end_context_switch = PV_NOP(pv_ops.cpu.end_context_switch),
	},
	.irq = {
		.save_fl = PV_CALLEE_SAVE(pv_native_save_fl),
		.irq_disable = PV_CALLEE_SAVE(pv_native_irq_disable),
		.irq_enable = PV_CALLEE_SAVE(pv_native_irq_enable),
		.safe_halt = pv_native_safe_halt,
		.halt = pv_native_halt,
	},
	.mmu = {
		.flush_tlb_user = native_flush_tlb_local,
		.flush_tlb_kernel = native_flush_tlb_global,
		.flush_tlb_one_user = native_flush_tlb_one_user,
		.flush_tlb_multi = native_flush_tlb_multi,
		.tlb_remove_table = native_tlb_remove_table,
		.exit_mmap = PV_NOP(pv_ops.mmu.exit_mmap),
		.notify_page_enc_status_changed = PV_NOP(pv_ops.mmu.notify_page_enc_status_changed),
		.read_cr2 = PV_CALLEE_SAVE(pv_native_read_cr2),
		.write_cr2 = pv_native_write_cr2,
		.read_cr3 = pv_read_cr3,
		.write_cr3 = pv_write_cr3,
		.enter_mmap = PV_NOP(pv_ops.mmu.enter_mmap),
		.pgd_alloc = __paravirt_pgd_alloc,
		.pgd_free = PV_NOP(pv_ops.mmu.pgd_free),
		.alloc_pte = PV_NOP(pv_ops.mmu.alloc_pte),
		.alloc_pmd = PV_NOP(pv_ops.mmu.alloc_pmd),
		.alloc_pud = PV_NOP(pv_ops.mmu.alloc_pud),
		.alloc_p4d = PV_NOP(pv_ops.mmu.alloc_p4d),
		.release_pte = PV_NOP(pv_ops.mmu.release_pte),
		.release_pmd = PV_NOP(pv_ops.mmu.release_pmd),
		.release_pud = PV_NOP(pv_ops.mmu.release_pud),
		.release_p4d = PV_NOP(pv_ops.mmu.release_p4d),
		.set_pte = native_set_pte,
		.set_pmd = native_set_pmd,
		.ptep_modify_prot_start = __ptep_modify_prot_start,
		.ptep_modify_prot_commit = __ptep_modify_prot_commit,
		.pte_val = PV_CALLEE_SAVE(_paravirt_ident_64),
		.make_pte = PV_CALLEE_SAVE(_paravirt_ident_64),
		.pgd_val = PV_CALLEE_SAVE(_paravirt_ident_64),
		.make_pgd = PV_CALLEE_SAVE(_paravirt_ident_64),
		.set_pud = native_set_pud,
		.pmd_val = PV_CALLEE_SAVE(_paravirt_ident_64),
		.make_pmd = PV_CALLEE_SAVE(_paravirt_ident_64),
		.pud_val = PV_CALLEE_SAVE(_paravirt_ident_64),
		.make_pud = PV_CALLEE_SAVE(_paravirt_ident_64),
		.set_p4d = native_set_p4d,
		.p4d_val = PV_CALLEE_SAVE(_paravirt_ident_64),
		.make_p4d = PV_CALLEE_SAVE(_paravirt_ident_64),
		.set_pgd = native_set_pgd,
		.lazy_mode = {
			.enter = nop_func,
			.leave = nop_func,
			.flush = nop_func,
		},
		.set_fixmap = pv_set_fixmap,
	},
	.lock = {
		.queued_spin_lock_slowpath = native_queued_spin_lock_slowpath,
		.queued_spin_unlock = PV_CALLEE_SAVE(__raw_callee_save___native_queued_spin_unlock),
		.wait = PV_NOP(pv_ops.lock.wait),
		.kick = PV_NOP(pv_ops.lock.kick),
		.vcpu_is_preempted = PV_CALLEE_SAVE(__raw_callee_save___native_vcpu_is_preempted),
	},
};
/* Modules' call sites go through the table until their own patching. */
EXPORT_SYMBOL(pv_ops);

} // extern "C"
