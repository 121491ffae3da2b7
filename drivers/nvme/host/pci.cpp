/* The PCI Express transport of the NVMe host driver.
 *
 * One nvme_dev per PCI function. Queue 0 is the admin queue: its commands
 * are issued one at a time under admin_lock and reaped by polling, which
 * works the same before and after interrupts are set up. Queues 1..n are
 * I/O queues, one blk-mq hardware context each, completed from their
 * interrupt vector (vector 0 when the function has only one, shared with
 * the admin queue). The command identifier of an I/O command is the
 * block-layer tag of its request. Abort commands from the time-out
 * handler go out on the admin queue without waiting; whoever reaps the
 * admin ring (the poller or vector 0's thread) hands each entry to its
 * owner by command identifier.
 *
 * A reset (time-out escalation or "reset_controller") disables the
 * controller with nvme_dev_disable, which ends every command still owned
 * by it with a host-aborted status; such requests and those the
 * controller aborted go back to the block layer's requeue list and are
 * sent again once the reset work has brought the queues back.
 *
 * Locking: sq_lock of a queue orders writers of its ring and doorbell;
 * cq_lock orders reapers of its completion ring (the interrupt handler
 * and the time-out's look for a lost interrupt). admin_lock (a mutex)
 * serialises synchronous admin commands. shutdown_lock (a mutex) is held
 * through a whole disable and through bringing the controller up, so the
 * two never interleave. */
#include <korvu/bio.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/delay.h>
#include <korvu/dev_printk.h>
#include <korvu/device/class.h>
#include <korvu/dma-mapping.h>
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
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

