/* BTF objects as the rest of the kernel holds them: by descriptor, by
 * reference and by id, and the kernel's own type information. */
#pragma once

#include <korvu/bpfptr.h>
#include <korvu/idr.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/spinlock_types.h>
#include <korvu/stdarg.h>
#include <korvu/types.h>

#include <uapi/korvu/bpf.h>
#include <uapi/korvu/btf.h>

union bpf_attr;
struct file_operations;
struct btf_kfunc_set_tab;
struct btf_id_dtor_kfunc_tab;
struct btf_struct_meta_tab;
struct btf_record;

/* A struct programs may allocate, with its special fields. */
struct btf_struct_meta {
	u32 btf_id;
	struct btf_record *record;
};
struct btf_struct_ops_tab;

/* The largest blob the load command takes, and the room for an object's
 * name (kernel and module BTF). */
#define BTF_MAX_SIZE (16 * 1024 * 1024)
#define BTF_NAME_LEN 56

/* A loaded, checked type blob. The blob and the tables never change after
 * the load; the reference count and the id govern its lifetime (the last
 * put withdraws the id at once and frees after an RCU grace period). */
struct btf {
	void *data;
	/* Index = type id - start_id; a base holds btf_void at index 0. */
	struct btf_type **types;
	u32 *resolved_ids;
	u32 *resolved_sizes;
	const char *strings;
	void *nohdr_data;
	struct btf_header hdr;
	u32 nr_types;
	u32 types_size;
	u32 data_size;
	refcount_t refcnt;
	u32 id;
	struct rcu_head rcu;
	struct btf_kfunc_set_tab *kfunc_set_tab;
	struct btf_id_dtor_kfunc_tab *dtor_kfunc_tab;
	struct btf_struct_meta_tab *struct_meta_tab;
	struct btf_struct_ops_tab *struct_ops_tab;
	/* NULL for a base; a split BTF's ids and string offsets continue its
	 * base's from start_id and start_str_off. */
	struct btf *base_btf;
	u32 start_id;
	u32 start_str_off;
	char name[BTF_NAME_LEN];
	bool kernel_btf;
	u32 *base_id_map;
};

static inline u16 btf_type_vlen(const struct btf_type *t) { return BTF_INFO_VLEN(t->info); }
static inline u8 btf_kind(const struct btf_type *t) { return BTF_INFO_KIND(t->info); }
static inline bool btf_type_kflag(const struct btf_type *t) { return BTF_INFO_KFLAG(t->info); }
static inline bool btf_type_is_ptr(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_PTR; }
static inline bool btf_type_is_int(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_INT; }
static inline bool btf_type_is_array(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_ARRAY; }
static inline bool btf_type_is_struct(const struct btf_type *t)
{
	return btf_kind(t) == BTF_KIND_STRUCT || btf_kind(t) == BTF_KIND_UNION;
}
static inline bool btf_type_is_enum(const struct btf_type *t)
{
	return btf_kind(t) == BTF_KIND_ENUM || btf_kind(t) == BTF_KIND_ENUM64;
}
static inline bool btf_type_is_fwd(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_FWD; }
static inline bool btf_type_is_typedef(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_TYPEDEF; }
static inline bool btf_type_is_func(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_FUNC; }
static inline bool btf_type_is_func_proto(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_FUNC_PROTO; }
static inline bool btf_type_is_var(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_VAR; }
static inline bool btf_type_is_datasec(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_DATASEC; }
static inline bool btf_type_is_float(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_FLOAT; }
static inline bool btf_type_is_decl_tag(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_DECL_TAG; }
static inline bool btf_type_is_type_tag(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_TYPE_TAG; }
static inline bool btf_type_is_modifier(const struct btf_type *t)
{
	switch (btf_kind(t)) {
	case BTF_KIND_TYPEDEF:
	case BTF_KIND_VOLATILE:
	case BTF_KIND_CONST:
	case BTF_KIND_RESTRICT:
	case BTF_KIND_TYPE_TAG:
		return true;
	}
	return false;
}
static inline u32 btf_type_int(const struct btf_type *t) { return *(const u32 *)(t + 1); }
static inline const struct btf_array *btf_type_array(const struct btf_type *t)
{
	return (const struct btf_array *)(t + 1);
}
static inline const struct btf_member *btf_type_member(const struct btf_type *t)
{
	return (const struct btf_member *)(t + 1);
}
static inline const struct btf_enum *btf_type_enum(const struct btf_type *t)
{
	return (const struct btf_enum *)(t + 1);
}
static inline const struct btf_enum64 *btf_type_enum64(const struct btf_type *t)
{
	return (const struct btf_enum64 *)(t + 1);
}
static inline const struct btf_param *btf_type_params(const struct btf_type *t)
{
	return (const struct btf_param *)(t + 1);
}
static inline const struct btf_var *btf_type_var(const struct btf_type *t) { return (const struct btf_var *)(t + 1); }
static inline const struct btf_var_secinfo *btf_type_var_secinfo(const struct btf_type *t)
{
	return (const struct btf_var_secinfo *)(t + 1);
}
static inline const struct btf_decl_tag *btf_type_decl_tag(const struct btf_type *t)
{
	return (const struct btf_decl_tag *)(t + 1);
}
/* A member's bit offset and bitfield width, by the parent's kind flag. */
static inline u32 btf_member_bit_offset(const struct btf_type *parent, const struct btf_member *m)
{
	return btf_type_kflag(parent) ? BTF_MEMBER_BIT_OFFSET(m->offset) : m->offset;
}
static inline u32 btf_member_bitfield_size(const struct btf_type *parent, const struct btf_member *m)
{
	return btf_type_kflag(parent) ? BTF_MEMBER_BITFIELD_SIZE(m->offset) : 0;
}

