// What probe arguments ask of the kernel's type information: a function's
// prototype by name, a prototype's parameters, and a member of a
// structure or union by name, looked for through its unnamed members as
// well.
#include <korvu/btf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/trace_btf.h>

extern "C" {

/* The image's type information only: module types are not searched. On
 * success *btf_p holds a reference the caller drops with btf_put. */
const struct btf_type *btf_find_func_proto(const char *func_name, struct btf **btf_p)
{
	struct btf *btf = bpf_get_btf_vmkorvu();
	*btf_p = nullptr;
	if (IS_ERR_OR_NULL(btf))
		return nullptr;
	s32 id = btf_find_by_name_kind(btf, func_name, BTF_KIND_FUNC);
	if (id <= 0)
		return nullptr;
	btf_get(btf);
	const struct btf_type *t = btf_type_by_id(btf, (u32)id);
	if (t)
		t = btf_type_by_id(btf, t->type);
	if (!t || !btf_type_is_func_proto(t)) {
		btf_put(btf);
		return nullptr;
	}
	*btf_p = btf;
	return t;
}

const struct btf_param *btf_get_func_param(const struct btf_type *func_proto, s32 *nr)
{
	if (!func_proto || !btf_type_is_func_proto(func_proto))
		return (const struct btf_param *)ERR_PTR(-EINVAL);
	*nr = btf_type_vlen(func_proto);
	return *nr > 0 ? btf_type_params(func_proto) : nullptr;
}

#define BTF_ANON_STACK_MAX 16

struct btf_anon_stack {
	u32 tid;
	u32 offset;
};

/* Every member of a type before those of its unnamed members, so that a
 * named member of the outer type wins; unnamed ones are searched most
 * recently found first, sixteen at most. */
const struct btf_member *btf_find_struct_member(struct btf *btf, const struct btf_type *type,
						const char *member_name, u32 *anon_offset)
{
	struct btf_anon_stack *anon_stack =
		(struct btf_anon_stack *)kcalloc(BTF_ANON_STACK_MAX, sizeof(*anon_stack), GFP_KERNEL);
	const struct btf_member *found = nullptr;
	int top = 0;
	u32 cur_offset = 0;

	if (!anon_stack)
		return (const struct btf_member *)ERR_PTR(-ENOMEM);
	for (;;) {
		if (!type || !btf_type_is_struct(type)) {
			found = (const struct btf_member *)ERR_PTR(-EINVAL);
			break;
		}
		const struct btf_member *member = btf_type_member(type);
		for (u16 i = 0; i < btf_type_vlen(type); i++, member++) {
			const char *name = btf_name_by_offset(btf, member->name_off);
			if (name && *name) {
				if (strcmp(member_name, name) == 0) {
					if (anon_offset)
						*anon_offset = cur_offset;
					found = member;
					goto out;
				}
				continue;
			}
			u32 tid;
			if (btf_type_skip_modifiers(btf, member->type, &tid) && top < BTF_ANON_STACK_MAX) {
				anon_stack[top].tid = tid;
				anon_stack[top++].offset = cur_offset + member->offset;
			}
		}
		if (!top)
			break;
		top--;
		type = btf_type_by_id(btf, anon_stack[top].tid);
		cur_offset = anon_stack[top].offset;
	}
out:
	kfree(anon_stack);
	return found;
}

} // extern "C"
