/*
 * The journal object: reading and checking the superblock when a journal
 * is created, loading (recovery, log reset, commit thread), the log's
 * block mapping and descriptor blocks, the limits derived from the
 * geometry, the superblock writes and the feature calls, abort and
 * destruction, and the layer's object caches.
 *
 * The superblock lives in j_sb_buffer for the journal's life; every change
 * of its fields happens with that buffer locked. Tail updates and marking
 * the log empty also need j_checkpoint_mutex, so that the tail on disk
 * never moves behind a checkpoint.
 */
#include <korvu/blkdev.h>
#include <korvu/byteorder.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/printk.h>
#include <korvu/proc_fs.h>
#include <korvu/sched.h>
#include <korvu/shrinker.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/zov2.h>
#include <crypto/hash.h>

#include "zov2_internal.h"

// Stands for a deliberate shutdown in j_errno: zov2_journal_abort lets it replace an earlier
// error, and zov2_journal_update_sb_errno stores it on disk as 0.
#define ESHUTDOWN 108

// Slot i serves blocks of 1 << (i + 10) bytes, so slot 0 is 1024 and slot 7 is 131072. A slot
// stays null until zov2_journal_create_slab first needs that size, and is then shared by the
// journals until zov2_journal_destroy_caches.
struct kmem_cache *zov2_slab[ZOV2_MAX_SLABS];
static DEFINE_MUTEX(zov2_slab_create_mutex);
static const char *const zov2_slab_names[ZOV2_MAX_SLABS] = {
	"zov2_1k", "zov2_2k", "zov2_4k", "zov2_8k", "zov2_16k", "zov2_32k", "zov2_64k", "zov2_128k",
};
// Null when the directory could not be made; journals then run without statistics entries, which
// is why its users test it first.
struct proc_dir_entry *proc_zov2_stats;

// True if at least one bit of the mask is set, not only if all are. The version test comes first
// because the feature words count only in a version-2 superblock.
bool zov2_has_compat(journal_t *j, u32 mask)
{
	return zov2_has_feature_v2(j) && (be32_to_cpu(j->j_superblock->s_feature_compat) & mask);
}

bool zov2_has_incompat(journal_t *j, u32 mask)
{
	return zov2_has_feature_v2(j) && (be32_to_cpu(j->j_superblock->s_feature_incompat) & mask);
}

/* --- checksums --- */

u32 zov2_chksum(journal_t *journal, u32 crc, const void *address, unsigned int length)
{
	// The running crc is written straight into the descriptor's state and read back from it, with
	// no init or final step. A result can therefore be passed as the crc of the next call, and
	// checksumming two pieces in turn gives the same value as checksumming them joined.
	SHASH_DESC_ON_STACK(desc, journal->j_chksum_driver);
	desc->tfm = journal->j_chksum_driver;
	*(u32 *)shash_desc_ctx(desc) = crc;
	int err = crypto_shash_update(desc, (const u8 *)address, length);
	BUG_ON(err);
	return *(u32 *)shash_desc_ctx(desc);
}

/* Checksums of version 2 or 3 are in force exactly when a driver is
 * loaded; the feature without a driver is a fault worth one warning. */
bool zov2_journal_has_csum_v2or3(journal_t *journal)
{
	bool feature = zov2_has_incompat(journal, JFEAT_CSUM_V2 | JFEAT_CSUM_V3);
	WARN_ON_ONCE(feature && !journal->j_chksum_driver);
	return journal->j_chksum_driver != nullptr;
}

static u32 zov2_superblock_csum(journal_t *j, struct journal_superblock_s *sb)
{
	// The checksum field lies inside the summed range, so it counts as zero while the sum is taken
	// and is put back afterwards. The caller must keep others from reading the superblock
	// meanwhile.
	__be32 old = sb->s_checksum;
	sb->s_checksum = 0;
	u32 csum = zov2_chksum(j, ~0u, sb, sizeof(*sb));
	sb->s_checksum = old;
	return csum;
}

static void zov2_superblock_csum_set(journal_t *j)
{
	if (j->j_chksum_driver)
		j->j_superblock->s_checksum = cpu_to_be32(zov2_superblock_csum(j, j->j_superblock));
}

static int zov2_load_crc32c(journal_t *j)
{
	struct crypto_shash *tfm = crypto_alloc_shash("crc32c", 0, 0);
	if (IS_ERR(tfm))
		return PTR_ERR(tfm);
	// zov2_chksum treats the descriptor state as a single u32 and reserves no more meaning for it,
	// so a driver with a larger state cannot be used.
	if (crypto_shash_descsize(tfm) > 4) {
		crypto_free_shash(tfm);
		return -EINVAL;
	}
	// The driver must be in place before the next line, since zov2_chksum reads it from the
	// journal. The seed is derived from the journal's UUID, so a block summed under another
	// journal's UUID does not verify here.
	j->j_chksum_driver = tfm;
	j->j_csum_seed = zov2_chksum(j, ~0u, j->j_superblock->s_uuid, sizeof(j->j_superblock->s_uuid));
	return 0;
}

// The size of one block tag in a descriptor block. It depends on the feature bits, so whatever is
// derived from it, such as the limits in zov2_journal_init_transaction_limits, has to be computed
// again when those bits change.
int journal_tag_bytes(journal_t *journal)
{
	if (zov2_has_incompat(journal, JFEAT_CSUM_V3))
		return sizeof(struct journal_block_tag3_s);
	int sz = sizeof(struct journal_block_tag_s);
	if (zov2_has_incompat(journal, JFEAT_CSUM_V2))
		sz += 2;
	if (zov2_has_incompat(journal, JFEAT_64BIT))
		return sz;
	return sz - 4;
}

// Fills the checksum in the block's last four bytes, for a 4096-byte block at offset 4092. It
// covers the whole block with that field as zero, so it must be called after everything else in
// the block is written.
void zov2_descriptor_block_csum_set(journal_t *journal, struct buffer_head *bh)
{
	if (!zov2_journal_has_csum_v2or3(journal))
		return;
	auto *tail = (struct zov2_journal_block_tail *)(bh->b_data + journal->j_blocksize - 4);
	tail->t_checksum = 0;
	tail->t_checksum = cpu_to_be32(zov2_chksum(journal, journal->j_csum_seed, bh->b_data, journal->j_blocksize));
}

