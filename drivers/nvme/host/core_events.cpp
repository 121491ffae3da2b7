// SPDX-License-Identifier: GPL-2.0
/*
 * The controller's background activities, all on nvme-wq: the
 * keep-alive heartbeat, asynchronous event completions, firmware
 * activation, and the fail-fast timer of a reconnecting controller.
 *
 * Keep-alive runs while kato is non-zero and re-arms itself only from a
 * successful completion on a LIVE or CONNECTING controller. With
 * traffic-based keep-alive a completion of any command since the last
 * tick (comp_seen, set by the completion path) stands for the heartbeat.
 * The controller keeps one event request posted: each completion leads
 * to one new request (async_event_work), except when the event hands the
 * controller to a reset or to the firmware activation work.
 */
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/delay.h>
#include <korvu/dev_printk.h>
#include <korvu/err.h>
#include <korvu/jiffies.h>
#include <korvu/kobject.h>
#include <korvu/nvme.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/workqueue.h>

namespace {

unsigned long keep_alive_period(struct nvme_ctrl *ctrl)
{
	unsigned long delay = ctrl->kato * HZ / 2;
	/* Traffic may stand in for the heartbeat, so look twice as often. */
	if (ctrl->ctratt & NVME_CTRL_ATTR_TBKAS)
		delay /= 2;
	return delay;
}

void handle_aen_notice(struct nvme_ctrl *ctrl, u32 result, bool *requeue)
{
	u32 subtype = (result & 0xff00) >> 8;
	switch (subtype) {
	case NVME_AER_NOTICE_NS_CHANGED:
		set_bit(NVME_AER_NOTICE_NS_CHANGED_EVENT, &ctrl->events);
		nvme_queue_scan(ctrl);
		break;
	case NVME_AER_NOTICE_FW_ACT_STARTING:
		/* Whoever owns the controller now acknowledges by re-posting. */
		if (nvme_change_ctrl_state(ctrl, NVME_CTRL_RESETTING)) {
			*requeue = false;
			queue_work(nvme_wq, &ctrl->fw_act_work);
		}
		break;
	case NVME_AER_NOTICE_ANA:
		if (ctrl->ana_log_buf)
			queue_work(nvme_wq, &ctrl->ana_work);
		break;
	case NVME_AER_NOTICE_DISC_CHANGED:
		ctrl->aen_result = result;
		break;
	default:
		dev_warn(ctrl->device, "async event result %08x\n", result);
		break;
	}
}

void handle_aer_persistent_error(struct nvme_ctrl *ctrl)
{
	dev_warn(ctrl->device, "resetting controller due to persistent internal error\n");
	nvme_reset_ctrl(ctrl);
}

/* Reads the slot log to clear the event, and learns the running
 * firmware's revision unless it waits for the next reset. */
void get_fw_slot_info(struct nvme_ctrl *ctrl)
{
	auto *log = static_cast<struct nvme_fw_slot_info_log *>(kmalloc(sizeof(struct nvme_fw_slot_info_log), GFP_KERNEL));
	if (!log)
		return;
	if (nvme_get_log(ctrl, NVME_NSID_ALL, NVME_LOG_FW_SLOT, 0, NVME_CSI_NVM, log, sizeof(*log), 0)) {
		dev_warn(ctrl->device, "Get FW SLOT INFO log error\n");
		goto out;
	}
	{
		u8 cur = log->afi & 0x7;
		u8 next = (log->afi & 0x70) >> 4;
		if (!cur || (next && next != cur)) {
			dev_info(ctrl->device, "Firmware is activated after next Controller Level Reset\n");
			goto out;
		}
		memcpy(ctrl->subsys->firmware_rev, &log->frs[cur - 1], sizeof(ctrl->subsys->firmware_rev));
	}
out:
	kfree(log);
}

} // namespace

