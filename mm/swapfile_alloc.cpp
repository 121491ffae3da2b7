// Handing out swap slots: areas chosen by priority and node, clusters of
// 512 slots on solid-state areas (kept on lists by how full they are, with
// a per-CPU hint of where each order continues), a sequential scan on the
// others, and the discard and reclaim of clusters as they empty or fill.
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/mm.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/memcontrol.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>
#include <korvu/topology.h>
#include <korvu/workqueue.h>

namespace {

// Slots looked at between two chances to reschedule, and also the length of the short look ahead
// in the sequential scan.
constexpr unsigned int LATENCY_LIMIT = 256;

unsigned int cluster_index(const struct swap_info_struct *si, const struct swap_cluster_info *ci)
{
	return (unsigned int)(ci - si->cluster_info);
}

unsigned long cluster_offset(const struct swap_info_struct *si, const struct swap_cluster_info *ci)
{
	// Cluster 3 begins at slot 1536.
	return (unsigned long)cluster_index(si, ci) * SWAPFILE_CLUSTER;
}

struct swap_cluster_info *first_cluster(struct list_head *list)
{
	// The list must not be empty, otherwise the result is not a cluster.
	return list_first_entry(list, struct swap_cluster_info, list);
}

/* Moves a cluster to the tail of a list in a new state, keeping the count
 * of fragmented clusters of its order. */
void move_cluster(struct swap_info_struct *si, struct swap_cluster_info *ci, struct list_head *list, u8 new_flags)
{
	// The counter is picked by the cluster's order, so the order must not change before the move.
	// Otherwise the wrong counter goes down.
	if (ci->flags == SWAP_CLUSTER_FRAG && new_flags != SWAP_CLUSTER_FRAG)
		si->frag_cluster_nr[ci->order]--;
	else if (ci->flags != SWAP_CLUSTER_FRAG && new_flags == SWAP_CLUSTER_FRAG)
		si->frag_cluster_nr[ci->order]++;
	list_move_tail(&ci->list, list);
	ci->flags = new_flags;
}

void __free_cluster(struct swap_info_struct *si, struct swap_cluster_info *ci)
{
	// Moved first and given order 0 afterwards, because the move still needs the old order for its
	// count.
	move_cluster(si, ci, &si->free_clusters, SWAP_CLUSTER_FREE);
	ci->order = 0;
}

void discard_swap_cluster(struct swap_info_struct *si, unsigned long start_page, unsigned long nr_pages)
{
	// The range may cross extents, and each piece is discarded where it lies on the device. For
	// slots 512 to 1023 with an extent ending at 599, the first request covers 88 blocks and the
	// next one 424.
	struct swap_extent *se = offset_to_swap_extent(si, start_page);
	while (nr_pages && se) {
		const unsigned long offset = start_page - se->start_page;
		const u64 start_block = se->start_block + offset;
		const unsigned long nr_blocks = min_t(unsigned long, se->nr_pages - offset, nr_pages);
		start_page += nr_blocks;
		nr_pages -= nr_blocks;
		// An error leaves the rest undiscarded. The caller frees the cluster all the same, as its
		// contents are no longer needed either way.
		if (blkdev_issue_discard(si->bdev, start_block << (PAGE_SHIFT - 9), (u64)nr_blocks << (PAGE_SHIFT - 9),
					 GFP_NOIO))
			break;
		struct rb_node *next = rb_next(&se->rb_node);
		se = next ? rb_entry(next, struct swap_extent, rb_node) : nullptr;
	}
}

/* An emptied cluster's slots stay unusable until the device has dropped
 * them. */
void swap_cluster_schedule_discard(struct swap_info_struct *si, struct swap_cluster_info *ci)
{
	// Overwriting the whole cluster loses no real bad-slot marks: the header, bad pages and slots
	// past the end are counted as used, so a cluster with one of them does not reach a count of
	// zero.
	memset(si->swap_map + cluster_offset(si, ci), SWAP_MAP_BAD, SWAPFILE_CLUSTER);
	// State 0 belongs to no allocation list, so the cluster cannot be picked until
	// swap_do_scheduled_discard returns it.
	move_cluster(si, ci, &si->discard_clusters, 0);
	schedule_work(&si->discard_work);
}

void free_cluster(struct swap_info_struct *si, struct swap_cluster_info *ci)
{
	// Both bits must be set: an area that is being taken down gets its clusters back directly,
	// without queueing device work.
	if ((si->flags & (SWP_WRITEOK | SWP_PAGE_DISCARD)) == (SWP_WRITEOK | SWP_PAGE_DISCARD)) {
		swap_cluster_schedule_discard(si, ci);
		return;
	}
	__free_cluster(si, ci);
}

void del_from_avail_list(struct swap_info_struct *si)
{
	// For callers that do not hold swap_avail_lock. They may hold the area's lock, which comes
	// first in the lock order.
	Guard<spinlock_t> g(&swap_avail_lock);
	__del_from_avail_list(si);
}

/* Drops both locks to reclaim the run's slots held only by the swap cache;
 * the run is usable if every slot is free afterwards. */
bool cluster_reclaim_range(struct swap_info_struct *si, struct swap_cluster_info *ci, unsigned long start,
			   unsigned long end)
{
	unsigned char *map = si->swap_map;
	// Reclaim takes these locks itself, so they are released here, inner one first, and taken
	// again in the usual order. Callers must expect the area to have changed.
	spin_unlock(&ci->lock);
	spin_unlock(&si->lock);
	for (unsigned long offset = start; offset < end; offset++) {
		const unsigned char b = READ_ONCE(map[offset]);
		if (!b)
			continue;
		if (b == SWAP_HAS_CACHE && __try_to_reclaim_swap(si, offset, TTRS_ANYWAY | TTRS_DIRECT) > 0)
			continue;
		// The first slot that is really in use, or cannot be reclaimed, ends the attempt, since
		// the run is useless without it.
		break;
	}
	spin_lock(&si->lock);
	spin_lock(&ci->lock);
	// Others may have taken slots while the locks were open, so the whole run is tested again
	// before it is reported free.
	for (unsigned long offset = start; offset < end; offset++)
		if (READ_ONCE(map[offset]))
			return false;
	return true;
}

bool cluster_scan_range(struct swap_info_struct *si, struct swap_cluster_info *ci, unsigned long start,
			unsigned int nr)
{
	// Reclaim waits until the whole run has been seen, so the locks are not dropped for a run that
	// a later slot rules out anyway.
	bool need_reclaim = false;
	for (unsigned long offset = start; offset < start + nr; offset++) {
		const unsigned char b = si->swap_map[offset];
		if (!b)
			continue;
		// Slots kept only by the swap cache count as available just while swap is nearly full.
		// Otherwise the cached copy is worth more than the slot.
		if (vm_swap_full() && b == SWAP_HAS_CACHE) {
			need_reclaim = true;
			continue;
		}
		return false;
	}
	return need_reclaim ? cluster_reclaim_range(si, ci, start, start + nr) : true;
}

bool cluster_alloc_range(struct swap_info_struct *si, struct swap_cluster_info *ci, unsigned long start,
			 unsigned char usage, unsigned int order)
{
	const unsigned int nr = 1u << order;
	// The scan before this may have opened the area's lock, and the area may have been disabled in
	// between.
	if (!(si->flags & SWP_WRITEOK))
		return false;
	// The first allocation decides which order a free cluster serves. An order that fills all 512
	// slots skips the partly filled list and goes straight to the full one below.
	if (ci->flags == SWAP_CLUSTER_FREE) {
		ci->order = (u8)order;
		if (nr < SWAPFILE_CLUSTER)
			move_cluster(si, ci, &si->nonfull_clusters[order], SWAP_CLUSTER_NONFULL);
	}
	memset(si->swap_map + start, usage, nr);
	swap_range_alloc(si, start, nr);
	// Must match the map: dec_cluster_info_page takes the same number off again and treats zero as
	// an empty cluster.
	ci->count = (u16)(ci->count + nr);
	if (ci->count == SWAPFILE_CLUSTER)
		move_cluster(si, ci, &si->full_clusters, SWAP_CLUSTER_FULL);
	return true;
}

// Takes one run from the cheapest source that has one: this CPU's hint, a free cluster, partly
// filled clusters of the same order, clusters waiting for discard, and for single slots also
// clusters of larger orders. Returns zero if none has room, which is unambiguous because slot 0 is
// the header. Needs the area's lock, which may be dropped on the way.
unsigned long cluster_alloc_swap_entry(struct swap_info_struct *si, int order, unsigned char usage)
{
	struct percpu_cluster *cluster;
	unsigned long offset, found;
	struct swap_cluster_info *ci;

again:
	// Looked up again after each discard round, as the lock was open and the task may now be on
	// another CPU.
	cluster = this_cpu_ptr(si->percpu_cluster);
	found = 0;
	offset = cluster->next[order];
	if (offset) {
		offset = alloc_swap_scan_cluster(si, offset, &found, order, usage);
		if (found)
			goto done;
	}
	if (!list_empty(&si->free_clusters)) {
		ci = first_cluster(&si->free_clusters);
		offset = alloc_swap_scan_cluster(si, cluster_offset(si, ci), &found, order, usage);
		goto done;
	}
	if (vm_swap_full())
		swap_reclaim_full_clusters(si, false);
	// The highest order needs an empty cluster, so partly filled ones cannot help it.
	if (order < SWAP_NR_ORDERS - 1) {
		while (!list_empty(&si->nonfull_clusters[order])) {
			ci = first_cluster(&si->nonfull_clusters[order]);
			// Moving the cluster before scanning it makes the loop finite: one that has no fitting
			// run is off this list, and returns only when a slot in it is freed.
			move_cluster(si, ci, &si->frag_clusters[order], SWAP_CLUSTER_FRAG);
			offset = alloc_swap_scan_cluster(si, cluster_offset(si, ci), &found, order, usage);
			if (found)
				goto done;
		}
		// Each cluster tried goes to the tail, and the count limits the loop to about one round
		// over the list.
		for (unsigned int tried = 0; tried < si->frag_cluster_nr[order] && !list_empty(&si->frag_clusters[order]);
		     tried++) {
			ci = first_cluster(&si->frag_clusters[order]);
			list_move_tail(&ci->list, &si->frag_clusters[order]);
			offset = alloc_swap_scan_cluster(si, cluster_offset(si, ci), &found, order, usage);
			if (found)
				goto done;
		}
	}
	// These clusters are empty but still marked bad. Finishing their discards makes them free, so
	// the search is worth starting over.
	if (!list_empty(&si->discard_clusters)) {
		swap_do_scheduled_discard(si);
		goto again;
	}
	if (order)
		goto done;
	/* Single slots may come out of clusters that serve larger orders. */
	for (int o = 1; o < SWAP_NR_ORDERS; o++) {
		struct list_head *lists[] = {&si->frag_clusters[o], &si->nonfull_clusters[o]};
		for (struct list_head *list : lists) {
			// Counted beforehand because the walk rotates the list and would otherwise never see
			// its end.
			unsigned int n = 0;
			list_for_each_entry(ci, list, list)
				n++;
			while (n-- && !list_empty(list)) {
				ci = first_cluster(list);
				list_move_tail(&ci->list, list);
				offset = alloc_swap_scan_cluster(si, cluster_offset(si, ci), &found, 0, usage);
				if (found)
					goto done;
			}
		}
	}
done:
	// The next allocation of this order on this CPU continues here. Zero means no hint, and the
	// next call goes to the lists.
	cluster->next[order] = (unsigned int)offset;
	return found;
}

bool slot_usable(struct swap_info_struct *si, unsigned long offset)
{
	// Read without the lock by the long scan, so the answer is only a hint, confirmed under the
	// lock at checks.
	const unsigned char b = READ_ONCE(si->swap_map[offset]);
	return !b || (b == SWAP_HAS_CACHE && vm_swap_full());
}

/* Areas without clusters: runs of 512 free slots taken one after the
 * other, then whatever single slot a search finds. */
int scan_swap_map_sequential(struct swap_info_struct *si, unsigned char usage, int nr, swp_entry_t slots[])
{
	unsigned long offset, scan_base;
	unsigned int latency = LATENCY_LIMIT;
	bool scanned_many = false;
	int n_ret = 0;

	// Added, not or-ed, because the lock is dropped during a scan and several scans can overlap.
	// Each must take off exactly what it put on.
	si->flags += SWP_SCANNING;
	scan_base = offset = si->cluster_next;
	// cluster_nr counts what is left of the current run of 512. At zero a new run is sought, and
	// each path below sets the count again.
	if (!si->cluster_nr--) {
		// With fewer than 512 free slots there can be no free run of that length, so the search
		// for one is skipped.
		if (si->pages - si->inuse_pages < SWAPFILE_CLUSTER) {
			si->cluster_nr = SWAPFILE_CLUSTER - 1;
			goto checks;
		}
		spin_unlock(&si->lock);
		{
			// The slot at which a run of 512 would be complete. If slot 10 is used the target
			// becomes 522; reaching it means 11 to 522 are free, and stepping back 511 gives the
			// start, 11.
			unsigned long last_in_cluster = si->lowest_bit + SWAPFILE_CLUSTER - 1;
			for (offset = si->lowest_bit; last_in_cluster <= READ_ONCE(si->highest_bit); offset++) {
				if (READ_ONCE(si->swap_map[offset])) {
					last_in_cluster = offset + SWAPFILE_CLUSTER;
				} else if (offset == last_in_cluster) {
					// The map was read without the lock, so the run may have been broken into
					// since. checks looks at each slot again before taking it.
					spin_lock(&si->lock);
					offset -= SWAPFILE_CLUSTER - 1;
					si->cluster_next = (unsigned int)offset;
					si->cluster_nr = SWAPFILE_CLUSTER - 1;
					goto checks;
				}
				if (!--latency) {
					cond_resched();
					latency = LATENCY_LIMIT;
				}
			}
		}
		spin_lock(&si->lock);
		// No free run was found, so slots are taken one by one from the lowest that may be free.
		scan_base = offset = si->lowest_bit;
		si->cluster_nr = SWAPFILE_CLUSTER - 1;
	}

checks:
	// Tested on each return to this label, as the lock may have been open and the area disabled or
	// filled up.
	if (!(si->flags & SWP_WRITEOK) || !si->highest_bit)
		goto no_page;
	if (offset > si->highest_bit)
		scan_base = offset = si->lowest_bit;
	// Reclaim needs the lock open. After success everything is tested anew from checks, because
	// the freed slot may already have gone to someone else.
	if (vm_swap_full() && si->swap_map[offset] == SWAP_HAS_CACHE) {
		spin_unlock(&si->lock);
		int freed = __try_to_reclaim_swap(si, offset, TTRS_ANYWAY | TTRS_DIRECT);
		spin_lock(&si->lock);
		if (freed > 0)
			goto checks;
		goto scan;
	}
	// With some slots in hand a used one ends the call, as a partial batch is better than a long
	// search.
	if (si->swap_map[offset]) {
		if (!n_ret)
			goto scan;
		goto done;
	}
	si->swap_map[offset] = usage;
	swap_range_alloc(si, offset, 1);
	slots[n_ret++] = swp_entry((unsigned long)si->type, offset);
	if (n_ret == nr || offset >= si->highest_bit)
		goto done;
	if (!--latency) {
		if (n_ret)
			goto done;
		spin_unlock(&si->lock);
		cond_resched();
		spin_lock(&si->lock);
		latency = LATENCY_LIMIT;
	}
	// While the run lasts the next slot is tried directly. offset advances even if that slot turns
	// out to be used, and the look ahead below goes on from there.
	if (si->cluster_nr && !si->swap_map[++offset]) {
		--si->cluster_nr;
		goto checks;
	}
	// Skipped after a long scan, so that one call does not search at length twice.
	if (!scanned_many) {
		/* A short look ahead before giving back what was taken. */
		const unsigned long scan_limit = offset < scan_base ? scan_base : si->highest_bit;
		for (unsigned int n = 0; n < LATENCY_LIMIT && ++offset <= scan_limit;)
			if (!si->swap_map[offset])
				goto checks;
			else
				n++;
	}
done:
	// The next call continues after this offset. If that is past the top, checks wraps it round to
	// lowest_bit.
	si->cluster_next = (unsigned int)(offset + 1);
	si->flags -= SWP_SCANNING;
	return n_ret;

scan:
	spin_unlock(&si->lock);
	/* After the offset up to the top, then from the bottom up to where
	 * this scan began. */
	for (int pass = 0; pass < 2; pass++) {
		unsigned long from = pass ? si->lowest_bit : offset + 1;
		// One past highest_bit, so the top slot is included. The second pass stops before
		// scan_base, where this scan began.
		unsigned long to = pass ? scan_base : (unsigned long)READ_ONCE(si->highest_bit) + 1;
		for (offset = from; offset < to; offset++) {
			if (!--latency) {
				cond_resched();
				latency = LATENCY_LIMIT;
				scanned_many = true;
			}
			if (slot_usable(si, offset)) {
				spin_lock(&si->lock);
				goto checks;
			}
		}
	}
	// The caller expects the lock to be held on return, also when nothing was found.
	spin_lock(&si->lock);
no_page:
	si->flags -= SWP_SCANNING;
	return n_ret;
}

} // namespace

