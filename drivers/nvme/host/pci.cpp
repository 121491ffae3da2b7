/* The PCI Express transport of the NVMe host driver: the PCI driver
 * "nvme", its parameters, probing a function up to a live controller,
 * enabling the function and its admin queue, the reset work that brings a
 * controller back from any failure, removal, and the transport's
 * operations for the core. Queues are pci_queues.cpp, the I/O path
 * pci_io.cpp, time-outs and everything that takes a controller down
 * pci_recovery.cpp.
 *
 * One nvme_dev per PCI function. Queue 0 is the admin queue, served by
 * the admin tag set; queues 1..max_qid are I/O queues, one blk-mq hardware
 * context each: default and read queues completed from their interrupt
 * vector, poll queues only by polling. */
#include <korvu/bio.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/delay.h>
#include <korvu/dev_printk.h>
#include <korvu/device/class.h>
#include <korvu/dma-mapping.h>
#include <korvu/dmi.h>
#include <korvu/dmapool.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/idr.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/io.h>
#include <korvu/jiffies.h>
#include <korvu/mm.h>
#include <korvu/kstrtox.h>
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "nvme."
#include <korvu/moduleparam.h>
#include <korvu/sysfs.h>
#include <korvu/mutex.h>
#include <korvu/nvme.h>
#include <korvu/pci.h>
#include <korvu/pm.h>
#include <korvu/printk.h>
#include <korvu/sched/mm.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "pci.h"

/* The transport's parameters; the queue ones are read at the next
 * queue set-up. */
namespace nvme_pci {

int use_threaded_interrupts;
module_param(use_threaded_interrupts, int, 0444);
bool use_cmb_sqes = true;
module_param(use_cmb_sqes, bool, 0444);
unsigned int max_host_mem_size_mb = 128;
module_param(max_host_mem_size_mb, uint, 0444);
unsigned int sgl_threshold = 32768;
module_param(sgl_threshold, uint, 0644);
bool noacpi;
module_param(noacpi, bool, 0444);

namespace {

int io_queue_depth_set(const char *val, const struct kernel_param *kp)
{
	return param_set_uint_minmax(val, kp, 2, 4095);
}
const struct kernel_param_ops io_queue_depth_ops = {
	.set = io_queue_depth_set,
	.get = param_get_uint,
};

/* At most one queue of a kind per possible processor. */
int io_queue_count_set(const char *val, const struct kernel_param *kp)
{
	unsigned int n;
	int ret = kstrtouint(val, 10, &n);
	if (ret || n > num_possible_cpus())
		return -EINVAL;
	return param_set_uint(val, kp);
}
const struct kernel_param_ops io_queue_count_ops = {
	.set = io_queue_count_set,
	.get = param_get_uint,
};

} // namespace

unsigned int io_queue_depth = 1024;
module_param_cb(io_queue_depth, &io_queue_depth_ops, &io_queue_depth, 0644);
unsigned int write_queues;
module_param_cb(write_queues, &io_queue_count_ops, &write_queues, 0644);
unsigned int poll_queues;
module_param_cb(poll_queues, &io_queue_count_ops, &poll_queues, 0644);

} // namespace nvme_pci

