/* The PCI Express transport's own records, shared by its files:
 * pci.cpp (probe, enable, reset, removal, the controller operations),
 * pci_queues.cpp (queue pairs, vectors, shadow doorbells), pci_io.cpp
 * (submission and completion) and pci_recovery.cpp (time-outs, disable,
 * error recovery, shutdown and sleep).
 *
 * Locking: sq_lock of a queue orders writers of its ring and doorbell;
 * cq_poll_lock orders reapers of its completion ring outside its
 * interrupt handler (polling, time-out, disable), which mask the vector
 * first. shutdown_lock (a mutex) is held through a whole disable and
 * through bringing the controller up; queue set-up only tries it, so a
 * disable always wins. */
#pragma once

#include <korvu/blk-mq.h>
#include <korvu/completion.h>
#include <korvu/dmapool.h>
#include <korvu/interrupt.h>
#include <korvu/mutex.h>
#include <korvu/nvme.h>
#include <korvu/pci.h>
#include <korvu/spinlock.h>

struct nvme_dev;

constexpr unsigned int NVME_CTRL_PAGE_SIZE = 4096;
/* Admin queue entries; the tag set uses 30 of them, tag 31 is the
 * asynchronous event request's. */
constexpr unsigned int NVME_AQ_DEPTH = 32;
constexpr u16 NVME_AQ_AEN_CID = 31;
constexpr unsigned int NVME_MAX_SEGS = 128;
/* The largest request: 8 MiB, 2047 PRP entries in 5 chained list pages. */
constexpr unsigned int NVME_MAX_KB_SZ = 8192;
constexpr int NVME_MAX_PRP_PAGES = 5;

/* Commands and fields only this transport sends. */
constexpr u8 NVME_ADMIN_ASYNC_EVENT = 0x0c;
constexpr u8 NVME_ADMIN_DBBUF = 0x7c;
constexpr u32 NVME_SQ_PRIO_MEDIUM = 2 << 1;
constexpr u16 NVME_CTRL_OACS_DBBUF_SUPP = 1 << 8;
constexpr u32 NVME_FEAT_POWER_MGMT = 0x02;
constexpr u32 NVME_CSTS_NSSRO = 1 << 4;
constexpr u32 NVME_SUBSYS_RESET = 0x4E564D65; /* "NVMe" */

/* Bits of nvme_queue::flags. */
enum {
	NVMEQ_ENABLED = 0,
	NVMEQ_SQ_CMB = 1,
	NVMEQ_DELETE_ERROR = 2,
	NVMEQ_POLLED = 3,
};

struct nvme_queue {
	struct nvme_dev *dev;
	spinlock_t sq_lock; /* sq_cmds, sq_tail, last_sq_tail, the SQ doorbell */
	void *sq_cmds;
	spinlock_t cq_poll_lock; /* reaping outside the interrupt handler */
	struct nvme_completion *cqes;
	dma_addr_t sq_dma_addr;
	dma_addr_t cq_dma_addr;
	u32 __iomem *q_db;
	u32 q_depth;
	u16 cq_vector;
	u16 sq_tail;
	u16 last_sq_tail;
	u16 cq_head;
	u16 qid;
	u8 cq_phase;
	u8 sqes;
	unsigned long flags;
	u32 *dbbuf_sq_db;
	u32 *dbbuf_cq_db;
	u32 *dbbuf_sq_ei;
	u32 *dbbuf_cq_ei;
	struct completion delete_done;
};

/* The driver's part of each request, admin and I/O; the core's record
 * first. */
struct nvme_iod {
	struct nvme_request req;
	struct nvme_command cmd;
	bool aborted; /* an Abort went out for it */
	s8 nr_allocations; /* list blocks: -1 none, 0 a small one, n > 0 pages */
	u32 dma_len; /* a single segment mapped whole, else 0 */
	dma_addr_t first_dma; /* that mapping, or the list block's address */
	u16 nr_segs; /* mapped segments of the general path */
	void *list[NVME_MAX_PRP_PAGES]; /* PRP or SGL list blocks in order */
	dma_addr_t seg_addr[NVME_MAX_SEGS];
	u32 seg_len[NVME_MAX_SEGS];
};

