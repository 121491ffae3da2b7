// Affinity spreading of multi-queue devices on the four-CPU machine: which
// vectors are spread and managed, the excluded ones, driver-defined sets,
// and the vector count worth allocating.
#include <gtest/gtest.h>

#include <host/log_capture.h>

#include <korvu/group_cpus.h>
#include <korvu/interrupt.h>
#include <korvu/irqdesc.h>
#include <korvu/slab.h>

#include "irq_machine.h"

namespace affinity_test {

bool same_mask(const struct cpumask *a, const struct cpumask *b) { return cpumask_equal(a, b); }

TEST(AffinityMasks, PreAndPostVectorsAreExcludedFromSpreading)
{
	struct irq_affinity affd = {};
	affd.pre_vectors = 1;
	affd.post_vectors = 1;

	/* Six groups for four CPUs: the grouping reports that two stay empty. */
	LogCapture log;
	struct irq_affinity_desc *masks = irq_create_affinity_masks(8, &affd);
	struct cpumask *groups = group_cpus_evenly(6);
	ASSERT_NE(masks, nullptr);
	ASSERT_NE(groups, nullptr);

	EXPECT_EQ(affd.calc_sets, default_calc_sets);
	EXPECT_EQ(affd.nr_sets, 1u);
	EXPECT_EQ(affd.set_size[0], 6u);
	for (unsigned int v : {0u, 7u}) {
		EXPECT_TRUE(same_mask(&masks[v].mask, irq_default_affinity)) << v;
		EXPECT_FALSE(masks[v].is_managed) << v;
	}
	for (unsigned int v = 1; v <= 6; v++) {
		EXPECT_TRUE(same_mask(&masks[v].mask, &groups[v - 1])) << v;
		EXPECT_TRUE(masks[v].is_managed) << v;
	}
	EXPECT_EQ(cpumask_weight(&masks[1].mask), 1u);
	kfree(groups);
	kfree(masks);
}

TEST(AffinityMasks, NothingToSpreadStillAsksTheDriver)
{
	static unsigned int asked;
	struct irq_affinity affd = {};
	affd.pre_vectors = 2;
	affd.post_vectors = 1;
	affd.calc_sets = [](struct irq_affinity *a, unsigned int nvecs) {
		asked = nvecs + 100;
		a->nr_sets = 1;
		a->set_size[0] = nvecs;
	};
	EXPECT_EQ(irq_create_affinity_masks(3, &affd), nullptr);
	EXPECT_EQ(asked, 100u);
}

TEST(AffinityMasks, BadSetsGiveNothing)
{
	LogCapture log;
	struct irq_affinity affd = {};

	affd.calc_sets = [](struct irq_affinity *a, unsigned int) { a->nr_sets = 5; };
	EXPECT_EQ(irq_create_affinity_masks(8, &affd), nullptr);
	/* Sets larger than the vectors there are to spread. */
	affd.calc_sets = [](struct irq_affinity *a, unsigned int nvecs) {
		a->nr_sets = 2;
		a->set_size[0] = nvecs;
		a->set_size[1] = 1;
	};
	EXPECT_EQ(irq_create_affinity_masks(8, &affd), nullptr);
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);
}

TEST(AffinityMasks, DriverSetsAreSpreadOneAfterTheOther)
{
	struct irq_affinity affd = {};
	affd.calc_sets = [](struct irq_affinity *a, unsigned int nvecs) {
		a->nr_sets = 2;
		a->set_size[0] = 2;
		a->set_size[1] = 1; /* one spreadable vector left over */
	};
	struct irq_affinity_desc *masks = irq_create_affinity_masks(4, &affd);
	ASSERT_NE(masks, nullptr);
	struct cpumask *two = group_cpus_evenly(2), *one = group_cpus_evenly(1);
	EXPECT_TRUE(same_mask(&masks[0].mask, &two[0]));
	EXPECT_TRUE(same_mask(&masks[1].mask, &two[1]));
	EXPECT_TRUE(same_mask(&masks[2].mask, &one[0]));
	/* The vector no set took: default affinity, managed all the same. */
	EXPECT_TRUE(same_mask(&masks[3].mask, irq_default_affinity));
	for (unsigned int v = 0; v < 4; v++)
		EXPECT_TRUE(masks[v].is_managed) << v;
	kfree(two);
	kfree(one);
	kfree(masks);
}

TEST(AffinityVectors, HowManyAreWorthAllocating)
{
	struct irq_affinity affd = {};
	affd.pre_vectors = 1;

	/* One per possible CPU, plus the excluded ones. */
	EXPECT_EQ(irq_calc_affinity_vectors(2, 32, &affd), 1u + irq_machine::kCpus);
	EXPECT_EQ(irq_calc_affinity_vectors(2, 3, &affd), 3u);
	EXPECT_EQ(irq_calc_affinity_vectors(0, 32, &affd), 0u);
	/* A driver with sets of its own takes all it may. */
	affd.calc_sets = default_calc_sets;
	EXPECT_EQ(irq_calc_affinity_vectors(2, 32, &affd), 32u);
}

} // namespace affinity_test
