// Fixed arrays of address ranges.
#include <korvu/printk.h>
#include <korvu/range.h>

extern "C" {

void sort_range(struct range *range, int nr)
{
	/* Insertion sort: the arrays are a few dozen entries at most. */
	for (int i = 1; i < nr; i++) {
		struct range key = range[i];
		int j = i - 1;

		while (j >= 0 && range[j].start > key.start) {
			range[j + 1] = range[j];
			j--;
		}
		range[j + 1] = key;
	}
}

void subtract_range(struct range *range, int az, u64 start, u64 end)
{
	if (start >= end)
		return;

	for (int j = 0; j < az; j++) {
		struct range *r = &range[j];

		if (!r->end)
			continue;

		if (start <= r->start && end >= r->end) {
			r->start = 0;
			r->end = 0;
			continue;
		}
		if (start <= r->start && end > r->start && end < r->end) {
			r->start = end;
			continue;
		}
		if (start > r->start && start < r->end && end >= r->end) {
			r->end = start;
			continue;
		}
		if (start > r->start && end < r->end) {
			/* Strictly inside: the tail moves to the first empty slot. */
			int i;

			for (i = 0; i < az; i++)
				if (range[i].end == 0)
					break;
			if (i < az) {
				range[i].end = r->end;
				range[i].start = end;
			} else {
				pr_err("%s: run out of slot in ranges\n", __func__);
			}
			r->end = start;
		}
	}
}

} // extern "C"
