/* The verifier's driver and main loop. A load is checked in a fixed
 * order: subprograms are found and the control-flow graph is walked (every
 * jump inside its subprogram, every instruction reachable, no loops for an
 * unprivileged loader); then every path of the program is simulated on an
 * abstract machine state, depth first, with the undecided side of each
 * branch kept on an exploration stack, under a budget of simulated
 * instructions; then the stack depth of every call chain is checked and
 * the instructions are rewritten into what the interpreter runs.
 *
 * The environment belongs to one call of bpf_check; checks of unprivileged
 * loads are serialised by bpf_verifier_lock, privileged ones run side by
 * side. */
#include "verifier_internal.h"

#include <korvu/bpf_insn.h>
#include <korvu/btf.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/cpu.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/mutex.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sort.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/uaccess.h>

static DEFINE_MUTEX(bpf_verifier_lock);

static void env_vlog(struct bpf_verifier_env *env, const char *fmt, va_list args)
{
	if (bpf_verifier_log_needed(&env->log))
		bpf_verifier_vlog(&env->log, fmt, args);
}

void verbose(struct bpf_verifier_env *env, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	env_vlog(env, fmt, args);
	va_end(args);
}

/* The same log for the checks of other subsystems during a load. */
void bpf_verifier_log_write(struct bpf_verifier_env *env, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	env_vlog(env, fmt, args);
	va_end(args);
}

static void verbose_cb(void *private_data, const char *fmt, ...)
{
	struct bpf_verifier_env *env = (struct bpf_verifier_env *)private_data;
	va_list args;

	if (!bpf_verifier_log_needed(&env->log))
		return;
	va_start(args, fmt);
	bpf_verifier_vlog(&env->log, fmt, args);
	va_end(args);
}

void print_insn(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	const struct bpf_insn_cbs cbs = {
		.cb_print = verbose_cb,
		.cb_call = disasm_kfunc_name,
		.cb_imm = nullptr,
		.private_data = env,
	};

	print_bpf_insn(&cbs, insn, env->allow_ptr_leaks);
}

/* ---- subprograms ---- */

static int cmp_subprogs(const void *a, const void *b)
{
	u32 x = ((const struct bpf_subprog_info *)a)->start, y = ((const struct bpf_subprog_info *)b)->start;

	return x < y ? -1 : x > y;
}

static int find_containing_subprog(struct bpf_verifier_env *env, int off)
{
	int l = 0, r = (int)env->subprog_cnt - 1;

	if (off < 0 || off >= (int)env->prog->len || !env->subprog_cnt)
		return -1;
	while (l < r) {
		int m = l + (r - l + 1) / 2;

		if ((int)env->subprog_info[m].start > off)
			r = m - 1;
		else
			l = m;
	}
	return l;
}

int find_subprog(struct bpf_verifier_env *env, int off)
{
	int i = find_containing_subprog(env, off);

	if (i < 0 || (int)env->subprog_info[i].start != off)
		return -ENOENT;
	return i;
}

static int add_subprog(struct bpf_verifier_env *env, s64 off)
{
	int ret;

	if (off < 0 || off >= (s64)env->prog->len) {
		verbose(env, "call to invalid destination\n");
		return -EINVAL;
	}
	ret = find_subprog(env, (int)off);
	if (ret >= 0)
		return ret;
	if (env->subprog_cnt >= BPF_MAX_SUBPROGS) {
		verbose(env, "too many subprograms\n");
		return -E2BIG;
	}
	env->subprog_info[env->subprog_cnt++].start = (u32)off;
	sort(env->subprog_info, env->subprog_cnt, sizeof(env->subprog_info[0]), cmp_subprogs, nullptr);
	return (int)env->subprog_cnt - 1;
}

static int add_subprog_and_kfunc(struct bpf_verifier_env *env)
{
	struct bpf_insn *insn = env->prog->insnsi;
	int ret = add_subprog(env, 0);

	if (ret < 0)
		return ret;
	for (u32 i = 0; i < env->prog->len; i++, insn++) {
		if (!bpf_pseudo_func(insn) && !bpf_pseudo_call(insn) && !bpf_pseudo_kfunc_call(insn))
			continue;
		if (!env->bpf_capable) {
			verbose(env, "loading/calling other bpf or kernel functions are allowed for CAP_BPF and CAP_SYS_ADMIN\n");
			return -EPERM;
		}
		if (bpf_pseudo_kfunc_call(insn)) {
			ret = add_kfunc_call(env, (u32)insn->imm, insn->off);
			if (ret < 0)
				return ret;
			continue;
		}
		/* A function address names a callback, a subprogram as a
		 * call's target is. Computed wide: i + imm + 1 overflows 32
		 * bits. */
		ret = add_subprog(env, (s64)i + insn->imm + 1);
		if (ret < 0)
			return ret;
	}
	env->subprog_info[env->subprog_cnt].start = env->prog->len;
	return 0;
}

static int check_subprogs(struct bpf_verifier_env *env)
{
	struct bpf_subprog_info *subprog = env->subprog_info;
	struct bpf_insn *insn = env->prog->insnsi;
	int insn_cnt = (int)env->prog->len, cur = 0;
	int start = (int)subprog[cur].start, end = (int)subprog[cur + 1].start;

	for (int i = 0; i < insn_cnt; i++) {
		u8 code = insn[i].code;

		if (code == (BPF_JMP | BPF_CALL) && insn[i].src_reg == 0 && insn[i].imm == BPF_FUNC_tail_call) {
			subprog[cur].has_tail_call = true;
			subprog[cur].tail_call_reachable = true;
		}
		if (BPF_CLASS(code) == BPF_LD && (BPF_MODE(code) == BPF_ABS || BPF_MODE(code) == BPF_IND))
			subprog[cur].has_ld_abs = true;
		if ((BPF_CLASS(code) == BPF_JMP || BPF_CLASS(code) == BPF_JMP32) && BPF_OP(code) != BPF_EXIT &&
		    BPF_OP(code) != BPF_CALL) {
			s64 off = code == (BPF_JMP32 | BPF_JA) ? (s64)i + insn[i].imm + 1 : (s64)i + insn[i].off + 1;

			if (off < start || off >= end) {
				verbose(env, "jump out of range from insn %d to %lld\n", i, off);
				return -EINVAL;
			}
		}
		if (i == end - 1) {
			if (code != (BPF_JMP | BPF_EXIT) && code != (BPF_JMP | BPF_JA) && code != (BPF_JMP32 | BPF_JA)) {
				verbose(env, "last insn is not an exit or jmp\n");
				return -EINVAL;
			}
			cur++;
			if (cur < (int)env->subprog_cnt) {
				start = end;
				end = (int)subprog[cur + 1].start;
			}
		}
	}
	return 0;
}

/* ---- the control-flow walk ---- */

static void mark_prune_point(struct bpf_verifier_env *env, int idx) { env->insn_aux_data[idx].prune_point = true; }

static void mark_jmp_point(struct bpf_verifier_env *env, int idx) { env->insn_aux_data[idx].jmp_point = true; }

static int push_insn(int t, s64 w, int e, struct bpf_verifier_env *env)
{
	int *insn_stack = env->cfg.insn_stack, *insn_state = env->cfg.insn_state;

	if (e == FALLTHROUGH && insn_state[t] >= (DISCOVERED | FALLTHROUGH))
		return DONE_EXPLORING;
	if (e == BRANCH && insn_state[t] >= (DISCOVERED | BRANCH))
		return DONE_EXPLORING;
	if (w < 0 || w >= (s64)env->prog->len) {
		verbose(env, "jump out of range from insn %d to %lld\n", t, w);
		return -EINVAL;
	}
	if (e == BRANCH) {
		mark_prune_point(env, (int)w);
		mark_jmp_point(env, (int)w);
	}
	if (insn_state[w] == 0) {
		insn_state[t] = DISCOVERED | e;
		insn_state[w] = DISCOVERED;
		if (env->cfg.cur_stack >= (int)env->prog->len)
			return -E2BIG;
		insn_stack[env->cfg.cur_stack++] = (int)w;
		return KEEP_EXPLORING;
	}
	if ((insn_state[w] & 0xF0) == DISCOVERED) {
		if (env->bpf_capable)
			return DONE_EXPLORING;
		verbose(env, "back-edge from insn %d to %lld\n", t, w);
		return -EINVAL;
	}
	if (insn_state[w] == EXPLORED) {
		insn_state[t] = DISCOVERED | e;
		return DONE_EXPLORING;
	}
	verbose(env, "insn state internal bug\n");
	return -EFAULT;
}

static int visit_func_call_insn(int t, struct bpf_insn *insns, struct bpf_verifier_env *env, bool visit_callee)
{
	int ret, insn_sz = bpf_is_ldimm64(&insns[t]) ? 2 : 1;

	ret = push_insn(t, t + insn_sz, FALLTHROUGH, env);
	if (ret)
		return ret;
	mark_prune_point(env, t + insn_sz);
	mark_jmp_point(env, t + insn_sz);
	if (visit_callee) {
		mark_prune_point(env, t);
		ret = push_insn(t, (s64)t + insns[t].imm + 1, BRANCH, env);
	}
	return ret;
}

static int visit_insn(int t, struct bpf_verifier_env *env)
{
	struct bpf_insn *insns = env->prog->insnsi, *insn = &insns[t];
	s64 off;

	/* A callback's address: its body is reached as a call's would be. */
	if (bpf_pseudo_func(insn))
		return visit_func_call_insn(t, insns, env, true);
	if (BPF_CLASS(insn->code) != BPF_JMP && BPF_CLASS(insn->code) != BPF_JMP32) {
		int insn_sz = bpf_is_ldimm64(insn) ? 2 : 1;

		return push_insn(t, t + insn_sz, FALLTHROUGH, env);
	}
	switch (BPF_OP(insn->code)) {
	case BPF_EXIT:
		return DONE_EXPLORING;
	case BPF_CALL:
		if (is_async_callback_calling_insn(insn))
			mark_prune_point(env, t);
		/* The walk comes back to the call after each iteration of
		 * the callback: a checkpoint there ends the loop. */
		if (is_sync_callback_calling_insn(insn)) {
			env->insn_aux_data[t].calls_callback = true;
			env->insn_aux_data[t].force_checkpoint = true;
			mark_prune_point(env, t);
			mark_jmp_point(env, t);
		}
		/* Each next call is a loop's head, checkpointed always. */
		if (is_iter_next_kfunc_insn(env, insn)) {
			env->insn_aux_data[t].is_iter_next = true;
			env->insn_aux_data[t].force_checkpoint = true;
			mark_prune_point(env, t);
		}
		if (insn->src_reg == 0 && bpf_helper_changes_pkt_data((enum bpf_func_id)insn->imm))
			env->subprog_info[find_containing_subprog(env, t)].changes_pkt_data = true;
		return visit_func_call_insn(t, insns, env, insn->src_reg == BPF_PSEUDO_CALL);
	case BPF_JA:
		if (BPF_SRC(insn->code) != BPF_K)
			return -EINVAL;
		off = BPF_CLASS(insn->code) == BPF_JMP ? insn->off : insn->imm;
		{
			int ret = push_insn(t, (s64)t + off + 1, FALLTHROUGH, env);

			if (ret)
				return ret;
		}
		mark_prune_point(env, (int)(t + off + 1));
		mark_jmp_point(env, (int)(t + off + 1));
		return DONE_EXPLORING;
	default: {
		int ret;

		mark_prune_point(env, t);
		if (insn->code == (BPF_JMP | BPF_JCOND))
			env->insn_aux_data[t].force_checkpoint = true;
		ret = push_insn(t, t + 1, FALLTHROUGH, env);
		if (ret)
			return ret;
		return push_insn(t, (s64)t + insn->off + 1, BRANCH, env);
	}
	}
}

