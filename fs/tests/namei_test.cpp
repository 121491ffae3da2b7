// The walk's component hash against the whole-name hash, and the Unix
// permission check with its capability overrides.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/namei.h>
#include <korvu/sched.h>
#include <korvu/slab.h>

#include "../namei_internal.h"
#include "host_cred.h"

namespace namei_test {

namespace {

// A component hashed during a walk must equal full_name_hash of its bytes,
// whatever ends it and whatever follows the terminator.
TEST(HashName, EqualsFullNameHashOfTheComponent)
{
	// The fixed seed makes every run build the same components, so a failing length can be
	// reproduced.
	std::mt19937_64 rng(7);
	const void *salts[] = {nullptr, (const void *)0x1000, (const void *)0xffff888012345678UL};

	// Lengths 0 to 40 cover the empty component and reach every remainder modulo 8 at least five
	// times, which matters to a hash that reads whole words.
	for (size_t len = 0; len <= 40; len++) {
		for (const char *tail : {"", "/", "/more/parts", "//x"}) {
			std::string comp;
			for (size_t i = 0; i < len; i++) {
				// The result lies between 1 and 255: a zero byte would end the C string early,
				// while bytes above 0x7f show whether characters are wrongly sign-extended.
				char c = (char)(rng() % 255 + 1);
				// A slash inside the component would end it before len bytes, so it is replaced.
				comp += c == '/' ? 'a' : c;
			}
			std::string name = comp + tail;
			for (const void *salt : salts) {
				// hash_name must find the end of the component itself, while full_name_hash below
				// is told the length; both halves of the packed result are compared.
				u64 hl = hash_name(salt, name.c_str());

				ASSERT_EQ(hashlen_len(hl), len) << name;
				ASSERT_EQ(hashlen_hash(hl), full_name_hash(salt, comp.data(), (unsigned int)len))
					<< "len " << len << " tail '" << tail << "'";
			}
		}
	}
}

TEST(HashName, SaltSeparatesEqualNames)
{
	// The length half must not depend on the salt, only the hash half.
	u64 a = hash_name((const void *)0x1000, "passwd");
	u64 b = hash_name((const void *)0x2000, "passwd");

	EXPECT_EQ(hashlen_len(a), 6u);
	EXPECT_NE(hashlen_hash(a), hashlen_hash(b));
}

class GetnameTest : public ::testing::Test {
protected:
	// The cache is a global that outlives each test, so only the first test to run creates it.
	void SetUp() override
	{
		if (!names_cachep)
			names_cache_init();
		ASSERT_NE(names_cachep, nullptr);
	}
};

// Names up to 4,063 bytes live in their record; up to 4,095 in a whole
// object of their own; longer ones do not fit a path at all.
TEST_F(GetnameTest, LengthsDecideWhereTheTextLives)
{
	// Both limits count the terminating zero, so the rows sit on either side of each:
	// EMBEDDED_NAME_MAX - 1 bytes plus the zero just fill the record, and one byte more moves the
	// text out of it.
	struct {
		size_t len;
		int err;
		bool embedded;
	} cases[] = {
		{1, 0, true},
		{EMBEDDED_NAME_MAX - 1, 0, true},
		{EMBEDDED_NAME_MAX, 0, false},
		{PATH_MAX - 1, 0, false},
		{PATH_MAX, -ENAMETOOLONG, false},
		{PATH_MAX + 100, -ENAMETOOLONG, false},
	};
	for (auto c : cases) {
		std::string text(c.len, 'n');
		for (bool from_user : {true, false}) {
			struct filename *f = from_user ? getname(text.c_str()) : getname_kernel(text.c_str());

			if (c.err) {
				// On failure f is an error pointer with no record behind it, so the row ends here
				// without reading its fields or calling putname.
				EXPECT_EQ(PTR_ERR(f), c.err) << c.len << (from_user ? " user" : " kernel");
				continue;
			}
			ASSERT_FALSE(IS_ERR(f)) << c.len;
			// An embedded name is recognised by name pointing at the iname array of the same
			// record.
			EXPECT_EQ(f->name == f->iname, c.embedded) << c.len;
			EXPECT_EQ(strlen(f->name), c.len);
			// Only a name taken from a user pointer remembers where it came from; a kernel name
			// leaves uptr null.
			EXPECT_EQ(f->uptr, from_user ? text.c_str() : nullptr);
			putname(f);
		}
	}
}

// The cache hands buffers back uncleared: a name copied into one that a
// longer name filled before reads exactly its own text, and its record's
// fields are its own.
TEST_F(GetnameTest, AReusedBufferHoldsOnlyTheNewName)
{
	const std::string before[] = {std::string(PATH_MAX - 1, 'x'), std::string(EMBEDDED_NAME_MAX - 1, 'y')};
	const size_t lengths[] = {1, 2, 7, 64, 4000, EMBEDDED_NAME_MAX - 1};
	int reused = 0;

	for (const std::string &old_text : before) {
		for (size_t len : lengths) {
			std::string text(len, 'n');
			for (bool from_user : {true, false}) {
				// The old name fills a buffer and is released at once, so that the next allocation
				// is likely to get the same memory.
				struct filename *old_name = getname(old_text.c_str());
				ASSERT_FALSE(IS_ERR(old_name));
				// The address is saved before putname. A text of PATH_MAX - 1 bytes lives in its
				// own object, whose address a later record can take; an embedded text lies behind
				// the record's fields, so its address does not match a record's start.
				const void *buffer = old_name->name;
				putname(old_name);

				struct filename *f = from_user ? getname(text.c_str()) : getname_kernel(text.c_str());
				ASSERT_FALSE(IS_ERR(f)) << len;
				reused += (const void *)f == buffer;
				EXPECT_EQ(f->name, f->iname) << len;
				EXPECT_EQ(std::string(f->name), text) << len << (from_user ? " user" : " kernel");
				// After the long name the reused memory is full of 'x' bytes, so a count or
				// pointer that was not set anew would show up here.
				EXPECT_EQ(atomic_read(&f->refcnt), 1);
				EXPECT_EQ(f->aname, nullptr);
				EXPECT_EQ(f->uptr, from_user ? text.c_str() : nullptr);
				putname(f);
			}
		}
	}
	// The cases above prove something only if buffers were in fact reused.
	EXPECT_GT(reused, 0);
}

TEST_F(GetnameTest, EmptyNamesOnlyWhereAsked)
{
	// An empty name is an error by default, and it is -ENOENT rather than an empty record.
	EXPECT_EQ(PTR_ERR(getname("")), -ENOENT);
	EXPECT_EQ(PTR_ERR(getname_uflags("", 0)), -ENOENT);
	// The two user variants need their own flag, LOOKUP_EMPTY or AT_EMPTY_PATH, while the kernel
	// variant accepts an empty name without one.
	for (struct filename *f : {getname_flags("", LOOKUP_EMPTY), getname_uflags("", AT_EMPTY_PATH), getname_kernel("")}) {
		ASSERT_FALSE(IS_ERR(f));
		EXPECT_STREQ(f->name, "");
		putname(f);
	}
	// A name shared by another holder lives until both let go.
	struct filename *f = getname_kernel("/etc");
	// The count goes from 1 to 2, so the first putname only drops it back to 1 and the text must
	// still be readable; the second one releases the record.
	atomic_inc(&f->refcnt);
	putname(f);
	EXPECT_STREQ(f->name, "/etc");
	putname(f);
	// putname has to tolerate an error pointer, so a caller may pass on a failed getname result
	// unchecked.
	putname((struct filename *)ERR_PTR(-ENOENT));
}

class PermissionTest : public ::testing::Test {
protected:
	struct super_block sb_ = {};
	struct inode inode_ = {};

