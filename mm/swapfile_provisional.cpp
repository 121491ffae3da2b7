// The swap totals.
//
// Provisional: swap areas cannot be switched on yet, so there is no swap
// at all. The swap-area code replaces this file with totals over its
// areas.
#include <korvu/swap.h>
#include <uapi/korvu/sysinfo.h>

extern "C" void si_swapinfo(struct sysinfo *val)
{
	val->freeswap = 0;
	val->totalswap = 0;
}
