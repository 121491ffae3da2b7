// The x86-64 writers of read-only executable memory for generated BPF
// code, the patching of 5-byte call and jump sites, the images of
// trampolines and the dispatcher's search code.
#include <arch/text-patching.h>
#include <korvu/bpf.h>
#include <korvu/bpf_jit.h>
#include <korvu/bpf_trampoline.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/extable.h>
#include <korvu/mm.h>
#include <korvu/mutex.h>
#include <korvu/slab.h>
#include <korvu/sort.h>
#include <korvu/string.h>

#include "bpf_jit_internal.h"

extern "C" {

void *bpf_arch_text_copy(void *dst, void *src, size_t len)
{
	if (!text_poke_copy(dst, src, len))
		return ERR_PTR(-EINVAL);
	return dst;
}

int bpf_arch_text_invalidate(void *dst, size_t len) { return !text_poke_set(dst, 0xcc, len); }

/* The 5-byte instruction a patch site holds for target: a call or jump
 * to it, or the nop when there is none. */
static int poke_insn(u8 *insn, enum bpf_text_poke_type t, void *ip, void *target)
{
	u8 *prog = insn;

	if (!target) {
		memcpy(insn, x86_nops[5], 5);
		return 0;
	}
	return t == BPF_MOD_CALL ? emit_call(&prog, target, ip) : emit_jump(&prog, target, ip);
}

int __bpf_arch_text_poke(void *ip, enum bpf_text_poke_type t, void *old_addr, void *new_addr)
{
	u8 old_insn[5], new_insn[5];
	int ret;

	ret = poke_insn(old_insn, t, ip, old_addr);
	if (!ret)
		ret = poke_insn(new_insn, t, ip, new_addr);
	if (ret)
		return ret;
	mutex_lock(&text_mutex);
	if (memcmp(ip, old_insn, 5))
		ret = -EBUSY;
	else if (!memcmp(ip, new_insn, 5))
		ret = 1;
	else
		text_poke_bp(ip, new_insn, 5, nullptr);
	mutex_unlock(&text_mutex);
	return ret;
}

int bpf_arch_text_poke(void *ip, enum bpf_text_poke_type t, void *old_addr, void *new_addr)
{
	if (!core_kernel_text((unsigned long)ip) && !is_bpf_text_address((unsigned long)ip))
		return -EINVAL;
	/* The landing pad stays; the site follows it. */
	if (is_endbr(ip))
		ip = (u8 *)ip + 4;
	return __bpf_arch_text_poke(ip, t, old_addr, new_addr);
}

/* ---- trampoline images ---- */

int arch_bpf_trampoline_size(const struct btf_func_model *m, u32 flags, struct bpf_tramp_links *tlinks,
			     void *func_addr)
{
	struct bpf_tramp_image im = {};
	void *image;
	int ret;

	/* A trial generation into a scratch page at a real text address,
	 * so that every call's displacement is checked as it will be. */
	image = bpf_jit_alloc_exec(PAGE_SIZE);
	if (!image)
		return -ENOMEM;
	ret = __arch_prepare_bpf_trampoline(&im, image, (u8 *)image + PAGE_SIZE, image, m, flags, tlinks, func_addr);
	bpf_jit_free_exec(image);
	return ret;
}

int arch_prepare_bpf_trampoline(struct bpf_tramp_image *im, void *image, void *image_end,
				const struct btf_func_model *m, u32 flags, struct bpf_tramp_links *tlinks,
				void *func_addr)
{
	size_t size = (size_t)((u8 *)image_end - (u8 *)image);
	void *rw_image, *tmp;
	int ret;

	rw_image = kvmalloc(size, GFP_KERNEL);
	if (!rw_image)
		return -ENOMEM;
	ret = __arch_prepare_bpf_trampoline(im, rw_image, (u8 *)rw_image + size, image, m, flags, tlinks, func_addr);
	if (ret >= 0) {
		tmp = bpf_arch_text_copy(image, rw_image, size);
		if (IS_ERR(tmp))
			ret = (int)PTR_ERR(tmp);
	}
	kvfree(rw_image);
	return ret;
}

void *arch_alloc_bpf_trampoline(unsigned int size) { return bpf_prog_pack_alloc(size, jit_fill_hole, false); }

void arch_free_bpf_trampoline(void *image, unsigned int size) { bpf_prog_pack_free(image, size); }

/* Pack memory is read-only and executable from the start. */
int arch_protect_bpf_trampoline(void *image, unsigned int size) { return 0; }

} // extern "C"

