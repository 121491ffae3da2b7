// The local APIC: how interrupts are delivered (8259, virtual wire or
// symmetric I/O through the I/O APICs), the mapping of its registers, the
// set-up of each processor's APIC and its shutdown, the x2APIC mode
// switch, the spurious, error and extended-LVT interrupts, and the MSI
// destination fields built from a processor's APIC ID.
//
// Everything here runs with interrupts off on the processor concerned:
// during start-up, processor bring-up, or suspend and resume. The globals
// are written during start-up only; the one-time messages keep a flag per
// message.
//
// Until fixed-map slots: the local APIC registers are reached through an
// uncached mapping of their page in the direct mapping. Until performance
// events and machine-check handling: their LVT entries are not set up.
// Until DMI scanning: no box is clustered. Until APIC suspend and resume:
// they are not registered as system-core operations.
#define pr_fmt(fmt) fmt

#include <arch/acpi.h>
#include <arch/apic.h>
#include <arch/idtentry.h>
#include <arch/cpufeature.h>
#include <arch/early_ioremap.h>
#include <arch/hardirq.h>
#include <arch/hw_irq.h>
#include <arch/i8253.h>
#include <arch/i8259.h>
#include <arch/io_apic.h>
#include <arch/irq_remapping.h>
#include <arch/msr.h>
#include <arch/page.h>
#include <arch/processor.h>
#include <arch/smp.h>
#include <arch/topology.h>
#include <arch/x86_init.h>
#include <arch/tsc.h>
#include <korvu/acpi_pmtmr.h>
#include <korvu/atomic.h>
#include <korvu/clockchips.h>
#include <korvu/clocksource.h>
#include <korvu/jiffies.h>
#include <korvu/tick.h>
#include <korvu/bitmap.h>
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/ioport.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/msi.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/smp.h>
#include <korvu/string.h>

extern "C" {

enum apic_intr_mode_id apic_intr_mode;
bool apic_is_disabled;
unsigned long mp_lapic_addr;
unsigned long apic_mmio_base;
u32 boot_cpu_physical_apicid = BAD_APICID;
u8 boot_cpu_apic_version;
int apic_extnmi;
int apic_verbosity;
bool virt_ext_dest_id;
int pic_mode;
int smp_found_config;

int x2apic_mode;
int x2apic_state;
u32 x2apic_max_apicid = 0xFFFFFFFFu;

/* The LVT value of the entry that reserved each extended LVT offset;
 * 0 is free, bit 16 masked. */
static atomic_t eilvt_offsets[APIC_EILVT_NR_MAX];

} // extern "C"

/* The boot processor's registers, saved across suspend. */
static struct {
	int active; /* the local APIC has been set up */
	u32 apic_id;
	u32 apic_taskpri;
	u32 apic_ldr;
	u32 apic_dfr;
	u32 apic_spiv;
	u32 apic_lvtt;
	u32 apic_lvtpc;
	u32 apic_lvt0;
	u32 apic_lvt1;
	u32 apic_lvterr;
	u32 apic_tmict;
	u32 apic_tdcr;
	u32 apic_thmr;
	u32 apic_cmci;
} apic_pm_state;

static struct resource lapic_resource = {
	.name = "Local APIC",
	.flags = IORES_F_MEM | IORES_F_BUSY,
};

/* A uniprocessor set-up without firmware tables. */
static bool upmode;

static inline bool boot_cpu(void) { return smp_processor_id() == 0; }

/* ---- boot parameters ---- */

static int __init parse_nolapic(char *arg)
{
	apic_is_disabled = true;
	setup_clear_cpu_cap(X86_FEATURE_APIC);
	return 0;
}
early_param("nolapic", parse_nolapic);

static int __init parse_disableapic(char *arg) { return parse_nolapic(arg); }
early_param("disableapic", parse_disableapic);

static int __init parse_lapic(char *arg)
{
	if (arg && !strncmp(arg, "notscdeadline", 13))
		setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
	return 0;
}
early_param("lapic", parse_lapic);

static int __init apic_set_verbosity(char *arg)
{
	if (!arg) {
		ioapic_is_disabled = false;
		return 0;
	}
	if (!strcmp("debug", arg)) {
		apic_verbosity = APIC_DEBUG;
	} else if (!strcmp("verbose", arg)) {
		apic_verbosity = APIC_VERBOSE;
	} else {
		pr_warn("APIC Verbosity level %s not recognised use apic=verbose or apic=debug\n", arg);
		return -EINVAL;
	}
	return 0;
}
early_param("apic", apic_set_verbosity);

static int __init apic_set_extnmi(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (!strncmp("all", arg, 3)) {
		apic_extnmi = 1;
	} else if (!strncmp("none", arg, 4)) {
		apic_extnmi = 2;
	} else if (!strncmp("bsp", arg, 3)) {
		apic_extnmi = 0;
	} else {
		pr_warn("Unknown external NMI delivery mode `%s' ignored\n", arg);
		return -EINVAL;
	}
	return 0;
}
early_param("apic_extnmi", apic_set_extnmi);

extern "C" {

/* ---- the interrupt mode ---- */

void __init apic_intr_mode_select(void)
{
	if (apic_is_disabled) {
		pr_info("APIC disabled via kernel command line\n");
		apic_intr_mode = APIC_PIC;
		return;
	}
	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		apic_is_disabled = true;
		pr_info("APIC disabled by BIOS\n");
		apic_intr_mode = APIC_PIC;
		return;
	}
	if (!smp_found_config) {
		disable_ioapic_support();
		if (!acpi_lapic) {
			pr_info("APIC: ACPI MADT or MP tables are not detected\n");
			apic_intr_mode = APIC_VIRTUAL_WIRE_NO_CONFIG;
			return;
		}
		apic_intr_mode = APIC_VIRTUAL_WIRE;
		return;
	}
	if (!setup_max_cpus) {
		pr_info("APIC: SMP mode deactivated\n");
		apic_intr_mode = APIC_SYMMETRIC_IO_NO_ROUTING;
		return;
	}
	apic_intr_mode = APIC_SYMMETRIC_IO;
}

