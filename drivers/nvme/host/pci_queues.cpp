/* The PCIe transport's queue pairs: their records and rings, creating
 * and deleting them on the controller, how many there are of each kind
 * (default, read, poll), their interrupt vectors, the CPU-to-queue maps,
 * and the shadow doorbell buffers.
 *
 * A queue record is allocated once, at the first set-up, and reused by
 * every reset: nvme_init_queue restarts it on the same rings. Its enabled
 * bit is set only once its handler is registered (or it is polled) and is
 * cleared first when it is suspended. */
#include <korvu/blk-mq.h>
#include <korvu/completion.h>
#include <korvu/dev_printk.h>
#include <korvu/dma-mapping.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/interrupt.h>
#include <korvu/io.h>
#include <korvu/jiffies.h>
#include <korvu/nvme.h>
#include <korvu/pci.h>
#include <korvu/string.h>

#include "pci.h"

namespace {

/* The CQ ring's and the SQ ring's sizes. */
size_t cq_size(struct nvme_queue *nvmeq) { return nvmeq->q_depth * sizeof(struct nvme_completion); }
// sqes is the base-2 logarithm of the entry size: 6 means 64 bytes, so a depth of 32 takes 2048
// bytes.
size_t sq_size(struct nvme_queue *nvmeq) { return (size_t)nvmeq->q_depth << nvmeq->sqes; }

/* Bytes of the doorbell area n I/O queues (and the admin queue) need. */
unsigned long db_bar_size(struct nvme_dev *dev, unsigned int nr_io_queues)
{
	// Each queue has two 4-byte doorbells spaced db_stride words apart, hence 8 * db_stride bytes
	// per queue. Four I/O queues at stride 1 need 40 bytes past NVME_REG_DBS.
	return NVME_REG_DBS + (nr_io_queues + 1) * 8ul * dev->db_stride;
}

// Sized for the allocated queue slots rather than the queues online, so the same buffers serve
// after a reset that brings up a different number.
unsigned int dbbuf_size(struct nvme_dev *dev) { return dev->nr_allocated_queues * 8 * dev->db_stride; }

// The sizes are worked out again from q_depth and sqes, so neither may change while the rings
// exist.
void free_queue(struct nvme_queue *nvmeq)
{
	dma_free_coherent(nvmeq->dev->dev, cq_size(nvmeq), nvmeq->cqes, nvmeq->cq_dma_addr);
	nvmeq->cqes = nullptr;
	if (nvmeq->sq_cmds)
		dma_free_coherent(nvmeq->dev->dev, sq_size(nvmeq), nvmeq->sq_cmds, nvmeq->sq_dma_addr);
	nvmeq->sq_cmds = nullptr;
}

// On true the caller holds shutdown_lock and must release it. Trying instead of waiting lets
// bring-up give way to whoever has the lock.
bool shutdown_trylock_connecting(struct nvme_dev *dev)
{
	/* A disable running, or the controller no longer being brought up. */
	if (!mutex_trylock(&dev->shutdown_lock))
		return false;
	if (READ_ONCE(dev->ctrl.state) != NVME_CTRL_CONNECTING) {
		mutex_unlock(&dev->shutdown_lock);
		return false;
	}
	return true;
}

// Waits for the controller's answer; create_queue uses it to undo a half-made queue, whereas
// teardown sends its deletes through delete_queue without waiting for each.
int delete_queue_sync(struct nvme_dev *dev, u8 opcode, u16 qid)
{
	struct nvme_command c = {};
	c.opcode = opcode;
	c.cdw10 = qid;
	return nvme_submit_sync_cmd(dev->ctrl.admin_q, &c, nullptr, 0);
}

int adapter_alloc_cq(struct nvme_dev *dev, u16 qid, struct nvme_queue *nvmeq, u16 vector)
{
	struct nvme_command c = {};
	u32 flags = NVME_QUEUE_PHYS_CONTIG;
	// NVMEQ_POLLED must already be set or clear for this queue, since it decides here whether the
	// completion queue raises interrupts.
	if (!test_bit(NVMEQ_POLLED, &nvmeq->flags))
		flags |= NVME_CQ_IRQ_ENABLED;
	c.opcode = nvme_admin_create_cq;
	c.prp1 = nvmeq->cq_dma_addr;
	// The queue size is sent zero-based in the upper half: qid 3 with depth 1024 gives 0x03ff0003.
	c.cdw10 = qid | ((nvmeq->q_depth - 1) << 16);
	c.cdw11 = flags | ((u32)vector << 16);
	return nvme_submit_sync_cmd(dev->ctrl.admin_q, &c, nullptr, 0);
}

int adapter_alloc_sq(struct nvme_dev *dev, u16 qid, struct nvme_queue *nvmeq)
{
	struct nvme_command c = {};
	u32 flags = NVME_QUEUE_PHYS_CONTIG;
	if (dev->ctrl.quirks & NVME_QUIRK_MEDIUM_PRIO_SQ)
		flags |= NVME_SQ_PRIO_MEDIUM;
	c.opcode = nvme_admin_create_sq;
	c.prp1 = nvmeq->sq_dma_addr;
	c.cdw10 = qid | ((nvmeq->q_depth - 1) << 16);
	// The upper half names the completion queue to post to. It is the one with the same qid, so
	// that queue has to be created first.
	c.cdw11 = flags | ((u32)qid << 16);
	return nvme_submit_sync_cmd(dev->ctrl.admin_q, &c, nullptr, 0);
}

/* Creates queue qid on the controller and starts it: 0, a positive
 * status when the controller refused, or a negative error. */
int create_queue(struct nvme_queue *nvmeq, u16 qid, bool polled)
{
	struct nvme_dev *dev = nvmeq->dev;
	u16 vector = 0;
	// Drops a failure that nvme_del_cq_end may have recorded when this queue was last deleted.
	clear_bit(NVMEQ_DELETE_ERROR, &nvmeq->flags);
	// A queue with an interrupt uses the vector of its own number, vector 0 being the admin
	// queue's; when only one vector was granted, everything shares it.
	if (polled)
		set_bit(NVMEQ_POLLED, &nvmeq->flags);
	else
		vector = dev->num_vecs == 1 ? 0 : qid;
	int result = adapter_alloc_cq(dev, qid, nvmeq, vector);
	if (result)
		return result;
	result = adapter_alloc_sq(dev, qid, nvmeq);
	// A negative error returns without cleanup commands; a positive status is a refusal, after
	// which the completion queue just created is deleted again.
	if (result < 0)
		return result;
	if (result)
		goto release_cq;
	nvmeq->cq_vector = vector;
	// The ring restart, the handler and the enabled bit are all done under shutdown_lock, so a
	// disable that takes the lock does not meet a half-started queue.
	if (!shutdown_trylock_connecting(dev))
		return -ENODEV;
	nvme_init_queue(nvmeq, qid);
	if (!polled) {
		result = queue_request_irq(nvmeq);
		if (result < 0)
			goto release_sq;
	}
	// Set last, because nvme_queue_rq submits once it sees the bit and nvme_suspend_queue takes it
	// to mean that there is a handler to free, unless the queue is polled.
	set_bit(NVMEQ_ENABLED, &nvmeq->flags);
	mutex_unlock(&dev->shutdown_lock);
	return 0;
release_sq:
	// Takes back the count nvme_init_queue added. The lock is dropped before the deletes, which
	// wait on the admin queue.
	dev->online_queues--;
	mutex_unlock(&dev->shutdown_lock);
	delete_queue_sync(dev, nvme_admin_delete_sq, qid);
release_cq:
	delete_queue_sync(dev, nvme_admin_delete_cq, qid);
	return result;
}

int create_io_queues(struct nvme_dev *dev)
{
	int ret = 0;
	// queue_count includes every record already allocated, so after a reset this loop adds only
	// those still lacking.
	for (unsigned int i = dev->ctrl.queue_count; i <= dev->max_qid; i++) {
		if (nvme_alloc_queue(dev, i, dev->q_depth)) {
			// Not final by itself: queues that do have records are still created below, and ret is
			// then overwritten.
			ret = -ENOMEM;
			break;
		}
	}
	// queue_count includes the admin queue, so the highest usable id is one less.
	unsigned int max = dev->max_qid < dev->ctrl.queue_count - 1 ? dev->max_qid : dev->ctrl.queue_count - 1;
	unsigned int rw_queues;
	// Ids run default, read, then poll. With 4 default, 2 read and 2 poll queues, rw_queues is 6
	// and queues 7 and 8 are polled. A lone I/O queue is always given an interrupt.
	if (max != 1 && dev->io_queues[HCTX_TYPE_POLL])
		rw_queues = dev->io_queues[HCTX_TYPE_DEFAULT] + dev->io_queues[HCTX_TYPE_READ];
	else
		rw_queues = max;
	for (unsigned int i = dev->online_queues; i <= max; i++) {
		ret = create_queue(&dev->queues[i], (u16)i, i > rw_queues);
		if (ret)
			break;
	}
	/* A refused create (a positive status) ends creation quietly: the
	 * controller runs with the queues made so far. */
	return ret >= 0 ? 0 : ret;
}

/* Vectors for n I/O queues, admin included; -EIO when none. */
int setup_irqs(struct nvme_dev *dev, unsigned int nr_io_queues)
{
	struct pci_dev *pdev = dev->pdev;
	struct irq_affinity affd = {};
	// Keeps vector 0, the admin queue's, out of the spreading over CPUs.
	affd.pre_vectors = 1;
	affd.calc_sets = nvme_calc_irq_sets;
	affd.priv = dev;
	// Leaves at least one queue that is not polled: 8 queues with 10 poll queues asked for gives
	// 7. nr_io_queues must not be 0, or the unsigned subtraction wraps.
	unsigned int poll_queues = dev->nr_poll_queues < nr_io_queues - 1 ? dev->nr_poll_queues : nr_io_queues - 1;
	dev->io_queues[HCTX_TYPE_POLL] = poll_queues;
	dev->io_queues[HCTX_TYPE_DEFAULT] = 1;
	dev->io_queues[HCTX_TYPE_READ] = 0;
	// One vector for the admin queue plus one for each queue that is not polled: 8 queues of which
	// 2 are polled ask for 7. With the single-vector quirk it stays at 1.
	unsigned int irq_queues = 1;
	if (!(dev->ctrl.quirks & NVME_QUIRK_SINGLE_VECTOR))
		irq_queues += nr_io_queues - poll_queues;
	unsigned int flags = PCI_VECTOR_INTX | PCI_VECTOR_MSIX | PCI_VECTOR_AFFINITY;
	if (!(dev->ctrl.quirks & NVME_QUIRK_BROKEN_MSI))
		flags |= PCI_VECTOR_MSI;
	return pci_alloc_irq_vectors_affinity(pdev, 1, irq_queues, flags, &affd);
}

// The queue is read from the request before the request is freed; completing delete_done then
// wakes __nvme_delete_io_queues.
void del_queue_end(struct request *req, blk_status_t error)
{
	struct nvme_queue *nvmeq = static_cast<struct nvme_queue *>(req->end_io_data);
	blk_mq_free_request(req);
	complete(&nvmeq->delete_done);
}

enum rq_end_io_ret nvme_del_queue_end(struct request *req, blk_status_t error)
{
	del_queue_end(req, error);
	return RQ_END_IO_NONE;
}

enum rq_end_io_ret nvme_del_cq_end(struct request *req, blk_status_t error)
{
	struct nvme_queue *nvmeq = static_cast<struct nvme_queue *>(req->end_io_data);
	// Recorded before the completion is signalled, so the flag is in place when the waiter wakes.
	if (error)
		set_bit(NVMEQ_DELETE_ERROR, &nvmeq->flags);
	del_queue_end(req, error);
	return RQ_END_IO_NONE;
}

/* Sends the delete command for one queue without waiting. */
bool delete_queue(struct nvme_queue *nvmeq, u8 opcode)
{
	struct request_queue *q = nvmeq->dev->ctrl.admin_q;
	// With no free admin tag this fails at once instead of sleeping; the caller then waits for a
	// delete already sent and tries again.
	struct request *req = blk_mq_alloc_request(q, REQ_OP_DRV_OUT, BLK_MQ_REQ_NOWAIT);
	if (IS_ERR(req))
		return false;
	struct nvme_command cmd = {};
	cmd.opcode = opcode;
	cmd.cdw10 = nvmeq->qid;
	nvme_init_request(req, &cmd);
	req->end_io = opcode == nvme_admin_delete_cq ? nvme_del_cq_end : nvme_del_queue_end;
	req->end_io_data = nvmeq;
	// Must come before the request is issued, or a quick completion would be wiped out and the
	// waiter would time out. A queue has one delete_done, so only one delete may be outstanding
	// for it.
	reinit_completion(&nvmeq->delete_done);
	blk_execute_rq_nowait(req, false);
	return true;
}

} // namespace

