// General-purpose memory pools: byte ranges handed out of chunks of
// special memory, one bitmap bit per allocation unit.
//
// Allocation and freeing take no lock: the chunk list is read under RCU
// and each bitmap word changes by compare-and-exchange, so they work from
// any context, NMI included. An allocation that loses a race for a run
// clears what it had set and searches again from the same bit. Only
// adding a chunk takes the pool's lock; chunks are never removed while the
// pool is in use.
#include <korvu/bitmap.h>
#include <korvu/bug.h>
#include <korvu/device.h>
#include <korvu/device/devres.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/find.h>
#include <korvu/genalloc.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>

#include <arch/processor.h>

namespace {

// Hands out address ranges from chunks supplied by the caller and tracks them in a bitmap per
// chunk. A pool starts empty and gains chunks; an allocation walks them, asks a placement function
// for a candidate run of bits, claims that run atomically and turns its first bit into an address.
// Freeing finds the chunk by address and clears the same bits. The bitmap is the authority, while
// the avail counter only lets an allocation skip chunks that cannot fit it. The devm functions tie
// a pool's lifetime to a device.
size_t chunk_size(const struct gen_pool_chunk *chunk) { return chunk->end_addr - chunk->start_addr + 1; }

/* Fails, changing nothing, when any target bit is already set. */
int set_bits_ll(unsigned long *addr, unsigned long mask_to_set)
{
	unsigned long val = __atomic_load_n(addr, __ATOMIC_RELAXED);

	// A failed exchange reloads val with the current word, so the next pass tests fresh bits. A
	// change to unrelated bits only costs another turn.
	do {
		if (val & mask_to_set)
			return -EBUSY;
		cpu_relax();
	} while (!__atomic_compare_exchange_n(addr, &val, val | mask_to_set, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
	return 0;
}

/* Fails, changing nothing, unless every target bit is set. */
int clear_bits_ll(unsigned long *addr, unsigned long mask_to_clear)
{
	unsigned long val = __atomic_load_n(addr, __ATOMIC_RELAXED);

	do {
		// Demanding all target bits up front exposes a double free or an oversized one, which
		// gen_pool_free_owner turns into a BUG.
		if ((val & mask_to_clear) != mask_to_clear)
			return -EBUSY;
		cpu_relax();
	} while (!__atomic_compare_exchange_n(addr, &val, val & ~mask_to_clear, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
	return 0;
}

/* The bits of [start, start + nr) word by word; the count left undone
 * (0 when all are done). */
unsigned long bitmap_set_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned long size = start + nr;
	// Bits from start to the end of its word. With 64-bit longs, start 70 gives 58, so a run of 60
	// fills bits 6 to 63 of word 1 and leaves 2 for word 2.
	int bits_to_set = (int)(BITS_PER_LONG - (start % BITS_PER_LONG));
	unsigned long mask_to_set = BITMAP_FIRST_WORD_MASK(start);

	while ((long)nr >= bits_to_set) {
		// Words claimed before the failing one stay set; the caller must clear that prefix itself.
		if (set_bits_ll(p, mask_to_set))
			return nr;
		nr -= (unsigned long)bits_to_set;
		bits_to_set = BITS_PER_LONG;
		mask_to_set = ~0UL;
		p++;
	}
	// A run inside one word still carries the first-word mask here, so both ends get trimmed:
	// start 3, nr 4 leaves bits 3 to 6.
	if (nr) {
		mask_to_set &= BITMAP_LAST_WORD_MASK(size);
		if (set_bits_ll(p, mask_to_set))
			return nr;
	}
	return 0;
}

// Mirrors bitmap_set_ll. A nonzero result means some target bit was already clear, with the words
// before it cleared by then; both callers treat that as fatal.
unsigned long bitmap_clear_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned long size = start + nr;
	int bits_to_clear = (int)(BITS_PER_LONG - (start % BITS_PER_LONG));
	unsigned long mask_to_clear = BITMAP_FIRST_WORD_MASK(start);

	while ((long)nr >= bits_to_clear) {
		if (clear_bits_ll(p, mask_to_clear))
			return nr;
		nr -= (unsigned long)bits_to_clear;
		bits_to_clear = BITS_PER_LONG;
		mask_to_clear = ~0UL;
		p++;
	}
	if (nr) {
		mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
		if (clear_bits_ll(p, mask_to_clear))
			return nr;
	}
	return 0;
}

// The devres record holds a pointer to the pool, not the pool itself. Ranges must all be freed
// before the device releases its resources, as gen_pool_destroy stops on any still in use.
void devm_gen_pool_release(struct device *dev, void *res) { gen_pool_destroy(*(struct gen_pool **)res); }

int devm_gen_pool_match(struct device *dev, void *res, void *data)
{
	struct gen_pool **p = (struct gen_pool **)res;
	const char *name = (const char *)data;

	/* NULL matches only an unnamed pool. */
	if (!data && !(*p)->name)
		return 1;
	// Also keeps strcmp from seeing a null name on either side.
	if (!data || !(*p)->name)
		return 0;
	return !strcmp((*p)->name, name);
}

} // namespace

extern "C" {

// The memory is not zeroed by kmalloc_node, so a field added to the struct needs its initial value
// here. Allocations return 0 until a chunk is added.
struct gen_pool *gen_pool_create(int min_alloc_order, int nid)
{
	auto *pool = (struct gen_pool *)kmalloc_node(sizeof(struct gen_pool), GFP_KERNEL, nid);

	if (pool) {
		spin_lock_init(&pool->lock);
		INIT_LIST_HEAD(&pool->chunks);
		pool->min_alloc_order = min_alloc_order;
		pool->algo = gen_pool_first_fit;
		pool->data = nullptr;
		pool->name = nullptr;
	}
	return pool;
}

// Adds [virt, virt + size - 1] to the pool. As 0 signals a failed allocation, virt must not be 0.
// A tail shorter than one unit gets no bit and is never handed out.
int gen_pool_add_owner(struct gen_pool *pool, unsigned long virt, phys_addr_t phys, size_t size, int nid,
		       void *owner)
{
	unsigned long nbits = size >> pool->min_alloc_order;
	// Header and bitmap share one block: 4096 bytes at order 8 need 16 bits, hence one long.
	// Zeroed memory makes all units start out free.
	unsigned long nbytes = sizeof(struct gen_pool_chunk) + BITS_TO_LONGS(nbits) * sizeof(long);
	struct gen_pool_chunk *chunk;

	chunk = (struct gen_pool_chunk *)vzalloc_node(nbytes, nid);
	if (unlikely(!chunk))
		return -ENOMEM;

	chunk->phys_addr = phys;
	chunk->start_addr = virt;
	// The end is inclusive, so a chunk touching the top of the address space does not wrap to 0.
	chunk->end_addr = virt + size - 1;
	chunk->owner = owner;
	atomic_long_set(&chunk->avail, (long)size);

	Guard<spinlock_t> guard(&pool->lock);

	// Must come after the fields are filled in, since lockless readers can see the chunk from here
	// on. It goes to the head, so it is tried before older chunks.
	list_add_rcu(&chunk->next_chunk, &pool->chunks);
	return 0;
}

// Physical addresses run linearly within a chunk: start 0x1000 at physical 0x8000 maps 0x1040 to
// 0x8040. An address outside the pool yields all ones.
phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr)
{
	struct gen_pool_chunk *chunk;
	phys_addr_t paddr = (phys_addr_t)-1;

	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
		if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
			paddr = chunk->phys_addr + (addr - chunk->start_addr);
			break;
		}
	}
	rcu_read_unlock();
	return paddr;
}

