// Recovery of logs that zid4-image wrote on an external journal device:
// every checksum version with and without 64-bit tags, 1K and 4K blocks,
// revokes that hide older copies and are overridden by newer ones, an
// escaped block, an open transaction at the end, transaction IDs that
// wrap, and damaged copies that must give the journal's own messages and
// errors. The file system's device after Korvu's replay must equal the
// tool's own replay of the same log, and the tool must read the journal
// superblock Korvu leaves behind.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <crypto/hash.h>
#include <crypto/internal/hash.h>
#include <host/log_capture.h>
#include <korvu/bio.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/crc32.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/pagemap.h>
#include <korvu/proc_fs.h>
#include <korvu/radix-tree.h>
#include <korvu/unaligned.h>
#include <korvu/vmalloc.h>
#include <korvu/zov2.h>
#include <korvu/zov2_format.h>

#include "../../zid4/tests/image_fixture.h"


namespace zov2_recovery_test {

using image_fixture::Disk;
using image_fixture::read_file;
using image_fixture::write_file;

class Recovery : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		static bool ready = [] {
			image_fixture::start_up();
			return image_fixture::journal_caches();
		}();
		ASSERT_TRUE(ready);
	}

	void SetUp() override
	{
		char tmpl[] = "/tmp/zov2-recovery-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}

	void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

	std::string path(const std::string &name) const { return dir + "/" + name; }

	std::string run(const std::string &args, int want_status = 0) { return image_fixture::run_tool(args, want_status); }

	void make(unsigned bs, bool metadata_csum)
	{
		block_size = bs;
		std::string csum = metadata_csum ? ",metadata_csum" : "";
		/* The shortest log the journal loads, and a small file system:
		 * the host's memory disks are small. */
		u64 jbytes = (u64)(1024 / bs + 2 + JMIN_LOG_BLOCKS) * bs;
		run("make " + path("jdev") + " " + std::to_string(jbytes / 1024) + "K -b " + std::to_string(bs) +
		    " -O journal_dev" + csum);
		run("make " + path("fs") + " 2M -b " + std::to_string(bs) + " -E journal_device=" + path("jdev") +
		    (metadata_csum ? " -O metadata_csum" : ""));
		fs_blocks = (2u << 20) / bs;
	}

	std::string jcmd(const std::string &what) { return "journal " + path("fs") + " --journal-dev " + path("jdev") + " " + what; }

	// A block of the file system to log, filled from `seed`; `escaped`
	// starts it with the journal's magic.
	std::vector<u8> block(u8 seed, bool escaped = false)
	{
		std::vector<u8> b(block_size);
		for (size_t i = 0; i < b.size(); i++)
			b[i] = (u8)(seed * 31 + i * 7 + (i >> 8));
		if (escaped)
			put_unaligned_be32(ZOV2_MAGIC_NUMBER, b.data());
		return b;
	}

	void log_write(u64 home, const std::vector<u8> &data)
	{
		std::string f = path("blk");
		write_file(f, data);
		run(jcmd("write " + std::to_string(home) + " " + f));
	}

	unsigned jsb_block() const { return 1024 / block_size + 1; }

	// Creates Korvu's journal over the two images and recovers its log
	// (the host runs no commit thread, so the journal is never loaded):
	// the result of creation or recovery, and what the disks hold after.
	struct Recovered {
		int err = 0;
		tid_t next_tid = 0;
		unsigned long head = 0;
		unsigned int failed_commit = 0;
		std::vector<u8> fs, jdev;
	};
	Recovered korvu_recover()
	{
		Recovered r;
		std::vector<u8> jimg = read_file(path("jdev")), fimg = read_file(path("fs"));
		Disk jd, fd;
		EXPECT_TRUE(jd.open(jimg, block_size));
		EXPECT_TRUE(fd.open(fimg, block_size));
		journal_t *j = zov2_journal_init_dev(jd.bdev, fd.bdev, jsb_block(), jimg.size() / block_size, block_size);
		if (IS_ERR(j)) {
			r.err = (int)PTR_ERR(j);
		} else {
			r.err = zov2_journal_recover(j);
			r.next_tid = j->j_transaction_sequence;
			r.head = j->j_head;
			r.failed_commit = j->j_failed_commit;
			/* Never loaded, so still aborted: the superblock stays. */
			EXPECT_EQ(zov2_journal_destroy(j), -EIO);
		}
		r.fs = fd.contents();
		r.jdev = jd.contents();
		return r;
	}

	std::vector<u8> home(const std::vector<u8> &fs, u64 blk) const
	{
		return std::vector<u8>(fs.begin() + blk * block_size, fs.begin() + (blk + 1) * block_size);
	}

	// The log block of the nth block (0 first) of `type` after the
	// superblock, found by its header.
	u64 find_log_block(const std::vector<u8> &jdev, u32 type, int nth) const
	{
		for (u64 b = jsb_block() + 1; (b + 1) * block_size <= jdev.size(); b++) {
			const u8 *p = jdev.data() + b * block_size;
			if (get_unaligned_be32(p) == ZOV2_MAGIC_NUMBER && get_unaligned_be32(p + 4) == type && nth-- == 0)
				return b;
		}
		ADD_FAILURE() << "no block of type " << type;
		return 0;
	}

	// Four transactions: the first logs A (escaped), B and E; the second
	// revokes A and E and logs C; the third logs A and B anew; the fourth
	// logs D and never commits.
	void four_transactions(const std::string &begin, u64 third_time = 1002)
	{
		A = fs_blocks - 10, B = fs_blocks - 9, C = fs_blocks - 8, D = fs_blocks - 7, E = fs_blocks - 6;
		run(jcmd("begin " + begin));
		log_write(A, block(1, true));
		log_write(B, block(2));
		log_write(E, block(5));
		run(jcmd("commit --time 1000"));
		run(jcmd("begin"));
		run(jcmd("revoke " + std::to_string(A)));
		run(jcmd("revoke " + std::to_string(E)));
		log_write(C, block(3));
		run(jcmd("commit --time 1001"));
		run(jcmd("begin"));
		log_write(A, block(11));
		log_write(B, block(12, true));
		run(jcmd("commit --time " + std::to_string(third_time)));
		run(jcmd("begin"));
		log_write(D, block(4));
	}

	// Changes one byte of the journal device's image.
	void poke(u64 byte, u8 value)
	{
		std::vector<u8> j = read_file(path("jdev"));
		j[byte] = value;
		write_file(path("jdev"), j);
	}
	void flip(u64 byte) { poke(byte, read_file(path("jdev"))[byte] ^ 0x40); }

	// Rewrites the journal superblock through `edit`, keeping its
	// checksum right when `resum`.
	template <typename F> void edit_jsb(F edit, bool resum = true)
	{
		std::vector<u8> j = read_file(path("jdev"));
		u8 *sb = j.data() + jsb_block() * block_size;
		edit(sb);
		if (resum && sb[offsetof(struct journal_superblock_s, s_checksum_type)] == JCSUM_TYPE_CRC32C) {
			put_unaligned_be32(0, sb + offsetof(struct journal_superblock_s, s_checksum));
			put_unaligned_be32(__crc32c_le(~0u, sb, 1024), sb + offsetof(struct journal_superblock_s, s_checksum));
		}
		write_file(path("jdev"), j);
	}

	u64 A = 0, B = 0, C = 0, D = 0, E = 0;

	std::string dir;
	unsigned block_size = 4096;
	u64 fs_blocks = 0;
};

