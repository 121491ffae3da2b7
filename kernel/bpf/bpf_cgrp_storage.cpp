// Cgroup local storage: the owner is a cgroup of either hierarchy, whose
// bpf_cgrp_storage points to its storage; user space names one by a
// descriptor of its directory. The helpers always try the busy counter:
// a program run from inside a cgroup storage operation on this processor
// finds existing elements but neither caches nor creates nor deletes.
#include <korvu/bpf.h>
#include <korvu/bpf_local_storage.h>
#include <korvu/cgroup.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/percpu-refcount.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>

// Attaches one value per map to a cgroup, over the generic local storage code, which owns the
// elements. Two routes share the same lookup and delete: the map operations resolve a descriptor,
// keep a cgroup reference for the call and wait for the busy counter, while the program helpers
// get a cgroup pointer and only try the counter. Whoever obtained the counter gives it back before
// returning.
static DEFINE_BPF_STORAGE_CACHE(cgroup_cache);
extern "C" {
// Per processor, because the danger is re-entry: a program that runs in the middle of a storage
// operation on the same processor could otherwise wait for a lock held beneath it.
DEFINE_PER_CPU(int, bpf_cgrp_storage_busy);
}

static int __percpu *cgrp_busy() { return &bpf_cgrp_storage_busy; }

// Gives the address of the field, not its content, so generic code that sees the owner as a bare
// pointer can install or clear the storage.
static void *cgroup_storage_ptr(void *owner) { return &((struct cgroup *)owner)->bpf_cgrp_storage; }

// cacheit_lockit may be true only while the caller holds the busy counter, as caching a found
// element takes the storage's lock.
static struct bpf_local_storage_data *cgrp_storage_lookup(struct cgroup *cgroup, struct bpf_map *map,
							   bool cacheit_lockit)
{
	struct bpf_local_storage *cgroup_storage = rcu_dereference_raw(cgroup->bpf_cgrp_storage);

	// No storage is attached until a first element is created for the cgroup.
	if (!cgroup_storage)
		return nullptr;
	return bpf_local_storage_lookup(cgroup_storage, bpf_local_storage_smap(map), cacheit_lockit);
}

extern "C" void bpf_cgrp_storage_free(struct cgroup *cgroup)
{
	struct bpf_local_storage *local_storage;

	// The read section keeps the storage from being freed between loading the pointer and
	// destroying what it points to.
	rcu_read_lock();
	local_storage = rcu_dereference(cgroup->bpf_cgrp_storage);
	if (local_storage) {
		bpf_storage_busy_lock(cgrp_busy());
		bpf_local_storage_destroy(local_storage);
		bpf_storage_busy_unlock(cgrp_busy());
	}
	rcu_read_unlock();
}

// Has three results: an error pointer for a bad descriptor, null when the cgroup has no element
// for this map, or the element's data.
static void *bpf_cgrp_storage_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_local_storage_data *sdata;
	struct cgroup *cgroup = cgroup_v1v2_get_from_fd(*(int *)key);

	if (IS_ERR(cgroup))
		return cgroup;
	bpf_storage_busy_lock(cgrp_busy());
	sdata = cgrp_storage_lookup(cgroup, map, true);
	bpf_storage_busy_unlock(cgrp_busy());
	cgroup_put(cgroup);
	return sdata ? sdata->data : nullptr;
}

static long bpf_cgrp_storage_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_local_storage_data *sdata;
	struct cgroup *cgroup = cgroup_v1v2_get_from_fd(*(int *)key);

	if (IS_ERR(cgroup))
		return PTR_ERR(cgroup);
	bpf_storage_busy_lock(cgrp_busy());
	// The new element is allocated without sleeping; a failure comes back as an error pointer,
	// which the return turns into its code, and success into 0.
	sdata = bpf_local_storage_update(cgroup, bpf_local_storage_smap(map), value, map_flags, GFP_ATOMIC);
	bpf_storage_busy_unlock(cgrp_busy());
	cgroup_put(cgroup);
	return PTR_ERR_OR_ZERO(sdata);
}

// Both callers hold the busy counter. The lookup does not cache, since the element is about to be
// unlinked.
static int cgrp_storage_delete(struct cgroup *cgroup, struct bpf_map *map)
{
	struct bpf_local_storage_data *sdata = cgrp_storage_lookup(cgroup, map, false);

	if (!sdata)
		return -ENOENT;
	bpf_selem_unlink(selem_of(sdata), false);
	return 0;
}