struct seq_file;
struct module;
struct bpf_prog;

/* Kernel functions programs may call, published per group of program
 * types ("hook") on the BTF that describes them. */
enum btf_kfunc_hook {
	BTF_KFUNC_HOOK_COMMON,
	BTF_KFUNC_HOOK_XDP,
	BTF_KFUNC_HOOK_TC,
	BTF_KFUNC_HOOK_STRUCT_OPS,
	BTF_KFUNC_HOOK_TRACING,
	BTF_KFUNC_HOOK_SYSCALL,
	BTF_KFUNC_HOOK_FMODRET,
	BTF_KFUNC_HOOK_CGROUP,
	BTF_KFUNC_HOOK_SCHED_ACT,
	BTF_KFUNC_HOOK_SK_SKB,
	BTF_KFUNC_HOOK_SOCKET_FILTER,
	BTF_KFUNC_HOOK_LWT,
	BTF_KFUNC_HOOK_NETFILTER,
	BTF_KFUNC_HOOK_KPROBE,
	BTF_KFUNC_HOOK_MAX,
};

#define BTF_KFUNC_SET_MAX_CNT 256
#define BTF_DTOR_KFUNC_MAX_CNT 256
#define BTF_KFUNC_FILTER_MAX_CNT 16

/* A kernel function programs may call: kept out of line and in the
 * image, with its symbol and type, even where nothing in C calls it. */
#define __bpf_kfunc __attribute__((__used__, __noinline__))

/* Set flags: every member is a kfunc. Pair flags of iterator kfuncs. */
#define BTF_SET8_KFUNCS (1 << 0)
#define KF_ACQUIRE (1 << 0)
#define KF_RELEASE (1 << 1)
#define KF_RET_NULL (1 << 2)
#define KF_TRUSTED_ARGS (1 << 4)
#define KF_SLEEPABLE (1 << 5)
#define KF_DESTRUCTIVE (1 << 6)
#define KF_RCU (1 << 7)
#define KF_ITER_NEW (1 << 8)
#define KF_ITER_NEXT (1 << 9)
#define KF_ITER_DESTROY (1 << 10)
#define KF_RCU_PROTECTED (1 << 11)

struct btf_id_set8 {
	u32 cnt;
	u32 flags;
	struct {
		u32 id;
		u32 flags;
	} pairs[];
};

