// What identification derives from the identify data: the model and PCI
// quirk tables, the transfer limit, the shutdown wait and the subsystem's
// qualified name, each as a table of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <korvu/dmi.h>
#include <korvu/nvme.h>

namespace nvme_identify_test {

// A field the way a controller reports it: the text, space padded.
template <size_t N> void pad(char (&field)[N], const char *text)
{
	memset(field, ' ', N);
	memcpy(field, text, strlen(text));
}

struct QuirkCase {
	u16 vid;
	const char *mn;
	const char *fr;
	unsigned long want;
};

TEST(NvmeQuirks, ModelTable)
{
	const QuirkCase cases[] = {
		{0x1179, "THNSF5256GPUK TOSHIBA", "1", NVME_QUIRK_NO_APST},
		// A longer model that starts with the row's text is another model.
		{0x1179, "THNSF5256GPUK TOSHIBAX", "1", 0},
		{0x1179, "THNSF5256GPUK", "1", 0},
		// Firmware rows take any model; the firmware must match whole.
		{0x14a4, "anything", "22301111", NVME_QUIRK_SIMPLE_SUSPEND},
		{0x14a4, "anything", "2230111", 0},
		{0x1e0f, "KCD6XVUL6T40", "x", NVME_QUIRK_NO_APST},
		{0x144d, "Samsung Portable SSD X5", "x",
		 NVME_QUIRK_DELAY_BEFORE_CHK_RDY | NVME_QUIRK_NO_DEEPEST_PS | NVME_QUIRK_IGNORE_DEV_SUBNQN},
		// The vendor must match too.
		{0x144e, "Samsung Portable SSD X5", "x", 0},
		{0x1b36, "QEMU NVMe Ctrl", "1.0", 0},
	};
	for (const auto &c : cases) {
		struct nvme_id_ctrl id = {};
		id.vid = c.vid;
		pad(id.mn, c.mn);
		pad(id.fr, c.fr);
		EXPECT_EQ(c.want, nvme_core_quirks_of(&id)) << std::hex << c.vid << " " << c.mn << " " << c.fr;
	}
}

TEST(NvmeQuirks, ModelFieldWithNulAfterTextDoesNotMatch)
{
	// Only spaces may follow the row's text: a NUL-padded field is not the
	// same model.
	struct nvme_id_ctrl id = {};
	id.vid = 0x1e0f;
	memcpy(id.mn, "KCD6XVUL6T40", 12);
	EXPECT_EQ(0ul, nvme_core_quirks_of(&id));
}

TEST(NvmeQuirks, PciTable)
{
	const struct {
		u16 vendor, device;
		unsigned long want;
	} cases[] = {
		{0x8086, 0x0953, NVME_QUIRK_STRIPE_SIZE | NVME_QUIRK_DEALLOCATE_ZEROES},
		{0x8086, 0x0a54,
		 NVME_QUIRK_STRIPE_SIZE | NVME_QUIRK_DEALLOCATE_ZEROES | NVME_QUIRK_IGNORE_DEV_SUBNQN | NVME_QUIRK_BOGUS_NID},
		{0x8086, 0xf1a5,
		 NVME_QUIRK_NO_DEEPEST_PS | NVME_QUIRK_MEDIUM_PRIO_SQ | NVME_QUIRK_DISABLE_WRITE_ZEROES |
			 NVME_QUIRK_NO_TEMP_THRESH_CHANGE},
		{0x8086, 0x5845, NVME_QUIRK_IDENTIFY_CNS | NVME_QUIRK_DISABLE_WRITE_ZEROES | NVME_QUIRK_BOGUS_NID},
		// QEMU's controller.
		{0x1b36, 0x0010, NVME_QUIRK_BOGUS_NID},
		{0x1217, 0x8760, NVME_QUIRK_DMAPOOL_ALIGN_512},
		{0x126f, 0x2263, NVME_QUIRK_NO_NS_DESC_LIST | NVME_QUIRK_BOGUS_NID},
		{0x1bb1, 0x0100, NVME_QUIRK_DELAY_BEFORE_CHK_RDY | NVME_QUIRK_NO_NS_DESC_LIST},
		{0x144d, 0xa822,
		 NVME_QUIRK_DELAY_BEFORE_CHK_RDY | NVME_QUIRK_IGNORE_DEV_SUBNQN | NVME_QUIRK_DISABLE_WRITE_ZEROES},
		{0x15b7, 0x5009, NVME_QUIRK_NO_DEEPEST_PS | NVME_QUIRK_BROKEN_MSI},
		{0x1d97, 0x2269, NVME_QUIRK_IGNORE_DEV_SUBNQN | NVME_QUIRK_BOGUS_NID},
		{0x2646, 0x502f, NVME_QUIRK_DISABLE_WRITE_ZEROES},
		{0x1fa0, 0x2283, NVME_QUIRK_NO_SECONDARY_TEMP_THRESH},
		{0x1d0f, 0xcd02, NVME_QUIRK_DMA_ADDRESS_BITS_48},
		{0x106b, 0x2001, NVME_QUIRK_QDEPTH_ONE | NVME_QUIRK_SINGLE_VECTOR},
		{0x106b, 0x2003, 0},
		{0x106b, 0x2005,
		 NVME_QUIRK_IDENTIFY_CNS | NVME_QUIRK_SINGLE_VECTOR | NVME_QUIRK_128_BYTES_SQES | NVME_QUIRK_SHARED_TAGS |
			 NVME_QUIRK_SKIP_CID_GEN},
		// A function matched by its class only starts with none.
		{0x1234, 0x5678, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.want, nvme_pci_id_quirks(c.vendor, c.device)) << std::hex << c.vendor << ":" << c.device;
}

TEST(NvmeIdentify, TransferLimit)
{
	const struct {
		u8 mdts;
		u64 cap;
		u32 transport, want;
	} cases[] = {
		{5, 0, 0, 256},                      // 2^(5 + 0 + 3) sectors: 128 KiB
		{5, 0, 128, 128},                    // the transport's smaller limit wins
		{5, 0, 2048, 256},                   // a larger one does not
		{1, 0, 2048, 16},                    // two 4 KiB pages: 8 KiB
		{5, 1ull << 48, 0, 512},             // MPSMIN 1: 8 KiB pages
		{0, 0, 0, 0xffffffff},               // no limit from the controller
		{0, 0, 2048, 2048},
		{28, 0, 0, 1u << 31},                // the largest shift that fits
		{29, 0, 0, 0xffffffff},              // beyond 31 bits: no limit
		{27, 15ull << 48, 4096, 4096},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.want, nvme_mdts_to_sectors(c.mdts, c.cap, c.transport))
			<< "mdts " << int(c.mdts) << " mpsmin " << ((c.cap >> 48) & 0xf) << " transport " << c.transport;
}

TEST(NvmeIdentify, ShutdownTimeout)
{
	const struct {
		u32 rtd3e;
		unsigned int param, want;
	} cases[] = {
		{0, 5, 5}, {8000000, 5, 8}, {2000000, 5, 5}, {90000000, 5, 60},
		{60000000, 5, 60}, {59999999, 5, 59}, {999999, 5, 5}, {8000000, 10, 10},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.want, nvme_shutdown_timeout_of(c.rtd3e, c.param)) << c.rtd3e << " " << c.param;
}

struct NqnFixture : ::testing::Test {
	struct nvme_id_ctrl id = {};
	char nqn[NVMF_NQN_SIZE];
	void SetUp() override
	{
		id.vid = 0x1b36;
		id.ssvid = 0x1af4;
		pad(id.sn, "k0");
		pad(id.mn, "QEMU NVMe Ctrl");
		memset(nqn, 0x55, sizeof(nqn));
	}
	// The made name: prefix, vendors, then the raw serial and model.
	std::string made() const
	{
		return std::string("nqn.2014.08.org.nvmexpress:1b361af4") + std::string(id.sn, 20) + std::string(id.mn, 40);
	}
};

TEST_F(NqnFixture, ReportedNameIsCopied)
{
	strcpy(id.subnqn, "nqn.2019-08.org.qemu:s0");
	EXPECT_FALSE(nvme_subnqn_of(nqn, &id, false));
	EXPECT_STREQ("nqn.2019-08.org.qemu:s0", nqn);
	// The rest is cleared, so equal names compare equal whole.
	for (size_t i = strlen(nqn); i < sizeof(nqn); i++)
		ASSERT_EQ(0, nqn[i]) << i;
}

TEST_F(NqnFixture, MissingNameIsMade)
{
	EXPECT_TRUE(nvme_subnqn_of(nqn, &id, false));
	EXPECT_EQ(made(), std::string(nqn));
	EXPECT_EQ(95u, strlen(nqn));
}

TEST_F(NqnFixture, NameFillingTheWholeFieldIsInvalid)
{
	memset(id.subnqn, 'a', NVMF_NQN_SIZE); // no NUL within 223 bytes
	EXPECT_TRUE(nvme_subnqn_of(nqn, &id, false));
	EXPECT_EQ(made(), std::string(nqn));
	memset(id.subnqn, 'a', NVMF_NQN_SIZE - 1); // 222 characters fit
	id.subnqn[NVMF_NQN_SIZE - 1] = 0;
	EXPECT_FALSE(nvme_subnqn_of(nqn, &id, false));
	EXPECT_EQ(std::string(NVMF_NQN_SIZE - 1, 'a'), std::string(nqn));
}

TEST_F(NqnFixture, QuirkIgnoresTheReportedName)
{
	strcpy(id.subnqn, "nqn.2019-08.org.qemu:s0");
	EXPECT_TRUE(nvme_subnqn_of(nqn, &id, true));
	EXPECT_EQ(made(), std::string(nqn));
}

} // namespace nvme_identify_test

namespace nvme_apst_test {

constexpr nvme_apst_params kDefaults = {100, 2000, 15000, 100000};

struct State {
	bool non_op;
	u32 entry_us, exit_us;
};

// A controller whose power states are given, npss the last of them.
struct Apst {
	struct nvme_ctrl ctrl = {};
	u64 table[32] = {};
	u64 max_lat = 0;
	int max_ps = -2;
	Apst(std::initializer_list<State> states, unsigned long quirks = 0, u64 max_latency_us = 100000,
	     nvme_apst_params p = kDefaults)
	{
		int i = 0;
		for (const State &s : states) {
			ctrl.psd[i].flags = s.non_op ? 2 : 0;
			ctrl.psd[i].entry_lat = s.entry_us;
			ctrl.psd[i].exit_lat = s.exit_us;
			i++;
		}
		ctrl.npss = (u8)(i - 1);
		ctrl.quirks = quirks;
		ctrl.ps_max_latency_us = max_latency_us;
		max_ps = nvme_apst_table(&ctrl, &p, table, &max_lat);
	}
	static u64 entry(int state, u64 idle_ms) { return ((u64)state << 3) | (idle_ms << 8); }
};

TEST(NvmeApst, OneDeepStateIsTheSecondaryTarget)
{
	// 20000 us round trip: above the primary tolerance, within the
	// secondary one: every shallower state goes there after 2000 ms.
	Apst a({{false, 0, 0}, {false, 0, 0}, {false, 0, 0}, {true, 10000, 10000}});
	EXPECT_EQ(3, a.max_ps);
	EXPECT_EQ(20000u, a.max_lat);
	for (int s = 0; s < 3; s++)
		EXPECT_EQ(Apst::entry(3, 2000), a.table[s]) << s;
	EXPECT_EQ(0u, a.table[3]);
}

TEST(NvmeApst, TwoClassesGiveAtMostTwoTargets)
{
	// From the deepest: state 4 (class 2), state 3 (class 2 again: skipped),
	// state 2 (class 1), state 1 (class 1 again: skipped).
	Apst a({{false, 0, 0}, {true, 100, 100}, {true, 1000, 1000}, {true, 20000, 20000}, {true, 30000, 30000}});
	EXPECT_EQ(4, a.max_ps);
	EXPECT_EQ(0u, a.table[4]);
	EXPECT_EQ(Apst::entry(4, 2000), a.table[3]);
	EXPECT_EQ(Apst::entry(4, 2000), a.table[2]);
	EXPECT_EQ(Apst::entry(2, 100), a.table[1]);
	EXPECT_EQ(Apst::entry(2, 100), a.table[0]);
}

TEST(NvmeApst, HeuristicWithoutAPrimaryTimeout)
{
	nvme_apst_params p = kDefaults;
	p.primary_timeout_ms = 0;
	// Idle for 2 % of the round trip, rounded up: 1000 us gives 50 ms,
	// 1001 us gives 51 ms; every usable state is a target.
	Apst a({{false, 0, 0}, {true, 500, 500}, {true, 501, 500}}, 0, 100000, p);
	EXPECT_EQ(2, a.max_ps);
	EXPECT_EQ(Apst::entry(2, 51), a.table[1]);
	EXPECT_EQ(Apst::entry(1, 50), a.table[0]);
}

TEST(NvmeApst, StatesThatMayNotBeUsed)
{
	// The deepest state under the quirk, operational states and states
	// slower to leave than allowed are never targets.
	Apst quirk({{false, 0, 0}, {true, 1000, 1000}, {true, 10000, 10000}}, NVME_QUIRK_NO_DEEPEST_PS);
	EXPECT_EQ(1, quirk.max_ps);
	EXPECT_EQ(0u, quirk.table[2]);
	EXPECT_EQ(0u, quirk.table[1]);
	EXPECT_EQ(Apst::entry(1, 100), quirk.table[0]);

	Apst slow({{false, 0, 0}, {true, 1000, 60000}}, 0, 50000);
	EXPECT_EQ(-1, slow.max_ps);
	EXPECT_EQ(0u, slow.table[0]);

	Apst none({{false, 0, 0}, {false, 5, 5}});
	EXPECT_EQ(-1, none.max_ps);
}

TEST(NvmeApst, OutsideBothTolerancesIsNoTarget)
{
	Apst a({{false, 0, 0}, {true, 100000, 100000}});
	EXPECT_EQ(-1, a.max_ps);
}

} // namespace nvme_apst_test

namespace nvme_effects_test {

TEST(NvmeEffects, KnownEffectsAreForced)
{
	struct nvme_effects_log log = {};
	log.acs[0x82] = 0x70001; // a security receive said to need the controller alone
	log.acs[0x06] = 0x1;
	nvme_init_known_nvm_effects(&log);
	EXPECT_EQ(0x70006u, log.acs[0x80]); // format
	EXPECT_EQ(0x70002u, log.acs[0x84]); // sanitize
	EXPECT_EQ(0x1u, log.acs[0x82]);     // security receive: no exclusive run
	EXPECT_EQ(0x1u, log.acs[0x06]);     // others untouched
	for (unsigned op : {0x01u, 0x08u, 0x04u})
		EXPECT_EQ(0x2u, log.iocs[op]) << op;
	EXPECT_EQ(0u, log.iocs[0x02]);
}

} // namespace nvme_effects_test

namespace nvme_command_effects_test {

TEST(NvmeEffects, ExclusiveExecutionOnlyForAdminCommandsWithoutRelaxation)
{
	static struct nvme_effects_log admin = {}, io = {};
	struct nvme_ctrl ctrl = {};
	ctrl.effects = &admin;
	struct nvme_ns_head head = {};
	head.effects = &io;
	struct nvme_ns ns = {};
	ns.head = &head;
	const u32 cse = NVME_CMD_EFFECTS_CSE_MASK;
	admin.acs[0x80] = cse | NVME_CMD_EFFECTS_LBCC | 1;       // exclusive
	admin.acs[0x81] = cse | (1u << 14) | 1;                  // exclusive, but relaxed
	admin.acs[0x09] = NVME_CMD_EFFECTS_CCC | 1;              // plain
	io.iocs[0x01] = NVME_CMD_EFFECTS_LBCC | 1;
	io.iocs[0x7f] = cse | NVME_CMD_EFFECTS_NIC | 1;          // an I/O command claiming exclusivity
	const struct {
		struct nvme_ns *ns;
		u8 opcode;
		u32 want;
	} cases[] = {
		{nullptr, 0x80, cse | NVME_CMD_EFFECTS_LBCC | 1},
		{nullptr, 0x81, (1u << 14) | 1},
		{nullptr, 0x09, NVME_CMD_EFFECTS_CCC | 1},
		{nullptr, 0x02, 0},
		{&ns, 0x01, NVME_CMD_EFFECTS_LBCC | 1},
		{&ns, 0x7f, NVME_CMD_EFFECTS_NIC | 1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.want, nvme_command_effects(&ctrl, c.ns, c.opcode)) << std::hex << int(c.opcode) << (c.ns ? " io" : " admin");
	// Without logs there are no known effects.
	struct nvme_ctrl bare = {};
	EXPECT_EQ(0u, nvme_command_effects(&bare, nullptr, 0x80));
}

} // namespace nvme_command_effects_test

namespace {

// The firmware's strings for one platform case.
const char *g_sys_vendor, *g_product, *g_board_vendor, *g_board;
const char *fake_dmi(int field)
{
	switch (field) {
	case DMI_SYS_VENDOR:
		return g_sys_vendor;
	case DMI_PRODUCT_NAME:
		return g_product;
	case DMI_BOARD_VENDOR:
		return g_board_vendor;
	case DMI_BOARD_NAME:
		return g_board;
	default:
		return nullptr;
	}
}

} // namespace

TEST(NvmeQuirks, PlatformCombinations)
{
	const struct {
		u16 vendor, device;
		const char *sys_vendor, *product, *board_vendor, *board;
		unsigned long want;
	} cases[] = {
		{0x144d, 0xa802, "Dell Inc.", "XPS 15 9550", nullptr, nullptr, NVME_QUIRK_NO_DEEPEST_PS},
		{0x144d, 0xa802, "Dell Inc.", "Precision 5510", nullptr, nullptr, NVME_QUIRK_NO_DEEPEST_PS},
		// A matching case is the only one, even on the board of the last.
		{0x144d, 0xa802, "Dell Inc.", "XPS 15 9550", nullptr, "LXKT-ZXEG-N6", NVME_QUIRK_NO_DEEPEST_PS},
		// Another Dell product matches nothing named, then the board rule.
		{0x144d, 0xa802, "Dell Inc.", "XPS 13", nullptr, nullptr, 0},
		{0x144d, 0xa802, "Dell Inc.", "XPS 13", nullptr, "LXKT-ZXEG-N6", NVME_QUIRK_NO_APST},
		{0x144d, 0xa804, nullptr, nullptr, "ASUSTeK COMPUTER INC.", "PRIME Z370-A", NVME_QUIRK_NO_APST},
		{0x144d, 0xa804, nullptr, nullptr, "ASUSTeK", "PRIME Z370-A", 0},
		{0x144d, 0xa808, nullptr, nullptr, "LENOVO", "LNVNB161216", NVME_QUIRK_SIMPLE_SUSPEND},
		{0x1e0f, 0x0001, nullptr, nullptr, "LENOVO", "LNVNB161216", NVME_QUIRK_SIMPLE_SUSPEND},
		{0x144d, 0xa80a, nullptr, nullptr, "LENOVO", "LNVNB161216", 0},
		{0x2646, 0x500f, nullptr, nullptr, nullptr, "NS5x_7xPU", NVME_QUIRK_FORCE_NO_SIMPLE_SUSPEND},
		{0x144d, 0xa80d, nullptr, nullptr, nullptr, "GMxPXxx", NVME_QUIRK_FORCE_NO_SIMPLE_SUSPEND},
		{0x144d, 0xa80d, nullptr, nullptr, nullptr, "NS5x_7xPU", 0},
		// Any other device, QEMU's among them.
		{0x1b36, 0x0010, nullptr, nullptr, nullptr, "LXKT-ZXEG-N6", NVME_QUIRK_NO_APST},
		{0x1b36, 0x0010, "Dell Inc.", "XPS 15 9550", nullptr, nullptr, 0},
		{0x1b36, 0x0010, nullptr, nullptr, nullptr, nullptr, 0},
	};
	for (const auto &c : cases) {
		g_sys_vendor = c.sys_vendor;
		g_product = c.product;
		g_board_vendor = c.board_vendor;
		g_board = c.board;
		EXPECT_EQ(c.want, nvme_pci_platform_quirks(c.vendor, c.device, fake_dmi))
			<< std::hex << c.vendor << ":" << c.device << " " << (c.product ? c.product : "") << " "
			<< (c.board ? c.board : "");
	}
}
