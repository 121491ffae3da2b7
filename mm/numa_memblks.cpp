// NUMA memory blocks and node distances.
//
// The firmware's affinity tables (or, without them, one fake node) give
// the memory ranges of each node. They are cleaned up against the boot
// memory lists, joined where nothing lies between them, stamped onto those
// lists, and kept to answer which node hot-added memory belongs to.
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/memblock.h>
#include <korvu/mm.h>
#include <korvu/numa_memblks.h>
#include <korvu/printk.h>
#include <korvu/sort.h>
#include <korvu/string.h>
#include <korvu/topology.h>

#include "internal.h"

extern "C" {

// Blocks are half-open ranges [start, end), live in slots 0 to nr_blks - 1. The parsers fill this
// table through numa_add_memblk, and numa_cleanup_meminfo then moves ranges that are not memory
// into numa_reserved_meminfo, so an address lookup may have to consult both.
struct numa_meminfo numa_meminfo;
struct numa_meminfo numa_reserved_meminfo;
nodemask_t numa_nodes_parsed;
/* NULL before allocation; the value 1 after a failed one, so that no
 * further attempts are made until a reset. */
u8 *numa_distance;
// Side of the square table: the distance from one node to another sits at from * numa_distance_cnt
// + to. It is 0 while there is no table.
int numa_distance_cnt;

// Scratch space for numa_fill_memblks. It holds pointers into numa_meminfo, so sorting it leaves
// the table's own order alone.
static struct numa_memblk *numa_memblk_list[NR_NODE_MEMBLKS];

} // extern "C"

/* No node described and no distance table. */
void numa_memblks_set_defaults(void)
{
	memset(&numa_meminfo, 0, sizeof(numa_meminfo));
	memset(&numa_reserved_meminfo, 0, sizeof(numa_reserved_meminfo));
	nodes_clear(numa_nodes_parsed);
	numa_distance = nullptr;
	numa_distance_cnt = 0;
	memset(numa_memblk_list, 0, sizeof(numa_memblk_list));
}

