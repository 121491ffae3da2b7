// Memory policy's side of automatic NUMA balancing: the boot choice of
// the switch ("numa_balancing=" or, on a machine of several nodes, on)
// and the marking of a range so that the next access to each page takes
// a NUMA hinting fault.
#include <korvu/init.h>
#include <korvu/memcontrol.h>
#include <korvu/mempolicy.h>
#include <korvu/mm.h>
#include <korvu/nodemask.h>
#include <korvu/printk.h>
#include <korvu/sched/numa_balancing.h>
#include <korvu/string.h>
#include <korvu/tlb.h>
#include <korvu/vmstat.h>

#include "internal.h"

/* The boot parameter's verdict: 1 on, -1 off, 0 not given. */
static int numabalancing_override;

extern "C" {

int setup_numabalancing(char *str)
{
	int ret = 0;

	if (!str)
		goto out;
	if (!strcmp(str, "enable")) {
		numabalancing_override = 1;
		ret = 1;
	} else if (!strcmp(str, "disable")) {
		numabalancing_override = -1;
		ret = 1;
	}
out:
	if (!ret)
		pr_warn("mempolicy: Unable to parse numa_balancing=\n");
	return ret;
}

void check_numabalancing_enable(void)
{
	if (numabalancing_override) {
		set_numabalancing_state(numabalancing_override == 1);
	} else if (num_online_nodes() > 1) {
		pr_info("mempolicy: %s automatic NUMA balancing. Configure with numa_balancing= or the "
			"kernel.numa_balancing sysctl\n",
			"Enabling");
		set_numabalancing_state(true);
	}
}

unsigned long change_prot_numa(struct vm_area_struct *vma, unsigned long addr, unsigned long end)
{
	struct mmu_gather tlb;
	long nr_updated;

	tlb_gather_mmu(&tlb, vma->vm_mm);
	nr_updated = change_protection(&tlb, vma, addr, end, CP_PROT_NUMA);
	if (nr_updated > 0) {
		struct mem_cgroup *memcg = get_mem_cgroup_from_mm(vma->vm_mm);

		count_vm_events(NUMA_PTE_UPDATES, nr_updated);
		count_memcg_events(memcg, NUMA_PTE_UPDATES, (unsigned long)nr_updated);
		mem_cgroup_put(memcg);
	}
	tlb_finish_mmu(&tlb);
	return nr_updated > 0 ? (unsigned long)nr_updated : 0;
}

} // extern "C"

early_param("numa_balancing", setup_numabalancing);
