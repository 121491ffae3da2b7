// The firmware's ACPI tables at boot, from the architecture's side.
//
// Architecture set-up calls acpi_mps_check, acpi_boot_table_init,
// early_acpi_boot_init and, after the early PCI quirks, acpi_boot_init.
// From the MADT the processors go to the topology registry, the I/O APICs
// and the interrupt source overrides to the I/O APIC tables, and the local
// APIC address to the APIC code; from the FADT come the legacy-device
// flags and the PM timer port, from "BOOT" the simple boot flag and from
// "HPET" the event timer. Everything here runs on the boot processor
// before other processors exist, except the GSI lookups and the global
// lock, which serve the ACPI core later.
//
// Until the ACPI boot quirks and their owners (each marked where it goes):
// the legacy PIC count is the 8259 pair's 16; the APIC driver limit on x2APIC IDs is the
// flat driver's (0xfe) unless the firmware left the x2APIC on; the MADT's
// PC/AT flag, the APIC drivers' OEM check, the SCI penalty for PCI
// interrupt links, the I/O APIC domain operations, the multiprocessor
// wake-up mailbox, the ACPI PCI set-up hook, the serial console table and
// the DMI quirk tables are left out. Until ACPI GSI registration: GSIs are
// not mapped to interrupts here.
#define pr_fmt(fmt) "ACPI: " fmt

#include <arch/acpi.h>
#include <arch/apic.h>
#include <arch/bootparam.h>
#include <arch/cpufeature.h>
#include <arch/e820.h>
#include <arch/early_ioremap.h>
#include <arch/hw_irq.h>
#include <arch/hypervisor.h>
#include <arch/i8259.h>
#include <arch/io.h>
#include <arch/io_apic.h>
#include <arch/msr.h>
#include <arch/pci_x86.h>
#include <arch/setup.h>
#include <arch/smp.h>
#include <arch/topology.h>
#include <arch/x86_init.h>
#include <korvu/acpi.h>
#include <korvu/bitops.h>
#include <korvu/device.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/init.h>
#include <korvu/io.h>
#include <korvu/ioport.h>
#include <korvu/kernel.h>
#include <korvu/memblock.h>
#include <korvu/mutex.h>
#include <korvu/panic.h>
#include <korvu/pci-acpi.h>
#include <korvu/printk.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/xen/xen.h>

#include "../../mm/numa_internal.h"

/* Interrupts of the 8259 pair, routed identically unless overridden. */
#define ACPI_LEGACY_IRQS 16
/* The bus of the legacy interrupts in the interrupt-source table. */
#define MP_ISA_BUS 0
/* Room for the HPET resource's name, "HPET" and a sequence number. */
#define HPET_RESOURCE_NAME_SIZE 9

/* An entry the handler may read as T: present, within the table, and as
 * long as T at least. */
template <typename T>
static T *madt_entry(union acpi_subtable_headers *header, unsigned long end)
{
	unsigned long p = (unsigned long)header;

	if (!header || p + sizeof(T) > end || header->common.length < sizeof(T) || p + header->common.length > end)
		return nullptr;
	acpi_table_print_madt_entry(&header->common);
	return (T *)header;
}

