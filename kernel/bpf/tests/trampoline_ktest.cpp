// In-kernel tests of trampolines: one generated for a function of the
// image with a model of three 8-byte arguments, its patch site made a
// call of the trampoline. JIT-compiled programs see the arguments at
// entry and the return value at exit, a return-modifying program replaces
// the function when the third argument asks for it, and taking the call
// out gives the site back byte for byte. Through the trampoline manager,
// with the model taken from the function's prototype in a type blob, the
// same programs are linked and unlinked one at a time. Two group programs
// of one security hook share the shim that runs the task's group's
// programs, and the hook's entry is given back when neither is left.
#include <korvu/bpf-cgroup.h>
#include <korvu/bpf.h>
#include <korvu/bpf_insn.h>
#include <korvu/bpf_jit.h>
#include <korvu/bpf_trampoline.h>
#include <korvu/cgroup.h>
#include <korvu/compiler.h>
#include <korvu/ktest.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/workqueue.h>

#include "../../cgroup/cgroup-internal.h"
#include "../btf_internal.h"

/* Stands for a security hook: found by name, as hooks are. */
static int bpf_trampoline_ktest_hook_runs;

static noinline __attribute__((noipa)) int bpf_trampoline_ktest_hook(long a, long b, long c)
{
	WRITE_ONCE(bpf_trampoline_ktest_hook_runs, bpf_trampoline_ktest_hook_runs + 1);
	return (int)(a + b + c);
}

namespace bpf_trampoline_ktest {

static int target_runs;

/* Traced through its entry patch site (the 5-byte nop start-up leaves
 * there). */
static noinline long bpf_trampoline_ktest_target(long a, long b, long c)
{
	target_runs++;
	return a * 100 + b * 10 + c;
}

static u64 entry_seen[4], exit_seen[4];
static int entry_runs, exit_runs;

/* Stores ctx[0..n-1] at dst and counts a run at counter: r2 = dst, r3 =
 * counter. */
static void store_ctx(struct bpf_insn *insns, int *len, u64 *dst, int n, int *counter)
{
	int i = *len;

	insns[i++] = bpf_ld_imm64_lo(BPF_REG_2, 0, (u64)(unsigned long)dst);
	insns[i++] = bpf_ld_imm64_hi((u64)(unsigned long)dst);
	for (int k = 0; k < n; k++) {
		insns[i++] = bpf_ldx_mem(BPF_DW, BPF_REG_4, BPF_REG_1, (s16)(8 * k));
		insns[i++] = bpf_stx_mem(BPF_DW, BPF_REG_2, BPF_REG_4, (s16)(8 * k));
	}
	insns[i++] = bpf_ld_imm64_lo(BPF_REG_3, 0, (u64)(unsigned long)counter);
	insns[i++] = bpf_ld_imm64_hi((u64)(unsigned long)counter);
	insns[i++] = bpf_ldx_mem(BPF_W, BPF_REG_4, BPF_REG_3, 0);
	insns[i++] = bpf_alu64_imm(BPF_ADD, BPF_REG_4, 1);
	insns[i++] = bpf_stx_mem(BPF_W, BPF_REG_3, BPF_REG_4, 0);
	insns[i++] = bpf_mov64_imm(BPF_REG_0, 0);
	insns[i++] = bpf_exit_insn();
	*len = i;
}

static struct bpf_prog *jit(const struct bpf_insn *insns, int len)
{
	int enable = bpf_jit_enable, err = 0;
	struct bpf_prog *fp;

	bpf_jit_enable = 1;
	fp = bpf_prog_alloc(bpf_prog_size((u32)len), 0);
	bpf_jit_enable = enable;
	if (!fp)
		return nullptr;
	memcpy(fp->insnsi, insns, (size_t)len * sizeof(*insns));
	fp->len = (u32)len;
	fp->type = BPF_PROG_TYPE_TRACING;
	fp = bpf_prog_select_runtime(fp, &err);
	if (fp && !fp->jited) {
		bpf_prog_free(fp);
		return nullptr;
	}
	return fp;
}

/* The return value replaced by 4321 when the third argument is 99. */
static struct bpf_prog *modret_prog(void)
{
	const struct bpf_insn insns[] = {
		bpf_mov64_imm(BPF_REG_0, 0),
		bpf_ldx_mem(BPF_DW, BPF_REG_2, BPF_REG_1, 16),
		bpf_jmp_imm(BPF_JNE, BPF_REG_2, 99, 1),
		bpf_mov64_imm(BPF_REG_0, 4321),
		bpf_exit_insn(),
	};