extern "C" {

/* ---- distances ---- */

void numa_reset_distance(void)
{
	size_t size = (size_t)numa_distance_cnt * numa_distance_cnt * sizeof(numa_distance[0]);

	// The count is tested, not the pointer: after a failed allocation the pointer is 1 with a
	// count of 0, and that must not be freed. The size has to be taken before the count is
	// cleared.
	if (numa_distance_cnt)
		memblock_free(numa_distance, size);
	numa_distance_cnt = 0;
	numa_distance = nullptr;
}

int numa_alloc_distance(void)
{
	nodemask_t nodes_parsed;
	size_t size;
	int i, j, cnt = 0;

	// Works on a copy, so that adding the nodes of the blocks does not change numa_nodes_parsed.
	nodes_parsed = numa_nodes_parsed;
	numa_nodemask_from_meminfo(&nodes_parsed, &numa_meminfo);

	// Leaves the highest node id in cnt, not the number of nodes, as ids may have holes. Nodes 0
	// and 3 give 3, then 4 after the increment, and a table of 16 bytes.
	for_each_node_mask(i, nodes_parsed)
		cnt = i;
	cnt++;
	size = (size_t)cnt * cnt * sizeof(numa_distance[0]);

	numa_distance = (u8 *)memblock_alloc(size, PAGE_SIZE);
	if (!numa_distance) {
		pr_warn("Warning: can't allocate distance table!\n");
		numa_distance = (u8 *)1L;
		return -ENOMEM;
	}
	numa_distance_cnt = cnt;

	// Pairs that are never set keep these defaults.
	for (i = 0; i < cnt; i++)
		for (j = 0; j < cnt; j++)
			numa_distance[i * cnt + j] = i == j ? LOCAL_DISTANCE : REMOTE_DISTANCE;
	pr_debug("NUMA: Initialized distance table, cnt=%d\n", cnt);
	return 0;
}

void numa_set_distance(int from, int to, int distance)
{
	// The first distance set creates the table, which fixes its size from the nodes known by then.
	// Pairs naming a higher node later are refused by the bounds test below.
	if (!numa_distance && numa_alloc_distance() < 0)
		return;
	if (numa_distance == (u8 *)1L)
		return;

	if (from >= numa_distance_cnt || to >= numa_distance_cnt || from < 0 || to < 0) {
		pr_warn_once("Warning: node ids are out of bound, from=%d to=%d distance=%d\n", from, to, distance);
		return;
	}
	// An entry is one byte, so a value that does not survive the cast is refused: 300 would become
	// 44. A node's distance to itself may only be LOCAL_DISTANCE.
	if ((u8)distance != distance || (from == to && distance != LOCAL_DISTANCE)) {
		pr_warn_once("Warning: invalid distance parameter, from=%d to=%d distance=%d\n", from, to, distance);
		return;
	}
	numa_distance[from * numa_distance_cnt + to] = (u8)distance;
}

int __node_distance(int from, int to)
{
	// Without a table the count is 0, so node ids from 0 up take this fallback and the null
	// pointer is never read.
	if (from >= numa_distance_cnt || to >= numa_distance_cnt || numa_distance == (u8 *)1L)
		return from == to ? LOCAL_DISTANCE : REMOTE_DISTANCE;
	return numa_distance[from * numa_distance_cnt + to];
}

/* ---- the block tables ---- */

int numa_add_memblk_to(int nid, u64 start, u64 end, struct numa_meminfo *mi)
{
	/* Empty ranges are ignored. */
	if (start == end)
		return 0;

	// A malformed block is dropped with a warning but still returns 0, so parsing goes on; only a
	// full table is reported as an error.
	if (start > end || nid < 0 || nid >= MAX_NUMNODES) {
		pr_warn("Warning: invalid memblk node %d [mem %#010Lx-%#010Lx]\n", nid, start, end - 1);
		return 0;
	}
	if (mi->nr_blks >= NR_NODE_MEMBLKS) {
		pr_err("too many memblk ranges\n");
		return -EINVAL;
	}

	mi->blk[mi->nr_blks].start = start;
	mi->blk[mi->nr_blks].end = end;
	mi->blk[mi->nr_blks].nid = nid;
	mi->nr_blks++;
	return 0;
}

int numa_add_memblk(int nid, u64 start, u64 end) { return numa_add_memblk_to(nid, start, end, &numa_meminfo); }

// Later entries slide down one slot, so a loop that removes entry i must visit i again. With 5
// blocks and idx 1 the count becomes 4 and 3 entries move; a stale copy stays in the slot past the
// end.
void numa_remove_memblk_from(int idx, struct numa_meminfo *mi)
{
	mi->nr_blks--;
	memmove(&mi->blk[idx], &mi->blk[idx + 1], (mi->nr_blks - idx) * sizeof(mi->blk[0]));
}

static void numa_move_tail_memblk(struct numa_meminfo *dst, int idx, struct numa_meminfo *src)
{
	dst->blk[dst->nr_blks++] = src->blk[idx];
	numa_remove_memblk_from(idx, src);
}

int numa_cleanup_meminfo(struct numa_meminfo *mi)
{
	const u64 low = memblock_start_of_DRAM();
	const u64 high = memblock_end_of_DRAM();
	int i, j, k;

	/* Trim to memory; what lies outside is remembered as reserved. */
	for (i = 0; i < mi->nr_blks; i++) {
		struct numa_memblk *bi = &mi->blk[i];

		// The post-decrement passes i and then steps back, because the next block has moved into
		// this slot.
		if (!memblock_overlaps_region(&memblock.memory, bi->start, bi->end - bi->start)) {
			numa_move_tail_memblk(&numa_reserved_meminfo, i--, mi);
			continue;
		}

		bi->start = max(bi->start, low);

		// With high at 5G, a block [3G, 6G) leaves [5G, 6G) in the reserved table and stays as
		// [3G, 5G). The part cut off below low is not recorded.
		if (bi->end > high) {
			numa_add_memblk_to(bi->nid, high, bi->end, &numa_reserved_meminfo);
			bi->end = high;
		}

		if (bi->start >= bi->end)
			numa_remove_memblk_from(i--, mi);
	}

	/* Overlaps, and joining blocks of one node. */
	for (i = 0; i < mi->nr_blks; i++) {
		struct numa_memblk *bi = &mi->blk[i];

		for (j = i + 1; j < mi->nr_blks; j++) {
			struct numa_memblk *bj = &mi->blk[j];
			u64 start, end;

			// Ends are exclusive, so blocks that merely touch do not overlap. An overlap between
			// two nodes leaves the owner undecided and fails the whole cleanup; within one node it
			// only warns and goes on to the join test.
			if (bi->end > bj->start && bi->start < bj->end) {
				if (bi->nid != bj->nid) {
					pr_err("node %d [mem %#010Lx-%#010Lx] overlaps with node %d [mem %#010Lx-%#010Lx]\n",
					       bi->nid, bi->start, bi->end - 1, bj->nid, bj->start, bj->end - 1);
					return -EINVAL;
				}
				pr_warn("Warning: node %d [mem %#010Lx-%#010Lx] overlaps with itself [mem %#010Lx-%#010Lx]\n",
					bi->nid, bi->start, bi->end - 1, bj->start, bj->end - 1);
			}

			/* Join only when no other node owns memory between. */
			if (bi->nid != bj->nid)
				continue;
			// The joined range includes the gap. Blocks [0, 1G) and [2G, 3G) of node 0 become [0,
			// 3G), unless another node has a block in [1G, 2G).
			start = min(bi->start, bj->start);
			end = max(bi->end, bj->end);
			for (k = 0; k < mi->nr_blks; k++) {
				struct numa_memblk *bk = &mi->blk[k];

				if (bi->nid == bk->nid)
					continue;
				if (start < bk->end && end > bk->start)
					break;
			}
			// k stopped short of the count, so another node's block lies in the span and the pair
			// stays separate.
			if (k < mi->nr_blks)
				continue;
			pr_info("NUMA: Node %d [mem %#010Lx-%#010Lx] + [mem %#010Lx-%#010Lx] -> [mem %#010Lx-%#010Lx]\n",
				bi->nid, bi->start, bi->end - 1, bj->start, bj->end - 1, start, end - 1);
			bi->start = start;
			bi->end = end;
			numa_remove_memblk_from(j--, mi);
		}
	}

	/* Clear the unused entries. */
	for (i = mi->nr_blks; i < (int)ARRAY_SIZE(mi->blk); i++) {
		// numa_nodemask_from_meminfo walks the whole array, not just nr_blks entries, so stale
		// copies left by removals would still name their nodes.
		mi->blk[i].start = mi->blk[i].end = 0;
		mi->blk[i].nid = NUMA_NO_NODE;
	}
	return 0;
}

static int cmp_memblk(const void *a, const void *b)
{
	const struct numa_memblk *ma = *(const struct numa_memblk *const *)a;
	const struct numa_memblk *mb = *(const struct numa_memblk *const *)b;

	// Compares rather than subtracts, since a 64-bit difference would be cut to int: starts 4G
	// apart would look equal.
	return (ma->start > mb->start) - (ma->start < mb->start);
}

// Stretches existing blocks in place so that they cover [start, end) without gaps; no block is
// added and no node changes. NUMA_NO_NODE means that no block overlapped the range and nothing was
// touched.
int numa_fill_memblks(u64 start, u64 end)
{
	struct numa_memblk **blk = &numa_memblk_list[0];
	struct numa_meminfo *mi = &numa_meminfo;
	int count = 0;
	u64 prev_end;

	/* The blocks that overlap the range, in address order. */
	for (int i = 0; i < mi->nr_blks; i++) {
		struct numa_memblk *bi = &mi->blk[i];

		if (memblock_addrs_overlap(start, end - start, bi->start, bi->end - bi->start)) {
			blk[count] = &mi->blk[i];
			count++;
		}
	}
	if (!count)
		return NUMA_NO_NODE;

	sort(&blk[0], count, sizeof(blk[0]), cmp_memblk, nullptr);

	/* Stretch the first and last to the range and close the gaps. */
	blk[0]->start = min(blk[0]->start, start);
	blk[count - 1]->end = max(blk[count - 1]->end, end);

	prev_end = blk[0]->end;
	for (int i = 1; i < count; i++) {
		struct numa_memblk *curr = blk[i];

		// prev_end is the highest end so far, so a block nested in an earlier one does not lower
		// it. A gap goes to the later block: for the range [0, 8), blocks [1, 3) and [5, 6) are
		// first stretched to [0, 3) and [5, 8), and then the second becomes [3, 8).
		if (prev_end >= curr->start) {
			if (prev_end < curr->end)
				prev_end = curr->end;
		} else {
			curr->start = prev_end;
			prev_end = curr->end;
		}
	}
	return 0;
}

void numa_nodemask_from_meminfo(nodemask_t *nodemask, const struct numa_meminfo *mi)
{
	// Adds to the mask without clearing it, so callers can merge these nodes with those already
	// there.
	for (int i = 0; i < (int)ARRAY_SIZE(mi->blk); i++)
		if (mi->blk[i].start != mi->blk[i].end && mi->blk[i].nid != NUMA_NO_NODE)
			node_set(mi->blk[i].nid, *nodemask);
}

void numa_clear_kernel_node_hotplug(void)
{
	nodemask_t reserved_nodemask;
	struct memblock_region *mb_region;
	int i;

	nodes_clear(reserved_nodemask);

	/* The reserved list gets the nodes too. */
	for (i = 0; i < numa_meminfo.nr_blks; i++) {
		struct numa_memblk *mb = numa_meminfo.blk + i;
		int ret = memblock_set_node(mb->start, mb->end - mb->start, &memblock.reserved, mb->nid);

		WARN_ON_ONCE(ret);
	}

	for_each_reserved_mem_region(mb_region) {
		int nid = memblock_get_region_node(mb_region);

		// Reserved ranges that no block covers carry no valid node and are passed over.
		if (nid >= 0 && nid < MAX_NUMNODES)
			node_set(nid, reserved_nodemask);
	}

	/* Nodes holding kernel allocations are never hot-removable. */
	for (i = 0; i < numa_meminfo.nr_blks; i++) {
		struct numa_memblk *mb = numa_meminfo.blk + i;

		// The test is by node: one reserved range anywhere on a node clears the mark from all of
		// that node's blocks.
		if (!node_isset(mb->nid, reserved_nodemask))
			continue;
		memblock_clear_hotplug(mb->start, mb->end - mb->start);
	}
}

static int numa_register_meminfo(struct numa_meminfo *mi)
{
	int i;

	/* Possible nodes: those named, and those that own memory. */
	node_states[N_POSSIBLE] = numa_nodes_parsed;
	numa_nodemask_from_meminfo(&node_states[N_POSSIBLE], mi);
	if (WARN_ON(nodes_empty(node_states[N_POSSIBLE])))
		return -EINVAL;

	for (i = 0; i < mi->nr_blks; i++) {
		struct numa_memblk *mb = &mi->blk[i];

		memblock_set_node(mb->start, mb->end - mb->start, &memblock.memory, mb->nid);
	}

	numa_clear_kernel_node_hotplug();
	return 0;
}

// Wipes what an earlier attempt left behind, lets init_func describe the blocks, then cleans and
// registers them. Cleanup must come before registration, which stamps the blocks onto the memory
// list as they stand. A negative result from any step is handed back at once.
int numa_memblks_init(int (*init_func)(void), bool memblock_force_top_down)
{
	int ret;

	nodes_clear(numa_nodes_parsed);
	nodes_clear(node_states[N_POSSIBLE]);
	nodes_clear(node_states[N_ONLINE]);
	nr_online_nodes = 0;
	memset(&numa_meminfo, 0, sizeof(numa_meminfo));
	WARN_ON(memblock_set_node(0, ULLONG_MAX, &memblock.memory, NUMA_NO_NODE));
	WARN_ON(memblock_set_node(0, ULLONG_MAX, &memblock.reserved, NUMA_NO_NODE));
	/* Firmware tables set the hot-plug marks again. */
	WARN_ON(memblock_clear_hotplug(0, ULLONG_MAX));
	// Also clears the mark of a failed allocation, so init_func can build a distance table again.
	numa_reset_distance();

	ret = init_func();
	if (ret < 0)
		return ret;

	/* The firmware tables are parsed: allocations go top-down again. */
	if (memblock_force_top_down)
		memblock_set_bottom_up(false);

	ret = numa_cleanup_meminfo(&numa_meminfo);
	if (ret < 0)
		return ret;
	return numa_register_meminfo(&numa_meminfo);
}

static int meminfo_to_nid(struct numa_meminfo *mi, u64 start)
{
	for (int i = 0; i < mi->nr_blks; i++)
		if (mi->blk[i].start <= start && mi->blk[i].end > start)
			return mi->blk[i].nid;
	return NUMA_NO_NODE;
}

int phys_to_target_node(u64 start)
{
	/* Ranges known to the firmware but not memory take precedence. */
	int nid = meminfo_to_nid(&numa_reserved_meminfo, start);

	if (nid != NUMA_NO_NODE)
		return nid;
	return meminfo_to_nid(&numa_meminfo, start);
}

int memory_add_physaddr_to_nid(u64 start)
{
	int nid = meminfo_to_nid(&numa_meminfo, start);

	// An address in no block gets the node of the first block instead of NUMA_NO_NODE.
	if (nid == NUMA_NO_NODE)
		nid = numa_meminfo.blk[0].nid;
	return nid;
}

// Finds the coarsest alignment, in pages, that still tells neighbouring nodes apart. A result of 0
// means that no boundary between nodes was found.
unsigned long node_map_pfn_alignment(void)
{
	unsigned long accl_mask = 0, last_end = 0;
	unsigned long start, end, mask;
	int last_nid = NUMA_NO_NODE;
	int i, nid;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid) {
		// Page 0, the first range and a further range of the same node give no boundary to
		// measure; they only move the remembered end.
		if (!start || last_nid < 0 || last_nid == nid) {
			last_nid = nid;
			last_end = end;
			continue;
		}

		/* The largest alignment of start that last_end keeps below. */
		mask = ~((1ULL << __ffs(start)) - 1);
		// With last_end 0x80000 and start 0x180000, the mask begins at 0x80000 alignment and
		// widens once to 0x100000; the next step would round start down to 0, below last_end.
		while (mask && last_end <= (start & (mask << 1)))
			mask <<= 1;
		// OR keeps the low bits of the finest mask, so the smallest alignment wins; the negation
		// at the end turns that mask back into a page count.
		accl_mask |= mask;
	}
	return ~accl_mask + 1;
}

} // extern "C"
