// The automaton matcher: globs compiled by pp-policy's builder, unpacked by
// the kernel's loader and run by its matchers, against a table of paths;
// the built-in automata; and the loader's refusals of malformed tables.
#include <gtest/gtest.h>

#include <host/log_capture.h>

#include "avermor_test.h"
#include "pp_policy.h"

namespace {

// Runs path patterns through the whole chain: pp::build_dfa turns rules into an automaton, its
// tables() bytes go through aa_dfa_unpack, and the matchers walk the result to a state whose
// accept entry holds the verdict. Unpacked owns the loaded automaton; the bytes are a by-value
// parameter gone when its constructor returns, so the automaton cannot depend on them. Tests of
// the loader's refusals feed it tables laid out by hand instead. Each test calls
// avermor_test_engine before it uses the matcher.
struct Unpacked {
	struct aa_dfa *dfa = nullptr;
	explicit Unpacked(std::vector<uint8_t> blob, int flags = TO_ACCEPT1_FLAG(YYTD_DATA32))
	{
		dfa = aa_dfa_unpack(blob.data(), blob.size(), flags);
	}
	~Unpacked()
	{
		if (!IS_ERR_OR_NULL(dfa))
			aa_put_dfa(dfa);
	}
	bool ok() const { return !IS_ERR_OR_NULL(dfa); }
};

struct GlobCase {
	const char *glob;
	const char *path;
	bool match;
};

const GlobCase glob_cases[] = {
	{"/etc/shadow", "/etc/shadow", true},
	{"/etc/shadow", "/etc/shadowx", false},
	{"/etc/shadow", "/etc/shado", false},
	{"/usr/*", "/usr/bin", true},
	{"/usr/*", "/usr/bin/cat", false},
	{"/usr/*", "/usr/", true},
	{"/usr/**", "/usr/bin/cat", true},
	{"/usr/**", "/usr", false},
	{"/usr/**", "/usrx/a", false},
	{"/tmp/?", "/tmp/a", true},
	{"/tmp/?", "/tmp//", false},
	{"/tmp/?", "/tmp/ab", false},
	{"/dev/tty[0-9]", "/dev/tty7", true},
	{"/dev/tty[0-9]", "/dev/ttyS", false},
	{"/dev/tty[^0-9]", "/dev/ttyS", true},
	{"/dev/tty[^0-9]", "/dev/tty/", false},
	{"/{bin,sbin}/sh", "/bin/sh", true},
	{"/{bin,sbin}/sh", "/sbin/sh", true},
	{"/{bin,sbin}/sh", "/usr/sh", false},
	{"/home/*/.ssh/**", "/home/ann/.ssh/id", true},
	{"/home/*/.ssh/**", "/home/ann/x/.ssh/id", false},
	{"/a/**/z", "/a/b/c/z", true},
	{"/a/**/z", "/a/z", false},
	{"/a\\*b", "/a*b", true},
	{"/a\\*b", "/axb", false},
};

TEST(AvermorMatch, GlobTableThroughKernelMatcher)
{
	avermor_test_engine();
	for (const GlobCase &c : glob_cases) {
		SCOPED_TRACE(std::string(c.glob) + " ~ " + c.path);
		pp::Rule r;
		r.pattern = c.glob;
		r.owner_allow = r.other_allow = 0x4;
		pp::Dfa d;
		// build_dfa returns an error text, empty on success. With false as second argument the
		// accept entry itself tells a match by being nonzero; with true, as in the next test, it
		// is an index into d.perms.
		ASSERT_EQ(pp::build_dfa({r}, false, &d), "");
		Unpacked u(d.tables(), TO_ACCEPT1_FLAG(YYTD_DATA32) | DFA_FLAG_VERIFY_STATES);
		ASSERT_TRUE(u.ok());
		aa_state_t s = aa_dfa_match(u.dfa, DFA_START, c.path);
		EXPECT_EQ(ACCEPT_TABLE(u.dfa)[s] != 0, c.match);
		// Loading keeps the state numbers, so the builder's own matcher must end in the same state
		// and not just reach the same verdict.
		EXPECT_EQ(s, d.match(c.path));
		/* The counted matcher agrees with the NUL-terminated one. */
		EXPECT_EQ(aa_dfa_match_len(u.dfa, DFA_START, c.path, int(strlen(c.path))), s);
	}
}

/* Several rules in one automaton: each state's record unites the rules
 * matching there, a deny rule removes its bits, owner rules only fill the
 * owner half of the pair. */
TEST(AvermorMatch, RulesCombineInRecordPairs)
{
	avermor_test_engine();
	std::vector<pp::Rule> rules(3);
	rules[0].pattern = "/data/**";
	rules[0].owner_allow = rules[0].other_allow = 0x4;
	rules[1].pattern = "/data/own/*";
	rules[1].owner_allow = 0x2;
	rules[2].pattern = "/data/secret";
	rules[2].owner_deny = rules[2].other_deny = 0x4;
	pp::Dfa d;
	ASSERT_EQ(pp::build_dfa(rules, true, &d), "");
	Unpacked u(d.tables());
	ASSERT_TRUE(u.ok());
	struct Case {
		const char *path;
		uint32_t owner, other;
	} cases[] = {
		{"/data/a", 0x4, 0x4}, {"/data/own/f", 0x6, 0x4}, {"/data/secret", 0, 0}, {"/etc/x", 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		aa_state_t s = aa_dfa_match(u.dfa, DFA_START, c.path);
		// The accept entry is the index of a pair: the owner's record at idx, that for others at
		// idx + 1. For /data/own/f rules 0 and 1 unite to 0x4 | 0x2 = 0x6 for the owner, and
		// others keep 0x4.
		uint32_t idx = ACCEPT_TABLE(u.dfa)[s];
		ASSERT_LT(idx + 1, d.perms.size());
		EXPECT_EQ(d.perms[idx].allow, c.owner);
		EXPECT_EQ(d.perms[idx + 1].allow, c.other);
	}
}

TEST(AvermorMatch, StartStateZeroAndCountedInput)
{
	avermor_test_engine();
	pp::Rule r;
	r.pattern = "a[^/]b";
	r.owner_allow = 1;
	pp::Dfa d;
	ASSERT_EQ(pp::build_dfa({r}, false, &d), "");
	/* A NUL is input like any other byte for the counted matcher. */
	d.trans[2][0] = d.trans[2]['x'];
	Unpacked u(d.tables());
	ASSERT_TRUE(u.ok());
	// The length 3 takes the matcher past the NUL in the middle; a matcher that stops at a NUL
	// would read just the a.
	const char input[] = {'a', '\0', 'b'};
	aa_state_t s = aa_dfa_match_len(u.dfa, DFA_START, input, 3);
	EXPECT_NE(ACCEPT_TABLE(u.dfa)[s], 0u);
	EXPECT_EQ(aa_dfa_match(u.dfa, DFA_NOMATCH, "axb"), DFA_NOMATCH);
	EXPECT_EQ(aa_dfa_match_len(u.dfa, DFA_NOMATCH, "axb", 3), DFA_NOMATCH);
	/* aa_dfa_next follows the tables from state 0 as well. */
	EXPECT_EQ(aa_dfa_next(u.dfa, 0, 'a'), 0u);
}

TEST(AvermorMatch, MatchUntilStopsAtFirstAccept)
{
	avermor_test_engine();
	pp::Rule r;
	r.pattern = "ab";
	r.owner_allow = 1;
	pp::Dfa d;
	ASSERT_EQ(pp::build_dfa({r}, false, &d), "");
	Unpacked u(d.tables());
	ASSERT_TRUE(u.ok());
	// The accepting state is reached after ab, so the first run stops with pos on c and leaves cd
	// unread.
	const char *str = "abcd";
	const char *pos = nullptr;
	aa_state_t s = aa_dfa_match_until(u.dfa, DFA_START, str, &pos);
	EXPECT_NE(ACCEPT_TABLE(u.dfa)[s], 0u);
	EXPECT_EQ(pos, str + 2);
	// A count of 1 ends the run after a, before any accept; pos still tells how far it got.
	s = aa_dfa_matchn_until(u.dfa, DFA_START, str, 1, &pos);
	EXPECT_EQ(pos, str + 1);
	EXPECT_EQ(ACCEPT_TABLE(u.dfa)[s], 0u);
	s = aa_dfa_matchn_until(u.dfa, DFA_NOMATCH, str, 4, &pos);
	EXPECT_EQ(s, DFA_NOMATCH);
	EXPECT_EQ(pos, nullptr);
}

TEST(AvermorMatch, StackSplitFindsSeparator)
{
	avermor_test_engine();
	struct aa_dfa *dfa = aa_dfa_stacksplit();
	ASSERT_NE(dfa, nullptr);
	EXPECT_EQ(aa_dfa_state_count(dfa), 6u);
	const char *in = "a//&b";
	const char *pos = nullptr;
	// State 5 is the one reached once //& has been read, so pos lands just behind the separator,
	// on b at offset 4.
	EXPECT_EQ(aa_dfa_match_until(dfa, DFA_START, in, &pos), 5u);
	EXPECT_EQ(pos, in + 4);
	for (const char *no : {"a///&b", "//&", "a/&b", "ab"}) {
		SCOPED_TRACE(no);
		const char *p = nullptr;
		EXPECT_NE(aa_dfa_match_until(dfa, DFA_START, no, &p), 5u);
	}
	/* The null automaton matches nothing, not even the empty string. */
	EXPECT_EQ(aa_dfa_match(aa_dfa_null(), DFA_START, "/etc/passwd"), 0u);
	EXPECT_EQ(ACCEPT_TABLE(aa_dfa_null())[aa_dfa_match(aa_dfa_null(), DFA_START, "")], 0u);
}

/* A blob built by hand: header, then tables of (id, width, entries). */
struct Table {
	uint16_t id, width;
	std::vector<uint32_t> entries;
	bool pad = true;
};

std::vector<uint8_t> blob_of(const std::vector<Table> &tables, uint16_t flags = 0)
{
	std::vector<uint8_t> v;
	// Writes the low w bytes of x, highest first, since the blob's numbers are big-endian.
	auto be = [&](uint32_t x, int w) {
		for (int i = w - 1; i >= 0; i--)
			v.push_back(uint8_t(x >> (8 * i)));
	};
	be(YYTH_MAGIC, 4);
	be(16, 4);
	be(0, 4);
	be(flags, 2);
	be(0, 2);
	for (const Table &t : tables) {
		be(t.id, 2);
		be(t.width, 2);
		be(0, 4);
		be(uint32_t(t.entries.size()), 4);
		for (uint32_t e : t.entries)
			be(e, t.width);
		if (t.pad)
			while (v.size() % 8)
				v.push_back(0);
	}
	return v;
}

/* A minimal well-formed set: 3 states, 258 slots; state 1 goes to 2 on
 * 'a'; defaults and bases given per case. */
std::vector<Table> three_states(std::vector<uint32_t> base = {0, 0, 0}, std::vector<uint32_t> def = {0, 0, 0})
{
	// 258 slots let a base be at most 2, since a state may use base + 0 to base + 255. The case
	// with base 3 would need 259.
	std::vector<uint32_t> next(258, 0), check(258, 0);
	next['a'] = 2;
	check['a'] = 1;
	// The cases below change tables by position: 0 accept, 1 base, 2 default, 3 next, 4 check.
	return {{1, 4, {0, 0, 1}}, {2, 4, base}, {4, 2, def}, {8, 2, next}, {3, 2, check}};
}

TEST(AvermorMatch, LoaderRefusesMalformedTables)
{
	avermor_test_engine();
	const int flags = TO_ACCEPT1_FLAG(YYTD_DATA32) | DFA_FLAG_VERIFY_STATES;
	{
		// The unchanged set has to load, or the refusals below would prove nothing about the
		// change each one makes.
		Unpacked good(blob_of(three_states()), flags);
		ASSERT_TRUE(good.ok());
		EXPECT_EQ(aa_dfa_match(good.dfa, 1, "a"), 2u);
	}
	struct Case {
		const char *what;
		std::vector<uint8_t> blob;
		int flags;
	};
	std::vector<Case> cases;
	cases.push_back({"header only: no tables", blob_of({}), flags});
	{
		auto b = blob_of(three_states());
		b[0] ^= 1;
		cases.push_back({"wrong magic", b, flags});
	}
	{
		auto b = blob_of(three_states());
		b[7] = 0xff;
		cases.push_back({"header size beyond the blob", b, flags});
	}
	cases.push_back({"unknown header flag", blob_of(three_states(), 0x4), flags});
	{
		auto t = three_states();
		t.push_back({1, 4, {0, 0, 1}});
		cases.push_back({"two accept tables", blob_of(t), flags});
	}
	{
		auto t = three_states();
		t[4].entries.pop_back();
		cases.push_back({"check shorter than next", blob_of(t), flags});
	}
	{
		auto t = three_states();
		// The table has the right length for 3 states; it is refused because flags names no
		// accept2 type.
		t.push_back({7, 4, {0, 0, 0}});
		cases.push_back({"accept2 where only accept is allowed", blob_of(t), flags});
	}
	{
		auto t = three_states();
		t.push_back({6, 4, {0, 0, 0}});
		cases.push_back({"meta table", blob_of(t), flags});
	}
	{
		auto t = three_states();
		t[1].width = 2;
		cases.push_back({"base of 16-bit entries", blob_of(t), flags});
	}
	{
		auto t = three_states();
		t[0].entries.pop_back();
		cases.push_back({"accept of the wrong length", blob_of(t), flags});
	}
	{
		auto t = three_states();
		t.push_back({5, 1, std::vector<uint32_t>(255, 0)});
		cases.push_back({"equivalence table of 255 entries", blob_of(t), flags});
	}
	{
		/* default (3 entries of 2 bytes) needs 6 bytes of padding. */
		auto t = three_states();
		// Puts the default table last; in its old place the missing fill would sit in the middle
		// of the blob, and check, at 12 + 516 = 528 bytes, needs none.
		std::swap(t[2], t[4]);
		t[4].pad = false;
		auto b = blob_of(t);
		cases.push_back({"blob ends inside the last table's padding", b, flags});
	}
	cases.push_back({"default state out of range", blob_of(three_states({0, 0, 0}, {0, 3, 0})), flags});
	cases.push_back({"base leaves no room for 256 slots", blob_of(three_states({0, 3, 0})), flags});
	cases.push_back({"invalid base flag bits", blob_of(three_states({0, 0x01000000, 0})), flags});
	// The high bit of a base marks a diff-encoded state, which the header has to announce; the
	// next two cases set the header flag, so that the chain itself is what is refused.
	cases.push_back({"diff-encoded state without header flag",
			 blob_of(three_states({0, 0x80000000u, 0}, {0, 2, 0})), flags});
	cases.push_back({"diff-encoding loop 1 -> 2 -> 1",
			 blob_of(three_states({0, 0x80000000u, 0x80000000u}, {0, 2, 1}), YYTH_FLAG_DIFF_ENCODE), flags});
	cases.push_back({"diff-encoded state defaulting to itself",
			 blob_of(three_states({0, 0x80000000u, 0}, {0, 1, 0}), YYTH_FLAG_DIFF_ENCODE), flags});
	cases.push_back({"out-of-band transition at base 0",
			 blob_of(three_states({0, 0x20000000u, 0}), YYTH_FLAG_OOB_TRANS), flags});
	{
		auto t = three_states();
		t[3].entries['a'] = 3;
		cases.push_back({"next names a state beyond the count", blob_of(t), flags});
	}
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		LogCapture log;
		Unpacked u(c.blob, c.flags);
		EXPECT_EQ(PTR_ERR(u.dfa), -EPROTO);
	}
	/* Every proper prefix of a good blob is refused. */
	auto good = blob_of(three_states());
	// The good blob is 1144 bytes long and ends with its last check entry, without padding, so
	// even the longest prefix cuts into an entry.
	for (size_t n = 0; n < good.size(); n++) {
		LogCapture log;
		Unpacked u(std::vector<uint8_t>(good.begin(), good.begin() + long(n)), flags);
		EXPECT_EQ(PTR_ERR(u.dfa), -EPROTO) << "prefix of " << n << " bytes";
	}
}

/* A chain that reaches a lower, already verified diff-encoded state stops
 * there, and matching follows the chain to the owner of the slot. */
TEST(AvermorMatch, DiffEncodedChainsResolve)
{
	avermor_test_engine();
	std::vector<uint32_t> next(259, 0), check(259, 0);
	/* State 1 owns 'a' -> 3; states 2 and 3 are diff-encoded and fall
	 * back to 1, then 2. */
	next['a'] = 3;
	check['a'] = 1;
	std::vector<Table> t = {{1, 4, {0, 0, 0, 1}},
				{2, 4, {0, 0, 0x80000000u | 1, 0x80000000u | 2}},
				{4, 2, {0, 0, 1, 2}},
				{8, 2, next},
				{3, 2, check}};
	Unpacked u(blob_of(t, YYTH_FLAG_DIFF_ENCODE), TO_ACCEPT1_FLAG(YYTD_DATA32) | DFA_FLAG_VERIFY_STATES);
	ASSERT_TRUE(u.ok());
	// 'a' is 97. State 3 has base 2 and looks at slot 99, whose check is not 3, so it falls back
	// to state 2; base 1 gives slot 98, again not its own; state 1 with base 0 owns slot 97 and
	// goes to 3.
	EXPECT_EQ(aa_dfa_next(u.dfa, 3, 'a'), 3u);
	EXPECT_EQ(aa_dfa_next(u.dfa, 2, 'a'), 3u);
	// No state on the chain owns its slot for 'b', and state 1 is not diff-encoded, so its default
	// 0 ends the search.
	EXPECT_EQ(aa_dfa_next(u.dfa, 3, 'b'), 0u);
}

} // namespace
