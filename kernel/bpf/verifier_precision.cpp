/* Precision of scalars. A checkpoint covers a later state without
 * comparing a scalar that is not precise, so a scalar becomes precise only
 * when its exact range decided something: a pointer offset, a size, a
 * branch that was never taken. The request walks the current path
 * backwards through the instructions and up the chain of checkpoints,
 * following where the value came from, and marks every register and
 * spilled slot that fed it in the checkpoints where they lived.
 *
 * A path is not linear: the walk learns which instruction ran before a
 * jump target, a call or a return from the jump history, one array that
 * all states share, each state owning the slice made since its checkpoint.
 * Patterns the walk does not follow mark every scalar precise instead,
 * which only costs pruning. */
#include "verifier_internal.h"

#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#define BPF_REGMASK_ARGS ((1U << BPF_REG_1) | (1U << BPF_REG_2) | (1U << BPF_REG_3) | (1U << BPF_REG_4) | \
			  (1U << BPF_REG_5))

static bool log_level2(const struct bpf_verifier_env *env) { return env->log.level & BPF_LOG_LEVEL2; }

/* ---- the jump history ---- */

int push_insn_history(struct bpf_verifier_env *env, struct bpf_verifier_state *cur, int insn_flags, u64 linked_regs)
{
	struct bpf_insn_hist_entry *p;

	/* No walk runs any more. */
	if (env->precise_all)
		return 0;
	if (env->cur_hist_ent) {
		/* The two sides of one instruction agree on the slot. */
		WARN_ONCE(env->cur_hist_ent->flags && insn_flags && env->cur_hist_ent->flags != (u32)insn_flags,
			  "verifier insn history bug: insn_idx %d cur flags %x new flags %x\n", env->insn_idx,
			  env->cur_hist_ent->flags, insn_flags);
		env->cur_hist_ent->flags |= insn_flags;
		WARN_ONCE(env->cur_hist_ent->linked_regs != 0,
			  "verifier insn history bug: insn_idx %d linked_regs != 0: %#llx\n", env->insn_idx,
			  (unsigned long long)env->cur_hist_ent->linked_regs);
		env->cur_hist_ent->linked_regs = linked_regs;
		return 0;
	}
	if (cur->insn_hist_end >= BPF_INSN_HIST_MAX) {
		/* A path this long would make each walk as long. */
		env->precise_all = true;
		return 0;
	}
	if (cur->insn_hist_end + 1 > env->insn_hist_cap) {
		/* Doubled, so that a long path does not copy the array at
		 * every entry. */
		u32 cap = max_t(u32, cur->insn_hist_end + 1, env->insn_hist_cap * 2);

		p = (struct bpf_insn_hist_entry *)kvrealloc(env->insn_hist, cap * sizeof(*p), GFP_KERNEL);
		if (!p)
			return -ENOMEM;
		env->insn_hist = p;
		env->insn_hist_cap = cap;
	}
	p = &env->insn_hist[cur->insn_hist_end];
	p->idx = env->insn_idx;
	p->prev_idx = env->prev_insn_idx;
	p->flags = (u32)insn_flags;
	p->linked_regs = linked_regs;
	cur->insn_hist_end++;
	env->cur_hist_ent = p;
	return 0;
}

static struct bpf_insn_hist_entry *get_insn_hist_entry(struct bpf_verifier_env *env, u32 hist_start, u32 hist_end,
						       int insn_idx)
{
	if (hist_end > hist_start && env->insn_hist[hist_end - 1].idx == (u32)insn_idx)
		return &env->insn_hist[hist_end - 1];
	return nullptr;
}

/* The instruction that ran before i in st, or -1 when i began st. */
static int get_prev_insn_idx(const struct bpf_verifier_env *env, const struct bpf_verifier_state *st, int i,
			     u32 *hist_endp)
{
	u32 cnt = *hist_endp - st->insn_hist_start;

	if ((u32)i == st->first_insn_idx) {
		if (cnt == 0)
			return -1;
		if (cnt == 1 && env->insn_hist[st->insn_hist_start].idx == (u32)i)
			return -1;
	}
	if (cnt && env->insn_hist[*hist_endp - 1].idx == (u32)i) {
		(*hist_endp)--;
		return (int)env->insn_hist[*hist_endp].prev_idx;
	}
	return i - 1;
}

