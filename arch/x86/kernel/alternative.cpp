// Alternative instructions: the image and every module list code sites
// whose bytes depend on the processor; each is rewritten once, for the
// image at boot (before the other processors start) and for a module
// while it loads (before its text is executable). Every site write goes
// through text_poke_early and a buffer of MAX_PATCH_LEN bytes; only the
// lock-prefix switching runs on live text, through text_poke.
#include <arch/alternative.h>
#include <arch/asm.h>
#include <arch/cpu.h>
#include <arch/cpufeature.h>
#include <arch/insn.h>
#include <arch/nmi.h>
#include <arch/processor.h>
#include <arch/paravirt.h>
#include <arch/sections.h>
#include <arch/set_memory.h>
#include <arch/text-patching.h>
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/list.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/string.h>

#include "alternative_internal.h"

#define DA_ALT 0x01
#define DA_RET 0x02
#define DA_RETPOLINE 0x04
#define DA_ENDBR 0x08
#define DA_SMP 0x10

#define MAX_FEATURE_BIT ((NCAPINTS + NBUGINTS) * 32)

extern "C" {

int alternatives_patched;
static unsigned int debug_alternative;
static int noreplace_smp;
static bool uniproc_patched;

static int __init debug_alt(char *str)
{
	if (str && *str == '=')
		str++;
	if (!str || kstrtouint(str, 0, &debug_alternative))
		debug_alternative = UINT_MAX;
	return 1;
}
__setup("debug-alternative", debug_alt);

static int __init setup_noreplace_smp(char *str)
{
	noreplace_smp = 1;
	return 1;
}
__setup("noreplace-smp", setup_noreplace_smp);

unsigned int debug_alternative_mask(void) { return debug_alternative; }

#define DPRINTK(type, fmt, args...)                                                     \
	do {                                                                            \
		if (debug_alternative & (type))                                         \
			printk(KERN_DEBUG "SMP alternatives: " fmt "\n", ##args);       \
	} while (0)

static void dump_bytes(const char *what, const void *addr, const u8 *buf, unsigned int len)
{
	if (!(debug_alternative & DA_ALT) || !len)
		return;
	printk(KERN_DEBUG "SMP alternatives: %px: %s: ", addr, what);
	for (unsigned int j = 0; j + 1 < len; j++)
		pr_cont("%02hhx ", buf[j]);
	pr_cont("%02hhx\n", buf[len - 1]);
}

/* Targets of the direct-call records. */
void nop_func(void) {}
long paravirt_ret0(void) { return 0; }
void BUG_func(void) { BUG(); }

static bool insn_is_nop(const struct insn *insn)
{
	/* 90 is a NOP unless a REP prefix makes it PAUSE. */
	if (insn->opcode.bytes[0] == 0x90 && (!insn->prefixes.nbytes || insn->prefixes.bytes[0] != 0xf3))
		return true;
	return insn->opcode.bytes[0] == 0x0f && insn->opcode.bytes[1] == 0x1f;
}

/* Replaces a run of len NOP bytes with the fewest instructions: one NOP,
 * or a jump over INT3 padding. */
static void add_nop(u8 *buf, unsigned int len)
{
	unsigned int i;

	if (!len)
		return;
	if (len <= ASM_NOP_MAX) {
		memcpy(buf, x86_nops[len], len);
		return;
	}
	if (len < 128) {
		buf[0] = JMP8_INSN_OPCODE;
		buf[1] = (u8)(len - JMP8_INSN_SIZE);
		i = JMP8_INSN_SIZE;
	} else {
		s32 rel = (s32)(len - JMP32_INSN_SIZE);

		buf[0] = JMP32_INSN_OPCODE;
		memcpy(buf + 1, &rel, 4);
		i = JMP32_INSN_SIZE;
	}
	for (; i < len; i++)
		buf[i] = INT3_INSN_OPCODE;
}

static int skip_nops(const u8 *buf, int off, int len)
{
	struct insn insn;

	for (; off < len; off += insn.length) {
		if (insn_decode_kernel(&insn, &buf[off]))
			break;
		if (!insn_is_nop(&insn))
			break;
	}
	return off;
}

/* "instr" is where buf will run; it only names the site in messages. */
static void optimize_nops(const u8 *instr, u8 *buf, size_t len)
{
	struct insn insn;

	for (int i = 0; i < (int)len; i += insn.length) {
		if (insn_decode_kernel(&insn, &buf[i]))
			return;
		if (insn_is_nop(&insn)) {
			int next;

			if (i + insn.length == (int)len)
				return;
			next = skip_nops(buf, i + insn.length, (int)len);
			add_nop(buf + i, (unsigned int)(next - i));
			if (debug_alternative & DA_ALT) {
				printk(KERN_DEBUG "SMP alternatives: %px: [%d:%d) optimized NOPs: ", instr, i, next);
				for (int j = i; j < next; j++)
					pr_cont("%02hhx%s", buf[j], j + 1 < next ? " " : "\n");
			}
			insn.length = (unsigned char)(next - i);
		}
	}
}

static bool need_reloc(unsigned long offset, const u8 *src, size_t src_len)
{
	unsigned long target = (unsigned long)src + offset;

	return target < (unsigned long)src || target > (unsigned long)src + src_len;
}

/* Adds delta to the immediate (or displacement) of the width it has. */
static void patch_field(u8 *field, int width, long delta)
{
	switch (width) {
	case 1: {
		long v = (s8)*field + delta;

		BUG_ON(v != (s8)v);
		*field = (u8)(s8)v;
		break;
	}
	case 2: {
		s16 old;
		long v;

		memcpy(&old, field, 2);
		v = old + delta;
		BUG_ON(v != (s16)v);
		old = (s16)v;
		memcpy(field, &old, 2);
		break;
	}
	case 4: {
		s32 old;

		memcpy(&old, field, 4);
		old = (s32)(old + delta);
		memcpy(field, &old, 4);
		break;
	}
	default:
		BUG();
	}
}

static int insn_imm_offset(const struct insn *insn)
{
	return insn->prefixes.nbytes + insn->rex_prefix.nbytes + insn->vex_prefix.nbytes + insn->opcode.nbytes +
	       insn->modrm.nbytes + insn->sib.nbytes + insn->displacement.nbytes;
}

static int insn_disp_offset(const struct insn *insn)
{
	return insn->prefixes.nbytes + insn->rex_prefix.nbytes + insn->vex_prefix.nbytes + insn->opcode.nbytes +
	       insn->modrm.nbytes + insn->sib.nbytes;
}

static bool is_jcc32(const struct insn *insn)
{
	return insn->opcode.bytes[0] == 0x0f && (insn->opcode.bytes[1] & 0xf0) == 0x80;
}

void optimize_site_nops(const u8 *instr, u8 *buf, size_t len) { optimize_nops(instr, buf, len); }

static void apply_relocation(u8 *buf, const u8 *instr, size_t instrlen, u8 *repl, size_t repl_len)
{
	long delta = (long)(repl - instr);
	struct insn insn;

	for (int i = 0; i < (int)instrlen; i += insn.length) {
		if (WARN_ON_ONCE(insn_decode_kernel(&insn, &buf[i])))
			return;

		u8 op = insn.opcode.bytes[0];
		bool branch = op == CALL_INSN_OPCODE || op == JMP32_INSN_OPCODE || op == JMP8_INSN_OPCODE ||
			      (op >= 0x70 && op <= 0x7f) || is_jcc32(&insn);

		if (branch) {
			long imm = insn.immediate.value;

			if (need_reloc((unsigned long)(i + insn.length + imm), repl, repl_len)) {
				patch_field(&buf[i + insn_imm_offset(&insn)], insn.immediate.nbytes, delta);
				if (op == JMP32_INSN_OPCODE) {
					long disp = imm + delta + 3;

					/* A near jump that reaches from the site in
					 * a byte becomes the short form. */
					if (disp == (s8)disp) {
						buf[i] = JMP8_INSN_OPCODE;
						buf[i + 1] = (u8)(s8)disp;
						memset(&buf[i + 2], INT3_INSN_OPCODE, 3);
					}
				}
			}
		}
		if (insn_rip_relative(&insn)) {
			long disp = insn.displacement.value;

			if (need_reloc((unsigned long)(i + insn.length + disp), repl, repl_len))
				patch_field(&buf[i + insn_disp_offset(&insn)], 4, delta);
		}
	}
}

void text_poke_apply_relocation(u8 *buf, const u8 *instr, size_t instrlen, u8 *repl, size_t repl_len)
{
	apply_relocation(buf, instr, instrlen, repl, repl_len);
	optimize_nops(instr, buf, instrlen);
}

/* The site of a para-virtual call is CALL through a RIP-relative slot
 * (FF 15 disp32); the replacement a CALL assembled as a call to BUG_func,
 * pointed here at what the slot holds. */
static unsigned int alt_replace_call(u8 *instr, u8 *insn_buff, struct alt_instr *a)
{
	void *target, *bug = (void *)&BUG_func;
	s32 disp;

	if (a->replacementlen != 5 || insn_buff[0] != CALL_INSN_OPCODE) {
		pr_err("SMP alternatives: ALT_FLAG_DIRECT_CALL set for a non-call replacement instruction\n");
		BUG();
	}
	if (a->instrlen != 6 || instr[0] != 0xff || instr[1] != 0x15) {
		pr_err("SMP alternatives: ALT_FLAG_DIRECT_CALL set for unrecognized indirect call\n");
		BUG();
	}
	memcpy(&disp, instr + 2, 4);
	target = *(void **)(instr + 6 + disp);
	if (!target)
		target = bug;
	if (target == (void *)&nop_func)
		return 0;
	memcpy(&disp, insn_buff + 1, 4);
	disp += (s32)((long)target - (long)bug);
	memcpy(insn_buff + 1, &disp, 4);
	return 5;
}

void apply_alternatives(struct alt_instr *start, struct alt_instr *end)
{
	u8 insn_buff[MAX_PATCH_LEN];

#ifdef KORVU_NO_CODE_PATCHING
	/* The vDSO's and modules' sites too keep what they were built with. */
	return;
#endif

	DPRINTK(DA_ALT, "alt table %px, -> %px", start, end);

	for (struct alt_instr *a = start; a < end; a++) {
		u8 *instr = (u8 *)&a->instr_offset + a->instr_offset;
		u8 *repl = (u8 *)&a->repl_offset + a->repl_offset;
		unsigned int insn_buff_sz;

		/* Records at one site patch over each other: all get the
		 * longest length among them. */
		for (struct alt_instr *b = a + 1; b < end && (u8 *)&b->instr_offset + b->instr_offset == instr; b++) {
			u8 len = max(a->instrlen, b->instrlen);

			a->instrlen = b->instrlen = len;
		}

		BUG_ON(a->instrlen > sizeof(insn_buff));
		BUG_ON(a->cpuid >= MAX_FEATURE_BIT);

		if (!boot_cpu_has(a->cpuid) == !(a->flags & ALT_FLAG_NOT)) {
			memcpy(insn_buff, instr, a->instrlen);
			optimize_nops(instr, insn_buff, a->instrlen);
			text_poke_early(instr, insn_buff, a->instrlen);
			continue;
		}

		DPRINTK(DA_ALT, "feat: %d*32+%d, old: (%pS (%px) len: %d), repl: (%px, len: %d) flags: 0x%x",
			a->cpuid >> 5, a->cpuid & 0x1f, instr, instr, a->instrlen, repl, a->replacementlen, a->flags);

		memcpy(insn_buff, repl, a->replacementlen);
		insn_buff_sz = a->replacementlen;
		if (a->flags & ALT_FLAG_DIRECT_CALL) {
			insn_buff_sz = alt_replace_call(instr, insn_buff, a);
			/* The call was assembled against BUG_func from the
			 * replacement's place; moved to the site, its
			 * displacement is fixed below like any other. */
		}
		/* Padding that one NOP fills is laid as that NOP, which the
		 * NOP pass below would make of single-byte ones anyway: each
		 * padding instruction less is one decode less per site. Longer
		 * padding stays single bytes until after relocation, since the
		 * jump over it would leave the replacement and be moved. */
		if (insn_buff_sz < a->instrlen) {
			unsigned int pad = a->instrlen - insn_buff_sz;

			if (pad <= ASM_NOP_MAX)
				memcpy(insn_buff + insn_buff_sz, x86_nops[pad], pad);
			else
				memset(insn_buff + insn_buff_sz, 0x90, pad);
			insn_buff_sz = a->instrlen;
		}

		text_poke_apply_relocation(insn_buff, instr, a->instrlen, repl, a->replacementlen);

		dump_bytes("  old_insn", instr, instr, a->instrlen);
		dump_bytes("  rpl_insn", instr, repl, a->replacementlen);
		dump_bytes("final_insn", instr, insn_buff, insn_buff_sz);

		text_poke_early(instr, insn_buff, insn_buff_sz);
	}
}

/* ---- lock prefixes on a lone processor ---- */

struct smp_alt_module {
	struct module *mod;
	char *name;
	const s32 *locks;
	const s32 *locks_end;
	u8 *text;
	u8 *text_end;
	struct list_head next;
};
static LIST_HEAD(smp_alt_modules);

static void alternatives_smp_lock(const s32 *start, const s32 *end, u8 *text, u8 *text_end)
{
	static const u8 ds = 0x3e;

	for (const s32 *poff = start; poff < end; poff++) {
		u8 *ptr = (u8 *)poff + *poff;

		if (!*poff || ptr < text || ptr >= text_end)
			continue;
		if (*ptr == 0xf0)
			text_poke(ptr, &ds, 1);
	}
}

static void alternatives_smp_unlock(const s32 *start, const s32 *end, u8 *text, u8 *text_end)
{
	static const u8 lock = 0xf0;

	for (const s32 *poff = start; poff < end; poff++) {
		u8 *ptr = (u8 *)poff + *poff;

		if (!*poff || ptr < text || ptr >= text_end)
			continue;
		if (*ptr == 0x3e)
			text_poke(ptr, &lock, 1);
	}
}

void alternatives_smp_module_add(struct module *mod, char *name, void *locks, void *locks_end, void *text,
				 void *text_end)
{
	struct smp_alt_module *smp;

	Guard<struct mutex> g(&text_mutex);
	if (!uniproc_patched)
		return;
	/* One processor for good: nothing will ever switch them back. */
	if (num_possible_cpus() == 1)
		goto smp_unlock;

	smp = (struct smp_alt_module *)kzalloc(sizeof(*smp), GFP_KERNEL);
	if (!smp)
		return; /* the lock prefixes stay, which is always safe */
	smp->mod = mod;
	smp->name = name;
	smp->locks = (const s32 *)locks;
	smp->locks_end = (const s32 *)locks_end;
	smp->text = (u8 *)text;
	smp->text_end = (u8 *)text_end;
	DPRINTK(DA_SMP, "locks %p -> %p, text %p -> %p, name %s\n", smp->locks, smp->locks_end, smp->text,
		smp->text_end, smp->name);
	list_add_tail(&smp->next, &smp_alt_modules);
smp_unlock:
	alternatives_smp_lock((const s32 *)locks, (const s32 *)locks_end, (u8 *)text, (u8 *)text_end);
}

void alternatives_smp_module_del(struct module *mod)
{
	struct smp_alt_module *item;

	Guard<struct mutex> g(&text_mutex);
	list_for_each_entry(item, &smp_alt_modules, next) {
		if (item->mod != mod)
			continue;
		list_del(&item->next);
		kfree(item);
		return;
	}
}

void alternatives_enable_smp(void)
{
	struct smp_alt_module *mod;

	BUG_ON(num_possible_cpus() == 1);

	Guard<struct mutex> g(&text_mutex);
	if (!uniproc_patched)
		return;
	pr_info("SMP alternatives: switching to SMP code\n");
	BUG_ON(num_online_cpus() != 1);
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_UP);
	clear_cpu_cap(&per_cpu(cpu_info, 0), X86_FEATURE_UP);
	list_for_each_entry(mod, &smp_alt_modules, next)
		alternatives_smp_unlock(mod->locks, mod->locks_end, mod->text, mod->text_end);
	uniproc_patched = false;
}

int alternatives_text_reserved(void *start, void *end)
{
	struct smp_alt_module *mod;
	u8 *text_start = (u8 *)start, *text_end = (u8 *)end;

	lockdep_assert_held(&text_mutex);
	list_for_each_entry(mod, &smp_alt_modules, next) {
		if (mod->text > text_end || mod->text_end < text_start)
			continue;
		for (const s32 *poff = mod->locks; poff < mod->locks_end; poff++) {
			const u8 *ptr = (const u8 *)poff + *poff;

			if (text_start <= ptr && text_end > ptr)
				return 1;
		}
	}
	return 0;
}

/* ---- the boot sequence ---- */

static noinline __used void __init alt_reloc_selftest(void *arg)
{
	/* The replacement loaded this function's own address RIP-relative;
	 * moved to the site, it still must. */
	WARN(arg != (void *)&alt_reloc_selftest, "alternative relocation self-test failed");
}

static noinline void __init alt_reloc_selftest_run(void)
{
	asm volatile(ALTERNATIVE("call nop_func", "lea alt_reloc_selftest(%%rip), %%rdi\n\tcall alt_reloc_selftest",
				 X86_FEATURE_ALWAYS)
		     :
		     :
		     : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "memory", "cc");
}

void __init alternative_instructions(void)
{
	u64 ibt;

#ifdef KORVU_NO_CODE_PATCHING
	/* The image built to measure what patching saves runs every site as
	 * compiled. That is sound only where the original instruction is:
	 * without SMAP (no STAC/CLAC) and without the compacted save formats
	 * (no XSAVEC/XSAVES, whose buffers the plain XSAVE would misread). */
	if (boot_cpu_has(X86_FEATURE_SMAP) || boot_cpu_has(X86_FEATURE_XSAVEC) || boot_cpu_has(X86_FEATURE_XSAVES))
		panic("unpatched image: the processor has SMAP, XSAVEC or XSAVES, whose sites need patching");
	pr_info("alternatives: code patching is off in this image\n");
	paravirt_set_cap();
	alternatives_patched = 1;
	return;
#endif

	int3_selftest();

	/* The NMI handler may run code that is being patched. */
	stop_nmi();

	paravirt_set_cap();

	ibt = ibt_save(true);

	apply_retpolines(__retpoline_sites, __retpoline_sites_end);
	apply_returns(__return_sites, __return_sites_end);
	apply_alternatives(__alt_instructions, __alt_instructions_end);

	/* Every call's destination is final now. */
	callthunks_patch_builtin_calls();

	apply_seal_endbr(__ibt_endbr_seal, __ibt_endbr_seal_end);
	ibt_restore(ibt);

	if (!noreplace_smp) {
		if (num_present_cpus() == 1 || setup_max_cpus <= 1) {
			uniproc_patched = true;
			alternatives_smp_module_add(nullptr, (char *)"core kernel", __smp_locks, __smp_locks_end, _text,
						    _etext);
		}
	}
	/* The list is needed again only to switch lock prefixes back on. */
	if (!uniproc_patched || num_possible_cpus() == 1)
		free_init_pages("SMP alternatives", (unsigned long)__smp_locks, (unsigned long)__smp_locks_end);

	restart_nmi();
	alternatives_patched = 1;

	alt_reloc_selftest_run();
}

} // extern "C"
