// The para-virtual operation table on bare hardware: its native defaults,
// and what boot patching made of call sites through its slots (the native
// instruction inline, a direct call, or NOPs for a slot of nop_func).
#include <arch/alternative.h>
#include <arch/cpufeature.h>
#include <arch/desc.h>
#include <arch/paravirt.h>
#include <arch/paravirt_types.h>
#include <arch/processor-flags.h>
#include <arch/processor.h>
#include <arch/qspinlock.h>
#include <arch/sections.h>
#include <arch/text-patching.h>
#include <korvu/ktest.h>
#include <korvu/printk.h>
#include <korvu/string.h>

/* A call site through a slot, in a function never called: name_at holds
 * the site's address. */
#define PV_KTEST_SITE(name, site, field)                                                 \
	extern "C" {                                                                    \
	extern const u8 *const name##_at;                                               \
	void name(void);                                                                \
	__used noinline void name(void)                                                 \
	{                                                                               \
		asm volatile(site ".pushsection .rodata\n.balign 8\n.globl " #name "_at\n" #name \
			     "_at: .quad 771b\n.popsection\n"                                   \
			     :                                                                  \
			     : [slot] "i"(&(field))                                             \
			     : "memory");                                                       \
	}                                                                               \
	}

PV_KTEST_SITE(pv_ktest_irq_disable, PARAVIRT_CALL_SITE("%c[slot]", "cli", X86_FEATURE_XENPV),
	      pv_ops.irq.irq_disable)
PV_KTEST_SITE(pv_ktest_irq_enable, PARAVIRT_CALL_SITE("%c[slot]", "sti", X86_FEATURE_XENPV),
	      pv_ops.irq.irq_enable)
PV_KTEST_SITE(pv_ktest_save_fl, PARAVIRT_CALL_SITE("%c[slot]", "pushfq; popq %%rax", X86_FEATURE_XENPV),
	      pv_ops.irq.save_fl)
PV_KTEST_SITE(pv_ktest_read_cr3, PARAVIRT_CALL_SITE("%c[slot]", "movq %%cr3, %%rax", X86_FEATURE_XENPV),
	      pv_ops.mmu.read_cr3)
PV_KTEST_SITE(pv_ktest_pte_val, PARAVIRT_CALL_SITE("%c[slot]", "movq %%rdi, %%rax", X86_FEATURE_XENPV),
	      pv_ops.mmu.pte_val)
PV_KTEST_SITE(pv_ktest_start_context_switch, PARAVIRT_CALL_SITE_DIRECT("%c[slot]"),
	      pv_ops.cpu.start_context_switch)
PV_KTEST_SITE(pv_ktest_write_msr, PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.cpu.write_msr)

/* A site holding the native bytes, then one NOP to the site's 6 bytes. */
static bool inline_native(const u8 *site, const u8 *native, size_t len)
{
	size_t pad = 6 - len;

	return !memcmp(site, native, len) && !memcmp(site + len, x86_nops[pad], pad);
}

KTEST(paravirt, interrupt_flag_sites_are_inline_native)
{
	static const u8 cli[] = {0xfa}, sti[] = {0xfb}, pushf_pop[] = {0x9c, 0x58};
	static const u8 mov_cr3[] = {0x0f, 0x20, 0xd8}, mov_rdi[] = {0x48, 0x89, 0xf8};

	KTEST_ASSERT(t, !boot_cpu_has(X86_FEATURE_XENPV));
	KTEST_EXPECT(t, inline_native(pv_ktest_irq_disable_at, cli, sizeof(cli)));
	KTEST_EXPECT(t, inline_native(pv_ktest_irq_enable_at, sti, sizeof(sti)));
	KTEST_EXPECT(t, inline_native(pv_ktest_save_fl_at, pushf_pop, sizeof(pushf_pop)));
	KTEST_EXPECT(t, inline_native(pv_ktest_read_cr3_at, mov_cr3, sizeof(mov_cr3)));
	KTEST_EXPECT(t, inline_native(pv_ktest_pte_val_at, mov_rdi, sizeof(mov_rdi)));
}