namespace {

u64 reg_read64(struct nvme_dev *dev, unsigned int off) { return ioread64_lo_hi((char __iomem *)dev->bar + off); }
void reg_write64(struct nvme_dev *dev, unsigned int off, u64 v) { iowrite64_lo_hi(v, (char __iomem *)dev->bar + off); }

/* The controller memory buffer is found and reported; with no
 * peer-to-peer memory provider to hand it to, it is never used, and
 * queues stay in host memory. */
void map_cmb(struct nvme_dev *dev)
{
	if (dev->cmb_size)
		return;
	if (NVME_CAP_CMBS(dev->ctrl.cap))
		nvme_reg_write32(dev, NVME_REG_CMBMSC, NVME_CMBMSC_CRE);
	dev->cmbsz = nvme_reg_read32(dev, NVME_REG_CMBSZ);
	if (!dev->cmbsz)
		return;
	dev->cmbloc = nvme_reg_read32(dev, NVME_REG_CMBLOC);
	u64 unit = 4096ull << (4 * ((dev->cmbsz >> 8) & 0xf));
	u64 size = unit * (dev->cmbsz >> 12);
	u64 offset = unit * (dev->cmbloc >> 12);
	int bar = (int)(dev->cmbloc & 0x7);
	u64 bar_size = pci_resource_len(dev->pdev, bar);
	if (offset > bar_size)
		return;
	if (size > bar_size - offset)
		size = bar_size - offset;
	u64 start = pci_resource_start(dev->pdev, bar);
	if (!size || (size & (PAGE_SIZE - 1)) || (start & (PAGE_SIZE - 1)))
		return;
	if (NVME_CAP_CMBS(dev->ctrl.cap))
		iowrite64_hi_lo((start + offset) | NVME_CMBMSC_CRE | NVME_CMBMSC_CMSE,
				(char __iomem *)dev->bar + NVME_REG_CMBMSC);
	dev_warn(dev->ctrl.device, "failed to register the CMB\n");
	iowrite64_hi_lo(0, (char __iomem *)dev->bar + NVME_REG_CMBMSC);
}

/* Bytes of the doorbell area n I/O queues (and the admin queue) need. */
unsigned long db_bar_size(struct nvme_dev *dev, unsigned int nr_io_queues)
{
	return NVME_REG_DBS + (nr_io_queues + 1) * 8ul * dev->db_stride;
}

/* Configures and enables the admin queue on a disabled controller. */
int configure_admin_queue(struct nvme_dev *dev)
{
	struct pci_dev *pdev = dev->pdev;
	int result = nvme_remap_bar(dev, db_bar_size(dev, 0));
	if (result < 0)
		return result;
	dev->subsystem = false;
	if (nvme_reg_read32(dev, NVME_REG_VS) >= 0x10100) {
		dev->subsystem = NVME_CAP_NSSRC(dev->ctrl.cap);
		if (dev->subsystem && (nvme_reg_read32(dev, NVME_REG_CSTS) & NVME_CSTS_NSSRO))
			nvme_reg_write32(dev, NVME_REG_CSTS, NVME_CSTS_NSSRO);
	}
	dev->ctrl.subsystem = dev->subsystem;
	result = nvme_disable_ctrl(&dev->ctrl, false);
	if (result < 0) {
		/* A controller that will not disable gets a function reset. */
		result = pci_reset_function_locked(pdev);
		if (result < 0)
			return result;
		pci_restore_state(pdev);
		result = nvme_disable_ctrl(&dev->ctrl, false);
		if (result < 0)
			return result;
		dev_info(dev->ctrl.device, "controller reset completed after pcie flr\n");
	}
	if (nvme_alloc_queue(dev, 0, NVME_AQ_DEPTH))
		return -ENOMEM;
	dev->ctrl.numa_node = dev_to_node(dev->dev);
	struct nvme_queue *nvmeq = &dev->queues[0];
	u32 aqa = (nvmeq->q_depth - 1) | ((nvmeq->q_depth - 1) << 16);
	nvme_reg_write32(dev, NVME_REG_AQA, aqa);
	reg_write64(dev, NVME_REG_ASQ, nvmeq->sq_dma_addr);
	reg_write64(dev, NVME_REG_ACQ, nvmeq->cq_dma_addr);
	result = nvme_enable_ctrl(&dev->ctrl);
	if (result)
		return result;
	nvmeq->cq_vector = 0;
	nvme_init_queue(nvmeq, 0);
	result = queue_request_irq(nvmeq);
	if (result) {
		dev->online_queues--;
		nvme_disable_ctrl(&dev->ctrl, false);
		return result;
	}
	set_bit(NVMEQ_ENABLED, &nvmeq->flags);
	return 0;
}

/* Only the admin queue's request queue goes, once, and whoever still
 * waits on it is failed first. */
void remove_admin(struct nvme_dev *dev)
{
	if (dev->ctrl.admin_q && !blk_queue_dying(dev->ctrl.admin_q)) {
		nvme_unquiesce_admin_queue(&dev->ctrl);
		nvme_remove_admin_tag_set(&dev->ctrl);
		dev->ctrl.admin_q = nullptr;
		dev->ctrl.admin_tagset = nullptr;
	}
}

unsigned int io_tag_set_maps(struct nvme_dev *dev)
{
	if (dev->io_queues[HCTX_TYPE_POLL])
		return 3;
	return dev->io_queues[HCTX_TYPE_READ] ? 2 : 1;
}

void set_integrity_segments(struct nvme_ctrl *ctrl)
{
	ctrl->max_integrity_segments = (ctrl->ops->flags & NVME_F_FABRICS) || (ctrl->sgls & (1u << 19)) ? 15 : 1;
}

} // namespace

void nvme_dev_remove_admin(struct nvme_dev *dev) { remove_admin(dev); }

