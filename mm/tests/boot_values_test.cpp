// Every boot of memory starts from the image's boot values: a tunable that
// a test (or an administrator) changed does not leak into the next boot.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <host/sim_memory.h>

#include <korvu/gfp.h>
#include <korvu/memblock.h>
#include <korvu/mm.h>
#include <korvu/slab.h>
#include <korvu/vmstat.h>

#include "../../arch/x86/mm/mm_internal.h"
#include "../../arch/x86/mm/numa_internal.h"
#include "../internal.h"
#include "../slab.h"

namespace boot_values_test {

extern "C" {
// Declared by hand, so these types must match the definitions: C linkage carries no type, and
// tunable() writes through a pointer of the type given here.
extern int hashdist;
extern unsigned long required_kernelcore, required_kernelcore_percent;
extern unsigned long required_movablecore, required_movablecore_percent;
}

/* A global the boot values cover: how to change it, and its value as
 * text so that a mismatch names both sides. */
struct Tunable {
	std::string name;
	// May do nothing when an earlier entry in the list already changes the value, so changes must
	// run in list order.
	std::function<void()> change;
	std::function<std::string()> value;
};

// T is deduced from both arguments and must agree exactly, hence 1UL, 2u and true in the list
// rather than plain ints.
template <typename T> Tunable tunable(std::string name, T *var, T other)
{
	// The pointer is captured, not the value, so one Tunable reads the variable afresh after each
	// boot. A bool reads as "0" or "1".
	return {std::move(name), [var, other] { *var = other; }, [var] { return std::to_string((long long)*var); }};
}

/* Through the write function where the tunable has one, so that what it
 * recomputes changes too. */
Tunable written(std::string name, const int *var, std::function<int()> write)
{
	// A fatal assertion returns only from this lambda: a refused write is reported, and the caller
	// goes on to the next tunable.
	return {std::move(name), [write] { ASSERT_EQ(write(), 0); }, [var] { return std::to_string(*var); }};
}

std::vector<Tunable> all_tunables()
{
	// Static, so that the lambda below can use it without a capture and after this function has
	// returned.
	static const int ratios[MAX_NR_ZONES] = {7, 9, 11, 13, 17};
	std::vector<Tunable> t = {
		written("min_free_kbytes", &min_free_kbytes, [] { return min_free_kbytes_write(4321); }),
		tunable("user_min_free_kbytes", &user_min_free_kbytes, 4321),
		tunable("watermark_boost_factor", &watermark_boost_factor, 0),
		written("watermark_scale_factor", &watermark_scale_factor, [] { return watermark_scale_factor_write(500); }),
		written("lowmem_reserve_ratio", &sysctl_lowmem_reserve_ratio[0],
			[] { return lowmem_reserve_ratio_write(ratios); }),
		written("min_unmapped_ratio", &sysctl_min_unmapped_ratio, [] { return min_unmapped_ratio_write(50); }),
		written("min_slab_ratio", &sysctl_min_slab_ratio, [] { return min_slab_ratio_write(60); }),
		written("percpu_pagelist_high_fraction", &percpu_pagelist_high_fraction,
			[] { return percpu_pagelist_high_fraction_write(8); }),
		written("numa_stat", &sysctl_vm_numa_stat, [] { return vm_numa_stat_write(0); }),
		tunable("stat_interval", &sysctl_stat_interval, 1),
		tunable("node_reclaim_mode", &node_reclaim_mode, 1),
		tunable("node_reclaim_distance", &node_reclaim_distance, 5),
		tunable("page_group_by_mobility_disabled", &page_group_by_mobility_disabled, 1),
		tunable("hashdist", &hashdist, 1),
		tunable("required_kernelcore", &required_kernelcore, 1UL),
		tunable("required_kernelcore_percent", &required_kernelcore_percent, 10UL),
		tunable("required_movablecore", &required_movablecore, 1UL),
		tunable("required_movablecore_percent", &required_movablecore_percent, 10UL),
		tunable("mirrored_kernelcore", &mirrored_kernelcore, true),
		tunable("movable_node_enabled", &movable_node_enabled, true),
		tunable("memblock_debug", &memblock_debug, 1),
		tunable("init_on_alloc", &_init_on_alloc_enabled_early, false),
		tunable("init_on_free", &_init_on_free_enabled_early, true),
		tunable("numa_off", &numa_off, 1),
		tunable("direct_gbpages", &direct_gbpages, 0),
		tunable("slub_min_order", &slub_min_order, 2u),
		tunable("slub_max_order", &slub_max_order, 5u),
		tunable("slub_min_objects", &slub_min_objects, 9u),
		tunable("slab_nomerge", &slab_nomerge, true),
	};
	/* The other ratios change with the first. */
	for (int i = 1; i < MAX_NR_ZONES; i++)
		t.push_back({"lowmem_reserve_ratio[" + std::to_string(i) + "]", [] {},
			     [i] { return std::to_string(sysctl_lowmem_reserve_ratio[i]); }});
	// A function pointer has no number to print, so only set or null is compared. The lambda
	// captures nothing and therefore converts to a plain pointer.
	t.push_back({"failslab_hook", [] { failslab_hook = [](struct kmem_cache *, size_t, gfp_t) { return false; }; },
		     [] { return std::string(failslab_hook ? "set" : "null"); }});
	return t;
}

/* What the tunables decide in the booted memory. */
std::vector<long> derived_state()
{
	// Everything goes into one flat vector in a fixed order, so equal positions in two results
	// mean the same quantity.
	std::vector<long> v = {(long)totalreserve_pages, static_branch_likely(&init_on_alloc),
			       static_branch_unlikely(&init_on_free), static_branch_likely(&vm_numa_stat_key)};
	pg_data_t *pgdat = NODE_DATA(0);

	v.push_back((long)pgdat->min_unmapped_pages);
	v.push_back((long)pgdat->min_slab_pages);
	v.push_back((long)pgdat->totalreserve_pages);
	// No zone is skipped, not even an empty one, which keeps the length the same from boot to
	// boot.
	for (const struct zone &z : pgdat->node_zones) {
		v.insert(v.end(), z._watermark, z._watermark + NR_WMARK);
		v.insert(v.end(), z.lowmem_reserve, z.lowmem_reserve + MAX_NR_ZONES);
		v.push_back(z.pageset_high_min);
		v.push_back(z.pageset_high_max);
		v.push_back(z.pageset_batch);
	}
	return v;
}

TEST(BootValues, EveryTunableIsBackAfterAReboot)
{
	host_boot_default_memory();
	std::vector<Tunable> tunables = all_tunables();
	std::vector<std::string> booted;
	for (const Tunable &t : tunables)
		booted.push_back(t.value());
	std::vector<long> booted_state = derived_state();

	for (size_t i = 0; i < tunables.size(); i++) {
		// Nothing is put back between changes, so the one reboot has to undo them all together.
		tunables[i].change();
		// Without this check, a tunable whose booted value equals the test's value would pass the
		// comparison below and prove nothing.
		EXPECT_NE(tunables[i].value(), booted[i]) << tunables[i].name << " must change for the test to see it";
	}
	host_boot_default_memory();

	for (size_t i = 0; i < tunables.size(); i++)
		EXPECT_EQ(tunables[i].value(), booted[i]) << tunables[i].name;
	// Catches a tunable restored too late in the boot: its variable would match again, but
	// watermarks or reserves would still come from the changed value.
	EXPECT_EQ(derived_state(), booted_state);
}

/* A simulated machine starts from the same values, whatever the program
 * changed before it. */
TEST(BootValues, SimulatedMachinesBootFromTheSameValues)
{
	constexpr u64 M = 1024 * 1024;
	std::vector<long> clean;
	{
		// The inner scope ends this machine before the tunables change and the next machine is
		// built.
		SimulatedMemory mem{{{M, 256 * M}}};
		mem.boot();
		clean = derived_state();
	}
	for (const Tunable &t : all_tunables())
		t.change();
	{
		// The same memory layout as before, since the page counts compared depend on it as well as
		// on the tunables.
		SimulatedMemory mem{{{M, 256 * M}}};
		mem.boot();
		EXPECT_EQ(derived_state(), clean);
	}
}

} // namespace boot_values_test
