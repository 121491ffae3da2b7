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

/* Functions no tracing program may attach to: the tracing machinery
 * itself runs them. */
static const char *const tracing_deny[] = {
	"__rcu_read_lock",
	"__rcu_read_unlock",
	"migrate_disable",
	"migrate_enable",
};

/* Functions that never return: an exit or return-modifying program
 * would never run. */
static const char *const noreturn_deny[] = {
	"__ia32_sys_exit", "__ia32_sys_exit_group", "__module_put_and_kthread_exit", "__x64_sys_exit",
	"__x64_sys_exit_group", "do_exit", "do_group_exit", "kthread_complete_and_exit",
	"kthread_exit", "make_task_dead",
};

template <size_t N> static bool name_listed(const char *const (&list)[N], const char *name)
{
	for (const char *entry : list)
		if (!strcmp(entry, name))
			return true;
	return false;
}

static bool can_be_sleepable(const struct bpf_prog *prog)
{
	if (prog->type == BPF_PROG_TYPE_TRACING) {
		switch (prog->expected_attach_type) {
		case BPF_TRACE_FENTRY:
		case BPF_TRACE_FEXIT:
		case BPF_MODIFY_RETURN:
		case BPF_TRACE_ITER:
			return true;
		default:
			return false;
		}
	}
	return prog->type == BPF_PROG_TYPE_HVK || prog->type == BPF_PROG_TYPE_KPROBE ||
	       prog->type == BPF_PROG_TYPE_STRUCT_OPS;
}

/* No operation table is registered for programs to fill in, so every
 * member a struct_ops program names is refused. */
static int check_struct_ops_btf_id(struct bpf_verifier_env *env)
{
	u32 btf_id = env->prog->aux->attach_btf_id;

	if (!btf_id)
		return -ENOTSUPP;
	verbose(env, "attach_btf_id %u is not a supported struct\n", btf_id);
	return -ENOTSUPP;
}

/* Trampolines are found by target: a function of a program by the
 * program's id, a kernel function by its type object's id. */
static u64 trampoline_key(const struct bpf_prog *tgt_prog, const struct btf *btf, u32 btf_id)
{
	if (tgt_prog)
		return ((u64)tgt_prog->aux->id << 32) | btf_id;
	return ((u64)btf_obj_id(btf) << 32) | 0x80000000 | btf_id;
}

extern "C" int check_attach_btf_id(struct bpf_verifier_env *env)
{
	struct bpf_prog *prog = env->prog;
	struct bpf_prog *tgt_prog = prog->aux->dst_prog;
	u32 btf_id = prog->aux->attach_btf_id;
	struct bpf_attach_target_info tgt_info = {};
	struct bpf_trampoline *tr;
	int ret;

	if (prog->type == BPF_PROG_TYPE_SYSCALL) {
		if (prog->sleepable)
			return 0;
		verbose(env, "Syscall programs can only be sleepable\n");
		return -EINVAL;
	}
	if (prog->sleepable && !can_be_sleepable(prog)) {
		verbose(env, "Only fentry/fexit/fmod_ret, hvk, iter, uprobe, and struct_ops programs can be sleepable\n");
		return -EINVAL;
	}
	if (prog->type == BPF_PROG_TYPE_STRUCT_OPS)
		return check_struct_ops_btf_id(env);
	if (prog->type != BPF_PROG_TYPE_TRACING && prog->type != BPF_PROG_TYPE_HVK && prog->type != BPF_PROG_TYPE_EXT)
		return 0;
	ret = bpf_check_attach_target(&env->log, prog, tgt_prog, btf_id, &tgt_info);
	if (ret)
		return ret;
	if (tgt_prog && prog->type == BPF_PROG_TYPE_EXT) {
		/* An extension is checked as the code it replaces. */
		env->ops = bpf_verifier_ops_table[tgt_prog->type];
		prog->expected_attach_type = tgt_prog->expected_attach_type;
	}
	prog->aux->attach_func_proto = tgt_info.tgt_type;
	prog->aux->attach_func_name = tgt_info.tgt_name;
	prog->aux->mod = tgt_info.tgt_mod;
	if (tgt_prog) {
		prog->aux->saved_dst_prog_type = tgt_prog->type;
		prog->aux->saved_dst_attach_type = tgt_prog->expected_attach_type;
	}
	if (prog->expected_attach_type == BPF_TRACE_RAW_TP) {
		prog->aux->attach_btf_trace = true;
		return 0;
	}
	if (prog->expected_attach_type == BPF_TRACE_ITER)
		return bpf_iter_prog_supported(prog) ? 0 : -EINVAL;
	if (prog->type == BPF_PROG_TYPE_HVK) {
		ret = bpf_hvk_verify_prog(&env->log, prog);
		if (ret < 0)
			return ret;
	} else if (prog->type == BPF_PROG_TYPE_TRACING && !tgt_prog && name_listed(tracing_deny, tgt_info.tgt_name)) {
		return -EINVAL;
	} else if ((prog->expected_attach_type == BPF_TRACE_FEXIT || prog->expected_attach_type == BPF_MODIFY_RETURN) &&
		   !tgt_prog && name_listed(noreturn_deny, tgt_info.tgt_name)) {
		verbose(env, "Attaching fexit/fmod_ret to __noreturn functions is rejected.\n");
		return -EINVAL;
	}
	tr = bpf_trampoline_get(trampoline_key(tgt_prog, prog->aux->attach_btf, btf_id), &tgt_info);
	if (!tr)
		return -ENOMEM;
	if (tgt_prog && tgt_prog->aux->tail_call_reachable) {
		/* The traced program finds its tail-call counter in rax. */
		mutex_lock(&tr->mutex);
		tr->flags |= TRAMPOLINE_KEEP_TAIL_CALL_COUNT;
		mutex_unlock(&tr->mutex);
	}
	prog->aux->dst_trampoline = tr;
	return 0;
}
