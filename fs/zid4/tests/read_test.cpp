// Files of images that zid4-image made, read the way a reader does:
// through the page cache, by seeking data and holes, by following links
// and by stat; every byte and attribute against the source tree and the
// tool's own dump, and damaged extent blocks refused without harming the
// rest of the file.
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mounted.h"

#include <host/log_capture.h>
#include <korvu/dcache.h>
#include <korvu/delayed_call.h>
#include <korvu/fs_file.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/readahead.h>
#include <korvu/stat.h>
#include <korvu/uio.h>
#include <uapi/korvu/fs.h>

namespace zid4_read_test {

using image_fixture::read_file;
using image_fixture::run_tool;
using mounted::Loaded;

// The data runs of the sparse file, block aligned for every block size,
// so that its holes are the same whatever the image's blocks.
const std::vector<std::pair<long, long>> &sparse_runs()
{
	static std::vector<std::pair<long, long>> runs = [] {
		std::vector<std::pair<long, long>> r;
		long pos = 8192;
		for (int i = 0; i < 40; i++) {
			long n = 4096L * (1 + i % 3);
			r.push_back({pos, pos + n});
			pos += n + 8192L * (1 + i % 2);
		}
		return r;
	}();
	return runs;
}
const long sparse_size = 40 * 4096L * 2 + 40 * 8192L * 2;

const unsigned link_lengths[] = {1, 59, 60, 1000};

class ReadPath : public ::testing::Test {
protected:
	static inline mounted::Scratch scratch;
	static inline std::string dir, src;

	static void SetUpTestSuite()
	{
		image_fixture::start_up();
		ASSERT_TRUE(mounted::zid4_caches());
		std::ostringstream py;
		py << "import random\n"
		      "r=random.Random(11)\n"
		      "os.makedirs(s)\n"
		      "open(s+'/empty','wb').close()\n"
		      "open(s+'/dense','wb').write(r.randbytes(300001))\n"
		      "os.link(s+'/dense', s+'/dense2')\n"
		      // One extent as long as the groups allow.
		      "open(s+'/long','wb').write(r.randbytes(12<<20))\n"
		      // 1500 one-run extents: an index level below the root at any block size.
		      "f=open(s+'/frag','wb')\n"
		      "for i in range(1500): f.seek(i*8192); f.write(r.randbytes(4096))\n"
		      "f.close()\n"
		      // Runs that start and end inside pages: a hole before data
		      // and data before a hole within one folio on small blocks.
		      "f=open(s+'/mixed','wb')\n"
		      "for i in range(200): f.seek(i*12288+(i%3)*1024); f.write(r.randbytes(1024+i*7))\n"
		      "f.close()\n"
		      "f=open(s+'/sparse','wb')\n";
		for (auto [a, b] : sparse_runs())
			py << "f.seek(" << a << "); f.write(r.randbytes(" << b - a << "))\n";
		py << "f.truncate(" << sparse_size << "); f.close()\n";
		for (unsigned n : link_lengths)
			py << "os.symlink(''.join(chr(97+(i*7)%26) for i in range(" << n << ")), s+'/ln" << n << "')\n";
		py << "os.mkfifo(s+'/fifo')\n";
		ASSERT_TRUE(scratch.make("zid4-read", py.str()));
		dir = scratch.dir;
		src = scratch.src;
	}
	static void TearDownTestSuite()
	{
		scratch.remove();
	}

	std::string img() { return dir + "/img"; }
	std::vector<u8> make(const std::string &opts)
	{
		run_tool("make " + img() + " 48M -d " + src + " " + opts);
		return read_file(img());
	}

	// The tool's dump, one line per path: type mode uid gid links size blocks mtime ctime sha path.
	std::map<std::string, std::vector<std::string>> dump()
	{
		std::map<std::string, std::vector<std::string>> out;
		std::istringstream in(run_tool("dump " + img()));
		std::string line;
		while (std::getline(in, line)) {
			std::istringstream w(line);
			std::vector<std::string> f;
			std::string t;
			while (w >> t && f.size() < 11)
				f.push_back(t);
			if (f.size() == 11 && f[10].rfind("./", 0) == 0)
				out[f[10].substr(2)] = f;
		}
		return out;
	}

