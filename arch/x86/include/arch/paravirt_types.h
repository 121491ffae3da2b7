/* The para-virtual operation table: privileged operations a hypervisor
 * guest may take over, one function pointer a slot. Boot patching turns
 * each call site through a slot into a direct call to what the slot holds
 * then (or into NOPs for nop_func), so the table is consulted afterwards
 * only by code that calls a slot through a pointer. */
#pragma once

#include <arch/alternative.h>
#include <arch/cpufeatures.h>
#include <korvu/compiler.h>
#include <korvu/types.h>

struct desc_ptr;
struct desc_struct;
struct gate_struct;
struct thread_struct;
struct task_struct;
struct mm_struct;
struct vm_area_struct;
struct mmu_gather;
struct cpumask;
struct flush_tlb_info;
struct qspinlock;

/* A slot whose function preserves every register but the result one, so
 * a caller saves nothing around the call. */
struct paravirt_callee_save {
	void *func;
};

struct pv_info {
	u16 extra_user_64bit_cs;
	const char *name;
};

struct pv_cpu_ops {
	void (*io_delay)(void);
	unsigned long (*get_debugreg)(int regno);
	void (*set_debugreg)(int regno, unsigned long value);
	unsigned long (*read_cr0)(void);
	void (*write_cr0)(unsigned long value);
	void (*write_cr4)(unsigned long value);
	void (*load_tr_desc)(void);
	void (*load_gdt)(const struct desc_ptr *dtr);
	void (*load_idt)(const struct desc_ptr *dtr);
	void (*set_ldt)(const void *addr, unsigned int entries);
	unsigned long (*store_tr)(void);
	void (*load_tls)(struct thread_struct *t, unsigned int cpu);
	void (*load_gs_index)(unsigned int selector);
	void (*write_ldt_entry)(struct desc_struct *ldt, int entry, const void *desc);
	void (*write_gdt_entry)(struct desc_struct *gdt, int entry, const void *desc, int type);
	void (*write_idt_entry)(struct gate_struct *idt, int entry, const struct gate_struct *gate);
	void (*alloc_ldt)(struct desc_struct *ldt, unsigned int entries);
	void (*free_ldt)(struct desc_struct *ldt, unsigned int entries);
	void (*load_sp0)(unsigned long sp0);
	void (*invalidate_io_bitmap)(void);
	void (*update_io_bitmap)(void);
	void (*wbinvd)(void);
	void (*cpuid)(unsigned int *eax, unsigned int *ebx, unsigned int *ecx, unsigned int *edx);
	u64 (*read_msr)(unsigned int msr);
	void (*write_msr)(unsigned int msr, u32 low, u32 high);
	u64 (*read_msr_safe)(unsigned int msr, int *err);
	int (*write_msr_safe)(unsigned int msr, u32 low, u32 high);
	u64 (*read_pmc)(int counter);
	void (*start_context_switch)(struct task_struct *prev);
	void (*end_context_switch)(struct task_struct *next);
};

struct pv_irq_ops {
	struct paravirt_callee_save save_fl;
	struct paravirt_callee_save irq_disable;
	struct paravirt_callee_save irq_enable;
	void (*safe_halt)(void);
	void (*halt)(void);
};

struct pv_lazy_ops {
	void (*enter)(void);
	void (*leave)(void);
	void (*flush)(void);
};

struct pv_mmu_ops {
	void (*flush_tlb_user)(void);
	void (*flush_tlb_kernel)(void);
	void (*flush_tlb_one_user)(unsigned long addr);
	void (*flush_tlb_multi)(const struct cpumask *cpus, const struct flush_tlb_info *info);
	void (*tlb_remove_table)(struct mmu_gather *tlb, void *table);
	void (*exit_mmap)(struct mm_struct *mm);
	void (*notify_page_enc_status_changed)(unsigned long pfn, int npages, bool enc);
	struct paravirt_callee_save read_cr2;
	void (*write_cr2)(unsigned long value);
	unsigned long (*read_cr3)(void);
	void (*write_cr3)(unsigned long value);
	void (*enter_mmap)(struct mm_struct *mm);
	int (*pgd_alloc)(struct mm_struct *mm);
	void (*pgd_free)(struct mm_struct *mm, void *pgd);
	void (*alloc_pte)(struct mm_struct *mm, unsigned long pfn);
	void (*alloc_pmd)(struct mm_struct *mm, unsigned long pfn);
	void (*alloc_pud)(struct mm_struct *mm, unsigned long pfn);
	void (*alloc_p4d)(struct mm_struct *mm, unsigned long pfn);
	void (*release_pte)(unsigned long pfn);
	void (*release_pmd)(unsigned long pfn);
	void (*release_pud)(unsigned long pfn);
	void (*release_p4d)(unsigned long pfn);
	void (*set_pte)(void *ptep, u64 pte);
	void (*set_pmd)(void *pmdp, u64 pmd);
	u64 (*ptep_modify_prot_start)(struct vm_area_struct *vma, unsigned long addr, void *ptep);
	void (*ptep_modify_prot_commit)(struct vm_area_struct *vma, unsigned long addr, void *ptep, u64 pte);
	struct paravirt_callee_save pte_val;
	struct paravirt_callee_save make_pte;
	struct paravirt_callee_save pgd_val;
	struct paravirt_callee_save make_pgd;
	void (*set_pud)(void *pudp, u64 pud);
	struct paravirt_callee_save pmd_val;
	struct paravirt_callee_save make_pmd;
	struct paravirt_callee_save pud_val;
	struct paravirt_callee_save make_pud;
	void (*set_p4d)(void *p4dp, u64 p4d);
	struct paravirt_callee_save p4d_val;
	struct paravirt_callee_save make_p4d;
	void (*set_pgd)(void *pgdp, u64 pgd);
	struct pv_lazy_ops lazy_mode;
	void (*set_fixmap)(unsigned int idx, u64 phys, u64 flags);
};

