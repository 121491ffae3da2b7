// Namespace scanning and subsystems against simulated controllers: each
// answers Identify from a small table (version, subsystem name, cntlid,
// sharing, its active namespaces and their capacities) and completes
// every I/O at once with zeroes. The cases check which namespaces the
// scans create and remove, how shared namespaces gather under one head
// behind hidden paths, and who may join a subsystem.
#include <korvu/bio.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/err.h>
#include <korvu/ktest.h>
#include <korvu/nvme.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/workqueue.h>
#include <korvu/delay.h>

namespace nvme_scan_ktest {
namespace {

constexpr unsigned int MAX_NS = 16;

struct fake {
	struct nvme_ctrl ctrl;
	struct blk_mq_tag_set tagset;
	u32 vs;
	u8 cmic;
	u16 cntlid;
	bool shared;
	const char *subnqn;
	u64 ncap[MAX_NS + 1]; /* by nsid; 0: not allocated */
	bool active[MAX_NS + 1];
	/* The next fail_left I/O commands end with fail_status. */
	unsigned int fail_left;
	u16 fail_status;
	unsigned int io_cmds;
	u8 last_retries;
	/* The next hold_left I/O commands are kept, never answered. */
	unsigned int hold_left;
	unsigned int held;
};

/* The transport's per-request area: the core's record first. */
struct pdu {
	struct nvme_request req;
	struct nvme_command cmd;
};

struct fake *fake_of(struct nvme_ctrl *ctrl) { return container_of(ctrl, struct fake, ctrl); }

int fake_read32(struct nvme_ctrl *ctrl, u32 off, u32 *val)
{
	*val = off == NVME_REG_VS ? fake_of(ctrl)->vs : 0;
	return 0;
}
int fake_write32(struct nvme_ctrl *ctrl, u32 off, u32 val) { return 0; }
int fake_read64(struct nvme_ctrl *ctrl, u32 off, u64 *val)
{
	*val = 0;
	return 0;
}
void fake_free(struct nvme_ctrl *ctrl)
{
	if (ctrl->tagset)
		nvme_remove_io_tag_set(ctrl);
	kfree(fake_of(ctrl));
}

const struct nvme_ctrl_ops fake_ops = {
	.name = "fake",
	.reg_read32 = fake_read32,
	.reg_write32 = fake_write32,
	.reg_read64 = fake_read64,
	.free_ctrl = fake_free,
};

int fake_admin(struct nvme_ctrl *ctrl, struct nvme_command *cmd, void *buf, unsigned int len, u32 *result)
{
	struct fake *f = fake_of(ctrl);
	if (cmd->opcode != nvme_admin_identify || len != 4096)
		return NVME_SC_INVALID_OPCODE | NVME_SC_DNR;
	memset(buf, 0, len);
	switch (cmd->cdw10 & 0xff) {
	case NVME_ID_CNS_CTRL: {
		auto *id = static_cast<struct nvme_id_ctrl *>(buf);
		id->vid = 0x1b36;
		memset(id->sn, ' ', sizeof(id->sn));
		memcpy(id->sn, "fake", 4);
		memset(id->mn, ' ', sizeof(id->mn));
		memcpy(id->mn, "Fake Ctrl", 9);
		memset(id->fr, ' ', sizeof(id->fr));
		id->cmic = f->cmic;
		id->cntlid = f->cntlid;
		id->nn = 0;
		for (u32 i = 1; i <= MAX_NS; i++)
			if (f->active[i])
				id->nn = i;
		strscpy(id->subnqn, f->subnqn, sizeof(id->subnqn));
		return 0;
	}
	case NVME_ID_CNS_NS_ACTIVE_LIST: {
		u32 *list = static_cast<u32 *>(buf);
		unsigned int n = 0;
		for (u32 i = cmd->nsid + 1; i <= MAX_NS; i++)
			if (f->active[i])
				list[n++] = i;
		return 0;
	}
	case NVME_ID_CNS_NS: {
		if (cmd->nsid < 1 || cmd->nsid > MAX_NS || !f->active[cmd->nsid])
			return 0; /* an inactive namespace reads as zeroes */
		auto *id = static_cast<struct nvme_id_ns *>(buf);
		id->nsze = id->ncap = f->ncap[cmd->nsid];
		id->lbaf[0].ds = 9;
		id->nmic = f->shared ? NVME_NS_NMIC_SHARED : 0;
		return 0;
	}
	default:
		return NVME_SC_INVALID_FIELD | NVME_SC_DNR;
	}
}

int fake_init_request(struct blk_mq_tag_set *set, struct request *rq, unsigned int hctx_idx, unsigned int node)
{
	struct pdu *p = static_cast<struct pdu *>(blk_mq_rq_to_pdu(rq));
	p->req.ctrl = static_cast<struct nvme_ctrl *>(set->driver_data);
	p->req.cmd = &p->cmd;
	return 0;
}

/* Through the core, as a transport: set-up, multipath accounting, and a
 * completion that decides between ending, retrying and failing over. */
blk_status_t fake_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct request *rq = bd->rq;
	struct nvme_ns *ns = static_cast<struct nvme_ns *>(rq->q->queuedata);
	struct fake *f = fake_of(ns->ctrl);
	blk_status_t st = nvme_setup_cmd(ns, rq);
	if (st)
		return st;
	blk_mq_start_request(rq);
	nvme_mpath_start_request(rq);
	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next)
		if (bio_op(bio) == REQ_OP_READ)
			zero_fill_bio_iter(bio, bio->bi_iter);
	f->io_cmds++;
	f->last_retries = nvme_req(rq)->retries;
	if (f->hold_left) {
		f->hold_left--;
		WRITE_ONCE(f->held, f->held + 1);
		return BLK_STS_OK;
	}
	u16 status = 0;
	if (f->fail_left) {
		f->fail_left--;
		status = f->fail_status;
	}
	nvme_req(rq)->status = status;
	blk_mq_complete_request(rq);
	return BLK_STS_OK;
}