static int check_cfg(struct bpf_verifier_env *env)
{
	int insn_cnt = (int)env->prog->len, ret = 0;
	int *insn_stack, *insn_state;

	insn_state = env->cfg.insn_state = (int *)kvzalloc(insn_cnt * sizeof(int), GFP_KERNEL);
	if (!insn_state)
		return -ENOMEM;
	insn_stack = env->cfg.insn_stack = (int *)kvzalloc(insn_cnt * sizeof(int), GFP_KERNEL);
	if (!insn_stack) {
		kvfree(insn_state);
		return -ENOMEM;
	}
	insn_state[0] = DISCOVERED;
	insn_stack[0] = 0;
	env->cfg.cur_stack = 1;

	while (env->cfg.cur_stack > 0) {
		int t = insn_stack[env->cfg.cur_stack - 1];

		ret = visit_insn(t, env);
		if (ret == DONE_EXPLORING) {
			insn_state[t] = EXPLORED;
			env->cfg.cur_stack--;
		} else if (ret != KEEP_EXPLORING) {
			goto err_free;
		}
	}
	if (env->cfg.cur_stack < 0) {
		verbose(env, "pop stack internal bug\n");
		ret = -EFAULT;
		goto err_free;
	}
	for (int i = 0; i < insn_cnt; i++) {
		struct bpf_insn *insn = &env->prog->insnsi[i];

		if (insn_state[i] != EXPLORED) {
			verbose(env, "unreachable insn %d\n", i);
			ret = -EINVAL;
			goto err_free;
		}
		if (bpf_is_ldimm64(insn)) {
			if (i + 1 >= insn_cnt || insn_state[i + 1] != 0) {
				verbose(env, "jump into the middle of ldimm64 insn %d\n", i);
				ret = -EINVAL;
				goto err_free;
			}
			i++;
		}
	}
	ret = 0;
	env->prog->aux->changes_pkt_data = env->subprog_info[0].changes_pkt_data;
err_free:
	kvfree(insn_state);
	kvfree(insn_stack);
	env->cfg.insn_state = env->cfg.insn_stack = nullptr;
	return ret;
}

/* ---- states ---- */

static int copy_func_state(struct bpf_func_state *dst, const struct bpf_func_state *src)
{
	size_t n = src->allocated_stack / BPF_REG_SIZE;
	struct bpf_stack_state *stack = dst->stack;

	if (src->allocated_stack != dst->allocated_stack) {
		if (n) {
			stack = (struct bpf_stack_state *)krealloc(dst->stack, n * sizeof(*stack), GFP_KERNEL);
			if (!stack)
				return -ENOMEM;
		} else {
			kfree(dst->stack);
			stack = nullptr;
		}
	}
	memcpy(dst->regs, src->regs, sizeof(dst->regs));
	dst->callsite = src->callsite;
	dst->frameno = src->frameno;
	dst->subprogno = src->subprogno;
	dst->allocated_stack = src->allocated_stack;
	dst->stack = stack;
	dst->async_entry_cnt = src->async_entry_cnt;
	dst->callback_ret_range = src->callback_ret_range;
	dst->in_callback_fn = src->in_callback_fn;
	dst->in_async_callback_fn = src->in_async_callback_fn;
	dst->in_exception_callback_fn = src->in_exception_callback_fn;
	dst->callback_depth = src->callback_depth;
	if (n)
		memcpy(dst->stack, src->stack, n * sizeof(*stack));
	return copy_reference_state(dst, src);
}

void free_func_state(struct bpf_func_state *state)
{
	if (!state)
		return;
	kfree(state->refs);
	kfree(state->stack);
	kfree(state);
}

void free_verifier_state(struct bpf_verifier_state *state, bool free_self)
{
	for (u32 i = 0; i <= state->curframe && i < MAX_CALL_FRAMES; i++) {
		free_func_state(state->frame[i]);
		state->frame[i] = nullptr;
	}
	if (free_self)
		kfree(state);
}

int copy_verifier_state(struct bpf_verifier_state *dst, const struct bpf_verifier_state *src)
{
	for (u32 i = src->curframe + 1; i <= dst->curframe && i < MAX_CALL_FRAMES; i++) {
		free_func_state(dst->frame[i]);
		dst->frame[i] = nullptr;
	}
	dst->speculative = src->speculative;
	dst->active_lock = src->active_lock;
	dst->active_rcu_lock = src->active_rcu_lock;
	dst->active_preempt_lock = src->active_preempt_lock;
	dst->curframe = src->curframe;
	dst->branches = src->branches;
	dst->parent = src->parent;
	dst->first_insn_idx = src->first_insn_idx;
	dst->last_insn_idx = src->last_insn_idx;
	dst->dfs_depth = src->dfs_depth;
	dst->may_goto_depth = src->may_goto_depth;
	dst->callback_unroll_depth = src->callback_unroll_depth;
	dst->in_sleepable = src->in_sleepable;
	dst->loop_entry = src->loop_entry;
	dst->used_as_loop_entry = src->used_as_loop_entry;
	dst->insn_hist_start = src->insn_hist_start;
	dst->insn_hist_end = src->insn_hist_end;
	for (u32 i = 0; i <= src->curframe; i++) {
		if (!dst->frame[i]) {
			dst->frame[i] = (struct bpf_func_state *)kzalloc(sizeof(struct bpf_func_state), GFP_KERNEL);
			if (!dst->frame[i])
				return -ENOMEM;
		}
		int err = copy_func_state(dst->frame[i], src->frame[i]);

		if (err)
			return err;
	}
	return 0;
}

unsigned long state_bytes(const struct bpf_verifier_state *st)
{
	unsigned long bytes = sizeof(struct bpf_verifier_stack_elem);

	/* A copy that failed part way has frames missing. */
	for (u32 i = 0; i <= st->curframe && i < MAX_CALL_FRAMES; i++)
		if (st->frame[i])
			bytes += sizeof(struct bpf_func_state) +
				 st->frame[i]->allocated_stack / BPF_REG_SIZE * sizeof(struct bpf_stack_state) +
				 st->frame[i]->acquired_refs * sizeof(struct bpf_reference_state);
	return bytes;
}

static int pop_stack(struct bpf_verifier_env *env, int *prev_insn_idx, int *insn_idx, bool pop_log)
{
	struct bpf_verifier_state *cur = env->cur_state;
	struct bpf_verifier_stack_elem *elem, *head = env->head;
	int err;

	if (!env->head)
		return -ENOENT;
	if (cur) {
		err = copy_verifier_state(cur, &head->st);
		if (err)
			return err;
	}
	if (pop_log && head->log_pos && bpf_verifier_log_needed(&env->log)) {
		/* The branch's line ended the log when the branch was pushed,
		 * and has since taken the state after it in place of its
		 * newline: the newline comes back, without that state. */
		bpf_vlog_reset(&env->log, head->log_pos - 1);
		verbose(env, "\n");
	} else if (pop_log) {
		bpf_vlog_reset(&env->log, head->log_pos);
	}
	if (insn_idx)
		*insn_idx = head->insn_idx;
	if (prev_insn_idx)
		*prev_insn_idx = head->prev_insn_idx;
	elem = head->next;
	env->pending_bytes -= state_bytes(&head->st);
	free_verifier_state(&head->st, false);
	kfree(head);
	env->head = elem;
	env->stack_size--;
	return 0;
}

/* A new entry on top of the exploration stack, continuing at insn_idx
 * after prev_insn_idx, with an empty state; or NULL. */
static struct bpf_verifier_stack_elem *push_stack_elem(struct bpf_verifier_env *env, int insn_idx, int prev_insn_idx)
{
	struct bpf_verifier_stack_elem *elem;

	elem = (struct bpf_verifier_stack_elem *)kzalloc(sizeof(*elem), GFP_KERNEL);
	if (!elem)
		return nullptr;
	elem->insn_idx = insn_idx;
	elem->prev_insn_idx = prev_insn_idx;
	elem->next = env->head;
	elem->log_pos = env->log.end_pos;
	env->head = elem;
	env->stack_size++;
	env->pending_bytes += state_bytes(&elem->st);
	return elem;
}

/* A failed push ends the whole walk: every state goes. */
static struct bpf_verifier_state *abandon_walk(struct bpf_verifier_env *env, int err)
{
	free_verifier_state(env->cur_state, true);
	env->cur_state = nullptr;
	while (!pop_stack(env, nullptr, nullptr, false))
		;
	return (struct bpf_verifier_state *)ERR_PTR(err);
}

struct bpf_verifier_state *push_stack(struct bpf_verifier_env *env, int insn_idx, int prev_insn_idx,
				      bool speculative)
{
	struct bpf_verifier_stack_elem *elem = push_stack_elem(env, insn_idx, prev_insn_idx);
	int err;

	if (!elem)
		return abandon_walk(env, -ENOMEM);
	env->pending_bytes -= state_bytes(&elem->st);
	err = copy_verifier_state(&elem->st, env->cur_state);
	env->pending_bytes += state_bytes(&elem->st);
	if (err)
		return abandon_walk(env, err);
	elem->st.speculative |= speculative;
	if (env->stack_size > BPF_COMPLEXITY_LIMIT_JMP_SEQ) {
		verbose(env, "The sequence of %d jumps is too complex.\n", env->stack_size);
		return abandon_walk(env, -E2BIG);
	}
	if (env->pending_bytes > BPF_PENDING_BYTES_MAX) {
		verbose(env, "The %d pending branches need more than %lu bytes.\n", env->stack_size,
			BPF_PENDING_BYTES_MAX);
		return abandon_walk(env, -E2BIG);
	}
	if (elem->st.parent)
		elem->st.parent->branches++;
	return &elem->st;
}

/* A path of its own for an asynchronous callback registered at
 * prev_insn_idx: it starts at insn_idx in a fresh frame 0 of subprog,
 * whose registers the caller fills. */
struct bpf_verifier_state *push_async_cb(struct bpf_verifier_env *env, int insn_idx, int prev_insn_idx, int subprog,
					 bool is_sleepable)
{
	struct bpf_verifier_stack_elem *elem = push_stack_elem(env, insn_idx, prev_insn_idx);
	struct bpf_func_state *frame;

	if (!elem)
		return abandon_walk(env, -ENOMEM);
	if (env->stack_size > BPF_COMPLEXITY_LIMIT_JMP_SEQ) {
		verbose(env, "The sequence of %d jumps is too complex for async cb.\n", env->stack_size);
		return abandon_walk(env, -EFAULT);
	}
	elem->st.branches = 1;
	elem->st.in_sleepable = is_sleepable;
	elem->st.insn_hist_start = elem->st.insn_hist_end = env->cur_state->insn_hist_end;
	frame = (struct bpf_func_state *)kzalloc(sizeof(*frame), GFP_KERNEL);
	if (!frame)
		return abandon_walk(env, -ENOMEM);
	elem->st.frame[0] = frame;
	frame->callsite = -1;
	frame->frameno = 0;
	frame->subprogno = (u32)subprog;
	init_reg_state(env, frame);
	env->pending_bytes += sizeof(*frame);
	return &elem->st;
}

/* ---- the program's return value ---- */

/* The values the kernel reads a program's result as: false when any
 * value will do. */
