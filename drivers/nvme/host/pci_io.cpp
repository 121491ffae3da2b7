/* The PCIe transport's main road: a request's command goes into its
 * queue's submission ring and the doorbell is rung (through the shadow
 * doorbell when the controller has one); completion entries are reaped by
 * their phase tag from the interrupt thread, polled queues and recovery,
 * matched to their requests by tag, and completed singly or in batches.
 *
 * Admin commands are requests of the admin tag set like any other: the
 * submitter fills the command in the request's nvme_iod, and its time-out
 * is nvme_timeout's as for I/O. The asynchronous event request alone runs
 * outside the tag set, on identifier 31. */
#include <korvu/bio.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/dev_printk.h>
#include <korvu/dma-mapping.h>
#include <korvu/dmapool.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/interrupt.h>
#include <korvu/io.h>
#include <korvu/nvme.h>
#include <korvu/pci.h>
#include <korvu/string.h>

#include "pci.h"

namespace {

struct nvme_queue *rq_queue(struct request *rq)
{
	return static_cast<struct nvme_queue *>(rq->mq_hctx->driver_data);
}

/* Publishes value in the shadow doorbell; whether the controller's event
 * index asks for the register to be written too. */
bool dbbuf_update_and_check_event(u16 value, u32 *dbbuf_db, u32 *dbbuf_ei)
{
	if (!dbbuf_db)
		return true;
	/* The ring entries reach memory before the shadow tail. */
	wmb();
	u16 old_value = (u16)READ_ONCE(*dbbuf_db);
	WRITE_ONCE(*dbbuf_db, value);
	/* The shadow tail is visible before the event index is read. */
	mb();
	u16 event_idx = (u16)READ_ONCE(*dbbuf_ei);
	return nvme_dbbuf_need_event(event_idx, value, old_value);
}

/* The tail into the doorbell register, after the entries it covers.
 * Caller holds nvmeq->sq_lock. */
inline void ring_sq_register(struct nvme_queue *nvmeq)
{
	wmb();
	writel(nvmeq->sq_tail, nvmeq->q_db);
}

/* Caller holds nvmeq->sq_lock. */
void write_sq_db(struct nvme_queue *nvmeq, bool write_sq)
{
	if (!write_sq) {
		u16 next_tail = (u16)(nvmeq->sq_tail + 1);
		if (next_tail == nvmeq->q_depth)
			next_tail = 0;
		if (next_tail != nvmeq->last_sq_tail)
			return;
	}
	if (dbbuf_update_and_check_event(nvmeq->sq_tail, nvmeq->dbbuf_sq_db, nvmeq->dbbuf_sq_ei))
		ring_sq_register(nvmeq);
	nvmeq->last_sq_tail = nvmeq->sq_tail;
}

/* Caller holds nvmeq->sq_lock. */
void sq_copy_cmd(struct nvme_queue *nvmeq, const struct nvme_command *cmd)
{
	memcpy(static_cast<char *>(nvmeq->sq_cmds) + ((size_t)nvmeq->sq_tail << nvmeq->sqes), cmd, sizeof(*cmd));
	if (++nvmeq->sq_tail == nvmeq->q_depth)
		nvmeq->sq_tail = 0;
}

void ring_cq_doorbell(struct nvme_queue *nvmeq)
{
	u16 head = nvmeq->cq_head;
	if (dbbuf_update_and_check_event(head, nvmeq->dbbuf_cq_db, nvmeq->dbbuf_cq_ei))
		writel(head, nvmeq->q_db + nvmeq->dev->db_stride);
}

void update_cq_head(struct nvme_queue *nvmeq)
{
	u32 tmp = nvmeq->cq_head + 1u;
	if (tmp == nvmeq->q_depth) {
		nvmeq->cq_head = 0;
		nvmeq->cq_phase ^= 1;
	} else {
		nvmeq->cq_head = (u16)tmp;
	}
}

struct blk_mq_tags *queue_tagset(struct nvme_queue *nvmeq)
{
	if (!nvmeq->qid)
		return nvmeq->dev->admin_tagset.tags[0];
	return nvmeq->dev->tagset.tags[nvmeq->qid - 1];
}

/* The block layer's batching rule: a completion goes into the caller's
 * batch unless it needs a request's own end, or its status needs the
 * retry decision. */
bool add_to_batch(struct request *req, struct io_comp_batch *iob, bool ioerror,
		  void (*complete)(struct io_comp_batch *))
{
	if (!iob || (req->rq_flags & RQF_SCHED_TAGS) || ioerror || req->end_io)
		return false;
	if (!iob->complete)
		iob->complete = complete;
	else if (iob->complete != complete)
		return false;
	iob->need_ts = true;
	rq_list_add_tail(&iob->req_list, req);
	return true;
}

void handle_cqe(struct nvme_queue *nvmeq, struct io_comp_batch *iob, u16 idx)
{
	struct nvme_completion *cqe = &nvmeq->cqes[idx];
	struct nvme_dev *dev = nvmeq->dev;
	u16 command_id = READ_ONCE(cqe->command_id);
	/* The asynchronous event request has no request. */
	if (!nvmeq->qid && (command_id & 0xfff) >= NVME_AQ_AEN_CID) {
		union nvme_result res = {};
		res.dword[0] = READ_ONCE(cqe->result);
		nvme_complete_async_event(&dev->ctrl, READ_ONCE(cqe->status) >> 1, &res);
		return;
	}
	struct blk_mq_tags *tags = queue_tagset(nvmeq);
	u16 tag = command_id & 0xfff;
	struct request *req = tags && tag < tags->nr_tags ? READ_ONCE(tags->rqs[tag]) : nullptr;
	if (!req) {
		dev_warn(dev->ctrl.device, "could not locate request for tag %#x\n", tag);
		goto invalid;
	}
	if ((nvme_req(req)->genctr & 0xf) != command_id >> 12) {
		dev_err(dev->ctrl.device, "request %#x genctr mismatch (got %#x expected %#x)\n", tag,
			command_id >> 12, nvme_req(req)->genctr & 0xf);
		goto invalid;
	}
	if (!(dev->ctrl.quirks & NVME_QUIRK_SKIP_CID_GEN))
		nvme_req(req)->genctr++;
	nvme_req(req)->status = READ_ONCE(cqe->status) >> 1;
	nvme_req(req)->result.dword[0] = READ_ONCE(cqe->result);
	nvme_req(req)->result.dword[1] = 0;
	if (blk_mq_complete_request_remote(req))
		return;
	if (!add_to_batch(req, iob, nvme_req(req)->status != 0, nvme_pci_complete_batch))
		nvme_pci_complete_rq(req);
	return;
invalid:
	dev_warn(dev->ctrl.device, "invalid id %d completed on queue %d\n", command_id, READ_ONCE(cqe->sq_id));
}

/* SGL descriptors (16 bytes) and the command flag that selects them. */
struct nvme_sgl_desc {
	u64 addr;
	u32 length;
	u8 rsvd[3];
	u8 type;
};
static_assert(sizeof(struct nvme_sgl_desc) == 16);
constexpr u8 NVME_SGL_FMT_DATA_DESC = 0x00;
constexpr u8 NVME_SGL_FMT_LAST_SEG_DESC = 0x30;
constexpr u8 NVME_CMD_SGL_METABUF = 0x40;
/* Entries a small-pool block holds. */
constexpr unsigned int NVME_SMALL_PRPS = 256 / 8;
constexpr unsigned int NVME_SMALL_SGLS = 256 / 16;

enum dma_data_direction rq_dma_dir(struct request *req)
{
	return op_is_write(req_op(req)) ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
}

unsigned int rq_payload_bytes(struct request *req)
{
	return (req->rq_flags & RQF_SPECIAL_PAYLOAD) ? req->special_vec.bv_len : blk_rq_bytes(req);
}

/* The data pointer as one SGL descriptor. */
void set_sgl_desc(struct nvme_command *cmd, dma_addr_t addr, u32 len, u8 type)
{
	cmd->prp1 = addr;
	cmd->prp2 = len | (u64)type << 56;
}

bool ctrl_sgl_supported(struct nvme_dev *dev) { return dev->ctrl.sgls & 3; }

/* SGLs for the data: never on the admin queue, only when the controller
 * has them, and then for segments that are large on average (or a user's
 * own command). */
bool use_sgl(struct nvme_queue *nvmeq, struct request *req, unsigned int nseg)
{
	if (!nvmeq->qid || !ctrl_sgl_supported(nvmeq->dev))
		return false;
	unsigned int threshold = READ_ONCE(nvme_pci::sgl_threshold);
	unsigned int avg = (rq_payload_bytes(req) + nseg - 1) / nseg;
	if (threshold && avg >= threshold)
		return true;
	return nvme_req(req)->flags & NVME_REQ_USERCMD;
}

/* One segment mapped whole: PRP1 and PRP2 cover up to two controller
 * pages, or one SGL descriptor covers it. */
blk_status_t map_simple(struct nvme_dev *dev, struct request *req, const struct bio_vec *bv, bool sgl)
{
	struct nvme_iod *iod = nvme_iod(req);
	dma_addr_t a = dma_map_page(dev->dev, bv->bv_page, bv->bv_offset, bv->bv_len, rq_dma_dir(req));
	if (dma_mapping_error(dev->dev, a))
		return BLK_STS_RESOURCE;
	iod->first_dma = a;
	iod->dma_len = bv->bv_len;
	if (sgl) {
		iod->cmd.flags = NVME_CMD_SGL_METABUF;
		set_sgl_desc(&iod->cmd, a, bv->bv_len, NVME_SGL_FMT_DATA_DESC);
		return BLK_STS_OK;
	}
	unsigned int first_prp_len = NVME_CTRL_PAGE_SIZE - (bv->bv_offset & (NVME_CTRL_PAGE_SIZE - 1));
	iod->cmd.prp1 = a;
	iod->cmd.prp2 = bv->bv_len > first_prp_len ? a + first_prp_len : 0;
	return BLK_STS_OK;
}

/* Calls f(page, offset, length) for each physical segment of the data:
 * bio vectors that follow each other in memory are one segment. False
 * as soon as f is. */
template <typename F> bool for_each_segment(struct request *req, F f)
{
	if (req->rq_flags & RQF_SPECIAL_PAYLOAD)
		return f(req->special_vec.bv_page, req->special_vec.bv_offset, req->special_vec.bv_len);
	struct page *page = nullptr;
	unsigned int off = 0, len = 0;
	phys_addr_t end = 0;
	for (struct bio *bio = req->bio; bio; bio = bio->bi_next) {
		struct bio_vec bv;
		struct bvec_iter iter;
		bio_for_each_bvec(bv, bio, iter) {
			phys_addr_t p = page_to_phys(bv.bv_page) + bv.bv_offset;
			if (len && p == end) {
				len += bv.bv_len;
				end += bv.bv_len;
				continue;
			}
			if (len && !f(page, off, len))
				return false;
			page = bv.bv_page;
			off = bv.bv_offset;
			len = bv.bv_len;
			end = p + len;
		}
	}
	return !len || f(page, off, len);
}

bool map_segments(struct nvme_dev *dev, struct request *req)
{
	struct nvme_iod *iod = nvme_iod(req);
	return for_each_segment(req, [&](struct page *page, unsigned int off, unsigned int len) {
		if (iod->nr_segs == NVME_MAX_SEGS)
			return false;
		dma_addr_t a = dma_map_page(dev->dev, page, off, len, rq_dma_dir(req));
		if (dma_mapping_error(dev->dev, a))
			return false;
		iod->seg_addr[iod->nr_segs] = a;
		iod->seg_len[iod->nr_segs] = len;
		iod->nr_segs++;
		return true;
	});
}

/* What the controller could not be given, once per boot. */
void dump_segments(struct nvme_dev *dev, struct request *req)
{
	struct nvme_iod *iod = nvme_iod(req);
	if (xchg(&dev->prp_dump_done, true))
		return;
	unsigned int k = 0;
	for_each_segment(req, [&](struct page *page, unsigned int off, unsigned int len) {
		if (k >= iod->nr_segs)
			return false;
		phys_addr_t phys = page_to_phys(page) + off;
		dev_warn(dev->dev, "sg[%d] phys_addr:%pad offset:%d length:%d dma_address:%pad dma_length:%d\n", k, &phys,
			 off, len, &iod->seg_addr[k], iod->seg_len[k]);
		k++;
		return true;
	});
	WARN(1, "Invalid SGL for payload:%d nents:%d\n", rq_payload_bytes(req), iod->nr_segs);
}

blk_status_t build_sgl(struct nvme_dev *dev, struct request *req)
{
	struct nvme_iod *iod = nvme_iod(req);
	unsigned int n = iod->nr_segs;
	iod->cmd.flags = NVME_CMD_SGL_METABUF;
	if (n == 1) {
		set_sgl_desc(&iod->cmd, iod->seg_addr[0], iod->seg_len[0], NVME_SGL_FMT_DATA_DESC);
		return BLK_STS_OK;
	}
	bool small = n <= NVME_SMALL_SGLS;
	auto *list = static_cast<struct nvme_sgl_desc *>(
		dma_pool_alloc(small ? dev->prp_small_pool : dev->prp_page_pool, GFP_ATOMIC, &iod->first_dma));
	if (!list)
		return BLK_STS_RESOURCE;
	iod->nr_allocations = small ? 0 : 1;
	iod->list[0] = list;
	set_sgl_desc(&iod->cmd, iod->first_dma, 16 * n, NVME_SGL_FMT_LAST_SEG_DESC);
	for (unsigned int i = 0; i < n; i++) {
		list[i] = {};
		list[i].addr = iod->seg_addr[i];
		list[i].length = iod->seg_len[i];
		list[i].type = NVME_SGL_FMT_DATA_DESC;
	}
	return BLK_STS_OK;
}

/* PRP entries: the first may start inside a controller page, every later
 * one names a whole page. A list that outgrows a page goes on in the
 * next: the last entry of a full page points at it, and the entry it held
 * moves to the new page's first. The queue limits (page-sized virtual
 * boundary) keep every segment but the first starting on a page and every
 * segment but the last ending on one. */
blk_status_t build_prps(struct nvme_dev *dev, struct request *req)
{
	struct nvme_iod *iod = nvme_iod(req);
	constexpr int page_size = NVME_CTRL_PAGE_SIZE;
	constexpr unsigned int per_page = NVME_CTRL_PAGE_SIZE / 8;
	unsigned int seg = 0;
	u64 a = iod->seg_addr[0];
	int l = (int)iod->seg_len[0];
	int length = (int)rq_payload_bytes(req);
	int offset = (int)(a & (page_size - 1));
	u64 *list;
	dma_addr_t dma;
	unsigned int i;

	length -= page_size - offset;
	if (length <= 0) {
		iod->first_dma = 0;
		goto done;
	}
	l -= page_size - offset;
	if (l > 0) {
		a += page_size - offset;
	} else if (++seg < iod->nr_segs) {
		a = iod->seg_addr[seg];
		l = (int)iod->seg_len[seg];
	}
	if (length <= page_size) {
		iod->first_dma = a;
		goto done;
	}
	{
		unsigned int nprps = (unsigned int)(length + page_size - 1) / page_size;
		bool small = nprps <= NVME_SMALL_PRPS;
		list = static_cast<u64 *>(dma_pool_alloc(small ? dev->prp_small_pool : dev->prp_page_pool, GFP_ATOMIC, &dma));
		if (!list)
			return BLK_STS_RESOURCE;
		iod->nr_allocations = small ? 0 : 1;
		iod->list[0] = list;
		iod->first_dma = dma;
	}
	i = 0;
	for (;;) {
		if (i == per_page) {
			u64 *old = list;
			list = static_cast<u64 *>(dma_pool_alloc(dev->prp_page_pool, GFP_ATOMIC, &dma));
			if (!list || iod->nr_allocations == NVME_MAX_PRP_PAGES) {
				if (list)
					dma_pool_free(dev->prp_page_pool, list, dma);
				return BLK_STS_RESOURCE;
			}
			iod->list[iod->nr_allocations++] = list;
			list[0] = old[i - 1];
			old[i - 1] = dma;
			i = 1;
		}
		list[i++] = a;
		l -= page_size;
		a += page_size;
		length -= page_size;
		if (length <= 0)
			break;
		if (l > 0)
			continue;
		if (l < 0 || ++seg >= iod->nr_segs)
			goto invalid;
		a = iod->seg_addr[seg];
		l = (int)iod->seg_len[seg];
	}
done:
	iod->cmd.prp1 = iod->seg_addr[0];
	iod->cmd.prp2 = iod->first_dma;
	return BLK_STS_OK;
invalid:
	dump_segments(dev, req);
	return BLK_STS_IOERR;
}

/* Describes the request's data to the controller. */
blk_status_t map_data(struct nvme_dev *dev, struct request *req)
{
	struct nvme_queue *nvmeq = rq_queue(req);
	struct nvme_iod *iod = nvme_iod(req);
	bool special = req->rq_flags & RQF_SPECIAL_PAYLOAD;
	if (special || req->nr_phys_segments == 1) {
		struct bio_vec bv = special ? req->special_vec : mp_bvec_iter_bvec(req->bio->bi_io_vec, req->bio->bi_iter);
		/* Only when that vector is the whole of the data. */
		if (bv.bv_len == rq_payload_bytes(req)) {
			if ((bv.bv_offset & (NVME_CTRL_PAGE_SIZE - 1)) + bv.bv_len <= 2 * NVME_CTRL_PAGE_SIZE)
				return map_simple(dev, req, &bv, false);
			if (nvmeq->qid && READ_ONCE(nvme_pci::sgl_threshold) && ctrl_sgl_supported(dev))
				return map_simple(dev, req, &bv, true);
		}
	}
	blk_status_t ret = BLK_STS_RESOURCE;
	if (!map_segments(dev, req) || !iod->nr_segs)
		goto fail;
	ret = use_sgl(nvmeq, req, iod->nr_segs) ? build_sgl(dev, req) : build_prps(dev, req);
	if (ret)
		goto fail;
	return BLK_STS_OK;
fail:
	nvme_unmap_data(dev, req);
	return ret;
}

/* Everything a request needs before its command goes into the ring. */
blk_status_t prep_rq(struct nvme_dev *dev, struct request *req)
{
	struct nvme_iod *iod = nvme_iod(req);
	iod->aborted = false;
	iod->nr_allocations = -1;
	iod->dma_len = 0;
	iod->nr_segs = 0;
	blk_status_t ret = nvme_setup_cmd(static_cast<struct nvme_ns *>(req->q->queuedata), req);
	if (ret)
		return ret;
	if (req->nr_phys_segments || (req->rq_flags & RQF_SPECIAL_PAYLOAD)) {
		ret = map_data(dev, req);
		if (ret) {
			nvme_cleanup_cmd(req);
			return ret;
		}
	}
	nvme_mpath_start_request(req);
	blk_mq_start_request(req);
	return BLK_STS_OK;
}

/* Through an enabled queue, and when the core's readiness rule lets
 * the request go now. */
bool queue_ready(struct nvme_queue *nvmeq, struct request *req)
{
	return test_bit(NVMEQ_ENABLED, &nvmeq->flags) && nvme_check_ready(&nvmeq->dev->ctrl, req, true);
}

/* Submits what was gathered for one queue, with one doorbell. */
void submit_cmds(struct nvme_queue *nvmeq, struct rq_list *rqlist)
{
	Guard<spinlock_t, IrqSave> g(&nvmeq->sq_lock);
	struct request *req;
	while ((req = rq_list_pop(rqlist)) != nullptr)
		sq_copy_cmd(nvmeq, &nvme_iod(req)->cmd);
	write_sq_db(nvmeq, true);
}

void release_rq(struct nvme_dev *dev, struct request *req)
{
	if (req->nr_phys_segments || (req->rq_flags & RQF_SPECIAL_PAYLOAD))
		nvme_unmap_data(dev, req);
}

} // namespace

