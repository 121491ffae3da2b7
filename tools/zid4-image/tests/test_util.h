// What the zid4-image tests share: the table of feature sets, a
// source tree on the host with every kind of entry, running the manifest
// script, and patching images in ways that keep (or break) checksums.
#pragma once

#include <gtest/gtest.h>
#include <host/test_paths.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "check.h"
#include "checksum.h"
#include "dump.h"
#include "fill.h"
#include "journal.h"
#include "mkfs.h"
#include "mkfs_internal.h"
#include "reader.h"

namespace zid4test {

using namespace zid4img;

struct FeatureSet {
	const char *name;
	uint64_t size;
	uint32_t block_size;
	std::vector<std::string> features;
	uint32_t inode_size;
	std::map<std::string, std::string> extended;
};

// About a dozen feature sets: the defaults and the variants the file
// system's tests need.
inline const std::vector<FeatureSet> &feature_sets()
{
	static const std::vector<FeatureSet> sets = {
		{"defaults_1k", 40 << 20, 0, {}, 256, {}},
		{"defaults_4k", 64 << 20, 4096, {}, 256, {}},
		{"no_64bit", 40 << 20, 0, {"^64bit"}, 256, {}},
		{"meta_bg", 40 << 20, 0, {"meta_bg"}, 256, {{"blocks_per_group", "1024"}}},
		{"uninit_bg", 40 << 20, 0, {"^metadata_csum", "uninit_bg"}, 256, {{"blocks_per_group", "4096"}}},
		{"bigalloc", 64 << 20, 4096, {"bigalloc"}, 256, {}},
		{"no_flex_bg", 40 << 20, 0, {"^flex_bg"}, 256, {{"blocks_per_group", "4096"}}},
		{"inline_data", 40 << 20, 0, {"inline_data"}, 256, {}},
		{"fast_commit", 40 << 20, 0, {"fast_commit", "orphan_file"}, 256, {}},
		{"quota_project", 40 << 20, 0, {"quota", "project"}, 256, {}},
		{"mmp", 40 << 20, 2048, {"mmp", "sparse_super2"}, 256, {}},
		{"casefold", 40 << 20, 0, {"casefold", "csum_seed"}, 256, {{"casefold_dirs", "/many"}}},
		{"lazy_itable", 40 << 20, 0, {"largedir"}, 256, {{"lazy_itable_init", "1"}, {"blocks_per_group", "2048"}}},
		{"indirect_128", 40 << 20, 0,
		 {"^extents", "^flex_bg", "^64bit", "^metadata_csum", "^huge_file", "^dir_nlink", "^extra_isize"}, 128, {}},
	};
	return sets;
}

inline MakeOptions options_for(const FeatureSet &fs)
{
	MakeOptions o;
	o.size = fs.size;
	o.block_size = fs.block_size;
	o.features = fs.features;
	o.inode_size = fs.inode_size;
	o.extended = fs.extended;
	o.extended["time"] = "1700000000";
	o.uuid = "6a2b1c9d-0e3f-4a5b-8c7d-1e2f3a4b5c6d";
	return o;
}

// Entries of a tree given directly to the maker.
inline std::unique_ptr<SourceNode> src_node(const std::string &name, uint16_t mode)
{
	auto n = std::make_unique<SourceNode>();
	n->name = name;
	n->mode = mode;
	n->atime = n->mtime = n->ctime = 1700000000;
	return n;
}

inline SourceNode *src_file(SourceNode *dir, const std::string &name, const std::string &data)
{
	auto n = src_node(name, S_REG | 0644);
	n->data = data;
	n->size = data.size();
	return dir->add(std::move(n));
}

class TempDir {
public:
	TempDir()
	{
		const char *base = getenv("TMPDIR");
		std::string t = std::string(base && *base ? base : "/tmp") + "/zid4img.XXXXXX";
		std::vector<char> buf(t.begin(), t.end());
		buf.push_back('\0');
		if (!mkdtemp(buf.data()))
			throw std::runtime_error("mkdtemp failed");
		path_ = buf.data();
	}
	~TempDir()
	{
		std::string cmd = "rm -rf '" + path_ + "'";
		if (system(cmd.c_str()) != 0)
			fprintf(stderr, "cannot remove %s\n", path_.c_str());
	}
	const std::string &path() const { return path_; }

private:
	std::string path_;
};

inline void write_file(const std::string &path, const std::string &data)
{
	FILE *f = fopen(path.c_str(), "wb");
	ASSERT_TRUE(f) << path;
	ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
	fclose(f);
}

inline std::string random_bytes(std::mt19937 &rng, size_t n)
{
	std::string s(n, '\0');
	for (auto &c : s)
		c = (char)rng();
	return s;
}

inline void set_times(const std::string &path, int64_t atime, int64_t mtime)
{
	struct timespec ts[2] = {{(time_t)atime, 123}, {(time_t)mtime, 456789}};
	ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Builds a tree with every kind of entry the maker handles: small files
// at the inline-data boundaries, large and sparse files, a file of many
// extents, a directory large enough for a two-level hashed index with
// 1 KiB blocks, short and long links, hard links, a FIFO and a socket,
// odd modes and times, and attributes in the inode, in blocks and shared.
inline void build_source_tree(const std::string &root)
{
	std::mt19937 rng(42);
	auto p = [&](const std::string &rel) { return root + "/" + rel; };
	for (const char *d : {"many", "wide", "nested", "nested/a", "nested/a/b", "empty", "links"})
		ASSERT_EQ(mkdir(p(d).c_str(), 0755), 0) << d;
	for (size_t n : {0, 1, 40, 60, 61, 127, 128, 129, 1023, 1024, 4095, 4096, 4097, 70000})
		write_file(p("size_" + std::to_string(n)), random_bytes(rng, n));
	// Holes: data at 1 MiB and at the end of 5 MiB.
	{
		int fd = open(p("sparse").c_str(), O_CREAT | O_WRONLY, 0644);
		ASSERT_GE(fd, 0);
		std::string d = random_bytes(rng, 8192);
		ASSERT_EQ(pwrite(fd, d.data(), d.size(), 1 << 20), (ssize_t)d.size());
		ASSERT_EQ(pwrite(fd, d.data(), 100, (5 << 20) - 100), 100);
		close(fd);
	}
	// Every other 4 KiB block written: far more extents than the inode holds.
	{
		int fd = open(p("fragmented").c_str(), O_CREAT | O_WRONLY, 0644);
		ASSERT_GE(fd, 0);
		for (int i = 0; i < 120; i++) {
			std::string d = random_bytes(rng, 4096);
			ASSERT_EQ(pwrite(fd, d.data(), d.size(), (off_t)i * 8192), 4096);
		}
		close(fd);
	}
	// Names long enough that a 1 KiB leaf holds four: the index needs two levels.
	for (int i = 0; i < 560; i++) {
		std::string name = "entry_" + std::to_string(i) + "_" + std::string(180 + i % 17, 'a' + i % 26);
		write_file(p("many/" + name), std::to_string(i));
	}
	for (int i = 0; i < 300; i++)
		write_file(p("wide/f" + std::to_string(i)), "");
	write_file(p("nested/a/b/deep"), "deep file\n");
	write_file(p("links/target"), "the target\n");
	ASSERT_EQ(link(p("links/target").c_str(), p("links/hard1").c_str()), 0);
	ASSERT_EQ(link(p("links/target").c_str(), p("nested/a/hard2").c_str()), 0);
	ASSERT_EQ(symlink("target", p("links/short").c_str()), 0);
	ASSERT_EQ(symlink(std::string(59, 's').c_str(), p("links/fifty_nine").c_str()), 0);
	ASSERT_EQ(symlink(std::string(60, 't').c_str(), p("links/sixty").c_str()), 0);
	ASSERT_EQ(symlink(("../" + std::string(300, 'u')).c_str(), p("links/long").c_str()), 0);
	ASSERT_EQ(mkfifo(p("fifo").c_str(), 0640), 0);
	{
		int s = socket(AF_UNIX, SOCK_STREAM, 0);
		ASSERT_GE(s, 0);
		struct sockaddr_un a = {};
		a.sun_family = AF_UNIX;
		std::string sp = p("socket");
		ASSERT_LT(sp.size(), sizeof(a.sun_path));
		memcpy(a.sun_path, sp.c_str(), sp.size() + 1);
		ASSERT_EQ(bind(s, (struct sockaddr *)&a, sizeof(a)), 0);
		close(s);
	}
	write_file(p("modes_setuid"), "x");
	ASSERT_EQ(chmod(p("modes_setuid").c_str(), 04755), 0);
	write_file(p("modes_none"), "x");
	ASSERT_EQ(chmod(p("modes_none").c_str(), 0), 0);
	ASSERT_EQ(chmod(p("empty").c_str(), 01777), 0);
	// Attributes: small (in the inode), large (in a block), and the same
	// large set on two files (one shared block).
	std::string big(700, 'v');
	for (const char *f : {"size_1", "size_4096", "size_70000"})
		setxattr(p(f).c_str(), "user.small", "hello", 5, 0);
	for (const char *f : {"size_4096", "size_70000"})
		setxattr(p(f).c_str(), "user.big", big.data(), big.size(), 0);
	setxattr(p("nested").c_str(), "user.dir", "on a directory", 14, 0);
	set_times(p("size_40"), 86400, -1000);		// before 1970
	set_times(p("size_61"), 4102444800, 4102444800); // 2100: needs the extra time bits
	set_times(p("nested/a/b/deep"), 1, 2);
}

inline std::string run(const std::string &cmd, int *status = nullptr)
{
	FILE *f = popen(cmd.c_str(), "r");
	if (!f)
		return "";
	std::string out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		out.append(buf, n);
	int st = pclose(f);
	if (status)
		*status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	return out;
}

inline std::string manifest_of(const std::string &dir, bool blocks)
{
	int st;
	std::string out = run("BB=busybox busybox sh " + beside_program(ZID4_MANIFEST_SCRIPT) + (blocks ? " " : " -B ") + "'" +
				      dir + "'",
			      &st);
	EXPECT_EQ(st, 0);
	return out;
}

inline std::string dump_of(Device &dev, bool blocks = false, const std::string &path = "")
{
	Image img(dev);
	EXPECT_EQ(img.open(), "");
	std::ostringstream out, err;
	EXPECT_TRUE(dump_manifest(img, path, blocks, out, err)) << err.str();
	return out.str();
}

inline std::unique_ptr<MemDevice> make_image(const MakeOptions &o)
{
	auto dev = std::make_unique<MemDevice>(o.size);
	make_filesystem(*dev, o);
	return dev;
}

inline std::string faults_text(const CheckResult &r)
{
	std::ostringstream s;
	print_check(r, s, true);
	return s.str();
}

inline CheckResult check(Device &dev, bool replay = false, Device *jdev = nullptr)
{
	CheckOptions o;
	o.replay = replay;
	o.journal_device = jdev;
	return check_image(dev, o);
}

// Image surgery for the corruption tests.
struct Patch {
	Device &dev;
	Image img;
	explicit Patch(Device &d) : dev(d), img(d) { EXPECT_EQ(img.open(), ""); }
	const Geometry &g() const { return img.g; }

	uint32_t ino_of(const std::string &path)
	{
		uint32_t ino = 0;
		EXPECT_TRUE(lookup_path(img, path, &ino, [](const std::string &, const std::string &) {})) << path;
		return ino;
	}
	std::vector<uint8_t> inode(uint32_t ino)
	{
		std::vector<uint8_t> raw(g().inode_size);
		EXPECT_TRUE(img.read_inode(ino, raw.data()));
		return raw;
	}
	void put_inode(uint32_t ino, std::vector<uint8_t> raw, bool fix_csum = true)
	{
		if (fix_csum)
			g().inode_csum_set(ino, raw.data());
		EXPECT_TRUE(img.write_inode(ino, raw.data()));
	}
	BlockMap map(uint32_t ino)
	{
		auto raw = inode(ino);
		return walk_block_map(img, ino, decode_inode(g(), raw.data()), raw.data(),
				      [](const std::string &, const std::string &) {});
	}
	std::vector<uint8_t> block(uint64_t b)
	{
		std::vector<uint8_t> d(g().block_size);
		EXPECT_TRUE(img.read_block(b, d.data()));
		return d;
	}
	void put_block(uint64_t b, const std::vector<uint8_t> &d)
	{
		EXPECT_TRUE(dev.write(b * g().block_size, d.data(), d.size()));
	}
	void flip(uint64_t byte_offset, uint8_t mask = 0x10)
	{
		uint8_t v;
		ASSERT_TRUE(dev.read(byte_offset, &v, 1));
		v ^= mask;
		ASSERT_TRUE(dev.write(byte_offset, &v, 1));
	}
	// Rewrites a group's descriptor (with its checksum) from `d`.
	void put_desc(uint32_t grp, const GroupDesc &d)
	{
		uint32_t nr = grp / g().desc_per_block;
		uint64_t b = g().descriptor_loc(nr);
		auto blk = block(b);
		uint8_t *raw = blk.data() + (grp % g().desc_per_block) * g().desc_size;
		encode_desc(g(), d, raw);
		put_le16(raw + ZOFF(zid4_group_desc, bg_checksum), g().group_csums() ? g().desc_csum(grp, raw) : 0);
		put_block(b, blk);
	}
	// Sets or clears a block's bit and keeps bitmap and descriptor checksums right.
	void set_block_bit(uint64_t blk, bool on)
	{
		uint32_t grp = g().group_of_block(blk);
		GroupDesc d = img.descs[grp];
		auto bm = block(d.block_bitmap);
		uint64_t bit = (blk - g().group_first_block(grp)) >> g().cluster_bits;
		if (on)
			set_bit(bm.data(), bit);
		else
			clear_bit(bm.data(), bit);
		put_block(d.block_bitmap, bm);
		d.block_bitmap_csum = g().bitmap_csum(bm.data(), g().clusters_per_group / 8);
		d.flags &= ~ZID4_BG_BLOCK_UNINIT;
		put_desc(grp, d);
	}
};

} // namespace zid4test
