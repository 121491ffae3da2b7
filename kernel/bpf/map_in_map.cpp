// The inner-map template of the maps that hold maps: built from a model
// map when the outer map is made, it is what programs are checked against,
// so every map stored later must match it. The template is a map record
// that is never published; it keeps the model's operations, sizes, flags
// and special fields, and for array models the array's indexing.
#include <korvu/bpf.h>
#include <korvu/btf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/string.h>

extern "C" {

struct bpf_map *bpf_map_meta_alloc(int inner_map_ufd)
{
	struct bpf_map *inner_map, *inner_map_meta;
	bool is_array;
	size_t size;

	inner_map = bpf_map_get((u32)inner_map_ufd);
	if (IS_ERR(inner_map))
		return inner_map;
	/* One level of nesting only. */
	if (inner_map->inner_map_meta) {
		bpf_map_put(inner_map);
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	}
	if (!inner_map->ops->map_meta_equal) {
		bpf_map_put(inner_map);
		return (struct bpf_map *)ERR_PTR(-ENOTSUPP);
	}
	is_array = inner_map->map_type == BPF_MAP_TYPE_ARRAY || inner_map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY;
	size = is_array ? sizeof(struct bpf_array) : sizeof(struct bpf_map);
	inner_map_meta = (struct bpf_map *)kzalloc(size, GFP_USER);
	if (!inner_map_meta) {
		bpf_map_put(inner_map);
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	}
	inner_map_meta->map_type = inner_map->map_type;
	inner_map_meta->key_size = inner_map->key_size;
	inner_map_meta->value_size = inner_map->value_size;
	inner_map_meta->map_flags = inner_map->map_flags;
	inner_map_meta->max_entries = inner_map->max_entries;
	inner_map_meta->record = btf_record_dup(inner_map->record);
	if (IS_ERR(inner_map_meta->record)) {
		struct bpf_map *err = (struct bpf_map *)inner_map_meta->record;

		kfree(inner_map_meta);
		bpf_map_put(inner_map);
		return err;
	}
	/* The duplicated record points into the model's type information. */
	if (inner_map->btf) {
		btf_get(inner_map->btf);
		inner_map_meta->btf = inner_map->btf;
	}
	inner_map_meta->ops = inner_map->ops;
	if (is_array) {
		struct bpf_array *meta = container_of(inner_map_meta, struct bpf_array, map);
		const struct bpf_array *model = container_of(inner_map, struct bpf_array, map);

		meta->map.bypass_spec_v1 = model->map.bypass_spec_v1;
		meta->elem_size = model->elem_size;
		meta->index_mask = model->index_mask;
	}
	bpf_map_put(inner_map);
	return inner_map_meta;
}

void bpf_map_meta_free(struct bpf_map *map_meta)
{
	btf_record_free(map_meta->record);
	btf_put(map_meta->btf);
	kfree(map_meta);
}

void *bpf_map_fd_get_ptr(struct bpf_map *map, struct file *map_file, int ufd)
{
	struct bpf_map *inner_map, *inner_map_meta = map->inner_map_meta;

	inner_map = bpf_map_get((u32)ufd);
	if (IS_ERR(inner_map))
		return inner_map;
	/* The template's type decides what fits. */
	if (inner_map_meta->ops->map_meta_equal(inner_map_meta, inner_map))
		return inner_map;
	bpf_map_put(inner_map);
	return ERR_PTR(-EINVAL);
}

void bpf_map_fd_put_ptr(struct bpf_map *map, void *ptr, bool need_defer)
{
	struct bpf_map *inner_map = (struct bpf_map *)ptr;

	/* Running programs may still use the entry: the inner map's last
	 * free waits for their grace periods. */
	if (need_defer) {
		if (atomic64_read(&map->sleepable_refcnt))
			WRITE_ONCE(inner_map->free_after_mult_rcu_gp, true);
		else
			WRITE_ONCE(inner_map->free_after_rcu_gp, true);
	}
	bpf_map_put(inner_map);
}

u32 bpf_map_fd_sys_lookup_elem(void *ptr) { return ((struct bpf_map *)ptr)->id; }

struct bpf_map *bpf_map_of_maps_alloc(union bpf_attr *attr, struct bpf_map *(*alloc)(union bpf_attr *attr))
{
	struct bpf_map *map, *inner_map_meta;

	inner_map_meta = bpf_map_meta_alloc((int)attr->inner_map_fd);
	if (IS_ERR(inner_map_meta))
		return inner_map_meta;
	map = alloc(attr);
	if (IS_ERR(map)) {
		bpf_map_meta_free(inner_map_meta);
		return map;
	}
	map->inner_map_meta = inner_map_meta;
	return map;
}

int bpf_map_fd_lookup_id(struct bpf_map *map, void *key, u32 *value, void *(*lookup)(struct bpf_map *map, void *key))
{
	void *ptr;
	int ret = 0;

	if (!map->ops->map_fd_sys_lookup_elem)
		return -ENOTSUPP;
	rcu_read_lock();
	ptr = lookup(map, key);
	if (ptr)
		*value = map->ops->map_fd_sys_lookup_elem(ptr);
	else
		ret = -ENOENT;
	rcu_read_unlock();
	return ret;
}

} // extern "C"