static bool return_range(const struct bpf_prog *prog, enum bpf_prog_type type, s32 *minval, s32 *maxval)
{
	enum bpf_attach_type at = prog->expected_attach_type;

	*minval = 0;
	*maxval = 1;
	switch (type) {
	case BPF_PROG_TYPE_CGROUP_SOCK_ADDR:
		switch (at) {
		case BPF_CGROUP_UDP4_RECVMSG:
		case BPF_CGROUP_UDP6_RECVMSG:
		case BPF_CGROUP_UNIX_RECVMSG:
		case BPF_CGROUP_INET4_GETPEERNAME:
		case BPF_CGROUP_INET6_GETPEERNAME:
		case BPF_CGROUP_UNIX_GETPEERNAME:
		case BPF_CGROUP_INET4_GETSOCKNAME:
		case BPF_CGROUP_INET6_GETSOCKNAME:
		case BPF_CGROUP_UNIX_GETSOCKNAME:
			*minval = 1;
			break;
		case BPF_CGROUP_INET4_BIND:
		case BPF_CGROUP_INET6_BIND:
			*maxval = 3;
			break;
		default:
			break;
		}
		return true;
	case BPF_PROG_TYPE_CGROUP_SKB:
		if (at == BPF_CGROUP_INET_EGRESS)
			*maxval = 3;
		return true;
	case BPF_PROG_TYPE_CGROUP_SOCK:
	case BPF_PROG_TYPE_SOCK_OPS:
	case BPF_PROG_TYPE_CGROUP_DEVICE:
	case BPF_PROG_TYPE_CGROUP_SYSCTL:
	case BPF_PROG_TYPE_CGROUP_SOCKOPT:
	case BPF_PROG_TYPE_SK_LOOKUP:
	case BPF_PROG_TYPE_NETFILTER:
		return true;
	case BPF_PROG_TYPE_RAW_TRACEPOINT:
		*maxval = 0;
		return prog->aux->attach_btf_id != 0;
	case BPF_PROG_TYPE_TRACING:
		if (at == BPF_TRACE_FENTRY || at == BPF_TRACE_FEXIT)
			*maxval = 0;
		return at != BPF_TRACE_RAW_TP && at != BPF_MODIFY_RETURN;
	case BPF_PROG_TYPE_KPROBE:
		return at == BPF_TRACE_KPROBE_SESSION;
	case BPF_PROG_TYPE_HVK:
		/* A security hook's own range needs its description;
		 * group programs give a verdict. */
		return at == BPF_HVK_CGROUP;
	default:
		return false;
	}
}

static int check_return_code(struct bpf_verifier_env *env, int regno, const char *reg_name)
{
	const char *exit_ctx = "At program exit";
	struct bpf_prog *prog = env->prog;
	enum bpf_prog_type type = prog->type == BPF_PROG_TYPE_EXT && prog->aux->saved_dst_prog_type
					  ? prog->aux->saved_dst_prog_type
					  : prog->type;
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	bool is_subprog = env->cur_state->frame[0]->subprogno != 0;
	s32 minval, maxval;
	int err;

	/* A security hook's result is its own unless a group decides. */
	if (!is_subprog && type == BPF_PROG_TYPE_HVK && prog->expected_attach_type != BPF_HVK_CGROUP)
		return 0;
	err = check_reg_arg(env, (u32)regno, SRC_OP);
	if (err)
		return err;
	if (is_pointer_value(env, regno)) {
		verbose(env, "R%d leaks addr as return value\n", regno);
		return -EACCES;
	}
	/* A timer's callback runs where nobody reads a result but 0. */
	if (env->cur_state->frame[0]->in_async_callback_fn) {
		exit_ctx = "At async callback return";
		minval = maxval = 0;
		goto check_range;
	}
	/* A global subprogram gives its caller a number. */
	if (is_subprog) {
		if (reg->type != SCALAR_VALUE) {
			verbose(env, "At subprogram exit the register R%d is not a scalar value (%s)\n", regno,
				reg_type_str(env, reg->type));
			return -EINVAL;
		}
		return 0;
	}
	if (type == BPF_PROG_TYPE_TRACING && prog->expected_attach_type != BPF_TRACE_FENTRY &&
	    prog->expected_attach_type != BPF_TRACE_FEXIT && prog->expected_attach_type != BPF_TRACE_RAW_TP &&
	    prog->expected_attach_type != BPF_MODIFY_RETURN && prog->expected_attach_type != BPF_TRACE_ITER)
		return -ENOTSUPP;
	if (!return_range(prog, type, &minval, &maxval))
		return 0;
check_range:
	if (reg->type != SCALAR_VALUE) {
		verbose(env, "%s the register R%d is not a known value (%s)\n", exit_ctx, regno,
			reg_type_str(env, reg->type));
		return -EINVAL;
	}
	err = mark_chain_precision(env, regno);
	if (err)
		return err;
	if (reg->smin_value < minval || reg->smax_value > maxval) {
		verbose_invalid_scalar(env, reg, minval, maxval, exit_ctx, reg_name);
		return -EINVAL;
	}
	/* Egress verdicts 2 and 3 ask the kernel to keep the attach type. */
	if (type == BPF_PROG_TYPE_CGROUP_SKB && prog->expected_attach_type == BPF_CGROUP_INET_EGRESS &&
	    tnum_in(tnum_range(2, 3), reg->var_off))
		prog->enforce_expected_attach_type = 1;
	return 0;
}

/* ---- the walk ---- */

/* Pointer kinds whose accesses the rewriting turns into something else:
 * one instruction must see one of them on every path. */
static bool is_ptr_type_rewritten(u32 type)
{
	switch (base_type(type)) {
	case PTR_TO_CTX:
	case PTR_TO_SOCKET:
	case PTR_TO_SOCK_COMMON:
	case PTR_TO_TCP_SOCK:
	case PTR_TO_XDP_SOCK:
	case PTR_TO_BTF_ID:
	case PTR_TO_ARENA:
		return true;
	default:
		return false;
	}
}

int save_aux_ptr_type(struct bpf_verifier_env *env, u32 type, bool allow_trust_mismatch)
{
	u32 *prev = &env->insn_aux_data[env->insn_idx].ptr_type;

	if (*prev == NOT_INIT) {
		*prev = type;
		return 0;
	}
	if (*prev == type || !(is_ptr_type_rewritten(*prev) || is_ptr_type_rewritten(type)))
		return 0;
	/* Trusted on one path, untrusted on another: compiled as a load
	 * that may fault. */
	if (allow_trust_mismatch && base_type(*prev) == PTR_TO_BTF_ID && base_type(type) == PTR_TO_BTF_ID) {
		*prev = (u32)PTR_TO_BTF_ID | PTR_UNTRUSTED;
		return 0;
	}
	verbose(env, "same insn cannot be used with different pointers\n");
	return -EINVAL;
}

/* The end of a path: its states have one pending path less, and the walk
 * goes on at the next pending branch. 1 when none is left. */
static int finish_path(struct bpf_verifier_env *env, int *prev_insn_idx, bool pop_log)
{
	int pidx = 0, iidx = 0, err;

	/* The next path's first state comment shows its whole frame. */
	mark_verifier_state_scratched(env);
	update_branch_counts(env, env->cur_state);
	err = pop_stack(env, &pidx, &iidx, pop_log);
	if (err == -ENOENT)
		return 1;
	if (err < 0)
		return err;
	/* Loop entries are recorded only as a path ends. */
	if (env->cur_state->loop_entry) {
		verbose(env, "verifier bug: env->cur_state->loop_entry != NULL\n");
		return -EFAULT;
	}
	*prev_insn_idx = pidx;
	env->insn_idx = (u32)iidx;
	return 0;
}