struct pv_lock_ops {
	void (*queued_spin_lock_slowpath)(struct qspinlock *lock, u32 val);
	struct paravirt_callee_save queued_spin_unlock;
	void (*wait)(u8 *ptr, u8 val);
	void (*kick)(int cpu);
	struct paravirt_callee_save vcpu_is_preempted;
};

struct paravirt_patch_template {
	struct pv_cpu_ops cpu;
	struct pv_irq_ops irq;
	struct pv_mmu_ops mmu;
	struct pv_lock_ops lock;
};

extern "C" {
extern struct paravirt_patch_template pv_ops;
extern struct pv_info pv_info;

/* The native implementations of the slots defined with the table. The
 * callee-save ones (save_fl, irq_disable, irq_enable, read_cr2 and the
 * identity) touch no register but the result one. */
unsigned long pv_native_save_fl(void);
void pv_native_irq_disable(void);
void pv_native_irq_enable(void);
unsigned long pv_native_read_cr2(void);
u64 _paravirt_ident_64(u64 x);
void pv_native_safe_halt(void);
unsigned long pv_native_get_debugreg(int regno);
void pv_native_set_debugreg(int regno, unsigned long value);
void pv_native_write_cr2(unsigned long value);
void pv_native_wbinvd(void);
void native_load_gs_index(unsigned int selector);
void native_set_ldt(const void *addr, unsigned int entries);
void native_load_tr_desc(void);
void native_write_gdt_entry(struct desc_struct *gdt, int entry, const void *desc, int type);
void native_write_ldt_entry(struct desc_struct *ldt, int entry, const void *desc);
void native_write_idt_entry(struct gate_struct *idt, int entry, const struct gate_struct *gate);
void native_load_tls(struct thread_struct *t, unsigned int cpu);
void native_load_sp0(unsigned long sp0);
void native_tss_invalidate_io_bitmap(void);
void native_set_pte(void *ptep, u64 pte);
void native_set_pmd(void *pmdp, u64 pmd);
void native_set_pud(void *pudp, u64 pud);
void native_set_p4d(void *p4dp, u64 p4d);
void native_set_pgd(void *pgdp, u64 pgd);
u64 __ptep_modify_prot_start(struct vm_area_struct *vma, unsigned long addr, void *ptep);
void __ptep_modify_prot_commit(struct vm_area_struct *vma, unsigned long addr, void *ptep, u64 pte);
int __paravirt_pgd_alloc(struct mm_struct *mm);
}

/* A call site through a slot: CALL through the slot (6 bytes) with a
 * record, always applied, that makes it a direct call to what the slot
 * holds at boot patching (or NOPs for nop_func). The records join the
 * section group of the function around them ("?"), so a duplicate copy
 * of an inline function that the linker drops takes its records along. For an asm statement
 * with operands (hence "%%rip"); slot_sym is an operand that prints the
 * slot's address, such as "%c[slot]" given
 * [slot] "i"(&pv_ops.irq.irq_disable). */
#define PARAVIRT_CALL_SITE_DIRECT(slot_sym)                                                    \
	"771:\n\tcall *" slot_sym "(%%rip)\n772:\n"                                            \
	".pushsection .altinstructions, \"a?\"\n"                                               \
	".long 771b - .\n.long 773f - .\n"                                                     \
	".long " __stringify(ALT_CALL_INSTR) "\n"                                             \
	".byte 772b - 771b\n.byte 774f - 773f\n"                                               \
	".popsection\n"                                                                        \
	".pushsection .altinstr_replacement, \"ax?\"\n773:\n\tcall BUG_func\n774:\n.popsection\n"

/* The same site with a second record, applied after the first where
 * feature is clear, that puts the native instruction there instead. */
