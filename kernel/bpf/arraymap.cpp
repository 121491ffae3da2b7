// Array maps: max_entries values of value_size bytes indexed by a 32-bit
// key, all allocated and zeroed at creation and never inserted or
// deleted. A plain array keeps its values inline, each elem_size bytes
// from the last, elem_size being value_size rounded up to a multiple of 8;
// a per-CPU array keeps, for each index, a per-CPU allocation of elem_size
// bytes. Unless the creator may bypass the hardening
// against mispredicted bounds checks, the slot count is rounded up to a
// power of two and every index is masked after its bounds check, so that
// even a speculated access stays inside the allocation.
//
// Lookups and updates take no lock: values are read and written in place,
// and only a value with a spin lock updated under that lock is copied
// whole against another such copy.
//
// Program arrays: the programs whose JIT-compiled images jump straight
// into a slot of the array (direct tail calls of a constant index), and
// the rewriting of those jumps when a slot changes. The array's
// poke_mutex orders every slot change with tracking, untracking and the
// rewriting, so an image always jumps to what the slot holds.
#include <korvu/bitops.h>
#include <korvu/bpf.h>
#include <korvu/bpf_insn.h>
#include <korvu/btf.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/compiler.h>
#include <korvu/cpu.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/list.h>
#include <korvu/mm.h>
#include <korvu/mutex.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>

/* The per-CPU move: a register's per-CPU offset becomes this processor's
 * address. */
#define BPF_ADDR_PERCPU (-1)

/* The largest per-CPU value: the smallest per-CPU unit. */
#define PCPU_MIN_UNIT_SIZE_BYTES 32768

static_assert(sizeof(struct bpf_array) == offsetof(struct bpf_array, value));

static struct bpf_array *to_array(const struct bpf_map *map) { return container_of(map, struct bpf_array, map); }

static bool array_is_percpu(const struct bpf_map *map) { return map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY; }

static void *array_elem(const struct bpf_array *array, u32 slot)
{
	return (char *)array->value + (u64)array->elem_size * slot;
}

/* Every processor's copies of each index, freed; a creation that failed
 * at index n passes n. */
static void array_free_percpu(struct bpf_array *array, u32 n)
{
	for (u32 i = 0; i < n; i++) {
		free_percpu(array->pptrs[i]);
		cond_resched();
	}
}

/* The page-aligned start of an mmap-able array's area: the record sits
 * at the end of the first page, before the first value page. */
static void *array_mmap_area(const struct bpf_array *array)
{
	return (void *)round_down((unsigned long)array, PAGE_SIZE);
}

