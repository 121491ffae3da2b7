/* Sets of processors: one bit per processor number.
 *
 * A full mask of NR_CPUS bits is 1 KiB, too large for kernel stacks, so
 * masks made at run time are allocated (cpumask_var_t is a pointer) with
 * only the words needed for nr_cpu_ids bits. Every operation therefore works
 * on nr_cpu_ids bits and never touches a word past them. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/bitmap.h>
#include <korvu/gfp_types.h>
#include <korvu/threads.h>
#include <korvu/types.h>

/* Wraps the generic bitmap and bit-search calls so that they work on sets of processors. The
   inline helpers pass a mask's bit array and the run-time bound nr_cpu_ids to those calls; a
   search reports a miss with a number at or past that bound, which is also how the loops end.
   Masks may be allocated by a caller as cpumask_var_t and freed again, be one of the system-wide
   sets, or be a constant one-bit mask that cpumask_of finds inside a shared table. The system-wide
   sets are read through const pointers and changed through the set_cpu functions. */
struct cpumask {
	DECLARE_BITMAP(bits, NR_CPUS);
};
typedef struct cpumask cpumask_t;
/* The memory behind this pointer may be shorter than struct cpumask, so sizeof(struct cpumask) and
   plain structure assignment would run past its end. Size it with cpumask_size and copy it with
   cpumask_copy. */
typedef struct cpumask *cpumask_var_t;

/* Being a macro, it keeps the constness of the pointer it is given: a const mask yields const
   words. */
#define cpumask_bits(maskp) ((maskp)->bits)

extern "C" {
/* One more than the highest possible processor number, fixed at start-up. */
extern unsigned int nr_cpu_ids;

/* The system-wide sets, kept by the CPU hot-plug code; readers sample them
 * without locks. */
extern struct cpumask __cpu_possible_mask;
extern struct cpumask __cpu_online_mask;
extern struct cpumask __cpu_present_mask;
extern struct cpumask __cpu_active_mask;
extern struct cpumask __cpu_dying_mask;
/* The online count is held apart from the mask so that num_online_cpus is a single atomic read.
   Changing a bit of __cpu_online_mask directly leaves this count as it was. */
extern atomic_t __num_online_cpus;

bool alloc_cpumask_var_node(cpumask_var_t *mask, gfp_t flags, int node);
void free_cpumask_var(cpumask_var_t mask);
void alloc_bootmem_cpumask_var(cpumask_var_t *mask);
void free_bootmem_cpumask_var(cpumask_var_t mask);

unsigned int cpumask_next_wrap(int n, const struct cpumask *mask, int start, bool wrap);
unsigned int cpumask_any_distribute(const struct cpumask *srcp);
unsigned int cpumask_any_and_distribute(const struct cpumask *src1p,
					const struct cpumask *src2p);
unsigned int cpumask_local_spread(unsigned int i, int node);

void set_cpu_online(unsigned int cpu, bool online);
}

/* A variable, not the constant NR_CPUS. It must have its final value before masks are sized by it:
   if it grew later, operations would run past the end of masks allocated earlier. */
#define nr_cpumask_bits nr_cpu_ids

/* The const casts make the compiler reject an attempt to pass a system-wide set to a helper that
   writes, such as cpumask_set_cpu. */
#define cpu_possible_mask ((const struct cpumask *)&__cpu_possible_mask)
#define cpu_online_mask ((const struct cpumask *)&__cpu_online_mask)
#define cpu_present_mask ((const struct cpumask *)&__cpu_present_mask)
#define cpu_active_mask ((const struct cpumask *)&__cpu_active_mask)
#define cpu_dying_mask ((const struct cpumask *)&__cpu_dying_mask)

/* Bytes of a mask allocated for this machine. */
static inline unsigned int cpumask_size(void)
{
	/* Rounds up to whole longs, since the bit operations work on whole words. With 64-bit longs
	   and nr_cpu_ids 70 this is 2 longs, 16 bytes. */
	return BITS_TO_LONGS(nr_cpumask_bits) * sizeof(long);
}

static inline unsigned int cpumask_first(const struct cpumask *srcp)
{
	/* An empty mask gives nr_cpu_ids, which is not a valid processor number, so the result must be
	   compared with nr_cpu_ids before it is used. */
	return find_first_bit(cpumask_bits(srcp), nr_cpumask_bits);
}

static inline unsigned int cpumask_first_zero(const struct cpumask *srcp)
{
	return find_first_zero_bit(cpumask_bits(srcp), nr_cpumask_bits);
}

static inline unsigned int cpumask_first_and(const struct cpumask *srcp1,
					     const struct cpumask *srcp2)
{
	return find_first_and_bit(cpumask_bits(srcp1), cpumask_bits(srcp2), nr_cpumask_bits);
}

