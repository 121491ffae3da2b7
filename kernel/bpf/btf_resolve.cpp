/* Resolution of a loaded blob's references: an explicit walk that follows
 * each record to what it stands for, finds loops and over-deep chains,
 * checks every member against its container, and records per type the id
 * it resolves to and its size; then the size queries built on that.
 *
 * The walk never recurses: a stack of at most MAX_RESOLVE_DEPTH records,
 * each pushed once per load, a struct keeping its place in next_member.
 * Which referenced records must be resolved first depends on the mode the
 * first push chose: a pointer never forces its pointee, so structs may
 * point to themselves, while an array or struct forces what it embeds. */
#include "btf_internal.h"

#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>

/* ---- kind classes ---- */

/* Kinds whose word at offset 8 is a byte size. */
bool btf_type_has_size(const struct btf_type *t)
{
	switch (btf_kind(t)) {
	case BTF_KIND_INT:
	case BTF_KIND_STRUCT:
	case BTF_KIND_UNION:
	case BTF_KIND_ENUM:
	case BTF_KIND_ENUM64:
	case BTF_KIND_DATASEC:
	case BTF_KIND_FLOAT:
		return true;
	}
	return false;
}

// Void, forward declarations, functions, prototypes and tags have nothing to measure.
// btf_type_id_size answers null for them, and arrays and structs refuse them as elements or
// members before they push anything.
static bool btf_type_nosize(const struct btf_type *t)
{
	return btf_type_is_void(t) || btf_type_is_fwd(t) || btf_type_is_func(t) || btf_type_is_func_proto(t) ||
	       btf_type_is_decl_tag(t);
}

// Kinds that mean nothing without the record they refer to. In RESOLVE_TBD mode this list alone
// decides what is pushed, so a kind left out of it would be treated as complete in itself.
bool btf_type_needs_resolve(const struct btf_type *t)
{
	return btf_type_is_modifier(t) || btf_type_is_ptr(t) || btf_type_is_struct(t) || btf_type_is_array(t) ||
	       btf_type_is_var(t) || btf_type_is_func(t) || btf_type_is_decl_tag(t) || btf_type_is_datasec(t);
}

// Records that may start a walk but may not be the target of a modifier, pointer, array or struct
// member; those resolvers reject them with this test.
bool btf_type_is_resolve_source_only(const struct btf_type *t)
{
	return btf_type_is_var(t) || btf_type_is_decl_tag(t) || btf_type_is_datasec(t);
}

// Tells whether the walk may stop at t in the current mode. For a struct that holds a pointer to
// itself, the mode is RESOLVE_STRUCT_OR_ARRAY, the pointer is a sink and the walk ends there. For
// a struct that holds itself by value, the member is no sink, is pushed again, and env_stack_push
// answers -EEXIST.
static bool env_type_is_resolve_sink(const struct btf_verifier_env *env, const struct btf_type *t)
{
	switch (env->resolve_mode) {
	case RESOLVE_TBD:
		return !btf_type_needs_resolve(t);
	case RESOLVE_PTR:
		return !btf_type_is_modifier(t) && !btf_type_is_ptr(t);
	case RESOLVE_STRUCT_OR_ARRAY:
		return !btf_type_is_modifier(t) && !btf_type_is_array(t) && !btf_type_is_struct(t);
	}
	return false;
}

bool env_type_is_resolved(const struct btf_verifier_env *env, u32 type_id)
{
	const struct btf *btf = env->btf;

	/* A split BTF's tables cover only its own ids; its base was checked
	 * when it was loaded. */
	if (type_id < btf->start_id)
		return true;
	return env->visit_states[type_id - btf->start_id] == RESOLVED;
}

/* The object whose tables hold an id. */
static const struct btf *btf_owner(const struct btf *btf, u32 type_id)
{
	// Ids below start_id belong to the base, so the walk goes down until the id falls inside an
	// object's own range. There is no upper check: the caller must pass an id that exists.
	while (type_id < btf->start_id)
		btf = btf->base_btf;
	return btf;
}

// The tables are indexed from the owner's start_id, not from 0. With a start_id of 100, id 103 is
// entry 3 there, while id 40 is looked up in the base.
static u32 btf_resolved_type_id(const struct btf *btf, u32 type_id)
{
	btf = btf_owner(btf, type_id);
	return btf->resolved_ids[type_id - btf->start_id];
}

// Holds a real value only for arrays; the other resolvers store 0, because the size of those kinds
// comes from the record itself or from the type it resolves to.
static u32 btf_resolved_type_size(const struct btf *btf, u32 type_id)
{
	btf = btf_owner(btf, type_id);
	return btf->resolved_sizes[type_id - btf->start_id];
}

