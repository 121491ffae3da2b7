// The legacy devices a platform is expected to have, by the boot
// protocol's hardware sub-architecture; a platform hook may change them.
#include <arch/bootparam.h>
#include <arch/setup.h>
#include <arch/x86_init.h>
#include <korvu/init.h>

extern "C" {

void __init x86_early_init_platform_quirks(void)
{
	x86_platform.legacy.i8042 = X86_LEGACY_I8042_EXPECTED_PRESENT;
	x86_platform.legacy.rtc = 1;
	x86_platform.legacy.warm_reset = 1;
	x86_platform.legacy.reserve_bios_regions = 0;
	x86_platform.legacy.devices.pnpbios = 1;

	switch (boot_params.hdr.hardware_subarch) {
	case X86_SUBARCH_PC:
		x86_platform.legacy.reserve_bios_regions = 1;
		break;
	case X86_SUBARCH_XEN:
		x86_platform.legacy.devices.pnpbios = 0;
		x86_platform.legacy.rtc = 0;
		break;
	case X86_SUBARCH_INTEL_MID:
	case X86_SUBARCH_CE4100:
		x86_platform.legacy.devices.pnpbios = 0;
		x86_platform.legacy.i8042 = X86_LEGACY_I8042_PLATFORM_ABSENT;
		x86_platform.legacy.rtc = 0;
		break;
	default:
		break;
	}
	if (x86_platform.set_legacy_features)
		x86_platform.set_legacy_features();
}

} // extern "C"