namespace {

constexpr unsigned int NVME_CTRL_PAGE_SIZE = 4096;
constexpr unsigned int NVME_AQ_DEPTH = 32;
constexpr unsigned int NVME_MAX_SEGS = 128;
/* One PRP list page (512 entries) covers 2 MiB; requests stay below. */
constexpr unsigned int NVME_MAX_KB_SZ = 1024;
constexpr unsigned int NVME_ADMIN_TIMEOUT_S = 60;
constexpr unsigned int NVME_IO_TIMEOUT_S = 30;
/* Times a request goes back to the controller after a retryable status. */
constexpr unsigned int NVME_MAX_RETRIES = 5;
/* Abort commands carry identifiers of their own, apart from the
 * synchronous commands' counter. */
constexpr u16 NVME_ABORT_CID = 0x8000;

/* The transport's parameters; the queue ones are read at the next
 * queue set-up. */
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

int io_queue_depth_set(const char *val, const struct kernel_param *kp)
{
	return param_set_uint_minmax(val, kp, 2, 4095);
}
const struct kernel_param_ops io_queue_depth_ops = {
	.set = io_queue_depth_set,
	.get = param_get_uint,
};
unsigned int io_queue_depth = 1024;
module_param_cb(io_queue_depth, &io_queue_depth_ops, &io_queue_depth, 0644);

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
unsigned int write_queues;
module_param_cb(write_queues, &io_queue_count_ops, &write_queues, 0644);
unsigned int poll_queues;
module_param_cb(poll_queues, &io_queue_count_ops, &poll_queues, 0644);

struct nvme_dev;

struct nvme_queue {
	struct nvme_dev *dev;
	spinlock_t sq_lock; /* sq_cmds, sq_tail and the SQ doorbell */
	spinlock_t cq_lock; /* cq_head, cq_phase and the CQ doorbell */
	struct nvme_command *sq_cmds;
	struct nvme_completion *cqes;
	dma_addr_t sq_dma_addr;
	dma_addr_t cq_dma_addr;
	u32 __iomem *q_db;
	u32 q_depth;
	u16 cq_vector;
	u16 sq_tail;
	u16 cq_head;
	u16 qid;
	u8 cq_phase;
	bool irq_registered;
	bool enabled; /* created on the controller */
	struct request **rqs; /* by command identifier, I/O queues only */
};

/* The driver's part of each I/O request; the core's record first. */
struct nvme_iod {
	struct nvme_request req;
	struct nvme_command cmd;
	u16 status;
	u16 nr_segs;
	u8 retries; /* kept while the request is requeued */
	bool aborted; /* an Abort went out for it */
	void *prp_list;
	dma_addr_t prp_dma;
	dma_addr_t seg_addr[NVME_MAX_SEGS];
	u32 seg_len[NVME_MAX_SEGS];
};

struct nvme_dev {
	struct nvme_ctrl ctrl;
	struct pci_dev *pdev;
	struct device *devp;
	void __iomem *bar;
	u32 __iomem *dbs;
	u64 cap;
	u32 db_stride;
	u32 q_depth;
	unsigned int nr_io_queues; /* serving hardware contexts */
	unsigned int nr_alloc_queues; /* I/O queues with ring memory */
	unsigned int max_queues; /* entries of queues[], admin included */
	unsigned int num_vecs;
	struct nvme_queue *queues;
	struct mutex admin_lock;
	struct mutex shutdown_lock;
	/* The synchronous admin command in flight and its outcome, handed
	 * over by whoever reaps the admin ring (under its cq_lock). */
	u16 admin_cid;
	bool admin_done;
	u16 admin_status;
	u32 admin_result;
	u16 abort_seq;
	struct blk_mq_tag_set tagset;
	struct dma_pool *prp_page_pool;
	u64 cmb_size;
	u32 cmbsz;
	u32 cmbloc;
	bool hmb; /* the controller was last told to use the buffer */
	struct nvme_host_mem host_mem;
};

struct nvme_dev *to_nvme_dev(struct nvme_ctrl *ctrl) { return container_of(ctrl, struct nvme_dev, ctrl); }

u32 reg_read32(struct nvme_dev *dev, unsigned int off) { return readl((char __iomem *)dev->bar + off); }
void reg_write32(struct nvme_dev *dev, unsigned int off, u32 v) { writel(v, (char __iomem *)dev->bar + off); }
u64 reg_read64(struct nvme_dev *dev, unsigned int off)
{
	return ioread64_lo_hi((char __iomem *)dev->bar + off);
}
void reg_write64(struct nvme_dev *dev, unsigned int off, u64 v)
{
	iowrite64_lo_hi(v, (char __iomem *)dev->bar + off);
}

/* Waits for CSTS.RDY to become want, within CAP.TO half-seconds. */
int wait_ready(struct nvme_dev *dev, bool want)
{
	unsigned long timeout = (NVME_CAP_TIMEOUT(dev->cap) + 1) * 500;
	for (unsigned long ms = 0; ms <= timeout; ms++) {
		u32 csts = reg_read32(dev, NVME_REG_CSTS);
		if (csts == ~0u)
			return -ENODEV;
		if (!!(csts & NVME_CSTS_RDY) == want)
			return 0;
		msleep(1);
	}
	dev_err(dev->devp, "Device not ready; aborting %s, CSTS=0x%x\n", want ? "initialisation" : "reset",
		reg_read32(dev, NVME_REG_CSTS));
	return -ENODEV;
}

int alloc_queue(struct nvme_dev *dev, unsigned int qid, unsigned int depth)
{
	struct nvme_queue *q = &dev->queues[qid];
	q->cqes = static_cast<struct nvme_completion *>(
		dma_alloc_coherent(dev->devp, depth * sizeof(struct nvme_completion), &q->cq_dma_addr, GFP_KERNEL));
	if (!q->cqes)
		return -ENOMEM;
	q->sq_cmds = static_cast<struct nvme_command *>(
		dma_alloc_coherent(dev->devp, depth * sizeof(struct nvme_command), &q->sq_dma_addr, GFP_KERNEL));
	if (!q->sq_cmds)
		goto free_cq;
	if (qid) {
		q->rqs = static_cast<struct request **>(kcalloc(depth, sizeof(*q->rqs), GFP_KERNEL));
		if (!q->rqs)
			goto free_sq;
	}
	q->dev = dev;
	spin_lock_init(&q->sq_lock);
	spin_lock_init(&q->cq_lock);
	q->q_depth = depth;
	q->qid = (u16)qid;
	q->q_db = &dev->dbs[qid * 2 * dev->db_stride];
	q->sq_tail = 0;
	q->cq_head = 0;
	q->cq_phase = 1;
	memset(q->cqes, 0, depth * sizeof(struct nvme_completion));
	return 0;
free_sq:
	dma_free_coherent(dev->devp, depth * sizeof(struct nvme_command), q->sq_cmds, q->sq_dma_addr);
	q->sq_cmds = nullptr;
free_cq:
	dma_free_coherent(dev->devp, depth * sizeof(struct nvme_completion), q->cqes, q->cq_dma_addr);
	q->cqes = nullptr;
	return -ENOMEM;
}

void free_queue(struct nvme_dev *dev, unsigned int qid)
{
	struct nvme_queue *q = &dev->queues[qid];
	if (q->cqes)
		dma_free_coherent(dev->devp, q->q_depth * sizeof(struct nvme_completion), q->cqes, q->cq_dma_addr);
	if (q->sq_cmds)
		dma_free_coherent(dev->devp, q->q_depth * sizeof(struct nvme_command), q->sq_cmds, q->sq_dma_addr);
	kfree(q->rqs);
	q->cqes = nullptr;
	q->sq_cmds = nullptr;
	q->rqs = nullptr;
}

/* Copies the command into the ring and rings the doorbell.
 * Caller holds q->sq_lock. */
void submit_cmd(struct nvme_queue *q, const struct nvme_command *cmd)
{
	memcpy(&q->sq_cmds[q->sq_tail], cmd, sizeof(*cmd));
	if (++q->sq_tail == q->q_depth)
		q->sq_tail = 0;
	wmb();
	writel(q->sq_tail, q->q_db);
}

bool cqe_pending(struct nvme_queue *q)
{
	return (READ_ONCE(q->cqes[q->cq_head].status) & 1) == q->cq_phase;
}

void advance_cq(struct nvme_queue *q)
{
	if (++q->cq_head == q->q_depth) {
		q->cq_head = 0;
		q->cq_phase ^= 1;
	}
}

void abort_endio(struct nvme_dev *dev, u16 status)
{
	dev_warn(dev->devp, "Abort status: 0x%x", status);
	atomic_inc(&dev->ctrl.abort_limit);
}

/* Takes everything posted on the admin ring off it and hands each entry
 * to its owner: the waiting synchronous command, or an Abort. */
void reap_admin(struct nvme_dev *dev)
{
	struct nvme_queue *q = &dev->queues[0];
	Guard<spinlock_t, IrqSave> g(&q->cq_lock);
	bool any = false;
	while (cqe_pending(q)) {
		rmb();
		struct nvme_completion cqe = q->cqes[q->cq_head];
		advance_cq(q);
		any = true;
		if (cqe.command_id & NVME_ABORT_CID) {
			abort_endio(dev, cqe.status >> 1);
		} else if (!dev->admin_done && cqe.command_id == dev->admin_cid) {
			dev->admin_result = cqe.result;
			dev->admin_status = cqe.status >> 1;
			smp_store_release(&dev->admin_done, true);
		} else {
			dev_warn(dev->devp, "invalid id %d completed on queue 0\n", cqe.command_id);
		}
	}
	if (any)
		writel(q->cq_head, q->q_db + dev->db_stride);
}

/* Runs one admin command to completion; the result dword goes to *result.
 * 0, a positive NVMe status, or a negative error when the controller did
 * not answer. */
int admin_exec(struct nvme_dev *dev, struct nvme_command *cmd, u32 *result)
{
	struct nvme_queue *q = &dev->queues[0];
	Guard<struct mutex> g(&dev->admin_lock);
	static u16 next_cid;
	cmd->command_id = ++next_cid & ~NVME_ABORT_CID;
	{
		Guard<spinlock_t, IrqSave> cg(&q->cq_lock);
		dev->admin_cid = cmd->command_id;
		dev->admin_done = false;
	}
	{
		Guard<spinlock_t, IrqSave> sg(&q->sq_lock);
		submit_cmd(q, cmd);
	}
	for (unsigned long us = 0; us < NVME_ADMIN_TIMEOUT_S * 1000000ul; us += 10) {
		reap_admin(dev);
		if (smp_load_acquire(&dev->admin_done)) {
			if (result)
				*result = dev->admin_result;
			return dev->admin_status;
		}
		if (us < 1000)
			udelay(10);
		else {
			usleep_range(100, 200);
			us += 100;
		}
	}
	{
		/* A late answer must not be taken for the next command's. */
		Guard<spinlock_t, IrqSave> cg(&q->cq_lock);
		dev->admin_done = true;
	}
	dev_warn(dev->devp, "admin command %02x timed out\n", cmd->opcode);
	return -ETIMEDOUT;
}

/* The core's admin commands, with a kernel buffer of up to one page
 * copied through a coherent one. */
int pci_admin_exec(struct nvme_ctrl *ctrl, struct nvme_command *cmd, void *buf, unsigned int len, u32 *result)
{
	struct nvme_dev *dev = to_nvme_dev(ctrl);
	if (!buf || !len)
		return admin_exec(dev, cmd, result);
	if (len > NVME_CTRL_PAGE_SIZE)
		return -EINVAL;
	dma_addr_t dma;
	void *mem = dma_alloc_coherent(dev->devp, NVME_CTRL_PAGE_SIZE, &dma, GFP_KERNEL);
	if (!mem)
		return -ENOMEM;
	bool to_device = cmd->opcode & 1;
	if (to_device)
		memcpy(mem, buf, len);
	cmd->prp1 = dma;
	int ret = admin_exec(dev, cmd, result);
	if (ret >= 0 && !to_device)
		memcpy(buf, mem, len);
	dma_free_coherent(dev->devp, NVME_CTRL_PAGE_SIZE, mem, dma);
	return ret;
}

/* The controller memory buffer is found and reported; with no
 * peer-to-peer memory provider to hand it to, it is never used, and
 * queues stay in host memory. */
void map_cmb(struct nvme_dev *dev)
{
	if (dev->cmb_size)
		return;
	if (NVME_CAP_CMBS(dev->cap))
		reg_write32(dev, NVME_REG_CMBMSC, NVME_CMBMSC_CRE);
	dev->cmbsz = reg_read32(dev, NVME_REG_CMBSZ);
	if (!dev->cmbsz)
		return;
	dev->cmbloc = reg_read32(dev, NVME_REG_CMBLOC);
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
	if (NVME_CAP_CMBS(dev->cap))
		iowrite64_hi_lo((start + offset) | NVME_CMBMSC_CRE | NVME_CMBMSC_CMSE,
				(char __iomem *)dev->bar + NVME_REG_CMBMSC);
	dev_warn(dev->devp, "failed to register the CMB\n");
	iowrite64_hi_lo(0, (char __iomem *)dev->bar + NVME_REG_CMBMSC);
}

/* Resets the controller, configures the admin queue and enables it. */
int enable_ctrl(struct nvme_dev *dev)
{
	u32 cc = reg_read32(dev, NVME_REG_CC);
	if (cc & NVME_CC_ENABLE) {
		reg_write32(dev, NVME_REG_CC, cc & ~NVME_CC_ENABLE);
		int err = wait_ready(dev, false);
		if (err)
			return err;
	} else if (reg_read32(dev, NVME_REG_CSTS) & NVME_CSTS_RDY) {
		int err = wait_ready(dev, false);
		if (err)
			return err;
	}
	struct nvme_queue *aq = &dev->queues[0];
	aq->sq_tail = aq->cq_head = 0;
	aq->cq_phase = 1;
	memset(aq->cqes, 0, NVME_AQ_DEPTH * sizeof(struct nvme_completion));
	reg_write32(dev, NVME_REG_AQA, (NVME_AQ_DEPTH - 1) | ((NVME_AQ_DEPTH - 1) << 16));
	reg_write64(dev, NVME_REG_ASQ, aq->sq_dma_addr);
	reg_write64(dev, NVME_REG_ACQ, aq->cq_dma_addr);
	cc = NVME_CC_CSS_NVM | (0u << NVME_CC_MPS_SHIFT) | NVME_CC_AMS_RR | NVME_CC_SHN_NONE | NVME_CC_IOSQES |
	     NVME_CC_IOCQES | NVME_CC_ENABLE;
	reg_write32(dev, NVME_REG_CC, cc);
	dev->ctrl.ctrl_config = cc;
	int err = wait_ready(dev, true);
	if (!err)
		map_cmb(dev);
	return err;
}

/* A normal shutdown, so that the controller's cache is on the medium
 * (waits up to five seconds for it to report completion), or only
 * clearing CC.EN before a reset. */
void disable_ctrl(struct nvme_dev *dev, bool shutdown)
{
	u32 cc = reg_read32(dev, NVME_REG_CC);
	if (shutdown) {
		cc = (cc & ~NVME_CC_SHN_MASK) | NVME_CC_SHN_NORMAL;
		reg_write32(dev, NVME_REG_CC, cc);
		for (int i = 0; i < 5000; i++) {
			if ((reg_read32(dev, NVME_REG_CSTS) & NVME_CSTS_SHST_MASK) == NVME_CSTS_SHST_CMPLT)
				break;
			mdelay(1);
		}
	} else {
		cc &= ~NVME_CC_ENABLE;
		reg_write32(dev, NVME_REG_CC, cc);
		wait_ready(dev, false);
	}
	dev->ctrl.ctrl_config = cc;
}

/* Takes up to max requests the controller posted on an I/O queue off
 * the ring. Caller holds q->cq_lock. */
unsigned int reap_cq(struct nvme_queue *q, struct request **done, unsigned int max)
{
	unsigned int n = 0;
	while (n < max && cqe_pending(q)) {
		rmb();
		struct nvme_completion *cqe = &q->cqes[q->cq_head];
		u16 cid = cqe->command_id;
		u16 status = cqe->status >> 1;
		advance_cq(q);
		if (cid >= q->q_depth || !q->rqs[cid]) {
			dev_warn(q->dev->devp, "invalid id %d completed on queue %d\n", cid, q->qid);
			continue;
		}
		struct request *rq = q->rqs[cid];
		q->rqs[cid] = nullptr;
		static_cast<struct nvme_iod *>(blk_mq_rq_to_pdu(rq))->status = status;
		done[n++] = rq;
	}
	writel(q->cq_head, q->q_db + q->dev->db_stride);
	return n;
}

/* Completes everything posted, outside the ring lock. */
bool process_cq(struct nvme_queue *q)
{
	struct request *done[32];
	bool found = false;
	for (;;) {
		unsigned int n;
		{
			Guard<spinlock_t, IrqSave> g(&q->cq_lock);
			n = reap_cq(q, done, 32);
		}
		if (!n)
			return found;
		found = true;
		for (unsigned int i = 0; i < n; i++)
			blk_mq_complete_request(done[i]);
	}
}

/* Requests complete in the interrupt thread: the write-back end of the
 * page cache runs from here and must not meet its own locks from a hard
 * interrupt. The hard handler only looks at the ring. */
irqreturn_t nvme_irq(int irq, void *data)
{
	return process_cq(static_cast<struct nvme_queue *>(data)) ? IRQ_HANDLED : IRQ_NONE;
}

irqreturn_t nvme_irq_check(int irq, void *data)
{
	struct nvme_queue *q = static_cast<struct nvme_queue *>(data);
	return cqe_pending(q) ? IRQ_WAKE_THREAD : IRQ_NONE;
}

/* A pin (or a single MSI) is masked in the controller, not in the table. */
bool pin_irq(struct nvme_dev *dev)
{
	return !dev->pdev->msix_enabled;
}

/* Vector 0 also signals admin completions, which admin_exec reaps by
 * polling; with a single vector it serves I/O queue 1 as well. */
irqreturn_t nvme_admin_irq_check(int irq, void *data)
{
	struct nvme_dev *dev = static_cast<struct nvme_dev *>(data);
	bool io = dev->num_vecs == 1 && dev->nr_io_queues && cqe_pending(&dev->queues[1]);
	bool admin = cqe_pending(&dev->queues[0]);
	if (pin_irq(dev)) {
		if (!io && !admin)
			return IRQ_NONE;
		/* A level-triggered pin stays asserted until the rings are
		 * reaped, so the controller holds it down until the thread
		 * has run; otherwise the line fires again at once and the
		 * thread never gets the processor. */
		reg_write32(dev, NVME_REG_INTMS, 1);
		return IRQ_WAKE_THREAD;
	}
	return io || admin ? IRQ_WAKE_THREAD : IRQ_HANDLED;
}

irqreturn_t nvme_admin_irq(int irq, void *data)
{
	struct nvme_dev *dev = static_cast<struct nvme_dev *>(data);
	/* Answers nobody polls for (Aborts, a late synchronous one). */
	reap_admin(dev);
	if (dev->num_vecs == 1 && dev->nr_io_queues)
		nvme_irq(irq, &dev->queues[1]);
	if (pin_irq(dev))
		reg_write32(dev, NVME_REG_INTMC, 1);
	return IRQ_HANDLED;
}

void unmap_data(struct nvme_dev *dev, struct request *rq)
{
	struct nvme_iod *iod = static_cast<struct nvme_iod *>(blk_mq_rq_to_pdu(rq));
	enum dma_data_direction dir = req_op(rq) == REQ_OP_WRITE ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
	for (unsigned int i = 0; i < iod->nr_segs; i++)
		dma_unmap_page(dev->devp, iod->seg_addr[i], iod->seg_len[i], dir);
	iod->nr_segs = 0;
	if (iod->prp_list) {
		dma_pool_free(dev->prp_page_pool, iod->prp_list, iod->prp_dma);
		iod->prp_list = nullptr;
	}
}

/* Maps the request's pages and describes them with PRP entries. The queue
 * limits (page-sized virtual boundary) keep every segment but the first
 * starting on a page and every segment but the last ending on one. */
blk_status_t map_data(struct nvme_dev *dev, struct request *rq)
{
	struct nvme_iod *iod = static_cast<struct nvme_iod *>(blk_mq_rq_to_pdu(rq));
	enum dma_data_direction dir = req_op(rq) == REQ_OP_WRITE ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
	iod->nr_segs = 0;
	iod->prp_list = nullptr;
	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
		struct bio_vec bv;
		struct bvec_iter iter;
		bio_for_each_segment(bv, bio, iter) {
			unsigned int n = iod->nr_segs;
			if (n == NVME_MAX_SEGS)
				goto fail;
			dma_addr_t a = dma_map_page(dev->devp, bv.bv_page, bv.bv_offset, bv.bv_len, dir);
			if (dma_mapping_error(dev->devp, a))
				goto fail;
			iod->seg_addr[n] = a;
			iod->seg_len[n] = bv.bv_len;
			iod->nr_segs = (u16)(n + 1);
		}
	}
	if (!iod->nr_segs)
		return BLK_STS_IOERR;
	{
		/* Walk the data in controller pages: the first PRP may start
		 * inside a page, every later one names a whole page. */
		u64 pages[NVME_MAX_KB_SZ / 4 + 2];
		unsigned int np = 0;
		for (unsigned int i = 0; i < iod->nr_segs; i++) {
			dma_addr_t a = iod->seg_addr[i];
			u32 len = iod->seg_len[i];
			while (len) {
				u32 in_page = NVME_CTRL_PAGE_SIZE - (u32)(a & (NVME_CTRL_PAGE_SIZE - 1));
				u32 take = len < in_page ? len : in_page;
				if (np && !(a & (NVME_CTRL_PAGE_SIZE - 1)))
					pages[np++] = a;
				else if (!np)
					pages[np++] = a;
				else if ((pages[np - 1] & ~(u64)(NVME_CTRL_PAGE_SIZE - 1)) != (a & ~(u64)(NVME_CTRL_PAGE_SIZE - 1)))
					goto fail; /* a gap the limits should have prevented */
				if (np > sizeof(pages) / sizeof(pages[0]) - 1)
					goto fail;
				a += take;
				len -= take;
			}
		}
		iod->cmd.prp1 = pages[0];
		if (np == 1) {
			iod->cmd.prp2 = 0;
		} else if (np == 2) {
			iod->cmd.prp2 = pages[1];
		} else {
			u64 *list = static_cast<u64 *>(dma_pool_alloc(dev->prp_page_pool, GFP_ATOMIC, &iod->prp_dma));
			if (!list) {
				unmap_data(dev, rq);
				return BLK_STS_RESOURCE;
			}
			iod->prp_list = list;
			for (unsigned int i = 1; i < np; i++)
				list[i - 1] = pages[i];
			iod->cmd.prp2 = iod->prp_dma;
		}
	}
	return BLK_STS_OK;
fail:
	unmap_data(dev, rq);
	return BLK_STS_IOERR;
}