int zov2_descriptor_block_csum_verify(journal_t *journal, void *buf)
{
	if (!zov2_journal_has_csum_v2or3(journal))
		return 1;
	auto *tail = (struct zov2_journal_block_tail *)((char *)buf + journal->j_blocksize - 4);
	__be32 provided = tail->t_checksum;
	// The buffer is changed for the length of the calculation and restored after it, so buf must
	// be writable and not in use by another reader.
	tail->t_checksum = 0;
	u32 calculated = zov2_chksum(journal, journal->j_csum_seed, buf, journal->j_blocksize);
	tail->t_checksum = provided;
	return provided == cpu_to_be32(calculated);
}

/* --- superblock writes --- */

int zov2_write_superblock(journal_t *journal, blk_opf_t write_flags)
{
	// The caller passes in the superblock buffer locked, and the lock is gone on return whatever
	// the result: the early error path unlocks it here, otherwise the write's completion does.
	// Callers must not unlock it again.
	struct buffer_head *bh = journal->j_sb_buffer;
	if (!buffer_mapped(bh)) {
		unlock_buffer(bh);
		return -EIO;
	}
	// Without JF_USE_FLUSH the journal asks for no cache flushes or forced writes, so callers may
	// pass these flags without checking.
	if (!(journal->j_flags & JF_USE_FLUSH))
		write_flags &= ~(REQ_FUA | REQ_PREFLUSH);
	write_flags |= REQ_SYNC | REQ_META | REQ_IDLE;
	// A failed earlier write leaves the error bit set. It is cleared so that the test after this
	// write sees only this write's result, and the buffer is marked up to date because memory
	// holds the newer contents.
	if (buffer_write_io_error(bh)) {
		pr_err("ZOV2: previous I/O error detected for journal superblock update for %s.\n",
		       journal->j_devname);
		clear_buffer_write_io_error(bh);
		set_buffer_uptodate(bh);
	}
	zov2_superblock_csum_set(journal);
	// This reference is for end_buffer_write_sync, which drops it together with the buffer lock.
	get_bh(bh);
	bh->b_end_io = end_buffer_write_sync;
	submit_bh(REQ_OP_WRITE | write_flags, bh);
	wait_on_buffer(bh);
	if (buffer_write_io_error(bh)) {
		clear_buffer_write_io_error(bh);
		set_buffer_uptodate(bh);
		pr_err("ZOV2: I/O error when updating journal superblock for %s.\n", journal->j_devname);
		// The failed write may be the one zov2_journal_abort makes to record its error. That call
		// still holds j_abort_mutex, so aborting a second time from here would wait for it
		// forever.
		if (!is_journal_aborted(journal))
			zov2_journal_abort(journal, -EIO);
		return -EIO;
	}
	return 0;
}

int zov2_journal_update_sb_log_tail(journal_t *journal, tid_t tail_tid, unsigned long tail_block,
				    blk_opf_t write_flags)
{
	if (is_journal_aborted(journal))
		return -EIO;
	/* A tail that drops log data for blocks whose home write failed must
	 * not reach the disk. */
	if (errseq_check(&journal->j_fs_dev->bd_mapping->wb_err, journal->j_fs_dev_wb_err)) {
		zov2_journal_abort(journal, -EIO);
		return -EIO;
	}
	// The caller holds the checkpoint mutex across the call, so two tail updates cannot reach the
	// superblock in the wrong order.
	BUG_ON(!mutex_is_locked(&journal->j_checkpoint_mutex));
	struct journal_superblock_s *sb = journal->j_superblock;
	lock_buffer(journal->j_sb_buffer);
	sb->s_sequence = cpu_to_be32(tail_tid);
	sb->s_start = cpu_to_be32(tail_block);
	int ret = zov2_write_superblock(journal, write_flags);
	if (ret)
		return -EIO;
	// The superblock now names a start block, so the log no longer counts as empty on disk. The
	// flag changes only after the write has succeeded.
	Guard<rwlock_t, Write> g(&journal->j_state_lock);
	journal->j_flags &= ~JF_FLUSHED;
	return 0;
}

/* Writes the superblock, whose buffer the caller has locked. An empty log
 * never carries the fast-commit bit on disk; the file system sets it again
 * when it mounts with fast commits. */
static int write_superblock_as_stored(journal_t *journal, blk_opf_t write_flags)
{
	struct journal_superblock_s *sb = journal->j_superblock;
	// A non-zero s_start means the log holds records, and then the superblock goes out with its
	// bits as they are.
	if (sb->s_start || !zov2_has_incompat(journal, JFEAT_FAST_COMMIT))
		return zov2_write_superblock(journal, write_flags);
	sb->s_feature_incompat &= ~cpu_to_be32(JFEAT_FAST_COMMIT);
	int err = zov2_write_superblock(journal, write_flags);
	// zov2_write_superblock waits for the write to finish, so putting the bit back here cannot
	// leak into the copy on its way to the disk.
	sb->s_feature_incompat |= cpu_to_be32(JFEAT_FAST_COMMIT);
	return err;
}

void zov2_mark_journal_empty(journal_t *journal, blk_opf_t write_flags)
{
	struct journal_superblock_s *sb = journal->j_superblock;
	BUG_ON(!mutex_is_locked(&journal->j_checkpoint_mutex));
	lock_buffer(journal->j_sb_buffer);
	// A start block of 0 is how the superblock says that the log is empty. In that case nothing is
	// written, and s_sequence and s_head keep their values.
	if (sb->s_start == 0) {
		unlock_buffer(journal->j_sb_buffer);
		return;
	}
	sb->s_sequence = cpu_to_be32(journal->j_tail_sequence);
	// Sequence, start and head change under one hold of the buffer lock and go out in one write,
	// so the disk never gets an empty mark with the old sequence number.
	sb->s_start = 0;
	sb->s_head = cpu_to_be32(journal->j_head);
	write_superblock_as_stored(journal, write_flags);
	Guard<rwlock_t, Write> g(&journal->j_state_lock);
	journal->j_flags |= JF_FLUSHED;
}

