/* The NVMe PCIe transport on QEMU's controller (boots ktest.nvme.*): the
 * queue layout the parameters and vectors give, the shadow doorbells,
 * and the controller letting the driver down: a completion whose
 * interrupt never comes is found by the time-out, a controller that stops
 * answering is sent an Abort, then reset, and the read is sent again and
 * returns what was written; an admin command that times out resets the
 * controller. Suspend, resume and the PCI error callbacks are called
 * directly and must keep the data. Requests here time out after 100 ms,
 * not 30 s: the queue's time-out is lowered for the case. Without an
 * NVMe function bound to the driver the cases skip. */
#include <korvu/bio.h>
#include <korvu/blkdev.h>
#include <korvu/delay.h>
#include <korvu/dma-mapping.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/gfp.h>
#include <korvu/interrupt.h>
#include <korvu/io.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/moduleparam.h>
#include <korvu/nvme.h>
#include <korvu/pci.h>
#include <korvu/device/driver.h>
#include <korvu/pm.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>

#include "../pci.h"

namespace nvme_ktest {
namespace {

constexpr sector_t kSector = 64;
constexpr unsigned int kMaxVectors = 64;

/* The first namespace of the bound controller, opened for the case, with
 * its queue's time-out lowered until the case ends. */
struct Namespace {
	struct pci_dev *pdev = nullptr;
	struct nvme_dev *dev = nullptr;
	struct file *file = nullptr;
	struct block_device *bdev = nullptr;
	struct request_queue *q = nullptr;
	unsigned int saved_timeout = 0;
	int irqs[kMaxVectors];
	unsigned int nr_irqs = 0;
	bool irqs_off = false;
	struct page *out = nullptr; /* what was written */
	struct page *in = nullptr; /* what is read back */

	Namespace(const Namespace &) = delete;
	Namespace &operator=(const Namespace &) = delete;
	Namespace() = default;

	/* false when there is no NVMe function the driver holds. */
	bool open()
	{
		pdev = pci_get_class(0x010802, nullptr);
		if (!pdev || !pdev->dev.driver || strcmp(pdev->dev.driver->name, "nvme"))
			return false;
		dev = static_cast<struct nvme_dev *>(pci_get_drvdata(pdev));
		/* A reset before this case rescans the namespaces: the case
		 * starts once that is over, with nothing else in flight. */
		flush_work(&dev->ctrl.scan_work);
		/* The controller's first namespace, whatever its number. */
		dev_t devt = 0;
		struct nvme_ns *first;
		int idx = srcu_read_lock(&dev->ctrl.srcu);
		list_for_each_entry_rcu(first, &dev->ctrl.namespaces, list) {
			devt = disk_devt(first->disk);
			break;
		}
		srcu_read_unlock(&dev->ctrl.srcu, idx);
		if (!devt)
			return false;
		file = bdev_file_open_by_dev(devt, BLK_OPEN_READ | BLK_OPEN_WRITE, this, nullptr);
		if (IS_ERR(file)) {
			file = nullptr;
			return false;
		}
		bdev = file_bdev(file);
		q = bdev_get_queue(bdev);
		saved_timeout = q->rq_timeout;
		blk_queue_rq_timeout(q, HZ / 10);
		for (int irq; nr_irqs < kMaxVectors && (irq = pci_irq_vector(pdev, nr_irqs)) > 0;)
			irqs[nr_irqs++] = irq;
		out = alloc_page(GFP_KERNEL);
		in = alloc_page(GFP_KERNEL);
		return out && in;
	}

	/* Interrupts of every vector held back, or let through again. */
	void hold_interrupts(bool hold)
	{
		if (hold == irqs_off)
			return;
		for (unsigned int i = 0; i < nr_irqs; i++) {
			if (hold)
				disable_irq((unsigned int)irqs[i]);
			else
				enable_irq((unsigned int)irqs[i]);
		}
		irqs_off = hold;
	}

	/* The disk let go, so that the controller may be removed. */
	void close()
	{
		hold_interrupts(false);
		/* A time-out handler may still be on its way out after the
		 * request it ended woke the case: it finishes first. */
		if (q)
			blk_sync_queue(q);
		if (q)
			blk_queue_rq_timeout(q, saved_timeout);
		q = nullptr;
		if (file)
			bdev_fput(file);
		file = nullptr;
		bdev = nullptr;
	}