/* ---- the stack ---- */

extern "C" int env_stack_push(struct btf_verifier_env *env, const struct btf_type *t, u32 type_id)
{
	const struct btf *btf = env->btf;
	struct resolve_vertex *v;

	// Depth is tested before the state, so a chain that is too long is reported as -E2BIG even if
	// the next record would also have closed a loop.
	if (env->top_stack == MAX_RESOLVE_DEPTH)
		return -E2BIG;
	// Resolvers test env_type_is_resolved before they push, so a record met here in any state but
	// NOT_VISITED is still on the stack: the chain has come back to it. btf_resolve reports
	// -EEXIST as a loop for this reason.
	if (type_id < btf->start_id || env->visit_states[type_id - btf->start_id] != NOT_VISITED)
		return -EEXIST;
	env->visit_states[type_id - btf->start_id] = VISITED;

	v = &env->stack[env->top_stack++];
	v->t = t;
	v->type_id = type_id;
	v->next_member = 0;

	// The mode is fixed by the first pointer, struct or array pushed and then stays for what lies
	// below it. Modifiers, variables and tags leave it open, so a variable's own type makes the
	// choice.
	if (env->resolve_mode == RESOLVE_TBD) {
		if (btf_type_is_ptr(t))
			env->resolve_mode = RESOLVE_PTR;
		else if (btf_type_is_struct(t) || btf_type_is_array(t))
			env->resolve_mode = RESOLVE_STRUCT_OR_ARRAY;
	}
	return 0;
}

// Must run before the push of the member it waits for, because it writes to the top of the stack
// and the push changes which record that is.
static void env_stack_set_next_member(struct btf_verifier_env *env, u16 next_member)
{
	env->stack[env->top_stack - 1].next_member = next_member;
}

// Takes the top record off and publishes its result. The resolver's v still points at the slot
// just freed, so a resolver calls this last and returns.
static void env_stack_pop_resolved(struct btf_verifier_env *env, u32 resolved_type_id, u32 resolved_size)
{
	struct btf *btf = env->btf;
	u32 idx = env->stack[--env->top_stack].type_id - btf->start_id;

	btf->resolved_sizes[idx] = resolved_size;
	btf->resolved_ids[idx] = resolved_type_id;
	env->visit_states[idx] = RESOLVED;
}

static const struct resolve_vertex *env_stack_peak(const struct btf_verifier_env *env)
{
	return env->top_stack ? &env->stack[env->top_stack - 1] : nullptr;
}

/* ---- sizes ---- */

