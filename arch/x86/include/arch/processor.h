/* The processor record of every CPU, the task-state segment and the
 * identification entry points. */
#pragma once

#include <arch/cpufeatures.h>
#include <arch/cpuid.h>
#include <arch/fpu/types.h>
#include <arch/page_types.h>
#include <arch/processor-flags.h>
#include <arch/special_insns.h>
#include <korvu/percpu-defs.h>
#include <korvu/types.h>

/* Vendor codes of x86_vendor. */
#define X86_VENDOR_INTEL 0
#define X86_VENDOR_CYRIX 1
#define X86_VENDOR_AMD 2
#define X86_VENDOR_UMC 3
#define X86_VENDOR_CENTAUR 5
#define X86_VENDOR_TRANSMETA 7
#define X86_VENDOR_NSC 8
#define X86_VENDOR_HYGON 9
#define X86_VENDOR_ZHAOXIN 10
#define X86_VENDOR_VORTEX 11
#define X86_VENDOR_NUM 12
#define X86_VENDOR_UNKNOWN 0xff

/* x86_vfm: vendor in bits 23-16, family 15-8, model 7-0. */
#define VFM_MAKE(vendor, family, model) (((vendor) << 16) | ((family) << 8) | (model))
#define VFM_MODEL(vfm) ((vfm) & 0xff)
#define VFM_FAMILY(vfm) (((vfm) >> 8) & 0xff)
#define VFM_VENDOR(vfm) (((vfm) >> 16) & 0xff)

struct cpuinfo_topology {
	u32 apicid;
	u32 initial_apicid;
	u32 pkg_id;
	u32 die_id;
	u32 cu_id;
	u32 core_id;
	u32 logical_pkg_id;
	u32 logical_die_id;
	u32 amd_node_id;
	u32 llc_id;
	u32 l2c_id;
};

struct cpuinfo_x86 {
	union {
		struct {
			u8 x86_model;
			u8 x86; /* family */
			u8 x86_vendor;
			u8 x86_reserved;
		};
		u32 x86_vfm;
	};
	u8 x86_stepping;
	int x86_tlbsize;
	u32 vmx_capability[5];
	u8 x86_virt_bits;
	u8 x86_phys_bits;
	u32 extended_cpuid_level;
	int cpuid_level;
	/* Eight-byte aligned so that the long-based bit operations apply. */
	union {
		u32 x86_capability[NCAPWORDS];
		unsigned long x86_capability_alignment;
	};
	char x86_vendor_id[16];
	char x86_model_id[64];
	struct cpuinfo_topology topo;
	unsigned int x86_cache_size;
	int x86_cache_alignment;
	int x86_cache_max_rmid;
	int x86_cache_occ_scale;
	int x86_cache_mbm_width_offset;
	int x86_power;
	unsigned long loops_per_jiffy;
	u64 ppin;
	u16 x86_clflush_size;
	u16 booted_cores;
	u16 cpu_index;
	bool smt_active;
	u32 microcode;
	u8 x86_cache_bits;
	unsigned initialized : 1;
};

/* A vendor's identification hooks. */
struct cpu_dev {
	const char *c_vendor;
	const char *c_ident[2];
	void (*c_early_init)(struct cpuinfo_x86 *c);
	void (*c_bsp_init)(struct cpuinfo_x86 *c);
	void (*c_init)(struct cpuinfo_x86 *c);
	void (*c_identify)(struct cpuinfo_x86 *c);
	void (*c_detect_tlb)(struct cpuinfo_x86 *c);
	int c_x86_vendor;
};

#define X86_VENDOR_DEVS 12

/* The hardware task-state segment. */
struct x86_hw_tss {
	u32 reserved1;
	u64 sp0;
	u64 sp1;
	u64 sp2;
	u64 reserved2;
	u64 ist[7];
	u32 reserved3;
	u32 reserved4;
	u16 reserved5;
	u16 io_bitmap_base;
} __packed;
static_assert(sizeof(struct x86_hw_tss) == 104);

#define IO_BITMAP_BITS 65536
#define IO_BITMAP_BYTES (IO_BITMAP_BITS / 8)
#define IO_BITMAP_LONGS (IO_BITMAP_BYTES / sizeof(long))

struct x86_io_bitmap {
	u64 prev_sequence;
	unsigned int prev_max;
	/* One word more than the bitmap: the processor reads a byte past the
	 * last port it checks. */
	unsigned long bitmap[IO_BITMAP_LONGS + 1];
	unsigned long mapall[IO_BITMAP_LONGS + 1];
};

struct tss_struct {
	struct x86_hw_tss x86_tss;
	struct x86_io_bitmap io_bitmap;
} __aligned(PAGE_SIZE);