/* ---- linked registers ---- */

u64 linked_regs_pack(const struct linked_regs *s)
{
	u64 val = 0;

	for (int i = 0; i < s->cnt; i++) {
		const struct linked_reg *e = &s->entries[i];
		u64 tmp = e->frameno | ((u64)e->spi << 3) | (e->is_reg ? 1ULL << 9 : 0);

		val <<= 10;
		val |= tmp & 0x3ff;
	}
	val <<= 4;
	val |= (u64)s->cnt;
	return val;
}

void linked_regs_unpack(u64 val, struct linked_regs *s)
{
	s->cnt = (int)(val & 0xf);
	val >>= 4;
	for (int i = s->cnt - 1; i >= 0; i--) {
		struct linked_reg *e = &s->entries[i];
		u64 tmp = val & 0x3ff;

		e->frameno = tmp & 0x7;
		e->spi = (tmp >> 3) & 0x3f;
		e->is_reg = (tmp >> 9) & 1;
		val >>= 10;
	}
}

/* ---- the tracked set ---- */

static void bt_init(struct backtrack_state *bt, struct bpf_verifier_env *env, u32 frame)
{
	memset(bt, 0, sizeof(*bt));
	bt->env = env;
	bt->frame = frame;
}

static void bt_reset(struct backtrack_state *bt)
{
	struct bpf_verifier_env *env = bt->env;

	bt_init(bt, env, 0);
}

static bool bt_empty(const struct backtrack_state *bt)
{
	u64 mask = 0;

	for (u32 i = 0; i <= bt->frame; i++)
		mask |= bt->reg_masks[i] | bt->stack_masks[i];
	return mask == 0;
}

static int bt_subprog_enter(struct backtrack_state *bt)
{
	if (bt->frame == MAX_CALL_FRAMES - 1) {
		verbose(bt->env, "BUG subprog enter from frame %d\n", bt->frame);
		WARN_ONCE(1, "verifier backtracking bug");
		return -EFAULT;
	}
	bt->frame++;
	return 0;
}

static int bt_subprog_exit(struct backtrack_state *bt)
{
	if (bt->frame == 0) {
		verbose(bt->env, "BUG subprog exit from frame 0\n");
		WARN_ONCE(1, "verifier backtracking bug");
		return -EFAULT;
	}
	bt->frame--;
	return 0;
}

static void bt_set_frame_reg(struct backtrack_state *bt, u32 frame, u32 reg) { bt->reg_masks[frame] |= 1U << reg; }
static void bt_clear_frame_reg(struct backtrack_state *bt, u32 frame, u32 reg)
{
	bt->reg_masks[frame] &= ~(1U << reg);
}
static void bt_set_reg(struct backtrack_state *bt, u32 reg) { bt_set_frame_reg(bt, bt->frame, reg); }
static void bt_clear_reg(struct backtrack_state *bt, u32 reg) { bt_clear_frame_reg(bt, bt->frame, reg); }
static void bt_set_frame_slot(struct backtrack_state *bt, u32 frame, u32 slot)
{
	bt->stack_masks[frame] |= 1ULL << slot;
}
static void bt_clear_frame_slot(struct backtrack_state *bt, u32 frame, u32 slot)
{
	bt->stack_masks[frame] &= ~(1ULL << slot);
}
static u32 bt_reg_mask(const struct backtrack_state *bt) { return bt->reg_masks[bt->frame]; }
static u64 bt_stack_mask(const struct backtrack_state *bt) { return bt->stack_masks[bt->frame]; }
static bool bt_is_reg_set(const struct backtrack_state *bt, u32 reg) { return bt->reg_masks[bt->frame] & (1U << reg); }
static bool bt_is_frame_reg_set(const struct backtrack_state *bt, u32 frame, u32 reg)
{
	return bt->reg_masks[frame] & (1U << reg);
}
static bool bt_is_frame_slot_set(const struct backtrack_state *bt, u32 frame, u32 slot)
{
	return bt->stack_masks[frame] & (1ULL << slot);
}