// Chunks are freed at once, without an RCU grace period, so no other user may still be walking the
// pool.
void gen_pool_destroy(struct gen_pool *pool)
{
	struct list_head *_chunk, *_next_chunk;
	int order = pool->min_alloc_order;

	list_for_each_safe(_chunk, _next_chunk, &pool->chunks) {
		auto *chunk = list_entry(_chunk, struct gen_pool_chunk, next_chunk);
		unsigned long end_bit = chunk_size(chunk) >> order;

		list_del(&chunk->next_chunk);
		/* Memory still handed out: the owner is destroying a live pool. */
		BUG_ON(find_next_bit(chunk->bits, end_bit, 0) < end_bit);
		vfree(chunk);
	}
	kfree_const(pool->name);
	kfree(pool);
}

// Returns 0 when size is 0 or no chunk has room; *owner is then null, having been cleared first.
unsigned long gen_pool_alloc_algo_owner(struct gen_pool *pool, size_t size, genpool_algo_t algo, void *data,
					void **owner)
{
	struct gen_pool_chunk *chunk;
	unsigned long addr = 0;
	int order = pool->min_alloc_order;
	unsigned long nbits, start_bit, end_bit, remain;

	if (owner)
		*owner = nullptr;
	if (size == 0)
		return 0;

	// Rounds up to whole units: 100 bytes at order 5 become 4 units, or 128 bytes.
	nbits = (size + (1UL << order) - 1) >> order;
	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
		// Enough free bytes do not promise a contiguous run; the placement function settles that.
		if (size > (size_t)atomic_long_read(&chunk->avail))
			continue;

		start_bit = 0;
		end_bit = chunk_size(chunk) >> order;
retry:
		start_bit = algo(chunk->bits, end_bit, start_bit, (unsigned int)nbits, data, pool, chunk->start_addr);
		if (start_bit >= end_bit)
			continue;
		// The run was only proposed, and another CPU may have taken part of it since. remain
		// counts the bits not set: 100 wanted and 36 left means the first 64 belong to this call
		// and must be undone.
		remain = bitmap_set_ll(chunk->bits, start_bit, nbits);
		if (remain) {
			/* Lost a race for part of the run: undo and look again. */
			remain = bitmap_clear_ll(chunk->bits, start_bit, nbits - remain);
			// These bits were set by this very call, so finding one clear means the bitmap is
			// corrupt.
			BUG_ON(remain);
			goto retry;
		}

		addr = chunk->start_addr + ((unsigned long)start_bit << order);
		// The rounded size is charged, matching what gen_pool_free_owner gives back.
		size = nbits << order;
		atomic_long_sub((long)size, &chunk->avail);
		if (owner)
			*owner = chunk->owner;
		break;
	}
	rcu_read_unlock();
	return addr;
}

