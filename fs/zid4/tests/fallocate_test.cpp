// fallocate on the host against a byte model: preallocation with and
// without keeping the size, punched holes, zeroed ranges (block aligned
// and not), collapsed and inserted ranges on a file with pending delayed
// writes and on one fragmented into a two-level extent tree; the refusals
// of bad modes and ranges; and fiemap over data and attribute storage.
// After every step the file reads as the model; the written image passes
// the tool's check and reads back the same when mounted again.
#include <fstream>
#include <string>
#include <vector>

#include "open_file.h"

#include "../xattr.h"

#include <korvu/fiemap.h>
#include <korvu/iomap.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/pagemap.h>
#include <uapi/korvu/falloc.h>

namespace zid4_fallocate_test {

using mount_harness::Mount;
using open_file::model_write;
using open_file::Open;

class Fallocate : public open_file::WritableImage, public ::testing::WithParamInterface<unsigned> {
protected:
	void SetUp() override
	{
		WritableImage::SetUp();
		/* f: 64 KiB of a pattern no block repeats; frag: 200 KiB. */
		make_tree("python3 -c \"import sys; sys.stdout.buffer.write(bytes((i * 7 + i // 251) % 256 for i in "
			  "range(65536)))\" >f && python3 -c \"import sys; sys.stdout.buffer.write(bytes((i * 13 + i // "
			  "509) % 256 for i in range(204800)))\" >frag");
	}
	static std::string read_host(const std::string &path)
	{
		std::ifstream in(path, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), {});
	}
};

enum Kind { kAlloc, kWrite };
struct Step {
	const char *name;
	Kind kind;
	int mode;
	loff_t offset, len;
	int error; // 0, or what the call must give
};

// Zeroes [off, off + len) of the model, as far as it reaches.
static void zero(std::string &model, size_t off, size_t len)
{
	if (off >= model.size())
		return;
	const size_t n = len < model.size() - off ? len : model.size() - off;
	model.replace(off, n, n, '\0');
}

// What each mode makes of the model.
static void model_apply(std::string &model, const Step &s)
{
	const size_t off = (size_t)s.offset, len = (size_t)s.len;
	const bool keep = s.mode & FALLOC_FL_KEEP_SIZE;
	if (s.kind == kWrite) {
		model_write(model, off, std::string(len, 'W'));
	} else if (s.mode & FALLOC_FL_PUNCH_HOLE) {
		zero(model, off, len);
	} else if (s.mode & FALLOC_FL_COLLAPSE_RANGE) {
		model.erase(off, len);
	} else if (s.mode & FALLOC_FL_INSERT_RANGE) {
		model.insert(off, len, '\0');
	} else if (s.mode & FALLOC_FL_ZERO_RANGE) {
		if (!keep && off + len > model.size())
			model.resize(off + len, '\0');
		zero(model, off, len);
	} else if (!keep && off + len > model.size()) {
		model.resize(off + len, '\0');
	}
}