	~Namespace()
	{
		if (out)
			__free_page(out);
		if (in)
			__free_page(in);
		close();
		pci_dev_put(pdev);
	}
};

/* One page to or from kSector; the bio's status. */
int page_io(struct block_device *bdev, struct page *page, blk_opf_t op)
{
	struct bio *bio = bio_alloc(bdev, 1, op | REQ_SYNC, GFP_KERNEL);
	bio->bi_iter.bi_sector = kSector;
	__bio_add_page(bio, page, PAGE_SIZE, 0);
	int err = submit_bio_wait(bio);
	bio_put(bio);
	return err;
}

/* A pattern from seed written to kSector; the write's status. */
int write_pattern(Namespace &ns, u8 seed)
{
	u8 *p = static_cast<u8 *>(page_address(ns.out));
	for (unsigned int i = 0; i < PAGE_SIZE; i++)
		p[i] = (u8)(i * 7 + seed);
	return page_io(ns.bdev, ns.out, REQ_OP_WRITE);
}

/* Reads kSector back; whether it holds what was written last. */
bool reads_back(Namespace &ns, int *err)
{
	memset(page_address(ns.in), 0, PAGE_SIZE);
	*err = page_io(ns.bdev, ns.in, REQ_OP_READ);
	return !*err && !memcmp(page_address(ns.in), page_address(ns.out), PAGE_SIZE);
}

/* Clears CC.EN behind the driver's back: the controller drops its queues
 * and every command, and ignores doorbells. Whether it went not ready. */
bool stop_controller(Namespace &ns)
{
	void __iomem *regs = ioremap(pci_resource_start(ns.pdev, 0), 0x1000);
	if (!regs)
		return false;
	char __iomem *bar = static_cast<char __iomem *>(regs);
	writel(readl(bar + NVME_REG_CC) & ~(u32)NVME_CC_ENABLE, bar + NVME_REG_CC);
	for (int i = 0; i < 1000 && (readl(bar + NVME_REG_CSTS) & NVME_CSTS_RDY); i++)
		msleep(1);
	bool stopped = !(readl(bar + NVME_REG_CSTS) & NVME_CSTS_RDY);
	iounmap(regs);
	return stopped;
}

/* The reset queued by a recovery path has finished; whether the
 * controller is live again. */
bool back_live(struct nvme_dev *dev)
{
	/* The path that ended the request may still be on its way to
	 * queueing the reset. */
	wait_event_timeout(dev->ctrl.state_wq, READ_ONCE(dev->ctrl.state) != NVME_CTRL_RESETTING &&
						       READ_ONCE(dev->ctrl.state) != NVME_CTRL_CONNECTING,
			   60 * HZ);
	flush_work(&dev->ctrl.reset_work);
	return READ_ONCE(dev->ctrl.state) == NVME_CTRL_LIVE;
}

} // namespace
} // namespace nvme_ktest

using namespace nvme_ktest;

KTEST(nvme, a_completion_without_its_interrupt_is_reaped_by_the_time_out)
{
	Namespace ns;
	int err;
	if (!ns.open())
		KTEST_SKIP(t, "no NVMe controller bound to the driver");
	KTEST_ASSERT_EQ(t, write_pattern(ns, 3), 0);

	/* The controller answers, the interrupt never arrives. */
	ns.hold_interrupts(true);
	unsigned long start = jiffies;
	KTEST_EXPECT(t, reads_back(ns, &err));
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_GE(t, jiffies - start, (unsigned long)(HZ / 10));
}

KTEST(nvme, a_controller_that_stops_answering_is_aborted_then_reset_and_the_read_sent_again)
{
	Namespace ns;
	int err;
	if (!ns.open())
		KTEST_SKIP(t, "no NVMe controller bound to the driver");
	KTEST_ASSERT_EQ(t, write_pattern(ns, 11), 0);

	/* Behind the driver's back: disabled, the controller drops its queues
	 * and every command, and ignores doorbells, the Abort's included. */
	void __iomem *regs = ioremap(pci_resource_start(ns.pdev, 0), 0x1000);
	KTEST_ASSERT(t, regs != nullptr);
	char __iomem *bar = static_cast<char __iomem *>(regs);
	writel(readl(bar + NVME_REG_CC) & ~(u32)NVME_CC_ENABLE, bar + NVME_REG_CC);
	for (int i = 0; i < 1000 && (readl(bar + NVME_REG_CSTS) & NVME_CSTS_RDY); i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, readl(bar + NVME_REG_CSTS) & NVME_CSTS_RDY, 0u);

	unsigned long start = jiffies;
	KTEST_EXPECT(t, reads_back(ns, &err));
	KTEST_EXPECT_EQ(t, err, 0);
	/* Two time-outs: the first sent the Abort, the second the reset. */
	KTEST_EXPECT_GE(t, jiffies - start, (unsigned long)(2 * (HZ / 10)));
	/* Enabled again by the reset, and serving the next requests at once. */
	KTEST_EXPECT(t, readl(bar + NVME_REG_CC) & NVME_CC_ENABLE);
	KTEST_EXPECT(t, readl(bar + NVME_REG_CSTS) & NVME_CSTS_RDY);
	iounmap(regs);
	KTEST_EXPECT_EQ(t, write_pattern(ns, 12), 0);
	KTEST_EXPECT(t, reads_back(ns, &err));
	KTEST_EXPECT_EQ(t, err, 0);
}

