/* Loads through types: what a program may read of a context made of
 * 64-bit argument slots that a function prototype describes, and of a
 * kernel or program structure reached through a typed pointer, and what
 * the loaded value is: a number, or a typed pointer with flags that say
 * how far it may be trusted. Also the comparisons of types across type
 * objects that the call checks use.
 *
 * Everything here reads resolved, immutable type objects: no locks. */
#include <korvu/bpf.h>
#include <korvu/bpf_verifier.h>
#include <korvu/btf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "btf_internal.h"

// Maps a byte offset in a described object to the type found there and refuses offsets that fit
// nothing. For a program's context, btf_ctx_access turns the offset into a parameter through the
// slot sizes and fills a bpf_insn_access_aux with register type, type object and id. For a
// structure, btf_struct_access repeats btf_struct_walk, which returns one of these values or a
// negative errno, until a number or a pointer comes out. btf_struct_ids_match drives the same walk
// to learn whether a wanted type lies at an offset. State passes between the steps through out
// parameters, where flags only accumulate.
enum bpf_struct_walk_result {
	WALK_SCALAR = 0,
	WALK_PTR,
	WALK_STRUCT,
};

extern "C" {

// A program attached to another program is described by that program's own type object; otherwise
// the types are those of attach_btf. Ids such as the parameter types in btf_ctx_access have
// meaning only against the object returned here.
struct btf *bpf_prog_get_target_btf(const struct bpf_prog *prog)
{
	if (prog->aux->dst_prog)
		return prog->aux->dst_prog->aux->btf;
	return prog->aux->attach_btf;
}

// Compares the tail of the parameter's name: for "task__nullable" and "__nullable" the comparison
// starts at 14 - 10 = 4. A name that consists of the suffix alone does not match.
bool btf_param_match_suffix(const struct btf *btf, const struct btf_param *arg, const char *suffix)
{
	const char *name = btf_name_by_offset(btf, arg->name_off);
	size_t len, suffix_len = strlen(suffix);

	if (!name)
		return false;
	len = strlen(name);
	if (!len || len <= suffix_len)
		return false;
	return !strcmp(name + len - suffix_len, suffix);
}

bool btf_types_are_same(const struct btf *btf1, u32 id1, const struct btf *btf2, u32 id2)
{
	// The ids must agree even when the objects differ, because a record from a shared base keeps
	// one id in each object built on it. Two separate records with equal contents are different
	// types here.
	if (id1 != id2)
		return false;
	if (btf1 == btf2)
		return true;
	/* The same record reached through a shared base. */
	return btf_type_by_id(btf1, id1) == btf_type_by_id(btf2, id2);
}

// The order of the arguments matters: pname is the context type as programs see it, tname the
// kernel structure behind it.
bool btf_is_projection_of(const char *pname, const char *tname)
{
	return (!strcmp(pname, "__sk_buff") && !strcmp(tname, "sk_buff")) ||
	       (!strcmp(pname, "xdp_md") && !strcmp(tname, "xdp_buff"));
}

// True when the two names differ only by a trailing "___init" on one of them, whichever side it is
// on. For "nf_conn___init" and "nf_conn" the lengths are 14 and 7, the difference is the suffix's
// 7, and the first 7 characters agree. Equal names give false, so callers must test for identity
// separately.
bool btf_type_ids_nocast_alias(struct bpf_verifier_log *log, const struct btf *reg_btf, u32 reg_id,
			       const struct btf *arg_btf, u32 arg_id)
{
	const char *reg_name = btf_name_by_offset(reg_btf, btf_type_by_id(reg_btf, reg_id)->name_off);
	const char *arg_name = btf_name_by_offset(arg_btf, btf_type_by_id(arg_btf, arg_id)->name_off);
	size_t reg_len = strlen(reg_name), arg_len = strlen(arg_name);
	const char *longer = reg_len > arg_len ? reg_name : arg_name;
	const char *shorter = reg_len > arg_len ? arg_name : reg_name;
	size_t diff = reg_len > arg_len ? reg_len - arg_len : arg_len - reg_len;

	(void)log;
	if (diff != sizeof("___init") - 1)
		return false;
	if (strcmp(longer + strlen(shorter), "___init"))
		return false;
	return !strncmp(longer, shorter, strlen(shorter));
}

} // extern "C"