TEST_P(Fallocate, EveryModeAgainstAByteModel)
{
	const unsigned bs = GetParam();
	const loff_t B = bs;
	LogCapture log;
	Mount m;
	mount_writable(m, log, make("-b " + std::to_string(bs), bs > 1024 ? "32M" : "16M"), nullptr);
	struct {
		const char *name;
		std::string model;
		std::vector<Step> steps;
	} files[] = {
		{"f",
		 read_host(dir + "/src/f"),
		 {
			 {"refused: mode 0x04 alone", kAlloc, 0x04, 0, B, -EOPNOTSUPP},
			 {"refused: an unknown bit", kAlloc, 0x80, 0, B, -EOPNOTSUPP},
			 {"preallocated past the end, size kept", kAlloc, FALLOC_FL_KEEP_SIZE, 70 * 1024, 8 * B, 0},
			 {"preallocated past the end, size grows", kAlloc, 0, 80 * 1024 + 10, 3 * B, 0},
			 {"a hole punched across blocks", kAlloc, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, B + 100,
			  3 * B, 0},
			 {"zeroed, ragged at both ends", kAlloc, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 1000, 8000, 0},
			 {"zeroed, whole blocks", kAlloc, FALLOC_FL_ZERO_RANGE, 8 * B, 2 * B, 0},
			 {"delayed data written", kWrite, 0, 30 * 1024 + 5, 2000, 0},
			 {"refused: collapse off the cluster grid", kAlloc, FALLOC_FL_COLLAPSE_RANGE, 1000, B, -EINVAL},
			 {"refused: collapse to the end", kAlloc, FALLOC_FL_COLLAPSE_RANGE, 0,
			  (loff_t)(80 * 1024 + 10 + 3 * B), -EINVAL},
			 {"collapsed over the delayed data", kAlloc, FALLOC_FL_COLLAPSE_RANGE, 28 * 1024, 4 * B, 0},
			 {"refused: insert at the end", kAlloc, FALLOC_FL_INSERT_RANGE, 0, B, 0 /* set below */},
			 {"inserted inside an extent", kAlloc, FALLOC_FL_INSERT_RANGE, 4 * B, 2 * B, 0},
			 {"zeroed past the end, size grows", kAlloc, FALLOC_FL_ZERO_RANGE, 0, 0 /* set below */, 0},
		 }},
		{"frag",
		 read_host(dir + "/src/frag"),
		 {
			 /* Every other block punched: too many extents for the
			  * inode, so the tree gets a level of index. */
		 }},
	};
	/* The end-of-file cases depend on the sizes the steps leave. */
	auto &fsteps = files[0].steps;
	for (auto &s : fsteps) {
		if (std::string(s.name) == "refused: insert at the end")
			s.error = -EINVAL;
	}
	const loff_t frag_blocks = 204800 / B;
	for (loff_t b = 1; b < frag_blocks; b += 2)
		files[1].steps.push_back({"punch", kAlloc, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, b * B, B, 0});
	files[1].steps.push_back({"collapsed in the first leaf", kAlloc, FALLOC_FL_COLLAPSE_RANGE, 2 * B, 2 * B, 0});
	files[1].steps.push_back({"inserted in the first leaf", kAlloc, FALLOC_FL_INSERT_RANGE, B, 3 * B, 0});
	files[1].steps.push_back({"collapsed across the leaves", kAlloc, FALLOC_FL_COLLAPSE_RANGE, frag_blocks / 5 * B,
				  frag_blocks / 2 * B, 0});

	for (auto &file : files) {
		SCOPED_TRACE(file.name);
		struct inode *inode = lookup(m.sb, file.name);
		ASSERT_NE(inode, nullptr);
		inode->i_flags |= S_NOSEC;
		Open o(inode);
		ASSERT_EQ(o.read_all(), file.model);
		for (auto &s : file.steps) {
			SCOPED_TRACE(s.name);
			if (std::string(s.name) == "refused: insert at the end")
				s.offset = (loff_t)file.model.size();
			if (std::string(s.name) == "zeroed past the end, size grows") {
				s.offset = (loff_t)file.model.size() - 300;
				s.len = 5000;
			}
			if (s.kind == kWrite) {
				ASSERT_EQ(o.pwrite(s.offset, std::string((size_t)s.len, 'W')), s.len);
			} else {
				long ret = zid4_fallocate(&o.f, s.mode, s.offset, s.len);
				ASSERT_EQ(ret, s.error) << log.text();
				if (ret)
					continue;
			}
			model_apply(file.model, s);
			ASSERT_EQ(i_size_read(inode), (loff_t)file.model.size());
			ASSERT_EQ(o.read_all(), file.model);
		}
		if (std::string(file.name) == "frag") {
			/* The punched file had a tree of depth 1 to shift. */
			EXPECT_GE(ext_depth(inode), 1);
		}
		iput(inode);
	}
	commit_and_check(m);
	EXPECT_EQ(log.text().find("error"), std::string::npos) << log.text();
	std::vector<u8> written = m.disk.data;
	m.unmount();
	Mount again;
	mount_writable(again, log, written, nullptr);
	for (auto &file : files) {
		struct inode *inode = lookup(again.sb, file.name);
		ASSERT_NE(inode, nullptr);
		Open o(inode);
		EXPECT_EQ(o.read_all(), file.model) << file.name;
		iput(inode);
	}
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, Fallocate, ::testing::Values(1024u, 4096u),
			 [](const ::testing::TestParamInfo<unsigned> &i) { return std::to_string(i.param); });