extern "C" {

int array_map_alloc_check(union bpf_attr *attr)
{
	const u32 allowed = BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY | BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG |
			    BPF_F_MMAPABLE | BPF_F_PRESERVE_ELEMS | BPF_F_INNER_MAP;
	bool percpu = attr->map_type == BPF_MAP_TYPE_PERCPU_ARRAY;
	int numa_node = (attr->map_flags & BPF_F_NUMA_NODE) ? (int)attr->numa_node : NUMA_NO_NODE;

	if (!attr->max_entries || attr->key_size != 4 || !attr->value_size || (attr->map_flags & ~allowed) ||
	    (attr->map_flags & (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG)) == (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG) ||
	    (percpu && numa_node != NUMA_NO_NODE))
		return -EINVAL;
	if (attr->map_type != BPF_MAP_TYPE_ARRAY && (attr->map_flags & (BPF_F_MMAPABLE | BPF_F_INNER_MAP)))
		return -EINVAL;
	if (attr->map_type != BPF_MAP_TYPE_PERF_EVENT_ARRAY && (attr->map_flags & BPF_F_PRESERVE_ELEMS))
		return -EINVAL;
	if (attr->value_size > S32_MAX)
		return -E2BIG;
	if (percpu && round_up(attr->value_size, 8u) > PCPU_MIN_UNIT_SIZE_BYTES)
		return -E2BIG;
	return 0;
}

struct bpf_map *array_map_alloc(union bpf_attr *attr)
{
	bool percpu = attr->map_type == BPF_MAP_TYPE_PERCPU_ARRAY;
	bool mmapable = attr->map_flags & BPF_F_MMAPABLE;
	int numa_node = (attr->map_flags & BPF_F_NUMA_NODE) ? (int)attr->numa_node : NUMA_NO_NODE;
	bool bypass_spec_v1 = bpf_jit_bypass_spec_v1() || cpu_mitigations_off() || bpf_token_capable(nullptr, CAP_PERFMON);
	u32 elem_size = round_up(attr->value_size, 8u);
	u32 index_mask = (u32)((1ULL << fls_long(attr->max_entries - 1)) - 1);
	u64 slots = attr->max_entries;
	struct bpf_array *array;

	if (!bypass_spec_v1) {
		slots = (u32)(index_mask + 1);
		if (slots < attr->max_entries)
			return (struct bpf_map *)ERR_PTR(-E2BIG);
	}
	if (percpu) {
		array = (struct bpf_array *)bpf_map_area_alloc(sizeof(*array) + slots * sizeof(void *), numa_node);
	} else if (mmapable) {
		u64 header = round_up(sizeof(*array), PAGE_SIZE);
		void *area = bpf_map_area_mmapable_alloc(header + round_up(slots * elem_size, PAGE_SIZE), numa_node);

		array = area ? (struct bpf_array *)((char *)area + header - sizeof(*array)) : nullptr;
	} else {
		array = (struct bpf_array *)bpf_map_area_alloc(sizeof(*array) + slots * elem_size, numa_node);
	}
	if (!array)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	array->index_mask = index_mask;
	array->map.bypass_spec_v1 = bypass_spec_v1;
	bpf_map_init_from_attr(&array->map, attr);
	array->elem_size = elem_size;
	if (percpu) {
		for (u32 i = 0; i < attr->max_entries; i++) {
			void __percpu *ptr =
				bpf_map_alloc_percpu(&array->map, elem_size, 8, GFP_USER | __GFP_NOWARN | __GFP_ZERO);

			if (!ptr) {
				array_free_percpu(array, i);
				bpf_map_area_free(array);
				return (struct bpf_map *)ERR_PTR(-ENOMEM);
			}
			array->pptrs[i] = ptr;
			cond_resched();
		}
	}
	return &array->map;
}

void array_map_free(struct bpf_map *map)
{
	struct bpf_array *array = to_array(map);

	if (bpf_map_has_real_record(map)) {
		for (u32 i = 0; i < map->max_entries; i++) {
			if (array_is_percpu(map)) {
				unsigned int cpu;

				for_each_possible_cpu(cpu) {
					bpf_obj_free_fields(map->record, per_cpu_ptr((char __percpu *)array->pptrs[i], cpu));
					cond_resched();
				}
			} else {
				bpf_obj_free_fields(map->record, array_elem(array, i));
			}
		}
	}
	if (array_is_percpu(map))
		array_free_percpu(array, map->max_entries);
	if (map->map_flags & BPF_F_MMAPABLE)
		bpf_map_area_free(array_mmap_area(array));
	else
		bpf_map_area_free(array);
}

int array_map_get_next_key(struct bpf_map *map, void *key, void *next_key)
{
	u32 index = key ? *(u32 *)key : U32_MAX;
	u32 *next = (u32 *)next_key;

	if (index >= map->max_entries) {
		*next = 0;
		return 0;
	}
	if (index == map->max_entries - 1)
		return -ENOENT;
	*next = index + 1;
	return 0;
}

u64 array_map_mem_usage(const struct bpf_map *map)
{
	const struct bpf_array *array = to_array(map);
	u64 entries = map->max_entries;

	if (array_is_percpu(map))
		return sizeof(*array) + entries * sizeof(void *) + entries * array->elem_size * num_possible_cpus();
	if (map->map_flags & BPF_F_MMAPABLE)
		return round_up(sizeof(*array), PAGE_SIZE) + round_up(entries * array->elem_size, PAGE_SIZE);
	return sizeof(*array) + entries * array->elem_size;
}

} // extern "C"

static void *array_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;

	if (unlikely(index >= map->max_entries))
		return nullptr;
	return array_elem(array, index & array->index_mask);
}

static void *percpu_array_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;

	if (unlikely(index >= map->max_entries))
		return nullptr;
	return this_cpu_ptr((char __percpu *)array->pptrs[index & array->index_mask]);
}

