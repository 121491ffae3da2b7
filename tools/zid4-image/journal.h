// The journal of an image: opening it (an inode of the file system or an
// external journal device), scanning the log, appending transactions to it
// for recovery tests, listing it, and replaying it the way recovery does.
#pragma once

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "device.h"
#include "reader.h"
#include <korvu/zov2_format.h>

namespace zid4img {

// The journal superblock's checksum over its 1,024 bytes with the field
// zeroed; set only stores it.
uint32_t journal_sb_checksum(const uint8_t *sb);
void journal_sb_checksum_set(uint8_t *sb);

struct JournalSuper {
	uint32_t blocktype = 0, blocksize = 0, maxlen = 0, first = 0, sequence = 0, start = 0, head = 0;
	int32_t err = 0;
	uint32_t compat = 0, incompat = 0, ro_compat = 0, nr_users = 0, num_fc_blks = 0;
	uint8_t checksum_type = 0;
	uint8_t uuid[16] = {};
	bool v2() const { return blocktype == JBLK_SUPERBLOCK_V2; }
};

class Journal {
public:
	// Opens the journal of `img` (inode or, with `external`, that device).
	// "" or why it cannot be used.
	std::string open(Image &img, Device *external);

	bool read(uint64_t logical, uint8_t *buf);
	bool write(uint64_t logical, const uint8_t *buf);
	bool write_super();

	// Features as the log is read (version-1 superblocks have none).
	bool has_incompat(uint32_t f) const { return sb.v2() && (sb.incompat & f); }
	bool csum_v2v3() const { return has_incompat(JFEAT_CSUM_V2) || has_incompat(JFEAT_CSUM_V3); }
	uint32_t tag_bytes() const;
	uint32_t tail_bytes() const { return csum_v2v3() ? 4 : 0; }
	uint64_t log_last() const; // one past the main log
	uint64_t fc_first() const { return log_last() + 1; }
	uint64_t fc_last() const { return sb.maxlen; }
	uint32_t csum_seed = 0;

	Image *img = nullptr;
	Device *dev = nullptr;	// where the journal's blocks are
	bool device_journal = false;
	uint32_t bs = 0;
	uint64_t total_len = 0;		 // blocks of the journal
	std::vector<uint64_t> phys;	 // inode journal: logical to physical
	std::vector<uint8_t> sb_block; // the superblock's block, as read
	JournalSuper sb;
	std::string problem_detail;
};

// What a scan of the log found.
struct LogScan {
	uint32_t end_transaction = 0; // first transaction not to replay
	uint64_t head_block = 0;      // block after the last good commit
	uint64_t end_block = 0;	      // block after the last block of the open transaction
	uint32_t open_tid = 0;	      // transaction that blocks after the last commit belong to
	std::vector<uint64_t> open_blocks; // blocks of that open transaction, in log order
	bool open_has_blocks = false;
	int last_kind = 0;	      // kind of the last block of the open transaction
	uint64_t last_desc = 0;	      // its descriptor, when the last block is a data block
	uint32_t failed_commit = 0;
	std::vector<std::string> lines; // for the listing
};

// Scans from s_start like recovery's first pass (also for listing).
std::string scan_log(Journal &j, LogScan *out, bool verbose);

// Appending, one step per call; each returns "" or the reason it failed.
struct BeginOptions {
	std::string csum; // "", none, v1, v2, v3
	int bit64 = -1;	  // -1 unchanged
	bool async_commit = false;
};
std::string journal_begin(Journal &j, const BeginOptions &o);
std::string journal_write(Journal &j, uint64_t home_block, const std::vector<uint8_t> &data);
std::string journal_revoke(Journal &j, uint64_t home_block);
std::string journal_commit(Journal &j, uint64_t sec, uint32_t nsec);
void journal_list(Journal &j, std::ostream &out);

// Recovery: replays every committed transaction into the file system and
// leaves the log empty. Messages (what recovery prints) go to `log`.
struct ReplayResult {
	int error = 0; // 0 or a negative error number
	uint32_t replayed = 0, revoked = 0, revoke_hits = 0;
	uint32_t end_transaction = 0;
	std::vector<std::string> messages;
};
ReplayResult journal_replay(Journal &j, Device &fs);

// The fast-commit area: confirmed fast commits for `expected_tid`, read
// with the file system's own checks.
struct FastCommitScan {
	bool head = false;
	uint32_t head_tid = 0; // the transaction the area's first head names
	uint32_t confirmed_tags = 0;
	std::vector<std::vector<uint8_t>> records; // the confirmed ones, whole, in log order
	std::vector<std::string> lines;		   // every record read
	std::string problem;
};
FastCommitScan scan_fast_commits(Journal &j, uint32_t expected_tid, uint32_t inode_size);

} // namespace zid4img