struct nvme_ns *rq_ns(struct request *rq) { return static_cast<struct nvme_ns *>(rq->q->queuedata); }
struct nvme_dev *rq_dev(struct request *rq)
{
	return static_cast<struct nvme_queue *>(rq->mq_hctx->driver_data)->dev;
}

blk_status_t nvme_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct nvme_queue *q = static_cast<struct nvme_queue *>(hctx->driver_data);
	struct request *rq = bd->rq;
	struct nvme_ns *ns = rq_ns(rq);
	struct nvme_iod *iod = static_cast<struct nvme_iod *>(blk_mq_rq_to_pdu(rq));
	struct nvme_command *c = &iod->cmd;

	/* A reset owns the queues: back to the block layer, sent later. A
	 * controller on its way out takes nothing more. */
	if (READ_ONCE(q->dev->ctrl.state) != NVME_CTRL_LIVE || !q->enabled)
		return nvme_state_terminal(&q->dev->ctrl) ? BLK_STS_IOERR : BLK_STS_RESOURCE;
	if (!(rq->rq_flags & RQF_DONTPREP)) {
		iod->retries = 0;
		iod->req.flags = 0;
		rq->rq_flags |= RQF_DONTPREP;
	}
	memset(c, 0, sizeof(*c));
	iod->status = 0;
	iod->aborted = false;
	iod->nr_segs = 0;
	iod->prp_list = nullptr;
	c->nsid = ns->head->ns_id;
	c->command_id = (u16)rq->tag;
	switch (req_op(rq)) {
	case REQ_OP_FLUSH:
		c->opcode = nvme_cmd_flush;
		break;
	case REQ_OP_READ:
	case REQ_OP_WRITE: {
		c->opcode = req_op(rq) == REQ_OP_WRITE ? nvme_cmd_write : nvme_cmd_read;
		u64 slba = blk_rq_pos(rq) >> (ns->head->lba_shift - 9);
		u32 nlb = blk_rq_bytes(rq) >> ns->head->lba_shift;
		c->cdw10 = (u32)slba;
		c->cdw11 = (u32)(slba >> 32);
		c->cdw12 = (nlb - 1) | ((rq->cmd_flags & REQ_FUA) ? (u32)NVME_RW_FUA << 16 : 0);
		blk_status_t st = map_data(q->dev, rq);
		if (st)
			return st;
		break;
	}
	default:
		return BLK_STS_NOTSUPP;
	}
	blk_mq_start_request(rq);
	nvme_mpath_start_request(rq);
	Guard<spinlock_t, IrqSave> g(&q->sq_lock);
	q->rqs[rq->tag] = rq;
	submit_cmd(q, c);
	return BLK_STS_OK;
}

