// Whole mounts through zid4_fill_super on the host: the mount line and
// what a live mount holds, the refusals and their messages, the options
// a mount without a journal refuses, the superblock's own option string,
// and that a failed mount leaves nothing behind.
#include <cstring>
#include <string>
#include <vector>

#include "image_fixture.h"
#include "mount_harness.h"

#include <host/log_capture.h>
#include <korvu/crc32.h>
#include <korvu/stat.h>
#include <korvu/unicode.h>

namespace zid4_mount_test {

using image_fixture::read_file;
using image_fixture::run_tool;
using mount_harness::Mount;

class MountFs : public ::testing::Test {
protected:
	static void SetUpTestSuite() { mount_harness::start_up(); }

	void SetUp() override
	{
		char tmpl[] = "/tmp/zid4-mount-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		img = dir + "/img";
		ASSERT_EQ(std::system(("mkdir -p " + dir + "/src/d && printf 'data' >" + dir + "/src/d/f").c_str()), 0);
	}
	void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

	// An image without a journal unless `opts` asks for one.
	std::vector<u8> make(const std::string &opts, const std::string &size = "16M")
	{
		run_tool("make " + img + " " + size + " -O ^has_journal -d " + dir + "/src " + opts);
		return read_file(img);
	}

	// The superblock changed by `edit`, its checksum kept right.
	template <typename F> static std::vector<u8> edited(std::vector<u8> image, F edit)
	{
		auto *es = (struct zid4_super_block *)(image.data() + 1024);
		edit(es);
		if (ZID4_HAS_RO_COMPAT(es, ZID4_FEATURE_RO_COMPAT_METADATA_CSUM))
			es->s_checksum =
				cpu_to_le32(__crc32c_le(~0u, (const u8 *)es, offsetof(struct zid4_super_block, s_checksum)));
		return image;
	}

