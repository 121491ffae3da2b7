// The speculation-mitigation sites: indirect branches built as branches
// to per-register thunks, returns built as jumps to the return thunk, and
// ENDBR instructions to seal. Each list is rewritten once, for the mitigation
// in force: at boot for the image, at load for a module. A result is
// written only when it fills its site exactly.
#include <arch/alternative.h>
#include <arch/cpufeature.h>
#include <arch/insn.h>
#include <arch/nospec-branch.h>
#include <arch/sections.h>
#include <arch/set_memory.h>
#include <arch/text-patching.h>
#include <korvu/bug.h>
#include <korvu/execmem.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/static_call.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

#include "alternative_internal.h"

extern "C" {

bool cpu_wants_rethunk(void) { return cpu_feature_enabled(X86_FEATURE_RETHUNK); }

bool cpu_wants_rethunk_at(void *addr)
{
	if (!cpu_feature_enabled(X86_FEATURE_RETHUNK))
		return false;
	if (x86_return_thunk != its_return_thunk)
		return true;
	/* The ITS return thunk only helps a return in the lower half of
	 * its cache line. */
	return !((unsigned long)addr & 0x20);
}

/* ---- dynamically built ITS thunks ---- */

static void *its_page;
static unsigned int its_offset;
static struct module *its_mod;

void its_init_mod(struct module *mod)
{
	if (!cpu_feature_enabled(X86_FEATURE_INDIRECT_THUNK_ITS))
		return;
	mutex_lock(&text_mutex);
	its_mod = mod;
	its_page = nullptr;
}

void its_fini_mod(struct module *mod)
{
	if (!cpu_feature_enabled(X86_FEATURE_INDIRECT_THUNK_ITS))
		return;
	WARN_ON_ONCE(its_mod != mod);
	its_mod = nullptr;
	its_page = nullptr;
	mutex_unlock(&text_mutex);
	for (int i = 0; i < mod->its_num_pages; i++)
		set_memory_rox((unsigned long)mod->its_page_array[i], 1);
}

void its_free_mod(struct module *mod)
{
	if (!cpu_feature_enabled(X86_FEATURE_INDIRECT_THUNK_ITS))
		return;
	for (int i = 0; i < mod->its_num_pages; i++)
		execmem_free(mod->its_page_array[i]);
	kfree(mod->its_page_array);
	mod->its_page_array = nullptr;
	mod->its_num_pages = 0;
}

static void *its_alloc(void)
{
	void *page = execmem_alloc(EXECMEM_MODULE_TEXT, PAGE_SIZE);

	if (!page)
		return nullptr;
	if (its_mod) {
		void **pages = (void **)krealloc(its_mod->its_page_array,
						 (its_mod->its_num_pages + 1) * sizeof(void *), GFP_KERNEL);
		if (!pages) {
			execmem_free(page);
			return nullptr;
		}
		its_mod->its_page_array = pages;
		pages[its_mod->its_num_pages++] = page;
	}
	memset(page, INT3_INSN_OPCODE, PAGE_SIZE);
	return page;
}

void *its_static_thunk(int reg) { return (u8 *)__x86_indirect_its_thunk_array + reg * 64; }

/* Where a thunk of size bytes goes so that its last byte lies in the
 * upper half of a 64-byte line. */
unsigned int its_thunk_offset(unsigned int offset, unsigned int size, bool *new_page)
{
	*new_page = false;
	if (offset + size - 1 > PAGE_SIZE - 1) {
		*new_page = true;
		return 32;
	}
	if ((offset + size - 1) % 64 < 32)
		return ((offset - 1) | 63) + 33;
	return offset;
}

static void *its_allocate_thunk(int reg)
{
	unsigned int size = 3 + (reg >= 8), off;
	u8 bytes[4], *thunk;
	bool new_page;
	int i = 0;

	off = its_page ? its_thunk_offset(its_offset, size, &new_page) : 32;
	if (!its_page || new_page) {
		its_page = its_alloc();
		if (!its_page) {
			pr_err("SMP alternatives: ITS page allocation failed\n");
			return its_static_thunk(reg);
		}
		off = 32;
	}
	if (reg >= 8)
		bytes[i++] = 0x41;
	bytes[i++] = 0xff;
	bytes[i++] = (u8)(0xe0 + (reg & 7));
	bytes[i++] = INT3_INSN_OPCODE;

	thunk = (u8 *)its_page + off;
	set_memory_rw((unsigned long)its_page, 1);
	memcpy(thunk, bytes, size);
	set_memory_rox((unsigned long)its_page, 1);
	its_offset = off + size;
	return thunk;
}

/* ---- indirect-branch sites ---- */

/* A CALL or JMP through the call-depth or ITS thunk; a 6-byte site takes
 * a CS prefix first. */
static int emit_trampoline(u8 *addr, struct insn *insn, u8 *bytes, void *call_target, void *jmp_target)
{
	u8 op = insn->opcode.bytes[0];
	int i = 0;

	if (op == 0x0f && (insn->opcode.bytes[1] & 0xf0) == 0x80) {
		bytes[i++] = op;
		bytes[i++] = insn->opcode.bytes[1];
		s32 rel = text_rel32(addr, JCC32_INSN_SIZE, jmp_target);
		memcpy(bytes + i, &rel, 4);
		return i + 4;
	}
	if (insn->length == 6)
		bytes[i++] = 0x2e;
	switch (op) {
	case CALL_INSN_OPCODE:
		i += (int)text_gen_insn(bytes + i, op, addr + i, call_target);
		break;
	case JMP32_INSN_OPCODE:
		i += (int)text_gen_insn(bytes + i, op, addr + i, jmp_target);
		break;
	default:
		WARN(1, "%pS %px %*ph\n", addr, addr, 6, addr);
		return -1;
	}
	WARN_ON_ONCE(i != insn->length);
	return i;
}

int patch_retpoline_bytes(u8 *addr, struct insn *insn, int reg, u8 *bytes)
{
	u8 op = insn->opcode.bytes[0];
	u8 cc = 0;
	int i = 0;

	if (cpu_feature_enabled(X86_FEATURE_RETPOLINE) && !cpu_feature_enabled(X86_FEATURE_RETPOLINE_LFENCE)) {
		if (cpu_feature_enabled(X86_FEATURE_CALL_DEPTH))
			return emit_trampoline(addr, insn, bytes,
					       (u8 *)__x86_indirect_call_thunk_array + reg * 32,
					       (u8 *)__x86_indirect_jump_thunk_array + reg * 32);
		return -1;
	}

	if (op == 0x0f && (insn->opcode.bytes[1] & 0xf0) == 0x80) {
		/* Jcc.d32 thunk => J!cc.d8 over the rest, then JMP *%reg. */
		cc = insn->opcode.bytes[1] & 0xf;
		bytes[i++] = (u8)(JCC8_INSN_OPCODE | (cc ^ 1));
		bytes[i++] = (u8)(insn->length - 2);
		op = JMP32_INSN_OPCODE;
	}
	if (cpu_feature_enabled(X86_FEATURE_RETPOLINE_LFENCE)) {
		bytes[i++] = 0x0f;
		bytes[i++] = 0xae;
		bytes[i++] = 0xe8;
	}
	if (cpu_feature_enabled(X86_FEATURE_INDIRECT_THUNK_ITS) &&
	    !(((unsigned long)addr + i + 1 + reg / 8) & 0x20)) {
		void *thunk = its_allocate_thunk(reg);

		return emit_trampoline(addr, insn, bytes, thunk, thunk);
	}
	if (reg >= 8)
		bytes[i++] = 0x41;
	switch (op) {
	case CALL_INSN_OPCODE:
		bytes[i++] = 0xff;
		bytes[i++] = (u8)(0xd0 + (reg & 7));
		break;
	case JMP32_INSN_OPCODE:
		bytes[i++] = 0xff;
		bytes[i++] = (u8)(0xe0 + (reg & 7));
		break;
	default:
		WARN_ON_ONCE(1);
		return -1;
	}
	if (op == JMP32_INSN_OPCODE && i < insn->length)
		bytes[i++] = INT3_INSN_OPCODE;
	for (; i < insn->length;)
		bytes[i++] = 0x90;
	return i;
}

void apply_retpolines(s32 *start, s32 *end)
{
	for (s32 *s = start; s < end; s++) {
		u8 *addr = (u8 *)s + *s;
		u8 bytes[16];
		struct insn insn;
		int len, reg;
		u8 op;

		if (WARN_ON_ONCE(insn_decode_kernel(&insn, addr)))
			continue;
		op = insn.opcode.bytes[0];
		if (op != CALL_INSN_OPCODE && op != JMP32_INSN_OPCODE &&
		    !(op == 0x0f && (insn.opcode.bytes[1] & 0xf0) == 0x80)) {
			WARN_ON_ONCE(1);
			continue;
		}
		void *target = addr + insn.length + insn.immediate.value;

		if (debug_alternative_mask() & 0x04)
			printk(KERN_DEBUG "SMP alternatives: retpoline at: %pS (%px) len: %d to: %pS\n", addr, addr,
			       insn.length, target);
		reg = (int)(((long)target - (long)__x86_indirect_thunk_array) / 32);
		if (WARN_ON_ONCE(reg < 0 || reg > 15))
			continue;
		BUG_ON(reg == 4);

		len = patch_retpoline_bytes(addr, &insn, reg, bytes);
		if (len == insn.length) {
			optimize_site_nops(addr, bytes, len);
			text_poke_early(addr, bytes, len);
		}
	}
}

/* ---- return sites ---- */

void apply_returns(s32 *start, s32 *end)
{
	if (cpu_wants_rethunk())
		static_call_force_reinit();

	for (s32 *s = start; s < end; s++) {
		u8 *addr = (u8 *)s + *s, bytes[16];
		struct insn insn;
		void *dest = nullptr;
		int i = 0;

		if (WARN_ON_ONCE(insn_decode_kernel(&insn, addr)))
			continue;
		if (insn.opcode.bytes[0] == JMP32_INSN_OPCODE)
			dest = addr + insn.length + insn.immediate.value;
		if (dest && __static_call_fixup(addr, insn.opcode.bytes[0], dest))
			continue;
		if (dest != (void *)&__x86_return_thunk) {
			WARN_ONCE(1, "missing return thunk: %pS-%pS: %*ph", addr, dest, 5, addr);
			continue;
		}
		if (debug_alternative_mask() & 0x02)
			printk(KERN_DEBUG "SMP alternatives: return thunk at: %pS (%px) len: %d to: %pS\n", addr, addr,
			       insn.length, dest);
		if (cpu_wants_rethunk_at(addr)) {
			i = (int)text_gen_insn(bytes, JMP32_INSN_OPCODE, addr, (void *)x86_return_thunk);
		} else {
			bytes[i++] = RET_INSN_OPCODE;
		}
		for (; i < insn.length;)
			bytes[i++] = INT3_INSN_OPCODE;
		if (i == insn.length)
			text_poke_early(addr, bytes, i);
	}
}

/* ---- ENDBR sealing ---- */

static const u8 endbr64[] = {0xf3, 0x0f, 0x1e, 0xfa};
static const u8 endbr32[] = {0xf3, 0x0f, 0x1e, 0xfb};
static const u8 endbr_seal[] = {0x66, 0x0f, 0x1f, 0x00};

void apply_seal_endbr(s32 *start, s32 *end)
{
	for (s32 *s = start; s < end; s++) {
		void *addr = (u8 *)s + *s;
		u8 cur[4];

		if (WARN_ON_ONCE(copy_from_kernel_nofault(cur, addr, 4)))
			continue;
		if (memcmp(cur, endbr64, 4) && memcmp(cur, endbr32, 4) && memcmp(cur, endbr_seal, 4)) {
			WARN_ON_ONCE(1);
			continue;
		}
		if (debug_alternative_mask() & 0x08)
			printk(KERN_DEBUG "SMP alternatives: ENDBR at: %pS (%px)\n", addr, addr);
		text_poke_early(addr, endbr_seal, 4);
	}
}

/* Fine-grained indirect-branch tracking is not part of this build. */
void apply_fineibt(s32 *start_retpoline, s32 *end_retpoline, s32 *start_cfi, s32 *end_cfi) {}

} // extern "C"
