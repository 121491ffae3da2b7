// Configuration access: the addresses the type-1, type-2 and ECAM methods
// put on the hardware, their refusals, the ECAM window list and the MCFG
// rules; then the generic accessors over a bus (alignment, all-ones on
// failure, a dead device left alone, errno for user space), the PCI
// Express capability accessors by port type and the capability walks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <arch/pci_x86.h>
#include <host/log_capture.h>
#include <korvu/errno.h>

#include "../pci.h"
#include "pci_sim.h"

namespace pci_access_test {

namespace {

using namespace pci_sim;

/* Records every port access; reads answer a fixed value. */
struct PortLog : host_port_handler {
	// For a read, value is stored as 0, because the handler logs the access before it works out
	// the answer. Only writes carry a meaningful value here.
	struct Op {
		bool out;
		u16 port;
		int size;
		u32 value;
	};
	std::vector<Op> ops;
	// The four bytes all differ, so a read that is cut at the wrong width or taken from the wrong
	// end shows up in the result.
	u32 answer = 0x12345678;

	u32 in(u16 port, int size) override
	{
		ops.push_back({false, port, size, 0});
		// Size 4 is handled apart because shifting a 32-bit 1 by 32 is undefined. For size 2 the
		// mask is 0xffff and the answer becomes 0x5678; for size 1 it is 0xff and 0x78.
		return size == 4 ? answer : answer & ((1u << (8 * size)) - 1);
	}
	void out(u16 port, u32 value, int size) override { ops.push_back({true, port, size, value}); }
};

// Installs a fresh log for one scope and removes it at the end. The destructor body runs before
// the log member is destroyed, so the host does not keep a pointer to a dead handler.
struct PortScope {
	PortLog log;
	PortScope() { host_set_port_handler(&log); }
	~PortScope() { host_set_port_handler(nullptr); }
};

struct Conf1Case {
	unsigned int bus, devfn;
	int reg, len;
	// Expected value at port 0xcf8: bit 31 set, bus from bit 16, devfn from bit 8, and the
	// register with its low two bits cleared. Bus 1, devfn 0x1a, register 0x3e gives 0x80000000 |
	// 0x10000 | 0x1a00 | 0x3c = 0x80011a3c.
	u32 address;
	// The two register bits missing from the address choose the byte lane instead: 0xcfc + (reg &
	// 3), so register 0x3e goes through 0xcfe and 0x3d through 0xcfd.
	u16 data_port;
};

// The last row sets every field to its maximum: 0xfff splits into 0xf for bits 27:24, 0xfc in the
// low byte and lane 3, which gives port 0xcff.
const Conf1Case conf1_cases[] = {
	{0, 0, 0x00, 4, 0x80000000u, 0xcfc},
	{0, PCI_DEVFN(3, 0), 0x04, 2, 0x80001804u, 0xcfc},
	{1, PCI_DEVFN(3, 2), 0x3e, 2, 0x80011a3cu, 0xcfe},
	{2, PCI_DEVFN(31, 7), 0x3d, 1, 0x8002ff3cu, 0xcfd},
	/* Register bits 11:8 go to address bits 27:24. */
	{0, PCI_DEVFN(1, 0), 0x104, 4, 0x81000804u, 0xcfc},
	{0xff, 0xff, 0xfff, 1, 0x8ffffffcu, 0xcff},
};

} // namespace

TEST(PciConf1, AddressAndDataPort)
{
	for (const Conf1Case &c : conf1_cases) {
		SCOPED_TRACE(testing::Message() << "bus " << c.bus << " devfn " << c.devfn << " reg " << c.reg);
		PortScope ps;
		u32 v = 0;

		ASSERT_EQ(pci_conf1_read(0, c.bus, c.devfn, c.reg, c.len, &v), 0);
		// Exactly two operations are allowed, and their order matters: the address must be latched
		// at 0xcf8 before the data port is touched.
		ASSERT_EQ(ps.log.ops.size(), 2u);
		EXPECT_TRUE(ps.log.ops[0].out);
		EXPECT_EQ(ps.log.ops[0].port, 0xcf8);
		EXPECT_EQ(ps.log.ops[0].size, 4);
		EXPECT_EQ(ps.log.ops[0].value, c.address);
		EXPECT_FALSE(ps.log.ops[1].out);
		EXPECT_EQ(ps.log.ops[1].port, c.data_port);
		EXPECT_EQ(ps.log.ops[1].size, c.len);
		EXPECT_EQ(v, c.len == 4 ? 0x12345678u : c.len == 2 ? 0x5678u : 0x78u);

		ps.log.ops.clear();
		ASSERT_EQ(pci_conf1_write(0, c.bus, c.devfn, c.reg, c.len, 0xa5a5a5a5u), 0);
		ASSERT_EQ(ps.log.ops.size(), 2u);
		EXPECT_EQ(ps.log.ops[0].value, c.address);
		EXPECT_TRUE(ps.log.ops[1].out);
		EXPECT_EQ(ps.log.ops[1].port, c.data_port);
		EXPECT_EQ(ps.log.ops[1].size, c.len);
		// The value passed in is wider than the access for lengths 1 and 2, so the log must show
		// it already cut down, for example 0xa5a5a5a5 to 0xa5a5 for two bytes.
		EXPECT_EQ(ps.log.ops[1].value, c.len == 4 ? 0xa5a5a5a5u : c.len == 2 ? 0xa5a5u : 0xa5u);
	}
}

TEST(PciConf1, RefusesWhatItCannotAddress)
{
	// Each row breaks a single limit and keeps the rest at zero, so a refusal can be tied to one
	// check. The limits are segment 0, bus 255, devfn 255 and registers 0 to 4095.
	struct {
		unsigned int seg, bus, devfn;
		int reg;
	} const cases[] = {
		{1, 0, 0, 0}, {0, 256, 0, 0}, {0, 0, 256, 0}, {0, 0, 0, 4096}, {0, 0, 0, -1},
	};

	for (const auto &c : cases) {
		PortScope ps;
		u32 v = 0;

		EXPECT_EQ(pci_conf1_read(c.seg, c.bus, c.devfn, c.reg, 4, &v), -EINVAL);
		// The value started as 0, so all ones proves that the refusal path itself fills the
		// result. A caller that ignores the return code then sees what an absent device looks
		// like.
		EXPECT_EQ(v, 0xffffffffu);
		EXPECT_EQ(pci_conf1_write(c.seg, c.bus, c.devfn, c.reg, 4, 0), -EINVAL);
		// The check has to come before the first port write. An address written for a request that
		// is then refused would already have changed hardware state.
		EXPECT_TRUE(ps.log.ops.empty());
	}
}

TEST(PciConf2, EnableBusWindowAndClose)
{
	PortScope ps;
	u32 v = 0;

	/* Slot 5 function 3, register 0x10 on bus 2. */
	ASSERT_EQ(pci_conf2_read(0, 2, PCI_DEVFN(5, 3), 0x10, 4, &v), 0);
	// One access takes four port operations: open the window, select the bus, move the data, close
	// the window. The indexes below rely on that order.
	ASSERT_EQ(ps.log.ops.size(), 4u);
	EXPECT_EQ(ps.log.ops[0].port, 0xcf8);
	EXPECT_EQ(ps.log.ops[0].value, 0xf6u); /* key 1111b, function 3 in bits 3:1 */
	EXPECT_EQ(ps.log.ops[1].port, 0xcfa);
	EXPECT_EQ(ps.log.ops[1].value, 2u);
	EXPECT_FALSE(ps.log.ops[2].out);
	// The data port encodes slot and register: 0xc000 | (5 << 8) | 0x10 = 0xc510. The function is
	// not in it; it went out with the key in the first write.
	EXPECT_EQ(ps.log.ops[2].port, 0xc510);
	EXPECT_EQ(ps.log.ops[3].port, 0xcf8);
	// Writing 0 closes the window again. If it stayed open, ports from 0xc000 up would keep
	// decoding as configuration space.
	EXPECT_EQ(ps.log.ops[3].value, 0u);

	ps.log.ops.clear();
	ASSERT_EQ(pci_conf2_write(0, 0, PCI_DEVFN(15, 0), 0xfe, 2, 0xbeef), 0);
	ASSERT_EQ(ps.log.ops.size(), 4u);
	EXPECT_EQ(ps.log.ops[0].value, 0xf0u);
	// The highest slot that fits: 0xc000 | (15 << 8) | 0xfe = 0xcffe. With function 0 the enable
	// value is the bare key, 0xf0.
	EXPECT_EQ(ps.log.ops[2].port, 0xcffe);
	EXPECT_EQ(ps.log.ops[2].value, 0xbeefu);
	EXPECT_EQ(ps.log.ops[2].size, 2);

	/* Slots 16-31 do not fit the window; extended registers do not exist. */
	ps.log.ops.clear();
	// The two refusals differ on purpose: a slot beyond the window is reported as an absent
	// device, while a register beyond 0xff is an invalid argument. Neither may touch a port.
	EXPECT_EQ(pci_conf2_read(0, 0, PCI_DEVFN(16, 0), 0, 4, &v), PCI_CFG_NO_DEVICE);
	EXPECT_EQ(pci_conf2_read(0, 0, 0, 0x100, 4, &v), -EINVAL);
	EXPECT_TRUE(ps.log.ops.empty());
}

constexpr u64 ecam_phys = 0xe0000000ull;

/* A window of three buses (1-3) at an ECAM base, mapped over a buffer. */
struct PciEcam : testing::Test {
	// Each bus takes 1 MiB of ECAM space (256 devfns of 4 KiB), so three buses need 3 << 20 bytes.
	std::vector<u8> mem = std::vector<u8>(3u << 20);