static inline unsigned int cpumask_last(const struct cpumask *srcp)
{
	return find_last_bit(cpumask_bits(srcp), nr_cpumask_bits);
}

/* The next processor after n (n = -1 starts at 0); nr_cpu_ids when none. */
static inline unsigned int cpumask_next(int n, const struct cpumask *srcp)
{
	/* The search begins at n + 1, so passing back the previous result continues a walk without
	   returning the same processor twice. */
	return find_next_bit(cpumask_bits(srcp), nr_cpumask_bits, n + 1);
}

static inline unsigned int cpumask_next_zero(int n, const struct cpumask *srcp)
{
	return find_next_zero_bit(cpumask_bits(srcp), nr_cpumask_bits, n + 1);
}

static inline unsigned int cpumask_next_and(int n, const struct cpumask *src1p,
					    const struct cpumask *src2p)
{
	return find_next_and_bit(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits, n + 1);
}

/* Looks for a processor that is in src1p and not in src2p, without needing a temporary mask for
   the difference. */
static inline unsigned int cpumask_next_andnot(int n, const struct cpumask *src1p,
					       const struct cpumask *src2p)
{
	return find_next_andnot_bit(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits,
				    n + 1);
}

/* The cpu-th processor of the mask (from 0); nr_cpu_ids or more if none. */
static inline unsigned int cpumask_nth(unsigned int cpu, const struct cpumask *srcp)
{
	/* Counts set bits, not processor numbers: for a mask of processors 1, 4 and 6, cpu = 1 gives
	   4, and cpu = 3 finds nothing. */
	return find_nth_bit(cpumask_bits(srcp), nr_cpumask_bits, cpu);
}

static inline unsigned int cpumask_nth_and(unsigned int cpu, const struct cpumask *srcp1,
					   const struct cpumask *srcp2)
{
	return find_nth_and_bit(cpumask_bits(srcp1), cpumask_bits(srcp2), nr_cpumask_bits, cpu);
}

/* Takes the lowest-numbered processor, so repeated calls on an unchanged mask give the same one
   and do not spread work. */
#define cpumask_any(srcp) cpumask_first(srcp)
/* Any CPU of the mask but cpu, or nr_cpu_ids when there is none. */
static inline unsigned int cpumask_any_but(const struct cpumask *mask, unsigned int cpu)
{
	unsigned int i = cpumask_first(mask);

	/* An empty mask also leaves here, with nr_cpu_ids. For the mask {2, 5}, cpu 5 returns 2 at
	   once, while cpu 2 goes on to the search below and returns 5. */
	if (i != cpu)
		return i;
	return cpumask_next((int)cpu, mask);
}
#define cpumask_any_and(mask1, mask2) cpumask_first_and((mask1), (mask2))

/* The mask is read as the loop advances, not copied first, so changes to bits ahead of the current
   processor can still be seen. When the loop runs to its end, cpu is no longer a valid processor
   number. */
#define for_each_cpu(cpu, mask) for_each_set_bit(cpu, cpumask_bits(mask), nr_cpumask_bits)
#define for_each_cpu_and(cpu, mask1, mask2) \
	for_each_and_bit(cpu, cpumask_bits(mask1), cpumask_bits(mask2), nr_cpumask_bits)
#define for_each_cpu_andnot(cpu, mask1, mask2) \
	for_each_andnot_bit(cpu, cpumask_bits(mask1), cpumask_bits(mask2), nr_cpumask_bits)
#define for_each_cpu_or(cpu, mask1, mask2) \
	for_each_or_bit(cpu, cpumask_bits(mask1), cpumask_bits(mask2), nr_cpumask_bits)

/* Every processor of the mask once, starting at start and wrapping round. */
#define for_each_cpu_wrap(cpu, mask, start)                                            \
	for ((cpu) = cpumask_next_wrap((start) - 1, (mask), (start), false);           \
	     (cpu) < nr_cpumask_bits; (cpu) = cpumask_next_wrap((cpu), (mask), (start), true))

#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)
#define for_each_online_cpu(cpu) for_each_cpu((cpu), cpu_online_mask)
#define for_each_present_cpu(cpu) for_each_cpu((cpu), cpu_present_mask)

/* Atomic, so processors may change different bits of the same word at once. The number is not
   checked here: cpu must be below nr_cpu_ids, or the write may land outside an allocated mask. */
static inline void cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp)
{
	set_bit(cpu, cpumask_bits(dstp));
}

/* A plain read, change and write of the word. Use it on masks no one else is changing; otherwise a
   simultaneous update of a neighbouring bit can be lost. */
static inline void __cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp)
{
	__set_bit(cpu, cpumask_bits(dstp));
}

static inline void cpumask_clear_cpu(int cpu, struct cpumask *dstp)
{
	clear_bit(cpu, cpumask_bits(dstp));
}

