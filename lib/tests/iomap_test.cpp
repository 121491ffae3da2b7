/*
 * Checks how an I/O cookie or address leads to either a port handler or plain memory, and how
 * logical PIO ranges are placed and translated. The port tests install a recorder for their scope
 * and compare its text log, which shows size, port, value and order together. The last test works
 * on one shared registry, where each registration depends on the ranges already in it, and empties
 * it before it ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <host/log_capture.h>
#include <host/platform.h>
#include <korvu/errno.h>
#include <korvu/io.h>
#include <korvu/logic_pio.h>

namespace iomap_test {

namespace {

/* Records every port access and answers reads with port-derived values. */
struct Recorder : host_port_handler {
	// An entry gives the size in bytes and the port in decimal, then for writes the value in hex:
	// "in4@260", "out2@256=3412".
	std::vector<std::string> log;
	// The answer ignores size, so narrow reads depend on the caller's truncation: port 1 gives
	// 0x11223345, of which ioread8 keeps 0x45.
	u32 in(u16 port, int size) override
	{
		log.push_back("in" + std::to_string(size) + "@" + std::to_string(port));
		return 0x11223344u + port;
	}
	void out(u16 port, u32 value, int size) override
	{
		char b[16];
		std::string s = "out" + std::to_string(size) + "@" + std::to_string(port) + "=";
		for (int k = 2 * size - 1; k >= 0; k--) {
			b[0] = "0123456789abcdef"[(value >> (4 * k)) & 15];
			b[1] = 0;
			s += b;
		}
		log.push_back(s);
	}
};

// The installed handler points into this object, so it must not be copied, and the destructor
// clears that pointer before r is destroyed.
struct WithRecorder {
	Recorder r;
	WithRecorder() { host_set_port_handler(&r); }
	~WithRecorder() { host_set_port_handler(nullptr); }
};

void *cookie(unsigned long v) { return (void *)v; }

TEST(Iomap, CookieClassification)
{
	WithRecorder w;
	EXPECT_EQ(ioread8(cookie(0x10001)), (0x11223344u + 1) & 0xff);
	EXPECT_EQ(w.r.log.back(), "in1@1");
	// A port cookie is the port plus 0x10000, and the low 16 bits reach the handler: 0x3ffff still
	// gives port 65535.
	ioread16(cookie(0x3ffff));
	EXPECT_EQ(w.r.log.back(), "in2@65535");
	EXPECT_EQ(ioport_map(0x3f8, 8), cookie(0x103f8));
	EXPECT_EQ(ioport_map(0x10000, 1), nullptr);

	// Memory-mapped: plain loads and stores, byte-swapped for "be".
	alignas(8) unsigned char regs[16] = {};
	// Starts from an empty log so that the final check proves the memory accesses bypassed the
	// port handler.
	w.r.log.clear();
	iowrite32(0x01020304, regs);
	EXPECT_EQ(regs[0], 0x04);
	iowrite32be(0x01020304, regs + 4);
	EXPECT_EQ(regs[4], 0x01);
	EXPECT_EQ(ioread32be(regs + 4), 0x01020304u);
	iowrite64_hi_lo(0x1122334455667788ULL, regs + 8);
	EXPECT_EQ(ioread64_lo_hi(regs + 8), 0x1122334455667788ULL);
	EXPECT_EQ(ioread64be_hi_lo(regs + 8), 0x8877665544332211ULL);
	iowrite16be(0xabcd, regs);
	EXPECT_EQ(ioread16(regs), 0xcdabu);
	EXPECT_TRUE(w.r.log.empty());
}

