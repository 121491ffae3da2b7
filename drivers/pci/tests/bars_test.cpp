// BAR sizing from the answers functions give to the all-ones probe: 32- and
// 64-bit memory, prefetchable, I/O, absent and broken BARs and the
// expansion ROM; decoding is off while a BAR answers with its size; a BAR
// the CPU cannot reach through the host bridge's offset window waits for
// a new address. Then the three bridge windows as the registers give them.
#include <gtest/gtest.h>

#include <string>

#include <host/log_capture.h>
#include <korvu/ioport.h>

#include "../pci.h"
#include "pci_sim.h"

namespace pci_bars_test {

using namespace pci_sim;

/* A root bus of one function, through a host bridge whose windows a test
 * may set. */
struct PciBars : testing::Test {
	Tree tree;
	SimSysdata sd = {{0, -1, nullptr, nullptr, nullptr}, &tree};
	struct pci_host_bridge *host = nullptr;
	struct pci_bus bus = {};
	struct pci_dev dev = {};
	Function *f = nullptr;

	void SetUp() override
	{
		host = pci_alloc_host_bridge(0);
		ASSERT_NE(host, nullptr);
		bus.ops = &sim_ops;
		bus.sysdata = &sd;
		bus.bridge = &host->dev;
		f = tree.at(PCI_DEVFN(2, 0));
		f->ids(0x1234, 0x5678, 0x020000);
		dev.bus = &bus;
		dev.devfn = PCI_DEVFN(2, 0);
		dev.dev.init_name = "0000:00:02.0";
		dev.hdr_type = PCI_HEADER_TYPE_NORMAL;
	}
	void TearDown() override { pci_free_host_bridge(host); }

	struct resource win = {};