/* "r1,r6" */
static void fmt_reg_mask(char *buf, size_t buf_sz, u32 reg_mask)
{
	const char *sep = "";
	size_t n = 0;

	buf[0] = '\0';
	for (int i = 0; i < 32 && n < buf_sz; i++) {
		if (!(reg_mask & (1U << i)))
			continue;
		n += (size_t)snprintf(buf + n, buf_sz - n, "%sr%d", sep, i);
		sep = ",";
	}
}

/* "-8,-24" */
static void fmt_stack_mask(char *buf, size_t buf_sz, u64 stack_mask)
{
	const char *sep = "";
	size_t n = 0;

	buf[0] = '\0';
	for (int i = 0; i < 64 && n < buf_sz; i++) {
		if (!(stack_mask & (1ULL << i)))
			continue;
		n += (size_t)snprintf(buf + n, buf_sz - n, "%s%d", sep, -(i + 1) * 8);
		sep = ",";
	}
}

/* Every member of a linked set is tracked once one is: they learned
 * their bounds from each other at the jump. */
static void bt_sync_linked_regs(struct backtrack_state *bt, const struct bpf_insn_hist_entry *hist)
{
	struct linked_regs linked;
	bool some_precise = false;

	if (!hist || hist->linked_regs == 0)
		return;
	linked_regs_unpack(hist->linked_regs, &linked);
	for (int i = 0; i < linked.cnt; i++) {
		const struct linked_reg *e = &linked.entries[i];

		if ((e->is_reg && bt_is_frame_reg_set(bt, e->frameno, e->regno)) ||
		    (!e->is_reg && bt_is_frame_slot_set(bt, e->frameno, e->spi))) {
			some_precise = true;
			break;
		}
	}
	if (!some_precise)
		return;
	for (int i = 0; i < linked.cnt; i++) {
		const struct linked_reg *e = &linked.entries[i];

		if (e->is_reg)
			bt_set_frame_reg(bt, e->frameno, e->regno);
		else
			bt_set_frame_slot(bt, e->frameno, e->spi);
	}
}

static u32 insn_stack_access_spi(u32 flags) { return (flags >> INSN_F_SPI_SHIFT) & INSN_F_SPI_MASK; }
static u32 insn_stack_access_frameno(u32 flags) { return flags & INSN_F_FRAMENO_MASK; }

static bool is_spilled_scalar_reg(const struct bpf_stack_state *stack)
{
	return stack->slot_type[BPF_REG_SIZE - 1] == STACK_SPILL && stack->spilled_ptr.type == SCALAR_VALUE;
}

/* ---- one step back ---- */

static int backtrack_bug_regs(struct backtrack_state *bt)
{
	verbose(bt->env, "BUG regs %x\n", bt_reg_mask(bt));
	WARN_ONCE(1, "verifier backtracking bug");
	return -EFAULT;
}

/* Leaving a frame backwards at its entry, where only its arguments can
 * still be looked for. */
static int check_frame_left_clean(struct backtrack_state *bt, const char *kind)
{
	if (bt_reg_mask(bt) & ~BPF_REGMASK_ARGS)
		return backtrack_bug_regs(bt);
	if (bt_stack_mask(bt) != 0) {
		verbose(bt->env, "BUG stack slots %llx\n", (unsigned long long)bt_stack_mask(bt));
		WARN_ONCE(1, "verifier backtracking bug (%s leftover stack slots)", kind);
		return -EFAULT;
	}
	return 0;
}

/* What instruction idx needs tracked before it, given what is tracked
 * after it; subseq_idx ran after it on this path. */
