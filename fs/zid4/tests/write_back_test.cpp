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

#include "open_file.h"
#include "scratch_image.h"

#include <host/log_capture.h>
#include <korvu/backing-dev.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/pagemap.h>
#include <korvu/percpu-rwsem.h>
#include <korvu/stat.h>
#include <korvu/writeback.h>
#include <korvu/mnt_idmapping.h>

namespace zid4_write_back_test {

using image_fixture::run_tool;
using image_fixture::write_file;
using mount_harness::Mount;

// Delayed allocation gives way below a watermark of free clusters that
// grows with the counters' batch and the processors (8192 ids on the
// host): the batch is kept at 0, exact counters, so small images keep
// delayed allocation.
class WriteBack : public open_file::WritableImage {
protected:
	static std::string size_for(unsigned blocksize) { return blocksize > 1024 ? "16M" : "8M"; }

	// The mounted image, made writable as a read-write mount would be.
	void mount_writable(Mount &m, LogCapture &log, unsigned blocksize, const std::string &options,
			    const std::string &make_opts = "")
	{
		percpu_counter_batch = 0;
		std::vector<u8> image = make("-b " + std::to_string(blocksize) + " " + make_opts, size_for(blocksize));
		ASSERT_EQ(m.mount(image, SB_RDONLY, options.empty() ? nullptr : options.c_str()), 0) << log.text();
		m.sb->s_flags &= ~SB_RDONLY;
		m.sb->s_bdi = writeback_bdi();
	}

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

using open_file::model_write;
using open_file::Open;

struct Config {
	unsigned blocksize;
	bool delalloc;
	bool bigalloc = false; // clusters of 16 blocks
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
	const bool big = GetParam().bigalloc;
	/* With clusters, write-back zeroes parts of clusters while holding
	 * i_data_sem; on the host the bios it flushes complete in place and
	 * their conversion work runs at once, inside that hold: new blocks
	 * are written as they are (the kernel's worker just waits). */
	std::string options = std::string(da ? "" : "nodelalloc") + (big ? (da ? "" : ",") + std::string("nodioread_nolock") : "");
	mount_writable(m, log, bs, options, big ? "-O bigalloc -E cluster_size=" + std::to_string(16 * bs) : "");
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
		/* With clusters, blocks beside allocated ones need no cluster. */
		if (!big) {
			EXPECT_EQ(ZID4_I(f)->i_reserved_data_blocks + ZID4_I(sparse)->i_reserved_data_blocks, reserved);
		}
	}
	if (!big) {
		EXPECT_EQ(percpu_counter_sum(&m.sbi()->s_dirtyclusters_counter), (s64)reserved);
		/* stat counts the reserved blocks as the file's already. */
		struct kstat st = {};
		struct path path = {nullptr, d_find_alias(f)};
		EXPECT_EQ(zid4_file_getattr(&nop_mnt_idmap, &path, &st, STATX_BASIC_STATS, 0), 0);
		EXPECT_EQ(st.blocks, (u64)f->i_blocks + (u64)ZID4_I(f)->i_reserved_data_blocks * bs / 512);
		dput(path.dentry);
		/* Delayed blocks have no disk blocks until write-back. */
		EXPECT_EQ(f->i_blocks, da ? f_blocks : f_blocks + (blkcnt_t)(f_new * bs / 512));
	}

	for (struct inode *inode : {f, sparse}) {
		EXPECT_EQ(filemap_write_and_wait(inode->i_mapping), 0);
		EXPECT_EQ(ZID4_I(inode)->i_reserved_data_blocks, 0u);
		EXPECT_EQ(ZID4_I(inode)->i_disksize, i_size_read(inode));
		EXPECT_EQ(*zid4_get_reserved_space(inode), 0);
	}
	EXPECT_EQ(percpu_counter_sum(&m.sbi()->s_dirtyclusters_counter), 0);
	EXPECT_TRUE(RB_EMPTY_ROOT(&ZID4_I(f)->i_pending_tree.root));
	if (!big) {
		EXPECT_EQ(f->i_blocks, f_blocks + (blkcnt_t)(f_new * bs / 512));
	}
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
					   Config{4096, false}, Config{1024, true, true}, Config{1024, false, true}),
			 [](const ::testing::TestParamInfo<Config> &i) {
				 return std::to_string(i.param.blocksize) + (i.param.delalloc ? "_delalloc" : "_nodelalloc") +
					(i.param.bigalloc ? "_bigalloc" : "");
			 });

// One file of a writable mount, and the model of its bytes.
class OneFile : public WriteBack {
protected:
	void SetUp() override
	{
		WriteBack::SetUp();
		make_tree("head -c 6000 /dev/zero | tr '\\0' a >f && truncate -s 40000 sparse");
	}

	struct inode *open_f(Mount &m, LogCapture &log, unsigned bs, const std::string &options,
			     const char *name = "f")
	{
		mount_writable(m, log, bs, options);
		struct inode *inode = lookup(m.sb, name);
		EXPECT_NE(inode, nullptr);
		if (inode)
			inode->i_flags |= S_NOSEC;
		return inode;
	}