static void *percpu_array_map_lookup_percpu_elem(struct bpf_map *map, void *key, u32 cpu)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;

	if (cpu >= nr_cpu_ids || unlikely(index >= map->max_entries))
		return nullptr;
	return per_cpu_ptr((char __percpu *)array->pptrs[index & array->index_mask], cpu);
}

static long array_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;
	void *val;

	if (unlikely((map_flags & ~(u64)BPF_F_LOCK) > BPF_EXIST))
		return -EINVAL;
	if (unlikely(index >= map->max_entries))
		return -E2BIG;
	if (unlikely(map_flags & BPF_NOEXIST))
		return -EEXIST;
	/* A copy under the value's lock needs a spin lock in the value,
	 * which per-CPU values never hold. */
	if (unlikely((map_flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK)))
		return -EINVAL;
	if (array_is_percpu(map)) {
		val = this_cpu_ptr((char __percpu *)array->pptrs[index & array->index_mask]);
		copy_map_value(map, val, value);
	} else {
		val = array_elem(array, index & array->index_mask);
		if (map_flags & BPF_F_LOCK)
			copy_map_value_locked(map, val, value, false);
		else
			copy_map_value(map, val, value);
	}
	bpf_obj_free_fields(map->record, val);
	return 0;
}

/* Array elements always exist. */
static long array_map_delete_elem(struct bpf_map *map, void *key) { return -EINVAL; }

extern "C" int bpf_percpu_array_copy(struct bpf_map *map, void *key, void *value)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;
	unsigned int cpu;
	u32 off = 0;

	if (unlikely(index >= map->max_entries))
		return -ENOENT;
	rcu_read_lock();
	for_each_possible_cpu(cpu) {
		void *dst = (char *)value + off;

		copy_map_value_long(map, dst, per_cpu_ptr((char __percpu *)array->pptrs[index & array->index_mask], cpu));
		bpf_obj_init(map->record, dst);
		off += array->elem_size;
	}
	rcu_read_unlock();
	return 0;
}

extern "C" int bpf_percpu_array_update(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;
	unsigned int cpu;
	u32 off = 0;

	if (unlikely(map_flags > BPF_EXIST))
		return -EINVAL;
	if (unlikely(index >= map->max_entries))
		return -E2BIG;
	if (unlikely(map_flags == BPF_NOEXIST))
		return -EEXIST;
	rcu_read_lock();
	for_each_possible_cpu(cpu) {
		void *dst = per_cpu_ptr((char __percpu *)array->pptrs[index & array->index_mask], cpu);

		copy_map_value_long(map, dst, (char *)value + off);
		bpf_obj_free_fields(map->record, dst);
		off += array->elem_size;
	}
	rcu_read_unlock();
	return 0;
}

static int array_map_direct_value_addr(const struct bpf_map *map, u64 *imm, u32 off)
{
	if (map->max_entries != 1)
		return -ENOTSUPP;
	if (off >= map->value_size)
		return -EINVAL;
	*imm = (unsigned long)to_array(map)->value;
	return 0;
}

static int array_map_direct_value_meta(const struct bpf_map *map, u64 imm, u32 *off)
{
	u64 base = (unsigned long)to_array(map)->value;

	if (map->max_entries != 1)
		return -ENOTSUPP;
	if (imm < base || imm >= base + to_array(map)->elem_size)
		return -ENOENT;
	*off = (u32)(imm - base);
	return 0;
}

/* A keyless description is a program's global data: one element whose
 * value is a data section. Any other key is a 32-bit integer. */
static int array_map_check_btf(const struct bpf_map *map, const struct btf *btf, const void *key_type_arg,
			       const void *value_type_arg)
{
	const struct btf_type *key_type = (const struct btf_type *)key_type_arg;
	const struct btf_type *value_type = (const struct btf_type *)value_type_arg;
	u32 int_data;

	if (btf_type_is_void(key_type)) {
		if (map->map_type != BPF_MAP_TYPE_ARRAY || map->max_entries != 1)
			return -EINVAL;
		if (!btf_type_is_datasec(value_type))
			return -EINVAL;
		return 0;
	}
	if (!btf_type_is_int(key_type))
		return -EINVAL;
	int_data = btf_type_int(key_type);
	if (BTF_INT_BITS(int_data) != 32 || BTF_INT_OFFSET(int_data))
		return -EINVAL;
	return 0;
}

