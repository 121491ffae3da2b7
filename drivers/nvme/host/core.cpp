// SPDX-License-Identifier: GPL-2.0
/*
 * What every transport shares on the way of a command:
 * - the controller state machine: one function moves a controller
 *   between states, and only along the allowed edges, so a reset cannot
 *   start on a controller being removed and a removal cannot be undone by
 *   a reset finishing late;
 * - block requests turned into submission entries (nvme_setup_cmd), and
 *   completions deciding between ending a request, sending it again after
 *   the controller's retry delay, and handing its bios to another path of
 *   a shared namespace.
 *
 * Each request's nvme_request (first in the transport's per-request
 * area) carries the completion's status and result from the transport to
 * the core. Its retry count and flags survive a requeue: they are
 * cleared only when the block layer prepares the request afresh
 * (RQF_DONTPREP clear). Set-up runs in dispatch context and never sleeps;
 * completion runs in interrupt, polling or block completion context.
 */
#include <korvu/bio.h>
#include <korvu/blk-cgroup.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/delay.h>
#include <korvu/dev_printk.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/guard.h>
#include <korvu/jiffies.h>
#include <korvu/mm.h>
#include <korvu/nvme.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#undef MODULE_PARAM_PREFIX
// The prefix has to be defined before moduleparam.h is used below, so that the parameter appears
// as nvme_core.max_retries whatever this object file is called.
#define MODULE_PARAM_PREFIX "nvme_core."
#include <korvu/moduleparam.h>

namespace {

/* Times a request goes back to the controller after a retryable status. */
unsigned char max_retries = 5;
// Mode 0644 lets root change the limit at run time. decide_disposition reads it at each failed
// completion, so a new value also applies to requests already in flight.
module_param(max_retries, byte, 0644);

constexpr u32 bit(enum nvme_ctrl_state s) { return 1u << s; }

/* For each new state, the old states it may be entered from. */
constexpr u32 allowed_from(enum nvme_ctrl_state s)
{
	// Each case is a bit mask of old states. A finished reset walks RESETTING, CONNECTING, LIVE,
	// since LIVE has CONNECTING as its one way in. NEW has an empty mask and is set by
	// nvme_init_ctrl_state alone.
	switch (s) {
	case NVME_CTRL_NEW:
		return 0;
	case NVME_CTRL_LIVE:
		return bit(NVME_CTRL_CONNECTING);
	case NVME_CTRL_RESETTING:
		return bit(NVME_CTRL_NEW) | bit(NVME_CTRL_LIVE);
	case NVME_CTRL_CONNECTING:
		return bit(NVME_CTRL_NEW) | bit(NVME_CTRL_RESETTING);
	case NVME_CTRL_DELETING:
		return bit(NVME_CTRL_LIVE) | bit(NVME_CTRL_RESETTING) | bit(NVME_CTRL_CONNECTING);
	case NVME_CTRL_DELETING_NOIO:
		return bit(NVME_CTRL_DELETING) | bit(NVME_CTRL_DEAD);
	case NVME_CTRL_DEAD:
		return bit(NVME_CTRL_DELETING);
	}
	return 0;
}

// Indexed by the enum value, so the order here must follow enum nvme_ctrl_state.
constexpr const char *state_names[] = {
	"new", "live", "resetting", "connecting", "deleting", "deleting (no IO)", "dead",
};

// DEAD must stay the last state: the range checks in nvme_change_ctrl_state and
// nvme_ctrl_state_name rely on it as well as this table.
static_assert(sizeof(state_names) / sizeof(state_names[0]) == NVME_CTRL_DEAD + 1);

} // namespace