void zov2_journal_update_sb_errno(journal_t *journal)
{
	struct journal_superblock_s *sb = journal->j_superblock;
	lock_buffer(journal->j_sb_buffer);
	int errcode;
	{
		// The state lock is held only to read the error. It must be released before the write,
		// which sleeps.
		Guard<rwlock_t, Read> g(&journal->j_state_lock);
		errcode = journal->j_errno;
	}
	if (errcode == -ESHUTDOWN)
		errcode = 0;
	// The negative code is stored as its unsigned bit pattern: -5 becomes 0xfffffffb, and the cast
	// to int in journal_load_superblock turns it back into -5.
	sb->s_errno = cpu_to_be32((u32)errcode);
	zov2_write_superblock(journal, REQ_FUA);
}

/* --- features --- */

/* What both feature checks answer before looking at the bits: 1 for an
 * empty request, 0 for a version-1 superblock, else -1. */
static int feature_check_trivial(journal_t *journal, unsigned long compat, unsigned long ro, unsigned long incompat)
{
	if (!compat && !ro && !incompat)
		return 1;
	return zov2_has_feature_v2(journal) ? -1 : 0;
}

int zov2_journal_check_used_features(journal_t *journal, unsigned long compat, unsigned long ro,
				     unsigned long incompat)
{
	int trivial = feature_check_trivial(journal, compat, ro, incompat);
	if (trivial >= 0)
		return trivial;
	struct journal_superblock_s *sb = journal->j_superblock;
	unsigned long c = be32_to_cpu(sb->s_feature_compat), r = be32_to_cpu(sb->s_feature_ro_compat),
		      i = be32_to_cpu(sb->s_feature_incompat);
	// Each requested bit must be set, unlike in zov2_has_incompat, where one is enough. If two
	// bits are asked for and one is set, the answer is 0.
	return (c & compat) == compat && (r & ro) == ro && (i & incompat) == incompat;
}

int zov2_journal_check_available_features(journal_t *journal, unsigned long compat, unsigned long ro,
					  unsigned long incompat)
{
	int trivial = feature_check_trivial(journal, compat, ro, incompat);
	if (trivial >= 0)
		return trivial;
	// No read-only-compatible feature is known to this code, so a request for one is refused.
	return (compat & ~(unsigned long)JFEAT_KNOWN_COMPAT) == 0 && ro == 0 &&
	       (incompat & ~(unsigned long)JFEAT_KNOWN_INCOMPAT) == 0;
}

// Cuts the fast-commit area off the end of the log. With j_last at 8192 and 256 blocks wanted,
// j_fc_last becomes 8192, j_last 7936 and j_fc_first 7937. The log then uses blocks below 7936,
// and zov2_fc_get_buf hands out 7937 to 8191.
static int zov2_journal_initialize_fast_commit(journal_t *journal)
{
	struct journal_superblock_s *sb = journal->j_superblock;
	unsigned long n = be32_to_cpu(sb->s_num_fc_blks);
	if (!n)
		n = JFC_DEFAULT_BLOCKS;
	// The first test protects the second: the subtraction is unsigned, so 200 - 300 would wrap to
	// a huge number and pass as plenty of room.
	if (journal->j_last < n || journal->j_last - n < JMIN_LOG_BLOCKS)
		return -ENOSPC;
	// A buffer array already present means the area was cut off before, and a second pass would
	// shorten the log again.
	WARN_ON(journal->j_fc_wbuf != nullptr);
	journal->j_fc_wbuf = (struct buffer_head **)kmalloc_array(n, sizeof(struct buffer_head *), GFP_KERNEL);
	if (!journal->j_fc_wbuf)
		return -ENOMEM;
	journal->j_fc_wbufsize = n;
	journal->j_fc_off = 0;
	journal->j_fc_last = journal->j_last;
	journal->j_last = journal->j_fc_last - n;
	journal->j_fc_first = journal->j_last + 1;
	// Free space is set as if no log block were in use, so this may only run while the log is
	// empty.
	journal->j_free = journal->j_last - journal->j_first;
	return 0;
}

// Returns 1 when the features are in force afterwards and 0 when they are refused. Steps that can
// fail come before the superblock's feature words are touched, so a refusal leaves those words as
// they were. Except for a first revoke, the new bits stay in memory until some later superblock
// write.
int zov2_journal_set_features(journal_t *journal, unsigned long compat, unsigned long ro,
			      unsigned long incompat)
{
	if (zov2_journal_check_used_features(journal, compat, ro, incompat))
		return 1;
	if (!zov2_journal_check_available_features(journal, compat, ro, incompat))
		return 0;
	// A request for version 2 is served as version 3, so the two bits are not both added;
	// journal_load_superblock refuses a superblock that carries both.
	if (incompat & JFEAT_CSUM_V2)
		incompat = (incompat & ~(unsigned long)JFEAT_CSUM_V2) | JFEAT_CSUM_V3;
	// The older compat checksum and version 3 exclude each other, and version 3 wins when both are
	// requested. The two tests under the buffer lock do the same for bits already stored.
	if (incompat & JFEAT_CSUM_V3)
		compat &= ~(unsigned long)JFEAT_CHECKSUM;
	if ((incompat & JFEAT_FAST_COMMIT) && zov2_journal_initialize_fast_commit(journal)) {
		pr_err("ZOV2: Cannot enable fast commits.\n");
		return 0;
	}
	struct journal_superblock_s *sb = journal->j_superblock;
	// The driver is loaded before the buffer lock is taken, and before the bit is set, because
	// zov2_journal_has_csum_v2or3 warns about a bit without a driver.
	if ((incompat & JFEAT_CSUM_V3) && !journal->j_chksum_driver &&
	    !zov2_has_incompat(journal, JFEAT_CSUM_V3)) {
		if (zov2_load_crc32c(journal)) {
			pr_err("ZOV2: Cannot load crc32c driver.\n");
			return 0;
		}
	}
	lock_buffer(journal->j_sb_buffer);
	if ((incompat & JFEAT_CSUM_V3) && !zov2_has_incompat(journal, JFEAT_CSUM_V3)) {
		sb->s_checksum_type = JCSUM_TYPE_CRC32C;
		sb->s_feature_compat &= ~cpu_to_be32(JFEAT_CHECKSUM);
	}
	if ((compat & JFEAT_CHECKSUM) && !zov2_has_compat(journal, JFEAT_CHECKSUM))
		sb->s_feature_incompat &= ~cpu_to_be32(JFEAT_CSUM_V2 | JFEAT_CSUM_V3);
	/* The first revoke: its records may be committed before any other
	 * superblock write, and a log holding revoke blocks must say so on
	 * the disk, or a reader that trusts the bits replays revoked blocks. */
	const bool first_revoke = (incompat & JFEAT_REVOKE) && !zov2_has_incompat(journal, JFEAT_REVOKE);
	sb->s_feature_compat |= cpu_to_be32((u32)compat);
	sb->s_feature_ro_compat |= cpu_to_be32((u32)ro);
	sb->s_feature_incompat |= cpu_to_be32((u32)incompat);
	zov2_superblock_csum_set(journal);
	if (first_revoke)
		write_superblock_as_stored(journal, REQ_FUA);
	else
		unlock_buffer(journal->j_sb_buffer);
	// The new bits can change the tag size and the space a checksum takes, and a fast-commit area
	// shortens the log, so the limits must follow.
	zov2_journal_init_transaction_limits(journal);
	return 1;
}