	void SetUp() override
	{
		// The window list is global, so it is emptied before the test as well as after it. Windows
		// left by another test would change lookups and counts here.
		free_all_mmcfg();
		/* The base is where bus 0 would be; the buffer starts at bus 1. */
		host_set_firmware_memory(ecam_phys + (1u << 20), mem.size(), mem.data());
	}
	void TearDown() override
	{
		// The windows go first, while the buffer they may be mapped over is still registered as
		// firmware memory.
		free_all_mmcfg();
		host_set_firmware_memory(0, 0, nullptr);
	}
};

TEST_F(PciEcam, AddressIsBusDevFnRegister)
{
	struct pci_mmcfg_region *cfg = pci_mmconfig_add(0, 1, 3, ecam_phys);

	ASSERT_NE(cfg, nullptr);
	// The address passed in belongs to bus 0, but the resource covers only buses 1 to 3. It starts
	// 1 MiB above the base, and its inclusive end is the last byte of bus 3, 4 MiB above the base
	// minus one.
	EXPECT_EQ(cfg->res.start, ecam_phys + (1u << 20));
	EXPECT_EQ(cfg->res.end, ecam_phys + (4u << 20) - 1);
	EXPECT_STREQ(cfg->res.name, "PCI ECAM 0000 [bus 01-03]");
	ASSERT_EQ(pci_mmcfg_arch_map(cfg), 0);

	struct {
		unsigned int bus, devfn;
		int reg, len;
		// Offset into the buffer, which begins at bus 1: ((bus - 1) << 20) | (devfn << 12) | reg.
		// Bus 2, devfn 0x1a, register 0x3e gives 0x100000 | 0x1a000 | 0x3e = 0x11a03e.
		size_t offset;
	} const cases[] = {
		{1, 0, 0, 4, 0},
		{1, PCI_DEVFN(0, 1), 0x10, 4, 0x1010},
		{2, PCI_DEVFN(3, 2), 0x3e, 2, (1u << 20) | (0x1au << 12) | 0x3e},
		{3, PCI_DEVFN(31, 7), 0xfff, 1, (2u << 20) | (0xffu << 12) | 0xfff},
		{3, PCI_DEVFN(2, 0), 0x104, 4, (2u << 20) | (0x10u << 12) | 0x104},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.offset);
		u32 v = 0;

		std::memset(mem.data() + c.offset, 0, (size_t)c.len);
		ASSERT_EQ(pci_mmcfg_write(0, c.bus, c.devfn, c.reg, c.len, 0x44332211u), 0);
		// Configuration space is little-endian, so the lowest byte of 0x44332211 lands at the
		// lowest address whatever the access length.
		EXPECT_EQ(mem[c.offset], 0x11);
		if (c.len > 1) {
			EXPECT_EQ(mem[c.offset + 1], 0x22);
		}
		if (c.len > 2) {
			EXPECT_EQ(mem[c.offset + 3], 0x44);
		}
		// The byte is changed behind the accessor's back, so the read below must really fetch it
		// from memory. Only the low byte is compared, as the others still hold the written
		// pattern.
		mem[c.offset] = 0x5a;
		ASSERT_EQ(pci_mmcfg_read(0, c.bus, c.devfn, c.reg, c.len, &v), 0);
		EXPECT_EQ(v & 0xff, 0x5au);
	}