struct LogKind {
	const char *name;
	unsigned block_size;
	bool metadata_csum;
	const char *begin; // options of "journal begin"
	int tag_bytes;
};

class RecoveryKinds : public Recovery, public ::testing::WithParamInterface<LogKind> {};

// The four transactions of the fixture: replay must leave A and B from
// the third, C from the second, E and D as they were on disk.
TEST_P(RecoveryKinds, ReplaysCommittedTransactionsHonouringRevokes)
{
	const LogKind &k = GetParam();
	make(k.block_size, k.metadata_csum);
	std::vector<u8> before = read_file(path("fs"));

	four_transactions(k.begin);
	std::string listing = run(jcmd("list"));
	ASSERT_NE(listing.find("tags of " + std::to_string(k.tag_bytes) + " bytes"), std::string::npos) << listing;

	// The tool's own replay of a copy is the reference.
	std::system(("cp " + path("fs") + " " + path("fs.ref") + " && cp " + path("jdev") + " " + path("jdev.ref")).c_str());
	run("check " + path("fs.ref") + " --replay --journal-dev " + path("jdev.ref"));

	LogCapture log;
	Recovered r = korvu_recover();
	ASSERT_EQ(r.err, 0) << log.text();
	EXPECT_EQ(r.next_tid, 5u);
	EXPECT_EQ(r.failed_commit, 0u);
	const std::vector<u8> &fs = r.fs;
	EXPECT_EQ(home(fs, A), block(11));
	EXPECT_EQ(home(fs, B), block(12, true));
	EXPECT_EQ(home(fs, C), block(3));
	EXPECT_EQ(home(fs, D), home(before, D));
	EXPECT_EQ(home(fs, E), home(before, E));

	// Only the file system's superblock (marked recovered by the tool)
	// may differ from the tool's replay.
	std::vector<u8> ref = read_file(path("fs.ref"));
	ASSERT_EQ(ref.size(), fs.size());
	for (size_t at = 0; at < fs.size(); at += block_size) {
		if (at / block_size != 1024 / block_size) {
			ASSERT_TRUE(memcmp(fs.data() + at, ref.data() + at, block_size) == 0) << "block " << at / block_size;
		}
	}
	EXPECT_EQ(log.text().find("ZOV2"), std::string::npos) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
	Logs, RecoveryKinds,
	::testing::Values(LogKind{"v3_64bit_4k", 4096, true, "--csum v3 --64bit", 16},
			  LogKind{"v3_1k", 1024, true, "--csum v3 --no-64bit", 16},
			  LogKind{"v2_64bit_4k", 4096, true, "--csum v2 --64bit", 14},
			  LogKind{"v2_1k", 1024, true, "--csum v2 --no-64bit", 10},
			  LogKind{"v1_4k", 4096, false, "--csum v1 --no-64bit", 8},
			  LogKind{"none_64bit_1k", 1024, false, "--csum none --64bit", 12},
			  LogKind{"none_4k", 4096, false, "--csum none --no-64bit", 8},
			  LogKind{"async_v3_4k", 4096, true, "--csum v3 --64bit --async-commit", 16}),
	[](const auto &info) { return std::string(info.param.name); });