/* Page offset 0 of a mapping is the first value page; the record's page
 * is never mapped. */
static int array_map_mmap(struct bpf_map *map, struct vm_area_struct *vma)
{
	struct bpf_array *array = to_array(map);
	u64 pgoff = (u64)vma->vm_pgoff + 1;

	if (!(map->map_flags & BPF_F_MMAPABLE))
		return -EINVAL;
	if (((u64)vma->vm_pgoff << PAGE_SHIFT) + (vma->vm_end - vma->vm_start) >
	    round_up((u64)map->max_entries * array->elem_size, PAGE_SIZE))
		return -EINVAL;
	return remap_vmalloc_range(vma, array_mmap_area(array), (unsigned long)pgoff);
}

/* An array made with BPF_F_INNER_MAP stands for inner arrays of any size. */
static bool array_map_meta_equal(const struct bpf_map *meta0, const struct bpf_map *meta1)
{
	if (!bpf_map_meta_equal(meta0, meta1))
		return false;
	return (meta0->map_flags & BPF_F_INNER_MAP) || meta0->max_entries == meta1->max_entries;
}

/* The bounds check (and the mask, without the bypass) of an inlined
 * lookup: R0 holds the index; a failed check jumps by out plus one more
 * instruction without the bypass, to the instruction that clears R0. */
static struct bpf_insn *gen_index_check(const struct bpf_array *array, struct bpf_insn *insn, s16 out)
{
	if (array->map.bypass_spec_v1) {
		*insn++ = bpf_jmp_imm(BPF_JGE, BPF_REG_0, (s32)array->map.max_entries, out);
	} else {
		*insn++ = bpf_jmp_imm(BPF_JGE, BPF_REG_0, (s32)array->map.max_entries, (s16)(out + 1));
		*insn++ = bpf_alu32_imm(BPF_AND, BPF_REG_0, (s32)array->index_mask);
	}
	return insn;
}

/* R0 = the slot's address for stride elem_size. */
static struct bpf_insn *gen_slot_address(struct bpf_insn *insn, u32 elem_size)
{
	if (is_power_of_2(elem_size))
		*insn++ = bpf_alu64_imm(BPF_LSH, BPF_REG_0, (s32)ilog2(elem_size));
	else
		*insn++ = bpf_alu64_imm(BPF_MUL, BPF_REG_0, (s32)elem_size);
	*insn++ = bpf_alu64_reg(BPF_ADD, BPF_REG_0, BPF_REG_1);
	return insn;
}

/* R1 map, R2 key pointer, R0 the value's address or NULL. */
static int array_map_gen_lookup(struct bpf_map *map, struct bpf_insn *insn_buf)
{
	struct bpf_array *array = to_array(map);
	struct bpf_insn *insn = insn_buf;

	/* Such a map stands for inner arrays of other sizes. */
	if (map->map_flags & BPF_F_INNER_MAP)
		return -EOPNOTSUPP;
	*insn++ = bpf_alu64_imm(BPF_ADD, BPF_REG_1, (s32)offsetof(struct bpf_array, value));
	*insn++ = bpf_ldx_mem(BPF_W, BPF_REG_0, BPF_REG_2, 0);
	insn = gen_index_check(array, insn, 3);
	insn = gen_slot_address(insn, array->elem_size);
	*insn++ = bpf_ja(1);
	*insn++ = bpf_mov64_imm(BPF_REG_0, 0);
	return (int)(insn - insn_buf);
}

