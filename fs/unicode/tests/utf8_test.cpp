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
		{"\xc3\x85STR\xc3\x96M", "A\xcc\x8aSTRO\xcc\x88M", "a\xcc\x8astro\xcc\x88m"}, /* ÅSTRÖM */
		{"\xc4\xb0", "I\xcc\x87", "i\xcc\x87"},			 /* dotted capital I */
		{"\xef\xac\x83", "\xef\xac\x83", "ffi"},			 /* ligature: folds, no canonical form */
		{"\xe1\xbe\x80", "\xce\xb1\xcc\x93\xcd\x85", "\xce\xb1\xcc\x93\xce\xb9"}, /* ypogegrammeni folds to iota */
		{"\xea\xad\xb0", "\xea\xad\xb0", "\xe1\x8e\xa0"},		 /* Cherokee folds to the capital */
		{"\xed\x9e\xa3", "\xe1\x84\x92\xe1\x85\xb5\xe1\x87\x82", "\xe1\x84\x92\xe1\x85\xb5\xe1\x87\x82"}, /* last syllable */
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

/* Each character carries the version that assigned it: a map of an older
 * version passes over newer characters unfolded and undecomposed, and
 * characters assigned after the table's version are unassigned in it. */
TEST_F(Utf8, AgesOfCharacters)
{
	static const struct {
		const char *ch;
		unsigned int age;
	} cases[] = {
		{"A", UNICODE_AGE(1, 1, 0)},
		{"\xc3\xa9", UNICODE_AGE(1, 1, 0)},
		{"\xea\xb0\x80", UNICODE_AGE(2, 0, 0)},		/* Hangul syllable */
		{"\xe2\x82\xac", UNICODE_AGE(2, 1, 0)},		/* euro sign */
		{"\xe1\xba\x9e", UNICODE_AGE(5, 1, 0)},		/* capital sharp s */
		{"\xea\x9f\x84", UNICODE_AGE(12, 0, 0)},		/* capital c with palatal hook */
		{"\xe3\x8b\xbf", UNICODE_AGE(12, 1, 0)},		/* square era name Reiwa */
		{"\xea\x9f\x87", 0},				/* assigned in 13.0 */
		{"\xf0\x9f\xab\x90", 0},				/* assigned in 13.0 */
		{"\xe1\xa0\x8f", 0},				/* assigned in 14.0 */
		{"\xcd\xb8", 0},					/* never assigned */
	};
	for (const auto &c : cases) {
		for (enum utf8_normalization n : {UTF8_NFDI, UTF8_NFDICF}) {
			unsigned char h[UTF8HANGULLEAF];
			utf8leaf_t *leaf = utf8nlookup(um, n, h, c.ch, __builtin_strlen(c.ch));
			ASSERT_NE(leaf, nullptr) << c.ch;
			EXPECT_EQ(um->tables->utf8agetab[leaf[0]], c.age) << c.ch << " form " << n;
		}
	}

	/* Characters of 13.0 keep their case: the table knows nothing of them. */
	EXPECT_EQ(fold("\xea\x9f\x87", true), "\xea\x9f\x87");
	EXPECT_EQ(fold("\xe1\xa0\x8f", false), "\xe1\xa0\x8f");

	static const struct {
		unsigned int version;
		const char *in, *cf;
	} versions[] = {
		{UNICODE_AGE(12, 1, 0), "\xe1\xba\x9e", "ss"},
		{UNICODE_AGE(5, 1, 0), "\xe1\xba\x9e", "ss"},
		{UNICODE_AGE(5, 0, 0), "\xe1\xba\x9e", "\xe1\xba\x9e"},
		{UNICODE_AGE(12, 0, 0), "\xea\x9f\x84", "\xea\x9e\x94"},
		{UNICODE_AGE(11, 0, 0), "\xea\x9f\x84", "\xea\x9f\x84"},
		{UNICODE_AGE(1, 1, 0), "\xc3\x89", "e\xcc\x81"},
	};
	for (const auto &v : versions) {
		struct unicode_map *old = utf8_load(v.version);
		ASSERT_FALSE(IS_ERR(old)) << std::hex << v.version;
		unsigned char buf[16];
		struct qstr q = Q(v.in);
		int n = utf8_casefold(old, &q, buf, sizeof(buf));
		EXPECT_EQ(n < 0 ? "<err>" : std::string((char *)buf, (size_t)n), v.cf) << std::hex << v.version;
		utf8_unload(old);
	}
}