extern "C" {

int nvme_remap_bar(struct nvme_dev *dev, unsigned long size)
{
	struct pci_dev *pdev = dev->pdev;
	if (size <= dev->bar_mapped_size)
		return 0;
	if (size > pci_resource_len(pdev, 0))
		return -ENOMEM;
	if (dev->bar)
		iounmap(dev->bar);
	dev->bar = ioremap(pci_resource_start(pdev, 0), size);
	if (!dev->bar) {
		dev->bar_mapped_size = 0;
		return -ENOMEM;
	}
	dev->bar_mapped_size = size;
	dev->dbs = reinterpret_cast<u32 __iomem *>((char __iomem *)dev->bar + NVME_REG_DBS);
	return 0;
}

int nvme_pci_enable(struct nvme_dev *dev)
{
	struct pci_dev *pdev = dev->pdev;
	struct nvme_ctrl *ctrl = &dev->ctrl;
	int result = -ENOMEM;
	if (pci_enable_device_mem(pdev))
		return result;
	pci_set_master(pdev);
	if (nvme_reg_read32(dev, NVME_REG_CSTS) == ~0u) {
		result = -ENODEV;
		goto disable;
	}
	{
		unsigned int flags = PCI_VECTOR_INTX | PCI_VECTOR_MSIX;
		if (!(ctrl->quirks & NVME_QUIRK_BROKEN_MSI))
			flags |= PCI_VECTOR_MSI;
		result = pci_alloc_irq_vectors(pdev, 1, 1, flags);
		if (result < 0)
			goto disable;
		dev->num_vecs = 1;
	}
	ctrl->cap = reg_read64(dev, NVME_REG_CAP);
	dev->q_depth = (u32)NVME_CAP_MQES(ctrl->cap) + 1;
	if (dev->q_depth > READ_ONCE(nvme_pci::io_queue_depth))
		dev->q_depth = READ_ONCE(nvme_pci::io_queue_depth);
	dev->db_stride = 1u << NVME_CAP_STRIDE(ctrl->cap);
	dev->dbs = reinterpret_cast<u32 __iomem *>((char __iomem *)dev->bar + NVME_REG_DBS);
	dev->io_sqes = (ctrl->quirks & NVME_QUIRK_128_BYTES_SQES) ? 7 : 6;
	if (ctrl->quirks & NVME_QUIRK_QDEPTH_ONE) {
		dev->q_depth = 2;
	} else if (pdev->vendor == 0x144d && (pdev->device == 0xa821 || pdev->device == 0xa822) &&
		   NVME_CAP_MQES(ctrl->cap) == 0) {
		dev->q_depth = 64;
		dev_err(ctrl->device, "detected PM1725 NVMe controller, set queue depth=%u\n", dev->q_depth);
	}
	/* The admin queue's tags and the one I/O queue's are one set. */
	if ((ctrl->quirks & NVME_QUIRK_SHARED_TAGS) && dev->q_depth < NVME_AQ_DEPTH + 2) {
		dev->q_depth = NVME_AQ_DEPTH + 2;
		dev_warn(ctrl->device, "IO queue depth clamped to %d\n", dev->q_depth);
	}
	/* Zero-based; as the tag depth it leaves one ring slot empty, so a
	 * full ring is told from an empty one. */
	ctrl->sqsize = (u16)(dev->q_depth - 1);
	map_cmb(dev);
	pci_save_state(pdev);
	result = configure_admin_queue(dev);
	if (result)
		goto free_irq;
	return 0;
free_irq:
	pci_free_irq_vectors(pdev);
	dev->num_vecs = 0;
disable:
	pci_disable_device(pdev);
	return result;
}

namespace {

void reset_ctrl(struct work_struct *work)
{
	struct nvme_dev *dev = container_of(work, struct nvme_dev, ctrl.reset_work);
	struct nvme_ctrl *ctrl = &dev->ctrl;
	/* The last configuration asked for a normal shutdown: this reset
	 * follows a suspend or a disable of that kind. */
	bool was_suspend = !!(ctrl->ctrl_config & NVME_CC_SHN_NORMAL);
	int result;
	if (READ_ONCE(ctrl->state) != NVME_CTRL_RESETTING) {
		dev_warn(ctrl->device, "ctrl state %d is not RESETTING\n", (int)READ_ONCE(ctrl->state));
		result = -ENODEV;
		goto out;
	}
	/* A time-out disabled it already; "reset_controller" did not. */
	if (ctrl->ctrl_config & NVME_CC_ENABLE)
		nvme_dev_disable(dev, false);
	nvme_sync_queues(ctrl);
	mutex_lock(&dev->shutdown_lock);
	result = nvme_pci_enable(dev);
	if (result) {
		mutex_unlock(&dev->shutdown_lock);
		goto out;
	}
	nvme_unquiesce_admin_queue(ctrl);
	mutex_unlock(&dev->shutdown_lock);

	if (!nvme_change_ctrl_state(ctrl, NVME_CTRL_CONNECTING)) {
		dev_warn(ctrl->device, "failed to mark controller CONNECTING\n");
		result = -EBUSY;
		goto out;
	}
	result = nvme_init_ctrl_finish(ctrl, was_suspend);
	if (result)
		goto out;
	set_integrity_segments(ctrl);
	nvme_dbbuf_dma_alloc(dev);
	result = nvme_setup_host_mem(dev);
	if (result < 0)
		goto out;
	result = nvme_setup_io_queues(dev);
	if (result)
		goto out;

	if (dev->online_queues > 1) {
		nvme_dbbuf_set(dev);
		nvme_pci_unquiesce_io_queues(dev);
		/* Requests that cannot drain must fail the controller, not hold
		 * the reset (and every writer behind it) for ever. */
		if (nvme_wait_freeze_timeout(ctrl, (long)nvme_core_io_timeout() * HZ) <= 0) {
			dev_warn(ctrl->device, "Device not ready; aborting reset\n");
			result = -ENODEV;
			goto out_unfreeze;
		}
		if (!ctrl->tagset) {
			nvme_alloc_io_tag_set(ctrl, &dev->tagset, &nvme_mq_ops, io_tag_set_maps(dev),
					      sizeof(struct nvme_iod));
		} else {
			/* A disable is running: it wins, and the reset ends. */
			if (!mutex_trylock(&dev->shutdown_lock)) {
				result = 0;
				goto out_unfreeze;
			}
			if (!dev->online_queues) {
				mutex_unlock(&dev->shutdown_lock);
				result = 0;
				goto out_unfreeze;
			}
			blk_mq_update_nr_hw_queues(ctrl->tagset, (int)dev->online_queues - 1);
			nvme_free_queues(dev, dev->online_queues);
			mutex_unlock(&dev->shutdown_lock);
		}
		nvme_unfreeze(ctrl);
	} else {
		dev_warn(ctrl->device, "IO queues lost\n");
		nvme_mark_namespaces_dead(ctrl);
		nvme_pci_unquiesce_io_queues(dev);
		nvme_remove_namespaces(ctrl);
		if (ctrl->tagset)
			nvme_remove_io_tag_set(ctrl);
	}

	if (!nvme_change_ctrl_state(ctrl, NVME_CTRL_LIVE)) {
		dev_warn(ctrl->device, "failed to mark controller live state\n");
		result = -ENODEV;
		goto out;
	}
	nvme_start_ctrl(ctrl);
	return;
out_unfreeze:
	nvme_unfreeze(ctrl);
out:
	/* Waiters in nvme_wait_reset, which may hold the function's lock,
	 * are let go by DELETING. */
	dev_warn(ctrl->device, "Disabling device after reset failure: %d\n", result);
	nvme_change_ctrl_state(ctrl, NVME_CTRL_DELETING);
	nvme_dev_disable(dev, true);
	nvme_sync_queues(ctrl);
	nvme_mark_namespaces_dead(ctrl);
	nvme_pci_unquiesce_io_queues(dev);
	nvme_change_ctrl_state(ctrl, NVME_CTRL_DEAD);
}

} // namespace

/* The reset runs while reclaim may be waiting for this controller's
 * writes (swap on it): its allocations must not wait for that I/O. */
void nvme_reset_work(struct work_struct *work)
{
	unsigned int noio = memalloc_noio_save();
	reset_ctrl(work);
	memalloc_noio_restore(noio);
}

int nvme_pci_subsystem_reset(struct nvme_ctrl *ctrl)
{
	struct nvme_dev *dev = to_nvme_dev(ctrl);
	Guard<struct mutex> g(&dev->shutdown_lock);
	if (!dev->bar_mapped_size)
		return -ENODEV;
	if (!nvme_change_ctrl_state(ctrl, NVME_CTRL_RESETTING))
		return -EBUSY;
	nvme_reg_write32(dev, NVME_REG_NSSR, NVME_SUBSYS_RESET);
	/* The link drops: the error handling brings the controller back. */
	if (nvme_change_ctrl_state(ctrl, NVME_CTRL_CONNECTING) && nvme_change_ctrl_state(ctrl, NVME_CTRL_LIVE))
		nvme_reg_read32(dev, NVME_REG_CSTS);
	return 0;
}

bool nvme_pci_supports_pci_p2pdma(struct nvme_ctrl *ctrl)
{
	return dma_pci_p2pdma_supported(to_nvme_dev(ctrl)->dev);
}

} // extern "C"