	void window(unsigned long type, u64 start, u64 end, u64 offset)
	{
		struct resource *r = &win;

		r->start = start;
		r->end = end;
		r->flags = type;
		r->name = "window";
		pci_add_resource_offset(&host->windows, r, offset);
	}
};

namespace {

struct BarCase {
	const char *what;
	u32 low, low_answer; /* the BAR's value and its answer to the probe */
	u32 high, high_answer; /* the upper half of a 64-bit BAR */
	int consumed; /* 1 when the BAR took the next register too */
	unsigned long flags; /* 0: no resource */
	u64 start, end;
};

/* The flags the cases state; the rest are the register's own low bits. */
constexpr unsigned long examined = IORES_F_TYPE_BITS | IORES_F_PREFETCH | IORES_F_MEM_64 | IORES_F_SIZEALIGN | IORES_F_UNSET;
constexpr unsigned long M = IORES_F_MEM | IORES_F_SIZEALIGN;
constexpr unsigned long P = M | IORES_F_PREFETCH;

const BarCase bar_cases[] = {
	{"32-bit 4K", 0xfebf0000, 0xfffff000, 0, 0, 0, M, 0xfebf0000, 0xfebf0fff},
	{"32-bit 1M prefetchable", 0xe0000008, 0xfff00008, 0, 0, 0, P, 0xe0000000, 0xe00fffff},
	{"below-1M type treated as 32-bit", 0x000d0002, 0xffff0002, 0, 0, 0, M, 0x000d0000, 0x000dffff},
	{"64-bit 32M above 4G", 0x0000000c, 0xfe00000c, 0x1, 0xffffffff, 1, P | IORES_F_MEM_64, 0x100000000ull,
	 0x101ffffffull},
	{"64-bit 16G (size in the upper half)", 0x0000000c, 0x0000000c, 0x4, 0xfffffffc, 1, P | IORES_F_MEM_64,
	 0x400000000ull, 0x7ffffffffull},
	{"64-bit non-prefetchable 16K below 4G", 0xfe800004, 0xffffc004, 0, 0xffffffff, 1, M | IORES_F_MEM_64,
	 0xfe800000, 0xfe803fff},
	{"I/O 256", 0x0000c001, 0xffffff01, 0, 0, 0, IORES_F_IO | IORES_F_SIZEALIGN, 0xc000, 0xc0ff},
	{"I/O 32, upper bits not implemented", 0x0000d021, 0x0000ffe1, 0, 0, 0, IORES_F_IO | IORES_F_SIZEALIGN, 0xd020,
	 0xd03f},
	{"unimplemented", 0, 0, 0, 0, 0, 0, 0, 0},
	{"absent function (all ones)", 0xffffffff, 0xffffffff, 0, 0, 0, 0, 0, 0},
};

} // namespace

TEST_F(PciBars, SizedFromTheProbeAnswer)
{
	for (const BarCase &c : bar_cases) {
		SCOPED_TRACE(c.what);
		struct resource *res = &dev.resource[0];

		*res = {};
		f->answers.clear();
		f->recorded(PCI_BASE_ADDRESS_0, c.low, c.low_answer);
		if (c.consumed)
			f->recorded(PCI_BASE_ADDRESS_1, c.high, c.high_answer);

		EXPECT_EQ(__pci_read_base(&dev, pci_bar_unknown, res, PCI_BASE_ADDRESS_0), c.consumed);
		EXPECT_EQ(res->flags & examined, c.flags) << std::hex << res->flags;
		if (c.flags) {
			EXPECT_EQ(res->start, c.start);
			EXPECT_EQ(res->end, c.end);
		}
		/* The registers hold their values again. */
		EXPECT_EQ(f->get(PCI_BASE_ADDRESS_0, 4), c.low);
		if (c.consumed) {
			EXPECT_EQ(f->get(PCI_BASE_ADDRESS_1, 4), c.high);
		}
	}
}

TEST_F(PciBars, DecodingIsOffWhileSizing)
{
	f->recorded(PCI_BASE_ADDRESS_0, 0xfebf0000, 0xfffff000);
	f->put(PCI_COMMAND, 2, PCI_COMMAND_MEMORY | PCI_COMMAND_IO | PCI_COMMAND_MASTER);
	f->writes.clear();

	__pci_read_base(&dev, pci_bar_unknown, &dev.resource[0], PCI_BASE_ADDRESS_0);
	const std::vector<Function::Write> expect = {
		{PCI_COMMAND, 2, PCI_COMMAND_MASTER},
		{PCI_BASE_ADDRESS_0, 4, 0xffffffff},
		{PCI_BASE_ADDRESS_0, 4, 0xfebf0000},
		{PCI_COMMAND, 2, PCI_COMMAND_MEMORY | PCI_COMMAND_IO | PCI_COMMAND_MASTER},
	};
	EXPECT_EQ(f->writes, expect);

	/* A function that must keep decoding is sized as it is. */
	dev.mmio_always_on = 1;
	f->writes.clear();
	__pci_read_base(&dev, pci_bar_unknown, &dev.resource[0], PCI_BASE_ADDRESS_0);
	EXPECT_EQ(f->writes.size(), 2u);
}

TEST_F(PciBars, ValueThatCannotBeSizedIsAFirmwareBug)
{
	/* All its settable bits already set, yet the base and size do not
	 * cover the mask: nothing can be told. */
	f->recorded(PCI_BASE_ADDRESS_0, 0x00ff0000, 0x00ff0000);
	LogCapture log;

	__pci_read_base(&dev, pci_bar_unknown, &dev.resource[0], PCI_BASE_ADDRESS_0);
	EXPECT_EQ(dev.resource[0].flags, 0u);
	EXPECT_NE(log.text().find("0000:00:02.0: [Firmware Bug]: BAR 0: invalid; can't size"), std::string::npos)
		<< log.text();
}

TEST_F(PciBars, ReadBasesWalksSixRegistersAndTheRom)
{
	f->recorded(PCI_BASE_ADDRESS_0, 0xfe000000, 0xfff00000);
	f->recorded(PCI_BASE_ADDRESS_1, 0x0000000c, 0xffe0000c);
	f->recorded(PCI_BASE_ADDRESS_2, 0x00000002, 0xffffffff);
	f->recorded(PCI_BASE_ADDRESS_3, 0x0000c001, 0xffffffe1);
	f->recorded(PCI_BASE_ADDRESS_4, 0, 0);
	f->recorded(PCI_BASE_ADDRESS_5, 0xfe100000, 0xffffc000);
	/* The ROM is probed with its address bits only (the enable bit kept). */
	f->recorded(PCI_ROM_ADDRESS, 0xfeb80001, 0xfffc0001, PCI_ROM_ADDRESS_MASK);

	LogCapture log;
	pci_read_bases(&dev, 6, PCI_ROM_ADDRESS);

	EXPECT_EQ(dev.resource[0].start, 0xfe000000u);
	EXPECT_EQ(dev.resource[0].end, 0xfe0fffffu);
	/* BAR 1 took registers 1 and 2: resource 2 stays empty. */
	EXPECT_EQ(dev.resource[1].start, 0x200000000ull);
	EXPECT_EQ(dev.resource[1].end, 0x2001fffffull);
	EXPECT_TRUE(dev.resource[1].flags & IORES_F_MEM_64);
	EXPECT_EQ(dev.resource[2].flags, 0u);
	EXPECT_EQ(dev.resource[3].start, 0xc000u);
	EXPECT_EQ(dev.resource[3].end, 0xc01fu);
	EXPECT_EQ(dev.resource[4].flags, 0u);
	EXPECT_EQ(dev.resource[5].end, 0xfe103fffu);

	struct resource *rom = &dev.resource[PCI_ROM_RESOURCE];
	EXPECT_EQ(rom->start, 0xfeb80000u);
	EXPECT_EQ(rom->end, 0xfebbffffu);
	EXPECT_TRUE(rom->flags & IORES_F_ROM_ENABLE);
	EXPECT_TRUE(rom->flags & IORES_F_READONLY);
	EXPECT_EQ(dev.rom_base_reg, PCI_ROM_ADDRESS);

	const std::string &t = log.text();
	for (const char *line : {
		     "0000:00:02.0: BAR 0 [mem 0xfe000000-0xfe0fffff]",
		     "0000:00:02.0: BAR 1 [mem 0x200000000-0x2001fffff 64bit pref]",
		     "0000:00:02.0: BAR 3 [io  0xc000-0xc01f]",
		     "0000:00:02.0: BAR 5 [mem 0xfe100000-0xfe103fff]",
		     "0000:00:02.0: ROM [mem 0xfeb80000-0xfebbffff pref]",
	     })
		EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
}

/* Every change of decoding is a change of the memory map: a function's
 * registers are all sized inside one pair of changes, not one per BAR. */
TEST_F(PciBars, ReadBasesTurnsDecodingOffOnceForAllRegisters)
{
	const u16 on = PCI_COMMAND_MEMORY | PCI_COMMAND_IO | PCI_COMMAND_MASTER;
	const struct {
		u16 command;
		bool always_on;
		size_t changes;
	} cases[] = {
		{on, false, 2},
		{PCI_COMMAND_MASTER, false, 0}, /* already off: nothing to turn back on */
		{on, true, 0},			 /* must keep decoding */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "command " << c.command << " always on " << c.always_on);
		f->recorded(PCI_BASE_ADDRESS_0, 0xfe000000, 0xfff00000);
		f->recorded(PCI_BASE_ADDRESS_1, 0x0000c001, 0xffffffe1);
		f->recorded(PCI_BASE_ADDRESS_2, 0xfe100000, 0xffffc000);
		f->recorded(PCI_ROM_ADDRESS, 0xfeb80001, 0xfffc0001, PCI_ROM_ADDRESS_MASK);
		f->put(PCI_COMMAND, 2, c.command);
		for (auto &r : dev.resource)
			r = {};
		dev.mmio_always_on = c.always_on;
		f->writes.clear();
		LogCapture log;

		pci_read_bases(&dev, 6, PCI_ROM_ADDRESS);

		std::vector<size_t> at;
		for (size_t i = 0; i < f->writes.size(); i++)
			if (f->writes[i].reg == PCI_COMMAND)
				at.push_back(i);
		ASSERT_EQ(at.size(), c.changes);
		if (c.changes) {
			/* Off before the first register answers with its size, on
			 * again after the last one holds its value. */
			EXPECT_EQ(at[0], 0u);
			EXPECT_EQ(f->writes[0], (Function::Write{PCI_COMMAND, 2, PCI_COMMAND_MASTER}));
			EXPECT_EQ(at[1], f->writes.size() - 1);
			EXPECT_EQ(f->writes.back(), (Function::Write{PCI_COMMAND, 2, on}));
		}
		EXPECT_EQ(f->get(PCI_COMMAND, 2), c.command);
		EXPECT_EQ(dev.resource[0].end, 0xfe0fffffu);
		EXPECT_EQ(dev.resource[1].end, 0xc01fu);
		EXPECT_EQ(dev.resource[2].end, 0xfe103fffu);
	}
}

