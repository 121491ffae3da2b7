/* The kfunc sets of the BPF core, registered once the image's BTF can be
 * read. The image carries no list of BTF ids made at build time, so each
 * set is written as names and flags and its ids are looked up by name at
 * registration; a name the BTF lacks is a build fault and fails the set. */
#include <korvu/bpf.h>
#include <korvu/bpf_local_storage.h>
#include <korvu/btf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>

extern "C" {

__bpf_kfunc void bpf_rcu_read_lock(void) { rcu_read_lock(); }
__bpf_kfunc void bpf_rcu_read_unlock(void) { rcu_read_unlock(); }
__bpf_kfunc void bpf_preempt_disable(void) { preempt_disable(); }
__bpf_kfunc void bpf_preempt_enable(void) { preempt_enable(); }
/* The verifier turns calls into a move: this body is never called. */
__bpf_kfunc void *bpf_rdonly_cast(const void *obj__ign, u32 btf_id__k) { return (void *)obj__ign; }

}

struct named_kfunc {
	const char *name;
	u32 flags;
};

/* Every program type sees these. */
static const struct named_kfunc common_kfuncs[] = {
	{"bpf_dynptr_adjust", 0},
	{"bpf_dynptr_clone", 0},
	{"bpf_dynptr_is_null", 0},
	{"bpf_dynptr_is_rdonly", 0},
	{"bpf_dynptr_size", 0},
	{"bpf_dynptr_slice", KF_RET_NULL},
	{"bpf_dynptr_slice_rdwr", KF_RET_NULL},
	{"bpf_modify_return_test_tp", 0},
	{"bpf_preempt_disable", 0},
	{"bpf_preempt_enable", 0},
	{"bpf_rcu_read_lock", 0},
	{"bpf_rcu_read_unlock", 0},
	{"bpf_rdonly_cast", 0},
};

/* Room for the set's header words and one id and flags pair a member. */
static u32 common_kfunc_words[2 + 2 * ARRAY_SIZE(common_kfuncs)];

static struct btf_kfunc_id_set common_kfunc_set = {
	.owner = nullptr,
	.set = (struct btf_id_set8 *)common_kfunc_words,
	.filter = nullptr,
};

static int resolve_kfunc_set(struct btf *btf, const struct named_kfunc *fns, u32 n, struct btf_id_set8 *set)
{
	set->cnt = n;
	set->flags = BTF_SET8_KFUNCS;
	for (u32 i = 0; i < n; i++) {
		s32 id = btf_find_by_name_kind(btf, fns[i].name, BTF_KIND_FUNC);

		if (id < 0) {
			pr_err("bpf: kernel function %s has no BTF\n", fns[i].name);
			return -ENOENT;
		}
		set->pairs[i].id = (u32)id;
		set->pairs[i].flags = fns[i].flags;
	}
	return 0;
}

static int __init kfunc_init(void)
{
	struct btf *btf = bpf_get_btf_vmkorvu();
	s32 id;
	int ret;

	/* An image without BTF offers no kfuncs. */
	if (IS_ERR_OR_NULL(btf))
		return 0;
	id = btf_find_by_name_kind(btf, "task_struct", BTF_KIND_STRUCT);
	if (id > 0)
		bpf_task_struct_btf_id = (u32)id;
	id = btf_find_by_name_kind(btf, "cgroup", BTF_KIND_STRUCT);
	if (id > 0)
		bpf_cgroup_btf_id = (u32)id;
	id = btf_find_by_name_kind(btf, "inode", BTF_KIND_STRUCT);
	if (id > 0)
		bpf_inode_btf_id = (u32)id;
	ret = resolve_kfunc_set(btf, common_kfuncs, ARRAY_SIZE(common_kfuncs), common_kfunc_set.set);
	if (!ret)
		ret = register_btf_kfunc_id_set(BPF_PROG_TYPE_UNSPEC, &common_kfunc_set);
	return ret;
}
late_initcall(kfunc_init);
