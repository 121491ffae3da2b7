/* Type lookups for probe arguments named by function parameter or
 * structure member. */
#pragma once

#include <korvu/types.h>

struct btf;
struct btf_type;
struct btf_param;
struct btf_member;

extern "C" {
/* The prototype of a kernel function by name, or NULL; *btf_p then holds
 * a reference on the type information it lives in. */
const struct btf_type *btf_find_func_proto(const char *func_name, struct btf **btf_p);
/* The parameters of a prototype (NULL when it has none, their count in
 * *nr), or -EINVAL for a type that is no prototype. */
const struct btf_param *btf_get_func_param(const struct btf_type *func_proto, s32 *nr);
/* A member by name, *anon_offset the bit offset of the unnamed members
 * on the way to it; NULL when none is found, -EINVAL when a type on the
 * way is no structure or union, -ENOMEM. */
const struct btf_member *btf_find_struct_member(struct btf *btf, const struct btf_type *type,
						const char *member_name, u32 *anon_offset);
}
