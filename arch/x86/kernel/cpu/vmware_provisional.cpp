/* Until VMware guests: VMware is never recognised, so its entry of
 * hypervisor detection answers "not this one" and installs nothing. */
#include <arch/hypervisor.h>

extern "C" {

static u32 vmware_platform(void) { return 0; }

const struct hypervisor_x86 x86_hyper_vmware = {
	.name = "VMware", .detect = vmware_platform, .type = X86_HYPER_VMWARE, .ignore_nopv = false};

} // extern "C"