static int do_check(struct bpf_verifier_env *env)
{
	bool pop_log = !(env->log.level & BPF_LOG_LEVEL2);
	struct bpf_verifier_state *state = env->cur_state;
	struct bpf_insn *insns = env->prog->insnsi;
	int insn_cnt = (int)env->prog->len;
	bool do_print_state = false;
	int prev_insn_idx = -1;

	for (;;) {
		struct bpf_insn *insn;
		u32 src_reg_type;
		u8 cls;
		int err;

		env->prev_insn_idx = (u32)prev_insn_idx;
		env->cur_hist_ent = nullptr;
		if (env->insn_idx >= (u32)insn_cnt) {
			verbose(env, "invalid insn idx %d insn_cnt %d\n", env->insn_idx, insn_cnt);
			return -EFAULT;
		}
		insn = &insns[env->insn_idx];
		cls = BPF_CLASS(insn->code);

		if (++env->insn_processed > BPF_COMPLEXITY_LIMIT_INSNS) {
			verbose(env, "BPF program is too large. Processed %d insn\n", env->insn_processed);
			return -E2BIG;
		}
		state = env->cur_state;
		state->last_insn_idx = (u32)prev_insn_idx;

		if (env->insn_aux_data[env->insn_idx].prune_point) {
			err = is_state_visited(env, (int)env->insn_idx);
			if (err < 0)
				return err;
			if (err == 1) {
				if (env->log.level & BPF_LOG_LEVEL) {
					if (do_print_state)
						verbose(env, "\nfrom %d to %d%s: safe\n", env->prev_insn_idx,
							env->insn_idx,
							env->cur_state->speculative ? " (speculative execution)" : "");
					else
						verbose(env, "%d: safe\n", env->insn_idx);
				}
				err = finish_path(env, &prev_insn_idx, pop_log);
				if (err)
					return err > 0 ? 0 : err;
				do_print_state = true;
				continue;
			}
		}
		if (env->insn_aux_data[env->insn_idx].jmp_point) {
			err = push_insn_history(env, state, 0, 0);
			if (err)
				return err;
		}
		if (fatal_signal_pending(current))
			return -EAGAIN;
		cond_resched();

		if ((env->log.level & BPF_LOG_LEVEL2) && do_print_state) {
			verbose(env, "\nfrom %d to %d%s:", env->prev_insn_idx, env->insn_idx,
				env->cur_state->speculative ? " (speculative execution)" : "");
			print_verifier_state(env, cur_func(env), true);
		}
		if (env->log.level & BPF_LOG_LEVEL) {
			u64 line_start;

			if (verifier_state_scratched(env))
				print_insn_state(env, cur_func(env));
			verbose_linfo(env, env->insn_idx, "; ");
			line_start = env->log.end_pos;
			verbose(env, "%d: ", env->insn_idx);
			print_insn(env, insn);
			/* The line's length without its newline. */
			env->prev_insn_print_pos = env->log.end_pos - line_start - 1;
			env->prev_log_pos = env->log.end_pos;
		}
		do_print_state = false;
		if (!state->speculative)
			env->insn_aux_data[env->insn_idx].seen = env->pass_cnt;
		prev_insn_idx = (int)env->insn_idx;

		if (cls == BPF_ALU || cls == BPF_ALU64) {
			err = check_alu_op(env, insn);
			if (err)
				return err;
		} else if (cls == BPF_LDX) {
			if ((BPF_MODE(insn->code) != BPF_MEM && BPF_MODE(insn->code) != BPF_MEMSX) || insn->imm != 0) {
				verbose(env, "BPF_LDX uses reserved fields\n");
				return -EINVAL;
			}
			err = check_reg_arg(env, insn->src_reg, SRC_OP);
			if (err)
				return err;
			err = check_reg_arg(env, insn->dst_reg, DST_OP_NO_MARK);
			if (err)
				return err;
			src_reg_type = cur_regs(env)[insn->src_reg].type;
			err = check_mem_access(env, (int)env->insn_idx, insn->src_reg, insn->off, BPF_SIZE(insn->code),
					       BPF_READ, insn->dst_reg, false, BPF_MODE(insn->code) == BPF_MEMSX);
			if (!err)
				err = save_aux_ptr_type(env, src_reg_type, true);
			if (err)
				return err;
			err = reg_bounds_sanity_check(env, &cur_regs(env)[insn->dst_reg], "ldx");
			if (err)
				return err;
		} else if (cls == BPF_STX) {
			if (BPF_MODE(insn->code) == BPF_ATOMIC) {
				/* The pointer's kind before the operation; a register
				 * number out of range is the check's to refuse. */
				u32 dst_type = insn->dst_reg < MAX_BPF_REG ? cur_regs(env)[insn->dst_reg].type : (u32)NOT_INIT;

				err = check_atomic(env, (int)env->insn_idx, insn);
				if (!err)
					err = save_aux_ptr_type(env, dst_type, false);
				if (err)
					return err;
				env->insn_idx++;
				continue;
			}
			if (BPF_MODE(insn->code) != BPF_MEM || insn->imm != 0) {
				verbose(env, "BPF_STX uses reserved fields\n");
				return -EINVAL;
			}
			err = check_reg_arg(env, insn->src_reg, SRC_OP);
			if (err)
				return err;
			err = check_reg_arg(env, insn->dst_reg, SRC_OP);
			if (err)
				return err;
			err = check_mem_access(env, (int)env->insn_idx, insn->dst_reg, insn->off, BPF_SIZE(insn->code),
					       BPF_WRITE, insn->src_reg, false, false);
			if (!err)
				err = save_aux_ptr_type(env, cur_regs(env)[insn->dst_reg].type, false);
			if (err)
				return err;
		} else if (cls == BPF_ST) {
			if (BPF_MODE(insn->code) != BPF_MEM || insn->src_reg != BPF_REG_0) {
				verbose(env, "BPF_ST uses reserved fields\n");
				return -EINVAL;
			}
			err = check_reg_arg(env, insn->dst_reg, SRC_OP);
			if (err)
				return err;
			err = check_mem_access(env, (int)env->insn_idx, insn->dst_reg, insn->off, BPF_SIZE(insn->code),
					       BPF_WRITE, -1, false, false);
			if (!err)
				err = save_aux_ptr_type(env, cur_regs(env)[insn->dst_reg].type, false);
			if (err)
				return err;
		} else if (cls == BPF_JMP || cls == BPF_JMP32) {
			u8 opcode = BPF_OP(insn->code);

			env->jmps_processed++;
			if (opcode == BPF_CALL) {
				if (BPF_SRC(insn->code) != BPF_K || (insn->src_reg != BPF_PSEUDO_KFUNC_CALL && insn->off != 0) ||
				    (insn->src_reg != BPF_REG_0 && insn->src_reg != BPF_PSEUDO_CALL &&
				     insn->src_reg != BPF_PSEUDO_KFUNC_CALL) ||
				    insn->dst_reg != BPF_REG_0 || cls == BPF_JMP32) {
					verbose(env, "BPF_CALL uses reserved fields\n");
					return -EINVAL;
				}
				/* A lock is held only across straight-line code. */
				if (env->cur_state->active_lock.ptr &&
				    (insn->src_reg == BPF_PSEUDO_CALL || insn->imm != BPF_FUNC_spin_unlock)) {
					verbose(env, "function calls are not allowed while holding a lock\n");
					return -EINVAL;
				}
				if (insn->src_reg == BPF_PSEUDO_CALL) {
					int idx = (int)env->insn_idx;

					err = check_func_call(env, insn, &idx);
					env->insn_idx = (u32)idx;
				} else if (insn->src_reg == BPF_PSEUDO_KFUNC_CALL) {
					int idx = (int)env->insn_idx;

					err = check_kfunc_call(env, insn, &idx);
				} else {
					int idx = (int)env->insn_idx;

					err = check_helper_call(env, insn, &idx);
				}
				if (err)
					return err;
			} else if (opcode == BPF_JA) {
				if (BPF_SRC(insn->code) != BPF_K || insn->src_reg != BPF_REG_0 ||
				    insn->dst_reg != BPF_REG_0 || (cls == BPF_JMP && insn->imm != 0) ||
				    (cls == BPF_JMP32 && insn->off != 0)) {
					verbose(env, "BPF_JA uses reserved fields\n");
					return -EINVAL;
				}
				env->insn_idx += cls == BPF_JMP ? insn->off + 1 : insn->imm + 1;
				continue;
			} else if (opcode == BPF_EXIT) {
				if (BPF_SRC(insn->code) != BPF_K || insn->imm != 0 || insn->src_reg != BPF_REG_0 ||
				    insn->dst_reg != BPF_REG_0 || cls == BPF_JMP32) {
					verbose(env, "BPF_EXIT uses reserved fields\n");
					return -EINVAL;
				}
				if (state->curframe) {
					int idx = (int)env->insn_idx;

					/* A callback gives back what it took. */
					err = cur_func(env)->in_callback_fn ? check_reference_leak(env, false) : 0;
					if (!err)
						err = prepare_func_exit(env, &idx);
					if (err)
						return err;
					env->insn_idx = (u32)idx;
					do_print_state = true;
					continue;
				}
				if (env->cur_state->active_lock.ptr) {
					verbose(env, "bpf_spin_unlock is missing\n");
					return -EINVAL;
				}
				if (env->cur_state->active_rcu_lock) {
					verbose(env, "bpf_rcu_read_unlock is missing\n");
					return -EINVAL;
				}
				if (env->cur_state->active_preempt_lock) {
					verbose(env, "%d bpf_preempt_enable%s missing\n", env->cur_state->active_preempt_lock,
						env->cur_state->active_preempt_lock == 1 ? " is" : "(s) are");
					return -EINVAL;
				}
				err = check_reference_leak(env, false);
				if (!err)
					err = check_return_code(env, BPF_REG_0, "R0");
				if (err)
					return err;
				err = finish_path(env, &prev_insn_idx, pop_log);
				if (err)
					return err > 0 ? 0 : err;
				do_print_state = true;
				continue;
			} else {
				int idx = (int)env->insn_idx;

				err = check_cond_jmp_op(env, insn, &idx);
				if (err)
					return err;
				env->insn_idx = (u32)idx;
			}
		} else if (cls == BPF_LD) {
			u8 mode = BPF_MODE(insn->code);

			if (mode == BPF_ABS || mode == BPF_IND) {
				verbose(env, "BPF_LD_[ABS|IND] instructions not allowed for this program type\n");
				return -EINVAL;
			} else if (mode == BPF_IMM) {
				err = check_ld_imm(env, insn);
				if (err)
					return err;
				env->insn_idx++;
				env->insn_aux_data[env->insn_idx].seen = env->pass_cnt;
			} else {
				verbose(env, "invalid BPF_LD mode\n");
				return -EINVAL;
			}
		} else {
			verbose(env, "unknown insn class %d\n", cls);
			return -EINVAL;
		}
		env->insn_idx++;
	}
	return 0;
}

static int do_check_common(struct bpf_verifier_env *env, int subprog);

/* A global subprogram is checked once for whatever its prototype lets a
 * caller pass. */
static int init_global_subprog_args(struct bpf_verifier_env *env, int subprog, struct bpf_reg_state *regs)
{
	struct bpf_subprog_info *sub = &env->subprog_info[subprog];
	int ret;

	verbose(env, "Validating %s() func#%d...\n", subprog_name(env, subprog), subprog);
	ret = btf_prepare_func_args(env, subprog);
	if (ret)
		return ret;
	for (u32 i = 0; i < sub->arg_cnt; i++) {
		const struct bpf_subprog_arg_info *arg = &sub->args[i];
		u32 regno = i + 1;
		struct bpf_reg_state *reg = &regs[regno];

		if (arg->arg_type == ARG_PTR_TO_CTX) {
			reg->type = PTR_TO_CTX;
			mark_reg_known_zero(env, regs, regno);
		} else if (arg->arg_type == ARG_ANYTHING || arg->arg_type == ARG_PTR_TO_ARENA) {
			mark_reg_unknown(env, regs, regno);
		} else if (base_type(arg->arg_type) == ARG_PTR_TO_MEM) {
			reg->type = PTR_TO_MEM;
			if (arg->arg_type & PTR_MAYBE_NULL)
				reg->type |= PTR_MAYBE_NULL;
			mark_reg_known_zero(env, regs, regno);
			reg->mem_size = arg->mem_size;
			reg->id = ++env->id_gen;
		} else if (base_type(arg->arg_type) == ARG_PTR_TO_BTF_ID) {
			reg->type = (u32)PTR_TO_BTF_ID | (arg->arg_type & (PTR_MAYBE_NULL | PTR_UNTRUSTED | PTR_TRUSTED));
			mark_reg_known_zero(env, regs, regno);
			reg->btf = bpf_get_btf_vmkorvu();
			reg->btf_id = arg->btf_id;
			reg->id = ++env->id_gen;
		} else {
			/* Dynamic-pointer arguments wait for the dynamic-pointer checks. */
			verbose(env, "BUG: unhandled arg#%d type %d\n", i, arg->arg_type);
			return -EFAULT;
		}
	}
	return 0;
}

/* Every global subprogram some checked path calls, once; one checked
 * may call further ones. */
static int do_check_subprogs(struct bpf_verifier_env *env)
{
	struct bpf_func_info_aux *aux = env->prog->aux->func_info_aux;
	bool again;

	if (!aux)
		return 0;
	do {
		again = false;
		for (u32 i = 1; i < env->subprog_cnt; i++) {
			int ret;

			if (!subprog_is_global(env, (int)i) || !aux[i].called || aux[i].verified)
				continue;
			env->insn_idx = env->subprog_info[i].start;
			ret = do_check_common(env, (int)i);
			if (ret)
				return ret;
			if (env->log.level & BPF_LOG_LEVEL)
				verbose(env, "Func#%d ('%s') is safe for any args that match its prototype\n", i,
					subprog_name(env, (int)i));
			aux[i].verified = true;
			again = true;
		}
	} while (again);
	return 0;
}

static int do_check_common(struct bpf_verifier_env *env, int subprog)
{
	struct bpf_verifier_state *state;
	struct bpf_reg_state *regs;
	int ret;

	env->pass_cnt++;
	state = (struct bpf_verifier_state *)kzalloc(sizeof(*state), GFP_KERNEL);
	if (!state)
		return -ENOMEM;
	state->curframe = 0;
	state->speculative = false;
	state->branches = 1;
	state->frame[0] = (struct bpf_func_state *)kzalloc(sizeof(struct bpf_func_state), GFP_KERNEL);
	if (!state->frame[0]) {
		kfree(state);
		return -ENOMEM;
	}
	env->cur_state = state;
	state->frame[0]->callsite = -1;
	state->frame[0]->frameno = 0;
	state->frame[0]->subprogno = (u32)subprog;
	init_reg_state(env, state->frame[0]);
	state->first_insn_idx = env->subprog_info[subprog].start;
	state->last_insn_idx = (u32)-1;
	regs = state->frame[0]->regs;
	env->prev_linfo = nullptr;
	if (subprog || env->prog->type == BPF_PROG_TYPE_EXT) {
		ret = init_global_subprog_args(env, subprog, regs);
		if (ret)
			goto out;
	} else {
		if (env->prog->aux->func_info) {
			struct bpf_subprog_info *sub = &env->subprog_info[0];

			/* The entry function's prototype is only trusted when
			 * it takes the context alone. */
			if (btf_prepare_func_args(env, 0) || sub->arg_cnt != 1 || sub->args[0].arg_type != ARG_PTR_TO_CTX)
				env->prog->aux->func_info_aux[0].unreliable = true;
		}
		regs[BPF_REG_1].type = PTR_TO_CTX;
		mark_reg_known_zero(env, regs, BPF_REG_1);
	}

	ret = do_check(env);
out:
	if (env->cur_state) {
		free_verifier_state(env->cur_state, true);
		env->cur_state = nullptr;
	}
	while (!pop_stack(env, nullptr, nullptr, false))
		;
	if (!ret && !(env->log.level & BPF_LOG_LEVEL2))
		bpf_vlog_reset(&env->log, 0);
	free_states(env);
	return ret;
}

