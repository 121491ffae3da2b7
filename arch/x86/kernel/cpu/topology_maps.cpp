// The tables of firmware IDs that start out "unassigned" rather than 0.
//
// They are built at compile time under their plain array names; this file
// defines them and does not include the headers that declare them.
#include <korvu/threads.h>
#include <korvu/types.h>

template <typename T, unsigned int N> struct filled_array {
	T v[N];
};

template <typename T, unsigned int N> constexpr filled_array<T, N> filled(T value)
{
	filled_array<T, N> a{};

	for (T &x : a.v)
		x = value;
	return a;
}

#define BAD_APICID 0xFFFFu

extern "C" {
extern filled_array<u32, NR_CPUS> cpuid_to_apicid_table asm("cpuid_to_apicid");
extern filled_array<u32, NR_CPUS> apicid_early_map asm("x86_cpu_to_apicid_early_map");
extern filled_array<u32, NR_CPUS> acpiid_early_map asm("x86_cpu_to_acpiid_early_map");
extern filled_array<int, NR_CPUS> node_early_map asm("x86_cpu_to_node_map_early_map");

filled_array<u32, NR_CPUS> cpuid_to_apicid_table = filled<u32, NR_CPUS>(BAD_APICID);
filled_array<u32, NR_CPUS> apicid_early_map = filled<u32, NR_CPUS>(BAD_APICID);
filled_array<u32, NR_CPUS> acpiid_early_map = filled<u32, NR_CPUS>(~0U);
/* No node until NUMA set-up assigns one. */
filled_array<int, NR_CPUS> node_early_map = filled<int, NR_CPUS>(-1);
}