	static unsigned long ino_of(struct inode *root, const std::string &name)
	{
		struct qstr q = QSTR_INIT(name.data(), (u32)name.size());
		struct zid4_dir_entry_2 *de = nullptr;
		struct buffer_head *bh = zid4_find_entry(root, &q, &de, nullptr);
		if (IS_ERR_OR_NULL(bh))
			return 0;
		unsigned long ino = le32_to_cpu(de->inode);
		brelse(bh);
		return ino;
	}
};

// An open file on an inode, as far as reads and seeks use one.
struct OpenFile {
	struct file f = {};
	explicit OpenFile(struct inode *inode)
	{
		f.f_inode = inode;
		f.f_mapping = inode->i_mapping;
		f.f_op = inode->i_fop;
		f.f_mode = FM_READ | FM_LSEEK | FM_PREAD | FM_CAN_READ;
		f.f_flags = O_NOATIME;
		spin_lock_init(&f.f_lock);
		file_ra_state_init(&f.f_ra, inode->i_mapping);
	}
	// Reads from pos in pieces of `chunk`; the bytes, or the first error.
	long read_all(loff_t pos, size_t len, size_t chunk, std::vector<u8> &out)
	{
		out.assign(len, 0xA5);
		size_t done = 0;
		while (done < len) {
			struct kiocb kiocb;
			init_sync_kiocb(&kiocb, &f);
			kiocb.ki_pos = pos + (loff_t)done;
			struct kvec kv = {out.data() + done, chunk < len - done ? chunk : len - done};
			struct iov_iter iter;
			iov_iter_kvec(&iter, ITER_DEST, &kv, 1, kv.iov_len);
			ssize_t n = f.f_op->read_iter(&kiocb, &iter);
			if (n < 0)
				return n;
			if (n == 0)
				break;
			done += (size_t)n;
		}
		out.resize(done);
		return (long)done;
	}
	loff_t seek(loff_t off, int whence) { return f.f_op->llseek(&f, off, whence); }
};

// stat as the VFS asks it.
static struct kstat stat_of(struct inode *inode, u32 mask = STATX_BASIC_STATS | STATX_BTIME | STATX_DIOALIGN)
{
	struct dentry dentry = {};
	dentry.d_inode = inode;
	struct path path = {nullptr, &dentry};
	struct kstat st = {};
	EXPECT_EQ(inode->i_op->getattr(&nop_mnt_idmap, &path, &st, mask, 0), 0);
	return st;
}

struct Config {
	const char *opts;
	unsigned bs;
} const configs[] = {
	{"-b 1024", 1024},
	{"-b 4096", 4096},
	{"-b 2048 -O ^64bit,^metadata_csum", 2048},
};

// Every file reads as its source, in odd-sized pieces and past its end;
// stat agrees with the tool's dump; a second read is served from memory.
TEST_F(ReadPath, EveryFileReadsAsTheSourceAndStatsAsTheDump)
{
	for (const Config &c : configs) {
		SCOPED_TRACE(c.opts);
		std::vector<u8> image = make(c.opts);
		auto entries = dump();
		Loaded m;
		ASSERT_TRUE(m.load(image, true));
		ASSERT_EQ(zid4_setup_system_zone(m.sb), 0);
		// Read-ahead windows come from the disk, as a mount sets them.
		m.sb->s_bdi = m.disk.bdev->bd_disk->bdi;
		struct inode *root = zid4_iget(m.sb, ZID4_ROOT_INO, ZID4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(root));
		for (const char *name : {"empty", "dense", "dense2", "long", "frag", "sparse", "mixed"}) {
			SCOPED_TRACE(name);
			std::vector<u8> want = read_file(src + "/" + name);
			unsigned long ino = ino_of(root, name);
			ASSERT_NE(ino, 0u);
			struct inode *inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
			ASSERT_FALSE(IS_ERR(inode));
			ASSERT_EQ(inode->i_fop, &zid4_file_operations);
			OpenFile of(inode);
			std::vector<u8> got;
			unsigned long before = m.disk.read_requests;
			ASSERT_EQ(of.read_all(0, want.size() + 5000, 65537, got), (long)want.size());
			ASSERT_TRUE(got == want);
			unsigned long requests = m.disk.read_requests - before;
			// Cached now: the same bytes at an odd offset, and no I/O.
			before = m.disk.read_requests;
			if (want.size() > 777) {
				ASSERT_EQ(of.read_all(777, want.size() - 777, 4095, got), (long)(want.size() - 777));
				ASSERT_EQ(0, memcmp(got.data(), want.data() + 777, got.size()));
			}
			EXPECT_EQ(m.disk.read_requests, before);
			if (!strcmp(name, "long")) {
				// Consecutive folios share requests: a whole read-ahead
				// window goes out as one, not one per page.
				unsigned long pages = want.size() / 4096;
				EXPECT_LE(requests * 8, pages) << requests << " requests for " << pages << " pages";
			}

			const auto &d = entries.at(name);
			struct kstat st = stat_of(inode);
			EXPECT_EQ(strtoul(d[1].c_str(), nullptr, 8), st.mode & 07777u);
			EXPECT_TRUE(S_ISREG(st.mode));
			EXPECT_EQ(std::to_string(from_kuid(&init_user_ns, st.uid)), d[2]);
			EXPECT_EQ(std::to_string(from_kgid(&init_user_ns, st.gid)), d[3]);
			EXPECT_EQ(std::to_string(st.nlink), d[4]);
			EXPECT_EQ(std::to_string(st.size), d[5]);
			EXPECT_EQ(std::to_string(st.blocks), d[6]);
			EXPECT_EQ(std::to_string(st.mtime.tv_sec), d[7]);
			EXPECT_EQ(st.blksize, c.bs);
			// 256-byte inodes carry the birth time; direct I/O follows the device.
			EXPECT_TRUE(st.result_mask & STATX_BTIME);
			EXPECT_TRUE(st.result_mask & STATX_DIOALIGN);
			EXPECT_EQ(st.dio_offset_align, bdev_logical_block_size(m.sb->s_bdev));
			EXPECT_EQ(st.attributes_mask, 0x100874ull);
			EXPECT_EQ(st.attributes, 0ull);
			iput(inode);
		}
		iput(root);
		zid4_release_system_zone(m.sb);
	}
}

// SEEK_DATA and SEEK_HOLE land on the source's runs, whatever the block
// size: inside a run, inside a hole, at the edges, in the trailing hole
// and past the end.
TEST_F(ReadPath, SeekDataAndHoleFollowTheRuns)
{
	const auto &runs = sparse_runs();
	auto next_data = [&](long off) -> long {
		if (off >= sparse_size)
			return -ENXIO;
		for (auto [a, b] : runs)
			if (off < b)
				return off > a ? off : a;
		return -ENXIO;
	};
	auto next_hole = [&](long off) -> long {
		if (off >= sparse_size)
			return -ENXIO;
		for (auto [a, b] : runs)
			if (off >= a && off < b)
				return b;
		return off;
	};
	for (const Config &c : configs) {
		SCOPED_TRACE(c.opts);
		std::vector<u8> image = make(c.opts);
		Loaded m;
		ASSERT_TRUE(m.load(image, true));
		struct inode *root = zid4_iget(m.sb, ZID4_ROOT_INO, ZID4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(root));
		struct inode *inode = zid4_iget(m.sb, ino_of(root, "sparse"), ZID4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(inode));
		OpenFile of(inode);
		std::vector<long> offsets = {0, 1, 8191, sparse_size - 1, sparse_size, sparse_size + 4096};
		for (auto [a, b] : runs)
			for (long o : {a - 1, a, a + 1, b - 1, b, b + 1})
				offsets.push_back(o);
		for (long o : offsets) {
			EXPECT_EQ(of.seek(o, SEEK_DATA), next_data(o)) << "SEEK_DATA " << o;
			EXPECT_EQ(of.seek(o, SEEK_HOLE), next_hole(o)) << "SEEK_HOLE " << o;
		}
		// A successful seek moves the position; the ordinary kinds stay bounded by the size.
		EXPECT_EQ(of.seek(0, SEEK_DATA), 8192);
		EXPECT_EQ(of.f.f_pos, 8192);
		EXPECT_EQ(of.seek(-10, SEEK_END), sparse_size - 10);
		EXPECT_EQ(of.seek(5, SEEK_CUR), sparse_size - 5);
		EXPECT_EQ(of.seek(-1, SEEK_SET), -EINVAL);

		// The dense file is all data; the empty one has nothing to seek.
		struct inode *dense = zid4_iget(m.sb, ino_of(root, "dense"), ZID4_IGET_NORMAL);
		struct inode *empty = zid4_iget(m.sb, ino_of(root, "empty"), ZID4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(dense));
		ASSERT_FALSE(IS_ERR(empty));
		OpenFile od(dense), oe(empty);
		EXPECT_EQ(od.seek(12345, SEEK_DATA), 12345);
		EXPECT_EQ(od.seek(12345, SEEK_HOLE), 300001);
		EXPECT_EQ(oe.seek(0, SEEK_DATA), -ENXIO);
		EXPECT_EQ(oe.seek(0, SEEK_HOLE), -ENXIO);
		iput(empty);
		iput(dense);
		iput(inode);
		iput(root);
	}
}

// Short targets live in the inode and long ones in block 0; an RCU walk
// gets a block target only once the block is cached; stat gives the
// target's length. The FIFO gets the special-inode table.
TEST_F(ReadPath, LinksAndSpecialInodes)
{
	for (const Config &c : configs) {
		SCOPED_TRACE(c.opts);
		std::vector<u8> image = make(c.opts);
		auto entries = dump();
		Loaded m;
		ASSERT_TRUE(m.load(image, true));
		struct inode *root = zid4_iget(m.sb, ZID4_ROOT_INO, ZID4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(root));
		for (unsigned n : link_lengths) {
			std::string name = "ln" + std::to_string(n);
			SCOPED_TRACE(name);
			std::string want;
			for (unsigned i = 0; i < n; i++)
				want += (char)('a' + (i * 7) % 26);
			struct inode *inode = zid4_iget(m.sb, ino_of(root, name), ZID4_IGET_NORMAL);
			ASSERT_FALSE(IS_ERR(inode));
			const bool fast = n < 60;
			EXPECT_EQ(inode->i_op, fast ? &zid4_fast_symlink_inode_operations : &zid4_symlink_inode_operations);
			struct dentry dentry = {};
			dentry.d_inode = inode;
			DEFINE_DELAYED_CALL(done);
			const char *link = inode->i_op->get_link(nullptr, inode, &done);
			if (fast) {
				ASSERT_FALSE(IS_ERR(link));
				EXPECT_EQ(std::string(link), want);
			} else {
				EXPECT_EQ(link, ERR_PTR(-ECHILD)) << "RCU walk of an uncached block";
				link = inode->i_op->get_link(&dentry, inode, &done);
				ASSERT_FALSE(IS_ERR(link)) << PTR_ERR(link);
				EXPECT_EQ(std::string(link), want);
				do_delayed_call(&done);
				clear_delayed_call(&done);
				link = inode->i_op->get_link(nullptr, inode, &done);
				ASSERT_FALSE(IS_ERR(link)) << "cached now";
				EXPECT_EQ(std::string(link), want);
			}
			do_delayed_call(&done);
			struct kstat st = stat_of(inode);
			EXPECT_TRUE(S_ISLNK(st.mode));
			EXPECT_EQ(st.size, (loff_t)n);
			EXPECT_EQ(std::to_string(st.blocks), entries.at(name)[6]);
			iput(inode);
		}
		struct inode *fifo = zid4_iget(m.sb, ino_of(root, "fifo"), ZID4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(fifo));
		EXPECT_TRUE(S_ISFIFO(fifo->i_mode));
		EXPECT_EQ(fifo->i_op, &zid4_special_inode_operations);
		EXPECT_EQ(stat_of(fifo).mode & 07777u, strtoul(entries.at("fifo")[1].c_str(), nullptr, 8));
		iput(fifo);
		iput(root);
	}
}

// A mapping of a file faults through the page cache; a synchronous one,
// which needs direct access to the device, is refused.
TEST_F(ReadPath, MappingsFaultThroughThePageCache)
{
	std::vector<u8> image = make("-b 4096");
	Loaded m;
	ASSERT_TRUE(m.load(image, true));
	struct inode *root = zid4_iget(m.sb, ZID4_ROOT_INO, ZID4_IGET_NORMAL);
	struct inode *inode = zid4_iget(m.sb, ino_of(root, "dense"), ZID4_IGET_NORMAL);
	ASSERT_FALSE(IS_ERR(inode));
	OpenFile of(inode);
	struct vm_area_struct vma = {};
	vma.__vm_flags = VM_READ | VM_SHARED | VM_SYNC;
	EXPECT_EQ(of.f.f_op->mmap(&of.f, &vma), -EOPNOTSUPP);
	vma.__vm_flags = VM_READ | VM_SHARED;
	EXPECT_EQ(of.f.f_op->mmap(&of.f, &vma), 0);
	ASSERT_EQ(vma.vm_ops, &zid4_file_vm_ops);
	EXPECT_EQ(vma.vm_ops->fault, filemap_fault);
	EXPECT_EQ(vma.vm_ops->map_pages, filemap_map_pages);
	EXPECT_EQ(vma.vm_ops->page_mkwrite, zid4_page_mkwrite);
	iput(inode);
	iput(root);
}

// A link whose block 0 is a hole is corruption, reported on the inode.
TEST_F(ReadPath, LinkWithoutItsBlockIsCorrupt)
{
	std::vector<u8> image = make("-b 1024");
	unsigned long ino;
	size_t slot;
	u32 seed;
	unsigned isize;
	{
		Loaded m;
		ASSERT_TRUE(m.load(image, true));
		struct inode *root = zid4_iget(m.sb, ZID4_ROOT_INO, ZID4_IGET_NORMAL);
		ino = ino_of(root, "ln1000");
		iput(root);
		slot = m.slot(ino);
		seed = m.sbi->s_csum_seed;
		isize = m.sbi->s_inode_size;
	}
	// An empty extent root: the link keeps its size and blocks but has
	// no block 0.
	put_unaligned_le16(0, image.data() + slot + 40 + 2);
	mounted::reseal(image.data() + slot, isize, seed, (u32)ino);
	Loaded m;
	ASSERT_TRUE(m.load(image, true));
	struct inode *inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
	ASSERT_FALSE(IS_ERR(inode)) << PTR_ERR(inode);
	ASSERT_EQ(inode->i_op, &zid4_symlink_inode_operations);
	struct dentry dentry = {};
	dentry.d_inode = inode;
	DEFINE_DELAYED_CALL(done);
	LogCapture log;
	EXPECT_EQ(inode->i_op->get_link(&dentry, inode, &done), ERR_PTR(-EUCLEAN));
	EXPECT_NE(log.text().find("bad symlink."), std::string::npos) << log.text();
	iput(inode);
}

// A damaged extent leaf fails the reads and seeks that need it with the
// tree check's error, and only those: the rest of the file still reads.
TEST_F(ReadPath, DamagedLeavesFailOnlyTheirRange)
{
	struct Case {
		const char *what;
		size_t at; /* byte of the leaf block to flip */
		int err;
	} const cases[] = {
		{"magic", 0, -EUCLEAN},
		{"the tail checksum", 4092, -EBADMSG},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		std::vector<u8> image = make("-b 4096");
		std::vector<u8> want = read_file(src + "/frag");
		unsigned long ino;
		zid4_fsblk_t leaf = 0;
		{
			Loaded m;
			ASSERT_TRUE(m.load(image, true));
			struct inode *root = zid4_iget(m.sb, ZID4_ROOT_INO, ZID4_IGET_NORMAL);
			ino = ino_of(root, "frag");
			iput(root);
			// Down the first index entries to the first leaf.
			const u8 *node = image.data() + m.slot(ino) + 40;
			while (get_unaligned_le16(node + 6) > 0) {
				zid4_fsblk_t child = get_unaligned_le32(node + 12 + 4) |
						     ((zid4_fsblk_t)get_unaligned_le16(node + 12 + 8) << 32);
				node = image.data() + child * 4096;
				leaf = child;
			}
		}
		ASSERT_NE(leaf, 0u);
		image[leaf * 4096 + k.at] ^= 0x40;
		Loaded m;
		ASSERT_TRUE(m.load(image, true));
		struct inode *inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(inode));
		OpenFile of(inode);
		LogCapture log;
		std::vector<u8> got;
		EXPECT_EQ(of.read_all(0, 4096, 4096, got), -EIO);
		EXPECT_EQ(of.seek(0, SEEK_DATA), k.err);
		EXPECT_NE(log.text().find("ZID4-fs error"), std::string::npos) << log.text();
		// The last run lies under another leaf.
		long last = (long)want.size() - 4096;
		ASSERT_EQ(of.read_all(last, 4096, 4096, got), 4096);
		EXPECT_EQ(0, memcmp(got.data(), want.data() + last, 4096));
		iput(inode);
	}
}

