// Case-insensitive names: the dentry hash and compare operations and
// the directory-entry match, in case-folding and plain directories, in
// strict and relaxed encodings, and in an encrypted directory without
// its key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/unicode.h>

namespace {

/* A directory "dir" on a super block with an encoding, and a child. */
struct CiFixture : ::testing::Test {
	struct super_block sb = {};
	struct inode dir_inode = {};
	struct dentry dir = {};
	struct dentry child = {};

	struct unicode_map *um = nullptr;

	void SetUp() override
	{
		um = utf8_load(UNICODE_AGE(12, 1, 0));
		ASSERT_FALSE(IS_ERR(um));
		sb.s_encoding = um;
		dir_inode.i_sb = &sb;
		dir_inode.i_flags = S_CASEFOLD;
		dir.d_inode = &dir_inode;
		dir.d_sb = &sb;
		dir.d_parent = &dir;
		child.d_parent = &dir;
		child.d_sb = &sb;
	}
	void TearDown() override { utf8_unload(um); }
	void plain() { dir_inode.i_flags = 0; }
	void strict() { sb.s_encoding_flags = SB_ENC_STRICT_MODE_FL; }

	u32 hash(const char *name, int *err)
	{
		struct qstr q = QSTR_INIT(name, (u32)strlen(name));

		q.hash = 0xdeadbeef; /* the walk's own hash, kept unless folded */
		*err = generic_ci_d_hash(&dir, &q);
		return q.hash;
	}
	int compare(const char *cached, const char *wanted)
	{
		struct qstr q = QSTR_INIT(wanted, (u32)strlen(wanted));

		return generic_ci_d_compare(&child, (unsigned)strlen(cached), cached, &q);
	}
	int match(const char *name, const char *entry)
	{
		struct qstr q = QSTR_INIT(name, (u32)strlen(name));
		struct qstr none = QSTR_INIT(nullptr, 0);

		return generic_ci_match(&dir_inode, &q, &none, (const u8 *)entry, (u32)strlen(entry));
	}
};

TEST_F(CiFixture, FoldedDirectoryHashesAndComparesWithoutCase)
{
	int err1, err2;

	EXPECT_EQ(hash("README", &err1), hash("readme", &err2));
	EXPECT_EQ(err1, 0);
	EXPECT_EQ(err2, 0);
	EXPECT_EQ(compare("README", "readme"), 0);
	EXPECT_EQ(compare("README", "readme2"), 1);
	EXPECT_EQ(match("readme", "ReadMe"), 1);
	EXPECT_EQ(match("readme", "other"), 0);
}

TEST_F(CiFixture, PlainDirectoryKeepsNamesExact)
{
	int err;

	plain();
	EXPECT_EQ(hash("README", &err), 0xdeadbeefu);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(compare("README", "readme"), 1);
	EXPECT_EQ(compare("README", "README"), 0);
}

TEST_F(CiFixture, InvalidUtf8DependsOnStrictness)
{
	static const char bad[] = "caf\xe9";
	int err;

	/* Relaxed: looked up byte-exact. */
	EXPECT_EQ(hash(bad, &err), 0xdeadbeefu);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(match("CAF\xe9", bad), 0);
	EXPECT_EQ(match(bad, bad), 1);
	/* Strict: refused, and a stored invalid name matches only itself. */
	strict();
	hash(bad, &err);
	EXPECT_EQ(err, -EINVAL);
	EXPECT_EQ(match("CAF\xe9", bad), 0);
	EXPECT_EQ(match(bad, bad), 1);
}

TEST_F(CiFixture, LongCachedNamesCompareInPlace)
{
	/* Names past the inline buffer are compared without a copy. */
	std::string upper(60, 'A'), lower(60, 'a');

	EXPECT_EQ(compare(upper.c_str(), lower.c_str()), 0);
}

TEST_F(CiFixture, EncryptedDirectoryWithoutKeyRefusesToMatch)
{
	dir_inode.i_flags |= S_ENCRYPTED;
	EXPECT_EQ(match("readme", "readme"), -EINVAL);
}

} // namespace
