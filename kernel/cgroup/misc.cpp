// The miscellaneous-resource controller: a frame for scalar resources a
// platform offers in fixed amounts. This build registers no resource
// kind, so the files read empty, every limit write fails and the charging
// calls refuse or ignore every request.
#include <korvu/cgroup.h>
#include <korvu/misc_cgroup.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "cgroup-internal.h"

/* The root's state is never allocated nor freed. */
static struct misc_cg root_cg;

static struct misc_cg *css_misc(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct misc_cg, css) : nullptr;
}

static bool valid_type(enum misc_res_type type) { return (int)type >= 0 && (int)type < (int)MISC_CG_RES_TYPES; }

extern "C" {

int misc_cg_set_capacity(enum misc_res_type type, u64 capacity)
{
	if (!valid_type(type))
		return -EINVAL;
	return 0;
}

int misc_cg_try_charge(enum misc_res_type type, struct misc_cg *cg, u64 amount)
{
	if (!valid_type(type))
		return -EINVAL;
	return 0;
}

void misc_cg_uncharge(enum misc_res_type type, struct misc_cg *cg, u64 amount) {}

u64 misc_cg_res_total_usage(enum misc_res_type type) { return 0; }

} // extern "C"

/* One line per kind: with none, nothing. */
static int misc_cg_empty_show(struct seq_file *sf, void *v) { return 0; }

static ssize_t misc_cg_max_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	char *name;

	buf = strim(buf);
	name = strsep(&buf, " ");
	(void)name;
	/* No kind carries the name. */
	return -EINVAL;
}

static struct cftype misc_cg_files[] = {
	{
		.name = "max",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = misc_cg_empty_show,
		.write = misc_cg_max_write,
	},
	{
		.name = "current",
		.seq_show = misc_cg_empty_show,
	},
	{
		.name = "peak",
		.seq_show = misc_cg_empty_show,
	},
	{
		.name = "capacity",
		.flags = CFTYPE_ONLY_ON_ROOT,
		.seq_show = misc_cg_empty_show,
	},
	{
		.name = "events",
		.flags = CFTYPE_NOT_ON_ROOT,
		.file_offset = offsetof(struct misc_cg, events_file),
		.seq_show = misc_cg_empty_show,
	},
	{
		.name = "events.local",
		.flags = CFTYPE_NOT_ON_ROOT,
		.file_offset = offsetof(struct misc_cg, events_local_file),
		.seq_show = misc_cg_empty_show,
	},
	{},
};

static struct cgroup_subsys_state *misc_cg_alloc(struct cgroup_subsys_state *parent_css)
{
	struct misc_cg *cg;

	if (!parent_css)
		return &root_cg.css;
	cg = (struct misc_cg *)kzalloc(sizeof(*cg), GFP_KERNEL);
	if (!cg)
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	return &cg->css;
}

static void misc_cg_free(struct cgroup_subsys_state *css) { kfree(css_misc(css)); }

extern "C" {

struct cgroup_subsys misc_cgrp_subsys = {
	.css_alloc = misc_cg_alloc,
	.css_free = misc_cg_free,
	.dfl_cftypes = misc_cg_files,
	.legacy_cftypes = misc_cg_files,
};

} // extern "C"