	std::string dir, img;
};

// A read-only mount of 1 KiB and 4 KiB blocks (the second read again at
// its own size) is live: its root is the image's root directory, it
// prints the mount line, statfs counts the image's inodes, and unmount
// prints its line.
TEST_F(MountFs, MountsAndUnmounts)
{
	for (const char *bs : {"1024", "4096"}) {
		SCOPED_TRACE(bs);
		std::vector<u8> image = make(std::string("-b ") + bs);
		LogCapture log;
		{
			Mount m;
			ASSERT_EQ(m.mount(image, SB_RDONLY), 0) << log.text();
			EXPECT_EQ(m.sb->s_blocksize, (unsigned long)atoi(bs));
			ASSERT_NE(m.sb->s_root, nullptr);
			EXPECT_TRUE(S_ISDIR(d_inode(m.sb->s_root)->i_mode));
			EXPECT_EQ(d_inode(m.sb->s_root)->i_ino, (unsigned long)ZID4_ROOT_INO);
			EXPECT_EQ(m.sb->s_op, &zid4_sops);
			EXPECT_EQ(memcmp(m.sb->s_uuid, ((struct zid4_super_block *)(image.data() + 1024))->s_uuid, 16), 0);
			struct kstatfs st = {};
			ASSERT_EQ(zid4_statfs(m.sb->s_root, &st), 0);
			auto *es = (struct zid4_super_block *)(image.data() + 1024);
			EXPECT_EQ(st.f_files, le32_to_cpu(es->s_inodes_count));
			EXPECT_EQ(st.f_ffree, le32_to_cpu(es->s_free_inodes_count));
			EXPECT_NE(log.text().find("ZID4-fs (memdisk): mounted filesystem "), std::string::npos);
			EXPECT_NE(log.text().find(" ro without journal. Quota mode: none.\n"), std::string::npos) << log.text();
			EXPECT_NE(m.sbi()->rsv_conversion_wq, nullptr);
		}
		EXPECT_NE(log.text().find("ZID4-fs (memdisk): unmounting filesystem "), std::string::npos) << log.text();
	}
}

// A case-folding image mounts with the encoding its superblock names, and
// the unmount lets it go.
TEST_F(MountFs, CasefoldLoadsTheEncoding)
{
	for (const char *opts : {"-O casefold", "-O casefold -E encoding_flags=strict"}) {
		SCOPED_TRACE(opts);
		bool strict = strstr(opts, "strict");
		std::vector<u8> image = make(opts);
		LogCapture log;
		Mount m;
		ASSERT_EQ(m.mount(image, SB_RDONLY), 0) << log.text();
		ASSERT_NE(m.sb->s_encoding, nullptr);
		EXPECT_EQ(((struct unicode_map *)m.sb->s_encoding)->version, UNICODE_AGE(12, 1, 0));
		EXPECT_EQ(m.sb->s_encoding_flags, strict ? SB_ENC_STRICT_MODE_FL : 0);
		EXPECT_EQ(m.sb->s_d_op, &generic_ci_dentry_ops);
		std::string want = std::string("Using encoding defined by superblock: utf8-12.1.0 with flags 0x") +
				   (strict ? "1" : "0") + "\n";
		EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
	}
}

// A writable request mounts read-write: the mount line says "r/w", the
// superblock records the mount (count, time, state no longer clean while
// mounted), and the unmount leaves an image the checker passes, marked
// clean again.
TEST_F(MountFs, WritableRequestsMountReadWrite)
{
	for (const char *bs : {"1024", "4096"}) {
		SCOPED_TRACE(bs);
		std::vector<u8> image = make(std::string("-b ") + bs);
		auto *before = (struct zid4_super_block *)(image.data() + 1024);
		LogCapture log;
		Mount m;
		/* The host starts no threads: no lazy-initialisation request. */
		ASSERT_EQ(m.mount(image, 0, "noinit_itable,no_prefetch_block_bitmaps"), 0) << log.text();
		EXPECT_FALSE(m.sb->s_flags & SB_RDONLY);
		EXPECT_EQ(m.sbi()->s_li_request, nullptr);
		EXPECT_NE(log.text().find(" r/w without journal. Quota mode: none.\n"), std::string::npos) << log.text();
		EXPECT_EQ(log.text().find("mounting read-only"), std::string::npos) << log.text();
		auto *live = (struct zid4_super_block *)(m.disk.data.data() + 1024);
		EXPECT_EQ(le16_to_cpu(live->s_mnt_count), le16_to_cpu(before->s_mnt_count) + 1);
		EXPECT_FALSE(le16_to_cpu(live->s_state) & ZID4_VALID_FS);
		m.unmount();
		EXPECT_TRUE(le16_to_cpu(live->s_state) & ZID4_VALID_FS);
		image_fixture::write_file(img, m.disk.data);
		run_tool("check " + img);
	}
}

// Refused mounts give their error and message, and leave no record behind.
TEST_F(MountFs, RefusalsAndTheirMessages)
{
	std::vector<u8> base = make("");
	struct Case {
		const char *name;
		std::vector<u8> image;
		unsigned long flags;
		const char *options;
		int error;
		const char *message; /* nullptr: nothing printed */
	};
	auto with = [&](auto edit) { return edited(base, edit); };
	Case cases[] = {
		{"wrong magic, silent", with([](auto *es) { es->s_magic = 0; }), SB_RDONLY | SB_SILENT, nullptr, -EINVAL,
		 nullptr},
		{"wrong magic", with([](auto *es) { es->s_magic = 0; }), SB_RDONLY, nullptr, -EINVAL,
		 "VFS: Can't find zid4 filesystem"},
		{"log block size", with([](auto *es) { es->s_log_block_size = cpu_to_le32(7); }), SB_RDONLY, nullptr,
		 -EINVAL, "Invalid log block size: 7"},
		{"checksum type", with([](auto *es) { es->s_checksum_type = 2; }), SB_RDONLY, nullptr, -EINVAL,
		 "VFS: Found zid4 filesystem with unknown checksum algorithm."},
		{"bad checksum", [&] {
			 auto i = base;
			 i[1024 + 0x20] ^= 1;
			 return i;
		 }(),
		 SB_RDONLY, nullptr, -EBADMSG, "VFS: Found zid4 filesystem with invalid superblock checksum.  Run fsck?"},
		{"first inode", with([](auto *es) { es->s_first_ino = cpu_to_le32(10); }), SB_RDONLY, nullptr, -EINVAL,
		 "invalid first ino: 10"},
		{"inode size", with([](auto *es) { es->s_inode_size = cpu_to_le16(384); }), SB_RDONLY, nullptr, -EINVAL,
		 "unsupported inode size: 384"},
		{"casefold, unknown encoding", with([](auto *es) {
			 es->s_feature_incompat |= cpu_to_le32(ZID4_FEATURE_INCOMPAT_CASEFOLD);
			 es->s_encoding = cpu_to_le16(2);
		 }),
		 SB_RDONLY, nullptr, -EINVAL, "Encoding requested by superblock is unknown"},
		{"unknown feature", with([](auto *es) { es->s_feature_incompat |= cpu_to_le32(0x80000000u); }),
		 SB_RDONLY, nullptr, -EINVAL, "Couldn't mount because of unsupported optional features (80000000)"},
		{"commit without journal", base, SB_RDONLY, "commit=6", -EINVAL,
		 "can't mount with commit=6, fs mounted w/o journal"},
		{"data= without journal", base, SB_RDONLY, "data=journal", -EINVAL,
		 "can't mount with data=, fs mounted w/o journal"},
		{"64-byte option string", with([](auto *es) { memset(es->s_mount_opts, 'a', sizeof(es->s_mount_opts)); }),
		 SB_RDONLY, nullptr, -E2BIG, nullptr},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		{
			Mount m;
			EXPECT_EQ(m.mount(c.image, c.flags, c.options), c.error) << log.text();
			EXPECT_EQ(m.sb->s_fs_info, nullptr);
			EXPECT_EQ(m.fc->s_fs_info, nullptr);
			EXPECT_EQ(m.sb->s_root, nullptr);
		}
		if (c.message)
			EXPECT_NE(log.text().find(std::string(c.message) + "\n"), std::string::npos) << log.text();
		else
			EXPECT_EQ(log.text().find("ZID4-fs"), std::string::npos) << log.text();
	}
}

// A mount without a journal takes the default commit interval; an option
// string in the superblock that does not parse is left out with a warning.
TEST_F(MountFs, DefaultsAndTheSuperblocksOptions)
{
	std::vector<u8> base = make("");
	{
		LogCapture log;
		Mount m;
		EXPECT_EQ(m.mount(base, SB_RDONLY, "commit=5"), 0) << log.text();
	}
	{
		LogCapture log;
		Mount m;
		auto image = edited(base, [](auto *es) { strcpy((char *)es->s_mount_opts, "nosuchoption"); });
		EXPECT_EQ(m.mount(image, SB_RDONLY), 0) << log.text();
		EXPECT_NE(log.text().find("failed to parse options in superblock: nosuchoption\n"), std::string::npos)
			<< log.text();
	}
	{
		LogCapture log;
		Mount m;
		auto image = edited(base, [](auto *es) { strcpy((char *)es->s_mount_opts, "debug"); });
		EXPECT_EQ(m.mount(image, SB_RDONLY), 0) << log.text();
		EXPECT_TRUE(m.sbi()->s_mount_opt & ZID4_MOUNT_DEBUG);
		EXPECT_EQ(log.text().find("failed to parse"), std::string::npos) << log.text();
	}
}

// The block-group scan option follows the group count unless given.
TEST_F(MountFs, OptimizedScanFollowsTheGroupCount)
{
	struct {
		int groups;
		const char *options;
		bool on;
	} cases[] = {{15, nullptr, false}, {16, nullptr, true}, {16, "mb_optimize_scan=0", false},
		     {15, "mb_optimize_scan=1", true}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.groups);
		SCOPED_TRACE(c.options ? c.options : "");
		std::vector<u8> image = make("-b 1024 -E blocks_per_group=1024", std::to_string(c.groups) + "M");
		Mount m;
		ASSERT_EQ(m.mount(image, SB_RDONLY, c.options), 0);
		EXPECT_EQ(m.sbi()->s_groups_count, (zid4_group_t)c.groups);
		EXPECT_EQ(!!(m.sbi()->s_mount_opt2 & ZID4_MOUNT2_MB_OPTIMIZE_SCAN), c.on);
	}
}