void __init apic_intr_mode_init(void)
{
	switch (apic_intr_mode) {
	case APIC_PIC:
		pr_info("APIC: Keep in PIC mode(8259)\n");
		return;
	case APIC_VIRTUAL_WIRE:
		pr_info("APIC: Switch to virtual wire mode setup\n");
		break;
	case APIC_VIRTUAL_WIRE_NO_CONFIG:
		pr_info("APIC: Switch to virtual wire mode setup with no configuration\n");
		upmode = true;
		break;
	case APIC_SYMMETRIC_IO:
		pr_info("APIC: Switch to symmetric I/O mode setup\n");
		break;
	case APIC_SYMMETRIC_IO_NO_ROUTING:
		pr_info("APIC: Switch to symmetric I/O mode setup in no SMP routine\n");
		break;
	}

	x86_64_probe_apic();
	if (x86_platform.apic_post_init)
		x86_platform.apic_post_init();

	if (upmode)
		topology_reset_possible_cpus_up();

	setup_local_APIC();
	enable_IO_APIC();
	lapic_setup_esr();
	apic_pm_state.active = 1;
	enable_drhd_fault_handling(smp_processor_id());
	setup_IO_APIC();
	lapic_update_legacy_vectors();
}

/* ---- mapping the registers ---- */

void apic_read_boot_cpu_id(bool x2apic)
{
	if (x2apic) {
		boot_cpu_physical_apicid = (u32)native_read_msr(X2APIC_MSR_ID);
		boot_cpu_apic_version = (u8)GET_APIC_VERSION((u32)native_read_msr(X2APIC_MSR_LVR));
	} else {
		boot_cpu_physical_apicid = read_apic_id();
		boot_cpu_apic_version = (u8)GET_APIC_VERSION(apic_read(APIC_LVR));
	}
	topology_register_boot_apic(boot_cpu_physical_apicid);
}

void apic_set_fixmap(bool read_apic)
{
	apic_mmio_base = (unsigned long)early_ioremap(mp_lapic_addr, PAGE_SIZE);
	apic_pr_verbose("Mapped APIC to %16lx (%16lx)\n", apic_mmio_base, mp_lapic_addr);
	if (read_apic)
		apic_read_boot_cpu_id(false);
}

void register_lapic_address(unsigned long address)
{
	WARN_ON_ONCE(mp_lapic_addr);
	mp_lapic_addr = address;
	if (!x2apic_mode)
		apic_set_fixmap(true);
}

void __init init_apic_mappings(void)
{
	if (x2apic_mode || smp_found_config)
		return;

	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		pr_info("No local APIC present\n");
		pr_info("APIC: disable apic facility\n");
		apic_install_driver(&apic_noop);
		return;
	}
	register_lapic_address(APIC_DEFAULT_PHYS_BASE);
}

static int __init lapic_insert_resource(void)
{
	if (!apic_mmio_base)
		return -1;
	lapic_resource.start = mp_lapic_addr;
	lapic_resource.end = lapic_resource.start + PAGE_SIZE - 1;
	insert_resource(&iomem_resource, &lapic_resource);
	return 0;
}
late_initcall(lapic_insert_resource);

/* ---- setting a processor's APIC up ---- */

/* Interrupts a previous kernel left in service or requested: one EOI per
 * in-service bit and pass, until both maps are empty. */
static void apic_pending_intr_clear(void)
{
	unsigned long isr[BITS_TO_LONGS(256)], irr[BITS_TO_LONGS(256)];

	for (int i = 0; i < 512; i++) {
		bool irr_pending = false, isr_pending = false;

		memset(isr, 0, sizeof(isr));
		memset(irr, 0, sizeof(irr));
		for (int j = 0; j < 8; j++) {
			u32 r = apic_read(APIC_IRR + j * 0x10);
			u32 s = apic_read(APIC_ISR + j * 0x10);

			irr[j / 2] |= (unsigned long)r << (32 * (j % 2));
			isr[j / 2] |= (unsigned long)s << (32 * (j % 2));
			irr_pending |= r != 0;
			isr_pending |= s != 0;
		}
		if (isr_pending) {
			for (unsigned int b = 0; b < 256; b++)
				if (test_bit(b, isr))
					apic_eoi();
			continue;
		}
		if (!irr_pending)
			return;
	}
	pr_warn("APIC: Stale IRR: %256pb ISR: %256pb\n", irr, isr);
}

void setup_local_APIC(void)
{
	int cpu = smp_processor_id();
	u32 value;

	if (apic_is_disabled) {
		disable_ioapic_support();
		return;
	}

	/* A previous kernel may have left the APIC on. */
	value = apic_read(APIC_SPIV);
	value &= ~APIC_SPIV_APIC_ENABLED;
	apic_write(APIC_SPIV, value);

	if (apic->init_apic_ldr)
		apic->init_apic_ldr();

	/* Accept every vector above the exceptions; never changed later. */
	value = apic_read(APIC_TASKPRI);
	value &= ~APIC_TPRI_MASK;
	value |= 0x10;
	apic_write(APIC_TASKPRI, value);

	apic_pending_intr_clear();

	value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED | SPURIOUS_APIC_VECTOR;
	apic_write(APIC_SPIV, value);

	/* ExtINT on LINT0 only for the boot processor and only where the 8259
	 * may still deliver through it. */
	value = apic_read(APIC_LVT0) & APIC_LVT_MASKED;
	if (!cpu && (pic_mode || !value || ioapic_is_disabled)) {
		value = APIC_DM_EXTINT;
		apic_pr_verbose("Enabled ExtINT on CPU#%d\n", cpu);
	} else {
		value = APIC_DM_EXTINT | APIC_LVT_MASKED;
		apic_pr_verbose("Masked ExtINT on CPU#%d\n", cpu);
	}
	apic_write(APIC_LVT0, value);

	if ((!cpu && apic_extnmi != 2) || apic_extnmi == 1)
		value = APIC_DM_NMI;
	else
		value = APIC_DM_NMI | APIC_LVT_MASKED;
	apic_write(APIC_LVT1, value);
}

void apic_ap_setup(void)
{
	setup_local_APIC();
	lapic_setup_esr();
	apic_pm_state.active = 1;
}

void lapic_setup_esr(void)
{
	unsigned int oldvalue, value, maxlvt;

	if (apic->disable_esr) {
		pr_info("Leaving ESR disabled.\n");
		return;
	}

	maxlvt = (unsigned int)lapic_get_maxlvt();
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	oldvalue = apic_read(APIC_ESR);

	apic_write(APIC_LVTERR, ERROR_APIC_VECTOR);

	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	value = apic_read(APIC_ESR);
	if (value != oldvalue)
		apic_pr_verbose("ESR value before enabling vector: 0x%08x  after: 0x%08x\n", oldvalue, value);
}

