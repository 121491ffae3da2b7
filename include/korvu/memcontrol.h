/* Memory control groups, as far as sockets charge them. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/types.h>

struct mem_cgroup;

extern "C" {
/* Whether sockets charge their memory to their group. */
bool mem_cgroup_sockets_enabled(void);
bool mem_cgroup_charge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages, gfp_t gfp_mask);
void mem_cgroup_uncharge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages);
}
