/*
 * Revoke tables: block numbers whose older log copies must not be
 * replayed. At run time one table collects the running transaction's
 * revokes while the other holds the committing transaction's until the
 * commit has written them; recovery uses j_revoke alone and empties it
 * afterwards. j_revoke_lock guards the bucket lists.
 */
#include <korvu/byteorder.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/list.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/unaligned.h>
#include <korvu/zov2.h>

#include "zov2_internal.h"

// Keeps hashed sets of revoked block numbers and turns a finished set into log blocks. A handle
// adds a record through zov2_journal_revoke, and zov2_journal_cancel_revoke can take it back while
// its table is still current. zov2_journal_switch_revoke_table then makes the other table current,
// and zov2_journal_write_revoke_records drains the one left behind, which must be empty before the
// next switch. Recovery fills, queries and empties the current table through the set, test and
// clear calls. Both slab caches must exist before a journal's tables are made.
struct zov2_revoke_record_s {
	struct list_head hash;
	tid_t sequence;
	unsigned long long blocknr;
};

struct zov2_revoke_table_s {
	int hash_size;
	// Base-2 logarithm of hash_size, which is how many top bits hash() keeps: 256 buckets give 8.
	int hash_shift;
	struct list_head *hash_table;
};

static struct kmem_cache *zov2_revoke_record_cache;
static struct kmem_cache *zov2_revoke_table_cache;

static int hash(journal_t *journal, unsigned long long block)
{
	// The multiplication spreads neighbouring block numbers over the top bits, which become the
	// index. With 256 buckets the product is shifted right by 56, so block 1 lands in bucket 0x61
	// (97) and block 2 in 0xC3 (195). Both tables have the same size, so the index fits either
	// one.
	return (int)((block * 0x61C8864680B583EBull) >> (64 - journal->j_revoke->hash_shift));
}

// Adds to the current table without looking for an existing record of the block;
// zov2_journal_set_revoke does that search itself.
static int insert_revoke_hash(journal_t *journal, unsigned long long blocknr, tid_t seq)
{
	// The allocation may sleep, so it comes before the spinlock is taken. GFP_NOFS keeps memory
	// reclaim from re-entering the file system while a handle is open.
	auto *record = (struct zov2_revoke_record_s *)kmem_cache_alloc(zov2_revoke_record_cache,
								      GFP_NOFS | __GFP_NOFAIL);
	if (!record)
		return -ENOMEM;
	record->sequence = seq;
	record->blocknr = blocknr;
	struct list_head *head = &journal->j_revoke->hash_table[hash(journal, blocknr)];
	Guard<spinlock_t> g(&journal->j_revoke_lock);
	list_add(&record->hash, head);
	return 0;
}

// Searches the current table only. The lock is dropped on return, so the caller must be sure that
// nobody else frees the record while it is in use.
static struct zov2_revoke_record_s *find_revoke_record(journal_t *journal, unsigned long long blocknr)
{
	struct list_head *head = &journal->j_revoke->hash_table[hash(journal, blocknr)];
	Guard<spinlock_t> g(&journal->j_revoke_lock);
	struct zov2_revoke_record_s *record;
	list_for_each_entry(record, head, hash) {
		if (record->blocknr == blocknr)
			return record;
	}
	return nullptr;
}

int zov2_journal_init_revoke_record_cache(void)
{
	BUG_ON(zov2_revoke_record_cache);
	zov2_revoke_record_cache = kmem_cache_create("zov2_revoke_record_s", sizeof(struct zov2_revoke_record_s), 8,
						     SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT, nullptr);
	if (!zov2_revoke_record_cache) {
		pr_emerg("ZOV2: failed to create revoke_record cache\n");
		return -ENOMEM;
	}
	return 0;
}

int zov2_journal_init_revoke_table_cache(void)
{
	BUG_ON(zov2_revoke_table_cache);
	zov2_revoke_table_cache = kmem_cache_create("zov2_revoke_table_s", sizeof(struct zov2_revoke_table_s), 8,
						    SLAB_RECLAIM_ACCOUNT, nullptr);
	if (!zov2_revoke_table_cache) {
		pr_emerg("ZOV2: failed to create revoke_table cache\n");
		return -ENOMEM;
	}
	return 0;
}

