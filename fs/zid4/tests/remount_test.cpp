// Remounts of live host mounts through the VFS's reconfigure_super, and
// the zeroing of inode tables the background initialisation does, each
// ending with the image checked by zid4-image.
#include <cstring>
#include <string>
#include <vector>

#include "scratch_image.h"

#include <host/log_capture.h>
#include <korvu/fs_context.h>
#include <korvu/fs_super.h>
#include <korvu/err.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/namei.h>
#include <korvu/quotaops.h>
#include <korvu/rwsem.h>
#include <trace/events/zid4.h>

namespace zid4_remount_test {

using mount_harness::Mount;

/* No background thread can start on the host. */
constexpr const char *NO_LAZY = "noinit_itable,no_prefetch_block_bitmaps";

class Remount : public scratch_image::ImageTest {
protected:
	void SetUp() override { make_tree("mkdir d && printf 'data' >d/f"); }

	// A remount as mount(2) does it: under s_umount, options parsed.
	static int remount(Mount &m, unsigned int flags, const char *options)
	{
		struct fs_context *fc = fs_context_for_reconfigure(m.sb->s_root, flags, SB_RDONLY);
		if (IS_ERR(fc))
			return (int)PTR_ERR(fc);
		int err = 0;
		if (options) {
			char *copy = kstrdup(options, GFP_KERNEL);
			err = parse_options(fc, copy);
			kfree(copy);
		}
		if (!err) {
			down_write(&m.sb->s_umount);
			err = reconfigure_super(fc);
			up_write(&m.sb->s_umount);
		}
		put_fs_context(fc);
		return err;
	}

	struct zid4_super_block *live(Mount &m) { return (struct zid4_super_block *)(m.disk.data.data() + 1024); }

