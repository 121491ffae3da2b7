// The building blocks of the extent-map and attribute ioctls: request
// clamping and flag refusal, extent records and their completed flags,
// and the translation between the plain and extended flag words.
#include <gtest/gtest.h>

#include <cstring>

#include <korvu/errno.h>
#include <korvu/fiemap.h>
#include <korvu/fileattr.h>
#include <korvu/fs.h>

namespace ioctl_test {
namespace {

// Sits far below the limits of u64 and loff_t, so a start plus a small length near it cannot wrap.
constexpr loff_t kMax = 1ll << 40;

// The size limit is reached through i_sb, which points at the sb member of the same object. A copy
// would keep pointing at the original's sb, so use it in place.
struct FakeInode {
	struct super_block sb = {};
	struct inode inode = {};
	FakeInode()
	{
		sb.s_maxbytes = kMax;
		inode.i_sb = &sb;
	}
};

TEST(FiemapPrep, LengthsAreCheckedAndClampedToTheLargestSize)
{
	// want_len is what len must hold after the call, on failure too: a start at kMax is refused
	// with len still 1. From start 100, a length of ~0 is cut to kMax - 100, and 20 bytes from
	// kMax - 10 become 10.
	struct row {
		u64 start, len;
		int want;
		u64 want_len;
	} rows[] = {
		{0, 0, -EINVAL, 0},
		{(u64)kMax, 1, -EFBIG, 1},
		{0, 100, 0, 100},
		{100, ~0ull, 0, (u64)kMax - 100},
		{(u64)kMax - 10, 20, 0, 10},
		{(u64)kMax - 10, 10, 0, 10},
	};
	FakeInode f;
	for (const row &r : rows) {
		struct fiemap_extent_info info = {};
		u64 len = r.len;
		EXPECT_EQ(fiemap_prep(&f.inode, &info, r.start, &len, 0), r.want) << r.start << "+" << r.len;
		EXPECT_EQ(len, r.want_len) << r.start << "+" << r.len;
	}
}

TEST(FiemapPrep, UnsupportedRequestFlagsAreHandedBack)
{
	FakeInode f;
	struct fiemap_extent_info info = {};
	u64 len = 10;
	// Neither bit is in the supported mask passed below, so after -EBADR both must still be named
	// in fi_flags.
	info.fi_flags = FIEMAP_FLAG_XATTR | 0x100;
	EXPECT_EQ(fiemap_prep(&f.inode, &info, 0, &len, FIEMAP_FLAG_SYNC), -EBADR);
	EXPECT_EQ(info.fi_flags, (unsigned)(FIEMAP_FLAG_XATTR | 0x100));

	// Set again because the refused call may write fi_flags. With the same bit now supported, the
	// call succeeds and the flag stays for the file system to act on.
	info.fi_flags = FIEMAP_FLAG_XATTR;
	EXPECT_EQ(fiemap_prep(&f.inode, &info, 0, &len, FIEMAP_FLAG_XATTR), 0);
	EXPECT_EQ(info.fi_flags, (unsigned)FIEMAP_FLAG_XATTR);
}

TEST(FiemapFill, FlagsAreCompletedAndTheArrayStopsWhenFull)
{
	// stored is the caller's flag plus the more general one it implies, so delayed allocation also
	// reads as unknown location. A shared extent implies nothing further.
	struct row {
		u32 flags, stored;
	} rows[] = {
		{0, 0},
		{FIEMAP_EXTENT_DELALLOC, FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN},
		{FIEMAP_EXTENT_DATA_ENCRYPTED, FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_ENCODED},
		{FIEMAP_EXTENT_DATA_INLINE, FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED},
		{FIEMAP_EXTENT_DATA_TAIL, FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_NOT_ALIGNED},
		{FIEMAP_EXTENT_SHARED, FIEMAP_EXTENT_SHARED},
	};
	struct fiemap_extent out[8];
	// The non-zero pattern shows whether reserved fields are really cleared, and whether a slot
	// was written at all.
	memset(out, 0xa5, sizeof(out));
	struct fiemap_extent_info info = {};
	// One less than the array holds. The six rows take slots 0 to 5 and return 0, the next call
	// takes slot 6 and returns 1, and slot 7 stays as a guard.
	info.fi_extents_max = 7;
	info.fi_extents_start = out;
	unsigned int i = 0;
	for (const row &r : rows) {
		EXPECT_EQ(fiemap_fill_next_extent(&info, i * 4096, 1000 + i, 4096, r.flags), 0) << r.flags;
		EXPECT_EQ(out[i].fe_flags, r.stored) << r.flags;
		EXPECT_EQ(out[i].fe_logical, i * 4096ull);
		EXPECT_EQ(out[i].fe_physical, 1000ull + i);
		EXPECT_EQ(out[i].fe_length, 4096ull);
		EXPECT_EQ(out[i].fe_reserved64[0] | out[i].fe_reserved64[1], 0ull);
		EXPECT_EQ(out[i].fe_reserved[0] | out[i].fe_reserved[1] | out[i].fe_reserved[2], 0u);
		i++;
	}
	/* The last slot filled says stop even without the last flag; a full
	 * array stores nothing more. */
	EXPECT_EQ(fiemap_fill_next_extent(&info, 0, 0, 1, 0), 1);
	EXPECT_EQ(info.fi_extents_mapped, 7u);
	EXPECT_EQ(fiemap_fill_next_extent(&info, 0, 0, 1, 0), 1);
	EXPECT_EQ(info.fi_extents_mapped, 7u);
	EXPECT_EQ(out[7].fe_length, 0xa5a5a5a5a5a5a5a5ull);
}

TEST(FiemapFill, LastExtentStopsAndZeroCapacityOnlyCounts)
{
	struct fiemap_extent out[4];
	struct fiemap_extent_info info = {};
	info.fi_extents_max = 4;
	info.fi_extents_start = out;
	// Three slots are still free, so the 1 comes from the last flag alone.
	EXPECT_EQ(fiemap_fill_next_extent(&info, 0, 0, 1, FIEMAP_EXTENT_LAST), 1);
	EXPECT_EQ(info.fi_extents_mapped, 1u);

	// With no capacity and a null array, extents are counted without being stored. Running out of
	// room must not be reported here, so only the last flag gives 1.
	struct fiemap_extent_info count = {};
	EXPECT_EQ(fiemap_fill_next_extent(&count, 0, 0, 1, 0), 0);
	EXPECT_EQ(fiemap_fill_next_extent(&count, 0, 0, 1, FIEMAP_EXTENT_LAST), 1);
	EXPECT_EQ(count.fi_extents_mapped, 2u);
}

TEST(Fileattr, CommonBitsTranslateBothWays)
{
	struct row {
		u32 plain, ext;
	} rows[] = {
		{FS_SYNC_FL, FS_XFLAG_SYNC},
		{FS_IMMUTABLE_FL, FS_XFLAG_IMMUTABLE},
		{FS_APPEND_FL, FS_XFLAG_APPEND},
		{FS_NODUMP_FL, FS_XFLAG_NODUMP},
		{FS_NOATIME_FL, FS_XFLAG_NOATIME},
		{FS_DAX_FL, FS_XFLAG_DAX},
		{FS_PROJINHERIT_FL, FS_XFLAG_PROJINHERIT},
	};
	for (const row &r : rows) {
		struct fileattr fa;
		// Starting from all ones proves that the fill clears the fields it does not set, such as
		// the project id.
		memset(&fa, 0xff, sizeof(fa));
		fileattr_fill_flags(&fa, r.plain | FS_COMPR_FL);
		EXPECT_EQ(fa.fsx_xflags, r.ext) << r.plain; /* other bits stay in their own word */
		EXPECT_TRUE(fa.flags_valid);
		EXPECT_FALSE(fa.fsx_valid);
		EXPECT_EQ(fa.fsx_projid | fa.fsx_extsize, 0u);

		// fa is reused without clearing, so this call must also turn off flags_valid and drop the
		// compression bit left by the first fill. The extent-size bit has no plain form and must
		// not show up in flags.
		fileattr_fill_xflags(&fa, r.ext | FS_XFLAG_EXTSIZE);
		EXPECT_EQ(fa.flags, r.plain) << r.ext;
		EXPECT_TRUE(fa.fsx_valid);
		EXPECT_FALSE(fa.flags_valid);
	}
}

} // namespace
} // namespace ioctl_test
