// File-system statistics in the 32-bit layouts, 32-bit file handles and
// the addressable-size check.
#include <gtest/gtest.h>

#include <cstring>

#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/exportfs.h>
#include <korvu/fs.h>
#include <korvu/stat.h>

namespace stat_test {
namespace {

// Supplies a file system whose numbers fit both compat statfs layouts, which the statfs tests then
// push past single limits. The file-handle tests encode inodes into 32-bit words and decode such
// words through a stub lookup that records its arguments in two globals, so the order of the
// decoding calls matters. The last test tries block sizes and counts at the edges of what can be
// addressed.
struct kstatfs small_fs()
{
	struct kstatfs st = {};
	st.f_type = 0x858458f6;
	st.f_bsize = 4096;
	st.f_frsize = 4096;
	st.f_blocks = 1000;
	st.f_bfree = 600;
	st.f_bavail = 500;
	st.f_files = 300;
	st.f_ffree = 200;
	st.f_fsid = {{7, 9}};
	st.f_namelen = 255;
	st.f_flags = 0x21;
	return st;
}

TEST(CompatStatfs, FieldsThatDoNotFitAreAnOverflow)
{
	// The counts are 32 bits wide in the first layout and 64 in the second, so 2^32 fails only in
	// want. The block and fragment sizes are 32 bits in both, so there 2^32 fails twice. All ones
	// in f_files or f_ffree means the count is not kept and passes, although it would not fit as a
	// number.
	struct row {
		const char *what;
		void (*edit)(struct kstatfs *);
		int want, want64;
	} rows[] = {
		{"a small file system", [](struct kstatfs *) {}, 0, 0},
		{"2^32 blocks", [](struct kstatfs *s) { s->f_blocks = 1ull << 32; }, -EOVERFLOW, 0},
		{"2^32 free blocks", [](struct kstatfs *s) { s->f_bfree = 1ull << 32; }, -EOVERFLOW, 0},
		{"2^32 available blocks", [](struct kstatfs *s) { s->f_bavail = 1ull << 32; }, -EOVERFLOW, 0},
		{"2^32 files", [](struct kstatfs *s) { s->f_files = 1ull << 32; }, -EOVERFLOW, 0},
		{"a file count not kept", [](struct kstatfs *s) { s->f_files = ~0ull; }, 0, 0},
		{"a free-file count not kept", [](struct kstatfs *s) { s->f_ffree = ~0ull; }, 0, 0},
		{"a 2^32-byte block", [](struct kstatfs *s) { s->f_bsize = 1l << 32; }, -EOVERFLOW, -EOVERFLOW},
		{"a 2^32-byte fragment", [](struct kstatfs *s) { s->f_frsize = 1l << 32; }, -EOVERFLOW, -EOVERFLOW},
	};
	for (const row &r : rows) {
		struct kstatfs st = small_fs();
		r.edit(&st);
		struct compat_statfs out;
		struct compat_statfs64 out64;
		EXPECT_EQ(put_compat_statfs(&out, &st), r.want) << r.what;
		EXPECT_EQ(put_compat_statfs64(&out64, &st), r.want64) << r.what;
	}
}

TEST(CompatStatfs, ValuesLandInTheirFields)
{
	struct kstatfs st = small_fs();
	st.f_ffree = ~0ull;
	struct compat_statfs out;
	// The fill shows that f_spare is cleared by the conversion and not merely left at zero.
	memset(&out, 0xa5, sizeof(out));
	ASSERT_EQ(put_compat_statfs(&out, &st), 0);
	EXPECT_EQ(out.f_type, 0x858458f6u);
	EXPECT_EQ(out.f_bsize, 4096u);
	EXPECT_EQ(out.f_blocks, 1000u);
	EXPECT_EQ(out.f_bfree, 600u);
	EXPECT_EQ(out.f_bavail, 500u);
	EXPECT_EQ(out.f_files, 300u);
	// The 64-bit "not kept" marker arrives as the 32-bit one, all ones again.
	EXPECT_EQ(out.f_ffree, 0xffffffffu);
	EXPECT_EQ(out.f_fsid.val[0], 7);
	EXPECT_EQ(out.f_fsid.val[1], 9);
	EXPECT_EQ(out.f_namelen, 255u);
	EXPECT_EQ(out.f_flags, 0x21u);
	for (u32 spare : out.f_spare)
		EXPECT_EQ(spare, 0u);

	// 2^40 blocks would be refused by the 32-bit layout; here the count must come through whole.
	st.f_blocks = 1ull << 40;
	struct compat_statfs64 out64;
	ASSERT_EQ(put_compat_statfs64(&out64, &st), 0);
	EXPECT_EQ(out64.f_blocks, 1ull << 40);
	EXPECT_EQ(out64.f_frsize, 4096u);
}

TEST(CompatStatfs, SixtyFourBitCallsWantTheExactRecordSize)
{
	struct compat_statfs64 out;
	// The path is an ordinary one, so the size argument alone accounts for the refusal.
	EXPECT_EQ(kcompat_sys_statfs64("/", 88, &out), -EINVAL);
	EXPECT_EQ(kcompat_sys_fstatfs64(0, 80, &out), -EINVAL);
}

TEST(FileHandle, EncodingAsksForRoomItLacks)
{
	struct super_block sb = {};
	struct inode child = {}, parent = {};
	child.i_sb = parent.i_sb = &sb;
	child.i_ino = 0x1234567890ul; // only the low 32 bits go in
	child.i_generation = 5;
	parent.i_ino = 77;
	parent.i_generation = 6;

	// Lengths count 32-bit words: two for an inode and its generation, four with the parent's. The
	// length goes in as the room available and comes back as the words needed, even on failure:
	// room 3 with a parent gives FILEID_INVALID and 4, which tells the caller how much to bring.
	// Room must not exceed the four words of fh.
	struct row {
		int room;
		bool with_parent;
		int want_type, want_len;
	} rows[] = {
		{3, true, FILEID_INVALID, 4},  {1, false, FILEID_INVALID, 2},	     {2, false, FILEID_INO32_GEN, 2},
		{4, false, FILEID_INO32_GEN, 2}, {4, true, FILEID_INO32_GEN_PARENT, 4},
	};
	for (const row &r : rows) {
		u32 fh[4] = {};
		int len = r.room;
		int type = generic_encode_ino32_fh(&child, fh, &len, r.with_parent ? &parent : nullptr);
		EXPECT_EQ(type, r.want_type) << r.room;
		EXPECT_EQ(len, r.want_len) << r.room;
		// A refused encoding promises nothing about the words, so they are not compared.
		if (type == FILEID_INVALID)
			continue;
		EXPECT_EQ(fh[0], 0x34567890u);
		EXPECT_EQ(fh[1], 5u);
		if (r.with_parent) {
			EXPECT_EQ(fh[2], 77u);
			EXPECT_EQ(fh[3], 6u);
		}
	}
}

// The decoders' lookups report what they were asked and find nothing.
u64 asked_ino;
// Both globals keep the last lookup's values until another lookup runs.
u32 asked_gen;
struct inode *find_nothing(struct super_block *sb, u64 ino, u32 gen)
{
	asked_ino = ino;
	asked_gen = gen;
	return nullptr;
}

TEST(FileHandle, DecodingChecksLengthAndType)
{
	struct super_block sb = {};
	struct fid fid = {};
	fid.i32.ino = 10;
	fid.i32.gen = 11;
	fid.i32.parent_ino = 20;
	fid.i32.parent_gen = 21;

	// Too short a handle gives a plain null, not an error pointer: one word is under the two an
	// inode needs, and two words hold nothing of the parent.
	EXPECT_EQ(generic_fh_to_dentry(&sb, &fid, 1, FILEID_INO32_GEN, find_nothing), nullptr);
	EXPECT_EQ(generic_fh_to_parent(&sb, &fid, 2, FILEID_INO32_GEN_PARENT, find_nothing), nullptr);
	// An unknown type, or a type without a parent when the parent is asked for, gives -ESTALE even
	// though the length suffices.
	EXPECT_EQ(PTR_ERR(generic_fh_to_dentry(&sb, &fid, 2, 3, find_nothing)), -ESTALE);
	EXPECT_EQ(PTR_ERR(generic_fh_to_parent(&sb, &fid, 4, FILEID_INO32_GEN, find_nothing)), -ESTALE);

	// A lookup that finds nothing is a stale handle.
	EXPECT_EQ(PTR_ERR(generic_fh_to_dentry(&sb, &fid, 2, FILEID_INO32_GEN, find_nothing)), -ESTALE);
	EXPECT_EQ(asked_ino, 10u);
	EXPECT_EQ(asked_gen, 11u);
	// Three words: the parent's generation was cut off.
	generic_fh_to_parent(&sb, &fid, 3, FILEID_INO32_GEN_PARENT, find_nothing);
	// The previous lookup left 10 and 11 here, so 20 and 0 prove that a new one ran, with 0
	// standing in for the missing generation.
	EXPECT_EQ(asked_ino, 20u);
	EXPECT_EQ(asked_gen, 0u);
	generic_fh_to_parent(&sb, &fid, 4, FILEID_INO32_GEN_PARENT, find_nothing);
	EXPECT_EQ(asked_gen, 21u);
}

TEST(Addressable, BlockSizeAndCount)
{
	// An empty device passes before the block size is looked at, hence 13 bits with 0 blocks.
	// Otherwise 9 to 12 bits are accepted. A 12-bit block spans eight 512-byte sectors, so the
	// last block number may be at most ~0 >> 3: one more than that as a count still fits, two more
	// gives -EFBIG.
	struct row {
		unsigned int bits;
		u64 blocks;
		int want;
	} rows[] = {
		{13, 0, 0},  // nothing to address
		{13, 1, -EINVAL},
		{8, 1, -EINVAL},
		{9, ~0ull, 0},
		{12, (~0ull >> 3) + 1, 0},
		{12, (~0ull >> 3) + 2, -EFBIG},
	};
	for (const row &r : rows)
		EXPECT_EQ(generic_check_addressable(r.bits, r.blocks), r.want) << r.bits << " " << r.blocks;
}

} // namespace
} // namespace stat_test