static int backtrack_insn(struct bpf_verifier_env *env, int idx, int subseq_idx,
			  const struct bpf_insn_hist_entry *hist, struct backtrack_state *bt)
{
	int err;

	struct bpf_insn *insn = env->prog->insnsi + idx;
	u8 cls = BPF_CLASS(insn->code), opcode = BPF_OP(insn->code), mode = BPF_MODE(insn->code);
	u32 dreg = insn->dst_reg, sreg = insn->src_reg, spi, fr;

	if (insn->code == 0)
		return 0;
	if (log_level2(env)) {
		fmt_reg_mask(env->tmp_str_buf, sizeof(env->tmp_str_buf), bt_reg_mask(bt));
		verbose(env, "mark_precise: frame%d: regs=%s ", bt->frame, env->tmp_str_buf);
		fmt_stack_mask(env->tmp_str_buf, sizeof(env->tmp_str_buf), bt_stack_mask(bt));
		verbose(env, "stack=%s before ", env->tmp_str_buf);
		verbose(env, "%d: ", idx);
		print_insn(env, insn);
	}

	if (cls == BPF_ALU || cls == BPF_ALU64) {
		if (!bt_is_reg_set(bt, dreg))
			return 0;
		if (opcode == BPF_END || opcode == BPF_NEG)
			return 0;
		if (opcode == BPF_MOV) {
			/* The copy's value is the source's; a constant is its
			 * own origin. */
			bt_clear_reg(bt, dreg);
			if (BPF_SRC(insn->code) == BPF_X && sreg != BPF_REG_FP)
				bt_set_reg(bt, sreg);
		} else if (BPF_SRC(insn->code) == BPF_X && sreg != BPF_REG_FP) {
			bt_set_reg(bt, sreg);
		}
	} else if (cls == BPF_LDX) {
		if (!bt_is_reg_set(bt, dreg))
			return 0;
		bt_clear_reg(bt, dreg);
		/* A fill carries the slot's value; other loads are origins. */
		if (!hist || !(hist->flags & INSN_F_STACK_ACCESS))
			return 0;
		spi = insn_stack_access_spi(hist->flags);
		fr = insn_stack_access_frameno(hist->flags);
		bt_set_frame_slot(bt, fr, spi);
	} else if (cls == BPF_STX || cls == BPF_ST) {
		/* A scalar used as an address: not followed. */
		if (bt_is_reg_set(bt, dreg))
			return -ENOTSUPP;
		if (cls == BPF_STX && mode == BPF_ATOMIC) {
			int load_reg = insn->imm == BPF_CMPXCHG ? (int)BPF_REG_0 : (int)sreg;

			/* A fetched value comes from memory that atomics
			 * leave unknown: not followed. */
			if ((insn->imm & BPF_FETCH) && bt_is_reg_set(bt, (u32)load_reg))
				return -ENOTSUPP;
			if (hist && (hist->flags & INSN_F_STACK_ACCESS) &&
			    bt_is_frame_slot_set(bt, insn_stack_access_frameno(hist->flags),
						 insn_stack_access_spi(hist->flags)))
				return -ENOTSUPP;
			return 0;
		}
		if (!hist || !(hist->flags & INSN_F_STACK_ACCESS))
			return 0;
		spi = insn_stack_access_spi(hist->flags);
		fr = insn_stack_access_frameno(hist->flags);
		if (!bt_is_frame_slot_set(bt, fr, spi))
			return 0;
		bt_clear_frame_slot(bt, fr, spi);
		if (cls == BPF_STX)
			bt_set_reg(bt, sreg);
	} else if (cls == BPF_JMP || cls == BPF_JMP32) {
		if (is_sync_callback_calling_insn(insn) && idx != subseq_idx - 1) {
			/* Reached from the callback's first instruction: the
			 * walk leaves the callback, whose arguments the helper
			 * set, not the program. */
			err = check_frame_left_clean(bt, "callback");
			if (err)
				return err;
			for (u32 i = BPF_REG_1; i <= BPF_REG_5; i++)
				bt_clear_reg(bt, i);
			return bt_subprog_exit(bt);
		}
		if (bpf_pseudo_call(insn)) {
			/* Reached from the callee's first instruction: the
			 * walk leaves the callee, its arguments come from the
			 * caller's registers. */
			int subprog = find_subprog(env, idx + insn->imm + 1);

			if (subprog < 0)
				return -EFAULT;
			err = check_frame_left_clean(bt, "subprog");
			if (err)
				return err;
			if (bt->frame == 0)
				return bt_subprog_exit(bt);
			for (u32 i = BPF_REG_1; i <= BPF_REG_5; i++) {
				if (bt_is_reg_set(bt, i)) {
					bt_clear_reg(bt, i);
					bt_set_frame_reg(bt, bt->frame - 1, i);
				}
			}
			return bt_subprog_exit(bt);
		}
		if (opcode == BPF_CALL) {
			if (insn->src_reg == BPF_PSEUDO_KFUNC_CALL && insn->imm == 0)
				return -ENOTSUPP;
			/* The result is an origin; the arguments were
			 * clobbered, so nothing after read them. */
			bt_clear_reg(bt, BPF_REG_0);
			if (bt_reg_mask(bt) & BPF_REGMASK_ARGS)
				return backtrack_bug_regs(bt);
		} else if (opcode == BPF_EXIT) {
			bool r0_precise;

			/* Reached from the return point: the walk enters the
			 * callee, which computed R0. After a callback the
			 * walk went on at the call, which the callback's
			 * path reached with the caller's arguments as the
			 * caller set them before it: they are followed there. */
			if (subseq_idx >= 0 && is_sync_callback_calling_insn(&env->prog->insnsi[subseq_idx]))
				for (u32 i = BPF_REG_1; i <= BPF_REG_5; i++)
					bt_clear_reg(bt, i);
			if (bt_reg_mask(bt) & BPF_REGMASK_ARGS)
				return backtrack_bug_regs(bt);
			r0_precise = subseq_idx - 1 >= 0 && bpf_pseudo_call(&env->prog->insnsi[subseq_idx - 1]) &&
				     bt_is_reg_set(bt, BPF_REG_0);
			bt_clear_reg(bt, BPF_REG_0);
			if (bt_subprog_enter(bt))
				return -EFAULT;
			if (r0_precise)
				bt_set_reg(bt, BPF_REG_0);
		} else if (BPF_SRC(insn->code) == BPF_X) {
			if (!bt_is_reg_set(bt, dreg) && !bt_is_reg_set(bt, sreg))
				return 0;
			/* A comparison that narrowed one side narrowed it by
			 * the other, except a stack pointer, which has no
			 * number to keep. */
			if (!hist || !(hist->flags & INSN_F_SRC_REG_STACK))
				bt_set_reg(bt, sreg);
			if (!hist || !(hist->flags & INSN_F_DST_REG_STACK))
				bt_set_reg(bt, dreg);
		}
	} else if (cls == BPF_LD) {
		if (!bt_is_reg_set(bt, dreg))
			return 0;
		bt_clear_reg(bt, dreg);
		if (mode == BPF_IND || mode == BPF_ABS)
			return -ENOTSUPP;
	}
	return 0;
}