// Changes the superblock in memory only; the cleared bits reach the disk with the next superblock
// write.
void zov2_journal_clear_features(journal_t *journal, unsigned long compat, unsigned long ro,
				 unsigned long incompat)
{
	struct journal_superblock_s *sb = journal->j_superblock;
	lock_buffer(journal->j_sb_buffer);
	sb->s_feature_compat &= ~cpu_to_be32((u32)compat);
	sb->s_feature_ro_compat &= ~cpu_to_be32((u32)ro);
	sb->s_feature_incompat &= ~cpu_to_be32((u32)incompat);
	zov2_superblock_csum_set(journal);
	unlock_buffer(journal->j_sb_buffer);
	zov2_journal_init_transaction_limits(journal);
}

/* --- limits and log blocks --- */

void zov2_journal_init_transaction_limits(journal_t *journal)
{
	int bs = journal->j_blocksize;
	int c = journal->j_chksum_driver ? 4 : 0;
	int r = zov2_has_incompat(journal, JFEAT_64BIT) ? 8 : 4;
	journal->j_revoke_records_per_block = (bs - (int)sizeof(struct zov2_journal_revoke_header_s) - c) / r;
	int tags = (bs - (int)sizeof(struct journal_header_s) - JUUID_BYTES - c - 16) / journal_tag_bytes(journal);
	// One transaction may take a third of the log without the fast-commit area: 8192 blocks less
	// 256 give 7936 / 3 = 2645. j_fc_wbufsize is still 0 until the area is set up, so a call made
	// earlier counts the whole length.
	journal->j_max_transaction_buffers = (int)((unsigned)(journal->j_total_len - journal->j_fc_wbufsize) / 3);
	// Descriptor blocks needed to name that many buffers, rounded up, plus one. With 2645 buffers
	// and 200 tags to a block that is 14 + 1 = 15.
	journal->j_transaction_overhead_buffers = 1 + DIV_ROUND_UP(journal->j_max_transaction_buffers, tags);
}

// Turns a block number within the log into one on the device, by the first means the journal has:
// its own callback, the mapping of its inode, or the number unchanged. On an error *retp is not
// set, so callers must test the result before using it.
int zov2_journal_bmap(journal_t *journal, unsigned long blocknr, unsigned long long *retp)
{
	if (journal->j_bmap) {
		sector_t block = blocknr;
		int err = journal->j_bmap(journal, &block);
		if (!err)
			*retp = block;
		return err;
	}
	if (journal->j_inode) {
		sector_t block = blocknr;
		int err = bmap(journal->j_inode, &block);
		// Block 0 is how bmap reports a hole. A log with a missing block cannot be written or
		// replayed reliably, so the journal aborts.
		if (err || !block) {
			pr_alert("%s: journal block not found at offset %lu on %s\n", "zov2_journal_bmap", blocknr,
				 journal->j_devname);
			zov2_journal_abort(journal, -EIO);
			return -EIO;
		}
		*retp = block;
		return 0;
	}
	*retp = blocknr;
	return 0;
}

int zov2_journal_next_log_block(journal_t *journal, unsigned long long *retp)
{
	unsigned long blocknr;
	{
		Guard<rwlock_t, Write> g(&journal->j_state_lock);
		// One block has to stay free, so the head cannot run into the tail. Callers must have made
		// sure of the space beforehand; running out here is a bug, not an error to return.
		BUG_ON(journal->j_free <= 1);
		blocknr = journal->j_head;
		journal->j_head++;
		journal->j_free--;
		// The log is a ring, and j_last lies just past its end. With j_first 1 and j_last 7936,
		// block 7935 is handed out and the head goes back to 1.
		if (journal->j_head == journal->j_last)
			journal->j_head = journal->j_first;
	}
	// The mapping runs after the state lock is released, because its failure path calls
	// zov2_journal_abort, which takes that same lock.
	return zov2_journal_bmap(journal, blocknr, retp);
}

// Takes the next log block and returns it as a zeroed buffer with the journal header filled in for
// this transaction, or null on failure. The caller owns the buffer reference, fills in the rest,
// and sets the checksum last.
struct buffer_head *zov2_journal_get_descriptor_buffer(transaction_t *transaction, int type)
{
	journal_t *journal = transaction->t_journal;
	unsigned long long blocknr;
	if (zov2_journal_next_log_block(journal, &blocknr))
		return nullptr;
	struct buffer_head *bh =
		bdev_getblk(journal->j_dev, blocknr, journal->j_blocksize, GFP_NOFS | __GFP_NOFAIL);
	if (!bh)
		return nullptr;
	// The descriptor occupies a log block too, so it is paid for from the credits the transaction
	// has set aside.
	atomic_dec(&transaction->t_outstanding_credits);
	lock_buffer(bh);
	// The block is not read from the disk, so what the buffer held before is cleared. Bytes the
	// caller leaves unused are then zero on disk and not remains of older data.
	memset(bh->b_data, 0, journal->j_blocksize);
	auto *header = (struct journal_header_s *)bh->b_data;
	header->h_magic = cpu_to_be32(ZOV2_MAGIC_NUMBER);
	header->h_blocktype = cpu_to_be32(type);
	header->h_sequence = cpu_to_be32(transaction->t_tid);
	set_buffer_uptodate(bh);
	unlock_buffer(bh);
	return bh;
}