// The shift refuses a left move larger than the hole before the start and
// changes nothing then; one that fits closes the hole.
TEST_P(Fallocate, ShiftRefusesOverlap)
{
	const unsigned bs = GetParam();
	LogCapture log;
	Mount m;
	mount_writable(m, log, make("-b " + std::to_string(bs), bs > 1024 ? "32M" : "16M"), nullptr);
	struct inode *inode = lookup(m.sb, "f");
	ASSERT_NE(inode, nullptr);
	inode->i_flags |= S_NOSEC;
	Open o(inode);
	const std::string model = o.read_all();
	/* A hole of 2 blocks at block 4: a shift of 3 from block 6 overlaps. */
	ASSERT_EQ(zid4_fallocate(&o.f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4 * (loff_t)bs, 2 * (loff_t)bs), 0);
	EXPECT_EQ(filemap_write_and_wait(inode->i_mapping), 0);
	handle_t *handle = __zid4_journal_start_sb(inode, inode->i_sb, __LINE__, 5, 16, 0, 0);
	ASSERT_FALSE(IS_ERR(handle));
	down_write(&ZID4_I(inode)->i_data_sem);
	EXPECT_EQ(zid4_ext_shift_extents(inode, handle, 6, 3, SHIFT_LEFT), -EINVAL);
	EXPECT_EQ(zid4_ext_shift_extents(inode, handle, 6, 2, SHIFT_LEFT), 0);
	/* The moved extent starts where the hole did. */
	struct zid4_ext_path *path = zid4_find_extent(inode, 4, nullptr, 0);
	ASSERT_FALSE(IS_ERR(path));
	EXPECT_EQ(le32_to_cpu(path[path->p_depth].p_ext->ee_block), 4u);
	EXPECT_EQ(zid4_ext_get_actual_len(path[path->p_depth].p_ext), (int)(65536 / bs - 6));
	zid4_free_ext_path(path);
	up_write(&ZID4_I(inode)->i_data_sem);
	__zid4_journal_stop(__FILE__, __LINE__, handle);
	zid4_es_remove_extent(inode, 0, 0xFFFFFFFFu);
	truncate_pagecache(inode, 0);
	std::string want = model.substr(0, 4 * bs) + model.substr(6 * bs) + std::string(2 * bs, '\0');
	EXPECT_EQ(o.read_all(), want);
	iput(inode);
	commit_and_check(m);
}

} // namespace zid4_fallocate_test

namespace zid4_fallocate_test {

// fiemap's refusals: no length, a start past the largest file; the
// attribute flag on a file that keeps no attributes anywhere maps nothing
// (the attribute source's -ENOENT, which the generic walker reports as no
// extents); on a file with attributes in the inode, one inline extent.
TEST_P(Fallocate, FiemapRefusalsAndAttributeStorage)
{
	const unsigned bs = GetParam();
	LogCapture log;
	Mount m;
	mount_writable(m, log, make("-b " + std::to_string(bs), bs > 1024 ? "32M" : "16M"), nullptr);
	struct inode *inode = lookup(m.sb, "f");
	ASSERT_NE(inode, nullptr);
	struct fiemap_extent ext[2] = {};
	struct fiemap_extent_info fi = {};
	fi.fi_extents_max = 2;
	fi.fi_extents_start = ext;
	EXPECT_EQ(zid4_fiemap(inode, &fi, 0, 0), -EINVAL);
	EXPECT_EQ(zid4_fiemap(inode, &fi, (u64)m.sb->s_maxbytes + 1, 10), -EFBIG);
	fi.fi_flags = 0x2; /* attribute storage */
	struct iomap map = {};
	EXPECT_EQ(zid4_iomap_xattr_begin(inode, 0, 1 << 20, 0, &map, nullptr), -ENOENT);
	EXPECT_EQ(zid4_fiemap(inode, &fi, 0, 1 << 20), 0);
	EXPECT_EQ(fi.fi_extents_mapped, 0u);
	ASSERT_EQ(zid4_xattr_set(inode, ZID4_XATTR_INDEX_USER, "k", "v", 1, 0), 0) << log.text();
	fi = {};
	fi.fi_flags = 0x2;
	fi.fi_extents_max = 2;
	fi.fi_extents_start = ext;
	EXPECT_EQ(zid4_fiemap(inode, &fi, 0, 1 << 20), 0) << log.text();
	EXPECT_EQ(fi.fi_extents_mapped, 1u);
	EXPECT_EQ(zid4_iomap_xattr_begin(inode, 0, 1 << 20, 0, &map, nullptr), 0);
	EXPECT_EQ(map.type, IOMAP_INLINE);
	EXPECT_EQ(map.length, (u64)ZID4_SB(m.sb)->s_inode_size - 128 - ZID4_I(inode)->i_extra_isize);
	/* The data report: the tool wrote the file in one extent. */
	fi = {};
	fi.fi_extents_max = 2;
	fi.fi_extents_start = ext;
	EXPECT_EQ(zid4_fiemap(inode, &fi, 0, 1 << 20), 0);
	EXPECT_EQ(fi.fi_extents_mapped, 1u);
	EXPECT_EQ(ext[0].fe_logical, 0u);
	EXPECT_EQ(ext[0].fe_length, 65536u);
	iput(inode);
}

} // namespace zid4_fallocate_test
