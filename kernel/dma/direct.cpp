// The direct DMA path: the bus address of memory is its physical address,
// shifted through the device's optional range map and marked with the
// memory-encryption bit; memory the device cannot reach goes through its
// bounce pool when it has one and fails otherwise. Coherent memory comes
// from the page allocator in the zone the coherent mask allows, trying
// lower zones when the first answer lies too high. DMA is coherent, so no
// cache is ever maintained. No locks: the range map is installed before
// the device does DMA and read without locking afterwards.
#include <arch/mem_encrypt.h>
#include <arch/set_memory.h>
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/cc_platform.h>
#include <korvu/device.h>
#include <korvu/dma-direct.h>
#include <korvu/dma-map-ops.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/ioport.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/scatterlist.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/swiotlb.h>
#include <korvu/vmalloc.h>

extern "C" {

/* The DMA zone ends at 16 MiB on x86. */
phys_addr_t zone_dma_limit = DMA_BIT_MASK(24);

} // extern "C"

namespace {

/* The smaller non-zero of two limits; 0 imposes none. */
u64 min_not_zero_limit(u64 a, u64 b)
{
	if (!a)
		return b;
	if (!b)
		return a;
	return a < b ? a : b;
}

dma_addr_t translate_to_dma(struct device *dev, phys_addr_t paddr)
{
	const struct bus_dma_region *m = dev->dma_range_map;

	if (!m)
		return paddr;
	for (; m->size; m++) {
		if (paddr >= m->cpu_start && paddr - m->cpu_start < m->size)
			return paddr - m->cpu_start + m->dma_start;
	}
	return DMA_ADDR_INVALID;
}

dma_addr_t phys_to_dma_direct(struct device *dev, phys_addr_t phys)
{
	if (force_dma_unencrypted(dev))
		return phys_to_dma_unencrypted(dev, phys);
	return phys_to_dma(dev, phys);
}

bool dma_coherent_ok(struct device *dev, phys_addr_t phys, size_t size)
{
	dma_addr_t dma_addr = phys_to_dma_direct(dev, phys);

	if (dma_addr == DMA_ADDR_INVALID)
		return false;
	return dma_addr + size - 1 <= min_not_zero_limit(dev->coherent_dma_mask, dev->bus_dma_limit);
}

gfp_t dma_direct_optimal_gfp_mask(struct device *dev, u64 *phys_limit)
{
	u64 dma_limit = min_not_zero_limit(dev->coherent_dma_mask, dev->bus_dma_limit);

	*phys_limit = dma_to_phys(dev, dma_limit);
	if (*phys_limit <= zone_dma_limit)
		return GFP_DMA;
	if (*phys_limit <= DMA_BIT_MASK(32))
		return GFP_DMA32;
	return 0;
}

unsigned int size_order(size_t size) { return (unsigned int)get_count_order((unsigned int)(PAGE_ALIGN(size) >> PAGE_SHIFT)); }

struct page *__dma_direct_alloc_pages(struct device *dev, size_t size, gfp_t gfp)
{
	int node = dev_to_node(dev);
	struct page *page;
	u64 phys_limit;

	WARN_ON_ONCE(!PAGE_ALIGNED(size));
	if (node == NUMA_NO_NODE)
		node = numa_node_id();

	gfp |= dma_direct_optimal_gfp_mask(dev, &phys_limit);
again:
	page = alloc_pages_node(node, gfp, size_order(size));
	if (!page)
		return nullptr;
	if (dma_coherent_ok(dev, page_to_phys(page), size))
		return page;