KTEST(nvme, vector_sets_give_writes_the_default_queues_and_the_rest_to_reads)
{
	struct Case {
		unsigned int vectors, write_queues;
		unsigned int def, read, sets;
	};
	static const Case cases[] = {
		{0, 0, 1, 0, 1}, /* no vector for queues: the admin vector serves one */
		{1, 3, 1, 0, 1}, /* one vector: nothing to split */
		{8, 0, 8, 0, 1}, /* no write queues: every queue serves both */
		{8, 3, 3, 5, 2}, {2, 1, 1, 1, 2}, /* writes get what was asked */
		{8, 8, 7, 1, 2}, {8, 9, 7, 1, 2}, /* at least one read queue */
	};
	struct nvme_dev *dev = static_cast<struct nvme_dev *>(kzalloc(sizeof(*dev), GFP_KERNEL));
	KTEST_ASSERT(t, dev != nullptr);
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const Case &c = cases[i];
		struct irq_affinity affd = {};
		affd.priv = dev;
		dev->nr_write_queues = c.write_queues;
		nvme_calc_irq_sets(&affd, c.vectors);
		bool ok = dev->io_queues[HCTX_TYPE_DEFAULT] == c.def && dev->io_queues[HCTX_TYPE_READ] == c.read &&
			  affd.set_size[0] == c.def && affd.nr_sets == c.sets && (c.sets == 1 || affd.set_size[1] == c.read);
		if (!ok)
			pr_err("vectors %u write_queues %u: %u default, %u read, %u sets\n", c.vectors, c.write_queues,
			       dev->io_queues[HCTX_TYPE_DEFAULT], dev->io_queues[HCTX_TYPE_READ], affd.nr_sets);
		KTEST_EXPECT(t, ok);
	}
	kfree(dev);
}

KTEST(nvme, a_shadow_doorbell_is_rung_only_when_the_event_index_was_passed)
{
	struct Case {
		u16 event_idx, new_idx, old;
		bool ring;
	};
	static const Case cases[] = {
		{8, 10, 8, true}, {9, 10, 8, true}, /* the controller waits inside what was published */
		{5, 10, 8, false}, {10, 10, 8, false}, /* before it, or not reached yet */
		{65535, 1, 65534, true}, {0, 1, 0, true}, {1, 1, 0, false}, /* across the wrap */
	};
	for (const Case &c : cases) {
		bool ring = nvme_dbbuf_need_event(c.event_idx, c.new_idx, c.old);
		if (ring != c.ring)
			pr_err("event %u new %u old %u: %d\n", c.event_idx, c.new_idx, c.old, ring);
		KTEST_EXPECT_EQ(t, ring, c.ring);
	}
}

KTEST(nvme, queues_follow_the_parameters_and_the_vectors)
{
	Namespace ns;
	if (!ns.open())
		KTEST_SKIP(t, "no NVMe controller bound to the driver");
	struct nvme_dev *dev = ns.dev;
	unsigned int d = dev->io_queues[HCTX_TYPE_DEFAULT], r = dev->io_queues[HCTX_TYPE_READ],
		     p = dev->io_queues[HCTX_TYPE_POLL];
	/* Every vector but the admin one serves one interrupt-driven queue;
	 * a lone vector serves the admin queue and one I/O queue. */
	unsigned int irq_queues = dev->num_vecs > 1 ? dev->num_vecs - 1 : 1;
	KTEST_EXPECT_EQ(t, d + r, irq_queues);
	unsigned int w = dev->nr_write_queues;
	KTEST_EXPECT_EQ(t, r, irq_queues == 1 || !w ? 0 : (w >= irq_queues ? 1 : irq_queues - w));
	KTEST_EXPECT_EQ(t, p, dev->nr_poll_queues);
	KTEST_EXPECT_EQ(t, dev->max_qid, d + r + p);
	KTEST_EXPECT_EQ(t, dev->online_queues, dev->max_qid + 1);
	KTEST_EXPECT_EQ(t, dev->ctrl.queue_count, dev->max_qid + 1);
	for (unsigned int qid = 1; qid <= dev->max_qid; qid++) {
		struct nvme_queue *q = &dev->queues[qid];
		bool polled = qid > d + r;
		KTEST_EXPECT(t, test_bit(NVMEQ_ENABLED, &q->flags));
		KTEST_EXPECT_EQ(t, test_bit(NVMEQ_POLLED, &q->flags), polled);
		KTEST_EXPECT_EQ(t, (unsigned int)q->cq_vector, polled || dev->num_vecs == 1 ? 0u : qid);
		KTEST_EXPECT_EQ(t, q->qid, qid);
	}

	/* The tag set's maps: default, then read, then poll queues. */
	struct blk_mq_tag_set *set = dev->ctrl.tagset;
	KTEST_ASSERT(t, set != nullptr);
	KTEST_EXPECT_EQ(t, set->nr_maps, p ? 3u : (r ? 2u : 1u));
	KTEST_EXPECT_EQ(t, set->nr_hw_queues, dev->max_qid);
	unsigned int off = 0;
	for (unsigned int i = 0; i < set->nr_maps; i++) {
		struct blk_mq_queue_map *map = &set->map[i];
		KTEST_EXPECT_EQ(t, map->nr_queues, dev->io_queues[i]);
		if (!map->nr_queues)
			continue;
		KTEST_EXPECT_EQ(t, map->queue_offset, off);
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			KTEST_EXPECT_GE(t, map->mq_map[cpu], off);
			KTEST_EXPECT_LT(t, map->mq_map[cpu], off + map->nr_queues);
		}
		off += map->nr_queues;
	}
	KTEST_EXPECT_EQ(t, off, dev->max_qid);
}

