// In-kernel tests of CPU reverse maps over the machine's own topology:
// the initial spread, slots, the distances an affinity gives every CPU
// (judged against the sibling, package and node masks), an object moving
// elsewhere, and the interrupt glue's notification and release.
#include <arch/smp.h>
#include <korvu/cpu_rmap.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/interrupt.h>
#include <korvu/irq.h>
#include <korvu/irqdesc.h>
#include <korvu/ktest.h>
#include <korvu/numa.h>
#include <korvu/topology.h>
#include <korvu/workqueue.h>

namespace cpu_rmap_ktest {

/* The distance of cpu from an object whose affinity is only `at`. */
static u16 expected_dist(unsigned int cpu, unsigned int at)
{
	int node = cpu_to_node((int)at);

	if (cpu == at)
		return 0;
	if (cpumask_test_cpu(cpu, per_cpu(cpu_sibling_map, at)))
		return 1;
	if (cpumask_test_cpu(cpu, per_cpu(cpu_core_map, at)))
		return 2;
	if (cpumask_test_cpu(cpu, cpumask_of_node(node < 0 ? 0 : node)))
		return 3;
	return CPU_RMAP_DIST_INF;
}

KTEST(cpu_rmap, allocation_spreads_and_slots_fill)
{
	KTEST_EXPECT(t, alloc_cpu_rmap(65536, GFP_KERNEL) == nullptr);
	KTEST_EXPECT(t, alloc_cpu_rmap(0, GFP_KERNEL) == nullptr);
	struct cpu_rmap *m = alloc_cpu_rmap(4, GFP_KERNEL);
	unsigned int cpu;
	int objs[5];

	KTEST_ASSERT(t, m != nullptr);
	KTEST_EXPECT_EQ(t, m->size, 4);
	for_each_possible_cpu(cpu) {
		KTEST_EXPECT_EQ(t, m->near[cpu].index, cpu % 4);
		KTEST_EXPECT_EQ(t, m->near[cpu].dist, CPU_RMAP_DIST_INF);
	}
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, cpu_rmap_add(m, &objs[i]), i);
	KTEST_EXPECT_EQ(t, cpu_rmap_add(m, &objs[4]), -ENOSPC);
	m->obj[2] = nullptr;
	KTEST_EXPECT_EQ(t, cpu_rmap_add(m, &objs[4]), 2);
	KTEST_EXPECT(t, m->obj[2] == &objs[4]);
	/* 8-byte aligned object array after the entries. */
	KTEST_EXPECT_EQ(t, (unsigned long)m->obj % 8, 0ul);
	KTEST_EXPECT(t, (char *)m->obj >= (char *)&m->near[nr_cpu_ids]);
	KTEST_EXPECT_EQ(t, cpu_rmap_put(m), 1);
}

KTEST(cpu_rmap, an_affinity_gives_the_levels_their_distances)
{
	unsigned int last = cpumask_last(cpu_online_mask), cpu;
	struct cpu_rmap *m = alloc_cpu_rmap(4, GFP_KERNEL);

	KTEST_ASSERT(t, m != nullptr);
	KTEST_ASSERT_EQ(t, cpu_rmap_update(m, 2, cpumask_of(0)), 0);
	for_each_online_cpu(cpu) {
		u16 want = expected_dist(cpu, 0);

		KTEST_EXPECT_EQ(t, m->near[cpu].dist, want);
		if (want != CPU_RMAP_DIST_INF)
			KTEST_EXPECT_EQ(t, m->near[cpu].index, 2);
	}
	if (last == 0) {
		cpu_rmap_put(m);
		KTEST_SKIP(t, "one CPU: nothing moves");
	}

	/* Object 1 right at the last CPU: nearer objects win, others stay. */
	KTEST_ASSERT_EQ(t, cpu_rmap_update(m, 1, cpumask_of(last)), 0);
	KTEST_EXPECT_EQ(t, m->near[last].index, 1);
	KTEST_EXPECT_EQ(t, m->near[last].dist, 0);
	KTEST_EXPECT_EQ(t, m->near[0].index, 2);
	KTEST_EXPECT_EQ(t, m->near[0].dist, 0);

	/* Object 2 moves to the last CPU too: everything that pointed at it
	 * is recomputed, and CPU 0 now finds the objects at the last CPU. */
	KTEST_ASSERT_EQ(t, cpu_rmap_update(m, 2, cpumask_of(last)), 0);
	for_each_online_cpu(cpu) {
		u16 want = expected_dist(cpu, last);

		KTEST_EXPECT_EQ(t, m->near[cpu].dist, want);
	}
	KTEST_EXPECT_EQ(t, m->near[last].index, 2);
	cpu_rmap_put(m);
}

KTEST(cpu_rmap, interrupt_glue_follows_the_affinity_and_lets_go)
{
	struct cpu_rmap *m = alloc_cpu_rmap(2, GFP_KERNEL);
	int irq = irq_alloc_desc(NUMA_NO_NODE);

	KTEST_ASSERT(t, m != nullptr);
	KTEST_ASSERT(t, irq >= 0);
	KTEST_ASSERT_EQ(t, irq_cpu_rmap_add(m, irq), 0);
	KTEST_EXPECT(t, m->obj[0] != nullptr);
	KTEST_EXPECT_EQ(t, kref_read(&m->refcount), 2u);

	/* A notification as the interrupt layer sends one: the line's
	 * affinity becomes object 0's. */
	struct irq_desc *desc = irq_to_desc((unsigned int)irq);
	struct irq_affinity_notify *n = desc->affinity_notify;

	KTEST_ASSERT(t, n != nullptr);
	cpumask_copy(desc->irq_common_data.affinity, cpumask_of(0));
	kref_get(&n->kref);
	schedule_work(&n->work);
	flush_work(&n->work);
	KTEST_EXPECT_EQ(t, m->near[0].index, 0);
	KTEST_EXPECT_EQ(t, m->near[0].dist, 0);

	/* A full map refuses another line and keeps nothing of it. */
	int irq2 = irq_alloc_desc(NUMA_NO_NODE), irq3 = irq_alloc_desc(NUMA_NO_NODE);

	KTEST_ASSERT(t, irq2 >= 0 && irq3 >= 0);
	KTEST_EXPECT_EQ(t, irq_cpu_rmap_add(m, irq2), 0);
	KTEST_EXPECT_EQ(t, irq_cpu_rmap_add(m, irq3), -ENOSPC);
	KTEST_EXPECT_EQ(t, kref_read(&m->refcount), 3u);

	KTEST_EXPECT_EQ(t, irq_cpu_rmap_remove(m, irq), 0);
	KTEST_EXPECT(t, m->obj[0] == nullptr);
	KTEST_EXPECT_EQ(t, kref_read(&m->refcount), 2u);
	free_irq_cpu_rmap(m);
	free_irq_cpu_rmap(nullptr);
	KTEST_EXPECT(t, irq_to_desc((unsigned int)irq2)->affinity_notify == nullptr);
	irq_free_desc((unsigned int)irq);
	irq_free_desc((unsigned int)irq2);
	irq_free_desc((unsigned int)irq3);
}

} // namespace cpu_rmap_ktest