const struct blk_mq_ops fake_mq_ops = {
	.queue_rq = fake_queue_rq,
	.complete = nvme_complete_rq,
	.init_request = fake_init_request,
};

struct fake *fake_new(u32 vs, const char *subnqn, u8 cmic, u16 cntlid, bool shared)
{
	struct fake *f = static_cast<struct fake *>(kzalloc(sizeof(*f), GFP_KERNEL));
	if (!f)
		return nullptr;
	f->vs = vs;
	f->subnqn = subnqn;
	f->cmic = cmic;
	f->cntlid = cntlid;
	f->shared = shared;
	if (nvme_init_ctrl(&f->ctrl, nullptr, &fake_ops, 0)) {
		kfree(f);
		return nullptr;
	}
	f->ctrl.admin_exec = fake_admin;
	f->ctrl.max_hw_sectors = 256;
	f->ctrl.cap = 1023; /* MQES */
	f->ctrl.sqsize = 31;
	f->ctrl.queue_count = 2;
	if (nvme_add_ctrl(&f->ctrl)) {
		nvme_put_ctrl(&f->ctrl);
		return nullptr;
	}
	return f;
}

/* Identification and the tag set; the controller is live after it. */
int fake_start(struct fake *f)
{
	nvme_change_ctrl_state(&f->ctrl, NVME_CTRL_CONNECTING);
	int ret = nvme_init_ctrl_finish(&f->ctrl, false);
	if (ret)
		return ret;
	ret = nvme_alloc_io_tag_set(&f->ctrl, &f->tagset, &fake_mq_ops, 1, sizeof(struct pdu));
	if (ret)
		return ret;
	nvme_change_ctrl_state(&f->ctrl, NVME_CTRL_LIVE);
	return 0;
}

void fake_scan(struct fake *f)
{
	nvme_queue_scan(&f->ctrl);
	flush_work(&f->ctrl.scan_work);
}

void fake_remove(struct fake *f)
{
	struct nvme_ctrl *ctrl = &f->ctrl;
	nvme_change_ctrl_state(ctrl, NVME_CTRL_DELETING);
	nvme_remove_namespaces(ctrl);
	nvme_uninit_ctrl(ctrl);
	nvme_put_ctrl(ctrl);
}