/* The byte size of an argument slot: 8 for a pointer, else the type's
 * size rounded up to 8. */
static int arg_slot_size(const struct btf *btf, u32 type_id)
{
	const struct btf_type *t = btf_type_skip_modifiers(btf, type_id, nullptr);
	u32 size = 0;

	if (btf_type_is_ptr(t))
		return 8;
	if (IS_ERR_OR_NULL(btf_resolve_size(btf, t, &size)))
		return -EINVAL;
	// A 4-byte integer fills a slot of 8 and a 12-byte struct fills 16, so later arguments do not
	// sit at 8 times their index.
	return (int)round_up(size, 8);
}

// Sums the slots before arg_no. With an int, a 12-byte struct and a pointer, argument 2 starts at
// 8 + 16 = 24. An arg_no at or past the parameter count yields the end of the last slot, where the
// return value's slot begins. A parameter whose size cannot be resolved makes the result negative.
extern "C" int btf_ctx_arg_offset(const struct btf *btf, const struct btf_type *func_proto, u32 arg_no)
{
	const struct btf_param *args = btf_type_params(func_proto);
	int off = 0;

	for (u32 i = 0; i < arg_no && i < btf_type_vlen(func_proto); i++) {
		int size = arg_slot_size(btf, args[i].type);

		if (size < 0)
			return size;
		off += size;
	}
	return off;
}

/* The argument whose slot holds byte off: nr_args for the return value's
 * slot, nr_args + 1 past it. */
static u32 get_ctx_arg_idx(const struct btf *btf, const struct btf_type *func_proto, int off)
{
	const struct btf_param *args;
	u32 nr_args, i;
	int offset = 0;

	// Without a prototype there are no sizes to go by, so the slots are plain 8-byte steps.
	if (!func_proto)
		return (u32)off / 8;
	nr_args = btf_type_vlen(func_proto);
	args = btf_type_params(func_proto);
	for (i = 0; i < nr_args; i++) {
		int size = arg_slot_size(btf, args[i].type);

		// offset is the end of slot i, so the first end beyond off names the argument. With an int
		// and then a 16-byte struct the ends are 8 and 24, and off 16 gives argument 1. Here an
		// unsizable type counts as one 8-byte slot, whereas btf_ctx_arg_offset fails on it.
		offset += size < 0 ? 8 : size;
		if (off < offset)
			return i;
	}
	{
		// A void return still takes an 8-byte slot, so its offset gives nr_args; refusing it is
		// left to btf_ctx_access.
		int size = func_proto->type ? arg_slot_size(btf, func_proto->type) : 8;

		offset += size < 0 ? 8 : size;
	}
	return off < offset ? nr_args : nr_args + 1;
}

/* Tracepoints whose pointer arguments may be NULL (bit 4i) or carry an
 * error (bit 4i + 1), argument i counted after the hidden data one. */
