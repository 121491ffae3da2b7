// What every map type takes from its creation attributes, the records of
// special fields and the copy and release of values around them, and the
// count that keeps tracing programs off a processor while maps are worked
// on; shared by the map types, which the host tests build without the
// system call.
#include <korvu/bpf.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/kernel.h>
#include <korvu/btf.h>
#include <korvu/module.h>
#include <korvu/slab.h>
#include <korvu/numa.h>
#include <korvu/percpu.h>
#include <korvu/sched.h>
#include <korvu/string.h>

static bool rec_is_real(const struct btf_record *rec) { return rec && !IS_ERR(rec); }

static DEFINE_PER_CPU(int, bpf_prog_active);

extern "C" void bpf_disable_instrumentation(void)
{
	migrate_disable();
	this_cpu_inc(bpf_prog_active);
}

extern "C" void bpf_enable_instrumentation(void)
{
	this_cpu_dec(bpf_prog_active);
	migrate_enable();
}

/* For map types whose keys and values carry no type information. */
extern "C" int map_check_no_btf(const struct bpf_map *map, const struct btf *btf, const void *key_type,
				const void *value_type)
{
	return -ENOTSUPP;
}

extern "C" void bpf_map_init_from_attr(struct bpf_map *map, union bpf_attr *attr)
{
	map->map_type = (enum bpf_map_type)attr->map_type;
	map->key_size = attr->key_size;
	map->value_size = attr->value_size;
	map->max_entries = attr->max_entries;
	map->map_flags = attr->map_flags & ~(BPF_F_RDONLY | BPF_F_WRONLY);
	map->numa_node = (attr->map_flags & BPF_F_NUMA_NODE) ? (int)attr->numa_node : NUMA_NO_NODE;
	map->map_extra = attr->map_extra;
}

static size_t btf_record_bytes(u32 cnt) { return offsetof(struct btf_record, fields) + cnt * sizeof(struct btf_field); }

