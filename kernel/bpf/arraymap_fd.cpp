// Arrays whose slots hold kernel objects: program arrays (tail-call
// targets), cgroup arrays and arrays of maps. User space stores an object
// by writing its descriptor as the value and reads back the object's id
// where the type has one; a slot keeps one reference on its object. The
// record, the slot count, the creation checks, key walking and memory use
// are the array map's; the slots are its pointer view.
//
// Slots are exchanged atomically, so a program reading a slot sees the old
// object or the new one; the old one is released only after the exchange,
// and its release waits for the grace period that covers such readers. A
// program array's slot changes happen under its poke_mutex, which also
// orders them against the rewriting of direct tail-call jumps.
#include <korvu/bpf.h>
#include <korvu/bpf_insn.h>
#include <korvu/btf.h>
#include <korvu/cgroup.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/workqueue.h>

static struct bpf_array *to_array(const struct bpf_map *map) { return container_of(map, struct bpf_array, map); }

/* The program-side lookup of the slot of key, or NULL. */
static void *fd_array_slot(struct bpf_map *map, void *key)
{
	u32 index = *(u32 *)key;

	if (unlikely(index >= map->max_entries))
		return nullptr;
	return READ_ONCE(to_array(map)->ptrs[index & to_array(map)->index_mask]);
}

static int fd_array_map_alloc_check(union bpf_attr *attr)
{
	if (attr->value_size != sizeof(u32))
		return -EINVAL;
	if (attr->map_flags & (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG))
		return -EINVAL;
	return array_map_alloc_check(attr);
}

/* Programs use the slots through their own helpers only. */
static void *fd_array_map_lookup_elem(struct bpf_map *map, void *key) { return ERR_PTR(-EOPNOTSUPP); }

/* Exchanges slot index with new_ptr, under the poke mutex for program
 * arrays, whose tracked jumps are rewritten before the mutex is let go:
 * the old object. */
static void *fd_array_exchange(struct bpf_map *map, u32 index, void *new_ptr)
{
	struct bpf_array *array = to_array(map);
	void *old;

	if (!map->ops->map_poke_run)
		return xchg(&array->ptrs[index], new_ptr);
	mutex_lock(&array->aux->poke_mutex);
	old = xchg(&array->ptrs[index], new_ptr);
	map->ops->map_poke_run(map, index, (struct bpf_prog *)old, (struct bpf_prog *)new_ptr);
	mutex_unlock(&array->aux->poke_mutex);
	return old;
}

static long __fd_array_map_delete_elem(struct bpf_map *map, void *key, bool need_defer)
{
	u32 index = *(u32 *)key;
	void *old;

	if (index >= map->max_entries)
		return -E2BIG;
	old = fd_array_exchange(map, index, nullptr);
	if (!old)
		return -ENOENT;
	map->ops->map_fd_put_ptr(map, old, need_defer);
	return 0;
}

static long fd_array_map_delete_elem(struct bpf_map *map, void *key) { return __fd_array_map_delete_elem(map, key, true); }

/* Empties every slot, from index 0 on. */
static void bpf_fd_array_map_clear(struct bpf_map *map, bool need_defer)
{
	for (u32 i = 0; i < map->max_entries; i++) {
		__fd_array_map_delete_elem(map, &i, need_defer);
		cond_resched();
	}
}

extern "C" int bpf_fd_array_map_lookup_elem(struct bpf_map *map, void *key, u32 *value)
{
	return bpf_map_fd_lookup_id(map, key, value, fd_array_slot);
}

extern "C" int bpf_fd_array_map_update_elem(struct bpf_map *map, struct file *map_file, void *key, void *value,
					    u64 map_flags)
{
	u32 index = *(u32 *)key;
	void *new_ptr, *old;

	if (map_flags != BPF_ANY)
		return -EINVAL;
	if (index >= map->max_entries)
		return -E2BIG;
	new_ptr = map->ops->map_fd_get_ptr(map, map_file, (int)*(u32 *)value);
	if (IS_ERR(new_ptr))
		return (int)PTR_ERR(new_ptr);
	old = fd_array_exchange(map, index, new_ptr);
	if (old)
		map->ops->map_fd_put_ptr(map, old, true);
	return 0;
}

/* ---- program arrays ---- */