/* A controller that read a stale shadow tail against the event index it
 * had just published never fetches what was queued after it; writing the
 * register starts it again and is always allowed. */
bool nvme_pci_ring_sq_again(struct nvme_queue *nvmeq)
{
	if (!nvmeq->dbbuf_sq_db)
		return false;
	Guard<spinlock_t, IrqSave> g(&nvmeq->sq_lock);
	dev_warn_ratelimited(nvmeq->dev->ctrl.device, "QID %d: doorbell written again at tail %u (shadow %u, event %u)\n",
			     nvmeq->qid, nvmeq->sq_tail, (unsigned)READ_ONCE(*nvmeq->dbbuf_sq_db),
			     (unsigned)READ_ONCE(*nvmeq->dbbuf_sq_ei));
	ring_sq_register(nvmeq);
	return true;
}

bool nvme_cqe_pending(struct nvme_queue *nvmeq)
{
	return (READ_ONCE(nvmeq->cqes[nvmeq->cq_head].status) & 1) == nvmeq->cq_phase;
}

extern "C" {

blk_status_t nvme_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct nvme_queue *nvmeq = static_cast<struct nvme_queue *>(hctx->driver_data);
	struct nvme_dev *dev = nvmeq->dev;
	struct request *req = bd->rq;
	/* A dying queue drains with errors. */
	if (!test_bit(NVMEQ_ENABLED, &nvmeq->flags))
		return BLK_STS_IOERR;
	if (!nvme_check_ready(&dev->ctrl, req, true))
		return nvme_fail_nonready_command(&dev->ctrl, req);
	blk_status_t ret = prep_rq(dev, req);
	if (ret)
		return ret;
	Guard<spinlock_t, IrqSave> g(&nvmeq->sq_lock);
	sq_copy_cmd(nvmeq, &nvme_iod(req)->cmd);
	write_sq_db(nvmeq, bd->last);
	return BLK_STS_OK;
}

