// TLB flushing and address-space switching.
//
// Each CPU tracks in cpu_tlbstate which address space CR3 names and, for
// six PCID slots, which generation (tlb_gen) of each recently run address
// space its TLB reflects. A flush request bumps the address space's
// generation and asks the CPUs in its mask to catch up; a CPU that switches
// back to a slot whose generation is current writes CR3 without flushing.
// Kernel threads borrow the previous address space lazily: the CPU keeps it
// loaded and flushes only when tables are freed, switching to init_mm then.
//
// All per-CPU state here is written only by its own CPU with interrupts
// off. Other CPUs read loaded_mm and is_lazy to filter flush requests.
#include <arch/cpufeature.h>
#include <arch/invpcid.h>
#include <arch/mmu_context.h>
#include <arch/msr.h>
#include <arch/pgtable.h>
#include <arch/processor.h>
#include <arch/tlbflush.h>
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kstrtox.h>
#include <korvu/mm.h>
#include <korvu/mmu_notifier.h>
#include <korvu/preempt.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

extern "C" {

DEFINE_PER_CPU_ALIGNED(struct tlb_state, cpu_tlbstate) = {
	.loaded_mm = &init_mm,
	.last_user_mm_spec = LAST_USER_MM_IBPB,
	.next_asid = 1,
};
DEFINE_PER_CPU(struct tlb_state_shared, cpu_tlbstate_shared);
static DEFINE_PER_CPU(struct flush_tlb_info, flush_tlb_info);
/* The CPUs a flush request goes to, after filtering. */
static DEFINE_PER_CPU(struct cpumask, flush_tlb_targets);

/* A ranged flush of more pages than this flushes everything. */
unsigned long tlb_single_page_flush_ceiling = 33;

atomic64_t last_mm_ctx_id = ATOMIC64_INIT(1);

/* Counted interrupts of remote flushes. */
DEFINE_PER_CPU(unsigned int, irq_tlb_count);

/* ---- the tlb_flush event ---- */

static const char *const tlb_flush_reason_names[NR_TLB_FLUSH_REASONS] = {
	"flush on task switch", "remote shootdown", "local shootdown", "local mm shootdown", "remote ipi send",
};

const char *tlb_flush_reason_name(int reason)
{
	if (reason < 0 || reason >= NR_TLB_FLUSH_REASONS)
		return nullptr;
	return tlb_flush_reason_names[reason];
}

/* A no-op hook until there is a trace framework to record it in. */
void trace_tlb_flush(int reason, unsigned long pages) {}

/* ---- hardware identifiers ---- */

/* Kernel-mode PCID of a slot: PCID 0 is never used for an address space. */
static inline u16 kern_pcid(u16 asid) { return asid + 1; }
static inline u16 user_pcid(u16 asid) { return kern_pcid(asid) | (1U << PTI_USER_PCID_BIT); }

static inline unsigned long build_cr3(pgd_t *pgd, u16 asid)
{
	unsigned long cr3 = __pa(pgd) | sme_me_mask;

	if (boot_cpu_has(X86_FEATURE_PCID))
		cr3 |= kern_pcid(asid);
	return cr3;
}

static inline unsigned long build_cr3_noflush(pgd_t *pgd, u16 asid)
{
	return build_cr3(pgd, asid) | X86_CR3_PCID_NOFLUSH;
}

/* The user PCID of slot asid is flushed before the next return to user
 * mode (only page-table isolation has user PCIDs). */
void invalidate_user_asid(u16 asid)
{
	if (!boot_cpu_has(X86_FEATURE_PCID) || !boot_cpu_has(X86_FEATURE_PTI))
		return;
	this_cpu_write(cpu_tlbstate.user_pcid_flush_mask,
		       this_cpu_read(cpu_tlbstate.user_pcid_flush_mask) | (1U << (asid + 1)));
}

/* ---- local flushes ---- */

void native_flush_tlb_one_user(unsigned long addr)
{
	native_invlpg(addr);
	if (!boot_cpu_has(X86_FEATURE_PTI))
		return;
	if (boot_cpu_has(X86_FEATURE_INVPCID) && (this_cpu_read(cpu_tlbstate.cr4) & X86_CR4_PCIDE))
		invpcid_flush_one(user_pcid(this_cpu_read(cpu_tlbstate.loaded_mm_asid)), addr);
	else
		invalidate_user_asid(this_cpu_read(cpu_tlbstate.loaded_mm_asid));
}

void flush_tlb_one_user(unsigned long addr) { __flush_tlb_one_user(addr); }

/* Without global kernel pages (isolation) other slots may hold it too. */
void flush_tlb_one_kernel(unsigned long addr)
{
	flush_tlb_one_user(addr);
	if (boot_cpu_has(X86_FEATURE_PTI))
		this_cpu_write(cpu_tlbstate.invalidate_other, true);
}

/* Rewriting CR3 with its own value drops the current PCID's non-global
 * entries. */
void native_flush_tlb_local(void)
{
	WARN_ON_ONCE(preemptible());
	invalidate_user_asid(this_cpu_read(cpu_tlbstate.loaded_mm_asid));
	native_write_cr3(__native_read_cr3());
}

void flush_tlb_local(void) { __flush_tlb_local(); }

/* Everything, global entries included: INVPCID, or toggling PGE. */
void native_flush_tlb_global(void)
{
	unsigned long flags, cr4;

	if (boot_cpu_has(X86_FEATURE_INVPCID)) {
		invpcid_flush_all();
		return;
	}
	local_irq_save(flags);
	cr4 = this_cpu_read(cpu_tlbstate.cr4);
	__native_write_cr4(cr4 ^ X86_CR4_PGE);
	__native_write_cr4(cr4);
	local_irq_restore(flags);
}

void __flush_tlb_all(void)
{
	if (boot_cpu_has(X86_FEATURE_PGE)) {
		__flush_tlb_global();
	} else {
		unsigned long flags;

		local_irq_save(flags);
		flush_tlb_local();
		local_irq_restore(flags);
	}
}

static void do_flush_tlb_all(void *info) { __flush_tlb_all(); }

void flush_tlb_all(void) { on_each_cpu(do_flush_tlb_all, nullptr, 1); }

/* ---- switching ---- */

/* Recomputes CR4.PCE for the loaded address space. Until performance
 * events: no user counter reading, so it stays off. */
void cr4_update_pce(void *ignored)
{
	struct mm_struct *mm = this_cpu_read(cpu_tlbstate.loaded_mm);

	if (mm != LOADED_MM_SWITCHING && mm != &init_mm && atomic_read(&mm->context.perf_rdpmc_allowed))
		cr4_set_bits(X86_CR4_PCE);
	else
		cr4_clear_bits(X86_CR4_PCE);
}

/* The slot for next, and whether it must be flushed. */
static void choose_new_asid(struct mm_struct *next, u64 next_tlb_gen, u16 *new_asid, bool *need_flush)
{
	if (!boot_cpu_has(X86_FEATURE_PCID)) {
		*new_asid = 0;
		*need_flush = true;
		return;
	}
	if (this_cpu_read(cpu_tlbstate.invalidate_other)) {
		/* Only isolation leaves kernel entries in other slots. */
		if (WARN_ON_ONCE(!boot_cpu_has(X86_FEATURE_PTI))) {
			this_cpu_write(cpu_tlbstate.invalidate_other, false);
		} else {
			u16 loaded = this_cpu_read(cpu_tlbstate.loaded_mm_asid);

			for (u16 asid = 0; asid < TLB_NR_DYN_ASIDS; asid++)
				if (asid != loaded)
					this_cpu_write(cpu_tlbstate.ctxs[asid].ctx_id, 0);
			this_cpu_write(cpu_tlbstate.invalidate_other, false);
		}
	}
	for (u16 asid = 0; asid < TLB_NR_DYN_ASIDS; asid++) {
		if (this_cpu_read(cpu_tlbstate.ctxs[asid].ctx_id) != next->context.ctx_id)
			continue;
		*new_asid = asid;
		*need_flush = this_cpu_read(cpu_tlbstate.ctxs[asid].tlb_gen) < next_tlb_gen;
		return;
	}
	/* None: hand slots out cyclically. */
	*new_asid = this_cpu_read(cpu_tlbstate.next_asid);
	this_cpu_write(cpu_tlbstate.next_asid, *new_asid + 1);
	if (*new_asid >= TLB_NR_DYN_ASIDS) {
		*new_asid = 0;
		this_cpu_write(cpu_tlbstate.next_asid, 1);
	}
	*need_flush = true;
}

static void load_new_mm_cr3(pgd_t *pgdir, u16 new_asid, bool need_flush)
{
	if (need_flush) {
		invalidate_user_asid(new_asid);
		write_cr3(build_cr3(pgdir, new_asid));
	} else {
		write_cr3(build_cr3_noflush(pgdir, new_asid));
	}
}

void switch_mm_irqs_off(struct mm_struct *unused, struct mm_struct *next, struct task_struct *tsk)
{
	struct mm_struct *prev = this_cpu_read(cpu_tlbstate.loaded_mm);
	u16 prev_asid = this_cpu_read(cpu_tlbstate.loaded_mm_asid);
	bool was_lazy = this_cpu_read(cpu_tlbstate_shared.is_lazy);
	unsigned int cpu = smp_processor_id();
	u64 next_tlb_gen;
	bool need_flush;
	u16 new_asid;

	if (was_lazy)
		this_cpu_write(cpu_tlbstate_shared.is_lazy, false);

	if (prev == next) {
		if (next != &init_mm && !cpumask_test_cpu(cpu, mm_cpumask(next))) {
			WARN_ON_ONCE(1);
			cpumask_set_cpu(cpu, mm_cpumask(next));
		}
		/* A thread switch within one process needs nothing. */
		if (!was_lazy)
			return;
		/* Flushes sent while lazy may have been skipped. */
		smp_mb();
		next_tlb_gen = atomic64_read(&next->context.tlb_gen);
		if (this_cpu_read(cpu_tlbstate.ctxs[prev_asid].tlb_gen) == next_tlb_gen)
			return;
		new_asid = prev_asid;
		need_flush = true;
	} else {
		/* Until the switch-time mitigations: nothing is flushed
		 * against a previous user process; the record of the last user
		 * address space is kept for them. */
		if (tsk && tsk->mm)
			this_cpu_write(cpu_tlbstate.last_user_mm_spec, (unsigned long)tsk->mm);

		this_cpu_write(cpu_tlbstate.loaded_mm, LOADED_MM_SWITCHING);
		barrier();
		if (prev != &init_mm && prev != LOADED_MM_SWITCHING)
			cpumask_clear_cpu(cpu, mm_cpumask(prev));
		if (next != &init_mm)
			cpumask_set_cpu(cpu, mm_cpumask(next));
		/* Pairs with the exchange-add in flush_tlb_mm_range: either the
		 * flusher sees this CPU's mask bit or this CPU sees its
		 * generation. */
		smp_mb();
		next_tlb_gen = atomic64_read(&next->context.tlb_gen);
		choose_new_asid(next, next_tlb_gen, &new_asid, &need_flush);
	}

	if (need_flush) {
		this_cpu_write(cpu_tlbstate.ctxs[new_asid].ctx_id, next->context.ctx_id);
		this_cpu_write(cpu_tlbstate.ctxs[new_asid].tlb_gen, next_tlb_gen);
		load_new_mm_cr3(next->pgd, new_asid, true);
		trace_tlb_flush(TLB_FLUSH_ON_TASK_SWITCH, TLB_FLUSH_ALL);
	} else {
		load_new_mm_cr3(next->pgd, new_asid, false);
		trace_tlb_flush(TLB_FLUSH_ON_TASK_SWITCH, 0);
	}

	/* The CR3 write serialises: later fills come after the mask update. */
	barrier();
	this_cpu_write(cpu_tlbstate.loaded_mm, next);
	this_cpu_write(cpu_tlbstate.loaded_mm_asid, new_asid);

	if (next != prev) {
		cr4_update_pce(nullptr);
		switch_ldt(prev, next);
	}
}

void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk)
{
	unsigned long flags;

	local_irq_save(flags);
	switch_mm_irqs_off(nullptr, next, tsk);
	local_irq_restore(flags);
}

