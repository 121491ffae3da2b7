// SPDX-License-Identifier: GPL-2.0
/*
 * Autonomous power state transitions: the table that tells the
 * controller, for each power state, which deeper non-operational state to
 * drop to after how long idle. Each state points at the nearest deeper
 * state chosen; with both tolerance classes set, at most two targets are
 * chosen (a shallow one for short waits, a deep one for long ones),
 * otherwise every usable state is a target after 2 % of its round trip.
 */
#include <korvu/dev_printk.h>
#include <korvu/errno.h>
#include <korvu/nvme.h>
#include <korvu/slab.h>

namespace {

constexpr u8 NVME_PS_FLAGS_NON_OP_STATE = 1 << 1;
constexpr u8 NVME_FEAT_AUTO_PST = 0x0c;
constexpr u64 IDLE_MAX = 0xffffff;

} // namespace

int nvme_apst_table(const struct nvme_ctrl *ctrl, const struct nvme_apst_params *p, u64 *table, u64 *max_lat_us)
{
	u64 target = 0, max_lat = 0;
	int max_ps = -1, last_class = 0;
	for (int state = ctrl->npss; state >= 0; state--) {
		if (target)
			table[state] = target;
		if (state == ctrl->npss && (ctrl->quirks & NVME_QUIRK_NO_DEEPEST_PS))
			continue;
		const struct nvme_id_power_state *ps = &ctrl->psd[state];
		if (!(ps->flags & NVME_PS_FLAGS_NON_OP_STATE))
			continue;
		u64 exit_lat = ps->exit_lat;
		if (exit_lat > ctrl->ps_max_latency_us)
			continue;
		u64 total = exit_lat + ps->entry_lat;
		u64 idle;
		if (p->primary_timeout_ms && p->primary_latency_tol_us) {
			if (total <= p->primary_latency_tol_us) {
				if (last_class == 1)
					continue;
				idle = p->primary_timeout_ms;
				last_class = 1;
			} else if (p->secondary_timeout_ms && total <= p->secondary_latency_tol_us) {
				if (last_class)
					continue;
				idle = p->secondary_timeout_ms;
				last_class = 2;
			} else {
				continue;
			}
		} else {
			idle = (total + 19) / 20;
			if (idle > IDLE_MAX)
				idle = IDLE_MAX;
		}
		if (idle > IDLE_MAX)
			idle = IDLE_MAX;
		target = ((u64)state << 3) | (idle << 8);
		if (max_ps == -1)
			max_ps = state;
		if (total > max_lat)
			max_lat = total;
	}
	if (max_lat_us)
		*max_lat_us = max_lat;
	return max_ps;
}

extern "C" int nvme_configure_apst(struct nvme_ctrl *ctrl)
{
	if (!ctrl->apsta)
		return 0;
	if (ctrl->npss > 31) {
		dev_warn(ctrl->device, "NPSS is invalid; not using APST\n");
		return 0;
	}
	u64 *table = static_cast<u64 *>(kzalloc(32 * sizeof(u64), GFP_KERNEL));
	if (!table)
		return 0;
	u32 enable = 0;
	if (!ctrl->apst_enabled || !ctrl->ps_max_latency_us) {
		dev_dbg(ctrl->device, "APST disabled\n");
	} else {
		struct nvme_apst_params p;
		nvme_apst_params_get(&p);
		u64 max_lat;
		int max_ps = nvme_apst_table(ctrl, &p, table, &max_lat);
		if (max_ps == -1)
			dev_dbg(ctrl->device, "APST enabled but no non-operational states are available\n");
		else
			dev_dbg(ctrl->device, "APST enabled: max PS = %d, max round-trip latency = %lluus\n", max_ps,
				(unsigned long long)max_lat);
		enable = 1;
	}
	struct nvme_command c = {};
	c.opcode = nvme_admin_set_features;
	c.cdw10 = NVME_FEAT_AUTO_PST;
	c.cdw11 = enable;
	int ret = nvme_admin_cmd(ctrl, &c, table, 32 * sizeof(u64), nullptr);
	if (ret)
		dev_err(ctrl->device, "failed to set APST feature (%d)\n", ret);
	kfree(table);
	return ret;
}