/* Default-ignorable code points vanish from both forms, yet still end a
 * run of marks for reordering; visible format characters stay. */
TEST_F(Utf8, DefaultIgnorablesDropped)
{
	static const struct {
		const char *in, *nfd, *cf;
	} cases[] = {
		{"a\xc2\xad" "b", "ab", "ab"},				/* soft hyphen */
		{"A\xe2\x80\x8b" "B", "AB", "ab"},			/* zero width space */
		{"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb", "\xf0\x9f\x91\xa9\xf0\x9f\x92\xbb",
		 "\xf0\x9f\x91\xa9\xf0\x9f\x92\xbb"},			/* zero width joiner */
		{"\xef\xbb\xbfX", "X", "x"},				/* byte order mark */
		{"\xe2\x9c\x8c\xef\xb8\x8f", "\xe2\x9c\x8c", "\xe2\x9c\x8c"}, /* variation selector 16 */
		{"Z\xf3\xa0\x84\x80", "Z", "z"},				/* variation selector 17 */
		{"\xf3\xa0\x80\x81" "e", "e", "e"},			/* language tag */
		{"q\xe2\x81\xa5", "q", "q"},				/* reserved for ignorables */
		{"\xe3\x85\xa4", "", ""},				/* Hangul filler */
		{"\xc2\xad\xe2\x80\x8b", "", ""},
		/* The grapheme joiner keeps the marks on either side in their order. */
		{"a\xcc\x81\xcd\x8f\xcc\xa3", "a\xcc\x81\xcc\xa3", "a\xcc\x81\xcc\xa3"},
		{"a\xcc\x81\xcc\xa3", "a\xcc\xa3\xcc\x81", "a\xcc\xa3\xcc\x81"},
		/* Not ignorable: space, interlinear annotation, number sign, a
		 * hieroglyph control, a selector that came after 12.1. */
		{"a b", "a b", "a b"},
		{"\xef\xbf\xb9", "\xef\xbf\xb9", "\xef\xbf\xb9"},
		{"\xd8\x80", "\xd8\x80", "\xd8\x80"},
		{"\xf0\x93\x90\xb0", "\xf0\x93\x90\xb0", "\xf0\x93\x90\xb0"},
		{"\xe1\xa0\x8f", "\xe1\xa0\x8f", "\xe1\xa0\x8f"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(fold(c.in, false), c.nfd) << c.in;
		EXPECT_EQ(fold(c.in, true), c.cf) << c.in;
		struct qstr q = Q(c.in);
		EXPECT_EQ(utf8_validate(um, &q), 0) << c.in;
		EXPECT_EQ(utf8nlen(um, UTF8_NFDI, c.in, __builtin_strlen(c.in)), (ssize_t)__builtin_strlen(c.nfd)) << c.in;
	}
	struct qstr a = Q("READ\xc2\xadME"), b = Q("readme");
	EXPECT_EQ(utf8_strncasecmp(um, &a, &b), 0);
	EXPECT_EQ(utf8_strncmp(um, &a, &b), 1);
}

/* Every version entry of both forms points into the trie area, and the
 * table records the Unicode version it was generated from. */
TEST(Utf8Table, Shape)
{
	const struct utf8data_table &t = utf8_data_table;
	ASSERT_EQ(t.utf8agetab_size, 23);
	EXPECT_EQ(t.utf8agetab[0], 0u);
	EXPECT_EQ(t.utf8agetab[22], UNICODE_AGE(12, 1, 0));
	EXPECT_EQ(t.utf8nfdidata_size, 23);
	EXPECT_EQ(t.utf8nfdicfdata_size, 23);
	for (int i = 0; i < t.utf8agetab_size; i++) {
		EXPECT_EQ(t.utf8nfdidata[i].maxage, t.utf8agetab[i]);
		EXPECT_EQ(t.utf8nfdicfdata[i].maxage, t.utf8agetab[i]);
	}
	EXPECT_EQ(std::string(utf8_generator_unicode_version), "12.1.0");
}

} // namespace