TEST(Iomap, SixtyFourBitPortOrders)
{
	WithRecorder w;
	void *p = ioport_map(0x100, 8);
	ioread64_hi_lo(p);
	EXPECT_EQ(w.r.log, (std::vector<std::string>{"in4@260", "in4@256"}));
	w.r.log.clear();
	EXPECT_EQ(ioread64_lo_hi(p), ((u64)(0x11223344u + 260) << 32) | (0x11223344u + 256));
	EXPECT_EQ(w.r.log, (std::vector<std::string>{"in4@256", "in4@260"}));
	w.r.log.clear();
	// In big-endian layout the more significant half sits at the lower port, so lo_hi starts at
	// 260, not 256.
	EXPECT_EQ(ioread64be_lo_hi(p), ((u64)__builtin_bswap32(0x11223344u + 256) << 32) |
					       __builtin_bswap32(0x11223344u + 260));
	EXPECT_EQ(w.r.log, (std::vector<std::string>{"in4@260", "in4@256"}));
	w.r.log.clear();
	iowrite64be_hi_lo(0x1122334455667788ULL, p);
	EXPECT_EQ(w.r.log, (std::vector<std::string>{"out4@256=44332211", "out4@260=88776655"}));
	w.r.log.clear();
	iowrite64_lo_hi(0x1122334455667788ULL, p);
	EXPECT_EQ(w.r.log, (std::vector<std::string>{"out4@256=55667788", "out4@260=11223344"}));
	w.r.log.clear();
	iowrite16be(0x1234, p);
	EXPECT_EQ(w.r.log.back(), "out2@256=3412");
}

TEST(Iomap, RepeatedAccesses)
{
	WithRecorder w;
	// Port 0x60 is 96. Repeated accesses stay on one port or register while the buffer moves on,
	// so after writing 5 and then 9 the register holds 9.
	void *p = ioport_map(0x60, 1);
	u16 in[3];
	ioread16_rep(p, in, 3);
	EXPECT_EQ(w.r.log.size(), 3u);
	const u8 out[2] = {1, 2};
	iowrite8_rep(p, out, 2);
	EXPECT_EQ(w.r.log.back(), "out1@96=02");

	alignas(4) u32 reg = 7;
	u32 got[3];
	ioread32_rep(&reg, got, 3);
	EXPECT_EQ(got[2], 7u);
	const u32 vals[2] = {5, 9};
	iowrite32_rep(&reg, vals, 2);
	EXPECT_EQ(reg, 9u);
}

TEST(Iomap, BadCookiesWarnTenTimesInAll)
{
	WithRecorder w;
	LogCapture log;
	// 0x10000 itself, which would be port 0, is already refused. Refused reads return all ones in
	// the width asked for.
	EXPECT_EQ(ioread16(cookie(0x10000)), 0xffffu);
	EXPECT_NE(log.text().find("Bad IO access at port 0x10000 (return inw(port))"), std::string::npos);
	iowrite32(1, cookie(0x10));
	EXPECT_NE(log.text().find("Bad IO access at port 0x10 (outl(val,port))"), std::string::npos);
	EXPECT_EQ(ioread64_hi_lo(cookie(0)), ~0ULL);
	u8 buf[2];
	ioread8_rep(cookie(5), buf, 2);
	pci_iounmap(nullptr, cookie(7));
	// Five warnings are used up so far, one for each call above even when it covers two halves or
	// two bytes; these five make ten. A bad access added earlier would move the limit.
	for (int k = 0; k < 5; k++)
		ioread8(cookie(1));
	log.clear();
	ioread8(cookie(2)); // the eleventh
	EXPECT_EQ(log.text().find("Bad IO access"), std::string::npos);
	EXPECT_TRUE(w.r.log.empty());
}

TEST(Iomap, BlockCopies)
{
	alignas(8) u32 dev32[4] = {1, 2, 3, 4};
	u32 mem32[4] = {};
	// The count is in 32-bit words, not bytes, so the fourth element must stay 0.
	__ioread32_copy(mem32, dev32, 3);
	EXPECT_EQ(mem32[2], 3u);
	EXPECT_EQ(mem32[3], 0u);
	alignas(8) u64 dev64[2] = {};
	const u64 src[2] = {7, 8};
	__iowrite64_copy(dev64, src, 2);
	EXPECT_EQ(dev64[1], 8u);
}

// Made-up addresses used as distinct keys; nothing lies behind them, so they must not be
// dereferenced.
struct fwnode_handle *node(int k) { return (struct fwnode_handle *)(0x1000UL + 16 * k); }

