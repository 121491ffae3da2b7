// The legacy devices each boot-protocol sub-architecture is expected to
// have, and the platform hook that may change them.
#include <gtest/gtest.h>

#include <arch/bootparam.h>
#include <arch/setup.h>
#include <arch/x86_init.h>

namespace platform_quirks_test {
namespace {

// One row pairs a boot-protocol value with the legacy state expected for it; warm_reset has no
// column because every row expects 1.
struct SubarchCase {
	u32 subarch;
	enum x86_legacy_i8042_state i8042;
	int rtc, reserve_bios_regions, pnpbios;
};

TEST(PlatformQuirks, LegacyDevicesBySubarchitecture)
{
	// Only the PC row expects the BIOS regions reserved; the bare 9 expects the same results as
	// the LGUEST row.
	const SubarchCase cases[] = {
		{X86_SUBARCH_PC, X86_LEGACY_I8042_EXPECTED_PRESENT, 1, 1, 1},
		{X86_SUBARCH_LGUEST, X86_LEGACY_I8042_EXPECTED_PRESENT, 1, 0, 1},
		{X86_SUBARCH_XEN, X86_LEGACY_I8042_EXPECTED_PRESENT, 0, 0, 0},
		{X86_SUBARCH_INTEL_MID, X86_LEGACY_I8042_PLATFORM_ABSENT, 0, 0, 0},
		{X86_SUBARCH_CE4100, X86_LEGACY_I8042_PLATFORM_ABSENT, 0, 0, 0},
		{9, X86_LEGACY_I8042_EXPECTED_PRESENT, 1, 0, 1},
	};
	u32 saved = boot_params.hdr.hardware_subarch;

	for (const auto &c : cases) {
		SCOPED_TRACE(c.subarch);
		// Cleared for each row so that a value left by the previous one cannot satisfy a check;
		// no_vga then gets a nonzero mark, which shows whether the call overwrites it.
		x86_platform.legacy = {};
		x86_platform.legacy.no_vga = 1;
		boot_params.hdr.hardware_subarch = c.subarch;
		x86_early_init_platform_quirks();
		EXPECT_EQ(x86_platform.legacy.i8042, c.i8042);
		EXPECT_EQ(x86_platform.legacy.rtc, c.rtc);
		EXPECT_EQ(x86_platform.legacy.warm_reset, 1);
		EXPECT_EQ(x86_platform.legacy.reserve_bios_regions, c.reserve_bios_regions);
		EXPECT_EQ(x86_platform.legacy.devices.pnpbios, c.pnpbios);
		/* Left as it was. */
		EXPECT_EQ(x86_platform.legacy.no_vga, 1);
	}
	boot_params.hdr.hardware_subarch = saved;
}

TEST(PlatformQuirks, PlatformHookHasTheLastWord)
{
	u32 saved = boot_params.hdr.hardware_subarch;

	boot_params.hdr.hardware_subarch = X86_SUBARCH_PC;
	// The PC row above expects warm_reset to be 1, so reading 0 afterwards shows the hook's write
	// outlasted the default.
	x86_platform.set_legacy_features = [] { x86_platform.legacy.warm_reset = 0; };
	x86_early_init_platform_quirks();
	EXPECT_EQ(x86_platform.legacy.warm_reset, 0);
	EXPECT_EQ(x86_platform.legacy.reserve_bios_regions, 1);
	// The hook is global; left installed, it would clear warm_reset in later calls too.
	x86_platform.set_legacy_features = nullptr;
	boot_params.hdr.hardware_subarch = saved;
}

} // namespace
} // namespace platform_quirks_test
