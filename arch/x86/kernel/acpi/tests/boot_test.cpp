// The boot-time ACPI glue over QEMU's q35 and pc tables and over MADTs
// built to show one rule each: processors to the topology registry, I/O
// APICs, interrupt overrides and the SCI to the I/O APIC tables, the FADT's
// flags and timer port, the HPET, the options, and the I/O APIC
// registration itself. Each test runs in its own process: all of this is
// start-up state that is never reset.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <host/log_capture.h>
#include <host/platform.h>

#include <arch/acpi.h>
#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <arch/hypervisor.h>
#include <arch/io_apic.h>
#include <arch/msr-index.h>
#include <arch/page.h>
#include <arch/pgtable.h>
#include <arch/processor.h>
#include <arch/topology.h>
#include <arch/x86_init.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/ioport.h>
#include <korvu/percpu.h>

#include <arch/smp.h>

#include "../../../../../drivers/acpi/tests/firmware.h"

namespace boot_test {

extern "C" {
void topology_init_possible_cpus(void);
extern bool cpu_hotplug_offline_disabled;
}

using acpi_firmware::append;
using acpi_firmware::FirmwareMemory;

/* What each simulated I/O APIC answers: register 0 from its window (so
 * that a written ID reads back), a version of 0x20 with 24 pins, and all
 * ones for a chip that is not there. */
FirmwareMemory *firmware;
u32 missing_chip = 0xffffffff;

unsigned int fake_io_apic_read(unsigned int apic, unsigned int reg)
{
	u32 addr = ioapics[apic].mp_config.apicaddr;

	if (addr == missing_chip)
		return 0xffffffff;
	if (reg == 0)
		return *(u32 *)(firmware->at(addr) + 0x10);
	return reg == 1 ? 0x00170020 : 0;
}

struct Machine {
	FirmwareMemory fw;

	Machine()
	{
		firmware = &fw;
		x86_apic_ops.io_apic_read = fake_io_apic_read;
		host_msr_set(MSR_IA32_APICBASE, 0xfee00000 | (1u << 11) | MSR_IA32_APICBASE_BSP);
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
	}

	/* Architecture set-up's calls, in its order. */
	void boot(const char *options = "")
	{
		char cmdline[256];

		strscpy(cmdline, options, sizeof(cmdline));
		parse_early_options(cmdline);
		if (acpi_mps_check()) {
			apic_is_disabled = true;
			setup_clear_cpu_cap(X86_FEATURE_APIC);
		}
		acpi_boot_table_init();
		early_acpi_boot_init();
		acpi_boot_init();
		init_apic_mappings();
		topology_init_possible_cpus();
	}