KTEST(nvme, the_shadow_doorbells_carry_every_tail_and_head)
{
	Namespace ns;
	int err;
	if (!ns.open())
		KTEST_SKIP(t, "no NVMe controller bound to the driver");
	struct nvme_dev *dev = ns.dev;
	KTEST_ASSERT(t, dev->ctrl.oacs & NVME_CTRL_OACS_DBBUF_SUPP);
	KTEST_ASSERT(t, dev->dbbuf_dbs != nullptr && dev->dbbuf_eis != nullptr);
	KTEST_ASSERT_EQ(t, write_pattern(ns, 21), 0);
	KTEST_EXPECT(t, reads_back(ns, &err));

	/* The admin queue rings its registers; every I/O queue publishes in
	 * its slots, and the controller has caught up with every tail. */
	KTEST_EXPECT(t, dev->queues[0].dbbuf_sq_db == nullptr);
	bool used = false;
	for (unsigned int qid = 1; qid <= dev->max_qid; qid++) {
		struct nvme_queue *q = &dev->queues[qid];
		KTEST_EXPECT(t, q->dbbuf_sq_db == &dev->dbbuf_dbs[2 * qid * dev->db_stride]);
		KTEST_EXPECT(t, q->dbbuf_cq_ei == &dev->dbbuf_eis[(2 * qid + 1) * dev->db_stride]);
		if (test_bit(NVMEQ_POLLED, &q->flags))
			continue;
		Guard<spinlock_t, IrqSave> g(&q->sq_lock);
		KTEST_EXPECT_EQ(t, READ_ONCE(*q->dbbuf_sq_db), (u32)q->sq_tail);
		KTEST_EXPECT_EQ(t, READ_ONCE(*q->dbbuf_cq_db), (u32)q->cq_head);
		if (q->sq_tail) {
			used = true;
			KTEST_EXPECT_EQ(t, READ_ONCE(*q->dbbuf_sq_ei), (u32)q->sq_tail);
		}
	}
	KTEST_EXPECT(t, used);
}

/* A controller that compared its event index against a stale shadow tail
 * never fetches the next command: the register write it needed is lost.
 * The time-out writes the register again and the command completes where
 * it was queued, with no reset (a reset would start every ring at 0). */
KTEST(nvme, a_lost_shadow_doorbell_is_written_again_by_the_time_out)
{
	Namespace ns;
	int err;
	if (!ns.open())
		KTEST_SKIP(t, "no NVMe controller bound to the driver");
	struct nvme_dev *dev = ns.dev;
	KTEST_ASSERT(t, dev->dbbuf_dbs != nullptr);
	KTEST_ASSERT_EQ(t, write_pattern(ns, 31), 0);

	/* Every I/O queue's event index just behind its tail: the next
	 * submission decides no register write is needed. */
	u16 before[kMaxVectors] = {};
	unsigned int nr = dev->max_qid < kMaxVectors ? dev->max_qid : kMaxVectors - 1;
	for (unsigned int qid = 1; qid <= nr; qid++) {
		struct nvme_queue *q = &dev->queues[qid];
		if (!q->dbbuf_sq_ei)
			continue;
		Guard<spinlock_t, IrqSave> g(&q->sq_lock);
		before[qid] = q->sq_tail;
		WRITE_ONCE(*q->dbbuf_sq_ei, (u32)(u16)(q->sq_tail - 1));
	}
	unsigned long start = jiffies;
	KTEST_EXPECT(t, reads_back(ns, &err));
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_GE(t, jiffies - start, (unsigned long)(HZ / 10));
	KTEST_EXPECT_EQ(t, READ_ONCE(dev->ctrl.state), NVME_CTRL_LIVE);
	/* One command went out, on the queue it was first put on. */
	unsigned int advanced = 0;
	for (unsigned int qid = 1; qid <= nr; qid++) {
		struct nvme_queue *q = &dev->queues[qid];
		Guard<spinlock_t, IrqSave> g(&q->sq_lock);
		advanced += (q->sq_tail + q->q_depth - before[qid]) % q->q_depth;
	}
	KTEST_EXPECT_EQ(t, advanced, 1u);
}