static const struct {
	const char *name;
	// Four bits for each argument, from 0: kfree_skb's 0x1000 is bit 12 = 4 * 3, so argument 3 may
	// be NULL; mr_integ_alloc's 0x2000 is bit 13 = 4 * 3 + 1, so argument 3 may hold an error.
	u64 mask;
} raw_tp_null_args[] = {
	{"sched_process_wait", 0x1},
	{"afs_protocol_error", 0x1},
	{"cachefiles_unlink", 0x1},
	{"cachefiles_rename", 0x1},
	{"cachefiles_prep_read", 0x1},
	{"cachefiles_mark_active", 0x1},
	{"cachefiles_mark_failed", 0x1},
	{"cachefiles_mark_inactive", 0x1},
	{"cachefiles_vfs_error", 0x1},
	{"cachefiles_io_error", 0x1},
	{"cachefiles_ondemand_open", 0x1},
	{"cachefiles_ondemand_copen", 0x1},
	{"cachefiles_ondemand_close", 0x1},
	{"cachefiles_ondemand_read", 0x1},
	{"cachefiles_ondemand_cread", 0x1},
	{"cachefiles_ondemand_fd_write", 0x1},
	{"cachefiles_ondemand_fd_release", 0x1},
	{"mm_collapse_huge_page_isolate", 0x1},
	{"mm_page_alloc", 0x1},
	{"mm_page_pcpu_drain", 0x1},
	{"mm_page_alloc_zone_locked", 0x1},
	{"rxrpc_recvdata", 0x1},
	{"xs_stream_read_data", 0x1},
	{"tmigr_update_events", 0x1},
	{"sched_pi_setprio", 0x10},
	{"afs_make_fs_call", 0x10},
	{"afs_make_fs_calli", 0x10},
	{"afs_make_fs_call1", 0x10},
	{"afs_make_fs_call2", 0x10},
	{"afs_flock_ev", 0x10},
	{"zid4_mballoc_discard", 0x10},
	{"zid4_mballoc_free", 0x10},
	{"posix_lock_inode", 0x10},
	{"fcntl_setlk", 0x10},
	{"locks_remove_posix", 0x10},
	{"flock_lock_inode", 0x10},
	{"break_lease_noblock", 0x10},
	{"break_lease_block", 0x10},
	{"break_lease_unblock", 0x10},
	{"generic_delete_lease", 0x10},
	{"time_out_leases", 0x10},
	{"mm_khugepaged_scan_pmd", 0x10},
	{"mm_khugepaged_scan_file", 0x10},
	{"mm_khugepaged_collapse_file", 0x10},
	{"netfs_failure", 0x10},
	{"device_pm_callback_start", 0x10},
	{"rxrpc_resend", 0x10},
	{"xprt_reserve_cong", 0x10},
	{"xprt_release_cong", 0x10},
	{"xprt_get_cong", 0x10},
	{"xprt_put_cong", 0x10},
	{"writeback_dirty_folio", 0x10},
	{"folio_wait_writeback", 0x10},
	{"sched_stick_numa", 0x100},
	{"sched_swap_numa", 0x100},
	{"fib_table_lookup", 0x100},
	{"tegra_dma_tx_status", 0x100},
	{"qdisc_dequeue", 0x1000},
	{"kfree_skb", 0x1000},
	{"host1x_cdma_push_gather", 0x10000},
	{"tcp_send_reset", 0x11},
	{"cachefiles_lookup", 0x201},
	{"mr_integ_alloc", 0x2000},
	{"bpf_testmod_test_read", 0x0},
};

// Finds the program type's own description of a context slot, if there is one. Only an exact match
// on the offset counts, and the first entry wins.
static const struct bpf_ctx_arg_aux *ctx_arg_at(const struct bpf_prog *prog, int off)
{
	for (u32 i = 0; i < prog->aux->ctx_arg_info_size; i++)
		if (prog->aux->ctx_arg_info[i].offset == (u32)off)
			return &prog->aux->ctx_arg_info[i];
	return nullptr;
}

/* The flag a type tag directly under a pointer gives. */
static u32 pointee_tag_flag(const struct btf *btf, const struct btf_type *ptr, bool rcu_ok)
{
	const struct btf_type *t = btf_type_by_id(btf, ptr->type);
	const char *tag;

	// Looks at one record only, the one the pointer names. A modifier such as const between
	// pointer and tag therefore hides the tag, and no flag results.
	if (!t || !btf_type_is_type_tag(t))
		return 0;
	tag = btf_name_by_offset(btf, t->name_off);
	if (!strcmp(tag, "user"))
		return MEM_USER;
	if (!strcmp(tag, "percpu"))
		return MEM_PERCPU;
	// Only the structure walk passes rcu_ok; for an argument of a function the "rcu" tag adds
	// nothing.
	if (rcu_ok && !strcmp(tag, "rcu"))
		return MEM_RCU;
	return 0;
}

static void add_reg_flag(struct bpf_insn_access_aux *info, u32 flag)
{
	info->reg_type = (enum bpf_reg_type)((u32)info->reg_type | flag);
}

