// The multiple-mount protection check on the host, over an MMP block in
// each state: clean (no waiting, a fresh sequence that is neither special
// value), held by a checker, in use with short and long intervals, taken
// over by another node during either wait, damaged, or named out of
// range. The host starts no threads, so a check that passes ends at the
// update thread's creation, which has its own answer.
#include <cstring>
#include <string>
#include <vector>

#include "scratch_image.h"

#include <host/log_capture.h>
#include <korvu/crc32.h>

namespace zid4_mmp_test {

using image_fixture::Disk;
using image_fixture::read_file;
using image_fixture::run_tool;
using image_fixture::write_file;
using mount_harness::Mount;

class Mmp : public scratch_image::ImageTest {
protected:
	void SetUp() override
	{
		make_tree("printf x >f");
		image = make("-O mmp");
	}

	static struct zid4_super_block *es(std::vector<u8> &i) { return (struct zid4_super_block *)(i.data() + 1024); }

	// The image as it mounts here: the feature the mount refuses is off.
	std::vector<u8> mountable()
	{
		std::vector<u8> i = image;
		es(i)->s_feature_incompat &= cpu_to_le32(~ZID4_FEATURE_INCOMPAT_MMP);
		es(i)->s_checksum =
			cpu_to_le32(__crc32c_le(~0u, (const u8 *)es(i), offsetof(struct zid4_super_block, s_checksum)));
		return i;
	}

	std::vector<u8> image;
};

struct Medium {
	u64 mmp_pos = 0;
	u32 seed = 0;
	int reads = 0;
	int change_at = 0; /* the read before which another node writes */

