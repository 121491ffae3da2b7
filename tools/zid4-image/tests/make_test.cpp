// Making images: every feature set yields an image that checks clean and
// whose dump equals the manifest the guest-side script prints for the
// source tree; the formats' details land where the readers expect them.
#include <fstream>
#include <iterator>

#include "test_util.h"

namespace make_test {

using namespace zid4test;

// One source tree and one run of the manifest script serve every set.
TEST(MakeImage, EachFeatureSetChecksCleanAndDumpsAsTheSourceTree)
{
	TempDir tmp;
	std::string src = tmp.path() + "/src";
	ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
	build_source_tree(src);
	// Block counts depend on the host's file system: "-" on both sides.
	std::string manifest = manifest_of(src, false);
	ASSERT_NE(manifest.find(" ./many/entry_0_"), std::string::npos);
	ASSERT_NE(manifest.find("s 0755"), std::string::npos) << "the tree has a socket";
	for (const FeatureSet &fs : feature_sets()) {
		SCOPED_TRACE(fs.name);
		MakeOptions o = options_for(fs);
		o.source_dir = src;
		auto dev = make_image(o);
		CheckResult r = check(*dev);
		EXPECT_TRUE(r.faults.empty()) << faults_text(r);
		// 128-byte inodes hold 32-bit times: later ones are clamped.
		std::string want = manifest;
		if (fs.inode_size == 128)
			for (size_t at; (at = want.find(" 4102444800 ")) != std::string::npos;)
				want.replace(at, 12, " 2147483647 ");
		EXPECT_EQ(dump_of(*dev), want);
	}
}

// A tree given directly, with what a host directory cannot easily carry.
std::unique_ptr<SourceNode> api_tree()
{
	auto root = src_node("", S_DIR | 0755);
	src_file(root.get(), "f40", std::string(40, 'a'));
	src_file(root.get(), "f61", std::string(61, 'b'));
	src_file(root.get(), "f200", std::string(200, 'c'));
	SourceNode *small = root->add(src_node("small", S_DIR | 0700));
	src_file(small, "x", "1");
	src_file(small, "y", "2");
	SourceNode *big = root->add(src_node("big", S_DIR | 0755));
	for (int i = 0; i < 400; i++)
		src_file(big, "name_" + std::to_string(i) + std::string(100, 'q'), "");
	auto chr = src_node("null", S_CHR | 0666);
	chr->rdev_major = 1;
	chr->rdev_minor = 3;
	root->add(std::move(chr));
	auto blk = src_node("disk", S_BLK | 0660);
	blk->rdev_major = 300;
	blk->rdev_minor = 70000;
	root->add(std::move(blk));
	SourceNode *a = src_file(root.get(), "shared_a", "a");
	SourceNode *b = src_file(root.get(), "shared_b", "b");
	for (SourceNode *n : {a, b}) {
		n->xattrs.push_back({ZID4_XATTR_INDEX_USER, "one", std::string(400, '1')});
		n->xattrs.push_back({ZID4_XATTR_INDEX_TRUSTED, "two", std::string(300, '2')});
	}
	SourceNode *acl = src_file(root.get(), "acl", "with an access list");
	// owner rw, named user 1000 r, group r, mask r, other none
	std::string v = std::string("\x01\0\0\0", 4) + std::string("\x01\0\x06\0", 4) +
			std::string("\x02\0\x04\0\xe8\x03\0\0", 8) + std::string("\x04\0\x04\0", 4) +
			std::string("\x10\0\x04\0", 4) + std::string("\x20\0\0\0", 4);
	acl->xattrs.push_back({ZID4_XATTR_INDEX_POSIX_ACL_ACCESS, "", v});
	auto old = src_node("old", S_REG | 0644);
	old->mtime = -1000;
	old->ctime = 4102444800; // 2100
	old->ctime_ns = 999999999;
	root->add(std::move(old));
	return root;
}

struct Facts {
	std::unique_ptr<MemDevice> dev;
	std::unique_ptr<Patch> p;
	explicit Facts(const std::vector<std::string> &features)
	{
		static auto tree = api_tree();
		MakeOptions o = options_for(feature_sets()[0]);
		o.features = features;
		o.source = tree.get();
		dev = make_image(o);
		CheckResult r = check(*dev);
		EXPECT_TRUE(r.faults.empty()) << faults_text(r);
		p = std::make_unique<Patch>(*dev);
	}
	DiskInode inode(const std::string &path)
	{
		auto raw = p->inode(p->ino_of(path));
		return decode_inode(p->g(), raw.data());
	}
	std::vector<XattrEntry> in_inode_xattrs(const std::string &path)
	{
		auto raw = p->inode(p->ino_of(path));
		std::vector<XattrEntry> x;
		bool present;
		inode_xattrs(p->g(), raw.data(), &x, [](const std::string &, const std::string &) {}, "", &present);
		return x;
	}
};

TEST(MakeImage, InlineDataSitsInTheInodeAndItsDataAttribute)
{
	Facts f({"inline_data"});
	struct {
		const char *path;
		size_t value; // bytes of "system.data" beyond i_block
	} cases[] = {{"f40", 0}, {"f61", 1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		DiskInode d = f.inode(c.path);
		EXPECT_TRUE(d.has_flag(ZID4_INODE_INLINE_DATA));
		EXPECT_FALSE(d.has_flag(ZID4_INODE_EXTENTS));
		EXPECT_EQ(d.blocks512, 0u);
		auto x = f.in_inode_xattrs(c.path);
		ASSERT_FALSE(x.empty());
		EXPECT_EQ(x[0].index, ZID4_XATTR_INDEX_SYSTEM);
		EXPECT_EQ(x[0].name, "data");
		EXPECT_EQ(x[0].value.size(), c.value);
	}
	// 200 bytes pass the largest inline size of a 256-byte inode (128).
	EXPECT_FALSE(f.inode("f200").has_flag(ZID4_INODE_INLINE_DATA));
	// A small directory: the parent's number first, then records.
	DiskInode dir = f.inode("small");
	EXPECT_TRUE(dir.has_flag(ZID4_INODE_INLINE_DATA));
	EXPECT_EQ(dir.size, 60u);
	EXPECT_EQ(dir.block[0], (uint32_t)ZID4_ROOT_INO);
	EXPECT_EQ(f.inode("").has_flag(ZID4_INODE_INLINE_DATA), false) << "the root keeps a block";
}

TEST(MakeImage, RecordsLandInTheirSpecifiedForms)
{
	Facts f({});
	const Geometry &g = f.p->g();
	// Devices: small numbers in the old encoding, large ones in the new.
	DiskInode null = f.inode("null");
	EXPECT_EQ(null.block[0], 0x0103u);
	DiskInode disk = f.inode("disk");
	EXPECT_EQ(disk.block[0], 0u);
	EXPECT_EQ(disk.block[1], (70000u & 0xFF) | (300u << 8) | ((70000u & ~0xFFu) << 12));
	EXPECT_EQ(disk.block[2], 0u);
	// Identical attribute sets share one block, counting both owners.
	DiskInode a = f.inode("shared_a"), b = f.inode("shared_b");
	ASSERT_NE(a.file_acl, 0u);
	EXPECT_EQ(a.file_acl, b.file_acl);
	auto blk = f.p->block(a.file_acl);
	EXPECT_EQ(le32(blk.data() + ZOFF(zid4_xattr_header, h_refcount)), 2u);
	EXPECT_EQ(a.blocks512, 2u * (g.block_size / 512)) << "data block and attribute block";
	// Times before 1970 and after 2038 survive the 34-bit encoding.
	DiskInode old = f.inode("old");
	EXPECT_EQ(old.mtime, -1000);
	EXPECT_EQ(old.ctime, 4102444800);
	EXPECT_EQ(old.ctime_ns, 999999999u);
	// A directory of 400 long names is hashed.
	DiskInode big = f.inode("big");
	EXPECT_TRUE(big.has_flag(ZID4_INODE_INDEX));
	EXPECT_TRUE(big.has_flag(ZID4_INODE_EXTENTS));
	// Superblock defaults.
	const uint8_t *sb = f.p->img.sb;
	EXPECT_EQ(g.block_size, 1024u);
	EXPECT_EQ(g.inode_size, 256u);
	for (uint32_t c : {ZID4_FEATURE_COMPAT_HAS_JOURNAL, ZID4_FEATURE_COMPAT_EXT_ATTR, ZID4_FEATURE_COMPAT_RESIZE_INODE,
			   ZID4_FEATURE_COMPAT_DIR_INDEX})
		EXPECT_TRUE(g.compat & c) << c;
	for (uint32_t i : {ZID4_FEATURE_INCOMPAT_FILETYPE, ZID4_FEATURE_INCOMPAT_EXTENTS, ZID4_FEATURE_INCOMPAT_64BIT,
			   ZID4_FEATURE_INCOMPAT_FLEX_BG})
		EXPECT_TRUE(g.incompat & i) << i;
	for (uint32_t r : {ZID4_FEATURE_RO_COMPAT_SPARSE_SUPER, ZID4_FEATURE_RO_COMPAT_HUGE_FILE,
			   ZID4_FEATURE_RO_COMPAT_DIR_NLINK, ZID4_FEATURE_RO_COMPAT_EXTRA_ISIZE,
			   ZID4_FEATURE_RO_COMPAT_METADATA_CSUM})
		EXPECT_TRUE(g.ro_compat & r) << r;
	EXPECT_FALSE(g.ro_compat & ZID4_FEATURE_RO_COMPAT_GDT_CSUM);
	EXPECT_EQ(le32(sb + ZOFF(zid4_super_block, s_flags)), (uint32_t)ZID4_FLAGS_SIGNED_HASH);
	EXPECT_EQ(le32(sb + ZOFF(zid4_super_block, s_journal_inum)), (uint32_t)ZID4_JOURNAL_INO);
	EXPECT_EQ(le16(sb + ZOFF(zid4_super_block, s_want_extra_isize)), 32u);
	EXPECT_GT(g.groups, 1u);
	bool uninit = false;
	for (uint32_t grp = 1; grp < g.groups; grp++)
		uninit |= f.p->img.descs[grp].flags & ZID4_BG_INODE_UNINIT;
	EXPECT_TRUE(uninit) << "groups without inodes stay uninitialised";
}

// The last group of a multi-group image keeps its block bitmap on the
// disk, never marked uninitialised, and a short last group's bitmap has
// every bit past its clusters set; a middle group may stay uninitialised.
// Read from the raw descriptors and bitmaps, not through the checker.
TEST(MakeImage, TheLastGroupsBitmapIsWrittenWithItsPadding)
{
	struct {
		const char *what;
		uint64_t size;
		uint32_t block_size;
		std::vector<std::string> features;
		std::map<std::string, std::string> extended;
	} cases[] = {
		{"64M of 1 KiB blocks", 64ull << 20, 1024, {}, {}},
		{"a partial last group", 65ull << 20, 1024, {}, {}},
		{"4 KiB blocks, partial", 400ull << 20, 4096, {}, {}},
		{"descriptor checksums without metadata_csum", 64ull << 20, 1024, {"^metadata_csum", "uninit_bg"}, {}},
		{"bigalloc, partial", 300ull << 20, 1024, {"bigalloc"}, {{"cluster_size", "4096"}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		MakeOptions o = options_for(feature_sets()[0]);
		o.size = c.size;
		o.block_size = c.block_size;
		o.features = c.features;
		o.extended.insert(c.extended.begin(), c.extended.end());
		auto dev = make_image(o);
		Patch p(*dev);
		const Geometry &g = p.g();
		ASSERT_GT(g.groups, 2u);
		bool middle_uninit = false;
		for (uint32_t grp = 1; grp + 1 < g.groups; grp++)
			middle_uninit |= p.img.descs[grp].flags & ZID4_BG_BLOCK_UNINIT;
		EXPECT_TRUE(middle_uninit);
		const GroupDesc &last = p.img.descs[g.groups - 1];
		EXPECT_FALSE(last.flags & ZID4_BG_BLOCK_UNINIT);
		uint64_t blocks = g.blocks_count - g.group_first_block(g.groups - 1);
		uint64_t clusters = (blocks + g.cluster_ratio - 1) / g.cluster_ratio;
		std::vector<uint8_t> bm = p.block(last.block_bitmap);
		uint64_t unset = 0;
		for (uint64_t bit = clusters; bit < (uint64_t)g.block_size * 8; bit++)
			unset += !test_bit(bm.data(), bit);
		EXPECT_EQ(0u, unset) << clusters << " clusters in the last group";
		CheckResult r = check(*dev);
		EXPECT_TRUE(r.faults.empty()) << faults_text(r);
	}
	// The checker finds the flag on a last group.
	MakeOptions o = options_for(feature_sets()[0]);
	o.size = 64ull << 20;
	o.block_size = 1024;
	auto dev = make_image(o);
	Patch p(*dev);
	GroupDesc d = p.img.descs[p.g().groups - 1];
	d.flags |= ZID4_BG_BLOCK_UNINIT;
	p.put_desc(p.g().groups - 1, d);
	EXPECT_TRUE(check(*dev).has("gd-flags"));
}

// Filling the free blocks of images of several layouts (bigalloc and
// groups never initialised among them): every block the superblock counts
// free takes the byte and only those, so that the image still checks
// clean and dumps the same tree.
TEST(MakeImage, FillTouchesOnlyFreeBlocks)
{
	auto tree = api_tree();
	for (const char *name : {"defaults_1k", "bigalloc", "uninit_bg", "indirect_128"}) {
		SCOPED_TRACE(name);
		FeatureSet fs;
		for (const FeatureSet &f : feature_sets())
			if (std::string(f.name) == name)
				fs = f;
		MakeOptions o = options_for(fs);
		o.source = tree.get();
		auto dev = make_image(o);
		std::string before = dump_of(*dev, true);
		uint64_t filled = 0;
		ASSERT_EQ(fill_free_blocks(*dev, 0xA5, &filled), "");
		Patch p(*dev);
		const uint8_t *sb = p.img.sb;
		uint64_t free_blocks = le32(sb + ZOFF(zid4_super_block, s_free_blocks_count_lo)) |
				       (uint64_t)le32(sb + ZOFF(zid4_super_block, s_free_blocks_count_hi)) << 32;
		EXPECT_EQ(filled, free_blocks);
		EXPECT_EQ(dump_of(*dev, true), before);
		CheckResult r = check(*dev);
		EXPECT_TRUE(r.faults.empty()) << faults_text(r);
		// The last block is free on these images: it holds the byte now.
		std::vector<uint8_t> last = p.block(p.g().blocks_count - 1);
		EXPECT_EQ(last, std::vector<uint8_t>(last.size(), 0xA5));
	}
}

TEST(MakeImage, LargeImagesDefaultToFourKiBBlocks)
{
	TempDir tmp;
	struct {
		uint64_t size;
		uint32_t block_size;
	} cases[] = {{511ull << 20, 1024}, {520ull << 20, 4096}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		std::string path = tmp.path() + "/img";
		MakeOptions o = options_for(feature_sets()[0]);
		o.size = c.size;
		std::unique_ptr<FileDevice> dev(FileDevice::create(path, c.size));
		make_filesystem(*dev, o);
		Image img(*dev);
		ASSERT_EQ(img.open(), "");
		EXPECT_EQ(img.g.block_size, c.block_size);
		CheckResult r = check(*dev);
		EXPECT_TRUE(r.faults.empty()) << faults_text(r);
	}
}

TEST(MakeImage, TheSameOptionsMakeTheSameImage)
{
	auto tree = api_tree();
	MakeOptions o = options_for(feature_sets()[0]);
	o.source = tree.get();
	auto a = make_image(o), b = make_image(o);
	EXPECT_TRUE(a->data == b->data);
	o.uuid = "00000000-0000-4000-8000-000000000001";
	auto c = make_image(o);
	EXPECT_FALSE(a->data == c->data);
}

TEST(MakeImage, RefusesWhatItCannotMake)
{
	auto casefold_tree = src_node("", S_DIR | 0755);
	SourceNode *ci = casefold_tree->add(src_node("ci", S_DIR | 0755));
	src_file(ci, "Name", "");
	src_file(ci, "nAME", "");
	auto utf8_tree = src_node("", S_DIR | 0755);
	src_file(utf8_tree->add(src_node("ci", S_DIR | 0755)), "bad\xff", "");
	/* Full folding: the sharp s is "ss". */
	auto sharp_tree = src_node("", S_DIR | 0755);
	SourceNode *sharp = sharp_tree->add(src_node("ci", S_DIR | 0755));
	src_file(sharp, "Stra\xc3\x9f" "e", "");
	src_file(sharp, "STRASSE", "");
	struct {
		const char *what;
		std::function<void(MakeOptions &)> change;
		const char *message;
	} cases[] = {
		{"unknown feature", [](MakeOptions &o) { o.features = {"warp_drive"}; }, "unknown feature"},
		{"encryption", [](MakeOptions &o) { o.features = {"encrypt"}; }, "not supported"},
		{"bigalloc without extents", [](MakeOptions &o) { o.features = {"bigalloc", "^extents"}; }, "extents"},
		{"64 KiB blocks", [](MakeOptions &o) { o.block_size = 65536; }, "block size"},
		{"tiny image", [](MakeOptions &o) { o.size = 40 << 10; }, "too small"},
		{"project ids in small inodes", [](MakeOptions &o) { o.features = {"project"}; o.inode_size = 128; }, "project"},
		{"bad uuid", [](MakeOptions &o) { o.uuid = "xyz"; }, "uuid"},
		{"journal too large", [](MakeOptions &o) { o.journal_size = 30 << 20; }, "too small for a journal"},
		{"colliding folded names",
		 [&](MakeOptions &o) {
			 o.features = {"casefold"};
			 o.extended["casefold_dirs"] = "/ci";
			 o.source = casefold_tree.get();
		 },
		 "collide"},
		{"unfoldable names",
		 [&](MakeOptions &o) {
			 o.features = {"casefold"};
			 o.extended["casefold_dirs"] = "/ci";
			 o.source = utf8_tree.get();
		 },
		 "not valid UTF-8"},
		{"names colliding after full folding",
		 [&](MakeOptions &o) {
			 o.features = {"casefold"};
			 o.extended["casefold_dirs"] = "/ci";
			 o.source = sharp_tree.get();
		 },
		 "collide"},
		{"strict encoding without the feature", [](MakeOptions &o) { o.extended["encoding_flags"] = "strict"; },
		 "casefold"},
		{"unknown encoding flag",
		 [](MakeOptions &o) {
			 o.features = {"casefold"};
			 o.extended["encoding_flags"] = "lenient";
		 },
		 "strict"},
		{"case folding without the feature", [](MakeOptions &o) { o.extended["casefold_dirs"] = "/ci"; }, "casefold"},
		{"a named quota file beside hidden ones",
		 [](MakeOptions &o) {
			 o.features = {"quota"};
			 o.extended["usrjquota"] = "aquota.user";
		 },
		 "without the quota feature"},
		{"a quota file name with a directory", [](MakeOptions &o) { o.extended["grpjquota"] = "d/aquota.group"; },
		 "new name in the root directory"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		MakeOptions o = options_for(feature_sets()[0]);
		c.change(o);
		MemDevice dev(o.size);
		try {
			make_filesystem(dev, o);
			ADD_FAILURE() << "made an image";
		} catch (const Fatal &e) {
			EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
		}
	}
	std::map<std::string, std::string> ext;
	EXPECT_THROW(parse_extended("no_such_option=1", &ext), Fatal);
}

// The program itself: make from a directory, check, dump, and the exit
// statuses a script relies on.
TEST(MakeImage, TheCommandLineMakesChecksAndDumps)
{
	TempDir tmp;
	std::string src = tmp.path() + "/src", img = tmp.path() + "/img";
	ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
	write_file(src + "/hello", "hello\n");
	ASSERT_EQ(mkdir((src + "/sub").c_str(), 0750), 0);
	write_file(src + "/sub/file", std::string(5000, 'z'));
	std::string bin = beside_program(ZID4_IMAGE_BIN);
	int st;
	run(bin + " make " + img + " 16M -O inline_data -E time=1 -U 6a2b1c9d-0e3f-4a5b-8c7d-1e2f3a4b5c6d -d " + src, &st);
	ASSERT_EQ(st, 0);
	std::string out = run(bin + " check " + img, &st);
	EXPECT_EQ(st, 0) << out;
	EXPECT_EQ(out, "clean\n");
	EXPECT_EQ(run(bin + " dump " + img + " --no-blocks", &st), manifest_of(src, false));
	EXPECT_EQ(st, 0);
	EXPECT_EQ(run(bin + " dump " + img + " sub --no-blocks", &st), manifest_of(src + "/sub", false));
	run(bin + " dump " + img + " no/such/path 2>/dev/null", &st);
	EXPECT_EQ(st, 1);
	// A flipped byte in the superblock: a named fault and status 1.
	int fd = open(img.c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	uint8_t v;
	ASSERT_EQ(pread(fd, &v, 1, 1024 + 200), 1);
	v ^= 1;
	ASSERT_EQ(pwrite(fd, &v, 1, 1024 + 200), 1);
	close(fd);
	out = run(bin + " check " + img, &st);
	EXPECT_EQ(st, 1);
	EXPECT_NE(out.find("FAULT sb-csum:"), std::string::npos) << out;
	run(bin + " frobnicate 2>/dev/null", &st);
	EXPECT_EQ(st, 2);
	run(bin + " make " + img + " 16M -O nonsense 2>/dev/null", &st);
	EXPECT_EQ(st, 1);
	// The help, asked for alone or after a command, goes to standard output
	// with the manifest's columns, and changes nothing.
	for (const std::string &ask : {std::string("--help"), std::string("-h"), "dump " + img + " --help",
				       std::string("check --help"), std::string("make -h")}) {
		SCOPED_TRACE(ask);
		out = run(bin + " " + ask + " 2>/dev/null", &st);
		EXPECT_EQ(st, 0);
		EXPECT_EQ(out.compare(0, 7, "usage:\n"), 0) << out;
		EXPECT_NE(out.find("\nTYPE MODE UID GID LINKS SIZE"), std::string::npos) << out;
	}
}

// Every feature the list says the tool can make gives an image that checks
// clean with the feature set; one it cannot make is refused by name; and
// `--features` prints each with what a plain make does with it.
TEST(MakeImage, TheFeatureListSaysWhatMakeDoes)
{
	std::string listing = run(beside_program(ZID4_IMAGE_BIN) + " --features");
	for (const FeatureInfo &f : feature_list()) {
		SCOPED_TRACE(f.name);
		std::string line;
		for (size_t at = 0; at < listing.size();) {
			size_t nl = listing.find('\n', at);
			std::string l = listing.substr(at, nl - at);
			if (l.compare(0, f.name.size() + 1, f.name + " ") == 0)
				line = l;
			at = nl == std::string::npos ? listing.size() : nl + 1;
		}
		ASSERT_FALSE(line.empty()) << listing;
		EXPECT_NE(line.find(f.by_default ? " on " : " off "), std::string::npos) << line;
		if (!f.same_as.empty()) {
			EXPECT_NE(line.find("another name of " + f.same_as), std::string::npos) << line;
			continue;
		}
		MakeOptions o;
		o.size = 8 << 20;
		o.features = {f.name};
		if (!f.supported) {
			EXPECT_NE(line.find("no:"), std::string::npos) << line;
			MemDevice dev(o.size);
			EXPECT_THROW(make_filesystem(dev, o), Fatal);
			continue;
		}
		EXPECT_NE(line.find(" yes"), std::string::npos) << line;
		// (journal_dev makes a journal device, which the check knows too.)
		auto dev = make_image(o);
		CheckResult r = check(*dev);
		EXPECT_TRUE(r.faults.empty()) << faults_text(r);
	}
}

mode_t current_umask()
{
	mode_t m = umask(0);
	umask(m);
	return m;
}

// `extract` copies a file out byte for byte with its permission bits, to a
// file or to standard output, and refuses what is not a regular file
// without leaving an output behind.
TEST(MakeImage, ExtractCopiesOneFileOut)
{
	TempDir tmp;
	std::string src = tmp.path() + "/src", img = tmp.path() + "/img", out = tmp.path() + "/out";
	ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
	ASSERT_EQ(mkdir((src + "/sub").c_str(), 0755), 0);
	std::mt19937 rng(7);
	const std::string big = random_bytes(rng, 300000);
	write_file(src + "/sub/big", big);
	write_file(src + "/small", "inline\n");
	write_file(src + "/empty", "");
	ASSERT_EQ(chmod((src + "/small").c_str(), 0750), 0);
	ASSERT_EQ(symlink("small", (src + "/link").c_str()), 0);
	// A file with a hole: zeros where nothing was written.
	std::string holed = std::string(70000, '\0') + "end";
	int fd = open((src + "/holed").c_str(), O_WRONLY | O_CREAT, 0644);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(pwrite(fd, "end", 3, 70000), 3);
	close(fd);
	std::string bin = beside_program(ZID4_IMAGE_BIN);
	int st;
	run(bin + " make " + img + " 16M -O inline_data -d " + src, &st);
	ASSERT_EQ(st, 0);
	struct Case {
		const char *path;
		const std::string &want;
		mode_t mode;
	};
	const std::string none;
	const std::string small = "inline\n";
	for (const Case &c : {Case{"/sub/big", big, 0644}, Case{"small", small, 0750}, Case{"/empty", none, 0644},
			      Case{"holed", holed, 0644}}) {
		SCOPED_TRACE(c.path);
		unlink(out.c_str());
		std::string said = run(bin + " extract " + img + " " + c.path + " " + out + " 2>&1", &st);
		ASSERT_EQ(st, 0) << said;
		EXPECT_EQ(said, "");
		std::ifstream f(out, std::ios::binary);
		EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()), c.want);
		struct stat sb;
		ASSERT_EQ(stat(out.c_str(), &sb), 0);
		EXPECT_EQ(sb.st_mode & 0777, c.mode & ~current_umask());
		EXPECT_EQ(run(bin + " extract " + img + " " + c.path + " -", &st), c.want);
		EXPECT_EQ(st, 0);
	}
	for (const char *bad : {"/sub", "/link", "/missing", "/small/below"}) {
		SCOPED_TRACE(bad);
		unlink(out.c_str());
		std::string said = run(bin + " extract " + img + " " + bad + " " + out + " 2>&1", &st);
		EXPECT_EQ(st, 1);
		EXPECT_NE(said.find(std::string("zid4-image: extract: ") + bad + ": "), std::string::npos) << said;
		EXPECT_NE(access(out.c_str(), F_OK), 0) << "nothing is written for " << bad;
	}
	run(bin + " extract " + img + " /small 2>/dev/null", &st);
	EXPECT_EQ(st, 2) << "the output is required";
}

} // namespace make_test