void __init init_bsp_APIC(void)
{
	unsigned int value;

	if (smp_found_config || !boot_cpu_has(X86_FEATURE_APIC))
		return;

	clear_local_APIC();

	value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED | APIC_SPIV_FOCUS_DISABLED | SPURIOUS_APIC_VECTOR;
	apic_write(APIC_SPIV, value);

	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	value = APIC_DM_NMI;
	if (apic_extnmi == 2)
		value |= APIC_LVT_MASKED;
	apic_write(APIC_LVT1, value);
}

void clear_local_APIC(void)
{
	int maxlvt;
	u32 v;

	if (!apic_accessible())
		return;

	maxlvt = lapic_get_maxlvt();
	/* Masking the others must not raise an error with vector 0. */
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);

	v = apic_read(APIC_LVTT);
	apic_write(APIC_LVTT, v | APIC_LVT_MASKED);
	v = apic_read(APIC_LVT0);
	apic_write(APIC_LVT0, v | APIC_LVT_MASKED);
	v = apic_read(APIC_LVT1);
	apic_write(APIC_LVT1, v | APIC_LVT_MASKED);
	if (maxlvt >= 4) {
		v = apic_read(APIC_LVTPC);
		apic_write(APIC_LVTPC, v | APIC_LVT_MASKED);
	}
	if (maxlvt >= 5) {
		v = apic_read(APIC_LVTTHMR);
		apic_write(APIC_LVTTHMR, v | APIC_LVT_MASKED);
	}
	if (maxlvt >= 6) {
		v = apic_read(APIC_LVTCMCI);
		if (!(v & APIC_LVT_MASKED))
			apic_write(APIC_LVTCMCI, v | APIC_LVT_MASKED);
	}

	apic_write(APIC_LVTT, APIC_LVT_MASKED);
	apic_write(APIC_LVT0, APIC_LVT_MASKED);
	apic_write(APIC_LVT1, APIC_LVT_MASKED);
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, APIC_LVT_MASKED);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, APIC_LVT_MASKED);

	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);
}

void apic_soft_disable(void)
{
	u32 value;

	clear_local_APIC();
	value = apic_read(APIC_SPIV);
	value &= ~APIC_SPIV_APIC_ENABLED;
	apic_write(APIC_SPIV, value);
}

void disable_local_APIC(void)
{
	if (!apic_accessible())
		return;
	apic_soft_disable();
}

void lapic_shutdown(void)
{
	unsigned long flags;

	if (!boot_cpu_has(X86_FEATURE_APIC) && !apic_from_smp_config())
		return;

	local_irq_save(flags);
	disable_local_APIC();
	local_irq_restore(flags);
}

/* Back to virtual-wire compatibility, for whatever runs after this
 * kernel. */
void disconnect_bsp_APIC(int virt_wire_setup)
{
	unsigned int value;

	/* Enabled, spurious vector 0x0f. */
	value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED | 0xf;
	apic_write(APIC_SPIV, value);

	/* LINT0 as ExtINT, edge, active high, unmasked; LINT1 as NMI. The
	 * mask clears delivery mode, status, polarity, remote IRR, trigger
	 * and the mask bit. */
	if (!virt_wire_setup)
		apic_write(APIC_LVT0, (apic_read(APIC_LVT0) & 0xFFFE08FFu) | 0x5700);
	else
		apic_write(APIC_LVT0, APIC_LVT_MASKED);
	apic_write(APIC_LVT1, (apic_read(APIC_LVT1) & 0xFFFE08FFu) | 0x5400);
}

void sync_Arb_IDs(void)
{
	/* Not needed, and not allowed, on integrated APICs of these. */
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD || boot_cpu_data.x86_vendor == X86_VENDOR_HYGON ||
	    GET_APIC_VERSION(apic_read(APIC_LVR)) >= 0x14)
		return;

	apic_wait_icr_idle();
	apic_pr_debug("Synchronizing Arb IDs.\n");
	apic_write(APIC_ICR, APIC_DEST_ALLINC | APIC_INT_LEVELTRIG | APIC_DM_INIT);
}

int lapic_suspend(void)
{
	unsigned long flags;
	int maxlvt;

	if (!apic_pm_state.active)
		return 0;

	maxlvt = lapic_get_maxlvt();

	apic_pm_state.apic_id = apic_read(APIC_ID);
	apic_pm_state.apic_taskpri = apic_read(APIC_TASKPRI);
	apic_pm_state.apic_ldr = apic_read(APIC_LDR);
	apic_pm_state.apic_dfr = apic_read(APIC_DFR);
	apic_pm_state.apic_spiv = apic_read(APIC_SPIV);
	apic_pm_state.apic_lvtt = apic_read(APIC_LVTT);
	if (maxlvt >= 4)
		apic_pm_state.apic_lvtpc = apic_read(APIC_LVTPC);
	apic_pm_state.apic_lvt0 = apic_read(APIC_LVT0);
	apic_pm_state.apic_lvt1 = apic_read(APIC_LVT1);
	apic_pm_state.apic_lvterr = apic_read(APIC_LVTERR);
	apic_pm_state.apic_tmict = apic_read(APIC_TMICT);
	apic_pm_state.apic_tdcr = apic_read(APIC_TDCR);
	if (maxlvt >= 5)
		apic_pm_state.apic_thmr = apic_read(APIC_LVTTHMR);
	if (maxlvt >= 6)
		apic_pm_state.apic_cmci = apic_read(APIC_LVTCMCI);

	local_irq_save(flags);
	mask_ioapic_entries();
	disable_local_APIC();
	irq_remapping_disable();
	local_irq_restore(flags);
	return 0;
}