	/* Buses outside the window, other segments, registers past 4 KiB. */
	u32 v = 0;
	// Bus 0 has an address under this base but lies before the window's first bus, so it must be
	// refused. Bus 4 below tests the other end.
	EXPECT_EQ(pci_mmcfg_read(0, 0, 0, 0, 4, &v), -EINVAL);
	EXPECT_EQ(v, 0xffffffffu);
	EXPECT_EQ(pci_mmcfg_read(0, 4, 0, 0, 4, &v), -EINVAL);
	EXPECT_EQ(pci_mmcfg_read(1, 1, 0, 0, 4, &v), -EINVAL);
	EXPECT_EQ(pci_mmcfg_read(0, 1, 0, 4096, 4, &v), -EINVAL);
	EXPECT_EQ(pci_mmcfg_write(0, 0, 0, 0, 4, 0), -EINVAL);
}

TEST_F(PciEcam, WindowsAreKeptInSegmentAndBusOrder)
{
	// The windows are added in the reverse of the expected order, so the list comes out right only
	// if each insertion finds its sorted place.
	ASSERT_NE(pci_mmconfig_add(1, 0, 0x3f, 0xd0000000ull), nullptr);
	ASSERT_NE(pci_mmconfig_add(0, 0x80, 0xff, 0xc8000000ull), nullptr);
	ASSERT_NE(pci_mmconfig_add(0, 0, 0x7f, 0xc0000000ull), nullptr);
	EXPECT_EQ(pci_mmconfig_add(0, 0, 0, 0), nullptr); /* no base */

	std::vector<std::pair<int, int>> order;
	struct pci_mmcfg_region *cfg;
	list_for_each_entry(cfg, &pci_mmcfg_list, list)
		order.push_back({cfg->segment, cfg->start_bus});
	EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{0, 0}, {0, 0x80}, {1, 0}}));

	// Bus ranges include both ends. Buses 0x7f and 0x80 are neighbours in different windows, so an
	// off-by-one in the lookup would return the wrong base.
	EXPECT_EQ(pci_mmconfig_lookup(0, 0x7f)->address, 0xc0000000ull);
	EXPECT_EQ(pci_mmconfig_lookup(0, 0x80)->address, 0xc8000000ull);
	EXPECT_EQ(pci_mmconfig_lookup(1, 0x3f)->address, 0xd0000000ull);
	EXPECT_EQ(pci_mmconfig_lookup(1, 0x40), nullptr);
	EXPECT_EQ(pci_mmconfig_lookup(2, 0), nullptr);
}

