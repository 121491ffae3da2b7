#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <arch/bootparam.h>
#include <arch/e820.h>
#include <arch/setup.h>
#include <host/log_capture.h>
#include <korvu/errno.h>
#include <korvu/memblock.h>

namespace e820_test {

namespace {

constexpr u64 M = 1ULL << 20;

struct Range {
	u64 addr, size;
	u32 type;
	bool operator==(const Range &o) const { return addr == o.addr && size == o.size && type == o.type; }
};

std::ostream &operator<<(std::ostream &os, const Range &r)
{
	return os << "[" << std::hex << r.addr << "+" << r.size << std::dec << " t" << r.type << "]";
}

std::vector<Range> ranges(const struct e820_table *t)
{
	std::vector<Range> out;
	for (u32 i = 0; i < t->nr_entries; i++)
		out.push_back({t->entries[i].addr, t->entries[i].size, t->entries[i].type});
	return out;
}

void load(struct e820_table *t, const std::vector<Range> &rs)
{
	t->nr_entries = 0;
	for (const auto &r : rs)
		__e820__range_add(t, r.addr, r.size, (enum e820_type)r.type);
}

class E820 : public ::testing::Test {
protected:
	void SetUp() override { e820_table->nr_entries = 0; }
	void TearDown() override { e820_table->nr_entries = 0; }
};

TEST_F(E820, SanitiserCases)
{
	const u32 RAM = E820_TYPE_RAM, RES = E820_TYPE_RESERVED, ACPI = E820_TYPE_ACPI;
	const u32 PRAM = E820_TYPE_PRAM, SOFT = E820_TYPE_SOFT_RESERVED;
	struct {
		const char *what;
		std::vector<Range> in, out;
	} cases[] = {
		{"reserved inside RAM splits it",
		 {{0, 16 * M, RAM}, {8 * M, M, RES}},
		 {{0, 8 * M, RAM}, {8 * M, M, RES}, {9 * M, 7 * M, RAM}}},
		{"unsorted and adjacent RAM merges",
		 {{2 * M, M, RAM}, {0, M, RAM}, {M, M, RAM}},
		 {{0, 3 * M, RAM}}},
		{"adjacent legacy persistent memory stays apart",
		 {{0, M, PRAM}, {M, M, PRAM}},
		 {{0, M, PRAM}, {M, M, PRAM}}},
		{"soft reserved is never merged", {{0, M, SOFT}, {M, M, SOFT}}, {{0, M, SOFT}, {M, M, SOFT}}},
		{"the larger type wins an overlap",
		 {{0, 4 * M, ACPI}, {2 * M, 4 * M, RES}, {M, M, RAM}},
		 {{0, 4 * M, ACPI}, {4 * M, 2 * M, RES}}},
		{"empty entries vanish", {{0, 0, RAM}, {M, M, RAM}, {5 * M, 0, RES}}, {{M, M, RAM}}},
		{"identical entries collapse", {{M, M, RAM}, {M, M, RAM}}, {{M, M, RAM}}},
	};
	for (const auto &c : cases) {
		load(e820_table, c.in);
		EXPECT_EQ(e820__update_table(e820_table), 0) << c.what;
		EXPECT_EQ(ranges(e820_table), c.out) << c.what;
	}

	// Left alone: a single entry, and a range that wraps around.
	load(e820_table, {{0, 0, RAM}});
	EXPECT_EQ(e820__update_table(e820_table), -1);
	EXPECT_EQ(e820_table->nr_entries, 1u);
	load(e820_table, {{0, M, RAM}, {~0ULL - 10, 100, RES}});
	EXPECT_EQ(e820__update_table(e820_table), -1);
	EXPECT_EQ(e820_table->nr_entries, 2u);
}

// Random tables on a coarse grid against a model that gives every unit
// the largest type covering it and merges equal neighbours (types 12 and
// 0xefffffff aside).
TEST_F(E820, SanitiserMatchesAModel)
{
	const u32 types[] = {1, 2, 3, 4, 5, 7, 12, 128, 0xefffffff};
	std::mt19937 rng(7);

	for (int round = 0; round < 300; round++) {
		std::vector<Range> in;
		u32 unit_type[72] = {};
		int n = 2 + rng() % 20;

		for (int i = 0; i < n; i++) {
			u64 a = rng() % 60, len = rng() % 8;
			u32 t = types[rng() % 9];
			in.push_back({a * 4096, len * 4096, t});
			for (u64 u = a; u < a + len; u++)
				unit_type[u] = std::max(unit_type[u], t);
		}

		// The model's ranges: units of one type together, except the
		// types never merged, which keep the boundaries of their entries.
		std::vector<Range> expect;
		for (u64 u = 0; u < 72; u++) {
			if (!unit_type[u])
				continue;
			u32 t = unit_type[u];
			bool nomerge = t == 12 || t == 0xefffffff;
			bool boundary = false;
			if (nomerge)
				for (const auto &r : in)
					if (r.size && (r.addr == u * 4096 || r.addr + r.size == u * 4096))
						boundary = true;
			if (!expect.empty() && expect.back().type == t &&
			    expect.back().addr + expect.back().size == u * 4096 && !boundary)
				expect.back().size += 4096;
			else
				expect.push_back({u * 4096, 4096, t});
		}

		load(e820_table, in);
		ASSERT_EQ(e820__update_table(e820_table), 0);
		ASSERT_EQ(ranges(e820_table), expect) << "round " << round;
	}
}

TEST_F(E820, TableLimitDropsAndStops)
{
	LogCapture log;

	// RAM with a reserved page in every other page: twice as many ranges
	// out as entries in.
	e820__range_add(0, E820_MAX_ENTRIES * 8192ULL, E820_TYPE_RAM);
	for (u32 i = 1; i < E820_MAX_ENTRIES; i++)
		e820__range_add(i * 8192ULL - 4096, 4096, E820_TYPE_RESERVED);
	e820__range_add(1ULL << 40, 4096, E820_TYPE_RAM);
	EXPECT_EQ(e820_table->nr_entries, (u32)E820_MAX_ENTRIES);
	EXPECT_NE(log.text().find("too many entries; ignoring [mem 0x10000000000-0x10000000fff]\n"), std::string::npos);

	// The sweep stops when the output is full; what it wrote is sound.
	EXPECT_EQ(e820__update_table(e820_table), 0);
	ASSERT_EQ(e820_table->nr_entries, (u32)E820_MAX_ENTRIES);
	for (u32 i = 0; i < E820_MAX_ENTRIES; i++) {
		ASSERT_EQ(e820_table->entries[i].addr, i * 4096ULL) << i;
		ASSERT_EQ(e820_table->entries[i].size, 4096u) << i;
		ASSERT_EQ(e820_table->entries[i].type, i % 2 ? E820_TYPE_RESERVED : E820_TYPE_RAM) << i;
	}
}

TEST_F(E820, UpdateAndRemoveSplitEntries)
{
	load(e820_table, {{0, 16 * M, E820_TYPE_RAM}, {16 * M, M, E820_TYPE_RESERVED}});

	// Strictly inside: the entry is split in three.
	EXPECT_EQ(e820__range_update(4 * M, M, E820_TYPE_RAM, E820_TYPE_RESERVED_KERN), M);
	e820__update_table(e820_table);
	EXPECT_EQ(ranges(e820_table), (std::vector<Range>{{0, 4 * M, E820_TYPE_RAM},
							  {4 * M, M, E820_TYPE_RESERVED_KERN},
							  {5 * M, 11 * M, E820_TYPE_RAM},
							  {16 * M, M, E820_TYPE_RESERVED}}));

	// A partial overlap at the head of an entry; types not asked for stay.
	EXPECT_EQ(e820__range_remove(15 * M, 2 * M, E820_TYPE_RAM, true), M);
	e820__update_table(e820_table);
	EXPECT_EQ(ranges(e820_table).back(), (Range{16 * M, M, E820_TYPE_RESERVED}));
	EXPECT_EQ(ranges(e820_table)[2], (Range{5 * M, 10 * M, E820_TYPE_RAM}));

	// Without the type check everything in the range goes; a size that
	// would wrap is clamped.
	EXPECT_EQ(e820__range_remove(8 * M, ~0ULL, (enum e820_type)0, false), 7 * M + M);
	e820__update_table(e820_table);
	EXPECT_EQ(ranges(e820_table).back(), (Range{5 * M, 3 * M, E820_TYPE_RAM}));
}

TEST_F(E820, QueriesOfCoverage)
{
	load(e820_table, {{0, M, E820_TYPE_RAM}, {M, M, E820_TYPE_RAM}, {3 * M, M, E820_TYPE_RESERVED}});

	EXPECT_TRUE(e820__mapped_all(0, 2 * M, E820_TYPE_RAM)); // across two entries
	EXPECT_FALSE(e820__mapped_all(0, 3 * M + 1, E820_TYPE_RAM));
	EXPECT_FALSE(e820__mapped_all(M, 4 * M, (enum e820_type)0)); // a hole at 2 MiB
	EXPECT_TRUE(e820__mapped_any(2 * M, 3 * M + 1, E820_TYPE_RESERVED));
	EXPECT_FALSE(e820__mapped_any(2 * M, 3 * M, (enum e820_type)0));
	EXPECT_EQ(e820__get_entry_type(3 * M, 3 * M + 10), E820_TYPE_RESERVED);
	EXPECT_EQ(e820__get_entry_type(2 * M, 3 * M), -EINVAL);
}

TEST_F(E820, MemOptionsRewriteTheMap)
{
	LogCapture log;
	char one_g[] = "1G";
	char zero[] = "0";
	char nopentium[] = "nopentium";

	load(e820_table, {{0, 640 * 1024, E820_TYPE_RAM}, {M, 4095 * M, E820_TYPE_RAM}, {0xfec00000, M, E820_TYPE_RESERVED}});
	EXPECT_EQ(parse_memopt(zero), -EINVAL);
	EXPECT_EQ(parse_memopt(nopentium), -EINVAL);
	EXPECT_NE(log.text().find("mem=nopentium ignored! (only supported on x86_32)\n"), std::string::npos);
	EXPECT_EQ(parse_memopt(one_g), 0);
	e820__finish_early_params();
	EXPECT_EQ(ranges(e820_table), (std::vector<Range>{{0, 640 * 1024, E820_TYPE_RAM},
							  {M, 1023 * M, E820_TYPE_RAM},
							  {0xfec00000, M, E820_TYPE_RESERVED}}));
	EXPECT_EQ(max_mem_size, 1ULL << 30);
	EXPECT_NE(log.text().find("user-defined physical RAM map:\n"), std::string::npos);
	EXPECT_NE(log.text().find("user: [mem 0x0000000000100000-0x000000003fffffff] usable\n"), std::string::npos);

	// The exact map replaces the firmware's; "%" changes, adds or
	// removes by type; an item without a size is ignored.
	char exact[] = "exactmap,16M@0,1M#16M,1M$17M,1M!18M,4K%18M+2,bogus,2M%16M-3+1,64K%0-1";
	EXPECT_EQ(parse_memmap_opt(exact), 0);
	e820__finish_early_params();
	auto r = ranges(e820_table);
	EXPECT_EQ(r, (std::vector<Range>{{64 * 1024, 17 * M - 64 * 1024, E820_TYPE_RAM},
					 {17 * M, M, E820_TYPE_RESERVED},
					 {18 * M, 4096, E820_TYPE_PRAM},
					 {18 * M + 4096, M - 4096, E820_TYPE_PRAM}}));

	// Changing a type into itself is refused and changes nothing.
	char same[] = "1M%0-1+1";
	EXPECT_EQ(parse_memmap_opt(same), 0);
	e820__finish_early_params();
	EXPECT_EQ(ranges(e820_table), r);
}

TEST_F(E820, DefaultSetupUsesTheBootParametersOrTheLegacySizes)
{
	LogCapture log;
	struct boot_params saved = boot_params;

	memset(&boot_params, 0, sizeof(boot_params));
	boot_params.e820_entries = 2;
	boot_params.e820_table[0] = {0, 0x9fc00, E820_TYPE_RAM};
	boot_params.e820_table[1] = {M, 127 * M, E820_TYPE_RAM};
	e820__memory_setup();
	EXPECT_NE(log.text().find("BIOS-provided physical RAM map:\n"), std::string::npos);
	EXPECT_NE(log.text().find("BIOS-e820: [mem 0x0000000000100000-0x0000000007ffffff] usable\n"), std::string::npos);
	EXPECT_EQ(ranges(e820_table_firmware), ranges(e820_table));

	// No usable table: "e801" (KiB above 1 MiB) unless "88" says more.
	struct {
		u32 alt_mem_k;
		u16 ext_mem_k;
		const char *who;
		u64 above_1m;
	} cases[] = {
		{65536, 1024, "BIOS-e801", 64 * M},
		{1024, 2048, "BIOS-88", 2 * M},
		{1024, 1024, "BIOS-88", M},
	};
	for (const auto &c : cases) {
		memset(&boot_params, 0, sizeof(boot_params));
		boot_params.e820_entries = 1;
		boot_params.alt_mem_k = c.alt_mem_k;
		boot_params.screen_info.ext_mem_k = c.ext_mem_k;
		e820_table->nr_entries = 0;
		EXPECT_STREQ(e820__memory_setup_default(), c.who);
		EXPECT_EQ(ranges(e820_table), (std::vector<Range>{{0, 0x9f000, E820_TYPE_RAM}, {M, c.above_1m, E820_TYPE_RAM}}));
	}
	boot_params = saved;
}

TEST_F(E820, EndOfRamAndThePciGap)
{
	LogCapture log;

	load(e820_table, {{0, 0x9f000, E820_TYPE_RAM},
			  {M, 0x7fe00000 - M, E820_TYPE_RAM},
			  {0x7fe00000, 0x200000, E820_TYPE_ACPI},
			  {0xb0000000, 0x40000000, E820_TYPE_RESERVED},
			  {0xfec00000, 0x1400000, E820_TYPE_RESERVED},
			  {1ULL << 32, 1ULL << 30, E820_TYPE_RAM}});
	EXPECT_EQ(e820__end_of_ram_pfn(), (unsigned long)((1ULL << 32) + (1ULL << 30)) >> 12);
	EXPECT_EQ(e820__end_of_low_ram_pfn(), 0x80000ul); // ACPI counts as RAM
	EXPECT_NE(log.text().find("last_pfn = 0x140000 max_arch_pfn = 0x400000000\n"), std::string::npos);

	// The largest hole below 4 GiB: 2 GiB up to the MMIO window.
	e820__setup_pci_gap();
	EXPECT_EQ(pci_mem_start, 0x80000000ul);
	EXPECT_NE(log.text().find("[mem 0x80000000-0xafffffff] available for PCI devices\n"), std::string::npos);

	// Of two equal holes the lower one.
	load(e820_table, {{0, 0x10000000, E820_TYPE_RAM},
			  {0x20000000, 0x10000000, E820_TYPE_RESERVED},
			  {0x40000000, 0xc0000000, E820_TYPE_RESERVED}});
	e820__setup_pci_gap();
	EXPECT_EQ(pci_mem_start, 0x10000000ul);

	// No hole of 4 MiB: just above RAM, with a complaint.
	log.clear();
	load(e820_table, {{0, 0xfffff000, E820_TYPE_RAM}});
	max_pfn = 0x100000;
	e820__setup_pci_gap();
	EXPECT_EQ(pci_mem_start, 0x100100000ul);
	EXPECT_NE(log.text().find("Cannot find an available gap in the 32-bit address range\n"), std::string::npos);
	max_pfn = 0;
}

TEST_F(E820, MemblockGetsRamAndKernelRam)
{
	load(e820_table, {{0, 0x9fc00, E820_TYPE_RAM},
			  {M, M, E820_TYPE_RESERVED_KERN},
			  {2 * M, 6 * M, E820_TYPE_RAM},
			  {8 * M, M, E820_TYPE_SOFT_RESERVED},
			  {9 * M, M, E820_TYPE_RESERVED}});
	memblock.memory.cnt = memblock.reserved.cnt = 0;
	e820__memblock_setup();
	// Merged where they touch, trimmed to whole pages.
	ASSERT_EQ(memblock.memory.cnt, 2u);
	EXPECT_EQ(memblock.memory.regions[0].base, 0u);
	EXPECT_EQ(memblock.memory.regions[0].size, 0x9f000u);
	EXPECT_EQ(memblock.memory.regions[1].base, M);
	EXPECT_EQ(memblock.memory.regions[1].size, 7 * M);
	ASSERT_EQ(memblock.reserved.cnt, 1u);
	EXPECT_EQ(memblock.reserved.regions[0].base, 8 * M);
}

} // namespace

} // namespace e820_test
