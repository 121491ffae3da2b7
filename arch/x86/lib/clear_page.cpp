// Zeroing a whole page in the form the processor does fastest: REP STOSB
// with fast strings, REP STOSQ where string instructions are good, else the
// unrolled loop of 8-byte stores.
#include <arch/cpufeature.h>
#include <arch/string.h>

extern "C" void clear_page(void *page)
{
	if (static_cpu_has(X86_FEATURE_ERMS))
		clear_page_erms(page);
	else if (static_cpu_has(X86_FEATURE_REP_GOOD))
		clear_page_rep(page);
	else
		clear_page_orig(page);
}