extern "C" {

// On success *type_id is moved to the type that gives the size, past any modifiers or variable,
// and that type is returned. On failure both outputs are left as they were, which btf_ref_resolve
// relies on when it goes on to use the id. Arrays, modifiers and variables are read from the
// tables, so they must be resolved first.
const struct btf_type *btf_type_id_size(const struct btf *btf, u32 *type_id, u32 *ret_size)
{
	u32 size_type_id = *type_id;
	const struct btf_type *size_type = btf_type_by_id(btf, size_type_id);
	u32 size = 0;

	if (!size_type || btf_type_nosize(size_type))
		return nullptr;
	if (btf_type_has_size(size_type)) {
		size = size_type->size;
	} else if (btf_type_is_ptr(size_type)) {
		// A pointer's size doesn't depend on its pointee, so a pointer can be measured while it is
		// still unresolved. That is what lets a struct walk stop at pointers.
		size = sizeof(void *);
	} else if (btf_type_is_array(size_type)) {
		size = btf_resolved_type_size(btf, size_type_id);
	} else if (btf_type_is_modifier(size_type) || btf_type_is_var(size_type)) {
		// One lookup is enough, because btf_ref_resolve stores the end of the chain and not the
		// next link. For typedef to const to int, both entries hold the id of the int.
		size_type_id = btf_resolved_type_id(btf, size_type_id);
		size_type = btf_type_by_id(btf, size_type_id);
		if (!size_type || btf_type_nosize(size_type))
			return nullptr;
		if (btf_type_has_size(size_type))
			size = size_type->size;
		else if (btf_type_is_ptr(size_type))
			size = sizeof(void *);
		else if (btf_type_is_array(size_type))
			size = btf_resolved_type_size(btf, size_type_id);
		else
			return nullptr;
	} else {
		return nullptr;
	}
	*type_id = size_type_id;
	if (ret_size)
		*ret_size = size;
	return size_type;
}

// Replaces *type_id with its table entry and returns that record. For a pointer this is what it
// points to, past modifiers; for a struct the entry is 0. The id must already be resolved.
const struct btf_type *btf_type_id_resolve(const struct btf *btf, u32 *type_id)
{
	*type_id = btf_resolved_type_id(btf, *type_id);
	return btf_type_by_id(btf, *type_id);
}

// Sizes a type by following the records themselves, without the resolved tables. It returns the
// outermost array if one was crossed, otherwise the final type, and an ERR_PTR rather than null on
// failure. For an array of 2 arrays of 3 four-byte ints, nelems becomes 2, then 6, and *type_size
// is 24.
const struct btf_type *__btf_resolve_size(const struct btf *btf, const struct btf_type *type, u32 *type_size,
					  const struct btf_type **elem_type, u32 *elem_id, u32 *total_nelems,
					  u32 *type_id)
{
	const struct btf_type *array_type = nullptr;
	const struct btf_array *array = nullptr;
	u32 i, size, nelems = 1, id = 0;

	// The bound also ends a chain of modifiers that leads back to itself, which then falls out of
	// the loop to -EINVAL.
	for (i = 0; i < MAX_RESOLVE_DEPTH; i++) {
		switch (btf_kind(type)) {
		case BTF_KIND_INT:
		case BTF_KIND_STRUCT:
		case BTF_KIND_UNION:
		case BTF_KIND_ENUM:
		case BTF_KIND_ENUM64:
		case BTF_KIND_FLOAT:
			size = type->size;
			goto resolved;
		case BTF_KIND_PTR:
			size = sizeof(void *);
			goto resolved;
		case BTF_KIND_TYPEDEF:
		case BTF_KIND_VOLATILE:
		case BTF_KIND_CONST:
		case BTF_KIND_RESTRICT:
		case BTF_KIND_TYPE_TAG:
			id = type->type;
			type = btf_type_by_id(btf, type->type);
			break;
		case BTF_KIND_ARRAY:
			// Only the first array met is kept for the return value; the array variable moves on
			// to the innermost one.
			if (!array_type)
				array_type = type;
			array = btf_type_array(type);
			// The test on nelems guards the division: once some dimension is 0 the product stays 0
			// and can't overflow.
			if (nelems && array->nelems > U32_MAX / nelems)
				return (const struct btf_type *)ERR_PTR(-EINVAL);
			nelems *= array->nelems;
			type = btf_type_by_id(btf, array->type);
			break;
		default:
			return (const struct btf_type *)ERR_PTR(-EINVAL);
		}
		if (!type)
			return (const struct btf_type *)ERR_PTR(-EINVAL);
	}
	return (const struct btf_type *)ERR_PTR(-EINVAL);

resolved:
	// The element count fitted in 32 bits, but the byte count may not: 0x40000000 elements of 4
	// bytes are refused, since U32_MAX / 0x40000000 is 3. A count of 0 skips the division and
	// gives size 0.
	if (nelems && size > U32_MAX / nelems)
		return (const struct btf_type *)ERR_PTR(-EINVAL);
	*type_size = nelems * size;
	if (total_nelems)
		*total_nelems = nelems;
	if (elem_type)
		*elem_type = type;
	// This is the id written in the innermost array, which may name a typedef or const, whereas
	// *elem_type is the type behind it. It is 0 when no array was crossed.
	if (elem_id)
		*elem_id = array ? array->type : 0;
	// Written only if a modifier was crossed, with the id the last one refers to. Otherwise the
	// caller's value stays, so it should be set beforehand.
	if (type_id && id)
		*type_id = id;
	return array_type ? array_type : type;
}

const struct btf_type *btf_resolve_size(const struct btf *btf, const struct btf_type *type, u32 *type_size)
{
	return __btf_resolve_size(btf, type, type_size, nullptr, nullptr, nullptr, nullptr);
}

} // extern "C"

/* ---- member checks ---- */

static int btf_member_fail(struct btf_verifier_env *env, const struct btf_type *struct_type,
			   const struct btf_member *member, const char *msg)
{
	btf_verifier_log_member(env, struct_type, member, "%s", msg);
	return -EINVAL;
}

/* The room left after a member's first byte holds need_bytes. */
static bool btf_member_fits(const struct btf_type *struct_type, u32 bytes_offset, u64 need_bytes)
{
	u32 struct_size = struct_type->size;

	// The first comparison must come first, as it keeps the subtraction from wrapping. With a
	// struct of 8 bytes and an offset of 12, 8 - 12 would become a huge unsigned number and seem
	// to leave room.
	return struct_size >= bytes_offset && struct_size - bytes_offset >= need_bytes;
}

// Entries of kind_ops are called without a null test, so a kind with no member check needs a
// function such as this one, which logs and refuses.
int btf_df_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			const struct btf_member *member, const struct btf_type *member_type)
{
	__btf_verifier_log_type(env, struct_type, false, "Unsupported check_member");
	return -EINVAL;
}

