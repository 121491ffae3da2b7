// SPDX-License-Identifier: GPL-2.0
/*
 * Commands the driver issues on its own behalf, and user passthrough
 * commands, go one way: a driver-private request on the admin queue or a
 * namespace queue carries the ready-made command, a kernel buffer is
 * mapped into it, and the caller sleeps until it completes. Such requests
 * are fail-fast unless the caller asks for the retry rule.
 *
 * A passthrough command whose effects ask it to run alone is bracketed by
 * a freeze of every queue that could reach the controller's namespaces,
 * taken under the controller's scan_lock and then the subsystem's lock.
 */
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/dev_printk.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/mutex.h>
#include <korvu/nvme.h>
#include <korvu/slab.h>
#include <korvu/workqueue.h>

namespace {

/* Data direction: the opcode's low bit, or for a fabrics command the low
 * bit of its command type. */
bool is_write(const struct nvme_command *cmd)
{
	if (cmd->opcode == nvme_fabrics_command)
		return reinterpret_cast<const u8 *>(cmd)[4] & 1;
	return cmd->opcode & 1;
}

/* An admin command on the admin tag set; dword 0 of the completion goes
 * to *result whenever the command ran. */
int admin_submit(struct nvme_ctrl *ctrl, struct nvme_command *cmd, u32 *result, void *buf, unsigned int len,
		 nvme_submit_flags_t flags)
{
	/* A queue-less controller model answers for itself. */
	if (ctrl->admin_exec)
		return ctrl->admin_exec(ctrl, cmd, buf, len, result);
	if (!ctrl->admin_q)
		return -ENODEV;
	union nvme_result res = {};
	int ret = __nvme_submit_sync_cmd(ctrl->admin_q, cmd, &res, buf, len, NVME_QID_ANY, flags);
	if (ret >= 0 && result)
		*result = res.dword[0];
	return ret;
}

int features(struct nvme_ctrl *dev, u8 op, unsigned int fid, unsigned int dword11, void *buffer, size_t buflen,
	     u32 *result)
{
	struct nvme_command c = {};
	c.opcode = op;
	c.cdw10 = fid;
	c.cdw11 = dword11;
	return admin_submit(dev, &c, result, buffer, (unsigned int)buflen, 0);
}

} // namespace

int nvme_admin_cmd(struct nvme_ctrl *ctrl, struct nvme_command *cmd, void *buf, unsigned int len, u32 *result)
{
	return admin_submit(ctrl, cmd, result, buf, len, 0);
}

