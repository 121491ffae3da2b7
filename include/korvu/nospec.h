/* Bounding an index under speculation: the mask is all ones when index <
 * size and zero otherwise, computed without a branch the processor could
 * mispredict. */
#pragma once

static inline unsigned long array_index_mask_nospec(unsigned long index, unsigned long size)
{
	return (unsigned long)(~(long)(index | (size - 1UL - index)) >> (sizeof(long) * 8 - 1));
}

#define array_index_nospec(index, size) ((index) & (__typeof__(index))array_index_mask_nospec((index), (size)))

/* Stops speculation: no later instruction runs, even speculatively,
 * before the earlier ones are done. */
static inline void barrier_nospec(void) { asm volatile("lfence" ::: "memory"); }
