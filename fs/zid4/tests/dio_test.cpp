// Direct I/O of a writable host mount through iomap: aligned reads and
// overwrites reach the device without the page cache, a write into a
// hole inside the file lands in an unwritten extent that its completion
// converts, an extending write grows both sizes, and a request whose
// position, length or buffer is not aligned to the device's sector is
// refused with -EINVAL; zid4-image check and dump agree afterwards.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scratch_image.h"

#include <host/log_capture.h>
#include <korvu/fs_file.h>
#include <korvu/gfp.h>
#include <korvu/iomap.h>
#include <korvu/mm.h>

namespace zid4_dio_test {

using image_fixture::run_tool;
using mount_harness::Mount;

constexpr size_t BS = 4096;

/* A file opened with O_DIRECT, and one request of `len` bytes at `pos`
 * over a page-aligned buffer (shifted by `misalign`). */
struct Direct {
	struct file f = {};
	struct kiocb kiocb;
	u8 *mem;
	unsigned int order;
	struct kvec kv;
	struct iov_iter iter;

	Direct(struct inode *inode, loff_t pos, size_t len, bool write, size_t misalign = 0)
	{
		/* Pages the block layer can pin, as a user buffer's would be. */
		order = get_order(len + BS);
		mem = (u8 *)__get_free_pages(GFP_KERNEL, order);
		f.f_inode = inode;
		f.f_path.dentry = d_find_alias(inode);
		f.f_mapping = inode->i_mapping;
		f.f_op = inode->i_fop;
		f.f_mode = FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE | FM_CAN_READ | FM_CAN_WRITE |
			   FM_NOCMTIME | FM_CAN_ODIRECT;
		f.f_flags = O_LARGEFILE | O_DIRECT | O_NOATIME;
		spin_lock_init(&f.f_lock);
		init_sync_kiocb(&kiocb, &f);
		kiocb.ki_pos = pos;
		kiocb.ki_flags |= KI_F_DIRECT;
		kv = {mem + misalign, len};
		iov_iter_kvec(&iter, write ? ITER_SOURCE : ITER_DEST, &kv, 1, len);
	}
	~Direct()
	{
		dput(f.f_path.dentry);
		free_pages((unsigned long)mem, order);
	}
	u8 *data() { return (u8 *)kv.iov_base; }
	ssize_t read() { return zid4_file_read_iter(&kiocb, &iter); }
	ssize_t write() { return zid4_file_write_iter(&kiocb, &iter); }
};

class DirectIo : public scratch_image::ImageTest {
protected:
	void SetUp() override
	{
		/* f: two blocks of a pattern; sparse: 64 KiB with only its first
		 * block written. */
		make_tree("yes abcdefg | head -c 8192 >f && printf start >sparse && truncate -s 65536 sparse");
	}

	static std::vector<u8> pattern(size_t len, u8 seed)
	{
		std::vector<u8> v(len);
		for (size_t i = 0; i < len; i++)
			v[i] = (u8)(seed + i * 7 + i / 4096);
		return v;
	}