	void check(Mount &m)
	{
		m.unmount();
		image_fixture::write_file(img, m.disk.data);
		image_fixture::run_tool("check " + img);
	}
};

// Read-only to read-write and back: the superblock counts the mount and
// is marked in use while writable, clean again once read-only; each
// switch prints its line, and the image checks clean.
TEST_F(Remount, ReadOnlyToReadWriteAndBack)
{
	for (const char *bs : {"1024", "4096"}) {
		SCOPED_TRACE(bs);
		std::vector<u8> image = make(std::string("-b ") + bs);
		u16 count = le16_to_cpu(((struct zid4_super_block *)(image.data() + 1024))->s_mnt_count);
		LogCapture log;
		Mount m;
		ASSERT_EQ(m.mount(image, SB_RDONLY, NO_LAZY), 0) << log.text();
		EXPECT_EQ(le16_to_cpu(live(m)->s_mnt_count), count);

		ASSERT_EQ(remount(m, 0, NO_LAZY), 0) << log.text();
		EXPECT_FALSE(m.sb->s_flags & SB_RDONLY);
		EXPECT_NE(log.text().find(" r/w.\n"), std::string::npos) << log.text();
		EXPECT_EQ(le16_to_cpu(live(m)->s_mnt_count), count + 1);
		EXPECT_FALSE(le16_to_cpu(live(m)->s_state) & ZID4_VALID_FS);

		/* A change of options alone keeps the state and says so. */
		ASSERT_EQ(remount(m, 0, "nodelalloc"), 0) << log.text();
		EXPECT_FALSE(m.sbi()->s_mount_opt & ZID4_MOUNT_DELALLOC);
		EXPECT_NE(log.text().find("re-mounted "), std::string::npos);

		ASSERT_EQ(remount(m, SB_RDONLY, nullptr), 0) << log.text();
		EXPECT_TRUE(m.sb->s_flags & SB_RDONLY);
		EXPECT_NE(log.text().find(" ro.\n"), std::string::npos) << log.text();
		EXPECT_TRUE(le16_to_cpu(live(m)->s_state) & ZID4_VALID_FS);
		check(m);
	}
}

// Hidden quota inodes across remounts: a read-only mount has no quotas
// on, the switch to read-write turns all three types on, a switch back
// suspends them (nothing may write their records), and read-write again
// resumes them; the quota files then still match the inodes.
TEST_F(Remount, QuotasFollowTheReadOnlyState)
{
	std::vector<u8> image = make("-b 1024 -O quota,project");
	LogCapture log;
	Mount m;
	ASSERT_EQ(m.mount(image, SB_RDONLY, NO_LAZY), 0) << log.text();
	EXPECT_NE(log.text().find("Quota mode: writeback."), std::string::npos) << log.text();
	auto state = [&](const char *want) {
		for (int type = 0; type < MAXQUOTAS; type++) {
			const char *got = sb_has_quota_suspended(m.sb, type) ? "suspended"
					  : sb_has_quota_active(m.sb, type)  ? "on"
									     : "off";
			EXPECT_STREQ(got, want) << "type " << type;
		}
	};
	state("off");
	struct Step {
		unsigned int flags;
		const char *after;
	} steps[] = {{0, "on"}, {SB_RDONLY, "suspended"}, {0, "on"}, {SB_RDONLY, "suspended"}};
	int made = 0;
	for (const Step &st : steps) {
		SCOPED_TRACE(st.flags ? "to read-only" : "to read-write");
		ASSERT_EQ(remount(m, st.flags, NO_LAZY), 0) << log.text();
		EXPECT_EQ(!!(m.sb->s_flags & SB_RDONLY), !!st.flags);
		state(st.after);
		if (st.flags)
			continue;
		/* Each writable spell makes a file, charged to user 0. */
		std::string name = "n" + std::to_string(made++);
		struct dentry *d = d_alloc_name(m.sb->s_root, name.c_str());
		EXPECT_EQ(zid4_create(&nop_mnt_idmap, d_inode(m.sb->s_root), d, S_IFREG | 0644, true), 0) << log.text();
		dput(d);
	}
	/* Suspending what is suspended changes nothing. */
	down_write(&m.sb->s_umount);
	EXPECT_EQ(dquot_disable(m.sb, -1, DQUOT_SUSPENDED), 0);
	up_write(&m.sb->s_umount);
	state("suspended");
	EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();
	check(m);
}

// Quota files named at mount on an image without the quota feature (nor a
// journal, which host mounts cannot start): a
// file outside the root is warned about (and refused here, holding no
// quota header), the named file turned on is protected and its records
// are written only inside a handle and within one block; while it is on
// a remount keeps the names, a failed one puts them back, and turning it
// off unprotects it. The image then checks against the named files.
TEST_F(Remount, JournalledQuotaFiles)
{
	std::vector<u8> image = make("-b 1024 -E usrjquota=aquota.user");
	LogCapture log;
	Mount m;
	ASSERT_EQ(m.mount(image, 0, "usrjquota=aquota.user,jqfmt=vfsv1,noinit_itable,no_prefetch_block_bitmaps"), 0)
		<< log.text();
	/* Journalled once there is a journal (the work boot has one). */
	EXPECT_NE(log.text().find("Quota mode: writeback."), std::string::npos) << log.text();
	auto child = [](struct dentry *parent, const char *name) {
		struct dentry *d = lookup_one_unlocked(&nop_mnt_idmap, name, parent, (int)strlen(name));
		EXPECT_FALSE(IS_ERR_OR_NULL(d)) << name;
		return d;
	};
	struct dentry *dir = child(m.sb->s_root, "d");
	struct dentry *inner = child(dir, "f");
	struct path inner_path = {nullptr, inner};
	/* As quotactl calls it, under s_umount. */
	auto quota_on = [&](int type, struct path *p) {
		down_write(&m.sb->s_umount);
		int err = zid4_quota_on(m.sb, type, QFMT_VFS_V1, p);
		up_write(&m.sb->s_umount);
		return err;
	};
	EXPECT_EQ(quota_on(USRQUOTA, &inner_path), -EINVAL);
	EXPECT_NE(log.text().find("Quota file not on filesystem root. Journaled quota will not work"), std::string::npos)
		<< log.text();
	dput(inner);
	dput(dir);

	struct dentry *qf = child(m.sb->s_root, "aquota.user");
	struct inode *qi = d_inode(qf);
	struct path qpath = {nullptr, qf};
	ASSERT_EQ(quota_on(USRQUOTA, &qpath), 0) << log.text();
	EXPECT_EQ(quota_on(USRQUOTA, &qpath), -EBUSY);
	EXPECT_TRUE(sb_has_quota_active(m.sb, USRQUOTA));
	EXPECT_TRUE(sb_dqopt(m.sb)->flags & DQUOT_NO_DIRTY_LIST);
	EXPECT_TRUE(IS_IMMUTABLE(qi) && (qi->i_flags & S_NOATIME));
	const u32 protect = (1u << ZID4_INODE_IMMUTABLE) | (1u << ZID4_INODE_NOATIME);
	EXPECT_EQ(ZID4_I(qi)->i_flags & protect, protect);

	char buf[8] = {};
	loff_t size = i_size_read(qi);
	EXPECT_EQ(zid4_quota_read(m.sb, USRQUOTA, buf, sizeof(buf), size), 0);
	EXPECT_EQ(zid4_quota_write(m.sb, USRQUOTA, buf, sizeof(buf), 0), -EIO);
	EXPECT_NE(log.text().find("Quota write (off=0, len=8) cancelled because transaction is not started"),
		  std::string::npos)
		<< log.text();
	struct zov2_journal_handle *h = __zid4_journal_start_sb(qi, m.sb, __LINE__, 12, 4, 0, 0);
	ASSERT_FALSE(IS_ERR(h));
	EXPECT_EQ(zid4_quota_write(m.sb, USRQUOTA, buf, sizeof(buf), 1020), -EIO);
	EXPECT_NE(log.text().find("Quota write (off=1020, len=8) cancelled because not block aligned"),
		  std::string::npos)
		<< log.text();
	EXPECT_EQ(__zid4_journal_stop(__FILE__, __LINE__, h), 0);

	/* Records of a new owner go to the file. */
	struct dentry *nd = d_alloc_name(m.sb->s_root, "new");
	EXPECT_EQ(zid4_create(&nop_mnt_idmap, d_inode(m.sb->s_root), nd, S_IFREG | 0644, true), 0) << log.text();
	dput(nd);

	EXPECT_EQ(remount(m, 0, "usrjquota=,noinit_itable"), -EINVAL);
	EXPECT_NE(log.text().find("Cannot change journaled quota options when quota turned on"), std::string::npos)
		<< log.text();
	EXPECT_EQ(remount(m, 0, "data=journal,delalloc,noinit_itable"), -EINVAL);
	EXPECT_STREQ(m.sbi()->s_qf_names[USRQUOTA], "aquota.user");
	EXPECT_EQ(m.sbi()->s_qf_names[GRPQUOTA], nullptr);
	EXPECT_EQ(m.sbi()->s_jquota_fmt, QFMT_VFS_V1);
	ASSERT_EQ(remount(m, 0, "usrjquota=aquota.user,noinit_itable"), 0) << log.text();
	EXPECT_TRUE(sb_has_quota_active(m.sb, USRQUOTA));

	down_write(&m.sb->s_umount);
	EXPECT_EQ(zid4_quota_off(m.sb, USRQUOTA), 0);
	up_write(&m.sb->s_umount);
	EXPECT_FALSE(sb_any_quota_loaded(m.sb));
	EXPECT_FALSE(IS_IMMUTABLE(qi) || (qi->i_flags & S_NOATIME) || (ZID4_I(qi)->i_flags & protect));
	dput(qf);
	EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();
	m.unmount();
	image_fixture::write_file(img, m.disk.data);
	image_fixture::run_tool("check " + img + " --usrjquota aquota.user");
}

// A file offered as the group quota file and refused (it holds no quota
// header) while it holds delayed-allocation blocks reserved: its owner's
// record loses the reservation with the file's records and takes it back
// when they are attached again, so that the claim at write-back settles it
// exactly, as for any other file.
TEST_F(Remount, AQuotaFileCandidateLeavesNoReservationBehind)
{
	std::vector<u8> image = make("-b 1024 -E usrjquota=aquota.user");
	LogCapture log;
	Mount m;
	ASSERT_EQ(m.mount(image, 0, "usrjquota=aquota.user,jqfmt=vfsv1,noinit_itable,no_prefetch_block_bitmaps"), 0)
		<< log.text();
	auto child = [](struct dentry *parent, const char *name) {
		struct dentry *d = lookup_one_unlocked(&nop_mnt_idmap, name, parent, (int)strlen(name));
		EXPECT_FALSE(IS_ERR_OR_NULL(d)) << name;
		return d;
	};
	auto quota_on = [&](int type, struct dentry *d) {
		struct path p = {nullptr, d};
		down_write(&m.sb->s_umount);
		int err = zid4_quota_on(m.sb, type, QFMT_VFS_V1, &p);
		up_write(&m.sb->s_umount);
		return err;
	};
	struct dentry *qf = child(m.sb->s_root, "aquota.user");
	ASSERT_EQ(quota_on(USRQUOTA, qf), 0) << log.text();
	struct dquot *root = dqget(m.sb, make_kqid_uid(GLOBAL_ROOT_UID));
	ASSERT_FALSE(IS_ERR_OR_NULL(root));
	const s64 used = root->dq_dqb.dqb_curspace;

	struct dentry *dir = child(m.sb->s_root, "d");
	struct dentry *f = child(dir, "f");
	struct inode *inode = d_inode(f);
	ASSERT_EQ(dquot_initialize(inode), 0);
	ASSERT_EQ(zid4_da_reserve_space(inode, 2), 0);
	EXPECT_EQ(root->dq_dqb.dqb_rsvspace, 2048);
	EXPECT_EQ(quota_on(GRPQUOTA, f), -EINVAL);
	EXPECT_EQ(root->dq_dqb.dqb_rsvspace, 0);
	/* Attached again (as at its next open for writing), then claimed. */
	ASSERT_EQ(dquot_initialize(inode), 0);
	EXPECT_EQ(root->dq_dqb.dqb_rsvspace, 2048);
	inode->i_state |= I_DIRTY_SYNC;
	zid4_da_update_reserve_space(inode, 2, true);
	EXPECT_EQ(root->dq_dqb.dqb_rsvspace, 0);
	EXPECT_EQ(root->dq_dqb.dqb_curspace, used + 2048);
	inode->i_state &= ~I_DIRTY_SYNC;

	dqput(root);
	down_write(&m.sb->s_umount);
	EXPECT_EQ(zid4_quota_off(m.sb, USRQUOTA), 0);
	up_write(&m.sb->s_umount);
	dput(f);
	dput(dir);
	dput(qf);
	EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();
	m.unmount();
}

// The transaction that frees an unlinked empty file: the data credits,
// two blocks and the attributes, and with quotas the deletion of the
// owner's records too (on 1 KiB blocks with extents).
TEST_F(Remount, EvictionReservesForTheQuotaRecords)
{
	struct Case {
		const char *features;
		int credits;
	} cases[] = {{"", 24 + 2 + 6 - 3}, {"-O quota", 27 + 2 + 6 + 27 - 3}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.features);
		std::vector<u8> image = make(std::string("-b 1024 ") + c.features);
		LogCapture log;
		Mount m;
		ASSERT_EQ(m.mount(image, SB_RDONLY, NO_LAZY), 0) << log.text();
		ASSERT_EQ(remount(m, 0, NO_LAZY), 0) << log.text();
		struct dentry *d = d_alloc_name(m.sb->s_root, "gone");
		ASSERT_EQ(zid4_create(&nop_mnt_idmap, d_inode(m.sb->s_root), d, S_IFREG | 0644, true), 0) << log.text();
		ASSERT_EQ(zid4_unlink(d_inode(m.sb->s_root), d), 0) << log.text();
		struct Seen {
			int credits = -1;
		} seen;
		auto probe = [](void *data, struct inode *, int blocks, int, int, int type, unsigned long) {
			if (type == 5)
				((Seen *)data)->credits = blocks;
		};
		ASSERT_EQ(register_trace_zid4_journal_start_inode(probe, &seen), 0);
		d_delete(d);
		dput(d);
		unregister_trace_zid4_journal_start_inode(probe, &seen);
		EXPECT_EQ(seen.credits, c.credits);
		check(m);
	}
}