namespace {

/* The host memory buffer's chunks come from the DMA layer unmapped:
 * only the controller touches them. */
constexpr unsigned long HMB_ATTRS = DMA_ATTR_NO_KERNEL_MAPPING | DMA_ATTR_NO_WARN;
void *hmb_chunk_alloc(void *ctx, size_t len, dma_addr_t *dma)
{
	return dma_alloc_attrs(static_cast<struct nvme_dev *>(ctx)->dev, len, dma, GFP_KERNEL, HMB_ATTRS);
}
void hmb_chunk_free(void *ctx, size_t len, void *buf, dma_addr_t dma)
{
	dma_free_attrs(static_cast<struct nvme_dev *>(ctx)->dev, len, buf, dma, HMB_ATTRS);
}
void *hmb_descs_alloc(void *ctx, size_t len, dma_addr_t *dma)
{
	return dma_alloc_coherent(static_cast<struct nvme_dev *>(ctx)->dev, len, dma, GFP_KERNEL);
}
void hmb_descs_free(void *ctx, size_t len, void *descs, dma_addr_t dma)
{
	dma_free_coherent(static_cast<struct nvme_dev *>(ctx)->dev, len, descs, dma);
}
struct nvme_host_mem_alloc hmb_alloc(struct nvme_dev *dev)
{
	return {dev, hmb_chunk_alloc, hmb_chunk_free, hmb_descs_alloc, hmb_descs_free};
}

constexpr u32 NVME_FEAT_HOST_MEM_BUF = 0x0d;
constexpr u32 NVME_HOST_MEM_ENABLE = 1 << 0;
constexpr u32 NVME_HOST_MEM_RETURN = 1 << 1;

} // namespace