void zov2_journal_destroy_revoke_record_cache(void)
{
	kmem_cache_destroy(zov2_revoke_record_cache);
	// Cleared so that the BUG_ON in the matching init passes if the cache is created again.
	zov2_revoke_record_cache = nullptr;
}

void zov2_journal_destroy_revoke_table_cache(void)
{
	kmem_cache_destroy(zov2_revoke_table_cache);
	zov2_revoke_table_cache = nullptr;
}

static struct zov2_revoke_table_s *zov2_journal_init_revoke_table(int hash_size)
{
	auto *table = (struct zov2_revoke_table_s *)kmem_cache_zalloc(zov2_revoke_table_cache, GFP_KERNEL);
	if (!table)
		return nullptr;
	int shift = 0;
	while ((1 << shift) < hash_size)
		shift++;
	table->hash_size = hash_size;
	table->hash_shift = shift;
	table->hash_table = (struct list_head *)kmalloc_array(hash_size, sizeof(struct list_head), GFP_KERNEL);
	if (!table->hash_table) {
		kmem_cache_free(zov2_revoke_table_cache, table);
		return nullptr;
	}
	// kmalloc_array leaves the memory uninitialised, and an empty list head must point to itself
	// before list_add or list_empty can use it.
	for (int i = 0; i < hash_size; i++)
		INIT_LIST_HEAD(&table->hash_table[i]);
	return table;
}

static void zov2_journal_destroy_revoke_table(struct zov2_revoke_table_s *table)
{
	for (int i = 0; i < table->hash_size; i++)
		BUG_ON(!list_empty(&table->hash_table[i]));
	kfree(table->hash_table);
	kmem_cache_free(zov2_revoke_table_cache, table);
}

int zov2_journal_init_revoke(journal_t *journal, int hash_size)
{
	BUG_ON(journal->j_revoke_table[0]);
	// Only a power of two matches the bits hash() yields: 8 & 7 is 0 and passes, 6 & 5 is 4 and
	// stops here. Six buckets would get a shift of 3 and indexes up to 7, past the array.
	BUG_ON(hash_size <= 0 || (hash_size & (hash_size - 1)));
	journal->j_revoke_table[0] = zov2_journal_init_revoke_table(hash_size);
	if (!journal->j_revoke_table[0])
		return -ENOMEM;
	journal->j_revoke_table[1] = zov2_journal_init_revoke_table(hash_size);
	if (!journal->j_revoke_table[1]) {
		zov2_journal_destroy_revoke_table(journal->j_revoke_table[0]);
		journal->j_revoke_table[0] = nullptr;
		return -ENOMEM;
	}
	journal->j_revoke = journal->j_revoke_table[1];
	spin_lock_init(&journal->j_revoke_lock);
	return 0;
}

void zov2_journal_destroy_revoke(journal_t *journal)
{
	if (!journal->j_revoke_table[0])
		return;
	// This empties only the current table. The other must already have been drained by the commit,
	// or the BUG_ON in zov2_journal_destroy_revoke_table fires.
	zov2_journal_clear_revoke(journal);
	for (auto &table : journal->j_revoke_table) {
		if (table)
			zov2_journal_destroy_revoke_table(table);
		table = nullptr;
	}
	journal->j_revoke = nullptr;
}

void zov2_journal_switch_revoke_table(journal_t *journal)
{
	journal->j_revoke = journal->j_revoke == journal->j_revoke_table[0] ? journal->j_revoke_table[1]
									      : journal->j_revoke_table[0];
	// The heads are reset without freeing anything, so records still in this table would be
	// leaked. No lock is taken either: the caller must keep revokes from being added during the
	// switch.
	for (int i = 0; i < journal->j_revoke->hash_size; i++)
		INIT_LIST_HEAD(&journal->j_revoke->hash_table[i]);
}