// With 4096-byte pages and 1024-byte blocks this is 1 << (12 - 10) = 4.
int zov2_journal_blocks_per_page(struct inode *inode)
{
	return 1 << (PAGE_SHIFT - inode->i_sb->s_blocksize_bits);
}

void zov2_journal_init_jbd_inode(struct zov2_inode *jinode, struct inode *inode)
{
	jinode->i_transaction = nullptr;
	jinode->i_next_transaction = nullptr;
	jinode->i_vfs_inode = inode;
	jinode->i_flags = 0;
	jinode->i_dirty_start = 0;
	jinode->i_dirty_end = 0;
	INIT_LIST_HEAD(&jinode->i_list);
}

/* --- creation --- */

static int journal_load_superblock(journal_t *journal)
{
	struct buffer_head *bh = bdev_getblk(journal->j_dev, journal->j_blk_offset, journal->j_blocksize, GFP_KERNEL);
	// bh_uptodate_or_lock returns false with the buffer locked, as the read needs it. The read is
	// waited for, so the test below sees its result.
	if (bh && !bh_uptodate_or_lock(bh))
		__bh_read(bh, REQ_META | REQ_PRIO, true);
	if (!bh || !buffer_uptodate(bh)) {
		pr_err("%s: Cannot read journal superblock\n", "journal_load_superblock");
		brelse(bh);
		return -EIO;
	}
	journal->j_sb_buffer = bh;
	auto *sb = (struct journal_superblock_s *)bh->b_data;
	// Set before the checks because zov2_has_incompat, zov2_has_compat and the checksum code reach
	// the superblock through the journal. The error path clears it again.
	journal->j_superblock = sb;
	// The result for the format checks below, which jump to out without setting a code of their
	// own.
	int err = -EINVAL;
	u32 type = be32_to_cpu(sb->s_header.h_blocktype);
	u32 maxlen = be32_to_cpu(sb->s_maxlen), first = be32_to_cpu(sb->s_first);
	unsigned long n = 0;

	if (sb->s_header.h_magic != cpu_to_be32(ZOV2_MAGIC_NUMBER) ||
	    sb->s_blocksize != cpu_to_be32(journal->j_blocksize)) {
		pr_warn("ZOV2: no valid journal superblock found\n");
		goto out;
	}
	if (type != JBLK_SUPERBLOCK_V1 && type != JBLK_SUPERBLOCK_V2) {
		pr_warn("ZOV2: unrecognised superblock format ID\n");
		goto out;
	}
	// The superblock may claim fewer blocks than the file or device range has, and j_total_len is
	// cut down to match further on. It may not claim more.
	if (maxlen > journal->j_total_len) {
		pr_warn("ZOV2: journal file too short\n");
		goto out;
	}
	// Block 0 of the log is the superblock itself, so records can start at block 1 at the
	// earliest.
	if (first == 0 || first >= journal->j_total_len) {
		pr_warn("ZOV2: Invalid start block of journal: %u\n", first);
		goto out;
	}
	if (type == JBLK_SUPERBLOCK_V2) {
		// An unknown read-only or incompatible bit stops the load, since the log might then hold
		// records this code cannot read. Unknown compatible bits are let through.
		if (sb->s_feature_ro_compat ||
		    (be32_to_cpu(sb->s_feature_incompat) & ~(u32)JFEAT_KNOWN_INCOMPAT)) {
			pr_warn("ZOV2: Unrecognised features on journal\n");
			goto out;
		}
		if (zov2_has_incompat(journal, JFEAT_FAST_COMMIT)) {
			// A stored count of 0 means the default size, as in
			// zov2_journal_initialize_fast_commit. Both places must agree, or replay and new fast
			// commits would look for the area at different blocks.
			n = be32_to_cpu(sb->s_num_fc_blks) ?: JFC_DEFAULT_BLOCKS;
			if (maxlen < JMIN_LOG_BLOCKS + n) {
				pr_err("ZOV2: journal file too short %u,%d\n", maxlen, (int)n);
				goto out;
			}
		} else if (maxlen < JMIN_LOG_BLOCKS) {
			pr_err("ZOV2: journal file too short %u,%d\n", maxlen, 0);
			goto out;
		}
		if (zov2_has_incompat(journal, JFEAT_CSUM_V2) && zov2_has_incompat(journal, JFEAT_CSUM_V3)) {
			pr_err("ZOV2: Can't enable checksumming v2 and v3 at the same time!\n");
			goto out;
		}
		if (zov2_has_incompat(journal, JFEAT_CSUM_V2 | JFEAT_CSUM_V3)) {
			if (zov2_has_compat(journal, JFEAT_CHECKSUM)) {
				pr_err("ZOV2: Can't enable checksumming v1 and v2/3 at the same time!\n");
				goto out;
			}
			if (sb->s_checksum_type != JCSUM_TYPE_CRC32C) {
				pr_err("ZOV2: Unknown checksum type\n");
				goto out;
			}
			err = zov2_load_crc32c(journal);
			if (err) {
				pr_err("ZOV2: Cannot load crc32c driver.\n");
				goto out;
			}
			// The driver load has set err to 0 by now, so a mismatch needs its own code.
			if (sb->s_checksum != cpu_to_be32(zov2_superblock_csum(journal, sb))) {
				pr_err("ZOV2: journal checksum error\n");
				err = -EBADMSG;
				goto out;
			}
		}
	}
	journal->j_tail_sequence = be32_to_cpu(sb->s_sequence);
	// Zero means that the log is empty; zov2_journal_wipe relies on this.
	journal->j_tail = be32_to_cpu(sb->s_start);
	journal->j_first = first;
	journal->j_errno = (int)be32_to_cpu(sb->s_errno);
	journal->j_last = maxlen;
	if (maxlen < journal->j_total_len)
		journal->j_total_len = maxlen;
	zov2_journal_init_transaction_limits(journal);
	// Recovery needs the area's position before the file system asks for fast commits. With maxlen
	// 8192 and n 256 the log ends at 7936 and the area starts at 7937. The buffer array is not
	// allocated here; that is left to zov2_journal_initialize_fast_commit.
	if (zov2_has_incompat(journal, JFEAT_FAST_COMMIT)) {
		journal->j_fc_last = maxlen;
		journal->j_fc_off = 0;
		journal->j_last = maxlen - n;
		journal->j_fc_first = journal->j_last + 1;
	}
	return 0;
out:
	if (journal->j_chksum_driver) {
		crypto_free_shash(journal->j_chksum_driver);
		journal->j_chksum_driver = nullptr;
	}
	brelse(bh);
	journal->j_sb_buffer = nullptr;
	journal->j_superblock = nullptr;
	return err;
}

