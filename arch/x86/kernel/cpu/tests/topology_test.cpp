// The topology registry (APIC IDs to CPU numbers, the derived counts) and
// the parsing of CPUID topology leaves. Each test runs in its own process:
// the registry is start-up state that is never reset.
#include <gtest/gtest.h>

#include <string>

#include <host/log_capture.h>

#include <arch/apic.h>
#include <arch/topology.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>

#include "cpu_host.h"

namespace topology_test {

extern "C" {
extern unsigned int max_possible_cpus;
void topology_register_boot_apic(u32 apic_id);
void topology_register_apic(u32 apic_id, u32 acpi_id, bool present);
void topology_init_possible_cpus(void);
void topology_apply_cmdline_limits_early(void);
int topology_get_logical_id(u32 apicid, enum x86_topology_domains at_level);
unsigned int topology_unit_count(u32 apicid, enum x86_topology_domains which_units,
				 enum x86_topology_domains at_level);
bool arch_match_cpu_phys_id(int cpu, u64 phys_id);
}

namespace {

/* The Intel dump: two threads per core (SMT shift 1), eight cores' worth of
 * APIC IDs per package (package shift 4). */
void intel_shifts()
{
	load_cpu(cpuid_intel_i7_8700);
	identify_boot_cpu_on_host();
	ASSERT_EQ(x86_topo_system.dom_shifts[TOPO_SMT_DOMAIN], 1u);
	ASSERT_EQ(x86_topo_system.dom_shifts[TOPO_CORE_DOMAIN], 4u);
	ASSERT_EQ(x86_topo_system.dom_shifts[TOPO_PKG_DOMAIN], 4u);
}

TEST(TopologyRegistry, CountsPackagesCoresAndThreads)
{
	LogCapture log;

	intel_shifts();
	smp_found_config = 1;
	topology_register_boot_apic(0);
	for (u32 id : {0u, 1u, 2u, 3u, 0x10u, 0x11u})
		topology_register_apic(id, id, true);
	topology_register_apic(0x12, 0x12, false); /* hot-pluggable */
	topology_init_possible_cpus();

	EXPECT_EQ(__max_logical_packages, 2u);
	EXPECT_EQ(__max_threads_per_core, 2u);
	/* Package 0 holds cores 0 and 2 with threads 0-3. */
	EXPECT_EQ(__num_cores_per_package, 2u);
	EXPECT_EQ(__num_threads_per_package, 4u);
	EXPECT_EQ(nr_cpu_ids, 7u);
	EXPECT_EQ(num_possible_cpus(), 7u);
	EXPECT_EQ(num_present_cpus(), 6u);
	/* The hot-pluggable ID got the number after the present ones. */
	EXPECT_TRUE(arch_match_cpu_phys_id(6, 0x12));
	EXPECT_FALSE(cpu_present(6));
	EXPECT_NE(log.text().find("CPU topo: Allowing 6 present CPUs plus 1 hotplug CPUs\n"),
		  std::string::npos)
		<< log.text();

	EXPECT_EQ(topology_get_logical_id(0x10, TOPO_PKG_DOMAIN), 1);
	EXPECT_EQ(topology_get_logical_id(0x3, TOPO_CORE_DOMAIN), 1);
	EXPECT_EQ(topology_get_logical_id(0x20, TOPO_PKG_DOMAIN), -ENODEV);
	EXPECT_EQ(topology_unit_count(0x11, TOPO_SMT_DOMAIN, TOPO_PKG_DOMAIN), 3u);
	EXPECT_EQ(topology_unit_count(0x11, TOPO_CORE_DOMAIN, TOPO_CORE_DOMAIN), 1u);
	EXPECT_EQ(topology_unit_count(0x11, TOPO_PKG_DOMAIN, TOPO_CORE_DOMAIN), 0u);
}

// The firmware lists the boot processor second; the APIC base MSR marks the
// boot processor, so both are kept and the order is reported.
TEST(TopologyRegistry, BootProcessorEnumeratedSecond)
{
	LogCapture log;

	intel_shifts();
	smp_found_config = 1;
	topology_register_boot_apic(2);
	topology_register_apic(0, 0, true);
	topology_register_apic(2, 2, true);
	topology_init_possible_cpus();

	const std::string &text = log.text();
	EXPECT_NE(text.find("CPU topo: Boot CPU APIC ID not the first enumerated APIC ID: 2 != 0\n"),
		  std::string::npos)
		<< text;
	EXPECT_NE(text.find("CPU topo: [Firmware Bug]: APIC enumeration order breaks the firmware "
			    "table rules\n"),
		  std::string::npos);
	EXPECT_TRUE(arch_match_cpu_phys_id(0, 2));
	EXPECT_TRUE(arch_match_cpu_phys_id(1, 0));
	EXPECT_EQ(num_present_cpus(), 2u);
}

// Without the BSP flag the first enumerated processor is the real BSP of a
// crashed kernel: it must never be started.
TEST(TopologyRegistry, CrashKernelDisablesTheRealBsp)
{
	LogCapture log;

	intel_shifts();
	host_msr_set(MSR_IA32_APICBASE, 0xfee00000 | (1 << 11) | (1 << 10));
	smp_found_config = 1;
	topology_register_boot_apic(2);
	topology_register_apic(0, 0, true);
	topology_register_apic(2, 2, true);
	topology_init_possible_cpus();

	EXPECT_NE(log.text().find("CPU topo: Crash kernel detected. Disabling real BSP to prevent "
				  "machine INIT\n"),
		  std::string::npos)
		<< log.text();
	EXPECT_NE(log.text().find("CPU topo: Rejected CPUs 1\n"), std::string::npos);
	EXPECT_EQ(num_present_cpus(), 1u);
}

TEST(TopologyRegistry, ProcessorsBeyondTheLimitAreRejected)
{
	LogCapture log;

	intel_shifts();
	smp_found_config = 1;
	ASSERT_EQ(nr_cpu_ids, (unsigned int)NR_CPUS);
	topology_register_boot_apic(0);
	for (u32 id = 0; id < NR_CPUS + 2; id++)
		topology_register_apic(id, id, true);
	topology_init_possible_cpus();

	const std::string &text = log.text();
	const std::string limit = "CPU topo: CPU limit of 8192 reached. Ignoring further CPUs\n";
	size_t at = text.find(limit);
	EXPECT_NE(at, std::string::npos);
	EXPECT_EQ(text.find(limit, at + 1), std::string::npos);
	EXPECT_NE(text.find("CPU topo: Rejected CPUs 2\n"), std::string::npos);
	EXPECT_EQ(nr_cpu_ids, (unsigned int)NR_CPUS);
}

TEST(TopologyRegistry, PossibleCpusOptionLimits)
{
	LogCapture log;

	nr_cpu_ids = 8;
	max_possible_cpus = 4;
	topology_apply_cmdline_limits_early();
	EXPECT_EQ(nr_cpu_ids, 4u);
	EXPECT_NE(log.text().find("CPU topo: Limiting to 4 possible CPUs\n"), std::string::npos);
}

// Without a firmware SMP configuration only the boot processor is allowed.
TEST(TopologyRegistry, NoSmpConfigurationMeansOneCpu)
{
	intel_shifts();
	smp_found_config = 0;
	topology_register_boot_apic(0);
	topology_register_apic(1, 1, true);
	topology_init_possible_cpus();

	EXPECT_EQ(nr_cpu_ids, 1u);
	EXPECT_EQ(num_possible_cpus(), 1u);
}

// A leaf 0x1f whose SMT level has two threads but shift 0 is repaired to
// shift 1, with one warning.
TEST(TopologyParse, SmtShiftZeroIsFixedUp)
{
	LogCapture log;

	load_cpu(cpuid_intel_i7_8700, {{0x0, 0, 0x1f, 0x756e6547, 0x6c65746e, 0x49656e69},
				       {0x1f, 0, 0x00000000, 0x00000002, 0x00000100, 0},
				       {0x1f, 1, 0x00000004, 0x0000000c, 0x00000201, 0}});
	identify_boot_cpu_on_host();

	EXPECT_EQ(x86_topo_system.dom_shifts[TOPO_SMT_DOMAIN], 1u);
	EXPECT_EQ(x86_topo_system.dom_shifts[TOPO_CORE_DOMAIN], 4u);
	const std::string &text = log.text();
	const std::string fixup = "[Firmware Bug]: CPUID leaf 0x1f subleaf 0 has shift level 0 but "
				  "2 CPUs. Fixing it up.\n";
	size_t at = text.find(fixup);
	EXPECT_NE(at, std::string::npos) << text;
	EXPECT_EQ(text.find(fixup, at + 1), std::string::npos);
}

// The local APIC's ID wins over the one CPUID reports, with a complaint.
TEST(TopologyParse, ApicIdMismatch)
{
	LogCapture log;

	load_cpu(cpuid_intel_i7_8700,
		 {{0xb, 0, 0x00000001, 0x00000002, 0x00000100, 0x13},
		  {0xb, 1, 0x00000004, 0x0000000c, 0x00000201, 0x13}},
		 0x14);
	struct cpuinfo_x86 *c = identify_boot_cpu_on_host();

	EXPECT_EQ(c->topo.initial_apicid, 0x13u);
	EXPECT_EQ(c->topo.apicid, 0x14u);
	EXPECT_EQ(c->topo.core_id, 2u);
	EXPECT_NE(log.text().find("[Firmware Bug]: CPU   0: APIC ID mismatch. CPUID: 0x0013 APIC: "
				  "0x0014\n"),
		  std::string::npos)
		<< log.text();
}

// Without leaf 0x80000026 a Zen 2 takes its SMT shift from leaf
// 0x8000001e and its core shift from leaf 0x80000008.
TEST(TopologyParse, AmdShiftsFromTheExtendedLeaves)
{
	load_cpu(cpuid_amd_zen2);
	identify_boot_cpu_on_host();

	EXPECT_EQ(x86_topo_system.dom_shifts[TOPO_SMT_DOMAIN], 1u);
	EXPECT_EQ(x86_topo_system.dom_shifts[TOPO_CORE_DOMAIN], 4u);
	EXPECT_EQ(x86_topo_system.dom_size[TOPO_CORE_DOMAIN], 8u);
}

} // namespace

} // namespace topology_test
