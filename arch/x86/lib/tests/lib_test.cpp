// The x86 library on the host: checksums against a plain reference
// computation, the early command-line search, signature decoding, the
// digit counter and the small instruction decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <arch/checksum.h>
#include <arch/cmdline.h>
#include <arch/cpu.h>
#include <arch/insn-lite.h>
#include <arch/misc.h>
#include <arch/ptrace.h>

namespace lib_test {


namespace {

/* The Internet checksum: the bytes as little-endian 16-bit words (an odd
 * last byte is a low byte), summed with end-around carry, plus a 32-bit
 * starting sum. */
u16 ref_fold(const u8 *p, size_t len, u32 start)
{
	u64 sum = start;

	for (size_t i = 0; i + 1 < len; i += 2)
		sum += p[i] | (p[i + 1] << 8);
	if (len & 1)
		sum += p[len - 1];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (u16)sum;
}

u16 fold(__wsum sum) { return (u16)~csum_fold(sum); }

TEST(Checksum, PartialSumMatchesTheReferenceForEveryLengthAndAlignment)
{
	std::mt19937 rng(7);
	std::vector<u8> buf(600);

	for (auto &b : buf)
		b = (u8)rng();
	for (size_t off = 0; off < 8; off++) {
		for (size_t len = 0; len <= 300; len++) {
			u32 start = (u32)rng();
			/* An exact-size copy: the sanitizer sees any read past it. */
			std::vector<u8> exact(buf.begin() + off, buf.begin() + off + len);

			ASSERT_EQ(fold(csum_partial(exact.data(), (int)len, start)),
				  ref_fold(exact.data(), len, start))
				<< "offset " << off << " length " << len;
		}
	}
	/* Long buffers run through the 80-byte blocks and their carries. */
	std::vector<u8> ones(4096 + 5, 0xff);
	EXPECT_EQ(fold(csum_partial(ones.data(), (int)ones.size(), 0xffffffff)),
		  ref_fold(ones.data(), ones.size(), 0xffffffff));
}

TEST(Checksum, IpHeaderAndIpv6PseudoHeader)
{
	/* A classic IPv4 header with its checksum field cleared. */
	const u8 iph[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
			    0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
	__sum16 sum = ip_compute_csum(iph, sizeof(iph));

	/* The known checksum of this header is 0xb861 in network order. */
	EXPECT_EQ((u16)sum, 0x61b8);

	u8 saddr[16], daddr[16];
	std::mt19937 rng(11);
	for (int i = 0; i < 16; i++) {
		saddr[i] = (u8)rng();
		daddr[i] = (u8)rng();
	}
	const u32 len = 1234;
	const u8 proto = 6;
	const u32 partial = 0x12345678;
	u8 pseudo[40];
	memcpy(pseudo, saddr, 16);
	memcpy(pseudo + 16, daddr, 16);
	/* Length and protocol in network order. */
	const u8 tail[8] = {0, 0, (u8)(len >> 8), (u8)len, 0, 0, 0, proto};
	memcpy(pseudo + 32, tail, 8);
	EXPECT_EQ((u16)csum_ipv6_magic(saddr, daddr, len, proto, partial),
		  (u16)~ref_fold(pseudo, 40, partial));

	u8 zero[16] = {};
	EXPECT_EQ((u16)csum_ipv6_magic(zero, zero, 0, 0, 0), 0xffff);
}

TEST(Cmdline, WordSearch)
{
	struct {
		const char *cmdline, *option;
		int pos;
	} cases[] = {
		{"quiet=1 quiet", "quiet", 9},
		{"nopti car", "car", 7},
		{"cart", "car", 0},
		{"quiet=1", "quiet", 0},
		{"  \t noxsave\n", "noxsave", 5},
		{"", "quiet", 0},
	};

	for (auto &tc : cases)
		EXPECT_EQ(cmdline_find_option_bool(tc.cmdline, tc.option), tc.pos)
			<< tc.cmdline << " / " << tc.option;
	EXPECT_EQ(cmdline_find_option_bool(nullptr, "quiet"), -1);
}

TEST(Cmdline, ValueSearch)
{
	char buf[8];

	EXPECT_EQ(cmdline_find_option("mem=1G mem=2G", "mem", buf, sizeof(buf)), 2);
	EXPECT_STREQ(buf, "2G");
	/* Too long for the buffer: cut, the full length reported. */
	EXPECT_EQ(cmdline_find_option("x clearcpuid=sse4_2,avx x", "clearcpuid", buf, sizeof(buf)),
		  10);
	EXPECT_STREQ(buf, "sse4_2,");
	/* A size of 0 copies nothing. */
	memcpy(buf, "keepme", 7);
	EXPECT_EQ(cmdline_find_option("mem=512M", "mem", buf, 0), 4);
	EXPECT_STREQ(buf, "keepme");
	EXPECT_EQ(cmdline_find_option("mem nomem=1", "mem", buf, sizeof(buf)), -1);
	EXPECT_EQ(cmdline_find_option(nullptr, "mem", buf, sizeof(buf)), -1);
}

// The search stops after 2,048 bytes even without a NUL: a line of 2,048
// non-NUL bytes right at the end of its allocation is never overrun.
TEST(Cmdline, NeverReadsPastTheBufferSize)
{
	std::vector<char> line(2048, 'a');
	char buf[4];

	line[0] = 'x';
	line[1] = ' ';
	EXPECT_EQ(cmdline_find_option_bool(line.data(), "y"), 0);
	EXPECT_EQ(cmdline_find_option(line.data(), "a", buf, sizeof(buf)), -1);
}

TEST(CpuSignature, FamilyModelStepping)
{
	struct {
		unsigned int sig, family, model, stepping;
	} cases[] = {
		{0x00a20f10, 25, 33, 0},   /* extended family and model count */
		{0x00020510, 5, 1, 0},     /* family 5: extended model ignored */
		{0x000906ea, 6, 0x9e, 10}, /* family 6 takes the extended model */
		{0x00060fb1, 15, 0x6b, 1},
	};

	for (auto &tc : cases) {
		EXPECT_EQ(x86_family(tc.sig), tc.family) << std::hex << tc.sig;
		EXPECT_EQ(x86_model(tc.sig), tc.model) << std::hex << tc.sig;
		EXPECT_EQ(x86_stepping(tc.sig), tc.stepping) << std::hex << tc.sig;
	}
}

TEST(Misc, NumDigits)
{
	struct {
		int val, digits;
	} cases[] = {{-5, 2}, {10, 2}, {0, 1}, {9, 1}, {-1000, 5}, {2147483647, 10},
		     {-2147483647 - 1, 11}};

	for (auto &tc : cases)
		EXPECT_EQ(num_digits(tc.val), tc.digits) << tc.val;
}

TEST(InsnLite, LengthsAndOperands)
{
	struct {
		std::vector<u8> bytes;
		int length;
		bool modrm;
		int opnd_bytes;
	} cases[] = {
		{{0x48, 0x8b, 0x07}, 3, true, 8},                   /* mov (%rdi),%rax */
		{{0x8b, 0x44, 0x24, 0x08}, 4, true, 4},             /* mov 8(%rsp),%eax */
		{{0x48, 0x8b, 0x05, 1, 2, 3, 4}, 7, true, 8},       /* mov x(%rip),%rax */
		{{0x66, 0x89, 0x0e}, 3, true, 2},                   /* mov %cx,(%rsi) */
		{{0x0f, 0xb6, 0x46, 0x10}, 4, true, 1},             /* movzbl 16(%rsi),%eax */
		{{0x48, 0xc7, 0x00, 1, 0, 0, 0}, 7, true, 8},       /* movq $1,(%rax) */
		{{0x65, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0}, 9, true, 8}, /* mov %gs:0,%rax */
		{{0xc3}, 1, false, 0},                              /* ret */
		{{0x0f, 0x0b}, 2, false, 0},                        /* ud2 */
	};

	for (auto &tc : cases) {
		struct insn_lite insn;

		ASSERT_EQ(insn_lite_decode(&insn, tc.bytes.data(), (int)tc.bytes.size()), 0)
			<< "case of length " << tc.length;
		EXPECT_EQ(insn.length, tc.length);
		EXPECT_EQ(insn.has_modrm, tc.modrm);
		if (tc.modrm) {
			EXPECT_EQ(insn.opnd_bytes, tc.opnd_bytes) << "case of length " << tc.length;
		}
	}

	/* Cut short: not decodable. */
	const u8 cut[] = {0x48, 0x8b, 0x05, 1, 2};
	struct insn_lite insn;
	EXPECT_NE(insn_lite_decode(&insn, cut, sizeof(cut)), 0);
}

TEST(InsnLite, MemoryOperandAddress)
{
	struct pt_regs regs = {};
	struct insn_lite insn;

	regs.bx = 0x1000;
	regs.si = 0x20;
	/* mov 0x10(%rbx,%rsi,4),%eax */
	const u8 sib[] = {0x8b, 0x44, 0xb3, 0x10};
	ASSERT_EQ(insn_lite_decode(&insn, sib, sizeof(sib)), 0);
	EXPECT_EQ(insn_lite_addr_ref(&insn, &regs, 0), 0x1000u + 0x20 * 4 + 0x10);
	EXPECT_EQ(insn_lite_modrm_reg_ptr(&insn, &regs), &regs.ax);

	/* mov -8(%rip),%r9: relative to the next instruction. */
	const u8 rip[] = {0x4c, 0x8b, 0x0d, 0xf8, 0xff, 0xff, 0xff};
	ASSERT_EQ(insn_lite_decode(&insn, rip, sizeof(rip)), 0);
	EXPECT_EQ(insn_lite_addr_ref(&insn, &regs, 0x5000), 0x5000u + 7 - 8);
	EXPECT_EQ(insn_lite_modrm_reg_ptr(&insn, &regs), &regs.r9);
}

} // namespace

} // namespace lib_test