/* Non-zero withholds the kfunc from that program. */
typedef int (*btf_kfunc_filter_t)(const struct bpf_prog *prog, u32 kfunc_id);

struct btf_kfunc_id_set {
	struct module *owner;
	struct btf_id_set8 *set;
	btf_kfunc_filter_t filter;
};

struct btf_id_dtor_kfunc {
	u32 btf_id;
	u32 kfunc_btf_id;
};


/* Printing a value by its type: the user's flags, and one more for
 * memory the caller knows to be readable. */
#define BTF_SHOW_UNSAFE (1ULL << 4)

/* One print, on the caller's stack. Every byte of the object is read
 * through safe, a window filled by non-faulting copies, unless the
 * unsafe flag says the memory is valid. */
struct btf_show {
	u64 flags;
	void *target; /* the seq_file, or where the buffer is written next */
	__printf(2, 0) void (*showfn)(struct btf_show *show, const char *fmt, va_list args);
	const struct btf *btf;
	struct {
		u8 depth;
		u8 depth_to_show; /* the deepest level something non-zero was at */
		u8 depth_check;	  /* non-zero during a silent trial pass */
		u8 array_member : 1;
		u8 array_terminated : 1;
		/* Members are printed inside a union: compact output separates
		 * them with "|". */
		u8 in_union : 1;
		u16 array_encoding;
		u32 type_id;
		int status;
		const struct btf_type *type;
		const struct btf_member *member;
		char name[80];
	} state;
	struct {
		u32 size;
		void *head;
		void *data;
		u8 safe[32];
	} obj;
};