extern "C" {

void nvme_queue_keep_alive_work(struct nvme_ctrl *ctrl)
{
	unsigned long now = jiffies;
	unsigned long next = ctrl->ka_last_check_time + keep_alive_period(ctrl);
	unsigned long delay = time_after(now, next) ? 0 : next - now;
	queue_delayed_work(nvme_wq, &ctrl->ka_work, delay);
}

void nvme_stop_keep_alive(struct nvme_ctrl *ctrl)
{
	if (ctrl->kato)
		cancel_delayed_work_sync(&ctrl->ka_work);
}

enum rq_end_io_ret nvme_keep_alive_end_io(struct request *rq, blk_status_t status)
{
	struct nvme_ctrl *ctrl = static_cast<struct nvme_ctrl *>(rq->end_io_data);
	unsigned long period = keep_alive_period(ctrl);
	unsigned long rtt = jiffies - (rq->deadline - rq->timeout);
	enum nvme_ctrl_state state = READ_ONCE(ctrl->state);
	unsigned long delay = 0;
	if (rtt <= period)
		delay = period - rtt;
	else
		dev_warn(ctrl->device, "long keepalive RTT (%u ms)\n", jiffies_to_msecs(rtt));
	blk_mq_free_request(rq);
	if (status) {
		/* The transport's time-out and error handling recover it. */
		dev_err(ctrl->device, "failed nvme_keep_alive_end_io error=%d\n", status);
		return RQ_END_IO_NONE;
	}
	ctrl->ka_last_check_time = jiffies;
	ctrl->comp_seen = false;
	/* Keep-alive may have been stopped while this one was out (a
	 * passthrough command setting the timer to 0): then it stays off. */
	if (READ_ONCE(ctrl->kato) && (state == NVME_CTRL_LIVE || state == NVME_CTRL_CONNECTING))
		queue_delayed_work(nvme_wq, &ctrl->ka_work, delay);
	return RQ_END_IO_NONE;
}

void nvme_keep_alive_work(struct work_struct *work)
{
	struct nvme_ctrl *ctrl = container_of(to_delayed_work(work), struct nvme_ctrl, ka_work);
	ctrl->ka_last_check_time = jiffies;
	if ((ctrl->ctratt & NVME_CTRL_ATTR_TBKAS) && ctrl->comp_seen) {
		dev_dbg(ctrl->device, "reschedule traffic based keep-alive timer\n");
		ctrl->comp_seen = false;
		nvme_queue_keep_alive_work(ctrl);
		return;
	}
	struct request *rq = blk_mq_alloc_request(ctrl->admin_q, REQ_OP_DRV_OUT, BLK_MQ_REQ_RESERVED | BLK_MQ_REQ_NOWAIT);
	if (IS_ERR(rq)) {
		/* Not even a reserved tag: the controller is not answering. */
		dev_err(ctrl->device, "keep-alive failed: %ld\n", PTR_ERR(rq));
		nvme_reset_ctrl(ctrl);
		return;
	}
	nvme_init_request(rq, &ctrl->ka_cmd);
	rq->timeout = ctrl->kato * HZ;
	rq->end_io = nvme_keep_alive_end_io;
	rq->end_io_data = ctrl;
	blk_execute_rq_nowait(rq, false);
}

void nvme_complete_async_event(struct nvme_ctrl *ctrl, u16 status, union nvme_result *res)
{
	u32 result = res->dword[0];
	u32 aer_type = result & 0x07;
	u32 aer_subtype = (result & 0xff00) >> 8;
	bool requeue = true;
	/* A failed event request is not posted again. */
	if ((status >> 1) != NVME_SC_SUCCESS)
		return;
	switch (aer_type) {
	case NVME_AER_NOTICE:
		handle_aen_notice(ctrl, result, &requeue);
		break;
	case NVME_AER_ERROR:
		/* The reset posts new requests. */
		if (aer_subtype == NVME_AER_ERROR_PERSIST_INT_ERR) {
			handle_aer_persistent_error(ctrl);
			return;
		}
		ctrl->aen_result = result;
		break;
	case NVME_AER_SMART:
	case NVME_AER_CSS:
	case NVME_AER_VS:
		ctrl->aen_result = result;
		break;
	default:
		break;
	}
	if (requeue)
		queue_work(nvme_wq, &ctrl->async_event_work);
}

void nvme_async_event_work(struct work_struct *work)
{
	struct nvme_ctrl *ctrl = container_of(work, struct nvme_ctrl, async_event_work);
	u32 aen_result = ctrl->aen_result;
	ctrl->aen_result = 0;
	if (aen_result) {
		char *envp[2] = {kasprintf(GFP_KERNEL, "NVME_AEN=%#08x", aen_result), nullptr};
		if (envp[0]) {
			kobject_uevent_env(&ctrl->device->kobj, KOBJ_CHANGE, envp);
			kfree(envp[0]);
		}
	}
	/* The transport waits for this work once the controller left LIVE,
	 * before its admin queue goes. */
	if (READ_ONCE(ctrl->state) == NVME_CTRL_LIVE && ctrl->ops->submit_async_event)
		ctrl->ops->submit_async_event(ctrl);
}

void nvme_fw_act_work(struct work_struct *work)
{
	struct nvme_ctrl *ctrl = container_of(work, struct nvme_ctrl, fw_act_work);
	/* Until in-band authentication: nothing to stop before activation. */
	unsigned long deadline =
		jiffies + (ctrl->mtfa ? msecs_to_jiffies(ctrl->mtfa * 100u) : nvme_core_admin_timeout() * HZ);
	nvme_quiesce_io_queues(ctrl);
	for (;;) {
		u32 csts;
		if (ctrl->ops->reg_read32(ctrl, NVME_REG_CSTS, &csts) || csts == ~0u ||
		    !(ctrl->ctrl_config & NVME_CC_ENABLE) || !(csts & NVME_CSTS_PP))
			break;
		if (time_after(jiffies, deadline)) {
			dev_warn(ctrl->device, "Fw activation timeout, reset controller\n");
			nvme_try_sched_reset(ctrl);
			return;
		}
		msleep(100);
	}
	if (!nvme_change_ctrl_state(ctrl, NVME_CTRL_CONNECTING) || !nvme_change_ctrl_state(ctrl, NVME_CTRL_LIVE))
		return;
	nvme_unquiesce_io_queues(ctrl);
	get_fw_slot_info(ctrl);
	queue_work(nvme_wq, &ctrl->async_event_work);
}

void nvme_failfast_work(struct work_struct *work)
{
	struct nvme_ctrl *ctrl = container_of(to_delayed_work(work), struct nvme_ctrl, failfast_work);
	if (READ_ONCE(ctrl->state) != NVME_CTRL_CONNECTING)
		return;
	set_bit(NVME_CTRL_FAILFAST_EXPIRED, &ctrl->flags);
	dev_info(ctrl->device, "failfast expired\n");
	nvme_kick_requeue_lists(ctrl);
}

} // extern "C"
