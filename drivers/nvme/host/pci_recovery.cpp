/* Everything that takes a PCIe controller down, in order or not: the
 * time-out handler of both tag sets with its escalation from a look at
 * the ring to an Abort to a reset, nvme_dev_disable (the one routine that
 * stops a controller and gives back its vectors and function), PCI error
 * recovery, shutdown, and system sleep.
 *
 * The time-out handler never waits for the controller: the Abort goes out
 * without waiting, and a disable ends every outstanding request itself.
 * Requests ended by the host that may be retried go back to the requeue
 * lists and are sent again once the reset work brought the queues back. */
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/dev_printk.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/interrupt.h>
#include <korvu/io.h>
#include <korvu/jiffies.h>
#include <korvu/nvme.h>
#include <korvu/pci.h>
#include <korvu/pm.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/string.h>

#include "pci.h"

namespace {

struct nvme_queue *rq_queue(struct request *rq)
{
	return static_cast<struct nvme_queue *>(rq->mq_hctx->driver_data);
}

/* Sends an Abort for req without waiting; abort_endio gets its answer. */
bool send_abort(struct nvme_dev *dev, struct nvme_queue *nvmeq, struct request *req)
{
	struct request *abort_req = blk_mq_alloc_request(dev->ctrl.admin_q, REQ_OP_DRV_IN, BLK_MQ_REQ_NOWAIT);
	if (IS_ERR(abort_req))
		return false;
	struct nvme_command cmd = {};
	cmd.opcode = nvme_admin_abort_cmd;
	cmd.cdw10 = nvmeq->qid | ((u32)nvme_cid(req) << 16);
	nvme_init_request(abort_req, &cmd);
	abort_req->end_io = abort_endio;
	abort_req->end_io_data = nullptr;
	blk_execute_rq_nowait(abort_req, false);
	return true;
}

/* The controller is going: resetting if it can be, else only disabled. */
enum blk_eh_timer_return disable_and_reset(struct nvme_dev *dev)
{
	if (!nvme_change_ctrl_state(&dev->ctrl, NVME_CTRL_RESETTING)) {
		if (nvme_state_terminal(&dev->ctrl))
			nvme_dev_disable(dev, true);
		return BLK_EH_DONE;
	}
	nvme_dev_disable(dev, false);
	if (nvme_try_sched_reset(&dev->ctrl))
		nvme_pci_unquiesce_io_queues(dev);
	return BLK_EH_DONE;
}

bool should_reset(struct nvme_dev *dev, u32 csts)
{
	enum nvme_ctrl_state state = READ_ONCE(dev->ctrl.state);
	if (state == NVME_CTRL_RESETTING || state == NVME_CTRL_CONNECTING)
		return false;
	if (csts & NVME_CSTS_CFS)
		return true;
	return dev->subsystem && (csts & NVME_CSTS_NSSRO);
}

void warn_reset(struct nvme_dev *dev, u32 csts)
{
	u16 pci_status = 0;
	int err = pci_read_config_word(dev->pdev, PCI_STATUS, &pci_status);
	if (err)
		dev_warn(dev->ctrl.device, "controller is down; will reset: CSTS=0x%x, PCI_STATUS read failed (%d)\n",
			 csts, err);
	else
		dev_warn(dev->ctrl.device, "controller is down; will reset: CSTS=0x%x, PCI_STATUS=0x%hx\n", csts,
			 pci_status);
	if (csts != ~0u)
		return;
	dev_warn(dev->ctrl.device, "Does your device have a faulty power saving mode enabled?\n");
	dev_warn(dev->ctrl.device, "Try \"nvme_core.default_ps_max_latency_us=0 pcie_aspm=off "
				   "pcie_port_pm=off\" and report a bug\n");
}

/* Reaps a queue the way its kind allows. */
void poll_queue(struct nvme_queue *nvmeq)
{
	if (test_bit(NVMEQ_POLLED, &nvmeq->flags)) {
		Guard<spinlock_t, IrqSave> g(&nvmeq->cq_poll_lock);
		nvme_poll_cq(nvmeq, nullptr);
	} else if (test_bit(NVMEQ_ENABLED, &nvmeq->flags)) {
		nvme_poll_irqdisable(nvmeq);
	}
}

} // namespace

/* The queues run again, and what a reset sent back is sent again. */
void nvme_pci_unquiesce_io_queues(struct nvme_dev *dev)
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

