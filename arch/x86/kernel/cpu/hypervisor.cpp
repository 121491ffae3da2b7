// The hypervisor the kernel runs under.
//
// Provisional: detection (init_hypervisor_platform) does not exist yet, so
// every platform counts as native until it does.
#include <arch/hypervisor.h>

extern "C" {

enum x86_hypervisor_type x86_hyper_type = X86_HYPER_NATIVE;

} // extern "C"