// Transaction IDs wrap from 0xFFFFFFFF to 0: the revoke in 0xFFFFFFFF
// hides the copy of 0xFFFFFFFE but not the newer one of 0.
TEST_F(Recovery, TransactionIdsWrap)
{
	make(4096, true);
	edit_jsb([](u8 *sb) { put_unaligned_be32(0xFFFFFFFEu, sb + offsetof(struct journal_superblock_s, s_sequence)); });
	std::vector<u8> before = read_file(path("fs"));
	four_transactions("--csum v3 --64bit");
	std::string listing = run(jcmd("list"));
	ASSERT_NE(listing.find("commit tid 0 "), std::string::npos) << listing;

	LogCapture log;
	Recovered r = korvu_recover();
	ASSERT_EQ(r.err, 0) << log.text();
	EXPECT_EQ(r.next_tid, 2u);
	EXPECT_EQ(home(r.fs, A), block(11));
	EXPECT_EQ(home(r.fs, B), block(12, true));
	EXPECT_EQ(home(r.fs, C), block(3));
	EXPECT_EQ(home(r.fs, E), home(before, E));
	EXPECT_EQ(home(r.fs, D), home(before, D));
}

// Damaged journal superblocks: each refused with its message and error.
struct BadSuper {
	const char *name;
	void (*edit)(u8 *sb);
	bool resum;
	int err;
	const char *message;
};

class SuperblockChecks : public Recovery, public ::testing::WithParamInterface<BadSuper> {};

TEST_P(SuperblockChecks, AreRefused)
{
	const BadSuper &c = GetParam();
	make(4096, true);
	edit_jsb(c.edit, c.resum);
	LogCapture log;
	Recovered r = korvu_recover();
	EXPECT_EQ(r.err, c.err);
	EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
}

void set_be32(u8 *sb, size_t off, u32 v) { put_unaligned_be32(v, sb + off); }

