// Until memory hot-plug: the core's side of the memory-block devices. Only
// the boot memory is known, so there is nothing to add, and a block can be
// neither brought on line nor taken off line: those requests fail with
// -EOPNOTSUPP and leave the block as it was. The default on-line type and
// the zone choice are kept as the core keeps them, so the sysfs files read
// and write as they will.
#include <korvu/errno.h>
#include <korvu/memory.h>
#include <korvu/mmzone.h>
#include <korvu/mutex.h>

extern "C" {

static int mhp_default_online_type = MMOP_ONLINE;
static DEFINE_MUTEX(mem_hotplug_lock);

int mhp_get_default_online_type(void) { return mhp_default_online_type; }

void mhp_set_default_online_type(int online_type) { mhp_default_online_type = online_type; }

/* Movable requests go to the movable zone; everything else to the
 * node's normal zone. */
struct zone *zone_for_pfn_range(int online_type, int nid, struct memory_group *group,
				unsigned long start_pfn, unsigned long nr_pages)
{
	struct pglist_data *pgdat = NODE_DATA(nid < 0 ? 0 : nid);

	return &pgdat->node_zones[online_type == MMOP_ONLINE_MOVABLE ? ZONE_MOVABLE : ZONE_NORMAL];
}

int online_pages(unsigned long pfn, unsigned long nr_pages, struct zone *zone,
		 struct memory_group *group)
{
	return -EOPNOTSUPP;
}

int offline_pages(unsigned long start_pfn, unsigned long nr_pages, struct zone *zone,
		  struct memory_group *group)
{
	return -EOPNOTSUPP;
}

void mem_hotplug_begin(void) { mutex_lock(&mem_hotplug_lock); }
void mem_hotplug_done(void) { mutex_unlock(&mem_hotplug_lock); }

} // extern "C"