void activate(struct fake *f, const u32 *nsids, unsigned int n)
{
	memset(f->active, 0, sizeof(f->active));
	for (unsigned int i = 0; i < n; i++) {
		f->active[nsids[i]] = true;
		if (!f->ncap[nsids[i]])
			f->ncap[nsids[i]] = 2048;
	}
}

/* The namespaces the controller has, as a bit mask of identifiers. */
u32 present(struct fake *f)
{
	u32 mask = 0;
	for (u32 i = 1; i <= MAX_NS; i++) {
		struct nvme_ns *ns = nvme_find_get_ns(&f->ctrl, i);
		if (ns) {
			mask |= 1u << i;
			nvme_put_ns(ns);
		}
	}
	return mask;
}

template <typename... T> constexpr u32 bits(T... nsids) { return ((1u << nsids) | ... | 0u); }

/* Reads the first 4 KiB of a disk; the bio's status as an errno. */
int read_disk(struct gendisk *disk)
{
	struct page *page = alloc_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	struct bio bio;
	struct bio_vec bv;
	bio_init(&bio, disk->part0, &bv, 1, REQ_OP_READ);
	__bio_add_page(&bio, page, 4096, 0);
	bio.bi_iter.bi_sector = 0;
	int ret = submit_bio_wait(&bio);
	bio_uninit(&bio);
	__free_page(page);
	return ret;
}

} // namespace

KTEST(nvme_scan, list_scan_removes_the_gaps)
{
	struct fake *f = fake_new(NVME_VS(1, 2, 0), "nqn.2026-12.test:list", 0, 1, false);
	KTEST_ASSERT(t, f);
	KTEST_ASSERT_EQ(t, fake_start(f), 0);
	const u32 first[] = {1, 2, 3, 4, 5, 7};
	activate(f, first, 6);
	fake_scan(f);
	KTEST_EXPECT_EQ(t, present(f), bits(1, 2, 3, 4, 5, 7));
	/* 1 and 5 only: 2, 3, 4 go, and everything above 5. */
	const u32 second[] = {1, 5};
	activate(f, second, 2);
	fake_scan(f);
	KTEST_EXPECT_EQ(t, present(f), bits(1, 5));
	/* A namespace that reports no capacity is removed, and one that
	 * comes with none is not created. */
	const u32 third[] = {1, 5, 6};
	activate(f, third, 3);
	f->ncap[5] = 0;
	f->ncap[6] = 0;
	fake_scan(f);
	KTEST_EXPECT_EQ(t, present(f), bits(1));
	/* An empty list removes them all. */
	activate(f, nullptr, 0);
	fake_scan(f);
	KTEST_EXPECT_EQ(t, present(f), 0u);
	fake_remove(f);
}

KTEST(nvme_scan, old_controllers_are_scanned_one_by_one)
{
	/* Before 1.1 there is no active list: identifiers 1 to nn. */
	struct fake *f = fake_new(NVME_VS(1, 0, 0), "nqn.2026-12.test:seq", 0, 1, false);
	KTEST_ASSERT(t, f);
	KTEST_ASSERT_EQ(t, fake_start(f), 0);
	const u32 three[] = {1, 2, 3};
	activate(f, three, 3);
	fake_scan(f);
	KTEST_EXPECT_EQ(t, present(f), bits(1, 2, 3));
	const u32 one[] = {1};
	activate(f, one, 1);
	fake_scan(f);
	KTEST_EXPECT_EQ(t, present(f), bits(1));
	activate(f, nullptr, 0);
	fake_scan(f);
	KTEST_EXPECT_EQ(t, present(f), 0u);
	fake_remove(f);
}

