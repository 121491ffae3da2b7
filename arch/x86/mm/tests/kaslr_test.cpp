// The entry-area slots and mappings, the randomised region layout and the
// kernel address checks, with the page-table writes and the random
// sources replaced by recorders the test controls.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include <arch/cpu_entry_area.h>
#include <arch/desc.h>
#include <arch/cpufeature.h>
#include <arch/kaslr.h>
#include <arch/pgtable.h>
#include <arch/setup.h>
#include <korvu/cpumask.h>
#include <korvu/percpu.h>

namespace {

std::map<unsigned long, u64> ptes;   /* every entry written, by address */
std::deque<u32> random_u32s;         /* what get_random_u32 returns next */
unsigned long random_long;           /* what kaslr_get_random_long returns */

} // namespace

extern "C" {
void __wrap_set_pte_vaddr(unsigned long vaddr, pte_t pte) { ptes[vaddr] = pte_val(pte); }
pte_t *__wrap_populate_extra_pte(unsigned long) { return nullptr; }
u32 __wrap_get_random_u32(void)
{
	u32 r = random_u32s.empty() ? 0x12345678 : random_u32s.front();

	if (!random_u32s.empty())
		random_u32s.pop_front();
	return r;
}
unsigned long __wrap_kaslr_get_random_long(const char *) { return random_long; }
}

namespace {

constexpr unsigned long TiB = 1UL << 40, GiB = 1UL << 30;
constexpr u64 AREA = 59 * PAGE_SIZE;

/* The vendor and randomisation as each test asks, over the boot CPU
 * alone: the host keeps one per-CPU copy (the kernel test checks a
 * second CPU). */
class EntryArea : public ::testing::Test {
protected:
	void SetUp() override
	{
		ptes.clear();
		random_u32s.clear();
		saved_vendor = boot_cpu_data.x86_vendor;
		saved_loadflags = boot_params.hdr.loadflags;
		saved_possible1 = cpu_possible(1);
		set_cpu_possible(1, false);
	}
	void TearDown() override
	{
		boot_cpu_data.x86_vendor = saved_vendor;
		boot_params.hdr.loadflags = saved_loadflags;
		set_cpu_possible(1, saved_possible1);
		per_cpu(_cea_offset, 0) = 0;
	}
	static bool present(unsigned long va) { return ptes.count(va) && (ptes[va] & _PAGE_PRESENT); }

	u8 saved_vendor;
	u8 saved_loadflags;
	bool saved_possible1;
};

TEST_F(EntryArea, FixedSlotsMapEachCpusPages)
{
	boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
	boot_params.hdr.loadflags &= ~KASLR_FLAG;
	setup_cpu_entry_areas();

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct cpu_entry_area *cea = get_cpu_entry_area(cpu);
		unsigned long base = (unsigned long)cea;

		EXPECT_EQ(base, CPU_ENTRY_AREA_PER_CPU + cpu * AREA);
		u64 gdt = ptes[base];
		EXPECT_TRUE(gdt & _PAGE_PRESENT);
		EXPECT_FALSE(gdt & _PAGE_RW);
		EXPECT_TRUE(gdt & _PAGE_NX);
		EXPECT_EQ(gdt & PTE_PFN_MASK, (u64)per_cpu_ptr_to_phys(get_cpu_gdt_rw(cpu)));
		EXPECT_TRUE(ptes[base + PAGE_SIZE] & _PAGE_RW); /* entry stack */
		for (int p = 2; p <= 6; p++)			/* TSS */
			EXPECT_FALSE(ptes[base + p * PAGE_SIZE] & _PAGE_RW) << p;
		/* DF, NMI, DB, MCE stacks; every guard and the #VC stacks stay
		 * unwritten. */
		for (int p : {8, 9, 11, 12, 14, 15, 17, 18})
			EXPECT_TRUE(present(base + p * PAGE_SIZE) && (ptes[base + p * PAGE_SIZE] & _PAGE_RW)) << p;
		for (int p : {7, 10, 13, 16, 19, 20, 21, 22, 23, 24, 25})
			EXPECT_FALSE(ptes.count(base + p * PAGE_SIZE)) << p;
		/* Not Intel: no debug store, no placeholders. */
		for (int p = 26; p < 59; p++)
			EXPECT_FALSE(ptes.count(base + p * PAGE_SIZE)) << p;
		EXPECT_EQ(per_cpu(cea_exception_stacks, cpu), &cea->estacks);
	}
	EXPECT_EQ(ptes.size(), 15u * num_possible_cpus());
}

/* On Intel every table level down to the buffers' entries exists, with
 * entries that are not present. */
TEST_F(EntryArea, IntelGetsDebugStoreAndPlaceholders)
{
	boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
	boot_params.hdr.loadflags &= ~KASLR_FLAG;
	setup_cpu_entry_areas();

	unsigned long base = (unsigned long)get_cpu_entry_area(0);
	EXPECT_TRUE(present(base + 26 * PAGE_SIZE));
	for (int p = 27; p < 59; p++) {
		ASSERT_TRUE(ptes.count(base + p * PAGE_SIZE)) << p;
		u64 pte = ptes[base + p * PAGE_SIZE];
		EXPECT_FALSE(pte & _PAGE_PRESENT) << p;
		EXPECT_TRUE(pte & _PAGE_PROTNONE) << p;
	}
	EXPECT_EQ(ptes.size(), 48u * num_possible_cpus());
}