/* Whether a failed command goes to the controller again: not when the
 * controller said not to, not past the retry budget, not when the
 * submitter asked for no retries, not once the controller is going. */
bool should_retry(struct nvme_dev *dev, struct request *rq, u16 status)
{
	struct nvme_iod *iod = static_cast<struct nvme_iod *>(blk_mq_rq_to_pdu(rq));
	if (!(status & 0x7ff) || (status & NVME_SC_DNR) || iod->retries >= NVME_MAX_RETRIES)
		return false;
	if (rq->cmd_flags & (REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER))
		return (status & 0x7ff) == NVME_SC_HOST_ABORTED_CMD && !nvme_state_terminal(&dev->ctrl);
	return !nvme_state_terminal(&dev->ctrl);
}

void nvme_pci_complete_rq(struct request *rq)
{
	struct nvme_iod *iod = static_cast<struct nvme_iod *>(blk_mq_rq_to_pdu(rq));
	struct nvme_dev *dev = rq_dev(rq);
	unmap_data(dev, rq);
	nvme_mpath_end_request(rq);
	if (should_retry(dev, rq, iod->status)) {
		iod->retries++;
		blk_mq_requeue_request(rq, true);
		return;
	}
	blk_mq_end_request(rq, nvme_error_status(iod->status));
}