/* ---- the dispatcher ---- */

namespace {

/* The dispatcher's code fills at most half of its page. */
constexpr long dispatcher_room = PAGE_SIZE / 2;

struct Emitter {
	u8 *buf, *prog;
	u8 *image; /* where buf's first byte will run */

	u8 *ip() const { return image + (prog - buf); }
	/* Room for len more bytes; running out is a fault of the caller's
	 * size, never an overrun. */
	bool room(long len) const { return !WARN_ON_ONCE(prog - buf + len > dispatcher_room); }
	void byte(u8 b) { *prog++ = b; }
	void word(s32 v)
	{
		memcpy(prog, &v, sizeof(v));
		prog += sizeof(v);
	}
};

bool fits_s32(s64 v) { return v == (s32)v; }

/* cmp rdx, imm32 (the address sign-extended). */
int emit_cmp_rdx(Emitter &e, s64 addr)
{
	if (!fits_s32(addr) || !e.room(7))
		return -1;
	e.byte(0x48);
	e.byte(0x81);
	e.byte(0xfa);
	e.word((s32)addr);
	return 0;
}

/* A 32-bit relative jump (prefix bytes given) to target. */
int emit_rel32(Emitter &e, const u8 *op, int oplen, s64 target)
{
	s64 rel;

	if (!e.room(oplen + 4))
		return -1;
	rel = target - (s64)(unsigned long)(e.ip() + oplen + 4);
	if (!fits_s32(rel))
		return -1;
	for (int i = 0; i < oplen; i++)
		e.byte(op[i]);
	e.word((s32)rel);
	return 0;
}

/* jmp *%rdx: a plain indirect jump, as the image itself makes until it
 * has indirect thunks. */
int emit_indirect_jump(Emitter &e)
{
	if (!e.room(2))
		return -1;
	e.byte(0xff);
	e.byte(0xe2);
	return 0;
}

/* A binary search over the sorted entry addresses a..b in rdx: each leaf
 * jumps straight to its program, and anything else is jumped to through
 * rdx. */
int emit_bpf_dispatcher(Emitter &e, int a, int b, const s64 *progs)
{
	static const u8 je[] = {0x0f, 0x84};
	int pivot, err;
	u8 *jg_reloc;
	s64 jg_offset;

	if (a == b) {
		err = emit_cmp_rdx(e, progs[a]);
		if (!err)
			err = emit_rel32(e, je, 2, progs[a]);
		return err ? err : emit_indirect_jump(e);
	}
	pivot = (b - a) / 2;
	err = emit_cmp_rdx(e, progs[a + pivot]);
	if (err || !e.room(6))
		return -1;
	/* jg to the upper half: short when the lower half is small. */
	if (pivot > 2) {
		e.byte(0x0f);
		e.byte(0x8f);
		e.word(0);
	} else {
		e.byte(0x7f);
		e.byte(0);
	}
	jg_reloc = e.prog;
	err = emit_bpf_dispatcher(e, a, a + pivot, progs);
	if (err)
		return err;
	while ((e.prog - e.buf) % 16) {
		if (!e.room(1))
			return -1;
		e.byte(0x90);
	}
	jg_offset = e.prog - jg_reloc;
	if (pivot > 2) {
		s32 off = (s32)jg_offset;

		memcpy(jg_reloc - 4, &off, sizeof(off));
	} else {
		if (jg_offset > 127)
			return -1;
		jg_reloc[-1] = (u8)jg_offset;
	}
	return emit_bpf_dispatcher(e, a + pivot + 1, b, progs);
}

int cmp_ips(const void *a, const void *b)
{
	s64 x = *(const s64 *)a, y = *(const s64 *)b;

	return x < y ? -1 : x > y;
}

} // namespace

extern "C" int arch_prepare_bpf_dispatcher(void *image, void *buf, s64 *funcs, int num_funcs)
{
	Emitter e = {(u8 *)buf, (u8 *)buf, (u8 *)image};

	if (num_funcs <= 0)
		return -EINVAL;
	sort(funcs, (size_t)num_funcs, sizeof(funcs[0]), cmp_ips, nullptr);
	return emit_bpf_dispatcher(e, 0, num_funcs - 1, funcs);
}