KTEST(nvme_scan, private_namespaces_are_named_after_their_controller)
{
	struct fake *f = fake_new(NVME_VS(1, 2, 0), "nqn.2026-12.test:private", 0, 1, false);
	KTEST_ASSERT(t, f);
	KTEST_ASSERT_EQ(t, fake_start(f), 0);
	const u32 ns[] = {3, 9};
	activate(f, ns, 2);
	fake_scan(f);
	/* Head instances count from 1 in the subsystem, whatever the nsid. */
	char want[DISK_NAME_LEN];
	struct nvme_ns *n3 = nvme_find_get_ns(&f->ctrl, 3), *n9 = nvme_find_get_ns(&f->ctrl, 9);
	KTEST_ASSERT(t, n3 && n9);
	snprintf(want, sizeof(want), "nvme%dn1", f->ctrl.instance);
	KTEST_EXPECT_STREQ(t, n3->disk->disk_name, want);
	snprintf(want, sizeof(want), "nvme%dn2", f->ctrl.instance);
	KTEST_EXPECT_STREQ(t, n9->disk->disk_name, want);
	KTEST_EXPECT(t, !n3->head->disk);
	KTEST_EXPECT(t, !(n3->disk->flags & GENHD_FL_HIDDEN));
	KTEST_EXPECT_EQ(t, get_capacity(n3->disk), (sector_t)2048);
	nvme_put_ns(n3);
	nvme_put_ns(n9);
	fake_remove(f);
}

KTEST(nvme_scan, shared_namespace_has_one_head_and_hidden_paths)
{
	const char *nqn = "nqn.2026-12.test:shared";
	struct fake *a = fake_new(NVME_VS(1, 2, 0), nqn, NVME_CTRL_CMIC_MULTI_CTRL, 1, true);
	struct fake *b = fake_new(NVME_VS(1, 2, 0), nqn, NVME_CTRL_CMIC_MULTI_CTRL, 2, true);
	KTEST_ASSERT(t, a && b);
	KTEST_ASSERT_EQ(t, fake_start(a), 0);
	KTEST_ASSERT_EQ(t, fake_start(b), 0);
	KTEST_EXPECT_EQ(t, a->ctrl.subsys, b->ctrl.subsys);
	struct nvme_subsystem *subsys = a->ctrl.subsys;
	/* The first controller gave the subsystem its number. */
	KTEST_EXPECT_EQ(t, subsys->instance, a->ctrl.instance);
	const u32 ns[] = {1};
	activate(a, ns, 1);
	activate(b, ns, 1);
	fake_scan(a);
	fake_scan(b);
	struct nvme_ns *pa = nvme_find_get_ns(&a->ctrl, 1), *pb = nvme_find_get_ns(&b->ctrl, 1);
	KTEST_ASSERT(t, pa && pb);
	KTEST_EXPECT_EQ(t, pa->head, pb->head);
	struct nvme_ns_head *head = pa->head;
	KTEST_ASSERT(t, head->disk);
	char want[DISK_NAME_LEN];
	snprintf(want, sizeof(want), "nvme%dn1", subsys->instance);
	KTEST_EXPECT_STREQ(t, head->disk->disk_name, want);
	snprintf(want, sizeof(want), "nvme%dc%dn1", subsys->instance, a->ctrl.instance);
	KTEST_EXPECT_STREQ(t, pa->disk->disk_name, want);
	snprintf(want, sizeof(want), "nvme%dc%dn1", subsys->instance, b->ctrl.instance);
	KTEST_EXPECT_STREQ(t, pb->disk->disk_name, want);
	KTEST_EXPECT(t, pa->disk->flags & GENHD_FL_HIDDEN);
	KTEST_EXPECT(t, pb->disk->flags & GENHD_FL_HIDDEN);
	KTEST_EXPECT(t, test_bit(NVME_NSHEAD_DISK_LIVE, &head->flags));
	KTEST_EXPECT_EQ(t, get_capacity(head->disk), (sector_t)2048);
	nvme_put_ns(pa);
	nvme_put_ns(pb);

	/* The head outlives one path and goes with the last. */
	KTEST_ASSERT(t, nvme_tryget_ns_head(head));
	fake_remove(a);
	KTEST_EXPECT(t, !list_empty(&head->list));
	KTEST_EXPECT(t, test_bit(NVME_NSHEAD_DISK_LIVE, &head->flags));
	fake_remove(b);
	KTEST_EXPECT(t, list_empty(&head->list));
	KTEST_EXPECT(t, !test_bit(NVME_NSHEAD_DISK_LIVE, &head->flags));
	nvme_put_ns_head(head);
}

