/* The references a program makes through its 64-bit constants: maps by
 * descriptor or by index into the load's descriptor array, addresses
 * inside a map's values, kernel variables and functions by type id, and
 * its own subprograms. Before the walk one pass checks every
 * instruction's encoding, turns each reference into a kernel address and
 * holds each map and type object once; the walk types the register the
 * constant loads; an accepted program takes the references over and its
 * constants become plain numbers. */
#include "verifier_internal.h"

#include <korvu/bpf-cgroup.h>
#include <korvu/btf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/slab.h>
#include <korvu/string.h>

/* Value offsets a constant may name: far beyond any value, and small
 * enough that offset arithmetic on them never overflows. */
#define BPF_MAX_DIRECT_VALUE_OFF (1U << 29)

static bool is_tracing_prog_type(enum bpf_prog_type type)
{
	switch (type) {
	case BPF_PROG_TYPE_KPROBE:
	case BPF_PROG_TYPE_TRACEPOINT:
	case BPF_PROG_TYPE_PERF_EVENT:
	case BPF_PROG_TYPE_RAW_TRACEPOINT:
	case BPF_PROG_TYPE_RAW_TRACEPOINT_WRITABLE:
		return true;
	default:
		return false;
	}
}

static bool is_cgroup_storage(const struct bpf_map *map)
{
	return map->map_type == BPF_MAP_TYPE_CGROUP_STORAGE || map->map_type == BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE;
}

/* The program type a check speaks for: an extension takes its target's. */
static enum bpf_prog_type resolve_prog_type(const struct bpf_prog *prog)
{
	return prog->type == BPF_PROG_TYPE_EXT && prog->aux->saved_dst_prog_type ? prog->aux->saved_dst_prog_type
										   : prog->type;
}

static int check_map_prog_compatibility(struct bpf_verifier_env *env, struct bpf_map *map, struct bpf_prog *prog)
{
	enum bpf_prog_type type = resolve_prog_type(prog);

	if (btf_record_has_field(map->record, BPF_GRAPH_ROOT) && is_tracing_prog_type(type)) {
		verbose(env, "tracing progs cannot use bpf_{list_head,rb_root} yet\n");
		return -EINVAL;
	}
	if (btf_record_has_field(map->record, BPF_SPIN_LOCK)) {
		if (type == BPF_PROG_TYPE_SOCKET_FILTER) {
			verbose(env, "socket filter progs cannot use bpf_spin_lock yet\n");
			return -EINVAL;
		}
		if (is_tracing_prog_type(type)) {
			verbose(env, "tracing progs cannot use bpf_spin_lock yet\n");
			return -EINVAL;
		}
	}
	if (btf_record_has_field(map->record, BPF_TIMER) && is_tracing_prog_type(type)) {
		verbose(env, "tracing progs cannot use bpf_timer yet\n");
		return -EINVAL;
	}
	if (btf_record_has_field(map->record, BPF_WORKQUEUE) && is_tracing_prog_type(type)) {
		verbose(env, "tracing progs cannot use bpf_wq yet\n");
		return -EINVAL;
	}
	/* No device takes programs or maps here (an offloaded load is
	 * refused before it reaches the check), so there is no binding to
	 * compare. */
	if (map->map_type == BPF_MAP_TYPE_STRUCT_OPS) {
		verbose(env, "bpf_struct_ops map cannot be used in prog\n");
		return -EINVAL;
	}
	if (prog->sleepable) {
		switch (map->map_type) {
		case BPF_MAP_TYPE_HASH:
		case BPF_MAP_TYPE_LRU_HASH:
		case BPF_MAP_TYPE_ARRAY:
		case BPF_MAP_TYPE_PERCPU_HASH:
		case BPF_MAP_TYPE_PERCPU_ARRAY:
		case BPF_MAP_TYPE_LRU_PERCPU_HASH:
		case BPF_MAP_TYPE_ARRAY_OF_MAPS:
		case BPF_MAP_TYPE_HASH_OF_MAPS:
		case BPF_MAP_TYPE_RINGBUF:
		case BPF_MAP_TYPE_USER_RINGBUF:
		case BPF_MAP_TYPE_INODE_STORAGE:
		case BPF_MAP_TYPE_SK_STORAGE:
		case BPF_MAP_TYPE_TASK_STORAGE:
		case BPF_MAP_TYPE_CGRP_STORAGE:
		case BPF_MAP_TYPE_QUEUE:
		case BPF_MAP_TYPE_STACK:
		case BPF_MAP_TYPE_ARENA:
			break;
		default:
			verbose(env, "Sleepable programs can only use array, hash, ringbuf and local storage maps\n");
			return -EINVAL;
		}
	}
	return 0;
}