// Tells whether pointer arguments start out as PTR_TRUSTED. Tracing programs get this only for raw
// tracepoints and iterators; at other attach types they get a plain PTR_TO_BTF_ID.
static bool prog_args_trusted(const struct bpf_prog *prog)
{
	switch (prog->type) {
	case BPF_PROG_TYPE_STRUCT_OPS:
		return true;
	case BPF_PROG_TYPE_TRACING:
		return prog->expected_attach_type == BPF_TRACE_RAW_TP || prog->expected_attach_type == BPF_TRACE_ITER;
	default:
		return false;
	}
}

// Returns false to refuse the load. A true return without touching info->reg_type means a plain
// value, and the caller's initial setting stands; pointers are reported by setting reg_type, btf
// and btf_id. The tests run from plain values to special buffers to typed pointers, and each
// relies on the earlier ones having returned.
extern "C" bool btf_ctx_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
			       struct bpf_insn_access_aux *info)
{
	const struct btf_type *t = (const struct btf_type *)prog->aux->attach_func_proto;
	struct btf *btf = bpf_prog_get_target_btf(prog);
	const char *tname = prog->aux->attach_func_name;
	struct bpf_verifier_log *log = info->log;
	const struct btf_param *args;
	const struct bpf_ctx_arg_aux *ctx_arg;
	bool ptr_err_raw_tp = false;
	u32 nr_args, arg;
	const char *tag_name;

	(void)type;
	if (off % 8) {
		bpf_log(log, "func '%s' offset %d is not multiple of 8\n", tname, off);
		return false;
	}
	arg = get_ctx_arg_idx(btf, t, off);
	args = t ? btf_type_params(t) : nullptr;
	// With no prototype the return value is slot 5, at offset 40.
	nr_args = t ? btf_type_vlen(t) : 5;
	/* A raw tracepoint's prototype begins with the tracepoint's own
	 * data, which the program never sees. */
	if (prog->aux->attach_btf_trace) {
		// Only args and nr_args shift, not arg, which was computed from the offset. With 8-byte
		// slots, offset 8 gives arg 1, and args[1] is now the prototype's third parameter, the
		// second one the program sees.
		args++;
		nr_args--;
	}
	if (arg > nr_args) {
		bpf_log(log, "func '%s' doesn't have %d-th argument\n", tname, arg + 1);
		return false;
	}
	// The slot after the last argument holds the return value, which only some attach types may
	// read. The others get the same refusal as for an argument that does not exist.
	if (arg == nr_args) {
		switch (prog->expected_attach_type) {
		case BPF_HVK_MAC:
			info->is_retval = true;
			[[fallthrough]];
		case BPF_HVK_CGROUP:
		case BPF_TRACE_FEXIT:
			if (!t)
				return true;
			t = btf_type_by_id(btf, t->type);
			break;
		case BPF_MODIFY_RETURN:
			// A program that can replace the return value needs a known integer of at most 8
			// bytes, so a missing prototype is refused here, while the cases above accept it as a
			// plain value.
			if (!t)
				return false;
			t = btf_type_skip_modifiers(btf, t->type, nullptr);
			if (!btf_type_is_int(t) || t->size > 8) {
				bpf_log(log, "ret type %s not allowed for fmod_ret\n", btf_type_str(t));
				return false;
			}
			break;
		default:
			bpf_log(log, "func '%s' doesn't have %d-th argument\n", tname, arg + 1);
			return false;
		}
	} else {
		if (!t)
			return true;
		t = btf_type_by_id(btf, args[arg].type);
	}

