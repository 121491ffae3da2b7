// The atomic DMA pools and the bounce-pool glue of the direct path.
//
// The pools hold memory already decrypted for devices, so that a coherent
// allocation that may not sleep (changing the encryption state of pages
// may) can be served in a guest whose memory is encrypted. One pool per
// zone, filled at boot, grown by doubling in the background when one runs
// below its initial size, never shrunk. gen_pool allocation and freeing
// work from atomic context; the growth work runs in process context.
#define pr_fmt(fmt) fmt

#include <arch/set_memory.h>
#include <korvu/bug.h>
#include <korvu/cmdline.h>
#include <korvu/debugfs.h>
#include <korvu/dma-direct.h>
#include <korvu/dma-mapping.h>
#include <korvu/errno.h>
#include <korvu/genalloc.h>
#include <korvu/gfp.h>
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/mmzone.h>
#include <korvu/numa.h>
#include <korvu/printk.h>
#include <korvu/kernel.h>
#include <korvu/string.h>
#include <korvu/swiotlb.h>
#include <korvu/workqueue.h>

namespace {

struct gen_pool *atomic_pool_dma;
struct gen_pool *atomic_pool_dma32;
struct gen_pool *atomic_pool_kernel;
unsigned long pool_size_dma;
unsigned long pool_size_dma32;
unsigned long pool_size_kernel;

/* The initial size of each pool and the low-water mark of growth. */
size_t atomic_pool_size;

struct work_struct atomic_pool_work;

/* The largest block one growth step takes: 4 MiB. */
constexpr unsigned int MAX_POOL_ORDER = 10;

int early_coherent_pool(char *p)
{
	atomic_pool_size = (size_t)memparse(p, &p);
	return 0;
}

void dma_atomic_pool_size_add(gfp_t gfp, size_t size)
{
	if (gfp & GFP_DMA)
		pool_size_dma += size;
	else if (gfp & GFP_DMA32)
		pool_size_dma32 += size;
	else
		pool_size_kernel += size;
}

void dma_atomic_pool_debugfs_init(void)
{
	struct dentry *root = debugfs_create_dir("dma_pools", nullptr);

	debugfs_create_ulong("pool_size_dma", 0400, root, &pool_size_dma);
	debugfs_create_ulong("pool_size_dma32", 0400, root, &pool_size_dma32);
	debugfs_create_ulong("pool_size_kernel", 0400, root, &pool_size_kernel);
}

int atomic_pool_expand(struct gen_pool *pool, size_t pool_size, gfp_t gfp)
{
	unsigned int order;
	struct page *page = nullptr;
	void *addr;
	int ret = -ENOMEM;

	/* Smaller blocks when the page allocator cannot give the whole. */
	order = (unsigned int)get_count_order((unsigned int)(PAGE_ALIGN(pool_size) >> PAGE_SHIFT));
	if (order > MAX_POOL_ORDER)
		order = MAX_POOL_ORDER;
	do {
		pool_size = PAGE_SIZE << order;
		page = alloc_pages(gfp | __GFP_NOWARN, order);
		if (page)
			break;
	} while (order-- > 0);
	if (!page)
		return ret;

	addr = page_address(page);
	/* A failed change leaves the pages in an unknown state: they are
	 * never handed out again. */
	ret = set_memory_decrypted((unsigned long)addr, 1 << order);
	if (ret)
		return ret;
	ret = gen_pool_add_virt(pool, (unsigned long)addr, page_to_phys(page), pool_size, NUMA_NO_NODE);
	if (ret) {
		if (WARN_ON_ONCE(set_memory_encrypted((unsigned long)addr, 1 << order)))
			return ret;
		__free_pages(page, order);
		return ret;
	}
	dma_atomic_pool_size_add(gfp, pool_size);
	return 0;
}

void atomic_pool_resize(struct gen_pool *pool, gfp_t gfp)
{
	if (pool && gen_pool_avail(pool) < atomic_pool_size)
		atomic_pool_expand(pool, gen_pool_size(pool), gfp);
}

void atomic_pool_work_fn(struct work_struct *work)
{
	atomic_pool_resize(atomic_pool_dma, GFP_KERNEL | GFP_DMA);
	atomic_pool_resize(atomic_pool_dma32, GFP_KERNEL | GFP_DMA32);
	atomic_pool_resize(atomic_pool_kernel, GFP_KERNEL);
}

struct gen_pool *__dma_atomic_pool_init(size_t pool_size, gfp_t gfp)
{
	struct gen_pool *pool;

	pool = gen_pool_create(PAGE_SHIFT, NUMA_NO_NODE);
	if (!pool)
		return nullptr;
	gen_pool_set_algo(pool, gen_pool_first_fit_order_align, nullptr);