TEST_F(PciBars, OffsetWindowsConvertAndUnreachableBarsWait)
{
	/* CPU [mem 0x80000000-0x8fffffff] is bus 0x10000000-0x1fffffff. */
	window(IORES_F_MEM, 0x80000000ull, 0x8fffffffull, 0x70000000ull);

	f->recorded(PCI_BASE_ADDRESS_0, 0x10200000, 0xfff00000);
	__pci_read_base(&dev, pci_bar_unknown, &dev.resource[0], PCI_BASE_ADDRESS_0);
	EXPECT_EQ(dev.resource[0].start, 0x80200000u);
	EXPECT_EQ(dev.resource[0].end, 0x802fffffu);
	EXPECT_FALSE(dev.resource[0].flags & IORES_F_UNSET);

	/* Bus 0x80000000 is not in the window; as a CPU address it is, and
	 * converts back to another bus address: the BAR needs a new place. */
	f->recorded(PCI_BASE_ADDRESS_1, 0x80000000, 0xfff00000);
	LogCapture log;
	__pci_read_base(&dev, pci_bar_unknown, &dev.resource[1], PCI_BASE_ADDRESS_1);
	EXPECT_TRUE(dev.resource[1].flags & IORES_F_UNSET);
	EXPECT_EQ(dev.resource[1].start, 0u);
	EXPECT_EQ(dev.resource[1].end, 0xfffffu);
	EXPECT_NE(log.text().find("BAR 1: initial BAR value 0x80000000 invalid"), std::string::npos) << log.text();
}

