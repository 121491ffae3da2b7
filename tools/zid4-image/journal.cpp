/*
 * Reads, checks, writes and replays the block journal of a file-system image. Journal::open must
 * succeed first: it fills the cached superblock, the logical-to-physical block map and the
 * checksum seed that the rest relies on. A transaction is built by journal_begin, then
 * journal_write and journal_revoke, then journal_commit. No position is kept between those calls:
 * each one runs scan_log from the log tail to find where the next block goes. journal_replay
 * copies committed blocks to their home locations and empties the log, while journal_list only
 * prints. Functions that return a string report success as an empty one.
 */
#include "journal.h"

#include <algorithm>
#include <map>

#include "checksum.h"
#include "fast_commit_scan.h"

namespace zid4img {

namespace {

// The signed difference keeps the order right when transaction numbers wrap: for a = 1 and b =
// 0xFFFFFFFF, a - b is 2, so a counts as the later one.
bool tid_geq(uint32_t a, uint32_t b) { return (int32_t)(a - b) >= 0; }

// Rewrites the primary file-system superblock through `change`.
template <class F> bool update_fs_super(Image &img, F change)
{
	uint8_t sb[1024];
	if (!img.dev.read(ZID4_SUPERBLOCK_OFFSET, sb, sizeof(sb)))
		return false;
	// The change has to come before the checksum, which must match the bytes as they will be
	// stored.
	change(sb);
	if (img.g.metadata_csum())
		put_le32(sb + ZOFF(zid4_super_block, s_checksum), sb_checksum(sb));
	if (!img.dev.write(ZID4_SUPERBLOCK_OFFSET, sb, sizeof(sb)))
		return false;
	// The cached copy is refreshed only after the device write succeeded, so a failed update
	// leaves img.sb as it was.
	memcpy(img.sb, sb, sizeof(sb));
	return true;
}

} // namespace

// The checksum field cannot cover itself, so it is zeroed in a copy and the caller's buffer stays
// untouched. The sum covers 1024 bytes whatever the block size, so sb must point to at least that
// many.
uint32_t journal_sb_checksum(const uint8_t *sb)
{
	uint8_t copy[1024];
	memcpy(copy, sb, sizeof(copy));
	put_be32(copy + ZOFF(journal_superblock_s, s_checksum), 0);
	return crc32c(0xFFFFFFFF, copy, sizeof(copy));
}

void journal_sb_checksum_set(uint8_t *sb)
{
	put_be32(sb + ZOFF(journal_superblock_s, s_checksum), journal_sb_checksum(sb));
}

// Returns an empty string on success and a message otherwise; after a failure the object may be
// half filled and must not be used. Pointers to image and external are kept, so both must outlive
// the Journal. The steps depend on each other: device, length and block map come first because
// read() needs them, and feature checks come before anything that calls log_last().
std::string Journal::open(Image &image, Device *external)
{
	img = &image;
	const Geometry &g = image.g;
	bs = g.block_size;
	uint64_t sb_logical = 0;
	if (external) {
		uint8_t jsb_fs[1024];
		if (!external->read(ZID4_SUPERBLOCK_OFFSET, jsb_fs, sizeof(jsb_fs)))
			return "cannot read the journal device's superblock";
		if (le16(jsb_fs + ZOFF(zid4_super_block, s_magic)) != ZID4_SUPER_MAGIC ||
		    !(le32(jsb_fs + ZOFF(zid4_super_block, s_feature_incompat)) & ZID4_FEATURE_INCOMPAT_JOURNAL_DEV))
			return "the journal device has a bad superblock";
		if ((le32(jsb_fs + ZOFF(zid4_super_block, s_feature_ro_compat)) & ZID4_FEATURE_RO_COMPAT_METADATA_CSUM) &&
		    le32(jsb_fs + ZOFF(zid4_super_block, s_checksum)) != sb_checksum(jsb_fs))
			return "the journal device's superblock checksum does not match";
		// The UUID ties the device to this file system; without the match, replay would write
		// another file system's blocks into this one.
		if (memcmp(jsb_fs + ZOFF(zid4_super_block, s_uuid), image.sb + ZOFF(zid4_super_block, s_journal_uuid), 16))
			return "the journal device's UUID does not match the file system's journal UUID";
		if ((1024u << le32(jsb_fs + ZOFF(zid4_super_block, s_log_block_size))) != bs)
			return "the journal device's block size differs";
		dev = external;
		device_journal = true;
		// The journal superblock sits in the block after the one holding the file-system
		// superblock. If that offset is 1024, this gives block 2 with 1024-byte blocks and block 1
		// with 4096-byte blocks.
		sb_logical = ZID4_SUPERBLOCK_OFFSET / bs + 1;
		total_len = le32(jsb_fs + ZOFF(zid4_super_block, s_blocks_count_lo));
		if (total_len > dev->size() / bs)
			return "the journal device is shorter than its block count";
	} else {
		uint32_t inum = le32(image.sb + ZOFF(zid4_super_block, s_journal_inum));
		if (!inum) {
			// With no inode number, a nonzero journal UUID means the journal lives elsewhere, so
			// the user gets a hint instead of a plain failure.
			if (!is_zero(image.sb + ZOFF(zid4_super_block, s_journal_uuid), 16))
				return "the journal is on an external device (give --journal-dev)";
			return "the file system names no journal inode";
		}
		std::vector<uint8_t> raw(g.inode_size);
		if (!image.read_inode(inum, raw.data()))
			return "cannot read journal inode " + std::to_string(inum);
		DiskInode d = decode_inode(g, raw.data());
		if ((d.mode & S_FMT) != S_REG || !d.links)
			return "journal inode " + std::to_string(inum) + " is not a regular file in use";
		std::string why;
		// The callback overwrites why each time, so the message returned below carries the last
		// problem reported.
		BlockMap map = walk_block_map(image, inum, d, raw.data(),
					      [&](const std::string &, const std::string &m) { why = m; });
		if (!map.ok)
			return "the journal inode's block map is damaged: " + why;
		// A partial block at the end of the file is dropped by the division.
		total_len = d.size / bs;
		if (total_len > g.blocks_count)
			return "the journal inode is larger than the file system";
		// Zero marks a logical block with no mapping, which read() and write() refuse. Ranges
		// reaching past the file size are cut off at total_len.
		phys.assign(total_len, 0);
		for (const MapRange &p : map.ranges)
			for (uint32_t k = 0; k < p.len && p.lblk + k < total_len; k++)
				phys[p.lblk + k] = p.pblk + k;
		dev = &image.dev;
	}
	sb_block.assign(bs, 0);
	if (!read(sb_logical, sb_block.data()))
		return "cannot read the journal superblock";
	const uint8_t *s = sb_block.data();
	// The magic is tested before any other field is decoded, since nothing else in the block means
	// anything without it.
	if (be32(s) != ZOV2_MAGIC_NUMBER)
		return "no valid journal superblock found";
	sb.blocktype = be32(s + 4);
	sb.blocksize = be32(s + ZOFF(journal_superblock_s, s_blocksize));
	sb.maxlen = be32(s + ZOFF(journal_superblock_s, s_maxlen));
	sb.first = be32(s + ZOFF(journal_superblock_s, s_first));
	sb.sequence = be32(s + ZOFF(journal_superblock_s, s_sequence));
	sb.start = be32(s + ZOFF(journal_superblock_s, s_start));
	sb.err = (int32_t)be32(s + ZOFF(journal_superblock_s, s_errno));
	sb.compat = be32(s + ZOFF(journal_superblock_s, s_feature_compat));
	sb.incompat = be32(s + ZOFF(journal_superblock_s, s_feature_incompat));
	sb.ro_compat = be32(s + ZOFF(journal_superblock_s, s_feature_ro_compat));
	sb.nr_users = be32(s + ZOFF(journal_superblock_s, s_nr_users));
	sb.checksum_type = s[ZOFF(journal_superblock_s, s_checksum_type)];
	sb.num_fc_blks = be32(s + ZOFF(journal_superblock_s, s_num_fc_blks));
	sb.head = be32(s + ZOFF(journal_superblock_s, s_head));
	memcpy(sb.uuid, s + ZOFF(journal_superblock_s, s_uuid), 16);
	if (sb.blocksize != bs)
		return "the journal's block size " + std::to_string(sb.blocksize) + " differs from the file system's";
	if (sb.blocktype != JBLK_SUPERBLOCK_V1 && sb.blocktype != JBLK_SUPERBLOCK_V2)
		return "unrecognised journal superblock format";
	if (sb.maxlen > total_len)
		return "the journal file is shorter than the journal superblock says";
	if (!sb.first || sb.first >= total_len)
		return "invalid start block of the journal: " + std::to_string(sb.first);
	// Feature words are judged only for a version-2 superblock. An unknown incompat or any
	// ro_compat bit stops the open, because the log could then hold records this code would
	// misread.
	if (sb.v2()) {
		if (sb.ro_compat || (sb.incompat & ~JFEAT_KNOWN_INCOMPAT))
			return "unrecognised journal features";
		// A stored count of zero stands for the default size of the fast-commit area, the same
		// rule log_last() applies. The log must keep its minimum length after that area is taken
		// off.
		uint32_t n = (sb.incompat & JFEAT_FAST_COMMIT) ? (sb.num_fc_blks ? sb.num_fc_blks : JFC_DEFAULT_BLOCKS) : 0;
		if (sb.maxlen < JMIN_LOG_BLOCKS + n)
			return "the journal is too short";
		if ((sb.incompat & JFEAT_CSUM_V2) && (sb.incompat & JFEAT_CSUM_V3))
			return "journal checksums of versions 2 and 3 together";
		if (csum_v2v3()) {
			if (sb.compat & JFEAT_CHECKSUM)
				return "journal checksums of versions 1 and 2/3 together";
			if (sb.checksum_type != JCSUM_TYPE_CRC32C)
				return "unknown journal checksum type";
			if (journal_sb_checksum(s) != be32(s + ZOFF(journal_superblock_s, s_checksum)))
				return "journal superblock checksum error";
		}
	}
	// Seed for the checksums of descriptor, data, revoke and commit blocks; being derived from the
	// UUID, it makes blocks of another journal fail the check.
	csum_seed = crc32c(0xFFFFFFFF, sb.uuid, 16);
	// A start of zero means an empty log and is accepted. Otherwise the tail must lie in the
	// half-open range from first to log_last().
	if (sb.start && (sb.start < sb.first || sb.start >= log_last()))
		return "the log tail " + std::to_string(sb.start) + " lies outside the log";
	return "";
}

// Reads one block by its logical number in the journal. On a journal device that number is also
// the physical block; in a journal inode it goes through phys, where zero is a hole and fails.
bool Journal::read(uint64_t logical, uint8_t *buf)
{
	if (logical >= total_len)
		return false;
	uint64_t p = device_journal ? logical : phys[logical];
	if (!device_journal && !p)
		return false;
	return dev->read(p * bs, buf, bs);
}

bool Journal::write(uint64_t logical, const uint8_t *buf)
{
	if (logical >= total_len)
		return false;
	uint64_t p = device_journal ? logical : phys[logical];
	if (!device_journal && !p)
		return false;
	return dev->write(p * bs, buf, bs);
}

// Copies back only the fields this code changes; the other bytes of sb_block stay as open() read
// them. The checksum is set last because it covers those fields.
bool Journal::write_super()
{
	uint8_t *s = sb_block.data();
	put_be32(s + ZOFF(journal_superblock_s, s_sequence), sb.sequence);
	put_be32(s + ZOFF(journal_superblock_s, s_start), sb.start);
	put_be32(s + ZOFF(journal_superblock_s, s_head), sb.head);
	put_be32(s + ZOFF(journal_superblock_s, s_feature_compat), sb.compat);
	put_be32(s + ZOFF(journal_superblock_s, s_feature_incompat), sb.incompat);
	s[ZOFF(journal_superblock_s, s_checksum_type)] = sb.checksum_type;
	if (csum_v2v3())
		journal_sb_checksum_set(s);
	// Must name the same block that open() read the superblock from.
	uint64_t at = device_journal ? ZID4_SUPERBLOCK_OFFSET / bs + 1 : 0;
	return write(at, s);
}

// Size of one descriptor tag without the UUID that may follow it. Version 1 uses 8 bytes and
// CSUM_V3 uses 16. Otherwise 12 bytes grow by 2 for CSUM_V2 and shrink by 4 without 64-bit
// numbers: CSUM_V2 alone gives 10, 64BIT alone 12, both 14. Writers and readers must agree on it,
// so the features may not change while the log holds records.
uint32_t Journal::tag_bytes() const
{
	if (!sb.v2())
		return 8;
	if (sb.incompat & JFEAT_CSUM_V3)
		return 16;
	uint32_t n = 12;
	if (sb.incompat & JFEAT_CSUM_V2)
		n += 2;
	if (!(sb.incompat & JFEAT_64BIT))
		n -= 4;
	return n;
}

// First block past the log, not its last block. The fast-commit area is taken from the end: maxlen
// 1024 with 256 fast-commit blocks gives 768, so the log ends at block 767.
uint64_t Journal::log_last() const
{
	if (has_incompat(JFEAT_FAST_COMMIT))
		return sb.maxlen - (sb.num_fc_blks ? sb.num_fc_blks : JFC_DEFAULT_BLOCKS);
	return sb.maxlen;
}

namespace {

struct Tag {
	uint64_t block;
	uint32_t flags;
	// Holds the full 32-bit sum with CSUM_V3, otherwise just 16 bits.
	uint32_t checksum;
	uint32_t offset; // within the descriptor
};

// Tags of a descriptor block, by the reading rule.
std::vector<Tag> read_tags(const Journal &j, const uint8_t *blk)
{
	std::vector<Tag> tags;
	uint32_t tb = j.tag_bytes(), tail = j.tail_bytes();
	bool v3 = j.has_incompat(JFEAT_CSUM_V3);
	// Tags start after the 12-byte block header. The walk ends at the tag marked last, or when
	// another whole tag would run into the checksum tail, so a missing end mark cannot lead it out
	// of the block.
	for (uint32_t off = 12; off + tb <= j.bs - tail;) {
		Tag t;
		t.offset = off;
		t.block = be32(blk + off);
		t.flags = be16(blk + off + JTAG_FLAGS_OFFSET);
		// The high half exists only in tags of at least 12 bytes; the size test keeps an 8-byte
		// tag from reading its neighbour.
		if (j.has_incompat(JFEAT_64BIT) && tb >= 12)
			t.block |= (uint64_t)be32(blk + off + 8) << 32;
		t.checksum = v3 ? be32(blk + off + 12) : be16(blk + off + 4);
		tags.push_back(t);
		// A tag without the same-UUID flag is followed by a UUID, which must be stepped over to
		// reach the next tag.
		off += tb + ((t.flags & JTAG_SAME_UUID) ? 0 : JUUID_BYTES);
		if (t.flags & JTAG_LAST)
			break;
	}
	return tags;
}

// The last four bytes hold the stored sum, so they are zeroed in a copy before the whole block is
// summed.
uint32_t block_tail_csum(const Journal &j, const uint8_t *blk)
{
	std::vector<uint8_t> copy(blk, blk + j.bs);
	put_be32(copy.data() + j.bs - 4, 0);
	return crc32c(j.csum_seed, copy.data(), j.bs);
}

bool tail_ok(const Journal &j, const uint8_t *blk)
{
	if (!j.csum_v2v3())
		return true;
	return block_tail_csum(j, blk) == be32(blk + j.bs - 4);
}

// The transaction number is mixed in ahead of the data, so a block left over from another
// transaction does not match even if its bytes are equal.
uint32_t data_csum(const Journal &j, uint32_t tid, const uint8_t *data)
{
	uint8_t t[4];
	put_be32(t, tid);
	return crc32c(crc32c(j.csum_seed, t, 4), data, j.bs);
}

bool data_csum_ok(const Journal &j, uint32_t tid, const Tag &tag, const uint8_t *data)
{
	if (!j.csum_v2v3())
		return true;
	uint32_t c = data_csum(j, tid, data);
	if (j.has_incompat(JFEAT_CSUM_V3))
		return c == tag.checksum;
	// CSUM_V2 tags have room only for the low 16 bits, so just those are compared.
	return (c & 0xFFFF) == tag.checksum;
}

// Sums a full block of which only the first bytes come from blk and the rest are zero. Recovery
// uses a short length to recognise a commit block whose later part was not meant to be covered.
// The type, size and sum fields are cleared as well, so callers may pass the block with them
// filled in.
uint32_t commit_csum(const Journal &j, const uint8_t *blk, uint32_t bytes)
{
	std::vector<uint8_t> copy(j.bs, 0);
	memcpy(copy.data(), blk, bytes);
	copy[ZOFF(commit_header, h_chksum_type)] = 0;
	copy[ZOFF(commit_header, h_chksum_size)] = 0;
	put_be32(copy.data() + ZOFF(commit_header, h_chksum), 0);
	return crc32c(j.csum_seed, copy.data(), j.bs);
}

// Moves forward n blocks around the circular log. With first 1 and log_last 768, block 767 plus 1
// gives 768, which wraps to 1. The loop copes with n longer than one lap, and the last > first
// test keeps it from spinning on an empty range.
uint64_t advance(const Journal &j, uint64_t b, uint64_t n)
{
	uint64_t first = j.sb.first, last = j.log_last();
	b += n;
	while (b >= last && last > first)
		b -= last - first;
	return b;
}

const char *kind_name(uint32_t t)
{
	switch (t) {
	case JBLK_DESCRIPTOR:
		return "descriptor";
	case JBLK_COMMIT:
		return "commit";
	case JBLK_REVOKE:
		return "revoke";
	}
	return "unknown";
}

} // namespace

// Follows the log from its tail and reports where it ends, which transaction is open and what its
// last record was. An empty string means an end was found, also for an empty log. Checksums are
// looked at only for the verbose lines and never stop the walk; recovery does its own checking.
std::string scan_log(Journal &j, LogScan *out, bool verbose)
{
	*out = LogScan{};
	uint32_t tid = j.sb.sequence;
	uint64_t pos = j.sb.start;
	out->open_tid = tid;
	out->end_block = pos;
	out->head_block = pos;
	if (!j.sb.start)
		return "";
	std::vector<uint8_t> blk(j.bs), data(j.bs);
	uint64_t span = j.log_last() - j.sb.first;
	// Each step moves at least one block, so more steps than the log has blocks means the walk is
	// going in circles.
	for (uint64_t steps = 0; steps <= span; steps++) {
		if (!j.read(pos, blk.data()))
			return "cannot read log block " + std::to_string(pos);
		// The number must match exactly. Blocks left from an earlier lap carry older numbers, so
		// they end the log just as blank blocks do.
		if (be32(blk.data()) != ZOV2_MAGIC_NUMBER || be32(blk.data() + 8) != tid) {
			out->end_block = pos;
			out->end_transaction = tid;
			return "";
		}
		uint32_t type = be32(blk.data() + 4);
		std::string line = "block " + std::to_string(pos) + ": " + kind_name(type) + " tid " + std::to_string(tid);
		if (type == JBLK_DESCRIPTOR) {
			std::vector<Tag> tags = read_tags(j, blk.data());
			if (verbose && j.csum_v2v3())
				line += tail_ok(j, blk.data()) ? " (checksum ok)" : " (checksum BAD)";
			out->open_blocks.push_back(pos);
			uint64_t desc = pos;
			pos = advance(j, pos, 1);
			for (const Tag &t : tags) {
				if (verbose) {
					std::string tl = " [" + std::to_string(pos) + " -> " + std::to_string(t.block);
					if (t.flags & JTAG_ESCAPE)
						tl += " escaped";
					if (j.csum_v2v3() && j.read(pos, data.data()))
						tl += data_csum_ok(j, tid, t, data.data()) ? "" : " checksum BAD";
					line += tl + "]";
				}
				// Descriptor and data blocks are listed in log order, since journal_commit feeds
				// them to a running CRC. Revoke blocks are left out, as they are in the recovery
				// sum.
				out->open_blocks.push_back(pos);
				pos = advance(j, pos, 1);
			}
			// The value -1 says the log ends in a data run whose descriptor has at least one tag;
			// only then may journal_write extend that descriptor.
			out->last_kind = tags.empty() ? JBLK_DESCRIPTOR : -1;
			out->last_desc = desc;
			out->open_has_blocks = true;
		} else if (type == JBLK_REVOKE) {
			// The count is in bytes and includes the 16-byte header: 24 with 4-byte records means
			// two records, at offsets 16 and 20.
			uint32_t count = be32(blk.data() + 12);
			uint32_t rec = j.has_incompat(JFEAT_64BIT) ? 8 : 4;
			if (verbose) {
				if (count > j.bs - j.tail_bytes())
					line += " (bad r_count " + std::to_string(count) + ")";
				else
					for (uint32_t off = 16; off + rec <= count; off += rec)
						line += " " + std::to_string(rec == 8 ? be64(blk.data() + off) : be32(blk.data() + off));
				if (j.csum_v2v3())
					line += tail_ok(j, blk.data()) ? " (checksum ok)" : " (checksum BAD)";
			}
			out->last_kind = JBLK_REVOKE;
			out->last_desc = pos;
			out->open_has_blocks = true;
			pos = advance(j, pos, 1);
		} else if (type == JBLK_COMMIT) {
			if (verbose) {
				line += " time " + std::to_string(be64(blk.data() + ZOFF(commit_header, h_commit_sec)));
				if (j.csum_v2v3())
					line += commit_csum(j, blk.data(), j.bs) == be32(blk.data() + ZOFF(commit_header, h_chksum))
							? " (checksum ok)"
							: " (checksum BAD)";
			}
			// A commit closes the transaction, so everything recorded about the open one is reset.
			// An open transaction is thus whatever follows the last commit.
			tid++;
			pos = advance(j, pos, 1);
			out->head_block = pos;
			out->open_tid = tid;
			out->open_blocks.clear();
			out->open_has_blocks = false;
			out->last_kind = 0;
		} else {
			out->end_block = pos;
			out->end_transaction = tid;
			return "";
		}
		if (verbose)
			out->lines.push_back(line);
	}
	return "the log has no end";
}

// Opens the log for writing. If it is already in use, nothing is written: the call only confirms
// that the last transaction was committed and that no feature change was asked for. On an empty
// log it sets the features, picks a start block and marks both superblocks.
std::string journal_begin(Journal &j, const BeginOptions &o)
{
	if (j.sb.start) {
		// Tag and record sizes follow from the feature bits, so changing them now would make the
		// blocks already logged unreadable.
		if (!o.csum.empty() || o.bit64 >= 0 || o.async_commit)
			return "the log is in use: its features cannot change now";
		LogScan s;
		std::string why = scan_log(j, &s, false);
		if (!why.empty())
			return why;
		if (s.open_has_blocks)
			return "transaction " + std::to_string(s.open_tid) + " is open: commit it first";
		return "";
	}
	if (!j.sb.v2())
		return "a version-1 journal has no features to log with";
	uint32_t &inc = j.sb.incompat;
	// Each choice clears the competing schemes, because open() rejects a journal that has two of
	// them set.
	if (o.csum == "none") {
		j.sb.compat &= ~JFEAT_CHECKSUM;
		inc &= ~(JFEAT_CSUM_V2 | JFEAT_CSUM_V3);
	} else if (o.csum == "v1") {
		j.sb.compat |= JFEAT_CHECKSUM;
		inc &= ~(JFEAT_CSUM_V2 | JFEAT_CSUM_V3);
	} else if (o.csum == "v2" || o.csum == "v3") {
		j.sb.compat &= ~JFEAT_CHECKSUM;
		inc &= ~(JFEAT_CSUM_V2 | JFEAT_CSUM_V3);
		inc |= o.csum == "v2" ? JFEAT_CSUM_V2 : JFEAT_CSUM_V3;
		j.sb.checksum_type = JCSUM_TYPE_CRC32C;
	} else if (!o.csum.empty()) {
		return "checksums are none, v1, v2 or v3";
	}
	if (o.bit64 == 1)
		inc |= JFEAT_64BIT;
	else if (o.bit64 == 0)
		inc &= ~JFEAT_64BIT;
	if (o.async_commit)
		inc |= JFEAT_ASYNC_COMMIT;
	// A mount with fast commits keeps the area marked while the log is in
	// use; the log then ends before it.
	if (j.img->g.compat_has(ZID4_FEATURE_COMPAT_FAST_COMMIT))
		inc |= JFEAT_FAST_COMMIT;
	// Continues where the previous log stopped, or at the first block if head is out of range.
	// This must come after the fast-commit bit is set, since that bit shortens log_last(): with
	// first 1 and log_last 768, a head of 800 gives start 1.
	uint64_t start = j.sb.head >= j.sb.first && j.sb.head < j.log_last() ? j.sb.head : j.sb.first;
	j.sb.start = (uint32_t)start;
	if (!j.write_super())
		return "cannot write the journal superblock";
	if (!update_fs_super(*j.img, [](uint8_t *sb) {
		    // Marks the file system as needing recovery; journal_replay clears the flag once the
		    // log is empty.
		    uint32_t f = le32(sb + ZOFF(zid4_super_block, s_feature_incompat));
		    put_le32(sb + ZOFF(zid4_super_block, s_feature_incompat), f | ZID4_FEATURE_INCOMPAT_RECOVER);
	    }))
		return "cannot write the file system's superblock";
	return "";
}

namespace {

std::string need_room(Journal &j, const LogScan &s, uint32_t blocks)
{
	// Blocks between tail and end, with the wrapped case added up in two parts: first 1, log_last
	// 768, start 700 and end 20 give 68 + 19 = 87.
	uint64_t used = s.end_block >= j.sb.start ? s.end_block - j.sb.start
						  : (j.log_last() - j.sb.start) + (s.end_block - j.sb.first);
	uint64_t size = j.log_last() - j.sb.first;
	// One block always stays free. If the log filled completely, end would equal start and the sum
	// above would count it as empty.
	if (used + blocks + 1 > size)
		return "the log is full";
	return "";
}

} // namespace

// Logs new contents for one home block in the open transaction; the home block itself is not
// touched until replay. Shorter data is padded with zeros to a full block. The tag goes into the
// last descriptor if that is possible, costing one log block, otherwise into a new one, costing
// two.
std::string journal_write(Journal &j, uint64_t home, const std::vector<uint8_t> &data_in)
{
	if (!j.sb.start)
		return "no transaction is open: run begin first";
	if (home >= j.img->g.blocks_count)
		return "block " + std::to_string(home) + " is beyond the file system";
	if (home >> 32 && !j.has_incompat(JFEAT_64BIT))
		return "block numbers above 2^32 need 64-bit tags";
	if (data_in.size() > j.bs)
		return "the data is larger than a block";
	LogScan s;
	std::string why = scan_log(j, &s, false);
	if (!why.empty())
		return why;
	std::vector<uint8_t> data(j.bs, 0);
	std::copy(data_in.begin(), data_in.end(), data.begin());
	uint32_t flags = 0;
	// Log data must not begin with the journal magic, or it could pass for a header. The first
	// word is stored as zero and flagged, and replay puts the magic back.
	if (be32(data.data()) == ZOV2_MAGIC_NUMBER) {
		put_be32(data.data(), 0);
		flags |= JTAG_ESCAPE;
	}
	uint32_t tid = s.open_tid;
	uint32_t tb = j.tag_bytes(), tail = j.tail_bytes();
	auto put_tag = [&](uint8_t *desc, uint32_t off, uint32_t tflags) {
		memset(desc + off, 0, tb);
		put_be32(desc + off, (uint32_t)home);
		put_be16(desc + off + JTAG_FLAGS_OFFSET, tflags);
		if (j.has_incompat(JFEAT_64BIT) && tb >= 12)
			put_be32(desc + off + 8, (uint32_t)(home >> 32));
		// Summed after escaping, over the bytes as they lie in the log, because replay checks the
		// sum before it restores the magic.
		uint32_t c = data_csum(j, tid, data.data());
		if (j.has_incompat(JFEAT_CSUM_V3))
			put_be32(desc + off + 12, c);
		else if (j.has_incompat(JFEAT_CSUM_V2))
			put_be16(desc + off + 4, c & 0xFFFF);
	};
	std::vector<uint8_t> desc(j.bs, 0);
	// Extend the open descriptor when its data run ends the log.
	if (s.last_kind == -1 && j.read(s.last_desc, desc.data())) {
		std::vector<Tag> tags = read_tags(j, desc.data());
		// There is at least one tag here, as scan_log sets last_kind to -1 only for a descriptor
		// with tags.
		const Tag &last = tags.back();
		uint32_t end = last.offset + tb + ((last.flags & JTAG_SAME_UUID) ? 0 : JUUID_BYTES);
		uint32_t left = j.bs - end;
		if (left >= tb + JUUID_BYTES + tail && need_room(j, s, 1).empty()) {
			// Readers stop at the tag marked last, so the mark has to move to the new tag or that
			// tag would never be seen. The block's tail sum is then redone.
			put_be16(desc.data() + last.offset + JTAG_FLAGS_OFFSET, last.flags & ~JTAG_LAST);
			put_tag(desc.data(), end, flags | JTAG_SAME_UUID | JTAG_LAST);
			if (tail)
				put_be32(desc.data() + j.bs - 4, block_tail_csum(j, desc.data()));
			// Data goes first: if that write fails, the descriptor on disk still describes the
			// old, shorter run.
			if (!j.write(s.end_block, data.data()) || !j.write(s.last_desc, desc.data()))
				return "cannot write the log";
			return "";
		}
	}
	why = need_room(j, s, 2);
	if (!why.empty())
		return why;
	// The buffer may still hold a descriptor that was read but had no room.
	std::fill(desc.begin(), desc.end(), 0);
	put_be32(desc.data(), ZOV2_MAGIC_NUMBER);
	put_be32(desc.data() + 4, JBLK_DESCRIPTOR);
	put_be32(desc.data() + 8, tid);
	// The first tag lacks the same-UUID flag, so read_tags expects the journal UUID right behind
	// it.
	put_tag(desc.data(), 12, flags | JTAG_LAST);
	memcpy(desc.data() + 12 + tb, j.sb.uuid, JUUID_BYTES);
	if (tail)
		put_be32(desc.data() + j.bs - 4, block_tail_csum(j, desc.data()));
	if (!j.write(s.end_block, desc.data()) || !j.write(advance(j, s.end_block, 1), data.data()))
		return "cannot write the log";
	return "";
}

// Records that older logged copies of a home block must not be replayed. This covers copies in
// earlier transactions and in the open one, even if logged after this call; a copy in a later
// transaction is replayed again.
std::string journal_revoke(Journal &j, uint64_t home)
{
	if (!j.sb.start)
		return "no transaction is open: run begin first";
	if (home >> 32 && !j.has_incompat(JFEAT_64BIT))
		return "block numbers above 2^32 need 64-bit records";
	LogScan s;
	std::string why = scan_log(j, &s, false);
	if (!why.empty())
		return why;
	uint32_t rec = j.has_incompat(JFEAT_64BIT) ? 8 : 4;
	uint32_t tail = j.tail_bytes();
	std::vector<uint8_t> blk(j.bs, 0);
	uint64_t at = s.end_block;
	uint32_t count = 16;
	// The last record is reused if it is a revoke block with room for one more entry; otherwise a
	// new block starts at the log's end.
	if (s.last_kind == JBLK_REVOKE && j.read(s.last_desc, blk.data()) &&
	    be32(blk.data() + 12) + rec <= j.bs - tail) {
		at = s.last_desc;
		count = be32(blk.data() + 12);
	} else {
		why = need_room(j, s, 1);
		if (!why.empty())
			return why;
		std::fill(blk.begin(), blk.end(), 0);
		put_be32(blk.data(), ZOV2_MAGIC_NUMBER);
		put_be32(blk.data() + 4, JBLK_REVOKE);
		put_be32(blk.data() + 8, s.open_tid);
	}
	if (rec == 8)
		put_be64(blk.data() + count, home);
	else
		put_be32(blk.data() + count, (uint32_t)home);
	// The count doubles as the offset of the next entry. With 4-byte records the first goes to
	// offset 16 and leaves 20, the second goes to 20 and leaves 24.
	put_be32(blk.data() + 12, count + rec);
	if (tail)
		put_be32(blk.data() + j.bs - 4, block_tail_csum(j, blk.data()));
	if (!(j.sb.incompat & JFEAT_REVOKE)) {
		j.sb.incompat |= JFEAT_REVOKE;
		if (!j.write_super())
			return "cannot write the journal superblock";
	}
	if (!j.write(at, blk.data()))
		return "cannot write the log";
	return "";
}

// Appends the commit block that makes the open transaction count; without it, recovery stops
// before that transaction. The journal superblock is not changed, as later calls find the commit
// by scanning. A transaction with no blocks can be committed too.
std::string journal_commit(Journal &j, uint64_t sec, uint32_t nsec)
{
	if (!j.sb.start)
		return "no transaction is open: run begin first";
	LogScan s;
	std::string why = scan_log(j, &s, false);
	if (!why.empty())
		return why;
	why = need_room(j, s, 1);
	if (!why.empty())
		return why;
	std::vector<uint8_t> blk(j.bs, 0), part(j.bs);
	put_be32(blk.data(), ZOV2_MAGIC_NUMBER);
	put_be32(blk.data() + 4, JBLK_COMMIT);
	put_be32(blk.data() + 8, s.open_tid);
	put_be64(blk.data() + ZOFF(commit_header, h_commit_sec), sec);
	put_be32(blk.data() + ZOFF(commit_header, h_commit_nsec), nsec);
	if (j.csum_v2v3()) {
		put_be32(blk.data() + ZOFF(commit_header, h_chksum), commit_csum(j, blk.data(), j.bs));
	} else if (j.sb.v2() && (j.sb.compat & JFEAT_CHECKSUM)) {
		// Over every descriptor and data block of the transaction.
		uint32_t c = 0xFFFFFFFF;
		// The order and choice of blocks must equal what the scan pass sums, or recovery rejects
		// the commit.
		for (uint64_t b : s.open_blocks) {
			if (!j.read(b, part.data()))
				return "cannot read log block " + std::to_string(b);
			c = crc32_be(c, part.data(), j.bs);
		}
		blk[ZOFF(commit_header, h_chksum_type)] = JCSUM_TYPE_CRC32;
		blk[ZOFF(commit_header, h_chksum_size)] = JCSUM_CRC32_SIZE;
		put_be32(blk.data() + ZOFF(commit_header, h_chksum), c);
	}
	if (!j.write(s.end_block, blk.data()))
		return "cannot write the log";
	return "";
}

namespace {

// The order matters: the scan fixes where the log ends, the second pass gathers all revokes up to
// there, and only then can the third decide which blocks to write.
enum Pass { PASS_SCAN = 0, PASS_REVOKE = 1, PASS_REPLAY = 2 };

// State shared by the three passes over one log. The same object must run them in order, as later
// passes depend on end_transaction and the revoke map.
struct Recovery {
	Journal &j;
	Device *fs;
	ReplayResult &res;
	// end_transaction is the first transaction not to be replayed; zero means the scan has not
	// fixed it yet.
	uint32_t start_transaction = 0, end_transaction = 0;
	uint64_t head_block = 0;
	// Nonzero once a commit was found broken in a way that journal_replay must report as
	// corruption.
	uint32_t failed_commit = 0;
	std::map<uint64_t, uint32_t> revoked; // block to newest revoking transaction