extern "C" {

// Polls CSTS every 1 to 2 ms until the bits under mask equal val. The timeout is in seconds.
// Returns 0 on a match, the register read's own error, -ENODEV for a vanished device or a passed
// deadline, and -EINTR when the caller is being killed. It sleeps, so it cannot be called in
// atomic context.
int nvme_wait_ready(struct nvme_ctrl *ctrl, u32 mask, u32 val, u32 timeout, const char *op)
{
	unsigned long deadline = jiffies + timeout * HZ;
	u32 csts;
	int ret;
	while ((ret = ctrl->ops->reg_read32(ctrl, NVME_REG_CSTS, &csts)) == 0) {
		/* All ones: the device is gone, no use waiting. */
		if (csts == ~0u)
			return -ENODEV;
		// The all-ones test has to come first: when waiting for RDY to be set, a vanished device's
		// ~0 would match here and pass for a ready controller.
		if ((csts & mask) == val)
			break;
		usleep_range(1000, 2000);
		if (fatal_signal_pending(current))
			return -EINTR;
		if (time_after(jiffies, deadline)) {
			dev_err(ctrl->device, "Device not ready; aborting %s, CSTS=0x%x\n", op, csts);
			return -ENODEV;
		}
	}
	return ret;
}

// Either asks for a normal shutdown, leaving the enable bit as it is, or clears the enable bit to
// reset the controller, then waits for CSTS to confirm. ctrl_config is the driver's copy of CC and
// is changed before the write, so it keeps the new value even if the write fails.
int nvme_disable_ctrl(struct nvme_ctrl *ctrl, bool shutdown)
{
	// A shutdown request left from an earlier call must not be written again along with a plain
	// disable.
	ctrl->ctrl_config &= ~NVME_CC_SHN_MASK;
	if (shutdown)
		ctrl->ctrl_config |= NVME_CC_SHN_NORMAL;
	else
		ctrl->ctrl_config &= ~NVME_CC_ENABLE;
	int ret = ctrl->ops->reg_write32(ctrl, NVME_REG_CC, ctrl->ctrl_config);
	if (ret)
		return ret;
	if (shutdown)
		return nvme_wait_ready(ctrl, NVME_CSTS_SHST_MASK, NVME_CSTS_SHST_CMPLT, ctrl->shutdown_timeout, "shutdown");
	if (ctrl->quirks & NVME_QUIRK_DELAY_BEFORE_CHK_RDY)
		msleep(2300);
	// CAP gives the timeout in units of 500 ms while nvme_wait_ready takes seconds, hence the
	// halving, rounded up: 15 units become 8 s.
	return nvme_wait_ready(ctrl, NVME_CSTS_RDY, 0, (NVME_CAP_TIMEOUT(ctrl->cap) + 1) / 2, "reset");
}

// Brings the controller up in a fixed order: read CAP, write the configuration with the enable bit
// clear, read CAP again, then write the same configuration with the bit set and wait for RDY. A
// failed step returns at once and leaves the later ones undone.
int nvme_enable_ctrl(struct nvme_ctrl *ctrl)
{
	int ret = ctrl->ops->reg_read64(ctrl, NVME_REG_CAP, &ctrl->cap);
	if (ret) {
		dev_err(ctrl->device, "Reading CAP failed (%d)\n", ret);
		return ret;
	}
	/* The host's pages are 4096 bytes: nothing smaller than the
	 * controller's minimum can be described to it. */
	unsigned int dev_page_min = NVME_CAP_MPSMIN(ctrl->cap) + 12;
	// The field is a power of two on top of 4096: 0 gives 4096 and passes, 1 gives 8192 and is
	// refused.
	if (dev_page_min > 12) {
		dev_err(ctrl->device, "Minimum device page size %u too large for host (%u)\n", 1u << dev_page_min,
			1u << 12);
		return -ENODEV;
	}
	// Built from scratch, which drops any shutdown or enable bits from before. The page size field
	// is 0, meaning 4096 bytes, in line with the check above.
	ctrl->ctrl_config = NVME_CC_CSS_NVM | NVME_CC_IOSQES | NVME_CC_IOCQES | NVME_CC_AMS_RR | (0u << NVME_CC_MPS_SHIFT);
	if (NVME_CAP_CSS(ctrl->cap) & NVME_CAP_CSS_CSI)
		ctrl->ctrl_config |= NVME_CC_CSS_CSI;
	ret = ctrl->ops->reg_write32(ctrl, NVME_REG_CC, ctrl->ctrl_config);
	if (ret)
		return ret;
	/* CAP may change once CC.CSS is written. */
	ret = ctrl->ops->reg_read64(ctrl, NVME_REG_CAP, &ctrl->cap);
	if (ret)
		return ret;
	u32 timeout = NVME_CAP_TIMEOUT(ctrl->cap);
	// CRTO is read only when CAP announces support for it; otherwise the CAP timeout stands.
	if (NVME_CAP_CRWMS(ctrl->cap)) {
		u32 crto;
		ret = ctrl->ops->reg_read32(ctrl, NVME_REG_CRTO, &crto);
		if (ret) {
			dev_err(ctrl->device, "Reading CRTO failed (%d)\n", ret);
			return ret;
		}
		/* Ready with media may take longer than ready alone, never less. */
		if (NVME_CRTO_CRWMT(crto) >= timeout) {
			// Both values count 500 ms units. With 20 from CAP and 60 from CRTO, the wait below
			// becomes 30 s.
			timeout = NVME_CRTO_CRWMT(crto);
		} else {
			// A CRTO value below the CAP timeout is ignored and the longer wait kept. The flag is
			// static, so the message is shared by all controllers and not repeated for each.
			static bool warned;
			if (!warned) {
				warned = true;
				dev_warn(ctrl->device, "bad crto:%x cap:%llx\n", crto, (unsigned long long)ctrl->cap);
			}
		}
	}
	ctrl->ctrl_config |= NVME_CC_ENABLE;
	ret = ctrl->ops->reg_write32(ctrl, NVME_REG_CC, ctrl->ctrl_config);
	if (ret)
		return ret;
	return nvme_wait_ready(ctrl, NVME_CSTS_RDY, NVME_CSTS_RDY, (timeout + 1) / 2, "initialisation");
}

} // extern "C"

// Must run before anything changes or waits on the state, as it sets up the lock and the wait
// queue those calls use. The state is stored directly because no allowed edge leads to NEW.
extern "C" void nvme_init_ctrl_state(struct nvme_ctrl *ctrl)
{
	ctrl->state = NVME_CTRL_NEW;
	spin_lock_init(&ctrl->lock);
	init_waitqueue_head(&ctrl->state_wq);
}

// Tests the edge and stores the new state under one hold of the lock, so two callers cannot both
// take the same edge. If two resets race on a LIVE controller, the second finds RESETTING, which
// is not in its mask, and gets false.
extern "C" bool nvme_change_ctrl_state(struct nvme_ctrl *ctrl, enum nvme_ctrl_state new_state)
{
	if ((u32)new_state > NVME_CTRL_DEAD)
		return false;
	Guard<spinlock_t, IrqSave> g(&ctrl->lock);
	enum nvme_ctrl_state old = ctrl->state;
	// The range check on the old state comes first to keep the shift in bit() within the width of
	// the mask.
	if ((u32)old > NVME_CTRL_DEAD || !(allowed_from(new_state) & bit(old)))
		return false;
	// WRITE_ONCE matches the READ_ONCE of readers that look at the state without the lock.
	WRITE_ONCE(ctrl->state, new_state);
	// Wakes the sleepers in nvme_wait_reset, which then test their condition against the new
	// state.
	wake_up_all(&ctrl->state_wq);
	return true;
}

extern "C" const char *nvme_ctrl_state_name(enum nvme_ctrl_state state)
{
	return (u32)state <= NVME_CTRL_DEAD ? state_names[state] : "unknown state";
}