	if (atomic_pool_expand(pool, pool_size, gfp)) {
		gen_pool_destroy(pool);
		pr_err("DMA: failed to allocate %zu KiB %pGg pool for atomic allocation\n", pool_size >> 10, &gfp);
		return nullptr;
	}
	pr_info("DMA: preallocated %zu KiB %pGg pool for atomic allocations\n", gen_pool_size(pool) >> 10, &gfp);
	return pool;
}

int dma_atomic_pool_init(void)
{
	int ret = 0;

	/* 128 KiB per GiB of memory, between 128 KiB and 4 MiB. */
	if (!atomic_pool_size) {
		unsigned long pages = totalram_pages() / 8192;

		if (pages > 1024)
			pages = 1024;
		atomic_pool_size = pages << PAGE_SHIFT;
		if (atomic_pool_size < 128 * SZ_1K)
			atomic_pool_size = 128 * SZ_1K;
	}
	INIT_WORK(&atomic_pool_work, atomic_pool_work_fn);

	atomic_pool_kernel = __dma_atomic_pool_init(atomic_pool_size, GFP_KERNEL);
	if (!atomic_pool_kernel)
		ret = -ENOMEM;
	if (has_managed_dma()) {
		atomic_pool_dma = __dma_atomic_pool_init(atomic_pool_size, GFP_KERNEL | GFP_DMA);
		if (!atomic_pool_dma)
			ret = -ENOMEM;
	}
	atomic_pool_dma32 = __dma_atomic_pool_init(atomic_pool_size, GFP_KERNEL | GFP_DMA32);
	if (!atomic_pool_dma32)
		ret = -ENOMEM;

	dma_atomic_pool_debugfs_init();
	return ret;
}

/* The pool to try first, and after each failure the next one. */
struct gen_pool *dma_guess_pool(struct gen_pool *prev, gfp_t gfp)
{
	if (prev == nullptr) {
		if (gfp & GFP_DMA32)
			return atomic_pool_dma32;
		if (atomic_pool_dma && (gfp & GFP_DMA))
			return atomic_pool_dma;
		return atomic_pool_kernel;
	}
	if (prev == atomic_pool_kernel)
		return atomic_pool_dma32 ? atomic_pool_dma32 : atomic_pool_dma;
	if (prev == atomic_pool_dma32)
		return atomic_pool_dma;
	return nullptr;
}

struct page *__dma_alloc_from_pool(struct device *dev, size_t size, struct gen_pool *pool, void **cpu_addr,
				   bool (*phys_addr_ok)(struct device *, phys_addr_t, size_t))
{
	unsigned long addr;
	phys_addr_t phys;

	addr = gen_pool_alloc(pool, size);
	if (!addr)
		return nullptr;

	phys = gen_pool_virt_to_phys(pool, addr);
	if (phys_addr_ok && !phys_addr_ok(dev, phys, size)) {
		gen_pool_free(pool, addr, size);
		return nullptr;
	}

	if (gen_pool_avail(pool) < atomic_pool_size)
		schedule_work(&atomic_pool_work);

	*cpu_addr = (void *)addr;
	memset(*cpu_addr, 0, size);
	return pfn_to_page(PHYS_PFN(phys));
}

} // namespace

early_param("coherent_pool", early_coherent_pool);
postcore_initcall(dma_atomic_pool_init);

extern "C" {

struct page *dma_alloc_from_pool(struct device *dev, size_t size, void **cpu_addr, gfp_t gfp,
				 bool (*phys_addr_ok)(struct device *, phys_addr_t, size_t))
{
	struct gen_pool *pool = nullptr;
	struct page *page;
	bool pool_found = false;

	while ((pool = dma_guess_pool(pool, gfp))) {
		pool_found = true;
		page = __dma_alloc_from_pool(dev, size, pool, cpu_addr, phys_addr_ok);
		if (page)
			return page;
	}

	if (!pool_found)
		WARN(1, "Failed to get suitable pool for %s\n", dev_name(dev));
	else
		WARN(!(gfp & __GFP_NOWARN), "DMA pool exhausted for %s\n", dev_name(dev));
	return nullptr;
}

bool dma_free_from_pool(struct device *dev, void *start, size_t size)
{
	struct gen_pool *pool = nullptr;

	while ((pool = dma_guess_pool(pool, 0))) {
		if (!gen_pool_has_addr(pool, (unsigned long)start, size))
			continue;
		gen_pool_free(pool, (unsigned long)start, size);
		return true;
	}
	return false;
}

/* ---- copies through bounce slots ---- */

void __swiotlb_sync_single_for_cpu(struct device *dev, phys_addr_t tlb_addr, size_t size,
				   enum dma_data_direction dir, struct io_tlb_pool *pool)
{
	if (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL)
		swiotlb_bounce(dev, tlb_addr, size, DMA_FROM_DEVICE, pool);
	else
		BUG_ON(dir != DMA_TO_DEVICE);
}

void __swiotlb_sync_single_for_device(struct device *dev, phys_addr_t tlb_addr, size_t size,
				      enum dma_data_direction dir, struct io_tlb_pool *pool)
{
	if (dir == DMA_TO_DEVICE || dir == DMA_BIDIRECTIONAL)
		swiotlb_bounce(dev, tlb_addr, size, DMA_TO_DEVICE, pool);
	else
		BUG_ON(dir != DMA_FROM_DEVICE);
}

void __swiotlb_tbl_unmap_single(struct device *dev, phys_addr_t tlb_addr, size_t size, enum dma_data_direction dir,
				unsigned long attrs, struct io_tlb_pool *pool)
{
	if (!(attrs & DMA_ATTR_SKIP_CPU_SYNC) && (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL))
		swiotlb_bounce(dev, tlb_addr, size, DMA_FROM_DEVICE, pool);
	swiotlb_release_slots(dev, tlb_addr, pool);
}

phys_addr_t default_swiotlb_base(void) { return io_tlb_default_mem.defpool.start; }

phys_addr_t default_swiotlb_limit(void) { return io_tlb_default_mem.defpool.end - 1; }

} // extern "C"
