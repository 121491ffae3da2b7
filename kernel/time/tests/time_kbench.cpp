// Reading the clocks, in guest instructions: the precise monotonic read
// (sequence count and a counter read through the current clock source) and
// the NMI-safe fast read.
#include <korvu/kbench.h>
#include <korvu/timekeeping.h>

KBENCH(ktime_get, 10000)
{
	for (unsigned long i = 0; i < b->ops; i++)
		ktime_get();
}

KBENCH(ktime_get_mono_fast_ns, 10000)
{
	for (unsigned long i = 0; i < b->ops; i++)
		ktime_get_mono_fast_ns();
}
