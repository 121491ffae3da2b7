// DMA on IOMMU domains.
//
// Until the IOMMU core and its DMA path: no IOMMU is registered, so no
// device ever gets a translating domain (dma_iommu stays clear) and the
// mapping interface never calls these. Each one that is reached anyway
// warns once and fails the way the interface reports failure.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/iommu-dma.h>

extern "C" {

// Stands in for DMA mapping, syncing, allocation and user mapping through an IOMMU, without doing
// any of that work. An operation that is called warns at most once from its own call site, then
// returns the failure value that fits its type: DMA_ADDR_INVALID for an address, nullptr for a
// pointer, a negative errno for an int, nothing for void. The size and merge queries at the end
// stay silent and return constants. No arguments are read and no state is kept, so the calls need
// no order.
dma_addr_t iommu_dma_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
			      enum dma_data_direction dir, unsigned long attrs)
{
	WARN_ON_ONCE(1);
	return DMA_ADDR_INVALID;
}

void iommu_dma_unmap_page(struct device *dev, dma_addr_t dma_handle, size_t size, enum dma_data_direction dir,
			  unsigned long attrs)
{
	WARN_ON_ONCE(1);
}

// Failure is a negative errno, so a caller must test the sign and not treat the result as a count
// of mapped entries.
int iommu_dma_map_sg(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
		     unsigned long attrs)
{
	WARN_ON_ONCE(1);
	return -EINVAL;
}

void iommu_dma_unmap_sg(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
			unsigned long attrs)
{
	WARN_ON_ONCE(1);
}

dma_addr_t iommu_dma_map_resource(struct device *dev, phys_addr_t phys, size_t size, enum dma_data_direction dir,
				  unsigned long attrs)
{
	WARN_ON_ONCE(1);
	return DMA_ADDR_INVALID;
}

void iommu_dma_unmap_resource(struct device *dev, dma_addr_t handle, size_t size, enum dma_data_direction dir,
			      unsigned long attrs)
{
	WARN_ON_ONCE(1);
}

void iommu_dma_sync_single_for_cpu(struct device *dev, dma_addr_t dma_handle, size_t size,
				   enum dma_data_direction dir)
{
	WARN_ON_ONCE(1);
}

void iommu_dma_sync_single_for_device(struct device *dev, dma_addr_t dma_handle, size_t size,
				      enum dma_data_direction dir)
{
	WARN_ON_ONCE(1);
}

void iommu_dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sgl, int nelems, enum dma_data_direction dir)
{
	WARN_ON_ONCE(1);
}

void iommu_dma_sync_sg_for_device(struct device *dev, struct scatterlist *sgl, int nelems, enum dma_data_direction dir)
{
	WARN_ON_ONCE(1);
}

// On failure *handle is left unwritten, so the returned pointer must be tested before the handle
// is used.
void *iommu_dma_alloc(struct device *dev, size_t size, dma_addr_t *handle, gfp_t gfp, unsigned long attrs)
{
	WARN_ON_ONCE(1);
	return nullptr;
}

void iommu_dma_free(struct device *dev, size_t size, void *cpu_addr, dma_addr_t handle, unsigned long attrs)
{
	WARN_ON_ONCE(1);
}

struct sg_table *iommu_dma_alloc_noncontiguous(struct device *dev, size_t size, enum dma_data_direction dir,
					       gfp_t gfp, unsigned long attrs)
{
	WARN_ON_ONCE(1);
	return nullptr;
}

void iommu_dma_free_noncontiguous(struct device *dev, size_t size, struct sg_table *sgt, enum dma_data_direction dir)
{
	WARN_ON_ONCE(1);
}

void *iommu_dma_vmap_noncontiguous(struct device *dev, size_t size, struct sg_table *sgt)
{
	WARN_ON_ONCE(1);
	return nullptr;
}

int iommu_dma_mmap_noncontiguous(struct device *dev, struct vm_area_struct *vma, size_t size, struct sg_table *sgt)
{
	WARN_ON_ONCE(1);
	return -ENXIO;
}

int iommu_dma_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
		   unsigned long attrs)
{
	WARN_ON_ONCE(1);
	return -ENXIO;
}

// sgt is left as the caller passed it, so after the error there is no table to walk or free.
int iommu_dma_get_sgtable(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr,
			  size_t size, unsigned long attrs)
{
	WARN_ON_ONCE(1);
	return -ENXIO;
}

// SIZE_MAX sets no limit: a caller taking the smaller of this and its own 65536 keeps 65536.
size_t iommu_dma_max_mapping_size(struct device *dev) { return SIZE_MAX; }

size_t iommu_dma_opt_mapping_size(void) { return SIZE_MAX; }

// Zero means there is no boundary at which segments could be merged.
unsigned long iommu_dma_get_merge_boundary(struct device *dev) { return 0; }

} // extern "C"