int btf_df_check_kflag_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			      const struct btf_member *member, const struct btf_type *member_type)
{
	__btf_verifier_log_type(env, struct_type, false, "Unsupported check_kflag_member");
	return -EINVAL;
}

/* Kinds that are never bitfields: width 0, then their plain check. */
int btf_generic_check_kflag_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
				   const struct btf_member *member, const struct btf_type *member_type)
{
	// In a kflag struct the offset word packs a bitfield width with the bit offset. Once the width
	// is known to be 0 the word equals the plain bit offset, so the ordinary check can read it
	// unchanged.
	if (BTF_MEMBER_BITFIELD_SIZE(member->offset))
		return btf_member_fail(env, struct_type, member, "Invalid member bitfield_size");
	return kind_ops[btf_kind(member_type)]->check_member(env, struct_type, member, member_type);
}

// The integer's own bit offset is added to the member's, and the whole bytes touched must lie
// inside the struct. With a total offset of 13 and 6 bits, the field starts 5 bits into byte 1, so
// 11 bits or 2 bytes are needed from there, and the struct must have at least 3 bytes.
int btf_int_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			 const struct btf_member *member, const struct btf_type *member_type)
{
	u32 int_data = btf_type_int(member_type);
	u32 struct_bits_off = member->offset;
	u32 nr_copy_bits;

	// Both offsets come from the blob, so their sum is tested before it is made; a wrapped sum
	// would look like a small, valid offset.
	if (U32_MAX - struct_bits_off < BTF_INT_OFFSET(int_data))
		return btf_member_fail(env, struct_type, member, "bits_offset exceeds U32_MAX");
	struct_bits_off += BTF_INT_OFFSET(int_data);
	nr_copy_bits = BTF_INT_BITS(int_data) + struct_bits_off % 8;
	if (nr_copy_bits > 128)
		return btf_member_fail(env, struct_type, member, "nr_copy_bits exceeds 128");
	if (!btf_member_fits(struct_type, struct_bits_off / 8, DIV_ROUND_UP(nr_copy_bits, 8)))
		return btf_member_fail(env, struct_type, member, "Member exceeds struct_size");
	return 0;
}

// Here the width comes from the member and not from the integer, so the integer must be regular
// and serves as the upper limit for the width.
int btf_int_check_kflag_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			       const struct btf_member *member, const struct btf_type *member_type)
{
	u32 struct_bits_off = BTF_MEMBER_BIT_OFFSET(member->offset);
	u32 nr_bits = BTF_MEMBER_BITFIELD_SIZE(member->offset);
	u32 int_bitsize, nr_copy_bits;

	if (!btf_type_int_is_regular(member_type))
		return btf_member_fail(env, struct_type, member, "Invalid member base type");
	int_bitsize = BTF_INT_BITS(btf_type_int(member_type));
	// Width 0 means an ordinary member: it has to start on a byte and takes the integer's full
	// width.
	if (!nr_bits) {
		if (struct_bits_off % 8)
			return btf_member_fail(env, struct_type, member, "Invalid member offset");
		nr_bits = int_bitsize;
	} else if (nr_bits > int_bitsize) {
		return btf_member_fail(env, struct_type, member, "Invalid member bitfield_size");
	}
	nr_copy_bits = nr_bits + struct_bits_off % 8;
	if (nr_copy_bits > 128)
		return btf_member_fail(env, struct_type, member, "nr_copy_bits exceeds 128");
	if (!btf_member_fits(struct_type, struct_bits_off / 8, DIV_ROUND_UP(nr_copy_bits, 8)))
		return btf_member_fail(env, struct_type, member, "Member exceeds struct_size");
	return 0;
}

/* A byte-aligned member of need_bytes. */
static int btf_check_aligned_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
				    const struct btf_member *member, u64 need_bytes)
{
	// btf_member_bit_offset looks at the struct as well as the member, so this helper serves both
	// the plain and the kflag form of the offset word.
	u32 struct_bits_off = btf_member_bit_offset(struct_type, member);

	if (struct_bits_off % 8)
		return btf_member_fail(env, struct_type, member, "Member is not byte aligned");
	if (!btf_member_fits(struct_type, struct_bits_off / 8, need_bytes))
		return btf_member_fail(env, struct_type, member, "Member exceeds struct_size");
	return 0;
}

int btf_ptr_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			 const struct btf_member *member, const struct btf_type *member_type)
{
	return btf_check_aligned_member(env, struct_type, member, sizeof(void *));
}