void nvme_queue_rqs(struct rq_list *rqlist)
{
	struct rq_list submit_list, requeue_list;
	struct nvme_queue *nvmeq = nullptr;
	struct request *req;
	rq_list_init(&submit_list);
	rq_list_init(&requeue_list);
	while ((req = rq_list_pop(rqlist)) != nullptr) {
		struct nvme_queue *q = rq_queue(req);
		if (nvmeq && nvmeq != q)
			submit_cmds(nvmeq, &submit_list);
		nvmeq = q;
		if (queue_ready(q, req) && prep_rq(q->dev, req) == BLK_STS_OK)
			rq_list_add_tail(&submit_list, req);
		else
			rq_list_add_tail(&requeue_list, req);
	}
	if (nvmeq)
		submit_cmds(nvmeq, &submit_list);
	*rqlist = requeue_list;
}

void nvme_commit_rqs(struct blk_mq_hw_ctx *hctx)
{
	struct nvme_queue *nvmeq = static_cast<struct nvme_queue *>(hctx->driver_data);
	Guard<spinlock_t, IrqSave> g(&nvmeq->sq_lock);
	if (nvmeq->sq_tail != nvmeq->last_sq_tail)
		write_sq_db(nvmeq, true);
}

int nvme_poll_cq(struct nvme_queue *nvmeq, struct io_comp_batch *iob)
{
	int found = 0;
	while (nvme_cqe_pending(nvmeq)) {
		found++;
		/* The rest of the entry is read only after its phase. */
		rmb();
		handle_cqe(nvmeq, iob, nvmeq->cq_head);
		update_cq_head(nvmeq);
	}
	if (found)
		ring_cq_doorbell(nvmeq);
	return found;
}