INSTANTIATE_TEST_SUITE_P(
	Superblocks, SuperblockChecks,
	::testing::Values(
		BadSuper{"magic", [](u8 *sb) { sb[0] ^= 1; }, true, -EINVAL, "ZOV2: no valid journal superblock found\n"},
		BadSuper{"blocksize", [](u8 *sb) { set_be32(sb, offsetof(struct journal_superblock_s, s_blocksize), 1024); },
			 true, -EINVAL, "ZOV2: no valid journal superblock found\n"},
		BadSuper{"type", [](u8 *sb) { set_be32(sb, 4, 7); }, true, -EINVAL, "ZOV2: unrecognised superblock format ID\n"},
		BadSuper{"maxlen", [](u8 *sb) { set_be32(sb, offsetof(struct journal_superblock_s, s_maxlen), 1u << 20); }, true,
			 -EINVAL, "ZOV2: journal file too short\n"},
		BadSuper{"first", [](u8 *sb) { set_be32(sb, offsetof(struct journal_superblock_s, s_first), 0); }, true,
			 -EINVAL, "ZOV2: Invalid start block of journal: 0\n"},
		BadSuper{"incompat", [](u8 *sb) { sb[offsetof(struct journal_superblock_s, s_feature_incompat) + 3] |= 0x40; },
			 true, -EINVAL, "ZOV2: Unrecognised features on journal\n"},
		BadSuper{"ro_compat", [](u8 *sb) { sb[offsetof(struct journal_superblock_s, s_feature_ro_compat) + 3] = 1; },
			 true, -EINVAL, "ZOV2: Unrecognised features on journal\n"},
		BadSuper{"v2_and_v3",
			 [](u8 *sb) { sb[offsetof(struct journal_superblock_s, s_feature_incompat) + 3] |= JFEAT_CSUM_V2; }, true,
			 -EINVAL, "ZOV2: Can't enable checksumming v2 and v3 at the same time!\n"},
		BadSuper{"v1_and_v3", [](u8 *sb) { sb[offsetof(struct journal_superblock_s, s_feature_compat) + 3] = 1; },
			 true, -EINVAL, "ZOV2: Can't enable checksumming v1 and v2/3 at the same time!\n"},
		BadSuper{"csum_type", [](u8 *sb) { sb[offsetof(struct journal_superblock_s, s_checksum_type)] = 1; }, false,
			 -EINVAL, "ZOV2: Unknown checksum type\n"},
		BadSuper{"checksum", [](u8 *sb) { sb[offsetof(struct journal_superblock_s, s_padding)] ^= 1; }, false,
			 -EBADMSG, "ZOV2: journal checksum error\n"}),
	[](const auto &info) { return std::string(info.param.name); });

// Damage in the third transaction of a version-3 log.
class LogDamage : public Recovery {
protected:
	void SetUp() override
	{
		Recovery::SetUp();
		make(4096, true);
		before = read_file(path("fs"));
	}
	std::vector<u8> before;
};

TEST_F(LogDamage, DataBlockChecksumSkipsTheBlock)
{
	four_transactions("--csum v3 --64bit");
	u64 desc = find_log_block(read_file(path("jdev")), JBLK_DESCRIPTOR, 2);
	flip((desc + 1) * block_size + 100); // the logged copy of A
	LogCapture log;
	Recovered r = korvu_recover();
	EXPECT_EQ(r.err, -EBADMSG);
	char want[128];
	snprintf(want, sizeof(want), "ZOV2: Invalid checksum recovering data block %llu in journal block %llu\n",
		 (unsigned long long)A, (unsigned long long)desc + 1);
	EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
	EXPECT_EQ(home(r.fs, A), home(before, A));
	EXPECT_EQ(home(r.fs, B), block(12, true));
	EXPECT_EQ(home(r.fs, C), block(3));
}