extern "C" {

int nvme_alloc_queue(struct nvme_dev *dev, unsigned int qid, unsigned int depth)
{
	struct nvme_queue *nvmeq = &dev->queues[qid];
	// An existing record is kept, which makes repeated calls harmless. The test relies on ids
	// being allocated in ascending order without gaps.
	if (dev->ctrl.queue_count > qid)
		return 0;
	nvmeq->sqes = qid ? (u8)dev->io_sqes : 6;
	nvmeq->q_depth = depth;
	nvmeq->dev = dev;
	nvmeq->cqes = static_cast<struct nvme_completion *>(
		dma_alloc_coherent(dev->dev, cq_size(nvmeq), &nvmeq->cq_dma_addr, GFP_KERNEL));
	if (!nvmeq->cqes)
		return -ENOMEM;
	nvmeq->sq_cmds = dma_alloc_coherent(dev->dev, sq_size(nvmeq), &nvmeq->sq_dma_addr, GFP_KERNEL);
	if (!nvmeq->sq_cmds) {
		dma_free_coherent(dev->dev, cq_size(nvmeq), nvmeq->cqes, nvmeq->cq_dma_addr);
		nvmeq->cqes = nullptr;
		return -ENOMEM;
	}
	spin_lock_init(&nvmeq->sq_lock);
	spin_lock_init(&nvmeq->cq_poll_lock);
	init_completion(&nvmeq->delete_done);
	nvmeq->cq_head = 0;
	nvmeq->cq_phase = 1;
	// Submission doorbells sit at even multiples of the stride, with the completion doorbell one
	// stride further: queue 3 at stride 1 uses words 6 and 7.
	nvmeq->q_db = &dev->dbs[qid * 2 * dev->db_stride];
	nvmeq->qid = (u16)qid;
	// Counted only once both rings exist, so nvme_free_queues does not visit a record whose
	// allocation failed.
	dev->ctrl.queue_count++;
	return 0;
}

void nvme_init_queue(struct nvme_queue *nvmeq, u16 qid)
{
	struct nvme_dev *dev = nvmeq->dev;
	nvmeq->sq_tail = 0;
	nvmeq->last_sq_tail = 0;
	nvmeq->cq_head = 0;
	nvmeq->cq_phase = 1;
	nvmeq->q_db = &dev->dbs[qid * 2 * dev->db_stride];
	// Zeroed entries carry phase 0 while cq_phase restarts at 1, so nothing left from before a
	// reset is taken for a new completion.
	memset((void *)nvmeq->cqes, 0, cq_size(nvmeq));
	nvme_dbbuf_init(dev, nvmeq, qid);
	dev->online_queues++;
	/* The first interrupt sees the ring as it is now. */
	wmb();
}

void nvme_free_queues(struct nvme_dev *dev, unsigned int lowest)
{
	// Runs from the top down so that queue_count stays one above the highest record left. The
	// signed index lets the loop end at -1 when lowest is 0.
	for (int i = (int)dev->ctrl.queue_count - 1; i >= (int)lowest; i--) {
		dev->ctrl.queue_count--;
		free_queue(&dev->queues[i]);
	}
}

// With threaded interrupts nvme_irq_check runs first and wakes nvme_irq as the thread; otherwise
// nvme_irq is the handler itself. cq_vector must be set beforehand.
int queue_request_irq(struct nvme_queue *nvmeq)
{
	struct nvme_dev *dev = nvmeq->dev;
	if (nvme_pci::use_threaded_interrupts)
		return pci_request_irq(dev->pdev, nvmeq->cq_vector, nvme_irq_check, nvme_irq, nvmeq, "nvme%dq%d",
				       dev->ctrl.instance, nvmeq->qid);
	return pci_request_irq(dev->pdev, nvmeq->cq_vector, nvme_irq, nullptr, nvmeq, "nvme%dq%d", dev->ctrl.instance,
			       nvmeq->qid);
}

int nvme_suspend_queue(struct nvme_dev *dev, unsigned int qid)
{
	struct nvme_queue *nvmeq = &dev->queues[qid];
	// The atomic test makes a second call return 1 without lowering the count or freeing the
	// handler twice.
	if (!test_and_clear_bit(NVMEQ_ENABLED, &nvmeq->flags))
		return 1;
	/* The submission path sees the bit clear before the handler goes. */
	mb();
	dev->online_queues--;
	if (!nvmeq->qid && dev->ctrl.admin_q)
		nvme_quiesce_admin_queue(&dev->ctrl);
	// A polled queue registered no handler. Clearing the flag also lets the next create_queue give
	// this record either kind.
	if (!test_and_clear_bit(NVMEQ_POLLED, &nvmeq->flags))
		pci_free_irq(dev->pdev, nvmeq->cq_vector, nvmeq);
	return 0;
}

bool __nvme_delete_io_queues(struct nvme_dev *dev, u8 opcode)
{
	// online_queues includes the admin queue, so this is the highest id to delete.
	int nr_queues = (int)dev->online_queues - 1, sent = 0;
	unsigned long timeout;
retry:
	timeout = nvme_core_admin_timeout() * HZ;
	while (nr_queues > 0) {
		if (!delete_queue(&dev->queues[nr_queues], opcode))
			break;
		nr_queues--;
		sent++;
	}
	while (sent) {
		// Waits in the order of sending. With 5 queues and 3 free tags, 5, 4 and 3 are sent,
		// leaving nr_queues 2 and sent 3, so queue 5 is waited for first.
		struct nvme_queue *nvmeq = &dev->queues[nr_queues + sent];
		// The time left carries over to the next wait, so the waits share one allowance until a
		// retry renews it.
		timeout = wait_for_completion_io_timeout(&nvmeq->delete_done, timeout);
		if (timeout == 0)
			return false;
		sent--;
		if (nr_queues)
			goto retry;
	}
	return true;
}

void nvme_calc_irq_sets(struct irq_affinity *affd, unsigned int nrirqs)
{
	struct nvme_dev *dev = static_cast<struct nvme_dev *>(affd->priv);
	unsigned int nr_read_queues, nr_write_queues = dev->nr_write_queues;
	/* Default queues take the writes (and the reads when there are no
	 * read queues); read queues only reads. */
	if (!nrirqs) {
		nrirqs = 1;
		nr_read_queues = 0;
	} else if (nrirqs == 1 || !nr_write_queues) {
		// Six vectors with no write queues asked for give 6 default and 0 read; with 2 write
		// queues, 2 and 4; with 8, 5 and 1, as one read queue is still kept.
		nr_read_queues = 0;
	} else if (nr_write_queues >= nrirqs) {
		nr_read_queues = 1;
	} else {
		nr_read_queues = nrirqs - nr_write_queues;
	}
	// io_queues and set_size have to agree: create_io_queues and nvme_pci_map_queues number queues
	// by the first, while the vectors are spread by the second.
	dev->io_queues[HCTX_TYPE_DEFAULT] = nrirqs - nr_read_queues;
	affd->set_size[HCTX_TYPE_DEFAULT] = nrirqs - nr_read_queues;
	dev->io_queues[HCTX_TYPE_READ] = nr_read_queues;
	affd->set_size[HCTX_TYPE_READ] = nr_read_queues;
	affd->nr_sets = nr_read_queues ? 2 : 1;
}

int nvme_setup_io_queues(struct nvme_dev *dev)
{
	struct nvme_queue *adminq = &dev->queues[0];
	struct pci_dev *pdev = dev->pdev;
	// Read once into the device, so that a parameter changed meanwhile cannot give the later steps
	// different numbers.
	dev->nr_write_queues = READ_ONCE(nvme_pci::write_queues);
	dev->nr_poll_queues = READ_ONCE(nvme_pci::poll_queues);
	unsigned int nr_io_queues;
	if (dev->ctrl.quirks & NVME_QUIRK_SHARED_TAGS)
		nr_io_queues = 1;
	else
		nr_io_queues = num_possible_cpus() + dev->nr_write_queues + dev->nr_poll_queues;
	// One allocated slot belongs to the admin queue.
	if (nr_io_queues > dev->nr_allocated_queues - 1)
		nr_io_queues = dev->nr_allocated_queues - 1;
	int count = (int)nr_io_queues;
	int result = nvme_set_queue_count(&dev->ctrl, &count);
	if (result < 0)
		return result;
	nr_io_queues = (unsigned int)count;
	// No I/O queues is not an error here; the admin queue carries on alone.
	if (nr_io_queues == 0)
		return 0;

	if (!shutdown_trylock_connecting(dev))
		return -ENODEV;
	// Clearing the bit together with freeing the handler keeps the same test after retry, or a
	// suspend, from freeing it again.
	if (test_and_clear_bit(NVMEQ_ENABLED, &adminq->flags))
		pci_free_irq(pdev, 0, adminq);
	// Gives up one queue at a time until the doorbell area can be mapped, and fails when not even
	// one fits.
	while (nvme_remap_bar(dev, db_bar_size(dev, nr_io_queues))) {
		if (!--nr_io_queues) {
			result = -ENOMEM;
			goto out_unlock;
		}
	}
	// The mapping may have moved, so the admin doorbell is pointed at it anew; I/O queues get
	// theirs in nvme_init_queue.
	adminq->q_db = dev->dbs;

retry:
	// Does something only on a retry, when the previous pass has registered the admin handler
	// again; it must go before the vectors are freed.
	if (test_and_clear_bit(NVMEQ_ENABLED, &adminq->flags))
		pci_free_irq(pdev, 0, adminq);
	pci_free_irq_vectors(pdev);
	result = setup_irqs(dev, nr_io_queues);
	if (result <= 0) {
		result = -EIO;
		goto out_unlock;
	}
	dev->num_vecs = (unsigned int)result;
	// Without the admin vector, 7 vectors leave 6 queues and 2 polled ones raise max_qid to 8. A
	// single vector still allows one I/O queue, sharing it.
	result = (int)(dev->num_vecs - 1 > 1 ? dev->num_vecs - 1 : 1);
	dev->max_qid = (unsigned int)result + dev->io_queues[HCTX_TYPE_POLL];
	result = queue_request_irq(adminq);
	if (result)
		goto out_unlock;
	set_bit(NVMEQ_ENABLED, &adminq->flags);
	// Released here because create_queue takes the lock itself for each queue.
	mutex_unlock(&dev->shutdown_lock);

	result = create_io_queues(dev);
	if (result || dev->online_queues < 2)
		return result;
	// Fewer queues came up than the vectors were shared out for. They are torn down and set up
	// again with the number that worked: 5 of 8 retries with 5.
	if (dev->online_queues - 1 < dev->max_qid) {
		nr_io_queues = dev->online_queues - 1;
		nvme_delete_io_queues(dev);
		if (!shutdown_trylock_connecting(dev))
			return -ENODEV;
		// Frees the I/O handlers, which have to be gone before the retry frees their vectors.
		nvme_suspend_io_queues(dev);
		goto retry;
	}
	dev_info(dev->ctrl.device, "%d/%d/%d default/read/poll queues\n", dev->io_queues[HCTX_TYPE_DEFAULT],
		 dev->io_queues[HCTX_TYPE_READ], dev->io_queues[HCTX_TYPE_POLL]);
	return 0;
out_unlock:
	mutex_unlock(&dev->shutdown_lock);
	return result;
}

void nvme_pci_map_queues(struct blk_mq_tag_set *set)
{
	struct nvme_dev *dev = to_nvme_dev(static_cast<struct nvme_ctrl *>(set->driver_data));
	// offset counts vectors and qoff hardware queues; they differ by the admin vector. For 4
	// default, 2 read and 2 poll queues, the maps start at queues 0, 4 and 6, the first two at
	// vectors 1 and 5.
	unsigned int offset = dev->num_vecs > 1 ? 1 : 0, qoff = 0;
	for (unsigned int i = 0; i < set->nr_maps; i++) {
		struct blk_mq_queue_map *map = &set->map[i];
		map->nr_queues = dev->io_queues[i];
		if (!map->nr_queues) {
			BUG_ON(i == HCTX_TYPE_DEFAULT);
			continue;
		}
		map->queue_offset = qoff;
		// Poll queues have no vector whose affinity could be followed, and a single shared vector
		// says nothing about CPUs, so both use the generic spread.
		if (i != HCTX_TYPE_POLL && offset)
			blk_mq_pci_map_queues(map, dev->pdev, (int)offset);
		else
			blk_mq_map_queues(map);
		qoff += map->nr_queues;
		offset += map->nr_queues;
	}
}

int nvme_admin_init_hctx(struct blk_mq_hw_ctx *hctx, void *data, unsigned int hctx_idx)
{
	struct nvme_dev *dev = to_nvme_dev(static_cast<struct nvme_ctrl *>(data));
	WARN_ON(hctx_idx != 0);
	hctx->driver_data = &dev->queues[0];
	return 0;
}

int nvme_init_hctx(struct blk_mq_hw_ctx *hctx, void *data, unsigned int hctx_idx)
{
	struct nvme_dev *dev = to_nvme_dev(static_cast<struct nvme_ctrl *>(data));
	// Hardware context 0 is queue 1, as slot 0 is the admin queue; queue_tagset reverses this with
	// qid - 1.
	hctx->driver_data = &dev->queues[hctx_idx + 1];
	return 0;
}

int nvme_pci_init_request(struct blk_mq_tag_set *set, struct request *req, unsigned int hctx_idx,
			  unsigned int numa_node)
{
	struct nvme_iod *iod = nvme_iod(req);
	memset(iod, 0, sizeof(*iod));
	iod->req.ctrl = static_cast<struct nvme_ctrl *>(set->driver_data);
	// Points the core at the command inside the iod, the same one that sq_copy_cmd later copies
	// into the ring.
	iod->req.cmd = &iod->cmd;
	return 0;
}

void nvme_dbbuf_dma_alloc(struct nvme_dev *dev)
{
	unsigned int mem_size = dbbuf_size(dev);
	if (!(dev->ctrl.oacs & NVME_CTRL_OACS_DBBUF_SUPP))
		return;
	if (dev->dbbuf_dbs) {
		/* A reset keeps the buffers; the controller starts from zero. */
		memset(dev->dbbuf_dbs, 0, mem_size);
		memset(dev->dbbuf_eis, 0, mem_size);
		return;
	}
	dev->dbbuf_dbs = static_cast<u32 *>(dma_alloc_coherent(dev->dev, mem_size, &dev->dbbuf_dbs_dma_addr, GFP_KERNEL));
	if (!dev->dbbuf_dbs)
		goto fail;
	dev->dbbuf_eis = static_cast<u32 *>(dma_alloc_coherent(dev->dev, mem_size, &dev->dbbuf_eis_dma_addr, GFP_KERNEL));
	if (!dev->dbbuf_eis)
		goto fail_free_dbbuf_dbs;
	return;
fail_free_dbbuf_dbs:
	dma_free_coherent(dev->dev, mem_size, dev->dbbuf_dbs, dev->dbbuf_dbs_dma_addr);
	// A null dbbuf_dbs is how the other functions know there are no shadow doorbells, so a
	// half-finished allocation must not leave it set.
	dev->dbbuf_dbs = nullptr;
fail:
	dev_warn(dev->dev, "unable to allocate dma for dbbuf\n");
}

void nvme_dbbuf_dma_free(struct nvme_dev *dev)
{
	unsigned int mem_size = dbbuf_size(dev);
	if (dev->dbbuf_dbs) {
		dma_free_coherent(dev->dev, mem_size, dev->dbbuf_dbs, dev->dbbuf_dbs_dma_addr);
		dev->dbbuf_dbs = nullptr;
	}
	if (dev->dbbuf_eis) {
		dma_free_coherent(dev->dev, mem_size, dev->dbbuf_eis, dev->dbbuf_eis_dma_addr);
		dev->dbbuf_eis = nullptr;
	}
}

void nvme_dbbuf_init(struct nvme_dev *dev, struct nvme_queue *nvmeq, unsigned int qid)
{
	// The admin queue gets no shadow pointers, so its doorbell is written to the register each
	// time it is rung.
	if (!dev->dbbuf_dbs || !qid)
		return;
	// Same word layout as the doorbell registers, in both the shadow buffer and the event index
	// buffer.
	nvmeq->dbbuf_sq_db = &dev->dbbuf_dbs[qid * 2 * dev->db_stride];
	nvmeq->dbbuf_cq_db = &dev->dbbuf_dbs[(qid * 2 + 1) * dev->db_stride];
	nvmeq->dbbuf_sq_ei = &dev->dbbuf_eis[qid * 2 * dev->db_stride];
	nvmeq->dbbuf_cq_ei = &dev->dbbuf_eis[(qid * 2 + 1) * dev->db_stride];
}

void nvme_dbbuf_set(struct nvme_dev *dev)
{
	if (!dev->dbbuf_dbs)
		return;
	struct nvme_command c = {};
	c.opcode = NVME_ADMIN_DBBUF;
	c.prp1 = dev->dbbuf_dbs_dma_addr;
	c.prp2 = dev->dbbuf_eis_dma_addr;
	if (nvme_submit_sync_cmd(dev->ctrl.admin_q, &c, nullptr, 0)) {
		dev_warn(dev->ctrl.device, "unable to set dbbuf\n");
		/* Free memory and continue on. */
		nvme_dbbuf_dma_free(dev);
		// With null pointers dbbuf_update_and_check_event returns true, so these queues go back to
		// plain register writes.
		for (unsigned int i = 1; i < dev->online_queues; i++) {
			struct nvme_queue *nvmeq = &dev->queues[i];
			nvmeq->dbbuf_sq_db = nullptr;
			nvmeq->dbbuf_cq_db = nullptr;
			nvmeq->dbbuf_sq_ei = nullptr;
			nvmeq->dbbuf_cq_ei = nullptr;
		}
	}
}

bool nvme_dbbuf_need_event(u16 event_idx, u16 new_idx, u16 old)
{
	// True when event_idx lies in the range from old up to but not including new_idx. Going from 4
	// to 7, event 5 gives 1 < 3 and rings; event 9 gives 65533 < 3 and does not. The u16 casts
	// keep this right across wraparound.
	return (u16)(new_idx - event_idx - 1) < (u16)(new_idx - old);
}

} // extern "C"

/* Deleting the I/O queues: submission queues, then (if all of those went)
 * the completion queues. */
void nvme_delete_io_queues(struct nvme_dev *dev)
{
	if (__nvme_delete_io_queues(dev, nvme_admin_delete_sq))
		__nvme_delete_io_queues(dev, nvme_admin_delete_cq);
}

void nvme_suspend_io_queues(struct nvme_dev *dev)
{
	// Stops above 0, leaving the admin queue running; records that are not enabled are passed
	// over.
	for (int i = (int)dev->ctrl.queue_count - 1; i > 0; i--)
		nvme_suspend_queue(dev, (unsigned int)i);
}
