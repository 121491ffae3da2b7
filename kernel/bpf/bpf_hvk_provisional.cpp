/* Until the security-module program type has its hook stubs and their id
 * sets (the hooks a program may attach to, those switched off, those of
 * the current task's group): no hook is listed, so every security program's
 * target is refused as a wrong name, and the two hooks whose group is the
 * current task's are known by their stubs' names. The stubs and the sets,
 * built from the framework's hooks, replace this. */
#include <korvu/bpf-cgroup.h>
#include <korvu/bpf.h>
#include <korvu/bpf_verifier.h>
#include <korvu/btf.h>
#include <korvu/errno.h>
#include <korvu/string.h>

extern "C" int bpf_hvk_verify_prog(struct bpf_verifier_log *vlog, const struct bpf_prog *prog)
{
	bpf_log(vlog, "attach_btf_id %u points to wrong type name %s\n", prog->aux->attach_btf_id,
		prog->aux->attach_func_name);
	return -EINVAL;
}

/* Hooks that take a sock but run before (or after) it belongs to a
 * group. */
static bool is_current_hook(const struct bpf_prog *prog)
{
	const char *name = prog->aux->attach_func_name;

	return name && (!strcmp(name, "bpf_hvk_sk_alloc_security") || !strcmp(name, "bpf_hvk_sk_free_security"));
}

/* Whether the first parameter of proto points to the struct called name
 * in btf. */
static bool first_arg_points_to(const struct btf *btf, const struct btf_type *proto, const char *name)
{
	const struct btf_type *t;
	s32 id;
	u32 tid;

	t = btf_type_skip_modifiers(btf, btf_type_params(proto)[0].type, nullptr);
	if (!t || !btf_type_is_ptr(t))
		return false;
	id = btf_find_by_name_kind(btf, name, BTF_KIND_STRUCT);
	if (id < 0)
		return false;
	btf_type_skip_modifiers(btf, t->type, &tid);
	return tid == (u32)id;
}

extern "C" void bpf_hvk_find_cgroup_shim(const struct bpf_prog *prog, bpf_func_t *bpf_func)
{
	const struct btf_type *proto = (const struct btf_type *)prog->aux->attach_func_proto;
	const struct btf *btf = prog->aux->attach_btf;

	*bpf_func = __cgroup_bpf_run_hvk_current;
	if (!proto || !btf || !btf_type_vlen(proto) || is_current_hook(prog))
		return;
	if (first_arg_points_to(btf, proto, "socket"))
		*bpf_func = __cgroup_bpf_run_hvk_socket;
	else if (first_arg_points_to(btf, proto, "sock"))
		*bpf_func = __cgroup_bpf_run_hvk_sock;
}