	/* The q35 machine with its MADT replaced by one made of entries. */
	void with_madt(const std::vector<u8> &entries, const std::vector<u8> &fadt_change = {})
	{
		std::vector<u8> body;

		fw.place(qemu_tables::q35);
		append<u32>(body, 0xfee00000);
		append<u32>(body, ACPI_MADT_PCAT_COMPAT);
		body.insert(body.end(), entries.begin(), entries.end());
		fw.table(0x100000, ACPI_SIG_MADT, 4, body);
		fw.root_table(0x200000, ACPI_SIG_RSDT, {0x1ffe212c, 0x100000, 0x1ffe22a0});
		fw.rsdp(0x300000, 0, 0x200000, 0);
		boot_params.acpi_rsdp_addr = 0x300000;
	}
};

std::vector<u8> lapic(u8 acpi_id, u8 apic_id, u32 flags)
{
	std::vector<u8> e = {ACPI_MADT_TYPE_LOCAL_APIC, 8, acpi_id, apic_id};

	append<u32>(e, flags);
	return e;
}

std::vector<u8> x2apic(u32 apic_id, u32 flags, u32 uid)
{
	std::vector<u8> e = {ACPI_MADT_TYPE_LOCAL_X2APIC, 16, 0, 0};

	append<u32>(e, apic_id);
	append<u32>(e, flags);
	append<u32>(e, uid);
	return e;
}

std::vector<u8> ioapic(u8 id, u32 address, u32 gsi_base)
{
	std::vector<u8> e = {ACPI_MADT_TYPE_IO_APIC, 12, id, 0};

	append<u32>(e, address);
	append<u32>(e, gsi_base);
	return e;
}

std::vector<u8> iso(u8 source_irq, u32 gsi, u16 flags)
{
	std::vector<u8> e = {ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, 10, 0, source_irq};

	append<u32>(e, gsi);
	append<u16>(e, flags);
	return e;
}

std::vector<u8> lapic_nmi(u8 lint)
{
	std::vector<u8> e = {ACPI_MADT_TYPE_LOCAL_APIC_NMI, 6, 0xff};

	append<u16>(e, 0);
	e.push_back(lint);
	return e;
}

std::vector<u8> operator+(std::vector<u8> a, const std::vector<u8> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

/* The interrupt sources as (source IRQ, pin, flags), in table order. */
std::vector<std::tuple<int, int, int>> sources()
{
	std::vector<std::tuple<int, int, int>> v;

	for (int i = 0; i < mp_irq_entries; i++) {
		EXPECT_EQ(mp_irqs[i].type, MP_INTSRC);
		EXPECT_EQ(mp_irqs[i].srcbus, 0);
		v.emplace_back(mp_irqs[i].srcbusirq, mp_irqs[i].dstirq, +mp_irqs[i].irqflag);
	}
	return v;
}

bool has(const LogCapture &log, const char *text) { return log.text().find(text) != std::string::npos; }

// ---- the QEMU machines ----

void boot_qemu_machine(const qemu_tables::blob *blobs, size_t n)
{
	Machine m;
	LogCapture log;

	for (size_t i = 0; i < n; i++)
		m.fw.put(blobs[i].phys, blobs[i].bytes, blobs[i].size);
	m.boot();

	EXPECT_TRUE(has(log, "ACPI: Using ACPI (MADT) for SMP configuration information\n")) << log.text();
	EXPECT_TRUE(has(log, "IOAPIC[0]: apic_id 0, version 32, address 0xfec00000, GSI 0-23\n"));
	EXPECT_TRUE(has(log, "ACPI: PM-Timer IO Port: 0x608\n"));
	EXPECT_TRUE(has(log, "ACPI: HPET id: 0x8086a201 base: 0xfed00000\n"));
	EXPECT_TRUE(has(log, "CPU topo: Allowing 2 present CPUs plus 0 hotplug CPUs\n"));
	EXPECT_FALSE(has(log, "rror"));

	/* The processors, and the local APIC for the APIC code. */
	EXPECT_EQ(nr_cpu_ids, 2u);
	EXPECT_EQ(num_present_cpus(), 2u);
	EXPECT_EQ(mp_lapic_addr, 0xfee00000u);
	EXPECT_EQ(boot_cpu_physical_apicid, 0u);
	EXPECT_EQ(smp_found_config, 1);
	EXPECT_EQ(acpi_lapic, 1);
	EXPECT_EQ(acpi_ioapic, 1);
	EXPECT_EQ(acpi_irq_model, ACPI_IRQ_MODEL_IOAPIC);

	/* One I/O APIC; the overrides first, then the identity routes of the
	 * other ISA interrupts (IRQ 2, the cascade, has none). */
	EXPECT_EQ(nr_ioapics, 1);
	EXPECT_EQ(gsi_top, 24u);
	EXPECT_EQ(ioapics[0].irqdomain_cfg.type, IOAPIC_DOMAIN_LEGACY);
	EXPECT_EQ(sources(), (std::vector<std::tuple<int, int, int>>{
				     {0, 2, 0x0}, {5, 5, 0xd}, {9, 9, 0xd}, {10, 10, 0xd}, {11, 11, 0xd},
				     {1, 1, 0},	  {3, 3, 0},   {4, 4, 0},   {6, 6, 0},	   {7, 7, 0},
				     {8, 8, 0},	  {12, 12, 0}, {13, 13, 0}, {14, 14, 0},   {15, 15, 0},
			     }));
	EXPECT_EQ(isa_irq_to_gsi[0], 2u);
	EXPECT_EQ(isa_irq_to_gsi[2], ACPI_INVALID_GSI);
	EXPECT_EQ(isa_irq_to_gsi[9], 9u);
	EXPECT_EQ(acpi_sci_override_gsi, 9u);
	EXPECT_TRUE(test_bit(0, mp_bus_not_pci));
	u32 gsi = 0;
	EXPECT_EQ(acpi_isa_irq_to_gsi(0, &gsi), 0);
	EXPECT_EQ(gsi, 2u);
	EXPECT_EQ(acpi_isa_irq_to_gsi(2, &gsi), -1);

	/* The FADT and the other tables. */
	EXPECT_EQ(pmtmr_ioport, 0x608u);
	EXPECT_EQ(hpet_address, 0xfed00000u);
	ASSERT_NE(hpet_res, nullptr);
	EXPECT_STREQ(hpet_res->name, "HPET 0");
	EXPECT_EQ(hpet_res->end - hpet_res->start, 0x3ffu);
	EXPECT_EQ(sbf_port, -1);
}

TEST(AcpiBoot, QemuQ35) { boot_qemu_machine(qemu_tables::q35, std::size(qemu_tables::q35)); }

TEST(AcpiBoot, QemuPc) { boot_qemu_machine(qemu_tables::pc, std::size(qemu_tables::pc)); }

// ---- processors ----

TEST(AcpiBoot, X2apicOnlyTable)
{
	Machine m;
	LogCapture log;

	/* Without xAPIC entries, small IDs come as x2APIC entries; an ID the
	 * xAPIC driver cannot address is refused. */
	m.with_madt(x2apic(0, 1, 0) + x2apic(1, 1, 1) + x2apic(0x100, 1, 2) + ioapic(0, 0xfec00000, 0));
	m.boot();
	EXPECT_TRUE(has(log, "ACPI: x2apic entry ignored\n")) << log.text();
	EXPECT_EQ(nr_cpu_ids, 2u);
}

TEST(AcpiBoot, SmallX2apicIdsSkippedBesideXapicEntries)
{
	Machine m;

	m.with_madt(lapic(0, 0, 1) + x2apic(5, 1, 5) + ioapic(0, 0xfec00000, 0));
	m.boot();
	EXPECT_EQ(nr_cpu_ids, 1u);
}

/* A disabled entry without the online-capable bit: skipped on bare metal,
 * kept as hot-pluggable under a hypervisor, or when a 6.3 FADT marks it
 * online-capable. */
struct DisabledCase {
	enum x86_hypervisor_type hyper;
	bool fadt_6_3;
	u32 flags;
	unsigned int possible;
};

void disabled_processor(const DisabledCase &c)
{
	Machine m;
	LogCapture log;

	x86_hyper_type = c.hyper;
	m.with_madt(lapic(0, 0, 1) + lapic(1, 1, c.flags) + ioapic(0, 0xfec00000, 0));
	if (c.fadt_6_3) {
		m.fw.at(0x1ffe212c)[8] = 6;
		m.fw.at(0x1ffe212c)[131] = 3;
		m.fw.seal(0x1ffe212c, 244, 9);
	}
	m.boot();
	EXPECT_EQ(nr_cpu_ids, c.possible);
	EXPECT_EQ(num_present_cpus(), 1u);
}

TEST(AcpiBoot, DisabledProcessorOnBareMetal) { disabled_processor({X86_HYPER_NATIVE, false, 0, 1}); }
TEST(AcpiBoot, DisabledProcessorUnderHypervisor) { disabled_processor({X86_HYPER_KVM, false, 0, 2}); }
TEST(AcpiBoot, OnlineCapableProcessor)
{
	disabled_processor({X86_HYPER_NATIVE, true, ACPI_MADT_ONLINE_CAPABLE, 2});
}
TEST(AcpiBoot, NotOnlineCapableWithNewFadt) { disabled_processor({X86_HYPER_KVM, true, 0, 1}); }

// ---- interrupt overrides and the SCI ----

TEST(AcpiBoot, TimerOverrideLevelBecomesEdge)
{
	Machine m;

	m.with_madt(lapic(0, 0, 1) + ioapic(0, 0xfec00000, 0) + iso(0, 2, 0xd));
	m.boot();
	EXPECT_EQ(std::get<2>(sources()[0]), 0x5);
}

TEST(AcpiBoot, Pin2PolarityForcedHigh)
{
	Machine m;
	LogCapture log;

	acpi_fix_pin2_polarity = 1;
	m.with_madt(lapic(0, 0, 1) + ioapic(0, 0xfec00000, 0) + iso(0, 2, 0x3));
	m.boot();
	EXPECT_TRUE(has(log, "ACPI: BIOS IRQ0 pin2 override: forcing polarity to high active.\n"));
	EXPECT_EQ(sources()[0], std::make_tuple(0, 2, 0));
	/* The table itself is changed. */
	EXPECT_EQ(m.fw.at(0x100000 + 44 + 8 + 12 + 8)[0], 0);
}

TEST(AcpiBoot, TimerOverrideSkipped)
{
	Machine m;
	LogCapture log;

	m.with_madt(lapic(0, 0, 1) + ioapic(0, 0xfec00000, 0) + iso(0, 2, 0));
	m.boot("acpi_skip_timer_override");
	EXPECT_TRUE(has(log, "ACPI: BIOS IRQ0 override ignored.\n"));
	EXPECT_EQ(isa_irq_to_gsi[0], 0u);
	EXPECT_EQ(isa_irq_to_gsi[2], 2u);
}

/* IRQ 5 takes GSI 10: IRQ 10 loses its identity route. */
TEST(AcpiBoot, OverrideTakesAnotherIrqsGsi)
{
	Machine m;

	m.with_madt(lapic(0, 0, 1) + ioapic(0, 0xfec00000, 0) + iso(5, 10, 0));
	m.boot();
	EXPECT_EQ(isa_irq_to_gsi[5], 10u);
	EXPECT_EQ(isa_irq_to_gsi[10], ACPI_INVALID_GSI);
	auto v = sources();
	EXPECT_EQ(v[0], std::make_tuple(5, 10, 0));
	/* No override named the SCI: its default routing, level and active
	 * low. */
	EXPECT_EQ(v[1], std::make_tuple(9, 9, 0xf));
	EXPECT_EQ(acpi_sci_override_gsi, 9u);
	for (const auto &s : v)
		EXPECT_NE(std::get<0>(s), 10);
}

TEST(AcpiBoot, SciOverrideReplacesItsSetUp)
{
	Machine m;

	m.with_madt(lapic(0, 0, 1) + ioapic(0, 0xfec00000, 0) + iso(9, 20, 0xd));
	m.boot();
	EXPECT_EQ(acpi_sci_override_gsi, 20u);
	EXPECT_EQ(isa_irq_to_gsi[9], 20u);
	int sci_entries = 0;
	for (const auto &s : sources())
		sci_entries += std::get<0>(s) == 9;
	EXPECT_EQ(sci_entries, 1);
}

TEST(AcpiBoot, SciOptionOverridesTheTable)
{
	Machine m;

	m.with_madt(lapic(0, 0, 1) + ioapic(0, 0xfec00000, 0) + iso(9, 9, 0x5));
	m.boot("acpi_sci=level");
	EXPECT_EQ(sources()[0], std::make_tuple(9, 9, 0xd));
}

// ---- bad tables and options ----

TEST(AcpiBoot, ShortIoapicEntryDisablesAcpi)
{
	Machine m;
	LogCapture log;

	/* An I/O APIC entry of 8 bytes: the walk goes on, the entry is bad. */
	m.with_madt(lapic(0, 0, 1) + std::vector<u8>{ACPI_MADT_TYPE_IO_APIC, 8, 0, 0, 0x00, 0x00, 0xc0, 0xfe} +
		    lapic(1, 1, 1));
	m.boot();
	EXPECT_TRUE(has(log, "ACPI: Error parsing IOAPIC entry\n")) << log.text();
	EXPECT_TRUE(has(log, "ACPI: Invalid BIOS MADT, disabling ACPI\n"));
	EXPECT_EQ(acpi_disabled, 1);
	EXPECT_EQ(nr_ioapics, 0);
}

TEST(AcpiBoot, NoLapicEntries)
{
	Machine m;
	LogCapture log;

	m.with_madt(ioapic(0, 0xfec00000, 0) + lapic_nmi(0));
	m.boot();
	EXPECT_TRUE(has(log, "ACPI: No LAPIC entries present\n")) << log.text();
	/* Neither the I/O APICs nor ACPI as a whole are given up. */
	EXPECT_EQ(acpi_ioapic, 0);
	EXPECT_EQ(nr_ioapics, 0);
	EXPECT_EQ(acpi_disabled, 0);
}

TEST(AcpiBoot, NmiNotOnLint1)
{
	Machine m;
	LogCapture log;

	m.with_madt(lapic(0, 0, 1) + ioapic(0, 0xfec00000, 0) + lapic_nmi(0));
	m.boot();
	EXPECT_TRUE(has(log, "ACPI: NMI not connected to LINT 1!\n"));
}

TEST(AcpiBoot, NoapicKeepsProcessorsOnly)
{
	Machine m;
	LogCapture log;

	m.fw.place(qemu_tables::q35);
	m.boot("noapic");
	EXPECT_TRUE(has(log, "ACPI: Skipping IOAPIC probe due to 'noapic' option.\n"));
	EXPECT_TRUE(has(log, "ACPI: Using ACPI for processor (LAPIC) configuration information\n"));
	EXPECT_EQ(acpi_ioapic, 0);
	EXPECT_EQ(nr_ioapics, 0);
	EXPECT_EQ(nr_cpu_ids, 2u);
}

TEST(AcpiBoot, AcpiOff)
{
	Machine m;
	LogCapture log;

	m.fw.place(qemu_tables::q35);
	m.boot("acpi=off");
	EXPECT_TRUE(has(log, "ACPI: MPS support code is not built-in, using acpi=off or acpi=noirq or pci=noacpi may "
			     "have problem\n"));
	EXPECT_EQ(acpi_gbl_root_table_list.current_table_count, 0u);
	EXPECT_EQ(early_acpi_boot_init(), 1);
	EXPECT_EQ(acpi_boot_init(), 1);
	EXPECT_TRUE(apic_is_disabled);
	EXPECT_EQ(nr_cpu_ids, 1u);
}

TEST(AcpiBoot, Options)
{
	struct {
		const char *option;
		int *flag;
		int value;
	} cases[] = {
		{"acpi=strict", &acpi_strict, 1},
		{"acpi=noirq", &acpi_noirq, 1},
		{"acpi=nocmcff", &acpi_disable_cmcff, 1},
		{"pci=noacpi", &acpi_pci_disabled, 1},
		{"acpi_use_timer_override", &acpi_use_timer_override, 1},
		{"acpi=force", &acpi_force, 1},
	};

	for (const auto &c : cases) {
		char cmdline[64];

		SCOPED_TRACE(c.option);
		strscpy(cmdline, c.option, sizeof(cmdline));
		parse_early_options(cmdline);
		EXPECT_EQ(*c.flag, c.value);
	}

	LogCapture log;
	char bad[] = "acpi=sometimes acpi_sci=sideways";
	parse_early_options(bad);
	EXPECT_TRUE(has(log, "Malformed early option 'acpi'"));
	EXPECT_TRUE(has(log, "Malformed early option 'acpi_sci'"));
	EXPECT_EQ(acpi_disabled, 0);
	char rsdt[] = "acpi=rsdt acpi_sci=low acpi_sci=edge";
	parse_early_options(rsdt);
	EXPECT_EQ(acpi_gbl_do_not_use_xsdt, 1);
	EXPECT_EQ(acpi_sci_flags, ACPI_MADT_POLARITY_ACTIVE_LOW | ACPI_MADT_TRIGGER_EDGE);
}

// ---- the HPET ----

void hpet_at(Machine &m, u64 address)
{
	m.fw.place(qemu_tables::q35);
	memcpy(m.fw.at(0x1ffe22a0 + 44), &address, 8);
	m.fw.seal(0x1ffe22a0, 56, 9);
	boot_params.acpi_rsdp_addr = 0xf59e0;
}

TEST(AcpiBoot, HpetBogusAddress)
{
	Machine m;
	LogCapture log;

	hpet_at(m, 0xfed0000000000000ULL);
	m.boot();
	EXPECT_TRUE(has(log, "ACPI: HPET id: 0x8086a201 base: 0xfed0000000000000 is bogus, try hpet=force on the kernel "
			     "command line to fix it up to 0xfed00000.\n"));
	EXPECT_EQ(hpet_address, 0u);
	EXPECT_EQ(hpet_res, nullptr);
}

TEST(AcpiBoot, HpetBogusAddressForced)
{
	Machine m;
	LogCapture log;

	hpet_force_user = true;
	hpet_at(m, 0xfed0000000000000ULL);
	m.boot();
	EXPECT_TRUE(has(log, "ACPI: HPET id: 0x8086a201 base: 0xfed0000000000000 fixed up to 0xfed00000.\n"));
	EXPECT_EQ(hpet_address, 0xfed00000u);
}

// ---- services ----

TEST(AcpiServices, GlobalLock)
{
	unsigned int lock = 0;

	EXPECT_EQ(__acpi_acquire_global_lock(&lock), -1); /* free: taken */
	EXPECT_EQ(lock, 2u);
	EXPECT_EQ(__acpi_acquire_global_lock(&lock), 0); /* owned: wait, pending set */
	EXPECT_EQ(lock, 3u);
	EXPECT_EQ(__acpi_release_global_lock(&lock), 1); /* a waiter to signal */
	EXPECT_EQ(lock, 0u);
	lock = 0xf0000002;
	EXPECT_EQ(__acpi_release_global_lock(&lock), 0);
	EXPECT_EQ(lock, 0xf0000000u);
}

struct Elcr : host_port_handler {
	u8 reg[2] = {0x00, 0x0c};
	int writes = 0;

	u32 in(u16 port, int size) override { return reg[port - 0x4d0]; }
	void out(u16 port, u32 value, int size) override
	{
		reg[port - 0x4d0] = (u8)value;
		writes++;
	}
};

TEST(AcpiServices, SciTriggerInTheElcr)
{
	Elcr hw;
	LogCapture log;

	host_set_port_handler(&hw);
	/* With ACPI routing only the SCI's bit is kept. */
	acpi_pic_sci_set_trigger(9, 3);
	EXPECT_EQ(hw.reg[0], 0x00);
	EXPECT_EQ(hw.reg[1], 0x02);
	EXPECT_TRUE(has(log, "ACPI: setting ELCR to 0200 (from 0c00)\n")) << log.text();
	/* Unchanged: nothing written. */
	hw.writes = 0;
	acpi_pic_sci_set_trigger(9, 3);
	EXPECT_EQ(hw.writes, 0);
	acpi_noirq = 1;
	hw.reg[1] = 0x0e;
	acpi_pic_sci_set_trigger(9, 1);
	EXPECT_EQ(hw.reg[1], 0x0c);
	acpi_pic_sci_set_trigger(16, 3);
	host_set_port_handler(nullptr);
}

/* In the PIC model a GSI is its interrupt, and a level-triggered one is
 * marked in the edge/level registers. */
TEST(AcpiServices, GsiInThePicModel)
{
	Machine m;
	Elcr hw;
	unsigned int irq = 0;

	m.fw.place(qemu_tables::q35);
	m.boot("noapic");
	ASSERT_EQ(acpi_irq_model, ACPI_IRQ_MODEL_PIC);
	EXPECT_EQ(acpi_gsi_to_irq(11, &irq), 0);
	EXPECT_EQ(irq, 11u);
	host_set_port_handler(&hw);
	EXPECT_EQ(acpi_register_gsi(nullptr, 5, ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_HIGH), 5);
	EXPECT_EQ(hw.reg[0], 0x00);
	EXPECT_EQ(acpi_register_gsi(nullptr, 5, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW), 5);
	EXPECT_EQ(hw.reg[0], 0x20);
	/* Nothing to release in this model. */
	acpi_unregister_gsi(5);
	EXPECT_EQ(hw.reg[0], 0x20);
	host_set_port_handler(nullptr);
}

// ---- the I/O APIC table ----

TEST(IoApicRegistration, Rules)
{
	Machine m;
	LogCapture log;
	struct ioapic_domain_cfg cfg = {IOAPIC_DOMAIN_DYNAMIC, nullptr, nullptr};

	EXPECT_EQ(mp_register_ioapic(0, 0, 0, &cfg), -EINVAL);
	EXPECT_TRUE(has(log, "Bogus (zero) I/O APIC address found, skipping!\n"));
	ASSERT_EQ(mp_register_ioapic(0, 0xfec00000, 0, &cfg), 0);
	EXPECT_EQ(mp_register_ioapic(1, 0xfec00000, 100, &cfg), -EEXIST);
	EXPECT_TRUE(has(log, "address 0xfec00000 conflicts with IOAPIC0\n"));
	EXPECT_EQ(mp_register_ioapic(1, 0xfec01000, 16, &cfg), -ENOSPC);
	EXPECT_TRUE(has(log, "GSI range [16-39] for new IOAPIC conflicts with GSI[0-23]\n"));
	missing_chip = 0xfec02000;
	EXPECT_EQ(mp_register_ioapic(1, 0xfec02000, 24, &cfg), -ENODEV);
	EXPECT_TRUE(has(log, "I/O APIC 0xfec02000 registers return all ones, skipping!\n"));

	/* ID 0 is taken: the ID the chip reports, else the lowest free one,
	 * written into the chip. */
	*(u32 *)m.fw.at(0xfec03000 + 0x10) = 5u << 24;
	ASSERT_EQ(mp_register_ioapic(0, 0xfec03000, 24, &cfg), 0);
	EXPECT_EQ(mpc_ioapic_id(1), 5);
	*(u32 *)m.fw.at(0xfec04000 + 0x10) = 5u << 24 | 0x1234;
	ASSERT_EQ(mp_register_ioapic(0, 0xfec04000, 48, &cfg), 0);
	EXPECT_EQ(mpc_ioapic_id(2), 1);
	EXPECT_EQ(*(u32 *)m.fw.at(0xfec04000 + 0x10), 1u << 24 | 0x1234);

	EXPECT_EQ(nr_ioapics, 3);
	EXPECT_EQ(gsi_top, 72u);
	EXPECT_EQ(mp_find_ioapic(30), 1);
	EXPECT_EQ(mp_find_ioapic_pin(1, 30), 6);
	EXPECT_EQ(mp_find_ioapic(72), -1);
	EXPECT_TRUE(has(log, "ERROR: Unable to locate IOAPIC for GSI 72\n"));
	EXPECT_EQ(mp_ioapic_registered(24), 1);
	EXPECT_EQ(mp_ioapic_registered(25), 0);

	/* Interrupt sources: an identical one is stored once. */
	struct mpc_intsrc src = {MP_INTSRC, mp_INT, 0, 0, 4, 0, 4};
	mp_save_irq(&src);
	mp_save_irq(&src);
	EXPECT_EQ(mp_irq_entries, 1);
}

TEST(IoApicRegistration, TableFull)
{
	Machine m;
	struct ioapic_domain_cfg cfg = {IOAPIC_DOMAIN_DYNAMIC, nullptr, nullptr};

	for (u32 i = 0; i < MAX_IO_APICS; i++) {
		*(u32 *)m.fw.at(0xfe000000 + 0x1000 * i + 0x10) = (i & 0xff) << 24;
		ASSERT_EQ(mp_register_ioapic((int)i, 0xfe000000 + 0x1000 * i, 24 * i, &cfg), 0);
	}
	LogCapture log;
	EXPECT_EQ(mp_register_ioapic(200, 0xfe800000, 24 * MAX_IO_APICS, &cfg), -ENOSPC);
	EXPECT_TRUE(has(log, "Max # of I/O APICs (128) exceeded (found 128), skipping\n"));
}

// ---- the wake-up mailbox ----

constexpr u64 MAILBOX = 0x7f000;
constexpr u64 RESET_VECTOR = 0x7e010;
/* The MADT's first entry, after its 44-byte header. */
constexpr u64 FIRST_ENTRY = 0x100000 + 44;

std::vector<u8> mp_wake(u16 version, u8 length, u64 mailbox, u64 reset_vector)
{
	std::vector<u8> e = {ACPI_MADT_TYPE_MULTIPROC_WAKEUP, length};

	append<u16>(e, version);
	append<u32>(e, 0);
	append<u64>(e, mailbox);
	if (length >= 24)
		append<u64>(e, reset_vector);
	return e;
}

u64 entry_mailbox(FirmwareMemory &fw)
{
	u64 v;

	memcpy(&v, fw.at(FIRST_ENTRY + 8), sizeof(v));
	return v;
}

std::vector<u8> two_cpus() { return lapic(0, 0, 1) + lapic(1, 1, 1) + ioapic(0, 0xfec00000, 0); }

/* Where a virtual address leads through 4-level tables, or ~0. */
u64 walk(u64 pgd_phys, u64 vaddr)
{
	u64 table = pgd_phys;

	for (unsigned int shift = 39; shift >= 12; shift -= 9) {
		u64 e = ((u64 *)__va(table))[(vaddr >> shift) & 511];

		if (!(e & _PAGE_PRESENT))
			return ~0ULL;
		if (shift == 12 || (shift < 39 && (e & _PAGE_PSE)))
			return (e & PTE_PFN_MASK & ~((1ULL << shift) - 1)) | (vaddr & ((1ULL << shift) - 1));
		table = e & PTE_PFN_MASK;
	}
	return ~0ULL;
}

/* The firmware's side of the mailbox: takes one command, records it and
 * clears it, or lets it stand. */
struct MailboxFirmware {
	volatile struct acpi_madt_multiproc_wakeup_mailbox *box;
	std::thread thread;
	u16 command = 0;
	u32 apic_id = 0;
	u64 vector = 0;

	MailboxFirmware(FirmwareMemory &fw) : box((struct acpi_madt_multiproc_wakeup_mailbox *)fw.at(MAILBOX))
	{
		thread = std::thread([this] {
			while (!__atomic_load_n(&box->command, __ATOMIC_ACQUIRE))
				std::this_thread::yield();
			command = box->command;
			apic_id = box->apic_id;
			vector = box->wakeup_vector;
			__atomic_store_n(&box->command, 0, __ATOMIC_RELEASE);
		});
	}
	~MailboxFirmware()
	{
		if (thread.joinable())
			thread.join();
	}
};

TEST(MpWake, VersionOneParksThroughTheResetVector)
{
	Machine m;
	LogCapture log;

	m.with_madt(mp_wake(1, 24, MAILBOX, RESET_VECTOR) + two_cpus());
	m.boot();
	EXPECT_TRUE(has(log, "APIC: wakeup_secondary_cpu_64() replaced with ")) << log.text();
	EXPECT_EQ(acpi_mp_wake_mailbox_paddr, MAILBOX);
	EXPECT_EQ(acpi_mp_reset_vector_paddr, RESET_VECTOR);
	EXPECT_EQ(__x86_apic_override.wakeup_secondary_cpu_64, acpi_wakeup_cpu);
	EXPECT_EQ(smp_ops.play_dead, acpi_mp_play_dead);
	EXPECT_EQ(smp_ops.stop_this_cpu, acpi_mp_stop_this_cpu);
	EXPECT_EQ(smp_ops.cpu_die, acpi_mp_cpu_die);
	EXPECT_FALSE(cpu_hotplug_offline_disabled);
	/* The entry keeps its mailbox for a later kernel. */
	EXPECT_EQ(entry_mailbox(m.fw), MAILBOX);

	/* The tables reach the reset vector as itself, and the park code
	 * from its kernel address. */
	ASSERT_NE(acpi_mp_pgd, 0u);
	EXPECT_EQ(walk(acpi_mp_pgd, RESET_VECTOR), RESET_VECTOR);
	u64 stub = (u64)(uintptr_t)asm_acpi_mp_play_dead;
	EXPECT_EQ(walk(acpi_mp_pgd, stub), __pa(stub));
	EXPECT_EQ(walk(acpi_mp_pgd, RESET_VECTOR + 0x200000), ~0ULL);

	/* Waking a processor: the data, then the command, which the firmware
	 * clears. */
	{
		MailboxFirmware firmware(m.fw);
		EXPECT_EQ(acpi_wakeup_cpu(1, 0x9a000), 0);
		firmware.thread.join();
		EXPECT_EQ(firmware.command, ACPI_MP_WAKE_COMMAND_WAKEUP);
		EXPECT_EQ(firmware.apic_id, 1u);
		EXPECT_EQ(firmware.vector, 0x9a000u);
	}
	/* Handing one back that nobody answers: about a second of polls
	 * (instant here), then the error; the command stands. */
	per_cpu(x86_cpu_to_apicid, 1) = 1;
	auto *box = (struct acpi_madt_multiproc_wakeup_mailbox *)m.fw.at(MAILBOX);
	log.clear();
	acpi_mp_cpu_die(1);
	EXPECT_TRUE(has(log, "Failed to hand over CPU 1 to BIOS\n")) << log.text();
	EXPECT_EQ(box->apic_id, 1u);
	EXPECT_EQ(box->command, ACPI_MP_WAKE_COMMAND_TEST);
}

/* A version-1 entry too short for its reset vector is taken as version 0:
 * offlining is off, and the table's mailbox reads 0 while this kernel
 * keeps starting processors through its copy. */
struct WakeCase {
	const char *name;
	u16 version;
	u8 length;
};

TEST(MpWake, WithoutResetVectorOffliningIsOff)
{
	const WakeCase cases[] = {{"version 0", 0, 16}, {"version 1 of 16 bytes", 1, 16}};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Machine m;

		cpu_hotplug_offline_disabled = false;
		smp_ops.play_dead = nullptr;
		/* The last machine's mailbox went with its memory. */
		acpi_mp_wake_mailbox = nullptr;
		m.with_madt(mp_wake(c.version, c.length, MAILBOX, RESET_VECTOR) + two_cpus());
		m.boot();
		EXPECT_TRUE(cpu_hotplug_offline_disabled);
		EXPECT_EQ(entry_mailbox(m.fw), 0u);
		EXPECT_EQ(acpi_mp_wake_mailbox_paddr, MAILBOX);
		EXPECT_EQ(smp_ops.play_dead, nullptr);

		MailboxFirmware firmware(m.fw);
		EXPECT_EQ(acpi_wakeup_cpu(1, 0x9b000), 0);
		firmware.thread.join();
		EXPECT_EQ(firmware.vector, 0x9b000u);
	}
}

TEST(MpWake, BadEntriesAndNoMailbox)
{
	std::vector<u8> e = mp_wake(1, 24, MAILBOX, RESET_VECTOR);
	auto *h = (union acpi_subtable_headers *)e.data();
	unsigned long base = (unsigned long)e.data();
	LogCapture log;

	EXPECT_EQ(acpi_parse_mp_wake(nullptr, base + 24), -EINVAL);
	/* Fewer than 16 bytes left in the table. */
	EXPECT_EQ(acpi_parse_mp_wake(h, base + 15), -EINVAL);
	e[1] = 15;
	EXPECT_EQ(acpi_parse_mp_wake(h, base + 24), -EINVAL);
	EXPECT_EQ(acpi_mp_wake_mailbox_paddr, 0u);

	/* After a kexec from a kernel that cleared the table's mailbox. */
	EXPECT_EQ(acpi_wakeup_cpu(1, 0x9a000), -EOPNOTSUPP);
	EXPECT_TRUE(has(log, "] No MADT mailbox: cannot bringup secondary CPUs. Booting with kexec?\n"))
		<< log.text();
	/* A mailbox that cannot be mapped fails the start instead of being
	 * written through a null mapping. */
	acpi_mp_wake_mailbox_paddr = 1ULL << 40;
	EXPECT_EQ(acpi_wakeup_cpu(1, 0x9a000), -ENOMEM);
	EXPECT_EQ(acpi_mp_wake_mailbox, nullptr);
	acpi_mp_wake_mailbox_paddr = 0;
}

} // namespace boot_test