static inline void __cpumask_clear_cpu(int cpu, struct cpumask *dstp)
{
	__clear_bit(cpu, cpumask_bits(dstp));
}

static inline bool cpumask_test_cpu(int cpu, const struct cpumask *cpumask)
{
	return test_bit(cpu, cpumask_bits(cpumask));
}

/* Returns the bit's old value in the same atomic step, so when several processors race to set one
   clear bit, exactly one of them gets false. */
static inline bool cpumask_test_and_set_cpu(int cpu, struct cpumask *cpumask)
{
	return test_and_set_bit(cpu, cpumask_bits(cpumask));
}

static inline bool cpumask_test_and_clear_cpu(int cpu, struct cpumask *cpumask)
{
	return test_and_clear_bit(cpu, cpumask_bits(cpumask));
}

/* Sets the processors below nr_cpu_ids and nothing above them. */
static inline void cpumask_setall(struct cpumask *dstp)
{
	bitmap_fill(cpumask_bits(dstp), nr_cpumask_bits);
	/* The fill may set whole words, so the unused high bits of the last word are cleared again.
	   With nr_cpu_ids 70 and 64-bit longs, word 1 keeps its low 6 bits. With 128 there is no
	   partial word, and the test prevents a write to word 2, one past the mask. */
	if (nr_cpumask_bits % BITS_PER_LONG)
		cpumask_bits(dstp)[nr_cpumask_bits / BITS_PER_LONG] &=
			BITMAP_LAST_WORD_MASK(nr_cpumask_bits);
}

static inline void cpumask_clear(struct cpumask *dstp)
{
	bitmap_zero(cpumask_bits(dstp), nr_cpumask_bits);
}

/* Returns whether the result holds at least one processor, which saves a separate cpumask_empty
   call. */
static inline bool cpumask_and(struct cpumask *dstp, const struct cpumask *src1p,
			       const struct cpumask *src2p)
{
	return bitmap_and(cpumask_bits(dstp), cpumask_bits(src1p), cpumask_bits(src2p),
			  nr_cpumask_bits);
}

static inline void cpumask_or(struct cpumask *dstp, const struct cpumask *src1p,
			      const struct cpumask *src2p)
{
	bitmap_or(cpumask_bits(dstp), cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits);
}

static inline void cpumask_xor(struct cpumask *dstp, const struct cpumask *src1p,
			       const struct cpumask *src2p)
{
	bitmap_xor(cpumask_bits(dstp), cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits);
}

/* Keeps what is in src1p but not in src2p, so the order matters: {1, 2, 3} without {2} gives {1,
   3}. */
static inline bool cpumask_andnot(struct cpumask *dstp, const struct cpumask *src1p,
				  const struct cpumask *src2p)
{
	return bitmap_andnot(cpumask_bits(dstp), cpumask_bits(src1p), cpumask_bits(src2p),
			     nr_cpumask_bits);
}

static inline bool cpumask_equal(const struct cpumask *src1p, const struct cpumask *src2p)
{
	return bitmap_equal(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits);
}

static inline bool cpumask_intersects(const struct cpumask *src1p, const struct cpumask *src2p)
{
	return bitmap_intersects(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits);
}

/* True when src2p contains the whole of src1p; an empty src1p is therefore a subset of anything. */
static inline bool cpumask_subset(const struct cpumask *src1p, const struct cpumask *src2p)
{
	return bitmap_subset(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits);
}

static inline bool cpumask_empty(const struct cpumask *srcp)
{
	return bitmap_empty(cpumask_bits(srcp), nr_cpumask_bits);
}

static inline bool cpumask_full(const struct cpumask *srcp)
{
	return bitmap_full(cpumask_bits(srcp), nr_cpumask_bits);
}

static inline unsigned int cpumask_weight(const struct cpumask *srcp)
{
	return bitmap_weight(cpumask_bits(srcp), nr_cpumask_bits);
}

static inline unsigned int cpumask_weight_and(const struct cpumask *srcp1,
					      const struct cpumask *srcp2)
{
	return bitmap_weight_and(cpumask_bits(srcp1), cpumask_bits(srcp2), nr_cpumask_bits);
}

static inline void cpumask_copy(struct cpumask *dstp, const struct cpumask *srcp)
{
	bitmap_copy(cpumask_bits(dstp), cpumask_bits(srcp), nr_cpumask_bits);
}

/* Text forms: "%*pb" and "%*pbl" take these two arguments. */
#define cpumask_pr_args(maskp) nr_cpu_ids, cpumask_bits(maskp)

/* Reads the hexadecimal form, where "10f" means processors 0 to 3 and 8. No length is passed in,
   so UINT_MAX takes its place and buf must be a terminated string. */
