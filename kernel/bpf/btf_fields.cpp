// The special fields of map values and program-allocated structs: spin
// locks, timers, work items, reference counts, list and tree heads and
// nodes, recognised by the names of their types, and kernel-object
// pointers, recognised by a type tag on the pointer. A scan of a struct
// or data section collects at most BTF_FIELDS_MAX of them, in member
// order and through nested structs and arrays, into a btf_record sorted
// by offset. A member that merely looks like a field (wrong size, wrong
// alignment, a pointer without a tag) is plain data; a value that cannot
// be described (a second lock, an untagged list head, a bitfield) is an
// error.
//
// Records belong to their creator and are freed with btf_record_free; a
// kernel-pointer field holds a reference on the kernel type information
// it names.
#include <korvu/bpf.h>
#include <korvu/btf.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kallsyms.h>
#include <korvu/kernel.h>
#include <korvu/slab.h>
#include <korvu/sort.h>
#include <korvu/string.h>

#define BTF_FIELDS_MAX 11
/* How deep arrays and nested structs may go. */
#define BTF_FIELD_MAX_DEPTH 32

/* The scan's finding: what and where, with what the record needs next. */
struct btf_field_info {
	enum btf_field_type type;
	u32 off;
	union {
		struct {
			u32 type_id;
		} kptr;
		struct {
			const char *node_name;
			u32 value_btf_id;
		} graph_root;
	};
};

/* The struct types recognised by name, in the order they are tried. */
static const struct {
	const char *name;
	enum btf_field_type type;
	u32 size, align;
	bool once; /* at most one per value */
} named_fields[] = {
	{"bpf_spin_lock", BPF_SPIN_LOCK, 4, 4, true},	{"bpf_timer", BPF_TIMER, 16, 8, true},
	{"bpf_wq", BPF_WORKQUEUE, 16, 8, true},		{"bpf_list_head", BPF_LIST_HEAD, 16, 8, false},
	{"bpf_list_node", BPF_LIST_NODE, 24, 8, false}, {"bpf_rb_root", BPF_RB_ROOT, 16, 8, false},
	{"bpf_rb_node", BPF_RB_NODE, 32, 8, false},	{"bpf_refcount", BPF_REFCOUNT, 4, 4, true},
};

static u32 field_size(enum btf_field_type type)
{
	if (type & BPF_KPTR)
		return sizeof(u64);
	for (const auto &f : named_fields)
		if (f.type == type)
			return f.size;
	WARN_ON_ONCE(1);
	return 0;
}

static u32 field_align(enum btf_field_type type)
{
	if (type & BPF_KPTR)
		return sizeof(u64);
	for (const auto &f : named_fields)
		if (f.type == type)
			return f.align;
	return 1;
}

static bool btf_kind_is_struct(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_STRUCT; }

/* A candidate pointer: 1 with info filled, 0 when it is plain data, or an
 * error for a tag that names no kind. */
static int btf_find_kptr(const struct btf *btf, const struct btf_type *t, u32 off, struct btf_field_info *info)
{
	enum btf_field_type type;
	const char *tag;
	u32 res_id;

	if (btf_kind(t) == BTF_KIND_VOLATILE)
		t = btf_type_by_id(btf, t->type);
	if (!t || !btf_type_is_ptr(t))
		return 0;
	t = btf_type_by_id(btf, t->type);
	if (!t || !btf_type_is_type_tag(t))
		return 0;
	/* Two tags in a row leave the kind ambiguous. */
	if (btf_type_is_type_tag(btf_type_by_id(btf, t->type)))
		return -EINVAL;
	tag = btf_name_by_offset(btf, t->name_off);
	if (tag && !strcmp(tag, "kptr_untrusted"))
		type = BPF_KPTR_UNREF;
	else if (tag && !strcmp(tag, "kptr"))
		type = BPF_KPTR_REF;
	else if (tag && !strcmp(tag, "percpu_kptr"))
		type = BPF_KPTR_PERCPU;
	else
		return -EINVAL;
	t = btf_type_skip_modifiers(btf, t->type, &res_id);
	if (!t || !btf_kind_is_struct(t))
		return -EINVAL;
	info->type = type;
	info->off = off;
	info->kptr.type_id = res_id;
	return 1;
}

