/* Patching code for the processor at boot. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

/* Flags of a record, in the upper half of its feature word. */
#define ALT_FLAGS_SHIFT 16
#define ALT_FLAG_NOT (1 << 0)
#define ALT_FLAG_DIRECT_CALL (1 << 1)
#define ALT_NOT(feature) ((ALT_FLAG_NOT << ALT_FLAGS_SHIFT) | (feature))
#define ALT_CALL_INSTR ((ALT_FLAG_DIRECT_CALL << ALT_FLAGS_SHIFT) | X86_FEATURE_ALWAYS)

/* One patch site: both offsets count from the field that holds them. A
 * site may carry several records, applied in table order. */
struct alt_instr {
	s32 instr_offset;
	s32 repl_offset;
	union {
		struct {
			u16 cpuid;
			u16 flags;
		};
		u32 ft_flags;
	};
	u8 instrlen;
	u8 replacementlen;
} __packed;
static_assert(sizeof(struct alt_instr) == 14);

extern "C" {
extern int alternatives_patched;
/* Rewrites each listed instruction whose feature this processor has. */
void apply_alternatives(struct alt_instr *start, struct alt_instr *end);
void alternative_instructions(void);
void alternatives_enable_smp(void);
/* Fixes the relative branches and RIP-relative operands of bytes copied
 * from repl into buf to run at instr, then collapses their NOPs. */
void text_poke_apply_relocation(u8 *buf, const u8 *instr, size_t instrlen, u8 *repl, size_t repl_len);
void alternatives_smp_module_add(struct module *mod, char *name, void *locks, void *locks_end, void *text,
				 void *text_end);
void alternatives_smp_module_del(struct module *mod);
/* Caller holds text_mutex. */
int alternatives_text_reserved(void *start, void *end);
/* A function that only returns, one that returns 0 and one that traps:
 * the targets direct-call records recognise. */
void nop_func(void);
long paravirt_ret0(void);
void BUG_func(void);
}

struct module;

/* The sites whose direct calls call-depth tracking redirects. */
struct callthunk_sites {
	s32 *call_start, *call_end;
	struct alt_instr *alt_start, *alt_end;
};

extern "C" {
/* The speculation-mitigation site lists: indirect-thunk branches, jumps
 * to the return thunk and ENDBR instructions to seal. */
void apply_retpolines(s32 *start, s32 *end);
void apply_returns(s32 *start, s32 *end);
void apply_seal_endbr(s32 *start, s32 *end);
void apply_fineibt(s32 *start_retpoline, s32 *end_retpoline, s32 *start_cfi, s32 *end_cfi);
bool cpu_wants_rethunk(void);
bool cpu_wants_rethunk_at(void *addr);
void its_init_mod(struct module *mod);
void its_fini_mod(struct module *mod);
void its_free_mod(struct module *mod);
void *its_static_thunk(int reg);

void callthunks_patch_builtin_calls(void);
void callthunks_patch_module_calls(struct callthunk_sites *sites, struct module *mod);
/* Caller holds text_mutex. */
void *callthunks_translate_call_dest(void *dest);
bool is_callthunk(void *addr);
int x86_call_depth_emit_accounting(u8 **pprog, void *func, void *ip);

extern s32 __retpoline_sites[], __retpoline_sites_end[];
extern s32 __return_sites[], __return_sites_end[];
extern s32 __call_sites[], __call_sites_end[];
extern s32 __ibt_endbr_seal[], __ibt_endbr_seal_end[];
}

/* The image's table of replacements, bounded by the linker. */
extern "C" {
extern struct alt_instr __alt_instructions[], __alt_instructions_end[];
extern s32 __smp_locks[], __smp_locks_end[];
}

struct mm_struct;
/* The text-poking address space and the user address the image's pages
 * are mapped at there while they are written. */
extern "C" {
extern struct mm_struct *poking_mm;
extern unsigned long poking_addr;
}
