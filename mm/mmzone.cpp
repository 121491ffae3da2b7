// Walks over nodes, zones and zone lists, and the few small operations on
// node and folio records that many subsystems share.
#include <korvu/atomic.h>
#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/mmzone.h>
#include <korvu/poison.h>
#include <korvu/string.h>

extern "C" {

struct pglist_data *first_online_pgdat(void) { return NODE_DATA(first_online_node); }

struct pglist_data *next_online_pgdat(struct pglist_data *pgdat)
{
	int nid = next_node(pgdat->node_id, node_states[N_ONLINE]);

	if (nid == MAX_NUMNODES)
		return nullptr;
	return NODE_DATA(nid);
}

/* Every zone of a node, populated or not, then the next online node. */
struct zone *next_zone(struct zone *zone)
{
	pg_data_t *pgdat = zone->zone_pgdat;

	if (zone < pgdat->node_zones + MAX_NR_ZONES - 1) {
		zone++;
	} else {
		pgdat = next_online_pgdat(pgdat);
		zone = pgdat ? pgdat->node_zones : nullptr;
	}
	return zone;
}

static inline bool zref_in_nodemask(struct zoneref *zref, nodemask_t *nodes)
{
	return node_isset(zonelist_node_idx(zref), *nodes);
}

/* The terminator (no zone, index 0) always stops the walk. */
struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx, nodemask_t *nodes)
{
	if (unlikely(nodes == nullptr)) {
		while (zonelist_zone_idx(z) > (int)highest_zoneidx)
			z++;
	} else {
		while (zonelist_zone_idx(z) > (int)highest_zoneidx ||
		       (zonelist_zone(z) && !zref_in_nodemask(z, nodes)))
			z++;
	}
	return z;
}

void lruvec_init(struct lruvec *lruvec)
{
	memset(lruvec, 0, sizeof(struct lruvec));
	spin_lock_init(&lruvec->lru_lock);
	for (int lru = 0; lru < NR_LRU_LISTS; lru++)
		INIT_LIST_HEAD(&lruvec->lists[lru]);
	/* Unevictable folios are never threaded on their list: any use of it
	 * is caught by the poison. */
	list_del(&lruvec->lists[LRU_UNEVICTABLE]);
	lru_gen_init_lruvec(lruvec);
}

/* The last-access processor and task hint of NUMA balancing. */
int folio_xchg_last_cpupid(struct folio *folio, int cpupid)
{
	unsigned long old_flags, flags;
	int last_cpupid;

	old_flags = READ_ONCE(folio->flags);
	do {
		flags = old_flags;
		last_cpupid = (int)((flags >> LAST_CPUPID_PGSHIFT) & LAST_CPUPID_MASK);
		flags &= ~(LAST_CPUPID_MASK << LAST_CPUPID_PGSHIFT);
		flags |= ((unsigned long)cpupid & LAST_CPUPID_MASK) << LAST_CPUPID_PGSHIFT;
	} while (!try_cmpxchg(&folio->flags, &old_flags, flags));
	return last_cpupid;
}

} // extern "C"
