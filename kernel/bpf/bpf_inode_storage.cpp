// Inode local storage: the owner is an inode, whose storage pointer lives
// in the "bpf" security module's part of the inode's security blob; an
// inode without a blob has no slot and takes no storage. User space names
// an inode by any open descriptor of it. Only security-hook programs use
// the helpers, so there is no busy counter.
#include <korvu/bpf.h>
#include <korvu/bpf_local_storage.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/hvk_hooks.h>
#include <korvu/rcupdate.h>

// Keeps at most one value per inode and map, reached by two routes: map operations that turn a
// descriptor into an inode, and program helpers handed the inode itself. Both share one lookup and
// one delete function and leave creation, locking and freeing to the local storage core. Freeing
// an inode's storage drops its elements across maps, while freeing a map drops that map's elements
// across inodes.
static DEFINE_BPF_STORAGE_CACHE(inode_cache);

static struct bpf_local_storage __rcu **inode_storage_slot(struct inode *inode)
{
	return hvk_blob_at<struct bpf_local_storage __rcu *>(inode->i_security, bpf_hvk_blob_sizes.lbs_inode);
}

// The core calls this to find the slot and dereferences the result unchecked, so each path into
// bpf_local_storage_update tests the slot first.
static void *inode_storage_ptr(void *owner) { return inode_storage_slot((struct inode *)owner); }

static struct bpf_local_storage_data *inode_storage_lookup(struct inode *inode, struct bpf_map *map,
							  bool cacheit_lockit)
{
	struct bpf_local_storage __rcu **slot = inode_storage_slot(inode);
	struct bpf_local_storage *inode_storage;

	if (!slot)
		return nullptr;
	inode_storage = rcu_dereference_raw(*slot);
	if (!inode_storage)
		return nullptr;
	return bpf_local_storage_lookup(inode_storage, bpf_local_storage_smap(map), cacheit_lockit);
}

extern "C" void bpf_inode_storage_free(struct inode *inode)
{
	struct bpf_local_storage __rcu **slot = inode_storage_slot(inode);
	struct bpf_local_storage *local_storage;

	if (!slot)
		return;
	// Freeing a map can unlink the last element and release this storage concurrently. That
	// release goes through call_rcu, so the read section keeps the storage valid from the load to
	// the end of the destroy.
	rcu_read_lock();
	local_storage = rcu_dereference(*slot);
	if (local_storage)
		bpf_local_storage_destroy(local_storage);
	rcu_read_unlock();
}

static void *bpf_fd_inode_storage_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_local_storage_data *sdata;
	struct fd f = fdget((unsigned int)*(int *)key);

	// A bad descriptor gives an error pointer, whereas an inode without an element gives null.
	if (fd_empty(f))
		return ERR_PTR(-EBADF);
	sdata = inode_storage_lookup(file_inode(fd_file(f)), map, true);
	fdput(f);
	return sdata ? sdata->data : nullptr;
}

static long bpf_fd_inode_storage_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_local_storage_data *sdata;
	struct fd f = fdget((unsigned int)*(int *)key);
	struct inode *inode;

	if (fd_empty(f))
		return -EBADF;
	inode = file_inode(fd_file(f));
	if (!inode_storage_slot(inode)) {
		fdput(f);
		return -EBADF;
	}
	// GFP_ATOMIC also keeps the other update flags usable: the core answers GFP_KERNEL with
	// -EINVAL unless the flag is BPF_NOEXIST.
	sdata = bpf_local_storage_update(inode, bpf_local_storage_smap(map), value, map_flags, GFP_ATOMIC);
	fdput(f);
	return PTR_ERR_OR_ZERO(sdata);
}

static int inode_storage_delete(struct inode *inode, struct bpf_map *map)
{
	// No caching, since the element is about to be unlinked.
	struct bpf_local_storage_data *sdata = inode_storage_lookup(inode, map, false);

	if (!sdata)
		return -ENOENT;
	// Programs may still hold the data, so the free waits for a tasks-trace grace period. Of two
	// racing deletes that both found the element, the core lets one unlink it, yet both return 0.
	bpf_selem_unlink(selem_of(sdata), false);
	return 0;
}