int nvme_set_host_mem(struct nvme_dev *dev, u32 bits)
{
	struct nvme_host_mem *hm = &dev->host_mem;
	struct nvme_command c = {};
	c.opcode = nvme_admin_set_features;
	c.cdw10 = NVME_FEAT_HOST_MEM_BUF;
	c.cdw11 = bits;
	c.cdw12 = (u32)(hm->size >> 12);
	c.cdw13 = (u32)hm->descs_dma;
	c.cdw14 = (u32)(hm->descs_dma >> 32);
	c.cdw15 = hm->nr_descs;
	int ret = nvme_submit_sync_cmd(dev->ctrl.admin_q, &c, nullptr, 0);
	if (ret)
		dev_warn(dev->ctrl.device, "failed to set host mem (err %d, flags %#x).\n", ret, bits);
	else
		dev->hmb = bits & NVME_HOST_MEM_ENABLE;
	return ret;
}

void nvme_free_host_mem(struct nvme_dev *dev)
{
	struct nvme_host_mem_alloc a = hmb_alloc(dev);
	nvme_free_host_mem_bufs(&dev->host_mem, &a);
}

/* A controller that asks for host memory gets what can be had; running
 * without it is no error. */
int nvme_setup_host_mem(struct nvme_dev *dev)
{
	struct nvme_ctrl *ctrl = &dev->ctrl;
	if (!ctrl->hmpre)
		return 0;
	u64 max = (u64)nvme_pci::max_host_mem_size_mb << 20;
	u64 preferred = (u64)ctrl->hmpre * 4096;
	if (preferred > max)
		preferred = max;
	u64 min = (u64)ctrl->hmmin * 4096;
	if (min > max) {
		dev_warn(ctrl->device, "min host memory (%lld MiB) above limit (%d MiB).\n", (long long)(min >> 20),
			 (int)nvme_pci::max_host_mem_size_mb);
		nvme_free_host_mem(dev);
		return 0;
	}
	u32 bits = NVME_HOST_MEM_ENABLE;
	if (dev->host_mem.descs) {
		if (dev->host_mem.size >= min)
			bits |= NVME_HOST_MEM_RETURN;
		else
			nvme_free_host_mem(dev);
	}
	if (!dev->host_mem.descs) {
		struct nvme_host_mem_alloc a = hmb_alloc(dev);
		if (nvme_alloc_host_mem(&dev->host_mem, &a, min, preferred, ctrl->hmminds, ctrl->hmmaxd)) {
			dev_warn(ctrl->device, "failed to allocate host memory buffer.\n");
			return 0;
		}
		dev_info(ctrl->device, "allocated %lld MiB host memory buffer.\n", (long long)(dev->host_mem.size >> 20));
	}
	int ret = nvme_set_host_mem(dev, bits);
	if (ret)
		nvme_free_host_mem(dev);
	return ret;
}