// The size is read from the resolved table, so the array must be resolved before its container
// checks it. btf_struct_resolve sees to that by pushing unresolved arrays first.
int btf_array_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			   const struct btf_member *member, const struct btf_type *member_type)
{
	u32 array_type_id = member->type, array_size;

	if (!btf_type_id_size(env->btf, &array_type_id, &array_size))
		return btf_member_fail(env, struct_type, member, "Invalid member");
	return btf_check_aligned_member(env, struct_type, member, array_size);
}

int btf_struct_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			    const struct btf_member *member, const struct btf_type *member_type)
{
	return btf_check_aligned_member(env, struct_type, member, member_type->size);
}

int btf_enum_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			  const struct btf_member *member, const struct btf_type *member_type)
{
	return btf_check_aligned_member(env, struct_type, member, member_type->size);
}

int btf_enum_check_kflag_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
				const struct btf_member *member, const struct btf_type *member_type)
{
	u32 struct_bits_off = BTF_MEMBER_BIT_OFFSET(member->offset);
	u32 nr_bits = BTF_MEMBER_BITFIELD_SIZE(member->offset);

	if (!nr_bits) {
		if (struct_bits_off % 8)
			return btf_member_fail(env, struct_type, member, "Member is not byte aligned");
		/* A whole enumeration takes its own size, which for an 8-byte
		 * one is more than the widest bitfield. */
		nr_bits = member_type->size * 8;
	} else if (nr_bits > 32) {
		return btf_member_fail(env, struct_type, member, "Invalid member bitfield_size");
	}
	// The sum is widened to 64 bits before rounding so that it can't wrap. Three bits at offset 30
	// end at bit 33, which takes 5 bytes, so a struct of 4 bytes is refused.
	if (struct_type->size < DIV_ROUND_UP((u64)struct_bits_off + nr_bits, 8))
		return btf_member_fail(env, struct_type, member, "Member exceeds struct_size");
	return 0;
}

int btf_float_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			   const struct btf_member *member, const struct btf_type *member_type)
{
	u32 struct_bits_off = btf_member_bit_offset(struct_type, member);
	// Alignment follows the size up to 8 bytes: a float of 4 bytes must start on a multiple of 32
	// bits, while one of 16 bytes needs only a multiple of 64.
	u32 align_bits = 8 * min_t(u32, member_type->size, 8);

	if (struct_bits_off % align_bits)
		return btf_member_fail(env, struct_type, member, "Member is not properly aligned");
	if (!btf_member_fits(struct_type, struct_bits_off / 8, member_type->size))
		return btf_member_fail(env, struct_type, member, "Member exceeds struct_size");
	return 0;
}

/* A modifier member is checked as the type it stands for. */
static int btf_modifier_check_any(struct btf_verifier_env *env, const struct btf_type *struct_type,
				  const struct btf_member *member, bool kflag)
{
	u32 resolved_type_id = member->type;
	// Needs the modifier to be resolved already. The type that comes back has its own size or is a
	// pointer or array, never another modifier, so the dispatch below doesn't come back here.
	const struct btf_type *resolved_type = btf_type_id_size(env->btf, &resolved_type_id, nullptr);
	struct btf_member resolved_member;
	const struct btf_kind_operations *ops;

	if (!resolved_type)
		return btf_member_fail(env, struct_type, member, "Invalid member");
	// The record in the blob is const and must stay as loaded, so the type is replaced in a copy.
	// The offset word is carried over unchanged.
	resolved_member = *member;
	resolved_member.type = resolved_type_id;
	ops = kind_ops[btf_kind(resolved_type)];
	return kflag ? ops->check_kflag_member(env, struct_type, &resolved_member, resolved_type)
		     : ops->check_member(env, struct_type, &resolved_member, resolved_type);
}

int btf_modifier_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			      const struct btf_member *member, const struct btf_type *member_type)
{
	return btf_modifier_check_any(env, struct_type, member, false);
}

int btf_modifier_check_kflag_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
				    const struct btf_member *member, const struct btf_type *member_type)
{
	return btf_modifier_check_any(env, struct_type, member, true);
}

// The flag belongs to the struct, not to the member: it decides how the offset words of all its
// members are read.
static int btf_check_member_of(struct btf_verifier_env *env, const struct btf_type *struct_type,
			       const struct btf_member *member, const struct btf_type *member_type)
{
	const struct btf_kind_operations *ops = kind_ops[btf_kind(member_type)];

	if (btf_type_kflag(struct_type))
		return ops->check_kflag_member(env, struct_type, member, member_type);
	return ops->check_member(env, struct_type, member, member_type);
}

/* ---- resolution, per kind ---- */

static int btf_resolve_fail(struct btf_verifier_env *env, const struct btf_type *t, const char *msg)
{
	btf_verifier_log_type(env, t, "%s", msg);
	return -EINVAL;
}

