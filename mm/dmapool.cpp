// DMA pools: small blocks of DMA-coherent memory for one device, carved
// out of coherent allocations of at least a page and handed out from one
// free list threaded through the free blocks themselves.
//
// Locks: pools_reg_lock serialises creation and destruction with the
// existence of a device's "pools" file; pools_lock guards every device's
// list of pools (the file's reader takes only it); each pool's lock, taken
// with interrupts off, guards its free list, its counters and its pages.
// pools_reg_lock comes before pools_lock. No pool lock is held while
// coherent memory is obtained.
#include <korvu/bug.h>
#include <korvu/device.h>
#include <korvu/device/devres.h>
#include <korvu/dma-mapping.h>
#include <korvu/dmapool.h>
#include <korvu/jump_label.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

#include "internal.h"

/* Overlaid on the first bytes of every free block. */
struct dma_block {
	struct dma_block *next_block;
	dma_addr_t dma;
};

struct dma_pool {
	struct list_head page_list; /* newest first */
	spinlock_t lock;
	struct dma_block *next_block;
	size_t nr_blocks;
	size_t nr_active;
	size_t nr_pages;
	struct device *dev;
	unsigned int size;
	unsigned int allocation;
	unsigned int boundary;
	char name[32];
	struct list_head pools;
};

/* One coherent allocation of a pool. */
struct dma_page {
	struct list_head page_list;
	void *vaddr;
	dma_addr_t dma;
};

static DEFINE_MUTEX(pools_lock);
static DEFINE_MUTEX(pools_reg_lock);

static ssize_t pools_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct dma_pool *pool;
	int size;

	size = sysfs_emit(buf, "poolinfo - 0.1\n");
	Guard<struct mutex> guard(&pools_lock);
	list_for_each_entry(pool, &dev->dma_pools, pools) {
		/* The counters are read without the pool's lock. */
		size += sysfs_emit_at(buf, size, "%-16s %4zu %4zu %4u %2zu\n", pool->name, pool->nr_active,
				      pool->nr_blocks, pool->size, pool->nr_pages);
	}
	return size;
}

static DEVICE_ATTR_RO(pools);

static struct dma_block *pool_block_pop(struct dma_pool *pool)
{
	struct dma_block *block = pool->next_block;

	if (block) {
		pool->next_block = block->next_block;
		pool->nr_active++;
	}
	return block;
}

static void pool_block_push(struct dma_pool *pool, struct dma_block *block, dma_addr_t dma)
{
	block->dma = dma;
	block->next_block = pool->next_block;
	pool->next_block = block;
}

/* Carves a new page into blocks, used before the older free blocks.
 * Caller holds the pool's lock. */
static void pool_initialise_page(struct dma_pool *pool, struct dma_page *page)
{
	unsigned int next_boundary = pool->boundary, offset = 0;
	struct dma_block *block, *first = nullptr, *last = nullptr;

	while (offset + pool->size <= pool->allocation) {
		if (offset + pool->size > next_boundary) {
			offset = next_boundary;
			next_boundary += pool->boundary;
			continue;
		}
		block = (struct dma_block *)((char *)page->vaddr + offset);
		block->dma = page->dma + offset;
		block->next_block = nullptr;
		if (last)
			last->next_block = block;
		else
			first = block;
		last = block;
		offset += pool->size;
		pool->nr_blocks++;
	}
	last->next_block = pool->next_block;
	pool->next_block = first;
	list_add(&page->page_list, &pool->page_list);
	pool->nr_pages++;
}

static struct dma_page *pool_alloc_page(struct dma_pool *pool, gfp_t mem_flags)
{
	struct dma_page *page;

	page = (struct dma_page *)kmalloc(sizeof(*page), mem_flags);
	if (!page)
		return nullptr;
	page->vaddr = dma_alloc_attrs(pool->dev, pool->allocation, &page->dma, mem_flags,
				      (mem_flags & __GFP_NOWARN) ? DMA_ATTR_NO_WARN : 0);
	if (!page->vaddr) {
		kfree(page);
		return nullptr;
	}
	return page;
}