extern "C" {

void swap_range_alloc(struct swap_info_struct *si, unsigned long offset, unsigned int nr_entries)
{
	// lowest_bit and highest_bit enclose all free slots but may be loose: taking 1 to 4 when
	// lowest_bit is 1 moves it to 5, while taking slots in the middle moves neither.
	const unsigned long end = offset + nr_entries - 1;
	if (offset == si->lowest_bit)
		si->lowest_bit += nr_entries;
	if (end == si->highest_bit)
		WRITE_ONCE(si->highest_bit, si->highest_bit - nr_entries);
	WRITE_ONCE(si->inuse_pages, si->inuse_pages + nr_entries);
	// A full area gets highest_bit 0, which the allocators test, and leaves the lists so they stop
	// trying it. nr_swap_pages is not touched here, as the callers account for it.
	if (si->inuse_pages == si->pages) {
		si->lowest_bit = si->max;
		si->highest_bit = 0;
		del_from_avail_list(si);
		if (si->cluster_info && vm_swap_full())
			schedule_work(&si->reclaim_work);
	}
}

void swap_range_free(struct swap_info_struct *si, unsigned long offset, unsigned int nr_entries)
{
	const unsigned long end = offset + nr_entries - 1;
	// A slot's bit describes the folio it used to hold and must not carry over to the next one.
	for (unsigned long i = offset; i <= end; i++)
		clear_bit(i, si->zeromap);
	if (offset < si->lowest_bit)
		si->lowest_bit = (unsigned int)offset;
	if (end > si->highest_bit) {
		// Remembered before the update, since zero is the only sign that the area was full and
		// thus off the lists.
		const bool was_full = !si->highest_bit;
		WRITE_ONCE(si->highest_bit, (unsigned int)end);
		if (was_full && (si->flags & SWP_WRITEOK))
			add_to_avail_list(si);
	}
	/* A freed slot's shadow would mislead the next folio stored there,
	 * and must not outlive the address space at swapoff. The counters
	 * come last, so swapoff sees its area empty only after the rest. */
	clear_shadow_from_swap_cache((int)si->type, offset, end);
	// Keeps the clearing above visible before the counters, in line with the order explained
	// there.
	smp_wmb();
	atomic_long_add(nr_entries, &nr_swap_pages);
	WRITE_ONCE(si->inuse_pages, si->inuse_pages - nr_entries);
}

void dec_cluster_info_page(struct swap_info_struct *si, struct swap_cluster_info *ci, int nr_pages)
{
	// Freeing more than was allocated would wrap the count and hide an empty cluster.
	VM_BUG_ON(ci->count < nr_pages);
	ci->count = (u16)(ci->count - nr_pages);
	if (!ci->count) {
		free_cluster(si, ci);
		return;
	}
	// A full or fragmented cluster with a freed slot is worth trying again for its order, which it
	// keeps until it is empty.
	if (ci->flags != SWAP_CLUSTER_NONFULL)
		move_cluster(si, ci, &si->nonfull_clusters[ci->order], SWAP_CLUSTER_NONFULL);
}

void swap_entry_range_free(struct swap_info_struct *si, swp_entry_t entry, unsigned int nr_pages)
{
	const unsigned long offset = swp_offset(entry);
	unsigned char *map = si->swap_map + offset;
	// One cluster is looked up for the whole range, so the range must not cross a cluster
	// boundary. Areas without clusters have only the area's lock.
	struct swap_cluster_info *ci = si->cluster_info ? &si->cluster_info[offset / SWAPFILE_CLUSTER] : nullptr;
	{
		Guard<spinlock_t> g(ci ? &ci->lock : nullptr, ci != nullptr);
		for (unsigned int i = 0; i < nr_pages; i++) {
			// Only slots whose last user is the swap cache may be freed. Anything else means a
			// page table still refers to the slot.
			VM_BUG_ON(map[i] != SWAP_HAS_CACHE);
			map[i] = 0;
		}
		if (ci)
			dec_cluster_info_page(si, ci, (int)nr_pages);
	}
	mem_cgroup_uncharge_swap(entry, nr_pages);
	swap_range_free(si, offset, nr_pages);
}

unsigned long alloc_swap_scan_cluster(struct swap_info_struct *si, unsigned long offset, unsigned long *foundp,
				      unsigned int order, unsigned char usage)
{
	const unsigned int nr = 1u << order;
	// The cluster is derived from the offset, which may be a hint in its middle. The search runs
	// from there to the cluster's end and does not go back.
	const unsigned long start = offset & ~(unsigned long)(SWAPFILE_CLUSTER - 1);
	unsigned long end = min_t(unsigned long, start + SWAPFILE_CLUSTER, si->max);
	struct swap_cluster_info *ci = &si->cluster_info[start / SWAPFILE_CLUSTER];
	unsigned long next = 0;

	if (end < nr)
		return 0;
	// end becomes the last offset where a run still fits. For order 2 and offset 520 the cluster
	// is 512 to 1023, and the starts tried are 520, 524 and so on up to 1020.
	end -= nr;
	spin_lock(&ci->lock);
	// A cheap test that avoids scanning a cluster with too few free slots for the run.
	if (ci->count + nr > SWAPFILE_CLUSTER)
		goto out;
	for (; offset <= end; offset += nr) {
		if (!cluster_scan_range(si, ci, offset, nr))
			continue;
		if (!cluster_alloc_range(si, ci, offset, usage, order))
			break;
		*foundp = offset;
		// A hint is returned only if another run can still fit behind this one; otherwise zero
		// makes the caller pick a new cluster.
		if (ci->count != SWAPFILE_CLUSTER && offset + nr <= end)
			next = offset + nr;
		break;
	}
out:
	spin_unlock(&ci->lock);
	return next;
}

int scan_swap_map_slots(struct swap_info_struct *si, unsigned char usage, int nr, swp_entry_t slots[], int order)
{
	if (order > 0) {
		// Runs of several slots need clusters and a block device. Elsewhere the request gets
		// nothing, leaving it to the caller to try smaller sizes.
		if ((1u << order) > SWAPFILE_CLUSTER || !(si->flags & SWP_BLKDEV) || !si->cluster_info)
			return 0;
	}
	if (!si->cluster_info)
		return scan_swap_map_sequential(si, usage, nr, slots);
	int n_ret = 0;
	si->flags += SWP_SCANNING;
	while (n_ret < nr) {
		unsigned long offset = cluster_alloc_swap_entry(si, order, usage);
		// The area has no run left of this order, so the caller gets a shorter batch.
		if (!offset)
			break;
		slots[n_ret++] = swp_entry((unsigned long)si->type, offset);
	}
	si->flags -= SWP_SCANNING;
	return n_ret;
}

// Fills swp_entries with up to n_goal runs of the given order and returns how many it got. The
// slots start out held by the swap cache alone.
int get_swap_pages(int n_goal, swp_entry_t swp_entries[], int entry_order)
{
	const int size = 1 << entry_order;
	int n_ret = 0;
	struct swap_info_struct *si, *next;
	struct plist_node *pos, *npos;
	int node;

	spin_lock(&swap_avail_lock);
	long avail_pgs = atomic_long_read(&nr_swap_pages) / size;
	if (avail_pgs <= 0) {
		spin_unlock(&swap_avail_lock);
		return 0;
	}
	n_goal = (int)min3((long)n_goal, (long)SWAP_BATCH, avail_pgs);
	// Reserved before the lock opens, so that parallel callers do not count on the same slots. If
	// 10 single slots are reserved and 7 found, the 3 left over are added back at the end.
	atomic_long_sub((long)n_goal * size, &nr_swap_pages);

start_over:
	// Read again on each restart, as the task may have moved to another node's CPU.
	node = numa_node_id();
	plist_for_each_safe(pos, npos, &swap_avail_heads[node]) {
		si = avail_to_si(pos, node);
		// At the end of the list this is computed from the list head and is no area. The test at
		// nextsi compares with the head before using it.
		next = avail_to_si(npos, node);
		/* Equal priorities take turns. */
		plist_requeue(&si->avail_lists[node], &swap_avail_heads[node]);
		// The area's lock comes before swap_avail_lock, so this one has to be released first.
		spin_unlock(&swap_avail_lock);
		spin_lock(&si->lock);
		// The area may have filled up or been disabled since it was picked. Whoever did that
		// normally took it off the lists; if it is still there, it is removed here.
		if (!si->highest_bit || !(si->flags & SWP_WRITEOK)) {
			spin_lock(&swap_avail_lock);
			if (plist_node_empty(&si->avail_lists[node])) {
				spin_unlock(&si->lock);
				goto nextsi;
			}
			WARN(!si->highest_bit, "swap_info %d in list but !highest_bit\n", si->type);
			WARN(!(si->flags & SWP_WRITEOK), "swap_info %d in list but !SWP_WRITEOK\n", si->type);
			__del_from_avail_list(si);
			spin_unlock(&si->lock);
			goto nextsi;
		}
		n_ret = scan_swap_map_slots(si, SWAP_HAS_CACHE, n_goal, swp_entries, entry_order);
		spin_unlock(&si->lock);
		/* A large allocation tries only the first area. */
		if (n_ret || size > 1)
			goto check_out;
		cond_resched();
		spin_lock(&swap_avail_lock);
nextsi:
		/* The list may have changed while it was unlocked. */
		if (&npos->node_list != &swap_avail_heads[node].node_list && plist_node_empty(&next->avail_lists[node]))
			goto start_over;
	}
	spin_unlock(&swap_avail_lock);

check_out:
	if (n_ret < n_goal)
		atomic_long_add((long)(n_goal - n_ret) * size, &nr_swap_pages);
	return n_ret;
}

// Takes one slot from a given area regardless of priority. Its use count starts at 1 rather than
// as cache-only, and an entry of zero reports failure.
swp_entry_t get_swap_page_of_type(int type)
{
	swp_entry_t entry = {0};
	if ((unsigned int)type >= MAX_SWAPFILES)
		return entry;
	struct swap_info_struct *si = smp_load_acquire(&swap_info[type]);
	if (!si)
		return entry;
	Guard<spinlock_t> g(&si->lock);
	// Nothing was reserved beforehand, so the free count goes down only after a slot was found.
	if ((si->flags & SWP_WRITEOK) && scan_swap_map_slots(si, 1, 1, &entry, 0))
		atomic_long_dec(&nr_swap_pages);
	return entry;
}

void swap_do_scheduled_discard(struct swap_info_struct *si)
{
	while (!list_empty(&si->discard_clusters)) {
		struct swap_cluster_info *ci = first_cluster(&si->discard_clusters);
		// Unlinked before the lock opens so that another worker does not discard it too. Its slots
		// still read as bad, which keeps allocation away from it.
		list_del_init(&ci->list);
		const unsigned long idx = cluster_index(si, ci);
		spin_unlock(&si->lock);
		discard_swap_cluster(si, idx * SWAPFILE_CLUSTER, SWAPFILE_CLUSTER);
		spin_lock(&si->lock);
		Guard<spinlock_t> g(&ci->lock);
		// The cluster is on the free list just before its map is cleared. Both locks are held
		// across the two steps, so no allocator sees the state in between.
		__free_cluster(si, ci);
		memset(si->swap_map + idx * SWAPFILE_CLUSTER, 0, SWAPFILE_CLUSTER);
	}
}

void swap_reclaim_full_clusters(struct swap_info_struct *si, bool force)
{
	// Forced runs visit about as many clusters as the used slots would fill: 5120 used slots give
	// 10. The budget is tested after the work, so at least one cluster is tried.
	long budget = force ? si->inuse_pages / SWAPFILE_CLUSTER : 1;
	while (!list_empty(&si->full_clusters)) {
		struct swap_cluster_info *ci = first_cluster(&si->full_clusters);
		// Rotated so that the next call starts with a different cluster, even if nothing could be
		// reclaimed from this one.
		list_move_tail(&ci->list, &si->full_clusters);
		budget--;
		unsigned long offset = cluster_offset(si, ci);
		const unsigned long end = min_t(unsigned long, offset + SWAPFILE_CLUSTER, si->max);
		spin_unlock(&si->lock);
		while (offset < end) {
			if (READ_ONCE(si->swap_map[offset]) == SWAP_HAS_CACHE) {
				int n = __try_to_reclaim_swap(si, offset, TTRS_ANYWAY | TTRS_DIRECT);
				// Either sign gives the size of the folio found, reclaimed or not, so its
				// remaining slots are skipped. Zero moves on by a single slot.
				if (n) {
					offset += (unsigned long)(n < 0 ? -n : n);
					continue;
				}
			}
			offset++;
		}
		spin_lock(&si->lock);
		if (budget <= 0)
			break;
	}
}

void swap_reclaim_work(struct work_struct *work)
{
	struct swap_info_struct *si = container_of(work, struct swap_info_struct, reclaim_work);
	Guard<spinlock_t> g(&si->lock);
	// Entered with the lock held; the callee opens it around the reclaim and returns with it held,
	// as the guard expects.
	swap_reclaim_full_clusters(si, true);
}

void swap_discard_work(struct work_struct *work)
{
	struct swap_info_struct *si = container_of(work, struct swap_info_struct, discard_work);
	Guard<spinlock_t> g(&si->lock);
	swap_do_scheduled_discard(si);
}

struct swap_cluster_info *setup_clusters(struct swap_info_struct *si, union swap_header *swap_header,
					 unsigned long maxpages)
{
	// Rounded up, so 1000 pages make 2 clusters. The last 24 slots of the second do not exist and
	// are counted as used below.
	const unsigned long nr_clusters = DIV_ROUND_UP(maxpages, SWAPFILE_CLUSTER);
	struct swap_cluster_info *cluster_info =
		static_cast<struct swap_cluster_info *>(kvcalloc(nr_clusters, sizeof(*cluster_info), GFP_KERNEL));
	if (!cluster_info)
		goto nomem;
	for (unsigned long i = 0; i < nr_clusters; i++) {
		spin_lock_init(&cluster_info[i].lock);
		// An initialised node can be unlinked or moved without harm even before it is on a list.
		INIT_LIST_HEAD(&cluster_info[i].list);
	}
	si->cluster_next_cpu = alloc_percpu(unsigned int);
	si->percpu_cluster = alloc_percpu(struct percpu_cluster);
	if (!si->cluster_next_cpu || !si->percpu_cluster)
		goto nomem;
	{
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			struct percpu_cluster *cluster = per_cpu_ptr(si->percpu_cluster, cpu);
			// Zero means no hint, so the first allocation on each CPU goes to the cluster lists.
			for (int o = 0; o < SWAP_NR_ORDERS; o++)
				cluster->next[o] = 0;
			*per_cpu_ptr(si->cluster_next_cpu, cpu) =
				si->highest_bit ? get_random_u32() % si->highest_bit + 1 : 1;
		}
	}

	/* The header, the bad pages and the slots past the end count as used. */
	cluster_info[0].count++;
	// Uses the same bound as setup_swap_map, so that counts and map agree about bad pages past a
	// truncated end.
	for (u32 i = 0; i < swap_header->info.nr_badpages; i++) {
		const unsigned long page_nr = swap_header->info.badpages[i];
		if (page_nr < maxpages)
			cluster_info[page_nr / SWAPFILE_CLUSTER].count++;
	}
	for (unsigned long i = maxpages; i < nr_clusters * SWAPFILE_CLUSTER; i++)
		cluster_info[i / SWAPFILE_CLUSTER].count++;

	INIT_LIST_HEAD(&si->free_clusters);
	INIT_LIST_HEAD(&si->full_clusters);
	INIT_LIST_HEAD(&si->discard_clusters);
	for (int o = 0; o < SWAP_NR_ORDERS; o++) {
		INIT_LIST_HEAD(&si->nonfull_clusters[o]);
		INIT_LIST_HEAD(&si->frag_clusters[o]);
		si->frag_cluster_nr[o] = 0;
	}
	/* Consecutive free clusters lie 32 apart, so clusters handed out one
	 * after another are far from each other. */
	{
		const unsigned long col = si->cluster_next / SWAPFILE_CLUSTER % SWAP_CLUSTER_COLS;
		for (unsigned long k = 0; k < SWAP_CLUSTER_COLS; k++) {
			const unsigned long j = (k + col) % SWAP_CLUSTER_COLS;
			// Walks one column after another: clusters 0, 32, 64 and so on, then 1, 33, 65. The
			// row count is rounded up, so the last row may be short and missing indexes are
			// skipped.
			for (unsigned long i = 0; i < DIV_ROUND_UP(nr_clusters, SWAP_CLUSTER_COLS); i++) {
				const unsigned long idx = i * SWAP_CLUSTER_COLS + j;
				if (idx >= nr_clusters)
					continue;
				struct swap_cluster_info *ci = &cluster_info[idx];
				// A cluster with any used slot starts as partly filled for order 0, since only an
				// empty one can take on another order.
				if (ci->count) {
					ci->flags = SWAP_CLUSTER_NONFULL;
					list_add_tail(&ci->list, &si->nonfull_clusters[0]);
				} else {
					ci->flags = SWAP_CLUSTER_FREE;
					list_add_tail(&ci->list, &si->free_clusters);
				}
			}
		}
	}
	return cluster_info;

// Reached with any part of the setup done. The freeing functions accept null, and clearing the
// pointers keeps a later free_clusters_percpu from freeing them twice.
nomem:
	free_percpu(si->percpu_cluster);
	si->percpu_cluster = nullptr;
	free_percpu(si->cluster_next_cpu);
	si->cluster_next_cpu = nullptr;
	kvfree(cluster_info);
	return static_cast<struct swap_cluster_info *>(ERR_PTR(-ENOMEM));
}

// Frees only the per-CPU parts; the cluster array itself stays with the caller. Calling it twice
// does no harm, as the pointers are null after the first time.
void free_clusters_percpu(struct swap_info_struct *si)
{
	free_percpu(si->percpu_cluster);
	si->percpu_cluster = nullptr;
	free_percpu(si->cluster_next_cpu);
	si->cluster_next_cpu = nullptr;
}

} // extern "C"
