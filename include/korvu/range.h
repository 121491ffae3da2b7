/* Fixed arrays of address ranges: [start, end) with end 0 marking an empty
 * slot. */
#pragma once

#include <korvu/types.h>

struct range {
	u64 start;
	u64 end;
};

extern "C" {
/* Sorts the first nr entries by start. */
void sort_range(struct range *range, int nr);
/* Removes [start, end) from every non-empty slot of the az slots. */
void subtract_range(struct range *range, int az, u64 start, u64 end);
}
