// What DMA back ends share: page allocations mapped through a back end's
// own map operation, their user mappings and scatter tables, kernel
// mappings of memory that is not physically contiguous, and the record
// that refuses every mapping.
#include <korvu/bug.h>
#include <korvu/dma-map-ops.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/iommu-dma.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/printk.h>
#include <korvu/scatterlist.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>

namespace {

unsigned int size_order(size_t size) { return (unsigned int)get_count_order((unsigned int)(PAGE_ALIGN(size) >> PAGE_SHIFT)); }

/* vmap areas made for DMA-coherent memory carry this flag. */
constexpr unsigned long VM_DMA_COHERENT = VM_COHERENT;

int dma_dummy_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
		   unsigned long attrs)
{
	return -ENXIO;
}

dma_addr_t dma_dummy_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
			      enum dma_data_direction dir, unsigned long attrs)
{
	return DMA_ADDR_INVALID;
}

/* Only reachable after a successful map, which never happens. */
void dma_dummy_unmap_page(struct device *dev, dma_addr_t dma_handle, size_t size, enum dma_data_direction dir,
			  unsigned long attrs)
{
	WARN_ON_ONCE(true);
}

int dma_dummy_map_sg(struct device *dev, struct scatterlist *sgl, int nelems, enum dma_data_direction dir,
		     unsigned long attrs)
{
	return -EINVAL;
}

void dma_dummy_unmap_sg(struct device *dev, struct scatterlist *sgl, int nelems, enum dma_data_direction dir,
			unsigned long attrs)
{
	WARN_ON_ONCE(true);
}

int dma_dummy_supported(struct device *hwdev, u64 mask) { return 0; }

} // namespace

extern "C" {

const struct dma_map_ops dma_dummy_ops = {
	.mmap = dma_dummy_mmap,
	.map_page = dma_dummy_map_page,
	.unmap_page = dma_dummy_unmap_page,
	.map_sg = dma_dummy_map_sg,
	.unmap_sg = dma_dummy_unmap_sg,
	.dma_supported = dma_dummy_supported,
};

struct page *dma_common_alloc_pages(struct device *dev, size_t size, dma_addr_t *dma_handle,
				    enum dma_data_direction dir, gfp_t gfp)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);
	struct page *page;

	page = alloc_pages_node(dev_to_node(dev), gfp, size_order(size));
	if (!page)
		return nullptr;

	if (use_dma_iommu(dev))
		*dma_handle = iommu_dma_map_page(dev, page, 0, size, dir, DMA_ATTR_SKIP_CPU_SYNC);
	else
		*dma_handle = ops->map_page(dev, page, 0, size, dir, DMA_ATTR_SKIP_CPU_SYNC);
	if (*dma_handle == DMA_ADDR_INVALID) {
		__free_pages(page, size_order(size));
		return nullptr;
	}
	memset(page_address(page), 0, size);
	return page;
}

void dma_common_free_pages(struct device *dev, size_t size, struct page *page, dma_addr_t dma_handle,
			   enum dma_data_direction dir)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	if (use_dma_iommu(dev))
		iommu_dma_unmap_page(dev, dma_handle, size, dir, DMA_ATTR_SKIP_CPU_SYNC);
	else if (ops->unmap_page)
		ops->unmap_page(dev, dma_handle, size, dir, DMA_ATTR_SKIP_CPU_SYNC);
	__free_pages(page, size_order(size));
}

struct page *dma_common_vaddr_to_page(void *cpu_addr)
{
	if (is_vmalloc_addr(cpu_addr))
		return vmalloc_to_page(cpu_addr);
	return virt_to_page(cpu_addr);
}

int dma_common_get_sgtable(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr,
			   size_t size, unsigned long attrs)
{
	struct page *page = dma_common_vaddr_to_page(cpu_addr);
	int ret = sg_alloc_table(sgt, 1, GFP_KERNEL);

	if (!ret)
		sg_set_page(sgt->sgl, page, (unsigned int)PAGE_ALIGN(size), 0);
	return ret;
}

int dma_common_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
		    unsigned long attrs)
{
	unsigned long user_count = vma_pages(vma);
	unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
	unsigned long off = vma->vm_pgoff;
	struct page *page = dma_common_vaddr_to_page(cpu_addr);

	vma->vm_page_prot = dma_pgprot(dev, vma->vm_page_prot, attrs);
	if (off >= count || user_count > count - off)
		return -ENXIO;
	return remap_pfn_range(vma, vma->vm_start, page_to_pfn(page) + off, user_count << PAGE_SHIFT,
			       vma->vm_page_prot);
}

struct page **dma_common_find_pages(void *cpu_addr)
{
	struct vm_struct *area = find_vm_area(cpu_addr);

	if (!area || !(area->flags & VM_DMA_COHERENT))
		return nullptr;
	WARN(area->flags != (VM_DMA_COHERENT | VM_VMAP), "unexpected flags in area: %p\n", cpu_addr);
	return area->pages;
}

void *dma_common_pages_remap(struct page **pages, size_t size, pgprot_t prot, const void *caller)
{
	void *vaddr = vmap(pages, (unsigned int)(PAGE_ALIGN(size) >> PAGE_SHIFT), VM_DMA_COHERENT, prot);

	/* The array comes back through the area. */
	if (vaddr)
		find_vm_area(vaddr)->pages = pages;
	return vaddr;
}

void *dma_common_contiguous_remap(struct page *page, size_t size, pgprot_t prot, const void *caller)
{
	unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
	struct page **pages;
	void *vaddr;

	pages = (struct page **)kvmalloc_array(count, sizeof(struct page *), GFP_KERNEL);
	if (!pages)
		return nullptr;
	for (unsigned long i = 0; i < count; i++)
		pages[i] = nth_page(page, i);
	vaddr = vmap(pages, (unsigned int)count, VM_DMA_COHERENT, prot);
	kvfree(pages);
	return vaddr;
}

void dma_common_free_remap(void *cpu_addr, size_t size)
{
	struct vm_struct *area = find_vm_area(cpu_addr);

	if (!area || !(area->flags & VM_DMA_COHERENT)) {
		WARN(1, "trying to free invalid coherent area: %p\n", cpu_addr);
		return;
	}
	vunmap(cpu_addr);
}

} // extern "C"
