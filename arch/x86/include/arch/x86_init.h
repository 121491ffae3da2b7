/* The platform operation tables: what start-up and run-time code call for
 * behaviour a hypervisor guest or a special platform may replace. Members
 * are replaced only before their first use during start-up. */
#pragma once

#include <korvu/types.h>

/* Groups function pointers and flags into global tables, so that common code reaches platform
   behaviour through a member and a platform changes it by assigning that member. The ACPI boot
   code uses them both ways: it stores FADT findings in x86_platform.legacy and calls through
   x86_init.acpi. The no-op functions share signatures with members, so a hook can be switched off
   without leaving a null pointer for its caller to jump through. */
struct irq_domain;
struct cpuinfo_x86;
struct timespec64;

struct x86_init_resources {
	void (*probe_roms)(void);
	void (*reserve_resources)(void);
	/* Fills the memory map; returns the name of its source. */
	char *(*memory_setup)(void);
	void (*dmi_setup)(void);
};

struct x86_init_mpparse {
	void (*setup_ioapic_ids)(void);
	void (*find_mptable)(void);
	void (*early_parse_smp_cfg)(void);
	void (*parse_smp_cfg)(void);
};

struct x86_init_irqs {
	/* acpi_generic_reduced_hw_init points this and timers.timer_init at x86_init_noop, which works
	   only if it runs before either hook is called. */
	void (*pre_vector_init)(void);
	void (*intr_init)(void);
	void (*intr_mode_select)(void);
	void (*intr_mode_init)(void);
	struct irq_domain *(*create_pci_msi_domain)(void);
};

struct x86_init_oem {
	void (*arch_setup)(void);
	void (*banner)(void);
};

struct x86_init_paging {
	void (*pagetable_init)(void);
};

struct x86_init_timers {
	void (*setup_percpu_clockev)(void);
	void (*timer_init)(void);
	void (*wallclock_init)(void);
};

struct x86_init_iommu {
	int (*iommu_init)(void);
};

struct x86_init_pci {
	int (*arch_init)(void); /* may be NULL */
	int (*init)(void);
	void (*init_irq)(void);
	void (*fixup_irqs)(void);
};

struct x86_hyper_init {
	void (*init_platform)(void);
	void (*guest_late_init)(void);
	bool (*x2apic_available)(void);
	bool (*msi_ext_dest_id)(void);
	void (*init_mem_mapping)(void);
	void (*init_after_bootmem)(void);
};

struct x86_init_acpi {
	/* The setter and getter must agree on where the address lives; the x86_default_ pair both use
	   boot_params.acpi_rsdp_addr, so replace them together. */
	void (*set_root_pointer)(u64 addr);
	u64 (*get_root_pointer)(void);
	/* early_acpi_boot_init calls this without a null test when acpi_gbl_reduced_hardware is set,
	   after its early MADT pass. */
	void (*reduced_hw_early_init)(void);
};

struct x86_init_ops {
	struct x86_init_resources resources;
	struct x86_init_mpparse mpparse;
	struct x86_init_irqs irqs;
	struct x86_init_oem oem;
	struct x86_init_paging paging;
	struct x86_init_timers timers;
	struct x86_init_iommu iommu;
	struct x86_init_pci pci;
	struct x86_hyper_init hyper;
	struct x86_init_acpi acpi;
};

struct x86_cpuinit_ops {
	void (*setup_percpu_clockev)(void);
	void (*early_percpu_clock_init)(void);
	void (*fixup_cpu_id)(struct cpuinfo_x86 *c, int node); /* may be NULL */
	bool parallel_bringup;
};

struct x86_legacy_devices {
	/* acpi_parse_fadt clears this when the FADT reports no legacy devices and never sets it, so an
	   earlier 0 survives. */
	int pnpbios;
};

/* The platform's verdict outranks the firmware's: acpi_parse_fadt leaves PLATFORM_ABSENT alone and
   otherwise writes FIRMWARE_ABSENT when a FADT of revision 3 or later lacks the 8042 flag.
   PLATFORM_ABSENT is 0, so a zeroed table means no controller. */
enum x86_legacy_i8042_state {
	X86_LEGACY_I8042_PLATFORM_ABSENT,
	X86_LEGACY_I8042_FIRMWARE_ABSENT,
	X86_LEGACY_I8042_EXPECTED_PRESENT,
};

struct x86_legacy_features {
	enum x86_legacy_i8042_state i8042;
	int rtc;
	int warm_reset;
	/* Opposite sense to rtc: the FADT's no-VGA flag sets this to 1, while its no-RTC flag sets rtc
	   to 0. */
	int no_vga;
	int reserve_bios_regions;
	struct x86_legacy_devices devices;
};

struct x86_hyper_runtime {
	void (*pin_vcpu)(int cpu);
	void (*sev_es_hcall_prepare)(void *ghcb, void *regs);  /* may be NULL */
	bool (*sev_es_hcall_finish)(void *ghcb, void *regs);   /* may be NULL */
	bool (*is_private_mmio)(u64 addr);
};

struct x86_guest {
	int (*enc_status_change_prepare)(unsigned long vaddr, int npages, bool enc);
	int (*enc_status_change_finish)(unsigned long vaddr, int npages, bool enc);
	bool (*enc_tlb_flush_required)(bool enc);
	bool (*enc_cache_flush_required)(void);
	void (*enc_kexec_begin)(void);
	void (*enc_kexec_finish)(void);
};

struct x86_platform_ops {
	unsigned long (*calibrate_cpu)(void); /* kHz */
	unsigned long (*calibrate_tsc)(void); /* kHz */
	void (*get_wallclock)(struct timespec64 *ts);
	int (*set_wallclock)(const struct timespec64 *ts);
	void (*iommu_shutdown)(void);
	bool (*is_untracked_pat_range)(u64 start, u64 end);
	void (*nmi_init)(void);
	unsigned char (*get_nmi_reason)(void);
	void (*save_sched_clock_state)(void);
	void (*restore_sched_clock_state)(void);
	void (*apic_post_init)(void); /* may be NULL */
	struct x86_legacy_features legacy;
	void (*set_legacy_features)(void); /* may be NULL */
	void (*realmode_reserve)(void);
	void (*realmode_init)(void);
	struct x86_hyper_runtime hyper;
	struct x86_guest guest;
};

struct x86_apic_ops {
	unsigned int (*io_apic_read)(unsigned int apic, unsigned int reg);
	void (*restore)(void);
};

extern "C" {
extern struct x86_init_ops x86_init;
extern struct x86_cpuinit_ops x86_cpuinit;
extern struct x86_platform_ops x86_platform;
extern struct x86_apic_ops x86_apic_ops;

void x86_init_noop(void);
void x86_init_uint_noop(unsigned int unused);
bool bool_x86_init_noop(void);
void x86_op_int_noop(int cpu);
int iommu_init_noop(void);
void iommu_shutdown_noop(void);
bool is_ISA_range(u64 start, u64 end);
void get_rtc_noop(struct timespec64 *now);
int set_rtc_noop(const struct timespec64 *now);
/* The CMOS clock as the default wall clock. */
void mach_get_cmos_time(struct timespec64 *now);
int mach_set_cmos_time(const struct timespec64 *now);
}