void lapic_resume(void)
{
	unsigned long flags;
	int maxlvt;

	if (!apic_pm_state.active)
		return;

	local_irq_save(flags);

	/* Their own resume restores them. */
	mask_ioapic_entries();
	legacy_pic->mask_all();

	if (x2apic_mode) {
		__x2apic_enable();
	} else {
		if (x2apic_enabled()) {
			pr_warn_once("x2apic: re-enabled by firmware during resume. Disabling\n");
			__x2apic_disable();
		}
		/* The firmware may have moved or switched off the APIC. */
		if (boot_cpu_data.x86 >= 6) {
			u32 l, h;

			rdmsr(MSR_IA32_APICBASE, l, h);
			l &= ~0xFFFFF000u;
			l |= (u32)APIC_BASE_ENABLE | (u32)mp_lapic_addr;
			wrmsr(MSR_IA32_APICBASE, l, h);
		}
	}

	maxlvt = lapic_get_maxlvt();
	apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
	apic_write(APIC_ID, apic_pm_state.apic_id);
	apic_write(APIC_DFR, apic_pm_state.apic_dfr);
	apic_write(APIC_LDR, apic_pm_state.apic_ldr);
	apic_write(APIC_TASKPRI, apic_pm_state.apic_taskpri);
	apic_write(APIC_SPIV, apic_pm_state.apic_spiv);
	apic_write(APIC_LVT0, apic_pm_state.apic_lvt0);
	apic_write(APIC_LVT1, apic_pm_state.apic_lvt1);
	if (maxlvt >= 5)
		apic_write(APIC_LVTTHMR, apic_pm_state.apic_thmr);
	if (maxlvt >= 6)
		apic_write(APIC_LVTCMCI, apic_pm_state.apic_cmci);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, apic_pm_state.apic_lvtpc);
	apic_write(APIC_LVTT, apic_pm_state.apic_lvtt);
	apic_write(APIC_TDCR, apic_pm_state.apic_tdcr);
	apic_write(APIC_TMICT, apic_pm_state.apic_tmict);
	apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);
	apic_write(APIC_LVTERR, apic_pm_state.apic_lvterr);
	apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);

	irq_remapping_reenable(x2apic_mode);
	local_irq_restore(flags);
}

/* Only one board is known to need this; without DMI data it cannot be
 * recognised. */
int apic_is_clustered_box(void) { return 0; }

/* ---- x2APIC mode ---- */

int x2apic_enabled(void)
{
	u64 msr;

	if (!boot_cpu_has(X86_FEATURE_X2APIC))
		return 0;
	if (rdmsrl_safe(MSR_IA32_APICBASE, &msr))
		return 0;
	return !!(msr & X2APIC_ENABLE);
}

bool x2apic_hw_locked(void)
{
	u64 x86_arch_cap_msr;
	u64 msr;

	x86_arch_cap_msr = x86_read_arch_cap_msr();
	if (x86_arch_cap_msr & ARCH_CAP_XAPIC_DISABLE) {
		rdmsrl(MSR_IA32_XAPIC_DISABLE_STATUS, msr);
		return msr & LEGACY_XAPIC_DISABLED;
	}
	return false;
}

void __x2apic_enable(void)
{
	u64 msr;

	rdmsrl(MSR_IA32_APICBASE, msr);
	if (msr & X2APIC_ENABLE)
		return;
	wrmsrl(MSR_IA32_APICBASE, msr | X2APIC_ENABLE);
	pr_info_once("x2apic enabled\n");
}

void __x2apic_disable(void)
{
	u64 msr;

	if (!boot_cpu_has(X86_FEATURE_APIC))
		return;

	rdmsrl(MSR_IA32_APICBASE, msr);
	if (!(msr & X2APIC_ENABLE))
		return;
	/* Disable first, then back to xAPIC mode: the only allowed way. */
	wrmsrl(MSR_IA32_APICBASE, msr & ~(X2APIC_ENABLE | APIC_BASE_ENABLE));
	wrmsrl(MSR_IA32_APICBASE, msr & ~X2APIC_ENABLE);
	pr_info_once("x2apic disabled\n");
}

} // extern "C"

static int __init setup_nox2apic(char *str)
{
	if (x2apic_enabled()) {
		u32 apicid = (u32)native_read_msr(X2APIC_MSR_ID);

		if (apicid >= 255) {
			pr_warn("Apicid: %08x, cannot enforce nox2apic\n", apicid);
			return 0;
		}
		if (x2apic_hw_locked()) {
			pr_warn("APIC locked in x2apic mode, can't disable\n");
			return 0;
		}
		pr_warn("x2apic already enabled.\n");
		__x2apic_disable();
	}
	setup_clear_cpu_cap(X86_FEATURE_X2APIC);
	x2apic_state = X2APIC_DISABLED;
	x2apic_mode = 0;
	return 0;
}
early_param("nox2apic", setup_nox2apic);

extern "C" {

void x2apic_setup(void)
{
	if (x2apic_state != X2APIC_ON_LOCKED && x2apic_hw_locked()) {
		pr_warn("x2apic lock mismatch between BSP and AP.\n");
		/* The processor is still handled like the others below. */
	}
	if (x2apic_state < X2APIC_ON) {
		__x2apic_disable();
		return;
	}
	__x2apic_enable();
}

void __init check_x2apic(void)
{
	if (x2apic_enabled()) {
		pr_info("x2apic: enabled by BIOS, switching to x2apic ops\n");
		x2apic_mode = 1;
		x2apic_state = x2apic_hw_locked() ? X2APIC_ON_LOCKED : X2APIC_ON;
		apic_read_boot_cpu_id(true);
	} else if (!boot_cpu_has(X86_FEATURE_X2APIC)) {
		x2apic_state = X2APIC_DISABLED;
	}
}

} // extern "C"

/* Remapping cannot address 32-bit APIC IDs: give x2APIC up, or keep it in
 * physical mode with the IDs a message can carry. */
static void __init try_to_enable_x2apic(int remap_mode)
{
	if (x2apic_state == X2APIC_DISABLED)
		return;

	if (remap_mode != IRQ_REMAP_X2APIC_MODE) {
		u32 apic_limit = 255;

		if (!x86_init.hyper.x2apic_available()) {
			pr_info("x2apic: IRQ remapping doesn't support X2APIC mode\n");
			if (x2apic_state == X2APIC_ON || x2apic_state == X2APIC_ON_LOCKED) {
				u32 apicid = (u32)native_read_msr(X2APIC_MSR_ID);

				if (apicid >= 255)
					panic("Cannot disable x2apic, id: %08x\n", apicid);
				if (x2apic_hw_locked()) {
					pr_warn("Cannot disable locked x2apic, id: %08x\n", apicid);
					return;
				}
				__x2apic_disable();
				x2apic_state = X2APIC_DISABLED;
				x2apic_mode = 0;
				/* The registers are reached through memory
				 * again; the boot APIC ID is not read twice. */
				apic_set_fixmap(false);
			}
			return;
		}

		if (x86_init.hyper.msi_ext_dest_id()) {
			virt_ext_dest_id = true;
			apic_limit = 32767;
		}
		x2apic_set_max_apicid(apic_limit);
		x2apic_phys = 1;
	}

	if (x2apic_state == X2APIC_OFF) {
		x2apic_mode = 1;
		x2apic_state = X2APIC_ON;
		__x2apic_enable();
	}
}