	void msg(const std::string &m) { res.messages.push_back(m); }

	// True if the block was revoked in this transaction or a later one. With a revoke in
	// transaction 12, copies from 11 and 12 are skipped and one from 13 is written. The signed
	// difference holds across wraparound.
	bool test_revoke(uint64_t block, uint32_t tid)
	{
		auto it = revoked.find(block);
		return it != revoked.end() && (int32_t)(tid - it->second) <= 0;
	}
	void set_revoke(uint64_t block, uint32_t tid)
	{
		auto it = revoked.find(block);
		if (it == revoked.end())
			revoked[block] = tid;
		else if ((int32_t)(tid - it->second) > 0)
			it->second = tid;
	}

	int jread(uint64_t off, uint8_t *buf)
	{
		if (off >= j.total_len) {
			msg("ZOV2: corrupted journal superblock");
			return -117;
		}
		if (!j.read(off, buf)) {
			msg("ZOV2: Failed to read block at offset " + std::to_string(off));
			return -5;
		}
		return 0;
	}

	// Walks the log once, doing the work of pass p, and returns zero or a negative code. The
	// transaction number rises only at a commit block, so a block with any other number ends the
	// walk.
	int pass(int p)
	{
		uint32_t next_id = j.sb.sequence;
		uint64_t next = j.sb.start, head = j.sb.start;
		uint32_t crc32_sum = 0xFFFFFFFF;
		uint64_t last_commit_time = 0;
		bool check_commit_time = false, block_error = false;
		int err = 0;
		uint32_t bs = j.bs, tail = j.tail_bytes();
		std::vector<uint8_t> blk(bs), data(bs);
		if (p == PASS_SCAN)
			start_transaction = next_id;
		// Limits the walk to about two laps, so a damaged log that leads back into itself still
		// ends.
		uint64_t guard = 2 * (j.total_len + 1);
		for (;;) {
			if (!guard--) {
				msg("ZOV2: the log does not end");
				return -117;
			}
			if (p != PASS_SCAN && tid_geq(next_id, end_transaction))
				break;
			int r = jread(next, blk.data());
			if (r)
				return r;
			next = advance(j, next, 1);
			if (be32(blk.data()) != ZOV2_MAGIC_NUMBER || be32(blk.data() + 8) != next_id)
				break;
			uint32_t type = be32(blk.data() + 4);
			if (type == JBLK_DESCRIPTOR) {
				if (j.csum_v2v3() && !tail_ok(j, blk.data())) {
					if (p != PASS_SCAN) {
						msg("ZOV2: Invalid checksum recovering block " + std::to_string(next) + " in log");
						return -74;
					}
					// The scan does not fail yet: the block may be a leftover of an earlier lap,
					// and only the time in the commit block that follows can tell.
					check_commit_time = true;
				}
				std::vector<Tag> tags = read_tags(j, blk.data());
				// With version-1 checksums the scan must read the data blocks too, since the
				// commit block's sum covers them along with the descriptor.
				if (p == PASS_SCAN && (j.sb.compat & JFEAT_CHECKSUM) && j.sb.v2() && !check_commit_time &&
				    !end_transaction) {
					crc32_sum = crc32_be(crc32_sum, blk.data(), bs);
					for (size_t i = 0; i < tags.size(); i++) {
						int rr = jread(next, data.data());
						next = advance(j, next, 1);
						if (rr) {
							msg("ZOV2: IO error " + std::to_string(rr) + " recovering block " +
							    std::to_string(next) + " in log");
							break;
						}
						crc32_sum = crc32_be(crc32_sum, data.data(), bs);
					}
					continue;
				}
				if (p != PASS_REPLAY) {
					// Data blocks carry no header, so they are skipped by the number of tags;
					// otherwise the walk would take the first one for the end of the log.
					next = advance(j, next, tags.size());
					continue;
				}
				for (const Tag &t : tags) {
					uint64_t log_block = next;
					int rr = jread(next, data.data());
					next = advance(j, next, 1);
					if (rr) {
						msg("ZOV2: IO error " + std::to_string(rr) + " recovering block " +
						    std::to_string(log_block) + " in log");
						// The error is remembered and the pass goes on, so the remaining blocks
						// still reach their home locations.
						err = rr;
						continue;
					}
					// Tested ahead of the checksum, so damage in a revoked block, which is not
					// written anyway, causes no error.
					if (test_revoke(t.block, next_id)) {
						res.revoke_hits++;
						continue;
					}
					if (!data_csum_ok(j, next_id, t, data.data())) {
						msg("ZOV2: Invalid checksum recovering data block " + std::to_string(t.block) +
						    " in journal block " + std::to_string(log_block));
						err = -74;
						block_error = true;
						continue;
					}
					if (t.flags & JTAG_ESCAPE)
						put_be32(data.data(), ZOV2_MAGIC_NUMBER);
					if (t.block >= j.img->g.blocks_count || !fs->write(t.block * bs, data.data(), bs)) {
						msg("ZOV2: cannot write home block " + std::to_string(t.block));
						err = -5;
						continue;
					}
					res.replayed++;
				}
				continue;
			}
			if (type == JBLK_COMMIT) {
				uint64_t commit_time = be64(blk.data() + ZOFF(commit_header, h_commit_sec));
				if (check_commit_time) {
					// Commit times should not go backwards. If the last good commit was at 1000,
					// one at 900 is a leftover and simply ends the log, while one at 1100 belongs
					// to it, so the bad checksum is real damage.
					if (commit_time < last_commit_time)
						break; // a stale block of an earlier use of the log
					msg("ZOV2: Invalid checksum found in transaction " + std::to_string(next_id));
					return -74;
				}
				if (p != PASS_SCAN) {
					next_id++;
					continue;
				}
				bool good = true;
				if (j.sb.v2() && (j.sb.compat & JFEAT_CHECKSUM)) {
					// Reaching another commit after the end was fixed means the log goes on past
					// the broken one, so this is recorded as a failure.
					if (end_transaction) {
						failed_commit = end_transaction;
						continue;
					}
					uint8_t type_ = blk[ZOFF(commit_header, h_chksum_type)];
					uint8_t size_ = blk[ZOFF(commit_header, h_chksum_size)];
					uint32_t sum = be32(blk.data() + ZOFF(commit_header, h_chksum));
					// A commit with type, size and sum all zero is taken as one written without a
					// checksum.
					good = (sum == crc32_sum && type_ == JCSUM_TYPE_CRC32 && size_ == JCSUM_CRC32_SIZE) ||
					       (!type_ && !size_ && !sum);
					// The sum covers one transaction, so it starts afresh for the next.
					if (good)
						crc32_sum = 0xFFFFFFFF;
				} else if (j.csum_v2v3()) {
					uint32_t stored = be32(blk.data() + ZOFF(commit_header, h_chksum));
					good = commit_csum(j, blk.data(), bs) == stored;
					// Second chance for a commit block whose sum was taken with only its first 64
					// bytes filled in and the rest zero.
					if (!good && commit_csum(j, blk.data(), 64) == stored) {
						msg("ZOV2: Find incomplete commit block in transaction " + std::to_string(next_id) +
						    " block " + std::to_string(next));
						good = true;
					}
				}
				if (!good) {
					if (commit_time < last_commit_time)
						break;
					if (!end_transaction) {
						// The first bad commit sets the end, so neither it nor anything after it
						// is replayed.
						end_transaction = next_id;
						head_block = head;
					}
					// Without asynchronous commits a bad commit is also recorded as corruption.
					// With them only the end of the log is fixed here and the walk continues.
					if (!j.has_incompat(JFEAT_ASYNC_COMMIT)) {
						failed_commit = next_id;
						continue;
					}
				}
				last_commit_time = commit_time;
				head = next;
				next_id++;
				continue;
			}
			if (type == JBLK_REVOKE) {
				if (p == PASS_SCAN && !tail_ok(j, blk.data()))
					check_commit_time = true;
				if (p != PASS_REVOKE)
					continue;
				uint32_t count = be32(blk.data() + 12);
				// A larger count would make the loop below read past the record area.
				if (count > bs - tail)
					return -22;
				uint32_t rec = j.has_incompat(JFEAT_64BIT) ? 8 : 4;
				for (uint32_t off = 16; off + rec <= count; off += rec) {
					uint64_t b = rec == 8 ? be64(blk.data() + off) : be32(blk.data() + off);
					set_revoke(b, next_id);
					res.revoked++;
				}
				continue;
			}
			break;
		}
		if (p == PASS_SCAN) {
			// No bad commit was met, so the end is the first number without a commit; a
			// transaction left open is therefore not replayed.
			if (!end_transaction)
				end_transaction = next_id;
			if (!head_block)
				head_block = head;
		} else if (next_id != end_transaction) {
			// The revoke and replay passes must stop where the scan did; anything else means the
			// log read differently this time.
			msg("ZOV2: recovery pass " + std::to_string(p) + " ended at transaction " + std::to_string(next_id) +
			    ", expected " + std::to_string(end_transaction));
			if (!err)
				err = -5;
		}
		if (!err && block_error)
			err = -5;
		return err;
	}
};

} // namespace

// Replays the log into fs and then empties it. With an empty log nothing is written. Superblock
// updates go through j.img, so fs should be the device of that image.
ReplayResult journal_replay(Journal &j, Device &fs)
{
	ReplayResult res;
	if (!j.sb.start) {
		res.end_transaction = j.sb.sequence;
		return res;
	}
	Recovery r{j, &fs, res};
	int err = r.pass(PASS_SCAN);
	if (!err)
		err = r.pass(PASS_REVOKE);
	if (!err)
		err = r.pass(PASS_REPLAY);
	res.error = err;
	res.end_transaction = r.end_transaction;
	// A corrupt commit is an error even if the passes went through, although the transactions
	// before it have been written by now.
	if (r.failed_commit) {
		res.messages.push_back("ZOV2: journal transaction " + std::to_string(r.failed_commit) + " is corrupt");
		if (!res.error)
			res.error = -117;
	}
	// On an error both superblocks keep their state: start stays set, so the log is still there
	// and can be replayed again.
	if (res.error)
		return res;
	// The home blocks must reach the device before the journal superblock drops the log, which is
	// until then their only other copy.
	fs.sync();
	// The log is empty now: the next transaction follows every old one.
	j.sb.sequence = r.end_transaction + 1;
	j.sb.start = 0;
	// The next journal_begin starts here, behind the last replayed commit.
	j.sb.head = (uint32_t)r.head_block;
	// journal_begin sets this bit again when the file system has the fast-commit feature.
	j.sb.incompat &= ~JFEAT_FAST_COMMIT;
	if (!j.write_super()) {
		res.error = -5;
		return res;
	}
	// Replay may have written an older superblock image; what recovery
	// leaves is the replayed one without the recovery flag.
	if (!update_fs_super(*j.img, [](uint8_t *sb) {
		    uint32_t f = le32(sb + ZOFF(zid4_super_block, s_feature_incompat));
		    put_le32(sb + ZOFF(zid4_super_block, s_feature_incompat), f & ~ZID4_FEATURE_INCOMPAT_RECOVER);
	    }))
		res.error = -5;
	return res;
}

// Walks the fast-commit area behind the log and collects its records as text and as raw bytes. The
// result stays empty if the journal has no such area or its first block does not begin with a head
// tag.
FastCommitScan scan_fast_commits(Journal &j, uint32_t expected_tid, uint32_t inode_size)
{
	FastCommitScan out;
	if (!j.has_incompat(JFEAT_FAST_COMMIT))
		return out;
	std::vector<uint8_t> blk(j.bs);
	// Indexed directly by the tag, so the table must cover each tag value the scanner can report.
	static const char *names[] = {"?", "add_range", "del_range", "creat", "link", "unlink", "inode", "pad", "tail", "head"};
	// Context handed to the callback through a void pointer, since the scanner takes plain
	// function pointers and the lambda cannot capture.
	struct Seen {
		FastCommitScan *out;
		uint64_t block;
		const uint8_t *start;
	} seen = {&out, 0, blk.data()};
	auto chksum = [](void *, uint32_t crc, const void *p, size_t len) { return crc32c(crc, p, len); };
	auto record = [](void *arg, uint16_t tag, const uint8_t *val, uint16_t len) {
		auto *s = (Seen *)arg;
		// The value follows its header, so stepping back by the header size gives the start of the
		// record; the saved bytes include both.
		const uint8_t *rec = val - sizeof(struct zid4_fc_tl);
		s->out->lines.push_back("fast commit block " + std::to_string(s->block) + " +" +
					std::to_string(rec - s->start) + ": " + names[tag] + " len " + std::to_string(len));
		s->out->records.emplace_back(rec, val + len);
		return 0;
	};
	const struct zid4_fc_scan_ops ops = {chksum, record, nullptr, &seen};
	// Kept outside the loop because the scan carries on from block to block.
	struct zid4_fc_scan_state state = {};
	for (uint64_t b = j.fc_first(); b < j.fc_last(); b++) {
		if (!j.read(b, blk.data())) {
			out.problem = "cannot read fast-commit block " + std::to_string(b);
			break;
		}
		if (b == j.fc_first()) {
			if (le16(blk.data()) != FC_TAG_HEAD)
				return out;
			out.head = true;
			out.head_tid = le32(blk.data() + sizeof(struct zid4_fc_tl) + offsetof(struct zid4_fc_head, fc_tid));
		}
		seen.block = b;
		int r = zid4_fc_scan_block(&state, blk.data(), j.bs, expected_tid, inode_size, &ops);
		if (r == ZID4_FC_SCAN_FEATURES)
			out.problem = "fast-commit head with unknown features";
		if (r != ZID4_FC_SCAN_MORE)
			break;
	}
	out.confirmed_tags = (uint32_t)state.num_tags;
	// The scanner reports records as it meets them, before it is known whether they are confirmed.
	// Only the confirmed ones are kept as bytes, while the text lines still show all that were
	// seen.
	out.records.resize(std::min<size_t>(out.records.size(), out.confirmed_tags));
	return out;
}

// Prints the journal without changing it. Lines gathered before a scan problem are still shown,
// followed by the reason the scan stopped.
void journal_list(Journal &j, std::ostream &out)
{
	const JournalSuper &s = j.sb;
	out << "journal: " << (j.device_journal ? "device" : "inode") << ", version " << (s.v2() ? 2 : 1) << ", "
	    << s.maxlen << " blocks of " << j.bs << " bytes, log " << s.first << "-" << j.log_last() - 1 << "\n";
	// The stream is set back to decimal, or later numbers would print in hexadecimal.
	out << "features: compat 0x" << std::hex << s.compat << " incompat 0x" << s.incompat << std::dec << ", tags of "
	    << j.tag_bytes() << " bytes\n";
	out << "sequence " << s.sequence << ", start " << s.start << ", head " << s.head << ", errno " << s.err << "\n";
	if (!s.start) {
		out << "log empty\n";
		return;
	}
	LogScan scan;
	std::string why = scan_log(j, &scan, true);
	for (const std::string &l : scan.lines)
		out << l << "\n";
	if (!why.empty())
		out << "scan stopped: " << why << "\n";
	out << "end at block " << scan.end_block << ", next transaction " << scan.open_tid;
	if (scan.open_has_blocks)
		out << " (open, not committed)";
	out << "\n";
	// Fast commits are matched against the transaction after the last full commit.
	FastCommitScan fc = scan_fast_commits(j, scan.open_tid, j.img->g.inode_size);
	for (const std::string &l : fc.lines)
		out << l << "\n";
	if (fc.head)
		out << "fast-commit head of transaction " << fc.head_tid << ", fast commits confirmed: " << fc.confirmed_tags
		    << " records\n";
}

} // namespace zid4img
