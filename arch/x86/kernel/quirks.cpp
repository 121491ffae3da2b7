// Platform quirks of x86 chipsets: which machines are Apple's, for the
// early quirks that only apply there.
#include <arch/setup.h>
#include <korvu/dmi.h>
#include <korvu/init.h>

extern "C" {

bool x86_apple_machine;

void __init early_platform_quirks(void)
{
	x86_apple_machine = dmi_match(DMI_SYS_VENDOR, "Apple Inc.") || dmi_match(DMI_SYS_VENDOR, "Apple Computer, Inc.");
}

} // extern "C"
