// Per-CPU caches of swap slots: 64 slots taken from the areas at once for
// the small folios this CPU swaps out, and 64 freed slots given back at
// once. Switched off while free swap is scarce and while an area goes.
#include <korvu/cpuhotplug.h>
#include <korvu/cpuhplock.h>
#include <korvu/cpumask.h>
#include <korvu/guard.h>
#include <korvu/mm.h>
#include <korvu/mutex.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/memcontrol.h>
#include <korvu/swap.h>
#include <korvu/swap_slots.h>

// Swap-out calls folio_alloc_swap, which takes a slot from the CPU's slots array and refills the
// array when it is empty; free_swap_slot collects freed entries in slots_ret. Either falls back to
// a direct call for one entry when the cache can't serve. Two flags gate the caches: enabled
// follows whether swap is usable, active follows how much is free. swap_slots_cache_mutex is taken
// before a CPU's alloc_lock or free_lock, and the enable mutex stays held between
// disable_swap_slots_cache_lock and reenable_swap_slots_cache_unlock.
static DEFINE_PER_CPU(struct swap_slots_cache, swp_slots);
static bool swap_slot_cache_active;
bool swap_slot_cache_enabled;
static bool swap_slot_cache_initialized;
static DEFINE_MUTEX(swap_slots_cache_mutex);
static DEFINE_MUTEX(swap_slots_cache_enable_mutex);

namespace {

/* Free swap, in entries per online CPU, above which caching starts again
 * and below which it stops. */
constexpr long THRESHOLD_ACTIVATE = 5 * SWAP_SLOTS_CACHE_SIZE;
// The two arrays of a CPU can hold 2 * 64 = 128 entries between them, which is this limit. The gap
// up to 320 keeps the cache from flipping on and off around one value.
constexpr long THRESHOLD_DEACTIVATE = 2 * SWAP_SLOTS_CACHE_SIZE;

bool use_swap_slot_cache(void) { return swap_slot_cache_active && swap_slot_cache_enabled; }

// Gives back what both arrays hold; with free_slots it also drops the arrays, and later users see
// null and go to the areas directly.
void drain_slots_cache_cpu(unsigned int cpu, bool free_slots)
{
	struct swap_slots_cache *cache = &per_cpu(swp_slots, cpu);
	if (cache->slots) {
		Guard<struct mutex> g(&cache->alloc_lock);
		// Entries before cur are already handed out. With cur 10 and nr 54, slots 10 to 63 go
		// back.
		swapcache_free_entries(cache->slots + cache->cur, cache->nr);
		cache->cur = 0;
		cache->nr = 0;
		if (free_slots) {
			kvfree(cache->slots);
			cache->slots = nullptr;
		}
	}
	if (cache->slots_ret) {
		swp_entry_t *slots = nullptr;
		{
			Guard<spinlock_t, Irq> g(&cache->free_lock);
			swapcache_free_entries(cache->slots_ret, cache->n_ret);
			cache->n_ret = 0;
			if (free_slots) {
				// Detached under the lock but freed after it, so that kvfree doesn't run with
				// interrupts off.
				slots = cache->slots_ret;
				cache->slots_ret = nullptr;
			}
		}
		kvfree(slots);
	}
}

void __drain_swap_slots_cache(void)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		drain_slots_cache_cpu(cpu, false);
}

void deactivate_swap_slots_cache(void)
{
	Guard<struct mutex> g(&swap_slots_cache_mutex);
	// Cleared before the drain, so that a refill starting afterwards finds the cache inactive.
	swap_slot_cache_active = false;
	__drain_swap_slots_cache();
}

void reactivate_swap_slots_cache(void)
{
	Guard<struct mutex> g(&swap_slots_cache_mutex);
	swap_slot_cache_active = true;
}

int alloc_swap_slot_cache(unsigned int cpu)
{
	swp_entry_t *slots = static_cast<swp_entry_t *>(kvcalloc(SWAP_SLOTS_CACHE_SIZE, sizeof(swp_entry_t), GFP_KERNEL));
	if (!slots)
		return -ENOMEM;
	swp_entry_t *slots_ret =
		static_cast<swp_entry_t *>(kvcalloc(SWAP_SLOTS_CACHE_SIZE, sizeof(swp_entry_t), GFP_KERNEL));
	if (!slots_ret) {
		kvfree(slots);
		return -ENOMEM;
	}
	Guard<struct mutex> g(&swap_slots_cache_mutex);
	struct swap_slots_cache *cache = &per_cpu(swp_slots, cpu);
	if (cache->slots || cache->slots_ret) {
		/* The cache was set up before: keep it. */
		g.unlock();
		kvfree(slots);
		kvfree(slots_ret);
		return 0;
	}
	// The locks outlive the arrays: a CPU that comes back must not reinitialise a lock that a task
	// which has since moved elsewhere may still hold.
	if (!cache->lock_initialized) {
		mutex_init(&cache->alloc_lock);
		spin_lock_init(&cache->free_lock);
		cache->lock_initialized = true;
	}
	cache->nr = 0;
	cache->cur = 0;
	cache->n_ret = 0;
	/* Users test the arrays before taking the locks. */
	mb();
	cache->slots = slots;
	cache->slots_ret = slots_ret;
	return 0;
}