/* Entries that arrived while the vectors went, on every I/O queue. */
void nvme_reap_pending_cqes(struct nvme_dev *dev)
{
	for (unsigned int i = dev->ctrl.queue_count - 1; i > 0; i--) {
		struct nvme_queue *nvmeq = &dev->queues[i];
		Guard<spinlock_t, IrqSave> g(&nvmeq->cq_poll_lock);
		nvme_poll_cq(nvmeq, nullptr);
	}
}

/* Waits until the controller may be reset, then disables it. */
int nvme_disable_prepare_reset(struct nvme_dev *dev, bool shutdown)
{
	if (!nvme_wait_reset(&dev->ctrl))
		return -EBUSY;
	nvme_dev_disable(dev, shutdown);
	return 0;
}

extern "C" {

enum rq_end_io_ret abort_endio(struct request *req, blk_status_t error)
{
	struct nvme_dev *dev = rq_queue(req)->dev;
	dev_warn(dev->ctrl.device, "Abort status: 0x%x", nvme_req(req)->status);
	atomic_inc(&dev->ctrl.abort_limit);
	return RQ_END_IO_FREE;
}

enum blk_eh_timer_return nvme_timeout(struct request *req)
{
	struct nvme_queue *nvmeq = rq_queue(req);
	struct nvme_dev *dev = nvmeq->dev;
	struct nvme_iod *iod = nvme_iod(req);
	u32 csts = nvme_reg_read32(dev, NVME_REG_CSTS);
	u16 cid = nvme_cid(req);

	if (pci_dev_is_disconnected(dev->pdev))
		nvme_change_ctrl_state(&dev->ctrl, NVME_CTRL_DELETING);
	if (nvme_state_terminal(&dev->ctrl))
		return disable_and_reset(dev);
	/* Error recovery is running: it will deal with this request. */
	mb();
	if (READ_ONCE(dev->pdev->error_state) != pci_channel_io_normal)
		return BLK_EH_RESET_TIMER;
	if (should_reset(dev, csts)) {
		warn_reset(dev, csts);
		return disable_and_reset(dev);
	}

	/* A lost interrupt looks like a time-out: look at the ring first. */
	poll_queue(nvmeq);
	if (blk_mq_rq_state(req) != MQ_RQ_IN_FLIGHT) {
		dev_warn(dev->ctrl.device, "I/O tag %d (%04x) QID %d timeout, completion polled\n", req->tag, cid,
			 nvmeq->qid);
		return BLK_EH_DONE;
	}

	switch (READ_ONCE(dev->ctrl.state)) {
	case NVME_CTRL_CONNECTING:
		nvme_change_ctrl_state(&dev->ctrl, NVME_CTRL_DELETING);
		dev_warn_ratelimited(dev->ctrl.device, "I/O tag %d (%04x) QID %d timeout, disable controller\n",
				     req->tag, cid, nvmeq->qid);
		nvme_req(req)->flags |= NVME_REQ_CANCELLED;
		nvme_dev_disable(dev, true);
		return BLK_EH_DONE;
	case NVME_CTRL_RESETTING:
		return BLK_EH_RESET_TIMER;
	default:
		break;
	}

	/* No Abort on the admin queue, nor twice for one command. */
	if (!nvmeq->qid || iod->aborted) {
		dev_warn(dev->ctrl.device, "I/O tag %d (%04x) opcode %#x (%s) QID %d timeout, reset controller\n",
			 req->tag, cid, iod->cmd.opcode, nvmeq->qid ? "I/O Cmd" : "Admin Cmd", nvmeq->qid);
		nvme_req(req)->flags |= NVME_REQ_CANCELLED;
		return disable_and_reset(dev);
	}
	/* A lost doorbell looks like a time-out too: the Abort below then
	 * finds the command running and it completes on its own. */
	if (!iod->aborted)
		nvme_pci_ring_sq_again(nvmeq);
	/* No Abort slot free: wait another full time-out. */
	if (atomic_dec_return(&dev->ctrl.abort_limit) < 0) {
		atomic_inc(&dev->ctrl.abort_limit);
		return BLK_EH_RESET_TIMER;
	}
	iod->aborted = true;
	dev_warn(dev->ctrl.device,
		 "I/O tag %d (%04x) opcode %#x (%s) QID %d timeout, aborting req_op:%s(%u) size:%u\n", req->tag, cid,
		 iod->cmd.opcode, "I/O Cmd", nvmeq->qid, blk_op_str(req_op(req)), (unsigned)req_op(req),
		 blk_rq_bytes(req));
	if (!send_abort(dev, nvmeq, req)) {
		atomic_inc(&dev->ctrl.abort_limit);
		return BLK_EH_RESET_TIMER;
	}
	/* The controller ends the command (normally as aborted); should it
	 * time out again, the controller is reset. */
	return BLK_EH_RESET_TIMER;
}

void nvme_dev_disable(struct nvme_dev *dev, bool shutdown)
{
	struct pci_dev *pdev = dev->pdev;
	enum nvme_ctrl_state state = READ_ONCE(dev->ctrl.state);
	Guard<struct mutex> g(&dev->shutdown_lock);
	bool dead = true;
	if (pci_is_enabled(pdev) && pci_device_is_present(pdev) && pdev->error_state == pci_channel_io_normal) {
		u32 csts = nvme_reg_read32(dev, NVME_REG_CSTS);
		dead = csts == ~0u || (csts & NVME_CSTS_CFS) || !(csts & NVME_CSTS_RDY);
	}
	if (state == NVME_CTRL_LIVE || state == NVME_CTRL_RESETTING) {
		if (pci_is_enabled(pdev))
			nvme_start_freeze(&dev->ctrl);
		/* Give the controller a chance to complete all entered requests
		 * if doing a safe shutdown. */
		if (!dead && shutdown)
			nvme_wait_freeze_timeout(&dev->ctrl, (long)nvme_core_io_timeout() * HZ);
	}
	nvme_quiesce_io_queues(&dev->ctrl);
	if (!dead && dev->ctrl.queue_count > 0) {
		nvme_delete_io_queues(dev);
		nvme_disable_ctrl(&dev->ctrl, shutdown);
		nvme_poll_irqdisable(&dev->queues[0]);
	} else {
		dev->ctrl.ctrl_config &= ~NVME_CC_ENABLE;
	}
	nvme_suspend_io_queues(dev);
	nvme_suspend_queue(dev, 0);
	pci_free_irq_vectors(pdev);
	dev->num_vecs = 0;
	if (pci_is_enabled(pdev))
		pci_disable_device(pdev);
	nvme_reap_pending_cqes(dev);
	nvme_cancel_tagset(&dev->ctrl);
	nvme_cancel_admin_tagset(&dev->ctrl);
	/* Nobody starts the queues again after a shutdown: let what enters
	 * fail instead of waiting. */
	if (shutdown) {
		nvme_pci_unquiesce_io_queues(dev);
		if (dev->ctrl.admin_q && !blk_queue_dying(dev->ctrl.admin_q))
			nvme_unquiesce_admin_queue(&dev->ctrl);
	}
}

pci_ers_result_t nvme_error_detected(struct pci_dev *pdev, pci_channel_state_t state)
{
	struct nvme_dev *dev = static_cast<struct nvme_dev *>(pci_get_drvdata(pdev));
	switch (state) {
	case pci_channel_io_normal:
		return PCI_ERS_RESULT_CAN_RECOVER;
	case pci_channel_io_frozen:
		dev_warn(dev->ctrl.device, "frozen state error detected, reset controller\n");
		if (!nvme_change_ctrl_state(&dev->ctrl, NVME_CTRL_RESETTING)) {
			nvme_dev_disable(dev, true);
			return PCI_ERS_RESULT_DISCONNECT;
		}
		nvme_dev_disable(dev, false);
		return PCI_ERS_RESULT_NEED_RESET;
	case pci_channel_io_perm_failure:
		dev_warn(dev->ctrl.device, "failure state error detected, request disconnect\n");
		return PCI_ERS_RESULT_DISCONNECT;
	}
	return PCI_ERS_RESULT_NEED_RESET;
}

pci_ers_result_t nvme_slot_reset(struct pci_dev *pdev)
{
	struct nvme_dev *dev = static_cast<struct nvme_dev *>(pci_get_drvdata(pdev));
	dev_info(dev->ctrl.device, "restart after slot reset\n");
	pci_restore_state(pdev);
	if (nvme_try_sched_reset(&dev->ctrl))
		nvme_pci_unquiesce_io_queues(dev);
	return PCI_ERS_RESULT_RECOVERED;
}

void nvme_error_resume(struct pci_dev *pdev)
{
	struct nvme_dev *dev = static_cast<struct nvme_dev *>(pci_get_drvdata(pdev));
	flush_work(&dev->ctrl.reset_work);
}

void nvme_reset_prepare(struct pci_dev *pdev)
{
	struct nvme_dev *dev = static_cast<struct nvme_dev *>(pci_get_drvdata(pdev));
	/* The PCI core holds the device lock: removal cannot race. */
	nvme_disable_prepare_reset(dev, false);
	nvme_sync_queues(&dev->ctrl);
}

void nvme_reset_done(struct pci_dev *pdev)
{
	struct nvme_dev *dev = static_cast<struct nvme_dev *>(pci_get_drvdata(pdev));
	if (!nvme_try_sched_reset(&dev->ctrl))
		flush_work(&dev->ctrl.reset_work);
}

void nvme_shutdown(struct pci_dev *pdev)
{
	struct nvme_dev *dev = static_cast<struct nvme_dev *>(pci_get_drvdata(pdev));
	if (dev)
		nvme_disable_prepare_reset(dev, true);
}

int nvme_simple_suspend(struct device *d)
{
	struct nvme_dev *dev = static_cast<struct nvme_dev *>(pci_get_drvdata(to_pci_dev(d)));
	return nvme_disable_prepare_reset(dev, true);
}

int nvme_simple_resume(struct device *d)
{
	struct nvme_dev *dev = static_cast<struct nvme_dev *>(pci_get_drvdata(to_pci_dev(d)));
	return nvme_try_sched_reset(&dev->ctrl);
}

int nvme_suspend(struct device *d)
{
	struct pci_dev *pdev = to_pci_dev(d);
	struct nvme_dev *dev = static_cast<struct nvme_dev *>(pci_get_drvdata(pdev));
	struct nvme_ctrl *ctrl = &dev->ctrl;
	int ret = -EBUSY;
	dev->last_ps = U32_MAX;
	/* A full shutdown when the firmware takes part, when the controller
	 * has no power states to choose from, when the link saves no power
	 * of its own, or when the platform asks for it. */
	if (pm_suspend_via_firmware() || !ctrl->npss || !pcie_aspm_enabled(pdev) ||
	    (ctrl->quirks & NVME_QUIRK_SIMPLE_SUSPEND))
		return nvme_disable_prepare_reset(dev, true);

	nvme_start_freeze(ctrl);
	nvme_wait_freeze(ctrl);
	nvme_sync_queues(ctrl);
	if (READ_ONCE(ctrl->state) != NVME_CTRL_LIVE)
		goto unfreeze;
	if (dev->hmb) {
		ret = nvme_set_host_mem(dev, 0);
		if (ret < 0)
			goto unfreeze;
	}
	ret = nvme_get_features(ctrl, NVME_FEAT_POWER_MGMT, 0, nullptr, 0, &dev->last_ps);
	if (ret < 0)
		goto unfreeze;
	/* A saved state keeps the PCI core from changing the function's
	 * power state itself. */
	pci_save_state(pdev);
	ret = nvme_set_features(ctrl, NVME_FEAT_POWER_MGMT, ctrl->npss, nullptr, 0, nullptr);
	if (ret < 0)
		goto unfreeze;
	if (ret) {
		/* The controller refused: the full shutdown after all, and a
		 * full reset at resume, which finds the power states again. */
		pci_load_saved_state(pdev, nullptr);
		ret = nvme_disable_prepare_reset(dev, true);
		ctrl->npss = 0;
	}
unfreeze:
	nvme_unfreeze(ctrl);
	return ret;
}

int nvme_resume(struct device *d)
{
	struct nvme_dev *dev = static_cast<struct nvme_dev *>(pci_get_drvdata(to_pci_dev(d)));
	struct nvme_ctrl *ctrl = &dev->ctrl;
	if (dev->last_ps == U32_MAX)
		return nvme_try_sched_reset(ctrl);
	if (nvme_set_features(ctrl, NVME_FEAT_POWER_MGMT, dev->last_ps, nullptr, 0, nullptr))
		return nvme_try_sched_reset(ctrl);
	if (ctrl->hmpre && nvme_setup_host_mem(dev))
		return nvme_try_sched_reset(ctrl);
	return 0;
}

const struct pci_error_handlers nvme_err_handler = {
	.error_detected = nvme_error_detected,
	.slot_reset = nvme_slot_reset,
	.reset_prepare = nvme_reset_prepare,
	.reset_done = nvme_reset_done,
	.resume = nvme_error_resume,
};

const struct dev_pm_ops nvme_dev_pm_ops = {
	.suspend = nvme_suspend,
	.resume = nvme_resume,
	.freeze = nvme_simple_suspend,
	.thaw = nvme_simple_resume,
	.poweroff = nvme_simple_suspend,
	.restore = nvme_simple_resume,
};

} // extern "C"