KTEST(nvme, an_admin_command_that_times_out_resets_the_controller)
{
	Namespace ns;
	int err;
	if (!ns.open())
		KTEST_SKIP(t, "no NVMe controller bound to the driver");
	struct nvme_dev *dev = ns.dev;
	KTEST_ASSERT_EQ(t, write_pattern(ns, 31), 0);
	KTEST_ASSERT(t, stop_controller(ns));

	/* Only this command times out early: the reset's own commands keep
	 * the queue's time-out. */
	struct request *req = blk_mq_alloc_request(dev->ctrl.admin_q, REQ_OP_DRV_IN, 0);
	KTEST_ASSERT(t, !IS_ERR(req));
	struct nvme_command cmd = {};
	cmd.opcode = nvme_admin_get_features;
	cmd.cdw10 = NVME_FEAT_NUM_QUEUES;
	nvme_init_request(req, &cmd);
	req->timeout = HZ / 10;
	blk_status_t st = blk_execute_rq(req, false);
	KTEST_EXPECT_NE(t, st, BLK_STS_OK);
	/* Ended by the host, not answered by the controller. */
	KTEST_EXPECT_EQ(t, nvme_req(req)->status, (u16)NVME_SC_HOST_ABORTED_CMD);
	KTEST_EXPECT(t, nvme_req(req)->flags & NVME_REQ_CANCELLED);
	blk_mq_free_request(req);

	KTEST_EXPECT(t, back_live(dev));
	u32 result = 0;
	struct nvme_command c = {};
	c.opcode = nvme_admin_get_features;
	c.cdw10 = NVME_FEAT_NUM_QUEUES;
	KTEST_EXPECT_EQ(t, nvme_admin_cmd(&dev->ctrl, &c, nullptr, 0, &result), 0);
	KTEST_EXPECT(t, reads_back(ns, &err));
	KTEST_EXPECT_EQ(t, write_pattern(ns, 32), 0);
	KTEST_EXPECT(t, reads_back(ns, &err));
}

KTEST(nvme, every_way_to_sleep_and_wake_keeps_what_was_written)
{
	Namespace ns;
	int err;
	if (!ns.open())
		KTEST_SKIP(t, "no NVMe controller bound to the driver");
	struct nvme_dev *dev = ns.dev;
	struct Pair {
		const char *name;
		int (*sleep)(struct device *);
		int (*wake)(struct device *);
	};
	const Pair pairs[] = {
		{"suspend/resume", nvme_dev_pm_ops.suspend, nvme_dev_pm_ops.resume},
		{"freeze/thaw", nvme_dev_pm_ops.freeze, nvme_dev_pm_ops.thaw},
		{"poweroff/restore", nvme_dev_pm_ops.poweroff, nvme_dev_pm_ops.restore},
	};
	u8 seed = 40;
	for (const Pair &p : pairs) {
		KTEST_ASSERT_EQ(t, write_pattern(ns, seed++), 0);
		int slept = p.sleep(&ns.pdev->dev);
		/* Shut down (the link saves no power of its own here): the
		 * function is off until the reset at wake-up. */
		bool off = !pci_is_enabled(ns.pdev) && READ_ONCE(dev->ctrl.state) == NVME_CTRL_RESETTING;
		int woke = p.wake(&ns.pdev->dev);
		bool live = back_live(dev);
		bool kept = reads_back(ns, &err);
		if (slept || !off || woke || !live || !kept)
			pr_err("%s: sleep %d off %d wake %d live %d kept %d\n", p.name, slept, off, woke, live, kept);
		KTEST_EXPECT(t, !slept && off && !woke && live && kept);
	}
}

KTEST(nvme, error_recovery_answers_by_channel_state_and_brings_the_controller_back)
{
	Namespace ns;
	int err;
	if (!ns.open())
		KTEST_SKIP(t, "no NVMe controller bound to the driver");
	struct nvme_dev *dev = ns.dev;
	struct pci_dev *pdev = ns.pdev;
	KTEST_ASSERT_EQ(t, write_pattern(ns, 50), 0);

	/* Nothing to do, or nothing that can be done: the controller is left
	 * as it is. */
	KTEST_EXPECT_EQ(t, nvme_error_detected(pdev, pci_channel_io_normal), (pci_ers_result_t)PCI_ERS_RESULT_CAN_RECOVER);
	KTEST_EXPECT_EQ(t, READ_ONCE(dev->ctrl.state), NVME_CTRL_LIVE);
	KTEST_EXPECT_EQ(t, nvme_error_detected(pdev, pci_channel_io_perm_failure),
			(pci_ers_result_t)PCI_ERS_RESULT_DISCONNECT);
	KTEST_EXPECT_EQ(t, READ_ONCE(dev->ctrl.state), NVME_CTRL_LIVE);
	KTEST_EXPECT(t, reads_back(ns, &err));

	/* A frozen channel: disabled at once, reset after the slot reset. */
	KTEST_EXPECT_EQ(t, nvme_error_detected(pdev, pci_channel_io_frozen), (pci_ers_result_t)PCI_ERS_RESULT_NEED_RESET);
	KTEST_EXPECT_EQ(t, READ_ONCE(dev->ctrl.state), NVME_CTRL_RESETTING);
	KTEST_EXPECT(t, !pci_is_enabled(pdev));
	KTEST_EXPECT_EQ(t, nvme_slot_reset(pdev), (pci_ers_result_t)PCI_ERS_RESULT_RECOVERED);
	nvme_error_resume(pdev);
	KTEST_EXPECT_EQ(t, READ_ONCE(dev->ctrl.state), NVME_CTRL_LIVE);
	KTEST_EXPECT(t, reads_back(ns, &err));

	/* A function reset the PCI core runs: prepared, then done. */
	nvme_reset_prepare(pdev);
	KTEST_EXPECT_EQ(t, READ_ONCE(dev->ctrl.state), NVME_CTRL_RESETTING);
	KTEST_EXPECT(t, !pci_is_enabled(pdev));
	nvme_reset_done(pdev);
	KTEST_EXPECT_EQ(t, READ_ONCE(dev->ctrl.state), NVME_CTRL_LIVE);
	KTEST_EXPECT(t, reads_back(ns, &err));
	KTEST_EXPECT_EQ(t, write_pattern(ns, 51), 0);
	KTEST_EXPECT(t, reads_back(ns, &err));
}