namespace {

/* An MCFG of the given allocations. */
std::vector<u8> mcfg(const std::vector<acpi_mcfg_allocation> &allocs, u8 revision = 1, const char *oem = "KORVU ")
{
	// The vector starts zeroed, so header fields not set below, the checksum among them, stay 0.
	// The entries follow the fixed part of the table without a gap.
	std::vector<u8> t(sizeof(acpi_table_mcfg) + allocs.size() * sizeof(acpi_mcfg_allocation));
	auto *h = (acpi_table_mcfg *)t.data();

	std::memcpy(h->header.signature, "MCFG", 4);
	h->header.length = (u32)t.size();
	h->header.revision = revision;
	// The OEM id is a fixed field of six bytes without a terminator, so the string passed in must
	// supply at least six characters, padded with blanks.
	std::memcpy(h->header.oem_id, oem, 6);
	if (!allocs.empty())
		std::memcpy(t.data() + sizeof(acpi_table_mcfg), allocs.data(),
			    allocs.size() * sizeof(acpi_mcfg_allocation));
	return t;
}

acpi_mcfg_allocation alloc(u64 address, u16 segment, u8 start, u8 end)
{
	acpi_mcfg_allocation a = {};

	a.address = address;
	a.pci_segment = segment;
	a.start_bus_number = start;
	a.end_bus_number = end;
	return a;
}

// Counts by walking the global list, so it reflects whatever the latest parse left there.
size_t windows()
{
	size_t n = 0;
	struct pci_mmcfg_region *cfg;

	list_for_each_entry(cfg, &pci_mmcfg_list, list)
		n++;
	return n;
}

} // namespace

TEST_F(PciEcam, McfgEntriesBecomeWindows)
{
	auto t = mcfg({alloc(0xb0000000ull, 0, 0, 0xff), alloc(0xa0000000ull, 1, 0, 0x1f)});

	ASSERT_EQ(pci_parse_mcfg((acpi_table_header *)t.data()), 0);
	EXPECT_EQ(windows(), 2u);
	// Buses 0 to 0x1f make 32 MiB, so the inclusive end is 0xa0000000 + 0x2000000 - 1 =
	// 0xa1ffffff.
	EXPECT_EQ(pci_mmconfig_lookup(1, 0x1f)->res.end, 0xa0000000ull + (0x20u << 20) - 1);

	/* A table without entries, and one with an entry above 4 GiB from
	 * firmware too old to trust (no year known), leave no windows. */
	auto empty = mcfg({});
	EXPECT_EQ(pci_parse_mcfg((acpi_table_header *)empty.data()), -ENODEV);
	// The two windows of the first table were not freed by the test, so a count of 0 shows that a
	// new parse drops the earlier windows even when it fails.
	EXPECT_EQ(windows(), 0u);

	// The first entry is acceptable by itself. One bad entry rejects the whole table, so its
	// window must be gone as well.
	auto high = mcfg({alloc(0xb0000000ull, 0, 0, 0xff), alloc(0x100000000ull, 1, 0, 0xff)});
	{
		LogCapture log;

		EXPECT_EQ(pci_parse_mcfg((acpi_table_header *)high.data()), -ENODEV);
		EXPECT_NE(log.text().find("is above 4GB, ignored"), std::string::npos);
	}
	EXPECT_EQ(windows(), 0u);

	/* An SGI table is trusted wherever its windows are. */
	auto sgi = mcfg({alloc(0x100000000ull, 0, 0, 0xff)}, 1, "SGI   ");
	EXPECT_EQ(pci_parse_mcfg((acpi_table_header *)sgi.data()), 0);
	EXPECT_EQ(windows(), 1u);
}

