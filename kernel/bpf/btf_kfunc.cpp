/* Kernel functions that programs may call ("kfuncs"), published by the
 * code that owns them: a set of BTF function ids with a flags word each,
 * for one group of program types (a hook), with an optional filter that
 * withholds a kfunc from a given program. The sets live on the BTF that
 * describes the functions, merged per hook and sorted by id for the
 * verifier's lookups; the destructor kfuncs of referenced kernel objects
 * held in maps live beside them.
 *
 * Registration happens at start-up (or module load), one owner at a
 * time; lookups read tables that no longer change. */
#include "btf_internal.h"

#include <korvu/bpf.h>
#include <korvu/bsearch.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sort.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

struct btf_kfunc_hook_filter {
	btf_kfunc_filter_t filters[BTF_KFUNC_FILTER_MAX_CNT];
	u32 nr_filters;
};

struct btf_kfunc_set_tab {
	struct btf_id_set8 *sets[BTF_KFUNC_HOOK_MAX];
	struct btf_kfunc_hook_filter hook_filters[BTF_KFUNC_HOOK_MAX];
};

struct btf_id_dtor_kfunc_tab {
	u32 cnt;
	struct btf_id_dtor_kfunc dtors[];
};

static enum btf_kfunc_hook bpf_prog_type_to_kfunc_hook(enum bpf_prog_type prog_type)
{
	switch (prog_type) {
	case BPF_PROG_TYPE_UNSPEC:
		return BTF_KFUNC_HOOK_COMMON;
	case BPF_PROG_TYPE_SOCKET_FILTER:
		return BTF_KFUNC_HOOK_SOCKET_FILTER;
	case BPF_PROG_TYPE_KPROBE:
		return BTF_KFUNC_HOOK_KPROBE;
	case BPF_PROG_TYPE_SCHED_CLS:
		return BTF_KFUNC_HOOK_TC;
	case BPF_PROG_TYPE_SCHED_ACT:
		return BTF_KFUNC_HOOK_SCHED_ACT;
	case BPF_PROG_TYPE_XDP:
		return BTF_KFUNC_HOOK_XDP;
	case BPF_PROG_TYPE_TRACEPOINT:
	case BPF_PROG_TYPE_PERF_EVENT:
	case BPF_PROG_TYPE_TRACING:
	case BPF_PROG_TYPE_HVK:
		return BTF_KFUNC_HOOK_TRACING;
	case BPF_PROG_TYPE_CGROUP_SKB:
	case BPF_PROG_TYPE_CGROUP_SOCK:
	case BPF_PROG_TYPE_CGROUP_DEVICE:
	case BPF_PROG_TYPE_CGROUP_SOCK_ADDR:
	case BPF_PROG_TYPE_CGROUP_SYSCTL:
	case BPF_PROG_TYPE_CGROUP_SOCKOPT:
		return BTF_KFUNC_HOOK_CGROUP;
	case BPF_PROG_TYPE_LWT_IN:
	case BPF_PROG_TYPE_LWT_OUT:
	case BPF_PROG_TYPE_LWT_XMIT:
	case BPF_PROG_TYPE_LWT_SEG6LOCAL:
		return BTF_KFUNC_HOOK_LWT;
	case BPF_PROG_TYPE_SK_SKB:
		return BTF_KFUNC_HOOK_SK_SKB;
	case BPF_PROG_TYPE_STRUCT_OPS:
		return BTF_KFUNC_HOOK_STRUCT_OPS;
	case BPF_PROG_TYPE_SYSCALL:
		return BTF_KFUNC_HOOK_SYSCALL;
	case BPF_PROG_TYPE_NETFILTER:
		return BTF_KFUNC_HOOK_NETFILTER;
	default:
		return BTF_KFUNC_HOOK_MAX;
	}
}

/* All three tables sort and search by the entry's first id. */
static int btf_id_cmp_func(const void *a, const void *b)
{
	return (int)(*(const s32 *)a - *(const s32 *)b);
}

/* The BTF describing the owner's functions, with a reference: only the
 * kernel image's, since module BTF is not loaded. NULL when there is
 * none. */
static struct btf *btf_get_owner_btf(const struct module *owner)
{
	struct btf *btf;

	if (owner)
		return nullptr;
	btf = bpf_get_btf_vmkorvu();
	if (!IS_ERR_OR_NULL(btf))
		btf_get(btf);
	return btf;
}

/* Ids an owner registers name its BTF as built; without a relocated
 * module BTF they are used as they stand. */
static u32 btf_relocate_id(const struct btf *btf, u32 id)
{
	(void)btf;
	return id;
}

/* The iterator argument's struct: a pointer, after modifiers, to a struct
 * named "bpf_iter_...", or -EINVAL. */
