/* Where a tracing, extension or security-module program attaches: its
 * BTF id names a kernel function, a raw tracepoint's type, an iterator
 * target or another program's subprogram, and the kind of program
 * decides which of them it may take. The target's description (entry
 * address, name, prototype and call model) is what the trampoline is
 * built from. Only immutable type and program data is read, so this may
 * run outside the verifier. */
#include <korvu/bpf.h>
#include <korvu/bpf_trampoline.h>
#include <korvu/btf.h>
#include <korvu/errno.h>
#include <korvu/kallsyms.h>
#include <korvu/string.h>

#include "verifier_internal.h"

#define BTF_TRACE_PREFIX "btf_trace_"

static bool is_tracing_attach(enum bpf_attach_type at)
{
	return at == BPF_TRACE_FENTRY || at == BPF_TRACE_FEXIT || at == BPF_MODIFY_RETURN;
}

/* The target subprogram's index in the target program, by its type. */
static int target_subprog(const struct bpf_prog *tgt_prog, u32 btf_id)
{
	const struct bpf_prog_aux *aux = tgt_prog->aux;

	for (u32 i = 0; i < aux->func_info_cnt; i++)
		if (aux->func_info[i].type_id == btf_id)
			return (int)i;
	return -1;
}

/* The checks a target program puts on the program: 0, or the refusal. */
static int check_target_prog(struct bpf_verifier_log *log, const struct bpf_prog *prog,
			     const struct bpf_prog *tgt_prog, u32 btf_id, const char *tname, int *subprog,
			     bool *conservative)
{
	bool ext = prog->type == BPF_PROG_TYPE_EXT;

	if (prog->aux->dev_bound != tgt_prog->aux->dev_bound) {
		bpf_log(log, "Target program bound device mismatch");
		return -EINVAL;
	}
	*subprog = target_subprog(tgt_prog, btf_id);
	if (*subprog < 0) {
		bpf_log(log, "Subprog %s doesn't exist\n", tname);
		return -EINVAL;
	}
	if (tgt_prog->aux->func && *subprog < (int)tgt_prog->aux->real_func_cnt &&
	    tgt_prog->aux->func[*subprog]->aux->exception_cb) {
		bpf_log(log, "%s programs cannot attach to exception callback\n", ext ? "Extension" : "FENTRY/FEXIT");
		return -EINVAL;
	}
	*conservative = tgt_prog->aux->func_info_aux && tgt_prog->aux->func_info_aux[*subprog].unreliable;
	if (ext) {
		if (*conservative) {
			bpf_log(log, "Cannot replace static functions\n");
			return -EINVAL;
		}
		if (!prog->jit_requested) {
			bpf_log(log, "Extension programs should be JITed\n");
			return -EINVAL;
		}
		if (prog->aux->changes_pkt_data && !tgt_prog->aux->changes_pkt_data) {
			bpf_log(log, "Extension program changes packet data, while original does not\n");
			return -EINVAL;
		}
	}
	if (!tgt_prog->jited) {
		bpf_log(log, "Can attach to only JITed progs\n");
		return -EINVAL;
	}
	if (prog->type == BPF_PROG_TYPE_TRACING) {
		if (tgt_prog->type == BPF_PROG_TYPE_TRACING && tgt_prog->aux->attach_tracing_prog) {
			bpf_log(log, "Cannot nest tracing program attach more than once\n");
			return -EINVAL;
		}
	} else if (tgt_prog->type == prog->type) {
		bpf_log(log, "Cannot recursively attach\n");
		return -EINVAL;
	}
	if (ext && tgt_prog->type == BPF_PROG_TYPE_TRACING &&
	    (tgt_prog->expected_attach_type == BPF_TRACE_FENTRY || tgt_prog->expected_attach_type == BPF_TRACE_FEXIT)) {
		bpf_log(log, "Cannot extend fentry/fexit\n");
		return -EINVAL;
	}
	return 0;
}

extern "C" int bpf_check_attach_target(struct bpf_verifier_log *log, const struct bpf_prog *prog,
				       const struct bpf_prog *tgt_prog, u32 btf_id,
				       struct bpf_attach_target_info *tgt_info)
{
	bool conservative = false, ext = prog->type == BPF_PROG_TYPE_EXT;
	const struct btf_type *t;
	const char *tname;
	struct btf *btf;
	long addr = 0;
	int subprog = -1, err;

