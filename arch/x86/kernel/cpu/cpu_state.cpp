// Per-CPU processor state: the GDT, the task-state segment with its
// interrupt stacks, the system-call MSRs, the CR4 shadow and the pinning of
// security-relevant control-register bits, and the protection features
// identification switches on.
//
// Once set up, each processor runs on the read-only alias of its GDT in its
// CPU entry area, and its task register names the TSS alias there: a stray
// write cannot change either. The writable per-CPU copies stay the ones
// the kernel edits; loading the task register marks its descriptor busy,
// so it is loaded while the writable GDT is in use.
//
// Until entry-area stack aliases: the entry stack and the exception stacks
// are used where they lie in the per-CPU area (the stack walker knows them there),
// not through their entry-area aliases behind guard pages.
#include <arch/apic.h>
#include <arch/cpu.h>
#include <arch/cpu_entry_area.h>
#include <arch/entry.h>
#include <arch/cpufeature.h>
#include <arch/current.h>
#include <korvu/sched.h>
#include <arch/desc.h>
#include <arch/msr.h>
#include <arch/pkru.h>
#include <arch/processor.h>
#include <arch/sections.h>
#include <arch/segment.h>
#include <arch/smp.h>
#include <arch/tlbflush.h>
#include <korvu/bug.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/percpu.h>
#include <korvu/smp.h>
#include <korvu/string.h>

/* Access bytes and flag nibbles of the GDT template. */
#define DESC_CODE32_ACCESS 0x9b
#define DESC_CODE64_ACCESS 0x9b
#define DESC_DATA_ACCESS 0x93
#define DESC_USER_CODE_ACCESS 0xfb
#define DESC_USER_DATA_ACCESS 0xf3
#define DESC_CPUNODE_ACCESS 0xf5
#define DESC_TSS_ACCESS 0x89
#define FLAGS_32 0xc
#define FLAGS_64 0xa
#define FLAGS_CPUNODE 0x4

/* Flat segments: base 0, limit 0xfffff pages. */
#define FLAT(access, flags) make_segment_desc(0, 0xfffff, access, flags)

/* The pinned CR4 bits: SMEP, SMAP, UMIP, FSGSBASE and CET. */
#define X86_CR4_PINNED_MASK \
	(X86_CR4_SMEP | X86_CR4_SMAP | X86_CR4_UMIP | X86_CR4_FSGSBASE | X86_CR4_CET)
static_assert(X86_CR4_PINNED_MASK == 0xb10800);