/* Randomised slots: a product in the biased low range is redrawn, and so
 * is slot 0, which an unassigned CPU holds. */
TEST_F(EntryArea, RandomSlotsRedrawBiasAndSlotZero)
{
	boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
	boot_params.hdr.loadflags |= KASLR_FLAG;
	random_u32s = {0, 1, 0x80000001u};
	setup_cpu_entry_areas();
	EXPECT_EQ(per_cpu(_cea_offset, 0), 1137438u);
	EXPECT_TRUE(random_u32s.empty());
	EXPECT_EQ((unsigned long)get_cpu_entry_area(0), CPU_ENTRY_AREA_PER_CPU + 1137438u * AREA);

	/* The last slot still ends inside the region. */
	random_u32s = {0xffffffffu};
	setup_cpu_entry_areas();
	EXPECT_EQ(per_cpu(_cea_offset, 0), CEA_MAX_SLOTS - 1);
	EXPECT_LE((unsigned long)get_cpu_entry_area(0) + AREA, CPU_ENTRY_AREA_BASE + CPU_ENTRY_AREA_MAP_SIZE);
}

/* ---- region randomisation ---- */

class Randomize : public ::testing::TestWithParam<unsigned long> {
protected:
	void SetUp() override
	{
		saved[0] = page_offset_base;
		saved[1] = vmalloc_base;
		saved[2] = vmemmap_base;
		saved_loadflags = boot_params.hdr.loadflags;
	}
	void TearDown() override
	{
		page_offset_base = saved[0];
		vmalloc_base = saved[1];
		vmemmap_base = saved[2];
		boot_params.hdr.loadflags = saved_loadflags;
	}
	unsigned long saved[3];
	u8 saved_loadflags;
};

TEST_P(Randomize, RegionsInOrderAlignedAndApart)
{
	boot_params.hdr.loadflags |= KASLR_FLAG;
	random_long = GetParam();
	physmem_end = 0;
	kernel_randomize_memory();

	const unsigned long bases[] = {page_offset_base, vmalloc_base, vmemmap_base};
	const unsigned long sizes[] = {64 * TiB, 32 * TiB, 1 * TiB};
	unsigned long floor = __PAGE_OFFSET_BASE_L4;
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(bases[i] % GiB, 0u) << i;
		EXPECT_GE(bases[i], floor) << i;
		floor = bases[i] + sizes[i] + GiB;
	}
	EXPECT_LE(vmemmap_base + 1 * TiB, CPU_ENTRY_AREA_BASE);
	EXPECT_EQ(physmem_end, 64 * TiB - 1);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Randomize,
			 ::testing::Values(0UL, 1UL, ~0UL, 0x123456789abcdef0UL, 0xfedcba9876543210UL));

TEST_F(Randomize, SeedsMoveTheRegions)
{
	unsigned long first;

	boot_params.hdr.loadflags |= KASLR_FLAG;
	random_long = 1;
	kernel_randomize_memory();
	first = vmalloc_base;
	random_long = 0x123456789abcdef0UL;
	kernel_randomize_memory();
	EXPECT_NE(vmalloc_base, first);
}

TEST_F(Randomize, OffKeepsBasesButSetsPhysmemEnd)
{
	boot_params.hdr.loadflags &= ~KASLR_FLAG;
	physmem_end = 0;
	kernel_randomize_memory();
	EXPECT_EQ(physmem_end, (1UL << 46) - 1);
	EXPECT_EQ(page_offset_base, saved[0]);
	EXPECT_EQ(vmalloc_base, saved[1]);
	EXPECT_EQ(vmemmap_base, saved[2]);
}

/* ---- address checks ---- */

struct NofaultCase {
	unsigned long addr;
	unsigned int virt_bits;
	bool allowed;
};

TEST(AddressChecks, NonFaultingReads)
{
	const NofaultCase cases[] = {
		{0x7ffffffff000UL, 48, false},	   /* user range */
		{0x7fffffffffffUL, 48, false},	   /* guard page */
		{0x800000000000UL, 48, false},	   /* not canonical */
		{0xffffffffff600000UL, 48, false}, /* vsyscall page */
		{0xffffffffff600fffUL, 48, false},
		{0xffff800000000000UL, 48, true},
		{0xffffffff81000000UL, 48, true},
		{0x800000000000UL, 0, true},	   /* width not known yet */
		{0x7fffffffffffUL, 0, false},
		{0xffffffffff600010UL, 0, false},
	};
	u8 saved = boot_cpu_data.x86_virt_bits;

	for (const NofaultCase &c : cases) {
		boot_cpu_data.x86_virt_bits = c.virt_bits;
		EXPECT_EQ(copy_from_kernel_nofault_allowed((const void *)c.addr, 1), c.allowed)
			<< std::hex << c.addr << " bits " << std::dec << c.virt_bits;
	}
	boot_cpu_data.x86_virt_bits = saved;
}

TEST(AddressChecks, VirtAddrValidRefusesWhatIsNoDirectOrImageAddress)
{
	unsigned long saved = page_offset_base;

	page_offset_base = __PAGE_OFFSET_BASE_L4;
	EXPECT_FALSE(__virt_addr_valid(__START_KERNEL_map + GiB));
	EXPECT_FALSE(__virt_addr_valid(0x400000UL));
	/* Beyond the processor's physical address width. */
	EXPECT_FALSE(__virt_addr_valid(page_offset_base + (1UL << boot_cpu_data.x86_phys_bits)));
	page_offset_base = saved;
}

} // namespace