extern "C" int btf_check_iter_arg(struct btf *btf, const struct btf_type *func, int arg_idx)
{
	const struct btf_type *t = btf_type_by_id(btf, func->type);
	const struct btf_param *arg;
	u32 id;

	if (!t || !btf_type_is_func_proto(t) || arg_idx >= btf_type_vlen(t))
		return -EINVAL;
	arg = &btf_type_params(t)[arg_idx];
	t = btf_type_skip_modifiers(btf, arg->type, nullptr);
	if (!t || !btf_type_is_ptr(t))
		return -EINVAL;
	t = btf_type_skip_modifiers(btf, t->type, &id);
	if (!t || !btf_type_is_struct(t) || strncmp(btf_name_by_offset(btf, t->name_off), "bpf_iter_", 9))
		return -EINVAL;
	return (int)id;
}

/* An iterator's constructor, next and destructor: one role each, named
 * after their iterator struct, taking it first. */
static int btf_check_iter_kfuncs(struct btf *btf, const char *func_name, const struct btf_type *func, u32 func_flags)
{
	static const struct {
		u32 flag;
		const char *suffix;
	} roles[] = {{KF_ITER_NEW, "new"}, {KF_ITER_NEXT, "next"}, {KF_ITER_DESTROY, "destroy"}};
	u32 flag = func_flags & (KF_ITER_NEW | KF_ITER_NEXT | KF_ITER_DESTROY);
	const struct btf_type *proto, *t;
	const char *suffix = nullptr, *iter_name;
	char exp_name[128];
	int id;

	for (const auto &r : roles)
		if (flag == r.flag)
			suffix = r.suffix;
	if (!suffix)
		return -EINVAL;
	proto = btf_type_by_id(btf, func->type);
	if (!proto || btf_type_vlen(proto) < 1)
		return -EINVAL;
	id = btf_check_iter_arg(btf, func, 0);
	if (id < 0)
		return id;
	t = btf_type_by_id(btf, (u32)id);
	if (!t->size || t->size % 8)
		return -EINVAL;
	iter_name = btf_name_by_offset(btf, t->name_off) + 9;
	snprintf(exp_name, sizeof(exp_name), "bpf_iter_%s_%s", iter_name, suffix);
	if (strcmp(func_name, exp_name))
		return -EINVAL;
	if (flag != KF_ITER_NEW && btf_type_vlen(proto) != 1)
		return -EINVAL;
	t = btf_type_skip_modifiers(btf, proto->type, nullptr);
	if (flag == KF_ITER_NEXT && (!t || !btf_type_is_ptr(t)))
		return -EINVAL;
	if (flag == KF_ITER_DESTROY && !btf_type_is_void(t))
		return -EINVAL;
	return 0;
}

static int btf_check_kfunc_protos(struct btf *btf, u32 func_id, u32 func_flags)
{
	const struct btf_type *func = btf_type_by_id(btf, func_id);
	const char *name;

	if (!func || !btf_type_is_func(func))
		return -EINVAL;
	name = btf_name_by_offset(btf, func->name_off);
	if (!name || !*name)
		return -EINVAL;
	func = btf_type_by_id(btf, func->type);
	if (!func || !btf_type_is_func_proto(func))
		return -EINVAL;
	if (func_flags & (KF_ITER_NEW | KF_ITER_NEXT | KF_ITER_DESTROY))
		return btf_check_iter_kfuncs(btf, name, btf_type_by_id(btf, func_id), func_flags);
	return 0;
}

static void btf_free_kfunc_set_tab(struct btf *btf)
{
	struct btf_kfunc_set_tab *tab = btf->kfunc_set_tab;

	if (!tab)
		return;
	for (struct btf_id_set8 *set : tab->sets)
		kfree(set);
	kfree(tab);
	btf->kfunc_set_tab = nullptr;
}

static void btf_free_dtor_kfunc_tab(struct btf *btf)
{
	kfree(btf->dtor_kfunc_tab);
	btf->dtor_kfunc_tab = nullptr;
}

extern "C" void btf_free_kfunc_tabs(struct btf *btf)
{
	btf_free_kfunc_set_tab(btf);
	btf_free_dtor_kfunc_tab(btf);
}

/* Merges the set into the hook's, and its filter into the hook's
 * filters. Any failure frees the BTF's whole kfunc table. */
