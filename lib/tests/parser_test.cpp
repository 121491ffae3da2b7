/*
 * Checks option matching, number conversion, wildcards and substring copies, then the text search
 * framework. Matched arguments are substrings that point into the parsed text rather than copies,
 * so the text has to outlive them. The search test brings its own small algorithm, which it
 * registers, prepares into a config, searches with and unregisters again. The position of a search
 * lives in a ts_state, which carries it from one find to the next.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/parser.h>
#include <korvu/slab.h>
#include <korvu/textsearch.h>

namespace parser_test {

namespace {

// The end pointer is one past the last character, and the text there need not be a NUL.
std::string sub(const substring_t &s) { return std::string(s.from, s.to - s.from); }

enum { Opt_err, Opt_uid, Opt_ro, Opt_name, Opt_mode, Opt_pct, Opt_three };

// The entry with the null pattern ends the table, and its token is the answer when no pattern
// fits.
const struct match_token tokens[] = {
	{Opt_uid, "uid=%u"},     {Opt_ro, "ro"},           {Opt_name, "name=%10s"},
	{Opt_mode, "mode=%o"},   {Opt_pct, "pct=%d%%"},    {Opt_three, "%x,%x,%x"},
	{Opt_err, nullptr},
};

// The buffer is static because args point into it after the return. They hold until the next call
// overwrites it, and text must fit in 128 bytes with its NUL.
int token(const char *text, substring_t *args)
{
	static char buf[128];
	strcpy(buf, text);
	return match_token(buf, tokens, args);
}

TEST(MatchToken, Patterns)
{
	substring_t args[MAX_OPT_ARGS];
	EXPECT_EQ(token("uid=1000", args), Opt_uid);
	EXPECT_EQ(sub(args[0]), "1000");
	EXPECT_EQ(token("ro", args), Opt_ro);
	EXPECT_EQ(token("rw", args), Opt_err);
	// A number needs at least one digit, and the whole text has to be used up: the k left over
	// below fails too.
	EXPECT_EQ(token("uid=", args), Opt_err);
	EXPECT_EQ(token("uid=4096k", args), Opt_err);
	EXPECT_EQ(token("name=abc", args), Opt_name);
	EXPECT_EQ(sub(args[0]), "abc");
	EXPECT_EQ(token("name=abcdefghijklmnop", args), Opt_err); // the rest is left over
	EXPECT_EQ(token("mode=0755", args), Opt_mode);
	EXPECT_EQ(token("mode=9", args), Opt_err);
	EXPECT_EQ(token("pct=50%", args), Opt_pct);
	EXPECT_EQ(token("pct=50", args), Opt_err);
	EXPECT_EQ(token("a,b,ff", args), Opt_three);
	EXPECT_EQ(sub(args[2]), "ff");
}

TEST(MatchToken, AtMostThreeArguments)
{
	const struct match_token four[] = {{1, "%d.%d.%d.%d"}, {0, nullptr}};
	char text[] = "1.2.3.4";
	substring_t args[MAX_OPT_ARGS];
	// args has room for three, so the fourth number makes the pattern fail and the ending entry's
	// 0 comes back.
	EXPECT_EQ(match_token(text, four, args), 0);
}

TEST(MatchNumbers, ConvertersAndRanges)
{
	auto conv = [](const char *text, int (*fn)(substring_t *, int *), int *out) {
		substring_t s = {(char *)text, (char *)text + strlen(text)};
		return fn(&s, out);
	};
	int v = 0;
	EXPECT_EQ(conv("0x10", match_int, &v), 0);
	EXPECT_EQ(v, 16);
	// The signed converter stops at the first character that is no digit; match_uint below refuses
	// the same text.
	EXPECT_EQ(conv("12abc", match_int, &v), 0);
	EXPECT_EQ(v, 12);
	EXPECT_EQ(conv("abc", match_int, &v), -EINVAL);
	// This is 2^32, one more than 32 bits can hold; the next line is the lowest int, which still
	// fits.
	EXPECT_EQ(conv("4294967296", match_int, &v), -ERANGE);
	EXPECT_EQ(conv("-2147483648", match_int, &v), 0);
	EXPECT_EQ(conv("777", match_octal, &v), 0);
	EXPECT_EQ(v, 0777);
	EXPECT_EQ(conv("fF", match_hex, &v), 0);
	EXPECT_EQ(v, 255);
	// The value is just 1, so it is the length that gets it refused.
	EXPECT_EQ(conv("000000000000000000000001", match_int, &v), -ERANGE); // 24 characters

	char t1[] = "12abc";
	substring_t s = {t1, t1 + 5};
	unsigned int u;
	EXPECT_EQ(match_uint(&s, &u), -EINVAL);
	char t2[] = "+42";
	s = {t2, t2 + 3};
	u64 big;
	EXPECT_EQ(match_u64(&s, &big), 0);
	EXPECT_EQ(big, 42u);
}

TEST(MatchWildcard, StarsAndQuestionMarks)
{
	EXPECT_TRUE(match_wildcard("a*c", "abc"));
	EXPECT_FALSE(match_wildcard("a*", ""));
	EXPECT_TRUE(match_wildcard("*", ""));
	// One star left at the end of the text may match nothing, as with "*" above, but not a second
	// one.
	EXPECT_FALSE(match_wildcard("a**", "a"));
	EXPECT_TRUE(match_wildcard("a?c*", "abcdef"));
	// The last star has to run past the second b to reach the d.
	EXPECT_TRUE(match_wildcard("*b*d", "abcabcd"));
	EXPECT_FALSE(match_wildcard("*b*d", "abcabc"));
}

TEST(MatchCopies, StrlcpyAndStrdup)
{
	char text[] = "hello world";
	substring_t s = {text, text + 5};
	char dst[4];
	// Returns the full source length, 5, though only 3 characters and the NUL fit; a result of at
	// least the size means truncation.
	EXPECT_EQ(match_strlcpy(dst, &s, sizeof(dst)), 5u);
	EXPECT_STREQ(dst, "hel");
	EXPECT_EQ(match_strlcpy(dst, &s, 0), 5u);
	// The copy is the caller's to free.
	char *d = match_strdup(&s);
	EXPECT_STREQ(d, "hello");
	kfree(d);
}

// A naive algorithm to exercise the framework.
struct naive_priv {
	unsigned int len;
	u8 pattern[16];
};

// The length is checked before allocating, so that path has nothing to free. Errors travel as
// error pointers, and the pattern is copied into the config's private area, so the caller's may go
// away.
struct ts_config *naive_init(const void *pattern, unsigned int len, gfp_t gfp, int flags)
{
	if (len > 16)
		return (struct ts_config *)ERR_PTR(-EINVAL);
	struct ts_config *conf = alloc_ts_config(sizeof(naive_priv), gfp);
	if (IS_ERR(conf))
		return conf;
	auto *p = (naive_priv *)ts_config_priv(conf);
	p->len = len;
	memcpy(p->pattern, pattern, len);
	return conf;
}

// Searches one block, starting at the state's offset. In "xxabyyab" the first call finds 2 and
// moves the offset to 4; the next sees "yyab", finds 2 more and returns 6; the third gets an empty
// block and returns ~0U.
unsigned int naive_find(struct ts_config *conf, struct ts_state *state)
{
	auto *p = (naive_priv *)ts_config_priv(conf);
	const u8 *data;
	unsigned int len = conf->get_next_block(state->offset, &data, conf, state);
	// Adding on the left keeps a block shorter than the pattern from wrapping below zero, as len -
	// p->len would.
	for (unsigned int i = 0; i + p->len <= len; i++) {
		if (!memcmp(data + i, p->pattern, p->len)) {
			unsigned int pos = state->offset + i;
			state->offset = pos + p->len;
			return pos;
		}
	}
	return ~0U;
}

void *naive_pattern(struct ts_config *conf) { return ((naive_priv *)ts_config_priv(conf))->pattern; }
unsigned int naive_pattern_len(struct ts_config *conf) { return ((naive_priv *)ts_config_priv(conf))->len; }

TEST(Textsearch, RegistryAndContinuousSearch)
{
	struct ts_ops naive = {"naive", naive_init, naive_find, nullptr, naive_pattern, naive_pattern_len, nullptr, {}};
	// Copied before naive is registered; the equal name is what gets it refused.
	struct ts_ops dup = naive;
	struct ts_ops broken = naive;
	broken.find = nullptr;

	EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "x", 1, GFP_KERNEL, 0)), -ENOENT);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "x", 1, GFP_KERNEL, TS_AUTOLOAD)), -ENOENT);
	EXPECT_EQ(textsearch_register(&broken), -EINVAL);
	ASSERT_EQ(textsearch_register(&naive), 0);
	EXPECT_EQ(textsearch_register(&dup), -EEXIST);
	// naive_init has no check for an empty pattern, so this refusal is the framework's; the
	// 17-byte one below is naive_init's.
	EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "", 0, GFP_KERNEL, 0)), -EINVAL);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "0123456789abcdefg", 17, GFP_KERNEL, 0)), -EINVAL);

	struct ts_config *conf = textsearch_prepare("naive", "ab", 2, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(conf));
	struct ts_state state;
	EXPECT_EQ(textsearch_find_continuous(conf, &state, "xxabyyab", 8), 2u);
	EXPECT_EQ(textsearch_next(conf, &state), 6u);
	EXPECT_EQ(textsearch_next(conf, &state), ~0U);
	// The linear reader: nothing past the end.
	const u8 *dst;
	EXPECT_EQ(conf->get_next_block(8, &dst, conf, &state), 0u);
	textsearch_destroy(conf);

	// naive lives on this test's stack, so it has to leave the registry before the test returns.
	EXPECT_EQ(textsearch_unregister(&naive), 0);
	EXPECT_EQ(textsearch_unregister(&naive), -ENOENT);
}

} // namespace

} // namespace parser_test