static const u8 *alt_site(const struct alt_instr *a) { return (const u8 *)&a->instr_offset + a->instr_offset; }
static const u8 *alt_repl(const struct alt_instr *a) { return (const u8 *)&a->repl_offset + a->repl_offset; }

static unsigned long call_target(const u8 *site)
{
	s32 rel;

	memcpy(&rel, site + 1, 4);
	return (unsigned long)site + 5 + rel;
}

/* The table is slots of function pointers and nothing else. */
static bool holds_slot_target(unsigned long target)
{
	const unsigned long *slot = (const unsigned long *)&pv_ops;

	for (size_t i = 0; i < sizeof(pv_ops) / sizeof(*slot); i++)
		if (slot[i] == target)
			return true;
	return false;
}

/* Every site of the image's own code: none is left calling through the
 * table, those with native bytes hold them, and none lies in the start-up
 * code that runs in the identity mapping, where the table's pointers are
 * not yet mapped. Each operation's own sites are counted, so that one
 * left out of the table shows. */
KTEST(paravirt, every_site_in_the_image_is_patched)
{
	struct {
		const char *what;
		u8 bytes[3];
		u8 len;
		unsigned int min, n;
	} kinds[] = {
		{"CLI", {0xfa}, 1, 100, 0},
		{"STI", {0xfb}, 1, 100, 0},
		{"PUSHF; POP", {0x9c, 0x58}, 2, 100, 0},
		{"MOV from CR2", {0x0f, 0x20, 0xd0}, 3, 1, 0},
		{"MOV from CR3", {0x0f, 0x20, 0xd8}, 3, 1, 0},
		{"MOV to CR3", {0x0f, 0x22, 0xdf}, 3, 1, 0},
		{"WBINVD", {0x0f, 0x09}, 2, 1, 0},
		{"MOV RAX, RDI (entry conversions)", {0x48, 0x89, 0xf8}, 3, 100, 0},
		{"MOV byte 0 to the lock (spin unlock)", {0xc6, 0x07, 0x00}, 3, 100, 0},
		{"XOR RAX, RAX (never preempted)", {0x48, 0x31, 0xc0}, 3, 1, 0},
	};
	/* The operations that stay calls, by the function their slot holds:
	 * each is called directly from at least one site. */
	struct {
		const char *what;
		const void *func;
		unsigned int n;
	} calls[] = {
		{"read_msr", (const void *)pv_ops.cpu.read_msr, 0},
		{"read_msr_safe", (const void *)pv_ops.cpu.read_msr_safe, 0},
		{"write_msr", (const void *)pv_ops.cpu.write_msr, 0},
		{"write_msr_safe", (const void *)pv_ops.cpu.write_msr_safe, 0},
		{"set_pte", (const void *)pv_ops.mmu.set_pte, 0},
		{"set_pmd", (const void *)pv_ops.mmu.set_pmd, 0},
		{"set_pud", (const void *)pv_ops.mmu.set_pud, 0},
		{"set_p4d", (const void *)pv_ops.mmu.set_p4d, 0},
		{"set_pgd", (const void *)pv_ops.mmu.set_pgd, 0},
		{"safe_halt", (const void *)pv_ops.irq.safe_halt, 0},
		{"halt", (const void *)pv_ops.irq.halt, 0},
		{"load_sp0", (const void *)pv_ops.cpu.load_sp0, 0},
		{"load_gdt", (const void *)pv_ops.cpu.load_gdt, 0},
		{"load_idt", (const void *)pv_ops.cpu.load_idt, 0},
		{"store_tr", (const void *)pv_ops.cpu.store_tr, 0},
		{"load_tr_desc", (const void *)pv_ops.cpu.load_tr_desc, 0},
		{"load_tls", (const void *)pv_ops.cpu.load_tls, 0},
		{"set_ldt", (const void *)pv_ops.cpu.set_ldt, 0},
		{"write_gdt_entry", (const void *)pv_ops.cpu.write_gdt_entry, 0},
		{"write_ldt_entry", (const void *)pv_ops.cpu.write_ldt_entry, 0},
		{"write_idt_entry", (const void *)pv_ops.cpu.write_idt_entry, 0},
		{"flush_tlb_user", (const void *)pv_ops.mmu.flush_tlb_user, 0},
		{"flush_tlb_kernel", (const void *)pv_ops.mmu.flush_tlb_kernel, 0},
		{"flush_tlb_one_user", (const void *)pv_ops.mmu.flush_tlb_one_user, 0},
		{"flush_tlb_multi", (const void *)pv_ops.mmu.flush_tlb_multi, 0},
	};
	unsigned int bad = 0;

	/* Bare hardware, with the native lock slots. */
	KTEST_ASSERT(t, !boot_cpu_has(X86_FEATURE_XENPV));
	KTEST_ASSERT(t, !boot_cpu_has(X86_FEATURE_PVUNLOCK));
	KTEST_ASSERT(t, !boot_cpu_has(X86_FEATURE_VCPUPREEMPT));
	for (struct alt_instr *a = __alt_instructions; a < __alt_instructions_end; a++) {
		const u8 *site = alt_site(a), *repl = alt_repl(a);
		bool native = (a->flags & ALT_FLAG_NOT) && (a->cpuid == X86_FEATURE_XENPV ||
							    a->cpuid == X86_FEATURE_PVUNLOCK ||
							    a->cpuid == X86_FEATURE_VCPUPREEMPT);

		if (!(a->flags & ALT_FLAG_DIRECT_CALL) && !native)
			continue;
		if (site >= (const u8 *)_text && site < (const u8 *)__entry_text_start) {
			pr_err("paravirt: site %px lies in the start-up code\n", site);
			bad++;
			continue;
		}
		/* FF 15: CALL through the slot, as compiled. */
		if (a->instrlen != 6 || (site[0] == 0xff && site[1] == 0x15)) {
			pr_err("paravirt: site %pS (%px) still calls through the table\n", site, site);
			bad++;
			continue;
		}
		if (!native) {
			if (site[0] != CALL_INSN_OPCODE)
				continue;
			if (!holds_slot_target(call_target(site))) {
				pr_err("paravirt: site %pS (%px) calls what no slot holds\n", site, site);
				bad++;
			}
			for (auto &c : calls)
				c.n += call_target(site) == (unsigned long)c.func;
			continue;
		}
		if (!inline_native(site, repl, a->replacementlen)) {
			pr_err("paravirt: site %pS (%px) does not hold its native bytes\n", site, site);
			bad++;
		}
		for (auto &k : kinds)
			k.n += a->replacementlen == k.len && !memcmp(repl, k.bytes, k.len);
	}
	KTEST_EXPECT_EQ(t, bad, 0u);
	for (auto &k : kinds) {
		pr_info("paravirt: %u %s sites inline\n", k.n, k.what);
		if (k.n < k.min)
			pr_err("paravirt: %s: %u sites, at least %u expected\n", k.what, k.n, k.min);
		KTEST_EXPECT(t, k.n >= k.min);
	}
	for (auto &c : calls) {
		pr_info("paravirt: %u %s sites call the slot's function directly\n", c.n, c.what);
		if (!c.n)
			pr_err("paravirt: no site calls %s's function\n", c.what);
		KTEST_EXPECT(t, c.n >= 1u);
	}
}

