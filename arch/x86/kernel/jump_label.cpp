// Rewriting one static-key test site: a 2- or 5-byte NOP or jump. The site
// must hold the opposite of what is asked for, anything else is a fault
// that stops the kernel. While the system boots, on one processor and with
// the text still writable, sites are written in place; afterwards through
// the breakpoint protocol, batched in the text-poke queue.
#include <arch/insn.h>
#include <arch/text-patching.h>
#include <korvu/bug.h>
#include <korvu/init.h>
#include <korvu/jump_label.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/string.h>

extern "C" {

int arch_jump_entry_size(struct jump_entry *entry)
{
	struct insn insn = {};

	insn_decode_kernel(&insn, (void *)jump_entry_code(entry));
	BUG_ON(insn.length != 2 && insn.length != 5);
	return insn.length;
}

struct jump_label_patch {
	u8 code[5];
	int size;
};

static struct jump_label_patch __jump_label_patch(struct jump_entry *entry, enum jump_label_type type)
{
	const void *addr = (void *)jump_entry_code(entry);
	const void *dest = (void *)jump_entry_target(entry);
	struct jump_label_patch p;
	u8 jmp[5];
	const u8 *expect, *code;
	int size = arch_jump_entry_size(entry);

	if (size == JMP8_INSN_SIZE) {
		s32 rel = text_rel32(addr, JMP8_INSN_SIZE, dest);

		BUG_ON(rel != (s8)rel);
		jmp[0] = JMP8_INSN_OPCODE;
		jmp[1] = (u8)(s8)rel;
	} else {
		text_gen_insn(jmp, JMP32_INSN_OPCODE, addr, dest);
	}
	const u8 *nop = x86_nops[size];

	if (type == JUMP_LABEL_JMP) {
		expect = nop;
		code = jmp;
	} else {
		expect = jmp;
		code = nop;
	}
	if (memcmp(addr, expect, size)) {
		pr_crit("jump_label: Fatal kernel bug, unexpected op at %pS [%p] (%5ph != %5ph)) size:%d type:%d\n",
			addr, addr, addr, expect, size, type);
		BUG();
	}
	memcpy(p.code, code, size);
	p.size = size;
	return p;
}

static bool jump_label_booting(void) { return system_state == SYSTEM_BOOTING; }

void arch_jump_label_transform(struct jump_entry *entry, enum jump_label_type type)
{
	Guard<struct mutex> g(&text_mutex);
	struct jump_label_patch p = __jump_label_patch(entry, type);

	if (jump_label_booting())
		text_poke_early((void *)jump_entry_code(entry), p.code, p.size);
	else
		text_poke_bp((void *)jump_entry_code(entry), p.code, p.size, nullptr);
}

bool arch_jump_label_transform_queue(struct jump_entry *entry, enum jump_label_type type)
{
	Guard<struct mutex> g(&text_mutex);
	struct jump_label_patch p = __jump_label_patch(entry, type);

	if (jump_label_booting())
		text_poke_early((void *)jump_entry_code(entry), p.code, p.size);
	else
		text_poke_queue((void *)jump_entry_code(entry), p.code, p.size, nullptr);
	return true;
}

void arch_jump_label_transform_apply(void)
{
	Guard<struct mutex> g(&text_mutex);

	text_poke_finish();
}

} // extern "C"
