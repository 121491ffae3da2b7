// Journal transactions written into images and replayed the way recovery
// does: every feature set, every tag and checksum layout, revokes,
// uncommitted and damaged transactions, external journals and the
// fast-commit area.
#include "test_util.h"

namespace journal_test {

using namespace zid4test;

std::unique_ptr<SourceNode> tree()
{
	auto root = src_node("", S_DIR | 0755);
	for (const char *name : {"victim", "other"})
		src_file(root.get(), name, std::string(2500, name[0]));
	return root;
}

struct Fixture {
	std::unique_ptr<SourceNode> src = tree();
	std::unique_ptr<MemDevice> dev;
	std::unique_ptr<Image> img;
	Journal j;
	uint32_t bs = 0;

	explicit Fixture(const FeatureSet &fs, Device *jdev = nullptr, const std::string &jpath = "")
	{
		MakeOptions o = options_for(fs);
		o.source = src.get();
		if (!jpath.empty())
			o.extended["journal_device"] = jpath;
		dev = make_image(o);
		reopen(jdev);
	}
	void reopen(Device *jdev = nullptr)
	{
		img = std::make_unique<Image>(*dev);
		ASSERT_EQ(img->open(), "");
		j = Journal();
		ASSERT_EQ(j.open(*img, jdev), "");
		bs = img->g.block_size;
	}
	uint64_t block_of(const std::string &path)
	{
		Patch p(*dev);
		return p.map(p.ino_of(path)).ranges.at(0).pblk;
	}
	uint64_t free_block() { return img->g.blocks_count - 3; }
	std::vector<uint8_t> read(uint64_t b)
	{
		std::vector<uint8_t> d(bs);
		EXPECT_TRUE(dev->read(b * bs, d.data(), bs));
		return d;
	}
	std::vector<uint8_t> pattern(uint8_t c, bool magic = false)
	{
		std::vector<uint8_t> d(bs, c);
		if (magic)
			put_be32(d.data(), ZOV2_MAGIC_NUMBER);
		return d;
	}
};

std::string sha(const std::string &d)
{
	Sha256 h;
	h.update(d.data(), d.size());
	return h.hex();
}

// Each feature set: a transaction that rewrites a file block and a block
// whose contents start with the journal's magic (so the log escapes it).
TEST(JournalReplay, EachFeatureSetReplaysACommittedTransaction)
{
	for (const FeatureSet &fs : feature_sets()) {
		SCOPED_TRACE(fs.name);
		Fixture f(fs);
		uint64_t victim = f.block_of("victim"), spare = f.free_block();
		ASSERT_EQ(journal_begin(f.j, {}), "");
		ASSERT_EQ(journal_write(f.j, victim, f.pattern('V')), "");
		ASSERT_EQ(journal_write(f.j, spare, f.pattern('M', true)), "");
		ASSERT_EQ(journal_commit(f.j, 1700000100, 0), "");
		CheckResult before = check(*f.dev);
		EXPECT_TRUE(before.has("journal-needs-recovery")) << faults_text(before);
		CheckResult after = check(*f.dev, true);
		EXPECT_TRUE(after.faults.empty()) << faults_text(after);
		EXPECT_EQ(f.read(victim), f.pattern('V'));
		EXPECT_EQ(f.read(spare), f.pattern('M', true)) << "the escaped magic comes back";
		std::string d = dump_of(*f.dev);
		// The file's first block is the logged copy, the rest as made.
		std::string now = std::string(std::min<size_t>(f.bs, 2500), 'V') + std::string(2500 - std::min<size_t>(f.bs, 2500), 'v');
		EXPECT_NE(d.find(sha(now) + " ./victim"), std::string::npos) << d;
		// Recovery left an empty log and no recovery flag.
		f.reopen();
		EXPECT_EQ(f.j.sb.start, 0u);
		EXPECT_EQ(f.j.sb.sequence, 3u) << "past the end of the replayed log";
		EXPECT_FALSE(f.img->g.incompat_has(ZID4_FEATURE_INCOMPAT_RECOVER));
		EXPECT_TRUE(check(*f.dev).faults.empty());
	}
}

TEST(JournalReplay, EveryTagAndChecksumLayoutReplays)
{
	struct {
		const char *csum;
		int bit64;
		uint32_t tag_bytes;
	} cases[] = {{"none", 0, 8}, {"none", 1, 12}, {"v1", 0, 8}, {"v1", 1, 12},
		     {"v2", 0, 10}, {"v2", 1, 14}, {"v3", 0, 16}, {"v3", 1, 16}};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.csum) + (c.bit64 ? " 64-bit" : " 32-bit"));
		Fixture f(feature_sets()[0]);
		BeginOptions o;
		o.csum = c.csum;
		o.bit64 = c.bit64;
		ASSERT_EQ(journal_begin(f.j, o), "");
		EXPECT_EQ(f.j.tag_bytes(), c.tag_bytes);
		uint64_t victim = f.block_of("victim"), other = f.block_of("other");
		// Two transactions, the second with two tags in one descriptor.
		ASSERT_EQ(journal_write(f.j, victim, f.pattern('1')), "");
		ASSERT_EQ(journal_commit(f.j, 1700000100, 0), "");
		ASSERT_EQ(journal_begin(f.j, {}), "");
		ASSERT_EQ(journal_write(f.j, victim, f.pattern('2')), "");
		ASSERT_EQ(journal_write(f.j, other, f.pattern('3', true)), "");
		ASSERT_EQ(journal_commit(f.j, 1700000200, 0), "");
		std::ostringstream list;
		journal_list(f.j, list);
		EXPECT_NE(list.str().find("commit tid 2"), std::string::npos) << list.str();
		if (std::string(c.csum) == "v2" || std::string(c.csum) == "v3") {
			EXPECT_EQ(list.str().find("BAD"), std::string::npos) << list.str();
		}
		CheckResult r = check(*f.dev, true);
		EXPECT_TRUE(r.faults.empty()) << faults_text(r);
		EXPECT_EQ(f.read(victim), f.pattern('2'));
		EXPECT_EQ(f.read(other), f.pattern('3', true));
	}
}