// A commit block damaged in its first 64 bytes ends the valid log before
// its transaction; loading then reports the corrupt transaction.
TEST_F(LogDamage, BadCommitChecksumEndsTheLog)
{
	four_transactions("--csum v3 --64bit");
	u64 commit = find_log_block(read_file(path("jdev")), JBLK_COMMIT, 2);
	flip(commit * block_size + offsetof(struct commit_header, h_commit_nsec));
	LogCapture log;
	Recovered r = korvu_recover();
	EXPECT_EQ(r.err, 0) << log.text();
	EXPECT_EQ(r.failed_commit, 3u);
	EXPECT_EQ(r.next_tid, 4u);
	EXPECT_EQ(home(r.fs, A), home(before, A));
	EXPECT_EQ(home(r.fs, B), block(2));
	EXPECT_EQ(home(r.fs, C), block(3));

	std::vector<u8> jimg = read_file(path("jdev")), fimg = read_file(path("fs"));
	Disk jd, fd;
	ASSERT_TRUE(jd.open(jimg, block_size));
	ASSERT_TRUE(fd.open(fimg, block_size));
	journal_t *j = zov2_journal_init_dev(jd.bdev, fd.bdev, jsb_block(), jimg.size() / block_size, block_size);
	ASSERT_FALSE(IS_ERR(j));
	log.clear();
	EXPECT_EQ(zov2_journal_load(j), -EUCLEAN);
	char want[128];
	snprintf(want, sizeof(want), "ZOV2: journal transaction 3 on %s is corrupt.\n", j->j_devname);
	EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
	EXPECT_EQ(zov2_journal_destroy(j), -EIO);
}

// Only the first 64 bytes of a commit block count when the rest did not
// reach the disk.
TEST_F(LogDamage, CommitBlockWrittenInPartIsAccepted)
{
	four_transactions("--csum v3 --64bit");
	u64 commit = find_log_block(read_file(path("jdev")), JBLK_COMMIT, 2);
	flip(commit * block_size + 200);
	LogCapture log;
	Recovered r = korvu_recover();
	EXPECT_EQ(r.err, 0) << log.text();
	char want[128];
	snprintf(want, sizeof(want), "ZOV2: Find incomplete commit block in transaction 3 block %llu\n",
		 (unsigned long long)commit + 1);
	EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
	EXPECT_EQ(home(r.fs, A), block(11));
	EXPECT_EQ(r.next_tid, 5u);
}

// A bad descriptor tail followed by a commit no older than the last good
// one is corruption; one that is older is a stale block from an earlier
// use of the log, and recovery stops before it.
TEST_F(LogDamage, BadDescriptorTailIsCorruptionUnlessStale)
{
	four_transactions("--csum v3 --64bit");
	u64 desc = find_log_block(read_file(path("jdev")), JBLK_DESCRIPTOR, 2);
	flip((desc + 1) * block_size - 8);
	LogCapture log;
	Recovered r = korvu_recover();
	EXPECT_EQ(r.err, -EBADMSG);
	EXPECT_NE(log.text().find("ZOV2: Invalid checksum found in transaction 3\n"), std::string::npos) << log.text();
}

TEST_F(LogDamage, StaleCommitAfterBadDescriptorEndsRecovery)
{
	four_transactions("--csum v3 --64bit", 5);
	u64 desc = find_log_block(read_file(path("jdev")), JBLK_DESCRIPTOR, 2);
	flip((desc + 1) * block_size - 8);
	LogCapture log;
	Recovered r = korvu_recover();
	EXPECT_EQ(r.err, 0) << log.text();
	EXPECT_EQ(r.next_tid, 4u);
	EXPECT_EQ(home(r.fs, A), home(before, A));
	EXPECT_EQ(home(r.fs, B), block(2));
	EXPECT_EQ(home(r.fs, C), block(3));
}

// A version-1 commit checksum that does not match ends the log there too.
TEST_F(Recovery, VersionOneChecksumMismatchEndsTheLog)
{
	make(1024, false);
	std::vector<u8> before = read_file(path("fs"));
	four_transactions("--csum v1 --no-64bit");
	u64 desc = find_log_block(read_file(path("jdev")), JBLK_DESCRIPTOR, 2);
	flip((desc + 2) * block_size + 10); // the logged copy of B
	LogCapture log;
	Recovered r = korvu_recover();
	EXPECT_EQ(r.err, 0) << log.text();
	EXPECT_EQ(r.failed_commit, 3u);
	EXPECT_EQ(home(r.fs, B), block(2));
	EXPECT_EQ(home(r.fs, A), home(before, A));
}

// A clean log is not read: the next transaction follows the superblock's.
TEST_F(Recovery, CleanLogIsNotScanned)
{
	make(4096, true);
	LogCapture log;
	Recovered r = korvu_recover();
	EXPECT_EQ(r.err, 0);
	EXPECT_EQ(r.next_tid, 2u);
	EXPECT_EQ(r.fs, read_file(path("fs")));
}

} // namespace zov2_recovery_test