/* The map behind a descriptor, held once in the used maps: its index,
 * or an error. *reused tells whether an earlier instruction named it. */
static int add_used_map_from_fd(struct bpf_verifier_env *env, int fd, bool *reused)
{
	/* The reference is the verifier's until the program takes it. */
	struct bpf_map *map = bpf_map_get((u32)fd);

	if (IS_ERR(map)) {
		verbose(env, "fd %d is not pointing to valid bpf_map\n", fd);
		return (int)PTR_ERR(map);
	}
	*reused = false;
	for (u32 i = 0; i < env->used_map_cnt; i++) {
		if (env->used_maps[i] == map) {
			*reused = true;
			bpf_map_put(map);
			return (int)i;
		}
	}
	if (env->used_map_cnt >= MAX_USED_MAPS) {
		verbose(env, "The total number of maps per program has reached the limit of %u\n", MAX_USED_MAPS);
		bpf_map_put(map);
		return -E2BIG;
	}
	if (env->prog->sleepable)
		atomic64_inc(&map->sleepable_refcnt);
	env->used_maps[env->used_map_cnt++] = map;
	return (int)env->used_map_cnt - 1;
}

/* What only the first instruction naming a map checks: one cgroup
 * storage of each kind, and one arena, which needs the JIT. */
static int check_new_map(struct bpf_verifier_env *env, struct bpf_map *map)
{
	struct bpf_prog_aux *aux = env->prog->aux;

	if (is_cgroup_storage(map) && bpf_cgroup_storage_assign(aux, map)) {
		verbose(env, "only one cgroup storage of each type is allowed\n");
		return -EBUSY;
	}
	if (map->map_type == BPF_MAP_TYPE_ARENA) {
		if (aux->arena) {
			verbose(env, "Only one arena per program\n");
			return -EBUSY;
		}
		if (!env->allow_ptr_leaks || !env->bpf_capable) {
			verbose(env, "CAP_BPF and CAP_PERFMON are required to use arena\n");
			return -EPERM;
		}
		if (!env->prog->jit_requested) {
			verbose(env, "JIT is required to use arena\n");
			return -EOPNOTSUPP;
		}
		if (!bpf_jit_supports_arena()) {
			verbose(env, "JIT doesn't support arena\n");
			return -EOPNOTSUPP;
		}
		aux->arena = map;
		/* The user address is the one the map was created with. */
		if (!map->map_extra) {
			verbose(env, "arena's user address must be set via map_extra or mmap()\n");
			return -EINVAL;
		}
	}
	return 0;
}

/* A kernel variable or function by type id. The kernel carries no type
 * information and no module object describes any type, so the only
 * answers are the refusals for a missing or unusable object. */
static int check_pseudo_btf_id(struct bpf_verifier_env *env, struct bpf_insn *insn)
{
	struct btf *btf;
	int fd = insn[1].imm;

	if (fd) {
		btf = btf_get_by_fd(fd);
		if (IS_ERR(btf)) {
			verbose(env, "invalid module BTF object FD specified.\n");
			return -EINVAL;
		}
	} else {
		btf = bpf_get_btf_vmkorvu();
		if (IS_ERR_OR_NULL(btf)) {
			verbose(env, "kernel is missing BTF, make sure CONFIG_DEBUG_INFO_BTF=y is specified in Kconfig.\n");
			return -EINVAL;
		}
		btf_get(btf);
	}
	/* An object without types names no variable. */
	verbose(env, "ldimm64 insn specifies invalid btf_id %d.\n", insn->imm);
	btf_put(btf);
	return -ENOENT;
}

/* The map a by-descriptor or by-index reference names. */
static int ldimm64_map_fd(struct bpf_verifier_env *env, const struct bpf_insn *insn, int *fd)
{
	if (insn->src_reg == BPF_PSEUDO_MAP_FD || insn->src_reg == BPF_PSEUDO_MAP_VALUE) {
		*fd = insn->imm;
		return 0;
	}
	if (bpfptr_is_null(env->fd_array)) {
		verbose(env, "fd_idx without fd_array is invalid\n");
		return -EPROTO;
	}
	if (copy_from_bpfptr_offset(fd, env->fd_array, (size_t)(u32)insn->imm * sizeof(*fd), sizeof(*fd)))
		return -EFAULT;
	return 0;
}

