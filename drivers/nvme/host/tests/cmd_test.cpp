// Block requests turned into submission entries: tables of requests
// (operation, flags, position, namespace format) against the entry they
// must give, the completion status to block status table, and which
// requests may be sent while the controller is not live.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/nvme.h>

namespace nvme_cmd_test {

// A request with the core's record and its command right behind it, as
// a transport lays out its per-request area.
struct Rq {
	struct request rq;
	struct nvme_request nr;
	struct nvme_command cmd;
};
// The core finds its record directly behind struct request, so padding between the two members
// would make the tests fill in one nvme_request and the core read another.
static_assert(offsetof(Rq, nr) == sizeof(struct request));

// A namespace, its head, controller and queue wired together with one request, without hardware.
// The members point at each other, so a Fixture has to stay where it was built; moving it would
// leave ns, q and nr pointing into the old object.
struct Fixture {
	struct nvme_ctrl ctrl{};
	struct nvme_ns_head head{};
	struct nvme_ns ns{};
	struct request_queue q{};
	struct blk_mq_hw_ctx hctx{};
	std::unique_ptr<Rq> r = std::make_unique<Rq>();

	// The default shift of 9 makes a logical block equal to a 512-byte sector; tests that pass 12
	// get 4 KiB blocks, where block numbers are sectors divided by 8.
	Fixture(unsigned int lba_shift = 9)
	{
		head.lba_shift = (u8)lba_shift;
		// Namespace 7 is the value the cases later expect in the nsid field.
		head.ns_id = 7;
		ns.head = &head;
		ns.ctrl = &ctrl;
		q.queuedata = &ns;
		std::memset(r.get(), 0, sizeof(*r));
		r->rq.q = &q;
		r->rq.mq_hctx = &hctx;
		r->nr.cmd = &r->cmd;
		r->nr.ctrl = &ctrl;
		// Has to follow the clearing of the whole record above, which would otherwise wipe the
		// pattern. A field the set-up forgets then shows up as 0xa5 bytes instead of a lucky zero.
		std::memset(&r->cmd, 0xa5, sizeof(r->cmd)); // stale bytes a set-up must overwrite
	}
	// Rewrites the fixture's single request and returns it, so a second call replaces the first.
	// rq_flags and the nvme_request are left alone, which lets tests set those before or after.
	struct request *rq(blk_opf_t opf, sector_t sector, unsigned int bytes, int tag = 3)
	{
		r->rq.cmd_flags = opf;
		r->rq.__sector = sector;
		r->rq.__data_len = bytes;
		r->rq.tag = tag;
		return &r->rq;
	}
	struct nvme_command &c() { return r->cmd; }
};

// The upper half of dword 12 holds the control bits and the lower half the block count; these
// helpers split it so that a failure names the part that is wrong.
u16 control(const struct nvme_command &c) { return (u16)(c.cdw12 >> 16); }
// The count is zero-based: 4096 bytes in 512-byte blocks is 8 blocks and is stored as 7.
u16 nlb(const struct nvme_command &c) { return (u16)c.cdw12; }
// The starting block spans two dwords, low half first. For 0x123456789, cdw10 holds 0x23456789 and
// cdw11 holds 1.
u64 slba(const struct nvme_command &c) { return (u64)c.cdw11 << 32 | c.cdw10; }

struct RwCase {
	const char *name;
	unsigned int lba_shift;
	blk_opf_t opf;
	sector_t sector;
	unsigned int bytes;
	u8 opcode;
	u64 slba;
	u16 nlb;
	u16 control;
	u32 dsmgmt;
};

// Positions go in as 512-byte sectors and come out as logical blocks: with a shift of 12, sector
// 24 is block 3 and 8192 bytes are two blocks, stored as 1. In control, 0x4000 is forced unit
// access and 0x8000 limited retry, so FUA with read-ahead gives 0xc000. Read-ahead also sets
// dsmgmt to 7, which a fail-fast device read does not, and transport fail-fast sets neither.
const RwCase kRw[] = {
	{"read", 9, REQ_OP_READ, 16, 4096, nvme_cmd_read, 16, 7, 0, 0},
	{"write on 4 KiB blocks", 12, REQ_OP_WRITE, 24, 8192, nvme_cmd_write, 3, 1, 0, 0},
	{"above 32 bits of LBA", 9, REQ_OP_READ, 0x123456789ull, 512, nvme_cmd_read, 0x123456789ull, 0, 0, 0},
	{"FUA write", 9, REQ_OP_WRITE | REQ_FUA, 0, 512, nvme_cmd_write, 0, 0, 0x4000, 0},
	{"read-ahead", 9, REQ_OP_READ | REQ_RAHEAD, 8, 1024, nvme_cmd_read, 8, 1, 0x8000, 7},
	{"fail-fast device read", 9, REQ_OP_READ | REQ_FAILFAST_DEV, 8, 1024, nvme_cmd_read, 8, 1, 0x8000, 0},
	{"fail-fast transport only", 9, REQ_OP_READ | REQ_FAILFAST_TRANSPORT, 8, 512, nvme_cmd_read, 8, 0, 0, 0},
	{"FUA read-ahead", 9, REQ_OP_WRITE | REQ_FUA | REQ_RAHEAD, 0, 512, nvme_cmd_write, 0, 0, 0xc000, 7},
	{"zone append", 12, REQ_OP_ZONE_APPEND, 64, 4096, nvme_cmd_zone_append, 8, 0, 0, 0},
};

// The fields expected to be zero matter as much as the others: the entry starts out full of 0xa5,
// so they pass just when the set-up cleared them.
TEST(NvmeSetupCmd, ReadsAndWrites)
{
	for (const RwCase &t : kRw) {
		Fixture f(t.lba_shift);
		ASSERT_EQ(nvme_setup_cmd(&f.ns, f.rq(t.opf, t.sector, t.bytes)), BLK_STS_OK) << t.name;
		const struct nvme_command &c = f.c();
		EXPECT_EQ(c.opcode, t.opcode) << t.name;
		EXPECT_EQ(c.flags, 0) << t.name;
		EXPECT_EQ(c.nsid, 7u) << t.name;
		EXPECT_EQ(c.cdw2, 0u) << t.name;
		EXPECT_EQ(c.cdw3, 0u) << t.name;
		EXPECT_EQ(c.metadata, 0u) << t.name;
		EXPECT_EQ(slba(c), t.slba) << t.name;
		EXPECT_EQ(nlb(c), t.nlb) << t.name;
		EXPECT_EQ(control(c), t.control) << t.name;
		EXPECT_EQ(c.cdw13, t.dsmgmt) << t.name;
		EXPECT_EQ(c.cdw14, 0u) << t.name;
		EXPECT_EQ(c.cdw15, 0u) << t.name;
	}
}

// Protection information: the controller inserts it (PRACT) when no
// integrity payload comes with the request, and checks what the type
// asks; the reference tag is the start in integrity intervals.
struct PiCase {
	const char *name;
	u8 pi_type;
	u8 guard;
	u16 ms;
	u16 pi_size;
	blk_opf_t opf;
	sector_t sector;
	blk_status_t status;
	u16 control;
	u32 cdw14;
	u32 cdw3;
};

// Control is a sum of bits: 0x2000 has the controller generate the information, 0x1000 checks the
// guard, 0x0400 the reference tag, and 0x0200 remaps the tag on append. Type 1 without a payload
// is thus 0x3400, and with one 0x1400. Sector 80 is block 10, hence tag 10. For block
// 0x1234500000008 the 48-bit tag puts 0x00000008 in cdw14 and 0x2345 in cdw3. The last two rows
// have metadata that neither the host supplies nor the controller can generate, so they are
// refused.
const PiCase kPi[] = {
	{"type 1, generated", 1, NVME_NVM_NS_16B_GUARD, 8, 8, REQ_OP_READ, 80, BLK_STS_OK, 0x3400, 10, 0},
	{"type 2, generated", 2, NVME_NVM_NS_16B_GUARD, 8, 8, REQ_OP_WRITE, 16, BLK_STS_OK, 0x3400, 2, 0},
	{"type 3 has no reference tag", 3, NVME_NVM_NS_16B_GUARD, 8, 8, REQ_OP_READ, 80, BLK_STS_OK, 0x3000, 0, 0},
	{"type 1 with its payload", 1, NVME_NVM_NS_16B_GUARD, 8, 8, REQ_OP_READ | REQ_INTEGRITY, 80, BLK_STS_OK,
	 0x1400, 10, 0},
	{"payload on a type-0 format", 0, NVME_NVM_NS_16B_GUARD, 8, 0, REQ_OP_READ | REQ_INTEGRITY, 80, BLK_STS_OK, 0,
	 0, 0},
	{"64-bit guard: 48-bit tag", 1, NVME_NVM_NS_64B_GUARD, 16, 16, REQ_OP_READ, 0x1234500000008ull << 3,
	 BLK_STS_OK, 0x3400, 0x00000008, 0x2345},
	{"append remaps", 1, NVME_NVM_NS_16B_GUARD, 8, 8, REQ_OP_ZONE_APPEND | REQ_INTEGRITY, 8, BLK_STS_OK, 0x1600,
	 1, 0},
	{"metadata beyond the PI", 1, NVME_NVM_NS_16B_GUARD, 16, 8, REQ_OP_READ, 8, BLK_STS_NOTSUPP, 0, 0, 0},
	{"metadata without PI", 0, NVME_NVM_NS_16B_GUARD, 8, 0, REQ_OP_WRITE, 8, BLK_STS_NOTSUPP, 0, 0, 0},
};

TEST(NvmeSetupCmd, ProtectionInformation)
{
	for (const PiCase &t : kPi) {
		Fixture f(12);
		f.head.pi_type = t.pi_type;
		f.head.guard_type = t.guard;
		f.head.ms = t.ms;
		f.head.pi_size = t.pi_size;
		blk_status_t st = nvme_setup_cmd(&f.ns, f.rq(t.opf, t.sector, 4096));
		EXPECT_EQ(st, t.status) << t.name;
		// A refused request has no finished entry, so there are no fields to compare.
		if (st != BLK_STS_OK)
			continue;
		EXPECT_EQ(control(f.c()), t.control) << t.name;
		EXPECT_EQ(f.c().cdw14, t.cdw14) << t.name;
		EXPECT_EQ(f.c().cdw3, t.cdw3) << t.name;
	}
}

// An atomic write must fit the unit and must not straddle a boundary. With 32-sector windows,
// sectors 8 to 23 stay inside one and 32 to 63 fill one exactly, but 24 to 39 cross at 32. The
// 32768-byte case starts on a boundary and fails on the 16384-byte unit.
TEST(NvmeSetupCmd, AtomicWritesStayInTheUnitAndTheBoundary)
{
	struct {
		const char *name;
		sector_t sector;
		unsigned int bytes;
		blk_status_t status;
	} cases[] = {
		{"inside a window", 8, 8192, BLK_STS_OK},
		{"whole window", 32, 16384, BLK_STS_OK},
		{"crosses a boundary", 24, 8192, BLK_STS_INVAL},
		{"larger than the unit", 0, 32768, BLK_STS_INVAL},
	};
	for (auto &t : cases) {
		Fixture f;
		f.q.limits.atomic_write_unit_max = 16384;
		f.q.limits.atomic_write_boundary_sectors = 32; // 16 KiB windows
		EXPECT_EQ(nvme_setup_cmd(&f.ns, f.rq(REQ_OP_WRITE | REQ_ATOMIC, t.sector, t.bytes)), t.status) << t.name;
	}
	Fixture f;
	// The boundary limit stays 0 here, which means none: 128 sectors from sector 24 pass, and a
	// length equal to the unit is still allowed.
	f.q.limits.atomic_write_unit_max = 65536; // no boundary: only the unit
	EXPECT_EQ(nvme_setup_cmd(&f.ns, f.rq(REQ_OP_WRITE | REQ_ATOMIC, 24, 65536)), BLK_STS_OK);
}

// The deallocate bit, 0x200 in control, needs both a namespace that supports it and a request
// without REQ_NOUNMAP. Sector 64 is block 8 on 4 KiB blocks, and 16384 bytes are four blocks,
// stored as 3.
TEST(NvmeSetupCmd, WriteZeroesDeallocatesOnlyWhenAllowed)
{
	struct {
		const char *name;
		bool deac;
		blk_opf_t flags;
		u16 control;
	} cases[] = {
		{"deallocating namespace", true, 0, 0x200},
		{"no unmap asked", true, REQ_NOUNMAP, 0},
		{"namespace without deallocate", false, 0, 0},
	};
	for (auto &t : cases) {
		Fixture f(12);
		if (t.deac)
			f.head.features |= NVME_NS_DEAC;
		ASSERT_EQ(nvme_setup_cmd(&f.ns, f.rq(REQ_OP_WRITE_ZEROES | t.flags, 64, 16384)), BLK_STS_OK) << t.name;
		const struct nvme_command &c = f.c();
		EXPECT_EQ(c.opcode, nvme_cmd_write_zeroes) << t.name;
		EXPECT_EQ(slba(c), 8u) << t.name;
		EXPECT_EQ(nlb(c), 3) << t.name;
		EXPECT_EQ(control(c), t.control) << t.name;
		// ORing the fields together checks in one line that none of them kept a stale byte.
		EXPECT_EQ(c.prp1 | c.prp2 | c.cdw13 | c.cdw14 | c.cdw15 | c.cdw2 | c.cdw3, 0u) << t.name;
	}
	Fixture f(9);
	// With type 1 protection the controller generates the information, 0x2000, but no check bits
	// are set. The blocks are 512 bytes here, so the reference tag equals the sector, 64.
	f.head.pi_type = 1;
	f.head.ms = f.head.pi_size = 8;
	ASSERT_EQ(nvme_setup_cmd(&f.ns, f.rq(REQ_OP_WRITE_ZEROES, 64, 4096)), BLK_STS_OK);
	EXPECT_EQ(control(f.c()), 0x2000);
	EXPECT_EQ(f.c().cdw14, 64u);
}

// Sector 32 is block 4 on 4 KiB blocks. The zone action sits in the low byte of cdw13, and
// reset-all adds the select-all bit: 4 with bit 8 is 0x104.
TEST(NvmeSetupCmd, FlushAndZoneCommandsCarryOnlyTheirFields)
{
	struct {
		blk_opf_t op;
		u8 opcode;
		u32 cdw13;
		u64 slba;
	} cases[] = {
		{REQ_OP_FLUSH, nvme_cmd_flush, 0, 0},
		{REQ_OP_ZONE_OPEN, nvme_cmd_zone_mgmt_send, 3, 4},
		{REQ_OP_ZONE_CLOSE, nvme_cmd_zone_mgmt_send, 1, 4},
		{REQ_OP_ZONE_FINISH, nvme_cmd_zone_mgmt_send, 2, 4},
		{REQ_OP_ZONE_RESET, nvme_cmd_zone_mgmt_send, 4, 4},
		{REQ_OP_ZONE_RESET_ALL, nvme_cmd_zone_mgmt_send, 4 | 1u << 8, 4},
	};
	for (auto &t : cases) {
		Fixture f(12);
		ASSERT_EQ(nvme_setup_cmd(&f.ns, f.rq(t.op, 32, 0, 9)), BLK_STS_OK) << t.op;
		struct nvme_command want{};
		want.opcode = t.opcode;
		want.command_id = 9;
		want.nsid = 7;
		want.cdw10 = (u32)t.slba;
		want.cdw13 = t.cdw13;
		// Comparing the whole entry catches a stray value in any field, including those the other
		// tests never name.
		EXPECT_EQ(std::memcmp(&f.c(), &want, sizeof(want)), 0) << t.op;
	}
}

// The identifier is the tag in the low 12 bits with the low four bits of the generation above it:
// generation 0x13 and tag 0x5a5 give 0x35a5. Four bits wrap after 16, so generation 0x23 gives the
// same identifier.
TEST(NvmeSetupCmd, CommandIdCarriesTheGeneration)
{
	Fixture f;
	f.r->nr.genctr = 0x13;
	ASSERT_EQ(nvme_setup_cmd(&f.ns, f.rq(REQ_OP_READ, 0, 512, 0x5a5)), BLK_STS_OK);
	EXPECT_EQ(f.c().command_id, 0x35a5);
	// Sixteen generations later the identifier is the first one again.
	f.r->nr.genctr = (u8)(0x13 + 16);
	ASSERT_EQ(nvme_setup_cmd(&f.ns, f.rq(REQ_OP_READ, 0, 512, 0x5a5)), BLK_STS_OK);
	EXPECT_EQ(f.c().command_id, 0x35a5);
}

TEST(NvmeSetupCmd, UnknownOperationFailsWithoutTouchingTheEntry)
{
	Fixture f;
	EXPECT_EQ(nvme_setup_cmd(&f.ns, f.rq(REQ_OP_SECURE_ERASE, 0, 512)), BLK_STS_IOERR);
	// Two untouched 0xa5 fill bytes: the operation was rejected before an identifier was written.
	EXPECT_EQ(f.c().command_id, 0xa5a5);
}

// RQF_DONTPREP marks a request that has been set up before, as on a retry. With the flag the count
// of 3 stays, so retries can add up to a limit; without it the retries, flags and status are
// cleared, and the set-up sets the flag itself.
TEST(NvmeSetupCmd, RetryCountSurvivesOnlyAPreparedRequest)
{
	Fixture f;
	struct request *rq = f.rq(REQ_OP_READ, 0, 512);
	f.r->nr.retries = 3;
	f.r->nr.flags = NVME_REQ_CANCELLED;
	f.r->nr.status = 0x371;
	rq->rq_flags = RQF_DONTPREP;
	ASSERT_EQ(nvme_setup_cmd(&f.ns, rq), BLK_STS_OK);
	EXPECT_EQ(f.r->nr.retries, 3);
	rq->rq_flags = 0;
	ASSERT_EQ(nvme_setup_cmd(&f.ns, rq), BLK_STS_OK);
	EXPECT_EQ(f.r->nr.retries, 0);
	EXPECT_EQ(f.r->nr.flags, 0);
	EXPECT_EQ(f.r->nr.status, 0);
	EXPECT_TRUE(rq->rq_flags & RQF_DONTPREP);
}

// Driver commands are copied in by nvme_init_request, and nvme_setup_cmd then adds just the
// identifier. The queue decides the default timeout: 60 seconds without a namespace in queuedata,
// 30 seconds with one.
TEST(NvmeSetupCmd, DriverCommandIsKeptAsInitialised)
{
	Fixture f;
	struct request *rq = f.rq(REQ_OP_DRV_IN, 0, 4096, 2);
	struct nvme_command id{};
	id.opcode = nvme_admin_identify;
	id.flags = 0xc0; // SGL bits: the transport decides
	id.cdw10 = 1;
	f.q.queuedata = nullptr; // the admin queue
	f.r->nr.retries = 4;
	rq->rq_flags = RQF_DONTPREP; // a stale preparation does not survive
	nvme_init_request(rq, &id);
	EXPECT_EQ(f.r->nr.retries, 0);
	EXPECT_TRUE(rq->cmd_flags & REQ_FAILFAST_DRIVER);
	EXPECT_FALSE(rq->cmd_flags & REQ_POLLED);
	EXPECT_TRUE(rq->rq_flags & RQF_QUIET);
	EXPECT_EQ(rq->timeout, 60u * HZ);
	// The admin queue has no namespace, so the set-up must cope with a null one for driver
	// commands.
	ASSERT_EQ(nvme_setup_cmd(nullptr, rq), BLK_STS_OK);
	EXPECT_EQ(f.c().opcode, nvme_admin_identify);
	// The 0xc0 given in the template is gone: the data pointer format bits are masked out before
	// the transport chooses its own.
	EXPECT_EQ(f.c().flags, 0);
	EXPECT_EQ(f.c().cdw10, 1u);
	EXPECT_EQ(f.c().command_id, 2);

	// On a namespace's polled queue, with error logging on.
	Fixture g;
	g.head.passthru_err_log_enabled = true;
	// Polling follows the type of the hardware queue the request is mapped to; the first fixture
	// left it at zero and got no REQ_POLLED.
	g.hctx.type = HCTX_TYPE_POLL;
	rq = g.rq(REQ_OP_DRV_OUT, 0, 0);
	nvme_init_request(rq, &id);
	EXPECT_TRUE(rq->cmd_flags & REQ_POLLED);
	EXPECT_FALSE(rq->rq_flags & RQF_QUIET);
	EXPECT_EQ(rq->timeout, 30u * HZ);
}

// The low 11 bits are looked up, status type and code together. 0x4281 reduces to 0x281 and 0x7802
// to 0x002, and 0x4000 alone is success. Codes without an entry of their own become BLK_STS_IOERR;
// 0x371 does so although its neighbour 0x370 is a transport error.
TEST(NvmeErrorStatus, Table)
{
	struct {
		u16 status;
		blk_status_t want;
	} cases[] = {
		{0x000, BLK_STS_OK},
		{0x001, BLK_STS_NOTSUPP},		{0x002, BLK_STS_NOTSUPP},
		{0x00b, BLK_STS_NOTSUPP},		{0x180, BLK_STS_NOTSUPP},
		{0x021, BLK_STS_TARGET},		{0x080, BLK_STS_TARGET},
		{0x082, BLK_STS_TARGET},		{0x081, BLK_STS_NOSPC},
		{0x083, BLK_STS_RESV_CONFLICT},		{0x181, BLK_STS_PROTECTION},
		{0x282, BLK_STS_PROTECTION},		{0x283, BLK_STS_PROTECTION},
		{0x284, BLK_STS_PROTECTION},		{0x182, BLK_STS_MEDIUM},
		{0x280, BLK_STS_MEDIUM},		{0x281, BLK_STS_MEDIUM},
		{0x285, BLK_STS_MEDIUM},		{0x286, BLK_STS_MEDIUM},
		{0x287, BLK_STS_MEDIUM},		{0x1bd, BLK_STS_ZONE_ACTIVE_RESOURCE},
		{0x1be, BLK_STS_ZONE_OPEN_RESOURCE},	{0x370, BLK_STS_TRANSPORT},
		{0x371, BLK_STS_IOERR},			{0x301, BLK_STS_IOERR},
		{0x302, BLK_STS_IOERR},			{0x303, BLK_STS_IOERR},
		{0x004, BLK_STS_IOERR},			{0x191, BLK_STS_IOERR},
		// Retry delay, MORE and DNR are not part of the code.
		{0x4281, BLK_STS_MEDIUM},		{0x7802, BLK_STS_NOTSUPP},
		{0x4000, BLK_STS_OK},
	};
	for (auto &t : cases)
		EXPECT_EQ(nvme_error_status(t.status), t.want) << std::hex << t.status;
}

// A live queue is normally enough, with two exceptions: user commands on the admin queue are held
// back, and a dead fabrics controller refuses I/O that PCIe would let through. In the other
// direction, a connecting fabrics controller lets connect and authentication commands pass on a
// queue that is not live, since they are what brings it up; property get gets no such pass.
TEST(NvmeCheckReady, NotLiveControllers)
{
	struct nvme_ctrl_ops pcie{};
	struct nvme_ctrl_ops fabrics{};
	fabrics.flags = NVME_F_FABRICS;
	struct {
		const char *name;
		const struct nvme_ctrl_ops *ops;
		bool admin;
		u8 req_flags;
		blk_opf_t op;
		u8 opcode;
		u8 fctype;
		enum nvme_ctrl_state state;
		bool queue_live;
		bool want;
	} cases[] = {
		{"queue live", &pcie, false, 0, REQ_OP_READ, 0, 0, NVME_CTRL_RESETTING, true, true},
		{"queue not live", &pcie, false, 0, REQ_OP_READ, 0, 0, NVME_CTRL_RESETTING, false, false},
		{"user admin command", &pcie, true, NVME_REQ_USERCMD, REQ_OP_DRV_IN, 6, 0, NVME_CTRL_CONNECTING, true,
		 false},
		{"user I/O command", &pcie, false, NVME_REQ_USERCMD, REQ_OP_DRV_IN, 2, 0, NVME_CTRL_CONNECTING, true,
		 true},
		{"driver admin command", &pcie, true, 0, REQ_OP_DRV_IN, 6, 0, NVME_CTRL_CONNECTING, true, true},
		{"pcie ignores fabrics", &pcie, true, 0, REQ_OP_DRV_OUT, 0x7f, 1, NVME_CTRL_CONNECTING, false, false},
		{"fabrics connect", &fabrics, true, 0, REQ_OP_DRV_OUT, 0x7f, 1, NVME_CTRL_CONNECTING, false, true},
		{"fabrics auth send", &fabrics, true, 0, REQ_OP_DRV_OUT, 0x7f, 5, NVME_CTRL_CONNECTING, false, true},
		{"fabrics auth receive", &fabrics, true, 0, REQ_OP_DRV_IN, 0x7f, 6, NVME_CTRL_CONNECTING, false, true},
		{"fabrics property get", &fabrics, true, 0, REQ_OP_DRV_IN, 0x7f, 4, NVME_CTRL_CONNECTING, false, false},
		{"fabrics connect resetting", &fabrics, true, 0, REQ_OP_DRV_OUT, 0x7f, 1, NVME_CTRL_RESETTING, false,
		 false},
		{"fabrics dead", &fabrics, false, 0, REQ_OP_READ, 0, 0, NVME_CTRL_DEAD, true, false},
		{"pcie dead, queue live", &pcie, false, 0, REQ_OP_READ, 0, 0, NVME_CTRL_DEAD, true, true},
	};
	for (auto &t : cases) {
		Fixture f;
		f.ctrl.ops = t.ops;
		if (t.admin) {
			// A request counts as an admin command when its queue is the controller's admin_q. In
			// the other cases admin_q stays null and the same queue acts as an I/O queue.
			f.ctrl.admin_q = &f.q;
			f.q.queuedata = nullptr;
		}
		struct request *rq = f.rq(t.op, 0, 0);
		f.r->nr.flags = t.req_flags;
		f.c().opcode = t.opcode;
		// Byte 4 is the fabrics command type, in the place where other commands keep the namespace
		// identifier. It is written raw because the generic entry has no field of that name in use
		// here.
		reinterpret_cast<u8 *>(&f.c())[4] = t.fctype;
		EXPECT_EQ(__nvme_check_ready(&f.ctrl, rq, t.queue_live, t.state), t.want) << t.name;
		f.ctrl.state = t.state;
		// The wrapper takes the state from the controller instead of a parameter, so it must agree
		// with the direct call above in each case.
		EXPECT_EQ(nvme_check_ready(&f.ctrl, rq, t.queue_live), t.want) << t.name;
	}
	Fixture live;
	live.ctrl.ops = &pcie;
	live.ctrl.state = NVME_CTRL_LIVE;
	// A live controller is accepted even with queue_live false: the wrapper does not look further
	// once the state is live.
	EXPECT_TRUE(nvme_check_ready(&live.ctrl, live.rq(REQ_OP_READ, 0, 0), false));
}

} // namespace nvme_cmd_test
