/* Fixed arrays of address ranges: [start, end) with end 0 marking an empty
 * slot. */
#pragma once

#include <korvu/types.h>

struct range {
	u64 start;
	u64 end;
};

extern "C" {
/* Appends [start, end); returns the new count (unchanged when full). */
int add_range(struct range *range, int az, int nr_range, u64 start, u64 end);
/* Adds [start, end), merged with every range it touches or overlaps. */
int add_range_with_merge(struct range *range, int az, int nr_range, u64 start, u64 end);
/* Drops empty entries, sorts by start; returns the count. */
int clean_sort_range(struct range *range, int az);
/* Sorts the first nr entries by start. */
void sort_range(struct range *range, int nr);
/* Removes [start, end) from every non-empty slot of the az slots. */
void subtract_range(struct range *range, int az, u64 start, u64 end);
}