void nvme_dev_disable(struct nvme_dev *dev, bool shutdown);
void unquiesce_io_queues(struct nvme_dev *dev);

/* Sends an Abort for rq without waiting; its answer comes to reap_admin. */
void send_abort(struct nvme_dev *dev, struct nvme_queue *q, struct request *rq)
{
	struct nvme_command c = {};
	c.opcode = nvme_admin_abort_cmd;
	c.cdw10 = q->qid | ((u32)(u16)rq->tag << 16);
	struct nvme_queue *aq = &dev->queues[0];
	Guard<spinlock_t, IrqSave> g(&aq->sq_lock);
	c.command_id = NVME_ABORT_CID | (dev->abort_seq++ & 0xff);
	submit_cmd(aq, &c);
}

enum blk_eh_timer_return nvme_timeout(struct request *rq)
{
	struct nvme_queue *q = static_cast<struct nvme_queue *>(rq->mq_hctx->driver_data);
	struct nvme_dev *dev = q->dev;
	struct nvme_iod *iod = static_cast<struct nvme_iod *>(blk_mq_rq_to_pdu(rq));
	u32 csts = reg_read32(dev, NVME_REG_CSTS);
	enum nvme_ctrl_state state = READ_ONCE(dev->ctrl.state);

	if (nvme_state_terminal(&dev->ctrl))
		goto disable;
	if (state != NVME_CTRL_RESETTING && state != NVME_CTRL_CONNECTING && (csts & NVME_CSTS_CFS)) {
		u16 pci_status = 0;
		int err = pci_read_config_word(dev->pdev, PCI_STATUS, &pci_status);
		if (err)
			dev_warn(dev->devp, "controller is down; will reset: CSTS=0x%x, PCI_STATUS read failed (%d)\n",
				 csts, err);
		else
			dev_warn(dev->devp, "controller is down; will reset: CSTS=0x%x, PCI_STATUS=0x%hx\n", csts,
				 pci_status);
		if (csts == ~0u) {
			dev_warn(dev->devp, "Does your device have a faulty power saving mode enabled?\n");
			dev_warn(dev->devp, "Try \"nvme_core.default_ps_max_latency_us=0 pcie_aspm=off "
					    "pcie_port_pm=off\" and report a bug\n");
		}
		goto disable;
	}

	/* A lost interrupt looks like a time-out: look at the ring first. */
	if (q->enabled)
		process_cq(q);
	if (blk_mq_rq_state(rq) != MQ_RQ_IN_FLIGHT) {
		dev_warn(dev->devp, "I/O tag %d (%04x) QID %d timeout, completion polled\n", rq->tag, rq->tag,
			 q->qid);
		return BLK_EH_DONE;
	}

	switch (state) {
	case NVME_CTRL_CONNECTING:
		nvme_change_ctrl_state(&dev->ctrl, NVME_CTRL_DELETING);
		dev_warn_ratelimited(dev->devp, "I/O tag %d (%04x) QID %d timeout, disable controller\n", rq->tag,
				     rq->tag, q->qid);
		nvme_dev_disable(dev, true);
		return BLK_EH_DONE;
	case NVME_CTRL_RESETTING:
		return BLK_EH_RESET_TIMER;
	default:
		break;
	}

	if (iod->aborted) {
		dev_warn(dev->devp, "I/O tag %d (%04x) opcode %#x (%s) QID %d timeout, reset controller\n", rq->tag,
			 rq->tag, iod->cmd.opcode, "I/O Cmd", q->qid);
		goto disable;
	}
	/* No Abort slot free: wait another full time-out. */
	if (atomic_dec_return(&dev->ctrl.abort_limit) < 0) {
		atomic_inc(&dev->ctrl.abort_limit);
		return BLK_EH_RESET_TIMER;
	}
	iod->aborted = true;
	dev_warn(dev->devp, "I/O tag %d (%04x) opcode %#x (%s) QID %d timeout, aborting req_op:%s(%u) size:%u\n",
		 rq->tag, rq->tag, iod->cmd.opcode, "I/O Cmd", q->qid, blk_op_str(req_op(rq)), (unsigned)req_op(rq),
		 blk_rq_bytes(rq));
	send_abort(dev, q, rq);
	/* The controller ends the command (normally as aborted); should it
	 * time out again, the controller is reset. */
	return BLK_EH_RESET_TIMER;

disable:
	if (!nvme_change_ctrl_state(&dev->ctrl, NVME_CTRL_RESETTING)) {
		if (nvme_state_terminal(&dev->ctrl))
			nvme_dev_disable(dev, true);
		return BLK_EH_DONE;
	}
	nvme_dev_disable(dev, false);
	if (nvme_try_sched_reset(&dev->ctrl))
		unquiesce_io_queues(dev);
	return BLK_EH_DONE;
}

int nvme_init_hctx(struct blk_mq_hw_ctx *hctx, void *data, unsigned int hctx_idx)
{
	struct nvme_dev *dev = to_nvme_dev(static_cast<struct nvme_ctrl *>(data));
	hctx->driver_data = &dev->queues[hctx_idx + 1];
	return 0;
}

const struct blk_mq_ops nvme_mq_ops = {
	.queue_rq = nvme_queue_rq,
	.timeout = nvme_timeout,
	.complete = nvme_pci_complete_rq,
	.init_hctx = nvme_init_hctx,
};

int set_queue_count(struct nvme_dev *dev, unsigned int *count)
{
	struct nvme_command c = {};
	u32 q_count = (*count - 1) | ((*count - 1) << 16);
	u32 result = 0;
	c.opcode = nvme_admin_set_features;
	c.cdw10 = NVME_FEAT_NUM_QUEUES;
	c.cdw11 = q_count;
	int status = admin_exec(dev, &c, &result);
	if (status < 0)
		return status;
	if (status > 0) {
		/* The controller is degraded: keep the admin queue for repair. */
		dev_err(dev->devp, "Could not set queue count (%d)\n", status);
		*count = 0;
	} else {
		unsigned int nr = (result & 0xffff) < (result >> 16) ? (result & 0xffff) : (result >> 16);
		if (nr + 1 < *count)
			*count = nr + 1;
	}
	return 0;
}

/* An empty ring on memory kept from the first set-up. */
void init_queue_ring(struct nvme_queue *q)
{
	q->sq_tail = 0;
	q->cq_head = 0;
	q->cq_phase = 1;
	memset(q->cqes, 0, q->q_depth * sizeof(struct nvme_completion));
	if (q->rqs)
		memset(q->rqs, 0, q->q_depth * sizeof(*q->rqs));
}