/* ---- after the walk ---- */

/* A subprogram's share of the stack. Programs run in the interpreter,
 * which rounds every frame to 32 bytes (an empty one too); the JIT's
 * 16-byte rounding belongs with the JIT. */
static int round_up_stack_depth(struct bpf_verifier_env *env, int stack_depth)
{
	(void)env;
	return round_up(max_t(u32, (u32)stack_depth, 1), 32);
}

/* The call tree rooted at subprogram idx: the deepest chain of frames
 * must fit in the stack budget, a tail call may not sit behind frames
 * using 256 bytes or more, and a chain that reaches a tail call is
 * marked so that the runtime keeps its counter. */
static int check_max_stack_depth_subprog(struct bpf_verifier_env *env, int idx, bool priv_stack_supported)
{
	struct bpf_subprog_info *subprog = env->subprog_info;
	struct bpf_insn *insn = env->prog->insnsi;
	int depth = 0, frame = 0, i = (int)subprog[idx].start;
	int ret_insn[MAX_CALL_FRAMES], ret_prog[MAX_CALL_FRAMES];
	bool tail_call_reachable = false;

	if (!priv_stack_supported)
		subprog[idx].priv_stack_mode = NO_PRIV_STACK;
process_func:
	if (idx && subprog[idx].has_tail_call && depth >= 256) {
		verbose(env, "tail_calls are not allowed when call stack of previous frames is %d bytes. Too large\n",
			depth);
		return -EACCES;
	}
	depth += round_up_stack_depth(env, subprog[idx].stack_depth);
	if (depth > MAX_BPF_STACK) {
		verbose(env, "combined stack size of %d calls is %d. Too large\n", frame + 1, depth);
		return -EACCES;
	}
continue_func:
	for (; i < (int)subprog[idx + 1].start; i++) {
		int next;

		if (!bpf_pseudo_call(&insn[i]))
			continue;
		ret_insn[frame] = i + 1;
		ret_prog[frame] = idx;
		next = find_subprog(env, i + insn[i].imm + 1);
		if (next < 0) {
			WARN_ONCE(1, "verifier bug. No program starts at insn %d\n", i + insn[i].imm + 1);
			return -EFAULT;
		}
		i = (int)subprog[next].start;
		idx = next;
		if (!priv_stack_supported)
			subprog[idx].priv_stack_mode = NO_PRIV_STACK;
		if (subprog[idx].has_tail_call)
			tail_call_reachable = true;
		frame++;
		if (frame >= MAX_CALL_FRAMES) {
			verbose(env, "the call stack of %d frames is too deep !\n", frame);
			return -E2BIG;
		}
		goto process_func;
	}
	if (tail_call_reachable)
		for (int j = 0; j < frame; j++)
			subprog[ret_prog[j]].tail_call_reachable = true;
	if (subprog[0].tail_call_reachable)
		env->prog->aux->tail_call_reachable = true;
	if (frame == 0)
		return 0;
	depth -= round_up_stack_depth(env, subprog[idx].stack_depth);
	frame--;
	i = ret_insn[frame];
	idx = ret_prog[frame];
	goto continue_func;
}

/* The stack the subprogram a call at idx enters uses. The walk has
 * checked every call's target, so a missing one is the verifier's own
 * fault. */
extern "C" int get_callee_stack_depth(struct bpf_verifier_env *env, const struct bpf_insn *insn, int idx)
{
	s64 start = (s64)idx + insn->imm + 1;
	int subprog = start >= 0 && start < (s64)env->prog->len ? find_subprog(env, (int)start) : -ENOENT;

	if (subprog < 0) {
		WARN_ONCE(1, "verifier bug. No program starts at insn %lld\n", start);
		return -EFAULT;
	}
	return env->subprog_info[subprog].stack_depth;
}

/* The interpreter has no private stacks and no callback runs on its own
 * stack, so the entry function's tree is the only one. */
static int check_max_stack_depth(struct bpf_verifier_env *env)
{
	return check_max_stack_depth_subprog(env, 0, false);
}

/* The sequence that gives division and modulo their defined results for
 * the divisors the interpreter cannot divide by: 0, and -1 when signed
 * (where the most negative dividend would overflow). Writes the patch for
 * insn into buf and gives its length, or 0 when insn needs none. */
static u32 guarded_division(const struct bpf_insn *insn, struct bpf_insn *buf)
{
	u8 cls = BPF_CLASS(insn->code), op = BPF_OP(insn->code);
	bool is64 = cls == BPF_ALU64, sdiv = insn->off == 1;
	u8 alu = is64 ? BPF_ALU64 : BPF_ALU, jmp = is64 ? BPF_JMP : BPF_JMP32;
	u8 rx = insn->dst_reg, ry = insn->src_reg;
	u32 n = 0;

	if ((cls != BPF_ALU && cls != BPF_ALU64) || (op != BPF_DIV && op != BPF_MOD))
		return 0;
	if (BPF_SRC(insn->code) == BPF_K) {
		if (!sdiv || insn->imm != -1)
			return 0;
		buf[n++] = op == BPF_DIV ? bpf_insn_make(alu | BPF_NEG, rx, 0, 0, 0) : bpf_mov32_imm(rx, 0);
		return n;
	}
	if (!sdiv && op == BPF_DIV) {
		/* Division by 0 yields 0. */
		buf[n++] = bpf_insn_make(jmp | BPF_JNE | BPF_K, ry, 0, 2, 0);
		buf[n++] = bpf_alu32_reg(BPF_XOR, rx, rx);
		buf[n++] = bpf_ja(1);
		buf[n++] = *insn;
	} else if (!sdiv) {
		/* Modulo by 0 leaves the dividend, zero-extended for 32 bits. */
		buf[n++] = bpf_insn_make(jmp | BPF_JEQ | BPF_K, ry, 0, is64 ? 1 : 2, 0);
		buf[n++] = *insn;
		if (!is64) {
			buf[n++] = bpf_ja(1);
			buf[n++] = bpf_mov32_reg(rx, rx);
		}
	} else if (op == BPF_DIV) {
		/* AX = divisor + 1: above 1 divides, 0 (divisor -1) negates,
		 * 1 (divisor 0) yields 0. */
		buf[n++] = bpf_mov64_reg(BPF_REG_AX, ry);
		buf[n++] = bpf_insn_make(alu | BPF_ADD | BPF_K, BPF_REG_AX, 0, 0, 1);
		buf[n++] = bpf_insn_make(jmp | BPF_JGT | BPF_K, BPF_REG_AX, 0, 4, 1);
		buf[n++] = bpf_insn_make(jmp | BPF_JEQ | BPF_K, BPF_REG_AX, 0, 1, 0);
		buf[n++] = bpf_insn_make(alu | BPF_MOV | BPF_K, rx, 0, 0, 0);
		buf[n++] = bpf_insn_make(alu | BPF_NEG, rx, 0, 0, 0);
		buf[n++] = bpf_ja(1);
		buf[n++] = *insn;
	} else {
		/* Modulo by -1 yields 0, by 0 the dividend. */
		buf[n++] = bpf_mov64_reg(BPF_REG_AX, ry);
		buf[n++] = bpf_insn_make(alu | BPF_ADD | BPF_K, BPF_REG_AX, 0, 0, 1);
		buf[n++] = bpf_insn_make(jmp | BPF_JGT | BPF_K, BPF_REG_AX, 0, 3, 1);
		buf[n++] = bpf_insn_make(jmp | BPF_JEQ | BPF_K, BPF_REG_AX, 0, is64 ? 3 : 4, 1);
		buf[n++] = bpf_mov32_imm(rx, 0);
		buf[n++] = bpf_ja(1);
		buf[n++] = *insn;
		if (!is64) {
			buf[n++] = bpf_ja(1);
			buf[n++] = bpf_mov32_reg(rx, rx);
		}
	}
	return n;
}

/* Pointer arithmetic with a register offset, in front of which the
 * offset is masked to the limit the walk recorded: an offset outside
 * [0, limit] (only a mispredicted path can have one) becomes 0, so that
 * no speculative access leaves the object. Writes the patch into buf and
 * gives its length, or 0 when insn needs none. */
u32 masked_ptr_alu(const struct bpf_insn *insn, const struct bpf_insn_aux_data *aux, struct bpf_insn *buf)
{
	u8 op = BPF_OP(insn->code);
	bool isneg, issrc, isimm;
	struct bpf_insn *p = buf;
	u8 off_reg;

	if ((insn->code != (BPF_ALU64 | BPF_ADD | BPF_X) && insn->code != (BPF_ALU64 | BPF_SUB | BPF_X)) ||
	    !aux->alu_state || aux->alu_state == BPF_ALU_NON_POINTER)
		return 0;
	isneg = aux->alu_state & BPF_ALU_NEG_VALUE;
	issrc = (aux->alu_state & BPF_ALU_SANITIZE) == BPF_ALU_SANITIZE_SRC;
	isimm = aux->alu_state & BPF_ALU_IMMEDIATE;
	off_reg = issrc ? insn->src_reg : insn->dst_reg;
	if (isimm) {
		*p++ = bpf_mov32_imm(BPF_REG_AX, (s32)aux->alu_limit);
	} else {
		if (isneg)
			*p++ = bpf_alu64_imm(BPF_MUL, off_reg, -1);
		*p++ = bpf_mov32_imm(BPF_REG_AX, (s32)aux->alu_limit);
		*p++ = bpf_alu64_reg(BPF_SUB, BPF_REG_AX, off_reg);
		*p++ = bpf_alu64_reg(BPF_OR, BPF_REG_AX, off_reg);
		*p++ = bpf_insn_make(BPF_ALU64 | BPF_NEG, BPF_REG_AX, 0, 0, 0);
		*p++ = bpf_alu64_imm(BPF_ARSH, BPF_REG_AX, 63);
		*p++ = bpf_alu64_reg(BPF_AND, BPF_REG_AX, off_reg);
	}
	/* The pointer was the source: it moves into the destination. */
	if (!issrc)
		*p++ = bpf_mov64_reg(insn->dst_reg, insn->src_reg);
	if (isneg)
		op = op == BPF_ADD ? BPF_SUB : BPF_ADD;
	*p++ = bpf_alu64_reg(op, insn->dst_reg, BPF_REG_AX);
	if (issrc && isneg && !isimm)
		*p++ = bpf_alu64_imm(BPF_MUL, off_reg, -1);
	return (u32)(p - buf);
}

/* ---- patching ---- */

int insn_def_regno(const struct bpf_insn *insn)
{
	switch (BPF_CLASS(insn->code)) {
	case BPF_JMP:
	case BPF_JMP32:
	case BPF_ST:
		return -1;
	case BPF_STX:
		if (BPF_MODE(insn->code) == BPF_ATOMIC && (insn->imm & BPF_FETCH))
			return insn->imm == BPF_CMPXCHG ? (int)BPF_REG_0 : (int)insn->src_reg;
		return -1;
	default:
		return insn->dst_reg;
	}
}

