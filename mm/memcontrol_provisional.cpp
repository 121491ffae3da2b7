/* Until the memory control group: sockets belong to no group, so socket
 * memory is charged to the protocols' own counters only. */
#include <korvu/memcontrol.h>

extern "C" {

bool mem_cgroup_sockets_enabled(void) { return false; }
bool mem_cgroup_charge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages, gfp_t gfp_mask) { return true; }
void mem_cgroup_uncharge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages) {}

} // extern "C"