/* A slot of nop_func leaves no call behind; any other slot is called
 * directly, without the load through the table. */
KTEST(paravirt, direct_call_sites)
{
	const u8 *site = pv_ktest_write_msr_at;

	KTEST_EXPECT(t, !memcmp(pv_ktest_start_context_switch_at, x86_nops[6], 6));
	KTEST_ASSERT(t, site[0] == CALL_INSN_OPCODE);
	KTEST_EXPECT_EQ(t, call_target(site), (unsigned long)pv_ops.cpu.write_msr);
	KTEST_EXPECT_EQ(t, site[5], (u8)0x90);
}

KTEST(paravirt, native_defaults)
{
	KTEST_EXPECT(t, pv_ops.irq.irq_disable.func == (void *)pv_native_irq_disable);
	KTEST_EXPECT(t, pv_ops.irq.save_fl.func == (void *)pv_native_save_fl);
	KTEST_EXPECT(t, pv_ops.mmu.read_cr2.func == (void *)pv_native_read_cr2);
	KTEST_EXPECT(t, (void *)pv_ops.cpu.start_context_switch == (void *)nop_func);
	KTEST_EXPECT(t, (void *)pv_ops.mmu.lazy_mode.enter == (void *)nop_func);
	KTEST_EXPECT(t, pv_ops.lock.queued_spin_lock_slowpath == native_queued_spin_lock_slowpath);
	KTEST_EXPECT_EQ(t, pv_info.extra_user_64bit_cs, (u16)0x33);
	KTEST_EXPECT_EQ(t, strcmp(pv_info.name, "bare hardware"), 0);
	KTEST_EXPECT_EQ(t, native_steal_clock(0), 0ULL);
	KTEST_EXPECT(t, static_call_query(pv_sched_clock) == (void *)native_sched_clock);
}

