// The software bounce pool.
//
// Until bounce buffering: no pool is made at boot (every device here can
// reach all memory, or its driver gets DMA_ADDR_INVALID), so the default
// pool has no slots and no device points at one. Nothing is ever bounced:
// a request for a slot fails as a full pool would, and there are no slots
// to copy through or release.
#include <korvu/printk.h>
#include <korvu/swiotlb.h>

extern "C" {

struct io_tlb_mem io_tlb_default_mem;

bool is_swiotlb_active(struct device *dev)
{
	struct io_tlb_mem *mem = dev->dma_io_tlb_mem;

	return mem && mem->nslabs;
}

dma_addr_t swiotlb_map(struct device *dev, phys_addr_t phys, size_t size, enum dma_data_direction dir,
		       unsigned long attrs)
{
	if (!(attrs & DMA_ATTR_NO_WARN))
		dev_warn_ratelimited(dev, "swiotlb buffer is full (sz: %zd bytes), total %lu (slots), used %lu (slots)\n",
				     size, 0UL, 0UL);
	return DMA_ADDR_INVALID;
}

void swiotlb_bounce(struct device *dev, phys_addr_t tlb_addr, size_t size, enum dma_data_direction dir,
		    struct io_tlb_pool *pool)
{
}

void swiotlb_release_slots(struct device *dev, phys_addr_t tlb_addr, struct io_tlb_pool *pool) {}

/* 128 slots of 2 KiB. */
size_t swiotlb_max_mapping_size(struct device *dev) { return (size_t)IO_TLB_SIZE * 128; }

int io_tlb_used_get(void *data, u64 *val)
{
	*val = (u64)atomic_long_read(&((struct io_tlb_mem *)data)->total_used);
	return 0;
}

int io_tlb_hiwater_get(void *data, u64 *val)
{
	*val = (u64)atomic_long_read(&((struct io_tlb_mem *)data)->used_hiwater);
	return 0;
}

int io_tlb_hiwater_set(void *data, u64 val)
{
	if (val)
		return -EINVAL;
	atomic_long_set(&((struct io_tlb_mem *)data)->used_hiwater, 0);
	return 0;
}

} // extern "C"
