// The core's request paths against a scripted controller: its admin
// queue takes each command through nvme_setup_cmd, answers it with the
// next status of a script (or holds it, as a controller that stopped
// answering), and completes it through nvme_complete_rq. The cases show
// synchronous commands with their data and results, the retry rule
// (do-not-retry, retry budget, fail-fast driver commands), cancellation
// by a reset, keep-alive commands and asynchronous event handling.
#include <korvu/bio.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/nvme.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>

namespace nvme_core_ktest {
namespace {

constexpr int HOLD = -1; /* keep the command: the controller never answers */
constexpr unsigned int MAX_SCRIPT = 8;

struct pdu {
	struct nvme_request req;
	struct nvme_command cmd;
};

struct fake {
	struct nvme_ctrl ctrl;
	struct blk_mq_tag_set admin_set;
	spinlock_t lock;
	int script[MAX_SCRIPT]; /* statuses for the next commands; past the end: repeat the last */
	unsigned int nr_script;
	unsigned int attempts;
	u8 last_opcode;
	u8 last_retries;
	struct nvme_command last_cmd;
	bool fixed_result;
	u64 result; /* with fixed_result: dword 0 and 1 of every answer */
	u8 keep_alives;
	unsigned int async_posts;
	unsigned int resets;
	struct request *held;
	bool queue_live; /* what the transport says of its queue when not LIVE */
	bool hold_keep_alive;
	struct request *held_keep_alive;
	bool keep_alive_ended; /* a released keep-alive's completion has returned */
	struct wait_queue_head wq;
};

struct fake *fake_of(struct nvme_ctrl *ctrl) { return container_of(ctrl, struct fake, ctrl); }

int fake_read32(struct nvme_ctrl *ctrl, u32 off, u32 *val)
{
	*val = 0;
	return 0;
}
int fake_write32(struct nvme_ctrl *ctrl, u32 off, u32 val) { return 0; }
int fake_read64(struct nvme_ctrl *ctrl, u32 off, u64 *val)
{
	*val = 0;
	return 0;
}
void fake_free(struct nvme_ctrl *ctrl) { kfree(fake_of(ctrl)); }
void fake_submit_async_event(struct nvme_ctrl *ctrl)
{
	struct fake *f = fake_of(ctrl);
	Guard<spinlock_t, IrqSave> g(&f->lock);
	f->async_posts++;
	wake_up_all(&f->wq);
}

/* Keep-alive takes reserved tags, which the admin set has on fabrics. */
const struct nvme_ctrl_ops fake_ops = {
	.name = "fake",
	.flags = NVME_F_FABRICS,
	.reg_read32 = fake_read32,
	.reg_write32 = fake_write32,
	.reg_read64 = fake_read64,
	.free_ctrl = fake_free,
	.submit_async_event = fake_submit_async_event,
};

int fake_init_request(struct blk_mq_tag_set *set, struct request *rq, unsigned int hctx_idx, unsigned int node)
{
	struct pdu *p = static_cast<struct pdu *>(blk_mq_rq_to_pdu(rq));
	p->req.ctrl = static_cast<struct nvme_ctrl *>(set->driver_data);
	p->req.cmd = &p->cmd;
	return 0;
}

/* The answer fills a read's data with the command's opcode. */
void fill(struct request *rq, u8 v)
{
	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
		struct bio_vec bv;
		struct bvec_iter iter;
		bio_for_each_segment(bv, bio, iter)
			memset(static_cast<char *>(page_address(bv.bv_page)) + bv.bv_offset, v, bv.bv_len);
	}
}

blk_status_t fake_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct request *rq = bd->rq;
	struct fake *f = fake_of(nvme_req(rq)->ctrl);
	if (!nvme_check_ready(&f->ctrl, rq, READ_ONCE(f->queue_live)))
		return nvme_fail_nonready_command(&f->ctrl, rq);
	blk_status_t st = nvme_setup_cmd(nullptr, rq);
	if (st)
		return st;
	blk_mq_start_request(rq);
	u8 opcode = nvme_req(rq)->cmd->opcode;
	int status;
	{
		Guard<spinlock_t, IrqSave> g(&f->lock);
		if (opcode == nvme_admin_keep_alive) {
			f->keep_alives++;
			status = 0;
			if (f->hold_keep_alive) {
				f->held_keep_alive = rq;
				status = HOLD;
			}
		} else {
			unsigned int i = f->attempts < f->nr_script ? f->attempts : f->nr_script - 1;
			status = f->nr_script ? f->script[i] : 0;
			f->attempts++;
			f->last_opcode = opcode;
			f->last_retries = nvme_req(rq)->retries;
			f->last_cmd = *nvme_req(rq)->cmd;
			if (status == HOLD)
				f->held = rq;
		}
		wake_up_all(&f->wq);
	}
	if (status == HOLD)
		return BLK_STS_OK;
	if (req_op(rq) == REQ_OP_DRV_IN)
		fill(rq, opcode);
	nvme_req(rq)->status = (u16)status;
	nvme_req(rq)->result.qword = f->fixed_result ? f->result : 0x1234000000000000ull | opcode;
	blk_mq_complete_request(rq);
	return BLK_STS_OK;
}