	/* Too high: free it and try the zone below. */
	__free_pages(page, size_order(size));
	if (phys_limit != (u64)DMA_ADDR_INVALID && !(gfp & (GFP_DMA32 | GFP_DMA))) {
		gfp |= GFP_DMA32;
		goto again;
	}
	if (!(gfp & GFP_DMA)) {
		gfp = (gfp & ~GFP_DMA32) | GFP_DMA;
		goto again;
	}
	return nullptr;
}

struct page *dma_direct_alloc_from_pool(struct device *dev, size_t size, dma_addr_t *dma_handle, void **cpu_addr,
					gfp_t gfp)
{
	struct page *page;
	u64 phys_limit;

	gfp |= dma_direct_optimal_gfp_mask(dev, &phys_limit);
	page = dma_alloc_from_pool(dev, size, cpu_addr, gfp, dma_coherent_ok);
	if (!page)
		return nullptr;
	*dma_handle = phys_to_dma_direct(dev, page_to_phys(page));
	return page;
}

/* Pages whose encryption state could not be set are never reused. */
int dma_set_decrypted(struct device *dev, void *vaddr, size_t size)
{
	if (!force_dma_unencrypted(dev))
		return 0;
	return set_memory_decrypted((unsigned long)vaddr, (int)(PAGE_ALIGN(size) >> PAGE_SHIFT));
}

int dma_set_encrypted(struct device *dev, void *vaddr, size_t size)
{
	int ret;

	if (!force_dma_unencrypted(dev))
		return 0;
	ret = set_memory_encrypted((unsigned long)vaddr, (int)(PAGE_ALIGN(size) >> PAGE_SHIFT));
	if (ret)
		pr_warn_ratelimited("leaking DMA memory that can't be re-encrypted\n");
	return ret;
}

/* A caller that may not sleep cannot wait for the encryption change. */
bool dma_direct_use_pool(struct device *dev, gfp_t gfp)
{
	return !gfpflags_allow_blocking(gfp) && force_dma_unencrypted(dev);
}

int check_ram_in_range_map(unsigned long start_pfn, unsigned long nr_pages, void *data)
{
	unsigned long end_pfn = start_pfn + nr_pages;
	auto *dev = (struct device *)data;

	while (start_pfn < end_pfn) {
		const struct bus_dma_region *m;

		for (m = dev->dma_range_map; PFN_DOWN(m->size); m++) {
			unsigned long cpu_start_pfn = PFN_DOWN(m->cpu_start);

			if (start_pfn >= cpu_start_pfn && start_pfn - cpu_start_pfn < PFN_DOWN(m->size))
				break;
		}
		if (!PFN_DOWN(m->size))
			return 1;
		start_pfn = PFN_DOWN(m->cpu_start) + PFN_DOWN(m->size);
	}
	return 0;
}

/* Zeroed pages the device can reach, shared with it where memory is
 * encrypted. Pages whose sharing failed are in an unknown state and are
 * never given back to the allocator. */
struct page *alloc_shared_zeroed(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	struct page *page = __dma_direct_alloc_pages(dev, size, gfp);
	void *ret;

	if (!page)
		return nullptr;
	ret = page_address(page);
	if (dma_set_decrypted(dev, ret, size))
		return nullptr;
	memset(ret, 0, size);
	*dma_handle = phys_to_dma_direct(dev, page_to_phys(page));
	return page;
}

/* Only the pieces of a list that went through a bounce pool need
 * copying; the rest is coherent memory the device reached directly. */
void sync_bounced_sg(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir,
		     void (*sync)(struct device *dev, phys_addr_t tlb_addr, size_t size, enum dma_data_direction dir,
				  struct io_tlb_pool *pool))
{
	struct scatterlist *sg;
	int i;

	for_each_sg(sgl, sg, nents, i) {
		phys_addr_t paddr = dma_to_phys(dev, sg_dma_address(sg));
		struct io_tlb_pool *pool = swiotlb_find_pool(dev, paddr);

		if (pool)
			sync(dev, paddr, sg->length, dir, pool);
	}
}

} // namespace