// A revoke hides the block's copies in its own and earlier transactions,
// not in later ones; an uncommitted transaction is never replayed.
TEST(JournalReplay, RevokesAndUncommittedTransactions)
{
	Fixture f(feature_sets()[0]);
	uint64_t a = f.block_of("victim"), b = f.block_of("other");
	std::vector<uint8_t> a0 = f.read(a);
	ASSERT_EQ(journal_begin(f.j, {}), "");
	ASSERT_EQ(journal_write(f.j, a, f.pattern('x')), "");
	ASSERT_EQ(journal_write(f.j, b, f.pattern('y')), "");
	ASSERT_EQ(journal_commit(f.j, 1700000100, 0), "");
	ASSERT_EQ(journal_begin(f.j, {}), "");
	ASSERT_EQ(journal_revoke(f.j, a), "");
	ASSERT_EQ(journal_revoke(f.j, b), "");
	ASSERT_EQ(journal_commit(f.j, 1700000200, 0), "");
	ASSERT_EQ(journal_begin(f.j, {}), "");
	ASSERT_EQ(journal_write(f.j, b, f.pattern('z')), "");
	ASSERT_EQ(journal_commit(f.j, 1700000300, 0), "");
	// Open and never committed.
	ASSERT_EQ(journal_begin(f.j, {}), "");
	ASSERT_EQ(journal_write(f.j, a, f.pattern('w')), "");
	EXPECT_NE(journal_begin(f.j, {}), "") << "a second begin while a transaction is open";
	CheckResult r = check(*f.dev, true);
	EXPECT_TRUE(r.faults.empty()) << faults_text(r);
	EXPECT_EQ(f.read(a), a0) << "revoked in transaction 2, never written after";
	EXPECT_EQ(f.read(b), f.pattern('z')) << "written again in transaction 3";
}