extern "C" {

void x2apic_set_max_apicid(u32 apicid)
{
	x2apic_max_apicid = apicid;
	if (apic->x2apic_set_max_apicid)
		apic->max_apic_id = apicid;
}

void __init enable_IR_x2apic(void)
{
	unsigned long flags;
	int ret, ir_stat;

	if (ioapic_is_disabled) {
		pr_info("Not enabling interrupt remapping due to skipped IO-APIC setup\n");
		return;
	}

	ir_stat = irq_remapping_prepare();
	if (ir_stat < 0 && !boot_cpu_has(X86_FEATURE_X2APIC))
		return;

	ret = save_ioapic_entries();
	if (ret) {
		pr_info("Saving IO-APIC state failed: %d\n", ret);
		return;
	}

	local_irq_save(flags);
	legacy_pic->mask_all();
	mask_ioapic_entries();

	if (ir_stat >= 0)
		ir_stat = irq_remapping_enable();
	try_to_enable_x2apic(ir_stat);

	if (ir_stat < 0)
		restore_ioapic_entries();
	legacy_pic->restore_mask();
	local_irq_restore(flags);
}

/* ---- error, spurious and extended-LVT interrupts ---- */

/* Whether an extended LVT entry holding old may be set to new. */
static bool eilvt_entry_is_changeable(unsigned int old, unsigned int new_)
{
	return (old & APIC_LVT_MASKED) || new_ == APIC_LVT_MASKED || (new_ & ~APIC_LVT_MASKED) == old;
}

static unsigned int reserve_eilvt_offset(int offset, unsigned int new_)
{
	unsigned int vector, assigned;
	int rsvd;

	if (offset >= APIC_EILVT_NR_MAX)
		return ~0u;

	rsvd = atomic_read(&eilvt_offsets[offset]);
	do {
		vector = (unsigned int)rsvd & ~APIC_LVT_MASKED;
		if (vector && !eilvt_entry_is_changeable(vector, new_))
			/* Another processor holds it with another vector. */
			return (unsigned int)rsvd;
	} while (!atomic_try_cmpxchg(&eilvt_offsets[offset], &rsvd, (int)new_));

	assigned = new_ & ~APIC_LVT_MASKED;
	if (assigned && assigned != vector)
		pr_info("LVT offset %d assigned for vector 0x%02x\n", offset, assigned);
	return new_;
}

/* Caller has pre-emption disabled. */
int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask)
{
	unsigned long reg = APIC_EILVTn(offset);
	unsigned int new_, old, reserved;

	new_ = ((unsigned int)mask << 16) | ((unsigned int)msg_type << 8) | vector;
	old = apic_read((u32)reg);
	reserved = reserve_eilvt_offset(offset, new_);

	if (reserved != new_) {
		pr_err("[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the "
		       "register is already in use for vector 0x%x on another cpu\n",
		       smp_processor_id(), reg, offset, new_, reserved);
		return -EINVAL;
	}
	if (!eilvt_entry_is_changeable(old, new_)) {
		pr_err("[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the "
		       "register is already in use for vector 0x%x on this cpu\n",
		       smp_processor_id(), reg, offset, new_, old);
		return -EBUSY;
	}
	apic_write((u32)reg, new_);
	return 0;
}

void handle_spurious_interrupt(u8 vector)
{
	u32 v;

	inc_irq_stat(irq_spurious_count);

	/* The APIC's own spurious vector is never acknowledged. */
	if (vector == SPURIOUS_APIC_VECTOR) {
		pr_info("Spurious APIC interrupt (vector 0xFF) on CPU#%d, should never happen.\n",
			smp_processor_id());
		return;
	}

	/* Any other vector without a handler: acknowledge it if the APIC has
	 * it in service. */
	v = apic_read(APIC_ISR + APIC_VECTOR_TO_REG_OFFSET(vector));
	if (v & (1u << APIC_VECTOR_TO_BIT_NUMBER(vector))) {
		apic_eoi();
		pr_info("Spurious interrupt (vector 0x%02x) on CPU#%d. Acked\n", vector, smp_processor_id());
	} else {
		pr_info("Spurious interrupt (vector 0x%02x) on CPU#%d. Not pending!\n", vector, smp_processor_id());
	}
}

void __spurious_interrupt(struct pt_regs *regs, u32 vector) { handle_spurious_interrupt((u8)vector); }

/* What the error interrupt reports: the error status, reason by reason. */
void apic_error_interrupt(void)
{
	static const char *const error_interrupt_reason[] = {
		"Send CS error",	/* APIC Error Bit 0 */
		"Receive CS error",	/* APIC Error Bit 1 */
		"Send accept error",	/* APIC Error Bit 2 */
		"Receive accept error", /* APIC Error Bit 3 */
		"Redirectable IPI",	/* APIC Error Bit 4 */
		"Send illegal vector",	/* APIC Error Bit 5 */
		"Received illegal vector", /* APIC Error Bit 6 */
		"Illegal register address", /* APIC Error Bit 7 */
	};
	u32 v, i = 0;

	/* The status register latches only after a write. */
	if (lapic_get_maxlvt() > 3)
		apic_write(APIC_ESR, 0);
	v = apic_read(APIC_ESR);
	apic_eoi();
	atomic_inc(&irq_err_count);

	if (apic_verbosity < APIC_DEBUG)
		return;
	printk(KERN_DEBUG "APIC error on CPU%d: %02x", smp_processor_id(), v);
	v &= 0xff;
	while (v) {
		if (v & 0x1)
			pr_cont(" : %s", error_interrupt_reason[i]);
		i++;
		v >>= 1;
	}
	pr_cont("\n");
}

} // extern "C"

/* ---- the local APIC timer ---- */

/* The timer as a per-CPU clock-event device: it counts down at the bus
 * clock divided by 16, or, with the TSC-deadline mode, fires when the TSC
 * reaches a programmed value. Its rate is measured once on the boot CPU
 * against the tick (checked with the ACPI PM timer where there is one);
 * every CPU's device is a copy of the template as that measurement left
 * it. A timer that cannot be used stays a dummy device, whose CPU the
 * tick broadcast serves; one that stops in deep idle (no ARAT) is marked
 * so, and the broadcast device stands in for it there.
 *
 * Until the AMD erratum-400 idle set-up: see below. */