static void prog_array_map_clear_deferred(struct work_struct *work)
{
	struct bpf_map *map = container_of(work, struct bpf_array_aux, work)->map;

	bpf_fd_array_map_clear(map, true);
	bpf_map_put(map);
}

static struct bpf_map *prog_array_map_alloc(union bpf_attr *attr)
{
	struct bpf_array_aux *aux;
	struct bpf_map *map;

	aux = (struct bpf_array_aux *)kzalloc(sizeof(*aux), GFP_KERNEL_ACCOUNT);
	if (!aux)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	INIT_WORK(&aux->work, prog_array_map_clear_deferred);
	INIT_LIST_HEAD(&aux->poke_progs);
	mutex_init(&aux->poke_mutex);
	map = array_map_alloc(attr);
	if (IS_ERR(map)) {
		kfree(aux);
		return map;
	}
	to_array(map)->aux = aux;
	aux->map = map;
	return map;
}

static void prog_array_map_free(struct bpf_map *map)
{
	struct bpf_array_aux *aux = to_array(map)->aux;
	struct prog_poke_elem *elem, *tmp;

	list_for_each_entry_safe(elem, tmp, &aux->poke_progs, list) {
		list_del_init(&elem->list);
		kfree(elem);
	}
	kfree(aux);
	array_map_free(map);
}

/* The targets go as soon as user space lets go of the map, even while
 * programs still hold it; the clearing runs from the work queue, holding
 * the map until it is done. */
static void prog_array_map_clear(struct bpf_map *map)
{
	bpf_map_inc(map);
	schedule_work(&to_array(map)->aux->work);
}

static void *prog_fd_array_get_ptr(struct bpf_map *map, struct file *map_file, int fd)
{
	struct bpf_prog *prog = bpf_prog_get((u32)fd);
	bool busy;

	if (IS_ERR(prog))
		return prog;
	if (prog->type == BPF_PROG_TYPE_EXT || !bpf_prog_map_compatible(map, prog)) {
		bpf_prog_put(prog);
		return ERR_PTR(-EINVAL);
	}
	/* A program is never a tail-call target and an extension's
	 * attachment point at once. */
	mutex_lock(&prog->aux->ext_mutex);
	busy = prog->aux->is_extended;
	if (!busy)
		prog->aux->prog_array_member_cnt++;
	mutex_unlock(&prog->aux->ext_mutex);
	if (busy) {
		bpf_prog_put(prog);
		return ERR_PTR(-EBUSY);
	}
	return prog;
}

static void prog_fd_array_put_ptr(struct bpf_map *map, void *ptr, bool need_defer)
{
	struct bpf_prog *prog = (struct bpf_prog *)ptr;

	mutex_lock(&prog->aux->ext_mutex);
	prog->aux->prog_array_member_cnt--;
	mutex_unlock(&prog->aux->ext_mutex);
	bpf_prog_put(prog);
}

static u32 prog_fd_array_sys_lookup_elem(void *ptr) { return ((struct bpf_prog *)ptr)->aux->id; }

static void prog_array_map_seq_show_elem(struct bpf_map *map, void *key, struct seq_file *m)
{
	struct bpf_prog *prog;

	rcu_read_lock();
	prog = (struct bpf_prog *)fd_array_slot(map, key);
	if (prog) {
		u32 id = prog->aux->id;

		seq_printf(m, "%u: ", *(u32 *)key);
		btf_type_seq_show(map->btf, map->btf_value_type_id, &id, m);
		seq_puts(m, "\n");
	}
	rcu_read_unlock();
}

/* ---- cgroup arrays ---- */

static void *cgroup_fd_array_get_ptr(struct bpf_map *map, struct file *map_file, int fd)
{
	return cgroup_get_from_fd(fd);
}

static void cgroup_fd_array_put_ptr(struct bpf_map *map, void *ptr, bool need_defer)
{
	cgroup_put((struct cgroup *)ptr);
}

static void cgroup_fd_array_free(struct bpf_map *map)
{
	bpf_fd_array_map_clear(map, false);
	array_map_free(map);
}

/* ---- arrays of maps ---- */

static struct bpf_map *array_of_map_alloc(union bpf_attr *attr) { return bpf_map_of_maps_alloc(attr, array_map_alloc); }

static void array_of_map_free(struct bpf_map *map)
{
	bpf_map_meta_free(map->inner_map_meta);
	bpf_fd_array_map_clear(map, false);
	array_map_free(map);
}

