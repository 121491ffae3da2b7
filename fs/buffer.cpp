/* Buffer heads: the records of the blocks of a folio, their ring on the
 * folio, their bit lock, and their dirtying and release; allocations are
 * counted per processor against a limit that reclaim reads. */
#include <korvu/buffer_head.h>
#include <korvu/bug.h>
#include <korvu/cpuhotplug.h>
#include <korvu/cpumask.h>
#include <korvu/fs.h>
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/barrier.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/swap.h>
#include <korvu/wait_bit.h>
#include <korvu/writeback.h>

#include <trace/events/block.h>
#include "buffer_internal.h"

namespace {

struct kmem_cache *bh_cachep;
unsigned long max_buffer_heads;

struct bh_accounting {
	int nr;
	int ratelimit;
};
DEFINE_PER_CPU(struct bh_accounting, bh_accounting);

/* Buffer heads that fit in one 4 KiB page. */
constexpr unsigned long BH_PER_PAGE = 39;
constexpr int BH_RECOUNT = 4096;

void account(int delta)
{
	preempt_disable();
	struct bh_accounting *acc = this_cpu_ptr(&bh_accounting);
	acc->nr += delta;
	if (acc->ratelimit++ >= BH_RECOUNT) {
		acc->ratelimit = 0;
		long tot = 0;
		unsigned int cpu;
		for_each_online_cpu(cpu)
			tot += per_cpu(bh_accounting, cpu).nr;
		buffer_heads_over_limit = tot > (long)max_buffer_heads;
	}
	preempt_enable();
}

/* Detaches the ring of a locked folio when no buffer is busy. */
bool drop_buffers(struct folio *folio, struct buffer_head **buffers_to_free)
{
	struct buffer_head *head = folio_buffers(folio), *bh = head;
	do {
		if (buffer_busy(bh))
			return false;
		bh = bh->b_this_page;
	} while (bh != head);
	do {
		struct buffer_head *next = bh->b_this_page;
		if (bh->b_assoc_map) {
			list_del_init(&bh->b_assoc_buffers);
			bh->b_assoc_map = nullptr;
		}
		bh = next;
	} while (bh != head);
	*buffers_to_free = head;
	folio_detach_private(folio);
	return true;
}

void discard_buffer(struct buffer_head *bh)
{
	constexpr unsigned long b_state_clear =
		(1ul << BH_Mapped) | (1ul << BH_New) | (1ul << BH_Req) | (1ul << BH_Delay) | (1ul << BH_Unwritten);
	lock_buffer(bh);
	clear_buffer_dirty(bh);
	bh->b_bdev = nullptr;
	__atomic_fetch_and(&bh->b_state, ~b_state_clear, __ATOMIC_SEQ_CST);
	unlock_buffer(bh);
}

} // namespace