/* A kernel thread takes over: keep what is loaded, flush lazily. */
void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk)
{
	if (this_cpu_read(cpu_tlbstate.loaded_mm) == &init_mm)
		return;
	this_cpu_write(cpu_tlbstate_shared.is_lazy, true);
}

void leave_mm(void)
{
	struct mm_struct *loaded = this_cpu_read(cpu_tlbstate.loaded_mm);

	if (loaded == &init_mm)
		return;
	WARN_ON(!this_cpu_read(cpu_tlbstate_shared.is_lazy));
	switch_mm(nullptr, &init_mm, nullptr);
}

/* Bring-up: the address space already loaded (init_mm) takes slot 0. */
void initialize_tlbstate_and_flush(void)
{
	struct mm_struct *mm = this_cpu_read(cpu_tlbstate.loaded_mm);
	u64 tlb_gen = atomic64_read(&init_mm.context.tlb_gen);
	unsigned long cr3 = __read_cr3();

	WARN_ON((cr3 & PTE_PFN_MASK) != __pa(mm->pgd));
	WARN_ON(cr3 & (X86_CR3_LAM_U48 | X86_CR3_LAM_U57));
	WARN_ON(boot_cpu_has(X86_FEATURE_PCID) && !(this_cpu_read(cpu_tlbstate.cr4) & X86_CR4_PCIDE));

	write_cr3(build_cr3(mm->pgd, 0));
	this_cpu_write(cpu_tlbstate.last_user_mm_spec, LAST_USER_MM_IBPB);
	this_cpu_write(cpu_tlbstate.loaded_mm_asid, 0);
	this_cpu_write(cpu_tlbstate.next_asid, 1);
	this_cpu_write(cpu_tlbstate.ctxs[0].ctx_id, mm->context.ctx_id);
	this_cpu_write(cpu_tlbstate.ctxs[0].tlb_gen, tlb_gen);
	for (int i = 1; i < TLB_NR_DYN_ASIDS; i++)
		this_cpu_write(cpu_tlbstate.ctxs[i].ctx_id, 0);
}

