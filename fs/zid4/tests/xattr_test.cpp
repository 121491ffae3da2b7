// Extended attributes over writable images the tool made: values kept in
// the inode and spilled to a block, blocks shared by identical contents
// and copied before one owner changes them, owners counted up to the limit
// and blocks freed with their last owner, the size limits of one block,
// the errors callers see, listings, and the checks of damaged areas; each
// image ends checked by the tool, which verifies blocks, hashes, checksums
// and owner counts.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "xattr_fixture.h"

namespace zid4_xattr_test {

using xattr_fixture::XattrImage;

class Xattr : public XattrImage, public ::testing::WithParamInterface<const char *> {};

// In the inode first, then the block; what get, list and set say about
// missing, existing, too long and too large.
TEST_P(Xattr, InodeThenBlockAndTheErrorsCallersSee)
{
	load(GetParam());
	struct inode *f = file(0);
	struct zid4_inode_info *ei = ZID4_I(f);
	ASSERT_EQ(set(f, "a", "v1"), 0);
	EXPECT_EQ(ei->i_file_acl, 0u) << "a small value stays in the inode";
	EXPECT_TRUE(zid4_test_inode_state(f, ZID4_STATE_XATTR));
	EXPECT_EQ(get(f, "a"), "v1");

	// The in-inode area of a 256-byte slot holds at most 96 bytes.
	std::string big(300, 'b');
	big[7] = 'q';
	ASSERT_EQ(set(f, "big", big), 0);
	ASSERT_NE(ei->i_file_acl, 0u) << "a large one goes to the block";
	zid4_fsblk_t blk = ei->i_file_acl;
	EXPECT_TRUE(block_in_use(blk));
	EXPECT_EQ(block(blk).refcount, 1u);
	EXPECT_TRUE(block(blk).csum_ok);
	EXPECT_EQ(get(f, "big"), big);
	ASSERT_EQ(set(f, "t", "trusted value", 0, ZID4_XATTR_INDEX_TRUSTED), 0);
	ASSERT_EQ(set(f, "s", "label", 0, ZID4_XATTR_INDEX_SECURITY), 0);

	// Listed in place order: the inode's in insertion order, then the
	// block's sorted by index and name.
	std::vector<std::string> want = {"user.a", "trusted.t", "security.s", "user.big"};
	EXPECT_EQ(list(f), want);
	struct dentry *d = dentry_of(f);
	ssize_t all = zid4_listxattr(d, nullptr, 0);
	EXPECT_EQ(all, (ssize_t)(7 + 10 + 11 + 9));
	char small[12];
	EXPECT_EQ(zid4_listxattr(d, small, sizeof(small)), -ERANGE);

	struct Case {
		const char *what;
		int got, want;
	} cases[] = {
		{"a buffer too small for the value", zid4_xattr_get(f, 1, "big", small, sizeof(small)), -ERANGE},
		{"a missing name", zid4_xattr_get(f, 1, "nothing", nullptr, 0), -ENODATA},
		{"another name space", zid4_xattr_get(f, ZID4_XATTR_INDEX_TRUSTED, "a", nullptr, 0), -ENODATA},
		{"a name longer than 255", zid4_xattr_get(f, 1, std::string(256, 'n').c_str(), nullptr, 0), -ERANGE},
		{"setting a name longer than 255", set(f, std::string(256, 'n'), "x"), -ERANGE},
		{"create-only over an existing one", set(f, "a", "v2", XATTR_CREATE), -EEXIST},
		{"create-only over one in the block", set(f, "big", "v2", XATTR_CREATE), -EEXIST},
		{"replace-only of a missing one", set(f, "zz", "v2", XATTR_REPLACE), -ENODATA},
		{"removing a missing one", remove(f, "zz"), 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.got, c.want) << c.what;
	EXPECT_EQ(get(f, "a"), "v1");

	// The same value again writes nothing, not even the change time.
	inode_set_ctime_to_ts(f, (struct timespec64){1000, 0});
	EXPECT_EQ(set(f, "a", "v1"), 0);
	EXPECT_EQ(set(f, "big", big), 0);
	EXPECT_EQ(inode_get_ctime(f).tv_sec, 1000);
	EXPECT_EQ(set(f, "a", "longer value"), 0);
	EXPECT_NE(inode_get_ctime(f).tv_sec, 1000);
	EXPECT_EQ(get(f, "a"), "longer value");
	EXPECT_EQ(get(f, "big"), big);
	check_image();

	// The longer value no longer fitted the inode: it moved to the block.
	EXPECT_EQ(list(f), (std::vector<std::string>{"trusted.t", "security.s", "user.a", "user.big"}));
	// A block whose last entry goes is freed; an empty inode area says so.
	EXPECT_EQ(remove(f, "big"), 0);
	EXPECT_EQ(get(f, "big"), "E" + std::to_string(ENODATA));
	EXPECT_EQ(ei->i_file_acl, blk);
	EXPECT_EQ(remove(f, "a"), 0);
	EXPECT_EQ(ei->i_file_acl, 0u);
	EXPECT_FALSE(block_in_use(blk));
	EXPECT_EQ(remove(f, "t", ZID4_XATTR_INDEX_TRUSTED), 0);
	EXPECT_EQ(remove(f, "s", ZID4_XATTR_INDEX_SECURITY), 0);
	EXPECT_FALSE(zid4_test_inode_state(f, ZID4_STATE_XATTR));
	EXPECT_TRUE(list(f).empty());
	check_image();
}

// Values removed from the middle of an area: the others keep theirs.
TEST_P(Xattr, RemovalsKeepTheOtherValues)
{
	load(GetParam());
	struct inode *f = file(0);
	std::vector<std::string> names;
	for (int i = 0; i < 12; i++) {
		names.push_back("n" + std::to_string(i));
		ASSERT_EQ(set(f, names.back(), std::string(10 + 7 * i, (char)('a' + i))), 0) << i;
	}
	EXPECT_NE(ZID4_I(f)->i_file_acl, 0u);
	for (int i = 0; i < 12; i += 3)
		ASSERT_EQ(remove(f, names[i]), 0);
	for (int i = 0; i < 12; i++)
		EXPECT_EQ(get(f, names[i]), i % 3 ? std::string(10 + 7 * i, (char)('a' + i)) : "E61") << i;
	EXPECT_EQ(list(f).size(), 8u);
	check_image();
}

// Random sets, replacements and removals on three inodes against a model
// of what each should hold: after every step each inode lists and reads
// exactly its model (a refused set changes nothing), and the image checks
// clean at intervals, with blocks shared and copied as the contents meet
// and part.
TEST_P(Xattr, RandomChangesMatchAModel)
{
	load(GetParam());
	struct inode *f[3] = {file(0), file(1), file(2)};
	std::map<std::string, std::string> model[3];
	const char *names[] = {"a", "bb", "ccc", "a_longer_name"};
	const size_t sizes[] = {0, 1, 3, 17, 60, 200, 500, 1500};
	unsigned seed = 12345;
	auto rnd = [&seed](unsigned n) {
		seed = seed * 1103515245 + 12345;
		return (seed >> 16) % n;
	};
	unsigned refused = 0;
	for (int step = 0; step < 400; step++) {
		unsigned which = rnd(3);
		std::string name = names[rnd(4)];
		bool trusted = rnd(4) == 0;
		std::string key = (trusted ? "trusted." : "user.") + name;
		int index = trusted ? ZID4_XATTR_INDEX_TRUSTED : ZID4_XATTR_INDEX_USER;
		SCOPED_TRACE("step " + std::to_string(step) + " " + key + " on " + std::to_string(which));
		if (rnd(4) == 0) {
			EXPECT_EQ(remove(f[which], name, index), 0);
			model[which].erase(key);
		} else {
			std::string v(sizes[rnd(8)], (char)('a' + rnd(3)));
			int err = set(f[which], name, v, 0, index);
			if (err == -ENOSPC) {
				refused++;
			} else {
				EXPECT_EQ(err, 0);
				if (!err)
					model[which][key] = v;
			}
		}
		for (int i = 0; i < 3; i++) {
			std::vector<std::string> listed = list(f[i]);
			std::sort(listed.begin(), listed.end());
			std::vector<std::string> want;
			for (auto &[k, v] : model[i]) {
				want.push_back(k);
				bool t = k.rfind("trusted.", 0) == 0;
				EXPECT_EQ(get(f[i], k.substr(t ? 8 : 5), t ? ZID4_XATTR_INDEX_TRUSTED : ZID4_XATTR_INDEX_USER),
					  v)
					<< k << " on " << i;
			}
			ASSERT_EQ(listed, want) << "inode " << i;
		}
		if (step % 100 == 99)
			check_image();
	}
	EXPECT_GT(refused, 0u) << "the space limits were reached";
}

INSTANTIATE_TEST_SUITE_P(Geometries, Xattr, ::testing::Values("-b 1024", "-b 4096 -O ^metadata_csum"));

class Shared : public XattrImage {};

// Identical attribute sets share one block; a change copies it first; the
// last owner frees it.
TEST_F(Shared, CopiedOnWriteAndFreedWithTheLastOwner)
{
	load("-b 1024");
	std::string big(400, 's');
	struct inode *f[3] = {file(0), file(1), file(2)};
	for (struct inode *i : f)
		ASSERT_EQ(set(i, "big", big), 0);
	zid4_fsblk_t shared = ZID4_I(f[0])->i_file_acl;
	ASSERT_NE(shared, 0u);
	EXPECT_EQ(ZID4_I(f[1])->i_file_acl, shared);
	EXPECT_EQ(ZID4_I(f[2])->i_file_acl, shared);
	EXPECT_EQ(block(shared).refcount, 3u);
	EXPECT_TRUE(block(shared).csum_ok);
	check_image();

	// A change is made on a copy; the others keep the shared block.
	std::string other(400, 'o');
	ASSERT_EQ(set(f[1], "big", other), 0);
	zid4_fsblk_t own = ZID4_I(f[1])->i_file_acl;
	EXPECT_NE(own, shared);
	EXPECT_EQ(block(shared).refcount, 2u);
	EXPECT_EQ(block(own).refcount, 1u);
	EXPECT_EQ(get(f[0], "big"), big);
	EXPECT_EQ(get(f[1], "big"), other);
	// Changed back, it joins the shared block again and its copy is freed.
	ASSERT_EQ(set(f[1], "big", big), 0);
	EXPECT_EQ(ZID4_I(f[1])->i_file_acl, shared);
	EXPECT_EQ(block(shared).refcount, 3u);
	EXPECT_FALSE(block_in_use(own));
	check_image();

	for (int i = 0; i < 2; i++)
		ASSERT_EQ(remove(f[i], "big"), 0);
	EXPECT_EQ(block(shared).refcount, 1u);
	EXPECT_TRUE(block_in_use(shared));
	// The last owner changes it in place: nobody else can see it.
	ASSERT_EQ(set(f[2], "more", std::string(200, 'm')), 0);
	EXPECT_EQ(ZID4_I(f[2])->i_file_acl, shared);
	ASSERT_EQ(remove(f[2], "big"), 0);
	ASSERT_EQ(remove(f[2], "more"), 0);
	EXPECT_FALSE(block_in_use(shared));
	check_image();
}

// At 1024 owners a block is no longer handed out; the first release makes
// it reusable again.
TEST_F(Shared, NoMoreThan1024Owners)
{
	load("-b 1024 -I 128", 1026);
	std::string v(64, 'v');
	std::vector<struct inode *> f;
	for (unsigned i = 0; i < 1026; i++)
		f.push_back(file(i));
	for (unsigned i = 0; i < 1025; i++)
		ASSERT_EQ(set(f[i], "k", v), 0) << i;
	zid4_fsblk_t full = ZID4_I(f[0])->i_file_acl;
	EXPECT_EQ(ZID4_I(f[1023])->i_file_acl, full);
	EXPECT_EQ(block(full).refcount, 1024u);
	zid4_fsblk_t second = ZID4_I(f[1024])->i_file_acl;
	EXPECT_NE(second, full);
	EXPECT_EQ(block(second).refcount, 1u);
	ASSERT_EQ(remove(f[0], "k"), 0);
	EXPECT_EQ(block(full).refcount, 1023u);
	// With the second block gone, only the full one can be shared.
	ASSERT_EQ(remove(f[1024], "k"), 0);
	EXPECT_FALSE(block_in_use(second));
	ASSERT_EQ(set(f[1025], "k", v), 0);
	EXPECT_EQ(ZID4_I(f[1025])->i_file_acl, full) << "reusable again after a release";
	EXPECT_EQ(block(full).refcount, 1024u);
	check_image();
}

// What fits into an empty 4 KiB block without attribute inodes, and the
// smallest that does not.
TEST_F(Shared, OneBlockHoldsAValueOfUpTo4040Bytes)
{
	load("-b 4096 -I 128");
	struct inode *f = file(0);
	struct Case {
		std::string name;
		size_t len;
		int want;
	} cases[] = {
		{"abcd", 4040, 0}, {"abcd", 4037, 0}, {"abcd", 4041, -ENOSPC}, {"abcde", 4040, -ENOSPC}, {"a", 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name + " " + std::to_string(c.len));
		std::string v(c.len, 'z');
		EXPECT_EQ(set(f, c.name, v), c.want);
		if (!c.want) {
			EXPECT_EQ(get(f, c.name), v);
			EXPECT_EQ(remove(f, c.name), 0);
		}
		EXPECT_EQ(ZID4_I(f)->i_file_acl, 0u) << "nothing left behind";
	}
	check_image();
}

// A block whose checksum does not match is refused, and the mount goes on.
TEST_F(Shared, ABlockWithABadChecksumIsRefused)
{
	load("-b 1024");
	m.sbi->s_mount_opt = (m.sbi->s_mount_opt & ~ZID4_MOUNT_ERRORS_MASK) | ZID4_MOUNT_ERRORS_CONT;
	struct inode *f = file(0);
	ASSERT_EQ(set(f, "big", std::string(300, 'c')), 0);
	struct buffer_head *bh = zid4_sb_bread(m.sb, ZID4_I(f)->i_file_acl, 0);
	ASSERT_FALSE(IS_ERR(bh));
	bh->b_data[bh->b_size - 1] ^= 1;
	clear_buffer_verified(bh);
	brelse(bh);
	LogCapture log;
	EXPECT_EQ(get(f, "big"), "E" + std::to_string(EFSBADCRC));
	EXPECT_NE(log.text().find("corrupted xattr block"), std::string::npos) << log.text();
	EXPECT_NE(log.text().find("invalid checksum"), std::string::npos) << log.text();
}

// The checks of an in-inode area, one damage at a time.
TEST_F(Shared, DamagedInodeAreasAreReported)
{
	load("-b 1024");
	m.sbi->s_mount_opt = (m.sbi->s_mount_opt & ~ZID4_MOUNT_ERRORS_MASK) | ZID4_MOUNT_ERRORS_CONT;
	struct inode *f = file(0);
	struct zid4_super_block *es = m.sbi->s_es;
	const __le32 plain = es->s_feature_incompat;
	struct Case {
		const char *reason;
		bool ea_inode;
		size_t area;
		void (*damage)(u8 *area);
	} cases[] = {
		{nullptr, false, 96, [](u8 *) {}},
		{"in-inode xattr block too small", false, 6, [](u8 *) {}},
		{"bad magic number in in-inode xattr", false, 96, [](u8 *a) { a[3] = 0; }},
		{"bad e_name length", false, 96, [](u8 *a) { a[4 + 16 + 1] = 0; }},
		{"e_name out of bounds", false, 96, [](u8 *a) { a[4] = 200; }},
		{"ea_inode specified without ea_inode feature enabled", false, 96,
		 [](u8 *a) { put_unaligned_le32(12, a + 4 + 4); }},
		{"invalid ea_ino", true, 96, [](u8 *a) { put_unaligned_le32(2, a + 4 + 4); }},
		{"invalid size in ea xattr", true, 96,
		 [](u8 *a) {
			 put_unaligned_le32(12, a + 4 + 4);
			 put_unaligned_le32(0, a + 4 + 8);
		 }},
		{nullptr, true, 96,
		 [](u8 *a) {
			 put_unaligned_le32(12, a + 4 + 4);
			 put_unaligned_le32(0x1000000, a + 4 + 8);
		 }},
		{"e_value size too large", true, 96,
		 [](u8 *a) {
			 put_unaligned_le32(12, a + 4 + 4);
			 put_unaligned_le32(0x1000001, a + 4 + 8);
		 }},
		{"e_value out of bounds", false, 96, [](u8 *a) { put_unaligned_le16(200, a + 4 + 2); }},
		{"overlapping e_value ", false, 96, [](u8 *a) { put_unaligned_le16(4, a + 4 + 2); }},
		{"overlapping e_value ", false, 96, [](u8 *a) { put_unaligned_le16(90, a + 4 + 2); }},
	};
	// Every report is wanted, however fast they come.
	m.sbi->s_err_ratelimit_state.interval = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.reason ? c.reason : "valid");
		// One entry "ab" with a 4-byte value at the end of the area.
		u8 a[96] = {};
		put_unaligned_le32(ZID4_XATTR_MAGIC, a);
		u8 *e = a + 4;
		e[0] = 2;
		e[1] = ZID4_XATTR_INDEX_USER;
		put_unaligned_le16(96 - 4 - 4, e + 2);
		put_unaligned_le32(4, e + 8);
		e[16] = 'a';
		e[17] = 'b';
		memcpy(a + 92, "vvvv", 4);
		c.damage(a);
		es->s_feature_incompat = c.ea_inode ? plain | cpu_to_le32(ZID4_FEATURE_INCOMPAT_EA_INODE) : plain;
		LogCapture log;
		int err = __xattr_check_inode(f, (struct zid4_xattr_ibody_header *)a, a + c.area, "test", 1);
		if (!c.reason) {
			EXPECT_EQ(err, 0) << log.text();
			continue;
		}
		EXPECT_EQ(err, -EFSCORRUPTED);
		EXPECT_NE(log.text().find(std::string("corrupted in-inode xattr: ") + c.reason), std::string::npos)
			<< log.text();
	}
	es->s_feature_incompat = plain;
}

