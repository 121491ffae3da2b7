// UTF-8 normalisation and case folding: map loading, comparison with and
// without folding, normalised buffers, Hangul, canonical ordering, the
// folded hash and the refusal of invalid input.
#include <gtest/gtest.h>

#include <string>

#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/unicode.h>

#include "../utf8n.h"

namespace {

struct qstr Q(const char *s) { return QSTR_LEN(s, (u32)__builtin_strlen(s)); }
struct qstr Q(const std::string &s) { return QSTR_LEN(s.data(), (u32)s.size()); }

struct Utf8 : ::testing::Test {
	struct unicode_map *um = nullptr;
	void SetUp() override
	{
		um = utf8_load(UNICODE_AGE(12, 1, 0));
		ASSERT_FALSE(IS_ERR(um));
	}
	void TearDown() override { utf8_unload(um); }

	std::string fold(const std::string &s, bool cf)
	{
		unsigned char buf[256];
		std::string in(s);
		struct qstr q = Q(in);
		int n = cf ? utf8_casefold(um, &q, buf, sizeof(buf)) : utf8_normalize(um, &q, buf, sizeof(buf));
		EXPECT_GE(n, 0) << s;
		return n < 0 ? "<err>" : std::string((const char *)buf, (size_t)n);
	}
};

TEST(Utf8Load, VersionsAcceptedAndRefused)
{
	static const struct {
		unsigned int version;
		bool ok;
	} cases[] = {
		{UNICODE_AGE(12, 1, 0), true}, {UNICODE_AGE(1, 1, 0), true}, {UNICODE_AGE(9, 0, 0), true},
		{UNICODE_AGE(13, 0, 0), false}, {UNICODE_AGE(12, 0, 1), false}, {0, false},
	};
	for (const auto &c : cases) {
		struct unicode_map *um = utf8_load(c.version);
		EXPECT_EQ(!IS_ERR(um), c.ok) << std::hex << c.version;
		if (IS_ERR(um))
			EXPECT_EQ(PTR_ERR(um), -EINVAL);
		else
			utf8_unload(um);
	}
	utf8_unload(nullptr);
}

/* Pairs of names and how they compare exactly (NFD) and folded. */
TEST_F(Utf8, CompareTable)
{
	static const struct {
		const char *a, *b;
		int exact, folded;
	} cases[] = {
		{"README", "readme", 1, 0},
		{"A", "a", 1, 0},
		{"abc", "abd", 1, 1},
		{"abc", "abcd", 1, 1},
		{"", "", 0, 0},
		{"\xc3\xa9", "e\xcc\x81", 0, 0},		      /* é precomposed / decomposed */
		{"\xc3\x89", "e\xcc\x81", 1, 0},		      /* É against decomposed é */
		{"stra\xc3\x9f" "e", "STRASSE", 1, 0},	      /* German sharp s folds to ss */
		{"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82", 1, 0}, /* ΣΑΣ / σας: final sigma */
		{"\xe1\xba\x9e", "ss", 1, 0},		      /* capital sharp s */
		{"\xe2\x84\xab", "\xc3\x85", 0, 0},		      /* Angstrom sign is Å */
		{"\xe2\x84\xab", "\xc3\xa5", 1, 0},
		{"a\xcc\x81\xcc\xa3", "a\xcc\xa3\xcc\x81", 0, 0}, /* marks 230,220 reordered */
		{"\xe1\xba\xa1\xcc\x81", "a\xcc\x81\xcc\xa3", 0, 0}, /* ạ + acute = a + marks */
		{"\xea\xb0\x81", "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8", 0, 0}, /* Hangul */
	};
	for (const auto &c : cases) {
		struct qstr a = Q(c.a), b = Q(c.b);
		EXPECT_EQ(utf8_strncmp(um, &a, &b), c.exact) << c.a << " / " << c.b;
		EXPECT_EQ(utf8_strncasecmp(um, &a, &b), c.folded) << c.a << " / " << c.b;
		EXPECT_EQ(utf8_strncasecmp(um, &b, &a), c.folded) << c.b << " / " << c.a;
	}
}

TEST_F(Utf8, NormalisedForms)
{
	static const struct {
		const char *in;
		const char *nfd, *cf;
	} cases[] = {
		{"README", "README", "readme"},
		{"\xc3\xa9", "e\xcc\x81", "e\xcc\x81"},
		{"\xc3\x89", "E\xcc\x81", "e\xcc\x81"},
		{"\xc3\x9f", "\xc3\x9f", "ss"},
		{"\xcf\x82", "\xcf\x82", "\xcf\x83"},
		{"a\xcc\x81\xcc\xa3", "a\xcc\xa3\xcc\x81", "a\xcc\xa3\xcc\x81"}, /* class 220 before 230 */
		{"\xea\xb0\x81", "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8", "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8"},
		{"\xea\xb0\x80", "\xe1\x84\x80\xe1\x85\xa1", "\xe1\x84\x80\xe1\x85\xa1"},
		{"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}, /* four bytes, no decomposition */
	};
	for (const auto &c : cases) {
		EXPECT_EQ(fold(c.in, false), c.nfd) << c.in;
		EXPECT_EQ(fold(c.in, true), c.cf) << c.in;
	}
}

TEST_F(Utf8, BufferNeedsRoomForTheTerminator)
{
	unsigned char buf[4];
	struct qstr q = Q("ABC");

	EXPECT_EQ(utf8_casefold(um, &q, buf, 3), -EINVAL);
	EXPECT_EQ(utf8_casefold(um, &q, buf, 0), -EINVAL);
	ASSERT_EQ(utf8_casefold(um, &q, buf, 4), 3);
	EXPECT_EQ(std::string((char *)buf), "abc");
}

/* Malformed UTF-8 fails every operation, and never compares equal. */
TEST_F(Utf8, InvalidRefused)
{
	static const char *const bad[] = {
		"\x80",		    "a\x80",	      "\xc3",	      "\xc3(",	     "\xc0\xaf", /* overlong / */
		"\xed\xa0\x80",	    /* surrogate */ "\xf4\x90\x80\x80", /* past U+10FFFF */
		"\xf8\x88\x80\x80\x80", "\xe2\x82",   "ok\xff",
	};
	for (const char *s : bad) {
		std::string name(s);
		struct qstr q = Q(name), same = Q(name);
		unsigned char buf[64];

		EXPECT_EQ(utf8_validate(um, &q), -1) << name;
		EXPECT_EQ(utf8_strncmp(um, &q, &same), -EINVAL) << name;
		EXPECT_EQ(utf8_strncasecmp(um, &q, &same), -EINVAL) << name;
		EXPECT_EQ(utf8_normalize(um, &q, buf, sizeof(buf)), -EINVAL) << name;
		EXPECT_EQ(utf8_casefold(um, &q, buf, sizeof(buf)), -EINVAL) << name;
		EXPECT_EQ(utf8_casefold_hash(um, nullptr, &q), -EINVAL) << name;
	}
	struct qstr good = Q("na\xc3\xafve"), bad_tail = Q("naXve\x80");
	EXPECT_EQ(utf8_validate(um, &good), 0);
	EXPECT_EQ(utf8_strncasecmp(um, &good, &bad_tail), -EINVAL);
}

TEST_F(Utf8, FoldedComparisonAndHash)
{
	unsigned char cf[64];
	struct qstr upper = Q("STRASSE"), sharp = Q("Stra\xc3\x9f" "e"), other = Q("strasse2");
	int n = utf8_casefold(um, &upper, cf, sizeof(cf));
	ASSERT_GT(n, 0);
	struct qstr folded = QSTR_LEN((const char *)cf, (u32)n);

	EXPECT_EQ(utf8_strncasecmp_folded(um, &folded, &sharp), 0);
	EXPECT_EQ(utf8_strncasecmp_folded(um, &folded, &other), 1);

	/* Equal folded names hash alike; the salt and the name matter. */
	int salt;
	ASSERT_EQ(utf8_casefold_hash(um, &salt, &upper), 0);
	ASSERT_EQ(utf8_casefold_hash(um, &salt, &sharp), 0);
	ASSERT_EQ(utf8_casefold_hash(um, &salt, &other), 0);
	EXPECT_EQ(upper.hash, sharp.hash);
	EXPECT_NE(upper.hash, other.hash);
	u32 h = upper.hash;
	ASSERT_EQ(utf8_casefold_hash(um, nullptr, &upper), 0);
	EXPECT_NE(upper.hash, h);

	/* The hash of "a" with no salt, by the per-byte step. */
	unsigned long long x = ('a' + ('a' << 4) + ('a' >> 4)) * 11ull - 'a';
	x = (0 + ((unsigned long long)'a' << 4) + ('a' >> 4)) * 11;
	struct qstr a = Q("A");
	ASSERT_EQ(utf8_casefold_hash(um, nullptr, &a), 0);
	EXPECT_EQ(a.hash, (u32)((x * 0x61C8864680B583EBull) >> 32));
}

/* Every version entry of both forms points into the trie area, and the
 * table records the Unicode version it was generated from. */
TEST(Utf8Table, Shape)
{
	const struct utf8data_table &t = utf8_data_table;
	ASSERT_EQ(t.utf8agetab_size, 23);
	EXPECT_EQ(t.utf8agetab[0], 0u);
	EXPECT_EQ(t.utf8agetab[22], UNICODE_AGE(12, 1, 0));
	EXPECT_EQ(t.utf8nfdidata_size, 22);
	EXPECT_EQ(t.utf8nfdicfdata_size, 22);
	for (int i = 1; i < t.utf8agetab_size; i++) {
		EXPECT_EQ(t.utf8nfdidata[i - 1].maxage, t.utf8agetab[i]);
		EXPECT_EQ(t.utf8nfdicfdata[i - 1].maxage, t.utf8agetab[i]);
	}
	EXPECT_NE(std::string(utf8_generator_unicode_version), "");
}

} // namespace