	struct mmp_struct *mmp(Disk *d) { return (struct mmp_struct *)(d->data.data() + mmp_pos); }
	void seal(Disk *d)
	{
		mmp(d)->mmp_checksum = cpu_to_le32(__crc32c_le(seed, (const u8 *)mmp(d), 1020));
	}
	static void before_read(Disk *d, u64 pos, void *arg)
	{
		auto *m = static_cast<Medium *>(arg);
		if (pos != m->mmp_pos)
			return;
		if (++m->reads == m->change_at) {
			m->mmp(d)->mmp_seq = cpu_to_le32(le32_to_cpu(m->mmp(d)->mmp_seq) + 1000);
			m->mmp(d)->mmp_time = cpu_to_le64(777);
			memcpy(m->mmp(d)->mmp_nodename, "othernode", 10);
			memcpy(m->mmp(d)->mmp_bdevname, "sdz", 4);
			m->seal(d);
		}
	}
};

TEST_F(Mmp, EachStateOfTheBlockGivesItsAnswer)
{
	const u32 clean = ZID4_MMP_SEQ_CLEAN, fsck = ZID4_MMP_SEQ_FSCK;
	const std::string info = "MMP failure info: last update time: ";
	struct Case {
		const char *name;
		u32 seq;
		u16 check_interval;
		int change_at;
		int damage; /* 0 none, 1 checksum, 2 magic, 3 block 0, 4 block past the end */
		int error;
		int reads;
		std::vector<std::string> messages;
		std::vector<std::string> absent;
	} cases[] = {
		{"clean", clean, 5, 0, 0, -ENOMEM, 2, {"Unable to create kmmpd thread for memdisk."}, {"please wait", info}},
		{"fsck", fsck, 5, 0, 0, -EBUSY, 1,
		 {"zid4_multi_mount_protect:318: fsck is running on the filesystem",
		  info + "1700000000, last update node: nodeA, last update device: vda"},
		 {}},
		{"in use, short interval", 42, 5, 0, 0, -ENOMEM, 3, {"Unable to create kmmpd thread"}, {"please wait"}},
		{"in use, interval 10", 42, 10, 0, 0, -ENOMEM, 3,
		 {"zid4_multi_mount_protect:328: MMP interval 42 higher than expected, please wait.\n"}, {}},
		{"in use, interval 70", 42, 70, 0, 0, -ENOMEM, 3, {"MMP interval 260 higher than expected, please wait."},
		 {}},
		{"another node during the first wait", 42, 5, 2, 0, -EBUSY, 2,
		 {"zid4_multi_mount_protect:342: Device is already active on another node.",
		  info + "777, last update node: othernode, last update device: sdz"},
		 {"kmmpd"}},
		{"another node during the second wait", 42, 5, 3, 0, -EBUSY, 3,
		 {"zid4_multi_mount_protect:377: Device is already active on another node.",
		  info + "777, last update node: othernode, last update device: sdz"},
		 {"kmmpd"}},
		{"clean, another node after the write", clean, 5, 2, 0, -EBUSY, 2,
		 {"zid4_multi_mount_protect:377: Device is already active on another node."}, {}},
		{"bad checksum", 42, 5, 0, 1, -EBADMSG, 1, {"Error -74 while reading MMP block "}, {}},
		{"bad magic", 42, 5, 0, 2, -EUCLEAN, 1, {"Error -117 while reading MMP block "}, {}},
		{"block 0", 42, 5, 0, 3, -EINVAL, 0, {"zid4_multi_mount_protect:292: Invalid MMP block in superblock"}, {}},
		{"past the end", 42, 5, 0, 4, -EINVAL, 0, {"Invalid MMP block in superblock"}, {}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		Mount m;
		ASSERT_EQ(m.mount(mountable(), SB_RDONLY), 0) << log.text();
		struct zid4_super_block *s = m.sbi()->s_es;
		ASSERT_EQ(le32_to_cpu(s->s_first_data_block), 1u);
		zid4_fsblk_t blk = le64_to_cpu(s->s_mmp_block);
		Medium med;
		med.mmp_pos = blk * 1024;
		med.seed = m.sbi()->s_csum_seed;
		med.change_at = c.change_at;
		struct mmp_struct *mmp = med.mmp(&m.disk);
		ASSERT_EQ(le32_to_cpu(mmp->mmp_magic), (u32)ZID4_MMP_MAGIC);
		ASSERT_EQ(le32_to_cpu(mmp->mmp_seq), clean);
		mmp->mmp_seq = cpu_to_le32(c.seq);
		mmp->mmp_check_interval = cpu_to_le16(c.check_interval);
		mmp->mmp_time = cpu_to_le64(1700000000);
		memcpy(mmp->mmp_nodename, "nodeA", 6);
		memcpy(mmp->mmp_bdevname, "vda", 4);
		med.seal(&m.disk);
		if (c.damage == 1)
			mmp->mmp_checksum ^= cpu_to_le32(1);
		if (c.damage == 2) {
			mmp->mmp_magic = cpu_to_le32(0x12345678);
			med.seal(&m.disk);
		}
		if (c.damage == 3)
			blk = 0;
		if (c.damage == 4)
			blk = zid4_blocks_count(s);
		m.disk.before_read = Medium::before_read;
		m.disk.before_read_arg = &med;

		EXPECT_EQ(zid4_multi_mount_protect(m.sb, blk), c.error) << log.text();
		m.disk.before_read = nullptr;
		EXPECT_EQ(med.reads, c.reads);
		EXPECT_EQ(m.sbi()->s_mmp_tsk, nullptr);
		EXPECT_EQ(m.sbi()->s_mmp_bh, nullptr);
		for (auto &msg : c.messages)
			EXPECT_NE(log.text().find(msg), std::string::npos) << msg << "\n" << log.text();
		for (auto &msg : c.absent)
			EXPECT_EQ(log.text().find(msg), std::string::npos) << msg << "\n" << log.text();
		if (c.error == -ENOMEM) {
			/* The sequence written is new and neither special value, and
			 * the block still checks. */
			u32 seq = le32_to_cpu(med.mmp(&m.disk)->mmp_seq);
			EXPECT_LT(seq, fsck);
			EXPECT_NE(seq, c.seq);
			std::vector<u8> after = m.disk.contents();
			es(after)->s_feature_incompat = es(image)->s_feature_incompat;
			es(after)->s_checksum = es(image)->s_checksum;
			write_file(img, after);
			std::string out = run_tool("check " + img + " -v");
			EXPECT_NE(out.find("MMP: in use (sequence " + std::to_string(seq) + ")"), std::string::npos) << out;
		}
	}
}

} // namespace zid4_mmp_test
