/* The miscellaneous-resource controller, as resource providers charge it. */
#pragma once

#include <korvu/cgroup-defs.h>

/* The resource kinds; this build has none. */
enum misc_res_type {
	MISC_CG_RES_TYPES
};

struct misc_res {
	u64 max;
	atomic64_t watermark;
	atomic64_t usage;
	atomic64_t events;
	atomic64_t events_local;
};

struct misc_cg {
	struct cgroup_subsys_state css;
	struct cgroup_file events_file;
	struct cgroup_file events_local_file;
	struct misc_res res[MISC_CG_RES_TYPES];
};

extern "C" {
int misc_cg_set_capacity(enum misc_res_type type, u64 capacity);
int misc_cg_try_charge(enum misc_res_type type, struct misc_cg *cg, u64 amount);
void misc_cg_uncharge(enum misc_res_type type, struct misc_cg *cg, u64 amount);
u64 misc_cg_res_total_usage(enum misc_res_type type);
}