/* One past the TSS limit: a port access without a loaded bitmap faults. */
#define IO_BITMAP_OFFSET_INVALID 0x4088
#define TSS_LIMIT 0x4087

/* Interrupt-stack-table slots (ist[n - 1] for IST n). */
#define IST_INDEX_DF 0
#define IST_INDEX_NMI 1
#define IST_INDEX_DB 2
#define IST_INDEX_MCE 3
#define IST_INDEX_VC 4

/* The five exception stacks with their guard pages, in entry-area order. */
#define EXCEPTION_STKSZ 8192
#define EXCEPTION_GUARDSZ 4096
struct exception_stacks {
	char DF_stack_guard[EXCEPTION_GUARDSZ];
	char DF_stack[EXCEPTION_STKSZ];
	char NMI_stack_guard[EXCEPTION_GUARDSZ];
	char NMI_stack[EXCEPTION_STKSZ];
	char DB_stack_guard[EXCEPTION_GUARDSZ];
	char DB_stack[EXCEPTION_STKSZ];
	char MCE_stack_guard[EXCEPTION_GUARDSZ];
	char MCE_stack[EXCEPTION_STKSZ];
	char VC_stack_guard[EXCEPTION_GUARDSZ];
	char VC_stack[EXCEPTION_STKSZ];
	char VC2_stack_guard[EXCEPTION_GUARDSZ];
	char VC2_stack[EXCEPTION_STKSZ];
	char IST_top_guard[EXCEPTION_GUARDSZ];
} __aligned(PAGE_SIZE);

/* A page the entry code uses as its stack until it reaches the task stack. */
struct entry_stack_page {
	char stack[PAGE_SIZE];
} __aligned(PAGE_SIZE);

struct ppin_info {
	int feature;
	int msr_ppin_ctl;
	int msr_ppin;
};

struct seq_operations;
struct seq_file;
struct task_struct;

/* The names of the capability, bug or power bits (NULL: unnamed), built at
 * compile time; read as an array. */
template <unsigned int N> struct x86_flag_names {
	const char *names[N];

	constexpr const char *operator[](unsigned int i) const { return names[i]; }
	static constexpr unsigned int size = N;
};

extern "C" {
extern struct cpuinfo_x86 boot_cpu_data;
/* The iterator behind /proc/cpuinfo. */
extern const struct seq_operations cpuinfo_op;
void arch_proc_pid_thread_features(struct seq_file *m, struct task_struct *task);
DECLARE_PER_CPU(struct cpuinfo_x86, cpu_info);
DECLARE_PER_CPU(struct tss_struct, cpu_tss_rw);
DECLARE_PER_CPU(struct exception_stacks, exception_stacks);
DECLARE_PER_CPU(struct entry_stack_page, entry_stack_storage);

extern u32 cpu_caps_set[NCAPWORDS];
extern u32 cpu_caps_cleared[NCAPWORDS];
extern const struct cpu_dev *cpu_devs[X86_VENDOR_DEVS];
extern const struct cpu_dev *this_cpu;
extern const struct cpu_dev default_cpu;
extern const struct cpu_dev intel_cpu_dev, amd_cpu_dev, hygon_cpu_dev, centaur_cpu_dev,
	zhaoxin_cpu_dev;

extern u16 tlb_lli_4k, tlb_lli_2m, tlb_lli_4m;
extern u16 tlb_lld_4k, tlb_lld_2m, tlb_lld_4m, tlb_lld_1g;
extern bool pku_disabled;
extern int alternatives_patched;
extern unsigned long elf_hwcap2;
extern unsigned long mmu_cr4_features;

extern const x86_flag_names<NCAPINTS * 32> x86_cap_flags;
extern const x86_flag_names<NBUGINTS * 32> x86_bug_flags;
extern const x86_flag_names<32> x86_power_flags;

void early_cpu_init(void);
void arch_cpu_finalize_init(void);
void identify_cpu(struct cpuinfo_x86 *c);
void identify_secondary_cpu(struct cpuinfo_x86 *c);
void print_cpu_info(struct cpuinfo_x86 *c);
void cpu_detect(struct cpuinfo_x86 *c);
void get_cpu_vendor(struct cpuinfo_x86 *c);
void get_cpu_cap(struct cpuinfo_x86 *c);
void get_cpu_address_sizes(struct cpuinfo_x86 *c);
void filter_cpuid_features(struct cpuinfo_x86 *c, bool warn);
void cpu_detect_cache_sizes(struct cpuinfo_x86 *c);
void get_model_name(struct cpuinfo_x86 *c);
u64 x86_read_arch_cap_msr(void);
void init_cpu_devs(void);
void cpu_parse_early_param(void);

void cpu_init(void);
void cpu_init_exception_handling(bool boot_cpu);
void cpu_init_replace_early_idt(void);
void syscall_init(void);
void switch_gdt_and_percpu_base(int cpu);
void load_direct_gdt(int cpu);
void load_fixmap_gdt(int cpu);
void setup_cr_pinning(void);
void cr4_init(void);
void check_null_seg_clears_base(struct cpuinfo_x86 *c);
void native_lkgs(unsigned int selector);
void arch_smt_update(void);
u64 ibt_save(bool disable);
void ibt_restore(u64 save);
void cet_disable(void);
void native_write_cr0(unsigned long val);
void native_write_cr4(unsigned long val);

/* Identification steps owned by neighbouring units. */
void cpu_set_bug_bits(struct cpuinfo_x86 *c);
void x86_init_rdrand(struct cpuinfo_x86 *c);
void init_ia32_feat_ctl(struct cpuinfo_x86 *c);
void mcheck_cpu_init(struct cpuinfo_x86 *c);
void tsx_init(void);
void tsx_ap_init(void);
void cpu_select_mitigations(void);
void cpu_bugs_smt_update(void);
void fpu__init_system(void);
void fpu__init_cpu(void);
void alternative_instructions(void);
void select_idle_routine(void);
void resctrl_cpu_detect(struct cpuinfo_x86 *c);
void intel_init_thermal(struct cpuinfo_x86 *c);

/* Stops this processor for good: interrupts off, halted. */
__noreturn void cpu_halt_forever(void);

/* The thread state of a new program image: its first user-mode
 * registers, its cleared TLS and FPU, its personality, and where its
 * stack and break begin. */
struct pt_regs;
struct mm_struct;
void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp);
void compat_start_thread(struct pt_regs *regs, u32 new_ip, u32 new_sp, bool x32);
void flush_thread(void);
void set_personality_64bit(void);
void set_personality_ia32(bool x32);
/* Personality bits every 32-bit program gets ("noexec32="). */
extern unsigned long force_personality32;
unsigned long arch_align_stack(unsigned long sp);
unsigned long arch_randomize_brk(struct mm_struct *mm);
}

