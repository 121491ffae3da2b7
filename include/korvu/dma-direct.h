/* The direct DMA path: bus addresses that are CPU physical addresses,
 * shifted through a device's range map and marked with the
 * memory-encryption bit, and coherent memory straight from the page
 * allocator. */
#pragma once

#include <korvu/dma-map-ops.h>
#include <korvu/types.h>

/* One window of a device's range map; the map ends with a size of 0. */
struct bus_dma_region {
	phys_addr_t cpu_start;
	// Bus address of the byte at cpu_start. With cpu_start 0x80000000, dma_start 0 and size
	// 0x40000000, physical address 0x80001000 is bus address 0x1000.
	dma_addr_t dma_start;
	// Since a size of 0 ends the map, an array needs one entry more than it has windows: two
	// windows take three entries. An empty window in the middle would hide those after it.
	u64 size;
};

extern "C" {

/* The highest physical address of the DMA zone. */
extern phys_addr_t zone_dma_limit;

dma_addr_t phys_to_dma(struct device *dev, phys_addr_t paddr);
dma_addr_t phys_to_dma_unencrypted(struct device *dev, phys_addr_t paddr);
phys_addr_t dma_to_phys(struct device *dev, dma_addr_t dma_addr);
// Needs the size as well as the address because a buffer can start within reach and end beyond it:
// 0x2000 bytes at 0xfffff000 end at 0x100000fff, past a 32-bit mask.
bool dma_capable(struct device *dev, dma_addr_t addr, size_t size);

dma_addr_t dma_direct_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
			       enum dma_data_direction dir, unsigned long attrs);
void dma_direct_unmap_page(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
			   unsigned long attrs);
int dma_direct_map_sg(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir,
		      unsigned long attrs);
void dma_direct_unmap_sg(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir,
			 unsigned long attrs);
void dma_direct_sync_sg_for_cpu(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir);
void dma_direct_sync_sg_for_device(struct device *dev, struct scatterlist *sgl, int nents,
				   enum dma_data_direction dir);
void dma_direct_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
void dma_direct_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size,
				       enum dma_data_direction dir);
// Takes a physical address instead of a page, since device registers need not have a struct page
// behind them.
dma_addr_t dma_direct_map_resource(struct device *dev, phys_addr_t paddr, size_t size, enum dma_data_direction dir,
				   unsigned long attrs);
// The CPU address is the return value and the bus address comes back through dma_handle. Keep
// both, and the size, because dma_direct_free asks for all three.
void *dma_direct_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs);
void dma_direct_free(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_addr, unsigned long attrs);
struct page *dma_direct_alloc_pages(struct device *dev, size_t size, dma_addr_t *dma_handle,
				    enum dma_data_direction dir, gfp_t gfp);
void dma_direct_free_pages(struct device *dev, size_t size, struct page *page, dma_addr_t dma_addr,
			   enum dma_data_direction dir);
int dma_direct_get_sgtable(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr,
			   size_t size, unsigned long attrs);
int dma_direct_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
		    unsigned long attrs);
bool dma_direct_can_mmap(struct device *dev);
int dma_direct_supported(struct device *dev, u64 mask);
u64 dma_direct_get_required_mask(struct device *dev);
size_t dma_direct_max_mapping_size(struct device *dev);
bool dma_direct_need_sync(struct device *dev, dma_addr_t dma_addr);
bool dma_direct_all_ram_mapped(struct device *dev);
// The last three arguments correspond to the fields of one bus_dma_region.
int dma_direct_set_offset(struct device *dev, phys_addr_t cpu_start, dma_addr_t dma_start, u64 size);

/* The atomic pools (kernel/dma/pool.cpp). */
struct page *dma_alloc_from_pool(struct device *dev, size_t size, void **cpu_addr, gfp_t flags,
				 bool (*phys_addr_ok)(struct device *, phys_addr_t, size_t));
bool dma_free_from_pool(struct device *dev, void *start, size_t size);

} // extern "C"

// Goes from bus address to physical address, then to frame number, then to page. The range map has
// to be undone first, or a device with shifted addresses would yield the wrong frame. The offset
// within the page is lost: with 4 KiB pages, physical 0x12345678 gives the page of frame 0x12345.
// Use it only for memory that has a struct page, not for addresses from dma_direct_map_resource.
static inline struct page *dma_direct_to_page(struct device *dev, dma_addr_t dma_addr)
{
	return pfn_to_page(PHYS_PFN(dma_to_phys(dev, dma_addr)));
}
