// Host tests of the HPET's start-up checks: a register block in memory
// (the mapping is redirected to it) that is absent, has a period out of
// range, too few channels, unknown configuration bits or a counter that
// does not count. Each is refused without a trace: no clock source, no
// address, the block's state reported where the firmware left stray bits.
#include <host/log_capture.h>

#include <arch/acpi.h>
#include <arch/page.h>
#include <arch/processor.h>
#include <korvu/clocksource.h>
#include <korvu/hpet.h>

namespace hpet_test {

constexpr u64 BASE = 0xfed00000;

struct Block {
	alignas(8) u32 regs[HPET_MMAP_SIZE / 4];
	u32 &at(unsigned int off) { return regs[off / 4]; }
};

Block block;
int maps;

bool hpet_listed()
{
	char buf[PAGE_SIZE];
	ssize_t n = available_clocksource_show(nullptr, nullptr, buf);

	return std::string(buf, (size_t)n).find("hpet ") != std::string::npos;
}

} // namespace hpet_test

using namespace hpet_test;

extern "C" void *__wrap_ioremap(resource_size_t phys, unsigned long size)
{
	maps++;
	EXPECT_EQ(phys, BASE);
	EXPECT_EQ(size, (unsigned long)HPET_MMAP_SIZE);
	return &block;
}

TEST(Hpet, BrokenBlocksAreRefusedWithoutATrace)
{
	/* Three channels with legacy replacement, 10 MHz. */
	const u32 good_id = 0x8086a201, good_period = 100000000;
	struct Case {
		const char *what;
		u32 cfg, id, period, t0_cfg;
		const char *message;
	};
	const Case cases[] = {
		{"no block", 0xffffffff, good_id, good_period, 0, "hpet: Config register invalid. Disabling HPET"},
		{"period 0", 0, good_id, 0, 0, nullptr},
		{"period all ones", 0, good_id, 0xffffffff, 0, nullptr},
		{"period below 100,000 fs", 0, good_id, 99999, 0, nullptr},
		{"one channel", 0, good_id & ~HPET_ID_NUMBER, good_period, 0, nullptr},
		{"frozen counter", 0, good_id, good_period, 0, "hpet: Counter not counting. HPET disabled"},
		{"stray global bit", 0x4, good_id, good_period, 0, "hpet: Global config: Unknown bits 0x4"},
		{"stray channel bit", 0, good_id, good_period, 0x1 | HPET_TN_ENABLE | HPET_TN_FSB,
		 "hpet: Channel #0 config: Unknown bits 0x1"},
	};
	u8 vendor = boot_cpu_data.x86_vendor;

	/* Not an Intel part: no package C10 check. */
	boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
	for (const Case &c : cases) {
		LogCapture log;

		memset(&block, 0, sizeof(block));
		block.at(HPET_CFG) = c.cfg;
		block.at(HPET_ID) = c.id;
		block.at(HPET_PERIOD) = c.period;
		block.at(HPET_T0_CFG) = c.t0_cfg;
		hpet_address = BASE;
		maps = 0;

		EXPECT_FALSE(hpet_enable()) << c.what;
		EXPECT_EQ(maps, 1) << c.what;
		EXPECT_EQ(hpet_address, 0u) << c.what;
		EXPECT_FALSE(is_hpet_enabled()) << c.what;
		EXPECT_FALSE(hpet_listed()) << c.what;
		if (c.message) {
			EXPECT_NE(log.text().find(c.message), std::string::npos) << c.what << "\n" << log.text();
		}
	}
	/* Channels are left without interrupts, whatever the firmware set. */
	EXPECT_EQ(block.at(HPET_T0_CFG) & (HPET_TN_ENABLE | HPET_TN_FSB), 0u);

	/* Disabled, or no address: the block is not even mapped. */
	maps = 0;
	hpet_address = 0;
	EXPECT_FALSE(hpet_enable());
	hpet_address = BASE;
	boot_hpet_disable = true;
	EXPECT_FALSE(hpet_enable());
	boot_hpet_disable = false;
	hpet_address = 0;
	EXPECT_EQ(maps, 0);
	boot_cpu_data.x86_vendor = vendor;
}