extern "C" {

struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align, size_t boundary)
{
	struct dma_pool *retval;
	size_t allocation;
	bool empty;

	if (!dev)
		return nullptr;
	if (align == 0)
		align = 1;
	else if (align & (align - 1))
		return nullptr;
	if (size == 0 || size > INT_MAX)
		return nullptr;
	/* A free block holds its own list link. */
	if (size < sizeof(struct dma_block))
		size = sizeof(struct dma_block);
	size = ALIGN(size, align);

	allocation = size > PAGE_SIZE ? size : PAGE_SIZE;
	if (!boundary)
		boundary = allocation;
	else if ((boundary < size) || (boundary & (boundary - 1)))
		return nullptr;
	if (boundary > allocation)
		boundary = allocation;

	retval = (struct dma_pool *)kzalloc(sizeof(*retval), GFP_KERNEL);
	if (!retval)
		return nullptr;

	strscpy(retval->name, name, sizeof(retval->name));
	retval->dev = dev;
	INIT_LIST_HEAD(&retval->page_list);
	spin_lock_init(&retval->lock);
	retval->size = (unsigned int)size;
	retval->boundary = (unsigned int)boundary;
	retval->allocation = (unsigned int)allocation;
	INIT_LIST_HEAD(&retval->pools);

	Guard<struct mutex> reg(&pools_reg_lock);
	{
		Guard<struct mutex> guard(&pools_lock);

		empty = list_empty(&dev->dma_pools);
		list_add(&retval->pools, &dev->dma_pools);
	}
	if (empty && device_create_file(dev, &dev_attr_pools)) {
		Guard<struct mutex> guard(&pools_lock);

		list_del(&retval->pools);
		kfree(retval);
		return nullptr;
	}
	return retval;
}

void dma_pool_destroy(struct dma_pool *pool)
{
	struct dma_page *page, *tmp;
	bool empty, busy = false;

	if (unlikely(!pool))
		return;

	{
		Guard<struct mutex> reg(&pools_reg_lock);
		{
			Guard<struct mutex> guard(&pools_lock);

			list_del(&pool->pools);
			empty = list_empty(&pool->dev->dma_pools);
		}
		if (empty)
			device_remove_file(pool->dev, &dev_attr_pools);
	}

	/* Blocks still out may still be in use by the device: keep the
	 * memory rather than free it under the device. */
	if (unlikely(pool->nr_active)) {
		dev_err(pool->dev, "%s %s busy\n", __func__, pool->name);
		busy = true;
	}

	list_for_each_entry_safe(page, tmp, &pool->page_list, page_list) {
		if (!busy)
			dma_free_coherent(pool->dev, pool->allocation, page->vaddr, page->dma);
		list_del(&page->page_list);
		kfree(page);
	}
	kfree(pool);
}

void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
	struct dma_block *block;
	struct dma_page *page;

	if (mem_flags & __GFP_DIRECT_RECLAIM)
		cond_resched();

	{
		Guard<spinlock_t, IrqSave> guard(&pool->lock);

		block = pool_block_pop(pool);
	}
	if (!block) {
		page = pool_alloc_page(pool, mem_flags & ~__GFP_ZERO);
		if (!page)
			return nullptr;
		Guard<spinlock_t, IrqSave> guard(&pool->lock);

		pool_initialise_page(pool, page);
		block = pool_block_pop(pool);
	}

	*handle = block->dma;
	if (static_branch_likely(&init_on_alloc) || (mem_flags & __GFP_ZERO))
		memset(block, 0, pool->size);
	return block;
}

void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma)
{
	struct dma_block *block = (struct dma_block *)vaddr;
	Guard<spinlock_t, IrqSave> guard(&pool->lock);

	if (static_branch_unlikely(&init_on_free))
		memset(vaddr, 0, pool->size);
	pool_block_push(pool, block, dma);
	pool->nr_active--;
}

} // extern "C"

static void dmam_pool_release(struct device *dev, void *res) { dma_pool_destroy(*(struct dma_pool **)res); }

static int dmam_pool_match(struct device *dev, void *res, void *match_data)
{
	return *(struct dma_pool **)res == match_data;
}

extern "C" {

struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align, size_t allocation)
{
	struct dma_pool **ptr, *pool;

	ptr = (struct dma_pool **)devres_alloc(dmam_pool_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return nullptr;
	pool = *ptr = dma_pool_create(name, dev, size, align, allocation);
	if (pool)
		devres_add(dev, ptr);
	else
		devres_free(ptr);
	return pool;
}

void dmam_pool_destroy(struct dma_pool *pool)
{
	struct device *dev = pool->dev;

	WARN_ON(devres_release(dev, dmam_pool_release, dmam_pool_match, pool));
}

} // extern "C"
