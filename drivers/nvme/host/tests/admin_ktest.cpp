/* The core's admin command builders against QEMU's controller (boot
 * ktest.nvme.controller): features and log pages come back as the device
 * keeps them, and a page it does not have is refused with a status, not
 * a host error. Without a live NVMe controller the cases skip. */
#include <korvu/device.h>
#include <korvu/device/class.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/nvme.h>
#include <korvu/slab.h>
#include <korvu/string.h>

namespace nvme_admin_ktest {
namespace {

int is_live(struct device *dev, const void *data)
{
	return READ_ONCE(nvme_ctrl_from_device(dev)->state) == NVME_CTRL_LIVE;
}

/* A live controller with a reference, or null. */
struct nvme_ctrl *live_ctrl()
{
	struct device *dev = class_find_device(nvme_class, nullptr, nullptr, is_live);
	return dev ? nvme_ctrl_from_device(dev) : nullptr;
}

/* Health information, the part read here. */
struct smart_log {
	u8 critical_warning;
	u8 temperature[2]; /* kelvin */
	u8 avail_spare;
	u8 spare_thresh;
	u8 percent_used;
	u8 rsvd6[506];
};
static_assert(sizeof(struct smart_log) == 512);

} // namespace

KTEST(nvme, features_and_log_pages_come_from_the_controller)
{
	struct nvme_ctrl *ctrl = live_ctrl();
	if (!ctrl)
		KTEST_SKIP(t, "no live NVMe controller");
	/* The queues granted at start-up, as the controller remembers them. */
	u32 queues = 0;
	KTEST_EXPECT_EQ(t, nvme_get_features(ctrl, NVME_FEAT_NUM_QUEUES, 0, nullptr, 0, &queues), 0);
	KTEST_EXPECT_EQ(t, queues & 0xffff, queues >> 16);

	auto *smart = static_cast<struct smart_log *>(kzalloc(sizeof(struct smart_log), GFP_KERNEL));
	auto *fw = static_cast<struct nvme_fw_slot_info_log *>(kzalloc(sizeof(struct nvme_fw_slot_info_log), GFP_KERNEL));
	KTEST_ASSERT(t, smart && fw);
	KTEST_EXPECT_EQ(t, nvme_get_log(ctrl, NVME_NSID_ALL, 0x02, 0, NVME_CSI_NVM, smart, sizeof(*smart), 0), 0);
	/* Somewhere between freezing and boiling. */
	unsigned int kelvin = smart->temperature[0] | smart->temperature[1] << 8;
	KTEST_EXPECT_GT(t, kelvin, 273u);
	KTEST_EXPECT_LT(t, kelvin, 373u);
	/* A running slot with a revision in it (QEMU's need not be the one
	 * identify names). */
	KTEST_EXPECT_EQ(t, nvme_get_log(ctrl, NVME_NSID_ALL, NVME_LOG_FW_SLOT, 0, NVME_CSI_NVM, fw, sizeof(*fw), 0), 0);
	u8 slot = fw->afi & 0x7;
	KTEST_ASSERT(t, slot >= 1 && slot <= 7);
	const char *rev = reinterpret_cast<const char *>(&fw->frs[slot - 1]);
	KTEST_EXPECT(t, rev[0] > ' ' && rev[0] < 0x7f);
	/* A page the controller does not keep is its refusal. */
	int ret = nvme_get_log(ctrl, NVME_NSID_ALL, 0xbf, 0, NVME_CSI_NVM, smart, sizeof(*smart), 0);
	KTEST_EXPECT_GT(t, ret, 0);
	KTEST_EXPECT(t, ret & NVME_SC_DNR);
	kfree(fw);
	kfree(smart);
	put_device(ctrl->device);
}

} // namespace nvme_admin_ktest
