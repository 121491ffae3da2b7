// The "pci=" options: each comma-separated word goes first to the
// platform's own options, then to the core's; unknown words are named and
// skipped. Then the device specifiers the options use: ids, and paths of
// device.function steps from a bus address down through bridges.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <arch/io_apic.h>
#include <arch/pci_x86.h>
#include <host/log_capture.h>
#include <korvu/acpi.h>

#include "../pci.h"
#include "pci_sim.h"

namespace pci_params_test {

using namespace pci_sim;

/* Every setting an option may change, put back after each test. */
struct PciOptions : testing::Test {
	// The members from here on are initialised when the fixture object is built, before the test
	// body runs, so they hold the settings as they stood before any option was parsed. A setting
	// that a new option changes needs both a member here and a line in TearDown, or it leaks into
	// later tests.
	unsigned int probe = pci_probe;
	enum pci_bf_sort_state bf_sort = pci_bf_sort;
	int noirq = acpi_noirq;
	unsigned int irq_mask = pcibios_irq_mask;
	int last_bus = pcibios_last_bus;
	int routeirq = pci_routeirq;
	int ioapicquirk = noioapicquirk;
	int ioapicreroute = noioapicreroute;
	int msi = pci_msi_enable;
	bool ats = pcie_ats_disabled;
	int aer = pcie_aer_disable;
	bool early_dump = pci_early_dump;
	enum enable_type realloc = pci_realloc_enable;
	int domains = pci_domains_supported;
	bool ari = pcie_ari_disabled;
	unsigned long cb_io = pci_cardbus_io_size, cb_mem = pci_cardbus_mem_size;
	unsigned long hp_io = pci_hotplug_io_size, hp_mmio = pci_hotplug_mmio_size;
	unsigned long hp_pref = pci_hotplug_mmio_pref_size, hp_bus = pci_hotplug_bus_size;
	enum pcie_bus_config_types bus_config = pcie_bus_config;
	int flags = pci_flags;
	// For the three string parameters only the pointer is saved, not the text behind it. Restoring
	// them drops the reference to a parsed line without freeing anything.
	const char *alignment = resource_alignment_param;
	const char *acs_redir = disable_acs_redir_param;
	const char *acs = config_acs_param;

	// Only copies the saved members back and leaves them unchanged, so it may run any number of
	// times. EachOptionSetsItsSetting relies on this and calls it before every option, ahead of
	// the framework's own call.
	void TearDown() override
	{
		pci_probe = probe;
		pci_bf_sort = bf_sort;
		acpi_noirq = noirq;
		pcibios_irq_mask = irq_mask;
		pcibios_last_bus = last_bus;
		pci_routeirq = routeirq;
		noioapicquirk = ioapicquirk;
		noioapicreroute = ioapicreroute;
		pci_msi_enable = msi;
		pcie_ats_disabled = ats;
		pcie_aer_disable = aer;
		pci_early_dump = early_dump;
		pci_realloc_enable = realloc;
		pci_domains_supported = domains;
		pcie_ari_disabled = ari;
		pci_cardbus_io_size = cb_io;
		pci_cardbus_mem_size = cb_mem;
		pci_hotplug_io_size = hp_io;
		pci_hotplug_mmio_size = hp_mmio;
		pci_hotplug_mmio_pref_size = hp_pref;
		pci_hotplug_bus_size = hp_bus;
		pcie_bus_config = bus_config;
		pci_flags = flags;
		resource_alignment_param = alignment;
		disable_acs_redir_param = acs_redir;
		config_acs_param = acs;
	}