int btf_df_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	__btf_verifier_log_type(env, v->t, false, "Unsupported resolve");
	return -EINVAL;
}

/* What a modifier, pointer or variable refers to, once it is usable. */
enum class RefKind { Modifier, Pointer, Variable };

// Like the other resolvers, this either pushes one record it needs and returns, or pops its own.
// After a push, btf_resolve calls it again from the top when that record is done, so the code
// before the push runs twice and must not change anything.
static int btf_ref_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v, RefKind kind)
{
	const struct btf_type *t = v->t;
	const struct btf *btf = env->btf;
	u32 next_type_id = t->type;
	const struct btf_type *next_type = btf_type_by_id(btf, next_type_id);

	if (!next_type || btf_type_is_resolve_source_only(next_type))
		return btf_resolve_fail(env, t, "Invalid type_id");
	if (!env_type_is_resolve_sink(env, next_type) && !env_type_is_resolved(env, next_type_id))
		return env_stack_push(env, next_type, next_type_id);

	/* A modifier resolved in another mode may end at a pointer that was a
	 * sink there and is not resolved yet. */
	if (kind != RefKind::Modifier && btf_type_is_modifier(next_type)) {
		u32 resolved_type_id = next_type_id;
		const struct btf_type *resolved_type = btf_type_id_resolve(btf, &resolved_type_id);

		if (resolved_type && btf_type_is_ptr(resolved_type) && !env_type_is_resolve_sink(env, resolved_type) &&
		    !env_type_is_resolved(env, resolved_type_id))
			return env_stack_push(env, resolved_type, resolved_type_id);
	}

	// On success next_type_id has been moved to the end of the chain, and that is the id stored
	// below. On failure it is unchanged. A variable needs storage and so must have a size, but a
	// modifier or pointer may still refer to void, a forward declaration or a prototype.
	if (!btf_type_id_size(btf, &next_type_id, nullptr)) {
		if (kind == RefKind::Variable)
			return btf_resolve_fail(env, t, "Invalid type_id");
		// Covers a reference to something like const void: the modifier has no size, but its table
		// entry leads to the void behind it, which is acceptable.
		if (env_type_is_resolved(env, next_type_id))
			next_type = btf_type_id_resolve(btf, &next_type_id);
		if (!next_type ||
		    (!btf_type_is_void(next_type) && !btf_type_is_fwd(next_type) && !btf_type_is_func_proto(next_type)))
			return btf_resolve_fail(env, t, "Invalid type_id");
	}
	env_stack_pop_resolved(env, next_type_id, 0);
	return 0;
}

int btf_modifier_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	return btf_ref_resolve(env, v, RefKind::Modifier);
}

int btf_ptr_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	return btf_ref_resolve(env, v, RefKind::Pointer);
}

int btf_var_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	return btf_ref_resolve(env, v, RefKind::Variable);
}

// Index and element are resolved one after the other, each with its own push and return. When this
// is called again for the element, the index is already resolved and its checks simply pass a
// second time.
int btf_array_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	const struct btf_array *array = btf_type_array(v->t);
	const struct btf *btf = env->btf;
	u32 index_type_id = array->index_type, elem_type_id = array->type, elem_size;
	const struct btf_type *index_type, *elem_type;

	index_type = btf_type_by_id(btf, index_type_id);
	if (!index_type || btf_type_nosize(index_type) || btf_type_is_resolve_source_only(index_type))
		return btf_resolve_fail(env, v->t, "Invalid index");
	if (!env_type_is_resolve_sink(env, index_type) && !env_type_is_resolved(env, index_type_id))
		return env_stack_push(env, index_type, index_type_id);
	// Typedefs and qualifiers are stripped before the test, so the index may be any name for an
	// integer as long as a regular one lies behind it.
	index_type = btf_type_id_size(btf, &index_type_id, nullptr);
	if (!index_type || !btf_type_is_int(index_type) || !btf_type_int_is_regular(index_type))
		return btf_resolve_fail(env, v->t, "Invalid index");

	elem_type = btf_type_by_id(btf, elem_type_id);
	if (!elem_type || btf_type_nosize(elem_type) || btf_type_is_resolve_source_only(elem_type))
		return btf_resolve_fail(env, v->t, "Invalid elem");
	if (!env_type_is_resolve_sink(env, elem_type) && !env_type_is_resolved(env, elem_type_id))
		return env_stack_push(env, elem_type, elem_type_id);
	elem_type = btf_type_id_size(btf, &elem_type_id, &elem_size);
	if (!elem_type)
		return btf_resolve_fail(env, v->t, "Invalid elem");
	if (btf_type_is_int(elem_type) && !btf_type_int_is_regular(elem_type))
		return btf_resolve_fail(env, v->t, "Invalid array of int");
	// Keeps the product stored below within 32 bits; an array of no elements skips the division
	// and gets size 0.
	if (array->nelems && elem_size > U32_MAX / array->nelems)
		return btf_resolve_fail(env, v->t, "Array size overflows U32_MAX");

	// Nested arrays build up from the inside: 3 ints of 4 bytes store 12, and an array of 2 of
	// those then stores 24. The stored id is the element's, past modifiers.
	env_stack_pop_resolved(env, elem_type_id, elem_size * array->nelems);
	return 0;
}