// Tells whether the controller is on its way out. The state is read without the lock, so a false
// answer may be outdated by the time the caller acts on it.
extern "C" bool nvme_state_terminal(struct nvme_ctrl *ctrl)
{
	enum nvme_ctrl_state state = READ_ONCE(ctrl->state);
	switch (state) {
	case NVME_CTRL_NEW:
	case NVME_CTRL_LIVE:
	case NVME_CTRL_RESETTING:
	case NVME_CTRL_CONNECTING:
		return false;
	case NVME_CTRL_DELETING:
	case NVME_CTRL_DELETING_NOIO:
	case NVME_CTRL_DEAD:
		return true;
	}
	// An unknown state counts as terminal, so that nvme_wait_reset gives up instead of sleeping
	// on.
	WARN_ONCE(1, "Unhandled ctrl state:%d", (int)state);
	return true;
}

// Winning the move to RESETTING is what entitles a caller to queue the work. -EBUSY means that the
// edge was not allowed or that the work was already queued.
extern "C" int nvme_reset_ctrl(struct nvme_ctrl *ctrl)
{
	if (!nvme_change_ctrl_state(ctrl, NVME_CTRL_RESETTING))
		return -EBUSY;
	if (!queue_work(nvme_reset_wq, &ctrl->reset_work))
		return -EBUSY;
	return 0;
}

// Sleeps until the reset work has run and judges the result by the state: anything but LIVE gives
// -ENETRESET. It must not be called from reset_work itself, since flush_work would then wait for
// its own caller.
extern "C" int nvme_reset_ctrl_sync(struct nvme_ctrl *ctrl)
{
	int ret = nvme_reset_ctrl(ctrl);
	if (!ret) {
		flush_work(&ctrl->reset_work);
		if (READ_ONCE(ctrl->state) != NVME_CTRL_LIVE)
			ret = -ENETRESET;
	}
	return ret;
}

// Queues the reset for a caller that has already moved the controller to RESETTING, for instance
// through nvme_wait_reset. Unlike nvme_reset_ctrl it does not change the state.
extern "C" int nvme_try_sched_reset(struct nvme_ctrl *ctrl)
{
	if (READ_ONCE(ctrl->state) != NVME_CTRL_RESETTING)
		return -EBUSY;
	if (!queue_work(nvme_reset_wq, &ctrl->reset_work))
		return -EBUSY;
	return 0;
}

extern "C" bool nvme_wait_reset(struct nvme_ctrl *ctrl)
{
	// The condition does the work: every wake-up tries to take the RESETTING edge, and the wait
	// ends when that succeeds or the controller is going away. No reset work is queued here.
	wait_event(ctrl->state_wq,
		   nvme_change_ctrl_state(ctrl, NVME_CTRL_RESETTING) || nvme_state_terminal(ctrl));
	return READ_ONCE(ctrl->state) == NVME_CTRL_RESETTING;
}

/* Commands and completions. */