struct nvme_dev {
	struct nvme_queue *queues; /* by queue id, nr_allocated_queues entries */
	struct blk_mq_tag_set tagset;
	struct blk_mq_tag_set admin_tagset;
	u32 __iomem *dbs;
	struct device *dev;
	struct dma_pool *prp_page_pool;
	struct dma_pool *prp_small_pool;
	unsigned int online_queues; /* admin included */
	unsigned int max_qid;
	unsigned int io_queues[HCTX_MAX_TYPES];
	unsigned int num_vecs;
	u32 q_depth;
	int io_sqes;
	u32 db_stride;
	void __iomem *bar;
	unsigned long bar_mapped_size;
	struct mutex shutdown_lock;
	bool subsystem;
	u64 cmb_size;
	bool cmb_use_sqes;
	u32 cmbsz;
	u32 cmbloc;
	struct nvme_ctrl ctrl;
	u32 last_ps;
	bool hmb; /* the controller was last told to use the buffer */
	u32 *dbbuf_dbs;
	dma_addr_t dbbuf_dbs_dma_addr;
	u32 *dbbuf_eis;
	dma_addr_t dbbuf_eis_dma_addr;
	struct nvme_host_mem host_mem;
	unsigned int nr_allocated_queues;
	unsigned int nr_write_queues;
	unsigned int nr_poll_queues;
	struct pci_dev *pdev;
	bool prp_dump_done; /* the misaligned-list dump goes out once */
};

static inline struct nvme_dev *to_nvme_dev(struct nvme_ctrl *ctrl) { return container_of(ctrl, struct nvme_dev, ctrl); }
static inline struct nvme_iod *nvme_iod(struct request *rq) { return static_cast<struct nvme_iod *>(blk_mq_rq_to_pdu(rq)); }

static inline u32 nvme_reg_read32(struct nvme_dev *dev, unsigned int off)
{
	return readl((char __iomem *)dev->bar + off);
}
static inline void nvme_reg_write32(struct nvme_dev *dev, unsigned int off, u32 v)
{
	writel(v, (char __iomem *)dev->bar + off);
}

/* Whether the queue's vector is a pin (or a lone MSI), masked through
 * the controller's INTMS/INTMC instead of a table entry. */
static inline bool nvme_pin_irq(struct nvme_dev *dev) { return !dev->pdev->msix_enabled; }

/* The transport's parameters (pci.cpp), read when used. */
namespace nvme_pci {
extern int use_threaded_interrupts;
extern unsigned int sgl_threshold;
extern unsigned int io_queue_depth;
extern unsigned int write_queues;
extern unsigned int poll_queues;
extern unsigned int max_host_mem_size_mb;
} // namespace nvme_pci

extern const struct blk_mq_ops nvme_mq_ops;
extern const struct blk_mq_ops nvme_mq_admin_ops;
extern const struct attribute_group nvme_pci_dev_attrs_group;

/* Helpers shared between the transport's files. */
bool nvme_cqe_pending(struct nvme_queue *nvmeq);
void nvme_pci_unquiesce_io_queues(struct nvme_dev *dev);
int nvme_set_host_mem(struct nvme_dev *dev, u32 bits);
int nvme_setup_host_mem(struct nvme_dev *dev);
void nvme_free_host_mem(struct nvme_dev *dev);
int nvme_disable_prepare_reset(struct nvme_dev *dev, bool shutdown);
void nvme_suspend_io_queues(struct nvme_dev *dev);
void nvme_delete_io_queues(struct nvme_dev *dev);
void nvme_dev_remove_admin(struct nvme_dev *dev);
void nvme_reap_pending_cqes(struct nvme_dev *dev);