extern "C" {

s32 btf_find_next_decl_tag(const struct btf *btf, const struct btf_type *pt, int comp_idx, const char *tag_key,
			   s32 last_id)
{
	size_t len = strlen(tag_key);
	u32 nr = btf_nr_types(btf);

	for (u32 id = (u32)(last_id + 1); id < nr; id++) {
		const struct btf_type *t = btf_type_by_id(btf, id);
		const char *value;

		if (!t || !btf_type_is_decl_tag(t))
			continue;
		if (btf_type_by_id(btf, t->type) != pt || btf_type_decl_tag(t)->component_idx != comp_idx)
			continue;
		value = btf_name_by_offset(btf, t->name_off);
		if (!value || strncmp(value, tag_key, len))
			continue;
		return (s32)id;
	}
	return -ENOENT;
}

const char *btf_find_decl_tag_value(const struct btf *btf, const struct btf_type *pt, int comp_idx,
				    const char *tag_key)
{
	s32 id = btf_find_next_decl_tag(btf, pt, comp_idx, tag_key, 0);

	if (id < 0)
		return (const char *)ERR_PTR(id);
	if (btf_find_next_decl_tag(btf, pt, comp_idx, tag_key, id) > 0)
		return (const char *)ERR_PTR(-EEXIST);
	return btf_name_by_offset(btf, btf_type_by_id(btf, (u32)id)->name_off) + strlen(tag_key);
}

int btf_field_cmp(const void *a, const void *b)
{
	const struct btf_field *fa = (const struct btf_field *)a, *fb = (const struct btf_field *)b;

	if (fa->offset < fb->offset)
		return -1;
	return fa->offset > fb->offset;
}

} // extern "C"

/* A list head's or tree root's element: the struct and node member the
 * holder's "contains:" tag names. */
static int btf_find_graph_root(const struct btf *btf, const struct btf_type *holder, int comp_idx,
			       enum btf_field_type type, u32 off, struct btf_field_info *info)
{
	const char *value = btf_find_decl_tag_value(btf, holder, comp_idx, "contains:");
	const char *colon;
	char *elem_name;
	s32 id;

	if (IS_ERR(value))
		return -EINVAL;
	colon = strchr(value, ':');
	if (!colon)
		return -EINVAL;
	elem_name = kstrndup(value, (size_t)(colon - value), GFP_KERNEL | __GFP_NOWARN);
	if (!elem_name)
		return -ENOMEM;
	id = btf_find_by_name_kind(btf, elem_name, BTF_KIND_STRUCT);
	kfree(elem_name);
	if (id < 0)
		return id;
	if (!colon[1])
		return -EINVAL;
	info->type = type;
	info->off = off;
	info->graph_root.value_btf_id = (u32)id;
	info->graph_root.node_name = colon + 1;
	return 0;
}

/* Copies the first field_cnt infos repeat_cnt more times, stride apart. */
static int btf_repeat_fields(struct btf_field_info *info, int info_cnt, u32 field_cnt, u32 repeat_cnt, u32 stride)
{
	for (u32 i = 0; i < field_cnt; i++)
		if (!(info[i].type & (BPF_KPTR | BPF_LIST_HEAD | BPF_RB_ROOT)))
			return -EINVAL;
	if ((u64)(repeat_cnt + 1) * field_cnt > (u64)info_cnt)
		return -E2BIG;
	for (u32 r = 1; r <= repeat_cnt; r++)
		for (u32 i = 0; i < field_cnt; i++) {
			info[r * field_cnt + i] = info[i];
			info[r * field_cnt + i].off += r * stride;
		}
	return 0;
}

static int btf_find_struct_fields(const struct btf *btf, const struct btf_type *t, u32 field_mask, u32 *seen,
				  struct btf_field_info *info, int info_cnt, int level);

/* One member or section variable of type t at byte offset off: the number
 * of infos it adds, or an error. holder and comp_idx name the record that
 * carries its declaration tags. */
static int btf_find_field_one(const struct btf *btf, const struct btf_type *holder, int comp_idx,
			      const struct btf_type *t, u32 off, u32 expected_size, u32 field_mask, u32 *seen,
			      struct btf_field_info *info, int info_cnt, int level)
{
	enum btf_field_type type = (enum btf_field_type)0;
	bool kptr_candidate = false;
	const char *name;
	u32 nelems = 1, size;
	int ret;

