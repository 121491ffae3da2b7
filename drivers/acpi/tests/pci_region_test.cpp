// Host tests of PCI configuration regions over a modelled type-1
// configuration mechanism: the function a region reaches, through bridges,
// and every access made through the PCI layer.
#include <array>
#include <cstring>
#include <map>

#include "aml.h"

#include <arch/pci_x86.h>
#include <host/platform.h>
#include <korvu/pci.h>

namespace pci_region_test {

using aml::b;
using aml::byte_const;
using aml::bytes;
using aml::dword;
using aml::length;
using aml::method;
using aml::name;
using aml::pkg;
using aml::scope;
using aml::store;
using aml::word;
using aml::zero;

/* A path from the root, as a multi-name string. */
bytes root_path(std::initializer_list<const char *> segs)
{
	bytes s = b({0x5c, 0x2f, (int)segs.size()});

	for (const char *seg : segs)
		s += seg;
	return s;
}
bytes unit(const char *n, unsigned bits) { return bytes(n) + length(bits); }
bytes skip(unsigned bits) { return b({0x00}) + length(bits); }

/* The type-1 configuration mechanism: an address latch at 0xcf8 and the
 * dword at 0xcfc of the function it selects, 256 bytes per function. */
struct ConfigPorts : host_port_handler {
	std::map<u32, std::array<u8, 256>> space; /* by bus << 8 | devfn */
	u32 latch = 0;
	int data_accesses = 0;

	u8 *at(u16 port)
	{
		auto it = space.find((latch >> 8) & 0xffff);
		return it == space.end() ? nullptr : it->second.data() + (latch & 0xfc) + (port - 0xcfc);
	}
	u32 in(u16 port, int size) override
	{
		if (port == 0xcf8)
			return latch;
		data_accesses++;
		u8 *p = at(port);
		u32 v = 0;

		if (!p)
			return ~0U;
		memcpy(&v, p, size);
		return v;
	}
	void out(u16 port, u32 value, int size) override
	{
		if (port == 0xcf8) {
			latch = value;
			return;
		}
		data_accesses++;
		if (u8 *p = at(port))
			memcpy(p, &value, size);
	}
};

struct AmlPciConfig : aml::Namespace {
	void SetUp() override
	{
		saved_ = raw_pci_ops;
		raw_pci_ops = &pci_direct_conf1;
		host_set_port_handler(&ports_);
		/* 00:02.0 is a PCI-to-PCI bridge from bus 0 to bus 5; 05:03.1
		 * and 00:1f.0 are plain functions. */
		auto &bridge = ports_.space[0 << 8 | PCI_DEVFN(2, 0)];
		bridge = {};
		bridge[0x0e] = 0x81;
		bridge[0x18] = 0;
		bridge[0x19] = 5;
		ports_.space[5 << 8 | PCI_DEVFN(3, 1)] = {};
		ports_.space[0 << 8 | PCI_DEVFN(0x1f, 0)] = {};
	}
	void TearDown() override
	{
		host_set_port_handler(nullptr);
		raw_pci_ops = saved_;
		Namespace::TearDown();
	}
	u8 *config(u32 bus, u32 devfn) { return ports_.space[bus << 8 | devfn].data(); }

	ConfigPorts ports_;
	const struct pci_raw_ops *saved_ = nullptr;
};

bytes pci_region(const std::string &n) { return b({0x5b, 0x80}) + n + b({0x02}) + byte_const(0x40) + byte_const(8); }
bytes pci_field(const std::string &n, const bytes &list) { return b({0x5b, 0x81}) + pkg(n + b({0x00}) + list); }

TEST_F(AmlPciConfig, RegionsReachTheirFunctionThroughThePciLayer)
{
	bytes fields = pci_field("CFG_", unit("BYT_", 8) + skip(8) + unit("WRD_", 16) + unit("DWD_", 32));
	bytes table = scope("\\_SB_", aml::device("PCI0", name("_BBN", zero) +
					     aml::device("BR1_", name("_ADR", dword(0x00020000)) +
							    aml::device("DEV_", name("_ADR", dword(0x00030001)) +
									   pci_region("CFG_") + fields)) +
					     aml::device("LPC_", name("_ADR", dword(0x001f0000)) + pci_region("LCF_") +
							    pci_field("LCF_", unit("PIRA", 8))))) +
		      method("WR__", 0, store(byte_const(0x5a), root_path({"_SB_", "PCI0", "BR1_", "DEV_", "BYT_"})) +
					      store(word(0xbeef), root_path({"_SB_", "PCI0", "BR1_", "DEV_", "WRD_"})) +
					      store(dword(0x12345678), root_path({"_SB_", "PCI0", "BR1_", "DEV_", "DWD_"})) +
					      store(byte_const(0x0b), root_path({"_SB_", "PCI0", "LPC_", "PIRA"})));
	ASSERT_EQ(load(table), (acpi_status)AE_OK);
	ASSERT_EQ(eval("\\WR__"), (acpi_status)AE_OK);

	/* Behind the bridge the function is on its secondary bus. */
	u8 *dev = config(5, PCI_DEVFN(3, 1));
	EXPECT_EQ(dev[0x40], 0x5a);
	EXPECT_EQ(dev[0x42] | dev[0x43] << 8, 0xbeef);
	u32 d;
	memcpy(&d, dev + 0x44, 4);
	EXPECT_EQ(d, 0x12345678U);
	EXPECT_EQ(config(0, PCI_DEVFN(0x1f, 0))[0x40], 0x0b);
	EXPECT_EQ(config(0, PCI_DEVFN(2, 0))[0x40], 0) << "the bridge's own registers untouched";

	dev[0x42] = 0x34;
	dev[0x43] = 0x12;
	EXPECT_EQ(integer("\\_SB_.PCI0.BR1_.DEV_.WRD_"), 0x1234U);
	EXPECT_EQ(integer("\\_SB_.PCI0.BR1_.DEV_.BYT_"), 0x5aU);

	/* Without a configuration mechanism the access fails and no port is
	 * touched behind the PCI layer's back. */
	raw_pci_ops = nullptr;
	ports_.data_accesses = 0;
	unsigned long long v;
	EXPECT_NE(acpi_evaluate_integer(nullptr, "\\_SB_.PCI0.LPC_.PIRA", nullptr, &v), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.data_accesses, 0);
}

/* A device whose _ADR is a field of its own configuration region: finding
 * the region's function needs the _ADR, which needs the function. The
 * inner read is refused instead of recursing, so the _ADR counts as 0. */
TEST_F(AmlPciConfig, AnAddressReadThroughItsOwnRegionEnds)
{
	bytes table = scope("\\_SB_", aml::device("PCI0", name("_BBN", zero) +
					     aml::device("SELF", pci_region("SCF_") + pci_field("SCF_", unit("_ADR", 32)))));
	ASSERT_EQ(load(table), (acpi_status)AE_OK);
	u8 *host = config(0, PCI_DEVFN(0, 0));
	u32 v = 0x11223344;

	memcpy(host + 0x40, &v, 4);
	EXPECT_EQ(integer("\\_SB_.PCI0.SELF._ADR"), 0x11223344U);
}

} // namespace pci_region_test
