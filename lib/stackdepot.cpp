/* The stack depot.
 *
 * Traces live in records cut from 16 KiB pools that are never freed, and
 * are found again through a hash table of record lists. A handle names
 * its record by pool index plus one and offset in 16-byte units, so 0 is
 * never a stored trace. Persistent records take only the room their
 * frames need; reference-counted ones take a whole record, so that one
 * freed by its last put can hold any later trace once a grace period has
 * passed (readers walk the buckets without the lock).
 *
 * Locking: pool_lock (interrupts off; only tried in NMI context) guards
 * the pools, the spare pool, the free list, the counters and every bucket
 * insertion and removal. Lookups take no lock and run with pre-emption
 * off, which the grace period before a record's reuse waits for. */
#include <korvu/bug.h>
#include <korvu/debugfs.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/gfp.h>
#include <korvu/init.h>
#include <korvu/jhash.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/large_hash.h>
#include <korvu/mm.h>
#include <korvu/mutex.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/rcutree.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/stackdepot.h>
#include <korvu/stacktrace.h>

#define STACK_HASH_SEED 0x9747b28cU
#define STACK_BUCKET_NUMBER_ORDER_MIN 12
#define STACK_BUCKET_NUMBER_ORDER_MAX 20
#define DEPOT_RECORD_HEADER offsetof(struct stack_record, entries)

static_assert(DEPOT_POOL_SIZE >> DEPOT_STACK_ALIGN <= (1U << DEPOT_OFFSET_BITS));

extern "C" {
bool stack_depot_disabled;
}
static bool __stack_depot_early_init_requested;
static bool __stack_depot_early_init_passed;

static struct list_head *stack_table;
static unsigned int stack_hash_mask;

static void *stack_pools[DEPOT_MAX_POOLS];
/* Pools in use; read without the lock when resolving handles. */
static int pools_num;
/* Next free byte of the newest pool; full at start, so the first save
 * opens a pool. */
static size_t pool_offset = DEPOT_POOL_SIZE;
static void *new_pool;
/* Freed reference-counted records, oldest first. */
static LIST_HEAD(free_stacks);
static DEFINE_RAW_SPINLOCK(pool_lock);
static long counters[DEPOT_COUNTER_COUNT];
static const char *const counter_names[DEPOT_COUNTER_COUNT] = {
	"refcounted_allocations", "refcounted_frees", "refcounted_in_use",
	"freelist_size",	  "persistent_count", "persistent_bytes",
};
static DEFINE_MUTEX(stack_depot_init_mutex);

static int __init disable_stack_depot(char *str) { return kstrtobool(str, &stack_depot_disabled); }
early_param("stack_depot_disable", disable_stack_depot);

extern "C" {

void __init stack_depot_request_early_init(void)
{
	/* Too late once the table has been made from boot memory. */
	WARN_ON(__stack_depot_early_init_passed);
	__stack_depot_early_init_requested = true;
}

int __init stack_depot_early_init(void)
{
	if (WARN_ON(__stack_depot_early_init_passed))
		return 0;
	__stack_depot_early_init_passed = true;
	if (stack_depot_disabled) {
		pr_info("stackdepot: disabled\n");
		return 0;
	}
	if (!__stack_depot_early_init_requested)
		return 0;
	pr_info("stackdepot: allocating hash table via alloc_large_system_hash\n");
	stack_table = (struct list_head *)alloc_large_system_hash(
		"stackdepot", sizeof(struct list_head), 0, 14, HASH_EARLY, nullptr, &stack_hash_mask,
		1UL << STACK_BUCKET_NUMBER_ORDER_MIN, 1UL << STACK_BUCKET_NUMBER_ORDER_MAX);
	if (!stack_table) {
		pr_err("stackdepot: hash table allocation failed, disabling\n");
		stack_depot_disabled = true;
		return -ENOMEM;
	}
	for (unsigned int i = 0; i <= stack_hash_mask; i++)
		INIT_LIST_HEAD(&stack_table[i]);
	return 0;
}

int stack_depot_init(void)
{
	int ret = 0;

	mutex_lock(&stack_depot_init_mutex);
	if (!stack_depot_disabled && !stack_table) {
		unsigned long entries = __roundup_pow_of_two(max(nr_free_buffer_pages(), 1UL)) >> 2;
		struct list_head *table;

		entries = clamp(entries, 1UL << STACK_BUCKET_NUMBER_ORDER_MIN, 1UL << STACK_BUCKET_NUMBER_ORDER_MAX);
		pr_info("stackdepot: allocating hash table of %lu entries via kvcalloc\n", entries);
		table = (struct list_head *)kvcalloc(entries, sizeof(struct list_head), GFP_KERNEL);
		if (!table) {
			pr_err("stackdepot: hash table allocation failed, disabling\n");
			stack_depot_disabled = true;
			ret = -ENOMEM;
		} else {
			for (unsigned long i = 0; i < entries; i++)
				INIT_LIST_HEAD(&table[i]);
			stack_hash_mask = (unsigned int)(entries - 1);
			/* Savers read the table without the mutex. */
			smp_store_release(&stack_table, table);
		}
	}
	mutex_unlock(&stack_depot_init_mutex);
	return ret;
}

} // extern "C"

