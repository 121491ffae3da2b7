// The hypervisor the kernel runs under.
//
// Until hypervisor detection (init_hypervisor_platform): every platform
// counts as native.
#include <arch/hypervisor.h>

extern "C" {

enum x86_hypervisor_type x86_hyper_type = X86_HYPER_NATIVE;

} // extern "C"