/* ---- the generic accessors over a bus ---- */

struct PciBusAccess : testing::Test {
	Tree tree;
	// The accessors find the simulated functions through sysdata, so the tree pointer must outlive
	// the bus; both are members of the fixture.
	SimSysdata sd = {{0, -1, nullptr, nullptr, nullptr}, &tree};
	struct pci_bus bus = {};
	struct pci_dev dev = {};
	Function *f = nullptr;

	void SetUp() override
	{
		bus.ops = &sim_ops;
		bus.sysdata = &sd;
		f = tree.at(PCI_DEVFN(2, 0));
		f->ids(0x8086, 0x1234, 0x020000);
		// Makes the bytes from 0x40 to 0xff writable, so that writes in the tests stick. The
		// standard header below 0x40 is not opened up here.
		for (int i = 0x40; i < 0x100; i++)
			f->wmask[i] = 0xff;
		dev.bus = &bus;
		dev.devfn = PCI_DEVFN(2, 0);
		// A size of 256 bytes marks a conventional function. The extended list test raises it to
		// reach the registers from 0x100 up.
		dev.cfg_size = PCI_CFG_SPACE_SIZE;
	}
};

TEST_F(PciBusAccess, AlignmentAndAllOnes)
{
	u8 b = 0;
	u16 w = 0;
	u32 d = 0;

	EXPECT_EQ(pci_bus_read_config_word(&bus, dev.devfn, 0, &w), 0);
	EXPECT_EQ(w, 0x8086);
	EXPECT_EQ(pci_bus_read_config_dword(&bus, dev.devfn, 0, &d), 0);
	EXPECT_EQ(d, 0x12348086u);
	EXPECT_EQ(pci_bus_read_config_byte(&bus, dev.devfn, 0x0b, &b), 0);
	// Offset 0x0b holds the top byte of the class code 0x020000 given in SetUp.
	EXPECT_EQ(b, 0x02);

	/* Misaligned accesses never reach the bus. */
	int before = tree.writes;
	EXPECT_EQ(pci_bus_read_config_word(&bus, dev.devfn, 1, &w), PCI_CFG_BAD_REGISTER);
	EXPECT_EQ(pci_bus_read_config_dword(&bus, dev.devfn, 2, &d), PCI_CFG_BAD_REGISTER);
	EXPECT_EQ(pci_bus_write_config_word(&bus, dev.devfn, 0x41, 1), PCI_CFG_BAD_REGISTER);
	EXPECT_EQ(pci_bus_write_config_dword(&bus, dev.devfn, 0x42, 1), PCI_CFG_BAD_REGISTER);
	EXPECT_EQ(tree.writes, before);

	/* An empty slot reads as all ones. */
	EXPECT_EQ(pci_bus_read_config_dword(&bus, PCI_DEVFN(9, 0), 0, &d), 0);
	// The read itself returned 0, so the return code does not reveal an empty slot; a caller has
	// to look at the value.
	EXPECT_EQ(d, 0xffffffffu);

	EXPECT_EQ(pci_write_config_dword(&dev, 0x40, 0xcafef00d), 0);
	EXPECT_EQ(f->get(0x40, 4), 0xcafef00du);
	// The clear mask is applied before the set bits: 0xcafef00d loses its upper half, leaving
	// 0x0000f00d, and then gains 0x12340000.
	pci_clear_and_set_config_dword(&dev, 0x40, 0xffff0000u, 0x12340000u);
	EXPECT_EQ(f->get(0x40, 4), 0x1234f00du);
}

TEST_F(PciBusAccess, PermanentlyFailedDeviceIsLeftAlone)
{
	u16 w = 0;

	dev.error_state = pci_channel_io_perm_failure;
	int before = tree.writes;
	EXPECT_EQ(pci_read_config_word(&dev, 0, &w), PCI_CFG_NO_DEVICE);
	// The simulated function still holds 0x8086 at offset 0, so 0xffff shows that the value was
	// made up by the accessor and not read.
	EXPECT_EQ(w, 0xffff);
	EXPECT_EQ(pci_write_config_word(&dev, 0x40, 1), PCI_CFG_NO_DEVICE);
	EXPECT_EQ(tree.writes, before);
}