	while (btf_type_is_modifier(t))
		t = btf_type_by_id(btf, t->type);
	// A struct passed by value is read as numbers, slot by slot. The kind is compared exactly, so
	// a union does not pass here and is refused by the pointer test below.
	if ((btf_type_is_int(t) && t->size <= 8) || btf_type_is_enum(t) || btf_kind(t) == BTF_KIND_STRUCT)
		return true;
	if (!btf_type_is_ptr(t)) {
		bpf_log(log, "func '%s' arg%d '%s' has type %s. Only pointer access is allowed\n", tname, arg,
			__btf_name_by_offset(btf, t->name_off), btf_type_str(t));
		return false;
	}
	// From here on the slot holds a pointer, and a part of a pointer would be of no use as one.
	if (size != 8) {
		bpf_log(log, "func '%s' size %d must be 8\n", tname, size);
		return false;
	}
	ctx_arg = ctx_arg_at(prog, off);
	// Must come before the tests for void and integer pointees, which would otherwise return early
	// and lose the buffer type and its maybe-null flag.
	if (ctx_arg && base_type(ctx_arg->reg_type) == PTR_TO_BUF && (ctx_arg->reg_type & PTR_MAYBE_NULL)) {
		info->reg_type = (enum bpf_reg_type)ctx_arg->reg_type;
		return true;
	}
	// A pointer to void or to an integer has no structure to walk, so the program gets its value
	// as a number it cannot follow.
	if (!t->type)
		return true;
	{
		const struct btf_type *pointee = btf_type_skip_modifiers(btf, t->type, nullptr);

		if (btf_type_is_int(pointee))
			return true;
	}
	if (ctx_arg) {
		if (!ctx_arg->btf_id) {
			bpf_log(log, "invalid btf_id for context argument offset %u\n", off);
			return false;
		}
		// The entry's type replaces what the prototype says. An entry without its own type object
		// takes its id from the kernel's.
		info->reg_type = (enum bpf_reg_type)ctx_arg->reg_type;
		info->btf = ctx_arg->btf ? ctx_arg->btf : bpf_get_btf_vmkorvu();
		info->btf_id = ctx_arg->btf_id;
		return true;
	}

	info->reg_type = PTR_TO_BTF_ID;
	if (prog_args_trusted(prog))
		add_reg_flag(info, PTR_TRUSTED);
	if (arg < nr_args && btf_param_match_suffix(btf, &args[arg], "__nullable"))
		add_reg_flag(info, PTR_MAYBE_NULL);

	if (prog->expected_attach_type == BPF_TRACE_RAW_TP && prog->aux->attach_btf) {
		const struct btf_type *tp = btf_type_by_id(prog->aux->attach_btf, prog->aux->attach_btf_id);
		const char *tp_name = tp ? btf_name_by_offset(prog->aux->attach_btf, tp->name_off) : nullptr;
		bool found = false;

		// The attach type is expected to be named "btf_trace_" plus the tracepoint's name, and
		// "btf_trace_kfree_skb" is looked up as "kfree_skb". A name with nothing after the
		// 10-character prefix is refused.
		if (!tp_name || strlen(tp_name) <= sizeof("btf_trace_") - 1)
			return false;
		tp_name += sizeof("btf_trace_") - 1;
		for (const auto &e : raw_tp_null_args) {
			if (strcmp(e.name, tp_name))
				continue;
			found = true;
			if (e.mask & (1ULL << (4 * arg)))
				add_reg_flag(info, PTR_MAYBE_NULL);
			if (e.mask & (1ULL << (4 * arg + 1)))
				ptr_err_raw_tp = true;
			break;
		}
		(void)found;
	}

	/* An extension would see its target's context as that program
	 * type's kernel object, which needs the kernel's table of context
	 * types; no extension program loads yet. */
	if (prog->aux->dst_prog)
		return false;

	info->btf = btf;
	info->btf_id = t->type;
	// The tag has to be read while t is still the pointer, since the loop below steps over tags as
	// it does over other modifiers.
	add_reg_flag(info, pointee_tag_flag(btf, t, false));
	t = btf_type_by_id(btf, t->type);
	while (btf_type_is_modifier(t)) {
		// Keeps btf_id in step with t, so that the id reported is the struct's own and not that of
		// a const or a tag in front of it.
		info->btf_id = t->type;
		t = btf_type_by_id(btf, t->type);
	}
	if (!btf_type_is_struct(t)) {
		bpf_log(log, "func '%s' arg%d type %s is not a struct\n", tname, arg, btf_type_str(t));
		return false;
	}
	tag_name = __btf_name_by_offset(btf, t->name_off);
	bpf_log(log, "func '%s' arg%d has btf_id %d type %s '%s'\n", tname, arg, info->btf_id, btf_type_str(t),
		tag_name);
	if (ptr_err_raw_tp) {
		bpf_log(log, "marking pointer arg%d as scalar as it may encode error", arg);
		// Replaces the type together with the flags gathered so far. An error code is not NULL, so
		// a null check in the program could not tell it from a usable pointer.
		info->reg_type = SCALAR_VALUE;
	}
	return true;
}