// A name in a mounted directory, looked up as the VFS does; the dentry
// holds one reference.
static struct dentry *lookup(struct dentry *dir, const char *name)
{
	struct dentry *d = d_alloc_name(dir, name);
	struct inode *inode = d_inode(dir);
	inode_lock_shared(inode);
	struct dentry *res = inode->i_op->lookup(inode, d, 0);
	inode_unlock_shared(inode);
	if (res) {
		dput(d);
		return res;
	}
	return d;
}

// File handles: an inode is found by number; a generation of 0 matches
// any, another one only its own, and a free or reserved number is stale.
TEST_F(MountFs, FileHandlesFindInodesByNumberAndGeneration)
{
	Mount m;
	ASSERT_EQ(m.mount(make(""), SB_RDONLY), 0);
	struct dentry *d = lookup(m.sb->s_root, "d");
	ASSERT_FALSE(IS_ERR(d));
	struct dentry *f = lookup(d, "f");
	ASSERT_FALSE(IS_ERR(f));
	ASSERT_NE(d_inode(f), nullptr);
	struct inode *want = d_inode(f);
	struct {
		unsigned long ino;
		u32 generation;
		struct inode *inode; /* nullptr: -ESTALE */
	} cases[] = {
		{want->i_ino, 0, want},
		{want->i_ino, want->i_generation, want},
		{want->i_ino, want->i_generation + 1, nullptr},
		{want->i_ino + 1000, 0, nullptr},
		{ZID4_JOURNAL_INO, 0, nullptr},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.ino);
		SCOPED_TRACE(c.generation);
		struct inode *got = zid4_nfs_get_inode(m.sb, c.ino, c.generation);
		if (c.inode) {
			EXPECT_EQ(got, c.inode);
			if (!IS_ERR(got))
				iput(got);
		} else {
			EXPECT_EQ(got, ERR_PTR(-ESTALE));
		}
	}
	dput(f);
	dput(d);
}