	return jit(insns, ARRAY_SIZE(insns));
}

static void no_release(struct percpu_ref *) {}

KTEST(bpf_jit, a_trampoline_at_a_kernel_function_runs_programs_around_it)
{
	long (*volatile target)(long, long, long) = bpf_trampoline_ktest_target;
	struct bpf_insn insns[32];
	int len = 0;
	struct bpf_prog *entry, *exit, *modret;
	struct bpf_tramp_link entry_link = {}, exit_link = {}, modret_link = {};
	struct bpf_tramp_links links[BPF_TRAMP_MAX] = {};
	struct bpf_tramp_image im = {};
	struct btf_func_model m = {};
	const u32 flags = TRAMPOLINE_CALL_TARGET | TRAMPOLINE_SKIP_CALLER;
	u8 before[16], *site = (u8 *)(void *)bpf_trampoline_ktest_target;
	int size, ret;
	u8 *image;

	if (memcmp(site, "\x0f\x1f\x44\x00\x00", 5))
		KTEST_SKIP(t, "the function has no patch site in this image");

	store_ctx(insns, &len, entry_seen, 3, &entry_runs);
	entry = jit(insns, len);
	len = 0;
	store_ctx(insns, &len, exit_seen, 4, &exit_runs);
	exit = jit(insns, len);
	modret = modret_prog();
	KTEST_ASSERT(t, entry && exit && modret);
	entry_link.link.prog = entry;
	exit_link.link.prog = exit;
	modret_link.link.prog = modret;
	links[BPF_TRAMP_FENTRY].links[links[BPF_TRAMP_FENTRY].nr_links++] = &entry_link;
	links[BPF_TRAMP_FEXIT].links[links[BPF_TRAMP_FEXIT].nr_links++] = &exit_link;
	links[BPF_TRAMP_MODIFY_RETURN].links[links[BPF_TRAMP_MODIFY_RETURN].nr_links++] = &modret_link;

	/* The model is given by hand: three 8-byte arguments, 8-byte
	 * result. */
	m.nr_args = 3;
	m.ret_size = 8;
	m.arg_size[0] = m.arg_size[1] = m.arg_size[2] = 8;

	size = arch_bpf_trampoline_size(&m, flags, links, site);
	KTEST_ASSERT(t, size > 64 && size <= (int)PAGE_SIZE);
	image = (u8 *)arch_alloc_bpf_trampoline((unsigned int)size);
	KTEST_ASSERT(t, image != nullptr);
	KTEST_ASSERT(t, percpu_ref_init(&im.pcref, no_release, 0, GFP_KERNEL) == 0);
	ret = arch_prepare_bpf_trampoline(&im, image, image + size, &m, flags, links, site);
	KTEST_EXPECT_EQ(t, ret, size);
	KTEST_EXPECT_EQ(t, arch_protect_bpf_trampoline(image, (unsigned int)size), 0);
	KTEST_EXPECT(t, (u8 *)im.ip_after_call > image && (u8 *)im.ip_epilogue < image + size);

	memcpy(before, site, sizeof(before));
	KTEST_ASSERT(t, bpf_arch_text_poke(site, BPF_MOD_CALL, nullptr, image) == 0);
	KTEST_EXPECT_EQ(t, site[0], 0xe8);

	target_runs = entry_runs = exit_runs = 0;
	KTEST_EXPECT_EQ(t, target(1, 2, 3), 123l);
	KTEST_EXPECT_EQ(t, target_runs, 1);
	KTEST_EXPECT_EQ(t, entry_runs, 1);
	KTEST_EXPECT_EQ(t, entry_seen[0], 1ull);
	KTEST_EXPECT_EQ(t, entry_seen[1], 2ull);
	KTEST_EXPECT_EQ(t, entry_seen[2], 3ull);
	KTEST_EXPECT_EQ(t, exit_runs, 1);
	KTEST_EXPECT_EQ(t, exit_seen[2], 3ull);
	KTEST_EXPECT_EQ(t, exit_seen[3], 123ull);

	/* The return-modifying program answers instead of the function. */
	KTEST_EXPECT_EQ(t, target(4, 5, 99), 4321l);
	KTEST_EXPECT_EQ(t, target_runs, 1);
	KTEST_EXPECT_EQ(t, entry_runs, 2);
	KTEST_EXPECT_EQ(t, entry_seen[0], 4ull);
	KTEST_EXPECT_EQ(t, exit_runs, 2);
	KTEST_EXPECT_EQ(t, exit_seen[3], 4321ull);

	KTEST_EXPECT_EQ(t, bpf_arch_text_poke(site, BPF_MOD_CALL, image, nullptr), 0);
	KTEST_EXPECT(t, !memcmp(before, site, sizeof(before)));
	KTEST_EXPECT_EQ(t, target(1, 2, 99), 219l);
	KTEST_EXPECT_EQ(t, entry_runs, 2);
	KTEST_EXPECT_EQ(t, exit_runs, 2);

	arch_free_bpf_trampoline(image, (unsigned int)size);
	percpu_ref_exit(&im.pcref);
	bpf_prog_free(entry);
	bpf_prog_free(exit);
	bpf_prog_free(modret);
}

/* A blob describing long name(long a, long b, long c), or int name(...)
 * when ret_int is set: 1 long, 2 its prototype, 3 the function, 4 int. */
static struct btf *function_btf(const char *name, bool ret_int = false)
{
	static const char common[] = "\0long\0a\0b\0c\0int";
	const u32 types[] = {
		1,  BTF_KIND_INT << 24,	      8, 1u << 24 | 64,
		0,  BTF_KIND_FUNC_PROTO << 24 | 3, ret_int ? 4u : 1u, 6, 1, 8, 1, 10, 1,
		sizeof(common), BTF_KIND_FUNC << 24 | 1,  2,
		12, BTF_KIND_INT << 24, 4, 1u << 24 | 32,
	};
	static u8 blob[sizeof(struct btf_header) + sizeof(types) + sizeof(common) + 64];
	size_t name_len = strlen(name) + 1;
	struct btf_header hdr = {};
	union bpf_attr attr = {};
	struct btf *btf;
	u8 *p = blob;