	/* Parses a copy, as the command line hands over its own buffer; the
	 * copy stays, since options may keep pointers into it. */
	static void parse(const char *line)
	{
		// Static, so the lines outlive the test that parsed them. The strings are held by pointer
		// because a short string may keep its characters inside the string object; if the vector
		// held the strings directly, growing it would move them and leave dangling any option
		// pointer into them.
		static std::vector<std::unique_ptr<std::string>> kept;

		kept.push_back(std::make_unique<std::string>(line));
		pci_setup(kept.back()->data());
	}
};

namespace {

struct OptionCase {
	const char *option;
	// Evaluated after the parse, and reads the global settings directly, so it captures nothing.
	std::function<bool()> took;
};

// All four access methods on, so that an option which clears or replaces method bits leaves a
// visible difference: nommconf must leave the other three, and off must leave none.
constexpr unsigned int default_probe = PCI_PROBE_BIOS | PCI_PROBE_CONF1 | PCI_PROBE_CONF2 | PCI_PROBE_MMCONF;

// Rows comparing pci_probe with == check the whole word, so they also catch a bit wrongly kept or
// dropped; rows using & check just that their own bit was added. Sizes take a suffix: 8K is 8 *
// 1024 = 8192, and 32M is 32 << 20. hpmemsize must set both hotplug memory sizes, hence its double
// condition.
const OptionCase option_cases[] = {
	/* The platform's options. */
	{"off", [] { return pci_probe == 0; }},
	{"conf1", [] { return pci_probe == (PCI_PROBE_CONF1 | PCI_NO_CHECKS); }},
	{"conf2", [] { return pci_probe == (PCI_PROBE_CONF2 | PCI_NO_CHECKS); }},
	{"nommconf", [] { return pci_probe == (default_probe & ~PCI_PROBE_MMCONF); }},
	{"assign-busses", [] { return pci_probe == (default_probe | PCI_ASSIGN_ALL_BUSSES); }},
	{"bfsort", [] { return pci_bf_sort == pci_force_bf; }},
	{"nobfsort", [] { return pci_bf_sort == pci_force_nobf; }},
	{"noacpi", [] { return acpi_noirq == 1; }},
	{"noearly", [] { return (pci_probe & PCI_PROBE_NOEARLY) != 0; }},
	{"usepirqmask", [] { return (pci_probe & PCI_USE_PIRQ_MASK) != 0; }},
	{"irqmask=0x0e98", [] { return pcibios_irq_mask == 0x0e98; }},
	{"lastbus=0x3f", [] { return pcibios_last_bus == 0x3f; }},
	{"rom", [] { return (pci_probe & PCI_ASSIGN_ROMS) != 0; }},
	{"norom", [] { return (pci_probe & PCI_NOASSIGN_ROMS) != 0; }},
	{"nobar", [] { return (pci_probe & PCI_NOASSIGN_BARS) != 0; }},
	{"use_crs", [] { return (pci_probe & PCI_USE__CRS) != 0; }},
	{"nocrs", [] { return (pci_probe & PCI_ROOT_NO_CRS) != 0; }},
	{"big_root_window", [] { return (pci_probe & PCI_BIG_ROOT_WINDOW) != 0; }},
	{"skip_isa_align", [] { return (pci_probe & PCI_CAN_SKIP_ISA_ALIGN_PROBE) != 0; }},
	{"check_enable_amd_mmconf", [] { return (pci_probe & PCI_CHECK_ENABLE_AMD_MMCONF) != 0; }},
	{"routeirq", [] { return pci_routeirq == 1; }},
	{"noioapicquirk", [] { return noioapicquirk == 1; }},
	{"noioapicreroute", [] { return noioapicreroute == 1; }},
	/* The core's. */
	{"nomsi", [] { return pci_msi_enable == 0; }},
	{"noats", [] { return pcie_ats_disabled; }},
	{"noaer", [] { return pcie_aer_disable == 1; }},
	{"earlydump", [] { return pci_early_dump; }},
	{"realloc", [] { return pci_realloc_enable == user_enabled; }},
	{"realloc=on", [] { return pci_realloc_enable == user_enabled; }},
	{"realloc=off", [] { return pci_realloc_enable == user_disabled; }},
	{"nodomains", [] { return pci_domains_supported == 0; }},
	{"noari", [] { return pcie_ari_disabled; }},
	{"cbiosize=512", [] { return pci_cardbus_io_size == 512; }},
	{"cbmemsize=32M", [] { return pci_cardbus_mem_size == (32ul << 20); }},
	{"hpiosize=8K", [] { return pci_hotplug_io_size == 8192; }},
	{"hpmmiosize=16M", [] { return pci_hotplug_mmio_size == (16ul << 20); }},
	{"hpmmioprefsize=1G", [] { return pci_hotplug_mmio_pref_size == (1ul << 30); }},
	{"hpmemsize=4M",
	 [] { return pci_hotplug_mmio_size == (4ul << 20) && pci_hotplug_mmio_pref_size == (4ul << 20); }},
	{"hpbussize=4", [] { return pci_hotplug_bus_size == 4; }},
	{"hpbussize=0x100", [] { return pci_hotplug_bus_size == 1; }}, /* too many: back to one */
	{"pcie_bus_tune_off", [] { return pcie_bus_config == PCIE_BUS_TUNE_OFF; }},
	{"pcie_bus_safe", [] { return pcie_bus_config == PCIE_BUS_SAFE; }},
	{"pcie_bus_perf", [] { return pcie_bus_config == PCIE_BUS_PERFORMANCE; }},
	{"pcie_bus_peer2peer", [] { return pcie_bus_config == PCIE_BUS_PEER2PEER; }},
	{"pcie_scan_all", [] { return pci_has_flag(PCI_SCAN_ALL_PCIE_DEVS); }},
	{"resource_alignment=12@00:02.0",
	 [] { return resource_alignment_param && !strcmp(resource_alignment_param, "12@00:02.0"); }},
	{"disable_acs_redir=pci:8086:1234",
	 [] { return disable_acs_redir_param && !strcmp(disable_acs_redir_param, "pci:8086:1234"); }},
	{"config_acs=101x@00:1c.0", [] { return config_acs_param && !strcmp(config_acs_param, "101x@00:1c.0"); }},
};

} // namespace

TEST_F(PciOptions, EachOptionSetsItsSetting)
{
	for (const OptionCase &c : option_cases) {
		SCOPED_TRACE(c.option);
		// Without this, realloc=on would pass on the value that realloc left behind in the row
		// before it.
		TearDown(); /* from the defaults each time */
		// Has to follow TearDown, which puts back the saved pci_probe, and that need not be the
		// default the table is written against.
		pci_probe = default_probe;
		LogCapture log;

		parse(c.option);
		EXPECT_TRUE(c.took());
		// A setting may already have the expected value, so the log is checked too: a recognised
		// word must not be reported as unknown.
		EXPECT_EQ(log.text().find("Unknown option"), std::string::npos) << log.text();
	}
}

TEST_F(PciOptions, ListsAreTakenInOrderAndUnknownWordsNamed)
{
	pci_probe = default_probe;
	LogCapture log;

	/* conf1 replaces the method bits, so what follows it adds to them. */
	parse("conf1,nommconf,assign-busses,bogus,hpbussize=4,,noari");
	// conf1 leaves PCI_PROBE_CONF1 | PCI_NO_CHECKS, nommconf then clears a bit that is already
	// gone, and assign-busses adds its own.
	EXPECT_EQ(pci_probe, PCI_PROBE_CONF1 | PCI_NO_CHECKS | PCI_ASSIGN_ALL_BUSSES);
	// hpbussize=4 stands after bogus, so this shows that an unknown word does not end the list.
	EXPECT_EQ(pci_hotplug_bus_size, 4u);
	// noari follows the empty word between two commas, which must not end the list either.
	EXPECT_TRUE(pcie_ari_disabled);
	EXPECT_NE(log.text().find("PCI: Unknown option `bogus'"), std::string::npos) << log.text();

	pci_probe = default_probe;
	parse("nommconf,conf1");
	// In the reverse order nommconf's change is overwritten, and the result is the same as for
	// conf1 alone.
	EXPECT_EQ(pci_probe, PCI_PROBE_CONF1 | PCI_NO_CHECKS);
}

/* ---- device specifiers ---- */

namespace {

/* 0000:00:1c.0 is a bridge to bus 1, where 01:00.0 is a bridge to bus 2
 * and 02:03.1 an endpoint; the endpoint's ids are 8086:10d3, subsystem
 * 1af4:1100. */
struct Chain {
	// Domain 0 for all three buses, which is why 0000:02:03.1 matches and 0001:02:03.1 does not.
	// There is no simulated tree behind it and the buses get no ops, so matching has to work from
	// the structure fields alone.
	SimSysdata sd = {{0, -1, nullptr, nullptr, nullptr}, nullptr};
	struct pci_bus b0 = {}, b1 = {}, b2 = {};
	struct pci_dev rp = {}, sw = {}, ep = {};