extern "C" {
/* Probe, enable and reset. */
int nvme_pci_enable(struct nvme_dev *dev);
int nvme_remap_bar(struct nvme_dev *dev, unsigned long size);
void nvme_reset_work(struct work_struct *work);
int nvme_pci_subsystem_reset(struct nvme_ctrl *ctrl);
bool nvme_pci_supports_pci_p2pdma(struct nvme_ctrl *ctrl);

/* Queue pairs and interrupts. */
int nvme_alloc_queue(struct nvme_dev *dev, unsigned int qid, unsigned int depth);
void nvme_init_queue(struct nvme_queue *nvmeq, u16 qid);
void nvme_free_queues(struct nvme_dev *dev, unsigned int lowest);
int nvme_setup_io_queues(struct nvme_dev *dev);
int nvme_suspend_queue(struct nvme_dev *dev, unsigned int qid);
bool __nvme_delete_io_queues(struct nvme_dev *dev, u8 opcode);
int queue_request_irq(struct nvme_queue *nvmeq);
void nvme_calc_irq_sets(struct irq_affinity *affd, unsigned int nrirqs);
void nvme_pci_map_queues(struct blk_mq_tag_set *set);
int nvme_admin_init_hctx(struct blk_mq_hw_ctx *hctx, void *data, unsigned int hctx_idx);
int nvme_init_hctx(struct blk_mq_hw_ctx *hctx, void *data, unsigned int hctx_idx);
int nvme_pci_init_request(struct blk_mq_tag_set *set, struct request *req, unsigned int hctx_idx,
			  unsigned int numa_node);
void nvme_dbbuf_dma_alloc(struct nvme_dev *dev);
void nvme_dbbuf_dma_free(struct nvme_dev *dev);
void nvme_dbbuf_set(struct nvme_dev *dev);
void nvme_dbbuf_init(struct nvme_dev *dev, struct nvme_queue *nvmeq, unsigned int qid);
bool nvme_pci_ring_sq_again(struct nvme_queue *nvmeq);
bool nvme_dbbuf_need_event(u16 event_idx, u16 new_idx, u16 old);

/* Submission and completion. */
blk_status_t nvme_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd);
void nvme_queue_rqs(struct rq_list *rqlist);
void nvme_commit_rqs(struct blk_mq_hw_ctx *hctx);
int nvme_poll(struct blk_mq_hw_ctx *hctx, struct io_comp_batch *iob);
void nvme_pci_complete_rq(struct request *req);
void nvme_pci_complete_batch(struct io_comp_batch *iob);
irqreturn_t nvme_irq(int irq, void *data);
irqreturn_t nvme_irq_check(int irq, void *data);
void nvme_poll_irqdisable(struct nvme_queue *nvmeq);
int nvme_poll_cq(struct nvme_queue *nvmeq, struct io_comp_batch *iob);
void nvme_unmap_data(struct nvme_dev *dev, struct request *req);
void nvme_pci_submit_async_event(struct nvme_ctrl *ctrl);

/* Time-outs, disable, error recovery, shutdown and sleep. */
enum blk_eh_timer_return nvme_timeout(struct request *req);
enum rq_end_io_ret abort_endio(struct request *req, blk_status_t error);
void nvme_dev_disable(struct nvme_dev *dev, bool shutdown);
pci_ers_result_t nvme_error_detected(struct pci_dev *pdev, pci_channel_state_t state);
pci_ers_result_t nvme_slot_reset(struct pci_dev *pdev);
void nvme_error_resume(struct pci_dev *pdev);
void nvme_reset_prepare(struct pci_dev *pdev);
void nvme_reset_done(struct pci_dev *pdev);
void nvme_shutdown(struct pci_dev *pdev);
int nvme_suspend(struct device *dev);
int nvme_resume(struct device *dev);
int nvme_simple_suspend(struct device *dev);
int nvme_simple_resume(struct device *dev);
extern const struct pci_error_handlers nvme_err_handler;
extern const struct dev_pm_ops nvme_dev_pm_ops;
}