static u32 hash_stack(const unsigned long *entries, unsigned int size)
{
	return jhash2((const u32 *)entries, size * sizeof(unsigned long) / sizeof(u32), STACK_HASH_SEED);
}

/* A match takes a reference when refcount is set. Records being freed
 * (count 0) never match: their handles are about to name other traces.
 * Caller holds pool_lock or runs with pre-emption off. */
static struct stack_record *find_stack(struct list_head *bucket, const unsigned long *entries, unsigned int size,
				       u32 hash, bool refcount)
{
	struct stack_record *stack;

	list_for_each_entry_rcu(stack, bucket, hash_list) {
		if (stack->hash != hash || stack->size != size)
			continue;
		if (memcmp(stack->entries, entries, size * sizeof(entries[0])))
			continue;
		if (refcount ? !refcount_inc_not_zero(&stack->count) : !refcount_read(&stack->count))
			continue;
		return stack;
	}
	return nullptr;
}

/* Space for a new record from the pools, opening the spare or prealloc
 * as the next pool when the newest is full. Caller holds pool_lock. */
static struct stack_record *depot_pool_alloc(size_t record_size, void **prealloc)
{
	struct stack_record *stack;

	if (pool_offset + record_size > DEPOT_POOL_SIZE) {
		void *pool = new_pool ? new_pool : *prealloc;

		if (pools_num >= DEPOT_MAX_POOLS) {
			WARN_ONCE(1, "Stack depot reached limit capacity");
			return nullptr;
		}
		if (!pool)
			return nullptr;
		if (pool == new_pool)
			new_pool = nullptr;
		else
			*prealloc = nullptr;
		stack_pools[pools_num] = pool;
		/* The pool is in place before a handle can name it. */
		smp_store_release(&pools_num, pools_num + 1);
		pool_offset = 0;
	}
	stack = (struct stack_record *)((char *)stack_pools[pools_num - 1] + pool_offset);
	stack->handle.handle = 0;
	stack->handle.pool_index_plus_1 = (u32)pools_num;
	stack->handle.offset = (u32)(pool_offset >> DEPOT_STACK_ALIGN);
	pool_offset += record_size;
	return stack;
}