static int percpu_array_map_gen_lookup(struct bpf_map *map, struct bpf_insn *insn_buf)
{
	struct bpf_array *array = to_array(map);
	struct bpf_insn *insn = insn_buf;

	if (!bpf_jit_supports_percpu_insn() || (map->map_flags & BPF_F_INNER_MAP))
		return -EOPNOTSUPP;
	*insn++ = bpf_alu64_imm(BPF_ADD, BPF_REG_1, (s32)offsetof(struct bpf_array, pptrs));
	*insn++ = bpf_ldx_mem(BPF_W, BPF_REG_0, BPF_REG_2, 0);
	insn = gen_index_check(array, insn, 5);
	insn = gen_slot_address(insn, sizeof(void *));
	*insn++ = bpf_ldx_mem(BPF_DW, BPF_REG_0, BPF_REG_0, 0);
	*insn++ = bpf_alu64_reg(BPF_MOV, BPF_REG_0, BPF_REG_0, BPF_ADDR_PERCPU);
	*insn++ = bpf_ja(1);
	*insn++ = bpf_mov64_imm(BPF_REG_0, 0);
	return (int)(insn - insn_buf);
}

/* Calls callback_fn(map, &index, value, ctx, 0) from index 0 on until it
 * returns non-zero: the number of calls. A per-CPU array hands over this
 * processor's copies, the walk staying on one processor. */
static long bpf_for_each_array_elem(struct bpf_map *map, void *callback_fn, void *callback_ctx, u64 flags)
{
	u64 (*callback)(u64, u64, u64, u64, u64) = (u64(*)(u64, u64, u64, u64, u64))callback_fn;
	struct bpf_array *array = to_array(map);
	bool is_percpu = array_is_percpu(map);
	long num_elems = 0;

	if (flags)
		return -EINVAL;
	if (is_percpu)
		migrate_disable();
	for (u32 i = 0; i < map->max_entries; i++) {
		void *val = is_percpu ? this_cpu_ptr((char __percpu *)array->pptrs[i]) : array_elem(array, i);

		num_elems++;
		if (callback((u64)(unsigned long)map, (u64)(unsigned long)&i, (u64)(unsigned long)val,
			     (u64)(unsigned long)callback_ctx, 0))
			break;
	}
	if (is_percpu)
		migrate_enable();
	return num_elems;
}

/* Timers in values stop with the last user reference. Work items need
 * no step: no kfunc offered to programs starts one. */
static void array_map_free_timers_wq(struct bpf_map *map)
{
	struct bpf_array *array = to_array(map);

	if (!btf_record_has_field(map->record, BPF_TIMER))
		return;
	for (u32 i = 0; i < map->max_entries; i++)
		bpf_obj_free_timer(map->record, array_elem(array, i));
}

static void array_map_seq_show_elem(struct bpf_map *map, void *key, struct seq_file *m)
{
	void *value;

	rcu_read_lock();
	value = array_map_lookup_elem(map, key);
	if (value) {
		if (map->btf_key_type_id)
			seq_printf(m, "%u: ", *(u32 *)key);
		btf_type_seq_show(map->btf, map->btf_value_type_id, value, m);
		seq_puts(m, "\n");
	}
	rcu_read_unlock();
}

static void percpu_array_map_seq_show_elem(struct bpf_map *map, void *key, struct seq_file *m)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;
	unsigned int cpu;

	if (index >= map->max_entries)
		return;
	rcu_read_lock();
	seq_printf(m, "%u: {\n", index);
	for_each_possible_cpu(cpu) {
		seq_printf(m, "\tcpu%d: ", (int)cpu);
		btf_type_seq_show(map->btf, map->btf_value_type_id,
				  per_cpu_ptr((char __percpu *)array->pptrs[index & array->index_mask], cpu), m);
		seq_puts(m, "\n");
	}
	seq_puts(m, "}\n");
	rcu_read_unlock();
}