static inline int cpumask_parse(const char *buf, struct cpumask *dstp)
{
	return bitmap_parse(buf, UINT_MAX, cpumask_bits(dstp), nr_cpumask_bits);
}

/* Reads the decimal list form, where "0-3,8" names the same set as "10f" does for cpumask_parse. */
static inline int cpulist_parse(const char *buf, struct cpumask *dstp)
{
	return bitmap_parselist(buf, cpumask_bits(dstp), nr_cpumask_bits);
}

static inline int cpumask_parse_user(const char __user *buf, int len, struct cpumask *dstp)
{
	return bitmap_parse_user(buf, len, cpumask_bits(dstp), nr_cpumask_bits);
}

static inline int cpumask_parselist_user(const char __user *buf, int len, struct cpumask *dstp)
{
	return bitmap_parselist_user(buf, len, cpumask_bits(dstp), nr_cpumask_bits);
}

static inline ssize_t cpumap_print_to_pagebuf(bool list, char *buf, const struct cpumask *mask)
{
	return bitmap_print_to_pagebuf(list, buf, cpumask_bits(mask), nr_cpu_ids);
}

/* Mask variables. */
static inline bool alloc_cpumask_var(cpumask_var_t *mask, gfp_t flags)
{
	return alloc_cpumask_var_node(mask, flags, -1);
}

static inline bool zalloc_cpumask_var_node(cpumask_var_t *mask, gfp_t flags, int node)
{
	return alloc_cpumask_var_node(mask, flags | __GFP_ZERO, node);
}

static inline bool zalloc_cpumask_var(cpumask_var_t *mask, gfp_t flags)
{
	return alloc_cpumask_var(mask, flags | __GFP_ZERO);
}

static inline bool cpumask_available(cpumask_var_t mask) { return mask != nullptr; }

/* The system-wide sets. */
static inline unsigned int num_online_cpus(void) { return atomic_read(&__num_online_cpus); }
/* Counts the bits of the mask on each call, unlike num_online_cpus, which reads a kept count. */
static inline unsigned int num_possible_cpus(void) { return cpumask_weight(cpu_possible_mask); }
static inline unsigned int num_present_cpus(void) { return cpumask_weight(cpu_present_mask); }

/* A sample that may be out of date as soon as it is returned. Hold cpus_read_lock around the test
   and the work that depends on it to keep the processor online. */
static inline bool cpu_online(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }
static inline bool cpu_possible(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_possible_mask); }
static inline bool cpu_present(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_present_mask); }
static inline bool cpu_active(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_active_mask); }
static inline bool cpu_dying(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_dying_mask); }

/* The atomic bit helpers are used because the bits of many processors share one word of the set. */
static inline void set_cpu_possible(unsigned int cpu, bool possible)
{
	if (possible)
		cpumask_set_cpu(cpu, &__cpu_possible_mask);
	else
		cpumask_clear_cpu(cpu, &__cpu_possible_mask);
}

static inline void set_cpu_present(unsigned int cpu, bool present)
{
	if (present)
		cpumask_set_cpu(cpu, &__cpu_present_mask);
	else
		cpumask_clear_cpu(cpu, &__cpu_present_mask);
}

static inline void set_cpu_active(unsigned int cpu, bool active)
{
	if (active)
		cpumask_set_cpu(cpu, &__cpu_active_mask);
	else
		cpumask_clear_cpu(cpu, &__cpu_active_mask);
}

static inline void set_cpu_dying(unsigned int cpu, bool dying)
{
	if (dying)
		cpumask_set_cpu(cpu, &__cpu_dying_mask);
	else
		cpumask_clear_cpu(cpu, &__cpu_dying_mask);
}

/* One-processor masks without storage of their own. */
extern "C" {
/* Row 1 + n has bit n of its first word set; every other word is zero. */
extern const unsigned long cpu_bit_bitmap[BITS_PER_LONG + 1][BITS_TO_LONGS(NR_CPUS)];

/* The mask of cpu alone: row 1 + cpu % BITS_PER_LONG, started cpu /
 * BITS_PER_LONG words early so that the bit lands in the right word; the
 * words before it are the zero tail of the row above. */
static inline const struct cpumask *cpumask_of(unsigned int cpu)
{
	/* Row 0 has no bit set; it is there so that row 1 has zero words in front of it when the
	   pointer is moved back. */
	const unsigned long *row = &cpu_bit_bitmap[0][0] + (1 + cpu % BITS_PER_LONG) * BITS_TO_LONGS(NR_CPUS);

	/* For cpu 70 with 64-bit longs, row 7 has bit 6 set and the pointer starts one word before it.
	   Word 0 of the result is then the zero end of row 6 and word 1 has bit 6, which is bit 70.
	   The result points into a shared constant table, so it needs no freeing and must not be
	   written. */
	return (const struct cpumask *)(row - cpu / BITS_PER_LONG);
}
}