extern "C" {

dma_addr_t phys_to_dma_unencrypted(struct device *dev, phys_addr_t paddr) { return translate_to_dma(dev, paddr); }

dma_addr_t phys_to_dma(struct device *dev, phys_addr_t paddr)
{
	dma_addr_t dma_addr = translate_to_dma(dev, paddr);

	/* The error value keeps every bit set. */
	if (dma_addr == DMA_ADDR_INVALID)
		return dma_addr;
	return dma_addr | sme_me_mask;
}

phys_addr_t dma_to_phys(struct device *dev, dma_addr_t dma_addr)
{
	const struct bus_dma_region *m = dev->dma_range_map;
	phys_addr_t paddr = dma_addr;

	if (m) {
		paddr = (phys_addr_t)DMA_ADDR_INVALID;
		for (; m->size; m++) {
			if (dma_addr >= m->dma_start && dma_addr - m->dma_start < m->size) {
				paddr = dma_addr - m->dma_start + m->cpu_start;
				break;
			}
		}
	}
	return paddr & ~(phys_addr_t)sme_me_mask;
}

bool dma_capable(struct device *dev, dma_addr_t addr, size_t size)
{
	if (addr == DMA_ADDR_INVALID)
		return false;
	return addr + size - 1 <= min_not_zero_limit(*dev->dma_mask, dev->bus_dma_limit);
}

dma_addr_t dma_direct_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
			       enum dma_data_direction dir, unsigned long attrs)
{
	phys_addr_t phys = page_to_phys(page) + offset;
	dma_addr_t dma_addr = phys_to_dma(dev, phys);

	if (is_swiotlb_force_bounce(dev))
		return swiotlb_map(dev, phys, size, dir, attrs);

	if (unlikely(!dma_capable(dev, dma_addr, size))) {
		if (is_swiotlb_active(dev))
			return swiotlb_map(dev, phys, size, dir, attrs);
		dev_WARN_ONCE(dev, 1, "DMA addr %pad+%zu overflow (mask %llx, bus limit %llx).\n", &dma_addr, size,
			      (unsigned long long)*dev->dma_mask, (unsigned long long)dev->bus_dma_limit);
		return DMA_ADDR_INVALID;
	}
	return dma_addr;
}

void dma_direct_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
	phys_addr_t paddr = dma_to_phys(dev, addr);
	struct io_tlb_pool *pool = swiotlb_find_pool(dev, paddr);

	if (pool)
		__swiotlb_sync_single_for_cpu(dev, paddr, size, dir, pool);
}

void dma_direct_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size,
				       enum dma_data_direction dir)
{
	phys_addr_t paddr = dma_to_phys(dev, addr);
	struct io_tlb_pool *pool = swiotlb_find_pool(dev, paddr);

	if (pool)
		__swiotlb_sync_single_for_device(dev, paddr, size, dir, pool);
}

void dma_direct_unmap_page(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
			   unsigned long attrs)
{
	phys_addr_t phys = dma_to_phys(dev, addr);
	struct io_tlb_pool *pool;

	if (!(attrs & DMA_ATTR_SKIP_CPU_SYNC))
		dma_direct_sync_single_for_cpu(dev, addr, size, dir);
	/* The copy-back was the sync above: never twice. */
	pool = swiotlb_find_pool(dev, phys);
	if (pool)
		__swiotlb_tbl_unmap_single(dev, phys, size, dir, attrs | DMA_ATTR_SKIP_CPU_SYNC, pool);
}

void dma_direct_unmap_sg(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir,
			 unsigned long attrs)
{
	struct scatterlist *sg;
	int i;

	for_each_sg(sgl, sg, nents, i) {
		/* A peer's bus address was never mapped here. */
		if (sg->dma_flags & SG_DMA_BUS_ADDRESS) {
			sg->dma_flags &= ~SG_DMA_BUS_ADDRESS;
			continue;
		}
		dma_direct_unmap_page(dev, sg->dma_address, sg_dma_len(sg), dir, attrs);
	}
}

