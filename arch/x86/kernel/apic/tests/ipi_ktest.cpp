// In-kernel tests of the IPI shorthand policy: the broadcast shorthand is
// on only while more than one processor runs and every present processor
// has been booted, and a call to all other processors reaches each online
// one exactly once whether it goes out as one shorthand or one message per
// processor, also after a processor went offline and came back.
#include <arch/apic.h>
#include <korvu/atomic.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/jump_label.h>
#include <korvu/ktest.h>
#include <korvu/smp.h>

namespace ipi_ktest {

#define NR_CPUS_KTEST 64

struct Hits {
	atomic_t count[NR_CPUS_KTEST];
};

static void hit(void *info) { atomic_inc(&((Hits *)info)->count[smp_processor_id()]); }

static bool shorthand_on() { return static_key_enabled(&apic_use_ipi_shorthand); }

/* What the policy must say for the processors as they are now. */
static bool shorthand_expected()
{
	return !apic_ipi_shorthand_off && num_online_cpus() > 1 &&
	       cpumask_equal(cpu_present_mask, &cpus_booted_once_mask);
}

/* A call to all others reaches each online processor but this one once,
 * and never an offline one. */
static void call_all_others(struct ktest *t)
{
	static Hits h;
	unsigned int here, cpu;

	h = {};
	here = get_cpu();
	smp_call_function(hit, &h, 1);
	for (cpu = 0; cpu < nr_cpu_ids && cpu < NR_CPUS_KTEST; cpu++)
		KTEST_EXPECT_EQ(t, atomic_read(&h.count[cpu]), cpu_online(cpu) && cpu != here ? 1 : 0);
	put_cpu();
}

/* Restores the option and the key it decides, whatever a case did. */
struct ShorthandOption {
	int saved = apic_ipi_shorthand_off;
	void set(int off)
	{
		apic_ipi_shorthand_off = off;
		apic_smt_update();
	}
	~ShorthandOption() { set(saved); }
};

} // namespace ipi_ktest

using namespace ipi_ktest;

/* The key follows the processors: booted with some present processors held
 * back ("maxcpus="), it stays off. */
KTEST(apic_ipi, shorthand_follows_the_booted_processors)
{
	if (num_online_cpus() > 1 && cpumask_equal(cpu_present_mask, &cpus_booted_once_mask))
		KTEST_EXPECT_EQ(t, shorthand_on(), !apic_ipi_shorthand_off);
	if (!cpumask_equal(cpu_present_mask, &cpus_booted_once_mask))
		KTEST_EXPECT(t, !shorthand_on());
}

/* With the shorthand and without it, all-but-self calls reach every other
 * online processor, before and after a processor's offline/online cycle;
 * while it is offline the key stays on (it was booted once) and it takes
 * nothing. */
KTEST(apic_ipi, all_but_self_calls_with_and_without_shorthand)
{
	ShorthandOption option;
	unsigned int target = nr_cpu_ids, cpu;

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two online processors");
	for_each_online_cpu(cpu) {
		if (cpu != 0 && cpu < NR_CPUS_KTEST)
			target = cpu;
	}
	if (target >= nr_cpu_ids)
		KTEST_SKIP(t, "needs an online processor besides the boot one");

	for (int off = 0; off <= 1; off++) {
		option.set(off);
		KTEST_EXPECT_EQ(t, shorthand_on(), shorthand_expected());
		call_all_others(t);

		KTEST_ASSERT_EQ(t, remove_cpu(target), 0);
		KTEST_EXPECT_EQ(t, shorthand_on(), shorthand_expected());
		call_all_others(t);

		KTEST_ASSERT_EQ(t, add_cpu(target), 0);
		KTEST_EXPECT_EQ(t, shorthand_on(), shorthand_expected());
		call_all_others(t);
	}
}
