/* The DMA mapping operations on IOMMU domains, as the DMA mapping
 * interface calls them for a device whose DMA an IOMMU translates. */
#pragma once

#include <korvu/dma-mapping.h>

extern "C" {
/* Declares, with C linkage, the calls that make memory reachable by a device and take it away
   again. The streaming calls turn a page, a scatterlist or a physical range into DMA addresses for
   the device, and the matching unmap call takes the mapping back with its size and direction.
   While such a mapping lives, the sync calls pass the buffer between CPU and device. The
   allocation calls instead create the memory together with its mapping. */
dma_addr_t iommu_dma_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
			      enum dma_data_direction dir, unsigned long attrs);
void iommu_dma_unmap_page(struct device *dev, dma_addr_t dma_handle, size_t size, enum dma_data_direction dir,
			  unsigned long attrs);
int iommu_dma_map_sg(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
		     unsigned long attrs);
/* By the rule of the DMA mapping interface, nents is the count that was given to the map call, not
   the possibly smaller number of DMA segments it returned. */
void iommu_dma_unmap_sg(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
			unsigned long attrs);
/* Starts from a physical address instead of a struct page, so it suits ranges that have no page
   behind them, such as device registers. */
dma_addr_t iommu_dma_map_resource(struct device *dev, phys_addr_t phys, size_t size, enum dma_data_direction dir,
				  unsigned long attrs);
void iommu_dma_unmap_resource(struct device *dev, dma_addr_t handle, size_t size, enum dma_data_direction dir,
			      unsigned long attrs);
void iommu_dma_sync_single_for_cpu(struct device *dev, dma_addr_t dma_handle, size_t size,
				   enum dma_data_direction dir);
void iommu_dma_sync_single_for_device(struct device *dev, dma_addr_t dma_handle, size_t size,
				      enum dma_data_direction dir);
void iommu_dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sgl, int nelems, enum dma_data_direction dir);
void iommu_dma_sync_sg_for_device(struct device *dev, struct scatterlist *sgl, int nelems,
				  enum dma_data_direction dir);
/* Two addresses come back: the CPU's as the return value and the device's through *handle. Keep
   both, since iommu_dma_free() asks for them along with the size. */
void *iommu_dma_alloc(struct device *dev, size_t size, dma_addr_t *handle, gfp_t gfp, unsigned long attrs);
void iommu_dma_free(struct device *dev, size_t size, void *cpu_addr, dma_addr_t handle, unsigned long attrs);
struct sg_table *iommu_dma_alloc_noncontiguous(struct device *dev, size_t size, enum dma_data_direction dir,
					       gfp_t gfp, unsigned long attrs);
void iommu_dma_free_noncontiguous(struct device *dev, size_t size, struct sg_table *sgt, enum dma_data_direction dir);
void *iommu_dma_vmap_noncontiguous(struct device *dev, size_t size, struct sg_table *sgt);
int iommu_dma_mmap_noncontiguous(struct device *dev, struct vm_area_struct *vma, size_t size, struct sg_table *sgt);
int iommu_dma_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
		   unsigned long attrs);
int iommu_dma_get_sgtable(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr,
			  size_t size, unsigned long attrs);
size_t iommu_dma_max_mapping_size(struct device *dev);
size_t iommu_dma_opt_mapping_size(void);
unsigned long iommu_dma_get_merge_boundary(struct device *dev);
}
