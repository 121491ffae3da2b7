// The platform operation tables with the defaults of a standard PC.
//
// Until DMI scanning: its default is a no-operation here, marked with the
// function that replaces it.
#include <arch/setup.h>
#include <arch/acpi.h>
#include <arch/bios_ebda.h>
#include <arch/apic.h>
#include <arch/e820.h>
#include <arch/hw_irq.h>
#include <arch/io.h>
#include <arch/io_apic.h>
#include <arch/paravirt.h>
#include <arch/pci_x86.h>
#include <arch/pgtable.h>
#include <arch/realmode.h>
#include <arch/time.h>
#include <arch/tsc.h>
#include <arch/x86_init.h>
#include <korvu/errno.h>
#include <korvu/init.h>

extern "C" {


/* Not init code: x86_cpuinit keeps it for processors brought up later. */
void x86_init_noop(void) {}
// Being __init, this may back only hooks that run during boot; a pointer to it that outlives boot
// would lead into freed memory.
void __init x86_init_uint_noop(unsigned int unused) {}
// Returning false means "feature absent": x2apic_available and msi_ext_dest_id both answer no
// until a platform replaces them.
bool __init bool_x86_init_noop(void) { return false; }
// Not __init, because pin_vcpu in x86_platform holds it and that table outlives boot.
void x86_op_int_noop(int cpu) {}
// Having no IOMMU to set up counts as success, hence 0 and not an error code.
int __init iommu_init_noop(void) { return 0; }
void iommu_shutdown_noop(void) {}
// *now is left untouched, so a caller that reads it afterwards must have filled it in beforehand.
void get_rtc_noop(struct timespec64 *now) {}
// Unlike the silent stubs, this fails, so the caller learns that the time was not stored.
int set_rtc_noop(const struct timespec64 *now) { return -EINVAL; }

/* The legacy ISA window is never tracked by the page attribute code. */
bool is_ISA_range(u64 start, u64 end) { return start >= 0xa0000 && end <= 0x100000; }

static void x86_wallclock_init(void) {}
static void default_nmi_init(void) {}
// Reads the PC's system control port B, where bit 7 reports a memory parity or SERR error and bit
// 6 an I/O channel check.
static unsigned char default_get_nmi_reason(void) { return inb(0x61); }
static bool is_private_mmio_noop(u64 addr) { return false; }
// Both status-change stubs return 0 without looking at the range, so any page count succeeds, even
// zero.
static int enc_status_change_prepare_noop(unsigned long vaddr, int npages, bool enc) { return 0; }
static int enc_status_change_finish_noop(unsigned long vaddr, int npages, bool enc) { return 0; }
static bool enc_tlb_flush_required_noop(bool enc) { return false; }
static bool enc_cache_flush_required_noop(void) { return false; }
static void enc_kexec_begin_noop(void) {}
static void enc_kexec_finish_noop(void) {}

// The table is __initdata and vanishes after boot, so an override must be stored before its step
// runs, and nothing may call through it later. No-op entries can be called unconditionally;
// pci.arch_init is null and has to be tested first.
struct x86_init_ops x86_init __initdata = {
	.resources = {
		.probe_roms = probe_roms,
		.reserve_resources = reserve_standard_io_resources,
		.memory_setup = e820__memory_setup_default,
		.dmi_setup = x86_init_noop,		/* dmi_setup */
	},
	.mpparse = {
		.setup_ioapic_ids = x86_init_noop,
		.find_mptable = x86_init_noop,
		.early_parse_smp_cfg = x86_init_noop,
		.parse_smp_cfg = x86_init_noop,
	},
	.irqs = {
		.pre_vector_init = init_ISA_irqs,
		.intr_init = native_init_IRQ,
		.intr_mode_select = apic_intr_mode_select,
		.intr_mode_init = apic_intr_mode_init,
		.create_pci_msi_domain = native_create_pci_msi_domain,
	},
	.oem = {
		.arch_setup = x86_init_noop,
		.banner = default_banner,
	},
	.paging = {
		.pagetable_init = paging_init,
	},
	.timers = {
		.setup_percpu_clockev = setup_boot_APIC_clock,
		.timer_init = hpet_time_init,
		.wallclock_init = x86_wallclock_init,
	},
	.iommu = {
		.iommu_init = iommu_init_noop,
	},
	.pci = {
		.arch_init = nullptr,
		.init = pci_acpi_init,
		.init_irq = pcibios_irq_init,
		.fixup_irqs = pcibios_fixup_irqs,
	},
	.hyper = {
		.init_platform = x86_init_noop,
		.guest_late_init = x86_init_noop,
		.x2apic_available = bool_x86_init_noop,
		.msi_ext_dest_id = bool_x86_init_noop,
		.init_mem_mapping = x86_init_noop,
		.init_after_bootmem = x86_init_noop,
	},
	.acpi = {
		.set_root_pointer = x86_default_set_root_pointer,
		.get_root_pointer = x86_default_get_root_pointer,
		.reduced_hw_early_init = acpi_generic_reduced_hw_init,
	},
};

// Kept after boot for processors that come up later, so early_percpu_clock_init needs a stub that
// is not __init. fixup_cpu_id is null and must be tested before a call; parallel_bringup is a
// plain flag, not a hook.
struct x86_cpuinit_ops x86_cpuinit = {
	.setup_percpu_clockev = setup_secondary_APIC_clock,
	.early_percpu_clock_init = x86_init_noop,
	.fixup_cpu_id = nullptr,
	.parallel_bringup = true,
};

// This table survives boot, so hooks used at run time must not be __init. The null entries need a
// test before each call. With the default is_untracked_pat_range, 0xa0000 to 0x100000 counts as
// untracked, but a range starting at 0x9f000 does not, even though it overlaps the window.
struct x86_platform_ops x86_platform = {
	.calibrate_cpu = native_calibrate_cpu_early,
	.calibrate_tsc = native_calibrate_tsc,
	.get_wallclock = mach_get_cmos_time,
	.set_wallclock = mach_set_cmos_time,
	.iommu_shutdown = iommu_shutdown_noop,
	.is_untracked_pat_range = is_ISA_range,
	.nmi_init = default_nmi_init,
	.get_nmi_reason = default_get_nmi_reason,
	.save_sched_clock_state = tsc_save_sched_clock_state,
	.restore_sched_clock_state = tsc_restore_sched_clock_state,
	.apic_post_init = nullptr,
	.legacy = {},
	.set_legacy_features = nullptr,
	.realmode_reserve = reserve_real_mode,
	.realmode_init = init_real_mode,
	.hyper = {
		.pin_vcpu = x86_op_int_noop,
		.sev_es_hcall_prepare = nullptr,
		.sev_es_hcall_finish = nullptr,
		.is_private_mmio = is_private_mmio_noop,
	},
	.guest = {
		.enc_status_change_prepare = enc_status_change_prepare_noop,
		.enc_status_change_finish = enc_status_change_finish_noop,
		.enc_tlb_flush_required = enc_tlb_flush_required_noop,
		.enc_cache_flush_required = enc_cache_flush_required_noop,
		.enc_kexec_begin = enc_kexec_begin_noop,
		.enc_kexec_finish = enc_kexec_finish_noop,
	},
};

// Not init data either, so both entries can still be called or replaced after boot.
struct x86_apic_ops x86_apic_ops = {
	.io_apic_read = native_io_apic_read,
	.restore = native_restore_boot_irq_mode,
};

// The legacy member starts out zeroed, so this returns true until something sets pnpbios to a
// nonzero value; an answer taken before then is only the default.
bool x86_pnpbios_disabled(void) { return x86_platform.legacy.devices.pnpbios == 0; }

} // extern "C"