namespace {

/* The transport's operations for the core. */
int nvme_pci_reg_read32(struct nvme_ctrl *ctrl, u32 off, u32 *val)
{
	*val = nvme_reg_read32(to_nvme_dev(ctrl), off);
	return 0;
}
int nvme_pci_reg_write32(struct nvme_ctrl *ctrl, u32 off, u32 val)
{
	nvme_reg_write32(to_nvme_dev(ctrl), off, val);
	return 0;
}
int nvme_pci_reg_read64(struct nvme_ctrl *ctrl, u32 off, u64 *val)
{
	*val = reg_read64(to_nvme_dev(ctrl), off);
	return 0;
}
/* The last controller reference: every namespace disk, whose queue
 * belongs to the tag set, is gone. */
void nvme_pci_free_ctrl(struct nvme_ctrl *ctrl)
{
	struct nvme_dev *dev = to_nvme_dev(ctrl);
	if (ctrl->tagset)
		nvme_remove_io_tag_set(ctrl);
	put_device(dev->dev);
	kfree(dev->queues);
	kfree(dev);
}
int nvme_pci_get_address(struct nvme_ctrl *ctrl, char *buf, int size)
{
	return snprintf(buf, (size_t)size, "%s\n", pci_name(to_nvme_dev(ctrl)->pdev));
}
void nvme_pci_print_device_info(struct nvme_ctrl *ctrl)
{
	struct nvme_dev *dev = to_nvme_dev(ctrl);
	struct nvme_subsystem *subsys = ctrl->subsys;
	dev_err(ctrl->device, "VID:DID %04x:%04x model:%.*s firmware:%.*s\n", dev->pdev->vendor, dev->pdev->device,
		nvme_trimmed_len(subsys->model, (int)sizeof(subsys->model)), subsys->model,
		nvme_trimmed_len(subsys->firmware_rev, (int)sizeof(subsys->firmware_rev)), subsys->firmware_rev);
}

/* The controller memory buffer's registers, when there is one. */
ssize_t cmb_show(struct device *d, struct device_attribute *attr, char *buf)
{
	struct nvme_dev *dev = to_nvme_dev(static_cast<struct nvme_ctrl *>(dev_get_drvdata(d)));
	return sysfs_emit(buf, "cmbloc : x%08x\ncmbsz  : x%08x\n", dev->cmbloc, dev->cmbsz);
}
ssize_t cmbloc_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%u\n", to_nvme_dev(static_cast<struct nvme_ctrl *>(dev_get_drvdata(d)))->cmbloc);
}
ssize_t cmbsz_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%u\n", to_nvme_dev(static_cast<struct nvme_ctrl *>(dev_get_drvdata(d)))->cmbsz);
}
ssize_t hmb_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", to_nvme_dev(static_cast<struct nvme_ctrl *>(dev_get_drvdata(d)))->hmb);
}
ssize_t hmb_store(struct device *d, struct device_attribute *attr, const char *buf, size_t count)
{
	struct nvme_dev *dev = to_nvme_dev(static_cast<struct nvme_ctrl *>(dev_get_drvdata(d)));
	bool enable;
	if (kstrtobool(buf, &enable))
		return -EINVAL;
	if (enable == dev->hmb)
		return (ssize_t)count;
	int ret;
	if (enable) {
		ret = nvme_setup_host_mem(dev);
	} else {
		ret = nvme_set_host_mem(dev, 0);
		if (!ret)
			nvme_free_host_mem(dev);
	}
	return ret < 0 ? ret : (ssize_t)count;
}
DEVICE_ATTR_RO(cmb);
DEVICE_ATTR_RO(cmbloc);
DEVICE_ATTR_RO(cmbsz);
DEVICE_ATTR_RW(hmb);
struct attribute *nvme_pci_attrs[] = {&dev_attr_cmb.attr, &dev_attr_cmbloc.attr, &dev_attr_cmbsz.attr,
				      &dev_attr_hmb.attr, nullptr};

umode_t nvme_pci_attrs_are_visible(struct kobject *kobj, struct attribute *a, int n)
{
	struct device *d = container_of(kobj, struct device, kobj);
	struct nvme_dev *dev = to_nvme_dev(static_cast<struct nvme_ctrl *>(dev_get_drvdata(d)));
	if (a == &dev_attr_hmb.attr)
		return dev->ctrl.hmpre ? a->mode : 0;
	return dev->cmbsz ? a->mode : 0;
}

const struct attribute_group nvme_pci_dev_attrs_group = {
	.is_visible = nvme_pci_attrs_are_visible,
	.attrs = nvme_pci_attrs,
};
const struct attribute_group *nvme_pci_dev_attr_groups[] = {&nvme_dev_attrs_group, &nvme_pci_dev_attrs_group,
							     nullptr};