/* Finishes a revoke block: its byte count, its tail, and its write. */
static void flush_descriptor(journal_t *journal, struct buffer_head *descriptor, int offset)
{
	auto *header = (struct zov2_journal_revoke_header_s *)descriptor->b_data;
	// The offset starts after the header, so the count covers the header as well as the records.
	header->r_count = cpu_to_be32(offset);
	zov2_descriptor_block_csum_set(journal, descriptor);
	set_buffer_jwrite(descriptor);
	set_buffer_dirty(descriptor);
	write_dirty_buffer(descriptor, REQ_SYNC | REQ_META | REQ_IDLE);
}

void zov2_journal_write_revoke_records(transaction_t *transaction, struct list_head *log_bufs)
{
	journal_t *journal = transaction->t_journal;
	// Picks the table that is not current. Inserts and lookups go through j_revoke, so this one
	// can be drained without j_revoke_lock.
	struct zov2_revoke_table_s *revoke =
		journal->j_revoke == journal->j_revoke_table[0] ? journal->j_revoke_table[1] : journal->j_revoke_table[0];
	struct buffer_head *descriptor = nullptr;
	int offset = 0;
	int csum_size = zov2_journal_has_csum_v2or3(journal) ? 4 : 0;
	int sz = zov2_has_incompat(journal, JFEAT_64BIT) ? 8 : 4;

	for (int i = 0; i < revoke->hash_size; i++) {
		struct list_head *head = &revoke->hash_table[i];
		while (!list_empty(head)) {
			auto *record = list_first_entry(head, struct zov2_revoke_record_s, hash);
			// After an abort nothing more is written, but the records are still unlinked and freed
			// below, leaving the table empty for the next switch.
			if (!is_journal_aborted(journal)) {
				// Room for the checksum tail is kept free. With 4096-byte blocks, 8-byte records
				// and a 4-byte tail the limit is 4092: a record at offset 4080 ends at 4088 and
				// fits, the next would end at 4096 and starts a new block.
				if (descriptor && offset + sz > journal->j_blocksize - csum_size) {
					flush_descriptor(journal, descriptor, offset);
					descriptor = nullptr;
				}
				if (!descriptor) {
					descriptor = zov2_journal_get_descriptor_buffer(transaction, JBLK_REVOKE);
					if (descriptor) {
						offset = sizeof(struct zov2_journal_revoke_header_s);
						// flush_descriptor only starts the write, so the list is how the caller
						// finds the block to wait for it.
						list_add_tail(&descriptor->b_assoc_buffers, log_bufs);
					}
				}
				if (descriptor) {
					if (sz == 8)
						put_unaligned_be64(record->blocknr, descriptor->b_data + offset);
					else
						put_unaligned_be32((u32)record->blocknr, descriptor->b_data + offset);
					offset += sz;
				}
			}
			list_del(&record->hash);
			kmem_cache_free(zov2_revoke_record_cache, record);
		}
	}
	if (descriptor && !is_journal_aborted(journal))
		flush_descriptor(journal, descriptor, offset);
}

int zov2_journal_revoke(handle_t *handle, unsigned long long blocknr, struct buffer_head *bh_in)
{
	transaction_t *transaction = handle->h_transaction;
	journal_t *journal = transaction->t_journal;
	if (!zov2_journal_set_features(journal, 0, 0, JFEAT_REVOKE))
		BUG();
	struct block_device *bdev = journal->j_fs_dev;
	struct buffer_head *bh = bh_in;
	// Finds the buffer only if it is cached, and takes a reference that each path below must drop.
	// A buffer passed in by the caller is handed to zov2_journal_forget instead.
	if (!bh)
		bh = __find_get_block(bdev, blocknr, journal->j_blocksize);
	// Checked before any flag changes, so a handle without revoke credits leaves the buffer as it
	// was.
	if (WARN_ON_ONCE(handle->h_revoke_credits <= 0)) {
		if (!bh_in)
			brelse(bh);
		return -EIO;
	}
	if (bh) {
		// A second revoke without a cancel in between is refused, and uses no credit.
		if (buffer_revoked(bh)) {
			pr_err("ZOV2 unexpected failure: %s: %s;\ninconsistent data on disk\n", "zov2_journal_revoke",
			       "!buffer_revoked(bh)");
			if (!bh_in)
				brelse(bh);
			return -EIO;
		}
		set_buffer_revoked(bh);
		set_buffer_revokevalid(bh);
		if (bh_in)
			zov2_journal_forget(handle, bh_in);
		else
			brelse(bh);
	}
	handle->h_revoke_credits--;
	return insert_revoke_hash(journal, blocknr, transaction->t_tid);
}

