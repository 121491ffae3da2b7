/* What host programs over control groups set up and call: the core
 * booted as start-up leaves it, cgroups made as mkdir makes them, and
 * writes through a file's own handler. */
#pragma once

#include <korvu/cgroup.h>
#include <korvu/kernfs.h>
#include <korvu/kobject.h>
#include <korvu/radix-tree.h>
#include <korvu/rcupdate.h>
#include <korvu/seq_file.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

#include "../cgroup-internal.h"

namespace cgroup_test {

/* The core as start-up leaves it, once per process. */
inline void boot_cgroups()
{
	static bool booted;

	if (booted)
		return;
	booted = true;
	radix_tree_init();
	kernfs_init();
	/* What start-up has made before the cgroup core: sysfs and its
	 * "fs" directory. */
	sysfs_init();
	fs_kobj = kobject_create_and_add("fs", nullptr);
	cgroup_init_early();
	cgroup_init();
}

inline struct cgroup *mkcg(struct cgroup *parent, const char *name)
{
	/* Under an active reference on the directory, as the VFS calls. */
	if (!kernfs_get_active(parent->kn))
		return nullptr;
	int ret = cgroup_mkdir(parent->kn, name, 0755);

	kernfs_put_active(parent->kn);
	if (ret)
		return nullptr;
	struct kernfs_node *kn = kernfs_find_and_get(parent->kn, name);

	if (!kn)
		return nullptr;
	struct cgroup *cgrp = (struct cgroup *)kn->priv;

	kernfs_put(kn);
	/* Host programs run queued work at once, inside the lock kernfs
	 * notifies under: these cgroups take no notification. */
	cgrp->events_file.kn = nullptr;
	return cgrp;
}

/* Removes an empty cgroup as rmdir does; its csses go offline when the
 * host's grace periods pass, here at once. */
inline int rmcg(struct cgroup *cgrp)
{
	struct kernfs_node *kn = cgrp->kn;

	kernfs_get(kn);
	if (!kernfs_get_active(kn)) {
		kernfs_put(kn);
		return -ENODEV;
	}
	int ret = cgroup_rmdir(kn);

	kernfs_put_active(kn);
	kernfs_put(kn);
	rcu_barrier();
	return ret;
}

/* Writes text through the cgroup file's own write handler. */
inline long write_file(struct cgroup *cgrp, const char *name, const char *text)
{
	struct kernfs_node *kn = kernfs_find_and_get(cgrp->kn, name);

	if (!kn)
		return -ENOENT;
	struct kernfs_open_file of = {};
	struct cgroup_file_ctx ctx = {};
	char buf[256];

	ctx.ns = &init_cgroup_ns;
	of.kn = kn;
	of.priv = &ctx;
	strscpy(buf, text, sizeof(buf));
	/* As kernfs calls the handler: under an active reference. */
	if (!kernfs_get_active(kn)) {
		kernfs_put(kn);
		return -ENODEV;
	}
	long ret = kn->attr.ops->write(&of, buf, strlen(buf), 0);

	kernfs_put_active(kn);
	kernfs_put(kn);
	/* Host grace periods pass when asked: killed csses go offline. */
	rcu_barrier();
	return ret < 0 ? ret : 0;
}

/* What the cgroup file's own show handler prints, or "" without the file. */
inline void read_file(struct cgroup *cgrp, const char *name, char *out, size_t size)
{
	struct kernfs_node *kn = kernfs_find_and_get(cgrp->kn, name);

	out[0] = 0;
	if (!kn)
		return;
	struct kernfs_open_file of = {};
	struct cgroup_file_ctx ctx = {};
	struct seq_file sf = {};

	ctx.ns = &init_cgroup_ns;
	of.kn = kn;
	of.priv = &ctx;
	of.seq_file = &sf;
	sf.buf = out;
	sf.size = size - 1;
	sf.private_ = &of;
	if (kernfs_get_active(kn)) {
		kn->attr.ops->seq_show(&sf, nullptr);
		kernfs_put_active(kn);
	}
	kernfs_put(kn);
	out[sf.count < size ? sf.count : size - 1] = 0;
}

} // namespace cgroup_test
