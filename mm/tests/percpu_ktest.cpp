// Dynamic per-CPU memory on the machine: every possible processor's copy,
// the GS-relative operations on it, chunks mapped in the vmalloc area, and
// reuse after free.
#include <arch/page.h>
#include <korvu/cpumask.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/percpu.h>
#include <korvu/string.h>

#include "../percpu-internal.h"

KTEST(percpu, counters_on_every_possible_cpu)
{
	unsigned long *counter = alloc_percpu(unsigned long);
	unsigned long expect = 0;
	unsigned int cpu;

	KTEST_EXPECT(t, counter != nullptr);
	if (!counter)
		return;
	for_each_possible_cpu(cpu) {
		KTEST_EXPECT(t, *per_cpu_ptr(counter, cpu) == 0);
		*per_cpu_ptr(counter, cpu) = cpu + 1;
		expect += cpu + 1;
	}
	unsigned long sum = 0;
	for_each_possible_cpu(cpu)
		sum += *per_cpu_ptr(counter, cpu);
	KTEST_EXPECT(t, sum == expect);

	/* The physical page behind each copy holds the same value. */
	bool same = true;
	for_each_possible_cpu(cpu) {
		unsigned long *copy = per_cpu_ptr(counter, cpu);

		same &= *(unsigned long *)__va(per_cpu_ptr_to_phys(copy)) == *copy;
	}
	KTEST_EXPECT(t, same);

	/* This processor's copy through GS is the one per_cpu_ptr() gives. */
	this_cpu_add(*counter, 100);
	KTEST_EXPECT(t, this_cpu_read(*counter) == (unsigned long)raw_smp_processor_id() + 101);
	this_cpu_write(*counter, 7);
	KTEST_EXPECT(t, *per_cpu_ptr(counter, raw_smp_processor_id()) == 7);
	KTEST_EXPECT(t, this_cpu_ptr(counter) == per_cpu_ptr(counter, raw_smp_processor_id()));

	/* Dynamic areas are not the kernel's static per-CPU variables. */
	KTEST_EXPECT(t, !is_kernel_percpu_address((unsigned long)per_cpu_ptr(counter, 0)));
	KTEST_EXPECT(t, is_kernel_percpu_address((unsigned long)&per_cpu(this_cpu_off, 0)));
	free_percpu(counter);
}

KTEST(percpu, free_and_reallocate_zeroed)
{
	unsigned int cpu;
	bool reused = false, zero = true;

	/* Another task may allocate between the free and the next request and
	 * take the freed area first: such a round shows nothing about reuse
	 * and is taken again. Every area handed out must be zeroed. */
	for (int round = 0; round < 10 && !reused; round++) {
		u32 *a = (u32 *)__alloc_percpu(64, 8);

		KTEST_ASSERT(t, a != nullptr);
		for_each_possible_cpu(cpu)
			memset(per_cpu_ptr(a, cpu), 0xa5, 64);
		free_percpu(a);

		u32 *b = (u32 *)__alloc_percpu(64, 8);
		KTEST_ASSERT(t, b != nullptr);
		reused = b == a;
		for_each_possible_cpu(cpu)
			for (int i = 0; i < 16; i++)
				zero &= per_cpu_ptr(b, cpu)[i] == 0;
		free_percpu(b);
	}
	KTEST_EXPECT(t, reused);
	KTEST_EXPECT(t, zero);
	free_percpu(nullptr);
}

/* More than the first chunk holds: a chunk is made in the vmalloc area,
 * its pages are mapped on demand, and frees find it again. */
KTEST(percpu, chunks_beyond_the_first)
{
	/* At least N areas, and as many more as it takes to need a chunk
	 * the suites before this one did not leave free (at most MAX). */
	enum { N = 48, MAX = 512, SIZE = 4096 };
	static void *areas[MAX];
	unsigned long pages_before = pcpu_nr_pages();
	unsigned int cpu;
	int got = 0;

	for (int i = 0; i < MAX && (i < N || pcpu_nr_pages() == pages_before); i++) {
		areas[i] = __alloc_percpu(SIZE, SIZE);
		if (!areas[i])
			break;
		got++;
	}
	KTEST_EXPECT(t, got >= N);
	KTEST_EXPECT(t, pcpu_nr_pages() > pages_before);

	for (int i = 0; i < got; i++)
		KTEST_EXPECT(t, ((unsigned long)areas[i] & (SIZE - 1)) == 0);

	/* Write each copy, then read it back through the physical page. */
	bool ok = true;
	for (int i = 0; i < got; i++) {
		for_each_possible_cpu(cpu) {
			unsigned long *p = (unsigned long *)per_cpu_ptr(areas[i], cpu);

			p[0] = 0x1000UL * i + cpu;
			p[SIZE / sizeof(long) - 1] = ~p[0];
			ok &= *(unsigned long *)__va(per_cpu_ptr_to_phys(p)) == p[0];
		}
	}
	KTEST_EXPECT(t, ok);

	ok = true;
	for (int i = 0; i < got; i++)
		for_each_possible_cpu(cpu) {
			unsigned long *p = (unsigned long *)per_cpu_ptr(areas[i], cpu);

			ok &= p[0] == 0x1000UL * i + cpu && p[SIZE / sizeof(long) - 1] == ~p[0];
		}
	KTEST_EXPECT(t, ok);

	for (int i = 0; i < got; i++)
		free_percpu(areas[i]);

	/* The space is found again. */
	void *again = __alloc_percpu(SIZE, SIZE);
	KTEST_EXPECT(t, again != nullptr);
	free_percpu(again);
}
