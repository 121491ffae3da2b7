// In-kernel tests of the real-mode trampoline: the installed, relocated
// copy, and (with a second processor) an application processor that runs
// it from real mode to the header's 64-bit start address.
#include <arch/apic.h>
#include <arch/early_ioremap.h>
#include <arch/io.h>
#include <arch/msr.h>
#include <arch/page.h>
#include <arch/processor.h>
#include <arch/realmode.h>
#include <arch/setup.h>
#include <arch/special_insns.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/ktest.h>
#include <korvu/memblock.h>
#include <korvu/printk.h>

extern "C" {
volatile int realmode_ktest_ap_arrived;
void realmode_ktest_ap_entry(void);
}

/* Where the test's application processor lands: it counts itself, lets
 * the next processor use the trampoline, and stops. It needs no stack. */
asm(".pushsection .text\n"
    ".globl realmode_ktest_ap_entry\n"
    "realmode_ktest_ap_entry:\n"
    "	lock incl realmode_ktest_ap_arrived(%rip)\n"
    "	movq trampoline_lock(%rip), %rax\n"
    "	movl $0, (%rax)\n"
    "1:	cli\n"
    "	hlt\n"
    "	jmp 1b\n"
    ".popsection");

static unsigned long copy_phys(void) { return __pa(real_mode_header); }

static unsigned long blob_offset(const void *sym)
{
	return (unsigned long)sym - (unsigned long)real_mode_blob;
}

KTEST(realmode, copy_is_installed_and_relocated)
{
	unsigned long base = copy_phys();
	const u8 *code;
	struct trampoline_header *th;
	const u64 *pgd;
	u64 low_reserved = 0;

	KTEST_EXPECT(t, real_mode_header != nullptr);
	KTEST_EXPECT(t, base + (real_mode_blob_end - real_mode_blob) <= 0x100000);
	KTEST_EXPECT_EQ(t, base & (PAGE_SIZE - 1), 0UL);

	/* Header fields: physical addresses of the parts in the copy. */
	KTEST_EXPECT_EQ(t, real_mode_header->trampoline_start, base + blob_offset(trampoline_start));
	KTEST_EXPECT_EQ(t, real_mode_header->trampoline_header, base + blob_offset(trampoline_header));
	KTEST_EXPECT_EQ(t, real_mode_header->trampoline_pgd, base + blob_offset(trampoline_pgd));
	KTEST_EXPECT_EQ(t, real_mode_header->trampoline_start % PAGE_SIZE, 0u);

	/* cli; wbinvd; ljmp segment:offset with the copy's segment. */
	code = (const u8 *)__va(real_mode_header->trampoline_start);
	KTEST_EXPECT_EQ(t, code[3], 0xea);
	KTEST_EXPECT_EQ(t, *(const u16 *)(code + 6), base >> 4);

	th = (struct trampoline_header *)__va(real_mode_header->trampoline_header);
	KTEST_EXPECT_EQ(t, th->start, (u64)secondary_startup_64);
	KTEST_EXPECT(t, !(th->efer & (1ULL << 10))); /* LMA */
	KTEST_EXPECT(t, th->efer & (1ULL << 8));     /* LME */
	KTEST_EXPECT_EQ(t, th->cr4, (u32)mmu_cr4_features);
	KTEST_EXPECT_EQ(t, trampoline_lock, &th->lock);
	KTEST_EXPECT_EQ(t, trampoline_cr4_features, &th->cr4);

	/* Low memory one to one, and the kernel's half. */
	pgd = (const u64 *)__va(real_mode_header->trampoline_pgd);
	KTEST_EXPECT_EQ(t, pgd[0], trampoline_pgd_entry);
	KTEST_EXPECT(t, pgd[0] & 1);
	KTEST_EXPECT_EQ(t, pgd[511], pgd_val(early_top_pgt[511]));

	/* The whole first megabyte stays out of the page allocator (node
	 * assignment may have split its reservation at memory boundaries). */
	for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
		u64 base = memblock.reserved.regions[i].base;
		u64 end = base + memblock.reserved.regions[i].size;

		if (base < 0x100000)
			low_reserved += (end < 0x100000 ? end : 0x100000) - base;
	}
	KTEST_EXPECT_EQ(t, low_reserved, 0x100000ULL);
}

/* The number of processors QEMU was started with (its firmware
 * configuration device), so that the start test runs only with two. */
static unsigned int qemu_cpu_count(void)
{
	outw(0x05, 0x510);
	return inb(0x511) | (inb(0x511) << 8);
}

static void apic_icr(volatile u32 *apic, u32 dest, u32 cmd)
{
	apic[0x310 / 4] = dest << 24;
	apic[0x300 / 4] = cmd;
	for (int i = 0; i < 1000 && (apic[0x300 / 4] & (1 << 12)); i++)
		udelay(10);
}

KTEST(realmode, application_processor_runs_the_trampoline)
{
	struct trampoline_header *th =
		(struct trampoline_header *)__va(real_mode_header->trampoline_header);
	u64 apic_base;
	volatile u32 *apic;
	u32 sipi = 0x600 | (real_mode_header->trampoline_start >> 12);

	if (qemu_cpu_count() < 2)
		KTEST_SKIP(t, "one processor: the start of another is not tried");
	/* A running processor must not be reset under the system. */
	if (cpu_online(1))
		KTEST_SKIP(t, "the second processor is online");

	rdmsrl(MSR_IA32_APICBASE, apic_base);
	KTEST_EXPECT(t, !(apic_base & (1 << 10))); /* xAPIC mode */
	apic = (volatile u32 *)early_ioremap(apic_base & ~0xfffULL, PAGE_SIZE);
	KTEST_EXPECT(t, apic != nullptr);
	if (!apic)
		return;

	th->start = (u64)realmode_ktest_ap_entry;
	realmode_ktest_ap_arrived = 0;

	/* INIT, then two start-up IPIs at the trampoline's page. */
	apic_icr(apic, 1, 0x4500);
	udelay(10000);
	apic_icr(apic, 1, sipi);
	udelay(200);
	apic_icr(apic, 1, sipi);
	for (int i = 0; i < 1000 && !realmode_ktest_ap_arrived; i++)
		udelay(100);

	KTEST_EXPECT_EQ(t, realmode_ktest_ap_arrived, 1);
	KTEST_EXPECT_EQ(t, th->lock, 0u);
	th->start = (u64)secondary_startup_64;
}