/* ---- flush requests ---- */

void flush_tlb_func(void *info)
{
	const struct flush_tlb_info *f = (const struct flush_tlb_info *)info;
	struct mm_struct *loaded_mm = this_cpu_read(cpu_tlbstate.loaded_mm);
	u16 asid = this_cpu_read(cpu_tlbstate.loaded_mm_asid);
	u64 local_tlb_gen = this_cpu_read(cpu_tlbstate.ctxs[asid].tlb_gen);
	bool local = (unsigned int)smp_processor_id() == f->initiating_cpu;
	unsigned long nr_invalidate = 0;
	u64 mm_tlb_gen;

	if (!local) {
		this_cpu_write(irq_tlb_count, this_cpu_read(irq_tlb_count) + 1);
		if (f->mm && f->mm != loaded_mm)
			return;
	}
	if (loaded_mm == &init_mm)
		return;
	if (this_cpu_read(cpu_tlbstate_shared.is_lazy)) {
		/* Nothing runs the borrowed space here: drop it instead. */
		switch_mm_irqs_off(nullptr, &init_mm, nullptr);
		return;
	}
	if (f->new_tlb_gen && f->new_tlb_gen <= local_tlb_gen)
		return;

	mm_tlb_gen = atomic64_read(&loaded_mm->context.tlb_gen);
	if (local_tlb_gen == mm_tlb_gen)
		goto done;
	WARN_ON_ONCE(local_tlb_gen > mm_tlb_gen);
	WARN_ON_ONCE(f->new_tlb_gen > mm_tlb_gen);

	/* A range is enough only when this request is the one step between
	 * what the TLB reflects and the current generation. */
	if (f->end != TLB_FLUSH_ALL && f->new_tlb_gen == local_tlb_gen + 1 && f->new_tlb_gen == mm_tlb_gen) {
		unsigned long addr = f->start;

		nr_invalidate = (f->end - f->start) >> f->stride_shift;
		while (addr < f->end) {
			flush_tlb_one_user(addr);
			addr += 1UL << f->stride_shift;
		}
	} else {
		flush_tlb_local();
		nr_invalidate = TLB_FLUSH_ALL;
	}
	this_cpu_write(cpu_tlbstate.ctxs[asid].tlb_gen, mm_tlb_gen);

done:
	if (!local)
		trace_tlb_flush(TLB_REMOTE_SHOOTDOWN, nr_invalidate);
	else if (f->mm)
		trace_tlb_flush(TLB_LOCAL_MM_SHOOTDOWN, nr_invalidate);
	else
		trace_tlb_flush(TLB_LOCAL_SHOOTDOWN, nr_invalidate);
}