// Builds a journal from its superblock without replaying anything. Returns the journal or an
// ERR_PTR, never null, so callers test with IS_ERR. The zeroed allocation matters: the failure
// path frees pointers that may not have been set yet.
journal_t *journal_init_common(struct block_device *bdev, struct block_device *fs_dev,
			       unsigned long long start, int len, int blocksize)
{
	auto *journal = (journal_t *)kzalloc(sizeof(journal_t), GFP_KERNEL);
	if (!journal)
		return (journal_t *)ERR_PTR(-ENOMEM);
	journal->j_blocksize = blocksize;
	journal->j_dev = bdev;
	journal->j_fs_dev = fs_dev;
	journal->j_blk_offset = start;
	journal->j_total_len = len;
	// Remembers the state of write-back errors on the file system's device. A later failure moves
	// wb_err away from this sample, which zov2_journal_update_sb_log_tail and zov2_journal_destroy
	// take as a reason to keep the log.
	journal->j_fs_dev_wb_err = errseq_sample(&fs_dev->bd_mapping->wb_err);

	int err = journal_load_superblock(journal);
	// journal_load_superblock has already released the buffer and the driver on failure, so only
	// the journal itself is left to free.
	if (err) {
		kfree(journal);
		return (journal_t *)ERR_PTR(err);
	}
	init_waitqueue_head(&journal->j_wait_transaction_locked);
	init_waitqueue_head(&journal->j_wait_done_commit);
	init_waitqueue_head(&journal->j_wait_commit);
	init_waitqueue_head(&journal->j_wait_updates);
	init_waitqueue_head(&journal->j_wait_reserved);
	init_waitqueue_head(&journal->j_fc_wait);
	mutex_init(&journal->j_abort_mutex);
	mutex_init(&journal->j_barrier);
	mutex_init(&journal->j_checkpoint_mutex);
	spin_lock_init(&journal->j_revoke_lock);
	spin_lock_init(&journal->j_list_lock);
	spin_lock_init(&journal->j_history_lock);
	rwlock_init(&journal->j_state_lock);
	journal->j_commit_interval = 5 * HZ;
	journal->j_min_batch_time = 0;
	journal->j_max_batch_time = 15000;
	atomic_set(&journal->j_reserved_credits, 0);
	// A new journal starts out as aborted, which keeps it from being used until zov2_journal_load
	// has recovered the log and clears the flag.
	journal->j_flags = JF_ABORTED;

	err = zov2_journal_init_revoke(journal, ZOV2_REVOKE_HASH_SIZE);
	if (err)
		goto fail;
	journal->j_fc_wbuf = nullptr;
	journal->j_wbufsize = journal->j_blocksize / 8;
	journal->j_wbuf = (struct buffer_head **)kmalloc_array(journal->j_wbufsize, sizeof(struct buffer_head *),
								GFP_KERNEL);
	if (!journal->j_wbuf) {
		err = -ENOMEM;
		goto fail;
	}
	atomic_long_set(&journal->j_checkpoint_jh_count, 0);
	journal->j_shrink_transaction = nullptr;
	err = zov2_journal_register_shrinker(journal);
	if (err)
		goto fail;
	return journal;
fail:
	kfree(journal->j_wbuf);
	zov2_journal_destroy_revoke(journal);
	if (journal->j_chksum_driver)
		crypto_free_shash(journal->j_chksum_driver);
	brelse(journal->j_sb_buffer);
	kfree(journal);
	return (journal_t *)ERR_PTR(err);
}

static void zov2_stats_proc_init(journal_t *journal)
{
	if (!proc_zov2_stats)
		return;
	journal->j_proc_entry = proc_mkdir(journal->j_devname, proc_zov2_stats);
	if (journal->j_proc_entry)
		proc_create_single_data("info", 0444, journal->j_proc_entry, zov2_seq_info_show, journal);
}

static void zov2_stats_proc_exit(journal_t *journal)
{
	// Null if the directory for all journals or this journal's own could not be made; there is
	// nothing to remove then.
	if (!journal->j_proc_entry)
		return;
	remove_proc_entry("info", journal->j_proc_entry);
	// The entry is found by name, so j_devname must not change between zov2_set_devname and here.
	remove_proc_entry(journal->j_devname, proc_zov2_stats);
	journal->j_proc_entry = nullptr;
}

/* The name under /proc/fs/zov2, which cannot hold a "/". */
static void zov2_set_devname(journal_t *journal)
{
	for (char *p = journal->j_devname; *p; p++)
		if (*p == '/')
			*p = '!';
	zov2_stats_proc_init(journal);
}

journal_t *zov2_journal_init_dev(struct block_device *bdev, struct block_device *fs_dev,
				 unsigned long long start, int len, int blocksize)
{
	journal_t *journal = journal_init_common(bdev, fs_dev, start, len, blocksize);
	if (IS_ERR(journal))
		return journal;
	snprintf(journal->j_devname, sizeof(journal->j_devname), "%pg", journal->j_dev);
	zov2_set_devname(journal);
	return journal;
}

// On success the journal takes over the caller's reference to the inode, which
// zov2_journal_destroy drops. On an error the reference stays with the caller.
journal_t *zov2_journal_init_inode(struct inode *inode)
{
	/* The log's blocks are the file's; its first holds the superblock. */
	sector_t blocknr = 0;
	int err = bmap(inode, &blocknr);
	if (err || !blocknr) {
		pr_err("%s: Cannot locate journal superblock\n", "zov2_journal_init_inode");
		return (journal_t *)ERR_PTR(err ? err : -EINVAL);
	}
	struct block_device *bdev = inode->i_sb->s_bdev;
	// The length is the number of whole blocks in the file: 33554432 bytes with 4096-byte blocks
	// give 33554432 >> 12 = 8192.
	journal_t *journal = journal_init_common(bdev, bdev, blocknr, (int)(inode->i_size >> inode->i_sb->s_blocksize_bits),
						 (int)inode->i_sb->s_blocksize);
	if (IS_ERR(journal))
		return journal;
	journal->j_inode = inode;
	snprintf(journal->j_devname, sizeof(journal->j_devname), "%pg-%lu", journal->j_dev, inode->i_ino);
	zov2_set_devname(journal);
	return journal;
}

