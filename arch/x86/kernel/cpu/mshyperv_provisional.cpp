/* Until Hyper-V guests: Hyper-V is never recognised, so its entry of
 * hypervisor detection answers "not this one" and installs nothing. */
#include <arch/hypervisor.h>

extern "C" {

static u32 ms_hyperv_platform(void) { return 0; }

const struct hypervisor_x86 x86_hyper_ms_hyperv = {
	.name = "Microsoft Hyper-V", .detect = ms_hyperv_platform, .type = X86_HYPER_MS_HYPERV, .ignore_nopv = false};

} // extern "C"