bool should_flush_tlb(int cpu, void *data)
{
	struct flush_tlb_info *info = (struct flush_tlb_info *)data;
	struct mm_struct *loaded = READ_ONCE(per_cpu(cpu_tlbstate.loaded_mm, cpu));

	if (READ_ONCE(per_cpu(cpu_tlbstate_shared.is_lazy, cpu)))
		return false;
	if (!info->mm)
		return true;
	if (loaded == LOADED_MM_SWITCHING || loaded == info->mm)
		return true;
	return info->trim_cpumask;
}

/* Runs flush_tlb_func on every CPU of the mask (this one included) that
 * needs it, and waits. Lazy CPUs are skipped unless tables were freed: a
 * lazy CPU could walk a freed table speculatively. */
void native_flush_tlb_multi(const struct cpumask *cpumask, const struct flush_tlb_info *info)
{
	unsigned int this_cpu = smp_processor_id(), cpu;
	struct cpumask *mask = this_cpu_ptr(&flush_tlb_targets);
	unsigned long flags;

	if (info->end == TLB_FLUSH_ALL)
		trace_tlb_flush(TLB_REMOTE_SEND_IPI, TLB_FLUSH_ALL);
	else
		trace_tlb_flush(TLB_REMOTE_SEND_IPI, (info->end - info->start) >> PAGE_SHIFT);

	local_irq_save(flags);
	cpumask_clear(mask);
	for_each_cpu(cpu, cpumask)
		if (info->freed_tables || should_flush_tlb((int)cpu, (void *)info))
			cpumask_set_cpu(cpu, mask);
	if (cpumask_test_cpu(this_cpu, mask))
		flush_tlb_func((void *)info);
	cpumask_clear_cpu(this_cpu, mask);
	local_irq_restore(flags);
	smp_call_function_many(mask, flush_tlb_func, (void *)info, true);
}