// Through the zid2 and zid3 types a file system mounts only with their
// features; a zid3 needs its journal.
TEST_F(MountFs, OlderTypesKeepToTheirFeatures)
{
	std::vector<u8> zid4 = make("");
	std::vector<u8> zid2 = make("-O ^extents,^flex_bg,^64bit,^metadata_csum,^huge_file,^dir_nlink,^extra_isize");
	struct {
		const char *name;
		std::vector<u8> *image;
		struct file_system_type *type;
		int error;
		const char *message;
	} cases[] = {
		{"zid4 as zid2", &zid4, &zid2_fs_type, -EINVAL, "couldn't mount as zid2 due to feature incompatibilities"},
		{"zid4 as zid3", &zid4, &zid3_fs_type, -EINVAL, "couldn't mount as zid3 due to feature incompatibilities"},
		{"zid2 as zid2", &zid2, &zid2_fs_type, 0, "mounting zid2 file system using the zid4 subsystem"},
		{"zid2 as zid3", &zid2, &zid3_fs_type, -EINVAL, "couldn't mount as zid3 due to feature incompatibilities"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		{
			Mount m;
			EXPECT_EQ(m.mount(*c.image, SB_RDONLY, nullptr, c.type), c.error) << log.text();
		}
		EXPECT_NE(log.text().find(std::string(c.message) + "\n"), std::string::npos) << log.text();
	}
}

// "noload" mounts a file system that needs recovery read-only without
// touching its journal.
TEST_F(MountFs, NoloadSkipsRecoveryReadOnly)
{
	run_tool("make " + img + " 16M -d " + dir + "/src");
	std::vector<u8> image = edited(read_file(img), [](auto *es) {
		es->s_feature_incompat |= cpu_to_le32(ZID4_FEATURE_INCOMPAT_RECOVER);
	});
	{
		LogCapture log;
		Mount m;
		ASSERT_EQ(m.mount(image, SB_RDONLY, "noload"), 0) << log.text();
		EXPECT_EQ(m.sbi()->s_journal, nullptr);
		EXPECT_EQ(log.text().find("recovery"), std::string::npos) << log.text();
		EXPECT_NE(log.text().find(" ro without journal."), std::string::npos) << log.text();
	}
	/* A writable mount may not skip a recovery it needs. */
	LogCapture log;
	Mount w;
	ASSERT_EQ(w.mount(image, 0, "noload"), -EINVAL) << log.text();
	EXPECT_NE(log.text().find("required journal recovery suppressed and not mounted read-only\n"),
		  std::string::npos)
		<< log.text();
	EXPECT_EQ(w.sb->s_fs_info, nullptr);
}

} // namespace zid4_mount_test

namespace zid4_mount_test {

// Seeded random damage in the metadata of images with and without
// checksums: each mount either succeeds, and everything in it can be
// listed, looked up, read and followed, or is refused with an error a
// damaged image may give; the sanitizers see no fault.
TEST_F(MountFs, RandomDamageNeverCrashes)
{
	ASSERT_EQ(std::system(("cd " + dir + "/src && mkdir -p big && for i in $(seq 1 120); do : >big/entry-$i-name; done"
			       " && ln -s d/f short && ln -s $(printf 'x%.0s' $(seq 1 100)) long && ln d/f hard"
			       " && head -c 50000 /dev/zero | tr '\\0' 'z' >d/g")
				      .c_str()),
		  0);
	std::vector<std::vector<u8>> bases = {make("-b 1024"), make("-b 1024 -O ^metadata_csum,^64bit"),
					      make("-b 4096")};
	std::srand(68);
	int mounted = 0, refused = 0;
	for (int round = 0; round < 120; round++) {
		std::vector<u8> image = bases[round % bases.size()];
		unsigned bs = round % 3 == 2 ? 4096 : 1024;
		/* The metadata lives in the first blocks; every other round
		 * damages only the superblock and the descriptors. */
		size_t span = round % 2 ? 4096 + bs : image.size() < (size_t)200 * bs ? image.size() : (size_t)200 * bs;
		int flips = 1 + std::rand() % 4;
		for (int i = 0; i < flips; i++)
			image[1024 + (size_t)std::rand() % (span - 1024)] ^= (u8)(1u << (std::rand() % 8));
		SCOPED_TRACE(round);
		LogCapture log;
		Mount m;
		int err = m.mount(image, SB_RDONLY, "errors=continue");
		if (err) {
			EXPECT_TRUE(mount_harness::expected_error(err)) << err << "\n" << log.text();
			refused++;
			continue;
		}
		mounted++;
		mount_harness::walk(m.sb->s_root, 0);
	}
	/* Most flips land in blocks a mount reads only on demand. */
	EXPECT_GT(mounted, 0);
	EXPECT_GT(refused, 0);
}

} // namespace zid4_mount_test