TEST_F(PciBusAccess, UserAccessorsSpeakErrno)
{
	u32 d = 0;

	EXPECT_EQ(pci_user_read_config_dword(&dev, 0, &d), 0);
	EXPECT_EQ(d, 0x12348086u);
	// This cannot be a translated PCI_CFG_BAD_REGISTER, which the table below maps to -EFAULT.
	// Misalignment is therefore refused with its own code for user space.
	EXPECT_EQ(pci_user_read_config_dword(&dev, 2, &d), -EINVAL);
	EXPECT_EQ(pci_user_write_config_word(&dev, 0x41, 0), -EINVAL);

	struct {
		// Positive PCI codes are translated, while 0 and codes that are already negative pass
		// through unchanged.
		int rc, err;
	} const rcs[] = {
		{0, 0},
		{PCI_CFG_NO_DEVICE, -ENODEV},
		{PCI_CFG_BAD_REGISTER, -EFAULT},
		{-EINVAL, -EINVAL},
		{-ENODEV, -ENODEV},
	};
	for (const auto &c : rcs)
		EXPECT_EQ(pci_cfg_rc_to_errno(c.rc), c.err) << c.rc;
}

namespace {

/* An ECAM-like bus whose map_bus gives an address in a buffer, for the
 * generic memory-mapped operations. */
u8 mapped_cfg[4096];

void __iomem *map_bus(struct pci_bus *, unsigned int devfn, int where)
{
	// Only devfn 0 is mapped. The null pointer for the others is how the generic operations learn
	// that there is no device.
	return devfn == 0 ? (void __iomem *)(mapped_cfg + where) : nullptr;
}

struct pci_ops mapped_ops = {
	.add_bus = nullptr,
	.remove_bus = nullptr,
	.map_bus = map_bus,
	.read = pci_generic_config_read32,
	.write = pci_generic_config_write32,
};

} // namespace

TEST(PciGeneric, ThirtyTwoBitOperationsMergeNarrowWrites)
{
	// Segment 3, together with bus number 5 and the bus name set below, has to agree with the
	// device name 0003:05:00.0 expected in the log. The tree is null because these operations
	// never use it.
	SimSysdata sd = {{3, -1, nullptr, nullptr, nullptr}, nullptr};
	struct pci_bus bus = {};
	u32 v = 0;

	bus.ops = &mapped_ops;
	bus.sysdata = &sd;
	bus.number = 5;
	bus.dev.init_name = "0003:05";
	std::memset(mapped_cfg, 0, sizeof(mapped_cfg));
	mapped_cfg[0x44] = 0x11;
	mapped_cfg[0x45] = 0x22;
	mapped_cfg[0x46] = 0x33;
	mapped_cfg[0x47] = 0x44;

	// The read fetches the aligned word at 0x44, 0x44332211, shifts it right by 16 and masks it to
	// two bytes.
	EXPECT_EQ(pci_generic_config_read32(&bus, 0, 0x46, 2, &v), 0);
	EXPECT_EQ(v, 0x4433u);
	EXPECT_EQ(pci_generic_config_read32(&bus, 0, 0x45, 1, &v), 0);
	EXPECT_EQ(v, 0x22u);
	/* No mapping: the value is left for the bus-level caller to fill. */
	v = 0x1234;
	EXPECT_EQ(pci_generic_config_read32(&bus, 1, 0x44, 4, &v), PCI_CFG_NO_DEVICE);
	EXPECT_EQ(v, 0x1234u);
	// The same failure through the bus-level accessor, which replaces the stale value with all
	// ones.
	EXPECT_EQ(pci_bus_read_config_dword(&bus, 1, 0x44, &v), PCI_CFG_NO_DEVICE);
	EXPECT_EQ(v, 0xffffffffu);

	{
		LogCapture log;

		/* A byte write is a read-modify-write of the whole word; the
		 * device is named once, not at every write. */
		EXPECT_EQ(pci_generic_config_write32(&bus, 0, 0x45, 1, 0xaa), 0);
		// The whole word goes from 0x44332211 to 0x4433aa11. The neighbours keep their values but
		// are written back, which is harmful for bits that a written 1 clears, hence the warning.
		EXPECT_EQ(mapped_cfg[0x44], 0x11);
		EXPECT_EQ(mapped_cfg[0x45], 0xaa);
		EXPECT_EQ(mapped_cfg[0x47], 0x44);
		EXPECT_EQ(pci_generic_config_write32(&bus, 0, 0x46, 2, 0xbbcc), 0);
		EXPECT_EQ(mapped_cfg[0x46], 0xcc);
		EXPECT_EQ(mapped_cfg[0x47], 0xbb);
		std::string t = log.text();
		size_t first = t.find("1-byte config write to 0003:05:00.0 offset 0x45 may corrupt adjacent RW1C bits");
		EXPECT_NE(first, std::string::npos) << t;
		// The expected message is 78 characters long, so a search from first + 80 starts beyond it
		// and finds only a second warning, which the two-byte write must not have caused.
		EXPECT_EQ(t.find("may corrupt adjacent RW1C bits", first + 80), std::string::npos) << t;
	}

	EXPECT_EQ(pci_generic_config_write32(&bus, 0, 0x48, 4, 0x01020304), 0);
	EXPECT_EQ(mapped_cfg[0x48], 0x04);
	EXPECT_EQ(mapped_cfg[0x4b], 0x01);
}