namespace {

// What decide_disposition can choose for a finished request; nvme_complete_rq carries out the
// choice.
enum class disposition { complete, retry, failover, authenticate };

// A full range list takes exactly one 4096-byte page, so it also fits the controller's spare
// discard page.
constexpr unsigned int DSM_LIST_SIZE = NVME_DSM_MAX_RANGES * sizeof(struct nvme_dsm_range);
static_assert(DSM_LIST_SIZE == 4096);

/* Error completions logged, per kind, at most 10 in 5 seconds. */
DEFINE_RATELIMIT_STATE(log_error_rs, 5 * HZ, 10);
DEFINE_RATELIMIT_STATE(log_error_admin_rs, 5 * HZ, 10);
DEFINE_RATELIMIT_STATE(log_err_passthru_rs, 5 * HZ, 10);

// Sectors are 512 bytes, so lba_shift must be at least 9. With 4096-byte blocks (shift 12) sector
// 80 is block 10, and lba_to_sect turns 10 back into 80.
u64 sect_to_lba(const struct nvme_ns_head *head, sector_t sector) { return sector >> (head->lba_shift - 9); }
sector_t lba_to_sect(const struct nvme_ns_head *head, u64 lba) { return lba << (head->lba_shift - 9); }

// Any one of the three fail-fast flags is enough. nvme_init_request sets REQ_FAILFAST_DRIVER, so
// commands prepared there end on their first error instead of being retried.
bool noretry_request(const struct request *req)
{
	return req->cmd_flags & (REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER);
}

/* Protection information that fills the whole metadata, which the
 * controller can insert and strip on its own. */
bool ns_has_pi(const struct nvme_ns_head *head) { return head->pi_type && head->ms == head->pi_size; }

/* First preparation of a request: no retries, no flags, no status. */
void clear_nvme_request(struct request *req)
{
	if (!(req->rq_flags & RQF_DONTPREP)) {
		nvme_req(req)->retries = 0;
		nvme_req(req)->flags = 0;
		nvme_req(req)->status = 0;
		req->rq_flags |= RQF_DONTPREP;
	}
}

void set_slba(struct nvme_command *c, u64 slba)
{
	c->cdw10 = (u32)slba;
	c->cdw11 = (u32)(slba >> 32);
}

void setup_flush(struct nvme_ns *ns, struct nvme_command *c)
{
	memset(c, 0, sizeof(*c));
	c->opcode = nvme_cmd_flush;
	c->nsid = ns->head->ns_id;
}

// Fills in the initial reference tag for protection types 1 and 2, and leaves the command alone
// for others. The tag is the start position counted in protection intervals: with 4096-byte
// intervals (exponent 12), sector 80 gives 10. Without an interval set on the queue, the logical
// block size is used.
void set_ref_tag(struct nvme_ns *ns, struct nvme_command *c, struct request *req)
{
	struct nvme_ns_head *head = ns->head;
	if (head->pi_type != 1 && head->pi_type != 2)
		return;
	unsigned int exp = req->q->limits.integrity.interval_exp;
	if (!exp)
		exp = head->lba_shift;
	u64 ref = blk_rq_pos(req) >> (exp - 9);
	switch (head->guard_type) {
	case NVME_NVM_NS_16B_GUARD:
		c->cdw14 = (u32)ref;
		break;
	case NVME_NVM_NS_64B_GUARD:
		// The 64-bit guard format has a 48-bit tag here: the low 32 bits go to cdw14 and the upper
		// 16 to cdw3.
		ref &= (1ull << 48) - 1;
		c->cdw14 = (u32)ref;
		c->cdw3 = (u32)(ref >> 32);
		break;
	default:
		break;
	}
}

/* The spare page is for when even an atomic allocation fails: one
 * request at a time holds it, the others wait for the block layer to
 * send them again. */
void release_dsm_list(struct nvme_ctrl *ctrl, struct nvme_dsm_range *range)
{
	if (virt_to_page(range) == ctrl->discard_page)
		clear_bit_unlock(0, &ctrl->discard_page_busy);
	else
		kfree(range);
}

// Builds the list of ranges to deallocate and attaches it to the request as its data. On success
// the request owns the list until nvme_cleanup_cmd releases it; on failure nothing stays attached.
// Write-zeroes requests come here too when the controller has the DEALLOCATE_ZEROES quirk.
blk_status_t setup_discard(struct nvme_ns *ns, struct request *req, struct nvme_command *c)
{
	struct nvme_ctrl *ctrl = ns->ctrl;
	struct nvme_ns_head *head = ns->head;
	unsigned int segments = req->nr_phys_segments ? req->nr_phys_segments : 1;
	auto *range = static_cast<struct nvme_dsm_range *>(kzalloc(DSM_LIST_SIZE, GFP_ATOMIC | __GFP_NOWARN));
	if (!range) {
		// Taking the bit gives this request sole use of the spare page. BLK_STS_RESOURCE makes the
		// block layer try again later instead of failing the discard.
		if (test_and_set_bit_lock(0, &ctrl->discard_page_busy))
			return BLK_STS_RESOURCE;
		range = static_cast<struct nvme_dsm_range *>(page_address(ctrl->discard_page));
	}
	unsigned int n = 0;
	// With a limit of one segment, the whole request is described as a single range, however many
	// bios it holds.
	if (req->q->limits.max_discard_segments == 1) {
		range[0].cattr = 0;
		range[0].nlb = (u32)(blk_rq_sectors(req) >> (head->lba_shift - 9));
		range[0].slba = sect_to_lba(head, blk_rq_pos(req));
		n = 1;
	} else {
		for (struct bio *bio = req->bio; bio; bio = bio->bi_next, n++) {
			// Bios past the expected count are not written, which keeps the list in bounds, but
			// they still advance n so that the check below sees the mismatch.
			if (n >= segments)
				continue;
			range[n].cattr = 0;
			range[n].nlb = bio->bi_iter.bi_size >> head->lba_shift;
			range[n].slba = sect_to_lba(head, bio->bi_iter.bi_sector);
		}
	}
	if (WARN_ON_ONCE(n != segments)) {
		release_dsm_list(ctrl, range);
		return BLK_STS_IOERR;
	}
	memset(c, 0, sizeof(*c));
	c->opcode = nvme_cmd_dsm;
	c->nsid = head->ns_id;
	// The number of ranges is zero-based: one range is sent as 0.
	c->cdw10 = segments - 1;
	c->cdw11 = NVME_DSMGMT_AD;
	req->special_vec.bv_page = virt_to_page(range);
	req->special_vec.bv_offset = (unsigned int)offset_in_page(range);
	// The payload length is the full list size whatever the number of ranges, which is why the
	// allocation above is not sized by segments.
	req->special_vec.bv_len = DSM_LIST_SIZE;
	req->rq_flags |= RQF_SPECIAL_PAYLOAD;
	return BLK_STS_OK;
}

blk_status_t setup_write_zeroes(struct nvme_ns *ns, struct request *req, struct nvme_command *c)
{
	struct nvme_ns_head *head = ns->head;
	memset(c, 0, sizeof(*c));
	c->opcode = nvme_cmd_write_zeroes;
	c->nsid = head->ns_id;
	set_slba(c, sect_to_lba(head, blk_rq_pos(req)));
	u32 control = 0;
	// Blocks may be deallocated only if the submitter did not forbid unmapping and the namespace
	// offers the feature.
	if (!(req->cmd_flags & REQ_NOUNMAP) && (head->features & NVME_NS_DEAC))
		control |= NVME_RW_DEAC;
	if (ns_has_pi(head)) {
		control |= NVME_RW_PRINFO_PRACT;
		set_ref_tag(ns, c, req);
	}
	// The low half holds the zero-based block count, the high half the control bits. For 8192
	// bytes in 4096-byte blocks the count field is 1.
	c->cdw12 = ((blk_rq_bytes(req) >> head->lba_shift) - 1) | control << 16;
	return BLK_STS_OK;
}

/* An atomic write must fit the unit and not cross a boundary. */
bool valid_atomic_write(struct request *req)
{
	const struct queue_limits *lim = &req->q->limits;
	u64 bytes = blk_rq_bytes(req);
	if (bytes > lim->atomic_write_unit_max)
		return false;
	u64 boundary = (u64)lim->atomic_write_boundary_sectors << 9;
	if (boundary) {
		u64 start = (u64)blk_rq_pos(req) << 9;
		u64 end = start + bytes - 1;
		// Start and end must agree in all bits above the boundary size, which works for powers of
		// two. With a boundary of 16384, a write of 8192 bytes at 12288 ends at 20479: the two
		// differ in bit 14, so it is refused.
		if (bytes > boundary || ((start ^ end) & ~(boundary - 1)))
			return false;
	}
	return true;
}

// Builds a read, write or zone append. The fields are set one by one instead of clearing the whole
// command, so a field added later must be given a value here too, or it keeps what the last user
// of this entry left. The command id follows in nvme_setup_cmd.
blk_status_t setup_rw(struct nvme_ns *ns, struct request *req, struct nvme_command *c, u8 opcode)
{
	struct nvme_ns_head *head = ns->head;
	u32 control = 0;
	u32 dsmgmt = 0;
	if (req->cmd_flags & REQ_FUA)
		control |= NVME_RW_FUA;
	if (req->cmd_flags & (REQ_FAILFAST_DEV | REQ_RAHEAD))
		control |= NVME_RW_LR;
	if (req->cmd_flags & REQ_RAHEAD)
		dsmgmt |= NVME_RW_DSM_FREQ_PREFETCH;
	// Refused before the command is touched, since splitting such a write would break the promise
	// of atomicity.
	if ((req->cmd_flags & REQ_ATOMIC) && !valid_atomic_write(req))
		return BLK_STS_INVAL;

	c->opcode = opcode;
	c->flags = 0;
	c->nsid = head->ns_id;
	c->cdw2 = 0;
	c->cdw3 = 0;
	c->metadata = 0;
	set_slba(c, sect_to_lba(head, blk_rq_pos(req)));
	// Cleared before set_ref_tag runs, which writes cdw14 and perhaps cdw3 only for some formats.
	c->cdw14 = 0;
	c->cdw15 = 0;
	if (head->ms) {
		/* Without an integrity payload the controller must make and
		 * check the protection information itself. */
		if (!(req->cmd_flags & REQ_INTEGRITY)) {
			// Metadata without a payload is acceptable only if the controller can generate all of
			// it; otherwise there would be nothing to transfer for it.
			if (WARN_ON_ONCE(!ns_has_pi(head)))
				return BLK_STS_NOTSUPP;
			control |= NVME_RW_PRINFO_PRACT;
			set_ref_tag(ns, c, req);
		}
		switch (head->pi_type) {
		case 3:
			control |= NVME_RW_PRINFO_PRCHK_GUARD;
			break;
		case 1:
		case 2:
			control |= NVME_RW_PRINFO_PRCHK_GUARD | NVME_RW_PRINFO_PRCHK_REF;
			// The controller picks the final location of an append, so the tags, computed for the
			// zone start, have to be remapped to it.
			if (opcode == nvme_cmd_zone_append)
				control |= NVME_RW_APPEND_PIREMAP;
			set_ref_tag(ns, c, req);
			break;
		default:
			break;
		}
	}
	c->cdw12 = ((blk_rq_bytes(req) >> head->lba_shift) - 1) | control << 16;
	c->cdw13 = dsmgmt;
	return BLK_STS_OK;
}

blk_status_t setup_zone_mgmt_send(struct nvme_ns *ns, struct request *req, struct nvme_command *c,
				  enum nvme_zone_mgmt_action action)
{
	memset(c, 0, sizeof(*c));
	c->opcode = nvme_cmd_zone_mgmt_send;
	c->nsid = ns->head->ns_id;
	set_slba(c, sect_to_lba(ns->head, blk_rq_pos(req)));
	// Bit 8 selects all zones, so that a reset-all does not depend on the start address set above.
	c->cdw13 = action | (req_op(req) == REQ_OP_ZONE_RESET_ALL ? 1u << 8 : 0);
	return BLK_STS_OK;
}

bool is_path_error(u16 status) { return (status & NVME_SCT_MASK) == NVME_SCT_PATH; }

bool is_ana_error(u16 status)
{
	switch (status & NVME_SCT_SC_MASK) {
	case NVME_SC_ANA_TRANSITION:
	case NVME_SC_ANA_INACCESSIBLE:
	case NVME_SC_ANA_PERSISTENT_LOSS:
		return true;
	default:
		return false;
	}
}

// Chooses what becomes of a finished request. The order matters: the tests that forbid another
// attempt come before those that pick the kind of attempt, so a path error with DNR set is
// completed and not failed over.
disposition decide_disposition(struct request *req)
{
	u16 status = nvme_req(req)->status;
	if (likely(status == 0))
		return disposition::complete;
	// retries counts the attempts already repeated. With a limit of 5, the completions that find 0
	// to 4 may go again and the one that finds 5 ends the request.
	if (noretry_request(req) || (status & NVME_SC_DNR) || nvme_req(req)->retries >= max_retries)
		return disposition::complete;
	if ((status & NVME_SCT_SC_MASK) == NVME_SC_AUTH_REQUIRED)
		return disposition::authenticate;
	// Requests flagged REQ_DRV can move to another path, so a dying queue sends them there.
	// Without the flag, a dying queue ends the request, as a retry would go back to the same
	// queue.
	if (req->cmd_flags & REQ_DRV) {
		if (is_path_error(status) || blk_queue_dying(req->q))
			return disposition::failover;
	} else if (blk_queue_dying(req->q)) {
		return disposition::complete;
	}
	return disposition::retry;
}

// Null for requests on a queue with no namespace; the log functions take that to mean an admin
// command.
struct nvme_ns *req_ns(struct request *req) { return static_cast<struct nvme_ns *>(req->q->queuedata); }

const char *more_str(u16 status) { return status & NVME_SC_MORE ? "MORE " : ""; }
const char *dnr_str(u16 status) { return status & NVME_SC_DNR ? "DNR " : ""; }

void log_error(struct request *req)
{
	struct nvme_ns *ns = req_ns(req);
	struct nvme_request *nr = nvme_req(req);
	// The low byte is the status code and the three bits above it the code type: 0x281 is logged
	// as sct 0x2, sc 0x81.
	u16 status = nr->status;
	if (ns) {
		if (__ratelimit(&log_error_rs))
			pr_err("%s: %s(0x%x) @ LBA %llu, %u blocks, %s (sct 0x%x / sc 0x%x) %s%s\n",
			       ns->disk ? ns->disk->disk_name : "?", "I/O Cmd", nr->cmd->opcode,
			       (unsigned long long)sect_to_lba(ns->head, blk_rq_pos(req)),
			       blk_rq_bytes(req) >> ns->head->lba_shift, "I/O Error", (status >> 8) & 7, status & 0xff,
			       more_str(status), dnr_str(status));
		return;
	}
	if (__ratelimit(&log_error_admin_rs))
		pr_err("%s: %s(0x%x), %s (sct 0x%x / sc 0x%x) %s%s\n", dev_name(nr->ctrl->device), "Admin Cmd",
		       nr->cmd->opcode, "I/O Error", (status >> 8) & 7, status & 0xff, more_str(status), dnr_str(status));
}

// Passthrough commands need not address blocks, so the raw command dwords are logged instead of a
// block address.
void log_err_passthru(struct request *req)
{
	struct nvme_ns *ns = req_ns(req);
	struct nvme_request *nr = nvme_req(req);
	struct nvme_command *c = nr->cmd;
	u16 status = nr->status;
	if (!__ratelimit(&log_err_passthru_rs))
		return;
	pr_err("%s: %s(0x%x), %s (sct 0x%x / sc 0x%x) %s%scdw10=0x%x cdw11=0x%x cdw12=0x%x cdw13=0x%x cdw14=0x%x "
	       "cdw15=0x%x\n",
	       ns ? (ns->disk ? ns->disk->disk_name : "?") : dev_name(nr->ctrl->device), ns ? "I/O Cmd" : "Admin Cmd",
	       c->opcode, "I/O Error", (status >> 8) & 7, status & 0xff, more_str(status), dnr_str(status), c->cdw10,
	       c->cdw11, c->cdw12, c->cdw13, c->cdw14, c->cdw15);
}

/* Points a bio at another device, as the block layer's remapping does. */
void point_bio_at(struct bio *bio, struct block_device *bdev)
{
	bio_clear_flag(bio, BIO_REMAPPED);
	// The comparison needs the old device, so it has to come before the assignment below.
	if (bio->bi_bdev != bdev)
		bio_clear_flag(bio, BIO_BPS_THROTTLED);
	bio->bi_bdev = bdev;
	bio_associate_blkg(bio);
}

} // namespace

