/* Stand-in for a service the placement of new mappings calls before its
 * subsystem exists; a weak definition the real one replaces:
 *
 * - A random page in a range (the random-number layer's address helpers
 *   replace): the whole pages of [start, start + range) are counted and
 *   one is picked from two 32-bit draws of the generator. */
#include <korvu/compiler.h>
#include <korvu/mm.h>
#include <korvu/random.h>

extern "C" __weak unsigned long randomize_page(unsigned long start, unsigned long range)
{
	if (offset_in_page(start)) {
		if (range < PAGE_ALIGN(start) - start)
			return PAGE_ALIGN(start);
		range -= PAGE_ALIGN(start) - start;
		start = PAGE_ALIGN(start);
	}
	if (start > ULONG_MAX - range)
		range = ULONG_MAX - start;
	range >>= PAGE_SHIFT;
	if (!range)
		return start;
	u64 draw = ((u64)get_random_u32() << 32) | get_random_u32();

	return start + ((draw % range) << PAGE_SHIFT);
}