#define PARAVIRT_CALL_SITE(slot_sym, native, feature)                                          \
	PARAVIRT_CALL_SITE_DIRECT(slot_sym)                                                    \
	".pushsection .altinstructions, \"a?\"\n"                                               \
	".long 771b - .\n.long 775f - .\n"                                                     \
	".long " __stringify(ALT_NOT(feature)) "\n"                                           \
	".byte 772b - 771b\n.byte 776f - 775f\n"                                               \
	".popsection\n"                                                                        \
	".pushsection .altinstr_replacement, \"ax?\"\n775:\n\t" native "\n776:\n.popsection\n"

/* Every site is asm inline: the compiler weighs it as one instruction
 * when it decides what to inline, not by the lines of its records. */

/* A call through a callee-save slot, laid out by site (PARAVIRT_CALL_SITE
 * or PARAVIRT_CALL_SITE_DIRECT on "%c[slot]"): its function changes no
 * register but RAX, which holds the result. */
#define PVOP_CALLEE0(site, pv_slot)                                             \
	({                                                                      \
		unsigned long __ax;                                             \
		asm volatile inline(site : "=a"(__ax) : [slot] "i"(&(pv_slot)) : "memory"); \
		__ax;                                                           \
	})

/* The same with one argument in RDI, which the function keeps too. */
#define PVOP_CALLEE1(site, pv_slot, arg1)                                                        \
	({                                                                                       \
		unsigned long __ax;                                                              \
		asm volatile inline(site : "=a"(__ax) : [slot] "i"(&(pv_slot)), "D"((unsigned long)(arg1)) \
			     : "memory");                                                        \
		__ax;                                                                            \
	})

/* Calls through a plain slot, laid out by site (PARAVIRT_CALL_SITE or
 * PARAVIRT_CALL_SITE_DIRECT on "%c[slot]"): the arguments go in RDI, RSI
 * and RDX, the result comes back in RAX, and the site gives up every
 * register a call may change, as the slot's function is an ordinary one. */
#define PVOP_CLOBBERS "rcx", "r8", "r9", "r10", "r11", "memory", "cc"

#define PVOP_CALL0(site, pv_slot)                                                               \
	({                                                                                      \
		unsigned long __ax, __di, __si, __dx;                                           \
		asm volatile inline(site : "=a"(__ax), "=D"(__di), "=S"(__si), "=d"(__dx)              \
			     : [slot] "i"(&(pv_slot))                                           \
			     : PVOP_CLOBBERS);                                                  \
		__ax;                                                                           \
	})

#define PVOP_CALL1(site, pv_slot, arg1)                                                         \
	({                                                                                      \
		unsigned long __ax, __di = (unsigned long)(arg1), __si, __dx;                   \
		asm volatile inline(site : "=a"(__ax), "+D"(__di), "=S"(__si), "=d"(__dx)              \
			     : [slot] "i"(&(pv_slot))                                           \
			     : PVOP_CLOBBERS);                                                  \
		__ax;                                                                           \
	})

#define PVOP_CALL2(site, pv_slot, arg1, arg2)                                                   \
	({                                                                                      \
		unsigned long __ax, __di = (unsigned long)(arg1), __si = (unsigned long)(arg2), __dx; \
		asm volatile inline(site : "=a"(__ax), "+D"(__di), "+S"(__si), "=d"(__dx)              \
			     : [slot] "i"(&(pv_slot))                                           \
			     : PVOP_CLOBBERS);                                                  \
		__ax;                                                                           \
	})

#define PVOP_CALL3(site, pv_slot, arg1, arg2, arg3)                                             \
	({                                                                                      \
		unsigned long __ax, __di = (unsigned long)(arg1), __si = (unsigned long)(arg2); \
		unsigned long __dx = (unsigned long)(arg3);                                     \
		asm volatile inline(site : "=a"(__ax), "+D"(__di), "+S"(__si), "+d"(__dx)              \
			     : [slot] "i"(&(pv_slot))                                           \
			     : PVOP_CLOBBERS);                                                  \
		__ax;                                                                           \
	})

/* The fourth argument goes in RCX, which the site then holds as an
 * operand instead of giving it up. */
#define PVOP_CALL4(site, pv_slot, arg1, arg2, arg3, arg4)                                       \
	({                                                                                      \
		unsigned long __ax, __di = (unsigned long)(arg1), __si = (unsigned long)(arg2); \
		unsigned long __dx = (unsigned long)(arg3), __cx = (unsigned long)(arg4);       \
		asm volatile inline(site : "=a"(__ax), "+D"(__di), "+S"(__si), "+d"(__dx), "+c"(__cx)  \
			     : [slot] "i"(&(pv_slot))                                           \
			     : "r8", "r9", "r10", "r11", "memory", "cc");                       \
		__ax;                                                                           \
	})