const struct blk_mq_ops fake_admin_ops = {
	.queue_rq = fake_queue_rq,
	.complete = nvme_complete_rq,
	.init_request = fake_init_request,
};

void fake_reset_work(struct work_struct *work)
{
	struct fake *f = fake_of(container_of(work, struct nvme_ctrl, reset_work));
	{
		Guard<spinlock_t, IrqSave> g(&f->lock);
		f->resets++;
	}
	nvme_change_ctrl_state(&f->ctrl, NVME_CTRL_CONNECTING);
	nvme_change_ctrl_state(&f->ctrl, NVME_CTRL_LIVE);
	wake_up_all(&f->wq);
}

struct fake *fake_new()
{
	struct fake *f = static_cast<struct fake *>(kzalloc(sizeof(*f), GFP_KERNEL));
	if (!f)
		return nullptr;
	spin_lock_init(&f->lock);
	init_waitqueue_head(&f->wq);
	if (nvme_init_ctrl(&f->ctrl, nullptr, &fake_ops, 0)) {
		kfree(f);
		return nullptr;
	}
	INIT_WORK(&f->ctrl.reset_work, fake_reset_work);
	if (nvme_add_ctrl(&f->ctrl)) {
		nvme_put_ctrl(&f->ctrl);
		return nullptr;
	}
	if (nvme_alloc_admin_tag_set(&f->ctrl, &f->admin_set, &fake_admin_ops, sizeof(struct pdu))) {
		nvme_uninit_ctrl(&f->ctrl);
		nvme_put_ctrl(&f->ctrl);
		return nullptr;
	}
	nvme_change_ctrl_state(&f->ctrl, NVME_CTRL_CONNECTING);
	nvme_change_ctrl_state(&f->ctrl, NVME_CTRL_LIVE);
	return f;
}

void fake_put(struct fake *f)
{
	nvme_change_ctrl_state(&f->ctrl, NVME_CTRL_DELETING);
	flush_work(&f->ctrl.async_event_work);
	flush_work(&f->ctrl.reset_work);
	nvme_remove_admin_tag_set(&f->ctrl);
	blk_put_queue(f->ctrl.admin_q);
	nvme_uninit_ctrl(&f->ctrl);
	nvme_put_ctrl(&f->ctrl);
}

struct script {
	int status[MAX_SCRIPT];
	unsigned int n;
};

void set_script(struct fake *f, const struct script &sc)
{
	Guard<spinlock_t, IrqSave> g(&f->lock);
	f->nr_script = sc.n;
	for (unsigned int i = 0; i < sc.n; i++)
		f->script[i] = sc.status[i];
	f->attempts = 0;
	f->held = nullptr;
}

struct nvme_command identify_cmd()
{
	struct nvme_command c = {};
	c.opcode = nvme_admin_identify;
	c.cdw10 = NVME_ID_CNS_CTRL;
	return c;
}

/* A synchronous command sent from a work item, so that the test can act
 * while it waits. */
struct async_cmd {
	struct work_struct work;
	struct fake *f;
	nvme_submit_flags_t flags;
	int ret;
};

void async_cmd_fn(struct work_struct *work)
{
	struct async_cmd *a = container_of(work, struct async_cmd, work);
	struct nvme_command c = identify_cmd();
	a->ret = __nvme_submit_sync_cmd(a->f->ctrl.admin_q, &c, nullptr, nullptr, 0, NVME_QID_ANY, a->flags);
}

bool held(struct fake *f)
{
	Guard<spinlock_t, IrqSave> g(&f->lock);
	return f->held != nullptr;
}

} // namespace