extern "C" {

int acpi_disabled;
int acpi_pci_disabled;
int acpi_noirq;
int acpi_strict;

int acpi_lapic;
int acpi_ioapic;
u64 acpi_lapic_addr = APIC_DEFAULT_PHYS_BASE;
bool has_lapic_cpus;
bool acpi_support_online_capable;
u32 isa_irq_to_gsi[ACPI_LEGACY_IRQS] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
bool acpi_int_src_ovr[ACPI_LEGACY_IRQS];
u16 acpi_sci_flags;
u32 acpi_sci_override_gsi = ACPI_INVALID_GSI;
int acpi_skip_timer_override;
int acpi_use_timer_override;
int acpi_fix_pin2_polarity;
int acpi_force;
int acpi_disable_cmcff;
enum acpi_irq_model_id acpi_irq_model = ACPI_IRQ_MODEL_PIC;

u64 hpet_address;
u8 hpet_blockid;
struct resource *hpet_res;
int sbf_port = -1;

/* The ACPI PM timer port the clock source reads, and whether
 * "hpet=force" was given. */
u32 pmtmr_ioport;
bool hpet_force_user;

/* Serialises I/O APIC registration and GSI mapping. */
static DEFINE_MUTEX(acpi_ioapic_lock);
static void acpi_set_irq_model_ioapic(void);

void disable_acpi(void)
{
	acpi_disabled = 1;
	acpi_pci_disabled = 1;
	acpi_noirq = 1;
}

/* The largest APIC ID the APIC driver in use addresses. */
static u32 apic_max_apic_id(void) { return apic->max_apic_id; }

/* ---- the MADT header and processors ---- */

static int __init acpi_parse_madt(struct acpi_table_header *table)
{
	struct acpi_table_madt *madt = (struct acpi_table_madt *)table;

	if (!boot_cpu_has(X86_FEATURE_APIC))
		return -EINVAL;
	if (!madt) {
		pr_warn("Unable to map MADT\n");
		return -ENODEV;
	}
	if (madt->address) {
		acpi_lapic_addr = madt->address;
		pr_debug("Local APIC address 0x%08x\n", madt->address);
	}
	if (madt->flags & ACPI_MADT_PCAT_COMPAT)
		legacy_pic_pcat_compat();
	acpi_support_online_capable = acpi_gbl_FADT.header.revision > 6 ||
				      (acpi_gbl_FADT.header.revision == 6 && acpi_gbl_FADT.minor_revision >= 3);
	default_acpi_madt_oem_check(madt->header.oem_id, madt->header.oem_table_id);
	return 0;
}

static bool acpi_is_processor_usable(u32 lapic_flags)
{
	if (lapic_flags & ACPI_MADT_ENABLED)
		return true;
	if (acpi_support_online_capable)
		return lapic_flags & ACPI_MADT_ONLINE_CAPABLE;
	/* Hypervisors list the processors they may add as disabled. */
	return x86_hyper_type != X86_HYPER_NATIVE;
}

static int __init acpi_parse_lapic(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *processor = madt_entry<struct acpi_madt_local_apic>(header, end);

	if (!processor)
		return -EINVAL;
	if (processor->id == 0xff || !acpi_is_processor_usable(processor->lapic_flags))
		return 0;
	topology_register_apic(processor->id, processor->processor_id, processor->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

static int __init acpi_parse_x2apic(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *processor = madt_entry<struct acpi_madt_local_x2apic>(header, end);
	bool enabled;
	u32 apic_id;

	if (!processor)
		return -EINVAL;
	apic_id = processor->local_apic_id;
	enabled = processor->lapic_flags & ACPI_MADT_ENABLED;
	if (apic_id == 0xffffffffU || !acpi_is_processor_usable(processor->lapic_flags))
		return 0;
	/* Processors with small IDs are listed as xAPIC entries already. */
	if (apic_id < 0xff && has_lapic_cpus)
		return 0;
	if (apic_id > apic_max_apic_id()) {
		if (enabled)
			pr_warn("x2apic entry ignored\n");
		return 0;
	}
	topology_register_apic(apic_id, processor->uid, enabled);
	return 0;
}

static int __init acpi_parse_sapic(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *processor = madt_entry<struct acpi_madt_local_sapic>(header, end);

	if (!processor)
		return -EINVAL;
	topology_register_apic((u32)processor->id << 8 | processor->eid, processor->processor_id,
			       processor->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

/* Whether any usable processor has an xAPIC entry; not printed, the walk
 * that registers them prints each entry. */
static int __init acpi_check_lapic(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *processor = (struct acpi_madt_local_apic *)header;

	if (!header || (unsigned long)header + sizeof(*processor) > end || header->common.length < sizeof(*processor))
		return -EINVAL;
	if (processor->id != 0xff && acpi_is_processor_usable(processor->lapic_flags))
		has_lapic_cpus = true;
	return 0;
}

static int __init acpi_parse_lapic_addr_ovr(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *lapic_addr_ovr = madt_entry<struct acpi_madt_local_apic_override>(header, end);

	if (!lapic_addr_ovr)
		return -EINVAL;
	acpi_lapic_addr = lapic_addr_ovr->address;
	return 0;
}

/* The NMI entries of both kinds only tell where the NMI is wired. */
extern "C++" {
template <typename T>
static int __init acpi_parse_nmi_entry(union acpi_subtable_headers *header, unsigned long end)
{
	auto *nmi = madt_entry<T>(header, end);

	if (!nmi)
		return -EINVAL;
	if (nmi->lint != 1)
		pr_warn("NMI not connected to LINT 1!\n");
	return 0;
}
}

static int __init acpi_parse_x2apic_nmi(union acpi_subtable_headers *header, const unsigned long end)
{
	return acpi_parse_nmi_entry<struct acpi_madt_local_x2apic_nmi>(header, end);
}

static int __init acpi_parse_lapic_nmi(union acpi_subtable_headers *header, const unsigned long end)
{
	return acpi_parse_nmi_entry<struct acpi_madt_local_apic_nmi>(header, end);
}

/* ---- I/O APICs and interrupt sources ---- */

static int __init acpi_parse_ioapic(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *ioapic = madt_entry<struct acpi_madt_io_apic>(header, end);
	struct ioapic_domain_cfg cfg = {.type = IOAPIC_DOMAIN_DYNAMIC, .ops = &mp_ioapic_irqdomain_ops, .dev = nullptr};

	if (!ioapic)
		return -EINVAL;
	if (ioapic->global_irq_base < (u32)nr_legacy_irqs())
		cfg.type = IOAPIC_DOMAIN_LEGACY;
	mp_register_ioapic(ioapic->id, ioapic->address, ioapic->global_irq_base, &cfg);
	return 0;
}

static int mp_register_ioapic_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi)
{
	struct mpc_intsrc mp_irq;
	int ioapic, pin;

	ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0) {
		pr_warn("Failed to find ioapic for gsi : %u\n", gsi);
		return ioapic;
	}
	pin = mp_find_ioapic_pin(ioapic, gsi);

	mp_irq.type = MP_INTSRC;
	mp_irq.irqtype = mp_INT;
	mp_irq.irqflag = (u16)((trigger << 2) | polarity);
	mp_irq.srcbus = MP_ISA_BUS;
	mp_irq.srcbusirq = bus_irq;
	mp_irq.dstapic = (u8)mpc_ioapic_id(ioapic);
	mp_irq.dstirq = (u8)pin;
	mp_save_irq(&mp_irq);
	return 0;
}

void mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi)
{
	if (bus_irq >= ACPI_LEGACY_IRQS) {
		pr_warn("Invalid bus_irq %u for legacy override\n", bus_irq);
		return;
	}
	/* The timer is edge-triggered whatever the table says. */
	if (bus_irq == 0 && trigger == 3)
		trigger = 1;
	if (mp_register_ioapic_irq(bus_irq, polarity, trigger, gsi) < 0)
		return;
	/* The GSI now belongs to bus_irq; its own identity route is gone. */
	if (gsi < ACPI_LEGACY_IRQS && isa_irq_to_gsi[gsi] == gsi)
		isa_irq_to_gsi[gsi] = ACPI_INVALID_GSI;
	isa_irq_to_gsi[bus_irq] = gsi;
}

/* The SCI is level-triggered and active low unless the table or the
 * "acpi_sci" option says otherwise. */
static void __init acpi_sci_ioapic_setup(u8 bus_irq, u16 polarity, u16 trigger, u32 gsi)
{
	if (!polarity)
		polarity = 3;
	if (!trigger)
		trigger = 3;
	if (acpi_sci_flags & ACPI_MADT_TRIGGER_MASK)
		trigger = (acpi_sci_flags & ACPI_MADT_TRIGGER_MASK) >> 2;
	if (acpi_sci_flags & ACPI_MADT_POLARITY_MASK)
		polarity = acpi_sci_flags & ACPI_MADT_POLARITY_MASK;

	if (bus_irq < ACPI_LEGACY_IRQS)
		mp_override_legacy_irq(bus_irq, (u8)polarity, (u8)trigger, gsi);
	else
		mp_register_ioapic_irq(bus_irq, (u8)polarity, (u8)trigger, gsi);
	/* acpi_penalize_sci_irq(bus_irq, trigger, polarity), with the ACPI
	 * PCI interrupt links. */
	acpi_sci_override_gsi = gsi;
}

static int __init acpi_parse_int_src_ovr(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *intsrc = madt_entry<struct acpi_madt_interrupt_override>(header, end);
	u16 flags;

	if (!intsrc)
		return -EINVAL;
	if (intsrc->source_irq < ACPI_LEGACY_IRQS)
		acpi_int_src_ovr[intsrc->source_irq] = true;

	flags = intsrc->inti_flags;
	if (intsrc->source_irq == acpi_gbl_FADT.sci_interrupt) {
		acpi_sci_ioapic_setup(intsrc->source_irq, flags & ACPI_MADT_POLARITY_MASK,
				      (flags & ACPI_MADT_TRIGGER_MASK) >> 2, intsrc->global_irq);
		return 0;
	}

	if (intsrc->source_irq == 0) {
		if (acpi_skip_timer_override) {
			pr_warn("BIOS IRQ0 override ignored.\n");
			return 0;
		}
		if (intsrc->global_irq == 2 && acpi_fix_pin2_polarity && (flags & ACPI_MADT_POLARITY_MASK)) {
			flags &= ~ACPI_MADT_POLARITY_MASK;
			intsrc->inti_flags = flags;
			pr_warn("BIOS IRQ0 pin2 override: forcing polarity to high active.\n");
		}
	}

	mp_override_legacy_irq(intsrc->source_irq, flags & ACPI_MADT_POLARITY_MASK,
			       (flags & ACPI_MADT_TRIGGER_MASK) >> 2, intsrc->global_irq);
	return 0;
}

static int __init acpi_parse_nmi_src(union acpi_subtable_headers *header, const unsigned long end)
{
	return madt_entry<struct acpi_madt_nmi_source>(header, end) ? 0 : -EINVAL;
}

/* Identity routes for the legacy interrupts no override took. */
static void __init mp_config_acpi_legacy_irqs(void)
{
	set_bit(MP_ISA_BUS, mp_bus_not_pci);
	pr_debug("Bus #%d is ISA (nIRQs: %d)\n", MP_ISA_BUS, nr_legacy_irqs());

	for (unsigned int i = 0; i < (unsigned int)nr_legacy_irqs(); i++) {
		struct mpc_intsrc mp_irq;
		int ioapic, pin, idx;
		u8 dstapic;

		if (isa_irq_to_gsi[i] == ACPI_INVALID_GSI)
			continue;
		ioapic = mp_find_ioapic(isa_irq_to_gsi[i]);
		if (ioapic < 0)
			continue;
		pin = mp_find_ioapic_pin(ioapic, isa_irq_to_gsi[i]);
		dstapic = (u8)mpc_ioapic_id(ioapic);

		for (idx = 0; idx < mp_irq_entries; idx++) {
			const struct mpc_intsrc *irq = &mp_irqs[idx];

			if (irq->srcbus == MP_ISA_BUS && irq->srcbusirq == i)
				break;
			if (irq->dstapic == dstapic && irq->dstirq == pin)
				break;
		}
		if (idx != mp_irq_entries) {
			pr_debug("ACPI: IRQ%d used by override.\n", i);
			continue;
		}

		mp_irq.type = MP_INTSRC;
		mp_irq.irqtype = mp_INT;
		mp_irq.irqflag = 0;
		mp_irq.srcbus = MP_ISA_BUS;
		mp_irq.srcbusirq = (u8)i;
		mp_irq.dstapic = dstapic;
		mp_irq.dstirq = (u8)pin;
		mp_save_irq(&mp_irq);
	}
}

/* ---- MADT passes ---- */

static void __init early_acpi_process_madt(void)
{
	int count;

	if (acpi_table_parse(ACPI_SIG_MADT, acpi_parse_madt) || !boot_cpu_has(X86_FEATURE_APIC))
		return;

	count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE, acpi_parse_lapic_addr_ovr, 0);
	if (count < 0) {
		pr_err("Error parsing LAPIC address override entry\n");
		if (count == -EINVAL) {
			pr_err("Invalid BIOS MADT, disabling ACPI\n");
			disable_acpi();
		}
		return;
	}
	register_lapic_address(acpi_lapic_addr);
	if (!count) {
		acpi_lapic = 1;
		smp_found_config = 1;
	}
}

static int __init acpi_parse_madt_lapic_entries(void)
{
	int count, x2count = 0;

	if (!boot_cpu_has(X86_FEATURE_APIC))
		return -ENODEV;

	count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_SAPIC, acpi_parse_sapic, MAX_LOCAL_APIC);
	if (!count) {
		struct acpi_subtable_proc madt_proc[2] = {
			{.id = ACPI_MADT_TYPE_LOCAL_APIC, .handler = acpi_parse_lapic, .count = 0},
			{.id = ACPI_MADT_TYPE_LOCAL_X2APIC, .handler = acpi_parse_x2apic, .count = 0},
		};
		int ret;

		acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, acpi_check_lapic, MAX_LOCAL_APIC);
		/* One pass, so that processors are numbered in table order. */
		ret = acpi_table_parse_entries_array(ACPI_SIG_MADT, sizeof(struct acpi_table_madt), madt_proc,
						     ARRAY_SIZE(madt_proc), MAX_LOCAL_APIC);
		if (ret < 0) {
			pr_err("Error parsing LAPIC/X2APIC entries\n");
			return ret;
		}
		count = madt_proc[0].count;
		x2count = madt_proc[1].count;
	}
	if (!count && !x2count) {
		pr_err("No LAPIC entries present\n");
		return -ENODEV;
	}
	if (count < 0 || x2count < 0) {
		pr_err("Error parsing LAPIC entry\n");
		return count;
	}

	x2count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_X2APIC_NMI, acpi_parse_x2apic_nmi, 0);
	count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_NMI, acpi_parse_lapic_nmi, 0);
	if (x2count < 0 || count < 0) {
		pr_err("Error parsing LAPIC NMI entry\n");
		return count;
	}
	return 0;
}