int dma_direct_map_sg(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir,
		      unsigned long attrs)
{
	struct scatterlist *sg;
	int i;

	if (nents <= 0)
		return nents;
	for_each_sg(sgl, sg, nents, i) {
		phys_addr_t phys = sg_phys(sg);
		dma_addr_t dma_addr = phys_to_dma(dev, phys);

		if (is_swiotlb_force_bounce(dev) || !dma_capable(dev, dma_addr, sg->length)) {
			if (is_swiotlb_force_bounce(dev) || is_swiotlb_active(dev)) {
				dma_addr = swiotlb_map(dev, phys, sg->length, dir, attrs);
			} else {
				dev_WARN_ONCE(dev, 1, "DMA addr %pad+%u overflow (mask %llx, bus limit %llx).\n",
					      &dma_addr, sg->length, (unsigned long long)*dev->dma_mask,
					      (unsigned long long)dev->bus_dma_limit);
				dma_addr = DMA_ADDR_INVALID;
			}
		}
		sg->dma_address = dma_addr;
		if (sg->dma_address == DMA_ADDR_INVALID) {
			dma_direct_unmap_sg(dev, sgl, i, dir, attrs | DMA_ATTR_SKIP_CPU_SYNC);
			return -EIO;
		}
		sg_dma_len(sg) = sg->length;
	}
	return nents;
}

void dma_direct_sync_sg_for_cpu(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir)
{
	sync_bounced_sg(dev, sgl, nents, dir, __swiotlb_sync_single_for_cpu);
}

void dma_direct_sync_sg_for_device(struct device *dev, struct scatterlist *sgl, int nents,
				   enum dma_data_direction dir)
{
	sync_bounced_sg(dev, sgl, nents, dir, __swiotlb_sync_single_for_device);
}

dma_addr_t dma_direct_map_resource(struct device *dev, phys_addr_t paddr, size_t size, enum dma_data_direction dir,
				   unsigned long attrs)
{
	dma_addr_t dma_addr = paddr;

	if (unlikely(!dma_capable(dev, dma_addr, size))) {
		dev_err_once(dev, "DMA addr %pad+%zu overflow (mask %llx, bus limit %llx).\n", &dma_addr, size,
			     (unsigned long long)*dev->dma_mask, (unsigned long long)dev->bus_dma_limit);
		WARN_ON_ONCE(1);
		return DMA_ADDR_INVALID;
	}
	return dma_addr;
}

void *dma_direct_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs)
{
	bool decrypt = force_dma_unencrypted(dev);
	struct page *page;

	size = PAGE_ALIGN(size);
	if (attrs & DMA_ATTR_NO_WARN)
		gfp |= __GFP_NOWARN;

	if ((attrs & DMA_ATTR_NO_KERNEL_MAPPING) && !decrypt) {
		/* An opaque cookie, not zeroed, with no kernel address. */
		page = __dma_direct_alloc_pages(dev, size, gfp & ~__GFP_ZERO);
		if (!page)
			return nullptr;
		*dma_handle = phys_to_dma_direct(dev, page_to_phys(page));
		return page;
	}

	if (decrypt && dma_direct_use_pool(dev, gfp)) {
		void *cpu_addr;

		if (!dma_direct_alloc_from_pool(dev, size, dma_handle, &cpu_addr, gfp))
			return nullptr;
		return cpu_addr;
	}

	page = alloc_shared_zeroed(dev, size, dma_handle, gfp & ~__GFP_ZERO);
	return page ? page_address(page) : nullptr;
}

void dma_direct_free(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_addr, unsigned long attrs)
{
	unsigned int page_order = size_order(size);

	if ((attrs & DMA_ATTR_NO_KERNEL_MAPPING) && !force_dma_unencrypted(dev)) {
		__free_pages((struct page *)cpu_addr, page_order);
		return;
	}
	if (dma_free_from_pool(dev, cpu_addr, PAGE_ALIGN(size)))
		return;
	if (is_vmalloc_addr(cpu_addr)) {
		vunmap(cpu_addr);
	} else if (dma_set_encrypted(dev, cpu_addr, size)) {
		return;
	}
	__free_pages(dma_direct_to_page(dev, dma_addr), page_order);
}

struct page *dma_direct_alloc_pages(struct device *dev, size_t size, dma_addr_t *dma_handle,
				    enum dma_data_direction dir, gfp_t gfp)
{
	if (force_dma_unencrypted(dev) && dma_direct_use_pool(dev, gfp)) {
		void *cpu_addr;

		return dma_direct_alloc_from_pool(dev, size, dma_handle, &cpu_addr, gfp);
	}

