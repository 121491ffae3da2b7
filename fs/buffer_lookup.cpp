/* The buffers of a block device's own cache: found by block number in the
 * folio that holds the block, created with the folio when missing, and
 * read on demand. */
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/irqflags.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/percpu.h>
#include <korvu/sched/isolation.h>
#include <korvu/smp.h>
#include <korvu/swap.h>

#include "buffer_internal.h"

namespace {

/* The buffers this processor looked up last, most recent first; each slot
 * holds a reference. Only touched with local interrupts off. */
constexpr int BH_LRU_SIZE = 16;
struct bh_lru {
	struct buffer_head *bhs[BH_LRU_SIZE];
};
DEFINE_PER_CPU(struct bh_lru, bh_lrus);

/* Isolated processors keep no buffers that a flush would have to reach
 * them for. */
bool bh_lru_skipped(void)
{
	int cpu = (int)smp_processor_id();
	return !housekeeping_test_cpu(cpu, HK_TYPE_DOMAIN) || !housekeeping_test_cpu(cpu, HK_TYPE_TICK);
}

void bh_lru_install(struct buffer_head *bh)
{
	struct buffer_head *evictee = bh;
	BUG_ON(irqs_disabled());
	local_irq_disable();
	/* Until the page-cache LRU caches can be switched off system-wide:
	 * only isolation keeps a processor from caching buffers. */
	if (bh_lru_skipped()) {
		local_irq_enable();
		return;
	}
	struct bh_lru *b = this_cpu_ptr(&bh_lrus);
	for (int i = 0; i < BH_LRU_SIZE; i++) {
		struct buffer_head *tmp = b->bhs[i];
		b->bhs[i] = evictee;
		evictee = tmp;
		/* It was there already and is now at the front. */
		if (evictee == bh) {
			local_irq_enable();
			return;
		}
	}
	get_bh(bh);
	local_irq_enable();
	brelse(evictee);
}

struct buffer_head *lookup_bh_lru(struct block_device *bdev, sector_t block, unsigned size)
{
	struct buffer_head *ret = nullptr;
	BUG_ON(irqs_disabled());
	local_irq_disable();
	if (bh_lru_skipped()) {
		local_irq_enable();
		return nullptr;
	}
	struct bh_lru *b = this_cpu_ptr(&bh_lrus);
	for (int i = 0; i < BH_LRU_SIZE; i++) {
		struct buffer_head *bh = b->bhs[i];
		if (bh && bh->b_blocknr == block && bh->b_bdev == bdev && bh->b_size == size) {
			for (; i > 0; i--)
				b->bhs[i] = b->bhs[i - 1];
			b->bhs[0] = bh;
			get_bh(bh);
			ret = bh;
			break;
		}
	}
	local_irq_enable();
	return ret;
}

void invalidate_bh_lru(void *arg)
{
	struct bh_lru *b = this_cpu_ptr(&bh_lrus);
	for (int i = 0; i < BH_LRU_SIZE; i++) {
		brelse(b->bhs[i]);
		b->bhs[i] = nullptr;
	}
}

struct buffer_head *find_get_block_slow(struct block_device *bdev, sector_t block, unsigned int size,
					bool atomic)
{
	struct address_space *mapping = bdev->bd_mapping;
	struct inode *inode = mapping->host;
	pgoff_t index = (pgoff_t)(((u64)block << inode->i_blkbits) >> PAGE_SHIFT);
	struct folio *folio = __filemap_get_folio(mapping, index, FGP_MARK_ACCESSED, 0);
	if (IS_ERR(folio))
		return nullptr;
	if (atomic)
		spin_lock(&mapping->i_private_lock);
	else
		folio_lock(folio);

	struct buffer_head *ret = nullptr;
	struct buffer_head *head = folio_buffers(folio);
	if (head) {
		bool all_mapped = true;
		struct buffer_head *bh = head;
		do {
			if (!buffer_mapped(bh))
				all_mapped = false;
			else if (bh->b_blocknr == block && bh->b_size == size) {
				ret = bh;
				get_bh(bh);
				break;
			}
			bh = bh->b_this_page;
		} while (bh != head);
		if (!ret && all_mapped) {
			static DEFINE_RATELIMIT_STATE(last_warned, HZ, 1);
			if (__ratelimit(&last_warned))
				printk("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu, b_state=0x%08lx, "
				       "b_size=%zu, device %pg blocksize: %d\n",
				       (unsigned long long)block, (unsigned long long)head->b_blocknr, head->b_state,
				       head->b_size, bdev, 1 << inode->i_blkbits);
		}
	}
	if (atomic)
		spin_unlock(&mapping->i_private_lock);
	else
		folio_unlock(folio);
	folio_put(folio);
	return ret;
}

struct buffer_head *find_get_block_common(struct block_device *bdev, sector_t block, unsigned int size,
					  bool atomic)
{
	struct buffer_head *bh = lookup_bh_lru(bdev, block, size);
	if (bh == nullptr) {
		bh = find_get_block_slow(bdev, block, size, atomic);
		if (bh)
			bh_lru_install(bh);
	}
	if (bh)
		touch_buffer(bh);
	return bh;
}

/* Maps the folio's buffers to their blocks; what lies past the device's
 * end stays unmapped. Returns the end block. */
sector_t folio_init_buffers(struct folio *folio, struct block_device *bdev, unsigned int size)
{
	struct buffer_head *head = folio_buffers(folio), *bh = head;
	bool uptodate = folio_test_uptodate(folio);
	sector_t block = (sector_t)(folio_pos(folio) / size);
	loff_t bytes = i_size_read(bdev->bd_mapping->host);
	sector_t end_block = bytes ? (sector_t)(bytes >> __builtin_ctz(size)) : ~(sector_t)0;
	do {
		if (!buffer_mapped(bh)) {
			bh->b_end_io = nullptr;
			bh->b_private = nullptr;
			bh->b_bdev = bdev;
			bh->b_blocknr = block;
			if (uptodate)
				set_buffer_uptodate(bh);
			if (block < end_block)
				set_buffer_mapped(bh);
		}
		block++;
		bh = bh->b_this_page;
	} while (bh != head);
	return end_block;
}

/* Creates the folio of the block with its buffers; true when the block now
 * has a mapped buffer to find. */
bool grow_buffers(struct block_device *bdev, sector_t block, unsigned int size, gfp_t gfp)
{
	u64 pos;
	if (__builtin_mul_overflow((u64)block, (u64)size, &pos) || pos > (u64)LLONG_MAX) {
		printk(KERN_ERR "%s: requested out-of-range block %llu for device %pg\n", "grow_buffers",
		       (unsigned long long)block, bdev);
		return false;
	}
	struct address_space *mapping = bdev->bd_mapping;
	struct folio *folio = __filemap_get_folio(mapping, (pgoff_t)(pos >> PAGE_SHIFT),
						  FGP_LOCK_FOLIO | FGP_MARK_ACCESSED | FGP_CREATE, gfp);
	if (IS_ERR(folio))
		return false;
	sector_t end_block = ~(sector_t)0;
	struct buffer_head *head = folio_buffers(folio);
	if (head && head->b_size == size) {
		end_block = folio_init_buffers(folio, bdev, size);
		goto unlock;
	}
	/* Buffers of another size must go first; a busy one means later. */
	if (head && !try_to_free_buffers(folio))
		goto unlock;
	head = folio_alloc_buffers(folio, size, gfp | __GFP_ACCOUNT);
	if (!head) {
		end_block = 0;
		goto unlock;
	}
	spin_lock(&mapping->i_private_lock);
	{
		struct buffer_head *tail = head;
		while (tail->b_this_page)
			tail = tail->b_this_page;
		tail->b_this_page = head;
		folio_attach_private(folio, head);
		end_block = folio_init_buffers(folio, bdev, size);
	}
	spin_unlock(&mapping->i_private_lock);
unlock:
	folio_unlock(folio);
	folio_put(folio);
	return block < end_block;
}

} // namespace