/* Caller holds acpi_ioapic_lock. */
static int __init acpi_parse_madt_ioapic_entries(void)
{
	int count;

	if (acpi_disabled || acpi_noirq || !boot_cpu_has(X86_FEATURE_APIC))
		return -ENODEV;
	if (ioapic_is_disabled) {
		pr_info("Skipping IOAPIC probe due to 'noapic' option.\n");
		return -ENODEV;
	}

	count = acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, acpi_parse_ioapic, MAX_IO_APICS);
	if (!count) {
		pr_err("No IOAPIC entries present\n");
		return -ENODEV;
	}
	if (count < 0) {
		pr_err("Error parsing IOAPIC entry\n");
		return count;
	}

	/* At most one override per interrupt; the interrupt descriptors
	 * (nr_irqs) bound this once they exist. */
	count = acpi_table_parse_madt(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, acpi_parse_int_src_ovr, 0);
	if (count < 0) {
		pr_err("Error parsing interrupt source overrides entry\n");
		return count;
	}

	/* No override named the SCI: its default routing. */
	if (acpi_sci_override_gsi == ACPI_INVALID_GSI && !acpi_gbl_reduced_hardware)
		acpi_sci_ioapic_setup((u8)acpi_gbl_FADT.sci_interrupt, 0, 0, acpi_gbl_FADT.sci_interrupt);

	mp_config_acpi_legacy_irqs();

	count = acpi_table_parse_madt(ACPI_MADT_TYPE_NMI_SOURCE, acpi_parse_nmi_src, 0);
	if (count < 0) {
		pr_err("Error parsing NMI SRC entry\n");
		return count;
	}
	return 0;
}