// The size must round to the same number of units as at allocation: at order 5, 100 and 128 both
// free 4 units.
void gen_pool_free_owner(struct gen_pool *pool, unsigned long addr, size_t size, void **owner)
{
	struct gen_pool_chunk *chunk;
	int order = pool->min_alloc_order;
	unsigned long start_bit, nbits, remain;

	if (owner)
		*owner = nullptr;

	nbits = (size + (1UL << order) - 1) >> order;
	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
		if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
			// An allocation never spans two chunks, so neither may a free.
			BUG_ON(addr + size - 1 > chunk->end_addr);
			start_bit = (addr - chunk->start_addr) >> order;
			remain = bitmap_clear_ll(chunk->bits, start_bit, nbits);
			BUG_ON(remain);
			size = nbits << order;
			atomic_long_add((long)size, &chunk->avail);
			if (owner)
				*owner = chunk->owner;
			rcu_read_unlock();
			return;
		}
	}
	rcu_read_unlock();
	// No chunk holds the address, so it did not come from this pool.
	BUG();
}

void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma)
{
	return gen_pool_dma_alloc_algo(pool, size, dma, pool->algo, pool->data);
}

// On failure the result is null and *dma is left untouched.
void *gen_pool_dma_alloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo, void *data)
{
	unsigned long vaddr;

	if (!pool)
		return nullptr;
	vaddr = gen_pool_alloc_algo_owner(pool, size, algo, data, nullptr);
	if (!vaddr)
		return nullptr;
	if (dma)
		*dma = gen_pool_virt_to_phys(pool, vaddr);
	return (void *)vaddr;
}