static int btf_populate_kfunc_set(struct btf *btf, enum btf_kfunc_hook hook, const struct btf_kfunc_id_set *kset)
{
	struct btf_id_set8 *add_set = kset->set, *set;
	struct btf_kfunc_hook_filter *hook_filter;
	struct btf_kfunc_set_tab *tab;
	bool add_filter = kset->filter != nullptr;
	u32 set_cnt, i;
	int ret;

	if (hook >= BTF_KFUNC_HOOK_MAX) {
		ret = -EINVAL;
		goto end;
	}
	if (!add_set->cnt)
		return 0;
	tab = btf->kfunc_set_tab;
	if (tab && add_filter) {
		hook_filter = &tab->hook_filters[hook];
		for (i = 0; i < hook_filter->nr_filters; i++)
			if (hook_filter->filters[i] == kset->filter)
				add_filter = false;
		if (add_filter && hook_filter->nr_filters == BTF_KFUNC_FILTER_MAX_CNT) {
			ret = -E2BIG;
			goto end;
		}
	}
	if (!tab) {
		tab = (struct btf_kfunc_set_tab *)kzalloc(sizeof(*tab), GFP_KERNEL | __GFP_NOWARN);
		if (!tab)
			return -ENOMEM;
		btf->kfunc_set_tab = tab;
	}
	set = tab->sets[hook];
	/* A module registers each hook once; the kernel's sets accumulate. */
	if (WARN_ON_ONCE(set && btf->base_btf)) {
		ret = -EINVAL;
		goto end;
	}
	set_cnt = set ? set->cnt : 0;
	if (set_cnt > U32_MAX - add_set->cnt) {
		ret = -EOVERFLOW;
		goto end;
	}
	if (set_cnt + add_set->cnt > BTF_KFUNC_SET_MAX_CNT) {
		ret = -E2BIG;
		goto end;
	}
	set = (struct btf_id_set8 *)krealloc(set, sizeof(*set) + (set_cnt + add_set->cnt) * sizeof(set->pairs[0]),
					      GFP_KERNEL | __GFP_NOWARN);
	if (!set) {
		ret = -ENOMEM;
		goto end;
	}
	if (!tab->sets[hook]) {
		set->cnt = 0;
		set->flags = add_set->flags;
	}
	tab->sets[hook] = set;
	memcpy(set->pairs + set->cnt, add_set->pairs, add_set->cnt * sizeof(set->pairs[0]));
	for (i = set->cnt; i < set->cnt + add_set->cnt; i++)
		set->pairs[i].id = btf_relocate_id(btf, set->pairs[i].id);
	set->cnt += add_set->cnt;
	/* Two sorted sets one after the other are not sorted. */
	sort(set->pairs, set->cnt, sizeof(set->pairs[0]), btf_id_cmp_func, nullptr);
	if (add_filter) {
		hook_filter = &tab->hook_filters[hook];
		hook_filter->filters[hook_filter->nr_filters++] = kset->filter;
	}
	return 0;
end:
	btf_free_kfunc_set_tab(btf);
	return ret;
}

static int __register_btf_kfunc_id_set(enum btf_kfunc_hook hook, const struct btf_kfunc_id_set *kset)
{
	struct btf *btf = btf_get_owner_btf(kset->owner);
	int ret = 0;

	if (!btf)
		return kset->owner ? 0 : -ENOENT;
	for (u32 i = 0; i < kset->set->cnt; i++) {
		ret = btf_check_kfunc_protos(btf, btf_relocate_id(btf, kset->set->pairs[i].id), kset->set->pairs[i].flags);
		if (ret)
			goto out;
	}
	ret = btf_populate_kfunc_set(btf, hook, kset);
out:
	btf_put(btf);
	return ret;
}

static u32 *__btf_kfunc_id_set_contains(const struct btf *btf, enum btf_kfunc_hook hook, u32 kfunc_btf_id,
					const struct bpf_prog *prog)
{
	const struct btf_kfunc_set_tab *tab = btf->kfunc_set_tab;
	const struct btf_kfunc_hook_filter *hook_filter;
	const struct btf_id_set8 *set;
	u32 *id;

	if (hook >= BTF_KFUNC_HOOK_MAX || !tab)
		return nullptr;
	hook_filter = &tab->hook_filters[hook];
	for (u32 i = 0; i < hook_filter->nr_filters; i++)
		if (hook_filter->filters[i](prog, kfunc_btf_id))
			return nullptr;
	set = tab->sets[hook];
	if (!set)
		return nullptr;
	id = (u32 *)bsearch(&kfunc_btf_id, set->pairs, set->cnt, sizeof(set->pairs[0]), btf_id_cmp_func);
	return id ? id + 1 : nullptr;
}

