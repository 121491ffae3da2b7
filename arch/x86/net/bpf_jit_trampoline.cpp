// The x86-64 code of trampolines: a frame holding the traced function's
// arguments (the programs' context), the return value above them, the
// slot count and the traced address below; the entry programs, the
// return-modifying ones (any non-zero answer skips the traced function),
// the call of the traced function, and the exit programs.
#include <korvu/bpf.h>
#include <korvu/bpf_trampoline.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "bpf_jit_internal.h"

namespace {

/* The 5-byte patch site after the landing pad. */
constexpr int patch_size = 5;
/* What the generator keeps free at the end of its buffer. */
constexpr long tail_room = 64;
/* Upper bounds of the pieces, checked before each is written: one
 * program's call sequence, the entry with every argument saved, the call
 * of the traced function with every stack argument copied, the exit. */
constexpr long invoke_room = 192;
constexpr long entry_room = 256;
constexpr long call_room = 192;
constexpr long exit_room = tail_room;

bool fits_imm8(s64 v) { return v >= -128 && v <= 127; }

int arg_slots(u8 size) { return (size + 7) / 8; }

/* The x86 register carrying argument register number n (0-5). */
u32 arg_reg(int n) { return n == 5 ? X86_REG_R9 : (u32)(BPF_REG_1 + n); }

/* Generation state: code is written at prog inside rw_image and will
 * run at the same offset inside image. */
struct Gen {
	u8 *prog, *rw_image, *rw_end;
	u8 *image;