// Damage in the log: a bad commit checksum ends the valid log and fails
// recovery; a bad data-block checksum skips that block.
TEST(JournalReplay, DamagedTransactionsAreNotReplayed)
{
	struct {
		const char *what;
		int log_block; // which block of transaction 2 to damage
		uint32_t offset;
		bool fails, first_replayed, second_replayed;
	} cases[] = {
		// The log ends before transaction 2, which recovery reports corrupt.
		{"commit block", 2, 21, true, true, false},
		// Only the first 64 bytes of a commit block count when the rest
		// did not reach the disk.
		{"commit block past its header", 2, 100, false, true, true},
		// The damaged copy is skipped and recovery reports the error.
		{"data block", 1, 10, true, true, false},
		// A damaged descriptor followed by a commit that is not stale:
		// the scan fails and nothing is replayed.
		{"descriptor block", 0, 40, true, false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Fixture f(feature_sets()[0]);
		uint64_t a = f.block_of("victim"), b = f.block_of("other");
		std::vector<uint8_t> b0 = f.read(b);
		BeginOptions o;
		o.csum = "v3";
		ASSERT_EQ(journal_begin(f.j, o), "");
		ASSERT_EQ(journal_write(f.j, a, f.pattern('1')), "");
		ASSERT_EQ(journal_commit(f.j, 1700000100, 0), "");
		ASSERT_EQ(journal_begin(f.j, {}), "");
		ASSERT_EQ(journal_write(f.j, b, f.pattern('2')), "");
		ASSERT_EQ(journal_commit(f.j, 1700000200, 0), "");
		// Transaction 2 occupies log blocks 4, 5 (descriptor, data), 6 (commit).
		std::vector<uint8_t> blk(f.bs);
		ASSERT_TRUE(f.j.read(4 + c.log_block, blk.data()));
		blk[c.offset] ^= 0x40;
		ASSERT_TRUE(f.j.write(4 + c.log_block, blk.data()));
		CheckResult r = check(*f.dev, true);
		EXPECT_EQ(r.has("journal-replay"), c.fails) << faults_text(r);
		EXPECT_EQ(f.read(a) == f.pattern('1'), c.first_replayed);
		EXPECT_EQ(f.read(b) == f.pattern('2'), c.second_replayed);
		EXPECT_EQ(f.read(b) == b0, !c.second_replayed);
	}
}

TEST(JournalReplay, ExternalJournalDevice)
{
	TempDir tmp;
	std::string jpath = tmp.path() + "/journal";
	{
		std::unique_ptr<FileDevice> jd(FileDevice::create(jpath, 4 << 20));
		MakeOptions o;
		o.size = 4 << 20;
		o.features = {"journal_dev", "metadata_csum"};
		o.uuid = "11111111-2222-4333-8444-555555555555";
		make_filesystem(*jd, o);
	}
	FileDevice jdev(jpath, true);
	Fixture f(feature_sets()[0], &jdev, jpath);
	EXPECT_TRUE(f.j.device_journal);
	EXPECT_EQ(f.j.sb.nr_users, 1u);
	CheckResult clean = check(*f.dev, false, &jdev);
	EXPECT_TRUE(clean.faults.empty()) << faults_text(clean);
	EXPECT_TRUE(check_image(jdev, {}).faults.empty()) << "the journal device itself";
	uint64_t a = f.block_of("victim");
	ASSERT_EQ(journal_begin(f.j, {}), "");
	ASSERT_EQ(journal_write(f.j, a, f.pattern('e')), "");
	ASSERT_EQ(journal_commit(f.j, 1700000100, 0), "");
	EXPECT_TRUE(check(*f.dev, false, &jdev).has("journal-needs-recovery"));
	CheckResult r = check(*f.dev, true, &jdev);
	EXPECT_TRUE(r.faults.empty()) << faults_text(r);
	EXPECT_EQ(f.read(a), f.pattern('e'));
	// Without the device the check says it could not look.
	CheckResult without = check(*f.dev);
	EXPECT_TRUE(without.faults.empty());
	EXPECT_FALSE(without.notes.empty());
}

// With fast commits the active log stops before the fast-commit area; a
// confirmed fast commit after the log (here a head and a tail alone) is
// replayed after the full commits and noted.
TEST(JournalReplay, FastCommitArea)
{
	FeatureSet fs = feature_sets()[0];
	fs.features = {"fast_commit"};
	Fixture f(fs);
	ASSERT_EQ(journal_begin(f.j, {}), "");
	EXPECT_TRUE(f.j.has_incompat(JFEAT_FAST_COMMIT));
	EXPECT_EQ(f.j.log_last(), f.j.sb.maxlen - JFC_DEFAULT_BLOCKS);
	ASSERT_EQ(journal_write(f.j, f.block_of("victim"), f.pattern('f')), "");
	ASSERT_EQ(journal_commit(f.j, 1700000100, 0), "");
	// A head and a tail for transaction 2 in the first fast-commit block.
	std::vector<uint8_t> fc(f.bs, 0);
	put_le16(fc.data(), FC_TAG_HEAD);
	put_le16(fc.data() + 2, 8);
	put_le32(fc.data() + 8, 2);
	uint32_t crc = crc32c(0, fc.data(), 12);
	put_le16(fc.data() + 12, FC_TAG_TAIL);
	put_le16(fc.data() + 14, f.bs - 16);
	put_le32(fc.data() + 16, 2);
	crc = crc32c(crc, fc.data() + 12, 8);
	put_le32(fc.data() + 20, crc);
	ASSERT_TRUE(f.j.write(f.j.fc_first(), fc.data()));
	CheckResult r = check(*f.dev, true);
	EXPECT_TRUE(r.faults.empty()) << faults_text(r);
	bool noted = false;
	for (const std::string &n : r.notes)
		noted |= n.find("fast commit: 2 confirmed records") != std::string::npos;
	EXPECT_TRUE(noted) << "the head and the tail are counted";
	f.reopen();
	EXPECT_FALSE(f.j.has_incompat(JFEAT_FAST_COMMIT)) << "an empty log carries no fast-commit bit";
}

// Killed after the log emptied at unmount but before the last superblock
// write: the recovery flag is still set and the superblock's free counts
// are behind. A replay only clears the flag and takes the groups' counts
// as the truth, as a mount does; the same stale counts on a cleanly
// unmounted image stay a fault.
TEST(JournalReplay, AnEmptyLogWithTheRecoveryFlagLeavesCountsAdvisory)
{
	for (bool recover : {true, false}) {
		SCOPED_TRACE(recover ? "recovery flag set" : "clean");
		Fixture f(feature_sets()[0]);
		ASSERT_EQ(f.j.sb.start, 0u);
		uint8_t sb[1024];
		ASSERT_TRUE(f.dev->read(ZID4_SUPERBLOCK_OFFSET, sb, sizeof(sb)));
		put_le32(sb + ZOFF(zid4_super_block, s_free_inodes_count),
			 le32(sb + ZOFF(zid4_super_block, s_free_inodes_count)) - 7);
		if (recover)
			put_le32(sb + ZOFF(zid4_super_block, s_feature_incompat),
				 le32(sb + ZOFF(zid4_super_block, s_feature_incompat)) | ZID4_FEATURE_INCOMPAT_RECOVER);
		if (f.img->g.metadata_csum())
			put_le32(sb + ZOFF(zid4_super_block, s_checksum), sb_checksum(sb));
		ASSERT_TRUE(f.dev->write(ZID4_SUPERBLOCK_OFFSET, sb, sizeof(sb)));
		CheckResult r = check(*f.dev, true);
		EXPECT_EQ(r.has("sb-counts"), !recover) << faults_text(r);
		EXPECT_EQ(r.faults.empty(), recover) << faults_text(r);
	}
}

TEST(JournalReplay, CommandLineAppendsAndLists)
{
	TempDir tmp;
	std::string img = tmp.path() + "/img", data = tmp.path() + "/data";
	std::string bin = beside_program(ZID4_IMAGE_BIN);
	int st;
	run(bin + " make " + img + " 16M -E time=1", &st);
	ASSERT_EQ(st, 0);
	write_file(data, std::string(1024, 'Q'));
	for (const std::string &step :
	     std::vector<std::string>{"begin --csum v2 --no-64bit", "write 5000 " + data, "revoke 5001", "commit --time 5"}) {
		std::string out = run(bin + " journal " + img + " " + step + " 2>&1", &st);
		EXPECT_EQ(st, 0) << step << ": " << out;
	}
	std::string list = run(bin + " journal " + img + " list", &st);
	EXPECT_EQ(st, 0);
	EXPECT_NE(list.find("descriptor tid 1 (checksum ok) [2 -> 5000]"), std::string::npos) << list;
	EXPECT_NE(list.find("revoke tid 1 5001"), std::string::npos) << list;
	EXPECT_NE(list.find("commit tid 1 time 5 (checksum ok)"), std::string::npos) << list;
	run(bin + " check " + img, &st);
	EXPECT_EQ(st, 1);
	// The replay writes into the image, and says so; a second finds
	// nothing left to write.
	std::string out = run(bin + " check " + img + " --replay 2>&1", &st);
	EXPECT_EQ(st, 0) << out;
	EXPECT_NE(out.find("zid4-image: check --replay wrote "), std::string::npos) << out;
	EXPECT_NE(out.find(" bytes into " + img + " ("), std::string::npos) << out;
	out = run(bin + " check " + img + " --replay 2>&1", &st);
	EXPECT_EQ(st, 0) << out;
	EXPECT_NE(out.find("zid4-image: check --replay wrote nothing into " + img + "\n"), std::string::npos) << out;
	run(bin + " journal " + img + " write 5000 " + data + " 2>/dev/null", &st);
	EXPECT_EQ(st, 1) << "no transaction begun";
}

} // namespace journal_test