/* ---- PCI Express capability accessors ---- */

TEST_F(PciBusAccess, ExpressRegistersByPortType)
{
	// The last three flags say whether link, slot and root registers exist for the type. Slot
	// registers also need the slot flag: a root port without a slot keeps link and root registers
	// but loses these.
	struct Case {
		int type;
		bool slot;
		bool lnk, slt, rt;
	} const cases[] = {
		{PCI_EXP_TYPE_ENDPOINT, false, true, false, false},
		{PCI_EXP_TYPE_RC_END, false, false, false, false},
		{PCI_EXP_TYPE_ROOT_PORT, true, true, true, true},
		{PCI_EXP_TYPE_ROOT_PORT, false, true, false, true},
		{PCI_EXP_TYPE_DOWNSTREAM, true, true, true, false},
		{PCI_EXP_TYPE_UPSTREAM, false, true, false, false},
		{PCI_EXP_TYPE_RC_EC, false, false, false, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "type " << c.type << " slot " << c.slot);
		// The same function is reused on each pass and reset first, so that capabilities from the
		// previous port type do not remain in its list.
		Function *g = tree.at(PCI_DEVFN(4, 0));

		*g = Function();
		g->ids(0x1b36, 0x000c, 0x060400);
		int pos = g->pcie(c.type, c.slot);
		// Every register gets a non-zero value, even where the type lacks it. A zero read below
		// can then come only from the accessor's own filtering.
		g->put(pos + PCI_EXP_LNKCTL, 2, 0x0040);
		g->put(pos + PCI_EXP_SLTCTL, 2, 0x0480);
		g->put(pos + PCI_EXP_RTCTL, 2, 0x0008);
		g->put(pos + PCI_EXP_DEVCTL, 2, 0x2810);

		struct pci_dev d = {};
		d.bus = &bus;
		d.devfn = PCI_DEVFN(4, 0);
		d.pcie_cap = (u8)pos;
		// The accessors take the port type and slot bit from this cached copy, so it must be
		// filled from the simulated register before the first access.
		d.pcie_flags_reg = (u16)g->get(pos + PCI_EXP_FLAGS, 2);

		u16 w = 0xffff;
		EXPECT_EQ(pcie_capability_read_word(&d, PCI_EXP_DEVCTL, &w), 0);
		EXPECT_EQ(w, 0x2810);
		pcie_capability_read_word(&d, PCI_EXP_LNKCTL, &w);
		EXPECT_EQ(w, c.lnk ? 0x0040 : 0);
		pcie_capability_read_word(&d, PCI_EXP_SLTCTL, &w);
		EXPECT_EQ(w, c.slt ? 0x0480 : 0);
		pcie_capability_read_word(&d, PCI_EXP_RTCTL, &w);
		EXPECT_EQ(w, c.rt ? 0x0008 : 0);

		/* Slot Status without a slot: a downstream port says "present". */
		if (!c.slot) {
			pcie_capability_read_word(&d, PCI_EXP_SLTSTA, &w);
			bool downstream = c.type == PCI_EXP_TYPE_ROOT_PORT || c.type == PCI_EXP_TYPE_DOWNSTREAM;
			EXPECT_EQ(w, downstream ? PCI_EXP_SLTSTA_PDS : 0);
		}

		/* Writes to registers the type lacks go nowhere. */
		int before = tree.writes;
		// A dropped write still returns 0, so only the write counter tells whether it reached the
		// device.
		EXPECT_EQ(pcie_capability_write_word(&d, PCI_EXP_SLTCTL, 0), 0);
		EXPECT_EQ(tree.writes, before + (c.slt ? 1 : 0));

		pcie_capability_clear_and_set_word_unlocked(&d, PCI_EXP_DEVCTL, 0x0010, 0x0001);
		// 0x2810 without 0x0010 is 0x2800, and setting 0x0001 gives 0x2801.
		EXPECT_EQ(g->get(pos + PCI_EXP_DEVCTL, 2), 0x2801u);

		/* A function without the capability reads zero everywhere. */
		struct pci_dev plain = d;
		plain.pcie_cap = 0;
		plain.pcie_flags_reg = 0;
		EXPECT_EQ(pcie_capability_read_word(&plain, PCI_EXP_DEVCTL, &w), 0);
		EXPECT_EQ(w, 0);
	}
}

/* ---- capability walks ---- */