/* --- loading --- */

static int zov2_journal_create_slab(unsigned long size)
{
	// Blocks of exactly one page need no cache of their own.
	if (size == PAGE_SIZE)
		return 0;
	int i = 0;
	// Finds the smallest slot whose size is enough: 2048 gives slot 1. Sizes above 131072 run past
	// the last slot and are refused.
	while ((1ul << (i + 10)) < size)
		i++;
	if (i >= ZOV2_MAX_SLABS)
		return -EINVAL;
	// Two journals may load at once, so the test for an existing cache and its creation must not
	// be separated.
	Guard<struct mutex> g(&zov2_slab_create_mutex);
	if (zov2_slab[i])
		return 0;
	unsigned int slab_size = 1u << (i + 10);
	// Alignment equals size, so each object is a naturally aligned block.
	zov2_slab[i] = kmem_cache_create(zov2_slab_names[i], slab_size, slab_size, 0, nullptr);
	if (!zov2_slab[i]) {
		pr_emerg("ZOV2: no memory for zov2_slab cache\n");
		return -ENOMEM;
	}
	return 0;
}

// Sets up an empty log once recovery is over, puts the new tail on disk if the old log was not
// empty, and starts the commit thread last, when the fields it works on are ready.
static int journal_reset(journal_t *journal)
{
	struct journal_superblock_s *sb = journal->j_superblock;
	unsigned long long first = be32_to_cpu(sb->s_first), last = be32_to_cpu(sb->s_maxlen);
	// Written as sums because the values are unsigned: last - first would wrap if first were the
	// larger.
	if (first + JMIN_LOG_BLOCKS > last + 1) {
		pr_err("ZOV2: Journal too short (blocks %llu-%llu).\n", first, last);
		brelse(journal->j_sb_buffer);
		journal->j_sb_buffer = nullptr;
		return -EINVAL;
	}
	journal->j_first = first;
	journal->j_last = last;
	// With JF_CYCLE_RECORD the log goes on from the earlier head instead of its first block,
	// provided that the head lies inside the log. The end is exclusive, so a head equal to last is
	// refused too.
	if (journal->j_head != 0 && (journal->j_flags & JF_CYCLE_RECORD)) {
		if (journal->j_head < first || journal->j_head >= last) {
			pr_warn("ZOV2: Incorrect Journal head block %lu, disable journal_cycle_record\n",
				journal->j_head);
			journal->j_head = journal->j_first;
		}
	} else {
		journal->j_head = journal->j_first;
	}
	journal->j_tail = journal->j_head;
	journal->j_free = journal->j_last - journal->j_first;
	journal->j_tail_sequence = journal->j_transaction_sequence;
	// With 101 as the next transaction id, 100 counts as committed and as requested, so the commit
	// thread finds nothing to do.
	journal->j_commit_sequence = journal->j_transaction_sequence - 1;
	journal->j_commit_request = journal->j_commit_sequence;
	// With the bit left set, zov2_journal_set_features would report fast commits as already in use
	// and return early, without allocating j_fc_wbuf or cutting the area off j_last, which was
	// just set to the full length.
	sb->s_feature_incompat &= ~cpu_to_be32(JFEAT_FAST_COMMIT);

	if (sb->s_start == 0) {
		/* Nothing to recover: the superblock already says empty. */
		journal->j_flags |= JF_FLUSHED;
	} else {
		/* The new tail reaches the disk before any transaction may
		 * reuse log space. */
		Guard<struct mutex> g(&journal->j_checkpoint_mutex);
		zov2_journal_update_sb_log_tail(journal, journal->j_tail_sequence, journal->j_tail, REQ_FUA);
	}
	return zov2_journal_start_thread(journal);
}

int zov2_journal_load(journal_t *journal)
{
	// The block-size cache comes first, so a failure here leaves the log untouched and recovery
	// not begun.
	int err = zov2_journal_create_slab(be32_to_cpu(journal->j_superblock->s_blocksize));
	if (err)
		return err;
	err = zov2_journal_recover(journal);
	if (err) {
		pr_warn("ZOV2: journal recovery failed\n");
		return err;
	}
	if (journal->j_failed_commit) {
		pr_err("ZOV2: journal transaction %u on %s is corrupt.\n", journal->j_failed_commit,
		       journal->j_devname);
		return -EUCLEAN;
	}
	// Must come before journal_reset, whose tail update returns -EIO on an aborted journal.
	journal->j_flags &= ~JF_ABORTED;
	err = journal_reset(journal);
	if (err) {
		pr_warn("ZOV2: journal reset failed\n");
		return err;
	}
	// Set only after each step has succeeded; from here on zov2_journal_wipe is forbidden.
	journal->j_flags |= JF_LOADED;
	return 0;
}

/* --- abort, errors, wipe and destruction --- */

void zov2_journal_abort(journal_t *journal, int errno_)
{
	// Held to the end, so that of two aborts running at once the second sees the finished first
	// one, and their superblock writes do not overlap.
	Guard<struct mutex> m(&journal->j_abort_mutex);
	write_lock(&journal->j_state_lock);
	if (journal->j_flags & JF_ABORTED) {
		int old = journal->j_errno;
		write_unlock(&journal->j_state_lock);
		// The first error is kept, except that a shutdown replaces it. After -EIO and then
		// -ESHUTDOWN, j_errno is -ESHUTDOWN and the superblock is written again with 0.
		if (old != -ESHUTDOWN && errno_ == -ESHUTDOWN) {
			write_lock(&journal->j_state_lock);
			journal->j_errno = errno_;
			write_unlock(&journal->j_state_lock);
			zov2_journal_update_sb_errno(journal);
		}
		return;
	}
	pr_err("Aborting journal on device %s.\n", journal->j_devname);
	journal->j_flags |= JF_ABORTED;
	journal->j_errno = errno_;
	transaction_t *transaction = journal->j_running_transaction;
	// Asks for a commit of the running transaction, so that it gets finished off and does not stay
	// open on a dead journal.
	if (transaction)
		__zov2_log_start_commit(journal, transaction->t_tid);
	// Released before the superblock update, which takes this lock for reading and sleeps for the
	// write.
	write_unlock(&journal->j_state_lock);
	zov2_journal_update_sb_errno(journal);
}