static int resolve_map_ldimm64(struct bpf_verifier_env *env, struct bpf_insn *insn, u32 idx)
{
	struct bpf_insn_aux_data *aux = &env->insn_aux_data[idx];
	bool value = insn->src_reg == BPF_PSEUDO_MAP_VALUE || insn->src_reg == BPF_PSEUDO_MAP_IDX_VALUE;
	bool reused;
	struct bpf_map *map;
	u64 addr;
	int fd, err, index;

	if (!value && insn[1].imm) {
		verbose(env, "unrecognized bpf_ld_imm64 insn\n");
		return -EINVAL;
	}
	err = ldimm64_map_fd(env, insn, &fd);
	if (err)
		return err;
	index = add_used_map_from_fd(env, fd, &reused);
	if (index < 0)
		return index;
	map = env->used_maps[index];
	err = check_map_prog_compatibility(env, map, env->prog);
	if (err)
		return err;
	aux->map_index = (u32)index;
	if (!value) {
		addr = (u64)(unsigned long)map;
	} else {
		u32 off = (u32)insn[1].imm;

		if (off >= BPF_MAX_DIRECT_VALUE_OFF) {
			verbose(env, "direct value offset of %u is not allowed\n", off);
			return -EINVAL;
		}
		if (!map->ops->map_direct_value_addr) {
			verbose(env, "no direct value access support for this map type\n");
			return -EINVAL;
		}
		err = map->ops->map_direct_value_addr(map, &addr, off);
		if (err) {
			verbose(env, "invalid access to map value pointer, value_size=%u off=%u\n", map->value_size, off);
			return err;
		}
		aux->map_off = off;
		addr += off;
	}
	insn[0].imm = (s32)(u32)addr;
	insn[1].imm = (s32)(u32)(addr >> 32);
	return reused ? 0 : check_new_map(env, map);
}

int resolve_pseudo_ldimm64(struct bpf_verifier_env *env)
{
	struct bpf_insn *insn = env->prog->insnsi;
	u32 len = env->prog->len;
	int err;

	for (u32 i = 0; i < len; i++) {
		if (BPF_CLASS(insn[i].code) == BPF_LDX &&
		    ((BPF_MODE(insn[i].code) != BPF_MEM && BPF_MODE(insn[i].code) != BPF_MEMSX) || insn[i].imm != 0)) {
			verbose(env, "BPF_LDX uses reserved fields\n");
			return -EINVAL;
		}
		if (bpf_is_ldimm64(&insn[i])) {
			if (i + 1 >= len || insn[i + 1].code || insn[i + 1].dst_reg || insn[i + 1].src_reg ||
			    insn[i + 1].off) {
				verbose(env, "invalid bpf_ld_imm64 insn\n");
				return -EINVAL;
			}
			switch (insn[i].src_reg) {
			case 0:
				break;
			case BPF_PSEUDO_BTF_ID:
				err = check_pseudo_btf_id(env, &insn[i]);
				if (err)
					return err;
				break;
			case BPF_PSEUDO_FUNC:
				env->insn_aux_data[i].ptr_type = PTR_TO_FUNC;
				break;
			case BPF_PSEUDO_MAP_FD:
			case BPF_PSEUDO_MAP_IDX:
			case BPF_PSEUDO_MAP_VALUE:
			case BPF_PSEUDO_MAP_IDX_VALUE:
				err = resolve_map_ldimm64(env, &insn[i], i);
				if (err)
					return err;
				break;
			default:
				verbose(env, "unrecognized bpf_ld_imm64 insn\n");
				return -EINVAL;
			}
			i++;
			continue;
		}
		if (!bpf_opcode_in_insntable(insn[i].code)) {
			verbose(env, "unknown opcode %02x\n", insn[i].code);
			return -EINVAL;
		}
	}
	return 0;
}

