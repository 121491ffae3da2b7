/* After the check: the program's view of its context becomes accesses of
 * the kernel's own objects through the program type's converter, narrow
 * loads of wider fields are widened and cut back to size, loads through
 * kernel-object pointers become loads that may fault, and the program
 * type's prologue and epilogue go in. Each rewritten load or store keeps
 * the pointer kind the walk recorded for it. */
#include "verifier_internal.h"

#include <korvu/bpf_insn.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/string.h>

#define INSN_BUF_SIZE 32

static int misconfigured(struct bpf_verifier_env *env)
{
	verbose(env, "bpf verifier is misconfigured\n");
	return -EINVAL;
}

static int patch(struct bpf_verifier_env *env, u32 off, const struct bpf_insn *buf, u32 cnt)
{
	struct bpf_prog *prog = bpf_patch_insn_data(env, off, buf, cnt);

	if (!prog)
		return -ENOMEM;
	env->prog = prog;
	return 0;
}

static bool is_ldx_read(u8 code)
{
	if (BPF_CLASS(code) != BPF_LDX)
		return false;
	if (BPF_MODE(code) == BPF_MEM)
		return true;
	return BPF_MODE(code) == BPF_MEMSX && BPF_SIZE(code) != BPF_DW;
}

static bool is_store(u8 code)
{
	return (BPF_CLASS(code) == BPF_STX || BPF_CLASS(code) == BPF_ST) && BPF_MODE(code) == BPF_MEM;
}

/* The context's epilogue replaces the main program's exits, after its
 * context pointer was kept below the frame; its prologue goes first. */
static int insert_prologue_epilogue(struct bpf_verifier_env *env, struct bpf_insn *epilogue, int *epilogue_cnt)
{
	const struct bpf_verifier_ops *ops = env->ops;
	struct bpf_subprog_info *main = &env->subprog_info[0];
	struct bpf_insn buf[INSN_BUF_SIZE + 1];
	int cnt, inserted = 0, err;

	*epilogue_cnt = 0;
	if (ops && ops->gen_epilogue) {
		cnt = ops->gen_epilogue(epilogue, env->prog, (s16)-(main->stack_depth + 8));
		if (cnt >= INSN_BUF_SIZE)
			return misconfigured(env);
		if (cnt) {
			main->stack_depth += 8;
			buf[0] = bpf_stx_mem(BPF_DW, BPF_REG_FP, BPF_REG_1, (s16)-main->stack_depth);
			buf[1] = env->prog->insnsi[0];
			err = patch(env, 0, buf, 2);
			if (err)
				return err;
			inserted++;
			*epilogue_cnt = cnt;
		}
	}
	if ((ops && ops->gen_prologue) || env->seen_direct_write) {
		if (!ops || !ops->gen_prologue)
			return misconfigured(env);
		cnt = ops->gen_prologue(buf, env->seen_direct_write, env->prog);
		if (cnt >= INSN_BUF_SIZE)
			return misconfigured(env);
		if (cnt) {
			buf[cnt] = env->prog->insnsi[0];
			err = patch(env, 0, buf, (u32)cnt + 1);
			if (err)
				return err;
			inserted += cnt;
		}
	}
	/* Jumps back to the start mean the program's own first instruction. */
	if (inserted)
		WARN_ON(adjust_jmp_off(env->prog, 0, (u32)inserted));
	return inserted;
}

/* A narrow load of a wider context field: its place in the field. */
static u32 narrow_shift(int off, u32 size_default) { return (u32)(off & (int)(size_default - 1)) * 8; }

