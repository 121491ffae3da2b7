// vSMP control against a simulated control device: the signature at bus 0
// device 0x1f, the processor cap from the topology word unless "maxcpus"
// set a limit, and the control register's interrupt-affinity bit.
#include <gtest/gtest.h>
#include <host/log_capture.h>
#include <host/platform.h>

#include <cstring>
#include <string>

#include <arch/pci_x86.h>
#include <arch/setup.h>
#include <arch/x86_init.h>
#include <korvu/interrupt.h>
#include <korvu/smp.h>
#include <korvu/threads.h>

namespace vsmp_test {
namespace {

// The address that BAR0 reports and at which SetUp maps the register array, so code that follows
// the BAR reaches box.regs. It has to fit the 32-bit BAR.
constexpr u64 REGS_PHYS = 0xfe000000;

/* Configuration space behind 0xcf8/0xcfc and the device's registers. */
struct VsmpBox : host_port_handler {
	u32 address = 0;
	u32 signature = 0x10108686, bar0 = (u32)REGS_PHYS;
	u32 regs[8] = {};
	u32 ctl_written = ~0u;

	u32 in(u16 port, int) override
	{
		if (port != 0xcfc)
			return ~0u;
		// For example, address 0x8000f810 decodes to bus 0, slot 0x1f, offset 0x10 and so reads
		// bar0.
		u32 slot = (address >> 11) & 0x1f, bus = (address >> 16) & 0xff, off = address & 0xfc;
		// Other buses, slots and functions 1 to 7 read as all ones, as an empty slot does.
		if (bus || slot != 0x1f || (address & 0x700))
			return ~0u;
		return off == 0 ? signature : off == 0x10 ? bar0 : 0;
	}
	void out(u16 port, u32 v, int) override
	{
		if (port == 0xcf8)
			address = v;
	}
};

class Vsmp : public testing::Test {
protected:
	void SetUp() override
	{
		host_set_port_handler(&box);
		// The array itself backs the physical range, so tests set registers before run() and read
		// back from it what was written.
		host_set_firmware_memory(REGS_PHYS, sizeof(box.regs), box.regs);
		saved_max = setup_max_cpus;
		saved_affinity = no_irq_affinity;
		// NR_CPUS stands for "no maxcpus given"; a lower value counts as a limit.
		setup_max_cpus = NR_CPUS;
		no_irq_affinity = 0;
	}
	void TearDown() override
	{
		// Both hooks point into box, which dies with the fixture.
		host_set_port_handler(nullptr);
		host_set_firmware_memory(0, 0, nullptr);
		setup_max_cpus = saved_max;
		no_irq_affinity = saved_affinity;
	}
	std::string run()
	{
		LogCapture log;
		vsmp_init();
		return log.untimed();
	}
	VsmpBox box;
	unsigned int saved_max;
	int saved_affinity;
};

TEST_F(Vsmp, TopologyWordCapsProcessors)
{
	static const struct {
		u32 topology;
		// Bits 16-18 give a field width, with 0 meaning 8; the count is that many low bits plus
		// one. 0x00030005 keeps 3 bits, 5 + 1 = 6; 0x00010003 keeps one bit, 1 + 1 = 2.
		unsigned int cpus;
	} cases[] = {{0x00030005, 6}, {0x000000ff, 256}, {0x00010003, 2}, {0x00070000, 1}};

	for (const auto &c : cases) {
		// The cap from the previous case would otherwise pass for a maxcpus limit.
		setup_max_cpus = NR_CPUS;
		box.regs[4] = c.topology;
		std::string log = run();
		EXPECT_EQ(is_vsmp, 1);
		EXPECT_EQ(setup_max_cpus, c.cpus) << std::hex << c.topology;
		EXPECT_NE(log.find("vSMP CTL: Capping CPUs to " + std::to_string(c.cpus) + " (CONFIG_X86_VSMP is unset)\n"),
			  std::string::npos);
	}
}

/* "maxcpus" given: no cap, the control step still runs. */
TEST_F(Vsmp, MaxcpusKeepsItsLimit)
{
	setup_max_cpus = 3;
	box.regs[4] = 0x00030005;
	std::string log = run();
	EXPECT_EQ(setup_max_cpus, 3u);
	EXPECT_EQ(log.find("Capping"), std::string::npos);
	EXPECT_NE(log.find("vSMP CTL: control set to:"), std::string::npos);
}

TEST_F(Vsmp, ControlBitFixesAffinity)
{
	static const struct {
		u32 caps, ctl, written;
		// Only when bit 8 is set in both words is it cleared in control and affinity fixed; other
		// control bits stay, so 0x1ff becomes 0xff.
		int fixed;
	} cases[] = {{0x100, 0x100, 0, 1}, {0x100, 0, 0, 0}, {0, 0x100, 0x100, 0}, {0x101, 0x1ff, 0xff, 1}};

	for (const auto &c : cases) {
		no_irq_affinity = 0;
		box.regs[0] = c.caps;
		box.regs[1] = c.ctl;
		char want[160];
		snprintf(want, sizeof(want),
			 "vSMP CTL: capabilities:0x%08x  control:0x%08x\nvSMP CTL: control set to:0x%08x\n", c.caps,
			 c.ctl, c.written);
		std::string log = run();
		EXPECT_EQ(box.regs[1], c.written);
		EXPECT_EQ(no_irq_affinity, c.fixed);
		EXPECT_NE(log.find(want), std::string::npos) << log;
	}
}

TEST_F(Vsmp, OtherMachinesUntouched)
{
	// Both bit 8s are set below, so a control step run by mistake would show in regs[1].
	box.signature = 0x12378086;
	box.regs[1] = 0x100;
	box.regs[0] = 0x100;
	EXPECT_EQ(run(), "");
	EXPECT_EQ(is_vsmp, 0);
	EXPECT_EQ(setup_max_cpus, (unsigned)NR_CPUS);
	EXPECT_EQ(box.regs[1], 0x100u);
}

TEST(PnpBios, DisabledOnlyWithoutIt)
{
	// No fixture restores this flag, so the test does; EXPECT lets it get there after a failure.
	int saved = x86_platform.legacy.devices.pnpbios;

	x86_platform.legacy.devices.pnpbios = 1;
	EXPECT_FALSE(x86_pnpbios_disabled());
	x86_platform.legacy.devices.pnpbios = 0;
	EXPECT_TRUE(x86_pnpbios_disabled());
	x86_platform.legacy.devices.pnpbios = saved;
}

} // namespace
} // namespace vsmp_test