// Finds what lies at off in t. WALK_STRUCT means a nested struct begins exactly there, and
// WALK_PTR a pointer to a struct; both leave an id in next_btf_id. WALK_SCALAR is anything to be
// read as a number. flag is only added to, so a caller that walks in several steps keeps what the
// outer steps found.
static int btf_struct_walk(struct bpf_verifier_log *log, const struct btf *btf, const struct btf_type *t, int off,
			   int size, u32 *next_btf_id, u32 *flag, const char **field_name)
{
	u32 i, moff, mtrue_end, msize = 0, total_nelems = 0;
	const struct btf_type *mtype, *elem_type = nullptr;
	const struct btf_member *member;
	const char *tname, *mname;
	u32 vlen, elem_id, mid;

again:
	while (btf_type_is_modifier(t))
		t = btf_type_by_id(btf, t->type);
	tname = __btf_name_by_offset(btf, t->name_off);
	if (!btf_type_is_struct(t)) {
		bpf_log(log, "Type '%s' is not a struct\n", tname);
		return -EINVAL;
	}
	vlen = btf_type_vlen(t);
	// A union of one member leaves no choice and changes nothing. Once set, the flag stays through
	// all deeper levels, so a pointer found further down is marked too.
	if (btf_kind(t) == BTF_KIND_UNION && vlen != 1 && !(*flag & PTR_UNTRUSTED))
		/* Which member is live is not known: whatever is read
		 * through it is not trusted. */
		*flag |= PTR_UNTRUSTED;
	if ((u32)(off + size) > t->size) {
		/* Perhaps inside a trailing flexible array. */
		const struct btf_array *array_elem;

		if (!vlen)
			goto error;
		member = btf_type_member(t) + vlen - 1;
		mtype = btf_type_skip_modifiers(btf, member->type, nullptr);
		if (!btf_type_is_array(mtype))
			goto error;
		array_elem = btf_type_array(mtype);
		// Only an array declared without a length may be read past the struct's size; one with a
		// length ends where it says.
		if (array_elem->nelems != 0)
			goto error;
		moff = btf_member_bit_offset(t, member) / 8;
		if ((u32)off < moff)
			goto error;
		elem_type = btf_type_skip_modifiers(btf, array_elem->type, &elem_id);
		if (btf_type_is_int(elem_type))
			return WALK_SCALAR;
		if (!btf_type_is_struct(elem_type))
			goto error;
		// Folds the offset into one element, since the number of elements is not known. With the
		// array at 16 and elements of 24 bytes, offset 72 becomes (72 - 16) % 24 = 8. A read that
		// runs over the element's end then fails the size test of the inner call, unless the
		// element itself ends in such an array.
		off = (int)((off - moff) % elem_type->size);
		return btf_struct_walk(log, btf, elem_type, off, size, next_btf_id, flag, field_name);
error:
		bpf_log(log, "access beyond struct %s at off %u size %u\n", tname, off, size);
		return -EACCES;
	}

	member = btf_type_member(t);
	for (i = 0; i < vlen; i++, member++) {
		u32 bitfield = btf_member_bitfield_size(t, member);

		moff = btf_member_bit_offset(t, member) / 8;
		// Relies on members being in ascending offset order: once one starts at or after the end
		// of the read, no later one can match.
		if ((u32)(off + size) <= moff)
			break;
		if (bitfield) {
			u32 end_bit = btf_member_bit_offset(t, member) + bitfield;

			// The read must cover the whole bitfield. One of 5 bits at bit 36 has moff 4 and ends
			// in byte 5, as 41 bits round up to 6 bytes: 4 bytes at offset 4 reach 8 and pass, a
			// single byte reaches 5 and does not. Starting before moff is fine, as the bits ahead
			// may be unnamed padding.
			if ((u32)off <= moff && DIV_ROUND_UP(end_bit, 8) <= (u32)(off + size))
				return WALK_SCALAR;
			continue;
		}
		// The read begins in a hole before this member, so it belongs to no field and ends in the
		// error after the loop.
		if ((u32)off < moff)
			break;

		mid = member->type;
		mtype = btf_type_by_id(btf, member->type);
		mname = __btf_name_by_offset(btf, member->name_off);
		mtype = __btf_resolve_size(btf, mtype, &msize, &elem_type, &elem_id, &total_nelems, &mid);
		if (IS_ERR(mtype)) {
			bpf_log(log, "field %s doesn't have size\n", mname);
			return -EFAULT;
		}
		mtrue_end = moff + msize;
		// Also passes over arrays of length zero, whose end equals moff; the division by
		// total_nelems below depends on that.
		if ((u32)off >= mtrue_end)
			continue;
		if (btf_type_is_array(mtype)) {
			u32 elem_idx;

			/* The element that holds off, reached from here
			 * as the member itself. */
			msize /= total_nelems;
			// With four 24-byte elements at 16, offset 70 gives (70 - 16) / 24 = 2, and moff
			// becomes 64. mtrue_end keeps the end of the whole array for the bounds test further
			// down.
			elem_idx = (off - moff) / msize;
			moff += elem_idx * msize;
			mtype = elem_type;
			mid = elem_id;
		}
		if (btf_type_is_struct(mtype)) {
			// Stops here rather than descending, because btf_struct_ids_match may be looking for
			// this very struct; btf_struct_access simply walks on into it.
			if ((u32)off == moff) {
				*next_btf_id = mid;
				return WALK_STRUCT;
			}
			t = mtype;
			// From here off counts from the start of the nested struct, as the member offsets of
			// the new t do.
			off -= (int)moff;
			goto again;
		}
		if (btf_type_is_ptr(mtype)) {
			const struct btf_type *stype;
			u32 id, tmp_flag;

			// A pointer is loaded whole or not at all, even when its pointee turns out to be no
			// struct.
			if (msize != (u32)size || (u32)off != moff) {
				bpf_log(log, "cannot access ptr member %s with moff %u in struct %s with off %u size %u\n",
					mname, moff, tname, off, size);
				return -EACCES;
			}
			tmp_flag = pointee_tag_flag(btf, mtype, true);
			stype = btf_type_skip_modifiers(btf, mtype->type, &id);
			if (btf_type_is_struct(stype)) {
				*next_btf_id = id;
				*flag |= tmp_flag;
				if (field_name)
					*field_name = mname;
				return WALK_PTR;
			}
		}
		/* Numbers, and pointers to what is no structure: read as
		 * numbers, an array of them up to its end. */
		if ((u32)(off + size) > mtrue_end && !(*flag & PTR_UNTRUSTED)) {
			// For 16 single bytes at offset 8 the end is 24: an 8-byte read at 16 passes although
			// it spans several elements, one at 20 would reach 28 and is refused. An untrusted
			// walk is not held to this limit.
			bpf_log(log, "access beyond the end of member %s (mend:%u) in struct %s with off %u size %u\n",
				mname, mtrue_end, tname, off, size);
			return -EACCES;
		}
		return WALK_SCALAR;
	}
	bpf_log(log, "struct %s doesn't have field at offset %d\n", tname, off);
	return -EINVAL;
}