int convert_ctx_accesses(struct bpf_verifier_env *env)
{
	const struct bpf_verifier_ops *ops = env->ops;
	struct bpf_insn insn_buf[INSN_BUF_SIZE], epilogue_buf[INSN_BUF_SIZE];
	u32 insn_cnt, epilogue_idx = 0;
	int delta, epilogue_cnt, cnt;

	delta = insert_prologue_epilogue(env, epilogue_buf, &epilogue_cnt);
	if (delta < 0)
		return delta;
	insn_cnt = env->prog->len - (u32)delta;
	for (u32 i = 0; i < insn_cnt; i++) {
		u32 idx = i + (u32)delta;
		struct bpf_insn *insn = &env->prog->insnsi[idx];
		const struct bpf_insn_aux_data *aux = &env->insn_aux_data[idx];
		enum bpf_access_type type;
		u32 target_size = 0, size, size_default;
		bool narrower;
		int ctx_field_size, off, err;
		u8 mode;

		if (is_ldx_read(insn->code)) {
			type = BPF_READ;
		} else if (is_store(insn->code)) {
			type = BPF_WRITE;
		} else if (BPF_CLASS(insn->code) == BPF_STX && BPF_MODE(insn->code) == BPF_ATOMIC &&
			   base_type(aux->ptr_type) == PTR_TO_ARENA) {
			insn->code = BPF_STX | BPF_PROBE_ATOMIC | BPF_SIZE(insn->code);
			env->prog->aux->num_exentries++;
			continue;
		} else if (insn->code == (BPF_JMP | BPF_EXIT) && epilogue_cnt && idx < env->subprog_info[1].start) {
			/* The first exit becomes the epilogue, the others a
			 * jump to it. */
			if (epilogue_idx) {
				insn_buf[0] = bpf_gotol((s32)epilogue_idx - (s32)idx - 1);
				cnt = 1;
			} else {
				memcpy(insn_buf, epilogue_buf, sizeof(epilogue_buf[0]) * epilogue_cnt);
				cnt = epilogue_cnt;
				epilogue_idx = idx;
			}
			goto patch_insn_buf;
		} else {
			continue;
		}

		switch (base_type(aux->ptr_type)) {
		case PTR_TO_CTX:
			if (!ops || !ops->convert_ctx_access)
				continue;
			break;
		case PTR_TO_BTF_ID:
			/* A kernel object may be gone: its reads fault softly. */
			if (type == BPF_READ) {
				insn->code = BPF_LDX | (BPF_MODE(insn->code) == BPF_MEMSX ? BPF_PROBE_MEMSX : BPF_PROBE_MEM) |
					     BPF_SIZE(insn->code);
				env->prog->aux->num_exentries++;
			}
			continue;
		case PTR_TO_ARENA:
			if (BPF_MODE(insn->code) == BPF_MEMSX) {
				verbose(env, "sign extending loads from arena are not supported yet\n");
				return -EOPNOTSUPP;
			}
			insn->code = BPF_CLASS(insn->code) | BPF_PROBE_MEM32 | BPF_SIZE(insn->code);
			env->prog->aux->num_exentries++;
			continue;
		default:
			/* Sockets have no converter here: no helper hands one
			 * out. */
			continue;
		}

		ctx_field_size = aux->ctx_field_size;
		size = (u32)bpf_size_to_bytes(BPF_SIZE(insn->code));
		mode = BPF_MODE(insn->code);
		narrower = (int)size < ctx_field_size;
		size_default = ctx_field_size > 8 && ctx_field_size % 8 == 0 ? 8 : (u32)ctx_field_size;
		off = insn->off;
		if (narrower) {
			u8 size_code = ctx_field_size == 4 ? BPF_W : ctx_field_size == 8 ? BPF_DW : BPF_H;

			if (type == BPF_WRITE) {
				verbose(env, "bpf verifier narrow ctx access misconfigured\n");
				return -EINVAL;
			}
			insn->off = (s16)(off & ~(int)(size_default - 1));
			insn->code = BPF_LDX | BPF_MEM | size_code;
		}
		cnt = (int)ops->convert_ctx_access(type, insn, insn_buf, env->prog, &target_size);
		if (cnt <= 0 || cnt >= INSN_BUF_SIZE || (ctx_field_size && !target_size))
			return misconfigured(env);
		if (narrower && size < target_size) {
			u32 shift = narrow_shift(off, size_default);
			s32 mask = (s32)(u32)((1ULL << (size * 8)) - 1);

			if (shift && cnt + 1 >= INSN_BUF_SIZE) {
				verbose(env, "bpf verifier narrow ctx load misconfigured\n");
				return -EINVAL;
			}
			if (ctx_field_size <= 4) {
				if (shift)
					insn_buf[cnt++] = bpf_alu32_imm(BPF_RSH, insn->dst_reg, (s32)shift);
			} else if (shift) {
				insn_buf[cnt++] = bpf_alu64_imm(BPF_RSH, insn->dst_reg, (s32)shift);
			}
			insn_buf[cnt++] = bpf_alu32_imm(BPF_AND, insn->dst_reg, mask);
		}
		if (mode == BPF_MEMSX)
			insn_buf[cnt++] = bpf_alu64_reg(BPF_MOV, insn->dst_reg, insn->dst_reg, (s16)(size * 8));
patch_insn_buf:
		err = patch(env, idx, insn_buf, (u32)cnt);
		if (err)
			return err;
		delta += cnt - 1;
	}
	return 0;
}
