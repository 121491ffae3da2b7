/* What the BTF parser shares between its record checks, its resolution
 * walk and the parsing of the kernel's and modules' own type blobs: the
 * per-parse environment, the per-kind operations and the log line forms. */
#pragma once

#include <korvu/bpf_verifier.h>
#include <korvu/btf.h>
#include <korvu/compiler.h>
#include <korvu/types.h>

#define MAX_RESOLVE_DEPTH 32

enum verifier_phase {
	CHECK_META = 0,
	CHECK_TYPE = 1,
};

enum resolve_mode {
	RESOLVE_TBD = 0,
	RESOLVE_PTR = 1,
	RESOLVE_STRUCT_OR_ARRAY = 2,
};

enum visit_state : u8 {
	NOT_VISITED = 0,
	VISITED = 1,
	RESOLVED = 2,
};

struct resolve_vertex {
	const struct btf_type *t;
	u32 type_id;
	/* The next member or section entry to look at; the one before it is
	 * the last that was pushed. */
	u16 next_member;
};

/* One parse: private to the loader, freed at its end. */
struct btf_verifier_env {
	struct btf *btf;
	u8 *visit_states;
	struct resolve_vertex stack[MAX_RESOLVE_DEPTH];
	struct bpf_verifier_log log;
	u32 log_type_id;
	u32 top_stack;
	enum verifier_phase phase;
	enum resolve_mode resolve_mode;
};

struct btf_kind_operations {
	/* The length of the record's trailing data, or a negative error. */
	s32 (*check_meta)(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left);
	int (*resolve)(struct btf_verifier_env *env, const struct resolve_vertex *v);
	int (*check_member)(struct btf_verifier_env *env, const struct btf_type *struct_type,
			    const struct btf_member *member, const struct btf_type *member_type);
	int (*check_kflag_member)(struct btf_verifier_env *env, const struct btf_type *struct_type,
				  const struct btf_member *member, const struct btf_type *member_type);
	void (*log_details)(struct btf_verifier_env *env, const struct btf_type *t);
	/* Prints the value at data, bits_offset bits into its first byte. */
	void (*show)(const struct btf *btf, const struct btf_type *t, u32 type_id, void *data, u8 bits_offset,
		     struct btf_show *show);
};

/* The printers of btf_show.cpp, by kind. */
#define BTF_SHOW_FN(name)                                                                                    \
	void name(const struct btf *btf, const struct btf_type *t, u32 type_id, void *data, u8 bits_offset, \
		  struct btf_show *show)
extern "C" {
BTF_SHOW_FN(btf_df_show);
BTF_SHOW_FN(btf_int_show);
BTF_SHOW_FN(btf_ptr_show);
BTF_SHOW_FN(btf_array_show);
BTF_SHOW_FN(btf_struct_show);
BTF_SHOW_FN(btf_enum_show);
BTF_SHOW_FN(btf_enum64_show);
BTF_SHOW_FN(btf_modifier_show);
BTF_SHOW_FN(btf_var_show);
BTF_SHOW_FN(btf_datasec_show);
}

/* Indexed by kind; kind 0 has no entry. */
extern const struct btf_kind_operations *const kind_ops[NR_BTF_KINDS];

extern "C" {
int btf_parse_hdr(struct btf_verifier_env *env);
int btf_parse_str_sec(struct btf_verifier_env *env);
int btf_check_all_metas(struct btf_verifier_env *env);
int btf_check_all_types(struct btf_verifier_env *env);
int btf_check_type_tags(struct btf_verifier_env *env, struct btf *btf, int start_id);

__printf(2, 3) void btf_verifier_log(struct btf_verifier_env *env, const char *fmt, ...);
__printf(2, 3) void __btf_verifier_log(struct bpf_verifier_log *log, const char *fmt, ...);
__printf(4, 5) void __btf_verifier_log_type(struct btf_verifier_env *env, const struct btf_type *t,
					    bool log_details, const char *fmt, ...);
__printf(4, 5) void btf_verifier_log_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
					    const struct btf_member *member, const char *fmt, ...);
__printf(4, 5) void btf_verifier_log_vsi(struct btf_verifier_env *env, const struct btf_type *datasec_type,
					 const struct btf_var_secinfo *vsi, const char *fmt, ...);

int btf_resolve(struct btf_verifier_env *env, const struct btf_type *t, u32 type_id);
int env_stack_push(struct btf_verifier_env *env, const struct btf_type *t, u32 type_id);
}

#define btf_verifier_log_type(env, t, ...) __btf_verifier_log_type((env), (t), true, __VA_ARGS__)

/* The operations the kind table takes from resolution: the walk of each
 * kind that refers to others, and the checks of a member by its type. */
int btf_df_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v);
int btf_modifier_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v);
int btf_ptr_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v);
int btf_var_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v);
int btf_array_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v);
int btf_struct_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v);
int btf_datasec_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v);
int btf_func_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v);
int btf_decl_tag_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v);

#define BTF_CHECK_MEMBER(name)                                                                                 \
	int name(struct btf_verifier_env *env, const struct btf_type *struct_type, const struct btf_member *member, \
		 const struct btf_type *member_type)
BTF_CHECK_MEMBER(btf_df_check_member);
BTF_CHECK_MEMBER(btf_df_check_kflag_member);
BTF_CHECK_MEMBER(btf_generic_check_kflag_member);
BTF_CHECK_MEMBER(btf_int_check_member);
BTF_CHECK_MEMBER(btf_int_check_kflag_member);
BTF_CHECK_MEMBER(btf_ptr_check_member);
BTF_CHECK_MEMBER(btf_array_check_member);
BTF_CHECK_MEMBER(btf_struct_check_member);
BTF_CHECK_MEMBER(btf_enum_check_member);
BTF_CHECK_MEMBER(btf_enum_check_kflag_member);
BTF_CHECK_MEMBER(btf_float_check_member);
BTF_CHECK_MEMBER(btf_modifier_check_member);
BTF_CHECK_MEMBER(btf_modifier_check_kflag_member);

/* Shared by the record checks and resolution. */
bool btf_name_offset_valid(const struct btf *btf, u32 offset);
const char *__btf_name_by_offset(const struct btf *btf, u32 offset);
bool btf_type_has_size(const struct btf_type *t);
bool btf_type_needs_resolve(const struct btf_type *t);
bool btf_type_is_resolve_source_only(const struct btf_type *t);
bool env_type_is_resolved(const struct btf_verifier_env *env, u32 type_id);

/* The load command's parse, before the object gets an id or a file: the
 * checked object or an error pointer, the log finalised either way. */
struct btf *btf_parse(const union bpf_attr *attr, bpfptr_t uattr, u32 uattr_size);
void env_free(struct btf_verifier_env *env);

extern "C" struct btf *btf_parse_base(struct btf_verifier_env *env, const char *name, void *data,
				      unsigned int data_size);