// Name spaces as the VFS reaches them: user names only with user_xattr,
// trusted ones listed to administrators.
TEST_F(Shared, HandlersFollowTheMountOptions)
{
	load("-b 1024");
	struct inode *f = file(0);
	ASSERT_EQ(set(f, "u", "1"), 0);
	ASSERT_EQ(set(f, "s", "2", 0, ZID4_XATTR_INDEX_SECURITY), 0);
	struct dentry *d = dentry_of(f);
	char buf[8];
	const struct xattr_handler *user = zid4_xattr_handlers[0];
	EXPECT_EQ(user->get(user, d, f, "u", buf, sizeof(buf)), 1);
	m.sbi->s_mount_opt &= ~ZID4_MOUNT_XATTR_USER;
	EXPECT_EQ(user->get(user, d, f, "u", buf, sizeof(buf)), -EOPNOTSUPP);
	EXPECT_EQ(user->set(user, nullptr, d, f, "u", "x", 1, 0), -EOPNOTSUPP);
	std::vector<std::string> want = {"security.s"};
	EXPECT_EQ(list(f), want) << "user names hidden, security ones shown";
	m.sbi->s_mount_opt |= ZID4_MOUNT_XATTR_USER;
	EXPECT_EQ(list(f).size(), 2u);
}