/* A new record holding the trace. Caller holds pool_lock. */
static struct stack_record *depot_alloc_stack(const unsigned long *entries, unsigned int nr_entries, u32 hash,
					      depot_flags_t flags, void **prealloc)
{
	unsigned int size = min(nr_entries, (unsigned int)CONFIG_STACKDEPOT_MAX_FRAMES);
	struct stack_record *stack = nullptr;
	size_t record_size;

	if (flags & DEPOT_FLAG_REFCOUNT) {
		record_size = sizeof(struct stack_record);
		if (!list_empty(&free_stacks)) {
			struct stack_record *oldest = list_first_entry(&free_stacks, struct stack_record, free_list);

			/* Lock-free readers may still see it until then. */
			if (poll_state_synchronize_rcu(oldest->rcu_state)) {
				list_del(&oldest->free_list);
				counters[DEPOT_COUNTER_FREELIST_SIZE]--;
				stack = oldest;
			}
		}
	} else {
		record_size = ALIGN(DEPOT_RECORD_HEADER + size * sizeof(unsigned long), 1UL << DEPOT_STACK_ALIGN);
	}
	if (!stack)
		stack = depot_pool_alloc(record_size, prealloc);
	if (!stack)
		return nullptr;
	stack->hash = hash;
	stack->size = size;
	memcpy(stack->entries, entries, size * sizeof(entries[0]));
	if (flags & DEPOT_FLAG_REFCOUNT) {
		refcount_set(&stack->count, 1);
		counters[DEPOT_COUNTER_REFD_ALLOCS]++;
		counters[DEPOT_COUNTER_REFD_INUSE]++;
	} else {
		refcount_set(&stack->count, REFCOUNT_SATURATED);
		counters[DEPOT_COUNTER_PERSIST_COUNT]++;
		counters[DEPOT_COUNTER_PERSIST_BYTES] += (long)record_size;
	}
	return stack;
}

/* The record a handle names, or NULL with a warning. */
static struct stack_record *depot_fetch_stack(depot_stack_handle_t handle)
{
	union handle_parts parts = {.handle = handle};
	int pools = smp_load_acquire(&pools_num);
	u32 pool_index = parts.pool_index_plus_1 - 1;
	struct stack_record *stack;
	void *pool;

	if (pool_index >= (u32)pools) {
		WARN(1, "pool index %d out of bounds (%d) for stack id %08x\n", (int)pool_index, pools, handle);
		return nullptr;
	}
	pool = READ_ONCE(stack_pools[pool_index]);
	if (WARN_ON(!pool))
		return nullptr;
	stack = (struct stack_record *)((char *)pool + ((size_t)parts.offset << DEPOT_STACK_ALIGN));
	if (WARN_ON(!refcount_read(&stack->count)))
		return nullptr;
	return stack;
}