/* ---- bridge windows ---- */

namespace {

struct WindowCase {
	const char *what;
	u8 io_base, io_limit;
	u16 io_base_hi, io_limit_hi;
	bool io_1k;
	u16 mem_base, mem_limit;
	u16 pref_base, pref_limit;
	u32 pref_base_hi, pref_limit_hi;
	/* Expected; end 0 means no window. */
	u64 io_start, io_end, mem_start, mem_end, pref_start, pref_end;
	bool pref64;
};

const WindowCase window_cases[] = {
	{"16-bit I/O, 32-bit memory, 32-bit prefetchable", 0x20, 0x30, 0, 0, false, 0xfe00, 0xfe10, 0xe000, 0xe7f0,
	 0, 0, 0x2000, 0x3fff, 0xfe000000, 0xfe1fffff, 0xe0000000, 0xe7ffffff, false},
	{"32-bit I/O and 64-bit prefetchable", 0x21, 0x31, 0x0001, 0x0001, false, 0xfe00, 0xfe00, 0x0001, 0xfff1, 0x1,
	 0x1, 0x12000, 0x13fff, 0xfe000000, 0xfe0fffff, 0x100000000ull, 0x1ffffffffull, true},
	{"1K I/O granularity", 0x24, 0x2c, 0, 0, true, 0xfff0, 0x0000, 0xfff1, 0x0001, 0, 0, 0x2400, 0x2fff, 0, 0, 0,
	 0, false},
	{"closed windows", 0xf0, 0x00, 0, 0, false, 0xfff0, 0x0000, 0xfff0, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0, false},
	{"upper halves that make no sense are ignored", 0x00, 0x00, 0, 0, false, 0xfff0, 0, 0xc001, 0xc001, 0x5, 0x2,
	 0, 0xfff, 0, 0, 0xc0000000, 0xc00fffff, true},
};

} // namespace

TEST_F(PciBars, BridgeWindowsFromTheirRegisters)
{
	for (const WindowCase &c : window_cases) {
		SCOPED_TRACE(c.what);
		struct resource io = {}, mem = {}, pref = {};

		*f = Function();
		f->make_bridge();
		f->put(PCI_IO_BASE, 1, c.io_base);
		f->put(PCI_IO_LIMIT, 1, c.io_limit);
		f->put(PCI_IO_BASE_UPPER16, 2, c.io_base_hi);
		f->put(PCI_IO_LIMIT_UPPER16, 2, c.io_limit_hi);
		f->put(PCI_MEMORY_BASE, 2, c.mem_base);
		f->put(PCI_MEMORY_LIMIT, 2, c.mem_limit);
		f->put(PCI_PREF_MEMORY_BASE, 2, c.pref_base);
		f->put(PCI_PREF_MEMORY_LIMIT, 2, c.pref_limit);
		f->put(PCI_PREF_BASE_UPPER32, 4, c.pref_base_hi);
		f->put(PCI_PREF_LIMIT_UPPER32, 4, c.pref_limit_hi);
		dev.io_window_1k = c.io_1k;

		pci_read_bridge_io(&dev, &io, false);
		pci_read_bridge_mmio(&dev, &mem, false);
		pci_read_bridge_mmio_pref(&dev, &pref, false);

		if (c.io_end) {
			EXPECT_TRUE(io.flags & IORES_F_IO);
			EXPECT_EQ(io.start, c.io_start);
			EXPECT_EQ(io.end, c.io_end);
		} else {
			EXPECT_EQ(io.flags, 0u);
		}
		if (c.mem_end) {
			EXPECT_TRUE(mem.flags & IORES_F_MEM);
			EXPECT_EQ(mem.start, c.mem_start);
			EXPECT_EQ(mem.end, c.mem_end);
		} else {
			EXPECT_EQ(mem.flags, 0u);
		}
		if (c.pref_end) {
			EXPECT_TRUE(pref.flags & IORES_F_PREFETCH);
			EXPECT_EQ(!!(pref.flags & IORES_F_MEM_64), c.pref64);
			EXPECT_EQ(pref.start, c.pref_start);
			EXPECT_EQ(pref.end, c.pref_end);
		} else {
			EXPECT_EQ(pref.flags, 0u);
		}
	}
}

} // namespace pci_bars_test