/* ---- the fallback ---- */

void mark_all_scalars_precise(struct bpf_verifier_env *env, struct bpf_verifier_state *st)
{
	if (log_level2(env))
		verbose(env, "mark_precise: frame%d: falling back to forcing all scalars precise\n", st->curframe);
	/* The current state is not compared against; its checkpoints are. */
	for (st = st->parent; st; st = st->parent) {
		for (int i = 0; i <= (int)st->curframe; i++) {
			struct bpf_func_state *func = st->frame[i];

			for (int j = 0; j < BPF_REG_FP; j++) {
				struct bpf_reg_state *reg = &func->regs[j];

				if (reg->type != SCALAR_VALUE || reg->precise)
					continue;
				reg->precise = true;
				if (log_level2(env))
					verbose(env, "force_precise: frame%d: forcing r%d to be precise\n", i, j);
			}
			for (int j = 0; j < func->allocated_stack / BPF_REG_SIZE; j++) {
				struct bpf_reg_state *reg = &func->stack[j].spilled_ptr;

				if (!is_spilled_scalar_reg(&func->stack[j]) || reg->precise)
					continue;
				reg->precise = true;
				if (log_level2(env))
					verbose(env, "force_precise: frame%d: forcing fp%d to be precise\n", i,
						-(j + 1) * 8);
			}
		}
	}
}

void mark_all_scalars_imprecise(struct bpf_verifier_env *env, struct bpf_verifier_state *st)
{
	(void)env;
	for (int i = 0; i <= (int)st->curframe; i++) {
		struct bpf_func_state *func = st->frame[i];

		for (int j = 0; j < BPF_REG_FP; j++)
			if (func->regs[j].type == SCALAR_VALUE)
				func->regs[j].precise = false;
		for (int j = 0; j < func->allocated_stack / BPF_REG_SIZE; j++)
			if (is_spilled_scalar_reg(&func->stack[j]))
				func->stack[j].spilled_ptr.precise = false;
	}
}

/* ---- the walk ---- */