	return alloc_shared_zeroed(dev, size, dma_handle, gfp);
}

void dma_direct_free_pages(struct device *dev, size_t size, struct page *page, dma_addr_t dma_addr,
			   enum dma_data_direction dir)
{
	void *vaddr = page_address(page);

	if (dma_free_from_pool(dev, vaddr, size))
		return;
	if (dma_set_encrypted(dev, vaddr, size))
		return;
	__free_pages(page, size_order(size));
}

int dma_direct_get_sgtable(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr,
			   size_t size, unsigned long attrs)
{
	struct page *page = dma_direct_to_page(dev, dma_addr);
	int ret = sg_alloc_table(sgt, 1, GFP_KERNEL);

	if (!ret)
		sg_set_page(sgt->sgl, page, (unsigned int)PAGE_ALIGN(size), 0);
	return ret;
}

bool dma_direct_can_mmap(struct device *dev) { return true; }

int dma_direct_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
		    unsigned long attrs)
{
	unsigned long user_count = vma_pages(vma);
	unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
	unsigned long pfn = PHYS_PFN(dma_to_phys(dev, dma_addr));

	vma->vm_page_prot = dma_pgprot(dev, vma->vm_page_prot, attrs);
	if (force_dma_unencrypted(dev))
		vma->vm_page_prot = __pgprot(cc_mkdec(pgprot_val(vma->vm_page_prot)));

	if (vma->vm_pgoff >= count || user_count > count - vma->vm_pgoff)
		return -ENXIO;
	return remap_pfn_range(vma, vma->vm_start, pfn + vma->vm_pgoff, user_count << PAGE_SHIFT, vma->vm_page_prot);
}

int dma_direct_supported(struct device *dev, u64 mask)
{
	u64 min_mask = (max_pfn - 1) << PAGE_SHIFT;

	/* 32 bits are always enough: memory below 4 GiB is always there. */
	if (mask >= DMA_BIT_MASK(32))
		return 1;
	if (min_mask > zone_dma_limit)
		min_mask = zone_dma_limit;
	return mask >= phys_to_dma_unencrypted(dev, min_mask);
}

u64 dma_direct_get_required_mask(struct device *dev)
{
	phys_addr_t phys = (phys_addr_t)(max_pfn - 1) << PAGE_SHIFT;
	u64 max_dma = phys_to_dma_direct(dev, phys);

	return (1ULL << (fls64(max_dma) - 1)) * 2 - 1;
}

size_t dma_direct_max_mapping_size(struct device *dev)
{
	if (is_swiotlb_active(dev) && (dma_addressing_limited(dev) || is_swiotlb_force_bounce(dev)))
		return swiotlb_max_mapping_size(dev);
	return SIZE_MAX;
}

bool dma_direct_need_sync(struct device *dev, dma_addr_t dma_addr)
{
	return swiotlb_find_pool(dev, dma_to_phys(dev, dma_addr)) != nullptr;
}

bool dma_direct_all_ram_mapped(struct device *dev)
{
	if (!dev->dma_range_map)
		return true;
	return !walk_system_ram_range(0, PFN_DOWN(1ULL << 52), dev, check_ram_in_range_map);
}

int dma_direct_set_offset(struct device *dev, phys_addr_t cpu_start, dma_addr_t dma_start, u64 size)
{
	struct bus_dma_region *map;

	if (dev->dma_range_map) {
		dev_err(dev, "attempt to add DMA range to existing map\n");
		return -EINVAL;
	}
	if (cpu_start == dma_start)
		return 0;

	map = (struct bus_dma_region *)kcalloc(2, sizeof(*map), GFP_KERNEL);
	if (!map)
		return -ENOMEM;
	map[0].cpu_start = cpu_start;
	map[0].dma_start = dma_start;
	map[0].size = size;
	dev->dma_range_map = map;
	return 0;
}

} // extern "C"