static void __init acpi_process_madt(void)
{
	int error;

	if (acpi_table_parse(ACPI_SIG_MADT, acpi_parse_madt)) {
		if (smp_found_config) {
			pr_warn("No APIC-table, disabling MPS\n");
			smp_found_config = 0;
		}
		return;
	}

	error = acpi_parse_madt_lapic_entries();
	if (!error) {
		acpi_lapic = 1;

		mutex_lock(&acpi_ioapic_lock);
		error = acpi_parse_madt_ioapic_entries();
		if (!error) {
			acpi_set_irq_model_ioapic();
			acpi_ioapic = 1;
			smp_found_config = 1;
		}
		mutex_unlock(&acpi_ioapic_lock);

		acpi_table_parse_madt(ACPI_MADT_TYPE_MULTIPROC_WAKEUP, acpi_parse_mp_wake, 1);
	}
	if (error == -EINVAL) {
		pr_err("Invalid BIOS MADT, disabling ACPI\n");
		disable_acpi();
	}
}

/* ---- the other tables ---- */

static int __init acpi_parse_sbf(struct acpi_table_header *table)
{
	struct acpi_table_boot *sb = (struct acpi_table_boot *)table;

	if (table->length < sizeof(*sb))
		return -EINVAL;
	sbf_port = sb->cmos_index;
	return 0;
}