int btf_struct_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	const struct btf_type *t = v->t;
	const struct btf *btf = env->btf;
	const struct btf_member *members = btf_type_member(t);
	int err;

	/* The member pushed last time is resolved now and can be checked. */
	if (v->next_member) {
		// If member 2 was pushed, next_member is 3, so the member checked here is 2 and the loop
		// below goes on at 3. Without this step a member that had to wait would never be compared
		// with the struct's size.
		const struct btf_member *last_member = members + v->next_member - 1;

		if (WARN_ON_ONCE(!env_type_is_resolved(env, last_member->type)))
			return -EINVAL;
		err = btf_check_member_of(env, t, last_member, btf_type_by_id(btf, last_member->type));
		if (err)
			return err;
	}

	for (u16 i = v->next_member; i < btf_type_vlen(t); i++) {
		const struct btf_member *member = members + i;
		u32 member_type_id = member->type;
		const struct btf_type *member_type = btf_type_by_id(btf, member_type_id);

		if (!member_type || btf_type_nosize(member_type) || btf_type_is_resolve_source_only(member_type))
			return btf_member_fail(env, t, member, "Invalid member");
		if (!env_type_is_resolve_sink(env, member_type) && !env_type_is_resolved(env, member_type_id)) {
			// The place is saved one past the member that is pushed, which is why the code at the
			// top steps back by one. The largest value is the member count itself, which fits
			// next_member.
			env_stack_set_next_member(env, i + 1);
			return env_stack_push(env, member_type, member_type_id);
		}
		err = btf_check_member_of(env, t, member, member_type);
		if (err)
			return err;
	}
	// A struct's size is in its own record and it stands for nothing else, so both entries are 0.
	// btf_resolve_valid expects exactly that.
	env_stack_pop_resolved(env, 0, 0);
	return 0;
}

int btf_datasec_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	const struct btf_type *t = v->t;
	const struct btf *btf = env->btf;
	const struct btf_var_secinfo *vsi = btf_type_var_secinfo(t);

	// Each variable must choose its own mode. If the mode left by a pointer variable were kept, a
	// struct or array type of the next variable would count as a sink and be passed over
	// unresolved.
	env->resolve_mode = RESOLVE_TBD;
	for (u16 i = v->next_member; i < btf_type_vlen(t); i++) {
		u32 var_type_id = vsi[i].type, type_id, type_size = 0;
		const struct btf_type *var_type = btf_type_by_id(btf, var_type_id);

		if (!var_type || !btf_type_is_var(var_type)) {
			btf_verifier_log_vsi(env, t, &vsi[i], "Not a VAR kind member");
			return -EINVAL;
		}
		if (!env_type_is_resolved(env, var_type_id)) {
			env_stack_set_next_member(env, i + 1);
			return env_stack_push(env, var_type, var_type_id);
		}
		type_id = var_type->type;
		if (!btf_type_id_size(btf, &type_id, &type_size)) {
			btf_verifier_log_vsi(env, t, &vsi[i], "Invalid type");
			return -EINVAL;
		}
		// The space given to a variable may be larger than its type but not smaller.
		if (vsi[i].size < type_size) {
			btf_verifier_log_vsi(env, t, &vsi[i], "Invalid size");
			return -EINVAL;
		}
	}
	env_stack_pop_resolved(env, 0, 0);
	return 0;
}

// A function needs no push: its prototype is a sink that is inspected directly. The prototype's id
// is stored as it stands.
int btf_func_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	const struct btf_type *t = v->t;
	const struct btf_type *proto = btf_type_by_id(env->btf, t->type);
	const struct btf_param *args;

	if (!proto || !btf_type_is_func_proto(proto))
		return btf_resolve_fail(env, t, "Invalid type_id");
	args = btf_type_params(proto);
	for (u16 i = 0; i < btf_type_vlen(proto); i++) {
		// A parameter without a name is accepted only if its type is 0 too, which is how BTF marks
		// a variable argument list.
		if (!args[i].name_off && args[i].type) {
			btf_verifier_log_type(env, t, "Invalid arg#%u", i + 1);
			return -EINVAL;
		}
	}
	env_stack_pop_resolved(env, t->type, 0);
	return 0;
}