#define LAPIC_CAL_LOOPS (HZ / 10)
#define APIC_DIVISOR 16
#define TSC_DIVISOR 8
#define APIC_TDR_DIV_16 0x3
#define APIC_LVT_TIMER_PERIODIC 0x20000
#define APIC_LVT_TIMER_TSCDEADLINE 0x40000
#define MSR_IA32_TSC_DEADLINE 0x6e0
/* PM timer ticks in 100 ms (at 3,579,545 Hz), and the window of about
 * one percent around them that is taken as it is. */
#define PMTMR_CAL_TICKS 357954
#define PMTMR_CAL_LOW 354376
#define PMTMR_CAL_HIGH (PMTMR_CAL_LOW + 7156)
/* The PM timer's 24 bits wrapped between two samples. */
#define ACPI_PM_OVRRUN (1u << 24)
/* One tick at 250 Hz. */
#define LAPIC_TICK_NSEC (1000000000ULL / HZ)

static inline void write_tsc_deadline(u64 val) { native_write_msr(MSR_IA32_TSC_DEADLINE, (u32)val, (u32)(val >> 32)); }

extern "C" {

unsigned int lapic_timer_period;
int disable_apic_timer;
int local_apic_timer_c2_ok;

/* Calibration scratch: written by the sampling routine, read by the loop
 * that waits for it (which re-reads lapic_cal_loops each pass). */
int lapic_cal_loops;
long lapic_cal_t1, lapic_cal_t2;
unsigned long long lapic_cal_tsc1, lapic_cal_tsc2;
u32 lapic_cal_pm1, lapic_cal_pm2;
unsigned long lapic_cal_j1, lapic_cal_j2;

struct clock_event_device lapic_clockevent = {
	.set_next_event = lapic_next_event,
	.shift = 32,
	.features = CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP | CLOCK_EVT_FEAT_DUMMY,
	.set_state_periodic = lapic_timer_set_periodic,
	.set_state_oneshot = lapic_timer_set_oneshot,
	.set_state_oneshot_stopped = lapic_timer_shutdown,
	.set_state_shutdown = lapic_timer_shutdown,
	.broadcast = lapic_timer_broadcast,
	.name = "lapic",
	.rating = 100,
	.irq = -1,
};

DEFINE_PER_CPU(struct clock_event_device, lapic_events);

} // extern "C"

static int __init parse_disable_apic_timer(char *arg)
{
	disable_apic_timer = 1;
	return 0;
}
early_param("noapictimer", parse_disable_apic_timer);

static int __init parse_nolapic_timer(char *arg) { return parse_disable_apic_timer(arg); }
early_param("nolapic_timer", parse_nolapic_timer);

static int __init parse_lapic_timer_c2_ok(char *arg)
{
	local_apic_timer_c2_ok = 1;
	return 0;
}
early_param("lapic_timer_c2_ok", parse_lapic_timer_c2_ok);

static int __init apic_set_pmtimer(char *arg)
{
	mark_tsc_unstable((char *)"boot parameter notsc");
	return 1;
}
__setup("apicpmtimer", apic_set_pmtimer);

static bool lapic_is_deadline(void) { return boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER); }

/* Programs the timer's LVT entry and, for a periodic count, the counter. */
static void __setup_APIC_LVTT(unsigned int clocks, int oneshot, int irqen)
{
	unsigned int lvtt_value = LOCAL_TIMER_VECTOR, tmp_value;

	if (!oneshot)
		lvtt_value |= APIC_LVT_TIMER_PERIODIC;
	else if (lapic_is_deadline())
		lvtt_value |= APIC_LVT_TIMER_TSCDEADLINE;
	if (!irqen)
		lvtt_value |= APIC_LVT_MASKED;
	apic_write(APIC_LVTT, lvtt_value);

	if ((lvtt_value & APIC_LVT_TIMER_TSCDEADLINE) == APIC_LVT_TIMER_TSCDEADLINE) {
		/* The LVT write must land before the first deadline write. */
		asm volatile("mfence" ::: "memory");
		return;
	}

	tmp_value = apic_read(APIC_TDCR);
	apic_write(APIC_TDCR, (tmp_value & ~0xfu) | APIC_TDR_DIV_16);
	if (!oneshot)
		apic_write(APIC_TMICT, clocks / APIC_DIVISOR);
}

extern "C" {

int lapic_next_event(unsigned long delta, struct clock_event_device *evt)
{
	apic_write(APIC_TMICT, (u32)delta);
	return 0;
}

int lapic_next_deadline(unsigned long delta, struct clock_event_device *evt)
{
	u64 tsc;

	/* The deadline must not be computed from a TSC read ahead of
	 * earlier stores. */
	asm volatile("mfence; lfence" ::: "memory");
	tsc = rdtsc();
	write_tsc_deadline(tsc + (u64)delta * TSC_DIVISOR);
	return 0;
}

int lapic_timer_shutdown(struct clock_event_device *evt)
{
	if (evt->features & CLOCK_EVT_FEAT_DUMMY)
		return 0;
	apic_write(APIC_LVTT, apic_read(APIC_LVTT) | APIC_LVT_MASKED | LOCAL_TIMER_VECTOR);
	if (lapic_is_deadline())
		write_tsc_deadline(0);
	else
		apic_write(APIC_TMICT, 0);
	return 0;
}

int lapic_timer_set_periodic(struct clock_event_device *evt)
{
	if (evt->features & CLOCK_EVT_FEAT_DUMMY)
		return 0;
	__setup_APIC_LVTT(lapic_timer_period, 0, 1);
	return 0;
}

int lapic_timer_set_oneshot(struct clock_event_device *evt)
{
	if (evt->features & CLOCK_EVT_FEAT_DUMMY)
		return 0;
	__setup_APIC_LVTT(lapic_timer_period, 1, 1);
	return 0;
}

void lapic_timer_broadcast(const struct cpumask *mask) { apic->send_IPI_mask(mask, LOCAL_TIMER_VECTOR); }

int lapic_init_clockevent(void)
{
	if (!lapic_timer_period)
		return -1;
	/* Counts per nanosecond of one tick, as a 32-bit fraction. */
	lapic_clockevent.mult =
		(u32)(((u64)(lapic_timer_period / APIC_DIVISOR) << lapic_clockevent.shift) / LAPIC_TICK_NSEC);
	lapic_clockevent.max_delta_ns = clockevent_delta2ns(0x7FFFFFFF, &lapic_clockevent);
	lapic_clockevent.max_delta_ticks = 0x7FFFFFFF;
	lapic_clockevent.min_delta_ns = clockevent_delta2ns(0xF, &lapic_clockevent);
	lapic_clockevent.min_delta_ticks = 0xF;
	return 0;
}

void setup_APIC_timer(void)
{
	struct clock_event_device *levt = this_cpu_ptr(&lapic_events);

	if (this_cpu_has(X86_FEATURE_ARAT)) {
		/* It keeps running in deep idle: preferred over per-CPU HPET
		 * channels. */
		lapic_clockevent.features &= ~CLOCK_EVT_FEAT_C3STOP;
		lapic_clockevent.rating = 150;
	}

	memcpy(levt, &lapic_clockevent, sizeof(*levt));
	levt->cpumask = cpumask_of((unsigned int)smp_processor_id());

	if (this_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER)) {
		levt->name = "lapic-deadline";
		levt->features &= ~(CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_DUMMY);
		levt->set_next_event = lapic_next_deadline;
		clockevents_config_and_register(levt, tsc_khz * (1000 / TSC_DIVISOR), 0xF, ~0UL);
	} else {
		clockevents_register_device(levt);
	}
}