int create_io_queue(struct nvme_dev *dev, unsigned int qid)
{
	struct nvme_queue *q = &dev->queues[qid];
	u16 vector = dev->num_vecs > 1 ? (u16)qid : 0;
	struct nvme_command c = {};
	init_queue_ring(q);
	c.opcode = nvme_admin_create_cq;
	c.prp1 = q->cq_dma_addr;
	c.cdw10 = qid | ((q->q_depth - 1) << 16);
	c.cdw11 = NVME_QUEUE_PHYS_CONTIG | NVME_CQ_IRQ_ENABLED | ((u32)vector << 16);
	int ret = admin_exec(dev, &c, nullptr);
	if (ret)
		return ret;
	c = {};
	c.opcode = nvme_admin_create_sq;
	c.prp1 = q->sq_dma_addr;
	c.cdw10 = qid | ((q->q_depth - 1) << 16);
	c.cdw11 = NVME_QUEUE_PHYS_CONTIG | (qid << 16);
	ret = admin_exec(dev, &c, nullptr);
	if (ret)
		goto delete_cq;
	q->cq_vector = vector;
	if (vector) {
		ret = pci_request_irq(dev->pdev, vector, nvme_irq_check, nvme_irq, q, "nvme%dq%d", dev->ctrl.instance, qid);
		if (ret)
			goto delete_sq;
		q->irq_registered = true;
	}
	q->enabled = true;
	return 0;
delete_sq:
	c = {};
	c.opcode = nvme_admin_delete_sq;
	c.cdw10 = qid;
	admin_exec(dev, &c, nullptr);
delete_cq:
	c = {};
	c.opcode = nvme_admin_delete_cq;
	c.cdw10 = qid;
	admin_exec(dev, &c, nullptr);
	return ret;
}

/* Asks for queues, sets up the vectors and creates the I/O queues. The
 * first time (first) as many as there are processors; after a reset the
 * same number again, since the hardware contexts stay as they are. */
int setup_io_queues(struct nvme_dev *dev, bool first)
{
	unsigned int want = first ? dev->max_queues - 1 : dev->nr_io_queues;
	unsigned int nr = want;
	int err = set_queue_count(dev, &nr);
	if (err)
		return err;
	if (!nr)
		return first ? 0 : -EIO;
	int vecs = pci_alloc_irq_vectors(dev->pdev, 1, nr + 1,
					 PCI_VECTOR_MSIX | PCI_VECTOR_MSI | PCI_VECTOR_INTX);
	if (vecs <= 0)
		return -EIO;
	dev->num_vecs = (unsigned int)vecs;
	if (vecs > 1 && (unsigned int)vecs - 1 < nr)
		nr = (unsigned int)vecs - 1;
	if (vecs == 1)
		nr = 1;
	if (!first && nr < want) {
		dev_warn(dev->devp, "%u I/O queues after reset, %u before\n", nr, want);
		return -EIO;
	}
	err = pci_request_irq(dev->pdev, 0, nvme_admin_irq_check, nvme_admin_irq, dev, "nvme%dq%d", dev->ctrl.instance, 0);
	if (err)
		return err;
	dev->queues[0].irq_registered = true;
	unsigned int made = 0;
	for (unsigned int qid = 1; qid <= nr; qid++) {
		if (qid > dev->nr_alloc_queues) {
			err = alloc_queue(dev, qid, dev->q_depth);
			if (err)
				break;
			dev->nr_alloc_queues = qid;
		}
		err = create_io_queue(dev, qid);
		if (err)
			break;
		made = qid;
	}
	if (!first)
		return made == want ? 0 : (err < 0 ? err : -EIO);
	dev->nr_io_queues = made;
	/* A refused create leaves the queues made so far; none at all still
	 * leaves the admin queue. */
	if (err < 0 && !made)
		return err;
	dev_info(dev->devp, "%d/%d/%d default/read/poll queues\n", dev->nr_io_queues, 0, 0);
	return 0;
}

/* The queues run again, and what a reset sent back is sent again. */
void unquiesce_io_queues(struct nvme_dev *dev)
{
	struct nvme_ctrl *ctrl = &dev->ctrl;
	nvme_unquiesce_io_queues(ctrl);
	struct nvme_ns *ns;
	int srcu_idx = srcu_read_lock(&ctrl->srcu);
	list_for_each_entry_rcu(ns, &ctrl->namespaces, list)
		blk_mq_kick_requeue_list(ns->queue);
	srcu_read_unlock(&ctrl->srcu, srcu_idx);
	nvme_kick_requeue_lists(ctrl);
}

/* Ends a command the controller will not answer any more: with a
 * host-aborted status, retried unless the controller is going. */
bool cancel_request(struct request *rq, void *data)
{
	if (blk_mq_rq_state(rq) != MQ_RQ_IN_FLIGHT)
		return true;
	struct nvme_queue *q = static_cast<struct nvme_queue *>(rq->mq_hctx->driver_data);
	{
		Guard<spinlock_t, IrqSave> g(&q->cq_lock);
		if (q->rqs && q->rqs[rq->tag] == rq)
			q->rqs[rq->tag] = nullptr;
	}
	static_cast<struct nvme_iod *>(blk_mq_rq_to_pdu(rq))->status = NVME_SC_HOST_ABORTED_CMD;
	blk_mq_complete_request(rq);
	return true;
}

void delete_io_queue(struct nvme_dev *dev, u8 opcode, unsigned int qid)
{
	struct nvme_command c = {};
	c.opcode = opcode;
	c.cdw10 = qid;
	admin_exec(dev, &c, nullptr);
}

/* Stops the controller: quiesces the I/O queues, deletes them and
 * disables (or shuts down) the controller while it still answers, frees
 * the vectors and the function, reaps what was posted meanwhile and ends
 * every command still outstanding. */
void nvme_dev_disable(struct nvme_dev *dev, bool shutdown)
{
	struct pci_dev *pdev = dev->pdev;
	Guard<struct mutex> g(&dev->shutdown_lock);
	bool dead = true;
	if (pci_is_enabled(pdev)) {
		u32 csts = reg_read32(dev, NVME_REG_CSTS);
		dead = csts == ~0u || (csts & NVME_CSTS_CFS) || !(csts & NVME_CSTS_RDY);
	}
	nvme_quiesce_io_queues(&dev->ctrl);
	if (!dead) {
		for (unsigned int qid = dev->nr_io_queues; qid >= 1; qid--) {
			if (!dev->queues[qid].enabled)
				continue;
			delete_io_queue(dev, nvme_admin_delete_sq, qid);
			delete_io_queue(dev, nvme_admin_delete_cq, qid);
		}
		disable_ctrl(dev, shutdown);
		reap_admin(dev);
	} else {
		dev->ctrl.ctrl_config &= ~NVME_CC_ENABLE;
	}
	/* Every handler goes before the rings are looked at for the last
	 * time, so nothing reaps them concurrently. */
	for (unsigned int qid = dev->nr_io_queues; qid >= 1; qid--) {
		struct nvme_queue *q = &dev->queues[qid];
		q->enabled = false;
		if (q->irq_registered)
			pci_free_irq(pdev, q->cq_vector, q);
		q->irq_registered = false;
	}
	if (dev->queues[0].irq_registered)
		pci_free_irq(pdev, 0, dev);
	dev->queues[0].irq_registered = false;
	if (dev->num_vecs)
		pci_free_irq_vectors(pdev);
	dev->num_vecs = 0;
	if (pci_is_enabled(pdev))
		pci_disable_device(pdev);
	for (unsigned int qid = 1; qid <= dev->nr_io_queues; qid++)
		process_cq(&dev->queues[qid]);
	if (dev->ctrl.tagset) {
		blk_mq_tagset_busy_iter(dev->ctrl.tagset, cancel_request, nullptr);
		blk_mq_tagset_wait_completed_request(dev->ctrl.tagset);
	}
	/* Nobody starts the queues again after a shutdown: let what enters
	 * fail instead of waiting. */
	if (shutdown)
		unquiesce_io_queues(dev);
}