KTEST(nvme_poll, a_read_on_a_poll_queue_completes_by_polling)
{
	Namespace ns;
	if (!ns.open())
		KTEST_SKIP(t, "no NVMe controller bound to the driver");
	struct nvme_dev *dev = ns.dev;
	KTEST_ASSERT_GE(t, dev->io_queues[HCTX_TYPE_POLL], 1u);
	KTEST_ASSERT_EQ(t, write_pattern(ns, 61), 0);
	struct nvme_ns *nsp = static_cast<struct nvme_ns *>(ns.q->queuedata);
	KTEST_ASSERT(t, nsp != nullptr);

	dma_addr_t dma;
	void *buf = dma_alloc_coherent(dev->dev, PAGE_SIZE, &dma, GFP_KERNEL);
	KTEST_ASSERT(t, buf != nullptr);
	memset(buf, 0, PAGE_SIZE);
	struct request *req = blk_mq_alloc_request(ns.q, REQ_OP_DRV_IN | REQ_POLLED, 0);
	KTEST_ASSERT(t, !IS_ERR(req));
	/* On a queue without an interrupt: only polling can complete it. */
	KTEST_EXPECT_EQ(t, req->mq_hctx->type, HCTX_TYPE_POLL);
	struct nvme_queue *nvmeq = static_cast<struct nvme_queue *>(req->mq_hctx->driver_data);
	KTEST_EXPECT(t, test_bit(NVMEQ_POLLED, &nvmeq->flags));
	struct nvme_command cmd = {};
	cmd.opcode = nvme_cmd_read;
	cmd.nsid = nsp->head->ns_id;
	u64 slba = kSector >> (nsp->head->lba_shift - 9);
	cmd.cdw10 = (u32)slba;
	cmd.cdw11 = (u32)(slba >> 32);
	cmd.cdw12 = (PAGE_SIZE >> nsp->head->lba_shift) - 1;
	cmd.prp1 = dma;
	nvme_init_request(req, &cmd);
	u16 head_before = nvmeq->cq_head;
	KTEST_EXPECT_EQ(t, blk_execute_rq(req, false), BLK_STS_OK);
	KTEST_EXPECT_EQ(t, nvme_req(req)->status, 0);
	KTEST_EXPECT_NE(t, nvmeq->cq_head, head_before);
	blk_mq_free_request(req);
	KTEST_EXPECT(t, !memcmp(buf, page_address(ns.out), PAGE_SIZE));
	dma_free_coherent(dev->dev, PAGE_SIZE, buf, dma);
}

KTEST(nvme_dead, a_controller_whose_reset_failed_fails_io_and_is_removed_and_bound_again)
{
	Namespace ns;
	int err;
	if (!ns.open())
		KTEST_SKIP(t, "no NVMe controller bound to the driver");
	struct pci_dev *pdev = ns.pdev;
	KTEST_ASSERT_EQ(t, write_pattern(ns, 71), 0);

	/* A reset that finds the controller not resetting fails, and the
	 * controller is left dead, its I/O failing instead of waiting. */
	nvme_reset_work(&ns.dev->ctrl.reset_work);
	KTEST_EXPECT_EQ(t, READ_ONCE(ns.dev->ctrl.state), NVME_CTRL_DEAD);
	KTEST_EXPECT_NE(t, page_io(ns.bdev, ns.in, REQ_OP_READ), 0);
	KTEST_EXPECT_NE(t, page_io(ns.bdev, ns.out, REQ_OP_WRITE), 0);
	/* A frozen channel on a controller that cannot be reset any more
	 * asks for the disconnect. */
	KTEST_EXPECT_EQ(t, nvme_error_detected(pdev, pci_channel_io_frozen), (pci_ers_result_t)PCI_ERS_RESULT_DISCONNECT);
	KTEST_EXPECT_EQ(t, READ_ONCE(ns.dev->ctrl.state), NVME_CTRL_DEAD);

	/* Its removal gives everything back; a new probe finds the data. */
	ns.close();
	device_release_driver(&pdev->dev);
	KTEST_EXPECT(t, pdev->dev.driver == nullptr);
	KTEST_EXPECT(t, pci_get_drvdata(pdev) == nullptr);
	KTEST_EXPECT_EQ(t, device_attach(&pdev->dev), 1);
	Namespace again;
	KTEST_ASSERT(t, again.open());
	KTEST_EXPECT_EQ(t, READ_ONCE(again.dev->ctrl.state), NVME_CTRL_LIVE);
	memcpy(page_address(again.out), page_address(ns.out), PAGE_SIZE);
	KTEST_EXPECT(t, reads_back(again, &err));
	KTEST_EXPECT_EQ(t, err, 0);
}