extern "C" {

struct buffer_head *__find_get_block(struct block_device *bdev, sector_t block, unsigned int size)
{
	return find_get_block_common(bdev, block, size, true);
}

struct buffer_head *__find_get_block_nonatomic(struct block_device *bdev, sector_t block, unsigned int size)
{
	return find_get_block_common(bdev, block, size, false);
}

struct buffer_head *__getblk_slow(struct block_device *bdev, sector_t block, unsigned int size, gfp_t gfp)
{
	unsigned int lbs = bdev_logical_block_size(bdev);
	if ((size & (lbs - 1)) || size < 512 || size > PAGE_SIZE) {
		printk(KERN_ERR "getblk(): invalid block size %d requested\n", size);
		printk(KERN_ERR "logical block size: %d\n", lbs);
		dump_stack();
		return nullptr;
	}
	for (;;) {
		struct buffer_head *bh = __find_get_block(bdev, block, size);
		if (bh)
			return bh;
		if (!grow_buffers(bdev, block, size, gfp))
			return nullptr;
	}
}

struct buffer_head *bdev_getblk(struct block_device *bdev, sector_t block, unsigned int size, gfp_t gfp)
{
	struct buffer_head *bh = (gfp & __GFP_DIRECT_RECLAIM) ? __find_get_block_nonatomic(bdev, block, size)
							       : __find_get_block(bdev, block, size);
	if (bh)
		return bh;
	return __getblk_slow(bdev, block, size, gfp);
}

struct buffer_head *__bread_gfp(struct block_device *bdev, sector_t block, unsigned int size, gfp_t gfp)
{
	gfp |= (mapping_gfp_mask(bdev->bd_mapping) & ~__GFP_FS) | __GFP_NOFAIL;
	struct buffer_head *bh = bdev_getblk(bdev, block, size, gfp);
	if (!bh || buffer_uptodate(bh))
		return bh;
	lock_buffer(bh);
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return bh;
	}
	get_bh(bh);
	bh->b_end_io = end_buffer_read_sync;
	submit_bh(REQ_OP_READ, bh);
	wait_on_buffer(bh);
	if (buffer_uptodate(bh))
		return bh;
	brelse(bh);
	return nullptr;
}

