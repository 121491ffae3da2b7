// Enabling, disabling and shutting down a controller through its
// registers, against a register model: CSTS follows CC after a number of
// reads, and every read of CSTS moves the clock on by one tick, so a
// controller that never gets ready runs into the deadline.
#include <gtest/gtest.h>

#include <vector>

#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/nvme.h>

namespace nvme_enable_test {

struct Model {
	struct nvme_ctrl ctrl{};
	struct nvme_ctrl_ops ops{};
	u64 cap = 20ull << 24; /* TO: 10 s */
	u64 cap_after_cc = 0; /* what CAP reads after the first CC write, if not 0 */
	u32 crto = 0;
	u32 cc = 0;
	u32 csts = 0;
	int settle = 3; /* CSTS reads until it follows CC; -1: never */
	int pending = -1;
	bool gone = false;
	int cap_error = 0;
	int cc_error = 0;
	unsigned int csts_reads = 0;
	std::vector<u32> cc_writes;
};

Model *model_of(struct nvme_ctrl *ctrl);

int read32(struct nvme_ctrl *ctrl, u32 off, u32 *val)
{
	Model *m = model_of(ctrl);
	switch (off) {
	case NVME_REG_CSTS:
		m->csts_reads++;
		jiffies_64++;
		if (m->pending > 0 && --m->pending == 0) {
			u32 rdy = m->cc & NVME_CC_ENABLE;
			u32 shst = (m->cc & NVME_CC_SHN_MASK) ? NVME_CSTS_SHST_CMPLT : 0;
			m->csts = rdy | shst;
		}
		*val = m->gone ? ~0u : m->csts;
		return 0;
	case NVME_REG_CRTO:
		*val = m->crto;
		return 0;
	default:
		*val = 0;
		return 0;
	}
}

int write32(struct nvme_ctrl *ctrl, u32 off, u32 val)
{
	Model *m = model_of(ctrl);
	if (off != NVME_REG_CC)
		return 0;
	if (m->cc_error)
		return m->cc_error;
	m->cc = val;
	m->cc_writes.push_back(val);
	if (m->cap_after_cc)
		m->cap = m->cap_after_cc;
	m->pending = m->settle < 0 ? -1 : m->settle;
	return 0;
}

int read64(struct nvme_ctrl *ctrl, u32 off, u64 *val)
{
	Model *m = model_of(ctrl);
	if (m->cap_error)
		return m->cap_error;
	*val = m->cap;
	return 0;
}

Model *model_of(struct nvme_ctrl *ctrl) { return reinterpret_cast<Model *>(ctrl); }
static_assert(offsetof(Model, ctrl) == 0);

struct Fixture {
	Model m;
	Fixture()
	{
		m.ops.reg_read32 = read32;
		m.ops.reg_write32 = write32;
		m.ops.reg_read64 = read64;
		m.ctrl.ops = &m.ops;
		m.ctrl.shutdown_timeout = 5;
		m.ctrl.cap = m.cap; /* as the last enable read it */
	}
};

TEST(NvmeEnable, WritesTheConfigurationThenEnablesAndWaits)
{
	struct {
		const char *name;
		u64 cap;
		u32 first;
	} cases[] = {
		{"NVM command set", 20ull << 24, 0x460000},
		{"I/O command set selection", 20ull << 24 | 1ull << 43, 0x460060},
	};
	for (auto &t : cases) {
		Fixture f;
		f.m.cap = t.cap;
		EXPECT_EQ(nvme_enable_ctrl(&f.m.ctrl), 0) << t.name;
		ASSERT_EQ(f.m.cc_writes.size(), 2u) << t.name;
		EXPECT_EQ(f.m.cc_writes[0], t.first) << t.name;
		EXPECT_EQ(f.m.cc_writes[1], t.first | NVME_CC_ENABLE) << t.name;
		EXPECT_EQ(f.m.ctrl.ctrl_config, t.first | NVME_CC_ENABLE) << t.name;
		EXPECT_EQ(f.m.ctrl.cap, t.cap) << t.name;
	}
}

TEST(NvmeEnable, RefusesAndReportsWithoutWaiting)
{
	Fixture big_pages;
	big_pages.m.cap |= 1ull << 48; /* MPSMIN 1: 8 KiB */
	EXPECT_EQ(nvme_enable_ctrl(&big_pages.m.ctrl), -ENODEV);
	EXPECT_TRUE(big_pages.m.cc_writes.empty());

	Fixture no_cap;
	no_cap.m.cap_error = -EIO;
	EXPECT_EQ(nvme_enable_ctrl(&no_cap.m.ctrl), -EIO);
	EXPECT_TRUE(no_cap.m.cc_writes.empty());

	Fixture no_cc;
	no_cc.m.cc_error = -ENOTCONN;
	EXPECT_EQ(nvme_enable_ctrl(&no_cc.m.ctrl), -ENOTCONN);

	Fixture gone;
	gone.m.gone = true;
	EXPECT_EQ(nvme_enable_ctrl(&gone.m.ctrl), -ENODEV);
	EXPECT_EQ(gone.m.csts_reads, 1u);
}

// The deadline: CAP.TO, or the ready-with-media time when it is longer.
TEST(NvmeEnable, ReadyTimeoutComesFromCapOrCrto)
{
	struct {
		const char *name;
		u64 cap;
		u32 crto;
		unsigned long ticks; /* about the seconds waited, in ticks */
	} cases[] = {
		{"TO 0: one look", 0, 0, 1},
		{"TO 20: 10 s", 20ull << 24, 0, 10 * HZ},
		{"TO 255: 128 s", 255ull << 24, 0, 128 * HZ},
		{"CRWMT 600 replaces TO 255", 255ull << 24 | 1ull << 59, 600, 300 * HZ},
		{"CRWMT 10 below TO 20: TO", 20ull << 24 | 1ull << 59, 10, 10 * HZ},
	};
	for (auto &t : cases) {
		Fixture f;
		f.m.cap = t.cap;
		f.m.crto = t.crto;
		f.m.settle = -1;
		EXPECT_EQ(nvme_enable_ctrl(&f.m.ctrl), -ENODEV) << t.name;
		EXPECT_GE(f.m.csts_reads, t.ticks) << t.name;
		EXPECT_LE(f.m.csts_reads, t.ticks + 2) << t.name;
	}
}

TEST(NvmeDisable, ResetClearsEnableAndShutdownKeepsIt)
{
	Fixture reset;
	reset.m.ctrl.ctrl_config = 0x460001;
	reset.m.cc = 0x460001;
	reset.m.csts = NVME_CSTS_RDY;
	EXPECT_EQ(nvme_disable_ctrl(&reset.m.ctrl, false), 0);
	ASSERT_EQ(reset.m.cc_writes.size(), 1u);
	EXPECT_EQ(reset.m.cc_writes[0], 0x460000u);

	Fixture shut;
	shut.m.ctrl.ctrl_config = 0x460001;
	shut.m.cc = 0x460001;
	shut.m.csts = NVME_CSTS_RDY;
	EXPECT_EQ(nvme_disable_ctrl(&shut.m.ctrl, true), 0);
	ASSERT_EQ(shut.m.cc_writes.size(), 1u);
	EXPECT_EQ(shut.m.cc_writes[0], 0x464001u);
	EXPECT_EQ(shut.m.csts & NVME_CSTS_SHST_MASK, (u32)NVME_CSTS_SHST_CMPLT);

	// A shutdown that never completes ends at its own timeout.
	Fixture stuck;
	stuck.m.ctrl.ctrl_config = 0x460001;
	stuck.m.settle = -1;
	EXPECT_EQ(nvme_disable_ctrl(&stuck.m.ctrl, true), -ENODEV);
	EXPECT_GE(stuck.m.csts_reads, 5u * HZ);
	EXPECT_LE(stuck.m.csts_reads, 5u * HZ + 2);
}

} // namespace nvme_enable_test
