/* Until performance events sample call chains: one buffer per
 * processor of the largest depth serves every chain (the stack walkers
 * fill it), so holding a reference on the buffers only checks the depth
 * asked for. */
#include <korvu/errno.h>
#include <korvu/perf_event.h>

int sysctl_perf_event_max_stack = PERF_MAX_STACK_DEPTH;

extern "C" {

int get_callchain_buffers(int max_stack)
{
	return max_stack > sysctl_perf_event_max_stack ? -EOVERFLOW : 0;
}

void put_callchain_buffers(void) {}

} // extern "C"
