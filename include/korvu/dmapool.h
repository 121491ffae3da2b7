/* Pools of small, fixed-size blocks of DMA-coherent memory for one
 * device, each with its bus address; blocks respect an alignment and
 * never cross an address boundary. */
#pragma once

#include <korvu/types.h>

struct device;
struct dma_pool;

extern "C" {
struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align, size_t boundary);
void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle);
void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma);
void dma_pool_destroy(struct dma_pool *pool);
struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align, size_t allocation);
void dmam_pool_destroy(struct dma_pool *pool);
}