extern "C" {

// Translates the code type and code into a block layer status. The mask drops the DNR, MORE and
// retry delay bits, so these do not affect the result. Codes not listed become BLK_STS_IOERR.
blk_status_t nvme_error_status(u16 status)
{
	switch (status & NVME_SCT_SC_MASK) {
	case NVME_SC_SUCCESS:
		return BLK_STS_OK;
	case NVME_SC_CAP_EXCEEDED:
		return BLK_STS_NOSPC;
	case NVME_SC_LBA_RANGE:
	case NVME_SC_CMD_INTERRUPTED:
	case NVME_SC_NS_NOT_READY:
		return BLK_STS_TARGET;
	case NVME_SC_INVALID_OPCODE:
	case NVME_SC_INVALID_FIELD:
	case NVME_SC_INVALID_NS:
	case NVME_SC_CONFLICTING_ATTRS:
		return BLK_STS_NOTSUPP;
	case NVME_SC_ZONE_TOO_MANY_ACTIVE:
		return BLK_STS_ZONE_ACTIVE_RESOURCE;
	case NVME_SC_ZONE_TOO_MANY_OPEN:
		return BLK_STS_ZONE_OPEN_RESOURCE;
	case NVME_SC_INVALID_PI:
	case NVME_SC_GUARD_CHECK:
	case NVME_SC_APPTAG_CHECK:
	case NVME_SC_REFTAG_CHECK:
		return BLK_STS_PROTECTION;
	case NVME_SC_RESERVATION_CONFLICT:
		return BLK_STS_RESV_CONFLICT;
	case NVME_SC_HOST_PATH_ERROR:
		return BLK_STS_TRANSPORT;
	case NVME_SC_READ_ONLY:
	case NVME_SC_WRITE_FAULT:
	case NVME_SC_READ_ERROR:
	case NVME_SC_COMPARE_FAILED:
	case NVME_SC_ACCESS_DENIED:
	case NVME_SC_UNWRITTEN_BLOCK:
		return BLK_STS_MEDIUM;
	default:
		return BLK_STS_IOERR;
	}
}

// Fills the request's submission entry according to its operation. A result other than BLK_STS_OK
// means that the command must not be sent.
blk_status_t nvme_setup_cmd(struct nvme_ns *ns, struct request *req)
{
	struct nvme_command *cmd = nvme_req(req)->cmd;
	blk_status_t ret;

	clear_nvme_request(req);
	switch (req_op(req)) {
	case REQ_OP_DRV_IN:
	case REQ_OP_DRV_OUT:
		/* nvme_init_request copied the command in. */
		ret = BLK_STS_OK;
		break;
	case REQ_OP_FLUSH:
		setup_flush(ns, cmd);
		ret = BLK_STS_OK;
		break;
	case REQ_OP_ZONE_RESET_ALL:
	case REQ_OP_ZONE_RESET:
		ret = setup_zone_mgmt_send(ns, req, cmd, NVME_ZONE_RESET);
		break;
	case REQ_OP_ZONE_OPEN:
		ret = setup_zone_mgmt_send(ns, req, cmd, NVME_ZONE_OPEN);
		break;
	case REQ_OP_ZONE_CLOSE:
		ret = setup_zone_mgmt_send(ns, req, cmd, NVME_ZONE_CLOSE);
		break;
	case REQ_OP_ZONE_FINISH:
		ret = setup_zone_mgmt_send(ns, req, cmd, NVME_ZONE_FINISH);
		break;
	case REQ_OP_WRITE_ZEROES:
		// With this quirk, deallocated blocks serve as zeroes, so a discard replaces the
		// write-zeroes command.
		if (ns->ctrl->quirks & NVME_QUIRK_DEALLOCATE_ZEROES)
			ret = setup_discard(ns, req, cmd);
		else
			ret = setup_write_zeroes(ns, req, cmd);
		break;
	case REQ_OP_DISCARD:
		ret = setup_discard(ns, req, cmd);
		break;
	case REQ_OP_READ:
		ret = setup_rw(ns, req, cmd, nvme_cmd_read);
		break;
	case REQ_OP_WRITE:
		ret = setup_rw(ns, req, cmd, nvme_cmd_write);
		break;
	case REQ_OP_ZONE_APPEND:
		ret = setup_rw(ns, req, cmd, nvme_cmd_zone_append);
		break;
	default:
		WARN_ON_ONCE(1);
		return BLK_STS_IOERR;
	}
	// Set last because several set-up helpers clear the whole command, and a passthrough command
	// arrives as a copy of the caller's.
	cmd->command_id = nvme_cid(req);
	return ret;
}

// Releases the range list that setup_discard attached. Clearing the flag makes a second call
// harmless and lets a repeated request attach a new list.
void nvme_cleanup_cmd(struct request *req)
{
	if (!(req->rq_flags & RQF_SPECIAL_PAYLOAD))
		return;
	struct nvme_ctrl *ctrl = nvme_req(req)->ctrl;
	// The list may start in the middle of a page, so its address is rebuilt from both page and
	// offset.
	char *list = static_cast<char *>(page_address(req->special_vec.bv_page)) + req->special_vec.bv_offset;
	release_dsm_list(ctrl, reinterpret_cast<struct nvme_dsm_range *>(list));
	req->rq_flags &= ~RQF_SPECIAL_PAYLOAD;
}

// The part of ending a request that single and batched completions share: logging, the append
// result and multipath accounting. It does not hand the request back to the block layer.
void __nvme_end_req(struct request *req)
{
	if (unlikely(nvme_req(req)->status && !(req->rq_flags & RQF_QUIET))) {
		if (blk_rq_is_passthrough(req))
			log_err_passthru(req);
		else
			log_error(req);
	}
	// An append reports where its data landed. The block number in the result is turned into
	// sectors for the submitter to read from the request.
	if (req_op(req) == REQ_OP_ZONE_APPEND)
		req->__sector = lba_to_sect(req_ns(req)->head, nvme_req(req)->result.qword);
	/* Until block trace events: no bio-completion event on the head disk. */
	if (req->cmd_flags & REQ_DRV)
		nvme_mpath_end_request(req);
}

void nvme_end_req(struct request *req)
{
	blk_status_t status = nvme_error_status(nvme_req(req)->status);
	__nvme_end_req(req);
	blk_mq_end_request(req, status);
}

void nvme_retry_req(struct request *req)
{
	unsigned long delay = 0;
	// The field is 0 for no delay, or 1 to 3 as an index into crdt. A value of 2 with crdt[1] at 5
	// gives 500 ms.
	u16 crd = (nvme_req(req)->status & NVME_STATUS_CRD) >> 11;
	/* The controller's retry delay times are in 100 ms. */
	if (crd)
		delay = nvme_req(req)->ctrl->crdt[crd - 1] * 100ul;
	nvme_req(req)->retries++;
	// Passing false leaves the requeue list unkicked; the next call kicks it once the delay is
	// over.
	blk_mq_requeue_request(req, false);
	blk_mq_delay_kick_requeue_list(req->q, delay);
}

// Moves the bios of a failed request to the shared head's requeue list, from where they are
// submitted again, and then ends the emptied request.
void nvme_failover_req(struct request *req)
{
	struct nvme_ns *ns = req_ns(req);
	struct nvme_ns_head *head = ns->head;
	u16 status = nvme_req(req)->status;

	// Done before the bios are queued, so that their resubmission does not simply pick the cached
	// failing path again.
	nvme_mpath_clear_current_path(ns);
	/* The path's state may have changed: read the access log again. */
	if (is_ana_error(status) && ns->ctrl->ana_log_buf) {
		set_bit(NVME_NS_ANA_PENDING, &ns->flags);
		queue_work(nvme_wq, &ns->ctrl->ana_work);
	}
	{
		Guard<spinlock_t, IrqSave> g(&head->requeue_lock);
		for (struct bio *bio = req->bio; bio; bio = bio->bi_next) {
			point_bio_at(bio, head->disk->part0);
			// A polled bio carries a cookie for the old queue. It goes on as an ordinary bio with
			// an invalid cookie, as nobody could poll for it on the new path.
			if (bio->bi_opf & REQ_POLLED) {
				bio->bi_opf &= ~REQ_POLLED;
				bio->bi_cookie = (blk_qc_t)-1;
			}
			/* Going to another path may wait; the submitter is gone. */
			bio->bi_opf &= ~REQ_NOWAIT;
		}
		// Empties the request of its bios. Ending it below would otherwise complete them towards
		// the submitter.
		blk_steal_bios(&head->requeue_list, req);
	}
	/* The request itself ends well; its bios live on on another path. */
	nvme_req(req)->status = 0;
	// The cleared status also keeps __nvme_end_req from logging an error.
	nvme_end_req(req);
	kblockd_schedule_work(&head->requeue_work);
}

// The common end of a command. The payload is released before the decision, because a retried
// request goes through nvme_setup_cmd again and builds a new one.
void nvme_complete_rq(struct request *req)
{
	struct nvme_ctrl *ctrl = nvme_req(req)->ctrl;

	nvme_cleanup_cmd(req);
	/* Traffic started since the last keep-alive check counts as one. */
	if (ctrl->kas && (long)(req->deadline - req->timeout - ctrl->ka_last_check_time) >= 0)
		ctrl->comp_seen = true;

	switch (decide_disposition(req)) {
	case disposition::complete:
		nvme_end_req(req);
		return;
	case disposition::retry:
		nvme_retry_req(req);
		return;
	case disposition::failover:
		nvme_failover_req(req);
		return;
	case disposition::authenticate:
		/* Until in-band authentication: the request is only retried. */
		nvme_retry_req(req);
		return;
	}
}

// For completions collected in a batch. It makes no retry or failover decision and does not call
// blk_mq_end_request, so it suits successful requests, and the caller has to end them.
void nvme_complete_batch_req(struct request *req)
{
	nvme_cleanup_cmd(req);
	__nvme_end_req(req);
}

// Callback for walking over a tag set; returning true keeps the walk going. data is the
// controller.
bool nvme_cancel_request(struct request *req, void *data)
{
	struct nvme_ctrl *ctrl = static_cast<struct nvme_ctrl *>(data);
	dev_level_ratelimited(dev_dbg, ctrl->device, "Cancelling I/O %d", req->tag);
	/* Completed or not yet started: nothing the controller holds. */
	if (blk_mq_rq_state(req) != MQ_RQ_IN_FLIGHT)
		return true;
	// This status carries no DNR bit, so decide_disposition may still send the request again or to
	// another path.
	nvme_req(req)->status = NVME_SC_HOST_ABORTED_CMD;
	nvme_req(req)->flags |= NVME_REQ_CANCELLED;
	blk_mq_complete_request(req);
	return true;
}

// Completes a request that never reached the controller. BLK_STS_OK tells the block layer that the
// request has been taken care of; an error here would make it end the request a second time.
blk_status_t nvme_host_path_error(struct request *req)
{
	nvme_req(req)->status = NVME_SC_HOST_PATH_ERROR;
	WRITE_ONCE(req->state, MQ_RQ_COMPLETE);
	nvme_complete_rq(req);
	return BLK_STS_OK;
}

blk_status_t nvme_fail_nonready_command(struct nvme_ctrl *ctrl, struct request *rq)
{
	enum nvme_ctrl_state state = READ_ONCE(ctrl->state);
	/* Wait for the controller unless it is going away, or the
	 * submitter would rather fail, or another path may serve. */
	if (state != NVME_CTRL_DELETING_NOIO && state != NVME_CTRL_DELETING && state != NVME_CTRL_DEAD &&
	    !test_bit(NVME_CTRL_FAILFAST_EXPIRED, &ctrl->flags) && !noretry_request(rq) && !(rq->cmd_flags & REQ_DRV))
		return BLK_STS_RESOURCE;
	// The request may not have been through nvme_setup_cmd, so old retries or flags could
	// otherwise mislead the completion.
	clear_nvme_request(rq);
	return nvme_host_path_error(rq);
}

// Decides whether a request may be sent now. The tests for single commands come before queue_live,
// so a connect can pass while the queue is not yet live.
bool __nvme_check_ready(struct nvme_ctrl *ctrl, struct request *rq, bool queue_live, enum nvme_ctrl_state state)
{
	struct nvme_request *req = nvme_req(rq);
	/* A user's admin command waits for a live controller. */
	if (rq->q == ctrl->admin_q && (req->flags & NVME_REQ_USERCMD))
		return false;
	if (ctrl->ops->flags & NVME_F_FABRICS) {
		/* Connecting needs its connect and authentication commands. */
		if (state == NVME_CTRL_CONNECTING && blk_rq_is_passthrough(rq) &&
		    req->cmd->opcode == nvme_fabrics_command) {
			// Byte 4 of a fabrics command is its type: 1 is connect, 5 and 6 are authentication
			// send and receive.
			u8 fctype = reinterpret_cast<const u8 *>(req->cmd)[4];
			if (fctype == 1 || fctype == 5 || fctype == 6)
				return true;
		}
		if (state == NVME_CTRL_DEAD)
			return false;
	}
	return queue_live;
}

// Prepares a passthrough request from a ready-made command. It also clears the SGL bits in the
// caller's cmd. Flags in nvme_request such as NVME_REQ_USERCMD must be set after this call, which
// resets them.
void nvme_init_request(struct request *req, struct nvme_command *cmd)
{
	struct nvme_ctrl *ctrl = nvme_req(req)->ctrl;
	bool logging_enabled;
	if (req->q->queuedata) {
		struct nvme_ns *ns = req_ns(req);
		logging_enabled = ns->head->passthru_err_log_enabled;
		req->timeout = nvme_core_io_timeout() * HZ;
	} else {
		logging_enabled = ctrl->passthru_err_log_enabled;
		req->timeout = nvme_core_admin_timeout() * HZ;
	}
	if (!logging_enabled)
		req->rq_flags |= RQF_QUIET;
	/* The transport chooses PRP or SGL. */
	cmd->flags &= ~NVME_CMD_SGL_ALL;
	req->cmd_flags |= REQ_FAILFAST_DRIVER;
	if (req->mq_hctx->type == HCTX_TYPE_POLL)
		req->cmd_flags |= REQ_POLLED;
	// Clearing the flag first forces clear_nvme_request to reset the retry count, flags and status
	// even if the request was prepared before.
	req->rq_flags &= ~RQF_DONTPREP;
	clear_nvme_request(req);
	memcpy(nvme_req(req)->cmd, cmd, sizeof(*cmd));
}

} // extern "C"