/* The host memory buffer's chunks come from the DMA layer unmapped:
 * only the controller touches them. */
constexpr unsigned long HMB_ATTRS = DMA_ATTR_NO_KERNEL_MAPPING | DMA_ATTR_NO_WARN;
void *hmb_chunk_alloc(void *ctx, size_t len, dma_addr_t *dma)
{
	return dma_alloc_attrs(static_cast<struct nvme_dev *>(ctx)->devp, len, dma, GFP_KERNEL, HMB_ATTRS);
}
void hmb_chunk_free(void *ctx, size_t len, void *buf, dma_addr_t dma)
{
	dma_free_attrs(static_cast<struct nvme_dev *>(ctx)->devp, len, buf, dma, HMB_ATTRS);
}
void *hmb_descs_alloc(void *ctx, size_t len, dma_addr_t *dma)
{
	return dma_alloc_coherent(static_cast<struct nvme_dev *>(ctx)->devp, len, dma, GFP_KERNEL);
}
void hmb_descs_free(void *ctx, size_t len, void *descs, dma_addr_t dma)
{
	dma_free_coherent(static_cast<struct nvme_dev *>(ctx)->devp, len, descs, dma);
}
struct nvme_host_mem_alloc hmb_alloc(struct nvme_dev *dev)
{
	return {dev, hmb_chunk_alloc, hmb_chunk_free, hmb_descs_alloc, hmb_descs_free};
}

