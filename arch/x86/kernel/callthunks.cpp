// Call-depth tracking: where the mitigation wants it, every direct call is
// sent through a 9-byte accounting instruction placed in the NOP padding
// before its destination, which then falls through into the function.
// One thunk serves every caller of a destination; thunks are never removed.
#include <arch/alternative.h>
#include <arch/cpufeature.h>
#include <arch/insn.h>
#include <arch/kexec.h>
#include <arch/sections.h>
#include <arch/switch_to.h>
#include <arch/text-patching.h>
#include <korvu/bug.h>
#include <korvu/init.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/string.h>

#include "alternative_internal.h"

extern "C" {

// Rewrites direct calls so that they enter a per-destination accounting thunk instead of the
// function itself. The built-in pass and the module pass both feed recorded call sites and
// alternatives through callthunks_setup to patch_call, which has patch_dest build the thunk and
// then retargets the call. This flag is set only once the built-in pass has run with the feature
// enabled. Until then the module, translation, lookup and emit entry points change nothing.
// Patching runs under text_mutex.
static bool thunks_initialized;
static int debug_callthunks;

static int __init debug_thunks(char *str)
{
	debug_callthunks = 1;
	return 1;
}
__setup("debug-callthunks", debug_thunks);

#define prdbg(fmt, args...)                                                  \
	do {                                                                 \
		if (debug_callthunks)                                        \
			printk(KERN_DEBUG "callthunks: " fmt, ##args);       \
	} while (0)

// One range of kernel or module text, half-open: base belongs to it, end does not.
struct core_text {
	unsigned long base;
	unsigned long end;
	const char *name;
};

/* The accounting instruction: SAR of the per-CPU call depth by 5,
 * GS-relative and so position dependent; every copy is relocated. */
asm(".pushsection .rodata\n"
    ".globl skl_call_thunk_template\n"
    ".globl skl_call_thunk_tail\n"
    "skl_call_thunk_template:\n"
    "\tsarq $5, %gs:pcpu_hot + " __stringify(PCPU_HOT_call_depth) "(%rip)\n"
    "skl_call_thunk_tail:\n"
    ".popsection\n");
extern u8 skl_call_thunk_template[], skl_call_thunk_tail[];

// Taken from the two labels, so it follows the template; a thunk starts exactly this many bytes
// before its destination.
#define SKL_TMPL_SIZE ((unsigned int)(skl_call_thunk_tail - skl_call_thunk_template))

static const struct core_text builtin_coretext = {
	.base = (unsigned long)_text,
	.end = (unsigned long)_etext,
	.name = "builtin",
};

static bool within_coretext(const struct core_text *ct, void *addr)
{
	unsigned long p = (unsigned long)addr;

	return ct->base <= p && p < ct->end;
}

static bool within_module_coretext(void *addr)
{
	struct module *mod;
	bool ret = false;

	// Preemption stays off while mod is in use, so that the module cannot be freed between lookup
	// and range check.
	preempt_disable();
	mod = __module_address((unsigned long)addr);
	if (mod && within_module_core((unsigned long)addr, mod))
		ret = true;
	preempt_enable();
	return ret;
}

static bool is_coretext(const struct core_text *ct, void *addr)
{
	// ct may be null, in which case only built-in and module text count.
	if (ct && within_coretext(ct, addr))
		return true;
	if (within_coretext(&builtin_coretext, addr))
		return true;
	return within_module_coretext(addr);
}

/* Destinations entered without a counted call: the entry code's own
 * helpers, the first return of a new task, and the kexec relocation code,
 * which runs from its copy in the control page where a thunk's jump back
 * into the kernel's text would lead nowhere. This build has no
 * function-entry hook to skip besides. */
static bool skip_addr(void *dest)
{
	if (dest == (void *)&ret_from_fork_asm || dest == (void *)&__switch_to_asm)
		return true;
	return dest >= (void *)relocate_kernel && dest < (void *)((const char *)relocate_kernel + 2048);
}

// Returns the thunk's address, or null if the padding holds anything else. With direct set, the
// padding must be plainly writable; otherwise the text-poking copy is used.
static void *patch_dest(void *dest, bool direct)
{
	unsigned int tsize = SKL_TMPL_SIZE;
	u8 insn_buff[MAX_PATCH_LEN];
	u8 *pad = (u8 *)dest - tsize;

	memcpy(insn_buff, skl_call_thunk_template, tsize);
	// The copy is adjusted as if it already stood at pad, because its RIP-relative operand depends
	// on where it runs.
	text_poke_apply_relocation(insn_buff, pad, tsize, skl_call_thunk_template, tsize);

	// This comes before the NOP check: a second caller of the same destination finds the finished
	// thunk, not NOPs, and must share it.
	if (!memcmp(pad, insn_buff, tsize))
		return pad;
	for (unsigned int i = 0; i < tsize; i++) {
		if (pad[i] != 0x90) {
			pr_warn_once("callthunks: Invalid padding area for %pS\n", dest);
			return nullptr;
		}
	}
	if (direct)
		memcpy(pad, insn_buff, tsize);
	else
		text_poke_copy_locked(pad, insn_buff, tsize, true);
	return pad;
}

static void patch_call(void *addr, const struct core_text *ct)
{
	void *pad, *dest;
	u8 bytes[8];
	struct insn insn;

	// Sites outside the range being set up keep their original call.
	if (!within_coretext(ct, addr))
		return;
	if (insn_decode_kernel(&insn, addr)) {
		WARN_ON_ONCE(1);
		return;
	}
	// Alternatives are passed in as well, and their sites may hold some other instruction.
	if (insn.opcode.bytes[0] != CALL_INSN_OPCODE)
		return;
	// The displacement counts from the end of the call: a 5-byte call at 0x1000 with immediate
	// 0x2fb goes to 0x1300, so a 9-byte thunk sits at 0x12f7 and the new displacement is 0x2f2.
	dest = (u8 *)addr + insn.length + insn.immediate.value;
	if (skip_addr(dest) || !is_coretext(ct, dest))
		return;
	pad = patch_dest(dest, within_coretext(ct, dest));
	if (!pad)
		return;
	prdbg("Patch call at: %pS %px to %pS %px -> %px \n", addr, addr, dest, dest, pad);
	text_gen_insn(bytes, CALL_INSN_OPCODE, addr, pad);
	text_poke_early(addr, bytes, CALL_INSN_SIZE);
}

static void callthunks_setup(struct callthunk_sites *cs, const struct core_text *ct)
{
	prdbg("Patching call sites %s\n", ct->name);
	// Each entry holds the distance from itself to its site: -0x1000 stored at 0x2000 means
	// 0x1000.
	for (s32 *s = cs->call_start; s < cs->call_end; s++)
		patch_call((u8 *)s + *s, ct);
	for (struct alt_instr *a = cs->alt_start; a < cs->alt_end; a++)
		patch_call((u8 *)&a->instr_offset + a->instr_offset, ct);
	prdbg("Patching call sites done%s\n", ct->name);
}

void __init callthunks_patch_builtin_calls(void)
{
	struct callthunk_sites cs = {
		.call_start = __call_sites,
		.call_end = __call_sites_end,
		.alt_start = __alt_instructions,
		.alt_end = __alt_instructions_end,
	};

	if (!cpu_feature_enabled(X86_FEATURE_CALL_DEPTH))
		return;
	pr_info("callthunks: Setting up call depth tracking\n");
	Guard<struct mutex> g(&text_mutex);
	callthunks_setup(&cs, &builtin_coretext);
	thunks_initialized = true;
}

void callthunks_patch_module_calls(struct callthunk_sites *cs, struct module *mod)
{
	struct core_text ct = {
		.base = (unsigned long)mod->mem[MOD_TEXT].base,
		.end = (unsigned long)mod->mem[MOD_TEXT].base + mod->mem[MOD_TEXT].size,
		.name = mod->name,
	};

	if (!thunks_initialized)
		return;
	Guard<struct mutex> g(&text_mutex);
	callthunks_setup(cs, &ct);
}

// The caller must hold text_mutex. Falls back to dest itself when no thunk can be placed.
void *callthunks_translate_call_dest(void *dest)
{
	void *target;

	lockdep_assert_held(&text_mutex);
	if (!thunks_initialized || skip_addr(dest) || !is_coretext(nullptr, dest))
		return dest;
	target = patch_dest(dest, false);
	return target ? target : dest;
}

bool is_callthunk(void *addr)
{
	unsigned int tsize = SKL_TMPL_SIZE;
	u8 insn_buff[MAX_PATCH_LEN];
	unsigned long dest;
	u8 *pad;

	// Rounding up maps a thunk to its function, 0x12f7 to 0x1300, and leaves an aligned function's
	// address alone, so either address gives true if the thunk is there.
	dest = ALIGN((unsigned long)addr, 16);
	if (!thunks_initialized || skip_addr((void *)dest))
		return false;
	pad = (u8 *)(dest - tsize);
	memcpy(insn_buff, skl_call_thunk_template, tsize);
	text_poke_apply_relocation(insn_buff, pad, tsize, skl_call_thunk_template, tsize);
	return !memcmp(pad, insn_buff, tsize);
}

// Returns the number of bytes emitted and advances *pprog by as many; 0 means nothing was written,
// as when func already has a thunk.
int x86_call_depth_emit_accounting(u8 **pprog, void *func, void *ip)
{
	unsigned int tmpl_size = SKL_TMPL_SIZE;
	u8 insn_buff[MAX_PATCH_LEN];

	if (!thunks_initialized)
		return 0;
	if (func && is_callthunk(func))
		return 0;
	memcpy(insn_buff, skl_call_thunk_template, tmpl_size);
	// Relocated for ip, the address the code will run at, which may differ from the buffer at
	// *pprog.
	text_poke_apply_relocation(insn_buff, (u8 *)ip, tmpl_size, skl_call_thunk_template, tmpl_size);
	memcpy(*pprog, insn_buff, tmpl_size);
	*pprog += tmpl_size;
	return (int)tmpl_size;
}

} // extern "C"
