/* TLB flushing, the per-CPU TLB state and the per-CPU shadow of CR4. */
#pragma once

#include <arch/special_insns.h>
#include <korvu/cpumask.h>
#include <korvu/irqflags.h>
#include <korvu/percpu-defs.h>
#include <korvu/types.h>

struct mm_struct;
struct task_struct;
struct vm_area_struct;

/* PCID slots per CPU for recently run address spaces. */
#define TLB_NR_DYN_ASIDS 6
/* Under page-table isolation the user copy of slot s uses this bit too. */
#define PTI_USER_PCID_BIT 11
#define X86_CR3_PCID_NOFLUSH_BIT 63
#define X86_CR3_PCID_NOFLUSH (1UL << X86_CR3_PCID_NOFLUSH_BIT)
#define X86_CR3_PCID_MASK 0xfffUL
#define X86_CR3_LAM_U57 (1UL << 61)
#define X86_CR3_LAM_U48 (1UL << 62)

/* loaded_mm while a switch is between the masks and CR3. */
#define LOADED_MM_SWITCHING ((struct mm_struct *)1UL)

/* last_user_mm_spec bits of the task that last ran a user address space. */
#define LAST_USER_MM_IBPB 0x1UL
#define LAST_USER_MM_L1D_FLUSH 0x2UL
#define LAST_USER_MM_SPEC_MASK (LAST_USER_MM_IBPB | LAST_USER_MM_L1D_FLUSH)

#define TLB_FLUSH_ALL (~0UL)

struct tlb_context {
	u64 ctx_id;
	u64 tlb_gen;
};

struct tlb_state {
	/* The address space whose tables CR3 names. */
	struct mm_struct *loaded_mm;
	unsigned long last_user_mm_spec;
	u16 loaded_mm_asid;
	u16 next_asid;
	/* Every slot but the loaded one is stale. */
	bool invalidate_other;
	/* Bit (slot + 1): flush that slot's user PCID before user mode. */
	unsigned short user_pcid_flush_mask;
	/* Always equal to this processor's CR4, so CR4 is never read in hot
	 * paths. */
	unsigned long cr4;
	struct tlb_context ctxs[TLB_NR_DYN_ASIDS];
};

/* Read by other CPUs deciding whether to interrupt this one. */
struct tlb_state_shared {
	bool is_lazy;
};

/* One flush request; per CPU, used with pre-emption off. */
struct flush_tlb_info {
	struct mm_struct *mm;
	unsigned long start;
	unsigned long end;
	u64 new_tlb_gen;
	unsigned int initiating_cpu;
	u8 stride_shift;
	u8 freed_tables;
	u8 trim_cpumask;
};

/* CPUs to flush for a deferred batch of unmaps. */
struct arch_tlbflush_unmap_batch {
	struct cpumask cpumask;
};

enum tlb_flush_reason {
	TLB_FLUSH_ON_TASK_SWITCH,
	TLB_REMOTE_SHOOTDOWN,
	TLB_LOCAL_SHOOTDOWN,
	TLB_LOCAL_MM_SHOOTDOWN,
	TLB_REMOTE_SEND_IPI,
	NR_TLB_FLUSH_REASONS,
};

extern "C" {
DECLARE_PER_CPU_ALIGNED(struct tlb_state, cpu_tlbstate);
DECLARE_PER_CPU(struct tlb_state_shared, cpu_tlbstate_shared);
extern unsigned long tlb_single_page_flush_ceiling;

void cr4_update_irqsoff(unsigned long set, unsigned long clear);
unsigned long cr4_read_shadow(void);
void cr4_update_pce(void *ignored);

void __flush_tlb_all(void);
void flush_tlb_local(void);
void flush_tlb_all(void);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void flush_tlb_one_user(unsigned long addr);
void flush_tlb_one_kernel(unsigned long addr);
void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end, unsigned int stride_shift,
			bool freed_tables);
void flush_tlb_multi(const struct cpumask *cpumask, const struct flush_tlb_info *info);
void native_flush_tlb_multi(const struct cpumask *cpumask, const struct flush_tlb_info *info);
void native_flush_tlb_one_user(unsigned long addr);
void native_flush_tlb_local(void);
void native_flush_tlb_global(void);
void flush_tlb_func(void *info);
bool should_flush_tlb(int cpu, void *data);
void invalidate_user_asid(u16 asid);
void arch_tlbbatch_flush(struct arch_tlbflush_unmap_batch *batch);
void initialize_tlbstate_and_flush(void);
unsigned long __get_current_cr3_fast(void);
bool nmi_uaccess_okay(void);

void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk);
void switch_mm_irqs_off(struct mm_struct *unused, struct mm_struct *next, struct task_struct *tsk);
void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk);
void leave_mm(void);
void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void flush_tlb_page(struct vm_area_struct *vma, unsigned long a);

/* The tlb_flush event; a no-op hook until there is a trace framework. */
void trace_tlb_flush(int reason, unsigned long pages);
const char *tlb_flush_reason_name(int reason);
struct callback_head;
void l1d_flush_force_sigbus(struct callback_head *ch);
}

/* cr4_read_shadow() for the hot paths of this image (the context switch). */
static __always_inline unsigned long __cr4_read_shadow(void) { return this_cpu_read(cpu_tlbstate.cr4); }

static inline void cr4_init_shadow(void) { this_cpu_write(cpu_tlbstate.cr4, native_read_cr4()); }

static inline void cr4_set_bits(unsigned long mask)
{
	unsigned long flags;

	local_irq_save(flags);
	cr4_update_irqsoff(mask, 0);
	local_irq_restore(flags);
}

static inline void cr4_clear_bits(unsigned long mask)
{
	unsigned long flags;

	local_irq_save(flags);
	cr4_update_irqsoff(0, mask);
	local_irq_restore(flags);
}

static inline void flush_tlb_mm(struct mm_struct *mm) { flush_tlb_mm_range(mm, 0, TLB_FLUSH_ALL, 12, true); }

/* The "tlb_single_page_flush_ceiling" file: its text and a new value. */
extern "C" {
ssize_t tlbflush_read_file(char *buf, size_t count);
ssize_t tlbflush_write_file(const char *text, size_t count);
}