	u8 *ip() const { return image + (prog - rw_image); }
	bool room(long len) const { return rw_end - prog >= len; }
};

/* call func, after the return-stack accounting: -EINVAL when func lies
 * beyond reach. */
int emit_rsb_call(Gen &g, void *func)
{
	emit_call_depth_accounting(&g.prog, func, g.ip());
	return emit_call(&g.prog, func, g.ip()) ? -EINVAL : 0;
}

/* lea reg, [rbp - off] with the shortest displacement (modrm reg field
 * given as the x86 register number). */
void emit_lea_rbp(Gen &g, u8 x86_reg, int off)
{
	if (fits_imm8(-off)) {
		emit(&g.prog, 0x48, 0x8d, 0x45 | (x86_reg << 3), (u8)-off);
	} else {
		emit(&g.prog, 0x48, 0x8d, 0x85 | (x86_reg << 3));
		emit_u32(&g.prog, (u32)-off);
	}
}

int count_used_regs(const struct btf_func_model *m)
{
	int used = 0;

	for (int i = 0; i < m->nr_args && i < MAX_BPF_FUNC_ARGS; i++) {
		int n = arg_slots(m->arg_size[i]);

		if (used + n <= MAX_BPF_FUNC_REG_ARGS)
			used += n;
		if (used >= MAX_BPF_FUNC_REG_ARGS)
			break;
	}
	return used;
}

/* Stores the arguments into the slots from rbp - base upwards: register
 * ones from their registers, stack ones copied from the caller's frame.
 * In call mode only the stack ones are copied, to the call area at the
 * bottom of the frame. */
void save_args(Gen &g, const struct btf_func_model *m, int base, bool for_call)
{
	int used = 0, stack_words = 0, first_off = 0, off = base;

	for (int i = 0; i < m->nr_args && i < MAX_BPF_FUNC_ARGS; i++) {
		int n = arg_slots(m->arg_size[i]);

		if (used + n > MAX_BPF_FUNC_REG_ARGS) {
			for (int j = 0; j < n; j++) {
				/* Above the return addresses into the traced
				 * function and into its caller. */
				emit_ldx(&g.prog, BPF_DW, BPF_REG_0, BPF_REG_FP, 0x18 + 8 * stack_words);
				emit_stx(&g.prog, BPF_DW, BPF_REG_FP, BPF_REG_0, -off);
				if (!stack_words)
					first_off = off;
				off -= 8;
				stack_words++;
			}
		} else if (for_call) {
			used += n;
		} else {
			for (int j = 0; j < n; j++) {
				emit_stx(&g.prog, BPF_DW, BPF_REG_FP, arg_reg(used), -off);
				off -= 8;
				used++;
			}
		}
	}
	/* A lone stack argument of 4 bytes or less may have been stored as
	 * 4 bytes: its upper half is whatever the caller left. */
	if (stack_words == 1 && m->nr_args && m->arg_size[m->nr_args - 1] <= 4) {
		int disp = -(first_off - 4);

		if (fits_imm8(disp)) {
			emit(&g.prog, 0xc7, 0x45, (u8)disp);
		} else {
			emit(&g.prog, 0xc7, 0x85);
			emit_u32(&g.prog, (u32)disp);
		}
		emit_u32(&g.prog, 0);
	}
}

/* Reloads the register arguments from their slots. */
void restore_regs(Gen &g, const struct btf_func_model *m, int base)
{
	int used = 0, off = base;

	for (int i = 0; i < m->nr_args && i < MAX_BPF_FUNC_ARGS; i++) {
		int n = arg_slots(m->arg_size[i]);

		if (used + n <= MAX_BPF_FUNC_REG_ARGS) {
			for (int j = 0; j < n; j++) {
				emit_ldx(&g.prog, BPF_DW, arg_reg(used), BPF_REG_FP, -off);
				off -= 8;
				used++;
			}
		} else {
			off -= 8 * n;
		}
		if (used >= MAX_BPF_FUNC_REG_ARGS)
			break;
	}
}

void emit_imm64(Gen &g, u32 reg, u64 v) { emit_mov_imm64(&g.prog, reg, (u32)(v >> 32), (u32)v); }

/* One program: its cookie into the run context, enter (0: skip the
 * program), the program on the argument slots, exit. */
int invoke_bpf_prog(Gen &g, struct bpf_tramp_link *l, int regs_off, int run_ctx_off, bool save_ret)
{
	struct bpf_prog *p = l->link.prog;
	u8 *jmp_insn;
	s64 skip;
	int err;

	if (!g.room(invoke_room))
		return -EFAULT;
	emit_imm64(g, BPF_REG_1, l->cookie);
	emit_stx(&g.prog, BPF_DW, BPF_REG_FP, BPF_REG_1,
		 -run_ctx_off + (int)offsetof(struct bpf_tramp_run_ctx, bpf_cookie));

	emit_imm64(g, BPF_REG_1, (u64)(unsigned long)p);
	emit_lea_rbp(g, 6 /* rsi */, run_ctx_off);
	err = emit_rsb_call(g, (void *)bpf_trampoline_enter(p));
	if (err)
		return err;
	emit_mov_reg(&g.prog, true, BPF_REG_6, BPF_REG_0); /* the start time */
	emit(&g.prog, 0x48, 0x85, 0xc0);		    /* test rax, rax */
	jmp_insn = g.prog;
	emit_nops(&g.prog, 2); /* je over the program, below */

	emit_lea_rbp(g, 7 /* rdi */, regs_off);
	if (!p->jited)
		emit_imm64(g, BPF_REG_2, (u64)(unsigned long)p->insnsi);
	err = emit_rsb_call(g, (void *)p->bpf_func);
	if (err)
		return err;
	if (save_ret)
		emit_stx(&g.prog, BPF_DW, BPF_REG_FP, BPF_REG_0, -8);

	skip = g.prog - (jmp_insn + 2);
	if (!fits_imm8(skip)) {
		pr_err("Target %p is out of range\n", (void *)(g.image + (g.prog - g.rw_image)));
		return -EINVAL;
	}
	jmp_insn[0] = 0x74;
	jmp_insn[1] = (u8)skip;

	emit_imm64(g, BPF_REG_1, (u64)(unsigned long)p);
	emit_mov_reg(&g.prog, true, BPF_REG_2, BPF_REG_6);
	emit_lea_rbp(g, 2 /* rdx */, run_ctx_off);
	return emit_rsb_call(g, (void *)bpf_trampoline_exit(p));
}

int invoke_bpf(Gen &g, struct bpf_tramp_links *tl, int regs_off, int run_ctx_off, bool save_ret)
{
	for (int i = 0; i < tl->nr_links; i++) {
		int err = invoke_bpf_prog(g, tl->links[i], regs_off, run_ctx_off, save_ret);

		if (err)
			return err;
	}
	return 0;
}

/* Each return-modifying program sees the answer of the one before (the
 * first 0); a non-zero answer branches past the traced function, where
 * each 6-byte nop recorded in branches becomes a jne. */
int invoke_bpf_mod_ret(Gen &g, struct bpf_tramp_links *tl, int regs_off, int run_ctx_off, u8 **branches)
{
	emit(&g.prog, 0x31, 0xc0); /* xor eax, eax */
	emit_stx(&g.prog, BPF_DW, BPF_REG_FP, BPF_REG_0, -8);
	for (int i = 0; i < tl->nr_links; i++) {
		int err = invoke_bpf_prog(g, tl->links[i], regs_off, run_ctx_off, true);

		if (err)
			return err;
		emit(&g.prog, 0x48, 0x83, 0x7d, 0xf8, 0x00); /* cmp qword [rbp - 8], 0 */
		branches[i] = g.prog;
		emit_nops(&g.prog, 6);
	}
	return 0;
}

void emit_ret_load(Gen &g, int stack_size) { emit_ldx(&g.prog, BPF_DW, BPF_REG_0, BPF_REG_FP, -(stack_size + 8)); }

} // namespace

