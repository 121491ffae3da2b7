// Fixed arrays of address ranges.
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/range.h>
#include <korvu/sort.h>
#include <korvu/string.h>

extern "C" {

// Appends the range in slot nr_range without looking for overlaps, and returns the new count. An
// empty range or a full array changes nothing and returns the old count.
int add_range(struct range *range, int az, int nr_range, u64 start, u64 end)
{
	if (start >= end)
		return nr_range;
	if (nr_range >= az)
		return nr_range;

	range[nr_range].start = start;
	range[nr_range].end = end;
	return nr_range + 1;
}

int add_range_with_merge(struct range *range, int az, int nr_range, u64 start, u64 end)
{
	if (start >= end)
		return nr_range;

	/* Swallow every range that touches or overlaps, then add once. */
	for (int i = 0; i < nr_range; i++) {
		u64 common_start, common_end;

		if (!range[i].end)
			continue;
		common_start = max(range[i].start, start);
		common_end = min(range[i].end, end);
		// Equal bounds pass, so touching ranges merge too: adding 20-30 to a stored 10-20 gives 20
		// and 20, and the new range grows to 10-30.
		if (common_start > common_end)
			continue;

		start = min(range[i].start, start);
		end = max(range[i].end, end);

		memmove(&range[i], &range[i + 1], (nr_range - (i + 1)) * sizeof(range[i]));
		range[nr_range - 1].start = 0;
		range[nr_range - 1].end = 0;
		nr_range--;
		// The next range has just moved down into slot i, so this index must be looked at again.
		i--;
	}
	return add_range(range, az, nr_range, start, end);
}

static int cmp_range(const void *x1, const void *x2)
{
	const struct range *r1 = (const struct range *)x1;
	const struct range *r2 = (const struct range *)x2;

	// Compares instead of subtracting, since a u64 difference may not fit the int result.
	if (r1->start < r2->start)
		return -1;
	return r1->start > r2->start;
}

void sort_range(struct range *range, int nr) { sort(range, nr, sizeof(struct range), cmp_range, nullptr); }

// az is the size of the whole array, not a count of used slots: a split needs the empty ones.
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
				// Taking 20-30 from 10-50 stores 30-50 here. This reads the old r->end, so the cut
				// to 20 has to come afterwards.
				range[i].end = r->end;
				range[i].start = end;
			} else {
				pr_err("%s: run out of slot in ranges\n", __func__);
			}
			r->end = start;
		}
	}
}

int clean_sort_range(struct range *range, int az)
{
	int i, j, k = az - 1, nr_range = az;

	/* Move the non-empty ranges to the front. */
	for (i = 0; i < k; i++) {
		if (range[i].end)
			continue;
		for (j = k; j > i; j--) {
			if (range[j].end) {
				k = j;
				break;
			}
		}
		// Nothing is left beyond slot i, so the front is already packed.
		if (j == i)
			break;
		range[i].start = range[k].start;
		range[i].end = range[k].end;
		range[k].start = 0;
		range[k].end = 0;
		k--;
	}
	// If no slot is empty, nr_range keeps its initial az.
	for (i = 0; i < az; i++) {
		if (!range[i].end) {
			nr_range = i;
			break;
		}
	}
	sort_range(range, nr_range);
	return nr_range;
}

} // extern "C"