TEST(LogicPio, RegistrationPlacementAndTranslation)
{
	struct logic_pio_hwaddr a = {}, b = {}, big = {}, overlap = {}, ind = {}, ind2 = {};
	static const struct logic_pio_host_ops ops = {};

	a.fwnode = node(1);
	a.hw_start = 0x80000000;
	a.size = 0x1000;
	a.flags = LOGIC_PIO_CPU_MMIO;
	ASSERT_EQ(logic_pio_register_range(&a), 0);
	EXPECT_EQ(a.io_start, 0u);
	EXPECT_EQ(logic_pio_register_range(&a), -EEXIST);

	b.fwnode = node(2);
	b.hw_start = 0x90000000;
	b.size = 0x1000;
	b.flags = LOGIC_PIO_CPU_MMIO;
	// MMIO ranges are packed from token 0 in order of registration: a takes 0 to 0xfff, so b
	// starts at 0x1000.
	ASSERT_EQ(logic_pio_register_range(&b), 0);
	EXPECT_EQ(b.io_start, 0x1000u);

	// Ending exactly where a range starts counts as overlapping.
	overlap.fwnode = node(3);
	overlap.hw_start = 0x80000000 - 0x100;
	overlap.size = 0x100;
	overlap.flags = LOGIC_PIO_CPU_MMIO;
	EXPECT_EQ(logic_pio_register_range(&overlap), -EFAULT);

	big.fwnode = node(4);
	big.hw_start = 0xa0000000;
	big.size = 0x20000;
	big.flags = LOGIC_PIO_CPU_MMIO;
	EXPECT_EQ(logic_pio_register_range(&big), -E2BIG); // not the first range

	ind.fwnode = node(5);
	ind.hw_start = 0x2f8;
	ind.size = 1;
	ind.flags = LOGIC_PIO_INDIRECT;
	ind.ops = &ops;
	ASSERT_EQ(logic_pio_register_range(&ind), 0);
	EXPECT_EQ(ind.io_start, 0xffffu);
	// The first indirect range took the last token, 0xffff, so a second one finds no room. Without
	// ops it fails earlier, with -EINVAL.
	ind2 = ind;
	ind2.fwnode = node(6);
	EXPECT_EQ(logic_pio_register_range(&ind2), -E2BIG);
	ind2.ops = nullptr;
	EXPECT_EQ(logic_pio_register_range(&ind2), -EINVAL);

	EXPECT_EQ(logic_pio_to_hwaddr(0x1010), 0x90000010u);
	EXPECT_EQ(logic_pio_trans_cpuaddr(0x80000020), 0x20u);
	EXPECT_EQ(find_io_range_by_fwnode(node(2)), &b);
	EXPECT_EQ(logic_pio_trans_hwaddr(node(5), 0x2f8, 1), 0xffffu);

	LogCapture log;
	EXPECT_EQ(logic_pio_to_hwaddr(0x5000), ~0ULL);
	EXPECT_NE(log.text().find("LOGIC PIO: PIO entry token 0x5000 invalid"), std::string::npos);
	EXPECT_EQ(logic_pio_trans_cpuaddr(0x12345), ~0UL);
	EXPECT_NE(log.text().find("LOGIC PIO: addr 0x0000000000012345 not registered in io_range_list"),
		  std::string::npos);
	EXPECT_EQ(logic_pio_trans_hwaddr(node(1), 0, 1), ~0UL);
	EXPECT_NE(log.text().find("LOGIC PIO: IO range not found or invalid"), std::string::npos);
	EXPECT_EQ(logic_pio_trans_hwaddr(node(5), 0x2f8, 2), ~0UL);
	EXPECT_NE(log.text().find("cannot fit in IO range size"), std::string::npos);

	// The registry holds pointers to these locals, so they must leave it before the function
	// returns. Emptying it also makes big the first range below.
	logic_pio_unregister_range(&ind);
	logic_pio_unregister_range(&b);
	logic_pio_unregister_range(&a);

	// A first range too big for the space is cut to 64 KiB.
	log.clear();
	ASSERT_EQ(logic_pio_register_range(&big), 0);
	EXPECT_EQ(big.size, 0x10000u);
	EXPECT_NE(log.text().find("LOGIC PIO: Requested IO range too big, new size set to 64K"), std::string::npos);
	logic_pio_unregister_range(&big);
}

} // namespace

} // namespace iomap_test
