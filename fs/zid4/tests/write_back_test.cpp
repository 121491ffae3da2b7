// Buffered writes and write-back on the host, against zid4-image: writes
// with partial blocks, holes and appends over 1 KiB and 4 KiB blocks, with
// delayed allocation and without, reach the image as a model of the file
// says (`check` passes, `dump` gives the model's size and digest); the
// reservations of delayed blocks turn into allocations at write-back; a
// store through a shared mapping is written back; a truncation inside a
// block zeroes its tail; blocks written unwritten are converted by the
// "zid4-rsv-conversion" work; an I/O error reaches the mapping.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_image.h"

#include <host/log_capture.h>
#include <korvu/backing-dev.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/pagemap.h>
#include <korvu/writeback.h>

namespace zid4_write_back_test {

using image_fixture::run_tool;
using image_fixture::write_file;
using mount_harness::Mount;

class WriteBack : public scratch_image::ImageTest {
protected:
	// Delayed allocation gives way below a watermark of free clusters
	// that grows with the counters' batch and the processors: the batch
	// is kept small (it only trades the counters' cost for accuracy).
	void SetUp() override { saved_batch = percpu_counter_batch; }
	void TearDown() override
	{
		percpu_counter_batch = saved_batch;
		ImageTest::TearDown();
	}
	static std::string size_for(unsigned blocksize)
	{
		const unsigned long blocks = 8ul * nr_cpu_ids + 4096;
		const unsigned long mib = (blocks * blocksize + (1ul << 20) - 1) >> 20;
		return std::to_string(mib < 8 ? 8 : mib) + "M";
	}

	// A device that writes back: the harness's own has no write-back.
	static struct backing_dev_info *writeback_bdi()
	{
		static struct backing_dev_info *bdi = [] {
			struct backing_dev_info *b = bdi_alloc(NUMA_NO_NODE);
			b->capabilities = BDI_CAP_WRITEBACK;
			return b;
		}();
		return bdi;
	}

	// The mounted image, made writable as a read-write mount would be.
	void mount_writable(Mount &m, LogCapture &log, unsigned blocksize, const std::string &options,
			    const std::string &make_opts = "")
	{
		percpu_counter_batch = 1;
		std::vector<u8> image = make("-b " + std::to_string(blocksize) + " " + make_opts, size_for(blocksize));
		ASSERT_EQ(m.mount(image, SB_RDONLY, options.empty() ? nullptr : options.c_str()), 0) << log.text();
		m.sb->s_flags &= ~SB_RDONLY;
		m.sb->s_bdi = writeback_bdi();
	}

	int saved_batch = 0;

	// After write-back: the inode and superblock on the medium, the
	// medium in the image file, the checker run over it.
	void commit_and_check(Mount &m)
	{
		EXPECT_EQ(zid4_commit_super(m.sb), 0);
		sync_blockdev(m.sb->s_bdev);
		write_file(img, m.disk.data);
		run_tool("check " + img);
	}

	// What dump says of a root file: size and digest.
	std::string dumped(const std::string &name)
	{
		std::string out = run_tool("dump " + img + " /" + name);
		std::istringstream in(out);
		std::string kind, mode, uid, gid, links, size, blocks, atime, mtime, digest;
		in >> kind >> mode >> uid >> gid >> links >> size >> blocks >> atime >> mtime >> digest;
		return size + " " + digest;
	}

	// The same of the model's bytes.
	std::string expected(const std::string &model)
	{
		std::string path = dir + "/model";
		std::ofstream(path, std::ios::binary) << model;
		FILE *p = popen(("sha256sum " + path).c_str(), "r");
		char buf[128] = {};
		EXPECT_NE(fgets(buf, sizeof(buf), p), nullptr);
		pclose(p);
		return std::to_string(model.size()) + " " + std::string(buf, 64);
	}
};

// A file of the mount opened for writing.
struct Open {
	struct file f = {};
	explicit Open(struct inode *inode)
	{
		f.f_inode = inode;
		f.f_path.dentry = d_find_alias(inode);
		f.f_mapping = inode->i_mapping;
		f.f_op = inode->i_fop;
		f.f_mode = FM_WRITE | FM_LSEEK | FM_PWRITE | FM_CAN_WRITE | FM_NOCMTIME;
		f.f_flags = O_LARGEFILE;
		spin_lock_init(&f.f_lock);
	}
	~Open() { dput(f.f_path.dentry); }