/* x86_vfm of the boot processor compared against a model. */
#define boot_cpu_vfm() (boot_cpu_data.x86_vfm)

/* --- Per-task register context outside pt_regs --- */

/* A segment descriptor as the GDT holds it (TLS slots). */
struct tls_desc {
	u64 raw;
};

struct io_bitmap;
struct perf_event;

struct thread_shstk {
	u64 base;
	u64 size;
};

/* The x86 context of a task; the last member block of task_struct. */
struct thread_struct {
	struct tls_desc tls_array[3];
	unsigned long sp; /* saved by __switch_to_asm: points at the inactive_task_frame */
	unsigned short es, ds, fsindex, gsindex;
	unsigned long fsbase, gsbase;
	struct perf_event *ptrace_bps[4];
	unsigned long virtual_dr6, ptrace_dr7;
	unsigned long cr2, trap_nr, error_code;
	struct io_bitmap *io_bitmap;
	unsigned long iopl_emul;
	unsigned int iopl_warn : 1;
	u32 pkru;
	unsigned long features, features_locked;
	struct thread_shstk shstk;
	/* Variably sized: must stay last. */
	struct fpu fpu;
};

/* The frame __switch_to_asm leaves on a switched-out task's stack. */
struct inactive_task_frame {
	unsigned long r15;
	unsigned long r14;
	unsigned long r13;
	unsigned long r12;
	unsigned long bx;
	unsigned long bp;
	unsigned long ret_addr;
};

#define INIT_THREAD { .sp = 0 }

/* The highest word of a task's stack: its user registers sit below it. */
#define task_stack_top(task) ((unsigned long)task_stack_page(task) + THREAD_SIZE)
#define task_pt_regs(task) ((struct pt_regs *)task_stack_top(task) - 1)
#define KSTK_ESP(task) (task_pt_regs(task)->sp)

extern "C" unsigned long __get_wchan(struct task_struct *p);

/* arch_prctl: the 64-bit requests on task, and those common to both
 * modes on the current task. */
extern "C" {
long do_arch_prctl_64(struct task_struct *task, int option, unsigned long arg2);
long do_arch_prctl_common(int option, unsigned long arg2);
/* The segment bases of a task as it would run. */
unsigned long x86_fsbase_read_task(struct task_struct *task);
unsigned long x86_gsbase_read_task(struct task_struct *task);
void x86_fsbase_write_task(struct task_struct *task, unsigned long fsbase);
void x86_gsbase_write_task(struct task_struct *task, unsigned long gsbase);
/* Whether RDTSC works in user mode for the current task (prctl, strict
 * seccomp). */
void disable_TSC(void);
int get_tsc_mode(unsigned long adr);
int set_tsc_mode(unsigned int val);
void flush_thread(void);
void exit_thread(struct task_struct *tsk);
}