extern "C" {


/* The boot processor's GDT, which every later processor copies. */
DEFINE_PER_CPU_PAGE_ALIGNED(struct gdt_page, gdt_page) = {
	.gdt = {
		0,
		FLAT(DESC_CODE32_ACCESS, FLAGS_32),	 /* kernel 32-bit code */
		FLAT(DESC_CODE64_ACCESS, FLAGS_64),	 /* kernel 64-bit code, 0x10 */
		FLAT(DESC_DATA_ACCESS, FLAGS_32),	 /* kernel data, 0x18 */
		FLAT(DESC_USER_CODE_ACCESS, FLAGS_32), /* user 32-bit code, 0x23 */
		FLAT(DESC_USER_DATA_ACCESS, FLAGS_32), /* user data, 0x2b */
		FLAT(DESC_USER_CODE_ACCESS, FLAGS_64), /* user 64-bit code, 0x33 */
	},
};
static_assert(GDT_ENTRY_KERNEL_CS == 2 && GDT_ENTRY_DEFAULT_USER_CS == 6);
static_assert(FLAT(DESC_CODE64_ACCESS, FLAGS_64) == 0x00af9b000000ffffULL);
static_assert(FLAT(DESC_DATA_ACCESS, FLAGS_32) == 0x00cf93000000ffffULL);

DEFINE_PER_CPU_PAGE_ALIGNED(struct tss_struct, cpu_tss_rw) = {
	.x86_tss = {
		.io_bitmap_base = IO_BITMAP_OFFSET_INVALID,
	},
};

DEFINE_PER_CPU_PAGE_ALIGNED(struct exception_stacks, exception_stacks);
DEFINE_PER_CPU_PAGE_ALIGNED(struct entry_stack_page, entry_stack_storage);

DEFINE_PER_CPU_ALIGNED(struct pcpu_hot, pcpu_hot) = {
	.current_task = &init_task,
	.preempt_count = INIT_PREEMPT_COUNT,
	.cpu_number = 0,
	.top_of_stack = (unsigned long)__top_init_kernel_stack,
	.hardirq_stack_ptr = nullptr,
};

unsigned long elf_hwcap2;
static unsigned long cr4_pinned_bits;
static bool cr_pinning;

void load_direct_gdt(int cpu)
{
	struct desc_ptr gdt_descr = {
		.size = GDT_ENTRIES * 8 - 1,
		.address = (unsigned long)get_cpu_gdt_rw(cpu),
	};

	load_gdt(&gdt_descr);
}

void load_fixmap_gdt(int cpu)
{
	struct desc_ptr gdt_descr = {
		.size = GDT_ENTRIES * 8 - 1,
		.address = (unsigned long)get_cpu_entry_area(cpu)->gdt,
	};

	load_gdt(&gdt_descr);
}

void switch_gdt_and_percpu_base(int cpu)
{
	load_direct_gdt(cpu);
	wrmsrl(MSR_GS_BASE, per_cpu_offset(cpu));
}

void cr4_update_irqsoff(unsigned long set, unsigned long clear)
{
	unsigned long newval, cr4 = this_cpu_read(cpu_tlbstate.cr4);

	newval = (cr4 & ~clear) | set;
	if (newval != cr4) {
		this_cpu_write(cpu_tlbstate.cr4, newval);
		native_write_cr4(newval);
	}
}

unsigned long cr4_read_shadow(void) { return __cr4_read_shadow(); }

void native_write_cr4(unsigned long val)
{
	unsigned long bits_changed;

	__native_write_cr4(val);
	if (!cr_pinning)
		return;
	bits_changed = (val & X86_CR4_PINNED_MASK) ^ cr4_pinned_bits;
	if (bits_changed) {
		__native_write_cr4((val & ~X86_CR4_PINNED_MASK) | cr4_pinned_bits);
		WARN_ONCE(bits_changed, "pinned CR4 bits changed: 0x%lx!?\n", bits_changed);
	}
}

void native_write_cr0(unsigned long val)
{
	__native_write_cr0(val);
	if (cr_pinning && !(val & X86_CR0_WP)) {
		__native_write_cr0(val | X86_CR0_WP);
		WARN_ONCE(1, "CR0 WP bit went missing!?\n");
	}
}

/* Secondaries start from the boot processor's pinned bits. */
void cr4_init(void)
{
	unsigned long cr4 = native_read_cr4();

	if (boot_cpu_has(X86_FEATURE_PCID))
		cr4 |= X86_CR4_PCIDE;
	if (cr_pinning)
		cr4 = (cr4 & ~X86_CR4_PINNED_MASK) | cr4_pinned_bits;
	__native_write_cr4(cr4);
	this_cpu_write(cpu_tlbstate.cr4, cr4);
}

void __init setup_cr_pinning(void)
{
	cr4_pinned_bits = this_cpu_read(cpu_tlbstate.cr4) & X86_CR4_PINNED_MASK;
	cr_pinning = true;
}

void setup_smep(struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_SMEP))
		cr4_set_bits(X86_CR4_SMEP);
}

void setup_smap(struct cpuinfo_x86 *c)
{
	/* Supervisor access to user memory must not be open here. */
	BUG_ON(native_save_fl() & X86_EFLAGS_AC);
	if (cpu_has(c, X86_FEATURE_SMAP))
		cr4_set_bits(X86_CR4_SMAP);
}

void setup_umip(struct cpuinfo_x86 *c)
{
	if (boot_cpu_has(X86_FEATURE_UMIP) && cpu_has(c, X86_FEATURE_UMIP)) {
		cr4_set_bits(X86_CR4_UMIP);
		pr_info_once("x86/cpu: User Mode Instruction Prevention (UMIP) activated\n");
		return;
	}
	/* A previous kernel's setting must not survive. */
	cr4_clear_bits(X86_CR4_UMIP);
}

void setup_pku(struct cpuinfo_x86 *c)
{
	if (c == &boot_cpu_data) {
		if (pku_disabled || !cpu_has(c, X86_FEATURE_PKU))
			return;
		setup_force_cpu_cap(X86_FEATURE_OSPKE);
	} else if (!boot_cpu_has(X86_FEATURE_OSPKE)) {
		return;
	}
	cr4_set_bits(X86_CR4_PKE);
	if (boot_cpu_has(X86_FEATURE_OSPKE))
		wrpkru(INIT_PKRU_VALUE);
}

/*
 * The image carries no indirect-branch landing pads, so kernel indirect
 * branch tracking can never pass: enabling it would stop the first indirect
 * call. The self-test reports that without trying.
 */
int ibt_selftest(void) { return 1; }

