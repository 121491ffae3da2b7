/* The software bounce pool: slots in memory every device can reach, into
 * which buffers a device cannot reach are copied for the length of a
 * mapping. The direct DMA path looks up, copies through and releases
 * slots here. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/dma-mapping.h>
#include <korvu/types.h>

/* One contiguous range of slots. */
struct io_tlb_pool {
	phys_addr_t start; /* first byte */
	phys_addr_t end;   /* one past the last byte */
	void *vaddr;
	unsigned long nslabs;
};

/* A device's bounce pool. */
struct io_tlb_mem {
	struct io_tlb_pool defpool;
	unsigned long nslabs; /* 2 KiB slots; 0 means no pool */
	bool force_bounce;    /* every mapping of the device bounces */
	atomic_long_t total_used;
	atomic_long_t used_hiwater;
};

#define IO_TLB_SHIFT 11
#define IO_TLB_SIZE (1 << IO_TLB_SHIFT)

extern "C" {

extern struct io_tlb_mem io_tlb_default_mem;

/* The pool itself (kernel/dma/swiotlb_provisional.cpp). */
bool is_swiotlb_active(struct device *dev);
dma_addr_t swiotlb_map(struct device *dev, phys_addr_t phys, size_t size, enum dma_data_direction dir,
		       unsigned long attrs);
void swiotlb_bounce(struct device *dev, phys_addr_t tlb_addr, size_t size, enum dma_data_direction dir,
		    struct io_tlb_pool *pool);
void swiotlb_release_slots(struct device *dev, phys_addr_t tlb_addr, struct io_tlb_pool *pool);
size_t swiotlb_max_mapping_size(struct device *dev);
int io_tlb_used_get(void *data, u64 *val);
int io_tlb_hiwater_get(void *data, u64 *val);
int io_tlb_hiwater_set(void *data, u64 val);

/* What the direct path calls on unmap and sync (kernel/dma/pool.cpp). */
void __swiotlb_sync_single_for_cpu(struct device *dev, phys_addr_t tlb_addr, size_t size,
				   enum dma_data_direction dir, struct io_tlb_pool *pool);
void __swiotlb_sync_single_for_device(struct device *dev, phys_addr_t tlb_addr, size_t size,
				      enum dma_data_direction dir, struct io_tlb_pool *pool);
void __swiotlb_tbl_unmap_single(struct device *dev, phys_addr_t tlb_addr, size_t size, enum dma_data_direction dir,
				unsigned long attrs, struct io_tlb_pool *pool);
phys_addr_t default_swiotlb_base(void);
phys_addr_t default_swiotlb_limit(void);

} // extern "C"

static inline bool is_swiotlb_force_bounce(struct device *dev)
{
	struct io_tlb_mem *mem = dev->dma_io_tlb_mem;

	return mem && mem->force_bounce;
}

/* The pool paddr belongs to, or none. */
static inline struct io_tlb_pool *swiotlb_find_pool(struct device *dev, phys_addr_t paddr)
{
	struct io_tlb_mem *mem = dev->dma_io_tlb_mem;

	if (!mem || !mem->nslabs)
		return nullptr;
	if (paddr >= mem->defpool.start && paddr < mem->defpool.end)
		return &mem->defpool;
	return nullptr;
}