	if (!btf_id) {
		bpf_log(log, "Tracing programs must provide btf_id\n");
		return -EINVAL;
	}
	btf = tgt_prog ? tgt_prog->aux->btf : prog->aux->attach_btf;
	if (!btf) {
		bpf_log(log, "FENTRY/FEXIT program can only be attached to another program annotated with BTF\n");
		return -EINVAL;
	}
	t = btf_type_by_id(btf, btf_id);
	if (!t) {
		bpf_log(log, "attach_btf_id %u is invalid\n", btf_id);
		return -EINVAL;
	}
	tname = btf_name_by_offset(btf, t->name_off);
	if (!tname || !*tname) {
		bpf_log(log, "attach_btf_id %u doesn't have a name\n", btf_id);
		return -EINVAL;
	}
	if (tgt_prog) {
		err = check_target_prog(log, prog, tgt_prog, btf_id, tname, &subprog, &conservative);
		if (err)
			return err;
	} else if (ext) {
		bpf_log(log, "Cannot replace kernel functions\n");
		return -EINVAL;
	}

	switch (prog->expected_attach_type) {
	case BPF_TRACE_RAW_TP:
		if (tgt_prog) {
			bpf_log(log, "Only FENTRY/FEXIT progs are attachable to another BPF prog\n");
			return -EINVAL;
		}
		if (!btf_type_is_typedef(t)) {
			bpf_log(log, "attach_btf_id %u is not a typedef\n", btf_id);
			return -EINVAL;
		}
		if (strncmp(tname, BTF_TRACE_PREFIX, sizeof(BTF_TRACE_PREFIX) - 1)) {
			bpf_log(log, "attach_btf_id %u points to wrong type name %s\n", btf_id, tname);
			return -EINVAL;
		}
		/* No tracepoint takes BPF programs yet, so none is found. */
		return -EINVAL;
	case BPF_TRACE_ITER:
		if (!btf_type_is_func(t)) {
			bpf_log(log, "attach_btf_id %u is not a function\n", btf_id);
			return -EINVAL;
		}
		t = btf_type_by_id(btf, t->type);
		if (!t || !btf_type_is_func_proto(t))
			return -EINVAL;
		err = btf_distill_func_proto(log, btf, t, tname, &tgt_info->fmodel);
		if (err)
			return err;
		break;
	default:
		if (!ext && !is_tracing_attach(prog->expected_attach_type) &&
		    prog->expected_attach_type != BPF_HVK_MAC && prog->expected_attach_type != BPF_HVK_CGROUP)
			return -EINVAL;
		if (!btf_type_is_func(t)) {
			bpf_log(log, "attach_btf_id %u is not a function\n", btf_id);
			return -EINVAL;
		}
		if (ext) {
			/* The extension must take and give what the function
			 * it replaces does. */
			err = btf_check_type_match(log, prog, btf, t);
			if (err)
				return err;
		}
		t = btf_type_by_id(btf, t->type);
		if (!t || !btf_type_is_func_proto(t))
			return -EINVAL;
		if (tgt_prog && (prog->aux->saved_dst_prog_type || prog->aux->saved_dst_attach_type) &&
		    (tgt_prog->type != prog->aux->saved_dst_prog_type ||
		     tgt_prog->expected_attach_type != prog->aux->saved_dst_attach_type))
			return -EINVAL;
		if (conservative)
			t = nullptr;
		err = btf_distill_func_proto(log, btf, t, tname, &tgt_info->fmodel);
		if (err < 0)
			return err;
		if (tgt_prog) {
			struct bpf_prog *f = subprog == 0 || !tgt_prog->aux->func ? nullptr : tgt_prog->aux->func[subprog];

			addr = (long)(f ? f->bpf_func : tgt_prog->bpf_func);
		} else {
			addr = (long)kallsyms_lookup_name(tname);
		}
		if (!addr) {
			bpf_log(log, "The address of function %s cannot be found\n", tname);
			return -ENOENT;
		}
		if (prog->sleepable) {
			u32 *flags = prog->type == BPF_PROG_TYPE_TRACING && !tgt_prog
					     ? btf_kfunc_is_modify_return(btf, btf_id, prog)
					     : nullptr;

			/* Security hooks that may sleep are not listed yet:
			 * a sleepable security program attaches nowhere. */
			if (!flags || !(*flags & KF_SLEEPABLE)) {
				bpf_log(log, "%s is not sleepable\n", tname);
				return -EINVAL;
			}
		} else if (prog->expected_attach_type == BPF_MODIFY_RETURN) {
			if (tgt_prog) {
				bpf_log(log, "can't modify return codes of BPF programs\n");
				return -EINVAL;
			}
			if (!btf_kfunc_is_modify_return(btf, btf_id, prog) && strncmp(tname, "security_", 9)) {
				bpf_log(log, "%s() is not modifiable\n", tname);
				return -EINVAL;
			}
		}
		break;
	}
	tgt_info->tgt_addr = addr;
	tgt_info->tgt_name = tname;
	tgt_info->tgt_type = t;
	tgt_info->tgt_mod = nullptr;
	return 0;
}