void setup_cet(struct cpuinfo_x86 *c)
{
	bool kernel_ibt = boot_cpu_has(X86_FEATURE_IBT);
	bool user_shstk = boot_cpu_has(X86_FEATURE_SHSTK);

	if (!kernel_ibt && !user_shstk)
		return;
	if (user_shstk)
		set_cpu_cap(c, X86_FEATURE_USER_SHSTK);

	/* The self-test runs before ENDBR enforcement is switched on: an image
	 * without landing pads must never run with it. */
	if (kernel_ibt && ibt_selftest()) {
		pr_err("IBT selftest: Failed!\n");
		setup_clear_cpu_cap(X86_FEATURE_IBT);
		kernel_ibt = false;
	}
	wrmsrl(MSR_IA32_S_CET, kernel_ibt ? CET_ENDBR_EN : 0);
	cr4_set_bits(X86_CR4_CET);
}

u64 ibt_save(bool disable)
{
	u64 msr = 0;

	if (boot_cpu_has(X86_FEATURE_IBT)) {
		rdmsrl(MSR_IA32_S_CET, msr);
		if (disable)
			wrmsrl(MSR_IA32_S_CET, msr & ~CET_ENDBR_EN);
	}
	return msr;
}

void ibt_restore(u64 save)
{
	u64 msr;

	if (boot_cpu_has(X86_FEATURE_IBT)) {
		rdmsrl(MSR_IA32_S_CET, msr);
		msr &= ~CET_ENDBR_EN;
		msr |= save & CET_ENDBR_EN;
		wrmsrl(MSR_IA32_S_CET, msr);
	}
}

void cet_disable(void)
{
	if (!boot_cpu_has(X86_FEATURE_IBT) && !boot_cpu_has(X86_FEATURE_SHSTK))
		return;
	wrmsrl(MSR_IA32_S_CET, 0);
	wrmsrl(MSR_IA32_U_CET, 0);
}

void check_null_seg_clears_base(struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_NULL_SEL_CLR_BASE))
		return;
	if (cpu_has(c, X86_FEATURE_HYPERVISOR)) {
		set_cpu_bug(c, X86_BUG_NULL_SEG);
		return;
	}
	if (c->x86 == 0x17 || c->x86 == 0x18) {
		u64 tmp, old_base = native_read_msr(MSR_FS_BASE);

		wrmsrl(MSR_FS_BASE, 1);
		native_load_fs_index(0);
		rdmsrl(MSR_FS_BASE, tmp);
		wrmsrl(MSR_FS_BASE, old_base);
		if (tmp)
			set_cpu_bug(c, X86_BUG_NULL_SEG);
		return;
	}
	set_cpu_bug(c, X86_BUG_NULL_SEG);
}

/* LKGS: loads the user GS selector and base in one instruction. */
void native_lkgs(unsigned int selector) { native_lkgs_insn(selector); }

/* The set of running processors changed: the mitigations that depend on
 * siblings, and whether IPIs may use a broadcast shorthand. */
void arch_smt_update(void)
{
	cpu_bugs_smt_update();
	apic_smt_update();
}

void syscall_init(void)
{
	wrmsr(MSR_STAR, 0, (__USER32_CS << 16) | __KERNEL_CS);
	wrmsrl(MSR_LSTAR, (unsigned long)entry_SYSCALL_64);

	/* 32-bit SYSCALL targets MSR_CSTAR only on processors other than
	 * Intel's, which do not offer it. */
	if (ia32_enabled()) {
		if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
			wrmsrl(MSR_CSTAR, (unsigned long)entry_SYSCALL_compat);
		wrmsrl_safe(MSR_IA32_SYSENTER_CS, (u64)__KERNEL_CS);
		wrmsrl_safe(MSR_IA32_SYSENTER_ESP,
			    (unsigned long)(this_cpu_ptr(&entry_stack_storage) + 1));
		wrmsrl_safe(MSR_IA32_SYSENTER_EIP, (u64)entry_SYSENTER_compat);
	} else {
		if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
			wrmsrl(MSR_CSTAR, (unsigned long)entry_SYSCALL32_ignore);
		wrmsrl_safe(MSR_IA32_SYSENTER_CS, 0);
		wrmsrl_safe(MSR_IA32_SYSENTER_ESP, 0);
		wrmsrl_safe(MSR_IA32_SYSENTER_EIP, 0);
	}

	/* Flags cleared on SYSCALL. */
	wrmsrl(MSR_SYSCALL_MASK, X86_EFLAGS_CF | X86_EFLAGS_PF | X86_EFLAGS_AF | X86_EFLAGS_ZF |
					 X86_EFLAGS_SF | X86_EFLAGS_TF | X86_EFLAGS_IF |
					 X86_EFLAGS_DF | X86_EFLAGS_OF | X86_EFLAGS_IOPL |
					 X86_EFLAGS_NT | X86_EFLAGS_RF | X86_EFLAGS_AC |
					 X86_EFLAGS_ID);
}

/* The page-fault gate, once its handler can run. */
void __init cpu_init_replace_early_idt(void) { idt_setup_early_pf(); }