irqreturn_t nvme_irq(int irq, void *data)
{
	struct nvme_queue *nvmeq = static_cast<struct nvme_queue *>(data);
	struct io_comp_batch iob = {};
	irqreturn_t ret = IRQ_NONE;
	if (nvme_poll_cq(nvmeq, &iob)) {
		if (!rq_list_empty(&iob.req_list))
			nvme_pci_complete_batch(&iob);
		ret = IRQ_HANDLED;
	}
	/* The check held a pin down until this thread ran. */
	if (nvme_pci::use_threaded_interrupts && nvme_pin_irq(nvmeq->dev))
		nvme_reg_write32(nvmeq->dev, NVME_REG_INTMC, 1);
	return ret;
}

irqreturn_t nvme_irq_check(int irq, void *data)
{
	struct nvme_queue *nvmeq = static_cast<struct nvme_queue *>(data);
	if (!nvme_cqe_pending(nvmeq))
		return IRQ_NONE;
	/* A level-triggered pin stays asserted until the ring is reaped: the
	 * controller holds it down until the thread has run, or the line
	 * fires again at once and the thread never gets the processor. */
	if (nvme_pin_irq(nvmeq->dev))
		nvme_reg_write32(nvmeq->dev, NVME_REG_INTMS, 1);
	return IRQ_WAKE_THREAD;
}