extern "C" {

depot_stack_handle_t stack_depot_save_flags(unsigned long *entries, unsigned int nr_entries, gfp_t alloc_flags,
					     depot_flags_t depot_flags)
{
	bool refcount = depot_flags & DEPOT_FLAG_REFCOUNT;
	struct stack_record *found;
	depot_stack_handle_t handle = 0;
	void *prealloc = nullptr;
	struct list_head *bucket, *table;
	unsigned long flags;
	u32 hash;

	if (WARN_ON(depot_flags & ~STACK_DEPOT_FLAGS_MASK))
		return 0;
	nr_entries = filter_irq_stacks(entries, nr_entries);
	table = smp_load_acquire(&stack_table);
	if (!nr_entries || stack_depot_disabled || !table)
		return 0;
	hash = hash_stack(entries, nr_entries);
	bucket = &table[hash & stack_hash_mask];

	preempt_disable();
	found = find_stack(bucket, entries, nr_entries, hash, refcount);
	preempt_enable();
	if (found)
		return found->handle.handle;

	/* Memory for a pool comes before the lock, and only if cheap. */
	if ((depot_flags & DEPOT_FLAG_MAY_ALLOC) && !READ_ONCE(new_pool)) {
		gfp_t gfp = (alloc_flags & (GFP_KERNEL | GFP_ATOMIC)) | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
		struct page *page = alloc_pages(gfp, DEPOT_POOL_ORDER);

		if (page)
			prealloc = page_address(page);
	}

	if (in_nmi()) {
		WARN_ON_ONCE(depot_flags & DEPOT_FLAG_MAY_ALLOC);
		local_irq_save(flags);
		if (!raw_spin_trylock(&pool_lock)) {
			local_irq_restore(flags);
			goto out_free;
		}
	} else {
		raw_spin_lock_irqsave(&pool_lock, flags);
	}
	__printk_deferred_enter();

	found = find_stack(bucket, entries, nr_entries, hash, refcount);
	if (!found) {
		struct stack_record *stack = depot_alloc_stack(entries, nr_entries, hash, depot_flags, &prealloc);

		if (stack) {
			/* Lock-free readers see the record whole. */
			list_add_rcu(&stack->hash_list, bucket);
			found = stack;
		}
	}
	if (prealloc && !new_pool) {
		new_pool = prealloc;
		prealloc = nullptr;
	}
	if (found)
		handle = found->handle.handle;
	__printk_deferred_exit();
	raw_spin_unlock_irqrestore(&pool_lock, flags);
out_free:
	if (prealloc)
		free_pages((unsigned long)prealloc, DEPOT_POOL_ORDER);
	return handle;
}

depot_stack_handle_t stack_depot_save(unsigned long *entries, unsigned int nr_entries, gfp_t alloc_flags)
{
	return stack_depot_save_flags(entries, nr_entries, alloc_flags, DEPOT_FLAG_MAY_ALLOC);
}

struct stack_record *__stack_depot_get_stack_record(depot_stack_handle_t handle)
{
	if (!handle)
		return nullptr;
	return depot_fetch_stack(handle);
}

unsigned int stack_depot_fetch(depot_stack_handle_t handle, unsigned long **entries)
{
	struct stack_record *stack;

	*entries = nullptr;
	if (!handle || stack_depot_disabled)
		return 0;
	stack = depot_fetch_stack(handle);
	if (!stack) {
		WARN(1, "corrupt handle or use after stack_depot_put()\n");
		return 0;
	}
	*entries = stack->entries;
	return stack->size;
}

void stack_depot_print(depot_stack_handle_t stack)
{
	unsigned long *entries;
	unsigned int nr_entries = stack_depot_fetch(stack, &entries);

	if (nr_entries > 0)
		stack_trace_print(entries, nr_entries, 0);
}

int stack_depot_snprint(depot_stack_handle_t handle, char *buf, size_t size, int spaces)
{
	unsigned long *entries;
	unsigned int nr_entries = stack_depot_fetch(handle, &entries);

	return nr_entries ? stack_trace_snprint(buf, size, entries, nr_entries, spaces) : 0;
}

void stack_depot_put(depot_stack_handle_t handle)
{
	struct stack_record *stack;
	unsigned long flags;

	if (!handle || stack_depot_disabled)
		return;
	stack = depot_fetch_stack(handle);
	if (!stack) {
		WARN(1, "corrupt handle or unbalanced stack_depot_put()\n");
		return;
	}
	if (!refcount_dec_and_test(&stack->count))
		return;
	raw_spin_lock_irqsave(&pool_lock, flags);
	__printk_deferred_enter();
	/* Readers still on it go on along its forward link. */
	list_del_rcu(&stack->hash_list);
	stack->rcu_state = get_state_synchronize_rcu();
	list_add_tail(&stack->free_list, &free_stacks);
	counters[DEPOT_COUNTER_FREELIST_SIZE]++;
	counters[DEPOT_COUNTER_REFD_FREES]++;
	counters[DEPOT_COUNTER_REFD_INUSE]--;
	__printk_deferred_exit();
	raw_spin_unlock_irqrestore(&pool_lock, flags);
}

depot_stack_handle_t stack_depot_set_extra_bits(depot_stack_handle_t handle, unsigned int extra_bits)
{
	union handle_parts parts = {.handle = handle};

	if (!handle)
		return 0;
	parts.extra = extra_bits;
	return parts.handle;
}

unsigned int stack_depot_get_extra_bits(depot_stack_handle_t handle)
{
	union handle_parts parts = {.handle = handle};

	return parts.extra;
}

int stack_depot_stats_show(struct seq_file *seq, void *v)
{
	seq_printf(seq, "pools: %d\n", READ_ONCE(pools_num));
	for (int i = 0; i < DEPOT_COUNTER_COUNT; i++)
		seq_printf(seq, "%s: %ld\n", counter_names[i], READ_ONCE(counters[i]));
	return 0;
}

} // extern "C"

static int stats_open(struct inode *inode, struct file *file) { return single_open(file, stack_depot_stats_show, nullptr); }

static const struct file_operations stats_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = stats_open,
	.release = single_release,
};

static int __init depot_debugfs_init(void)
{
	struct dentry *dir;

	if (stack_depot_disabled)
		return 0;
	dir = debugfs_create_dir("stackdepot", nullptr);
	debugfs_create_file("stats", 0444, dir, nullptr, &stats_fops);
	return 0;
}
late_initcall(depot_debugfs_init);