static long bpf_fd_inode_storage_delete_elem(struct bpf_map *map, void *key)
{
	struct fd f = fdget((unsigned int)*(int *)key);
	int err;

	if (fd_empty(f))
		return -EBADF;
	err = inode_storage_delete(file_inode(fd_file(f)), map);
	fdput(f);
	return err;
}

static struct bpf_map *inode_storage_map_alloc(union bpf_attr *attr)
{
	/* Without the module no inode has a slot. */
	if (!bpf_hvk_initialized)
		return (struct bpf_map *)ERR_PTR(-EOPNOTSUPP);
	// False selects the general allocator instead of per-map object caches.
	return bpf_local_storage_map_alloc(attr, &inode_cache, false);
}

static void inode_storage_map_free(struct bpf_map *map) { bpf_local_storage_map_free(map, &inode_cache, nullptr); }

extern "C" {

u64 bpf_inode_storage_get(u64 map_arg, u64 inode_arg, u64 value, u64 flags, u64 gfp_flags)
{
	struct inode *inode = (struct inode *)(unsigned long)inode_arg;
	struct bpf_map *map = (struct bpf_map *)(unsigned long)map_arg;
	struct bpf_local_storage_data *sdata;

	if (flags & ~(u64)BPF_LOCAL_STORAGE_GET_F_CREATE || !inode || !inode_storage_slot(inode))
		return 0;
	sdata = inode_storage_lookup(inode, map, true);
	if (sdata)
		return (u64)(unsigned long)sdata->data;
	if (flags & BPF_LOCAL_STORAGE_GET_F_CREATE) {
		// BPF_NOEXIST makes a creator that lost a race fail instead of replacing the winner's
		// value. If two callers find an empty slot, one publishes its storage, and the other gets
		// -EAGAIN and returns 0 although the element now exists.
		sdata = bpf_local_storage_update(inode, bpf_local_storage_smap(map), (void *)(unsigned long)value, BPF_NOEXIST,
						 (gfp_t)gfp_flags);
		return IS_ERR(sdata) ? 0 : (u64)(unsigned long)sdata->data;
	}
	return 0;
}

u64 bpf_inode_storage_delete(u64 map, u64 inode_arg, u64, u64, u64)
{
	struct inode *inode = (struct inode *)(unsigned long)inode_arg;

	if (!inode)
		return (u64)(s64)-EINVAL;
	// The error is widened with its sign: -ENOENT, which is -2, becomes 0xfffffffffffffffe.
	return (u64)(s64)inode_storage_delete(inode, (struct bpf_map *)(unsigned long)map);
}

u32 bpf_inode_btf_id;

// No charge callbacks are set, so the core charges nothing to the inode. Keys cannot be walked.
const struct bpf_map_ops inode_storage_map_ops = {
	.map_alloc_check = bpf_local_storage_map_alloc_check,
	.map_alloc = inode_storage_map_alloc,
	.map_free = inode_storage_map_free,
	.map_get_next_key = notsupp_get_next_key,
	.map_lookup_elem = bpf_fd_inode_storage_lookup_elem,
	.map_update_elem = bpf_fd_inode_storage_update_elem,
	.map_delete_elem = bpf_fd_inode_storage_delete_elem,
	.map_check_btf = bpf_local_storage_map_check_btf,
	.map_owner_storage_ptr = inode_storage_ptr,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = bpf_local_storage_map_mem_usage,
};

const struct bpf_func_proto bpf_inode_storage_get_proto =
	storage_get_proto(bpf_inode_storage_get, &bpf_inode_btf_id);
const struct bpf_func_proto bpf_inode_storage_delete_proto =
	storage_delete_proto(bpf_inode_storage_delete, &bpf_inode_btf_id);

} // extern "C"