TEST_F(PciBusAccess, StandardListWalkFindsAndStops)
{
	int pm = f->add_cap(PCI_CAP_ID_PM, 8);
	int msi = f->add_cap(PCI_CAP_ID_MSI, 0x18);
	int vndr1 = f->add_cap(PCI_CAP_ID_VNDR, 8);
	int vndr2 = f->add_cap(PCI_CAP_ID_VNDR, 8);

	EXPECT_EQ(pci_find_capability(&dev, PCI_CAP_ID_PM), pm);
	EXPECT_EQ(pci_find_capability(&dev, PCI_CAP_ID_MSI), msi);
	EXPECT_EQ(pci_find_capability(&dev, PCI_CAP_ID_VNDR), vndr1);
	// The search starts after the capability at the given position, so passing the first vendor
	// entry yields the second and passing the second yields 0.
	EXPECT_EQ(pci_find_next_capability(&dev, (u8)vndr1, PCI_CAP_ID_VNDR), vndr2);
	EXPECT_EQ(pci_find_next_capability(&dev, (u8)vndr2, PCI_CAP_ID_VNDR), 0);
	EXPECT_EQ(pci_find_capability(&dev, PCI_CAP_ID_MSIX), 0);
	EXPECT_EQ(pci_bus_find_capability(&bus, dev.devfn, PCI_CAP_ID_MSI), msi);

	/* A list that loops back on itself ends after the most entries that fit. */
	f->put(vndr2 + 1, 1, (u32)pm);
	// An id that is not in the list is needed here: the walk finds no match to stop at and must
	// end by its own limit.
	EXPECT_EQ(pci_find_capability(&dev, PCI_CAP_ID_MSIX), 0);

	/* Without the list bit in Status there is no list. */
	f->put(PCI_STATUS, 2, 0);
	EXPECT_EQ(pci_find_capability(&dev, PCI_CAP_ID_PM), 0);
}

TEST_F(PciBusAccess, ExtendedListWalk)
{
	// Builds an extended capability header: id in bits 15:0, version in 19:16, next offset in
	// 31:20. The first entry below becomes 0x14800000 | 0x10000 | 1 = 0x14810001.
	auto ext = [&](int pos, u16 id, int next, u8 ver = 1) {
		f->put(pos, 4, (u32)id | ((u32)ver << 16) | ((u32)next << 20));
	};

	ext(0x100, PCI_EXT_CAP_ID_ERR, 0x148);
	ext(0x148, PCI_EXT_CAP_ID_VNDR, 0x1c0);
	f->put(0x14c, 4, 0x01000005u); /* VSEC id 5, revision 0, length 0x10 */
	ext(0x1c0, PCI_EXT_CAP_ID_DSN, 0);
	f->put(0x1c4, 4, 0x89abcdef);
	f->put(0x1c8, 4, 0x01234567);

	/* Conventional functions have no extended list. */
	EXPECT_EQ(pci_find_ext_capability(&dev, PCI_EXT_CAP_ID_ERR), 0);
	dev.cfg_size = PCI_CFG_SPACE_EXP_SIZE;
	EXPECT_EQ(pci_find_ext_capability(&dev, PCI_EXT_CAP_ID_ERR), 0x100);
	EXPECT_EQ(pci_find_ext_capability(&dev, PCI_EXT_CAP_ID_DSN), 0x1c0);
	EXPECT_EQ(pci_find_next_ext_capability(&dev, 0x100, PCI_EXT_CAP_ID_VNDR), 0x148);
	EXPECT_EQ(pci_find_ext_capability(&dev, PCI_EXT_CAP_ID_SRIOV), 0);
	// The serial number is stored low word first: 0x1c4 gives the lower 32 bits and 0x1c8 the
	// upper.
	EXPECT_EQ(pci_get_dsn(&dev), 0x0123456789abcdefull);
	// The fixture fills the vendor id in configuration space but not in this structure, and the
	// vendor-specific search compares against it.
	dev.vendor = 0x8086;
	EXPECT_EQ(pci_find_vsec_capability(&dev, 0x8086, 5), 0x148);
	EXPECT_EQ(pci_find_vsec_capability(&dev, 0x8086, 6), 0);
	EXPECT_EQ(pci_find_vsec_capability(&dev, 0x1af4, 5), 0);

	/* A loop is cut short. */
	ext(0x1c0, PCI_EXT_CAP_ID_DSN, 0x100);
	EXPECT_EQ(pci_find_ext_capability(&dev, PCI_EXT_CAP_ID_SRIOV), 0);

	/* All zero or all ones at 0x100: no list. */
	f->put(0x100, 4, 0);
	// The entry at 0x1c0 is still there, but a zero header at 0x100 means that the walk never gets
	// to it.
	EXPECT_EQ(pci_find_ext_capability(&dev, PCI_EXT_CAP_ID_DSN), 0);
}

} // namespace pci_access_test