static int __init acpi_parse_fadt(struct acpi_table_header *table)
{
	const struct acpi_table_fadt &fadt = acpi_gbl_FADT;
	struct acpi_generic_address pm_timer = fadt.xpm_timer_block;

	if (!(fadt.boot_flags & ACPI_FADT_LEGACY_DEVICES)) {
		pr_debug("no legacy devices present\n");
		x86_platform.legacy.devices.pnpbios = 0;
	}
	if (fadt.header.revision >= 3 && !(fadt.boot_flags & ACPI_FADT_8042) &&
	    x86_platform.legacy.i8042 != X86_LEGACY_I8042_PLATFORM_ABSENT) {
		pr_debug("i8042 controller is absent\n");
		x86_platform.legacy.i8042 = X86_LEGACY_I8042_FIRMWARE_ABSENT;
	}
	if (fadt.boot_flags & ACPI_FADT_NO_CMOS_RTC) {
		pr_debug("not registering RTC platform device\n");
		x86_platform.legacy.rtc = 0;
	}
	if (fadt.boot_flags & ACPI_FADT_NO_VGA) {
		pr_debug("probing for VGA not safe\n");
		x86_platform.legacy.no_vga = 1;
	}

	if (fadt.header.revision >= 3) {
		/* A timer outside the I/O space is not one this code reads. */
		if (pm_timer.space_id != ACPI_ADR_SPACE_SYSTEM_IO)
			return 0;
		pmtmr_ioport = (u32)pm_timer.address;
		if (!pmtmr_ioport)
			pmtmr_ioport = fadt.pm_timer_block;
	} else {
		pmtmr_ioport = fadt.pm_timer_block;
	}
	if (pmtmr_ioport)
		pr_info("PM-Timer IO Port: %#x\n", pmtmr_ioport);
	return 0;
}

#define HPET_BOGUS_ADDRESS 0xfed0000000000000ULL

