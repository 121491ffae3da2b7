// Trimming of windows offered for resource allocation.
#include <korvu/ioport.h>

/* Cuts [start, end] out of res, keeping the larger part around it (the part
 * above when both are equal). */
static void resource_clip(struct resource *res, resource_size_t start, resource_size_t end)
{
	resource_size_t low = 0, high = 0;

	if (res->end < start || res->start > end)
		return;
	if (res->start < start)
		low = start - res->start;
	if (res->end > end)
		high = res->end - end;
	if (low > high)
		res->end = start - 1;
	else
		res->start = end + 1;
}

extern "C" void arch_remove_reservations(struct resource *avail)
{
	/* Only memory windows: the BIOS ROM area just below 4 GiB. */
	if (!(avail->flags & IORES_F_MEM))
		return;
	resource_clip(avail, 0xffe00000, 0xffffffff);
}
