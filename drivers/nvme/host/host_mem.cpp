// SPDX-License-Identifier: GPL-2.0
/*
 * The host memory buffer a controller without enough memory of its own
 * borrows from the host: chunks of one size, described by a list the
 * controller reads. Chunk sizes are tried from min(preferred, 4 MiB)
 * down, halving, never below the controller's minimum descriptor size
 * (nor 8 KiB); the first size that gives at least the minimum total wins.
 */
#include <korvu/errno.h>
#include <korvu/nvme.h>
#include <korvu/slab.h>

namespace {

constexpr u64 HMB_MAX_CHUNK = 4ull << 20;
constexpr u64 HMB_MIN_CHUNK = 8192;

void free_bufs(struct nvme_host_mem *hm, const struct nvme_host_mem_alloc *a)
{
	for (u32 i = 0; i < hm->nr_descs; i++)
		a->chunk_free(a->ctx, (size_t)hm->descs[i].size * NVME_CTRL_PAGE_SIZE_HMB, hm->bufs[i],
			      hm->descs[i].addr);
	kfree(hm->bufs);
	a->descs_free(a->ctx, hm->descs_size, hm->descs, hm->descs_dma);
	hm->bufs = nullptr;
	hm->descs = nullptr;
	hm->nr_descs = 0;
}

/* One chunk size: true when at least min bytes were allocated. */
bool alloc_with_chunk(struct nvme_host_mem *hm, const struct nvme_host_mem_alloc *a, u64 min, u64 preferred,
		      u64 chunk, u32 hmmaxd)
{
	u64 entries = (preferred + chunk - 1) / chunk;
	if (hmmaxd && hmmaxd < entries)
		entries = hmmaxd;
	u32 descs_size = (u32)(entries * sizeof(struct nvme_host_mem_buf_desc));
	dma_addr_t descs_dma;
	auto *descs = static_cast<struct nvme_host_mem_buf_desc *>(a->descs_alloc(a->ctx, descs_size, &descs_dma));
	if (!descs)
		return false;
	void **bufs = static_cast<void **>(kcalloc(entries, sizeof(*bufs), GFP_KERNEL));
	if (!bufs) {
		a->descs_free(a->ctx, descs_size, descs, descs_dma);
		return false;
	}
	u64 size = 0;
	u32 i = 0;
	for (; size < preferred && i < entries; i++) {
		u64 len = preferred - size < chunk ? preferred - size : chunk;
		dma_addr_t dma;
		bufs[i] = a->chunk_alloc(a->ctx, (size_t)len, &dma);
		if (!bufs[i])
			break;
		descs[i].addr = dma;
		descs[i].size = (u32)(len / NVME_CTRL_PAGE_SIZE_HMB);
		descs[i].rsvd = 0;
		size += len;
	}
	hm->nr_descs = i;
	hm->descs_size = descs_size;
	hm->descs_dma = descs_dma;
	hm->descs = descs;
	hm->bufs = bufs;
	if (!i || (min && size < min)) {
		free_bufs(hm, a);
		return false;
	}
	hm->size = size;
	return true;
}

} // namespace

int nvme_alloc_host_mem(struct nvme_host_mem *hm, const struct nvme_host_mem_alloc *a, u64 min, u64 preferred,
			u32 hmminds, u32 hmmaxd)
{
	u64 floor = (u64)hmminds * NVME_CTRL_PAGE_SIZE_HMB;
	if (floor < HMB_MIN_CHUNK)
		floor = HMB_MIN_CHUNK;
	for (u64 chunk = preferred < HMB_MAX_CHUNK ? preferred : HMB_MAX_CHUNK; chunk >= floor; chunk /= 2)
		if (alloc_with_chunk(hm, a, min, preferred, chunk, hmmaxd))
			return 0;
	return -ENOMEM;
}

void nvme_free_host_mem_bufs(struct nvme_host_mem *hm, const struct nvme_host_mem_alloc *a)
{
	if (hm->descs)
		free_bufs(hm, a);
}