const struct nvme_ctrl_ops nvme_pci_ctrl_ops = {
	.name = "pcie",
	.module = nullptr,
	.flags = NVME_F_METADATA_SUPPORTED,
	.dev_attr_groups = nvme_pci_dev_attr_groups,
	.reg_read32 = nvme_pci_reg_read32,
	.reg_write32 = nvme_pci_reg_write32,
	.reg_read64 = nvme_pci_reg_read64,
	.free_ctrl = nvme_pci_free_ctrl,
	.submit_async_event = nvme_pci_submit_async_event,
	.subsystem_reset = nvme_pci_subsystem_reset,
	.get_address = nvme_pci_get_address,
	.print_device_info = nvme_pci_print_device_info,
	.supports_pci_p2pdma = nvme_pci_supports_pci_p2pdma,
};

/* Gives back the queue records, the pools and the BAR; the record itself
 * goes with the controller's last reference. */
void release_resources(struct nvme_dev *dev)
{
	nvme_free_queues(dev, 0);
	if (dev->prp_small_pool)
		dma_pool_destroy(dev->prp_small_pool);
	dev->prp_small_pool = nullptr;
	if (dev->prp_page_pool)
		dma_pool_destroy(dev->prp_page_pool);
	dev->prp_page_pool = nullptr;
	if (dev->bar)
		iounmap(dev->bar);
	dev->bar = nullptr;
	dev->bar_mapped_size = 0;
	pci_release_regions(dev->pdev);
}

int nvme_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	int node = dev_to_node(&pdev->dev);
	struct nvme_dev *dev = static_cast<struct nvme_dev *>(kzalloc_node(sizeof(*dev), GFP_KERNEL, node));
	if (!dev)
		return -ENOMEM;
	INIT_WORK(&dev->ctrl.reset_work, nvme_reset_work);
	mutex_init(&dev->shutdown_lock);
	dev->nr_write_queues = READ_ONCE(nvme_pci::write_queues);
	dev->nr_poll_queues = READ_ONCE(nvme_pci::poll_queues);
	dev->nr_allocated_queues = num_possible_cpus() + dev->nr_write_queues + dev->nr_poll_queues + 1;
	dev->queues = static_cast<struct nvme_queue *>(
		kzalloc_node(dev->nr_allocated_queues * sizeof(struct nvme_queue), GFP_KERNEL, node));
	if (!dev->queues) {
		kfree(dev);
		return -ENOMEM;
	}
	dev->pdev = pdev;
	dev->dev = get_device(&pdev->dev);
	dev->last_ps = U32_MAX;
	unsigned long quirks = id->driver_data | nvme_pci_platform_quirks(pdev->vendor, pdev->device, dmi_get_system_info);
	int err = nvme_init_ctrl(&dev->ctrl, &pdev->dev, &nvme_pci_ctrl_ops, quirks);
	if (err) {
		put_device(dev->dev);
		kfree(dev->queues);
		kfree(dev);
		return err;
	}
	struct nvme_ctrl *ctrl = &dev->ctrl;
	if (dma_set_mask_and_coherent(dev->dev, DMA_BIT_MASK((ctrl->quirks & NVME_QUIRK_DMA_ADDRESS_BITS_48) ? 48 : 64)))
		dev_warn(dev->dev, "no usable DMA mask\n");
	{
		size_t opt = dma_opt_mapping_size(dev->dev) >> 9;
		ctrl->max_hw_sectors = opt < NVME_MAX_KB_SZ << 1 ? (u32)opt : NVME_MAX_KB_SZ << 1;
	}
	ctrl->max_segments = NVME_MAX_SEGS;
	ctrl->max_integrity_segments = 1;

	err = nvme_add_ctrl(ctrl);
	if (err)
		goto out_put_ctrl;
	if (pci_request_regions(pdev, "nvme")) {
		err = -ENODEV;
		goto out_uninit_ctrl;
	}
	if (nvme_remap_bar(dev, NVME_REG_DBS + 4096)) {
		pci_release_regions(pdev);
		err = -ENODEV;
		goto out_uninit_ctrl;
	}
	dev->prp_page_pool = dma_pool_create("prp list page", dev->dev, NVME_CTRL_PAGE_SIZE, NVME_CTRL_PAGE_SIZE, 0);
	dev->prp_small_pool = dma_pool_create("prp list 256", dev->dev, 256,
					      (ctrl->quirks & NVME_QUIRK_DMAPOOL_ALIGN_512) ? 512 : 256, 0);
	if (!dev->prp_page_pool || !dev->prp_small_pool) {
		err = -ENOMEM;
		goto out_release;
	}
	dev_info(ctrl->device, "pci function %s\n", pci_name(pdev));
	err = nvme_pci_enable(dev);
	if (err)
		goto out_release;
	err = nvme_alloc_admin_tag_set(ctrl, &dev->admin_tagset, &nvme_mq_admin_ops, sizeof(struct nvme_iod));
	if (err)
		goto out_disable;
	if (!nvme_change_ctrl_state(ctrl, NVME_CTRL_CONNECTING)) {
		dev_warn(ctrl->device, "failed to mark controller CONNECTING\n");
		err = -EBUSY;
		goto out_disable;
	}
	err = nvme_init_ctrl_finish(ctrl, false);
	if (err)
		goto out_disable;
	set_integrity_segments(ctrl);
	/* The buffer's files show once its registers have been read. */
	if (dev->cmbsz && sysfs_update_group(&ctrl->device->kobj, &nvme_pci_dev_attrs_group))
		dev_warn(dev->dev, "failed to add the CMB attributes\n");
	nvme_dbbuf_dma_alloc(dev);
	err = nvme_setup_host_mem(dev);
	if (err < 0)
		goto out_disable;
	if (ctrl->hmpre && sysfs_update_group(&ctrl->device->kobj, &nvme_pci_dev_attrs_group))
		dev_warn(dev->dev, "failed to add the host memory buffer attribute\n");
	err = nvme_setup_io_queues(dev);
	if (err)
		goto out_disable;
	if (dev->online_queues > 1) {
		nvme_alloc_io_tag_set(ctrl, &dev->tagset, &nvme_mq_ops, io_tag_set_maps(dev), sizeof(struct nvme_iod));
		nvme_dbbuf_set(dev);
	}
	if (!ctrl->tagset)
		dev_warn(ctrl->device, "IO queues not created\n");
	if (!nvme_change_ctrl_state(ctrl, NVME_CTRL_LIVE)) {
		dev_warn(ctrl->device, "failed to mark controller live state\n");
		err = -ENODEV;
		goto out_disable;
	}
	pci_set_drvdata(pdev, dev);
	nvme_start_ctrl(ctrl);
	/* The disks exist when probe returns, so that a root file system on
	 * them is found without waiting. */
	flush_work(&ctrl->scan_work);
	return 0;