extern "C" {

int nvme_execute_rq(struct request *rq, bool at_head)
{
	blk_status_t status = blk_execute_rq(rq, at_head);
	/* A reset ended it; whatever status it holds is the host's. */
	if (nvme_req(rq)->flags & NVME_REQ_CANCELLED)
		return -EINTR;
	if (nvme_req(rq)->status)
		return nvme_req(rq)->status;
	return blk_status_to_errno(status);
}

int __nvme_submit_sync_cmd(struct request_queue *q, struct nvme_command *cmd, union nvme_result *result, void *buffer,
			   unsigned int bufflen, int qid, nvme_submit_flags_t flags)
{
	blk_mq_req_flags_t blk_flags = 0;
	if (flags & NVME_SUBMIT_NOWAIT)
		blk_flags |= BLK_MQ_REQ_NOWAIT;
	if (flags & NVME_SUBMIT_RESERVED)
		blk_flags |= BLK_MQ_REQ_RESERVED;
	blk_opf_t op = is_write(cmd) ? REQ_OP_DRV_OUT : REQ_OP_DRV_IN;
	struct request *req = qid == NVME_QID_ANY ? blk_mq_alloc_request(q, op, blk_flags)
						  : blk_mq_alloc_request_hctx(q, op, blk_flags, (unsigned int)(qid - 1));
	if (IS_ERR(req))
		return (int)PTR_ERR(req);
	nvme_init_request(req, cmd);
	if (flags & NVME_SUBMIT_RETRY)
		req->cmd_flags &= ~REQ_FAILFAST_DRIVER;
	int ret = 0;
	if (buffer && bufflen) {
		ret = blk_rq_map_kern(q, req, buffer, bufflen, GFP_KERNEL);
		if (ret)
			goto out;
	}
	ret = nvme_execute_rq(req, flags & NVME_SUBMIT_AT_HEAD);
	if (result && ret >= 0)
		*result = nvme_req(req)->result;
out:
	blk_mq_free_request(req);
	return ret;
}

int nvme_submit_sync_cmd(struct request_queue *q, struct nvme_command *cmd, void *buffer, unsigned int bufflen)
{
	return __nvme_submit_sync_cmd(q, cmd, nullptr, buffer, bufflen, NVME_QID_ANY, 0);
}

u32 nvme_passthru_start(struct nvme_ctrl *ctrl, struct nvme_ns *ns, u8 opcode)
{
	u32 effects = nvme_command_effects(ctrl, ns, opcode);
	if (effects & NVME_CMD_EFFECTS_CSE_MASK) {
		mutex_lock(&ctrl->scan_lock);
		mutex_lock(&ctrl->subsys->lock);
		nvme_mpath_start_freeze(ctrl->subsys);
		nvme_mpath_wait_freeze(ctrl->subsys);
		nvme_start_freeze(ctrl);
		nvme_wait_freeze(ctrl);
	}
	return effects;
}

void nvme_passthru_end(struct nvme_ctrl *ctrl, struct nvme_ns *ns, u32 effects, struct nvme_command *cmd, int status)
{
	if (effects & NVME_CMD_EFFECTS_CSE_MASK) {
		nvme_unfreeze(ctrl);
		nvme_mpath_unfreeze(ctrl->subsys);
		mutex_unlock(&ctrl->subsys->lock);
		mutex_unlock(&ctrl->scan_lock);
	}
	/* Said once per initialisation: the flag stays until identify. */
	if ((effects & NVME_CMD_EFFECTS_CCC) && !test_and_set_bit(NVME_CTRL_DIRTY_CAPABILITY, &ctrl->flags))
		dev_info(ctrl->device, "controller capabilities changed, reset may be required to take effect.\n");
	if (effects & (NVME_CMD_EFFECTS_NIC | NVME_CMD_EFFECTS_NCC)) {
		nvme_queue_scan(ctrl);
		flush_work(&ctrl->scan_work);
	}
	if (ns)
		return;
	if (cmd->opcode == nvme_admin_set_features && (cmd->cdw10 & 0xff) == NVME_FEAT_KATO && !status) {
		/* Milliseconds to whole seconds, a remainder counting as one. */
		unsigned int new_kato = (cmd->cdw11 + 999) / 1000;
		dev_info(ctrl->device, "keep alive interval updated from %u ms to %u ms\n", ctrl->kato * 1000 / 2,
			 new_kato * 1000 / 2);
		nvme_stop_keep_alive(ctrl);
		ctrl->kato = new_kato;
		if (new_kato)
			nvme_queue_keep_alive_work(ctrl);
	}
}

int nvme_sec_submit(void *data, u16 spsp, u8 secp, void *buffer, size_t len, bool send)
{
	struct nvme_ctrl *ctrl = static_cast<struct nvme_ctrl *>(data);
	struct nvme_command c = {};
	c.opcode = send ? nvme_admin_security_send : nvme_admin_security_recv;
	c.cdw10 = (u32)secp << 24 | (u32)spsp << 8;
	c.cdw11 = (u32)len;
	return admin_submit(ctrl, &c, nullptr, buffer, (unsigned int)len, NVME_SUBMIT_AT_HEAD);
}

int nvme_get_features(struct nvme_ctrl *dev, unsigned int fid, unsigned int dword11, void *buffer, size_t buflen,
		      u32 *result)
{
	return features(dev, nvme_admin_get_features, fid, dword11, buffer, buflen, result);
}

int nvme_set_features(struct nvme_ctrl *dev, unsigned int fid, unsigned int dword11, void *buffer, size_t buflen,
		      u32 *result)
{
	return features(dev, nvme_admin_set_features, fid, dword11, buffer, buflen, result);
}

int nvme_get_log(struct nvme_ctrl *ctrl, u32 nsid, u8 log_page, u8 lsp, u8 csi, void *log, size_t size, u64 offset)
{
	u32 dwlen = (u32)(size / 4 - 1);
	struct nvme_command c = {};
	c.opcode = nvme_admin_get_log_page;
	c.nsid = nsid;
	c.cdw10 = log_page | (u32)lsp << 8 | (dwlen & 0xffff) << 16;
	c.cdw11 = dwlen >> 16;
	c.cdw12 = (u32)offset;
	c.cdw13 = (u32)(offset >> 32);
	c.cdw14 = (u32)csi << 24;
	return admin_submit(ctrl, &c, nullptr, log, (unsigned int)size, 0);
}

int nvme_set_queue_count(struct nvme_ctrl *ctrl, int *count)
{
	u32 q_count = (u32)(*count - 1) | (u32)(*count - 1) << 16;
	u32 result = 0;
	int status = nvme_set_features(ctrl, NVME_FEAT_NUM_QUEUES, q_count, nullptr, 0, &result);
	/* Unreachable: the caller gives up. */
	if (status < 0 || status == NVME_SC_HOST_PATH_ERROR)
		return status;
	if (status > 0) {
		/* Degraded: the admin queue alone still serves repair. */
		dev_err(ctrl->device, "Could not set queue count (%d)\n", status);
		*count = 0;
		return 0;
	}
	int granted = (int)((result & 0xffff) < (result >> 16) ? (result & 0xffff) : (result >> 16)) + 1;
	if (granted < *count)
		*count = granted;
	return 0;
}

} // extern "C"