void *gen_pool_dma_alloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
	// Can live on the stack because the placement function reads it only during this call.
	struct genpool_data_align data = {.align = align};

	return gen_pool_dma_alloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

void *gen_pool_dma_zalloc(struct gen_pool *pool, size_t size, dma_addr_t *dma)
{
	// A null pool passes through to gen_pool_dma_alloc_algo, which returns null for it.
	return gen_pool_dma_zalloc_algo(pool, size, dma, pool ? pool->algo : nullptr, pool ? pool->data : nullptr);
}

void *gen_pool_dma_zalloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo, void *data)
{
	void *vaddr = gen_pool_dma_alloc_algo(pool, size, dma, algo, data);

	// Clears only the bytes asked for; the rest of a rounded-up last unit keeps its old contents.
	if (vaddr)
		memset(vaddr, 0, size);
	return vaddr;
}

void *gen_pool_dma_zalloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
	struct genpool_data_align data = {.align = align};

	return gen_pool_dma_zalloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

// The callback runs inside an RCU read section, so it must not sleep.
void gen_pool_for_each_chunk(struct gen_pool *pool,
			     void (*func)(struct gen_pool *pool, struct gen_pool_chunk *chunk, void *data), void *data)
{
	struct gen_pool_chunk *chunk;

	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
		func(pool, chunk, data);
	rcu_read_unlock();
}

// True only if one chunk holds the whole range; a range crossing into an adjacent chunk gives
// false.
bool gen_pool_has_addr(struct gen_pool *pool, unsigned long start, size_t size)
{
	bool found = false;
	unsigned long end = start + size - 1;
	struct gen_pool_chunk *chunk;

	// An empty range would end before its start, so only the start address is tested.
	if (!size)
		end = start;
	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
		if (start >= chunk->start_addr && start <= chunk->end_addr) {
			if (end <= chunk->end_addr) {
				found = true;
				break;
			}
		}
	}
	rcu_read_unlock();
	return found;
}

// A snapshot summed over chunks while others may allocate; a request of this size can still fail
// through fragmentation.
size_t gen_pool_avail(struct gen_pool *pool)
{
	struct gen_pool_chunk *chunk;
	size_t avail = 0;

	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
		avail += (size_t)atomic_long_read(&chunk->avail);
	rcu_read_unlock();
	return avail;
}

size_t gen_pool_size(struct gen_pool *pool)
{
	struct gen_pool_chunk *chunk;
	size_t size = 0;

	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
		size += chunk_size(chunk);
	rcu_read_unlock();
	return size;
}

// A null algo restores first fit. The data pointer is stored as is, so what it points to must
// outlive its use by the pool.
void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data)
{
	rcu_read_lock();
	pool->algo = algo ? algo : gen_pool_first_fit;
	pool->data = data;
	rcu_read_unlock();
}

// When nothing fits the result is at or past size, which the allocator reads as a cue to try the
// next chunk.
unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
				 void *data, struct gen_pool *pool, unsigned long start_addr)
{
	return bitmap_find_next_zero_area(map, size, start, nr, 0);
}

unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
				       void *data, struct gen_pool *pool, unsigned long start_addr)
{
	auto *alignment = (struct genpool_data_align *)data;
	int order = pool->min_alloc_order;
	unsigned long align_mask, align_off;

	/* The address is aligned, not only the bit index. */
	align_mask = (((unsigned long)alignment->align + (1UL << order) - 1) >> order) - 1;
	// The alignment must be a power of two. At order 5, align 128 and chunk start 0x1020, the mask
	// is 3 and the offset 1, so bit 3 qualifies: 0x1020 + 96 = 0x1080.
	align_off = (start_addr & (unsigned long)(alignment->align - 1)) >> order;
	return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, align_off);
}

unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
				   void *data, struct gen_pool *pool, unsigned long start_addr)
{
	auto *fixed_data = (struct genpool_data_fixed *)data;
	int order = pool->min_alloc_order;
	unsigned long offset_bit, start_bit;

	offset_bit = fixed_data->offset >> order;
	// An offset inside a unit cannot be expressed as a bit, so it is reported as no fit.
	if (WARN_ON(fixed_data->offset & ((1UL << order) - 1)))
		return size;
	start_bit = bitmap_find_next_zero_area(map, size, start + offset_bit, nr, 0);
	// Only the exact spot will do; a later free run counts as failure.
	if (start_bit != offset_bit)
		start_bit = size;
	return start_bit;
}

unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size, unsigned long start,
					     unsigned int nr, void *data, struct gen_pool *pool,
					     unsigned long start_addr)
{
	// Aligns the bit index, not the address: 5 units round up to 8, so runs start at bits 0, 8, 16
	// and so on from the chunk start.
	unsigned long align_mask = __roundup_pow_of_two(nr) - 1;

	return bitmap_find_next_zero_area(map, size, start, nr, align_mask);
}

unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
				void *data, struct gen_pool *pool, unsigned long start_addr)
{
	unsigned long start_bit = size;
	// Longer than any possible hole, so the first one found is taken. For 3 units with holes of 6
	// at bit 0 and 4 at bit 10, the result is 10.
	unsigned long len = size + 1;
	unsigned long index;

	index = bitmap_find_next_zero_area(map, size, start, nr, 0);
	while (index < size) {
		unsigned long next_bit = find_next_bit(map, size, index + nr);

		/* Strictly smaller: among equal holes the lowest wins. */
		if ((next_bit - index) < len) {
			len = next_bit - index;
			start_bit = index;
			// An exact fit cannot be beaten, so the scan stops early.
			if (len == nr)
				return start_bit;
		}
		index = bitmap_find_next_zero_area(map, size, next_bit + 1, nr, 0);
	}
	return start_bit;
}

// Finds only pools registered through devm_gen_pool_create; a null name looks for the unnamed one.
struct gen_pool *gen_pool_get(struct device *dev, const char *name)
{
	struct gen_pool **p;

	p = (struct gen_pool **)devres_find(dev, devm_gen_pool_release, devm_gen_pool_match, (void *)name);
	if (!p)
		return nullptr;
	return *p;
}

// Failure comes back as an ERR_PTR, not null: -EINVAL if the device already has a pool of that
// name, -ENOMEM otherwise.
struct gen_pool *devm_gen_pool_create(struct device *dev, int min_alloc_order, int nid, const char *name)
{
	struct gen_pool **ptr, *pool;
	const char *pool_name = nullptr;

	if (gen_pool_get(dev, name))
		return (struct gen_pool *)ERR_PTR(-EINVAL);

	if (name) {
		pool_name = kstrdup_const(name, GFP_KERNEL);
		if (!pool_name)
			return (struct gen_pool *)ERR_PTR(-ENOMEM);
	}

	// Reserved before the pool, so that nothing after gen_pool_create can fail and need the pool
	// undone.
	ptr = (struct gen_pool **)devres_alloc(devm_gen_pool_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		goto free_pool_name;
	pool = gen_pool_create(min_alloc_order, nid);
	if (!pool)
		goto free_devres;

	*ptr = pool;
	// The pool owns the name from here, and gen_pool_destroy frees it.
	pool->name = pool_name;
	devres_add(dev, ptr);
	return pool;

free_devres:
	devres_free(ptr);
free_pool_name:
	kfree_const(pool_name);
	return (struct gen_pool *)ERR_PTR(-ENOMEM);
}

} // extern "C"
