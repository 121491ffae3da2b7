// The function filter's pattern language over a list of symbols, and the
// call-site record blocks: their sizing, filling and search.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <korvu/ftrace.h>
#include <korvu/string.h>

namespace ftrace_test {

namespace {

// Runs filter tokens through splitting, parsing and matching over a fixed symbol list, then checks
// the kind of pattern, the negation and the names chosen. The record tests take a random address
// table through sorting, allocation, filling and lookup, in that order, and compare the result
// with an ordered set of the same addresses. The two halves share no state.
struct sym {
	const char *name;
	const char *mod;  // NULL for the kernel
};

// Expected selections follow this order, so moving an entry or adding one that an existing pattern
// matches changes the wanted lists. vfs_read is here twice, once in the kernel and once in a
// module, to show what a module restriction does.
const sym symbols[] = {
	{"schedule", nullptr},     {"sched_tick", nullptr},    {"sched_fork", nullptr},
	{"spin_lock", nullptr},    {"mutex_unlock", nullptr},  {"lockdep_init", nullptr},
	{"vfs_read", nullptr},     {"abc", nullptr},           {"ac", nullptr},
	{"a_c", nullptr},          {"axxc", nullptr},          {"dummy_init", "dummy"},
	{"dummy_read", "dummy"},   {"vfs_read", "wrapfs"},     {"loop_lock", "loop"},
};

// The names a token selects, as "name" or "name [mod]", in list order;
// a token of the form 'pattern:mod:module' restricts to modules.
struct selection {
	// Only reported, never applied to names: "!sched_tick" gives neg 1 and still lists sched_tick.
	int neg;
	int type;
	std::vector<std::string> names;
};

selection select(const char *token)
{
	// The split and the parsed patterns point into this buffer, so it has to outlive the matching
	// loop.
	char buf[128];
	struct ftrace_regex_parts parts;
	struct ftrace_glob func_g = {}, mod_g = {};
	int exclude_mod = 0;
	selection sel = {};

	strscpy(buf, token, sizeof(buf));
	ftrace_split_regex(buf, &parts);
	// A mod command needs its second colon: with a single colon param is null, and strlen below
	// would read through it.
	bool by_mod = parts.command && !strcmp(parts.command, "mod");
	func_g.type = filter_parse_regex(parts.func, (int)strlen(parts.func), &func_g.search, &sel.neg);
	func_g.len = (unsigned int)strlen(func_g.search);
	sel.type = func_g.type;
	if (by_mod) {
		// The '!' of a module pattern lands in exclude_mod, apart from the negation of the whole
		// token in sel.neg.
		mod_g.type = filter_parse_regex(parts.param, (int)strlen(parts.param), &mod_g.search, &exclude_mod);
		mod_g.len = (unsigned int)strlen(mod_g.search);
	}
	for (const sym &s : symbols) {
		// A null module glob means no restriction, so "vfs_read" picks the kernel's and wrapfs's.
		// An empty module pattern is different: "*read:mod:" takes module symbols only. An
		// excluded module leaves the kernel's symbols in, as "*lock*:mod:!loop" shows.
		if (ftrace_match_name(s.name, s.mod, &func_g, by_mod ? &mod_g : nullptr, exclude_mod))
			sel.names.push_back(s.mod ? std::string(s.name) + " [" + s.mod + "]" : s.name);
	}
	return sel;
}

TEST(FtraceRegex, PatternsOverSymbols)
{
	using V = std::vector<std::string>;
	struct {
		const char *token;
		int type;
		int neg;
		V want;
	} cases[] = {
		{"vfs_read", MATCH_FULL, 0, {"vfs_read", "vfs_read [wrapfs]"}},
		{"sched*", MATCH_FRONT_ONLY, 0, {"schedule", "sched_tick", "sched_fork"}},
		{"!sched_tick", MATCH_FULL, 1, {"sched_tick"}},
		{"*lock*", MATCH_MIDDLE_ONLY, 0, {"spin_lock", "mutex_unlock", "lockdep_init", "loop_lock [loop]"}},
		{"*_init", MATCH_END_ONLY, 0, {"lockdep_init", "dummy_init [dummy]"}},
		{"a?c", MATCH_GLOB, 0, {"abc", "a_c"}},
		{"a*c", MATCH_GLOB, 0, {"abc", "ac", "a_c", "axxc"}},
		{"a[bx]*c", MATCH_GLOB, 0, {"abc", "axxc"}},
		{"*sched*tick", MATCH_GLOB, 0, {"sched_tick"}},
		{"nosuch", MATCH_FULL, 0, {}},
		// A module restriction: the named module, any module, all but one.
		{"*:mod:dummy", MATCH_END_ONLY, 0, {"dummy_init [dummy]", "dummy_read [dummy]"}},
		{"vfs_read:mod:wrapfs", MATCH_FULL, 0, {"vfs_read [wrapfs]"}},
		{"*read:mod:", MATCH_END_ONLY, 0, {"dummy_read [dummy]", "vfs_read [wrapfs]"}},
		{"*lock*:mod:!loop", MATCH_MIDDLE_ONLY, 0, {"spin_lock", "mutex_unlock", "lockdep_init"}},
		{"*:mod:absent", MATCH_END_ONLY, 0, {}},
		{"!*:mod:dummy", MATCH_END_ONLY, 1, {"dummy_init [dummy]", "dummy_read [dummy]"}},
	};
	for (auto &c : cases) {
		selection sel = select(c.token);
		EXPECT_EQ(sel.type, c.type) << c.token;
		EXPECT_EQ(sel.neg, c.neg) << c.token;
		EXPECT_EQ(sel.names, c.want) << c.token;
	}
}

TEST(FtraceRegex, StarAloneMatchesEveryName)
{
	for (const char *token : {"*", "**"})
		EXPECT_EQ(select(token).names.size(), std::size(symbols)) << token;
}

// Such a token selects by position, so matching by name yields nothing. "!3" shows that the '!' is
// taken off before the digit is looked at.
TEST(FtraceRegex, LeadingDigitIsALineNumber)
{
	for (const char *token : {"12", "0", "0x1f", "!3"}) {
		selection sel = select(token);
		EXPECT_EQ(sel.type, MATCH_INDEX) << token;
		EXPECT_TRUE(sel.names.empty()) << token;
	}
}

// Text after the second colon stays whole, as in "3:extra". A part whose colon is absent is null,
// while one present but blank is an empty string; EXPECT_STREQ tells the two apart.
TEST(FtraceRegex, CommandsSplitAtTheFirstTwoColons)
{
	struct {
		const char *token;
		const char *func, *command, *param;
	} cases[] = {
		{"vfs_read", "vfs_read", nullptr, nullptr},
		{"func:nosuch", "func", "nosuch", nullptr},
		{"vfs_read:traceoff:5", "vfs_read", "traceoff", "5"},
		{"*:mod:dummy", "*", "mod", "dummy"},
		{"f:stacktrace:3:extra", "f", "stacktrace", "3:extra"},
		{":mod:", "", "mod", ""},
	};
	for (auto &c : cases) {
		char buf[64];
		struct ftrace_regex_parts parts;

		strscpy(buf, c.token, sizeof(buf));
		ftrace_split_regex(buf, &parts);
		EXPECT_STREQ(parts.func, c.func) << c.token;
		EXPECT_STREQ(parts.command, c.command) << c.token;
		EXPECT_STREQ(parts.param, c.param) << c.token;
	}
}

int blocks(struct ftrace_page *pg)
{
	int n = 0;
	for (; pg; pg = pg->next)
		n++;
	return n;
}

// A table as the build leaves it: sites at least five bytes apart, in no
// order, with zero entries for discarded code.
std::vector<unsigned long> site_table(size_t sites, size_t zeros, std::mt19937_64 &rng)
{
	std::vector<unsigned long> table;
	unsigned long addr = 0xffffffff81000000UL;

	for (size_t i = 0; i < sites; i++) {
		// A remainder of 0 puts two sites back to back, which the lookup of the byte after a site
		// needs to see. Addresses only grow, so no site appears twice.
		addr += MCOUNT_INSN_SIZE + rng() % 64;
		table.push_back(addr);
	}
	table.insert(table.end(), zeros, 0);
	std::shuffle(table.begin(), table.end(), rng);
	return table;
}

TEST(FtraceRecords, BlocksAreSizedSortedAndSearched)
{
	// The fixed seed makes failures repeatable. The generator runs on from case to case, so
	// inserting a case changes the tables of those after it.
	std::mt19937_64 rng(7);
	struct {
		// Zeros count towards the size of the allocation but become no records: 600 sites and 40
		// zeros reserve room for 640 entries. A page holds 256 records, hence one page for 256
		// entries and two for 257.
		size_t sites, zeros;
		int want_blocks;
		unsigned long want_pages;
	} cases[] = {
		{1, 0, 1, 1},
		{255, 1, 1, 1},
		{256, 0, 1, 1},
		{257, 0, 1, 2},   // two pages are filled by more than one page of records
		{700, 68, 2, 3},  // 768 = three full pages: an order-1 group, then one page
		{600, 40, 2, 3},  // 640 = 2.5 pages: an order-1 group, then one page
		{2048, 0, 1, 8},
	};
	for (auto &c : cases) {
		std::vector<unsigned long> table = site_table(c.sites, c.zeros, rng);
		unsigned long pages = 0, skipped = 0;

		ftrace_sort_mcount_area(table.data(), table.data() + table.size());
		ASSERT_TRUE(std::is_sorted(table.begin(), table.end())) << c.sites;

		struct ftrace_page *start = ftrace_allocate_pages(table.size(), &pages);
		ASSERT_NE(start, nullptr);
		EXPECT_EQ(pages, c.want_pages) << c.sites;
		EXPECT_EQ(blocks(start), c.want_blocks) << c.sites;
		struct ftrace_page *last = ftrace_fill_records(start, table.data(), table.data() + table.size(), nullptr, &skipped);
		EXPECT_EQ(skipped, c.zeros);
		// Blocks beyond the last one filled may remain, but must hold no records.
		EXPECT_EQ(last->next == nullptr || last->next->index == 0, true);

		std::set<unsigned long> model(table.begin(), table.end());
		model.erase(0);
		std::vector<unsigned long> seen;
		for (struct ftrace_page *pg = start; pg; pg = pg->next) {
			EXPECT_LE(pg->index, ftrace_pages_capacity(pg));
			for (int i = 0; i < pg->index; i++)
				seen.push_back(pg->records[i].ip);
		}
		// Equality with the ordered set shows that no site was lost or repeated and that addresses
		// ascend across block boundaries too.
		EXPECT_EQ(seen, std::vector<unsigned long>(model.begin(), model.end())) << c.sites;

		// Every byte of a site finds it; the byte after does not unless
		// it starts the next site; a range over the gap finds the next.
		for (unsigned long ip : model) {
			for (unsigned long b = 0; b < MCOUNT_INSN_SIZE; b++) {
				struct dyn_ftrace *rec = ftrace_pages_lookup(start, ip + b, ip + b);
				ASSERT_NE(rec, nullptr) << std::hex << ip << "+" << b;
				EXPECT_EQ(rec->ip, ip);
			}
			unsigned long after = ip + MCOUNT_INSN_SIZE;
			struct dyn_ftrace *rec = ftrace_pages_lookup(start, after, after);
			EXPECT_EQ(rec != nullptr, model.count(after) == 1) << std::hex << after;
			// The byte before a site is found only if an earlier site starts within the five bytes
			// ending there. For a site at 100, one at 95 covers 99 and the two bounds differ (95
			// and 100); one at 94 ends at 98, and both bounds are 100.
			EXPECT_EQ(ftrace_pages_lookup(start, ip - 1, ip - 1) != nullptr,
				  model.lower_bound(ip - 1 - (MCOUNT_INSN_SIZE - 1)) != model.lower_bound(ip))
				<< std::hex << ip;
		}
		unsigned long lo = *model.begin(), hi = *model.rbegin();
		// Both ends of a range are inclusive, so it stops at lo - 1 to stay clear of the first
		// site.
		EXPECT_EQ(ftrace_pages_lookup(start, 0, lo - 1), nullptr);
		EXPECT_EQ(ftrace_pages_lookup(start, hi + MCOUNT_INSN_SIZE, ~0UL), nullptr);
		// Many records lie in this range and any of them is a valid answer, so only membership is
		// checked.
		struct dyn_ftrace *any = ftrace_pages_lookup(start, lo - 100, hi + 100);
		ASSERT_NE(any, nullptr);
		EXPECT_TRUE(model.count(any->ip));
		ftrace_free_pages(start);
	}
}

TEST(FtraceRecords, EmptyTableTakesNoBlock)
{
	unsigned long pages = 0;

	EXPECT_EQ(ftrace_allocate_pages(0, &pages), nullptr);
	EXPECT_EQ(pages, 0UL);
}

} // namespace

} // namespace ftrace_test
