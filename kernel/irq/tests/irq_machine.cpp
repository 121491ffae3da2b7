// The test program's machine: four possible processors before anything
// boots (the per-CPU areas get one unit each), then the node caches and the
// interrupt core's start-up, as start_kernel runs them.
#include <gtest/gtest.h>

#include <host/log_capture.h>
#include <host/platform.h>

#include <korvu/cpumask.h>
#include <korvu/interrupt.h>
#include <korvu/irqdesc.h>
#include <korvu/maple_tree.h>
#include <korvu/radix-tree.h>
#include <korvu/rcupdate.h>

#include "irq_machine.h"

namespace irq_machine {

namespace {

std::string boot_text;

/* Before the memory core boots: the firmware reported four processors. */
__attribute__((constructor(102))) void four_processors()
{
	for (unsigned int cpu = 1; cpu < kCpus; cpu++) {
		set_cpu_possible(cpu, true);
		set_cpu_present(cpu, true);
		set_cpu_online(cpu, true);
	}
	nr_cpu_ids = kCpus;
}

/* The 8259 pair as start-up probes it: each mask register keeps what is
 * written to it. */
struct Pic8259Ports : host_port_handler {
	u8 imr[2] = {0xff, 0xff};
	u32 in(u16 port, int size) override
	{
		if (port == 0x21 || port == 0xa1)
			return imr[port == 0xa1];
		return 0;
	}
	void out(u16 port, u32 value, int size) override
	{
		if (port == 0x21 || port == 0xa1)
			imr[port == 0xa1] = (u8)value;
	}
};

/* The tasklet lists are static per-CPU variables, of which the host keeps
 * processor 0's copy only: the others' offsets lead into their units of
 * the per-CPU allocator, and from a global into whatever lies that far
 * beyond it. Every case runs on processor 0, so only its lists are set
 * up. */
void init_softirqs_of_processor_0()
{
	for (unsigned int cpu = 1; cpu < kCpus; cpu++)
		set_cpu_possible(cpu, false);
	softirq_init();
	for (unsigned int cpu = 1; cpu < kCpus; cpu++)
		set_cpu_possible(cpu, true);
}

struct Boot : ::testing::Environment {
	void SetUp() override
	{
		radix_tree_init();
		maple_tree_init();
		Pic8259Ports pic;
		host_set_port_handler(&pic);
		LogCapture log;
		ASSERT_EQ(early_irq_init(), 0);
		init_softirqs_of_processor_0();
		boot_text = log.text();
		host_set_port_handler(nullptr);
	}
	void TearDown() override { rcu_barrier(); }
};

[[maybe_unused]] const auto *registered = ::testing::AddGlobalTestEnvironment(new Boot);

} // namespace

const std::string &boot_log() { return boot_text; }

} // namespace irq_machine
