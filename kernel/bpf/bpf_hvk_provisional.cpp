/* Until the security-module program type has its hook lists (the hooks
 * a program may attach to, and those switched off): no hook is listed,
 * so every security program's target is refused as a wrong name. The
 * lists, built from the framework's hooks, replace this. */
#include <korvu/bpf.h>
#include <korvu/bpf_verifier.h>
#include <korvu/errno.h>

extern "C" int bpf_hvk_verify_prog(struct bpf_verifier_log *vlog, const struct bpf_prog *prog)
{
	bpf_log(vlog, "attach_btf_id %u points to wrong type name %s\n", prog->aux->attach_btf_id,
		prog->aux->attach_func_name);
	return -EINVAL;
}