namespace {

int generate(struct bpf_tramp_image *im, void *rw_image, void *rw_image_end, void *image,
	     const struct btf_func_model *m, u32 flags, struct bpf_tramp_links *tlinks, void *func_addr)
{
	struct bpf_tramp_links *fentry = &tlinks[BPF_TRAMP_FENTRY], *fexit = &tlinks[BPF_TRAMP_FEXIT],
			       *fmod_ret = &tlinks[BPF_TRAMP_MODIFY_RETURN];
	int nr_regs = 0, stack_size = 0, regs_off, nregs_off, ip_off = 0, rbx_off, run_ctx_off, err = 0;
	bool save_ret = flags & (TRAMPOLINE_CALL_TARGET | TRAMPOLINE_RETURN_PROG_VALUE);
	u8 *orig_call = (u8 *)func_addr, **branches = nullptr;
	Gen g = {(u8 *)rw_image, (u8 *)rw_image, (u8 *)rw_image_end, (u8 *)image};

	WARN_ON_ONCE((flags & TRAMPOLINE_INDIRECT) && (flags & ~(TRAMPOLINE_INDIRECT | TRAMPOLINE_RETURN_PROG_VALUE)));

	if (m->nr_args > MAX_BPF_FUNC_ARGS)
		return -ENOTSUPP;
	for (int i = 0; i < m->nr_args; i++)
		nr_regs += arg_slots(m->arg_size[i]);
	if (nr_regs > MAX_BPF_FUNC_ARGS)
		return -ENOTSUPP;

	/* The frame, downwards from rbp. */
	if (save_ret)
		stack_size += 8;
	stack_size += nr_regs * 8;
	regs_off = stack_size;
	stack_size += 8;
	nregs_off = stack_size;
	if (flags & TRAMPOLINE_STORE_IP) {
		stack_size += 8;
		ip_off = stack_size;
	}
	stack_size += 8;
	rbx_off = stack_size;
	stack_size += (int)round_up(sizeof(struct bpf_tramp_run_ctx), 8);
	run_ctx_off = stack_size;
	if (nr_regs > MAX_BPF_FUNC_REG_ARGS && (flags & TRAMPOLINE_CALL_TARGET)) {
		/* The stack arguments again for the call, which must find
		 * the stack 16-byte aligned: the frame sits below a return
		 * address and the saved rbp, under the traced function's
		 * own return address. */
		stack_size += (nr_regs - count_used_regs(m)) * 8;
		if (!(stack_size % 16))
			stack_size += 8;
	}

	if (flags & TRAMPOLINE_SKIP_CALLER) {
		if (is_endbr(orig_call))
			orig_call += 4;
		orig_call += patch_size;
	}

	if (!g.room(entry_room))
		return -EFAULT;
	if (flags & TRAMPOLINE_INDIRECT)
		emit_cfi(&g.prog);
	else
		emit_call_depth_accounting(&g.prog, nullptr, g.ip());
	emit(&g.prog, 0x55);		 /* push rbp */
	emit(&g.prog, 0x48, 0x89, 0xe5); /* mov rbp, rsp */
	if (fits_imm8(stack_size)) {
		emit(&g.prog, 0x48, 0x83, 0xec, (u8)stack_size);
	} else {
		emit(&g.prog, 0x48, 0x81, 0xec);
		emit_u32(&g.prog, (u32)stack_size);
	}
	if (flags & TRAMPOLINE_KEEP_TAIL_CALL_COUNT)
		emit(&g.prog, 0x50); /* push rax: the tail-call counter's address */
	emit_stx(&g.prog, BPF_DW, BPF_REG_FP, BPF_REG_6, -rbx_off);
	emit_imm64(g, BPF_REG_0, (u64)nr_regs);
	emit_stx(&g.prog, BPF_DW, BPF_REG_FP, BPF_REG_0, -nregs_off);
	if (flags & TRAMPOLINE_STORE_IP) {
		emit_imm64(g, BPF_REG_0, (u64)(unsigned long)func_addr);
		emit_stx(&g.prog, BPF_DW, BPF_REG_FP, BPF_REG_0, -ip_off);
	}
	save_args(g, m, regs_off, false);

	if (flags & TRAMPOLINE_CALL_TARGET) {
		emit_imm64(g, BPF_REG_1, (u64)(unsigned long)im);
		err = emit_rsb_call(g, (void *)__bpf_tramp_enter);
		if (err)
			return err;
	}

	err = invoke_bpf(g, fentry, regs_off, run_ctx_off, flags & TRAMPOLINE_RETURN_PROG_VALUE);
	if (err)
		return err;

	if (fmod_ret->nr_links) {
		branches = (u8 **)kcalloc((size_t)fmod_ret->nr_links, sizeof(u8 *), GFP_KERNEL);
		if (!branches)
			return -ENOMEM;
		err = invoke_bpf_mod_ret(g, fmod_ret, regs_off, run_ctx_off, branches);
		if (err)
			goto out;
	}

	if (flags & TRAMPOLINE_CALL_TARGET) {
		if (!g.room(call_room)) {
			err = -EFAULT;
			goto out;
		}
		restore_regs(g, m, regs_off);
		save_args(g, m, stack_size, true);
		if (flags & TRAMPOLINE_KEEP_TAIL_CALL_COUNT)
			emit_ret_load(g, stack_size);
		if (flags & TRAMPOLINE_TARGET_VIA_STACK) {
			emit_ldx(&g.prog, BPF_DW, BPF_REG_6, BPF_REG_FP, 8);
			emit(&g.prog, 0xff, 0xd3); /* call *rbx */
		} else {
			err = emit_rsb_call(g, orig_call);
			if (err)
				goto out;
		}
		emit_stx(&g.prog, BPF_DW, BPF_REG_FP, BPF_REG_0, -8);
		im->ip_after_call = g.ip();
		emit_nops(&g.prog, patch_size);
	}

	if (fmod_ret->nr_links) {
		/* The return-modifying programs' branches land here. */
		while ((unsigned long)g.ip() % 16)
			emit_nops(&g.prog, 1);
		for (int i = 0; i < fmod_ret->nr_links; i++) {
			u8 *at = branches[i];
			s32 rel = (s32)(g.prog - (at + 6));

			at[0] = 0x0f;
			at[1] = 0x85;
			memcpy(at + 2, &rel, sizeof(rel));
		}
	}

	err = invoke_bpf(g, fexit, regs_off, run_ctx_off, false);
	if (err)
		goto out;
	if (!g.room(exit_room)) {
		err = -EFAULT;
		goto out;
	}

	if (flags & TRAMPOLINE_RESTORE_ARGS)
		restore_regs(g, m, regs_off);

	if (flags & TRAMPOLINE_CALL_TARGET) {
		im->ip_epilogue = g.ip();
		emit_imm64(g, BPF_REG_1, (u64)(unsigned long)im);
		err = emit_rsb_call(g, (void *)__bpf_tramp_exit);
		if (err)
			goto out;
	} else if (flags & TRAMPOLINE_KEEP_TAIL_CALL_COUNT) {
		emit_ret_load(g, stack_size);
	}

	if (save_ret)
		emit_ldx(&g.prog, BPF_DW, BPF_REG_0, BPF_REG_FP, -8);
	emit_ldx(&g.prog, BPF_DW, BPF_REG_6, BPF_REG_FP, -rbx_off);
	emit(&g.prog, 0xc9); /* leave */
	if (flags & TRAMPOLINE_SKIP_CALLER)
		emit(&g.prog, 0x48, 0x83, 0xc4, 0x08); /* add rsp, 8: past the traced function */
	emit_return(&g.prog, g.ip());

	if (WARN_ON_ONCE(g.rw_end - g.prog < tail_room)) {
		err = -EFAULT;
		goto out;
	}
	err = (int)(g.prog - g.rw_image) + (int)tail_room;
out:
	kfree(branches);
	return err;
}

} // namespace

/* A buffer smaller than a page (one sized by an earlier generation) is
 * filled from a page-sized scratch buffer, so that the bounds checked
 * before each piece never refuse code that fits exactly. */
extern "C" int __arch_prepare_bpf_trampoline(struct bpf_tramp_image *im, void *rw_image, void *rw_image_end,
					     void *image, const struct btf_func_model *m, u32 flags,
					     struct bpf_tramp_links *tlinks, void *func_addr)
{
	long size = (u8 *)rw_image_end - (u8 *)rw_image;
	u8 *scratch;
	int ret;

	if (size >= (long)PAGE_SIZE)
		return generate(im, rw_image, rw_image_end, image, m, flags, tlinks, func_addr);
	scratch = (u8 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!scratch)
		return -ENOMEM;
	ret = generate(im, scratch, scratch + PAGE_SIZE, image, m, flags, tlinks, func_addr);
	if (ret > size) {
		WARN_ON_ONCE(1);
		ret = -EFAULT;
	} else if (ret > 0) {
		memcpy(rw_image, scratch, (size_t)(ret - tail_room));
	}
	kfree(scratch);
	return ret;
}