/* Whether insn writes only the low half of the register it defines. */
static bool insn_has_def32(const struct bpf_insn *insn)
{
	int dst = insn_def_regno(insn);

	return dst >= 0 && !is_reg64(insn, (u32)dst, nullptr, DST_OP);
}

/* The records of the instructions from off on move up by len - 1; those
 * of the inserted ones take the patched one's visit and their own width. */
static void adjust_insn_aux_data(struct bpf_verifier_env *env, struct bpf_insn_aux_data *new_data,
				 const struct bpf_prog *new_prog, u32 off, u32 len)
{
	struct bpf_insn_aux_data *old_data = env->insn_aux_data;
	const struct bpf_insn *insn = new_prog->insnsi;
	u32 old_len = new_prog->len - len + 1;

	old_data[off].zext_dst = insn_has_def32(&insn[off + len - 1]);
	if (len == 1)
		return;
	memcpy(new_data, old_data, sizeof(*old_data) * off);
	memcpy(new_data + off + len - 1, old_data + off, sizeof(*old_data) * (old_len - off));
	for (u32 i = off; i < off + len - 1; i++) {
		new_data[i].seen = old_data[off].seen;
		new_data[i].zext_dst = insn_has_def32(&insn[i]);
	}
	env->insn_aux_data = new_data;
	kvfree(old_data);
}

struct bpf_prog *bpf_patch_insn_data(struct bpf_verifier_env *env, u32 off, const struct bpf_insn *patch, u32 len)
{
	struct bpf_insn_aux_data *new_data = nullptr;
	struct bpf_prog *new_prog;

	if (len > 1) {
		new_data = (struct bpf_insn_aux_data *)kvzalloc(sizeof(*new_data) * (env->prog->len + len - 1),
								GFP_KERNEL);
		if (!new_data)
			return nullptr;
	}
	new_prog = bpf_patch_insn_single(env->prog, off, patch, len);
	if (IS_ERR(new_prog)) {
		if (PTR_ERR(new_prog) == -ERANGE)
			verbose(env, "insn %d cannot be patched due to 16-bit range\n", env->insn_aux_data[off].orig_idx);
		kvfree(new_data);
		return nullptr;
	}
	adjust_insn_aux_data(env, new_data, new_prog, off, len);
	if (len > 1) {
		struct bpf_jit_poke_descriptor *tab = new_prog->aux->poke_tab;

		for (u32 i = 0; i <= env->subprog_cnt; i++)
			if (env->subprog_info[i].start > off)
				env->subprog_info[i].start += len - 1;
		for (u32 i = 0; i < new_prog->aux->size_poke_tab; i++)
			if (tab[i].insn_idx > off)
				tab[i].insn_idx += len - 1;
	}
	return new_prog;
}

/* The displacement field of the jump at index i, moved by delta when the
 * jump lands on tgt_idx. */
template <typename T> static int move_jump(T *disp, u32 i, u32 tgt_idx, u32 delta)
{
	T moved;

	if ((s64)i + 1 + *disp != tgt_idx)
		return 0;
	if (__builtin_add_overflow(*disp, (s32)delta, &moved))
		return -ERANGE;
	*disp = moved;
	return 0;
}

int adjust_jmp_off(struct bpf_prog *prog, u32 tgt_idx, u32 delta)
{
	struct bpf_insn *insn = prog->insnsi;

	for (u32 i = 0; i < prog->len; i++, insn++) {
		const u8 code = insn->code;
		int err;

		if ((BPF_CLASS(code) != BPF_JMP && BPF_CLASS(code) != BPF_JMP32) || BPF_OP(code) == BPF_CALL ||
		    BPF_OP(code) == BPF_EXIT)
			continue;
		err = code == (BPF_JMP32 | BPF_JA) ? move_jump(&insn->imm, i, tgt_idx, delta)
						   : move_jump(&insn->off, i, tgt_idx, delta);
		if (err)
			return err;
	}
	return 0;
}

/* A bounded loop's instruction spends the counter below the subprogram's
 * stack, and is taken when it is spent. Writes the patch into buf. */
static u32 counted_may_goto(const struct bpf_insn *insn, u16 stack_depth, struct bpf_insn *buf)
{
	const s16 counter = (s16)(-(s32)stack_depth - 8);

	buf[0] = bpf_ldx_mem(BPF_DW, BPF_REG_AX, BPF_REG_10, counter);
	/* The three instructions after the test move forward targets on. */
	buf[1] = bpf_jmp_imm(BPF_JEQ, BPF_REG_AX, 0, (s16)(insn->off > 0 ? insn->off + 2 : insn->off - 1));
	buf[2] = bpf_alu64_imm(BPF_SUB, BPF_REG_AX, 1);
	buf[3] = bpf_stx_mem(BPF_DW, BPF_REG_10, BPF_REG_AX, counter);
	return 4;
}

/* A bpf_loop call as a loop around a direct call of its callback, with
 * R6-R8 kept in the three slots at fp+stack_base. The call's target is
 * bound once the patch is in. */
static u32 inline_bpf_loop(s16 stack_base, struct bpf_insn *buf)
{
	const s16 r6_off = stack_base, r7_off = (s16)(stack_base + 8), r8_off = (s16)(stack_base + 16);
	u32 n = 0;

	buf[n++] = bpf_jmp_imm(BPF_JLE, BPF_REG_1, BPF_MAX_LOOPS, 2);
	buf[n++] = bpf_mov32_imm(BPF_REG_0, -E2BIG);
	buf[n++] = bpf_ja(16);
	buf[n++] = bpf_stx_mem(BPF_DW, BPF_REG_10, BPF_REG_6, r6_off);
	buf[n++] = bpf_stx_mem(BPF_DW, BPF_REG_10, BPF_REG_7, r7_off);
	buf[n++] = bpf_stx_mem(BPF_DW, BPF_REG_10, BPF_REG_8, r8_off);
	buf[n++] = bpf_mov64_reg(BPF_REG_6, BPF_REG_1);
	buf[n++] = bpf_mov32_imm(BPF_REG_7, 0);
	buf[n++] = bpf_mov64_reg(BPF_REG_8, BPF_REG_3);
	/* The loop: while the counter is below the count, call with the
	 * counter and the context, count, and stop on a non-zero result. */
	buf[n++] = bpf_jmp_reg(BPF_JGE, BPF_REG_7, BPF_REG_6, 5);
	buf[n++] = bpf_mov64_reg(BPF_REG_1, BPF_REG_7);
	buf[n++] = bpf_mov64_reg(BPF_REG_2, BPF_REG_8);
	buf[n++] = bpf_call_rel(0);
	buf[n++] = bpf_alu64_imm(BPF_ADD, BPF_REG_7, 1);
	buf[n++] = bpf_jmp_imm(BPF_JEQ, BPF_REG_0, 0, -6);
	buf[n++] = bpf_mov64_reg(BPF_REG_0, BPF_REG_7);
	buf[n++] = bpf_ldx_mem(BPF_DW, BPF_REG_6, BPF_REG_10, r6_off);
	buf[n++] = bpf_ldx_mem(BPF_DW, BPF_REG_7, BPF_REG_10, r7_off);
	buf[n++] = bpf_ldx_mem(BPF_DW, BPF_REG_8, BPF_REG_10, r8_off);
	return n;
}

/* bpf_loop calls that pass flags 0 and one callback on every path
 * become loops in the program, which saves a helper call per round.
 * Every inlined call of a subprogram shares three slots below its
 * stack. */
static int optimize_bpf_loop(struct bpf_verifier_env *env)
{
	struct bpf_subprog_info *subprogs = env->subprog_info;
	struct bpf_insn buf[19];
	u32 cur_subprog = 0;
	u16 extra = 0;

	for (u32 i = 0; i < env->prog->len; i++) {
		struct bpf_insn *insn = &env->prog->insnsi[i];
		struct bpf_insn_aux_data *aux = &env->insn_aux_data[i];

		if (insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg == 0 && insn->imm == BPF_FUNC_loop &&
		    aux->loop_inline_state.fit_for_inline) {
			u32 depth = subprogs[cur_subprog].stack_depth, pad = round_up(depth, BPF_REG_SIZE) - depth;
			u32 callback = aux->loop_inline_state.callback_subprogno, n;
			struct bpf_prog *prog;

			n = inline_bpf_loop((s16)-(s32)(depth + 3 * BPF_REG_SIZE + pad), buf);
			prog = bpf_patch_insn_data(env, i, buf, n);
			if (!prog)
				return -ENOMEM;
			env->prog = prog;
			env->prog->insnsi[i + 12].imm = (s32)subprogs[callback].start - (s32)(i + 12) - 1;
			extra = (u16)(3 * BPF_REG_SIZE + pad);
			i += n - 1;
		}
		if (subprogs[cur_subprog + 1].start != i + 1)
			continue;
		subprogs[cur_subprog].stack_depth += extra;
		cur_subprog++;
		extra = 0;
	}
	env->prog->aux->stack_depth = subprogs[0].stack_depth;
	return 0;
}

/* Each subprogram that spends a loop counter first sets it, below its
 * stack; jumps back to its start skip that. */
static int init_loop_counters(struct bpf_verifier_env *env)
{
	for (u32 i = 0; i < env->subprog_cnt; i++) {
		struct bpf_subprog_info *sp = &env->subprog_info[i];
		struct bpf_insn buf[2];
		struct bpf_prog *prog;

		if (!sp->stack_extra)
			continue;
		if (sp->stack_extra > BPF_REG_SIZE) {
			verbose(env, "verifier bug: stack_slots supports may_goto only\n");
			return -EFAULT;
		}
		buf[0] = bpf_st_mem(BPF_DW, BPF_REG_10, (s16)-sp->stack_depth, BPF_MAX_LOOPS);
		buf[1] = env->prog->insnsi[sp->start];
		prog = bpf_patch_insn_data(env, sp->start, buf, 2);
		if (!prog)
			return -ENOMEM;
		env->prog = prog;
		WARN_ON_ONCE(adjust_jmp_off(env->prog, sp->start, 1));
	}
	return 0;
}

/* An unprivileged program's code that no path reached becomes jumps to
 * themselves, so that nothing the walk never checked can run, not even
 * speculatively; its layout stays. */
static void sanitize_dead_code(struct bpf_verifier_env *env)
{
	for (u32 i = 0; i < env->prog->len; i++) {
		if (env->insn_aux_data[i].seen)
			continue;
		env->prog->insnsi[i] = bpf_ja(-1);
		env->insn_aux_data[i].zext_dst = false;
	}
}

/* Removes cnt instructions at off, keeping subprogram starts, function
 * and line information and the per-instruction records in step. */