	// The buses and devices point at one another inside the same object, so a Chain must not be
	// copied: the copy's pointers would still lead into the original.
	Chain()
	{
		for (struct pci_bus *b : {&b0, &b1, &b2})
			b->sysdata = &sd;
		b1.number = 1;
		b2.number = 2;
		b1.parent = &b0;
		b2.parent = &b1;
		// self is the bridge that leads to a bus. From the endpoint the way up is ep.bus = b2,
		// b2.self = sw, sw.bus = b1, b1.self = rp, rp.bus = b0, where self stays null and the
		// climb ends.
		b1.self = &rp;
		b2.self = &sw;
		rp.bus = &b0;
		rp.devfn = PCI_DEVFN(0x1c, 0);
		sw.bus = &b1;
		sw.devfn = PCI_DEVFN(0, 0);
		ep.bus = &b2;
		ep.devfn = PCI_DEVFN(3, 1);
		ep.vendor = 0x8086;
		ep.device = 0x10d3;
		ep.subsystem_vendor = 0x1af4;
		ep.subsystem_device = 0x1100;
	}
};

struct MatchCase {
	const char *text;
	// 1 for a match, 0 for a well-formed specifier that names another device, and a negative error
	// for text that cannot be parsed.
	int result;
	// Counted from the start of text, and not checked in the rows with an error, so their 0 is
	// only a filler.
	size_t consumed; /* how far the parser got */
};

// In 00:1c.0/0.0/3.1 only the first step names a bus: 1c.0 is the bridge on bus 0, 0.0 the one on
// bus 1, and 3.1 the endpoint on bus 2. A mismatch still consumes the full specifier, and parsing
// stops before a semicolon, as in pci:8086:0:0:1100;rest with 17 characters, so a caller can go on
// to the next one.
const MatchCase match_cases[] = {
	{"pci:8086:10d3", 1, 13},
	{"pci:8086:10d3:1af4:1100", 1, 23},
	{"pci:8086:10d3:1af4:1101", 0, 23},
	{"pci:0:10d3", 1, 10}, /* zero matches any vendor */
	{"pci:8086:0:0:1100;rest", 1, 17},
	{"pci:1234:10d3", 0, 13},
	{"pci:8086", -EINVAL, 0},
	{"02:03.1", 1, 7},
	{"0000:02:03.1", 1, 12},
	{"0001:02:03.1", 0, 12},
	{"02:03.0", 0, 7},
	{"00:1c.0/0.0/3.1", 1, 15},
	{"00:1c.0/0.0/3.1;00:02.0", 1, 15},
	{"0000:00:1c.0/00.0/03.1", 1, 22},
	{"00:1c.0/0.0/3.2", 0, 15},
	{"00:1d.0/0.0/3.1", 0, 15}, /* the path starts at another port */
	{"00:1c.0/1.0/3.1", 0, 15},
	{"00:1c.0/0.0/3", -EINVAL, 0},
	{"zz", -EINVAL, 0},
};

} // namespace

TEST(PciDevStrMatch, IdsAndPaths)
{
	Chain c;

	for (const MatchCase &m : match_cases) {
		SCOPED_TRACE(m.text);
		const char *end = m.text;

		EXPECT_EQ(pci_dev_str_match(&c.ep, m.text, &end), m.result);
		// After an error the position of end is left unspecified here.
		if (m.result >= 0) {
			EXPECT_EQ((size_t)(end - m.text), m.consumed);
		}
	}
}

} // namespace pci_params_test
