// The early PCI quirks over simulated buses reached through the type-1
// configuration ports: the scan and its bridges, the apply-once entries,
// the memory Intel graphics keeps, and the chipset corrections. Each case
// runs in a process of its own: the table's applied marks and the flags
// the quirks set are start-up state that is never reset.
#include <gtest/gtest.h>

#include <string>

#include <host/log_capture.h>
#include <host/platform.h>

#include <arch/acpi.h>
#include <arch/e820.h>
#include <arch/irq_remapping.h>
#include <arch/pci_x86.h>
#include <arch/setup.h>
#include <korvu/hpet.h>
#include <korvu/ioport.h>

#include "../../../../drivers/pci/tests/pci_sim.h"

namespace early_quirks_test {
namespace {

using pci_sim::Function;
using pci_sim::Tree;

constexpr unsigned int DEVFN(unsigned int slot, unsigned int fn) { return slot << 3 | fn; }

size_t count(const std::string &text, const std::string &what)
{
	size_t n = 0;

	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

class EarlyQuirks : public testing::Test {
protected:
	void SetUp() override
	{
		pci_probe = PCI_PROBE_CONF1;
		host_set_port_handler(&tree);
		intel_graphics_stolen_res.start = 0;
		intel_graphics_stolen_res.end = (resource_size_t)-1;
	}
	void TearDown() override { host_set_port_handler(nullptr); }

	/* A function on bus 0 with writable registers. */
	Function *dev(unsigned int devfn, u16 vendor, u16 device, u32 class_code, u8 rev = 0, u8 header = 0)
	{
		Function *f = tree.at(devfn);

		f->ids(vendor, device, class_code, header);
		f->put(PCI_REVISION_ID, 1, rev);
		for (int reg = 0x40; reg < 0x100; reg += 4)
			f->mask(reg, 4, 0xffffffff);
		return f;
	}
	bool stolen(resource_size_t *start, resource_size_t *size)
	{
		*start = intel_graphics_stolen_res.start;
		*size = resource_size(&intel_graphics_stolen_res);
		return *size != 0;
	}
	Tree tree;
};

/* Two nVidia bridges on bus 0 and no HPET table: the apply-once entry
 * runs for the first only. */
TEST_F(EarlyQuirks, ApplyOnceRunsForTheFirstDevice)
{
	LogCapture log;

	acpi_use_timer_override = 0;
	acpi_skip_timer_override = 0;
	dev(DEVFN(1, 0), 0x10de, 0x0369, 0x060400, 0, 1);
	dev(DEVFN(2, 0), 0x10de, 0x0369, 0x060400, 0, 1);
	early_quirks();
	EXPECT_EQ(acpi_skip_timer_override, 1);
	EXPECT_EQ(count(log.text(), "Nvidia board detected. Ignoring ACPI timer override."), 1u) << log.text();
}

/* The scan goes below a bridge whose secondary bus is above its own, and
 * never below one whose secondary bus is not; functions past 0 are read
 * only on a multi-function device. */
TEST_F(EarlyQuirks, ScanFollowsBridgesUpwardOnly)
{
	Function *br = tree.at(DEVFN(3, 0));

	br->make_bridge();
	br->put(PCI_PRIMARY_BUS, 1, 0);
	br->put(PCI_SECONDARY_BUS, 1, 1);
	br->put(PCI_SUBORDINATE_BUS, 1, 1);
	Function *hb = dev(DEVFN(0, 0), 0x8086, 0x2580, 0x060000);
	hb->put(0x52, 2, 0x30); /* 8 MiB */
	Function *gfx = br->child(DEVFN(0, 0));
	gfx->ids(0x8086, 0x2582, 0x030000);
	gfx->put(0x5c, 4, 0x7f812345);

	/* A function 1 of a single-function device is never looked at. */
	dev(DEVFN(4, 0), 0x1022, 0x1100, 0x060000);
	Function *hidden = dev(DEVFN(4, 1), 0x8086, 0x0f00, 0x060000);
	(void)hidden;
	boot_hpet_disable = false;

	LogCapture log;
	early_quirks();
	resource_size_t start, size;
	ASSERT_TRUE(stolen(&start, &size));
	EXPECT_EQ(start, 0x7f800000u);
	EXPECT_EQ(size, 8u << 20);
	EXPECT_TRUE(e820__mapped_all(0x7f800000, 0x80000000, E820_TYPE_RESERVED));
	EXPECT_NE(log.text().find("Reserving Intel graphics memory at [mem 0x7f800000-0x7fffffff]"), std::string::npos)
		<< log.text();
	EXPECT_FALSE(boot_hpet_disable);
}

TEST_F(EarlyQuirks, BridgeBackToALowerBusIsNotScanned)
{
	Function *br = tree.at(DEVFN(3, 0));

	br->make_bridge();
	br->put(PCI_SECONDARY_BUS, 1, 0);
	dev(DEVFN(24, 0), 0x1022, 0x1100, 0x060000)->put(0x68, 4, 1u << 18);
	LogCapture log;
	/* Bus 0 itself again: a scan below would never end, and would run the
	 * bus's quirks again. */
	early_pci_scan_bus(0);
	EXPECT_EQ(count(log.text(), "Detected use of extended apic ids"), 1u) << log.text();
}

struct StolenCase {
	const char *name;
	u16 device;
	u16 control; /* the graphics device's word 0x50 */
	u64 size;
};

TEST_F(EarlyQuirks, StolenSizeEncodings)
{
	const StolenCase cases[] = {
		{"chv 32 MiB steps", 0x22b0, 0x10 << 3, 16ull * 32 << 20},
		{"chv g 0x11", 0x22b0, 0x11 << 3, 8ull << 20},
		{"chv g 0x17", 0x22b1, 0x17 << 3, 36ull << 20},
		{"gen9 below 0xf000", 0x1912, 0x0200, 64ull << 20},
		{"gen9 0xf000", 0x1912, 0xf000, 4ull << 20},
		{"gen9 0xf100", 0x5912, 0xf100, 8ull << 20},
		{"gen6", 0x0102, 0x05 << 3, 160ull << 20},
		{"gen8", 0x1616, 0x02 << 8, 64ull << 20},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Tree t;
		host_set_port_handler(&t);
		Function *gfx = t.at(DEVFN(2, 0));
		gfx->ids(0x8086, c.device, 0x030000);
		gfx->put(0x50, 2, c.control);
		gfx->put(0x5c, 4, 0x40000000);
		intel_graphics_stolen_res.start = 0;
		intel_graphics_stolen_res.end = (resource_size_t)-1;
		early_pci_scan_bus(0);

		resource_size_t start, size;
		ASSERT_TRUE(stolen(&start, &size));
		EXPECT_EQ(start, 0x40000000u);
		EXPECT_EQ(size, c.size);
	}
	host_set_port_handler(&tree);
}

/* Only the first display device that yields a range reserves; an ID not
 * in the table reserves nothing and says nothing. */
TEST_F(EarlyQuirks, FirstDisplayDeviceWithARangeReserves)
{
	LogCapture log;

	Function *unknown = tree.at(DEVFN(1, 0));
	unknown->ids(0x8086, 0x1234, 0x030000);
	Function *a = tree.at(DEVFN(2, 0));
	a->ids(0x8086, 0x0102, 0x030000);
	a->put(0x50, 2, 0x01 << 3);
	a->put(0x5c, 4, 0x30000000);
	Function *b = tree.at(DEVFN(5, 0));
	b->ids(0x8086, 0x0112, 0x030000);
	b->put(0x50, 2, 0x02 << 3);
	b->put(0x5c, 4, 0x50000000);
	early_pci_scan_bus(0);

	resource_size_t start, size;
	ASSERT_TRUE(stolen(&start, &size));
	EXPECT_EQ(start, 0x30000000u);
	EXPECT_EQ(size, 32u << 20);
	EXPECT_EQ(count(log.text(), "Reserving Intel graphics memory"), 1u) << log.text();
}

TEST_F(EarlyQuirks, UnknownGmchEncodingReservesNothing)
{
	LogCapture log;

	dev(DEVFN(0, 0), 0x8086, 0x2580, 0x060000)->put(0x52, 2, 0xe0);
	Function *gfx = tree.at(DEVFN(2, 0));
	gfx->ids(0x8086, 0x2582, 0x030000);
	gfx->put(0x5c, 4, 0x7f800000);
	early_pci_scan_bus(0);

	resource_size_t start, size;
	EXPECT_FALSE(stolen(&start, &size));
	EXPECT_NE(log.text().find("Unknown GMCH_CTRL value: e0!"), std::string::npos) << log.text();
}

/* The older host bridges: the top of memory less the TSEG and the size. */
TEST_F(EarlyQuirks, OlderBasesFromTheHostBridge)
{
	Function *hb = dev(DEVFN(0, 0), 0x8086, 0x2560, 0x060000);

	hb->put(0x52, 2, 0x30); /* 1 MiB */
	hb->put(0x63, 1, 8);	/* 256 MiB */
	hb->put(0x9e, 1, 0x07); /* TSEG 1 MiB */
	tree.at(DEVFN(2, 0))->ids(0x8086, 0x2562, 0x030000);
	early_pci_scan_bus(0);

	resource_size_t start, size;
	ASSERT_TRUE(stolen(&start, &size));
	EXPECT_EQ(size, 1u << 20);
	EXPECT_EQ(start, (256u << 20) - (1u << 20) - (1u << 20));
}

TEST_F(EarlyQuirks, AtiSouthBridges)
{
	LogCapture log;

	acpi_use_timer_override = 0;
	acpi_skip_timer_override = 0;
	acpi_fix_pin2_polarity = 0;
	/* SB4x0 of revision 0x80: the override is ignored. */
	dev(DEVFN(20, 0), 0x1002, 0x4372, 0x0c0500, 0x80)->put(0xac, 1, 0x20);
	early_pci_scan_bus(0);
	EXPECT_EQ(acpi_skip_timer_override, 1);
	EXPECT_NE(log.text().find("SB4X0 revision 0x80\n"), std::string::npos) << log.text();
	/* The revision read cleared bit 5 of 0xac and set bit 8 of 0x70. */
	EXPECT_EQ(tree.at(DEVFN(20, 0))->get(0xac, 1) & 0x20, 0u);
	EXPECT_NE(tree.at(DEVFN(20, 0))->get(0x70, 4) & 0x100, 0u);

	/* SB600 of revision 0x40 and later: pin 2's polarity is fixed. */
	Tree later;
	host_set_port_handler(&later);
	Function *f = later.at(DEVFN(20, 0));
	f->ids(0x1002, 0x4385, 0x0c0500);
	f->put(PCI_REVISION_ID, 1, 0x42);
	early_pci_scan_bus(0);
	EXPECT_EQ(acpi_fix_pin2_polarity, 1);
	host_set_port_handler(&tree);
}

TEST_F(EarlyQuirks, Sb600BeforeRevision39IgnoresTheOverride)
{
	LogCapture log;

	acpi_use_timer_override = 0;
	acpi_skip_timer_override = 0;
	dev(DEVFN(20, 0), 0x1002, 0x4385, 0x0c0500, 0x38);
	early_pci_scan_bus(0);
	EXPECT_EQ(acpi_skip_timer_override, 1);
	EXPECT_NE(log.text().find("SB600 revision 0x38\n"), std::string::npos) << log.text();
	EXPECT_EQ(acpi_fix_pin2_polarity, 0);
}

TEST_F(EarlyQuirks, ChipsetCorrections)
{
	LogCapture log;

	/* Extended APIC IDs without their broadcast: the broadcast goes on. */
	dev(DEVFN(24, 0), 0x1022, 0x1100, 0x060000)->put(0x68, 4, 1u << 18);
	/* An Intel remapping bridge of a revision known broken, one not. */
	dev(DEVFN(1, 0), 0x8086, 0x3405, 0x060000, 0x22);
	irq_remap_broken = 0;
	boot_hpet_disable = false;
	dev(DEVFN(2, 0), 0x8086, 0x0f00, 0x060000);
	early_pci_scan_bus(0);
	EXPECT_EQ(tree.at(DEVFN(24, 0))->get(0x68, 4), (1u << 18) | (1u << 17));
	EXPECT_NE(log.text().find("Enabling hypertransport extended apic interrupt broadcast"), std::string::npos);
	EXPECT_EQ(irq_remap_broken, 1);
	EXPECT_TRUE(boot_hpet_disable);
	EXPECT_NE(log.text().find("x86/hpet: Will disable the HPET for this platform because it's not reliable"),
		  std::string::npos);

	Tree fixed;
	host_set_port_handler(&fixed);
	Function *f = fixed.at(DEVFN(1, 0));
	f->ids(0x8086, 0x3403, 0x060000);
	f->put(PCI_REVISION_ID, 1, 0x14);
	irq_remap_broken = 0;
	early_pci_scan_bus(0);
	EXPECT_EQ(irq_remap_broken, 0);
	host_set_port_handler(&tree);
}

/* The AirPort card is touched only on Apple machines; one that stays in
 * a low-power state is given up. */
TEST_F(EarlyQuirks, AirportOnlyOnAppleMachines)
{
	LogCapture log;
	Function *card = dev(DEVFN(0, 0), 0x14e4, 0x4331, 0x028000);

	card->put(0x44, 2, 3);
	card->mask(0x44, 2, 0); /* stuck in D3 */
	x86_apple_machine = false;
	early_pci_scan_bus(0);
	EXPECT_TRUE(card->writes.empty());
	x86_apple_machine = true;
	early_pci_scan_bus(0);
	EXPECT_NE(log.text().find("pci 0000:00:00.0: Cannot power up Apple AirPort card"), std::string::npos)
		<< log.text();
	x86_apple_machine = false;
}

TEST_F(EarlyQuirks, NothingWithoutEarlyAccess)
{
	dev(DEVFN(2, 0), 0x8086, 0x0f00, 0x060000);
	boot_hpet_disable = false;
	pci_probe = PCI_PROBE_CONF1 | PCI_PROBE_NOEARLY;
	early_quirks();
	EXPECT_FALSE(boot_hpet_disable);
}

} // namespace
} // namespace early_quirks_test