void flush_tlb_multi(const struct cpumask *cpumask, const struct flush_tlb_info *info)
{
	__flush_tlb_multi(cpumask, info);
}

static struct flush_tlb_info *get_flush_tlb_info(struct mm_struct *mm, unsigned long start, unsigned long end,
						 unsigned int stride_shift, bool freed_tables, u64 new_tlb_gen)
{
	struct flush_tlb_info *info = this_cpu_ptr(&flush_tlb_info);

	info->mm = mm;
	info->start = start;
	info->end = end;
	info->stride_shift = (u8)stride_shift;
	info->freed_tables = freed_tables;
	info->new_tlb_gen = new_tlb_gen;
	info->initiating_cpu = smp_processor_id();
	info->trim_cpumask = 0;
	return info;
}

/* Whether any CPU other than this one is in the mask. */
static bool mask_has_other_cpu(const struct cpumask *mask, unsigned int this_cpu)
{
	unsigned int cpu;

	for_each_cpu(cpu, mask)
		if (cpu != this_cpu)
			return true;
	return false;
}

void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end, unsigned int stride_shift,
			bool freed_tables)
{
	struct flush_tlb_info *info;
	unsigned int cpu;
	u64 new_tlb_gen;

	preempt_disable();
	cpu = smp_processor_id();
	if (end == TLB_FLUSH_ALL || ((end - start) >> stride_shift) > tlb_single_page_flush_ceiling) {
		start = 0;
		end = TLB_FLUSH_ALL;
	}
	/* Full barrier: pairs with the generation read in a switch. */
	new_tlb_gen = (u64)atomic64_inc_return(&mm->context.tlb_gen);
	info = get_flush_tlb_info(mm, start, end, stride_shift, freed_tables, new_tlb_gen);

	if (mask_has_other_cpu(mm_cpumask(mm), cpu)) {
		if (time_after(jiffies, mm->context.next_trim_cpumask)) {
			mm->context.next_trim_cpumask = jiffies + HZ;
			info->trim_cpumask = 1;
		}
		flush_tlb_multi(mm_cpumask(mm), info);
	} else if (mm == this_cpu_read(cpu_tlbstate.loaded_mm)) {
		unsigned long flags;

		local_irq_save(flags);
		flush_tlb_func(info);
		local_irq_restore(flags);
	}
	preempt_enable();
	mmu_notifier_arch_invalidate_secondary_tlbs(mm, start, end);
}

