// Resets and saved state at the configuration-space boundary: how long a
// function that does not answer is waited for and what is printed on the
// way; which header dwords a restore writes, in what order, and how often
// a BAR that does not take its value is written again; which buses a
// function's flags keep from being reset.
#include <gtest/gtest.h>

#include <string>

#include <host/log_capture.h>

#include "../pci.h"
#include "pci_sim.h"

namespace pci_reset_test {

using namespace pci_sim;

/* The configuration cycles of one function, with two faults a test may
 * switch on: reads of a register that answer a fixed value for a number
 * of reads, and writes of a register that are dropped a number of times. */
struct Faults {
	int read_reg = -1;
	u32 read_value = 0;
	int reads_left = 0;
	int drop_reg = -1;
	int drops_left = 0;
	int writes_to_drop_reg = 0;
};

Faults *faults;

static int faulty_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	if (faults && where == faults->read_reg && faults->reads_left) {
		if (faults->reads_left > 0)
			faults->reads_left--;
		*val = faults->read_value;
		return 0;
	}
	return sim_read(bus, devfn, where, size, val);
}

static int faulty_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	if (faults && where == faults->drop_reg) {
		faults->writes_to_drop_reg++;
		if (faults->drops_left) {
			if (faults->drops_left > 0)
				faults->drops_left--;
			return 0;
		}
	}
	return sim_write(bus, devfn, where, size, val);
}

struct pci_ops faulty_ops = {
	.add_bus = nullptr,
	.remove_bus = nullptr,
	.map_bus = nullptr,
	.read = faulty_read,
	.write = faulty_write,
};

struct PciReset : testing::Test {
	Tree tree;
	SimSysdata sd = {{0, -1, nullptr, nullptr, nullptr}, &tree};
	struct pci_bus bus = {};
	struct pci_dev dev = {};
	Function *f = nullptr;
	Faults fault;

	void SetUp() override
	{
		faults = &fault;
		bus.ops = &faulty_ops;
		bus.sysdata = &sd;
		INIT_LIST_HEAD(&bus.devices);
		f = tree.at(PCI_DEVFN(2, 0));
		f->ids(0x1234, 0x11e8, 0x00ff00);
		f->bar(0, 0x100000, false, false, false, 0xfe600000);
		f->mask(PCI_INTERRUPT_LINE, 1, 0xff);
		f->write(PCI_COMMAND, 2, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
		f->write(PCI_INTERRUPT_LINE, 1, 11);
		dev.bus = &bus;
		dev.devfn = PCI_DEVFN(2, 0);
		dev.dev.init_name = "0000:00:02.0";
		dev.hdr_type = PCI_HEADER_TYPE_NORMAL;
		dev.error_state = pci_channel_io_normal;
	}
	void TearDown() override { faults = nullptr; }

	/* The registers a function comes out of a reset with. */
	void wipe()
	{
		f->put(PCI_COMMAND, 2, 0);
		f->put(PCI_BASE_ADDRESS_0, 4, 0);
		f->put(PCI_INTERRUPT_LINE, 1, 0);
	}
};

struct WaitCase {
	const char *what;
	int not_ready_reads; /* -1: never ready */
	int timeout;
	int result;
	const char *printed; /* a line the wait prints, or "" */
	const char *not_printed;
};

const WaitCase wait_cases[] = {
	{"ready at once", 0, 60000, 0, "", "not ready"},
	/* Waits of 1, 2 and 4 ms: below the reporting threshold. */
	{"ready after three waits", 3, 60000, 0, "", "not ready"},
	/* After 1023 ms it says it keeps waiting, then when it got there. */
	{"ready after a second", 11, 60000, 0, "not ready 1023ms after PM D3hot->D0; waiting", "giving up"},
	{"ready after a second, said", 11, 60000, 0, ": ready 2047ms after PM D3hot->D0", "giving up"},
	/* The first wait above 60 s is 65536 ms: given up after 65535. */
	{"never ready", -1, 60000, -ENOTTY, "not ready 65535ms after PM D3hot->D0; giving up", ": ready"},
	{"shorter limit", -1, 1000, -ENOTTY, "not ready 1023ms after PM D3hot->D0; giving up", "waiting"},
};

TEST_F(PciReset, AFunctionThatDoesNotAnswerIsWaitedForWithGrowingSleeps)
{
	for (const WaitCase &c : wait_cases) {
		SCOPED_TRACE(c.what);
		LogCapture log;

		fault.read_reg = PCI_COMMAND;
		fault.read_value = 0xffffffffu;
		fault.reads_left = c.not_ready_reads;
		EXPECT_EQ(pci_dev_wait(&dev, "PM D3hot->D0", c.timeout), c.result);
		if (*c.printed) {
			EXPECT_NE(log.text().find(c.printed), std::string::npos) << log.text();
		}
		EXPECT_EQ(log.text().find(c.not_printed), std::string::npos) << log.text();
	}
}

TEST_F(PciReset, BelowARootPortWithRetryStatusVisibleTheVendorIdDecides)
{
	/* A root port that lets software see Configuration Request Retry
	 * Status: a function still initialising reads vendor ID 0x0001. */
	struct pci_dev port = {};
	struct pci_bus root_bus = {};
	port.bus = &root_bus;
	port.pcie_cap = 0x40;
	port.pcie_flags_reg = PCI_EXP_TYPE_ROOT_PORT << 4;
	port.config_rrs_sv = 1;
	port.dev.init_name = "0000:00:1c.0";
	bus.self = &port;
	bus.parent = &root_bus;

	LogCapture log;
	fault.read_reg = PCI_VENDOR_ID;
	fault.read_value = 0x00000001u | (0x11e8u << 16);
	fault.reads_left = 5;
	EXPECT_EQ(pci_dev_wait(&dev, "FLR", 60000), 0);
	EXPECT_EQ(fault.reads_left, 0);

	/* All ones is no retry status: taken as ready, for the caller to find
	 * the function missing. */
	fault.read_value = 0xffffffffu;
	fault.reads_left = -1;
	EXPECT_EQ(pci_dev_wait(&dev, "FLR", 60000), 0);
	EXPECT_EQ(log.text().find("not ready"), std::string::npos) << log.text();
}

TEST_F(PciReset, RestoreWritesOnlyWhatChangedAndTheCommandRegisterLast)
{
	ASSERT_EQ(pci_save_state(&dev), 0);
	EXPECT_TRUE(dev.state_saved);
	wipe();
	f->writes.clear();

	pci_restore_state(&dev);
	EXPECT_FALSE(dev.state_saved);
	EXPECT_EQ(f->get(PCI_BASE_ADDRESS_0, 4), 0xfe600000u);
	EXPECT_EQ(f->get(PCI_COMMAND, 2), (u32)(PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER));
	EXPECT_EQ(f->get(PCI_INTERRUPT_LINE, 1), 11u);
	/* Three dwords differed, so three writes: the interrupt line's, the
	 * BAR's, and last the command register's, so that the function
	 * decodes only once its BAR holds its address. */
	ASSERT_EQ(f->writes.size(), 3u);
	EXPECT_EQ(f->writes[0].reg, PCI_INTERRUPT_LINE & ~3);
	EXPECT_EQ(f->writes[1].reg, PCI_BASE_ADDRESS_0);
	EXPECT_EQ(f->writes[2].reg, PCI_COMMAND);

	/* Nothing changed: nothing written. */
	ASSERT_EQ(pci_save_state(&dev), 0);
	f->writes.clear();
	pci_restore_state(&dev);
	EXPECT_TRUE(f->writes.empty());
}

TEST_F(PciReset, ABarThatDoesNotTakeItsValueIsWrittenUpToTenMoreTimes)
{
	const struct {
		int dropped, writes;
		u32 after;
	} cases[] = {
		{1, 2, 0xfe600000u},
		{10, 11, 0xfe600000u},
		/* Still wrong after the tenth retry: left as it reads. */
		{-1, 11, 0u},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.dropped);
		ASSERT_EQ(pci_save_state(&dev), 0);
		wipe();
		fault.drop_reg = PCI_BASE_ADDRESS_0;
		fault.drops_left = c.dropped;
		fault.writes_to_drop_reg = 0;
		pci_restore_state(&dev);
		EXPECT_EQ(fault.writes_to_drop_reg, c.writes);
		EXPECT_EQ(f->get(PCI_BASE_ADDRESS_0, 4), c.after);
		fault.drop_reg = -1;
	}
}