// Unlike btf_ref_resolve, this stores the id of the tagged record itself, even for a typedef,
// because the tag belongs to that record and not to what lies behind it.
int btf_decl_tag_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	const struct btf_type *t = v->t;
	const struct btf *btf = env->btf;
	u32 next_type_id = t->type;
	const struct btf_type *next_type = btf_type_by_id(btf, next_type_id);
	s32 component_idx = btf_type_decl_tag(t)->component_idx;

	if (!next_type || !(btf_type_is_struct(next_type) || btf_type_is_var(next_type) ||
			    btf_type_is_func(next_type) || btf_type_is_typedef(next_type)))
		return btf_resolve_fail(env, t, "Invalid type_id");
	if (!env_type_is_resolve_sink(env, next_type) && !env_type_is_resolved(env, next_type_id))
		return env_stack_push(env, next_type, next_type_id);

	// An index of -1 tags the whole record. Other values pick a struct member or a function
	// argument, so variables and typedefs, which have neither, can't take one.
	if (component_idx != -1) {
		u32 vlen;

		if (btf_type_is_var(next_type) || btf_type_is_typedef(next_type))
			return btf_resolve_fail(env, t, "Invalid component_idx");
		if (btf_type_is_struct(next_type)) {
			vlen = btf_type_vlen(next_type);
		} else {
			const struct btf_type *proto = btf_type_by_id(btf, next_type->type);

			vlen = proto && btf_type_is_func_proto(proto) ? btf_type_vlen(proto) : 0;
		}
		// The cast folds both limits into one test: -2 becomes a huge unsigned number and fails,
		// as does index 3 of a struct with 3 members.
		if ((u32)component_idx >= vlen)
			return btf_resolve_fail(env, t, "Invalid component_idx");
	}
	env_stack_pop_resolved(env, next_type_id, 0);
	return 0;
}

/* ---- one resolution ---- */

static bool btf_resolve_valid(struct btf_verifier_env *env, const struct btf_type *t, u32 type_id)
{
	const struct btf *btf = env->btf;
	u32 idx = type_id - btf->start_id;

	if (!env_type_is_resolved(env, type_id))
		return false;
	if (btf_type_is_struct(t) || btf_type_is_datasec(t))
		return !btf->resolved_ids[idx] && !btf->resolved_sizes[idx];
	if (btf_type_is_func(t) || btf_type_is_decl_tag(t))
		return btf->resolved_ids[idx] && !btf->resolved_sizes[idx];
	if (btf_type_is_modifier(t) || btf_type_is_ptr(t) || btf_type_is_var(t)) {
		const struct btf_type *next = btf_type_by_id(btf, btf->resolved_ids[idx]);

		return next && !btf_type_is_modifier(next) && !btf_type_is_var(next) && !btf_type_is_datasec(next);
	}
	if (btf_type_is_array(t)) {
		const struct btf_array *array = btf_type_array(t);
		u32 elem_type_id = array->type, elem_size;
		const struct btf_type *elem_type = btf_type_id_size(btf, &elem_type_id, &elem_size);

		return elem_type && !btf_type_is_modifier(elem_type) &&
		       array->nelems * elem_size == btf->resolved_sizes[idx];
	}
	return false;
}

// Resolves t and whatever it needs, leaving the results in the tables. The type must not have been
// visited yet, since the first push would otherwise fail and be logged as a loop. After an error
// the stack is left as it was, with unfinished records still on it.
extern "C" int btf_resolve(struct btf_verifier_env *env, const struct btf_type *t, u32 type_id)
{
	u32 save_log_type_id = env->log_type_id;
	const struct resolve_vertex *v;
	int err;

	env->resolve_mode = RESOLVE_TBD;
	err = env_stack_push(env, t, type_id);
	// A resolver that returns 0 has either pushed or popped one record. As no record can be pushed
	// twice, the loop must end.
	while (!err && (v = env_stack_peak(env))) {
		env->log_type_id = v->type_id;
		err = kind_ops[btf_kind(v->t)]->resolve(env, v);
	}

	// Set back to the type the walk began with, so that the messages below name it and not the
	// record that was on top when the walk stopped.
	env->log_type_id = type_id;
	if (err == -E2BIG)
		btf_verifier_log_type(env, t, "Exceeded max resolving depth:%u", MAX_RESOLVE_DEPTH);
	else if (err == -EEXIST)
		btf_verifier_log_type(env, t, "Loop detected");

	if (!err && !btf_resolve_valid(env, t, type_id)) {
		btf_verifier_log_type(env, t, "Invalid resolve state");
		err = -EINVAL;
	}
	env->log_type_id = save_log_type_id;
	return err;
}