extern "C" {

int buffer_heads_over_limit;

struct buffer_head *alloc_buffer_head(gfp_t gfp_flags)
{
	auto *ret = static_cast<struct buffer_head *>(kmem_cache_zalloc(bh_cachep, gfp_flags));
	if (ret) {
		INIT_LIST_HEAD(&ret->b_assoc_buffers);
		spin_lock_init(&ret->b_uptodate_lock);
		account(1);
	}
	return ret;
}

void free_buffer_head(struct buffer_head *bh)
{
	BUG_ON(!list_empty(&bh->b_assoc_buffers));
	kmem_cache_free(bh_cachep, bh);
	account(-1);
}

void buffer_init(void)
{
	bh_cachep = kmem_cache_create("buffer_head", sizeof(struct buffer_head), 0,
				      SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, nullptr);
	/* A tenth of the pages that can hold buffers. */
	max_buffer_heads = (nr_free_buffer_pages() * 10 / 100) * BH_PER_PAGE;
	cpuhp_setup_state_nocalls(CPUHP_FS_BUFF_DEAD, "fs/buffer:dead", nullptr, buffer_exit_cpu_dead);
}

int buffer_exit_cpu_dead(unsigned int cpu)
{
	bh_lru_release_cpu(cpu);
	/* The dead processor's count lives on in this one's. */
	this_cpu_add(bh_accounting.nr, per_cpu(bh_accounting, cpu).nr);
	per_cpu(bh_accounting, cpu).nr = 0;
	return 0;
}

void __brelse(struct buffer_head *bh)
{
	if (atomic_read(&bh->b_count)) {
		put_bh(bh);
		return;
	}
	WARN(1, KERN_ERR "VFS: brelse: Trying to free free buffer\n");
}

void __bforget(struct buffer_head *bh)
{
	clear_buffer_dirty(bh);
	if (bh->b_assoc_map) {
		struct address_space *buffer_mapping = bh->b_folio->mapping;
		spin_lock(&buffer_mapping->i_private_lock);
		list_del_init(&bh->b_assoc_buffers);
		bh->b_assoc_map = nullptr;
		spin_unlock(&buffer_mapping->i_private_lock);
	}
	__brelse(bh);
}

void __lock_buffer(struct buffer_head *bh)
{
	out_of_line_wait_on_bit_lock(&bh->b_state, BH_Lock, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

void unlock_buffer(struct buffer_head *bh)
{
	clear_bit_unlock(BH_Lock, &bh->b_state);
	/* The cleared bit is seen before the waiters are looked for. */
	smp_mb();
	wake_up_bit(&bh->b_state, BH_Lock);
}

void __wait_on_buffer(struct buffer_head *bh)
{
	out_of_line_wait_on_bit(&bh->b_state, BH_Lock, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

struct buffer_head *folio_buffers(struct folio *folio)
{
	return static_cast<struct buffer_head *>(folio_get_private(folio));
}

size_t bh_offset(const struct buffer_head *bh)
{
	return (size_t)(bh->b_data - static_cast<char *>(folio_address(bh->b_folio)));
}

void folio_set_bh(struct buffer_head *bh, struct folio *folio, unsigned long offset)
{
	BUG_ON(offset >= folio_size(folio));
	bh->b_folio = folio;
	bh->b_data = static_cast<char *>(folio_address(folio)) + offset;
}

struct buffer_head *folio_alloc_buffers(struct folio *folio, unsigned long size, gfp_t gfp)
{
	/* The buffers are charged to the group that owns the folio, not to
	 * whichever task happens to read or write it first. */
	struct mem_cgroup *memcg = get_mem_cgroup_from_folio(folio);
	struct mem_cgroup *old_memcg = set_active_memcg(memcg);
	struct buffer_head *head = nullptr;
	long offset = (long)folio_size(folio);
	while ((offset -= (long)size) >= 0) {
		struct buffer_head *bh = alloc_buffer_head(gfp);
		if (!bh) {
			while (head) {
				bh = head;
				head = head->b_this_page;
				free_buffer_head(bh);
			}
			break;
		}
		bh->b_this_page = head;
		bh->b_blocknr = (sector_t)-1;
		head = bh;
		bh->b_size = size;
		folio_set_bh(bh, folio, (unsigned long)offset);
	}
	set_active_memcg(old_memcg);
	mem_cgroup_put(memcg);
	return head;
}

struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size)
{
	return folio_alloc_buffers(page_folio(page), size, GFP_NOFS | __GFP_ACCOUNT);
}

struct buffer_head *create_empty_buffers(struct folio *folio, unsigned long blocksize, unsigned long b_state)
{
	struct buffer_head *head = folio_alloc_buffers(folio, blocksize, GFP_NOFS | __GFP_ACCOUNT | __GFP_NOFAIL);
	struct buffer_head *bh = head, *tail = nullptr;
	do {
		bh->b_state |= b_state;
		tail = bh;
		bh = bh->b_this_page;
	} while (bh);
	tail->b_this_page = head;

	struct address_space *mapping = folio->mapping;
	spinlock_t *lock = mapping ? &mapping->i_private_lock : nullptr;
	if (lock)
		spin_lock(lock);
	if (folio_test_uptodate(folio) || folio_test_dirty(folio)) {
		bh = head;
		do {
			if (folio_test_dirty(folio))
				set_buffer_dirty(bh);
			if (folio_test_uptodate(folio))
				set_buffer_uptodate(bh);
			bh = bh->b_this_page;
		} while (bh != head);
	}
	folio_attach_private(folio, head);
	if (lock)
		spin_unlock(lock);
	return head;
}

void mark_buffer_dirty(struct buffer_head *bh)
{
	WARN_ON_ONCE(!buffer_uptodate(bh));
	trace_block_dirty_buffer(bh);
	/* Mostly dirty already: skip the atomic operations then. */
	if (buffer_dirty(bh)) {
		smp_mb();
		if (buffer_dirty(bh))
			return;
	}
	if (test_set_buffer_dirty(bh))
		return;
	struct folio *folio = bh->b_folio;
	if (folio_test_set_dirty(folio))
		return;
	struct address_space *mapping = folio->mapping;
	if (mapping) {
		__folio_mark_dirty(folio, mapping, 0);
		__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
	}
}

bool block_dirty_folio(struct address_space *mapping, struct folio *folio)
{
	bool newly_dirty;
	spin_lock(&mapping->i_private_lock);
	struct buffer_head *head = folio_buffers(folio);
	if (head) {
		struct buffer_head *bh = head;
		do {
			set_buffer_dirty(bh);
			bh = bh->b_this_page;
		} while (bh != head);
	}
	newly_dirty = !folio_test_set_dirty(folio);
	spin_unlock(&mapping->i_private_lock);
	if (newly_dirty) {
		__folio_mark_dirty(folio, mapping, 1);
		__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
	}
	return newly_dirty;
}

void touch_buffer(struct buffer_head *bh)
{
	trace_block_touch_buffer(bh);
	folio_mark_accessed(bh->b_folio);
}

bool try_to_free_buffers(struct folio *folio)
{
	struct address_space *const mapping = folio->mapping;
	struct buffer_head *buffers_to_free = nullptr;
	BUG_ON(!folio_test_locked(folio));
	if (folio_test_writeback(folio))
		return false;
	if (WARN_ON_ONCE(!folio_buffers(folio)))
		return true;
	bool ret;
	if (!mapping) {
		ret = drop_buffers(folio, &buffers_to_free);
	} else {
		spin_lock(&mapping->i_private_lock);
		ret = drop_buffers(folio, &buffers_to_free);
		/* The buffers carried the dirty state; without them the folio
		 * has nothing left to write. */
		if (ret && folio_test_dirty(folio))
			__folio_cancel_dirty(folio);
		spin_unlock(&mapping->i_private_lock);
	}
	if (buffers_to_free) {
		struct buffer_head *bh = buffers_to_free;
		do {
			struct buffer_head *next = bh->b_this_page;
			free_buffer_head(bh);
			bh = next;
		} while (bh != buffers_to_free);
	}
	return ret;
}

void block_invalidate_folio(struct folio *folio, size_t offset, size_t length)
{
	size_t stop = length + offset;
	BUG_ON(!folio_test_locked(folio));
	BUG_ON(stop > folio_size(folio) || stop < length);
	struct buffer_head *head = folio_buffers(folio);
	if (!head)
		return;
	struct buffer_head *bh = head;
	size_t curr_off = 0;
	do {
		size_t next_off = curr_off + bh->b_size;
		struct buffer_head *next = bh->b_this_page;
		/* A buffer reaching past the range ends the walk. */
		if (next_off > stop)
			return;
		if (offset <= curr_off)
			discard_buffer(bh);
		curr_off = next_off;
		bh = next;
	} while (bh != head);
	if (length == folio_size(folio))
		filemap_release_folio(folio, 0);
}

void buffer_check_dirty_writeback(struct folio *folio, bool *dirty, bool *writeback)
{
	*dirty = false;
	*writeback = false;
	BUG_ON(!folio_test_locked(folio));
	struct buffer_head *head = folio_buffers(folio);
	if (!head)
		return;
	if (folio_test_writeback(folio))
		*writeback = true;
	struct buffer_head *bh = head;
	do {
		if (buffer_locked(bh))
			*writeback = true;
		if (buffer_dirty(bh))
			*dirty = true;
		bh = bh->b_this_page;
	} while (bh != head);
}

} // extern "C"