	// Writes everything back and checks the image holds the model.
	void write_back_and_check(Mount &m, struct inode *inode, const std::string &name, const std::string &model)
	{
		EXPECT_EQ(filemap_write_and_wait(inode->i_mapping), 0);
		EXPECT_EQ(write_inode_now(inode, 1), 0);
		iput(inode);
		commit_and_check(m);
		EXPECT_EQ(dumped(name), expected(model));
	}

	static u64 free_clusters(Mount &m) { return (u64)percpu_counter_sum(&m.sbi()->s_freeclusters_counter); }

	// The page-fault freeze level a write fault holds; times stay, as
	// the harness has no mount to take write access to.
	struct FaultLevel {
		struct percpu_rw_semaphore *pf;
		FaultLevel(Mount &m, struct inode *inode) : pf(&m.sb->s_writers.rw_sem[SB_FREEZE_PAGEFAULT - 1])
		{
			EXPECT_EQ(percpu_init_rwsem(pf), 0);
			inode->i_flags |= S_NOCMTIME;
		}
		~FaultLevel() { percpu_free_rwsem(pf); }
	};
};

// A store through a shared writable mapping: page_mkwrite readies the
// folio's blocks (reserved, allocated, or already there) and leaves it
// locked and dirty; write-back takes the stored bytes to the disk.
TEST_F(OneFile, StoresThroughASharedMappingAreWrittenBack)
{
	struct Case {
		const char *name;
		const char *file;
		const char *options;
		pgoff_t index;
		bool buffers_first;          // the folio already has mapped buffers
		u64 clusters_taken_at_fault; // blocks the fault allocates
		unsigned reserved;           // delayed blocks it reserves
	} cases[] = {
		{"blocks already there", "f", "nodelalloc", 1, false, 0, 0},
		/* Nothing to map: no transaction, the folio left for the fault
		 * path to dirty. */
		{"blocks and buffers already there", "f", "nodelalloc", 1, true, 0, 0},
		{"a hole, delayed allocation", "sparse", "", 2, false, 0, 4},
		{"a hole, allocated at the fault", "sparse", "nodelalloc", 2, false, 4, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		Mount m;
		struct inode *inode = open_f(m, log, 1024, c.options, c.file);
		ASSERT_NE(inode, nullptr);
		FaultLevel level(m, inode);
		std::string model = !strcmp(c.file, "f") ? std::string(6000, 'a') : std::string(40000, '\0');
		Open o(inode);
		if (c.buffers_first) {
			const loff_t at = (loff_t)c.index * PAGE_SIZE;
			ASSERT_EQ(o.pwrite(at, "b"), 1);
			model_write(model, (size_t)at, "b");
			ASSERT_EQ(filemap_write_and_wait(inode->i_mapping), 0);
		}
		struct folio *folio = read_cache_folio(inode->i_mapping, c.index, nullptr, nullptr);
		ASSERT_FALSE(IS_ERR(folio));
		EXPECT_EQ(folio_buffers(folio) != nullptr, c.buffers_first);
		struct vm_area_struct vma = {};
		vma.vm_file = &o.f;
		struct vm_fault vmf = {};
		vmf.vma = &vma;
		vmf.page = &folio->page;
		const u64 free_before = free_clusters(m);
		ASSERT_EQ(zid4_page_mkwrite(&vmf), (unsigned)VM_FAULT_LOCKED) << log.text();
		EXPECT_TRUE(folio_test_locked(folio));
		EXPECT_EQ(folio_test_dirty(folio), !c.buffers_first);
		/* As the fault path does after page_mkwrite. */
		folio_mark_dirty(folio);
		EXPECT_EQ(free_before - free_clusters(m), c.clusters_taken_at_fault);
		EXPECT_EQ(ZID4_I(inode)->i_reserved_data_blocks, c.reserved);
		/* The store itself, as the process makes it. */
		const size_t off = 1000, len = 3000;
		memset((char *)folio_address(folio) + off, 's', len);
		const size_t at = (size_t)c.index * PAGE_SIZE + off;
		const size_t n = len < model.size() - at ? len : model.size() - at;
		model.replace(at, n, std::string(n, 's'));
		folio_unlock(folio);
		folio_put(folio);
		write_back_and_check(m, inode, c.file, model);
	}
}

// Faults page_mkwrite refuses: an immutable file, and a folio that a
// truncation took past the end of the file.
TEST_F(OneFile, StoresRefusedWhereNoBlockMayChange)
{
	LogCapture log;
	Mount m;
	struct inode *inode = open_f(m, log, 1024, "nodelalloc");
	ASSERT_NE(inode, nullptr);
	FaultLevel level(m, inode);
	struct folio *folio = read_cache_folio(inode->i_mapping, 0, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(folio));
	Open o(inode);
	struct vm_area_struct vma = {};
	vma.vm_file = &o.f;
	struct vm_fault vmf = {};
	vmf.vma = &vma;
	vmf.page = &folio->page;
	inode->i_flags |= S_IMMUTABLE;
	EXPECT_EQ(zid4_page_mkwrite(&vmf), (unsigned)VM_FAULT_SIGBUS);
	inode->i_flags &= ~S_IMMUTABLE;
	/* A size below the folio, as a racing truncation leaves it. */
	const loff_t size = inode->i_size;
	struct folio *far = read_cache_folio(inode->i_mapping, 5, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(far));
	vmf.page = &far->page;
	EXPECT_EQ(zid4_page_mkwrite(&vmf), (unsigned)VM_FAULT_NOPAGE);
	EXPECT_FALSE(folio_test_locked(far));
	EXPECT_EQ(inode->i_size, size);
	folio_put(far);
	folio_put(folio);
	iput(inode);
}

// Truncation's zeroing of a block's tail: from the offset to the end of
// its block, nothing after it; in a hole nothing changes or is allocated.
TEST_F(OneFile, TruncateInsideABlockZeroesItsTail)
{
	for (unsigned bs : {1024u, 4096u}) {
		SCOPED_TRACE(bs);
		LogCapture log;
		Mount m;
		struct inode *inode = open_f(m, log, bs, "");
		ASSERT_NE(inode, nullptr);
		std::string model(6000, 'a');
		const loff_t from = bs == 1024 ? 2 * 1024 + 100 : 100;
		auto *handle = __zid4_journal_start_sb(inode, m.sb, __LINE__, ZID4_HT_INODE, 2, 0, 0);
		ASSERT_FALSE(IS_ERR(handle));
		zid4_block_truncate_page(handle, inode->i_mapping, from);
		const size_t block_end = ((size_t)from / bs + 1) * bs;
		model.replace((size_t)from, block_end - (size_t)from, block_end - (size_t)from, '\0');
		/* The page cache holds the zeroes before any write-back. */
		struct folio *folio = read_cache_folio(inode->i_mapping, (pgoff_t)(from >> PAGE_SHIFT), nullptr, nullptr);
		ASSERT_FALSE(IS_ERR(folio));
		const char *p = (const char *)folio_address(folio);
		const size_t in_page = (size_t)from & (PAGE_SIZE - 1);
		EXPECT_EQ(p[in_page - 1], 'a');
		EXPECT_EQ(std::string(p + in_page, block_end - (size_t)from), std::string(block_end - (size_t)from, '\0'));
		if (block_end < 6000 && (block_end & (PAGE_SIZE - 1))) {
			EXPECT_EQ(p[block_end & (PAGE_SIZE - 1)], 'a');
		}
		folio_put(folio);

		struct inode *sparse = lookup(m.sb, "sparse");
		ASSERT_NE(sparse, nullptr);
		const u64 free_before = free_clusters(m);
		EXPECT_EQ(zid4_block_zero_page_range(handle, sparse->i_mapping, 3 * (loff_t)bs + 10, 100), 0);
		EXPECT_EQ(free_clusters(m), free_before);
		EXPECT_EQ(sparse->i_blocks, 0);
		EXPECT_FALSE(mapping_tagged(sparse->i_mapping, PAGECACHE_MARK_DIRTY));
		iput(sparse);
		EXPECT_EQ(__zid4_journal_stop("test", __LINE__, handle), 0);
		write_back_and_check(m, inode, "f", model);
	}
}

// With dioread_nolock new blocks are allocated unwritten and converted
// when their data is on the disk, by the work the bio completion queues
// on "zid4-rsv-conversion".
TEST_F(OneFile, UnwrittenBlocksAreConvertedAfterTheirWrite)
{
	LogCapture log;
	Mount m;
	struct inode *inode = open_f(m, log, 1024, "dioread_nolock");
	ASSERT_NE(inode, nullptr);
	ASSERT_TRUE(m.sbi()->s_mount_opt & ZID4_MOUNT_DIOREAD_NOLOCK);
	ASSERT_NE(m.sbi()->rsv_conversion_wq, nullptr);
	std::string model(6000, 'a');
	Open o(inode);
	std::string data(9000, 'u');
	ASSERT_EQ(o.pwrite(5000, data), (ssize_t)data.size());
	model_write(model, 5000, data);
	EXPECT_EQ(filemap_write_and_wait(inode->i_mapping), 0);
	EXPECT_EQ(atomic_read(&ZID4_I(inode)->i_unwritten), 0);
	EXPECT_TRUE(list_empty(&ZID4_I(inode)->i_rsv_conversion_list));
	/* Every new block is written now, in the cache and in the tree. */
	for (zid4_lblk_t lblk = 6; lblk < 14; lblk++) {
		struct extent_status es;
		ASSERT_TRUE(zid4_es_lookup_extent(inode, lblk, nullptr, &es)) << lblk;
		EXPECT_TRUE(zid4_es_is_written(&es)) << lblk;
	}
	zid4_es_remove_extent(inode, 0, ZID4_MAX_LOGICAL_BLOCK);
	struct zid4_map_blocks map = {};
	map.m_lblk = 6;
	map.m_len = 8;
	EXPECT_EQ(zid4_map_blocks(nullptr, inode, &map, 0), 8);
	EXPECT_EQ(map.m_flags & (ZID4_MAP_MAPPED | ZID4_MAP_UNWRITTEN), ZID4_MAP_MAPPED);
	write_back_and_check(m, inode, "f", model);
}

// A failed write reaches the mapping's error state and the buffers' write
// error marks; blocks written unwritten then stay unwritten.
TEST_F(OneFile, WriteErrorsReachTheMapping)
{
	struct Case {
		const char *name;
		const char *options;
		loff_t pos;
		bool unwritten;
	} cases[] = {
		{"overwrite of allocated blocks", "nodelalloc", 100, false},
		{"new blocks written unwritten", "dioread_nolock", 7000, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		Mount m;
		struct inode *inode = open_f(m, log, 1024, c.options);
		ASSERT_NE(inode, nullptr);
		Open o(inode);
		errseq_t since = errseq_sample(&inode->i_mapping->wb_err);
		errseq_t sb_since = errseq_sample(&m.sb->s_wb_err);
		ASSERT_EQ(o.pwrite(c.pos, std::string(2000, 'e')), 2000);
		m.disk.fail_writes = true;
		EXPECT_EQ(filemap_fdatawrite(inode->i_mapping), 0);
		EXPECT_EQ(filemap_fdatawait(inode->i_mapping), -EIO);
		EXPECT_EQ(errseq_check(&inode->i_mapping->wb_err, since), -EIO);
		/* syncfs sees it too. */
		EXPECT_EQ(errseq_check(&m.sb->s_wb_err, sb_since), -EIO);
		std::string said = log.text();
		EXPECT_NE(said.find("I/O error 10 writing to inode " + std::to_string(inode->i_ino) + " starting block "),
			  std::string::npos)
			<< said;
		EXPECT_NE(said.find("Buffer I/O error on device memdisk, logical block "), std::string::npos) << said;
		struct folio *folio = filemap_get_folio(inode->i_mapping, (pgoff_t)(c.pos >> PAGE_SHIFT));
		ASSERT_FALSE(IS_ERR(folio));
		EXPECT_FALSE(folio_test_writeback(folio));
		struct buffer_head *bh = folio_buffers(folio);
		for (size_t off = 0; off < ((size_t)c.pos & (PAGE_SIZE - 1)); off += 1024)
			bh = bh->b_this_page;
		EXPECT_TRUE(buffer_write_io_error(bh));
		folio_put(folio);
		if (c.unwritten) {
			EXPECT_NE(said.find("failed to convert unwritten extents to written extents -- potential data "
					    "loss!  (inode " + std::to_string(inode->i_ino) + ", error -5)"),
				  std::string::npos)
				<< said;
			struct extent_status es;
			ASSERT_TRUE(zid4_es_lookup_extent(inode, (zid4_lblk_t)(c.pos >> 10), nullptr, &es));
			EXPECT_TRUE(zid4_es_is_unwritten(&es));
		}
		EXPECT_EQ(atomic_read(&ZID4_I(inode)->i_unwritten), 0);
		m.disk.fail_writes = false;
		iput(inode);
	}
}

// A short copy into a folio that is not up to date takes nothing, with
// and without delayed allocation, so the writer comes back with less.
TEST_F(OneFile, ShortCopyIntoAFolioNotUpToDateTakesNothing)
{
	for (const char *options : {"", "nodelalloc"}) {
		SCOPED_TRACE(*options ? options : "delalloc");
		LogCapture log;
		Mount m;
		struct inode *inode = open_f(m, log, 1024, options);
		ASSERT_NE(inode, nullptr);
		Open o(inode);
		const struct address_space_operations *aops = inode->i_mapping->a_ops;
		struct folio *folio = nullptr;
		void *fsdata = nullptr;
		/* Block 4 whole: nothing is read, the folio stays not up to date. */
		ASSERT_EQ(aops->write_begin(&o.f, inode->i_mapping, 4096, 1024, &folio, &fsdata), 0);
		EXPECT_FALSE(folio_test_uptodate(folio));
		memset(folio_address(folio), 'x', 512);
		EXPECT_EQ(aops->write_end(&o.f, inode->i_mapping, 4096, 1024, 512, folio, fsdata), 0);
		EXPECT_EQ(current->journal_info, nullptr);
		EXPECT_EQ(i_size_read(inode), 6000);
		std::string model(6000, 'a');
		/* The retry with the whole block is taken. */
		ASSERT_EQ(o.pwrite(4096, std::string(1024, 'y')), 1024);
		model_write(model, 4096, std::string(1024, 'y'));
		write_back_and_check(m, inode, "f", model);
	}
}

// The last folio goes to the disk with whatever lies past the end of the
// file zeroed, even when the cache holds other bytes there.
TEST_F(OneFile, TheLastBlockGoesOutZeroedPastTheEnd)
{
	LogCapture log;
	Mount m;
	struct inode *inode = open_f(m, log, 1024, "");
	ASSERT_NE(inode, nullptr);
	Open o(inode);
	ASSERT_EQ(o.pwrite(5990, std::string(10, 'z')), 10);
	struct folio *folio = filemap_get_folio(inode->i_mapping, 1);
	ASSERT_FALSE(IS_ERR(folio));
	/* Stale bytes past the end, as a store through a mapping leaves them. */
	memset((char *)folio_address(folio) + (6000 - 4096), 'g', PAGE_SIZE - (6000 - 4096));
	folio_put(folio);
	EXPECT_EQ(filemap_write_and_wait(inode->i_mapping), 0);
	struct zid4_map_blocks map = {};
	map.m_lblk = 5;
	map.m_len = 1;
	ASSERT_EQ(zid4_map_blocks(nullptr, inode, &map, 0), 1);
	const u8 *block = m.disk.data.data() + map.m_pblk * 1024;
	EXPECT_EQ(std::string((const char *)block + 870, 10), std::string(10, 'z'));
	EXPECT_EQ(std::string((const char *)block + 880, 1024 - 880), std::string(1024 - 880, '\0'));
	iput(inode);
}

// A write starting past the end zeroes the old last block's tail first:
// bytes the cache holds there (stores through a mapping) never reach the
// disk inside the grown file.
TEST_F(OneFile, AWritePastTheEndZeroesTheOldTail)
{
	for (const char *options : {"", "nodelalloc"}) {
		SCOPED_TRACE(*options ? options : "delalloc");
		LogCapture log;
		Mount m;
		struct inode *inode = open_f(m, log, 1024, options);
		ASSERT_NE(inode, nullptr);
		FaultLevel level(m, inode);
		Open o(inode);
		/* A store through a shared mapping dirties the last folio and
		 * leaves bytes past the end in it. */
		struct folio *folio = read_cache_folio(inode->i_mapping, 1, nullptr, nullptr);
		ASSERT_FALSE(IS_ERR(folio));
		struct vm_area_struct vma = {};
		vma.vm_file = &o.f;
		struct vm_fault vmf = {};
		vmf.vma = &vma;
		vmf.page = &folio->page;
		ASSERT_EQ(zid4_page_mkwrite(&vmf), (unsigned)VM_FAULT_LOCKED);
		memset((char *)folio_address(folio) + (6000 - 4096), 'g', PAGE_SIZE - (6000 - 4096));
		folio_unlock(folio);
		folio_put(folio);
		std::string model(6000, 'a');
		ASSERT_EQ(o.pwrite(20000, std::string(10, 'p')), 10);
		model_write(model, 20000, std::string(10, 'p'));
		write_back_and_check(m, inode, "f", model);
	}
}

// Short of free space for delayed allocation, writes allocate at once;
// with room again they reserve.
TEST_F(OneFile, DelayedAllocationGivesWayWhenSpaceRunsLow)
{
	LogCapture log;
	Mount m;
	struct inode *inode = open_f(m, log, 1024, "");
	ASSERT_NE(inode, nullptr);
	Open o(inode);
	std::string model(6000, 'a');
	const blkcnt_t blocks = inode->i_blocks;
	/* The watermark grows with the counters' batch: past every cluster. */
	percpu_counter_batch = 1 << 24;
	EXPECT_EQ(zid4_nonda_switch(m.sb), 1);
	ASSERT_EQ(o.pwrite(6000, std::string(3000, 'n')), 3000);
	model_write(model, 6000, std::string(3000, 'n'));
	EXPECT_EQ(ZID4_I(inode)->i_reserved_data_blocks, 0u);
	EXPECT_EQ(inode->i_blocks, blocks + 6); /* blocks 6..8 */
	EXPECT_EQ(ZID4_I(inode)->i_disksize, 9000);
	percpu_counter_batch = 0;
	EXPECT_EQ(zid4_nonda_switch(m.sb), 0);
	ASSERT_EQ(o.pwrite(9000, std::string(2000, 'r')), 2000);
	model_write(model, 9000, std::string(2000, 'r'));
	EXPECT_EQ(ZID4_I(inode)->i_reserved_data_blocks, 2u); /* blocks 9..10 */
	EXPECT_EQ(ZID4_I(inode)->i_disksize, 9000); /* its last byte is in a delayed block */
	write_back_and_check(m, inode, "f", model);
}

// Collecting folios for one mapping call: contiguous delayed blocks up to
// 2048, the folios left locked; released with invalidation, the status
// tree loses the blocks up to the first block of the last folio only.
TEST_F(OneFile, OneMappingCollectsAtMost2048Blocks)
{
	LogCapture log;
	Mount m;
	struct inode *inode = open_f(m, log, 1024, "");
	ASSERT_NE(inode, nullptr);
	Open o(inode);
	/* Blocks 6 to 3005 delayed, after the file's own 0 to 5. */
	ASSERT_EQ(o.pwrite(6144, std::string(3000 * 1024, 'm')), 3000 * 1024);
	ASSERT_EQ(ZID4_I(inode)->i_reserved_data_blocks, 3000u);
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = LONG_MAX;
	wbc.range_end = LLONG_MAX;
	struct mpage_da_data mpd = {};
	mpd.inode = inode;
	mpd.wbc = &wbc;
	mpd.can_map = 1;
	mpd.do_map = 1;
	mpd.last_page = (unsigned long)-1;
	zid4_io_submit_init(&mpd.io_submit, &wbc);
	mpd.io_submit.io_end = zid4_init_io_end(inode, GFP_KERNEL);
	ASSERT_NE(mpd.io_submit.io_end, nullptr);
	tag_pages_for_writeback(inode->i_mapping, 0, mpd.last_page);
	ASSERT_EQ(mpage_prepare_extent_to_map(&mpd), 0);
	EXPECT_EQ(mpd.map.m_lblk, 6u);
	EXPECT_EQ(mpd.map.m_len, (unsigned)MAX_WRITEPAGES_EXTENT_LEN);
	EXPECT_EQ(mpd.map.m_flags, 1u << BH_Delay);
	/* Page 0 was never dirtied; page 1 starts the run at its block 6. */
	EXPECT_EQ(mpd.first_page, 1ul);
	EXPECT_EQ(mpd.next_page, 514ul); /* pages 1-513 hold blocks 4-2055 */
	EXPECT_FALSE(mpd.scanned_until_end);
	struct folio *last = filemap_get_folio(inode->i_mapping, 513);
	ASSERT_FALSE(IS_ERR(last));
	EXPECT_TRUE(folio_test_locked(last));
	folio_put(last);

	mpage_release_unused_pages(&mpd, true);
	struct extent_status es;
	EXPECT_FALSE(zid4_es_lookup_extent(inode, 6, nullptr, &es) && zid4_es_is_delayed(&es));
	EXPECT_FALSE(zid4_es_lookup_extent(inode, 513 * 4, nullptr, &es) && zid4_es_is_delayed(&es));
	ASSERT_TRUE(zid4_es_lookup_extent(inode, 513 * 4 + 1, nullptr, &es));
	EXPECT_TRUE(zid4_es_is_delayed(&es));
	/* The removed delayed blocks gave their reservations back. */
	EXPECT_EQ(ZID4_I(inode)->i_reserved_data_blocks, 3000u - (513 * 4 - 6 + 1));
	last = filemap_get_folio(inode->i_mapping, 513);
	if (!IS_ERR(last)) {
		EXPECT_FALSE(folio_test_locked(last));
		EXPECT_FALSE(folio_test_uptodate(last));
		folio_put(last);
	}
	zid4_io_submit(&mpd.io_submit);
	EXPECT_EQ(zid4_put_io_end(mpd.io_submit.io_end), 0);
	/* What was given up is gone with its reservations. */
	truncate_inode_pages(inode->i_mapping, 0);
	zid4_es_remove_extent(inode, 0, ZID4_MAX_LOGICAL_BLOCK);
	EXPECT_EQ(ZID4_I(inode)->i_reserved_data_blocks, 0u);
	i_size_write(inode, 6000);
	iput(inode);
}

// A cyclic write-back that starts inside the file goes to its end, then
// wraps once to the start, and remembers where it stopped.
TEST_F(OneFile, CyclicWriteBackWrapsOnce)
{
	LogCapture log;
	Mount m;
	struct inode *inode = open_f(m, log, 1024, "");
	ASSERT_NE(inode, nullptr);
	Open o(inode);
	std::string model(6000, 'a');
	for (loff_t pos : {(loff_t)0, (loff_t)10 * 4096}) {
		ASSERT_EQ(o.pwrite(pos, std::string(100, 'w')), 100);
		model_write(model, (size_t)pos, std::string(100, 'w'));
	}
	inode->i_mapping->writeback_index = 5;
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nr_to_write = 1024;
	wbc.range_cyclic = 1;
	wbc.range_end = LLONG_MAX;
	EXPECT_EQ(zid4_writepages(inode->i_mapping, &wbc), 0);
	/* Page 10, then 0 and 1 (the old end's block zeroed by the second
	 * write): three folios, nothing dirty left, the next pass at 2. */
	EXPECT_EQ(wbc.nr_to_write, 1021);
	EXPECT_FALSE(mapping_tagged(inode->i_mapping, PAGECACHE_MARK_DIRTY));
	EXPECT_EQ(inode->i_mapping->writeback_index, 2ul);
	write_back_and_check(m, inode, "f", model);
}

// A folio still under write-back is skipped by write-back that does not
// wait, and stays dirty for the next pass.
TEST_F(OneFile, WriteBackThatDoesNotWaitSkipsFoliosUnderWriteBack)
{
	LogCapture log;
	Mount m;
	struct inode *inode = open_f(m, log, 1024, "");
	ASSERT_NE(inode, nullptr);
	Open o(inode);
	std::string model(6000, 'a');
	ASSERT_EQ(o.pwrite(0, std::string(100, 'k')), 100);
	model_write(model, 0, std::string(100, 'k'));
	struct folio *folio = filemap_get_folio(inode->i_mapping, 0);
	ASSERT_FALSE(IS_ERR(folio));
	/* Redirtied while an earlier write of it is still on its way. */
	folio_lock(folio);
	__folio_start_writeback(folio, true);
	folio_unlock(folio);
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nr_to_write = 1024;
	wbc.range_end = LLONG_MAX;
	EXPECT_EQ(zid4_writepages(inode->i_mapping, &wbc), 0);
	EXPECT_EQ(wbc.nr_to_write, 1024);
	EXPECT_TRUE(folio_test_dirty(folio));
	EXPECT_TRUE(folio_test_writeback(folio));
	folio_end_writeback(folio);
	folio_put(folio);
	write_back_and_check(m, inode, "f", model);
}

// Write-back that cannot allocate with nothing free on record gives the
// pages up loudly: the critical messages, the folio invalidated, and its
// delayed blocks dropped up to the first block of the folio (the later
// ones keep their entries and reservations until the inode goes).
TEST_F(OneFile, AllocationFailureWithNothingFreeDropsThePages)
{
	LogCapture log;
	Mount m;
	struct inode *inode = open_f(m, log, 1024, "");
	ASSERT_NE(inode, nullptr);
	Open o(inode);
	ASSERT_EQ(o.pwrite(8192, std::string(4096, 'q')), 4096);
	ASSERT_EQ(ZID4_I(inode)->i_reserved_data_blocks, 4u);
	/* Every group full, on record and in the allocator's view. */
	for (zid4_group_t g = 0; g < m.sbi()->s_groups_count; g++) {
		zid4_free_group_clusters_set(m.sb, zid4_get_group_desc(m.sb, g, nullptr), 0);
		zid4_get_group_info(m.sb, g)->bb_free = 0;
	}
	ASSERT_EQ(zid4_count_free_clusters(m.sb), 0u);
	EXPECT_EQ(filemap_write_and_wait(inode->i_mapping), -ENOSPC);
	std::string said = log.text();
	for (const std::string &line :
	     {"Delayed block allocation failed for inode " + std::to_string(inode->i_ino) +
		      " at logical offset 8 with max blocks 4 with error 28",
	      std::string("This should not happen!! Data will be lost"), std::string("Total free blocks count 0"),
	      std::string("Free/Dirty block details"), std::string("i_reserved_data_blocks=4")})
		EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
	EXPECT_EQ(ZID4_I(inode)->i_reserved_data_blocks, 3u);
	struct extent_status es;
	EXPECT_FALSE(zid4_es_lookup_extent(inode, 8, nullptr, &es) && zid4_es_is_delayed(&es));
	ASSERT_TRUE(zid4_es_lookup_extent(inode, 9, nullptr, &es));
	EXPECT_TRUE(zid4_es_is_delayed(&es));
	struct folio *folio = filemap_get_folio(inode->i_mapping, 2);
	ASSERT_FALSE(IS_ERR(folio));
	EXPECT_FALSE(folio_test_uptodate(folio));
	EXPECT_FALSE(folio_test_locked(folio));
	EXPECT_EQ(folio_buffers(folio), nullptr);
	folio_put(folio);
	/* The inode's end takes the rest with it, with no warning. */
	truncate_inode_pages(inode->i_mapping, 0);
	zid4_es_remove_extent(inode, 0, ZID4_MAX_LOGICAL_BLOCK);
	EXPECT_EQ(ZID4_I(inode)->i_reserved_data_blocks, 0u);
	EXPECT_EQ(said.find("reserved data blocks"), std::string::npos);
	i_size_write(inode, 6000);
	iput(inode);
}

// Reservations given back when delayed extents leave the status tree,
// with clusters of 1 and 16 blocks: whole delayed clusters count, edge
// clusters still holding delayed blocks outside the range do not, nor do
// clusters whose reservation an allocation beside them consumed (pending).
class Pending : public scratch_image::ImageTest {
protected:
	void SetUp() override { make_tree("printf b >b"); }
};

TEST_F(Pending, RemovalsGiveBackWhatTheyFree)
{
	for (bool bigalloc : {false, true}) {
		SCOPED_TRACE(bigalloc ? "16 blocks a cluster" : "one block a cluster");
		LogCapture log;
		Mount m;
		ASSERT_EQ(m.mount(make("-b 1024 " + std::string(bigalloc ? "-O bigalloc -E cluster_size=16384" : "")),
				  SB_RDONLY),
			  0)
			<< log.text();
		m.sb->s_flags &= ~SB_RDONLY;
		struct inode *b = lookup(m.sb, "b");
		ASSERT_NE(b, nullptr);
		struct zid4_inode_info *ei = ZID4_I(b);
		struct zid4_sb_info *sbi = m.sbi();
		ASSERT_TRUE(sbi->s_mount_opt & ZID4_MOUNT_DELALLOC);
		auto reserved = [&] {
			EXPECT_EQ(percpu_counter_sum(&sbi->s_dirtyclusters_counter), (s64)ei->i_reserved_data_blocks);
			return ei->i_reserved_data_blocks;
		};
		/* Away from b's own cluster 0. */
		const zid4_lblk_t B = 160;

		/* Delayed [B, B+7] and [B+20, B+23]: 12 blocks, or clusters 10 and 11. */
		ASSERT_EQ(zid4_da_reserve_space(b, bigalloc ? 2 : 12), 0);
		zid4_es_insert_delayed_extent(b, B, 8, false, false);
		zid4_es_insert_delayed_extent(b, B + 20, 4, false, false);
		zid4_es_remove_extent(b, B + 4, 4);
		/* Blocks B..B+3 keep cluster 10 reserved. */
		EXPECT_EQ(reserved(), bigalloc ? 2u : 8u);
		zid4_es_remove_extent(b, B, 24);
		EXPECT_EQ(reserved(), 0u);
		EXPECT_TRUE(RB_EMPTY_ROOT(&ei->i_pending_tree.root));
		if (!bigalloc) {
			EXPECT_EQ(log.text().find("reserved data blocks"), std::string::npos) << log.text();
			iput(b);
			continue;
		}

		/* Delayed [B+16, B+19] (cluster 11); then B+16..B+17 allocated: the
		 * allocation consumed the reservation, B+18..B+19 still delayed. */
		ASSERT_EQ(zid4_da_reserve_space(b, 1), 0);
		zid4_es_insert_delayed_extent(b, B + 16, 4, false, false);
		const blkcnt_t blocks = b->i_blocks;
		zid4_es_insert_extent(b, B + 16, 2, 5000, EXTENT_STATUS_WRITTEN, ZID4_GET_BLOCKS_DELALLOC);
		EXPECT_EQ(reserved(), 0u);
		EXPECT_EQ(b->i_blocks, blocks + 32); /* the claimed cluster, in sectors */
		EXPECT_TRUE(zid4_is_pending(b, B + 16));
		EXPECT_TRUE(zid4_is_pending(b, B + 31));
		EXPECT_FALSE(zid4_is_pending(b, B));
		/* Removing the rest gives back nothing and ends the pending. */
		zid4_es_remove_extent(b, B + 18, 2);
		EXPECT_EQ(reserved(), 0u);
		EXPECT_FALSE(zid4_is_pending(b, B + 16));

		/* One record per cluster: the second insertion keeps its spare. */
		{
			struct pending_reservation *spare1 = zid4_alloc_pending_spare(), *spare2 = zid4_alloc_pending_spare();
			write_lock(&ei->i_es_lock);
			EXPECT_EQ(__insert_pending(b, B + 40, &spare1), 1);
			EXPECT_EQ(spare1, nullptr);
			EXPECT_EQ(__insert_pending(b, B + 47, &spare2), 0);
			EXPECT_NE(spare2, nullptr);
			write_unlock(&ei->i_es_lock);
			zid4_free_pending_spare(spare2);
			EXPECT_TRUE(zid4_is_pending(b, B + 33));
			zid4_remove_pending(b, B + 40);
			EXPECT_FALSE(zid4_is_pending(b, B + 33));
		}
		EXPECT_EQ(log.text().find("reserved data blocks"), std::string::npos) << log.text();
		zid4_es_remove_extent(b, B, 64);
		iput(b);
	}
}

// Random runs of delayed blocks added and removed, against a model of
// which blocks are delayed: the reserved clusters are always those that
// hold a delayed block, with 1 and 16 blocks a cluster.
TEST_F(Pending, RandomDelayedRunsKeepTheReservationsExact)
{
	for (bool bigalloc : {false, true}) {
		SCOPED_TRACE(bigalloc ? "16 blocks a cluster" : "one block a cluster");
		LogCapture log;
		Mount m;
		ASSERT_EQ(m.mount(make("-b 1024 " + std::string(bigalloc ? "-O bigalloc -E cluster_size=16384" : "")),
				  SB_RDONLY),
			  0)
			<< log.text();
		m.sb->s_flags &= ~SB_RDONLY;
		struct inode *b = lookup(m.sb, "b");
		ASSERT_NE(b, nullptr);
		const unsigned ratio = m.sbi()->s_cluster_ratio;
		/* Blocks 160 to 479, away from b's own block. */
		const zid4_lblk_t base = 160, span = 320;
		std::vector<bool> delayed(span);
		unsigned seed = 12345;
		auto rnd = [&seed](unsigned n) {
			seed = seed * 1103515245 + 12345;
			return (seed >> 8) % n;
		};
		for (int step = 0; step < 1500; step++) {
			const zid4_lblk_t start = rnd(span), len = 1 + rnd(std::min<unsigned>(40, span - start));
			if (rnd(3)) {
				/* A write's get-block, block by block. */
				for (zid4_lblk_t i = start; i < start + len; i++) {
					struct buffer_head bh = {};
					bh.b_size = 1024;
					ASSERT_EQ(zid4_da_get_block_prep(b, base + i, &bh, 1), 0);
					ASSERT_TRUE(buffer_delay(&bh));
					delayed[i] = true;
				}
			} else {
				zid4_es_remove_extent(b, base + start, len);
				for (zid4_lblk_t i = start; i < start + len; i++)
					delayed[i] = false;
			}
			unsigned want = 0;
			for (zid4_lblk_t c = 0; c < span; c += ratio) {
				bool any = false;
				for (zid4_lblk_t i = c; i < c + ratio && i < span; i++)
					any = any || delayed[i];
				want += any;
			}
			ASSERT_EQ(ZID4_I(b)->i_reserved_data_blocks, want) << "step " << step;
			ASSERT_EQ(percpu_counter_sum(&m.sbi()->s_dirtyclusters_counter), (s64)want);
		}
		EXPECT_TRUE(RB_EMPTY_ROOT(&ZID4_I(b)->i_pending_tree.root));
		zid4_es_remove_extent(b, base, span);
		EXPECT_EQ(ZID4_I(b)->i_reserved_data_blocks, 0u);
		EXPECT_EQ(log.text().find("reserved data blocks"), std::string::npos) << log.text();
		iput(b);
	}
}

} // namespace zid4_write_back_test