// Growing the extra part of an inode over a full attribute area: the
// smallest entry that alone makes room moves to the block, the rest move
// up with their values in place.
TEST_F(Shared, ExpansionMovesTheSmallestEntryThatMakesRoom)
{
	load("-b 1024");
	struct inode *f = file(0);
	ASSERT_EQ(ZID4_I(f)->i_extra_isize, 32);
	// 92 bytes behind the header: 40 + 28 + 4 used by these and the end
	// marker, 20 free, too few for 32 more bytes of extra part.
	ASSERT_EQ(set(f, "n1", std::string(20, '1')), 0);
	ASSERT_EQ(set(f, "n2", std::string(8, '2')), 0);
	ASSERT_EQ(ZID4_I(f)->i_file_acl, 0u);
	struct zid4_iloc iloc;
	ASSERT_EQ(zid4_get_inode_loc(f, &iloc), 0);
	ASSERT_EQ(zid4_expand_extra_isize(f, 64, &iloc), 0);
	EXPECT_EQ(ZID4_I(f)->i_extra_isize, 64);
	ASSERT_NE(ZID4_I(f)->i_file_acl, 0u) << "one entry went to the block";
	EXPECT_EQ(list(f), (std::vector<std::string>{"user.n1", "user.n2"})) << "n2 was the smaller";
	EXPECT_EQ(get(f, "n1"), std::string(20, '1'));
	EXPECT_EQ(get(f, "n2"), std::string(8, '2'));
	check_image();
}