	for (int depth = 0; t && btf_type_is_array(t); depth++) {
		const struct btf_array *a = btf_type_array(t);

		if (depth >= BTF_FIELD_MAX_DEPTH)
			return -E2BIG;
		nelems *= a->nelems;
		t = btf_type_by_id(btf, a->type);
	}
	if (!t || !nelems)
		return 0;

	name = btf_name_by_offset(btf, t->name_off);
	for (const auto &f : named_fields) {
		if (!(field_mask & f.type) || !name || strcmp(name, f.name))
			continue;
		if (f.once) {
			if (*seen & f.type)
				return -E2BIG;
			*seen |= f.type;
		}
		type = f.type;
		break;
	}
	if (!type && (field_mask & BPF_KPTR) && !btf_kind_is_struct(t))
		kptr_candidate = true;

	if (!type && !kptr_candidate) {
		if (!btf_kind_is_struct(t))
			return 0;
		if (expected_size && expected_size != t->size * nelems)
			return 0;
		if (level + 1 >= BTF_FIELD_MAX_DEPTH)
			return -E2BIG;
		ret = btf_find_struct_fields(btf, t, field_mask, seen, info, info_cnt, level + 1);
		if (ret <= 0)
			return ret;
		for (int i = 0; i < ret; i++)
			info[i].off += off;
		if (nelems > 1) {
			int err = btf_repeat_fields(info, info_cnt, (u32)ret, nelems - 1, t->size);

			if (err)
				return err;
		}
		return ret * (int)nelems;
	}

	size = kptr_candidate ? sizeof(u64) : field_size(type);
	if (expected_size && expected_size != size * nelems)
		return 0;
	if (off % (kptr_candidate ? sizeof(u64) : field_align(type)))
		return 0;

	struct btf_field_info found = {};
	if (kptr_candidate) {
		ret = btf_find_kptr(btf, t, off, &found);
		if (ret <= 0)
			return ret;
	} else if (type == BPF_LIST_HEAD || type == BPF_RB_ROOT) {
		if (!btf_kind_is_struct(t) || t->size != 16)
			return 0;
		ret = btf_find_graph_root(btf, holder, comp_idx, type, off, &found);
		if (ret)
			return ret;
	} else {
		if (!btf_kind_is_struct(t) || t->size != size)
			return 0;
		found.type = type;
		found.off = off;
	}
	if (info_cnt < 1)
		return -E2BIG;
	info[0] = found;
	if (nelems > 1) {
		ret = btf_repeat_fields(info, info_cnt, 1, nelems - 1, size);
		if (ret)
			return ret;
	}
	return (int)nelems;
}

static int btf_find_struct_fields(const struct btf *btf, const struct btf_type *t, u32 field_mask, u32 *seen,
				  struct btf_field_info *info, int info_cnt, int level)
{
	const struct btf_member *m = btf_type_member(t);
	int idx = 0;

	for (u16 i = 0; i < btf_type_vlen(t); i++, m++) {
		u32 bit_off = btf_member_bit_offset(t, m);
		int ret;

		if (bit_off % 8)
			return -EINVAL;
		ret = btf_find_field_one(btf, t, i, btf_type_by_id(btf, m->type), bit_off / 8, 0, field_mask, seen,
					 info + idx, info_cnt - idx, level);
		if (ret < 0)
			return ret;
		idx += ret;
	}
	return idx;
}

/* The infos of a struct (not a union) or a data section. */
static int btf_find_field(const struct btf *btf, const struct btf_type *t, u32 field_mask,
			  struct btf_field_info *info, int info_cnt)
{
	u32 seen = 0;
	int idx = 0;

	if (btf_kind(t) == BTF_KIND_STRUCT)
		return btf_find_struct_fields(btf, t, field_mask, &seen, info, info_cnt, 0);
	if (!btf_type_is_datasec(t))
		return -EINVAL;
	const struct btf_var_secinfo *vsi = btf_type_var_secinfo(t);
	for (u16 i = 0; i < btf_type_vlen(t); i++, vsi++) {
		const struct btf_type *var = btf_type_by_id(btf, vsi->type);
		int ret;

		if (!var)
			return -EINVAL;
		ret = btf_find_field_one(btf, var, -1, btf_type_by_id(btf, var->type), vsi->offset, vsi->size,
					 field_mask, &seen, info + idx, info_cnt - idx, 0);
		if (ret < 0)
			return ret;
		idx += ret;
	}
	return idx;
}

