// SPDX-License-Identifier: GPL-2.0
/*
 * The controller state machine shared by every transport: one function
 * moves a controller between states, and only along the allowed edges,
 * so a reset cannot start on a controller being removed and a removal
 * cannot be undone by a reset finishing late.
 */
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/nvme.h>

namespace {

constexpr u32 bit(enum nvme_ctrl_state s) { return 1u << s; }

/* For each new state, the old states it may be entered from. */
constexpr u32 allowed_from[] = {
	[NVME_CTRL_NEW] = 0,
	[NVME_CTRL_LIVE] = bit(NVME_CTRL_CONNECTING),
	[NVME_CTRL_RESETTING] = bit(NVME_CTRL_NEW) | bit(NVME_CTRL_LIVE),
	[NVME_CTRL_CONNECTING] = bit(NVME_CTRL_NEW) | bit(NVME_CTRL_RESETTING),
	[NVME_CTRL_DELETING] = bit(NVME_CTRL_LIVE) | bit(NVME_CTRL_RESETTING) | bit(NVME_CTRL_CONNECTING),
	[NVME_CTRL_DELETING_NOIO] = bit(NVME_CTRL_DELETING) | bit(NVME_CTRL_DEAD),
	[NVME_CTRL_DEAD] = bit(NVME_CTRL_DELETING),
};

constexpr const char *state_names[] = {
	"new", "live", "resetting", "connecting", "deleting", "deleting (no IO)", "dead",
};

static_assert(sizeof(allowed_from) / sizeof(allowed_from[0]) == NVME_CTRL_DEAD + 1);
static_assert(sizeof(state_names) / sizeof(state_names[0]) == NVME_CTRL_DEAD + 1);

} // namespace

extern "C" void nvme_init_ctrl_state(struct nvme_ctrl *ctrl)
{
	ctrl->state = NVME_CTRL_NEW;
	spin_lock_init(&ctrl->lock);
	init_waitqueue_head(&ctrl->state_wq);
}

extern "C" bool nvme_change_ctrl_state(struct nvme_ctrl *ctrl, enum nvme_ctrl_state new_state)
{
	if ((u32)new_state > NVME_CTRL_DEAD)
		return false;
	Guard<spinlock_t, IrqSave> g(&ctrl->lock);
	enum nvme_ctrl_state old = ctrl->state;
	if ((u32)old > NVME_CTRL_DEAD || !(allowed_from[new_state] & bit(old)))
		return false;
	WRITE_ONCE(ctrl->state, new_state);
	wake_up_all(&ctrl->state_wq);
	return true;
}

extern "C" const char *nvme_ctrl_state_name(enum nvme_ctrl_state state)
{
	return (u32)state <= NVME_CTRL_DEAD ? state_names[state] : "unknown state";
}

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
	WARN_ONCE(1, "Unhandled ctrl state:%d", (int)state);
	return true;
}

extern "C" int nvme_reset_ctrl(struct nvme_ctrl *ctrl)
{
	if (!nvme_change_ctrl_state(ctrl, NVME_CTRL_RESETTING))
		return -EBUSY;
	if (!queue_work(nvme_reset_wq, &ctrl->reset_work))
		return -EBUSY;
	return 0;
}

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
	wait_event(ctrl->state_wq,
		   nvme_change_ctrl_state(ctrl, NVME_CTRL_RESETTING) || nvme_state_terminal(ctrl));
	return READ_ONCE(ctrl->state) == NVME_CTRL_RESETTING;
}
