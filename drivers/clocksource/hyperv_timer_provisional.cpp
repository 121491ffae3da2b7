/* Until Hyper-V guests: there is no Hyper-V reference TSC page to map. */
#include <korvu/compiler.h>
#include <korvu/hyperv_timer.h>

extern "C" {

/* No Hyper-V reference TSC page. */
__weak unsigned long hv_get_tsc_pfn(void) { return 0; }

} // extern "C"
