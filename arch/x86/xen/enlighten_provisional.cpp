/* Until Xen guests: no Xen domain is recognised, so both Xen entries of
 * hypervisor detection answer "not this one" and install nothing. */
#include <arch/hypervisor.h>

extern "C" {

static u32 xen_platform_pv(void) { return 0; }
static u32 xen_platform_hvm(void) { return 0; }

const struct hypervisor_x86 x86_hyper_xen_pv = {
	.name = "Xen PV", .detect = xen_platform_pv, .type = X86_HYPER_XEN_PV, .ignore_nopv = true};
const struct hypervisor_x86 x86_hyper_xen_hvm = {
	.name = "Xen HVM", .detect = xen_platform_hvm, .type = X86_HYPER_XEN_HVM, .ignore_nopv = true};

} // extern "C"