KTEST(nvme_scan, a_path_error_fails_over_on_a_head_and_is_retried_on_a_private_namespace)
{
	const char *nqn = "nqn.2026-12.test:failover";
	struct fake *a = fake_new(NVME_VS(1, 2, 0), nqn, NVME_CTRL_CMIC_MULTI_CTRL, 1, true);
	struct fake *b = fake_new(NVME_VS(1, 2, 0), nqn, NVME_CTRL_CMIC_MULTI_CTRL, 2, true);
	struct fake *p = fake_new(NVME_VS(1, 2, 0), "nqn.2026-12.test:private", 0, 1, false);
	KTEST_ASSERT(t, a && b && p);
	KTEST_ASSERT_EQ(t, fake_start(a), 0);
	KTEST_ASSERT_EQ(t, fake_start(b), 0);
	KTEST_ASSERT_EQ(t, fake_start(p), 0);
	const u32 ns[] = {1};
	activate(a, ns, 1);
	activate(b, ns, 1);
	activate(p, ns, 1);
	fake_scan(a);
	fake_scan(b);
	fake_scan(p);
	struct nvme_ns *pa = nvme_find_get_ns(&a->ctrl, 1), *pp = nvme_find_get_ns(&p->ctrl, 1);
	KTEST_ASSERT(t, pa && pp);
	struct nvme_ns_head *head = pa->head;
	KTEST_ASSERT(t, head->disk);
	/* The queue-depth policy counts requests on their controller. */
	head->subsys->iopolicy = NVME_IOPOLICY_QD;

	/* Whichever path the head chooses answers "inaccessible" once: the
	 * bios go back to the head and come again as a new request. */
	a->fail_left = b->fail_left = 1;
	a->fail_status = b->fail_status = NVME_SC_ANA_INACCESSIBLE;
	a->io_cmds = b->io_cmds = 0;
	KTEST_EXPECT_EQ(t, read_disk(head->disk), 0);
	/* Two commands on one path, or three when the second try went to
	 * the other path, which failed once too. */
	KTEST_EXPECT_EQ(t, a->io_cmds + b->io_cmds, 2u + (a->io_cmds && b->io_cmds ? 1u : 0u));
	KTEST_EXPECT_EQ(t, a->last_retries + b->last_retries, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&a->ctrl.nr_active), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&b->ctrl.nr_active), 0);
	/* A status not to be retried ends the bio with its error. */
	a->fail_left = b->fail_left = 1;
	a->fail_status = b->fail_status = NVME_SC_READ_ERROR | NVME_SC_DNR;
	KTEST_EXPECT_EQ(t, read_disk(head->disk), -ENODATA);
	a->fail_left = b->fail_left = 0;

	/* Without a head the same status is only retried, on the same
	 * request, which carries its count. */
	p->fail_left = 1;
	p->fail_status = NVME_SC_ANA_INACCESSIBLE;
	p->io_cmds = 0;
	KTEST_EXPECT_EQ(t, read_disk(pp->disk), 0);
	KTEST_EXPECT_EQ(t, p->io_cmds, 2u);
	KTEST_EXPECT_EQ(t, p->last_retries, 1);
	/* A host path error ends it as a transport failure once the
	 * budget is spent. */
	p->fail_left = 100;
	p->fail_status = NVME_SC_HOST_PATH_ERROR;
	p->io_cmds = 0;
	KTEST_EXPECT_EQ(t, read_disk(pp->disk), -ENOLINK);
	KTEST_EXPECT_EQ(t, p->io_cmds, 6u);
	p->fail_left = 0;

	nvme_put_ns(pa);
	nvme_put_ns(pp);
	fake_remove(p);
	fake_remove(a);
	fake_remove(b);
}

namespace {

struct async_read {
	struct work_struct work;
	struct gendisk *disk;
	int ret;
};

void async_read_fn(struct work_struct *work)
{
	struct async_read *a = container_of(work, struct async_read, work);
	a->ret = read_disk(a->disk);
}

} // namespace