void cpu_init_exception_handling(bool boot_cpu)
{
	struct tss_struct *tss = this_cpu_ptr(&cpu_tss_rw);
	struct exception_stacks *es = this_cpu_ptr(&exception_stacks);
	int cpu = raw_smp_processor_id();

	/* Under page-table isolation an exception from user mode finds only
	 * the entry area mapped: its stacks are the entry area's aliases. */
	if (boot_cpu_has(X86_FEATURE_PTI))
		es = per_cpu(cea_exception_stacks, cpu);
	unsigned long cpudata = ((unsigned long)early_cpu_to_node(cpu) << CPUNODE_CPU_BITS) | cpu;
	unsigned long tss_base = (unsigned long)&get_cpu_entry_area(cpu)->tss;
	u64 *gdt = get_current_gdt_rw();

	/* CPU and node numbers, for RDTSCP, RDPID and LSL of 0x7b. */
	if (boot_cpu_has(X86_FEATURE_RDTSCP) || boot_cpu_has(X86_FEATURE_RDPID))
		wrmsr(MSR_TSC_AUX, cpudata, 0);
	gdt[GDT_ENTRY_CPUNODE] = make_segment_desc(0, cpudata, DESC_CPUNODE_ACCESS, FLAGS_CPUNODE);

	tss->x86_tss.ist[IST_INDEX_DF] = (unsigned long)(es->DF_stack + EXCEPTION_STKSZ);
	tss->x86_tss.ist[IST_INDEX_NMI] = (unsigned long)(es->NMI_stack + EXCEPTION_STKSZ);
	tss->x86_tss.ist[IST_INDEX_DB] = (unsigned long)(es->DB_stack + EXCEPTION_STKSZ);
	tss->x86_tss.ist[IST_INDEX_MCE] = (unsigned long)(es->MCE_stack + EXCEPTION_STKSZ);
	tss->x86_tss.ist[IST_INDEX_VC] = (unsigned long)(es->VC_stack + EXCEPTION_STKSZ);

	/* No task has an I/O bitmap: every port access from user mode faults. */
	tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;
	tss->io_bitmap.prev_max = 0;
	tss->io_bitmap.prev_sequence = 0;
	memset(tss->io_bitmap.bitmap, 0xff, sizeof(tss->io_bitmap.bitmap));
	tss->io_bitmap.mapall[IO_BITMAP_LONGS] = ~0UL;

	/* A 64-bit available TSS; loading it marks it busy. */
	gdt[GDT_ENTRY_TSS] = make_segment_desc((u32)tss_base, TSS_LIMIT, DESC_TSS_ACCESS, 0);
	gdt[GDT_ENTRY_TSS + 1] = tss_base >> 32;
	load_tr_desc();

	if (boot_cpu_has(X86_FEATURE_FSGSBASE)) {
		cr4_set_bits(X86_CR4_FSGSBASE);
		elf_hwcap2 |= 2;
	}
	load_current_idt();
}

/* The para-virtual table's entry for GDT writes, and the host build's
 * write itself. System descriptors (LDT and TSS) take two entries. */
void native_write_gdt_entry(struct desc_struct *gdt, int entry, const void *desc, int type)
{
	size_t size = (type == DESC_LDT || type == DESC_TSS) ? 16 : 8;

	memcpy(&gdt[entry], desc, size);
}

/* The para-virtual table's entry for the kernel stack of this processor's
 * TSS, and the host build's store itself. */
void native_load_sp0(unsigned long sp0) { this_cpu_ptr(&cpu_tss_rw)->x86_tss.sp0 = sp0; }

void cpu_init(void)
{
	int cpu = raw_smp_processor_id();

	/* Until cpu_init's node, x2APIC and lazy-TLB steps: a starting
	 * processor's node, x2APIC mode and init_mm reference are not set
	 * here. */
	cr4_clear_bits(X86_CR4_VME | X86_CR4_PVI | X86_CR4_TSD | X86_CR4_DE);

	native_load_fs_index(0);
	syscall_init();

	wrmsrl(MSR_FS_BASE, 0);
	wrmsrl(MSR_KERNEL_GS_BASE, 0);

	/* The entry stack, as the user-mode root maps it under isolation. */
	if (boot_cpu_has(X86_FEATURE_PTI))
		load_sp0((unsigned long)(&get_cpu_entry_area(cpu)->entry_stack_page + 1));
	else
		load_sp0((unsigned long)(this_cpu_ptr(&entry_stack_storage) + 1));

	/* No LDT. */
	native_load_ldt(0);

	native_set_debugreg(7, 0x400);
	native_set_debugreg(6, 0xffff0ff0);
	native_set_debugreg(3, 0);
	native_set_debugreg(2, 0);
	native_set_debugreg(1, 0);
	native_set_debugreg(0, 0);

	load_fixmap_gdt(cpu);
}

} // extern "C"