	if (name_len > 64)
		return nullptr;
	hdr.magic = BTF_MAGIC;
	hdr.version = BTF_VERSION;
	hdr.hdr_len = sizeof(hdr);
	hdr.type_len = sizeof(types);
	hdr.str_off = sizeof(types);
	hdr.str_len = (u32)(sizeof(common) + name_len);
	memcpy(p, &hdr, sizeof(hdr));
	p += sizeof(hdr);
	memcpy(p, types, sizeof(types));
	p += sizeof(types);
	memcpy(p, common, sizeof(common));
	p += sizeof(common);
	memcpy(p, name, name_len);
	attr.btf = (u64)(unsigned long)blob;
	attr.btf_size = (u32)(p + name_len - blob);
	btf = btf_parse(&attr, KERNEL_BPFPTR(&attr), sizeof(attr));
	return IS_ERR(btf) ? nullptr : btf;
}

static struct bpf_prog *attached(struct bpf_prog *prog, enum bpf_attach_type type)
{
	if (prog)
		prog->expected_attach_type = type;
	return prog;
}

KTEST(bpf_jit, the_manager_links_programs_on_the_model_of_the_functions_prototype)
{
	long (*volatile target)(long, long, long) = bpf_trampoline_ktest_target;
	struct bpf_insn insns[32];
	int len = 0;
	struct bpf_prog *entry, *exit, *modret;
	struct bpf_tramp_link entry_link = {}, exit_link = {}, modret_link = {}, again_link = {};
	struct bpf_attach_target_info tgt = {};
	const u64 key = (7ull << 32) | 0x80000000 | 3;
	u8 before[16], *site = (u8 *)(void *)bpf_trampoline_ktest_target;
	struct bpf_trampoline *tr, *tr2;
	struct btf *btf;

	if (memcmp(site, "\x0f\x1f\x44\x00\x00", 5))
		KTEST_SKIP(t, "the function has no patch site in this image");
	btf = function_btf("bpf_trampoline_ktest_target");
	KTEST_ASSERT(t, btf);
	KTEST_ASSERT_EQ(t, btf_distill_func_proto(nullptr, btf, btf_type_by_id(btf, 2), "target", &tgt.fmodel), 0);
	KTEST_EXPECT_EQ(t, tgt.fmodel.nr_args, 3);
	KTEST_EXPECT_EQ(t, tgt.fmodel.ret_size, 8);
	KTEST_EXPECT_EQ(t, tgt.fmodel.arg_flags[2], BTF_FMODEL_SIGNED_ARG);
	tgt.tgt_addr = (long)site;

	store_ctx(insns, &len, entry_seen, 3, &entry_runs);
	entry = attached(jit(insns, len), BPF_TRACE_FENTRY);
	len = 0;
	store_ctx(insns, &len, exit_seen, 4, &exit_runs);
	exit = attached(jit(insns, len), BPF_TRACE_FEXIT);
	modret = attached(modret_prog(), BPF_MODIFY_RETURN);
	KTEST_ASSERT(t, entry && exit && modret);
	KTEST_EXPECT(t, bpf_prog_has_trampoline(entry) && bpf_prog_has_trampoline(modret));
	entry_link.link.prog = again_link.link.prog = entry;
	exit_link.link.prog = exit;
	modret_link.link.prog = modret;

	/* One trampoline per key. */
	tr = bpf_trampoline_get(key, &tgt);
	KTEST_ASSERT(t, tr);
	tr2 = bpf_trampoline_get(key, &tgt);
	KTEST_EXPECT(t, tr2 == tr);
	bpf_trampoline_put(tr2);
	memcpy(before, site, sizeof(before));

	target_runs = entry_runs = exit_runs = 0;
	KTEST_ASSERT_EQ(t, bpf_trampoline_link_prog(&entry_link, tr, nullptr), 0);
	KTEST_EXPECT_EQ(t, bpf_trampoline_link_prog(&entry_link, tr, nullptr), -EBUSY);
	KTEST_EXPECT_EQ(t, bpf_trampoline_link_prog(&again_link, tr, nullptr), -EBUSY);
	KTEST_EXPECT_EQ(t, target(1, 2, 3), 123l);
	KTEST_EXPECT_EQ(t, target_runs, 1);
	KTEST_EXPECT_EQ(t, entry_runs, 1);
	KTEST_EXPECT_EQ(t, entry_seen[2], 3ull);

	KTEST_ASSERT_EQ(t, bpf_trampoline_link_prog(&exit_link, tr, nullptr), 0);
	KTEST_ASSERT_EQ(t, bpf_trampoline_link_prog(&modret_link, tr, nullptr), 0);
	KTEST_EXPECT_EQ(t, target(4, 5, 99), 4321l);
	KTEST_EXPECT_EQ(t, target_runs, 1);
	KTEST_EXPECT_EQ(t, entry_runs, 2);
	KTEST_EXPECT_EQ(t, exit_seen[3], 4321ull);

	/* Without the return-modifying program the function runs again. */
	KTEST_EXPECT_EQ(t, bpf_trampoline_unlink_prog(&modret_link, tr, nullptr), 0);
	KTEST_EXPECT_EQ(t, target(4, 5, 99), 549l);
	KTEST_EXPECT_EQ(t, target_runs, 2);
	KTEST_EXPECT_EQ(t, exit_seen[3], 549ull);
	KTEST_EXPECT_EQ(t, exit_runs, 2);

	/* The last unlink takes the trampoline out of the entry. */
	KTEST_EXPECT_EQ(t, bpf_trampoline_unlink_prog(&exit_link, tr, nullptr), 0);
	KTEST_EXPECT_EQ(t, bpf_trampoline_unlink_prog(&entry_link, tr, nullptr), 0);
	KTEST_EXPECT(t, !memcmp(before, site, sizeof(before)));
	KTEST_EXPECT_EQ(t, target(1, 2, 99), 219l);
	KTEST_EXPECT_EQ(t, entry_runs, 3);
	KTEST_EXPECT_EQ(t, exit_runs, 2);
	bpf_trampoline_put(tr);

	/* Retired images are no longer reachable from any entry: their
	 * programs can go while the images wait out their grace periods. */
	bpf_prog_free(entry);
	bpf_prog_free(exit);
	bpf_prog_free(modret);
	btf_free(btf);
}

/* A group security program of the hook: counts its runs in *counter and
 * refuses (0) when the third argument is deny. */
static struct bpf_prog *group_prog(struct btf *btf, int *counter, long deny)
{
	const struct bpf_insn insns[] = {
		bpf_ld_imm64_lo(BPF_REG_3, 0, (u64)(unsigned long)counter),
		bpf_ld_imm64_hi((u64)(unsigned long)counter),
		bpf_ldx_mem(BPF_W, BPF_REG_4, BPF_REG_3, 0),
		bpf_alu64_imm(BPF_ADD, BPF_REG_4, 1),
		bpf_stx_mem(BPF_W, BPF_REG_3, BPF_REG_4, 0),
		bpf_mov64_imm(BPF_REG_0, 1),
		bpf_ldx_mem(BPF_DW, BPF_REG_2, BPF_REG_1, 16),
		bpf_jmp_imm(BPF_JNE, BPF_REG_2, (s32)deny, 1),
		bpf_mov64_imm(BPF_REG_0, 0),
		bpf_exit_insn(),
	};
	struct bpf_prog *prog = jit(insns, ARRAY_SIZE(insns));