// Block buffers of a file: a hole is null, a mapped block reads as the
// source, a batch leaves holes null, and a batch that meets an illegal
// block gives its error with no buffer kept.
TEST_F(ReadPath, FileBlockBuffers)
{
	std::vector<u8> image = make("-b 1024");
	std::vector<u8> want = read_file(src + "/sparse");
	Loaded m;
	ASSERT_TRUE(m.load(image, true));
	struct inode *root = zid4_iget(m.sb, ZID4_ROOT_INO, ZID4_IGET_NORMAL);
	struct inode *inode = zid4_iget(m.sb, ino_of(root, "sparse"), ZID4_IGET_NORMAL);
	ASSERT_FALSE(IS_ERR(inode));
	EXPECT_EQ(zid4_bread(nullptr, inode, 0, 0), nullptr);
	struct buffer_head *bh = zid4_bread(nullptr, inode, 8, 0);
	ASSERT_FALSE(IS_ERR_OR_NULL(bh));
	EXPECT_TRUE(buffer_uptodate(bh));
	EXPECT_EQ(0, memcmp(bh->b_data, want.data() + 8192, 1024));
	brelse(bh);
	// A cached-only lookup of a block just read finds it without I/O.
	unsigned long before = m.disk.read_requests;
	bh = zid4_getblk(nullptr, inode, 8, ZID4_GET_BLOCKS_CACHED_ONLY);
	ASSERT_FALSE(IS_ERR_OR_NULL(bh));
	EXPECT_EQ(m.disk.read_requests, before);
	brelse(bh);

	struct buffer_head *bhs[16];
	for (bool wait : {true, false}) {
		ASSERT_EQ(zid4_bread_batch(inode, 4, 16, wait, bhs), 0);
		for (int i = 0; i < 16; i++) {
			long off = (4 + i) * 1024L;
			bool data = false;
			for (auto [a, b] : sparse_runs())
				data |= off >= a && off < b;
			ASSERT_EQ(bhs[i] != nullptr, data) << i;
			if (bhs[i]) {
				wait_on_buffer(bhs[i]);
				EXPECT_EQ(0, memcmp(bhs[i]->b_data, want.data() + off, 1024)) << i;
			}
			brelse(bhs[i]);
		}
	}
	// The last block a file can name is corrupt by definition.
	for (auto &b : bhs)
		b = reinterpret_cast<struct buffer_head *>(0x1);
	EXPECT_EQ(zid4_bread_batch(inode, ZID4_MAX_LOGICAL_BLOCK - 4, 8, true, bhs), -EUCLEAN);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(bhs[i], nullptr) << i;
	EXPECT_EQ(bhs[4], ERR_PTR(-EUCLEAN));
	iput(inode);
	iput(root);
}

} // namespace zid4_read_test