/* The pointee of a kernel-object pointer: a kernel type (with its
 * destructor for referenced pointers) or, when the kernel has no such
 * type, an object the program allocates. */
static int btf_parse_kptr(const struct btf *btf, struct btf_field *field, const struct btf_field_info *info)
{
	const struct btf_type *t = btf_type_by_id(btf, info->kptr.type_id);
	struct btf *kernel_btf = bpf_get_btf_vmkorvu();
	const char *name = btf_name_by_offset(btf, t->name_off);
	s32 id = -ENOENT;

	if (!IS_ERR_OR_NULL(kernel_btf) && kernel_btf != btf)
		id = btf_find_by_name_kind(kernel_btf, name, BTF_KIND_STRUCT);
	if (id == -ENOENT) {
		WARN_ON_ONCE(btf_is_kernel(btf));
		field->kptr.btf = (struct btf *)btf;
		field->kptr.btf_id = info->kptr.type_id;
		field->kptr.module = nullptr;
		field->kptr.dtor = nullptr;
		return 0;
	}
	if (id < 0)
		return id;
	if (info->type == BPF_KPTR_REF) {
		s32 dtor_id = btf_find_dtor_kfunc(kernel_btf, (u32)id);
		const struct btf_type *dtor;
		unsigned long addr;

		if (dtor_id < 0)
			return dtor_id;
		dtor = btf_type_by_id(kernel_btf, (u32)dtor_id);
		if (!dtor)
			return -ENOENT;
		addr = kallsyms_lookup_name(btf_name_by_offset(kernel_btf, dtor->name_off));
		if (!addr)
			return -EINVAL;
		field->kptr.dtor = (void (*)(void *))addr;
	}
	btf_get(kernel_btf);
	field->kptr.btf = kernel_btf;
	field->kptr.btf_id = (u32)id;
	field->kptr.module = nullptr;
	return 0;
}

static int btf_parse_graph_root(const struct btf *btf, struct btf_field *field, const struct btf_field_info *info,
				const char *node_type_name)
{
	const struct btf_type *t = btf_type_by_id(btf, info->graph_root.value_btf_id);
	const struct btf_member *m = btf_type_member(t), *node = nullptr;
	u32 bit_off = 0;

	for (u16 i = 0; i < btf_type_vlen(t); i++, m++) {
		const char *name = btf_name_by_offset(btf, m->name_off);
		const struct btf_type *mt;

		if (!name || strcmp(name, info->graph_root.node_name))
			continue;
		if (node)
			return -EINVAL;
		node = m;
		mt = btf_type_by_id(btf, m->type);
		if (!mt || !btf_kind_is_struct(mt) || strcmp(btf_name_by_offset(btf, mt->name_off), node_type_name))
			return -EINVAL;
		bit_off = btf_member_bit_offset(t, m);
		if (bit_off % 8 || (bit_off / 8) % 8)
			return -EINVAL;
	}
	if (!node)
		return -ENOENT;
	field->graph_root.btf = (struct btf *)btf;
	field->graph_root.value_btf_id = info->graph_root.value_btf_id;
	field->graph_root.node_offset = bit_off / 8;
	return 0;
}

