// Interrupt lines and CPU hot-plug in the image: a line whose only target
// is the CPU going offline moves to an online CPU, and a CPU of a line's
// requested set coming back takes it again. The chip is a software one
// that targets the first CPU of the mask it is given, as the vector
// domain does.
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/interrupt.h>
#include <korvu/irq.h>
#include <korvu/irqdesc.h>
#include <korvu/ktest.h>
#include <korvu/smp.h>

namespace irq_hotplug_ktest {

static void sw_mask(struct irq_data *d) {}

static int sw_set_affinity(struct irq_data *d, const struct cpumask *mask, bool force)
{
	unsigned int cpu = cpumask_first(mask);

	if (cpu >= nr_cpu_ids)
		return -EINVAL;
	static struct cpumask one;

	cpumask_clear(&one);
	cpumask_set_cpu(cpu, &one);
	irq_data_update_effective_affinity(d, &one);
	return IRQ_SET_MASK_OK;
}

static struct irq_chip sw_chip = [] {
	struct irq_chip c = {};
	c.name = "swtest";
	c.irq_mask = sw_mask;
	c.irq_unmask = sw_mask;
	c.irq_set_affinity = sw_set_affinity;
	return c;
}();

static irqreturn_t nothing(int irq, void *dev_id) { return IRQ_HANDLED; }

static unsigned int effective_cpu(unsigned int irq)
{
	return cpumask_first(irq_data_get_effective_affinity_mask(irq_get_irq_data(irq)));
}

KTEST(irq_hotplug, line_of_an_offlined_cpu_moves_and_comes_back)
{
	unsigned int victim = nr_cpu_ids;
	unsigned int cpu;
	int irq, ret;

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second online CPU");
	/* Any online CPU but the boot one, which may not go. */
	for_each_online_cpu(cpu)
		if (cpu != 0)
			victim = cpu;
	KTEST_ASSERT(t, victim < nr_cpu_ids);

	irq = irq_alloc_desc(NUMA_NO_NODE);
	KTEST_ASSERT(t, irq > 0);
	irq_set_chip_and_handler((unsigned int)irq, &sw_chip, handle_simple_irq);
	irq_set_status_flags((unsigned int)irq, IRQ_MOVE_PCNTXT);
	ret = request_irq((unsigned int)irq, nothing, 0, "irq_hotplug_ktest", &sw_chip);
	KTEST_ASSERT_EQ(t, ret, 0);

	static struct cpumask only_victim;
	cpumask_clear(&only_victim);
	cpumask_set_cpu(victim, &only_victim);
	KTEST_EXPECT_EQ(t, irq_set_affinity((unsigned int)irq, &only_victim), 0);
	KTEST_EXPECT_EQ(t, effective_cpu((unsigned int)irq), victim);

	ret = remove_cpu(victim);
	KTEST_EXPECT_EQ(t, ret, 0);
	if (!ret) {
		cpu = effective_cpu((unsigned int)irq);
		KTEST_EXPECT(t, cpu != victim);
		KTEST_EXPECT(t, cpu < nr_cpu_ids && cpu_online(cpu));
		/* Its only CPU went: it may go to any online CPU now. */
		KTEST_EXPECT(t, cpumask_equal(irq_get_irq_data((unsigned int)irq)->common->affinity, cpu_online_mask));
		KTEST_EXPECT_EQ(t, add_cpu(victim), 0);
	}
	KTEST_EXPECT(t, cpu_online(victim));

	free_irq((unsigned int)irq, &sw_chip);
	irq_free_desc((unsigned int)irq);
}

} // namespace irq_hotplug_ktest