	void SetUp() override
	{
		cred_init();
		sb_.s_user_ns = &init_user_ns;
		inode_.i_sb = &sb_;
		// With no permission method in these operations, the mode bits decide.
		inode_.i_op = &empty_iops;
		spin_lock_init(&inode_.i_lock);
	}

	// Mode and owner are set afresh on each call, but i_flags, i_op, i_opflags and the superblock
	// flags carry over from one call to the next within a test.
	int check(umode_t mode, uid_t uid, gid_t gid, int mask)
	{
		inode_.i_mode = mode;
		inode_.i_uid = KUIDT_INIT(uid);
		inode_.i_gid = KGIDT_INIT(gid);
		return inode_permission(&nop_mnt_idmap, &inode_, mask);
	}
};

// Exactly one class of bits is consulted, and a refusal there is final. With mode 0077 the owner
// gets 0 and is refused although group and others have 7; with 0604 a member of group 100 gets 0,
// while a non-member falls through to the 4 for others.
TEST_F(PermissionTest, ModeBitsDecideByOwnerThenGroupThenOther)
{
	struct {
		const char *what;
		umode_t mode;
		uid_t uid;
		gid_t gid;
		int mask;
		int want;
	} cases[] = {
		{"owner refused though all others may read", S_IFREG | 0077, 1000, 1000, MAY_READ, -EACCES},
		{"owner by owner bits", S_IFREG | 0600, 1000, 50, MAY_READ | MAY_WRITE, 0},
		{"owner lacking one requested bit", S_IFREG | 0400, 1000, 50, MAY_READ | MAY_WRITE, -EACCES},
		{"group member refused by group bits", S_IFREG | 0604, 0, 100, MAY_READ, -EACCES},
		{"non-member granted by other bits", S_IFREG | 0604, 0, 200, MAY_READ, 0},
		{"group member by group bits", S_IFREG | 0640, 0, 100, MAY_READ, 0},
		{"search without the bit", S_IFDIR | 0666, 0, 0, MAY_EXEC, -EACCES},
		{"search with the other bit", S_IFDIR | 0001, 0, 0, MAY_EXEC | MAY_NOT_BLOCK, 0},
		{"open and access bits are not mode bits", S_IFREG | 0004, 0, 0, MAY_READ | MAY_OPEN | MAY_ACCESS, 0},
	};
	// The user has uid 1000, group 100 and no capabilities, so no row can pass by an override.
	AsUser user(1000, {100}, {});

	for (auto c : cases)
		EXPECT_EQ(check(c.mode, c.uid, c.gid, c.mask), c.want) << c.what;
}

TEST_F(PermissionTest, CapabilitiesOverrideButNeverExecuteTheUnexecutable)
{
	struct {
		const char *what;
		std::initializer_list<int> caps;
		umode_t mode;
		int mask;
		int want;
	} cases[] = {
		{"override executes with any x bit", {CAP_DAC_OVERRIDE}, S_IFREG | 0001, MAY_EXEC, 0},
		{"override never executes without x", {CAP_DAC_OVERRIDE}, S_IFREG | 0644, MAY_EXEC, -EACCES},
		{"override searches a mode-0 directory", {CAP_DAC_OVERRIDE}, S_IFDIR | 0, MAY_EXEC, 0},
		{"override writes", {CAP_DAC_OVERRIDE}, S_IFREG | 0, MAY_WRITE, 0},
		{"read-search reads", {CAP_DAC_READ_SEARCH}, S_IFREG | 0, MAY_READ, 0},
		{"read-search does not write", {CAP_DAC_READ_SEARCH}, S_IFREG | 0, MAY_READ | MAY_WRITE, -EACCES},
		{"read-search lists a directory", {CAP_DAC_READ_SEARCH}, S_IFDIR | 0, MAY_READ | MAY_EXEC, 0},
		{"read-search does not write a directory", {CAP_DAC_READ_SEARCH}, S_IFDIR | 0, MAY_WRITE, -EACCES},
		{"nothing without capabilities", {}, S_IFDIR | 0, MAY_EXEC, -EACCES},
	};

	for (auto c : cases) {
		// The inode belongs to 0:0 and this user is neither its owner nor in its group, so the
		// bits for others apply before the capabilities are asked.
		AsUser user(4242, {}, c.caps);
		EXPECT_EQ(check(c.mode, 0, 0, c.mask), c.want) << c.what;
	}
}

TEST_F(PermissionTest, WritesRefusedByTheFileSystemBeforeTheModeBits)
{
	// With CAP_DAC_OVERRIDE the mode bits cannot be what refuses a write below.
	AsUser root(0, {}, {CAP_DAC_OVERRIDE});

	sb_.s_flags = SB_RDONLY;
	EXPECT_EQ(check(S_IFREG | 0666, 0, 0, MAY_WRITE), -EROFS);
	EXPECT_EQ(check(S_IFDIR | 0777, 0, 0, MAY_WRITE), -EROFS);
	// Writing a device does not write the file system that holds it.
	EXPECT_EQ(check(S_IFCHR | 0666, 0, 0, MAY_WRITE), 0);
	EXPECT_EQ(check(S_IFREG | 0444, 0, 0, MAY_READ), 0);
	// Cleared again so that the write below can fail only because of the immutable flag.
	sb_.s_flags = 0;

	inode_.i_flags = S_IMMUTABLE;
	EXPECT_EQ(check(S_IFREG | 0666, 0, 0, MAY_WRITE), -EPERM);
	EXPECT_EQ(check(S_IFREG | 0666, 0, 0, MAY_READ), 0);
}

// Answers -EPERM where the mode bits would give -EACCES, so the result tells which check ran.
int refuse_all(struct mnt_idmap *, struct inode *, int) { return -EPERM; }

TEST_F(PermissionTest, AnInodesOwnCheckReplacesTheModeBits)
{
	struct inode_operations ops = {};
	ops.permission = refuse_all;
	inode_.i_op = &ops;
	AsUser user(1000, {}, {});

	EXPECT_EQ(check(S_IFREG | 0777, 1000, 0, MAY_READ), -EPERM);
	// The mark lets later checks skip looking for a permission method, so it must not be set while
	// the inode has one.
	EXPECT_FALSE(inode_.i_opflags & IOP_FASTPERM);

	// Without one the inode is marked once and checked directly after.
	inode_.i_op = &empty_iops;
	EXPECT_EQ(check(S_IFREG | 0700, 1000, 0, MAY_READ), 0);
	EXPECT_TRUE(inode_.i_opflags & IOP_FASTPERM);
}

} // namespace

} // namespace namei_test