/* The callee-save entries run: flags read back, the identity, the lock
 * byte cleared and no preemption. */
KTEST(paravirt, callee_save_entries)
{
	unsigned long flags = pv_native_save_fl();
	u8 lock[4] = {1, 2, 3, 4};

	KTEST_EXPECT(t, flags & X86_EFLAGS_IF);
	KTEST_EXPECT_EQ(t, _paravirt_ident_64(0x8000000000000123ULL), 0x8000000000000123ULL);
	((void (*)(u8 *))__raw_callee_save___native_queued_spin_unlock)(lock);
	KTEST_EXPECT_EQ(t, lock[0], (u8)0);
	KTEST_EXPECT_EQ(t, lock[1], (u8)2);
	KTEST_EXPECT_EQ(t, ((bool (*)(long))__raw_callee_save___native_vcpu_is_preempted)(1), false);
}

/* LDT and TSS descriptors take two GDT entries, all others one. */
KTEST(paravirt, gdt_entry_sizes)
{
	struct {
		int type;
		size_t copied;
	} cases[] = {{DESC_LDT, 16}, {DESC_TSS, 16}, {0, 8}, {0xb, 8}};
	u8 src[16];

	for (unsigned int i = 0; i < sizeof(src); i++)
		src[i] = (u8)(0xa0 + i);
	for (auto &c : cases) {
		u64 gdt[4] = {};

		native_write_gdt_entry((struct desc_struct *)gdt, 1, src, c.type);
		KTEST_EXPECT_EQ(t, gdt[0], 0ULL);
		KTEST_EXPECT(t, !memcmp(&gdt[1], src, c.copied));
		for (size_t w = 1 + c.copied / 8; w < 4; w++)
			KTEST_EXPECT_EQ(t, gdt[w], 0ULL);
	}
}

/* The entry is taken away atomically and put back through the set_pte
 * slot. */
KTEST(paravirt, pte_modify_protection)
{
	u64 pte = 0x8000000012345067ULL;

	KTEST_EXPECT_EQ(t, __ptep_modify_prot_start(nullptr, 0, &pte), 0x8000000012345067ULL);
	KTEST_EXPECT_EQ(t, pte, 0ULL);
	__ptep_modify_prot_commit(nullptr, 0, &pte, 0x8000000012345065ULL);
	KTEST_EXPECT_EQ(t, pte, 0x8000000012345065ULL);
}