// The journal credits of one set, by feature and by what it replaces.
TEST_F(Shared, CreditsOfOneSet)
{
	load("-b 4096");
	struct inode *f = file(0);
	struct zid4_super_block *es = m.sbi->s_es;
	const __le32 incompat = es->s_feature_incompat;
	const unsigned long opts = m.sbi->s_mount_opt;
	struct Case {
		bool ea_inode, quota, create;
		size_t len;
		int want;
	} cases[] = {
		{false, false, false, 10000, 7},
		{false, true, true, 10000, 10},
		// 10 + 4 + 3 x (3 + 1) + 4 + 2 x (16 + 1)
		{true, true, false, 10000, 64},
		{true, false, true, 4096, 7 + 4 + 3 * 2},
	};
	for (const Case &c : cases) {
		es->s_feature_incompat = c.ea_inode ? incompat | cpu_to_le32(ZID4_FEATURE_INCOMPAT_EA_INODE) : incompat;
		m.sbi->s_mount_opt = c.quota ? opts | ZID4_MOUNT_QUOTA : opts;
		EXPECT_EQ(__zid4_xattr_set_credits(m.sb, f, nullptr, c.len, c.create), c.want)
			<< c.ea_inode << c.quota << c.create << " " << c.len;
	}
	es->s_feature_incompat = incompat;
	m.sbi->s_mount_opt = opts;
}

} // namespace zid4_xattr_test