int check_ld_imm(struct bpf_verifier_env *env, struct bpf_insn *insn)
{
	struct bpf_insn_aux_data *aux = &env->insn_aux_data[env->insn_idx];
	struct bpf_reg_state *regs = cur_regs(env), *dst;
	int err;

	if (BPF_SIZE(insn->code) != BPF_DW) {
		verbose(env, "invalid BPF_LD_IMM insn\n");
		return -EINVAL;
	}
	if (insn->off != 0) {
		verbose(env, "BPF_LD_IMM64 uses reserved fields\n");
		return -EINVAL;
	}
	err = check_reg_arg(env, insn->dst_reg, DST_OP);
	if (err)
		return err;
	dst = &regs[insn->dst_reg];
	if (insn->src_reg == 0) {
		u64 imm = ((u64)(u32)(insn + 1)->imm << 32) | (u32)insn->imm;

		dst->type = SCALAR_VALUE;
		__mark_reg_known(dst, imm);
		return 0;
	}
	/* A pointer of the reference's kind, at offset 0. */
	mark_reg_known_zero(env, regs, insn->dst_reg);
	switch (insn->src_reg) {
	case BPF_PSEUDO_BTF_ID:
		dst->type = aux->btf_var.reg_type;
		if (base_type(dst->type) == PTR_TO_MEM) {
			dst->mem_size = aux->btf_var.mem_size;
			return 0;
		}
		verbose(env, "bpf verifier is misconfigured\n");
		return -EFAULT;
	case BPF_PSEUDO_FUNC: {
		int subprogno = find_subprog(env, (int)env->insn_idx + insn->imm + 1);

		if (!env->prog->aux->func_info) {
			verbose(env, "missing btf func_info\n");
			return -EINVAL;
		}
		if (subprogno <= 0) {
			verbose(env, "callback function cannot be the main program\n");
			return -EINVAL;
		}
		dst->type = PTR_TO_FUNC;
		dst->subprogno = (u32)subprogno;
		return 0;
	}
	case BPF_PSEUDO_MAP_VALUE:
	case BPF_PSEUDO_MAP_IDX_VALUE: {
		struct bpf_map *map = env->used_maps[aux->map_index];

		if (map->map_type == BPF_MAP_TYPE_ARENA) {
			__mark_reg_unknown(env, dst);
			return 0;
		}
		dst->type = PTR_TO_MAP_VALUE;
		dst->off = (s32)aux->map_off;
		dst->map_ptr = map;
		dst->map_uid = 0;
		return 0;
	}
	case BPF_PSEUDO_MAP_FD:
	case BPF_PSEUDO_MAP_IDX:
		dst->type = CONST_PTR_TO_MAP;
		dst->map_ptr = env->used_maps[aux->map_index];
		dst->map_uid = 0;
		return 0;
	default:
		verbose(env, "bpf verifier is misconfigured\n");
		return -EINVAL;
	}
}

/* The runtime sees the addresses as plain 64-bit constants; subprogram
 * references stay for the call fix-ups. */
void convert_pseudo_ld_imm64(struct bpf_verifier_env *env)
{
	struct bpf_insn *insn = env->prog->insnsi;

	for (u32 i = 0; i < env->prog->len; i++) {
		if (!bpf_is_ldimm64(&insn[i]))
			continue;
		if (insn[i].src_reg != BPF_PSEUDO_FUNC)
			insn[i].src_reg = 0;
		i++;
	}
}

int move_used_refs(struct bpf_verifier_env *env)
{
	struct bpf_prog_aux *aux = env->prog->aux;

	if (env->used_map_cnt) {
		aux->used_maps = (struct bpf_map **)kmalloc_array(env->used_map_cnt, sizeof(env->used_maps[0]), GFP_KERNEL);
		if (!aux->used_maps)
			return -ENOMEM;
		memcpy(aux->used_maps, env->used_maps, sizeof(env->used_maps[0]) * env->used_map_cnt);
		aux->used_map_cnt = env->used_map_cnt;
	}
	if (env->used_btf_cnt) {
		aux->used_btfs =
			(struct btf_mod_pair *)kmalloc_array(env->used_btf_cnt, sizeof(env->used_btfs[0]), GFP_KERNEL);
		if (!aux->used_btfs)
			return -ENOMEM;
		memcpy(aux->used_btfs, env->used_btfs, sizeof(env->used_btfs[0]) * env->used_btf_cnt);
		aux->used_btf_cnt = env->used_btf_cnt;
	}
	if (env->used_map_cnt || env->used_btf_cnt)
		convert_pseudo_ld_imm64(env);
	return 0;
}

void release_used_refs(struct bpf_verifier_env *env)
{
	struct bpf_prog_aux *aux = env->prog->aux;

	if (!aux->used_maps) {
		__bpf_free_used_maps(aux, env->used_maps, env->used_map_cnt);
		/* A refused program holds no storage of its own. */
		aux->cgroup_storage[0] = aux->cgroup_storage[1] = nullptr;
		aux->arena = nullptr;
	}
	if (!aux->used_btfs)
		__bpf_free_used_btfs(env->used_btfs, env->used_btf_cnt);
}
