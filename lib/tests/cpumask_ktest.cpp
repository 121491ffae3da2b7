// The distribution pickers rotate per processor: what another processor
// picks does not move this one's rotor.
#include <korvu/cpumask.h>
#include <korvu/ktest.h>
#include <korvu/preempt.h>
#include <korvu/smp.h>

namespace cpumask_ktest {

struct Picks {
	const struct cpumask *zero, *odd;
	unsigned int got[3];
};

static struct cpumask zero_only, odd_pair;

/* On the other processor: its rotor to 0, then two picks from {1, 3},
 * which leave it at 3. */
static void pick_there(void *info)
{
	auto *p = (Picks *)info;

	p->got[0] = cpumask_any_distribute(p->zero);
	p->got[1] = cpumask_any_distribute(p->odd);
	p->got[2] = cpumask_any_distribute(p->odd);
}

KTEST(cpumask, each_cpu_rotates_on_its_own)
{
	unsigned int here, other;
	Picks there = {&zero_only, &odd_pair, {}};

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second online CPU");
	cpumask_clear(&zero_only);
	cpumask_set_cpu(0, &zero_only);
	cpumask_clear(&odd_pair);
	cpumask_set_cpu(1, &odd_pair);
	cpumask_set_cpu(3, &odd_pair);

	preempt_disable();
	here = smp_processor_id();
	other = cpumask_first(cpu_online_mask) == here ? cpumask_next((int)here, cpu_online_mask)
							: cpumask_first(cpu_online_mask);
	/* This rotor stands at 0, then at 1. */
	KTEST_EXPECT_EQ(t, cpumask_any_distribute(&zero_only), 0u);
	KTEST_EXPECT_EQ(t, cpumask_any_distribute(&odd_pair), 1u);
	KTEST_EXPECT_EQ(t, smp_call_function_single((int)other, pick_there, &there, 1), 0);
	KTEST_EXPECT_EQ(t, there.got[0], 0u);
	KTEST_EXPECT_EQ(t, there.got[1], 1u);
	KTEST_EXPECT_EQ(t, there.got[2], 3u);
	/* Here the rotation goes on from 1, not from the other's 3. */
	KTEST_EXPECT_EQ(t, cpumask_any_distribute(&odd_pair), 3u);
	KTEST_EXPECT_EQ(t, cpumask_any_distribute(&odd_pair), 1u);
	preempt_enable();
}

} // namespace cpumask_ktest