void nvme_poll_irqdisable(struct nvme_queue *nvmeq)
{
	struct pci_dev *pdev = nvmeq->dev->pdev;
	WARN_ON_ONCE(test_bit(NVMEQ_POLLED, &nvmeq->flags));
	int irq = pci_irq_vector(pdev, nvmeq->cq_vector);
	if (irq > 0)
		disable_irq((unsigned int)irq);
	{
		Guard<spinlock_t, IrqSave> g(&nvmeq->cq_poll_lock);
		nvme_poll_cq(nvmeq, nullptr);
	}
	if (irq > 0)
		enable_irq((unsigned int)irq);
}

int nvme_poll(struct blk_mq_hw_ctx *hctx, struct io_comp_batch *iob)
{
	struct nvme_queue *nvmeq = static_cast<struct nvme_queue *>(hctx->driver_data);
	if (!test_bit(NVMEQ_POLLED, &nvmeq->flags) || !nvme_cqe_pending(nvmeq))
		return 0;
	Guard<spinlock_t, IrqSave> g(&nvmeq->cq_poll_lock);
	return nvme_poll_cq(nvmeq, iob) != 0;
}

void nvme_unmap_data(struct nvme_dev *dev, struct request *req)
{
	struct nvme_iod *iod = nvme_iod(req);
	enum dma_data_direction dir = rq_dma_dir(req);
	if (iod->dma_len) {
		dma_unmap_page(dev->dev, iod->first_dma, iod->dma_len, dir);
		iod->dma_len = 0;
		return;
	}
	for (unsigned int i = 0; i < iod->nr_segs; i++)
		dma_unmap_page(dev->dev, iod->seg_addr[i], iod->seg_len[i], dir);
	iod->nr_segs = 0;
	if (iod->nr_allocations == 0) {
		dma_pool_free(dev->prp_small_pool, iod->list[0], iod->first_dma);
	} else if (iod->nr_allocations > 0) {
		/* Each full page of a PRP list names the next in its last entry. */
		dma_addr_t dma = iod->first_dma;
		for (int k = 0; k < iod->nr_allocations; k++) {
			u64 *page = static_cast<u64 *>(iod->list[k]);
			dma_addr_t next = page[NVME_CTRL_PAGE_SIZE / 8 - 1];
			dma_pool_free(dev->prp_page_pool, page, dma);
			dma = next;
		}
	}
	iod->nr_allocations = -1;
}