constexpr u32 NVME_FEAT_HOST_MEM_BUF = 0x0d;
constexpr u32 NVME_HOST_MEM_ENABLE = 1 << 0;
constexpr u32 NVME_HOST_MEM_RETURN = 1 << 1;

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
	int ret = admin_exec(dev, &c, nullptr);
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
	u64 max = (u64)max_host_mem_size_mb << 20;
	u64 preferred = (u64)ctrl->hmpre * 4096;
	if (preferred > max)
		preferred = max;
	u64 min = (u64)ctrl->hmmin * 4096;
	if (min > max) {
		dev_warn(ctrl->device, "min host memory (%lld MiB) above limit (%d MiB).\n", (long long)(min >> 20),
			 (int)max_host_mem_size_mb);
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

extern const struct attribute_group nvme_pci_dev_attrs_group;

/* Brings an enabled function's controller up: enable, identify, queues.
 * The first time (at probe) the caller moved it to CONNECTING; after a
 * reset this does. Caller holds shutdown_lock. */
int start_ctrl(struct nvme_dev *dev, bool first)
{
	struct nvme_ctrl *ctrl = &dev->ctrl;
	int err;
	/* Probe enabled it to read the capabilities; a disable gave it up. */
	if (!pci_is_enabled(dev->pdev)) {
		err = pci_enable_device_mem(dev->pdev);
		if (err)
			return err;
	}
	pci_set_master(dev->pdev);
	err = enable_ctrl(dev);
	if (err)
		return err;
	if (!first && !nvme_change_ctrl_state(ctrl, NVME_CTRL_CONNECTING))
		return -EBUSY;
	if (first) {
		/* The buffer's files show once its registers have been read. */
		if (dev->cmbsz && sysfs_update_group(&ctrl->device->kobj, &nvme_pci_dev_attrs_group))
			dev_warn(dev->devp, "failed to add the CMB attributes\n");
		ctrl->max_hw_sectors = NVME_MAX_KB_SZ << 1;
		ctrl->max_segments = NVME_MAX_SEGS;
	}
	err = nvme_init_ctrl_finish(ctrl, false);
	if (err)
		return err;
	/* Host memory goes to a controller that asks, after every enable. */
	err = nvme_setup_host_mem(dev);
	if (err < 0)
		return err;
	if (first && ctrl->hmpre && sysfs_update_group(&ctrl->device->kobj, &nvme_pci_dev_attrs_group))
		dev_warn(dev->devp, "failed to add the host memory buffer attribute\n");
	return setup_io_queues(dev, first);
}

void nvme_reset_work(struct work_struct *work)
{
	struct nvme_dev *dev = container_of(work, struct nvme_dev, ctrl.reset_work);
	int err;
	if (READ_ONCE(dev->ctrl.state) != NVME_CTRL_RESETTING) {
		dev_warn(dev->devp, "ctrl state %d is not RESETTING\n", (int)READ_ONCE(dev->ctrl.state));
		return;
	}
	/* A time-out disabled it already; "reset_controller" did not. */
	if (dev->ctrl.ctrl_config & NVME_CC_ENABLE)
		nvme_dev_disable(dev, false);
	{
		Guard<struct mutex> g(&dev->shutdown_lock);
		err = start_ctrl(dev, false);
	}
	if (err)
		goto out;
	if (!nvme_change_ctrl_state(&dev->ctrl, NVME_CTRL_LIVE)) {
		dev_warn(dev->devp, "failed to mark controller live state\n");
		err = -ENODEV;
		goto out;
	}
	unquiesce_io_queues(dev);
	return;
out:
	dev_warn(dev->devp, "Disabling device after reset failure: %d\n", err);
	nvme_change_ctrl_state(&dev->ctrl, NVME_CTRL_DELETING);
	nvme_dev_disable(dev, true);
	nvme_change_ctrl_state(&dev->ctrl, NVME_CTRL_DEAD);
}

/* Gives back everything the function was given; the record itself goes
 * with the controller's last reference. */
void release_dev(struct nvme_dev *dev)
{
	/* Every handler goes before any ring: a shared pin can call vector
	 * 0's handler, which looks at queue 1, at any time until then. */
	if (dev->queues) {
		for (unsigned int qid = dev->nr_io_queues; qid >= 1; qid--)
			if (dev->queues[qid].irq_registered)
				pci_free_irq(dev->pdev, dev->queues[qid].cq_vector, &dev->queues[qid]);
		if (dev->queues[0].irq_registered)
			pci_free_irq(dev->pdev, 0, dev);
	}
	if (dev->num_vecs)
		pci_free_irq_vectors(dev->pdev);
	if (dev->queues) {
		for (unsigned int qid = dev->nr_alloc_queues; qid >= 1; qid--)
			free_queue(dev, qid);
		free_queue(dev, 0);
	}
	if (dev->prp_page_pool)
		dma_pool_destroy(dev->prp_page_pool);
	kfree(dev->queues);
	dev->queues = nullptr;
	dev->nr_io_queues = 0;
	dev->nr_alloc_queues = 0;
	dev->num_vecs = 0;
	dev->prp_page_pool = nullptr;
	if (dev->bar)
		iounmap(dev->bar);
	dev->bar = nullptr;
}

/* The transport's operations for the core. */
int nvme_pci_reg_read32(struct nvme_ctrl *ctrl, u32 off, u32 *val)
{
	*val = reg_read32(to_nvme_dev(ctrl), off);
	return 0;
}
int nvme_pci_reg_write32(struct nvme_ctrl *ctrl, u32 off, u32 val)
{
	reg_write32(to_nvme_dev(ctrl), off, val);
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
	if (ctrl->tagset)
		nvme_remove_io_tag_set(ctrl);
	kfree(to_nvme_dev(ctrl));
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
	.get_address = nvme_pci_get_address,
	.print_device_info = nvme_pci_print_device_info,
};

int nvme_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	struct nvme_dev *dev = static_cast<struct nvme_dev *>(kzalloc(sizeof(*dev), GFP_KERNEL));
	if (!dev)
		return -ENOMEM;
	dev->pdev = pdev;
	dev->devp = &pdev->dev;
	mutex_init(&dev->admin_lock);
	mutex_init(&dev->shutdown_lock);
	int err = nvme_init_ctrl(&dev->ctrl, &pdev->dev, &nvme_pci_ctrl_ops, id->driver_data);
	if (err) {
		kfree(dev);
		return err;
	}
	struct nvme_ctrl *ctrl = &dev->ctrl;
	bool added = false;
	INIT_WORK(&ctrl->reset_work, nvme_reset_work);
	ctrl->admin_exec = pci_admin_exec;
	ctrl->numa_node = dev_to_node(&pdev->dev);
	dev_info(dev->devp, "pci function %s\n", pci_name(pdev));

	err = pci_enable_device_mem(pdev);
	if (err)
		goto put;
	pci_set_master(pdev);
	if (dma_set_mask_and_coherent(dev->devp, DMA_BIT_MASK((ctrl->quirks & NVME_QUIRK_DMA_ADDRESS_BITS_48) ? 48 : 64))) {
		err = -ENODEV;
		goto disable;
	}
	dev->bar = ioremap(pci_resource_start(pdev, 0), (unsigned long)pci_resource_len(pdev, 0));
	if (!dev->bar) {
		err = -ENOMEM;
		goto disable;
	}
	dev->dbs = reinterpret_cast<u32 __iomem *>((char __iomem *)dev->bar + NVME_REG_DBS);
	dev->cap = reg_read64(dev, NVME_REG_CAP);
	if (dev->cap == ~0ull) {
		err = -ENODEV;
		goto disable;
	}
	ctrl->cap = dev->cap;
	dev->db_stride = 1u << NVME_CAP_STRIDE(dev->cap);
	dev->q_depth = (u32)NVME_CAP_MQES(dev->cap) + 1;
	if (dev->q_depth > io_queue_depth)
		dev->q_depth = io_queue_depth;
	if (ctrl->quirks & NVME_QUIRK_QDEPTH_ONE)
		dev->q_depth = 2;
	/* Zero-based; as the tag depth it leaves one ring slot empty, so a
	 * full ring is told from an empty one. */
	ctrl->sqsize = (u16)(dev->q_depth - 1);
	/* Queues the BAR has doorbells for, admin included. */
	{
		unsigned long room = (pci_resource_len(pdev, 0) - NVME_REG_DBS) / (8ul * dev->db_stride);
		unsigned int want = num_possible_cpus() + 1;
		unsigned int n = room < want ? (unsigned int)room : want;
		dev->max_queues = n;
		dev->queues = static_cast<struct nvme_queue *>(kcalloc(n, sizeof(struct nvme_queue), GFP_KERNEL));
		if (!dev->queues) {
			err = -ENOMEM;
			goto disable;
		}
	}
	dev->prp_page_pool = dma_pool_create("prp list page", dev->devp, NVME_CTRL_PAGE_SIZE, NVME_CTRL_PAGE_SIZE, 0);
	if (!dev->prp_page_pool) {
		err = -ENOMEM;
		goto disable;
	}
	err = alloc_queue(dev, 0, NVME_AQ_DEPTH);
	if (err)
		goto disable;
	err = nvme_add_ctrl(ctrl);
	if (err)
		goto disable;
	added = true;
	nvme_change_ctrl_state(ctrl, NVME_CTRL_CONNECTING);
	{
		Guard<struct mutex> g(&dev->shutdown_lock);
		err = start_ctrl(dev, true);
	}
	if (err)
		goto disable;
	ctrl->queue_count = dev->nr_io_queues + 1;
	pci_set_drvdata(pdev, dev);
	if (!dev->nr_io_queues) {
		dev_warn(dev->devp, "IO queues not created\n");
		nvme_change_ctrl_state(ctrl, NVME_CTRL_LIVE);
		return 0;
	}
	err = nvme_alloc_io_tag_set(ctrl, &dev->tagset, &nvme_mq_ops, 1, sizeof(struct nvme_iod));
	if (err) {
		dev_warn(dev->devp, "IO queues tagset allocation failed %d\n", err);
		nvme_change_ctrl_state(ctrl, NVME_CTRL_LIVE);
		return 0;
	}
	nvme_change_ctrl_state(ctrl, NVME_CTRL_LIVE);
	nvme_start_ctrl(ctrl);
	/* The disks exist when probe returns, so that a root file system on
	 * them is found without waiting. */
	flush_work(&ctrl->scan_work);
	return 0;

disable:
	if (pci_is_enabled(pdev))
		pci_disable_device(pdev);
put:
	pci_set_drvdata(pdev, nullptr);
	if (added)
		nvme_uninit_ctrl(ctrl);
	nvme_free_host_mem(dev);
	release_dev(dev);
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
	flush_work(&ctrl->reset_work);
	nvme_stop_ctrl(ctrl);
	nvme_remove_namespaces(ctrl);
	nvme_uninit_ctrl(ctrl);
	nvme_change_ctrl_state(ctrl, NVME_CTRL_DELETING_NOIO);
	nvme_dev_disable(dev, true);
	nvme_free_host_mem(dev);
	pci_set_drvdata(pdev, nullptr);
	release_dev(dev);
	nvme_put_ctrl(ctrl);
}

/* Power-off or reboot: the controller's cache goes to the medium unless a
 * reset cannot be waited for. */
void nvme_shutdown(struct pci_dev *pdev)
{
	struct nvme_dev *dev = static_cast<struct nvme_dev *>(pci_get_drvdata(pdev));
	if (!dev || !nvme_wait_reset(&dev->ctrl))
		return;
	nvme_dev_disable(dev, true);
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
	return pci_register_driver(&nvme_driver);
}

} // extern "C"

device_initcall(nvme_init);