namespace nvme_ktest {
namespace {

/* Data laid out in chunks of 2^order pages, each holding len bytes from
 * offset. Every chunk is the first half of an allocation twice its size,
 * so that no two chunks meet in memory and each is a segment of its own. */
struct Shape {
	const char *name;
	unsigned int chunks, order, offset, len;
	unsigned int sgl_threshold; /* with set_threshold: the parameter for the case */
	bool set_threshold;
};

struct Buffers {
	struct page **pages = nullptr;
	unsigned int n = 0, order = 0;
	Buffers(const Buffers &) = delete;
	Buffers &operator=(const Buffers &) = delete;
	Buffers(unsigned int count, unsigned int ord) : order(ord)
	{
		pages = static_cast<struct page **>(kcalloc(count, sizeof(*pages), GFP_KERNEL));
		for (; pages && n < count; n++)
			if (!(pages[n] = alloc_pages(GFP_KERNEL, ord)))
				break;
	}
	~Buffers()
	{
		for (unsigned int i = 0; i < n; i++)
			__free_pages(pages[i], order);
		kfree(pages);
	}
};

u8 pattern_byte(unsigned int i, u8 seed) { return (u8)(i * 13 + seed + i / 4096); }

/* One bio over the chunks, at kSector; its status. */
int shaped_io(struct block_device *bdev, Buffers &b, const Shape &sh, blk_opf_t op)
{
	struct bio *bio = bio_alloc(bdev, (unsigned short)sh.chunks, op | REQ_SYNC, GFP_KERNEL);
	bio->bi_iter.bi_sector = kSector;
	for (unsigned int i = 0; i < sh.chunks; i++)
		__bio_add_page(bio, b.pages[i], sh.len, sh.offset);
	int err = submit_bio_wait(bio);
	bio_put(bio);
	return err;
}

} // namespace
} // namespace nvme_ktest

KTEST(nvme, data_of_every_layout_reaches_the_medium_and_comes_back)
{
	/* One segment within two pages (PRP1 and PRP2), one large segment
	 * (one SGL descriptor where the controller has them), many small
	 * segments (PRP lists in a small block and in a page) and large ones
	 * (SGL lists in a small block and in a page). */
	static const Shape shapes[] = {
		{"one page", 1, 0, 0, 4096},
		{"two pages from inside the first", 1, 1, 512, 7680},
		{"64 KiB in one piece", 1, 4, 0, 65536},
		{"32 separate pages", 32, 0, 0, 4096},
		{"128 separate pages", 128, 0, 0, 4096},
		{"8 pieces of 64 KiB", 8, 4, 0, 65536},
		{"12 pieces of 32 KiB", 12, 3, 0, 32768},
		{"20 pieces of 16 KiB, SGLs from 16 KiB", 20, 2, 0, 16384, 16384, true},
		/* Where the controller takes requests this large: a PRP list
		 * over two chained pages (the second split in two). */
		{"128 pieces of 32 KiB, PRPs only", 128, 3, 0, 32768, 0, true},
		{"128 pieces of 64 KiB, PRPs only", 128, 4, 0, 65536, 0, true},
	};
	Namespace ns;
	if (!ns.open())
		KTEST_SKIP(t, "no NVMe controller bound to the driver");
	/* Requests as large as the controller takes, as writing the disk's
	 * "max_sectors_kb" would allow. */
	blk_mq_freeze_queue(ns.q);
	mutex_lock(&ns.q->limits_lock);
	struct queue_limits lim = ns.q->limits;
	unsigned int saved_user_sectors = lim.max_user_sectors;
	lim.max_user_sectors = lim.max_hw_sectors;
	KTEST_EXPECT_EQ(t, queue_limits_commit_update(ns.q, &lim), 0);
	blk_mq_unfreeze_queue(ns.q);
	u8 seed = 90;
	unsigned int saved_threshold = READ_ONCE(nvme_pci::sgl_threshold);
	for (const Shape &sh : shapes) {
		WRITE_ONCE(nvme_pci::sgl_threshold, sh.set_threshold ? sh.sgl_threshold : saved_threshold);
		unsigned int total = sh.chunks * sh.len;
		Buffers out(sh.chunks, sh.order + 1), in(sh.chunks, sh.order + 1), pages((total + 4095) / 4096, 0);
		KTEST_ASSERT(t, out.n == sh.chunks && in.n == sh.chunks && pages.n == (total + 4095) / 4096);
		for (unsigned int i = 0; i < total; i++)
			static_cast<u8 *>(page_address(out.pages[i / sh.len]))[sh.offset + i % sh.len] = pattern_byte(i, seed);
		int wrote = shaped_io(ns.bdev, out, sh, REQ_OP_WRITE);
		/* Read back in the same layout, then page by page. */
		int read = shaped_io(ns.bdev, in, sh, REQ_OP_READ);
		unsigned int bad = 0;
		for (unsigned int i = 0; i < total; i++)
			bad += static_cast<u8 *>(page_address(in.pages[i / sh.len]))[sh.offset + i % sh.len] !=
			       pattern_byte(i, seed);
		int reread = 0;
		for (unsigned int first = 0; first < pages.n && !reread; first += BIO_MAX_VECS) {
			unsigned int count = pages.n - first < BIO_MAX_VECS ? pages.n - first : BIO_MAX_VECS;
			struct bio *bio = bio_alloc(ns.bdev, (unsigned short)count, REQ_OP_READ | REQ_SYNC, GFP_KERNEL);
			bio->bi_iter.bi_sector = kSector + first * (PAGE_SIZE >> 9);
			for (unsigned int i = first; i < first + count; i++)
				__bio_add_page(bio, pages.pages[i], i + 1 < pages.n ? PAGE_SIZE : total - i * PAGE_SIZE, 0);
			reread = submit_bio_wait(bio);
			bio_put(bio);
		}
		for (unsigned int i = 0; i < total; i++)
			bad += static_cast<u8 *>(page_address(pages.pages[i / PAGE_SIZE]))[i % PAGE_SIZE] != pattern_byte(i, seed);
		if (wrote || read || reread || bad)
			pr_err("%s: write %d read %d reread %d, %u bytes wrong\n", sh.name, wrote, read, reread, bad);
		KTEST_EXPECT(t, !wrote && !read && !reread && !bad);
		seed += 7;
	}
	WRITE_ONCE(nvme_pci::sgl_threshold, saved_threshold);
	blk_mq_freeze_queue(ns.q);
	mutex_lock(&ns.q->limits_lock);
	lim = ns.q->limits;
	lim.max_user_sectors = saved_user_sectors;
	KTEST_EXPECT_EQ(t, queue_limits_commit_update(ns.q, &lim), 0);
	blk_mq_unfreeze_queue(ns.q);
}