static void __lapic_update_tsc_freq(void *info)
{
	struct clock_event_device *levt = this_cpu_ptr(&lapic_events);

	if (!this_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		return;
	clockevents_update_freq(levt, tsc_khz * (1000 / TSC_DIVISOR));
}

void lapic_update_tsc_freq(void) { on_each_cpu(__lapic_update_tsc_freq, nullptr, 0); }

/* Whether the PIT must tick: until the local timers can be calibrated
 * against something else, or when they stop in deep idle and need it for
 * broadcast. */
bool apic_needs_pit(void)
{
	if (!tsc_khz || !cpu_khz)
		return true;
	if (!boot_cpu_has(X86_FEATURE_APIC) || apic_is_disabled)
		return true;
	if (apic_intr_mode == APIC_PIC || apic_intr_mode == APIC_VIRTUAL_WIRE_NO_CONFIG)
		return true;
	if (!boot_cpu_has(X86_FEATURE_ARAT))
		return true;
	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		return false;
	if (disable_apic_timer)
		return true;
	return lapic_timer_period == 0;
}

} // extern "C"

/* One calibration sample; from the polling loop or, while the result is
 * verified, from the timer interrupt (then also counting the tick). */
static void lapic_cal_handler(struct clock_event_device *dev)
{
	unsigned long long tsc = 0;
	long tapic = 0;
	u32 pm = 0;

	/* The three counters are compared with each other: a sample whose
	 * reads were split by a stop of this processor (an emulator that is
	 * descheduled) would skew the result, so it is taken again. */
	for (int tries = 0; tries < 8; tries++) {
		unsigned long long before = boot_cpu_has(X86_FEATURE_TSC) ? rdtsc() : 0;

		tapic = (long)apic_read(APIC_TMCCT);
		pm = pmtmr_ioport ? acpi_pm_read_verified() : 0;
		if (!boot_cpu_has(X86_FEATURE_TSC))
			break;
		tsc = rdtsc();
		if (!tsc_khz || tsc - before < tsc_khz / 10)
			break;
	}

	switch (lapic_cal_loops++) {
	case 0:
		lapic_cal_t1 = tapic;
		lapic_cal_tsc1 = tsc;
		lapic_cal_pm1 = pm;
		lapic_cal_j1 = jiffies;
		break;
	case LAPIC_CAL_LOOPS:
		lapic_cal_t2 = tapic;
		lapic_cal_tsc2 = tsc;
		if (pm < lapic_cal_pm1)
			pm += ACPI_PM_OVRRUN;
		lapic_cal_pm2 = pm;
		lapic_cal_j2 = jiffies;
		break;
	}
}

extern "C" {

/* Checks (and corrects) the measured APIC and TSC deltas with the PM
 * timer's; true when the PM timer served as the reference. */
bool calibrate_by_pmtimer(u32 deltapm, long *delta, long long *deltatsc)
{
	const long pm_100ms = PMTMR_CAL_TICKS;

	if (!deltapm)
		return false;
	apic_pr_verbose("... PM-Timer delta = %u\n", deltapm);
	if (deltapm >= PMTMR_CAL_LOW && deltapm <= PMTMR_CAL_HIGH) {
		apic_pr_verbose("... PM-Timer result ok\n");
		return true;
	}

	u64 res = ((u64)deltapm * 1171742219ULL) >> 22;

	pr_warn("APIC calibration not consistent with PM-Timer: %ldms instead of 100ms\n", (long)(res / 1000000));
	res = (u64)*delta * pm_100ms / deltapm;
	pr_info("APIC delta adjusted to PM-Timer: %lu (%ld)\n", (unsigned long)res, *delta);
	*delta = (long)res;
	if (boot_cpu_has(X86_FEATURE_TSC)) {
		res = (u64)*deltatsc * pm_100ms / deltapm;
		apic_pr_verbose("TSC delta adjusted to PM-Timer: %lu (%lld)\n", (unsigned long)res, *deltatsc);
		*deltatsc = (long long)res;
	}
	return true;
}

/*
 * Samples the APIC timer, the TSC and the PM timer LAPIC_CAL_LOOPS ticks
 * apart, leaving interrupts disabled. The ticks are counted from the
 * first sample and never caught up: after a stop of this processor the
 * window only grows, where catching up would squeeze it to the few
 * samples taken back to back.
 */
void lapic_cal_sample(struct lapic_cal_window *w)
{
	u64 tsc_perj = tsc_khz ? (u64)tsc_khz * (1000 / HZ) : 0;
	u64 next = 0;

	local_irq_disable();
	/* Runs far longer than 100 ms: it cannot reach zero meanwhile. */
	__setup_APIC_LVTT(0xffffffff, 0, 0);
	lapic_cal_loops = 0;
	while (lapic_cal_loops <= LAPIC_CAL_LOOPS) {
		if (lapic_cal_loops) {
			local_irq_enable();
			if (tsc_khz) {
				u64 now = rdtsc();

				/* A whole tick late: stopped, so count from now. */
				if ((s64)(now - next) >= (s64)tsc_perj)
					next = now;
				while ((s64)(rdtsc() - next) < 0)
					cpu_relax();
			} else {
				unsigned long j = READ_ONCE(jiffies);

				while (READ_ONCE(jiffies) == j)
					cpu_relax();
			}
			local_irq_disable();
		}
		lapic_cal_handler(nullptr);
		if (tsc_khz)
			next = (lapic_cal_loops == 1 ? lapic_cal_tsc1 : next) + tsc_perj;
	}
	w->delta = lapic_cal_t1 - lapic_cal_t2;
	w->deltatsc = (long long)(lapic_cal_tsc2 - lapic_cal_tsc1);
	w->deltapm = lapic_cal_pm2 - lapic_cal_pm1;
}

/* The measured period, or 0 when it is below 1 MHz at this tick. */
unsigned int lapic_period_from_delta(long delta)
{
	unsigned long period = (unsigned long)delta * APIC_DIVISOR / LAPIC_CAL_LOOPS;

	return period < 4000 ? 0 : (unsigned int)period;
}

/* The verification tick count that proves the timer runs at its rate. */
bool lapic_jiffies_delta_ok(unsigned long deltaj) { return deltaj >= LAPIC_CAL_LOOPS - 2 && deltaj <= LAPIC_CAL_LOOPS + 2; }

} // extern "C"