out_disable:
	nvme_change_ctrl_state(ctrl, NVME_CTRL_DELETING);
	nvme_dev_disable(dev, true);
	nvme_free_host_mem(dev);
	remove_admin(dev);
	nvme_dbbuf_dma_free(dev);
out_release:
	release_resources(dev);
out_uninit_ctrl:
	nvme_uninit_ctrl(ctrl);
out_put_ctrl:
	nvme_put_ctrl(ctrl);
	return err;
}

void nvme_remove(struct pci_dev *pdev)
{
	struct nvme_dev *dev = static_cast<struct nvme_dev *>(pci_get_drvdata(pdev));
	if (!dev)
		return;
	struct nvme_ctrl *ctrl = &dev->ctrl;
	nvme_change_ctrl_state(ctrl, NVME_CTRL_DELETING);
	pci_set_drvdata(pdev, nullptr);
	/* Gone from the bus: no command will complete. */
	if (!pci_device_is_present(pdev)) {
		nvme_change_ctrl_state(ctrl, NVME_CTRL_DEAD);
		nvme_dev_disable(dev, true);
	}
	flush_work(&ctrl->reset_work);
	nvme_stop_ctrl(ctrl);
	nvme_remove_namespaces(ctrl);
	nvme_dev_disable(dev, true);
	nvme_free_host_mem(dev);
	remove_admin(dev);
	nvme_dbbuf_dma_free(dev);
	release_resources(dev);
	nvme_uninit_ctrl(ctrl);
	nvme_put_ctrl(ctrl);
}

/* Virtual functions are not offered. */
int nvme_sriov_configure(struct pci_dev *pdev, int numvfs)
{
	return -ENODEV;
}

struct pci_driver nvme_driver = {};

} // namespace

extern "C" {

int __init nvme_init(void)
{
	if (!nvme_wq)
		return -ENODEV; /* the core did not start */
	nvme_driver.name = "nvme";
	nvme_driver.id_table = nvme_id_table;
	nvme_driver.probe = nvme_probe;
	nvme_driver.remove = nvme_remove;
	nvme_driver.shutdown = nvme_shutdown;
	nvme_driver.sriov_configure = nvme_sriov_configure;
	nvme_driver.err_handler = &nvme_err_handler;
	nvme_driver.driver.pm = &nvme_dev_pm_ops;
	return pci_register_driver(&nvme_driver);
}

} // extern "C"

device_initcall(nvme_init);