extern "C" int verifier_remove_insns(struct bpf_verifier_env *env, u32 off, u32 cnt)
{
	struct bpf_subprog_info *sp = env->subprog_info;
	struct bpf_prog_aux *aux = env->prog->aux;
	u32 i, j, len = env->prog->len;
	int err;

	err = bpf_remove_insns(env->prog, off, cnt);
	if (err)
		return err;

	for (i = 0; i < env->subprog_cnt && sp[i].start < off; i++)
		;
	for (j = i; j < env->subprog_cnt && sp[j].start < off + cnt; j++)
		;
	if (j < env->subprog_cnt && sp[j].start != off + cnt)
		j--;
	if (j > i) {
		/* Whole subprograms went: their entries (and function
		 * information) go with them; the end marker moves down too. */
		memmove(sp + i, sp + j, sizeof(*sp) * (env->subprog_cnt + 1 - j));
		env->subprog_cnt -= j - i;
		if (aux->func_info) {
			memmove(aux->func_info + i, aux->func_info + j, sizeof(*aux->func_info) * (aux->func_info_cnt - j));
			if (aux->func_info_aux)
				memmove(aux->func_info_aux + i, aux->func_info_aux + j,
					sizeof(*aux->func_info_aux) * (aux->func_info_cnt - j));
			aux->func_info_cnt -= j - i;
		}
	} else if (sp[i].start == off) {
		/* The subprogram that begins at off keeps its start. */
		i++;
	}
	for (; i <= env->subprog_cnt; i++)
		sp[i].start -= cnt;

	if (aux->nr_linfo) {
		struct bpf_line_info *linfo = aux->linfo;
		u32 l_off, l_cnt;

		for (l_off = 0; l_off < aux->nr_linfo && linfo[l_off].insn_off < off; l_off++)
			;
		for (l_cnt = 0; l_off + l_cnt < aux->nr_linfo && linfo[l_off + l_cnt].insn_off < off + cnt; l_cnt++)
			;
		/* Code after the range whose first line entry went keeps the
		 * last removed one, moved to its start. */
		if (l_cnt && off + cnt < len &&
		    (l_off + l_cnt == aux->nr_linfo || linfo[l_off + l_cnt].insn_off != off + cnt)) {
			l_cnt--;
			linfo[l_off + l_cnt].insn_off = off + cnt;
		}
		if (l_cnt) {
			memmove(linfo + l_off, linfo + l_off + l_cnt, sizeof(*linfo) * (aux->nr_linfo - l_off - l_cnt));
			aux->nr_linfo -= l_cnt;
		}
		for (u32 k = l_off; k < aux->nr_linfo; k++)
			linfo[k].insn_off -= cnt;
	}

	memmove(env->insn_aux_data + off, env->insn_aux_data + off + cnt,
		sizeof(*env->insn_aux_data) * (len - off - cnt));
	return 0;
}

static bool insn_is_cond_jump(const struct bpf_insn *insn)
{
	u8 cls = BPF_CLASS(insn->code), op = BPF_OP(insn->code);

	if (cls == BPF_JMP32)
		return op != BPF_JA;
	return cls == BPF_JMP && op != BPF_JA && op != BPF_EXIT && op != BPF_CALL;
}

/* A privileged program's branch of which the walk took one side only
 * becomes a jump to that side. */
static void opt_hard_wire_dead_code_branches(struct bpf_verifier_env *env)
{
	struct bpf_insn_aux_data *aux = env->insn_aux_data;
	struct bpf_insn *insn = env->prog->insnsi;

	for (u32 i = 0; i < env->prog->len; i++) {
		if (!insn_is_cond_jump(&insn[i]))
			continue;
		if (!aux[i + 1].seen)
			insn[i] = bpf_ja(insn[i].off);
		else if (!aux[i + 1 + insn[i].off].seen)
			insn[i] = bpf_ja(0);
	}
}

/* ... and its code that no path reached goes, each run at once. */
static int opt_remove_dead_code(struct bpf_verifier_env *env)
{
	for (u32 i = 0; i < env->prog->len; i++) {
		u32 j = 0;
		int err;

		while (i + j < env->prog->len && !env->insn_aux_data[i + j].seen)
			j++;
		if (!j)
			continue;
		err = verifier_remove_insns(env, i, j);
		if (err)
			return err;
	}
	return 0;
}

/* ... as do the jumps to the next instruction that leaves. */
static int opt_remove_nops(struct bpf_verifier_env *env)
{
	const struct bpf_insn nop = bpf_ja(0);

	for (u32 i = 0; i < env->prog->len; i++) {
		int err;

		if (memcmp(&env->prog->insnsi[i], &nop, sizeof(nop)))
			continue;
		err = verifier_remove_insns(env, i, 1);
		if (err)
			return err;
		i--;
	}
	return 0;
}

/* Division guards, pointer-arithmetic masks, bounded-loop counters and
 * helper-call targets, for the instructions a path reached: others were
 * never checked (a call there may name no helper at all). */
/* A map helper's call goes straight to the map type's own operation. */
static void *map_helper_op(const struct bpf_map_ops *ops, s32 func_id)
{
	switch (func_id) {
	case BPF_FUNC_map_lookup_elem:
		return (void *)ops->map_lookup_elem;
	case BPF_FUNC_map_update_elem:
		return (void *)ops->map_update_elem;
	case BPF_FUNC_map_delete_elem:
		return (void *)ops->map_delete_elem;
	case BPF_FUNC_map_push_elem:
		return (void *)ops->map_push_elem;
	case BPF_FUNC_map_pop_elem:
		return (void *)ops->map_pop_elem;
	case BPF_FUNC_map_peek_elem:
		return (void *)ops->map_peek_elem;
	case BPF_FUNC_redirect_map:
		return (void *)ops->map_redirect;
	case BPF_FUNC_for_each_map_elem:
		return (void *)ops->map_for_each_callback;
	case BPF_FUNC_map_lookup_percpu_elem:
		return (void *)ops->map_lookup_percpu_elem;
	default:
		return nullptr;
	}
}

static s32 call_imm(const void *func) { return (s32)((const u8 *)func - (const u8 *)__bpf_call_base); }

/* A helper call as it runs: the tail call becomes its own instruction,
 * guarded for loaders that keep the speculation guards; a map helper
 * on one map calls the map's operation or the map's inline lookup; any
 * other the helper's function. buf and *n take a replacement. */
static int fixup_helper_call(struct bpf_verifier_env *env, u32 i, struct bpf_insn *buf, u32 *n)
{
	struct bpf_insn *insn = &env->prog->insnsi[i];
	const struct bpf_insn_aux_data *aux = &env->insn_aux_data[i];
	struct bpf_prog *prog = env->prog;
	struct bpf_map *map = aux->map_ptr_state.map_ptr;
	const struct bpf_func_proto *fn;

	if (bpf_jit_inlines_helper_call(insn->imm))
		return 0;
	if (insn->imm == BPF_FUNC_get_route_realm)
		prog->dst_needed = 1;
	if (insn->imm == BPF_FUNC_get_prandom_u32)
		bpf_user_rnd_init_once();
	if (insn->imm == BPF_FUNC_override_return)
		prog->kprobe_override = 1;
	if (insn->imm == BPF_FUNC_tail_call) {
		/* The callee sees the caller's context and packet whole. */
		prog->cb_access = 1;
		if (!(bpf_jit_supports_subprog_tailcalls() && prog->jit_requested))
			prog->aux->stack_depth = MAX_BPF_STACK;
		prog->aux->max_pkt_offset = MAX_PACKET_OFF;
		insn->code = BPF_JMP | BPF_TAIL_CALL;
		insn->imm = 0;
		if (env->bpf_capable && !prog->blinding_requested && prog->jit_requested && map &&
		    !aux->map_ptr_state.poison && !aux->map_ptr_state.unpriv && (aux->map_key_state & BPF_MAP_KEY_SEEN) &&
		    !(aux->map_key_state & BPF_MAP_KEY_POISON)) {
			/* One slot of one array: the JIT jumps there directly
			 * and the array rewrites the jump as the slot changes. */
			struct bpf_jit_poke_descriptor desc = {};
			int ret;

			desc.reason = BPF_POKE_REASON_TAIL_CALL;
			desc.tail_call.map = map;
			desc.tail_call.key = (u32)(aux->map_key_state & ~(BPF_MAP_KEY_SEEN | BPF_MAP_KEY_POISON));
			desc.insn_idx = i;
			ret = bpf_jit_add_poke_descriptor(prog, &desc);
			if (ret < 0) {
				verbose(env, "adding tail call poke descriptor failed\n");
				return ret;
			}
			insn->imm = ret + 1;
			return 0;
		}
		if (!aux->map_ptr_state.unpriv)
			return 0;
		if (aux->map_ptr_state.poison) {
			verbose(env, "tail_call abusing map_ptr\n");
			return -EINVAL;
		}
		/* Out of range falls through; in range the index is masked so
		 * that no speculated path reads past the array. */
		buf[0] = bpf_jmp_imm(BPF_JGE, BPF_REG_3, (s32)map->max_entries, 2);
		buf[1] = bpf_alu32_imm(BPF_AND, BPF_REG_3, (s32)container_of(map, struct bpf_array, map)->index_mask);
		buf[2] = *insn;
		*n = 3;
		return 0;
	}
	if (prog->jit_requested && map && !aux->map_ptr_state.poison && map_helper_op(map->ops, insn->imm)) {
		if (insn->imm == BPF_FUNC_map_lookup_elem && map->ops->map_gen_lookup) {
			int cnt = map->ops->map_gen_lookup(map, buf);

			if (cnt == -EOPNOTSUPP)
				goto direct;
			if (cnt <= 0 || cnt >= 32) {
				verbose(env, "bpf verifier is misconfigured\n");
				return -EINVAL;
			}
			*n = (u32)cnt;
			return 0;
		}
direct:
		insn->imm = call_imm(map_helper_op(map->ops, insn->imm));
		return 0;
	}
	fn = env->ops->get_func_proto((enum bpf_func_id)insn->imm, prog);
	if (!fn || !fn->func) {
		verbose(env, "kernel subsystem misconfigured func %s#%d\n", func_id_name(insn->imm), insn->imm);
		return -EFAULT;
	}
	if (insn->imm == BPF_FUNC_timer_set_callback) {
		/* The hidden third argument: the program that sets it. */
		buf[0] = bpf_ld_imm64_lo(BPF_REG_3, 0, (u64)(unsigned long)prog->aux);
		buf[1] = bpf_ld_imm64_hi((u64)(unsigned long)prog->aux);
		buf[2] = *insn;
		buf[2].imm = call_imm((const void *)fn->func);
		*n = 3;
		return 0;
	}
	if (insn->imm == BPF_FUNC_sk_storage_get || insn->imm == BPF_FUNC_inode_storage_get ||
	    insn->imm == BPF_FUNC_task_storage_get || insn->imm == BPF_FUNC_cgrp_storage_get) {
		/* The hidden fifth argument: how the helper may allocate. */
		gfp_t gfp = aux->storage_get_func_atomic ? GFP_ATOMIC : GFP_KERNEL;

		buf[0] = bpf_mov64_imm(BPF_REG_5, (s32)gfp);
		buf[1] = *insn;
		buf[1].imm = call_imm((const void *)fn->func);
		*n = 2;
		return 0;
	}
	insn->imm = call_imm((const void *)fn->func);
	return 0;
}

/* Each array a direct tail call jumps into learns of the program, so
 * that a change of its slot rewrites the jump. */
static int track_tail_call_maps(struct bpf_verifier_env *env)
{
	struct bpf_prog *prog = env->prog;

	for (u32 i = 0; i < prog->aux->size_poke_tab; i++) {
		struct bpf_map *map = prog->aux->poke_tab[i].tail_call.map;
		int err;

		if (!map->ops->map_poke_track || !map->ops->map_poke_untrack || !map->ops->map_poke_run) {
			verbose(env, "bpf verifier is misconfigured\n");
			return -EINVAL;
		}
		err = map->ops->map_poke_track(map, prog->aux);
		if (err < 0) {
			verbose(env, "tracking tail call prog failed\n");
			return err;
		}
	}
	return 0;
}