extern "C" {

const struct bpf_map_ops array_map_ops = {
	.map_alloc_check = array_map_alloc_check,
	.map_alloc = array_map_alloc,
	.map_free = array_map_free,
	.map_get_next_key = array_map_get_next_key,
	.map_release_uref = array_map_free_timers_wq,
	.map_lookup_batch = generic_map_lookup_batch,
	.map_update_batch = generic_map_update_batch,
	.map_lookup_elem = array_map_lookup_elem,
	.map_update_elem = array_map_update_elem,
	.map_delete_elem = array_map_delete_elem,
	.map_gen_lookup = array_map_gen_lookup,
	.map_seq_show_elem = array_map_seq_show_elem,
	.map_check_btf = array_map_check_btf,
	.map_direct_value_addr = array_map_direct_value_addr,
	.map_direct_value_meta = array_map_direct_value_meta,
	.map_mmap = array_map_mmap,
	.map_meta_equal = array_map_meta_equal,
	.map_set_for_each_callback_args = map_set_for_each_callback_args,
	.map_for_each_callback = bpf_for_each_array_elem,
	.map_mem_usage = array_map_mem_usage,
};

const struct bpf_map_ops percpu_array_map_ops = {
	.map_alloc_check = array_map_alloc_check,
	.map_alloc = array_map_alloc,
	.map_free = array_map_free,
	.map_get_next_key = array_map_get_next_key,
	.map_lookup_batch = generic_map_lookup_batch,
	.map_update_batch = generic_map_update_batch,
	.map_lookup_elem = percpu_array_map_lookup_elem,
	.map_update_elem = array_map_update_elem,
	.map_delete_elem = array_map_delete_elem,
	.map_lookup_percpu_elem = percpu_array_map_lookup_percpu_elem,
	.map_gen_lookup = percpu_array_map_gen_lookup,
	.map_seq_show_elem = percpu_array_map_seq_show_elem,
	.map_check_btf = array_map_check_btf,
	.map_meta_equal = bpf_map_meta_equal,
	.map_set_for_each_callback_args = map_set_for_each_callback_args,
	.map_for_each_callback = bpf_for_each_array_elem,
	.map_mem_usage = array_map_mem_usage,
};

} // extern "C"

static struct bpf_array_aux *poke_aux(struct bpf_map *map) { return container_of(map, struct bpf_array, map)->aux; }

extern "C" {

int prog_array_map_poke_track(struct bpf_map *map, struct bpf_prog_aux *prog_aux)
{
	struct bpf_array_aux *aux = poke_aux(map);
	struct prog_poke_elem *elem;
	int ret = 0;

	mutex_lock(&aux->poke_mutex);
	list_for_each_entry(elem, &aux->poke_progs, list) {
		/* A program with several sites on this array is tracked
		 * once. */
		if (elem->aux == prog_aux)
			goto out;
	}
	elem = (struct prog_poke_elem *)kmalloc(sizeof(*elem), GFP_KERNEL);
	if (!elem) {
		ret = -ENOMEM;
		goto out;
	}
	INIT_LIST_HEAD(&elem->list);
	elem->aux = prog_aux;
	list_add_tail(&elem->list, &aux->poke_progs);
out:
	mutex_unlock(&aux->poke_mutex);
	return ret;
}

void prog_array_map_poke_untrack(struct bpf_map *map, struct bpf_prog_aux *prog_aux)
{
	struct bpf_array_aux *aux = poke_aux(map);
	struct prog_poke_elem *elem, *tmp;

	mutex_lock(&aux->poke_mutex);
	list_for_each_entry_safe(elem, tmp, &aux->poke_progs, list) {
		if (elem->aux == prog_aux) {
			list_del_init(&elem->list);
			kfree(elem);
			break;
		}
	}
	mutex_unlock(&aux->poke_mutex);
}

/* Caller holds poke_mutex and has already exchanged the slot. */
void prog_array_map_poke_run(struct bpf_map *map, u32 key, struct bpf_prog *old, struct bpf_prog *new_prog)
{
	struct bpf_array_aux *aux = poke_aux(map);
	struct prog_poke_elem *elem;

	WARN_ON_ONCE(!mutex_is_locked(&aux->poke_mutex));
	list_for_each_entry(elem, &aux->poke_progs, list) {
		struct bpf_prog_aux *prog_aux = elem->aux;

		for (u32 i = 0; i < prog_aux->size_poke_tab; i++) {
			struct bpf_jit_poke_descriptor *poke = &prog_aux->poke_tab[i];

			/* A site not yet marked stable is still the JIT's: its
			 * fix-up reads the slot itself. */
			if (!READ_ONCE(poke->tailcall_target_stable) || poke->reason != BPF_POKE_REASON_TAIL_CALL ||
			    poke->tail_call.map != map || poke->tail_call.key != key)
				continue;
			bpf_arch_poke_desc_update(poke, new_prog, old);
		}
	}
}

} // extern "C"