static void *array_of_map_lookup_elem(struct bpf_map *map, void *key) { return fd_array_slot(map, key); }

/* R1 map, R2 key pointer, R0 the inner map or NULL. */
static int array_of_map_gen_lookup(struct bpf_map *map, struct bpf_insn *insn_buf)
{
	struct bpf_array *array = to_array(map);
	struct bpf_insn *insn = insn_buf;

	*insn++ = bpf_alu64_imm(BPF_ADD, BPF_REG_1, (s32)offsetof(struct bpf_array, ptrs));
	*insn++ = bpf_ldx_mem(BPF_W, BPF_REG_0, BPF_REG_2, 0);
	if (map->bypass_spec_v1) {
		*insn++ = bpf_jmp_imm(BPF_JGE, BPF_REG_0, (s32)map->max_entries, 5);
	} else {
		*insn++ = bpf_jmp_imm(BPF_JGE, BPF_REG_0, (s32)map->max_entries, 6);
		*insn++ = bpf_alu32_imm(BPF_AND, BPF_REG_0, (s32)array->index_mask);
	}
	*insn++ = bpf_alu64_imm(BPF_LSH, BPF_REG_0, 3);
	*insn++ = bpf_alu64_reg(BPF_ADD, BPF_REG_0, BPF_REG_1);
	*insn++ = bpf_ldx_mem(BPF_DW, BPF_REG_0, BPF_REG_0, 0);
	*insn++ = bpf_jmp_imm(BPF_JEQ, BPF_REG_0, 0, 1);
	*insn++ = bpf_ja(1);
	*insn++ = bpf_mov64_imm(BPF_REG_0, 0);
	return (int)(insn - insn_buf);
}

extern "C" {

const struct bpf_map_ops prog_array_map_ops = {
	.map_alloc_check = fd_array_map_alloc_check,
	.map_alloc = prog_array_map_alloc,
	.map_free = prog_array_map_free,
	.map_get_next_key = array_map_get_next_key,
	.map_release_uref = prog_array_map_clear,
	.map_lookup_elem = fd_array_map_lookup_elem,
	.map_delete_elem = fd_array_map_delete_elem,
	.map_fd_get_ptr = prog_fd_array_get_ptr,
	.map_fd_put_ptr = prog_fd_array_put_ptr,
	.map_fd_sys_lookup_elem = prog_fd_array_sys_lookup_elem,
	.map_seq_show_elem = prog_array_map_seq_show_elem,
	.map_poke_track = prog_array_map_poke_track,
	.map_poke_untrack = prog_array_map_poke_untrack,
	.map_poke_run = prog_array_map_poke_run,
	.map_mem_usage = array_map_mem_usage,
};

const struct bpf_map_ops cgroup_array_map_ops = {
	.map_alloc_check = fd_array_map_alloc_check,
	.map_alloc = array_map_alloc,
	.map_free = cgroup_fd_array_free,
	.map_get_next_key = array_map_get_next_key,
	.map_lookup_elem = fd_array_map_lookup_elem,
	.map_delete_elem = fd_array_map_delete_elem,
	.map_fd_get_ptr = cgroup_fd_array_get_ptr,
	.map_fd_put_ptr = cgroup_fd_array_put_ptr,
	.map_check_btf = map_check_no_btf,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = array_map_mem_usage,
};

const struct bpf_map_ops array_of_maps_map_ops = {
	.map_alloc_check = fd_array_map_alloc_check,
	.map_alloc = array_of_map_alloc,
	.map_free = array_of_map_free,
	.map_get_next_key = array_map_get_next_key,
	.map_lookup_batch = generic_map_lookup_batch,
	.map_update_batch = generic_map_update_batch,
	.map_lookup_elem = array_of_map_lookup_elem,
	.map_delete_elem = fd_array_map_delete_elem,
	.map_fd_get_ptr = bpf_map_fd_get_ptr,
	.map_fd_put_ptr = bpf_map_fd_put_ptr,
	.map_gen_lookup = array_of_map_gen_lookup,
	.map_fd_sys_lookup_elem = bpf_map_fd_sys_lookup_elem,
	.map_check_btf = map_check_no_btf,
	.map_mem_usage = array_map_mem_usage,
};

} // extern "C"