void nvme_pci_complete_rq(struct request *req)
{
	release_rq(rq_queue(req)->dev, req);
	nvme_complete_rq(req);
}

void nvme_pci_complete_batch(struct io_comp_batch *iob)
{
	struct request *req;
	rq_list_for_each(&iob->req_list, req)
	{
		release_rq(rq_queue(req)->dev, req);
		nvme_complete_batch_req(req);
	}
	blk_mq_end_request_batch(iob);
}

void nvme_pci_submit_async_event(struct nvme_ctrl *ctrl)
{
	struct nvme_dev *dev = to_nvme_dev(ctrl);
	struct nvme_queue *nvmeq = &dev->queues[0];
	struct nvme_command c = {};
	c.opcode = NVME_ADMIN_ASYNC_EVENT;
	c.command_id = NVME_AQ_AEN_CID;
	Guard<spinlock_t, IrqSave> g(&nvmeq->sq_lock);
	sq_copy_cmd(nvmeq, &c);
	write_sq_db(nvmeq, true);
}

} // extern "C"

const struct blk_mq_ops nvme_mq_admin_ops = {
	.queue_rq = nvme_queue_rq,
	.timeout = nvme_timeout,
	.complete = nvme_pci_complete_rq,
	.init_hctx = nvme_admin_init_hctx,
	.init_request = nvme_pci_init_request,
};

const struct blk_mq_ops nvme_mq_ops = {
	.queue_rq = nvme_queue_rq,
	.commit_rqs = nvme_commit_rqs,
	.queue_rqs = nvme_queue_rqs,
	.timeout = nvme_timeout,
	.poll = nvme_poll,
	.complete = nvme_pci_complete_rq,
	.init_hctx = nvme_init_hctx,
	.init_request = nvme_pci_init_request,
	.map_queues = nvme_pci_map_queues,
};