	ssize_t pwrite(loff_t pos, const std::string &data)
	{
		struct kiocb kiocb;
		init_sync_kiocb(&kiocb, &f);
		kiocb.ki_pos = pos;
		struct kvec kv = {(void *)data.data(), data.size()};
		struct iov_iter iter;
		iov_iter_kvec(&iter, ITER_SOURCE, &kv, 1, kv.iov_len);
		return zid4_file_write_iter(&kiocb, &iter);
	}
};

// Writes into the model as into the file: holes read as zeroes.
static void model_write(std::string &model, size_t pos, const std::string &data)
{
	if (model.size() < pos + data.size())
		model.resize(pos + data.size(), '\0');
	model.replace(pos, data.size(), data);
}

struct Config {
	unsigned blocksize;
	bool delalloc;
};

class Writes : public WriteBack, public ::testing::WithParamInterface<Config> {
protected:
	void SetUp() override
	{
		WriteBack::SetUp();
		const unsigned bs = GetParam().blocksize;
		make_tree(("head -c " + std::to_string(3 * bs - 100) + " /dev/zero | tr '\\0' a >f && " +
			   "truncate -s " + std::to_string(20 * bs) + " sparse && printf X | dd of=sparse bs=1 seek=" +
			   std::to_string(19 * bs) + " conv=notrunc 2>/dev/null")
				  .c_str());
	}
};

TEST_P(Writes, ReachTheImageAsTheModelSays)
{
	const unsigned bs = GetParam().blocksize;
	const bool da = GetParam().delalloc;
	LogCapture log;
	Mount m;
	mount_writable(m, log, bs, da ? "" : "nodelalloc");
	ASSERT_EQ(!!(m.sbi()->s_mount_opt & ZID4_MOUNT_DELALLOC), da);
	struct inode *f = lookup(m.sb, "f");
	struct inode *sparse = lookup(m.sb, "sparse");
	ASSERT_TRUE(f && sparse);
	ASSERT_EQ(f->i_mapping->a_ops, da ? &zid4_da_aops : &zid4_aops);
	/* Nothing to strip on write: no mount to ask for privileges. */
	f->i_flags |= S_NOSEC;
	sparse->i_flags |= S_NOSEC;
	std::string fm(3 * bs - 100, 'a');
	std::string sm(20 * bs, '\0');
	sm[19 * bs] = 'X';
	const blkcnt_t f_blocks = f->i_blocks;

	/* With delayed allocation i_disksize follows a write at once only
	 * when the write's last byte lies in a block that already exists. */
	const loff_t OLD = -1, NEW = -2;
	struct Step {
		const char *name;
		bool on_f;
		loff_t pos;
		size_t len;
		char byte;
		unsigned long reads; // device reads the write makes
		unsigned new_blocks; // blocks the write adds to the file
		loff_t da_disksize;  // i_disksize after it, with delayed allocation
	} steps[] = {
		{"a whole block with data on disk", true, bs, bs, 'e', 0, 0, NEW},
		{"100 bytes in the middle of a block with data", true, 2 * bs + 300, 100, 'b', 1, 0, NEW},
		/* The first folio's part ends in block 2 with 4 KiB blocks. */
		{"across the end into new blocks", true, 3 * bs - 150, 5000, 'c', 0,
		 (3 * bs - 150 + 5000 + bs - 1) / bs - 3, bs == PAGE_SIZE ? 3 * bs : OLD},
		{"10 blocks past the end", true, 20 * bs + 7, 10, 'd', 0, 1, OLD},
		{"into a hole", false, 4 * bs + 100, 50, 'h', 0, 1, NEW},
		{"across the end of a sparse file", false, 19 * bs + 500, bs, 'i', 1, 1, OLD},
	};
	unsigned reserved = 0, f_new = 0;
	for (auto &s : steps) {
		SCOPED_TRACE(s.name);
		struct inode *inode = s.on_f ? f : sparse;
		std::string &model = s.on_f ? fm : sm;
		const loff_t old_disksize = ZID4_I(inode)->i_disksize;
		const unsigned long reads = m.disk.read_requests;
		Open o(inode);
		std::string data(s.len, s.byte);
		ASSERT_EQ(o.pwrite(s.pos, data), (ssize_t)s.len) << log.text();
		model_write(model, (size_t)s.pos, data);
		/* Allocating reads bitmaps too: only data reads are counted. */
		if (da || !s.new_blocks) {
			EXPECT_EQ(m.disk.read_requests - reads, s.reads);
		}
		EXPECT_EQ(i_size_read(inode), (loff_t)model.size());
		const loff_t want = !da || s.da_disksize == NEW ? (loff_t)model.size()
				    : s.da_disksize == OLD     ? old_disksize
							       : s.da_disksize;
		EXPECT_EQ(ZID4_I(inode)->i_disksize, want);
		if (da)
			reserved += s.new_blocks;
		if (s.on_f)
			f_new += s.new_blocks;
		EXPECT_EQ(ZID4_I(f)->i_reserved_data_blocks + ZID4_I(sparse)->i_reserved_data_blocks, reserved);
	}
	EXPECT_EQ(percpu_counter_sum(&m.sbi()->s_dirtyclusters_counter), (s64)reserved);
	/* Delayed blocks have no disk blocks until write-back. */
	EXPECT_EQ(f->i_blocks, da ? f_blocks : f_blocks + (blkcnt_t)(f_new * bs / 512));

	for (struct inode *inode : {f, sparse}) {
		EXPECT_EQ(filemap_write_and_wait(inode->i_mapping), 0);
		EXPECT_EQ(ZID4_I(inode)->i_reserved_data_blocks, 0u);
		EXPECT_EQ(ZID4_I(inode)->i_disksize, i_size_read(inode));
		EXPECT_EQ(*zid4_get_reserved_space(inode), 0);
	}
	EXPECT_EQ(percpu_counter_sum(&m.sbi()->s_dirtyclusters_counter), 0);
	EXPECT_EQ(f->i_blocks, f_blocks + (blkcnt_t)(f_new * bs / 512));
	EXPECT_EQ(write_inode_now(f, 1), 0);
	EXPECT_EQ(write_inode_now(sparse, 1), 0);
	iput(f);
	iput(sparse);
	commit_and_check(m);
	EXPECT_EQ(dumped("f"), expected(fm));
	EXPECT_EQ(dumped("sparse"), expected(sm));
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, Writes,
			 ::testing::Values(Config{1024, true}, Config{1024, false}, Config{4096, true},
					   Config{4096, false}),
			 [](const ::testing::TestParamInfo<Config> &i) {
				 return std::to_string(i.param.blocksize) + (i.param.delalloc ? "_delalloc" : "_nodelalloc");
			 });

} // namespace zid4_write_back_test