void __breadahead(struct block_device *bdev, sector_t block, unsigned int size)
{
	struct buffer_head *bh = bdev_getblk(bdev, block, size, GFP_NOWAIT | __GFP_MOVABLE);
	if (likely(bh)) {
		if (!buffer_uptodate(bh) && trylock_buffer(bh)) {
			if (buffer_uptodate(bh))
				unlock_buffer(bh);
			else
				__bh_read(bh, REQ_RAHEAD, false);
		}
		brelse(bh);
	}
}

/* A block a file system just allocated may still sit in the device's
 * cache from its previous life: that copy must never be written over the
 * new data, nor be found by a lookup as if it were current. */
void clean_bdev_aliases(struct block_device *bdev, sector_t block, sector_t len)
{
	struct address_space *bd_mapping = bdev->bd_mapping;
	const int bd_blkbits = bd_mapping->host->i_blkbits;
	const sector_t end = block + len;
	pgoff_t index = (pgoff_t)(((u64)block << bd_blkbits) >> PAGE_SHIFT);
	const pgoff_t last = (pgoff_t)(((u64)(end - 1) << bd_blkbits) >> PAGE_SHIFT);
	struct folio_batch fbatch;
	folio_batch_init(&fbatch);
	while (filemap_get_folios(bd_mapping, &index, last, &fbatch)) {
		unsigned count = folio_batch_count(&fbatch);
		for (unsigned i = 0; i < count; i++) {
			struct folio *folio = fbatch.folios[i];
			if (!folio_buffers(folio))
				continue;
			folio_lock(folio);
			struct buffer_head *head = folio_buffers(folio);
			if (head) {
				struct buffer_head *bh = head;
				do {
					if (!buffer_mapped(bh) || bh->b_blocknr < block)
						goto next;
					if (bh->b_blocknr >= end)
						break;
					clear_buffer_dirty(bh);
					wait_on_buffer(bh);
					clear_buffer_req(bh);
				next:
					bh = bh->b_this_page;
				} while (bh != head);
			}
			folio_unlock(folio);
		}
		folio_batch_release(&fbatch);
		cond_resched();
		/* The index wrapped: the whole cache was walked. */
		if (index > last || !index)
			break;
	}
}

void invalidate_bh_lrus(void) { on_each_cpu_cond_mask(has_bh_in_lru, invalidate_bh_lru, nullptr, true, cpu_online_mask); }

void invalidate_bh_lrus_cpu(void)
{
	local_irq_disable();
	invalidate_bh_lru(nullptr);
	local_irq_enable();
}

bool has_bh_in_lru(int cpu, void *dummy)
{
	struct bh_lru *b = per_cpu_ptr(&bh_lrus, cpu);
	for (int i = 0; i < BH_LRU_SIZE; i++)
		if (b->bhs[i])
			return true;
	return false;
}

} // extern "C"

void bh_lru_release_cpu(unsigned int cpu)
{
	struct bh_lru *b = per_cpu_ptr(&bh_lrus, cpu);
	for (int i = 0; i < BH_LRU_SIZE; i++) {
		brelse(b->bhs[i]);
		b->bhs[i] = nullptr;
	}
}
