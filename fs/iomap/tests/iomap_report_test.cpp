// The read-only queries over a file laid out by a table of extents: the
// extent map (flags, the last-extent flag on the true last one, a full
// array, holes left out), one block's device address, and where the
// next hole or data begins.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <korvu/errno.h>
#include <korvu/fiemap.h>
#include <korvu/fs.h>
#include <korvu/iomap.h>
#include <uapi/korvu/fs.h>

namespace iomap_report_test {
namespace {

struct extent {
	loff_t offset, length;
	u16 type, flags;
	u64 addr;
};

/* 64 KiB: data, hole, unwritten, shared data, delayed allocation, and
 * a tail of data that ends with the file. */
const std::vector<extent> layout = {
	{0, 8192, IOMAP_MAPPED, 0, 1 << 20},
	{8192, 8192, IOMAP_HOLE, 0, IOMAP_NULL_ADDR},
	{16384, 8192, IOMAP_UNWRITTEN, 0, 2 << 20},
	{24576, 8192, IOMAP_MAPPED, IOMAP_F_SHARED, 3 << 20},
	{32768, 8192, IOMAP_DELALLOC, 0, IOMAP_NULL_ADDR},
	{40960, 24576, IOMAP_MAPPED, 0, 4 << 20},
};
const std::vector<extent> *cur;

int table_begin(struct inode *, loff_t pos, loff_t, unsigned flags, struct iomap *iomap, struct iomap *)
{
	EXPECT_TRUE(flags & IOMAP_REPORT);
	for (const extent &e : *cur) {
		if (pos >= e.offset && pos < e.offset + e.length) {
			iomap->offset = e.offset;
			iomap->length = (u64)e.length;
			iomap->type = e.type;
			iomap->flags = e.flags;
			iomap->addr = e.addr;
			return 0;
		}
	}
	/* Past the table: a hole to the end of the largest file. */
	iomap->offset = pos;
	iomap->length = 1ull << 40;
	iomap->type = IOMAP_HOLE;
	iomap->addr = IOMAP_NULL_ADDR;
	return 0;
}

const struct iomap_ops table_ops = {.iomap_begin = table_begin};

struct fiemap_extent_info extents_into(struct fiemap_extent *out, unsigned max)
{
	struct fiemap_extent_info fi = {};
	fi.fi_extents_max = max;
	fi.fi_extents_start = out;
	return fi;
}

struct FakeFile {
	struct super_block sb = {};
	struct inode inode = {};
	explicit FakeFile(const std::vector<extent> &l, loff_t size = 65536)
	{
		cur = &l;
		sb.s_maxbytes = 1ll << 40;
		inode.i_sb = &sb;
		inode.i_blkbits = 12;
		address_space_init_once(&inode.i_data);
		inode.i_data.host = &inode;
		inode.i_mapping = &inode.i_data;
		i_size_write(&inode, size);
	}
};

TEST(IomapFiemap, ReportsEveryExtentButHolesWithItsFlagsAndTheLastOneFlagged)
{
	FakeFile f(layout);
	struct fiemap_extent out[8] = {};
	struct fiemap_extent_info fi = extents_into(out, 8);
	ASSERT_EQ(iomap_fiemap(&f.inode, &fi, 0, 65536, &table_ops), 0);
	struct row {
		u64 logical, physical, length;
		u32 flags;
	} const want[] = {
		{0, 1 << 20, 8192, 0},
		{16384, 2 << 20, 8192, FIEMAP_EXTENT_UNWRITTEN},
		{24576, 3 << 20, 8192, FIEMAP_EXTENT_SHARED},
		{32768, 0, 8192, FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN},
		{40960, 4 << 20, 24576, FIEMAP_EXTENT_LAST},
	};
	ASSERT_EQ(fi.fi_extents_mapped, 5u);
	for (unsigned i = 0; i < 5; i++) {
		EXPECT_EQ(out[i].fe_logical, want[i].logical) << i;
		EXPECT_EQ(out[i].fe_physical, want[i].physical) << i;
		EXPECT_EQ(out[i].fe_length, want[i].length) << i;
		EXPECT_EQ(out[i].fe_flags, want[i].flags) << i;
	}
}

TEST(IomapFiemap, ARangeEndingInAHoleStillFlagsItsLastExtentAndAFullArrayStopsQuietly)
{
	FakeFile f(layout);
	struct fiemap_extent out[2] = {};
	struct fiemap_extent_info fi = extents_into(out, 2);
	ASSERT_EQ(iomap_fiemap(&f.inode, &fi, 0, 16384, &table_ops), 0);
	ASSERT_EQ(fi.fi_extents_mapped, 1u);
	EXPECT_EQ(out[0].fe_flags, (u32)FIEMAP_EXTENT_LAST);

	struct fiemap_extent_info full = extents_into(out, 2);
	EXPECT_EQ(iomap_fiemap(&f.inode, &full, 0, 65536, &table_ops), 0);
	EXPECT_EQ(full.fi_extents_mapped, 2u);
	EXPECT_EQ(out[1].fe_logical, 16384u);

	/* Only counting. */
	struct fiemap_extent_info count = {};
	EXPECT_EQ(iomap_fiemap(&f.inode, &count, 8192, 65536, &table_ops), 0);
	EXPECT_EQ(count.fi_extents_mapped, 4u);
}

TEST(IomapBmap, MappedBlocksGiveTheirDeviceBlockAndEverythingElseZero)
{
	FakeFile f(layout);
	struct row {
		sector_t bno, want;
	} const rows[] = {
		{0, (1 << 20) / 4096}, {1, (1 << 20) / 4096 + 1}, {2, 0}, {4, 0}, {6, (3 << 20) / 4096},
		{8, 0},	 {15, (4 << 20) / 4096 + 5},
	};
	for (const row &r : rows)
		EXPECT_EQ(iomap_bmap(f.inode.i_mapping, r.bno, &table_ops), r.want) << r.bno;
}

TEST(IomapSeek, HolesAndDataTable)
{
	FakeFile f(layout);
	struct row {
		loff_t pos, hole, data;
	} const rows[] = {
		{0, 8192, 0},
		{4095, 8192, 4095},
		{8192, 8192, 24576},	 /* an unwritten extent with nothing cached is a hole */
		{16384, 16384, 24576},
		{20000, 20000, 24576},
		{24576, 65536, 24576}, /* shared, delayed and mapped data run to the end */
		{40960, 65536, 40960},
		{65535, 65536, 65535},
		{65536, -ENXIO, -ENXIO},
		{-1, -ENXIO, -ENXIO},
	};
	for (const row &r : rows) {
		EXPECT_EQ(iomap_seek_hole(&f.inode, r.pos, &table_ops), r.hole) << r.pos;
		EXPECT_EQ(iomap_seek_data(&f.inode, r.pos, &table_ops), r.data) << r.pos;
	}
	/* A file ending in a hole has no data after its last extent. */
	FakeFile longer(layout, 131072);
	EXPECT_EQ(iomap_seek_data(&longer.inode, 65536, &table_ops), -ENXIO);
	EXPECT_EQ(iomap_seek_hole(&longer.inode, 50000, &table_ops), 65536);
}

} // namespace
} // namespace iomap_report_test