KTEST(nvme_scan, a_read_the_controller_holds_is_cancelled_by_a_reset_and_sent_again)
{
	struct fake *f = fake_new(NVME_VS(1, 2, 0), "nqn.2026-12.test:cancel", 0, 1, false);
	KTEST_ASSERT(t, f);
	KTEST_ASSERT_EQ(t, fake_start(f), 0);
	const u32 ns[] = {1};
	activate(f, ns, 1);
	fake_scan(f);
	struct nvme_ns *n = nvme_find_get_ns(&f->ctrl, 1);
	KTEST_ASSERT(t, n);
	f->io_cmds = 0;
	f->hold_left = 1;
	struct async_read a = {};
	a.disk = n->disk;
	INIT_WORK(&a.work, async_read_fn);
	queue_work(system_unbound_wq, &a.work);
	for (int i = 0; i < 6000 && !READ_ONCE(f->held); i++)
		msleep(10);
	KTEST_ASSERT_EQ(t, READ_ONCE(f->held), 1u);
	/* The transport has stopped the controller: whatever it held ends
	 * as host-aborted and, being retryable, goes to the controller again. */
	nvme_cancel_tagset(&f->ctrl);
	flush_work(&a.work);
	KTEST_EXPECT_EQ(t, a.ret, 0);
	KTEST_EXPECT_EQ(t, f->io_cmds, 2u);
	KTEST_EXPECT_EQ(t, f->last_retries, 1);
	nvme_put_ns(n);
	fake_remove(f);
}

KTEST(nvme_scan, who_may_join_a_subsystem)
{
	const char *nqn = "nqn.2026-12.test:join";
	struct fake *a = fake_new(NVME_VS(1, 2, 0), nqn, NVME_CTRL_CMIC_MULTI_CTRL, 7, false);
	KTEST_ASSERT(t, a);
	KTEST_ASSERT_EQ(t, fake_start(a), 0);
	/* Same cntlid: rejected. */
	struct fake *b = fake_new(NVME_VS(1, 2, 0), nqn, NVME_CTRL_CMIC_MULTI_CTRL, 7, false);
	KTEST_ASSERT(t, b);
	KTEST_EXPECT_EQ(t, fake_start(b), -EINVAL);
	KTEST_EXPECT(t, !b->ctrl.subsys);
	fake_remove(b);
	/* A controller that says it is alone: rejected even with its own
	 * cntlid. */
	struct fake *c = fake_new(NVME_VS(1, 2, 0), nqn, 0, 8, false);
	KTEST_ASSERT(t, c);
	KTEST_EXPECT_EQ(t, fake_start(c), -EINVAL);
	fake_remove(c);
	/* Another name makes another subsystem. */
	struct fake *d = fake_new(NVME_VS(1, 2, 0), "nqn.2026-12.test:other", 0, 7, false);
	KTEST_ASSERT(t, d);
	KTEST_ASSERT_EQ(t, fake_start(d), 0);
	KTEST_EXPECT(t, d->ctrl.subsys != a->ctrl.subsys);
	fake_remove(d);
	fake_remove(a);
}

KTEST(nvme_scan, the_subsystem_keeps_its_first_controllers_number)
{
	const char *nqn = "nqn.2026-12.test:number";
	struct fake *a = fake_new(NVME_VS(1, 2, 0), nqn, NVME_CTRL_CMIC_MULTI_CTRL, 1, false);
	struct fake *b = fake_new(NVME_VS(1, 2, 0), nqn, NVME_CTRL_CMIC_MULTI_CTRL, 2, false);
	KTEST_ASSERT(t, a && b);
	KTEST_ASSERT_EQ(t, fake_start(a), 0);
	KTEST_ASSERT_EQ(t, fake_start(b), 0);
	int number = a->ctrl.instance;
	KTEST_EXPECT_EQ(t, b->ctrl.subsys->instance, number);
	/* With a gone, its number stays with the subsystem: a new controller
	 * does not get it. */
	fake_remove(a);
	struct fake *c = fake_new(NVME_VS(1, 2, 0), "nqn.2026-12.test:number2", 0, 1, false);
	KTEST_ASSERT(t, c);
	KTEST_EXPECT(t, c->ctrl.instance != number);
	fake_remove(c);
	fake_remove(b);
}

} // namespace nvme_scan_ktest