int zov2_journal_cancel_revoke(handle_t *handle, struct journal_head *jh)
{
	journal_t *journal = handle->h_transaction->t_journal;
	struct buffer_head *bh = jh2bh(jh);
	bool need_cancel;
	// The revoked flag means something only while revokevalid is set. If it was set, a clear
	// revoked flag proves there is nothing to cancel and saves the lookup; if not, the table must
	// be searched. Either way the buffer ends up valid and not revoked.
	if (test_set_buffer_revokevalid(bh))
		need_cancel = test_clear_buffer_revoked(bh);
	else {
		need_cancel = true;
		clear_buffer_revoked(bh);
	}
	int did_revoke = 0;
	if (need_cancel) {
		struct zov2_revoke_record_s *record = find_revoke_record(journal, bh->b_blocknr);
		if (record) {
			{
				Guard<spinlock_t> g(&journal->j_revoke_lock);
				list_del(&record->hash);
			}
			kmem_cache_free(zov2_revoke_record_cache, record);
			did_revoke = 1;
		}
		/* A copy of the block in the device's own cache must not keep
		 * a stale revoked mark. */
		if (bh->b_folio && bh->b_folio->mapping != bh->b_bdev->bd_mapping) {
			struct buffer_head *bh2 = __find_get_block(bh->b_bdev, bh->b_blocknr, bh->b_size);
			if (bh2) {
				WARN_ON_ONCE(bh2 == bh);
				clear_buffer_revoked(bh2);
				__brelse(bh2);
			}
		}
	}
	return did_revoke;
}

void zov2_clear_buffer_revoked_flags(journal_t *journal)
{
	// Must run before the tables are switched, while j_revoke still holds these records. The
	// records stay for the commit to write; only the buffers' revoked marks go, so the next
	// transaction can revoke the same blocks again.
	struct zov2_revoke_table_s *revoke = journal->j_revoke;
	for (int i = 0; i < revoke->hash_size; i++) {
		struct zov2_revoke_record_s *record;
		list_for_each_entry(record, &revoke->hash_table[i], hash) {
			struct buffer_head *bh = __find_get_block(journal->j_fs_dev, record->blocknr, journal->j_blocksize);
			if (bh) {
				clear_buffer_revoked(bh);
				__brelse(bh);
			}
		}
	}
}

int zov2_journal_set_revoke(journal_t *journal, unsigned long long blocknr, tid_t sequence)
{
	struct zov2_revoke_record_s *record = find_revoke_record(journal, blocknr);
	if (record) {
		// Keeps the newest revoke of a block, whatever order they arrive in: revokes from
		// transactions 5 and 8 leave 8.
		if (tid_gt(sequence, record->sequence))
			record->sequence = sequence;
		return 0;
	}
	return insert_revoke_hash(journal, blocknr, sequence);
}

int zov2_journal_test_revoke(journal_t *journal, unsigned long long blocknr, tid_t sequence)
{
	struct zov2_revoke_record_s *record = find_revoke_record(journal, blocknr);
	if (!record)
		return 0;
	// A revoke covers copies logged up to and including its own transaction. With a record at 8,
	// copies from 7 and 8 are skipped and one from 9 is replayed.
	return !tid_gt(sequence, record->sequence);
}

void zov2_journal_clear_revoke(journal_t *journal)
{
	struct zov2_revoke_table_s *revoke = journal->j_revoke;
	for (int i = 0; i < revoke->hash_size; i++) {
		struct list_head *head = &revoke->hash_table[i];
		while (!list_empty(head)) {
			auto *record = list_first_entry(head, struct zov2_revoke_record_s, hash);
			list_del(&record->hash);
			kmem_cache_free(zov2_revoke_record_cache, record);
		}
	}
}