// What a remount refuses leaves every option and the state as they were.
TEST_F(Remount, RefusalsRestoreTheOldSettings)
{
	std::vector<u8> image = make("");
	struct Case {
		const char *name;
		bool start_rw;
		unsigned int flags;
		const char *options;
		void (*before)(Mount &);
		int error;
		const char *message;
	} cases[] = {
		{"data=journal with delalloc", true, 0, "data=journal,delalloc", nullptr, -EINVAL,
		 "can't mount with both data=journal and delalloc"},
		{"orphans on the list", false, 0, nullptr,
		 [](Mount &m) { ZID4_SB(m.sb)->s_es->s_last_orphan = cpu_to_le32(12); }, -EINVAL,
		 "Couldn't remount RDWR because of unprocessed orphan inode list.  Please umount/remount instead"},
		{"read-only feature", false, 0, nullptr,
		 [](Mount &m) {
			 ZID4_SB(m.sb)->s_es->s_feature_ro_compat |= cpu_to_le32(ZID4_FEATURE_RO_COMPAT_READONLY);
		 },
		 -EROFS, nullptr},
		{"shut down", true, SB_RDONLY, nullptr,
		 [](Mount &m) { ZID4_SB(m.sb)->s_zid4_flags |= ZID4_FLAGS_SHUTDOWN; }, -EROFS, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		Mount m;
		ASSERT_EQ(m.mount(image, c.start_rw ? 0 : SB_RDONLY, NO_LAZY), 0) << log.text();
		unsigned int opt = m.sbi()->s_mount_opt, opt2 = m.sbi()->s_mount_opt2;
		unsigned long flags = m.sb->s_flags;
		if (c.before)
			c.before(m);
		EXPECT_EQ(remount(m, c.flags, c.options ? c.options : NO_LAZY), c.error) << log.text();
		if (c.message) {
			EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
		}
		EXPECT_EQ(m.sbi()->s_mount_opt, opt);
		EXPECT_EQ(m.sbi()->s_mount_opt2, opt2);
		EXPECT_EQ(m.sb->s_flags, flags);
		EXPECT_EQ(log.text().find("re-mounted"), std::string::npos) << log.text();
		ZID4_SB(m.sb)->s_es->s_last_orphan = 0;
		ZID4_SB(m.sb)->s_es->s_feature_ro_compat &= ~cpu_to_le32(ZID4_FEATURE_RO_COMPAT_READONLY);
		ZID4_SB(m.sb)->s_zid4_flags &= ~ZID4_FLAGS_SHUTDOWN;
	}
}

// "abort" succeeds as a remount, then marks the file system failed and
// shut down for writes.
TEST_F(Remount, AbortMarksTheFileSystemFailed)
{
	std::vector<u8> image = make("-E errors=remount-ro");
	LogCapture log;
	Mount m;
	ASSERT_EQ(m.mount(image, 0, NO_LAZY), 0) << log.text();
	ASSERT_EQ(remount(m, 0, "abort"), 0) << log.text();
	EXPECT_NE(log.text().find("Abort forced by user"), std::string::npos) << log.text();
	EXPECT_NE(log.text().find("Remounting filesystem read-only"), std::string::npos) << log.text();
	EXPECT_TRUE(m.sbi()->s_zid4_flags & ZID4_FLAGS_SHUTDOWN);
	EXPECT_TRUE(m.sbi()->s_mount_state & ZID4_ERROR_FS);
}

class InodeTable : public scratch_image::ImageTest {
protected:
	void SetUp() override { make_tree("for i in $(seq 1 40); do printf x >f$i; done"); }
};

// Zeroing covers exactly what no inode can be in: the whole table of an
// uninitialised group, the tail past the used inodes of group 0, nothing
// at all of a full table; a flagged group is left alone; an impossible
// unused count is reported and nothing is written. The image checks
// clean afterwards, its flags kept.
TEST_F(InodeTable, ZeroesWhatNoInodeCanBeIn)
{
	std::vector<u8> image = make("-b 1024 -E lazy_itable_init=1", "32M");
	LogCapture log;
	Mount m;
	ASSERT_EQ(m.mount(image, 0, NO_LAZY), 0) << log.text();
	struct super_block *sb = m.sb;
	struct zid4_sb_info *sbi = m.sbi();
	ASSERT_GE(sbi->s_groups_count, 3u);
	const size_t bs = sb->s_blocksize;

	/* Paint every table, so that what is zeroed shows. */
	auto table = [&](zid4_group_t g) {
		return m.disk.data.data() + zid4_inode_table(sb, zid4_get_group_desc(sb, g, nullptr)) * bs;
	};
	std::vector<std::vector<u8>> before;
	for (zid4_group_t g = 0; g < sbi->s_groups_count; g++) {
		u8 *t = table(g);
		struct zid4_group_desc *gdp = zid4_get_group_desc(sb, g, nullptr);
		ASSERT_FALSE(gdp->bg_flags & cpu_to_le16(ZID4_BG_INODE_ZEROED)) << g;
		u32 used_inos = sbi->s_inodes_per_group - zid4_itable_unused_count(sb, gdp);
		size_t used = (gdp->bg_flags & cpu_to_le16(ZID4_BG_INODE_UNINIT))
				      ? 0
				      : (used_inos + sbi->s_inodes_per_block - 1) / sbi->s_inodes_per_block * bs;
		memset(t + used, 0xAA, sbi->s_itb_per_group * bs - used);
		before.emplace_back(t, t + sbi->s_itb_per_group * bs);
	}

	/* Group 2: an unused count no table can hold. */
	struct zid4_group_desc *bad = zid4_get_group_desc(sb, 2, nullptr);
	__le16 flags = bad->bg_flags, unused = bad->bg_itable_unused_lo;
	bad->bg_flags &= ~cpu_to_le16(ZID4_BG_INODE_UNINIT);
	bad->bg_itable_unused_lo = cpu_to_le16((u16)(sbi->s_inodes_per_group + 3 * sbi->s_inodes_per_block));
	EXPECT_EQ(zid4_init_inode_table(sb, 2, 0), 1);
	EXPECT_NE(log.text().find("Something is wrong with group 2: used itable blocks: -2; itable unused count: "),
		  std::string::npos)
		<< log.text();
	EXPECT_EQ(memcmp(table(2), before[2].data(), before[2].size()), 0);
	EXPECT_FALSE(bad->bg_flags & cpu_to_le16(ZID4_BG_INODE_ZEROED));
	bad->bg_flags = flags;
	bad->bg_itable_unused_lo = unused;
	sbi->s_mount_state &= ~ZID4_ERROR_FS;
	const size_t mark = log.text().size();

	for (zid4_group_t g = 0; g < sbi->s_groups_count; g++) {
		SCOPED_TRACE(g);
		struct zid4_group_desc *gdp = zid4_get_group_desc(sb, g, nullptr);
		bool uninit = gdp->bg_flags & cpu_to_le16(ZID4_BG_INODE_UNINIT);
		u32 used_inos = sbi->s_inodes_per_group - zid4_itable_unused_count(sb, gdp);
		size_t used = uninit ? 0 : (used_inos + sbi->s_inodes_per_block - 1) / sbi->s_inodes_per_block * bs;
		ASSERT_EQ(zid4_init_inode_table(sb, g, 1), 0) << log.text();
		EXPECT_TRUE(gdp->bg_flags & cpu_to_le16(ZID4_BG_INODE_ZEROED));
		EXPECT_TRUE(zid4_group_desc_csum_verify(sb, g, gdp));
		const u8 *t = table(g);
		EXPECT_EQ(memcmp(t, before[g].data(), used), 0);
		std::vector<u8> zero(sbi->s_itb_per_group * bs - used, 0);
		EXPECT_EQ(memcmp(t + used, zero.data(), zero.size()), 0);
		/* Flagged now: a second call writes nothing. */
		memset(table(g) + used, 0x55, zero.size() ? 1 : 0);
		EXPECT_EQ(zid4_init_inode_table(sb, g, 0), 0);
		if (!zero.empty()) {
			EXPECT_EQ(t[used], 0x55);
		}
		memset(table(g) + used, 0, zero.size() ? 1 : 0);
	}
	EXPECT_EQ(log.text().find("ZID4-fs error", mark), std::string::npos) << log.text();

	m.unmount();
	image_fixture::write_file(img, m.disk.data);
	image_fixture::run_tool("check " + img);
	/* The flags reached the disk with their checksums. */
	Mount again;
	ASSERT_EQ(again.mount(image_fixture::read_file(img), SB_RDONLY), 0);
	for (zid4_group_t g = 0; g < again.sbi()->s_groups_count; g++)
		EXPECT_TRUE(zid4_get_group_desc(again.sb, g, nullptr)->bg_flags & cpu_to_le16(ZID4_BG_INODE_ZEROED))
			<< g;
}

// A full table: flagged without any write to it.
TEST_F(InodeTable, AFullTableIsOnlyFlagged)
{
	std::vector<u8> image = make("-b 1024 -E lazy_itable_init=1", "32M");
	LogCapture log;
	Mount m;
	ASSERT_EQ(m.mount(image, 0, NO_LAZY), 0) << log.text();
	struct super_block *sb = m.sb;
	struct zid4_group_desc *gdp = zid4_get_group_desc(sb, 1, nullptr);
	gdp->bg_flags &= ~cpu_to_le16(ZID4_BG_INODE_UNINIT);
	gdp->bg_itable_unused_lo = 0;
	gdp->bg_itable_unused_hi = 0;
	const size_t bs = sb->s_blocksize, len = m.sbi()->s_itb_per_group * bs;
	u8 *t = m.disk.data.data() + zid4_inode_table(sb, gdp) * bs;
	memset(t, 0xAA, len);
	EXPECT_EQ(zid4_init_inode_table(sb, 1, 0), 0);
	EXPECT_TRUE(gdp->bg_flags & cpu_to_le16(ZID4_BG_INODE_ZEROED));
	for (size_t i = 0; i < len; i++)
		ASSERT_EQ(t[i], 0xAA) << i;
	/* Put back what the image holds, so the unmount leaves it valid. */
	memset(t, 0, len);
	gdp->bg_flags |= cpu_to_le16(ZID4_BG_INODE_UNINIT);
	gdp->bg_itable_unused_lo = cpu_to_le16((u16)m.sbi()->s_inodes_per_group);
	zid4_group_desc_csum_set(sb, 1, gdp);
}

} // namespace zid4_remount_test