extern "C" {

int register_btf_kfunc_id_set(enum bpf_prog_type prog_type, const struct btf_kfunc_id_set *kset)
{
	/* Every member of a kfunc set must be marked as one. */
	if (!(kset->set->flags & BTF_SET8_KFUNCS)) {
		WARN_ON(!kset->owner);
		return -EINVAL;
	}
	return __register_btf_kfunc_id_set(bpf_prog_type_to_kfunc_hook(prog_type), kset);
}

int register_btf_fmodret_id_set(const struct btf_kfunc_id_set *kset)
{
	return __register_btf_kfunc_id_set(BTF_KFUNC_HOOK_FMODRET, kset);
}

u32 *btf_kfunc_id_set_contains(const struct btf *btf, u32 kfunc_btf_id, const struct bpf_prog *prog)
{
	enum bpf_prog_type prog_type = prog->type;
	u32 *flags;

	if (prog_type == BPF_PROG_TYPE_EXT && prog->aux->saved_dst_prog_type)
		prog_type = prog->aux->saved_dst_prog_type;
	flags = __btf_kfunc_id_set_contains(btf, BTF_KFUNC_HOOK_COMMON, kfunc_btf_id, prog);
	if (flags)
		return flags;
	return __btf_kfunc_id_set_contains(btf, bpf_prog_type_to_kfunc_hook(prog_type), kfunc_btf_id, prog);
}

u32 *btf_kfunc_is_modify_return(const struct btf *btf, u32 kfunc_btf_id, const struct bpf_prog *prog)
{
	return __btf_kfunc_id_set_contains(btf, BTF_KFUNC_HOOK_FMODRET, kfunc_btf_id, prog);
}

int register_btf_id_dtor_kfuncs(const struct btf_id_dtor_kfunc *dtors, u32 add_cnt, struct module *owner)
{
	struct btf_id_dtor_kfunc_tab *tab;
	struct btf *btf = btf_get_owner_btf(owner);
	u32 tab_cnt;
	int ret = 0;

	if (!btf)
		return owner ? 0 : -ENOENT;
	if (add_cnt >= BTF_DTOR_KFUNC_MAX_CNT) {
		pr_err("cannot register more than %d kfunc destructors\n", BTF_DTOR_KFUNC_MAX_CNT);
		ret = -E2BIG;
		goto end;
	}
	/* A destructor takes the object and returns nothing. */
	for (u32 i = 0; i < add_cnt; i++) {
		const struct btf_type *t = btf_type_by_id(btf, btf_relocate_id(btf, dtors[i].kfunc_btf_id));
		const struct btf_type *proto = t && btf_type_is_func(t) ? btf_type_by_id(btf, t->type) : nullptr;

		if (!proto || !btf_type_is_func_proto(proto) || !btf_type_is_void(btf_type_by_id(btf, proto->type)) ||
		    btf_type_vlen(proto) != 1 ||
		    !btf_type_is_ptr(btf_type_skip_modifiers(btf, btf_type_params(proto)[0].type, nullptr))) {
			ret = -EINVAL;
			goto end;
		}
	}
	tab = btf->dtor_kfunc_tab;
	if (WARN_ON_ONCE(tab && btf->base_btf)) {
		ret = -EINVAL;
		goto end;
	}
	tab_cnt = tab ? tab->cnt : 0;
	if (tab_cnt > U32_MAX - add_cnt) {
		ret = -EOVERFLOW;
		goto end;
	}
	if (tab_cnt + add_cnt >= BTF_DTOR_KFUNC_MAX_CNT) {
		pr_err("cannot register more than %d kfunc destructors\n", BTF_DTOR_KFUNC_MAX_CNT);
		ret = -E2BIG;
		goto end;
	}
	tab = (struct btf_id_dtor_kfunc_tab *)krealloc(btf->dtor_kfunc_tab,
							sizeof(*tab) + (tab_cnt + add_cnt) * sizeof(tab->dtors[0]),
							GFP_KERNEL | __GFP_NOWARN);
	if (!tab) {
		ret = -ENOMEM;
		goto end;
	}
	if (!btf->dtor_kfunc_tab)
		tab->cnt = 0;
	btf->dtor_kfunc_tab = tab;
	memcpy(tab->dtors + tab->cnt, dtors, add_cnt * sizeof(tab->dtors[0]));
	for (u32 i = tab->cnt; i < tab->cnt + add_cnt; i++) {
		tab->dtors[i].btf_id = btf_relocate_id(btf, tab->dtors[i].btf_id);
		tab->dtors[i].kfunc_btf_id = btf_relocate_id(btf, tab->dtors[i].kfunc_btf_id);
	}
	tab->cnt += add_cnt;
	sort(tab->dtors, tab->cnt, sizeof(tab->dtors[0]), btf_id_cmp_func, nullptr);
end:
	if (ret)
		btf_free_dtor_kfunc_tab(btf);
	btf_put(btf);
	return ret;
}

s32 btf_find_dtor_kfunc(struct btf *btf, u32 btf_id)
{
	const struct btf_id_dtor_kfunc_tab *tab = btf->dtor_kfunc_tab;
	const struct btf_id_dtor_kfunc *dtor;

	if (!tab)
		return -ENOENT;
	dtor = (const struct btf_id_dtor_kfunc *)bsearch(&btf_id, tab->dtors, tab->cnt, sizeof(tab->dtors[0]),
							 btf_id_cmp_func);
	return dtor ? (s32)dtor->kfunc_btf_id : -ENOENT;
}

} // extern "C"