extern "C" {
/* The void type every base BTF holds at id 0. */
extern const struct btf_type btf_void;

/* Lookups through the base chain; NULL for an id or offset that names
 * nothing. None locks or takes a reference. */
const struct btf_type *btf_type_by_id(const struct btf *btf, u32 type_id);
u32 btf_nr_types(const struct btf *btf);
const char *btf_str_by_offset(const struct btf *btf, u32 offset);
const char *btf_name_by_offset(const struct btf *btf, u32 offset);
const char *btf_type_str(const struct btf_type *t);
bool btf_type_is_void(const struct btf_type *t);
bool btf_name_valid_identifier(const struct btf *btf, u32 offset);
bool btf_type_int_is_regular(const struct btf_type *t);
const struct btf_header *btf_header(const struct btf *btf);
struct btf *btf_base_btf(const struct btf *btf);
const char *btf_get_name(const struct btf *btf);
void btf_set_base_btf(struct btf *btf, const struct btf *base);

/* Sizes after modifiers: the final record (its id stored through
 * type_id, its size through ret_size) or NULL for a record without one. */
const struct btf_type *btf_type_id_size(const struct btf *btf, u32 *type_id, u32 *ret_size);
const struct btf_type *btf_type_id_resolve(const struct btf *btf, u32 *type_id);
/* The size with arrays flattened: the outermost array (or the record
 * itself without one) or an error pointer. */
const struct btf_type *__btf_resolve_size(const struct btf *btf, const struct btf_type *type, u32 *type_size,
					  const struct btf_type **elem_type, u32 *elem_id, u32 *total_nelems,
					  u32 *type_id);
const struct btf_type *btf_resolve_size(const struct btf *btf, const struct btf_type *type, u32 *type_size);

/* The smallest id of a type of that kind and name, or -ENOENT. */
s32 btf_find_by_name_kind(const struct btf *btf, const char *name, u8 kind);
const struct btf_type *btf_type_skip_modifiers(const struct btf *btf, u32 id, u32 *res_id);
/* The pointee of a pointer (after modifiers on both sides), or NULL. */
const struct btf_type *btf_type_resolve_ptr(const struct btf *btf, u32 id, u32 *res_id);
const struct btf_type *btf_type_resolve_func_ptr(const struct btf *btf, u32 id, u32 *res_id);
/* Whether a member is a plain integer at that byte offset and size. */
bool btf_member_is_reg_int(const struct btf *btf, const struct btf_type *s, const struct btf_member *m,
			   u32 expected_offset, u32 expected_size);
/* The information record of BPF_OBJ_GET_INFO_BY_FD. */
int btf_get_info_by_fd(const struct btf *btf, const union bpf_attr *attr, union bpf_attr __user *uattr);
/* The operations of a BTF descriptor's file. */
extern const struct file_operations btf_fops;

int btf_alloc_id(struct btf *btf);
void btf_free(struct btf *btf);

/* A value printed by its type into a seq_file or a buffer. */
void btf_type_seq_show(const struct btf *btf, u32 type_id, void *obj, struct seq_file *m);
int btf_type_seq_show_flags(const struct btf *btf, u32 type_id, void *obj, struct seq_file *m, u64 flags);
int btf_type_snprintf_show(const struct btf *btf, u32 type_id, void *obj, char *buf, int len, u64 flags);
void btf_type_show(const struct btf *btf, u32 type_id, void *obj, struct btf_show *show);
__printf(2, 3) void btf_show(struct btf_show *show, const char *fmt, ...);

/* Kfunc sets and destructor kfuncs, registered by their owner. */
int register_btf_kfunc_id_set(enum bpf_prog_type prog_type, const struct btf_kfunc_id_set *kset);
int register_btf_fmodret_id_set(const struct btf_kfunc_id_set *kset);
u32 *btf_kfunc_id_set_contains(const struct btf *btf, u32 kfunc_btf_id, const struct bpf_prog *prog);
u32 *btf_kfunc_is_modify_return(const struct btf *btf, u32 kfunc_btf_id, const struct bpf_prog *prog);
int register_btf_id_dtor_kfuncs(const struct btf_id_dtor_kfunc *dtors, u32 add_cnt, struct module *owner);
s32 btf_find_dtor_kfunc(struct btf *btf, u32 btf_id);
/* The special fields of a struct or data section value of value_size
 * bytes, of the kinds in field_mask: a new record, NULL when there is
 * none, or an error pointer. */
struct btf_record *btf_parse_fields(const struct btf *btf, const struct btf_type *t, u32 field_mask,
				    u32 value_size);
/* Links a record's list heads and tree roots to their elements' records. */
int btf_check_and_fixup_fields(const struct btf *btf, struct btf_record *rec);
struct btf_struct_meta *btf_find_struct_meta(const struct btf *btf, u32 btf_id);
/* Declaration tags by key: the next tag's id after last_id, or -ENOENT;
 * the value after the key of the only such tag, or an error pointer. */
s32 btf_find_next_decl_tag(const struct btf *btf, const struct btf_type *pt, int comp_idx, const char *tag_key,
			   s32 last_id);
const char *btf_find_decl_tag_value(const struct btf *btf, const struct btf_type *pt, int comp_idx,
				    const char *tag_key);
int btf_field_cmp(const void *a, const void *b);
int btf_check_iter_arg(struct btf *btf, const struct btf_type *func, int arg_idx);
void btf_free_kfunc_tabs(struct btf *btf);

/* The object behind a descriptor with a reference, or an error pointer
 * (-EBADF for a descriptor that is not open, -EINVAL for another kind). */
struct btf *btf_get_by_fd(int fd);
void btf_get(struct btf *btf);
void btf_put(struct btf *btf);
u32 btf_obj_id(const struct btf *btf);
bool btf_is_kernel(const struct btf *btf);
/* The kernel's own type information, parsed on first use: NULL when the
 * image carries none, an error pointer when it is malformed. */
struct btf *bpf_get_btf_vmkorvu(void);
/* Parses the image's .BTF section into an object with an id. */
struct btf *btf_parse_vmkorvu(void);
/* The BTF load command: a new descriptor or a negative error. */
int btf_new_fd(const union bpf_attr *attr, bpfptr_t uattr, u32 uattr_size);
int btf_get_fd_by_id(u32 id);
/* The ids of BTF objects, and the lock over them. */
extern struct idr btf_idr;
extern spinlock_t btf_idr_lock;

}
