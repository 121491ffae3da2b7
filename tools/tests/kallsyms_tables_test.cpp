// The symbol table generator: name simplification, compression round trips
// and the layout the kernel's lookup relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kallsyms_tables.h"

using namespace korvu_tools;

// Each input is passed through simplify_symbol_name and compared whole, so a suffix such as
// .constprop.0 has to survive while the parameter list is dropped.
TEST(KallsymsNames, MangledNamesAreShownPlain)
{
	struct {
		const char *in, *out;
	} cases[] = {
		{"start_kernel", "start_kernel"},
		{"_ZL14warn_once_sitev", "warn_once_site"},
		{"_ZL14cpumask_weightPK7cpumask.constprop.0", "cpumask_weight.constprop.0"},
		{"_ZN12_GLOBAL__N_17decpairE", "{anon}::decpair"},
		{"_ZN5korvu3fooIiEEvT_", "korvu::foo<int>"},
		{"_ZZ12start_kernelE5count", "start_kernel::count"},
		// No single word: kept mangled.
		{"_ZGVZ4mainE1x", "_ZGVZ4mainE1x"},
		{"_ZnwmPv", "_ZnwmPv"},
		{"_Zbroken", "_Zbroken"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(simplify_symbol_name(c.in), c.out) << c.in;
}

namespace {

// The relative base for each build here. Symbol addresses are drawn at or above it, except where a
// test wants a refusal.
constexpr uint64_t kBase = 0xffffffff81000000ULL;

std::vector<KernelSymbol> random_symbols(std::mt19937 &rng, size_t n)
{
	// The small vocabulary makes the same substrings recur across names. The size check in the
	// round-trip test depends on that repetition.
	static const char *const words[] = {"kmem", "cache", "alloc", "free", "page", "lock", "unlock",
					    "console", "print", "init", "__", "_", "x86", "irq"};
	std::vector<KernelSymbol> v;

	for (size_t i = 0; i < n; i++) {
		std::string name;
		size_t parts = 1 + rng() % 5;
		for (size_t k = 0; k < parts; k++)
			name += words[rng() % (sizeof(words) / sizeof(words[0]))];
		if (i % 97 == 0) // long names need two length bytes
			while (name.size() < 400)
				name += (char)('a' + rng() % 26);
		name += std::to_string(i % 50);
		// Addresses fall in a 1 MiB window and ranks run from 0 to 5, so two symbols may share an
		// address and the tie-breaking order matters.
		v.push_back({name, kBase + (rng() % 0x100000), "TtDdRrBb"[rng() % 8], (int)(rng() % 6)});
	}
	return v;
}

} // namespace

TEST(KallsymsTables, EveryNameExpandsBackInAddressOrder)
{
	std::mt19937 rng(7);
	std::vector<KernelSymbol> syms = random_symbols(rng, 3000);
	KallsymsTables t;
	std::string err;

	ASSERT_TRUE(build_tables(syms, kBase, &t, &err)) << err;
	ASSERT_EQ(t.num_syms, syms.size());
	// One marker per 256 symbols, rounded up: 3000 symbols give 3255 / 256 = 12.
	EXPECT_EQ(t.markers.size(), (syms.size() + 255) / 256);
	EXPECT_EQ(t.token_index.size(), 256u);
	// Compression did something: fewer name bytes than name characters.
	size_t raw = 0;
	for (const auto &s : syms)
		raw += 1 + s.name.size();
	EXPECT_LT(t.names.size(), raw * 3 / 4);

	// Repeats the order the builder must use: address, then rank, then name. The type is not in
	// the key, so symbols equal in all three keep their input order.
	std::stable_sort(syms.begin(), syms.end(), [](const KernelSymbol &a, const KernelSymbol &b) {
		return std::tie(a.addr, a.rank, a.name) < std::tie(b.addr, b.rank, b.name);
	});
	for (uint32_t i = 0; i < t.num_syms; i++) {
		ASSERT_EQ(expand_name(t, i), std::string(1, syms[i].type) + syms[i].name) << i;
		// Offsets count down from one below the base: a symbol at kBase + 0x10 must read as -17,
		// since kBase - 1 + 17 gives its address back.
		EXPECT_EQ(kBase - 1 - (int64_t)t.offsets[i], syms[i].addr);
	}

	// The name index lists the symbols in name order.
	ASSERT_EQ(t.seqs_of_names.size(), 3u * t.num_syms);
	std::string prev;
	for (uint32_t r = 0; r < t.num_syms; r++) {
		// Three bytes per entry, high byte first: 0x00, 0x01, 0x2c is symbol 300.
		uint32_t idx = t.seqs_of_names[3 * r] << 16 | t.seqs_of_names[3 * r + 1] << 8 | t.seqs_of_names[3 * r + 2];
		std::string name = expand_name(t, idx).substr(1);
		// Equal neighbours are allowed because the generator may produce the same name twice.
		EXPECT_LE(prev, name);
		prev = name;
	}
}

// The three links of the image rely on this: moving the symbols changes no
// size of the tables.
TEST(KallsymsTables, SizesDependOnlyOnTheNames)
{
	std::mt19937 rng(11);
	std::vector<KernelSymbol> a = random_symbols(rng, 800);
	std::vector<KernelSymbol> b = a;
	KallsymsTables ta, tb;
	std::string err;

	// Only addresses change, and over a window twice as wide, so the symbols also end up in a
	// different order.
	for (auto &s : b)
		s.addr = kBase + (rng() % 0x200000);
	ASSERT_TRUE(build_tables(a, kBase, &ta, &err));
	ASSERT_TRUE(build_tables(b, kBase, &tb, &err));
	EXPECT_EQ(ta.names.size(), tb.names.size());
	EXPECT_EQ(ta.token_table, tb.token_table);
	EXPECT_EQ(tables_asm(ta, "_stext").size() > 0, true);
}

TEST(KallsymsTables, SameAddressOrdersFunctionsAndGlobalsFirst)
{
	std::vector<KernelSymbol> syms = {
		{"_stext", kBase, 'T', 5}, {"local_fn", kBase, 't', 2}, {"startup_64", kBase, 'T', 0},
		{"later", kBase + 0x10, 'T', 0},
	};
	KallsymsTables t;
	std::string err;

	ASSERT_TRUE(build_tables(syms, kBase, &t, &err));
	EXPECT_EQ(expand_name(t, 0), "Tstartup_64");
	EXPECT_EQ(expand_name(t, 1), "tlocal_fn");
	EXPECT_EQ(expand_name(t, 2), "T_stext");
	EXPECT_EQ(expand_name(t, 3), "Tlater");
}

TEST(KallsymsTables, SymbolsTheEncodingCannotHoldAreRefused)
{
	KallsymsTables t;
	std::string err;

	EXPECT_FALSE(build_tables({{"below", kBase - 8, 'T', 0}}, kBase, &t, &err));
	// This distance would need offset -2147483649, one below what a signed 32-bit value holds.
	EXPECT_FALSE(build_tables({{"far", kBase + 0x80000000ULL, 'T', 0}}, kBase, &t, &err));
	EXPECT_FALSE(build_tables({{"", kBase, 'T', 0}}, kBase, &t, &err));
	// An empty list is valid input, and t must come out empty even after the refused builds before
	// it.
	EXPECT_TRUE(build_tables({}, kBase, &t, &err));
	EXPECT_EQ(t.num_syms, 0u);
}