static int do_misc_fixups(struct bpf_verifier_env *env)
{
	struct bpf_subprog_info *subprogs = env->subprog_info;
	struct bpf_insn buf[32];
	u32 cur_subprog = 0;
	u16 extra = 0;
	int err;

	for (u32 i = 0; i < env->prog->len; i++) {
		struct bpf_insn *insn = &env->prog->insnsi[i];
		struct bpf_prog *prog;
		u32 n = 0;

		if (!env->insn_aux_data[i].seen) {
			/* Nothing to rewrite. */
		} else if (insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg == 0) {
			int err = fixup_helper_call(env, i, buf, &n);

			if (err)
				return err;
		} else if (bpf_pseudo_kfunc_call(insn)) {
			int err = fixup_kfunc_call(env, insn);

			if (err)
				return err;
		} else if (is_may_goto_insn(insn)) {
			n = counted_may_goto(insn, subprogs[cur_subprog].stack_depth, buf);
			extra = BPF_REG_SIZE;
		} else {
			n = guarded_division(insn, buf);
			if (!n)
				n = masked_ptr_alu(insn, &env->insn_aux_data[i], buf);
		}
		if (n) {
			prog = bpf_patch_insn_data(env, i, buf, n);
			if (!prog)
				return -ENOMEM;
			env->prog = prog;
			i += n - 1;
		}
		if (subprogs[cur_subprog + 1].start != i + 1)
			continue;
		/* The subprogram's last instruction: its stack grows by what
		 * the rewrite put below it. */
		subprogs[cur_subprog].stack_depth += extra;
		subprogs[cur_subprog].stack_extra = extra;
		if (subprogs[cur_subprog].stack_depth > MAX_BPF_STACK) {
			verbose(env, "stack size %d(extra %d) is too large\n", subprogs[cur_subprog].stack_depth, extra);
			return -EINVAL;
		}
		cur_subprog++;
		extra = 0;
	}
	env->prog->aux->stack_depth = subprogs[0].stack_depth;
	err = init_loop_counters(env);
	if (err)
		return err;
	err = track_tail_call_maps(env);
	if (err)
		return err;
	sort_kfunc_descs_by_imm_off(env->prog);
	return 0;
}

/* Upper halves of 32-bit results: cleared explicitly where a JIT needs
 * it (and after a compare-and-exchange, which leaves R0 alone on some
 * paths), and, under the test option, filled with garbage where nothing
 * reads them, to show code that relies on them. */
static int opt_subreg_zext_lo32_rnd_hi32(struct bpf_verifier_env *env, const union bpf_attr *attr)
{
	bool rnd_hi32 = attr->prog_flags & BPF_F_TEST_RND_HI32;
	struct bpf_insn buf[4];

	for (u32 i = 0; i < env->prog->len; i++) {
		struct bpf_insn *insn = &env->prog->insnsi[i];
		const struct bpf_insn_aux_data *aux = &env->insn_aux_data[i];
		int regno = insn_def_regno(insn);
		bool cmpxchg = insn->code == (BPF_STX | BPF_ATOMIC | BPF_W) && insn->imm == BPF_CMPXCHG;
		u32 n = 0;

		if (!aux->zext_dst) {
			if (!rnd_hi32 || regno < 0 || is_reg64(insn, (u32)regno, nullptr, DST_OP) ||
			    (BPF_CLASS(insn->code) == BPF_LDX && base_type(aux->ptr_type) == PTR_TO_CTX))
				goto next;
			buf[n++] = *insn;
			buf[n++] = bpf_mov32_imm(BPF_REG_AX, (s32)get_random_u32());
			buf[n++] = bpf_alu64_imm(BPF_LSH, BPF_REG_AX, 32);
			buf[n++] = bpf_alu64_reg(BPF_OR, (u8)regno, BPF_REG_AX);
		} else {
			if ((!bpf_jit_needs_zext() && !cmpxchg) || bpf_pseudo_kfunc_call(insn))
				goto next;
			if (regno < 0) {
				verbose(env, "verifier bug. zext_dst is set, but no reg is defined\n");
				return -EFAULT;
			}
			buf[n++] = *insn;
			buf[n++] = bpf_zext_reg((u8)regno);
		}
		{
			struct bpf_prog *prog = bpf_patch_insn_data(env, i, buf, n);

			if (!prog)
				return -ENOMEM;
			env->prog = prog;
			i += n - 1;
		}
		continue;
next:
		if (bpf_is_ldimm64(insn))
			i++;
	}
	return 0;
}

static void print_verification_stats(struct bpf_verifier_env *env)
{
	if (env->log.level & BPF_LOG_STATS) {
		verbose(env, "verification time %lld usec\n", env->verification_time / 1000);
		verbose(env, "stack depth ");
		for (u32 i = 0; i < env->subprog_cnt; i++) {
			verbose(env, "%d", env->subprog_info[i].stack_depth);
			if (i + 1 < env->subprog_cnt)
				verbose(env, "+");
		}
		verbose(env, "\n");
	}
	verbose(env, "processed %d insns (limit %d) max_states_per_insn %d total_states %d peak_states %d mark_read %d\n",
		env->insn_processed, BPF_COMPLEXITY_LIMIT_INSNS, env->max_states_per_insn, env->total_states,
		env->peak_states, env->longest_mark_read_walk);
}

/* Checkpoints switched off: the verdicts must not change, only the work
 * done (host tests compare the two). */
extern "C" {
bool bpf_verifier_no_pruning;
}

extern "C" int bpf_check(struct bpf_prog **prog, union bpf_attr *attr, bpfptr_t uattr, u32 uattr_size)
{
	u64 start_time = ktime_get_ns();
	struct bpf_verifier_env *env;
	struct bpf_prog_aux *aux = (*prog)->aux;
	u32 len = (*prog)->len, log_true_size;
	bool is_priv;
	int ret, err;

	env = (struct bpf_verifier_env *)kvzalloc(sizeof(*env), GFP_KERNEL);
	if (!env)
		return -ENOMEM;
	env->insn_aux_data = (struct bpf_insn_aux_data *)kvzalloc(sizeof(struct bpf_insn_aux_data) * max(len, 1u),
								    GFP_KERNEL);
	if (!env->insn_aux_data) {
		kvfree(env);
		return -ENOMEM;
	}
	for (u32 i = 0; i < len; i++)
		env->insn_aux_data[i].orig_idx = i;
	env->prog = *prog;
	env->ops = (*prog)->type < __MAX_BPF_PROG_TYPE ? bpf_verifier_ops_table[(*prog)->type] : nullptr;
	env->no_pruning = bpf_verifier_no_pruning;
	env->fd_array = make_bpfptr(attr->fd_array, uattr.is_kernel);

	env->allow_ptr_leaks = bpf_token_capable(aux->token, CAP_PERFMON);
	env->allow_uninit_stack = env->allow_ptr_leaks;
	env->bypass_spec_v1 = bpf_jit_bypass_spec_v1() || cpu_mitigations_off() || env->allow_ptr_leaks;
	env->bypass_spec_v4 = bpf_jit_bypass_spec_v4() || cpu_mitigations_off() || env->allow_ptr_leaks;
	env->bpf_capable = is_priv = bpf_token_capable(aux->token, CAP_BPF);
	if (!is_priv)
		mutex_lock(&bpf_verifier_lock);

	ret = bpf_vlog_init(&env->log, attr->log_level, (char __user *)(unsigned long)attr->log_buf,
			    attr->log_size);
	if (ret)
		goto err_unlock;
	mark_verifier_state_clean(env);

	env->strict_alignment = (attr->prog_flags & BPF_F_STRICT_ALIGNMENT) && !(attr->prog_flags & BPF_F_ANY_ALIGNMENT);
	env->test_state_freq = is_priv && (attr->prog_flags & BPF_F_TEST_STATE_FREQ);
	env->test_reg_invariants = attr->prog_flags & BPF_F_TEST_REG_INVARIANTS;

	/* The fingerprint is of the program as loaded. */
	ret = bpf_prog_calc_tag(*prog);
	if (ret)
		goto skip_full_check;
	env->explored_states =
		(struct bpf_verifier_state_list **)kvzalloc(sizeof(*env->explored_states) * max(len, 1u), GFP_KERNEL);
	ret = -ENOMEM;
	if (!env->explored_states)
		goto skip_full_check;

	ret = check_btf_info_early(env, attr, uattr);
	if (!ret)
		ret = add_subprog_and_kfunc(env);
	if (!ret)
		ret = check_subprogs(env);
	if (!ret)
		ret = check_btf_info(env, attr, uattr);
	if (!ret)
		ret = resolve_pseudo_ldimm64(env);
	if (!ret)
		ret = check_cfg(env);
	if (!ret)
		ret = check_attach_btf_id(env);
	if (!ret)
		ret = mark_fastcall_patterns(env);
	if (!ret) {
		env->insn_idx = 0;
		ret = do_check_common(env, 0);
	}
	if (!ret)
		aux->stack_depth = env->subprog_info[0].stack_depth;
	if (!ret)
		ret = do_check_subprogs(env);

skip_full_check:
	kvfree(env->explored_states);
	env->explored_states = nullptr;
	if (!ret)
		ret = remove_fastcall_spills_fills(env);
	if (!ret)
		ret = check_max_stack_depth(env);
	if (!ret)
		ret = optimize_bpf_loop(env);
	/* Code no path reached: a privileged program loses it, an
	 * unprivileged one keeps its layout with traps in its place. */
	if (!ret && is_priv) {
		opt_hard_wire_dead_code_branches(env);
		ret = opt_remove_dead_code(env);
		if (!ret)
			ret = opt_remove_nops(env);
	} else if (!ret) {
		sanitize_dead_code(env);
	}
	if (!ret)
		ret = convert_ctx_accesses(env);
	if (!ret)
		ret = do_misc_fixups(env);
	if (!ret)
		ret = opt_subreg_zext_lo32_rnd_hi32(env, attr);
	if (!ret && bpf_jit_needs_zext())
		env->prog->aux->verifier_zext = true;
	if (!ret)
		ret = fixup_call_args(env);
	if (!ret)
		ret = move_used_refs(env);
	if (!ret)
		adjust_btf_func(env);

	env->verification_time = ktime_get_ns() - start_time;
	print_verification_stats(env);
	env->prog->aux->verified_insns = env->insn_processed;

	err = bpf_vlog_finalize(&env->log, &log_true_size);
	if (err)
		ret = err;
	if (uattr_size >= offsetof(union bpf_attr, log_true_size) + sizeof(attr->log_true_size) &&
	    copy_to_bpfptr_offset(uattr, offsetof(union bpf_attr, log_true_size), &log_true_size,
				  sizeof(log_true_size))) {
		ret = -EFAULT;
	}
	release_used_refs(env);
	/* An extension borrowed its target's attach type for the check. */
	if (env->prog->type == BPF_PROG_TYPE_EXT)
		env->prog->expected_attach_type = (enum bpf_attach_type)0;
	if (ret) {
		/* A refused program calls nothing. */
		kfree(env->prog->aux->kfunc_tab);
		env->prog->aux->kfunc_tab = nullptr;
		bpf_free_kfunc_btf_tab((struct bpf_kfunc_btf_tab *)env->prog->aux->kfunc_btf_tab);
		env->prog->aux->kfunc_btf_tab = nullptr;
	}
	*prog = env->prog;
err_unlock:
	if (!is_priv)
		mutex_unlock(&bpf_verifier_lock);
	kvfree(env->insn_hist);
	kvfree(env->insn_aux_data);
	kvfree(env);
	return ret;
}
