/* The NVMe driver when the controller lets it down, on QEMU's controller
 * (boot ktest.nvme.controller): a completion whose interrupt never comes
 * is found by the time-out, and a controller that stops answering
 * altogether is sent an Abort, then reset, and the read is sent again and
 * returns what was written. Requests here time out after 100 ms, not
 * 30 s: the queue's time-out is lowered for the case. Without an NVMe
 * function bound to the driver the cases skip. */
#include <korvu/bio.h>
#include <korvu/blkdev.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/gfp.h>
#include <korvu/interrupt.h>
#include <korvu/io.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/nvme.h>
#include <korvu/pci.h>
#include <korvu/string.h>

namespace nvme_ktest {
namespace {

constexpr sector_t kSector = 64;
constexpr unsigned int kMaxVectors = 64;

/* The first namespace of the bound controller, opened for the case, with
 * its queue's time-out lowered until the case ends. */
struct Namespace {
	struct pci_dev *pdev = nullptr;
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
		dev_t devt;
		if (early_lookup_bdev("/dev/nvme0n1", &devt))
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

	~Namespace()
	{
		if (out)
			__free_page(out);
		if (in)
			__free_page(in);
		hold_interrupts(false);
		if (q)
			blk_queue_rq_timeout(q, saved_timeout);
		if (file)
			bdev_fput(file);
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
