// The owner map of swap slots: for every slot of every swap area, the id
// of the memory group its charge belongs to (0 for none). A slot can
// outlive both the page written to it and the group, so it records an id,
// never a pointer; the id reference taken per slot keeps the id resolvable.
//
// Each area's map is an array of zeroed pages of 2,048 two-byte records,
// made at swapon and freed at swapoff. Records change under the area's
// lock with interrupts off, since slots are freed from contexts that can
// interrupt one another; lookups read one record without it.
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/swapops.h>

struct swap_cgroup {
	unsigned short id;
};

struct swap_cgroup_ctrl {
	struct page **map;
	unsigned long length;
	spinlock_t lock;
};

#define SC_PER_PAGE (PAGE_SIZE / sizeof(struct swap_cgroup))
static_assert(SC_PER_PAGE == 2048);

static struct swap_cgroup_ctrl swap_cgroup_ctrl[MAX_SWAPFILES];
/* Serialises the making and freeing of maps. */
static DEFINE_MUTEX(swap_cgroup_mutex);

/* The record of one slot, and the area's control record in *ctrlp. Null
 * when the area has no map (not on, or accounting off). */
static struct swap_cgroup *lookup_swap_cgroup(swp_entry_t ent, struct swap_cgroup_ctrl **ctrlp)
{
	const unsigned int type = swp_type(ent);
	const pgoff_t offset = swp_offset(ent);

	if (type >= MAX_SWAPFILES)
		return nullptr;
	struct swap_cgroup_ctrl *ctrl = &swap_cgroup_ctrl[type];
	struct page **map = smp_load_acquire(&ctrl->map);

	if (!map || offset / SC_PER_PAGE >= READ_ONCE(ctrl->length))
		return nullptr;
	if (ctrlp)
		*ctrlp = ctrl;
	return (struct swap_cgroup *)page_address(map[offset / SC_PER_PAGE]) + offset % SC_PER_PAGE;
}

static void free_map_pages(struct page **map, unsigned long length)
{
	for (unsigned long i = 0; i < length; i++) {
		if (map[i])
			__free_page(map[i]);
		if (!((i + 1) % 32))
			cond_resched();
	}
}

extern "C" {

int swap_cgroup_swapon(int type, unsigned long max_pages)
{
	if (mem_cgroup_disabled())
		return 0;
	if (type < 0 || type >= MAX_SWAPFILES)
		return -EINVAL;
	const unsigned long length = DIV_ROUND_UP(max_pages, SC_PER_PAGE);
	struct page **map = (struct page **)kvcalloc(length, sizeof(*map), GFP_KERNEL);

	if (!map)
		goto nomem;
	/* The pages are made before the map is published: lookups read it
	 * without the mutex. */
	for (unsigned long i = 0; i < length; i++) {
		map[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
		if (!map[i]) {
			free_map_pages(map, i);
			kvfree(map);
			goto nomem;
		}
		if (!((i + 1) % 32))
			cond_resched();
	}
	{
		Guard<struct mutex> g(&swap_cgroup_mutex);
		struct swap_cgroup_ctrl *ctrl = &swap_cgroup_ctrl[type];

		spin_lock_init(&ctrl->lock);
		WRITE_ONCE(ctrl->length, length);
		smp_store_release(&ctrl->map, map);
	}
	return 0;
nomem:
	pr_info("couldn't allocate enough memory for swap_cgroup\n");
	pr_info("swap_cgroup can be disabled by swapaccount=0 boot option\n");
	return -ENOMEM;
}

void swap_cgroup_swapoff(int type)
{
	struct page **map;
	unsigned long length;

	if (mem_cgroup_disabled() || type < 0 || type >= MAX_SWAPFILES)
		return;
	{
		Guard<struct mutex> g(&swap_cgroup_mutex);
		struct swap_cgroup_ctrl *ctrl = &swap_cgroup_ctrl[type];

		map = ctrl->map;
		length = ctrl->length;
		WRITE_ONCE(ctrl->map, nullptr);
		WRITE_ONCE(ctrl->length, 0UL);
	}
	if (!map)
		return;
	free_map_pages(map, length);
	kvfree(map);
}

unsigned short swap_cgroup_record(swp_entry_t ent, unsigned short id, unsigned int nr_ents)
{
	struct swap_cgroup_ctrl *ctrl = nullptr;
	struct swap_cgroup *sc = lookup_swap_cgroup(ent, &ctrl);
	pgoff_t offset = swp_offset(ent);
	const pgoff_t end = offset + nr_ents;

	if (!sc)
		return 0;
	Guard<spinlock_t, IrqSave> g(&ctrl->lock);
	const unsigned short old = sc->id;

	for (;;) {
		sc->id = id;
		if (++offset == end)
			break;
		/* The run goes on in the next map page. */
		if (offset % SC_PER_PAGE)
			sc++;
		else
			sc = lookup_swap_cgroup(swp_entry(swp_type(ent), offset), nullptr);
		if (WARN_ON_ONCE(!sc))
			break;
	}
	return old;
}

unsigned short swap_cgroup_cmpxchg(swp_entry_t ent, unsigned short old, unsigned short new_id)
{
	struct swap_cgroup_ctrl *ctrl = nullptr;
	struct swap_cgroup *sc = lookup_swap_cgroup(ent, &ctrl);

	if (!sc)
		return 0;
	Guard<spinlock_t, IrqSave> g(&ctrl->lock);
	if (sc->id != old)
		return 0;
	sc->id = new_id;
	return old;
}

unsigned short lookup_swap_cgroup_id(swp_entry_t ent)
{
	if (mem_cgroup_disabled())
		return 0;
	struct swap_cgroup *sc = lookup_swap_cgroup(ent, nullptr);

	return sc ? READ_ONCE(sc->id) : 0;
}

} // extern "C"