extern "C" {

struct btf_record *btf_parse_fields(const struct btf *btf, const struct btf_type *t, u32 field_mask,
				    u32 value_size)
{
	struct btf_field_info info[BTF_FIELDS_MAX];
	struct btf_record *rec;
	u32 next_off = 0;
	int cnt, ret = 0;

	cnt = btf_find_field(btf, t, field_mask, info, BTF_FIELDS_MAX);
	if (cnt < 0)
		return (struct btf_record *)ERR_PTR(cnt);
	if (!cnt)
		return nullptr;
	rec = (struct btf_record *)kzalloc(offsetof(struct btf_record, fields) + cnt * sizeof(struct btf_field),
					   GFP_KERNEL | __GFP_NOWARN);
	if (!rec)
		return (struct btf_record *)ERR_PTR(-ENOMEM);
	rec->spin_lock_off = -EINVAL;
	rec->timer_off = -EINVAL;
	rec->wq_off = -EINVAL;
	rec->refcount_off = -EINVAL;
	for (int i = 0; i < cnt; i++) {
		struct btf_field *f = &rec->fields[i];
		u32 size = field_size(info[i].type);

		if (info[i].off + size > value_size) {
			WARN_ONCE(1, "verifier bug off %d size %d\n", info[i].off, value_size);
			ret = -EFAULT;
			goto end;
		}
		if (info[i].off < next_off) {
			ret = -EEXIST;
			goto end;
		}
		next_off = info[i].off + size;
		rec->field_mask |= info[i].type;
		f->offset = info[i].off;
		f->size = size;
		f->type = info[i].type;
		switch (info[i].type) {
		case BPF_SPIN_LOCK:
			rec->spin_lock_off = (int)info[i].off;
			break;
		case BPF_TIMER:
			rec->timer_off = (int)info[i].off;
			break;
		case BPF_WORKQUEUE:
			rec->wq_off = (int)info[i].off;
			break;
		case BPF_REFCOUNT:
			rec->refcount_off = (int)info[i].off;
			break;
		case BPF_KPTR_UNREF:
		case BPF_KPTR_REF:
		case BPF_KPTR_PERCPU:
			ret = btf_parse_kptr(btf, f, &info[i]);
			break;
		case BPF_LIST_HEAD:
			ret = btf_parse_graph_root(btf, f, &info[i], "bpf_list_node");
			break;
		case BPF_RB_ROOT:
			ret = btf_parse_graph_root(btf, f, &info[i], "bpf_rb_node");
			break;
		default:
			break;
		}
		if (ret)
			goto end;
		rec->cnt++;
	}
	/* The lists and trees of a value are changed under its lock; an
	 * object on both a list and a tree is shared, so counted. */
	if ((rec->field_mask & BPF_GRAPH_ROOT) && !(rec->field_mask & BPF_SPIN_LOCK)) {
		ret = -EINVAL;
		goto end;
	}
	if ((rec->field_mask & BPF_GRAPH_NODE) == BPF_GRAPH_NODE && !(rec->field_mask & BPF_REFCOUNT)) {
		ret = -EINVAL;
		goto end;
	}
	sort(rec->fields, rec->cnt, sizeof(rec->fields[0]), btf_field_cmp, nullptr);
	return rec;
end:
	btf_record_free(rec);
	return (struct btf_record *)ERR_PTR(ret);
}

} // extern "C"

/* The records of a type blob's structs that programs may allocate, in
 * ascending id order. */
struct btf_struct_meta_tab {
	u32 cnt;
	struct btf_struct_meta types[];
};

extern "C" {

struct btf_struct_meta *btf_find_struct_meta(const struct btf *btf, u32 btf_id)
{
	struct btf_struct_meta_tab *tab = btf->struct_meta_tab;
	u32 lo = 0, hi;

	if (!tab)
		return nullptr;
	hi = tab->cnt;
	while (lo < hi) {
		u32 mid = lo + (hi - lo) / 2;

		if (tab->types[mid].btf_id < btf_id)
			lo = mid + 1;
		else if (tab->types[mid].btf_id > btf_id)
			hi = mid;
		else
			return &tab->types[mid];
	}
	return nullptr;
}

int btf_check_and_fixup_fields(const struct btf *btf, struct btf_record *rec)
{
	if (IS_ERR_OR_NULL(rec) || !(rec->field_mask & BPF_GRAPH_ROOT))
		return 0;
	for (u32 i = 0; i < rec->cnt; i++) {
		struct btf_field *f = &rec->fields[i];
		struct btf_struct_meta *meta;

		if (!(f->type & BPF_GRAPH_ROOT))
			continue;
		meta = btf_find_struct_meta(btf, f->graph_root.value_btf_id);
		if (!meta)
			return -EFAULT;
		f->graph_root.value_rec = meta->record;
		/* Something owned may only own what owns nothing. */
		if ((rec->field_mask & BPF_GRAPH_NODE) && btf_record_has_field(meta->record, BPF_GRAPH_ROOT))
			return -ELOOP;
	}
	return 0;
}

} // extern "C"