static int __init calibrate_APIC_clock(void)
{
	struct clock_event_device *levt = this_cpu_ptr(&lapic_events);
	struct lapic_cal_window window;
	long delta;
	long long deltatsc;
	bool pm_referenced;

	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		return 0;
	if (!lapic_init_clockevent()) {
		apic_pr_verbose("lapic timer already calibrated %d\n", lapic_timer_period);
		lapic_clockevent.features &= ~CLOCK_EVT_FEAT_DUMMY;
		return 0;
	}

	apic_pr_verbose("Using local APIC timer interrupts. Calibrating APIC timer ...\n");
	lapic_cal_sample(&window);
	delta = window.delta;
	apic_pr_verbose("... lapic delta = %ld\n", delta);
	deltatsc = window.deltatsc;
	pm_referenced = calibrate_by_pmtimer(window.deltapm, &delta, &deltatsc);

	lapic_timer_period = (unsigned int)((unsigned long)delta * APIC_DIVISOR / LAPIC_CAL_LOOPS);
	lapic_init_clockevent();
	apic_pr_verbose("..... delta %ld\n", delta);
	apic_pr_verbose("..... mult: %u\n", lapic_clockevent.mult);
	apic_pr_verbose("..... calibration result: %u\n", lapic_timer_period);
	if (boot_cpu_has(X86_FEATURE_TSC))
		apic_pr_verbose("..... CPU clock speed is %ld.%04ld MHz.\n", (long)(deltatsc / LAPIC_CAL_LOOPS / (1000000 / HZ)),
				(long)((deltatsc / LAPIC_CAL_LOOPS) % (1000000 / HZ)));
	apic_pr_verbose("..... host bus clock speed is %u.%04u MHz.\n", lapic_timer_period / (1000000 / HZ),
			lapic_timer_period % (1000000 / HZ));

	if (!lapic_period_from_delta(delta)) {
		local_irq_enable();
		pr_warn("APIC frequency too slow, disabling apic timer\n");
		return -1;
	}

	levt->features &= ~CLOCK_EVT_FEAT_DUMMY;

	/* Without the PM timer, check the rate against the tick. */
	if (!pm_referenced && global_clock_event) {
		apic_pr_verbose("... verify APIC timer\n");
		levt->event_handler = lapic_cal_handler;
		lapic_timer_set_periodic(levt);
		lapic_cal_loops = -1;
		local_irq_enable();
		while (READ_ONCE(lapic_cal_loops) <= LAPIC_CAL_LOOPS)
			cpu_relax();
		local_irq_disable();
		lapic_timer_shutdown(levt);

		unsigned long deltaj = lapic_cal_j2 - lapic_cal_j1;

		apic_pr_verbose("... jiffies delta = %lu\n", deltaj);
		if (lapic_jiffies_delta_ok(deltaj))
			apic_pr_verbose("... jiffies result ok\n");
		else
			levt->features |= CLOCK_EVT_FEAT_DUMMY;
	}
	local_irq_enable();

	if (levt->features & CLOCK_EVT_FEAT_DUMMY) {
		pr_warn("APIC timer disabled due to verification failure\n");
		return -1;
	}
	return 0;
}

extern "C" {

/* A CPU whose local timer is unusable is ticked by broadcast, marked by a
 * dummy device. With one CPU there is nothing to broadcast to: the global
 * device ticks for it directly. */
static void setup_dummy_APIC_timer(void)
{
	if (num_possible_cpus() > 1)
		setup_APIC_timer();
}

void __init setup_boot_APIC_clock(void)
{
	if (disable_apic_timer) {
		pr_info("Disabling APIC timer\n");
		lapic_clockevent.mult = 1;
		setup_dummy_APIC_timer();
		return;
	}
	if (calibrate_APIC_clock()) {
		setup_dummy_APIC_timer();
		return;
	}
	/* Calibrated: the template is a real timer from now on, for every
	 * CPU's copy. */
	lapic_clockevent.features &= ~CLOCK_EVT_FEAT_DUMMY;
	setup_APIC_timer();
}

/* Until the AMD erratum-400 idle set-up: nothing is done for it. */
void setup_secondary_APIC_clock(void) { setup_APIC_timer(); }

} // extern "C"


extern "C" {

/* ---- MSI destinations ---- */

void __irq_msi_compose_msg(struct irq_cfg *cfg, struct msi_msg *msg, bool dmar)
{
	u32 dest = cfg->dest_apicid;

	memset(msg, 0, sizeof(*msg));
	msg->address_lo = MSI_ADDR_BASE_LO | MSI_ADDR_DESTID_0_7(dest);
	if (apic->dest_mode_logical)
		msg->address_lo |= MSI_ADDR_DEST_MODE_LOGICAL;
	msg->data = cfg->vector & MSI_DATA_VECTOR_MASK;

	/* The remapping units' own interrupts carry the whole ID; other
	 * messages only what the hypervisor's extended field can hold. */
	if (dmar)
		msg->address_hi = dest & 0xFFFFFF00u;
	else if (virt_ext_dest_id && dest < 0x8000)
		msg->address_lo |= MSI_ADDR_VIRT_DESTID_8_14(dest);
	else
		WARN_ON_ONCE(dest > 0xFF);
}

u32 x86_msi_msg_get_destid(struct msi_msg *msg, bool extid)
{
	u32 dest = (msg->address_lo >> MSI_ADDR_DESTID_SHIFT) & 0xFF;

	if (extid)
		dest |= msg->address_hi & 0xFFFFFF00u;
	return dest;
}

} // extern "C"