static int __init acpi_parse_hpet(struct acpi_table_header *table)
{
	struct acpi_table_hpet *hpet_tbl = (struct acpi_table_hpet *)table;
	struct acpi_generic_address address = hpet_tbl->address;
	size_t size = sizeof(struct resource) + HPET_RESOURCE_NAME_SIZE;

	if (address.space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY) {
		pr_warn("HPET timers must be located in memory.\n");
		return -1;
	}

	hpet_address = address.address;
	hpet_blockid = hpet_tbl->sequence;
	if (!hpet_address) {
		pr_warn("HPET id: %#x base: %#llx is invalid\n", hpet_tbl->id, (unsigned long long)hpet_address);
		return 0;
	}
	if (hpet_address == HPET_BOGUS_ADDRESS) {
		if (!hpet_force_user) {
			pr_warn("HPET id: %#x base: 0xfed0000000000000 is bogus, try hpet=force on the kernel command line to fix it up to 0xfed00000.\n",
				hpet_tbl->id);
			hpet_address = 0;
			return 0;
		}
		pr_warn("HPET id: %#x base: 0xfed0000000000000 fixed up to 0xfed00000.\n", hpet_tbl->id);
		hpet_address >>= 32;
	}
	pr_info("HPET id: %#x base: %#llx\n", hpet_tbl->id, (unsigned long long)hpet_address);

	hpet_res = (struct resource *)memblock_alloc(size, SMP_CACHE_BYTES);
	if (!hpet_res)
		panic("%s: Failed to allocate %zu bytes\n", __func__, size);
	hpet_res->name = (const char *)&hpet_res[1];
	hpet_res->flags = IORES_F_MEM;
	scnprintf((char *)&hpet_res[1], HPET_RESOURCE_NAME_SIZE, "HPET %u", hpet_tbl->sequence);
	hpet_res->start = hpet_address;
	hpet_res->end = hpet_address + 1024 - 1;
	return 0;
}

static int __init hpet_insert_resource(void)
{
	if (!hpet_res)
		return 1;
	return insert_resource(&iomem_resource, hpet_res);
}
late_initcall(hpet_insert_resource);

/* ---- start-up ---- */

int __init acpi_mps_check(void)
{
	if ((acpi_disabled || acpi_noirq) && xen_domain_type != XEN_PV_DOMAIN) {
		pr_warn("MPS support code is not built-in, using acpi=off or acpi=noirq or pci=noacpi may have problem\n");
		return 1;
	}
	return 0;
}

void __init acpi_boot_table_init(void)
{
	/* The DMI quirk table acpi_dmi_table runs here once DMI exists. */
	if (acpi_disabled)
		return;
	if (acpi_locate_initial_tables())
		disable_acpi();
	else
		acpi_reserve_initial_tables();
}

int __init early_acpi_boot_init(void)
{
	if (acpi_disabled)
		return 1;

	acpi_table_init_complete();
	acpi_table_parse(ACPI_SIG_BOOT, acpi_parse_sbf);

	if (acpi_blacklisted()) {
		if (acpi_force) {
			pr_warn("acpi=force override\n");
		} else {
			pr_warn("Disabling ACPI support\n");
			disable_acpi();
			return 1;
		}
	}

	early_acpi_process_madt();
	if (acpi_disabled)
		return 1;
	if (acpi_gbl_reduced_hardware)
		x86_init.acpi.reduced_hw_early_init();
	return 0;
}

int __init acpi_boot_init(void)
{
	/* The late DMI quirk table acpi_dmi_table_late runs here once DMI
	 * exists. */
	if (acpi_disabled)
		return 1;

	acpi_table_parse(ACPI_SIG_BOOT, acpi_parse_sbf);
	acpi_table_parse(ACPI_SIG_FADT, acpi_parse_fadt);

	acpi_process_madt();
	if (acpi_lapic && acpi_ioapic)
		pr_info("Using ACPI (MADT) for SMP configuration information\n");
	else if (acpi_lapic)
		pr_info("Using ACPI for processor (LAPIC) configuration information\n");

	acpi_table_parse(ACPI_SIG_HPET, acpi_parse_hpet);
	/* With ACPI interrupt routing, x86_init.pci.init stays the legacy
	 * scan: pci_acpi_init is not chosen here. Until the serial console
	 * table: no console comes from SPCR. */
	return 0;
}

/* ---- services for the ACPI core ---- */

/* In the PIC model an interrupt number is its GSI; a level-triggered one
 * is marked in the 8259 edge/level registers. */
static int acpi_register_gsi_pic(struct device *dev, u32 gsi, int trigger, int polarity)
{
	(void)dev;
	(void)polarity;
	if (trigger == ACPI_LEVEL_SENSITIVE)
		elcr_set_level_irq(gsi);
	return (int)gsi;
}

static int acpi_register_gsi_ioapic(struct device *dev, u32 gsi, int trigger, int polarity)
{
	struct irq_alloc_info info;

	ioapic_set_alloc_attr(&info, dev ? dev_to_node(dev) : NUMA_NO_NODE, trigger != ACPI_EDGE_SENSITIVE,
			      polarity != 0);
	Guard<struct mutex> g(&acpi_ioapic_lock);
	return mp_map_gsi_to_irq(gsi, IOAPIC_MAP_ALLOC, &info);
}

static void acpi_unregister_gsi_ioapic(u32 gsi)
{
	int irq;

	mutex_lock(&acpi_ioapic_lock);
	irq = mp_map_gsi_to_irq(gsi, 0, nullptr);
	if (irq > 0)
		mp_unmap_irq(irq);
	mutex_unlock(&acpi_ioapic_lock);
}