void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	flush_tlb_mm_range(vma->vm_mm, start, end, (vma->vm_flags & VM_HUGETLB) ? PMD_SHIFT : PAGE_SHIFT, false);
}

void flush_tlb_page(struct vm_area_struct *vma, unsigned long a)
{
	flush_tlb_mm_range(vma->vm_mm, a, a + PAGE_SIZE, PAGE_SHIFT, false);
}

static void do_kernel_range_flush(void *info)
{
	struct flush_tlb_info *f = (struct flush_tlb_info *)info;

	for (unsigned long addr = f->start; addr < f->end; addr += PAGE_SIZE)
		flush_tlb_one_kernel(addr);
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	if (end == TLB_FLUSH_ALL || end - start > tlb_single_page_flush_ceiling << PAGE_SHIFT) {
		on_each_cpu(do_flush_tlb_all, nullptr, 1);
	} else {
		struct flush_tlb_info *info;

		preempt_disable();
		info = get_flush_tlb_info(nullptr, start, end, PAGE_SHIFT, false, 0);
		on_each_cpu(do_kernel_range_flush, info, 1);
		preempt_enable();
	}
}

/* A deferred batch of unmaps: flush everything on its CPUs. */
void arch_tlbbatch_flush(struct arch_tlbflush_unmap_batch *batch)
{
	struct flush_tlb_info *info;
	unsigned int cpu;

	preempt_disable();
	cpu = smp_processor_id();
	info = get_flush_tlb_info(nullptr, 0, TLB_FLUSH_ALL, 0, false, 0);
	if (mask_has_other_cpu(&batch->cpumask, cpu)) {
		flush_tlb_multi(&batch->cpumask, info);
	} else if (cpumask_test_cpu(cpu, &batch->cpumask)) {
		unsigned long flags;

		local_irq_save(flags);
		flush_tlb_func(info);
		local_irq_restore(flags);
	}
	cpumask_clear(&batch->cpumask);
	preempt_enable();
}

/* User memory may be read from an NMI only when the task's own address
 * space is loaded (not during a switch). */
bool nmi_uaccess_okay(void)
{
	struct mm_struct *loaded_mm = this_cpu_read(cpu_tlbstate.loaded_mm);

	if (loaded_mm != current->mm)
		return false;
	return true;
}

unsigned long __get_current_cr3_fast(void)
{
	return build_cr3(this_cpu_read(cpu_tlbstate.loaded_mm)->pgd, this_cpu_read(cpu_tlbstate.loaded_mm_asid));
}

/* ---- the debug file ---- */

/* Text form of the ceiling, for the debug file: "%ld\n". */
ssize_t tlbflush_read_file(char *buf, size_t count)
{
	return snprintf(buf, count, "%ld\n", (long)tlb_single_page_flush_ceiling);
}

/* At most 31 bytes, any base; negative or unparsable values are refused
 * and leave the ceiling as it was. */
ssize_t tlbflush_write_file(const char *text, size_t count)
{
	char buf[32];
	size_t len = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
	long ceiling;

	memcpy(buf, text, len);
	buf[len] = '\0';
	if (kstrtol(buf, 0, &ceiling))
		return -EINVAL;
	if (ceiling < 0)
		return -EINVAL;
	tlb_single_page_flush_ceiling = (unsigned long)ceiling;
	return (ssize_t)count;
}

} // extern "C"