	if (!prog)
		return nullptr;
	prog->type = BPF_PROG_TYPE_HVK;
	prog->expected_attach_type = BPF_HVK_CGROUP;
	prog->aux->attach_btf = btf;
	prog->aux->attach_btf_id = 3;
	prog->aux->attach_func_proto = btf_type_by_id(btf, 2);
	prog->aux->attach_func_name = "bpf_trampoline_ktest_hook";
	return prog;
}

/* The group runner sees the programs of its slot as the group publishes
 * them; the fixture publishes them in the current task's group directly. */
static struct bpf_prog_array *publish(struct cgroup *cgrp, int atype, struct bpf_prog_array *array)
{
	struct bpf_prog_array *old;

	mutex_lock(&cgroup_mutex);
	old = rcu_dereference_protected(cgrp->bpf.effective[atype], lockdep_is_held(&cgroup_mutex));
	rcu_assign_pointer(cgrp->bpf.effective[atype], array);
	mutex_unlock(&cgroup_mutex);
	synchronize_rcu();
	return old;
}

KTEST(bpf_jit, group_security_programs_of_one_hook_share_one_shim)
{
	int (*volatile hook)(long, long, long) = bpf_trampoline_ktest_hook;
	u8 before[16], *site = (u8 *)(void *)bpf_trampoline_ktest_hook;
	struct bpf_attach_target_info tgt = {};
	struct bpf_prog *deny, *count, *shim;
	struct bpf_prog_array *array, *old;
	struct bpf_tramp_link *link;
	struct bpf_trampoline *tr;
	struct cgroup *cgrp;
	int deny_runs = 0, count_runs = 0, atype;
	struct btf *btf;
	u64 key;

	if (memcmp(site, "\x0f\x1f\x44\x00\x00", 5))
		KTEST_SKIP(t, "the function has no patch site in this image");
	btf = function_btf("bpf_trampoline_ktest_hook", true);
	KTEST_ASSERT(t, btf);
	deny = group_prog(btf, &deny_runs, 99);
	count = group_prog(btf, &count_runs, -1);
	KTEST_ASSERT(t, deny && count);
	key = ((u64)btf_obj_id(btf) << 32) | 0x80000000 | 3;
	memcpy(before, site, sizeof(before));

	mutex_lock(&cgroup_mutex);
	atype = bpf_cgroup_atype_find(BPF_HVK_CGROUP, 3);
	KTEST_EXPECT_GE(t, atype, (int)CGROUP_HVK_START);
	KTEST_EXPECT_EQ(t, bpf_trampoline_link_cgroup_shim(deny, atype), 0);
	KTEST_EXPECT_EQ(t, bpf_trampoline_link_cgroup_shim(count, atype), 0);
	mutex_unlock(&cgroup_mutex);

	/* One shim, linked by the hook's kind (it returns a value), whose
	 * body is the current task's group runner. */
	tgt.tgt_addr = (long)site;
	tr = bpf_trampoline_get(key, &tgt);
	KTEST_ASSERT(t, tr);
	KTEST_EXPECT_EQ(t, tr->progs_cnt[BPF_TRAMP_MODIFY_RETURN], 1);
	KTEST_EXPECT_EQ(t, tr->progs_cnt[BPF_TRAMP_FENTRY] + tr->progs_cnt[BPF_TRAMP_FEXIT], 0);
	link = hlist_entry(tr->progs_hlist[BPF_TRAMP_MODIFY_RETURN].first, struct bpf_tramp_link, tramp_hlist);
	shim = link->link.prog;
	KTEST_EXPECT(t, shim->bpf_func == __cgroup_bpf_run_hvk_current);
	KTEST_EXPECT_EQ(t, shim->aux->cgroup_atype, atype);
	KTEST_EXPECT_EQ(t, atomic64_read(&link->link.refcnt), 2);

	/* Both programs run for each call; one refusal is the hook's
	 * answer, and the hook's body is not run. */
	rcu_read_lock();
	cgrp = task_css_set(current)->dfl_cgrp;
	rcu_read_unlock();
	array = bpf_prog_array_alloc(2, GFP_KERNEL);
	KTEST_ASSERT(t, array);
	array->items[0].prog = deny;
	array->items[1].prog = count;
	old = publish(cgrp, atype, array);
	bpf_trampoline_ktest_hook_runs = 0;
	KTEST_EXPECT_EQ(t, hook(1, 2, 3), 6);
	KTEST_EXPECT_EQ(t, bpf_trampoline_ktest_hook_runs, 1);
	KTEST_EXPECT_EQ(t, hook(1, 2, 99), -EPERM);
	KTEST_EXPECT_EQ(t, bpf_trampoline_ktest_hook_runs, 1);
	KTEST_EXPECT_EQ(t, deny_runs, 2);
	KTEST_EXPECT_EQ(t, count_runs, 2);
	KTEST_EXPECT(t, publish(cgrp, atype, old) == array);
	bpf_prog_array_free(array);

	/* Detaching one keeps the shim for the other. */
	mutex_lock(&cgroup_mutex);
	bpf_trampoline_unlink_cgroup_shim(deny);
	mutex_unlock(&cgroup_mutex);
	KTEST_EXPECT_EQ(t, tr->progs_cnt[BPF_TRAMP_MODIFY_RETURN], 1);
	KTEST_EXPECT_EQ(t, atomic64_read(&link->link.refcnt), 1);
	KTEST_EXPECT_EQ(t, hook(1, 2, 99), 102);
	KTEST_EXPECT_EQ(t, bpf_trampoline_ktest_hook_runs, 2);

	/* Detaching both takes the shim out and gives the entry back. */
	mutex_lock(&cgroup_mutex);
	bpf_trampoline_unlink_cgroup_shim(count);
	mutex_unlock(&cgroup_mutex);
	flush_workqueue(system_percpu_wq);
	KTEST_EXPECT_EQ(t, tr->progs_cnt[BPF_TRAMP_MODIFY_RETURN], 0);
	KTEST_EXPECT(t, tr->cur_image == nullptr);
	KTEST_EXPECT(t, !memcmp(before, site, sizeof(before)));
	KTEST_EXPECT_EQ(t, hook(1, 2, 99), 102);
	KTEST_EXPECT_EQ(t, bpf_trampoline_ktest_hook_runs, 3);
	bpf_trampoline_put(tr);

	/* The shim's program, freed, gives its slot back: the first free
	 * slot is offered to another hook again. */
	rcu_barrier();
	flush_workqueue(system_percpu_wq);
	rcu_barrier();
	flush_workqueue(system_percpu_wq);
	mutex_lock(&cgroup_mutex);
	KTEST_EXPECT_EQ(t, bpf_cgroup_atype_find(BPF_HVK_CGROUP, 4), atype);
	mutex_unlock(&cgroup_mutex);

	bpf_prog_free(deny);
	bpf_prog_free(count);
	btf_free(btf);
}

/* A trampoline takes 38 programs of all kinds together; the 39th is
 * refused and the live code stays as it was. */
KTEST(bpf_jit, the_thirty_ninth_program_is_refused)
{
	long (*volatile target)(long, long, long) = bpf_trampoline_ktest_target;
	u8 *site = (u8 *)(void *)bpf_trampoline_ktest_target;
	static struct bpf_tramp_link links[BPF_MAX_TRAMP_LINKS + 1];
	struct bpf_prog *progs[BPF_MAX_TRAMP_LINKS + 1] = {};
	struct bpf_attach_target_info tgt = {};
	const u64 key = (8ull << 32) | 0x80000000 | 3;
	struct bpf_insn insns[32];
	struct bpf_tramp_image *live;
	struct bpf_trampoline *tr;
	struct btf *btf;
	int len, n = BPF_MAX_TRAMP_LINKS + 1, linked = 0;

	if (memcmp(site, "\x0f\x1f\x44\x00\x00", 5))
		KTEST_SKIP(t, "the function has no patch site in this image");
	btf = function_btf("bpf_trampoline_ktest_target");
	KTEST_ASSERT(t, btf);
	KTEST_ASSERT_EQ(t, btf_distill_func_proto(nullptr, btf, btf_type_by_id(btf, 2), "target", &tgt.fmodel), 0);
	tgt.tgt_addr = (long)site;
	for (int i = 0; i < n; i++) {
		len = 0;
		store_ctx(insns, &len, entry_seen, 1, &entry_runs);
		progs[i] = attached(jit(insns, len), i % 2 ? BPF_TRACE_FEXIT : BPF_TRACE_FENTRY);
		KTEST_ASSERT(t, progs[i]);
		memset(&links[i], 0, sizeof(links[i]));
		links[i].link.prog = progs[i];
	}
	tr = bpf_trampoline_get(key, &tgt);
	KTEST_ASSERT(t, tr);
	for (int i = 0; i < BPF_MAX_TRAMP_LINKS; i++)
		if (bpf_trampoline_link_prog(&links[i], tr, nullptr) == 0)
			linked++;
	KTEST_EXPECT_EQ(t, linked, BPF_MAX_TRAMP_LINKS);
	live = tr->cur_image;
	KTEST_EXPECT_EQ(t, bpf_trampoline_link_prog(&links[n - 1], tr, nullptr), -E2BIG);
	KTEST_EXPECT(t, tr->cur_image == live);
	KTEST_EXPECT(t, hlist_unhashed(&links[n - 1].tramp_hlist));
	entry_runs = 0;
	target_runs = 0;
	KTEST_EXPECT_EQ(t, target(1, 2, 3), 123l);
	KTEST_EXPECT_EQ(t, entry_runs, BPF_MAX_TRAMP_LINKS);
	for (int i = 0; i < BPF_MAX_TRAMP_LINKS; i++)
		KTEST_EXPECT_EQ(t, bpf_trampoline_unlink_prog(&links[i], tr, nullptr), 0);
	KTEST_EXPECT(t, tr->cur_image == nullptr);
	bpf_trampoline_put(tr);
	for (int i = 0; i < n; i++)
		bpf_prog_free(progs[i]);
	btf_free(btf);
}

} // namespace bpf_trampoline_ktest