/* The registration the interrupt model chose: the 8259's until the MADT
 * supplies I/O APICs. */
static int (*__acpi_register_gsi)(struct device *dev, u32 gsi, int trigger, int polarity) = acpi_register_gsi_pic;
static void (*__acpi_unregister_gsi)(u32 gsi);

static void acpi_set_irq_model_ioapic(void)
{
	acpi_irq_model = ACPI_IRQ_MODEL_IOAPIC;
	__acpi_register_gsi = acpi_register_gsi_ioapic;
	__acpi_unregister_gsi = acpi_unregister_gsi_ioapic;
}

int acpi_gsi_to_irq(u32 gsi, unsigned int *irqp)
{
	int is_level, active_low, rc, irq;

	if (acpi_irq_model == ACPI_IRQ_MODEL_PIC) {
		*irqp = gsi;
		return 0;
	}
	rc = acpi_get_override_irq(gsi, &is_level, &active_low);
	if (rc)
		return rc;
	irq = __acpi_register_gsi(nullptr, gsi, is_level ? ACPI_LEVEL_SENSITIVE : ACPI_EDGE_SENSITIVE,
				  active_low ? ACPI_ACTIVE_LOW : ACPI_ACTIVE_HIGH);
	if (irq < 0)
		return irq;
	*irqp = (unsigned int)irq;
	return 0;
}

int acpi_register_gsi(struct device *dev, u32 gsi, int trigger, int polarity)
{
	return __acpi_register_gsi(dev, gsi, trigger, polarity);
}

void acpi_unregister_gsi(u32 gsi)
{
	if (__acpi_unregister_gsi)
		__acpi_unregister_gsi(gsi);
}

int acpi_register_ioapic(acpi_handle handle, u64 phys_addr, u32 gsi_base)
{
	struct ioapic_domain_cfg cfg = {
		.type = IOAPIC_DOMAIN_DYNAMIC,
		.ops = &mp_ioapic_irqdomain_ops,
		.dev = nullptr,
	};
	unsigned long long uid;
	int ioapic_id, ret;

	ioapic_id = acpi_get_ioapic_id(handle, gsi_base, &phys_addr);
	if (ioapic_id < 0) {
		if (ACPI_FAILURE(acpi_evaluate_integer(handle, "_UID", nullptr, &uid))) {
			pr_warn("failed to get IOAPIC ID.\n");
			return -EINVAL;
		}
		ioapic_id = (int)uid;
	}
	mutex_lock(&acpi_ioapic_lock);
	ret = mp_register_ioapic(ioapic_id, (u32)phys_addr, gsi_base, &cfg);
	mutex_unlock(&acpi_ioapic_lock);
	return ret;
}

int acpi_unregister_ioapic(acpi_handle handle, u32 gsi_base)
{
	Guard<struct mutex> g(&acpi_ioapic_lock);

	(void)handle;
	return mp_unregister_ioapic(gsi_base);
}

int acpi_ioapic_registered(acpi_handle handle, u32 gsi_base)
{
	Guard<struct mutex> g(&acpi_ioapic_lock);

	(void)handle;
	return mp_ioapic_registered(gsi_base);
}

int acpi_map_cpu(acpi_handle handle, u32 physid, u32 acpi_id, int *pcpu)
{
	int cpu, nid;

	cpu = topology_hotplug_apic(physid, acpi_id);
	if (cpu < 0) {
		pr_info("Unable to map lapic to logical cpu number\n");
		return cpu;
	}
	acpi_processor_set_pdc(handle);
	nid = acpi_get_node(handle);
	if (nid != NUMA_NO_NODE) {
		if (physid < MAX_LOCAL_APIC)
			__apicid_to_node[physid] = (s16)nid;
		numa_set_node(cpu, nid);
	}
	*pcpu = cpu;
	return 0;
}

int acpi_unmap_cpu(int cpu)
{
	u32 apicid = per_cpu(x86_cpu_to_apicid, cpu);

	if (apicid < MAX_LOCAL_APIC)
		__apicid_to_node[apicid] = NUMA_NO_NODE;
	topology_hotunplug_apic((unsigned int)cpu);
	return 0;
}

void __iomem *x86_acpi_os_ioremap(acpi_physical_address phys, acpi_size size)
{
	return ioremap_cache(phys, size);
}

int acpi_isa_irq_to_gsi(unsigned int isa_irq, u32 *gsi)
{
	if (isa_irq < (unsigned int)nr_legacy_irqs() && isa_irq_to_gsi[isa_irq] != ACPI_INVALID_GSI) {
		*gsi = isa_irq_to_gsi[isa_irq];
		return 0;
	}
	return -1;
}

#define PIC_ELCR1 0x4d0
#define PIC_ELCR2 0x4d1