TEST_F(PciReset, ABridgeGetsItsPrefetchableWindowWrittenEvenWhenEqual)
{
	Function *b = tree.at(PCI_DEVFN(3, 0));
	b->make_bridge();
	b->write(PCI_PREF_MEMORY_BASE, 4, 0xfff0fe00u);
	struct pci_dev bridge = {};
	bridge.bus = &bus;
	bridge.devfn = PCI_DEVFN(3, 0);
	bridge.dev.init_name = "0000:00:03.0";
	bridge.hdr_type = PCI_HEADER_TYPE_BRIDGE;

	ASSERT_EQ(pci_save_state(&bridge), 0);
	b->writes.clear();
	pci_restore_state(&bridge);
	/* Dwords 11, 10 and 9, as one pair with their upper halves. */
	ASSERT_EQ(b->writes.size(), 3u);
	EXPECT_EQ(b->writes[0].reg, PCI_PREF_LIMIT_UPPER32);
	EXPECT_EQ(b->writes[1].reg, PCI_PREF_BASE_UPPER32);
	EXPECT_EQ(b->writes[2].reg, PCI_PREF_MEMORY_BASE);
	EXPECT_EQ(b->get(PCI_PREF_MEMORY_BASE, 4), bridge.saved_config_space[PCI_PREF_MEMORY_BASE / 4]);
}

TEST_F(PciReset, AFunctionThatRefusesBusResetsKeepsItsBusAndTheOnesAboveFromThem)
{
	struct pci_dev a = {}, b = {}, bridge = {};
	struct pci_bus below = {};
	INIT_LIST_HEAD(&below.devices);
	below.self = &bridge;
	bridge.subordinate = &below;
	list_add_tail(&bridge.bus_list, &bus.devices);
	list_add_tail(&a.bus_list, &bus.devices);
	list_add_tail(&b.bus_list, &below.devices);

	EXPECT_TRUE(pci_bus_resettable(&bus));
	EXPECT_TRUE(pci_bus_resettable(&below));
	b.dev_flags |= PCI_DEV_FLAGS_NO_BUS_RESET;
	EXPECT_FALSE(pci_bus_resettable(&below));
	EXPECT_FALSE(pci_bus_resettable(&bus));
	b.dev_flags = 0;
	a.dev_flags |= PCI_DEV_FLAGS_NO_BUS_RESET;
	EXPECT_FALSE(pci_bus_resettable(&bus));
	EXPECT_TRUE(pci_bus_resettable(&below));
}

} // namespace pci_reset_test