extern "C" {

void btf_record_free(struct btf_record *rec)
{
	if (!rec_is_real(rec))
		return;
	for (u32 i = 0; i < rec->cnt; i++) {
		struct btf_field *f = &rec->fields[i];

		if (!(f->type & BPF_KPTR))
			continue;
		if (f->kptr.module)
			module_put(f->kptr.module);
		if (f->kptr.btf && btf_is_kernel(f->kptr.btf))
			btf_put(f->kptr.btf);
	}
	kfree(rec);
}

struct btf_record *btf_record_dup(const struct btf_record *rec)
{
	struct btf_record *copy;

	if (!rec_is_real(rec))
		return nullptr;
	copy = (struct btf_record *)kmemdup(rec, btf_record_bytes(rec->cnt), GFP_KERNEL | __GFP_NOWARN);
	if (!copy)
		return (struct btf_record *)ERR_PTR(-ENOMEM);
	/* The copy counts only the fields whose references it took, so that
	 * a failure releases exactly those. */
	copy->cnt = 0;
	for (u32 i = 0; i < rec->cnt; i++) {
		const struct btf_field *f = &rec->fields[i];

		switch (f->type) {
		case BPF_KPTR_UNREF:
		case BPF_KPTR_REF:
		case BPF_KPTR_PERCPU:
			if (f->kptr.btf && btf_is_kernel(f->kptr.btf))
				btf_get(f->kptr.btf);
			if (f->kptr.module && !try_module_get(f->kptr.module)) {
				if (f->kptr.btf && btf_is_kernel(f->kptr.btf))
					btf_put(f->kptr.btf);
				btf_record_free(copy);
				return (struct btf_record *)ERR_PTR(-ENXIO);
			}
			break;
		case BPF_SPIN_LOCK:
		case BPF_TIMER:
		case BPF_WORKQUEUE:
		case BPF_LIST_HEAD:
		case BPF_LIST_NODE:
		case BPF_RB_ROOT:
		case BPF_RB_NODE:
		case BPF_REFCOUNT:
			break;
		default:
			WARN_ON_ONCE(1);
			btf_record_free(copy);
			return (struct btf_record *)ERR_PTR(-EFAULT);
		}
		copy->cnt++;
	}
	return copy;
}

/* Puts every special field of a copied value into the state of a new
 * value. */
void bpf_obj_init(const struct btf_record *rec, void *obj)
{
	if (!rec_is_real(rec))
		return;
	for (u32 i = 0; i < rec->cnt; i++) {
		const struct btf_field *f = &rec->fields[i];
		void *p = (char *)obj + f->offset;

		memset(p, 0, f->size);
		switch (f->type) {
		case BPF_REFCOUNT:
			*(u32 *)p = 1;
			break;
		case BPF_RB_NODE:
		case BPF_LIST_HEAD:
		case BPF_LIST_NODE:
			*(void **)p = p;
			break;
		case BPF_SPIN_LOCK:
		case BPF_TIMER:
		case BPF_WORKQUEUE:
		case BPF_KPTR_UNREF:
		case BPF_KPTR_REF:
		case BPF_KPTR_PERCPU:
		case BPF_RB_ROOT:
			break;
		default:
			WARN_ON_ONCE(1);
			break;
		}
	}
}

/* The same copy over the whole 8-byte-rounded slot when the value has no
 * special fields, so that the padding of a per-CPU chunk is copied too. */
void copy_map_value_long(const struct bpf_map *map, void *dst, const void *src)
{
	if (rec_is_real(map->record))
		copy_map_value(map, dst, src);
	else
		memcpy(dst, src, round_up((u32)map->value_size, 8u));
}

/* Copies a value between a map and a buffer around its special fields. */
void copy_map_value(const struct bpf_map *map, void *dst, const void *src)
{
	const struct btf_record *rec = map->record;
	u32 pos = 0;

	if (rec_is_real(rec)) {
		for (u32 i = 0; i < rec->cnt; i++) {
			const struct btf_field *f = &rec->fields[i];

			memcpy((char *)dst + pos, (const char *)src + pos, f->offset - pos);
			pos = f->offset + f->size;
		}
	}
	memcpy((char *)dst + pos, (const char *)src + pos, map->value_size - pos);
}

void bpf_obj_free_fields(const struct btf_record *rec, void *obj)
{
	if (!rec_is_real(rec))
		return;
	for (u32 i = 0; i < rec->cnt; i++) {
		const struct btf_field *f = &rec->fields[i];
		void *slot = (char *)obj + f->offset;

		switch (f->type) {
		case BPF_KPTR_UNREF:
			WRITE_ONCE(*(u64 *)slot, 0);
			break;
		case BPF_KPTR_REF:
		case BPF_KPTR_PERCPU: {
			void *old = xchg((void **)slot, (void *)nullptr);

			/* Only kernel objects with a destructor can sit in a
			 * slot while programs cannot allocate objects. */
			if (old && f->kptr.dtor)
				f->kptr.dtor(old);
			break;
		}
		case BPF_SPIN_LOCK:
		case BPF_LIST_NODE:
		case BPF_RB_NODE:
		case BPF_REFCOUNT:
			break;
		case BPF_TIMER:
			bpf_timer_cancel_and_free(slot);
			break;
		case BPF_WORKQUEUE:
		case BPF_LIST_HEAD:
		case BPF_RB_ROOT:
			/* No kfunc offered to programs starts a work item or
			 * links an object into a value, so the field is still as
			 * the zero-filled value left it. */
			WARN_ON_ONCE(memchr_inv(slot, 0, f->size));
			break;
		default:
			WARN_ON_ONCE(1);
			break;
		}
	}
}

} // extern "C"

extern "C" {

bool btf_record_equal(const struct btf_record *rec_a, const struct btf_record *rec_b)
{
	bool a_real = rec_a && !IS_ERR(rec_a), b_real = rec_b && !IS_ERR(rec_b);

	if (!a_real && !b_real)
		return true;
	if (a_real != b_real || rec_a->cnt != rec_b->cnt)
		return false;
	return !memcmp(rec_a, rec_b, offsetof(struct btf_record, fields) + rec_a->cnt * sizeof(struct btf_field));
}

/* The compatibility of a map with an inner-map template, for most map
 * types. */
bool bpf_map_meta_equal(const struct bpf_map *meta0, const struct bpf_map *meta1)
{
	/* The size of an array is its own type's business. */
	return meta0->map_type == meta1->map_type && meta0->key_size == meta1->key_size &&
	       meta0->value_size == meta1->value_size && meta0->map_flags == meta1->map_flags &&
	       btf_record_equal(meta0->record, meta1->record);
}

} // extern "C"
