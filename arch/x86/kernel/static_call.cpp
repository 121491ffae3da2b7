// Rewriting a static call's trampoline or one of its call sites. Every
// instruction is validated before it is touched: a trampoline must carry
// its signature, a site one of the forms this code writes. Live text is
// written through the breakpoint protocol, which runs the new target's
// call for a processor that meets the site mid-change.
#include <arch/alternative.h>
#include <arch/insn.h>
#include <arch/nospec-branch.h>
#include <arch/sync_core.h>
#include <arch/text-patching.h>
#include <korvu/extable.h>
#include <korvu/bug.h>
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/static_call.h>
#include <korvu/string.h>

/* A bare return, the null target of a conditional tail-call site. */
asm(".pushsection .text, \"ax\"\n"
    ".globl __static_call_return\n"
    "__static_call_return:\n"
    "\tret\n"
    "\tint3\n"
    ".type __static_call_return, @function\n"
    ".size __static_call_return, . - __static_call_return\n"
    ".popsection\n");

extern "C" {

enum insn_type {
	CALL = 0,
	NOP = 1,
	JMP = 2,
	RET = 3,
	JCC = 4,
};

/* Three CS prefixes and XOR EAX, EAX: "return 0" in five bytes. */
static const u8 xor5rax[] = {0x2e, 0x2e, 0x2e, 0x31, 0xc0};
static const u8 retinsn[] = {RET_INSN_OPCODE, 0xcc, 0xcc, 0xcc, 0xcc};
static const u8 tramp_ud[] = {0x0f, 0xb9, 0xcc};

static bool is_jcc32(const u8 *insn) { return insn[0] == 0x0f && (insn[1] & 0xf0) == 0x80; }

static bool static_call_booting(void) { return system_state == SYSTEM_BOOTING; }

static void __static_call_transform(void *insn, enum insn_type type, void *func, bool modinit)
{
	const void *emulate = nullptr;
	u8 buf[6];
	int size = CALL_INSN_SIZE;
	const void *code = buf;

	if ((type == JMP || type == RET) && is_jcc32((const u8 *)insn))
		type = JCC;

	switch (type) {
	case CALL:
		func = callthunks_translate_call_dest(func);
		text_gen_insn(buf, CALL_INSN_OPCODE, insn, func);
		if (func == (void *)&__static_call_return0) {
			emulate = buf;
			code = xor5rax;
		}
		break;
	case NOP:
		code = x86_nops[5];
		break;
	case JMP:
		text_gen_insn(buf, JMP32_INSN_OPCODE, insn, func);
		break;
	case RET:
		if (cpu_wants_rethunk_at(insn))
			text_gen_insn(buf, JMP32_INSN_OPCODE, insn, (void *)x86_return_thunk);
		else
			code = retinsn;
		break;
	case JCC:
		if (!func) {
			func = (void *)&__static_call_return;
			if (cpu_wants_rethunk())
				func = (void *)x86_return_thunk;
		}
		buf[0] = 0x0f;
		buf[1] = ((const u8 *)insn)[1];
		{
			s32 rel = text_rel32(insn, JCC32_INSN_SIZE, func);

			memcpy(buf + 2, &rel, 4);
		}
		size = JCC32_INSN_SIZE;
		break;
	}

	if (!memcmp(insn, code, size))
		return;
	if (static_call_booting() || modinit)
		text_poke_early(insn, code, size);
	else
		text_poke_bp(insn, code, size, emulate);
}

static void __static_call_validate(const u8 *insn, bool tail, bool tramp)
{
	u8 opcode = insn[0];

	if (tramp && memcmp(insn + 5, tramp_ud, 3)) {
		pr_err("trampoline signature fail");
		BUG();
	}
	if (tail) {
		if (opcode == JMP32_INSN_OPCODE || opcode == RET_INSN_OPCODE || is_jcc32(insn))
			return;
	} else {
		if (opcode == CALL_INSN_OPCODE || !memcmp(insn, x86_nops[5], 5) || !memcmp(insn, xor5rax, 5))
			return;
	}
	pr_err("unexpected static_call insn opcode 0x%x at %pS\n", opcode, insn);
	BUG();
}

static enum insn_type __sc_insn(bool null, bool tail)
{
	/* (tail, null): call, nop, jmp, ret. */
	return (enum insn_type)(2 * tail + null);
}

void arch_static_call_transform(void *site, void *tramp, void *func, bool tail)
{
	Guard<struct mutex> g(&text_mutex);

	if (tramp) {
		__static_call_validate((const u8 *)tramp, true, true);
		__static_call_transform(tramp, __sc_insn(!func, true), func, false);
	}
	if (site) {
		__static_call_validate((const u8 *)site, tail, false);
		__static_call_transform(site, __sc_insn(!func, tail), func, false);
	}
}

bool __static_call_fixup(void *tramp, u8 op, void *dest)
{
	unsigned long addr = (unsigned long)tramp;

	/* The signature's bytes may lie on the next page, which need not be
	 * text at all. */
	if (((addr >> PAGE_SHIFT) != ((addr + 7) >> PAGE_SHIFT)) && !kernel_text_address(addr + 7))
		return false;
	if (memcmp((u8 *)tramp + 5, tramp_ud, 3))
		return false;

	Guard<struct mutex> g(&text_mutex);
	if (op == RET_INSN_OPCODE || dest == (void *)&__x86_return_thunk)
		__static_call_transform(tramp, RET, nullptr, true);
	return true;
}

void __init __static_call_update_early(void *tramp, void *func)
{
	u8 buf[5];

	BUG_ON(system_state != SYSTEM_BOOTING);
	BUG_ON(static_call_initialized);
	text_gen_insn(buf, JMP32_INSN_OPCODE, tramp, func);
	memcpy(tramp, buf, 5);
	sync_core();
}

} // extern "C"