KTEST(nvme_core, a_sync_command_returns_its_data_result_and_status)
{
	struct fake *f = fake_new();
	KTEST_ASSERT(t, f);
	u8 *buf = static_cast<u8 *>(kmalloc(4096, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	memset(buf, 0, 4096);
	struct nvme_command c = identify_cmd();
	union nvme_result res = {};
	KTEST_EXPECT_EQ(t, __nvme_submit_sync_cmd(f->ctrl.admin_q, &c, &res, buf, 4096, NVME_QID_ANY, 0), 0);
	KTEST_EXPECT_EQ(t, res.qword, 0x1234000000000006ull);
	KTEST_EXPECT_EQ(t, buf[0], nvme_admin_identify);
	KTEST_EXPECT_EQ(t, buf[4095], nvme_admin_identify);
	/* A buffer off its natural alignment goes through a copy. */
	memset(buf, 0, 4096);
	KTEST_EXPECT_EQ(t, nvme_submit_sync_cmd(f->ctrl.admin_q, &c, buf + 1, 100), 0);
	KTEST_EXPECT_EQ(t, buf[1], nvme_admin_identify);
	KTEST_EXPECT_EQ(t, buf[100], nvme_admin_identify);
	KTEST_EXPECT_EQ(t, buf[101], 0);
	KTEST_EXPECT_EQ(t, buf[0], 0);
	/* A refusal comes back as the positive status, the result still
	 * given; the features helper hands over dword 0. */
	set_script(f, {{NVME_SC_INVALID_FIELD | NVME_SC_DNR}, 1});
	res.qword = 0;
	KTEST_EXPECT_EQ(t, __nvme_submit_sync_cmd(f->ctrl.admin_q, &c, &res, nullptr, 0, NVME_QID_ANY, 0),
			NVME_SC_INVALID_FIELD | NVME_SC_DNR);
	KTEST_EXPECT_EQ(t, res.qword, 0x1234000000000006ull);
	set_script(f, {{0}, 1});
	u32 dw0 = 0;
	KTEST_EXPECT_EQ(t, nvme_get_features(&f->ctrl, NVME_FEAT_NUM_QUEUES, 0, nullptr, 0, &dw0), 0);
	KTEST_EXPECT_EQ(t, dw0, (u32)nvme_admin_get_features);
	kfree(buf);
	fake_put(f);
}

KTEST(nvme_core, the_retry_rule_follows_do_not_retry_the_budget_and_fail_fast)
{
	const struct {
		const char *name;
		struct script script;
		nvme_submit_flags_t flags;
		unsigned int attempts;
		int ret;
	} cases[] = {
		{"retried once, then served", {{NVME_SC_READ_ERROR, 0}, 2}, NVME_SUBMIT_RETRY, 2, 0},
		{"retry delay index honoured", {{NVME_SC_READ_ERROR | 2 << 11, 0}, 2}, NVME_SUBMIT_RETRY, 2, 0},
		{"do not retry", {{NVME_SC_READ_ERROR | NVME_SC_DNR}, 1}, NVME_SUBMIT_RETRY, 1,
		 NVME_SC_READ_ERROR | NVME_SC_DNR},
		{"budget of five retries", {{NVME_SC_READ_ERROR}, 1}, NVME_SUBMIT_RETRY, 6, NVME_SC_READ_ERROR},
		{"driver commands fail fast", {{NVME_SC_READ_ERROR, 0}, 2}, 0, 1, NVME_SC_READ_ERROR},
		{"authentication asked: retried", {{NVME_SC_AUTH_REQUIRED, 0}, 2}, NVME_SUBMIT_RETRY, 2, 0},
	};
	struct fake *f = fake_new();
	KTEST_ASSERT(t, f);
	f->ctrl.crdt[1] = 1; /* 100 ms */
	for (auto &c : cases) {
		set_script(f, c.script);
		struct nvme_command cmd = identify_cmd();
		int ret = __nvme_submit_sync_cmd(f->ctrl.admin_q, &cmd, nullptr, nullptr, 0, NVME_QID_ANY, c.flags);
		if (ret != c.ret || f->attempts != c.attempts)
			pr_info("case: %s\n", c.name);
		KTEST_EXPECT_EQ(t, ret, c.ret);
		KTEST_EXPECT_EQ(t, f->attempts, c.attempts);
		/* The count travels with the request it was sent again as. */
		KTEST_EXPECT_EQ(t, f->last_retries, (u8)(c.attempts - 1));
	}
	fake_put(f);
}

KTEST(nvme_core, a_command_cancelled_by_a_reset_returns_eintr_or_is_sent_again)
{
	struct fake *f = fake_new();
	KTEST_ASSERT(t, f);
	const struct {
		nvme_submit_flags_t flags;
		int ret;
		unsigned int attempts;
	} cases[] = {
		{0, -EINTR, 1},
		/* Allowed to retry: a host abort sends it again, and the
		 * caller still learns that a reset came in between. */
		{NVME_SUBMIT_RETRY, -EINTR, 2},
	};
	for (auto &c : cases) {
		set_script(f, {{HOLD, 0}, 2});
		struct async_cmd a = {};
		a.f = f;
		a.flags = c.flags;
		INIT_WORK(&a.work, async_cmd_fn);
		queue_work(system_unbound_wq, &a.work);
		KTEST_ASSERT(t, wait_event_timeout(f->wq, held(f), 60 * HZ));
		struct request *rq = f->held;
		nvme_cancel_admin_tagset(&f->ctrl);
		flush_work(&a.work);
		KTEST_EXPECT_EQ(t, a.ret, c.ret);
		KTEST_EXPECT_EQ(t, f->attempts, c.attempts);
		KTEST_EXPECT(t, rq != nullptr);
	}
	/* Nothing outstanding: cancelling finds nothing to end. */
	set_script(f, {{0}, 1});
	nvme_cancel_admin_tagset(&f->ctrl);
	nvme_cancel_tagset(&f->ctrl);
	KTEST_EXPECT_EQ(t, f->attempts, 0u);
	fake_put(f);
}

namespace {

/* Keeps the next keep-alive out: once it is held nothing else is in
 * flight, and nothing arms the next one until it completes. */
struct request *hold_next_keep_alive(struct fake *f)
{
	{
		Guard<spinlock_t, IrqSave> g(&f->lock);
		f->held_keep_alive = nullptr;
		f->hold_keep_alive = true;
	}
	if (!wait_event_timeout(f->wq, READ_ONCE(f->held_keep_alive) != nullptr, 120 * HZ))
		return nullptr;
	Guard<spinlock_t, IrqSave> g(&f->lock);
	f->hold_keep_alive = false;
	return f->held_keep_alive;
}

/* The keep-alive completion, then a word to the waiting case. */
enum rq_end_io_ret keep_alive_end_io_noted(struct request *rq, blk_status_t status)
{
	struct fake *f = fake_of(static_cast<struct nvme_ctrl *>(rq->end_io_data));
	enum rq_end_io_ret ret = nvme_keep_alive_end_io(rq, status);

	WRITE_ONCE(f->keep_alive_ended, true);
	wake_up(&f->wq);
	return ret;
}

/* Answers it and waits until its completion has returned: the request is
 * freed before the completion writes the controller's keep-alive state,
 * and a completion run from another processor's softirq could still
 * write it after a queue freeze has seen the request go. */
void release_keep_alive(struct fake *f, struct request *rq)
{
	WRITE_ONCE(f->keep_alive_ended, false);
	rq->end_io = keep_alive_end_io_noted;
	nvme_req(rq)->status = 0;
	blk_mq_complete_request(rq);
	wait_event(f->wq, READ_ONCE(f->keep_alive_ended));
}

} // namespace

KTEST(nvme_core, keep_alive_commands_go_out_while_the_controller_is_live)
{
	struct fake *f = fake_new();
	KTEST_ASSERT(t, f);
	f->ctrl.kato = 1; /* a command every half second */
	f->ctrl.ka_last_check_time = jiffies;
	nvme_queue_keep_alive_work(&f->ctrl);
	/* Each completion arms the next one. */
	KTEST_EXPECT(t, wait_event_timeout(f->wq, READ_ONCE(f->keep_alives) >= 3, 120 * HZ));
	/* Out of LIVE a completion arms nothing. */
	struct request *rq = hold_next_keep_alive(f);
	KTEST_ASSERT(t, rq);
	KTEST_ASSERT(t, nvme_change_ctrl_state(&f->ctrl, NVME_CTRL_RESETTING));
	u8 seen = READ_ONCE(f->keep_alives);
	release_keep_alive(f, rq);
	KTEST_EXPECT(t, !delayed_work_pending(&f->ctrl.ka_work));
	KTEST_EXPECT_EQ(t, f->attempts, 0u);
	KTEST_EXPECT_EQ(t, READ_ONCE(f->keep_alives), seen);
	nvme_change_ctrl_state(&f->ctrl, NVME_CTRL_CONNECTING);
	nvme_change_ctrl_state(&f->ctrl, NVME_CTRL_LIVE);

	/* Traffic-based: a completion seen since the last tick stands in.
	 * A long timer, so the next tick is far beyond the case. */
	f->ctrl.kato = 60;
	f->ctrl.ctratt |= NVME_CTRL_ATTR_TBKAS;
	/* From a quiet start: no tick of the earlier phase left to run, and
	 * the count taken after it. */
	nvme_stop_keep_alive(&f->ctrl);
	seen = READ_ONCE(f->keep_alives);
	f->ctrl.comp_seen = true;
	f->ctrl.ka_last_check_time = jiffies;
	queue_delayed_work(nvme_wq, &f->ctrl.ka_work, 0);
	/* The tick clears the flag and arms the next one far out. Watched,
	 * not flushed: a flush that came after the tick had run would run
	 * the re-armed tick at once, with no completion seen since. */
	bool rearmed = false;
	for (int i = 0; i < 10000 && !rearmed; i++) {
		rearmed = !READ_ONCE(f->ctrl.comp_seen) && delayed_work_pending(&f->ctrl.ka_work);
		if (!rearmed)
			msleep(1);
	}
	KTEST_EXPECT(t, rearmed);
	KTEST_EXPECT_EQ(t, READ_ONCE(f->keep_alives), seen);
	nvme_stop_keep_alive(&f->ctrl);

	/* The timer set to 0 while a keep-alive is out: its completion
	 * does not start keep-alive again. */
	f->ctrl.ctratt &= ~NVME_CTRL_ATTR_TBKAS;
	queue_delayed_work(nvme_wq, &f->ctrl.ka_work, 0);
	rq = hold_next_keep_alive(f);
	KTEST_ASSERT(t, rq);
	nvme_stop_keep_alive(&f->ctrl);
	f->ctrl.kato = 0;
	u8 sent = READ_ONCE(f->keep_alives);
	release_keep_alive(f, rq);
	flush_delayed_work(&f->ctrl.ka_work);
	KTEST_EXPECT(t, !delayed_work_pending(&f->ctrl.ka_work));
	KTEST_EXPECT_EQ(t, READ_ONCE(f->keep_alives), sent);
	fake_put(f);
}

KTEST(nvme_core, an_event_completion_is_announced_and_the_request_posted_again)
{
	const struct {
		const char *name;
		u16 status;
		u32 result;
		unsigned int posts;
		unsigned int resets;
	} cases[] = {
		{"health event", 0, NVME_AER_SMART | 0x02 << 16, 1, 0},
		{"vendor event", 0, NVME_AER_VS, 1, 0},
		{"other notice", 0, NVME_AER_NOTICE | 0x07 << 8, 1, 0},
		{"failed request: nothing", 0x0002 << 1, NVME_AER_SMART, 0, 0},
		{"persistent internal error: reset", 0, NVME_AER_ERROR | NVME_AER_ERROR_PERSIST_INT_ERR << 8, 0, 1},
		{"other error", 0, NVME_AER_ERROR | 0x01 << 8, 1, 0},
		{"firmware activation", 0, NVME_AER_NOTICE | NVME_AER_NOTICE_FW_ACT_STARTING << 8, 1, 0},
	};
	struct fake *f = fake_new();
	KTEST_ASSERT(t, f);
	struct nvme_subsystem *subsys = static_cast<struct nvme_subsystem *>(kzalloc(sizeof(*subsys), GFP_KERNEL));
	KTEST_ASSERT(t, subsys);
	f->ctrl.subsys = subsys;
	for (auto &c : cases) {
		bool fw = c.result == (NVME_AER_NOTICE | NVME_AER_NOTICE_FW_ACT_STARTING << 8);
		unsigned int posts = f->async_posts;
		unsigned int resets = f->resets;
		union nvme_result res = {};
		res.dword[0] = c.result;
		if (fw) {
			/* A reset owns the controller: only acknowledged. */
			KTEST_ASSERT(t, nvme_change_ctrl_state(&f->ctrl, NVME_CTRL_RESETTING));
			nvme_complete_async_event(&f->ctrl, c.status, &res);
			flush_work(&f->ctrl.async_event_work);
			KTEST_EXPECT(t, !work_pending(&f->ctrl.fw_act_work));
			KTEST_EXPECT_EQ(t, f->async_posts, posts);
			nvme_change_ctrl_state(&f->ctrl, NVME_CTRL_CONNECTING);
			nvme_change_ctrl_state(&f->ctrl, NVME_CTRL_LIVE);
			/* Live: the activation work takes it through RESETTING,
			 * reads the slot log (slot 2 active, nothing next) and
			 * posts again. */
			set_script(f, {{0}, 1});
			nvme_complete_async_event(&f->ctrl, c.status, &res);
			KTEST_EXPECT(t, wait_event_timeout(f->wq, f->async_posts >= posts + 1, 60 * HZ));
			flush_work(&f->ctrl.fw_act_work);
			flush_work(&f->ctrl.async_event_work);
			KTEST_EXPECT_EQ(t, READ_ONCE(f->ctrl.state), NVME_CTRL_LIVE);
			KTEST_EXPECT_EQ(t, f->last_opcode, (u8)nvme_admin_get_log_page);
			KTEST_EXPECT_EQ(t, (u8)subsys->firmware_rev[0], (u8)nvme_admin_get_log_page);
			continue;
		}
		nvme_complete_async_event(&f->ctrl, c.status, &res);
		flush_work(&f->ctrl.async_event_work);
		flush_work(&f->ctrl.reset_work);
		if (f->async_posts - posts != c.posts || f->resets - resets != c.resets)
			pr_info("case: %s\n", c.name);
		KTEST_EXPECT_EQ(t, f->async_posts - posts, c.posts);
		KTEST_EXPECT_EQ(t, f->resets - resets, c.resets);
		KTEST_EXPECT_EQ(t, f->ctrl.aen_result, 0u);
	}
	f->ctrl.subsys = nullptr;
	kfree(subsys);
	fake_put(f);
}

KTEST(nvme_core, log_pages_and_the_queue_count_are_asked_as_specified)
{
	struct fake *f = fake_new();
	KTEST_ASSERT(t, f);
	u8 *buf = static_cast<u8 *>(kmalloc(16, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	KTEST_EXPECT_EQ(t, nvme_get_log(&f->ctrl, NVME_NSID_ALL, 0x0c, 0x01, NVME_CSI_ZNS, buf, 16, 512), 0);
	struct nvme_command *c = &f->last_cmd;
	KTEST_EXPECT_EQ(t, c->opcode, (u8)nvme_admin_get_log_page);
	KTEST_EXPECT_EQ(t, c->nsid, NVME_NSID_ALL);
	KTEST_EXPECT_EQ(t, c->cdw10, 0x0c | 0x01 << 8 | 3u << 16);
	KTEST_EXPECT_EQ(t, c->cdw11, 0u);
	KTEST_EXPECT_EQ(t, c->cdw12, 512u);
	KTEST_EXPECT_EQ(t, c->cdw13, 0u);
	KTEST_EXPECT_EQ(t, c->cdw14, (u32)NVME_CSI_ZNS << 24);
	/* Above 64 Ki dwords the count spills into dword 11, and a 64-bit
	 * offset into dword 13. */
	u8 *big = static_cast<u8 *>(kmalloc(512 * 1024, GFP_KERNEL));
	KTEST_ASSERT(t, big);
	f->ctrl.admin_q->limits.max_hw_sectors = 2048;
	KTEST_EXPECT_EQ(t, nvme_get_log(&f->ctrl, 1, 0x02, 0, 0, big, 512 * 1024, 0x100000200ull), 0);
	KTEST_EXPECT_EQ(t, c->cdw10 >> 16, (u32)((512 * 1024 / 4 - 1) & 0xffff));
	KTEST_EXPECT_EQ(t, c->cdw11, (u32)((512 * 1024 / 4 - 1) >> 16));
	KTEST_EXPECT_EQ(t, c->cdw12, 0x200u);
	KTEST_EXPECT_EQ(t, c->cdw13, 1u);
	kfree(big);
	kfree(buf);

	const struct {
		const char *name;
		int want;
		int status;
		u32 result;
		int ret;
		int count;
	} cases[] = {
		{"64 submission, 32 completion", 128, 0, 63 | 31u << 16, 0, 32},
		{"more granted than asked", 4, 0, 63 | 63u << 16, 0, 4},
		{"refused: admin queue alone", 8, NVME_SC_INVALID_FIELD | NVME_SC_DNR, 0, 0, 0},
		{"host path error: unreachable", 8, NVME_SC_HOST_PATH_ERROR, 0, NVME_SC_HOST_PATH_ERROR, 8},
	};
	for (auto &q : cases) {
		set_script(f, {{q.status}, 1});
		f->fixed_result = true;
		f->result = q.result;
		int count = q.want;
		KTEST_EXPECT_EQ(t, nvme_set_queue_count(&f->ctrl, &count), q.ret);
		KTEST_EXPECT_EQ(t, count, q.count);
		KTEST_EXPECT_EQ(t, f->last_cmd.cdw10, (u32)NVME_FEAT_NUM_QUEUES);
		KTEST_EXPECT_EQ(t, f->last_cmd.cdw11, (u32)(q.want - 1) | (u32)(q.want - 1) << 16);
		if (count != q.count)
			pr_info("case: %s\n", q.name);
	}
	f->fixed_result = false;
	fake_put(f);
}

KTEST(nvme_core, a_passthrough_keep_alive_timer_change_is_adopted)
{
	struct fake *f = fake_new();
	KTEST_ASSERT(t, f);
	const struct {
		u32 ms;
		int status;
		unsigned int kato;
		bool armed;
	} cases[] = {
		{1, 0, 1, true},     /* a remainder is one more second */
		{5000, 0, 5, true},
		{7000, NVME_SC_INVALID_FIELD, 5, true}, /* refused: unchanged */
		{0, 0, 0, false},    /* stopped, not restarted */
	};
	for (auto &c : cases) {
		struct nvme_command cmd = {};
		cmd.opcode = nvme_admin_set_features;
		cmd.cdw10 = NVME_FEAT_KATO;
		cmd.cdw11 = c.ms;
		u32 effects = nvme_passthru_start(&f->ctrl, nullptr, cmd.opcode);
		nvme_passthru_end(&f->ctrl, nullptr, effects, &cmd, c.status);
		KTEST_EXPECT_EQ(t, f->ctrl.kato, c.kato);
		KTEST_EXPECT_EQ(t, delayed_work_pending(&f->ctrl.ka_work), c.armed);
	}
	/* A Set Features of another feature leaves keep-alive alone. */
	struct nvme_command other = {};
	other.opcode = nvme_admin_set_features;
	other.cdw10 = NVME_FEAT_NUM_QUEUES;
	other.cdw11 = 9000;
	nvme_passthru_end(&f->ctrl, nullptr, 0, &other, 0);
	KTEST_EXPECT_EQ(t, f->ctrl.kato, 0u);
	/* Effects that would need the controller alone are relaxed. */
	struct nvme_effects_log *log = static_cast<struct nvme_effects_log *>(kzalloc(sizeof(*log), GFP_KERNEL));
	KTEST_ASSERT(t, log);
	log->acs[0xc0] = NVME_CMD_EFFECTS_CSUPP | NVME_CMD_EFFECTS_CSE_MASK | 1u << 14;
	f->ctrl.effects = log;
	KTEST_EXPECT_EQ(t, nvme_passthru_start(&f->ctrl, nullptr, 0xc0) & NVME_CMD_EFFECTS_CSE_MASK, 0u);
	f->ctrl.effects = nullptr;
	kfree(log);
	fake_put(f);
}

KTEST(nvme_core, a_controller_that_is_not_live_holds_retryable_commands_and_fails_the_others)
{
	struct fake *f = fake_new();
	KTEST_ASSERT(t, f);
	KTEST_ASSERT(t, nvme_change_ctrl_state(&f->ctrl, NVME_CTRL_RESETTING));
	/* A driver command may not wait: the host path failed it. */
	set_script(f, {{0}, 1});
	struct nvme_command c = identify_cmd();
	KTEST_EXPECT_EQ(t, __nvme_submit_sync_cmd(f->ctrl.admin_q, &c, nullptr, nullptr, 0, NVME_QID_ANY, 0),
			NVME_SC_HOST_PATH_ERROR);
	KTEST_EXPECT_EQ(t, f->attempts, 0u);
	/* One allowed to retry waits for the controller, then goes. */
	struct async_cmd a = {};
	a.f = f;
	a.flags = NVME_SUBMIT_RETRY;
	INIT_WORK(&a.work, async_cmd_fn);
	queue_work(system_unbound_wq, &a.work);
	msleep(50);
	KTEST_EXPECT_EQ(t, f->attempts, 0u);
	KTEST_ASSERT(t, nvme_change_ctrl_state(&f->ctrl, NVME_CTRL_CONNECTING));
	KTEST_ASSERT(t, nvme_change_ctrl_state(&f->ctrl, NVME_CTRL_LIVE));
	blk_mq_run_hw_queues(f->ctrl.admin_q, true);
	flush_work(&a.work);
	KTEST_EXPECT_EQ(t, a.ret, 0);
	KTEST_EXPECT_EQ(t, f->attempts, 1u);
	/* While connecting, a queue its transport calls live still serves. */
	KTEST_ASSERT(t, nvme_change_ctrl_state(&f->ctrl, NVME_CTRL_RESETTING));
	KTEST_ASSERT(t, nvme_change_ctrl_state(&f->ctrl, NVME_CTRL_CONNECTING));
	f->queue_live = true;
	set_script(f, {{0}, 1});
	KTEST_EXPECT_EQ(t, nvme_submit_sync_cmd(f->ctrl.admin_q, &c, nullptr, 0), 0);
	KTEST_EXPECT_EQ(t, f->attempts, 1u);
	f->queue_live = false;
	/* Going away: even a retryable command ends at once, as a transport
	 * failure once its retries are spent. */
	KTEST_ASSERT(t, nvme_change_ctrl_state(&f->ctrl, NVME_CTRL_DELETING));
	set_script(f, {{0}, 1});
	KTEST_EXPECT_EQ(t, __nvme_submit_sync_cmd(f->ctrl.admin_q, &c, nullptr, nullptr, 0, NVME_QID_ANY,
						  NVME_SUBMIT_RETRY),
			NVME_SC_HOST_PATH_ERROR);
	KTEST_EXPECT_EQ(t, f->attempts, 0u);
	fake_put(f);
}

KTEST(nvme_core, a_command_that_must_run_alone_freezes_and_holds_the_scan)
{
	struct fake *f = fake_new();
	KTEST_ASSERT(t, f);
	auto *subsys = static_cast<struct nvme_subsystem *>(kzalloc(sizeof(struct nvme_subsystem), GFP_KERNEL));
	auto *log = static_cast<struct nvme_effects_log *>(kzalloc(sizeof(struct nvme_effects_log), GFP_KERNEL));
	KTEST_ASSERT(t, subsys && log);
	mutex_init(&subsys->lock);
	INIT_LIST_HEAD(&subsys->nsheads);
	f->ctrl.subsys = subsys;
	f->ctrl.effects = log;
	log->acs[0x80] = NVME_CMD_EFFECTS_CSUPP | NVME_CMD_EFFECTS_LBCC | NVME_CMD_EFFECTS_CSE_MASK;
	log->acs[0xc1] = NVME_CMD_EFFECTS_CSUPP | NVME_CMD_EFFECTS_CSE_MASK | NVME_CMD_EFFECTS_CSER_MASK;
	struct nvme_command c = {};
	c.opcode = 0x80;
	u32 effects = nvme_passthru_start(&f->ctrl, nullptr, c.opcode);
	KTEST_EXPECT(t, effects & NVME_CMD_EFFECTS_CSE_MASK);
	KTEST_EXPECT(t, mutex_is_locked(&f->ctrl.scan_lock));
	KTEST_EXPECT(t, mutex_is_locked(&subsys->lock));
	KTEST_EXPECT(t, test_bit(NVME_CTRL_FROZEN, &f->ctrl.flags));
	nvme_passthru_end(&f->ctrl, nullptr, effects, &c, 0);
	KTEST_EXPECT(t, !mutex_is_locked(&f->ctrl.scan_lock));
	KTEST_EXPECT(t, !mutex_is_locked(&subsys->lock));
	KTEST_EXPECT(t, !test_bit(NVME_CTRL_FROZEN, &f->ctrl.flags));
	/* With a relaxation it runs beside other commands. */
	c.opcode = 0xc1;
	effects = nvme_passthru_start(&f->ctrl, nullptr, c.opcode);
	KTEST_EXPECT_EQ(t, effects & NVME_CMD_EFFECTS_CSE_MASK, 0u);
	KTEST_EXPECT(t, !mutex_is_locked(&f->ctrl.scan_lock));
	nvme_passthru_end(&f->ctrl, nullptr, effects, &c, 0);
	/* A capability change is noted once, until the next identify. */
	nvme_passthru_end(&f->ctrl, nullptr, NVME_CMD_EFFECTS_CCC, &c, 0);
	KTEST_EXPECT(t, test_bit(NVME_CTRL_DIRTY_CAPABILITY, &f->ctrl.flags));
	f->ctrl.effects = nullptr;
	f->ctrl.subsys = nullptr;
	kfree(log);
	kfree(subsys);
	fake_put(f);
}

namespace {

/* A discard request as the block layer hands it over: merged bios. */
struct discard_rq {
	struct request rq;
	struct pdu p;
	struct bio bios[3];
	struct request_queue q;
	struct nvme_ns ns;
	struct nvme_ns_head head;
};
static_assert(__builtin_offsetof(struct discard_rq, p) == sizeof(struct request));

struct discard_rq *discard_rq_new(struct fake *f, const sector_t *sectors, const unsigned int *bytes,
				  unsigned int nr, unsigned short segments)
{
	auto *d = static_cast<struct discard_rq *>(kzalloc(sizeof(struct discard_rq), GFP_KERNEL));
	if (!d)
		return nullptr;
	d->head.lba_shift = 12;
	d->head.ns_id = 3;
	d->ns.head = &d->head;
	d->ns.ctrl = &f->ctrl;
	d->q.queuedata = &d->ns;
	d->q.limits.max_discard_segments = 256;
	d->rq.q = &d->q;
	d->rq.cmd_flags = REQ_OP_DISCARD;
	d->rq.nr_phys_segments = segments;
	d->p.req.cmd = &d->p.cmd;
	d->p.req.ctrl = &f->ctrl;
	for (unsigned int i = 0; i < nr; i++) {
		bio_init(&d->bios[i], nullptr, nullptr, 0, REQ_OP_DISCARD);
		d->bios[i].bi_iter.bi_sector = sectors[i];
		d->bios[i].bi_iter.bi_size = bytes[i];
		d->bios[i].bi_next = i + 1 < nr ? &d->bios[i + 1] : nullptr;
		d->rq.__data_len += bytes[i];
	}
	d->rq.bio = &d->bios[0];
	d->rq.biotail = &d->bios[nr - 1];
	d->rq.__sector = sectors[0];
	return d;
}

const struct nvme_dsm_range *dsm_list(struct request *rq)
{
	return reinterpret_cast<const struct nvme_dsm_range *>(static_cast<char *>(page_address(rq->special_vec.bv_page)) +
								 rq->special_vec.bv_offset);
}

} // namespace

KTEST(nvme_core, a_discard_becomes_one_range_per_bio_or_one_for_the_whole_request)
{
	ktest_expect_warnings(t, 1); /* the request with more bios than segments */
	struct fake *f = fake_new();
	KTEST_ASSERT(t, f);
	const sector_t sectors[] = {8, 64, 200};
	const unsigned int bytes[] = {4096, 8192, 4096};
	struct discard_rq *d = discard_rq_new(f, sectors, bytes, 3, 3);
	KTEST_ASSERT(t, d);
	KTEST_ASSERT_EQ(t, nvme_setup_cmd(&d->ns, &d->rq), BLK_STS_OK);
	struct nvme_command *c = &d->p.cmd;
	KTEST_EXPECT_EQ(t, c->opcode, (u8)nvme_cmd_dsm);
	KTEST_EXPECT_EQ(t, c->nsid, 3u);
	KTEST_EXPECT_EQ(t, c->cdw10, 2u);
	KTEST_EXPECT_EQ(t, c->cdw11, (u32)NVME_DSMGMT_AD);
	KTEST_EXPECT(t, d->rq.rq_flags & RQF_SPECIAL_PAYLOAD);
	KTEST_EXPECT_EQ(t, d->rq.special_vec.bv_len, 4096u);
	const struct nvme_dsm_range *r = dsm_list(&d->rq);
	const u64 slba[] = {1, 8, 25};
	const u32 nlb[] = {1, 2, 1};
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, r[i].slba, slba[i]);
		KTEST_EXPECT_EQ(t, r[i].nlb, nlb[i]);
		KTEST_EXPECT_EQ(t, r[i].cattr, 0u);
	}
	nvme_cleanup_cmd(&d->rq);
	KTEST_EXPECT(t, !(d->rq.rq_flags & RQF_SPECIAL_PAYLOAD));

	/* One segment allowed: a single range over the whole request. */
	d->q.limits.max_discard_segments = 1;
	d->rq.nr_phys_segments = 1;
	KTEST_ASSERT_EQ(t, nvme_setup_cmd(&d->ns, &d->rq), BLK_STS_OK);
	r = dsm_list(&d->rq);
	KTEST_EXPECT_EQ(t, c->cdw10, 0u);
	KTEST_EXPECT_EQ(t, r[0].slba, 1u);
	KTEST_EXPECT_EQ(t, r[0].nlb, (16384u >> 12));
	nvme_cleanup_cmd(&d->rq);

	/* More bios than segments: refused, the list given back. */
	d->q.limits.max_discard_segments = 256;
	d->rq.nr_phys_segments = 2;
	KTEST_EXPECT_EQ(t, nvme_setup_cmd(&d->ns, &d->rq), BLK_STS_IOERR);
	KTEST_EXPECT(t, !(d->rq.rq_flags & RQF_SPECIAL_PAYLOAD));

	/* Write zeroes on a controller whose deallocation reads as zeroes. */
	f->ctrl.quirks |= NVME_QUIRK_DEALLOCATE_ZEROES;
	d->rq.cmd_flags = REQ_OP_WRITE_ZEROES;
	d->rq.nr_phys_segments = 3;
	KTEST_EXPECT_EQ(t, nvme_setup_cmd(&d->ns, &d->rq), BLK_STS_OK);
	KTEST_EXPECT_EQ(t, c->opcode, (u8)nvme_cmd_dsm);
	nvme_cleanup_cmd(&d->rq);
	f->ctrl.quirks &= ~NVME_QUIRK_DEALLOCATE_ZEROES;
	/* The spare page is untouched by all of it. */
	KTEST_EXPECT_EQ(t, f->ctrl.discard_page_busy, 0ul);
	kfree(d);
	fake_put(f);
}

} // namespace nvme_core_ktest