static long bpf_cgrp_storage_delete_elem(struct bpf_map *map, void *key)
{
	struct cgroup *cgroup = cgroup_v1v2_get_from_fd(*(int *)key);
	int err;

	if (IS_ERR(cgroup))
		return PTR_ERR(cgroup);
	bpf_storage_busy_lock(cgrp_busy());
	err = cgrp_storage_delete(cgroup, map);
	bpf_storage_busy_unlock(cgrp_busy());
	cgroup_put(cgroup);
	return err;
}

static struct bpf_map *cgrp_storage_map_alloc(union bpf_attr *attr)
{
	return bpf_local_storage_map_alloc(attr, &cgroup_cache, true);
}

// The cache must be the one the map was allocated with.
static void cgrp_storage_map_free(struct bpf_map *map) { bpf_local_storage_map_free(map, &cgroup_cache, cgrp_busy()); }

extern "C" {

u64 bpf_cgrp_storage_get(u64 map_arg, u64 cgroup_arg, u64 value, u64 flags, u64 gfp_flags)
{
	struct cgroup *cgroup = (struct cgroup *)(unsigned long)cgroup_arg;
	struct bpf_map *map = (struct bpf_map *)(unsigned long)map_arg;
	struct bpf_local_storage_data *sdata;
	bool nobusy;

	if (flags & ~(u64)BPF_LOCAL_STORAGE_GET_F_CREATE || !cgroup)
		return 0;
	// The result steers the rest of the call: without the counter the lookup does not cache,
	// creation is skipped and the unlock is left out, as it would drop the count of the
	// interrupted operation.
	nobusy = bpf_storage_busy_trylock(cgrp_busy());
	sdata = cgrp_storage_lookup(cgroup, map, nobusy);
	/* A cgroup being removed gets no new storage. */
	if (!sdata && nobusy && (flags & BPF_LOCAL_STORAGE_GET_F_CREATE) &&
	    !percpu_ref_is_dying(&cgroup->self.refcnt)) {
		// BPF_NOEXIST keeps an element that another processor added since the lookup from being
		// overwritten; this call then returns 0.
		sdata = bpf_local_storage_update(cgroup, bpf_local_storage_smap(map), (void *)(unsigned long)value, BPF_NOEXIST,
						 (gfp_t)gfp_flags);
		// Programs get a data address or 0, never an encoded error.
		if (IS_ERR(sdata))
			sdata = nullptr;
	}
	if (nobusy)
		bpf_storage_busy_unlock(cgrp_busy());
	return sdata ? (u64)(unsigned long)sdata->data : 0;
}

u64 bpf_cgrp_storage_delete(u64 map, u64 cgroup_arg, u64, u64, u64)
{
	struct cgroup *cgroup = (struct cgroup *)(unsigned long)cgroup_arg;
	int ret;

	if (!cgroup)
		return (u64)(s64)-EINVAL;
	// Unlike the get helper, there is no reduced mode here: unlinking needs the locks, so a nested
	// call gives up.
	if (!bpf_storage_busy_trylock(cgrp_busy()))
		return (u64)(s64)-EBUSY;
	ret = cgrp_storage_delete(cgroup, (struct bpf_map *)(unsigned long)map);
	bpf_storage_busy_unlock(cgrp_busy());
	return (u64)(s64)ret;
}

// The protos below take its address, so they see the id whenever it is filled in.
u32 bpf_cgroup_btf_id;

const struct bpf_map_ops cgrp_storage_map_ops = {
	.map_alloc_check = bpf_local_storage_map_alloc_check,
	.map_alloc = cgrp_storage_map_alloc,
	.map_free = cgrp_storage_map_free,
	.map_get_next_key = notsupp_get_next_key,
	.map_lookup_elem = bpf_cgrp_storage_lookup_elem,
	.map_update_elem = bpf_cgrp_storage_update_elem,
	.map_delete_elem = bpf_cgrp_storage_delete_elem,
	.map_check_btf = bpf_local_storage_map_check_btf,
	.map_owner_storage_ptr = cgroup_storage_ptr,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = bpf_local_storage_map_mem_usage,
};

const struct bpf_func_proto bpf_cgrp_storage_get_proto = storage_get_proto(bpf_cgrp_storage_get, &bpf_cgroup_btf_id);
const struct bpf_func_proto bpf_cgrp_storage_delete_proto =
	storage_delete_proto(bpf_cgrp_storage_delete, &bpf_cgroup_btf_id);

} // extern "C"