int free_slot_cache(unsigned int cpu)
{
	Guard<struct mutex> g(&swap_slots_cache_mutex);
	drain_slots_cache_cpu(cpu, true);
	return 0;
}

// With 4 CPUonline, caching starts above 1,280 free entries and stops below 512; in between the
// state stays as it is. Call it without an alloc_lock, since stopping drains the caches and takes
// those locks.
bool check_cache_active(void)
{
	if (!swap_slot_cache_enabled)
		return false;
	const long pages = get_nr_swap_pages();
	const long cpus = num_online_cpus();
	if (!swap_slot_cache_active) {
		if (pages > cpus * THRESHOLD_ACTIVATE)
			reactivate_swap_slots_cache();
	} else if (pages < cpus * THRESHOLD_DEACTIVATE) {
		deactivate_swap_slots_cache();
	}
	return swap_slot_cache_active;
}

// Called with alloc_lock held and nr at 0. Returns the number of slots obtained, which may be
// below 64; 0 sends the caller to the areas.
int refill_swap_slots_cache(struct swap_slots_cache *cache)
{
	if (!use_swap_slot_cache())
		return 0;
	cache->cur = 0;
	if (swap_slot_cache_active)
		cache->nr = get_swap_pages(SWAP_SLOTS_CACHE_SIZE, cache->slots, 0);
	return cache->nr;
}

} // namespace

extern "C" {

void enable_swap_slots_cache(void)
{
	Guard<struct mutex> g(&swap_slots_cache_enable_mutex);
	if (!swap_slot_cache_initialized) {
		// Runs alloc_swap_slot_cache on the CPUs already online and on each one that comes up
		// later. On failure the initialized flag stays false, so the next call tries again.
		int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "swap_slots_cache", alloc_swap_slot_cache, free_slot_cache);
		if (WARN_ONCE(ret < 0, "Cache allocation failed (%s), operating without swap slots cache.\n",
			      "enable_swap_slots_cache"))
			return;
		swap_slot_cache_initialized = true;
	}
	swap_slot_cache_enabled = has_usable_swap();
}

// Returns with the enable mutex held; the caller must end with reenable_swap_slots_cache_unlock.
// The flag is cleared before the drain, because users check it again under the cache locks and so
// can't refill a drained cache.
void disable_swap_slots_cache_lock(void)
{
	mutex_lock(&swap_slots_cache_enable_mutex);
	swap_slot_cache_enabled = false;
	if (swap_slot_cache_initialized) {
		cpus_read_lock();
		__drain_swap_slots_cache();
		cpus_read_unlock();
	}
}

void reenable_swap_slots_cache_unlock(void)
{
	swap_slot_cache_enabled = has_usable_swap();
	mutex_unlock(&swap_slots_cache_enable_mutex);
}

void free_swap_slot(swp_entry_t entry)
{
	struct swap_slots_cache *cache = raw_cpu_ptr(&swp_slots);
	if (likely(use_swap_slot_cache() && cache->slots_ret)) {
		Guard<spinlock_t, Irq> g(&cache->free_lock);
		/* Looked at without the lock: check again. */
		if (use_swap_slot_cache() && cache->slots_ret) {
			// A full array is flushed first: the 65th entry sends 64 back and lands at index 0.
			if (cache->n_ret >= SWAP_SLOTS_CACHE_SIZE) {
				swapcache_free_entries(cache->slots_ret, cache->n_ret);
				cache->n_ret = 0;
			}
			cache->slots_ret[cache->n_ret++] = entry;
			return;
		}
	}
	swapcache_free_entries(&entry, 1);
}

// Returns an entry of value 0 when no slot was found or the group's charge failed. Large folios
// bypass the cache, which holds single slots only.
swp_entry_t folio_alloc_swap(struct folio *folio)
{
	swp_entry_t entry = {0};
	if (folio_test_large(folio)) {
		get_swap_pages(1, &entry, (int)folio_order(folio));
		goto out;
	}
	{
		/* The task may move to another CPU: the mutex keeps this one's
		 * cache whole. */
		struct swap_slots_cache *cache = raw_cpu_ptr(&swp_slots);
		if (check_cache_active() && cache->slots) {
			Guard<struct mutex> g(&cache->alloc_lock);
			if (cache->slots) {
repeat:
				if (cache->nr) {
					entry = cache->slots[cache->cur];
					cache->slots[cache->cur++].val = 0;
					cache->nr--;
				} else if (refill_swap_slots_cache(cache)) {
					goto repeat;
				}
			}
			if (entry.val)
				goto out;
		}
	}
	get_swap_pages(1, &entry, 0);
out:
	/* Called without a slot too, so that the group counts the failure. */
	if (mem_cgroup_try_charge_swap(folio, entry)) {
		// The slot was already taken, so a refused charge has to give it back.
		put_swap_folio(folio, entry);
		entry.val = 0;
	}
	return entry;
}

} // extern "C"