/* The SCI's bit in the 8259 edge/level control registers. */
void acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger)
{
	unsigned int mask, old, new_;

	if (irq >= ACPI_LEGACY_IRQS)
		return;
	mask = 1U << irq;
	old = inb(PIC_ELCR1) | (inb(PIC_ELCR2) << 8);
	/* With ACPI routing the PCI code sets the other bits later. */
	new_ = acpi_noirq ? old : 0;
	if (trigger == 1)
		new_ &= ~mask;
	else if (trigger == 3)
		new_ |= mask;
	if (old == new_)
		return;
	pr_warn("setting ELCR to %04x (from %04x)\n", new_, old);
	outb((u8)new_, PIC_ELCR1);
	outb((u8)(new_ >> 8), PIC_ELCR2);
}

/* Bit 0 of the firmware's lock word: a waiter is pending; bit 1: owned. */
int __acpi_acquire_global_lock(unsigned int *lock)
{
	unsigned int old = __atomic_load_n(lock, __ATOMIC_RELAXED), new_;

	do {
		new_ = (old & ~3U) | 2U | ((old >> 1) & 1U);
	} while (!__atomic_compare_exchange_n(lock, &old, new_, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	return (new_ & 3U) < 3U ? -1 : 0;
}

int __acpi_release_global_lock(unsigned int *lock)
{
	unsigned int old = __atomic_load_n(lock, __ATOMIC_RELAXED), new_;

	do {
		new_ = old & ~3U;
	} while (!__atomic_compare_exchange_n(lock, &old, new_, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	return old & 1U;
}

void *__init __acpi_map_table(unsigned long phys, unsigned long size)
{
	if (!phys || !size)
		return nullptr;
	return early_memremap(phys, size);
}

void __init __acpi_unmap_table(void *map, unsigned long size)
{
	if (!map || !size)
		return;
	early_memunmap(map, size);
}

void arch_reserve_mem_area(u64 addr, size_t size)
{
	e820__range_add(addr, size, E820_TYPE_NVS);
	e820__update_table_print();
}

u64 x86_default_get_root_pointer(void) { return boot_params.acpi_rsdp_addr; }

void x86_default_set_root_pointer(u64 addr) { boot_params.acpi_rsdp_addr = addr; }

void __init acpi_generic_reduced_hw_init(void)
{
	/* No legacy timer and no ISA interrupts; the null PIC replaces the
	 * 8259 pair with the 8259 code. */
	x86_init.timers.timer_init = x86_init_noop;
	x86_init.irqs.pre_vector_init = x86_init_noop;
}

/* ---- options ---- */

static int __init parse_acpi(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (!strcmp(arg, "off")) {
		disable_acpi();
	} else if (!strcmp(arg, "force")) {
		acpi_force = 1;
		acpi_disabled = 0;
	} else if (!strcmp(arg, "strict")) {
		acpi_strict = 1;
	} else if (!strcmp(arg, "rsdt")) {
		acpi_gbl_do_not_use_xsdt = 1;
	} else if (!strcmp(arg, "noirq")) {
		acpi_noirq = 1;
	} else if (!strcmp(arg, "copy_dsdt")) {
		acpi_gbl_copy_dsdt_locally = 1;
	} else if (!strcmp(arg, "nocmcff")) {
		acpi_disable_cmcff = 1;
	} else {
		return -EINVAL;
	}
	return 0;
}
early_param("acpi", parse_acpi);

static int __init parse_pci(char *arg)
{
	if (arg && !strcmp(arg, "noacpi")) {
		acpi_pci_disabled = 1;
		acpi_noirq = 1;
	}
	return 0;
}
early_param("pci", parse_pci);

static int __init setup_acpi_sci(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "edge"))
		acpi_sci_flags = (u16)((acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | ACPI_MADT_TRIGGER_EDGE);
	else if (!strcmp(s, "level"))
		acpi_sci_flags = (u16)((acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | ACPI_MADT_TRIGGER_LEVEL);
	else if (!strcmp(s, "high"))
		acpi_sci_flags = (u16)((acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) | ACPI_MADT_POLARITY_ACTIVE_HIGH);
	else if (!strcmp(s, "low"))
		acpi_sci_flags = (u16)((acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) | ACPI_MADT_POLARITY_ACTIVE_LOW);
	else
		return -EINVAL;
	return 0;
}
early_param("acpi_sci", setup_acpi_sci);

static int __init parse_acpi_skip_timer_override(char *arg)
{
	acpi_skip_timer_override = 1;
	return 0;
}
early_param("acpi_skip_timer_override", parse_acpi_skip_timer_override);

static int __init parse_acpi_use_timer_override(char *arg)
{
	acpi_use_timer_override = 1;
	return 0;
}
early_param("acpi_use_timer_override", parse_acpi_use_timer_override);

static int __init parse_acpi_bgrt(char *arg) { return 0; }
early_param("bgrt_disable", parse_acpi_bgrt);

} // extern "C"