extern "C" {

// Returns a register type or a negative errno in the same int. next_btf_id and flag are written
// only for PTR_TO_BTF_ID, so callers must not read them after SCALAR_VALUE.
int btf_struct_access(struct bpf_verifier_log *log, const struct bpf_reg_state *reg, int off, int size,
		      enum bpf_access_type atype, u32 *next_btf_id, u32 *flag, const char **field_name)
{
	const struct btf *btf = reg->btf;
	u32 id = reg->btf_id, tmp_flag = 0;
	const struct btf_type *t = btf_type_by_id(btf, id);
	int err;

	(void)atype;
	while (t) {
		err = btf_struct_walk(log, btf, t, off, size, &id, &tmp_flag, field_name);
		switch (err) {
		case WALK_PTR:
			/* What an allocated object of the program holds is
			 * never a pointer the program may follow. */
			if (type_flag(reg->type) & MEM_ALLOC)
				return SCALAR_VALUE;
			*next_btf_id = id;
			*flag = tmp_flag;
			return PTR_TO_BTF_ID;
		case WALK_SCALAR:
			return SCALAR_VALUE;
		case WALK_STRUCT:
			t = btf_type_by_id(btf, id);
			// The walk reports a struct only when the read starts at its first byte. Each round
			// enters a struct nested by value in the last, so the loop ends.
			off = 0;
			break;
		default:
			return err;
		}
	}
	return -EINVAL;
}

// True when the object at off, or a struct starting at the same byte inside it, is the needed
// type. If A holds B at 8 and B begins with C, then off 8 matches B at once and C on the next
// round. With strict, only the type itself at offset 0 will do.
bool btf_struct_ids_match(struct bpf_verifier_log *log, const struct btf *btf, u32 id, int off,
			  const struct btf *need_btf, u32 need_type_id, bool strict)
{
	const struct btf_type *type;
	u32 flag = 0;
	int err;

	if (off == 0 && btf_types_are_same(btf, id, need_btf, need_type_id))
		return true;
	if (strict)
		return false;
again:
	type = btf_type_by_id(btf, id);
	if (!type)
		return false;
	// A size of 1 asks only what starts at off; the extent of the access does not matter for a
	// match. Reaching a number, a pointer or an error ends the search.
	err = btf_struct_walk(log, btf, type, off, 1, &id, &flag, nullptr);
	if (err != WALK_STRUCT)
		return false;
	/* The struct at off, or the first member of a first member. */
	if (!btf_types_are_same(btf, id, need_btf, need_type_id)) {
		off = 0;
		goto again;
	}
	return true;
}

// Looks for a companion type named after the walked struct plus suffix, whose members list the
// pointer fields that may be trusted. Without such a type the answer is false.
bool btf_nested_type_is_trusted(struct bpf_verifier_log *log, const struct bpf_reg_state *reg,
				const char *field_name, u32 btf_id, const char *suffix)
{
	const struct btf *btf = reg->btf;
	const struct btf_type *walk_type, *safe_type;
	const char *tname;
	char safe_tname[64];
	s32 safe_id;

	(void)log;
	walk_type = btf_type_by_id(btf, reg->btf_id);
	if (!walk_type)
		return false;
	tname = btf_name_by_offset(btf, walk_type->name_off);
	// snprintf returns the full length without the terminator, so a result of 64 or more means the
	// name was cut. A cut name could match some other type, hence false.
	if (snprintf(safe_tname, sizeof(safe_tname), "%s%s", tname, suffix) >= (int)sizeof(safe_tname))
		return false;
	safe_id = btf_find_by_name_kind(btf, safe_tname, btf_kind(walk_type));
	if (safe_id < 0)
		return false;
	safe_type = btf_type_by_id(btf, (u32)safe_id);
	for (u32 i = 0; i < btf_type_vlen(safe_type); i++) {
		const struct btf_member *m = btf_type_member(safe_type) + i;
		const struct btf_type *mtype = btf_type_by_id(btf, m->type);
		u32 id;

		if (!btf_type_is_ptr(mtype))
			continue;
		btf_type_skip_modifiers(btf, mtype->type, &id);
		// Both the field's name and its pointee must agree. The id is taken after modifiers are
		// skipped, the same form in which btf_struct_walk reports a pointee.
		if (!strcmp(field_name, btf_name_by_offset(btf, m->name_off)) && id == btf_id)
			return true;
	}
	return false;
}

} // extern "C"
