/* A (mount, directory entry) pair. */
#pragma once

struct dentry;
struct vfsmount;

struct path {
	struct vfsmount *mnt;
	struct dentry *dentry;
};

static inline bool path_equal(const struct path *a, const struct path *b)
{
	return a->mnt == b->mnt && a->dentry == b->dentry;
}

extern "C" {
/* The mount first, then the dentry; path_put drops them in reverse. */
void path_get(const struct path *path);
void path_put(const struct path *path);
}