namespace nvme_ktest {
namespace {

const struct kernel_param *find_param(const char *name)
{
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (!strcmp(kp->name, name))
			return kp;
	return nullptr;
}

} // namespace
} // namespace nvme_ktest

KTEST(nvme, the_queue_parameters_take_only_what_a_controller_can_use)
{
	/* Each value written in turn; a refused one leaves the last stored. */
	char too_many[16];
	snprintf(too_many, sizeof(too_many), "%u", num_possible_cpus() + 1);
	char all_cpus[16];
	snprintf(all_cpus, sizeof(all_cpus), "%u", num_possible_cpus());
	const struct {
		const char *name, *value;
		int ret;
		unsigned int *var;
		unsigned int stored;
	} cases[] = {
		{"nvme.io_queue_depth", "1", -EINVAL, &nvme_pci::io_queue_depth, 1024},
		{"nvme.io_queue_depth", "4096", -EINVAL, &nvme_pci::io_queue_depth, 1024},
		{"nvme.io_queue_depth", "2", 0, &nvme_pci::io_queue_depth, 2},
		{"nvme.io_queue_depth", "4095", 0, &nvme_pci::io_queue_depth, 4095},
		{"nvme.io_queue_depth", "1024", 0, &nvme_pci::io_queue_depth, 1024},
		{"nvme.write_queues", too_many, -EINVAL, &nvme_pci::write_queues, 0},
		{"nvme.write_queues", "0x1", -EINVAL, &nvme_pci::write_queues, 0}, /* decimal only */
		{"nvme.write_queues", all_cpus, 0, &nvme_pci::write_queues, num_possible_cpus()},
		{"nvme.write_queues", "0", 0, &nvme_pci::write_queues, 0},
		{"nvme.poll_queues", too_many, -EINVAL, &nvme_pci::poll_queues, 0},
		{"nvme.poll_queues", "1", 0, &nvme_pci::poll_queues, 1},
		{"nvme.poll_queues", "0", 0, &nvme_pci::poll_queues, 0},
	};
	/* The boot's own values come back at the end. */
	unsigned int saved[3] = {nvme_pci::io_queue_depth, nvme_pci::write_queues, nvme_pci::poll_queues};
	nvme_pci::write_queues = 0;
	nvme_pci::poll_queues = 0;
	nvme_pci::io_queue_depth = 1024;
	for (const auto &c : cases) {
		const struct kernel_param *kp = find_param(c.name);
		KTEST_ASSERT(t, kp != nullptr);
		int ret = kp->ops->set(c.value, kp);
		if (ret != c.ret || *c.var != c.stored)
			pr_err("%s=%s: %d, holds %u\n", c.name, c.value, ret, *c.var);
		KTEST_EXPECT(t, ret == c.ret && *c.var == c.stored);
	}
	nvme_pci::io_queue_depth = saved[0];
	nvme_pci::write_queues = saved[1];
	nvme_pci::poll_queues = saved[2];
}