	// The sha256 that zid4-image dump prints for these bytes.
	std::string sha256(const std::vector<u8> &bytes)
	{
		image_fixture::write_file(dir + "/want", bytes);
		std::string out = run_tool_output("sha256sum " + dir + "/want");
		return out.substr(0, 64);
	}
	static std::string run_tool_output(const std::string &cmd)
	{
		std::string out;
		FILE *p = popen(cmd.c_str(), "r");
		char buf[512];
		while (p && fgets(buf, sizeof(buf), p))
			out += buf;
		if (p)
			pclose(p);
		return out;
	}
};

TEST_F(DirectIo, AlignedReadsAndWritesAndMisalignedRefusals)
{
	std::vector<u8> image = make("-b 4096", "16M");
	LogCapture log;
	Mount m;
	ASSERT_EQ(m.mount(image, 0, "noinit_itable,no_prefetch_block_bitmaps"), 0) << log.text();
	struct inode *f = lookup(m.sb, "f");
	struct inode *sparse = lookup(m.sb, "sparse");
	ASSERT_NE(f, nullptr);
	ASSERT_NE(sparse, nullptr);
	/* No mount to ask about privileges: nothing to remove. */
	f->i_flags |= S_NOSEC;
	sparse->i_flags |= S_NOSEC;

	std::vector<u8> fwant(8192);
	for (size_t i = 0; i < fwant.size(); i++)
		fwant[i] = (u8)"abcdefg\n"[i % 8];

	/* An aligned read of the second block. */
	{
		Direct r(f, 4096, 4096, false);
		ASSERT_EQ(r.read(), 4096) << log.text();
		EXPECT_EQ(memcmp(r.data(), fwant.data() + 4096, 4096), 0);
		EXPECT_EQ(r.kiocb.ki_pos, 8192);
	}

	/* Misaligned position, length or buffer: refused, nothing moved. */
	struct Bad {
		const char *name;
		loff_t pos;
		size_t len, misalign;
	} bad[] = {
		{"position", 100, 4096, 0},
		{"length", 0, 100, 0},
		{"buffer", 0, 4096, 1},
	};
	for (const Bad &b : bad) {
		SCOPED_TRACE(b.name);
		Direct r(f, b.pos, b.len, false, b.misalign);
		EXPECT_EQ(r.read(), -EINVAL);
		Direct w(f, b.pos, b.len, true, b.misalign);
		memset(w.data(), 'Z', b.len);
		EXPECT_EQ(w.write(), -EINVAL);
		EXPECT_EQ(i_size_read(f), 8192);
	}

	/* An overwrite of block 0: on the device at once, size unchanged. */
	std::vector<u8> over = pattern(4096, 1);
	{
		Direct w(f, 0, 4096, true);
		memcpy(w.data(), over.data(), 4096);
		ASSERT_EQ(w.write(), 4096) << log.text();
		EXPECT_EQ(i_size_read(f), 8192);
		memcpy(fwant.data(), over.data(), 4096);
		struct zid4_map_blocks map = {};
		map.m_lblk = 0;
		map.m_len = 1;
		ASSERT_EQ(zid4_map_blocks(nullptr, f, &map, 0), 1);
		EXPECT_EQ(memcmp(m.disk.data.data() + map.m_pblk * BS, over.data(), 4096), 0);
	}

	/* Into the hole at 16 KiB of sparse: allocated unwritten, converted
	 * by the completion, read back as written; the blocks around it stay
	 * holes. */
	std::vector<u8> hole = pattern(8192, 2);
	{
		Direct w(sparse, 16384, 8192, true);
		memcpy(w.data(), hole.data(), 8192);
		ASSERT_EQ(w.write(), 8192) << log.text();
		EXPECT_EQ(i_size_read(sparse), 65536);
		struct zid4_map_blocks map = {};
		map.m_lblk = 4;
		map.m_len = 2;
		ASSERT_EQ(zid4_map_blocks(nullptr, sparse, &map, 0), 2);
		EXPECT_TRUE(map.m_flags & ZID4_MAP_MAPPED);
		EXPECT_FALSE(map.m_flags & ZID4_MAP_UNWRITTEN);
		map = {};
		map.m_lblk = 3;
		map.m_len = 1;
		EXPECT_EQ(zid4_map_blocks(nullptr, sparse, &map, 0), 0);
		Direct r(sparse, 12288, 16384, false);
		ASSERT_EQ(r.read(), 16384);
		std::vector<u8> zero(4096, 0);
		EXPECT_EQ(memcmp(r.data(), zero.data(), 4096), 0);
		EXPECT_EQ(memcmp(r.data() + 4096, hole.data(), 8192), 0);
		EXPECT_EQ(memcmp(r.data() + 12288, zero.data(), 4096), 0);
	}

	/* Extending f by two blocks: both sizes follow, and a read past the
	 * old end returns the new bytes. */
	std::vector<u8> tail = pattern(8192, 3);
	{
		Direct w(f, 8192, 8192, true);
		memcpy(w.data(), tail.data(), 8192);
		ASSERT_EQ(w.write(), 8192) << log.text();
		EXPECT_EQ(i_size_read(f), 16384);
		EXPECT_EQ(ZID4_I(f)->i_disksize, 16384);
		fwant.insert(fwant.end(), tail.begin(), tail.end());
		Direct r(f, 0, 16384, false);
		ASSERT_EQ(r.read(), 16384);
		EXPECT_EQ(memcmp(r.data(), fwant.data(), 16384), 0);
	}
	EXPECT_EQ(log.text().find("ZID4-fs error"), std::string::npos) << log.text();
	EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();

	iput(f);
	iput(sparse);
	m.unmount();
	image_fixture::write_file(img, m.disk.data);
	run_tool("check " + img);
	std::string dump = run_tool_output(image_fixture::tool + " dump " + img);
	EXPECT_NE(dump.find(sha256(fwant) + " ./f\n"), std::string::npos) << dump;
	std::vector<u8> swant(65536, 0);
	memcpy(swant.data(), "start", 5);
	memcpy(swant.data() + 16384, hole.data(), 8192);
	EXPECT_NE(dump.find(sha256(swant) + " ./sparse\n"), std::string::npos) << dump;
}

// Waiting out pinned pages needs the invalidate lock; switching data
// journalling without a journal does nothing.
TEST_F(DirectIo, LayoutBreakAndJournalFlagChecks)
{
	std::vector<u8> image = make("-b 4096", "16M");
	LogCapture log;
	Mount m;
	ASSERT_EQ(m.mount(image, 0, "noinit_itable,no_prefetch_block_bitmaps"), 0) << log.text();
	struct inode *f = lookup(m.sb, "f");
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(zid4_break_layouts(f), -EINVAL);
	EXPECT_NE(log.text().find("WARNING"), std::string::npos) << log.text();
	down_write(&f->i_mapping->invalidate_lock);
	EXPECT_EQ(zid4_break_layouts(f), 0);
	up_write(&f->i_mapping->invalidate_lock);
	const struct address_space_operations *aops = f->i_mapping->a_ops;
	EXPECT_EQ(zid4_change_inode_journal_flag(f, 1), 0);
	EXPECT_FALSE(zid4_test_inode_flag(f, ZID4_INODE_JOURNAL_DATA));
	EXPECT_EQ(f->i_mapping->a_ops, aops);
	iput(f);
}

} // namespace zid4_dio_test