static int backtracking_bug(struct bpf_verifier_env *env, const char *what)
{
	WARN_ONCE(1, "%s", what);
	(void)env;
	return -EFAULT;
}

/* Marks in this checkpoint what the walk still tracks; what was already
 * precise had its sources marked before. */
static int mark_in_checkpoint(struct bpf_verifier_env *env, struct bpf_verifier_state *st)
{
	struct backtrack_state *bt = &env->bt;

	if (bt->frame > st->curframe) {
		verbose(env, "BUG backtracking frame %d of %d\n", bt->frame, st->curframe);
		return backtracking_bug(env, "verifier backtracking bug");
	}
	for (int fr = (int)bt->frame; fr >= 0; fr--) {
		struct bpf_func_state *func = st->frame[fr];
		u32 nslots = (u32)func->allocated_stack / BPF_REG_SIZE;

		for (u32 i = 0; i < MAX_BPF_REG; i++) {
			struct bpf_reg_state *reg = &func->regs[i];

			if (!bt_is_frame_reg_set(bt, (u32)fr, i))
				continue;
			if (reg->type != SCALAR_VALUE || reg->precise)
				bt_clear_frame_reg(bt, (u32)fr, i);
			else
				reg->precise = true;
		}
		for (u32 i = 0; i < 64; i++) {
			struct bpf_reg_state *reg;

			if (!bt_is_frame_slot_set(bt, (u32)fr, i))
				continue;
			if (i >= nslots) {
				verbose(env, "BUG backtracking (stack slot %d, total slots %d)\n", i, nslots);
				return backtracking_bug(env, "verifier backtracking bug (stack slot out of bounds)");
			}
			reg = &func->stack[i].spilled_ptr;
			if (!is_spilled_scalar_reg(&func->stack[i]) || reg->precise)
				bt_clear_frame_slot(bt, (u32)fr, i);
			else
				reg->precise = true;
		}
		if (log_level2(env)) {
			fmt_reg_mask(env->tmp_str_buf, sizeof(env->tmp_str_buf), bt->reg_masks[fr]);
			verbose(env, "mark_precise: frame%d: parent state regs=%s ", fr, env->tmp_str_buf);
			fmt_stack_mask(env->tmp_str_buf, sizeof(env->tmp_str_buf), bt->stack_masks[fr]);
			verbose(env, "stack=%s: ", env->tmp_str_buf);
			print_verifier_state(env, st->frame[fr], true);
		}
	}
	return 0;
}

/* With regno >= 0 that register of the current frame is the one tracked;
 * with -1 the masks the caller filled are. */