int zov2_journal_errno(journal_t *journal)
{
	Guard<rwlock_t, Read> g(&journal->j_state_lock);
	// An aborted journal answers -EROFS whatever the first error was; the stored code is returned
	// only while the journal still works.
	if (journal->j_flags & JF_ABORTED)
		return -EROFS;
	return journal->j_errno;
}

int zov2_journal_clear_err(journal_t *journal)
{
	Guard<rwlock_t, Write> g(&journal->j_state_lock);
	if (journal->j_flags & JF_ABORTED)
		return -EROFS;
	// Changes only the copy in memory; s_errno in the superblock is not written here.
	journal->j_errno = 0;
	return 0;
}

void zov2_journal_ack_err(journal_t *journal)
{
	Guard<rwlock_t, Write> g(&journal->j_state_lock);
	if (journal->j_errno)
		journal->j_flags |= JF_ERROR_ACKED;
}

int zov2_journal_wipe(journal_t *journal, int write)
{
	// Emptying a log that is in use would discard records still needed, so this is allowed only
	// before zov2_journal_load.
	BUG_ON(journal->j_flags & JF_LOADED);
	if (!journal->j_tail)
		return 0;
	pr_warn("ZOV2: %s recovery information on journal\n", write ? "Clearing" : "Ignoring");
	int err = zov2_journal_skip_recovery(journal);
	// With write at 0 the recovery information is passed over in memory, and the superblock on
	// disk goes on naming it.
	if (write) {
		Guard<struct mutex> g(&journal->j_checkpoint_mutex);
		zov2_mark_journal_empty(journal, REQ_FUA);
	}
	return err;
}

// Shuts the journal down and frees it; the pointer is invalid afterwards even when an error is
// returned. The order matters: stop the thread, commit what is running, write committed blocks
// home, and only then mark the log empty.
int zov2_journal_destroy(journal_t *journal)
{
	int err = 0;
	zov2_journal_stop_thread(journal);
	// The commit thread is gone, so the last transaction is committed directly from here.
	if (journal->j_running_transaction)
		zov2_journal_commit_transaction(journal);
	spin_lock(&journal->j_list_lock);
	while (journal->j_checkpoint_transactions) {
		// Checkpointing sleeps, so the spinlock is dropped around it and the list is looked at
		// afresh in each round.
		spin_unlock(&journal->j_list_lock);
		mutex_lock_io(&journal->j_checkpoint_mutex);
		err = zov2_log_do_checkpoint(journal);
		mutex_unlock(&journal->j_checkpoint_mutex);
		if (err) {
			/* What cannot be written home is released: the journal
			 * has aborted and keeps the log for recovery. */
			zov2_journal_destroy_checkpoint(journal);
			spin_lock(&journal->j_list_lock);
			break;
		}
		spin_lock(&journal->j_list_lock);
	}
	BUG_ON(journal->j_running_transaction || journal->j_committing_transaction ||
	       journal->j_checkpoint_transactions);
	spin_unlock(&journal->j_list_lock);
	// The last check for home blocks that failed to reach the device. Aborting here keeps the log
	// from being marked empty below, so it is still there for recovery.
	if (!is_journal_aborted(journal) &&
	    errseq_check(&journal->j_fs_dev->bd_mapping->wb_err, journal->j_fs_dev_wb_err))
		zov2_journal_abort(journal, -EIO);
	if (journal->j_sb_buffer) {
		if (!is_journal_aborted(journal)) {
			Guard<struct mutex> g(&journal->j_checkpoint_mutex);
			{
				Guard<rwlock_t, Write> s(&journal->j_state_lock);
				// The empty log is given an id beyond the current one, for example 102 after 101,
				// so records left in it do not carry the sequence expected next.
				journal->j_transaction_sequence++;
				journal->j_tail_sequence = journal->j_transaction_sequence;
			}
			// The flush ahead of the write makes the home blocks durable first. Otherwise the disk
			// could say that the log is empty while data it covered was still in the drive's
			// cache.
			zov2_mark_journal_empty(journal, REQ_PREFLUSH | REQ_FUA);
		} else {
			err = -EIO;
		}
		brelse(journal->j_sb_buffer);
	}
	zov2_stats_proc_exit(journal);
	shrinker_free(journal->j_shrinker);
	/* A journal in a file holds the file until here. */
	iput(journal->j_inode);
	zov2_journal_destroy_revoke(journal);
	if (journal->j_chksum_driver)
		crypto_free_shash(journal->j_chksum_driver);
	kfree(journal->j_fc_wbuf);
	kfree(journal->j_wbuf);
	kfree(journal);
	return err;
}

/* --- the layer's caches --- */

void zov2_journal_destroy_caches(void)
{
	zov2_journal_destroy_revoke_record_cache();
	zov2_journal_destroy_revoke_table_cache();
	zov2_journal_destroy_handle_caches();
	// kmem_cache_destroy accepts null, so sizes that were never used need no test. The slots are
	// cleared because zov2_journal_create_slab takes a non-null one as ready.
	for (auto &slab : zov2_slab) {
		kmem_cache_destroy(slab);
		slab = nullptr;
	}
}

// Each cache is made only if the ones before it succeeded, and the first error is returned after
// everything is torn down. A missing proc directory is not an error.
int journal_init(void)
{
	int ret = zov2_journal_init_revoke_record_cache();
	if (ret == 0)
		ret = zov2_journal_init_revoke_table_cache();
	if (ret == 0)
		ret = zov2_journal_init_handle_caches();
	if (ret == 0) {
		proc_zov2_stats = proc_mkdir("fs/zov2", nullptr);
		return 0;
	}
	zov2_journal_destroy_caches();
	return ret;
}

void journal_exit(void)
{
	if (proc_zov2_stats)
		remove_proc_entry("fs/zov2", nullptr);
	proc_zov2_stats = nullptr;
	zov2_journal_destroy_caches();
}
device_initcall(journal_init);
