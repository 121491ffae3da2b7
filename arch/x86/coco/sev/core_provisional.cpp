/* Until SEV guests: no processor is an SEV-SNP guest, so a secondary
 * processor wakes the usual way. */
#include <arch/sev.h>
#include <korvu/compiler.h>

extern "C" {

__weak void snp_set_wakeup_secondary_cpu(void) {}

} // extern "C"