static int __mark_chain_precision(struct bpf_verifier_env *env, int regno)
{
	struct backtrack_state *bt = &env->bt;
	struct bpf_verifier_state *st = env->cur_state;
	int first_idx = (int)st->first_insn_idx, last_idx = (int)env->insn_idx, subseq_idx = -1;
	bool skip_first = true;
	int err;

	/* Precision serves only comparisons with checkpoints. */
	if (!env->bpf_capable || env->no_pruning || env->precise_all)
		return 0;
	if (regno >= 0) {
		struct bpf_reg_state *reg = &st->frame[bt->frame]->regs[regno];

		if (reg->type != SCALAR_VALUE) {
			WARN_ONCE(1, "backtracing misuse");
			return -EFAULT;
		}
		bt_set_reg(bt, (u32)regno);
	}
	if (bt_empty(bt))
		return 0;

	for (;;) {
		u32 hist_end = st->insn_hist_end;

		if (log_level2(env))
			verbose(env, "mark_precise: frame%d: last_idx %d first_idx %d subseq_idx %d \n", bt->frame,
				last_idx, first_idx, subseq_idx);
		if (last_idx < 0) {
			/* The entry of the verified function: only a global
			 * subprogram's arguments come from outside. */
			struct bpf_func_state *f0 = st->frame[0];

			if (st->curframe == 0 && f0->subprogno > 0 && f0->callsite == -1 && bt_stack_mask(bt) == 0 &&
			    (bt_reg_mask(bt) & ~BPF_REGMASK_ARGS) == 0) {
				for (u32 i = BPF_REG_1; i <= BPF_REG_5; i++)
					if (bt_is_reg_set(bt, i) && f0->regs[i].type == SCALAR_VALUE)
						f0->regs[i].precise = true;
				bt_reset(bt);
				return 0;
			}
			verbose(env, "BUG backtracking func entry subprog %d reg_mask %x stack_mask %llx\n",
				f0->subprogno, bt_reg_mask(bt), (unsigned long long)bt_stack_mask(bt));
			return backtracking_bug(env, "verifier backtracking bug");
		}
		for (int i = last_idx;;) {
			if (skip_first) {
				err = 0;
				skip_first = false;
			} else {
				struct bpf_insn_hist_entry *hist =
					get_insn_hist_entry(env, st->insn_hist_start, hist_end, i);

				bt_sync_linked_regs(bt, hist);
				err = backtrack_insn(env, i, subseq_idx, hist, bt);
				if (!err)
					bt_sync_linked_regs(bt, hist);
			}
			if (err == -ENOTSUPP) {
				mark_all_scalars_precise(env, env->cur_state);
				bt_reset(bt);
				return 0;
			}
			if (err)
				return err;
			if (bt_empty(bt))
				return 0;
			subseq_idx = i;
			if (++env->bt_steps > BPF_COMPLEXITY_LIMIT_INSNS) {
				/* Long walks cost more than the pruning they
				 * buy: every scalar counts as precise from now. */
				env->precise_all = true;
				bt_reset(bt);
				return 0;
			}
			i = get_prev_insn_idx(env, st, i, &hist_end);
			if (i < 0)
				break;
			if (i >= (int)env->prog->len) {
				verbose(env, "BUG backtracking idx %d\n", i);
				return backtracking_bug(env, "verifier backtracking bug");
			}
		}
		st = st->parent;
		if (!st)
			break;
		err = mark_in_checkpoint(env, st);
		if (err)
			return err;
		if (bt_empty(bt))
			return 0;
		subseq_idx = first_idx;
		last_idx = (int)st->last_insn_idx;
		first_idx = (int)st->first_insn_idx;
	}
	/* Sources not found on the path, as a slot read through another
	 * register than the frame pointer. */
	if (!bt_empty(bt)) {
		mark_all_scalars_precise(env, env->cur_state);
		bt_reset(bt);
	}
	return 0;
}

int mark_chain_precision(struct bpf_verifier_env *env, int regno)
{
	bt_init(&env->bt, env, env->cur_state->curframe);
	return __mark_chain_precision(env, regno);
}

int mark_chain_precision_batch(struct bpf_verifier_env *env) { return __mark_chain_precision(env, -1); }

/* A covering checkpoint's continuation needed its precise scalars exact;
 * the current path must keep exact the values that match them. */
int propagate_precision(struct bpf_verifier_env *env, const struct bpf_verifier_state *old)
{
	struct backtrack_state *bt = &env->bt;

	bt_init(bt, env, old->curframe);
	for (int fr = (int)old->curframe; fr >= 0; fr--) {
		const struct bpf_func_state *state = old->frame[fr];
		bool first = true;

		for (int i = 0; i < BPF_REG_FP; i++) {
			const struct bpf_reg_state *reg = &state->regs[i];

			if (reg->type != SCALAR_VALUE || !reg->precise || !(reg->live & REG_LIVE_READ))
				continue;
			bt_set_frame_reg(bt, (u32)fr, (u32)i);
			if (log_level2(env)) {
				if (first)
					verbose(env, "frame %d: propagating r%d", fr, i);
				else
					verbose(env, ",r%d", i);
			}
			first = false;
		}
		for (int i = 0; i < state->allocated_stack / BPF_REG_SIZE; i++) {
			if (!is_spilled_scalar_reg(&state->stack[i]) || !state->stack[i].spilled_ptr.precise ||
			    !(state->stack[i].spilled_ptr.live & REG_LIVE_READ))
				continue;
			bt_set_frame_slot(bt, (u32)fr, (u32)i);
			if (log_level2(env)) {
				if (first)
					verbose(env, "frame %d: propagating fp%d", fr, (-i - 1) * BPF_REG_SIZE);
				else
					verbose(env, ",fp%d", (-i - 1) * BPF_REG_SIZE);
			}
			first = false;
		}
		if (!first && log_level2(env))
			verbose(env, "\n");
	}
	return mark_chain_precision_batch(env);
}
