// The instruction decoder against recorded lengths: legacy prefixes and
// their repeats, REX, VEX (both forms) and EVEX, ModRM with SIB and every
// displacement size, RIP-relative operands, memory offsets, far pointers,
// operand-sized immediates, and 32-bit code where C4, C5, 62 and D5 are
// instructions of their own; then the fields one decode fills, and
// buffers that end too soon.
#include <gtest/gtest.h>

#include <arch/insn.h>
#include <korvu/errno.h>

namespace insn_test {

namespace {

// Checks insn_decode() in two ways: a table of encodings is walked twice, once with filler after
// the instruction and once cut at each shorter length, and hand-written byte arrays are decoded so
// that single fields can be read back. Each row names its mode because the same byte can open
// different instructions: c5 begins a VEX prefix in the vmovdqu rows and is lds in a 32-bit one.
// The text serves only failure messages, so mode, bytes and length carry the check. A new row is
// picked up by both walks without further code.
struct Encoding {
	enum insn_mode mode;
	const char *text;
	std::vector<unsigned char> bytes;
	int length;
};

// Lengths as the assembler laid the instructions out.
const Encoding encodings[] = {
	{INSN_MODE_64, "nop", {0x90}, 1},
	{INSN_MODE_64, "xchg %ax,%ax", {0x66, 0x90}, 2},
	{INSN_MODE_64, "data16 xchg %ax,%ax", {0x66, 0x66, 0x90}, 3},
	{INSN_MODE_64, "lock addl $0x1,(%rax)", {0xf0, 0x83, 0x00, 0x01}, 4},
	{INSN_MODE_64, "rep movsb %ds:(%rsi),%es:(%rdi)", {0xf3, 0xa4}, 2},
	{INSN_MODE_64, "movabs $0x1122334455667788,%rax", {0x48, 0xb8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, 10},
	{INSN_MODE_64, "mov $0x11223344,%eax", {0xb8, 0x44, 0x33, 0x22, 0x11}, 5},
	{INSN_MODE_64, "mov $0x1122,%ax", {0x66, 0xb8, 0x22, 0x11}, 4},
	{INSN_MODE_64, "mov 0x12345678(%rip),%rax", {0x48, 0x8b, 0x05, 0x78, 0x56, 0x34, 0x12}, 7},
	{INSN_MODE_64, "mov -0x8(%rbp),%rcx", {0x48, 0x8b, 0x4d, 0xf8}, 4},
	{INSN_MODE_64, "mov 0x10(%rsp,%rcx,8),%edx", {0x8b, 0x54, 0xcc, 0x10}, 4},
	{INSN_MODE_64, "mov (%r12),%r13", {0x4d, 0x8b, 0x2c, 0x24}, 4},
	{INSN_MODE_64, "mov 0x12345678(,%rax,4),%ebx", {0x8b, 0x1c, 0x85, 0x78, 0x56, 0x34, 0x12}, 7},
	{INSN_MODE_64, "lea 0x100(%rbx,%rsi,2),%r8", {0x4c, 0x8d, 0x84, 0x73, 0x00, 0x01, 0x00, 0x00}, 8},
	{INSN_MODE_64, "add $0x7f,%rsp", {0x48, 0x83, 0xc4, 0x7f}, 4},
	{INSN_MODE_64, "add $0x1000,%rsp", {0x48, 0x81, 0xc4, 0x00, 0x10, 0x00, 0x00}, 7},
	{INSN_MODE_64, "addw $0x1234,(%rdi)", {0x66, 0x81, 0x07, 0x34, 0x12}, 5},
	{INSN_MODE_64, "imul $0x64,%rax,%rax", {0x48, 0x6b, 0xc0, 0x64}, 4},
	{INSN_MODE_64, "imul $0x5,%ecx,%edx", {0x6b, 0xd1, 0x05}, 3},
	{INSN_MODE_64, "test $0x12345678,%eax", {0xa9, 0x78, 0x56, 0x34, 0x12}, 5},
	{INSN_MODE_64, "testb $0x1,(%rax)", {0xf6, 0x00, 0x01}, 3},
	{INSN_MODE_64, "testl $0x1,(%rax)", {0xf7, 0x00, 0x01, 0x00, 0x00, 0x00}, 6},
	{INSN_MODE_64, "notl (%rax)", {0xf7, 0x10}, 2},
	{INSN_MODE_64, "call *%rax", {0xff, 0xd0}, 2},
	{INSN_MODE_64, "call *0x8(%rax)", {0xff, 0x50, 0x08}, 3},
	{INSN_MODE_64, "jmp *0x0(%rip)", {0xff, 0x25, 0x00, 0x00, 0x00, 0x00}, 6},
	{INSN_MODE_64, "push $0x12345678", {0x68, 0x78, 0x56, 0x34, 0x12}, 5},
	{INSN_MODE_64, "push $0x1", {0x6a, 0x01}, 2},
	{INSN_MODE_64, "push %r15", {0x41, 0x57}, 2},
	{INSN_MODE_64, "pop %rbx", {0x5b}, 1},
	{INSN_MODE_64, "ret", {0xc3}, 1},
	{INSN_MODE_64, "ret $0x8", {0xc2, 0x08, 0x00}, 3},
	{INSN_MODE_64, "enter $0x10,$0x0", {0xc8, 0x10, 0x00, 0x00}, 4},
	{INSN_MODE_64, "leave", {0xc9}, 1},
	{INSN_MODE_64, "int3", {0xcc}, 1},
	{INSN_MODE_64, "int $0x80", {0xcd, 0x80}, 2},
	{INSN_MODE_64, "syscall", {0x0f, 0x05}, 2},
	{INSN_MODE_64, "jmp 0x18b", {0xe9, 0xfb, 0x00, 0x00, 0x00}, 5},
	{INSN_MODE_64, "jne 0x190", {0x0f, 0x85, 0xfa, 0x00, 0x00, 0x00}, 6},
	{INSN_MODE_64, "je 0x98", {0x74, 0x00}, 2},
	{INSN_MODE_64, "loop 0x9a", {0xe2, 0x00}, 2},
	{INSN_MODE_64, "movabs 0x1122334455667788,%al", {0xa0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, 9},
	{INSN_MODE_64, "movabs %eax,0x1122334455667788", {0xa3, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, 9},
	{INSN_MODE_64, "movzbl (%rax),%eax", {0x0f, 0xb6, 0x00}, 3},
	{INSN_MODE_64, "movsbq %al,%rax", {0x48, 0x0f, 0xbe, 0xc0}, 4},
	{INSN_MODE_64, "bswap %eax", {0x0f, 0xc8}, 2},
	{INSN_MODE_64, "cpuid", {0x0f, 0xa2}, 2},
	{INSN_MODE_64, "rdtsc", {0x0f, 0x31}, 2},
	{INSN_MODE_64, "wrmsr", {0x0f, 0x30}, 2},
	{INSN_MODE_64, "cmpxchg16b (%rdi)", {0x48, 0x0f, 0xc7, 0x0f}, 4},
	{INSN_MODE_64, "bt $0x3,%eax", {0x0f, 0xba, 0xe0, 0x03}, 4},
	{INSN_MODE_64, "shld $0x4,%eax,%ebx", {0x0f, 0xa4, 0xc3, 0x04}, 4},
	{INSN_MODE_64, "shr $0x3,%eax", {0xc1, 0xe8, 0x03}, 3},
	{INSN_MODE_64, "shl %cl,%eax", {0xd3, 0xe0}, 2},
	{INSN_MODE_64, "endbr64", {0xf3, 0x0f, 0x1e, 0xfa}, 4},
	{INSN_MODE_64, "ud2", {0x0f, 0x0b}, 2},
	{INSN_MODE_64, "movdqu (%rax),%xmm0", {0xf3, 0x0f, 0x6f, 0x00}, 4},
	{INSN_MODE_64, "movaps %xmm1,%xmm2", {0x0f, 0x28, 0xd1}, 3},
	{INSN_MODE_64, "pshufd $0x1b,%xmm0,%xmm1", {0x66, 0x0f, 0x70, 0xc8, 0x1b}, 5},
	{INSN_MODE_64, "psrlq $0x4,%xmm3", {0x66, 0x0f, 0x73, 0xd3, 0x04}, 5},
	{INSN_MODE_64, "pshufb %xmm1,%xmm0", {0x66, 0x0f, 0x38, 0x00, 0xc1}, 5},
	{INSN_MODE_64, "palignr $0x3,%xmm1,%xmm0", {0x66, 0x0f, 0x3a, 0x0f, 0xc1, 0x03}, 6},
	{INSN_MODE_64, "crc32 %al,%eax", {0xf2, 0x0f, 0x38, 0xf0, 0xc0}, 5},
	{INSN_MODE_64, "vmovdqu (%rax),%ymm0", {0xc5, 0xfe, 0x6f, 0x00}, 4},
	{INSN_MODE_64, "vpaddd %ymm2,%ymm1,%ymm0", {0xc5, 0xf5, 0xfe, 0xc2}, 4},
	{INSN_MODE_64, "vmovdqu 0x40(%rax,%rbx,4),%xmm9", {0xc5, 0x7a, 0x6f, 0x4c, 0x98, 0x40}, 6},
	{INSN_MODE_64, "vpshufd $0x1b,%ymm0,%ymm1", {0xc5, 0xfd, 0x70, 0xc8, 0x1b}, 5},
	{INSN_MODE_64, "vpermq $0x4e,%ymm0,%ymm1", {0xc4, 0xe3, 0xfd, 0x00, 0xc8, 0x4e}, 6},
	{INSN_MODE_64, "vzeroupper", {0xc5, 0xf8, 0x77}, 3},
	{INSN_MODE_64, "vpsrld $0x3,%ymm1,%ymm2", {0xc5, 0xed, 0x72, 0xd1, 0x03}, 5},
	{INSN_MODE_64, "andn %eax,%ebx,%ecx", {0xc4, 0xe2, 0x60, 0xf2, 0xc8}, 5},
	{INSN_MODE_64, "vmovdqu64 (%rax),%zmm0", {0x62, 0xf1, 0xfe, 0x48, 0x6f, 0x00}, 6},
	{INSN_MODE_64, "vpaddd %zmm2,%zmm1,%zmm0", {0x62, 0xf1, 0x75, 0x48, 0xfe, 0xc2}, 6},
	{INSN_MODE_64, "vpternlogd $0xff,%zmm1,%zmm2,%zmm3", {0x62, 0xf3, 0x6d, 0x48, 0x25, 0xd9, 0xff}, 7},
	{INSN_MODE_64, "vmovdqu32 0x40(%rax),%zmm1", {0x62, 0xf1, 0x7e, 0x48, 0x6f, 0x48, 0x01}, 7},
	{INSN_MODE_64, "kmovw %k1,%k2", {0xc5, 0xf8, 0x90, 0xd1}, 4},
	{INSN_MODE_64, "flds (%rax)", {0xd9, 0x00}, 2},
	{INSN_MODE_64, "fxsave (%rax)", {0x0f, 0xae, 0x00}, 3},
	{INSN_MODE_64, "ldmxcsr (%rax)", {0x0f, 0xae, 0x10}, 3},
	{INSN_MODE_64, "prefetcht0 (%rax)", {0x0f, 0x18, 0x08}, 3},
	{INSN_MODE_64, "xbegin 0x152", {0xc7, 0xf8, 0x0a, 0x00, 0x00, 0x00}, 6},
	{INSN_MODE_32, "inc %eax", {0x40}, 1},
	{INSN_MODE_32, "les (%eax),%ecx", {0xc4, 0x08}, 2},
	{INSN_MODE_32, "lds 0x4(%ebx),%edx", {0xc5, 0x53, 0x04}, 3},
	{INSN_MODE_32, "bound %eax,(%ecx)", {0x62, 0x01}, 2},
	{INSN_MODE_32, "aad $0xa", {0xd5, 0x0a}, 2},
	{INSN_MODE_32, "lcall $0x10,$0x12345678", {0x9a, 0x78, 0x56, 0x34, 0x12, 0x10, 0x00}, 7},
	{INSN_MODE_32, "ljmp $0x10,$0x1234", {0xea, 0x34, 0x12, 0x00, 0x00, 0x10, 0x00}, 7},
	{INSN_MODE_32, "mov (%bx,%si),%eax", {0x67, 0x8b, 0x00}, 3},
	{INSN_MODE_32, "addr16 mov 0x1234,%eax", {0x67, 0xa1, 0x34, 0x12}, 4},
	{INSN_MODE_32, "mov 0x12(%bp,%di),%eax", {0x67, 0x8b, 0x43, 0x12}, 4},
	{INSN_MODE_32, "mov 0x12345678,%eax", {0xa1, 0x78, 0x56, 0x34, 0x12}, 5},
	{INSN_MODE_32, "vmovdqu (%eax),%ymm0", {0xc5, 0xfe, 0x6f, 0x00}, 4},
	{INSN_MODE_32, "push $0x12345678", {0x68, 0x78, 0x56, 0x34, 0x12}, 5},
	{INSN_MODE_32, "mov 0x4(%esp),%eax", {0x8b, 0x44, 0x24, 0x04}, 4},
};

// Every row is decoded from a buffer longer than the instruction, so the length has to come from
// the decoder's own reading of prefixes, opcode and operands and cannot fall out of where the
// buffer ends.
TEST(InsnDecode, LengthsMatchTheAssembledInstructions)
{
	for (const Encoding &e : encodings) {
		struct insn insn;
		// Trailing bytes must not be taken into the instruction.
		std::vector<unsigned char> buf = e.bytes;
		// The filler leaves room for a decoder that takes too much: it then returns 0 with a wrong
		// length, which the last check reports, instead of stopping with -ENODATA at the end of
		// the row's bytes.
		buf.resize(MAX_INSN_SIZE, 0xcc);

		// The length column is written by hand beside the bytes, so a slip in a new row is caught
		// here first, before the decoder gets the blame. ASSERT leaves the test at that row, while
		// the EXPECT lines below go on to the next one.
		ASSERT_EQ(e.bytes.size(), (size_t)e.length) << e.text;
		EXPECT_EQ(insn_decode(&insn, buf.data(), (int)buf.size(), e.mode), 0) << e.text;
		EXPECT_EQ(insn.length, e.length) << e.text;
	}
}

// Cuts each encoding at every length from 0 to one less than its own; the 7-byte mov
// 0x12345678(%rip),%rax is tried with 0 to 6 bytes. No cut may pass as a shorter instruction, and
// the error must be -ENODATA, which tells a caller that bytes ran out, as distinct from the
// -EINVAL of a refused encoding.
TEST(InsnDecode, BuffersThatEndInsideTheInstructionGiveNoData)
{
	for (const Encoding &e : encodings) {
		for (int len = 0; len < e.length; len++) {
			struct insn insn;

			// The row's own bytes are passed with a smaller len, so the bytes behind the cut are
			// still there and correct. A decoder that ignored len would therefore succeed, and the
			// check would show it.
			EXPECT_EQ(insn_decode(&insn, e.bytes.data(), len, e.mode), -ENODATA) << e.text << " cut to " << len;
		}
	}
}

// One struct insn serves all the decodes in turn and is never cleared in between, so each decode
// has to set or reset the fields checked after it. Each decode is an ASSERT because the fields
// mean nothing once it has failed.
TEST(InsnDecode, FieldsOfOneDecode)
{
	struct insn insn;

	// 66 66 90: one stored prefix, counted twice; the repeat does not
	// toggle the operand size back.
	const unsigned char nop66[] = {0x66, 0x66, 0x90};
	ASSERT_EQ(insn_decode(&insn, nop66, sizeof(nop66), INSN_MODE_64), 0);
	EXPECT_EQ(insn.prefixes.nbytes, 2);
	EXPECT_EQ(insn.prefixes.bytes[0], 0x66);
	EXPECT_EQ(insn.prefixes.bytes[1], 0);
	// Slot 3 is expected to hold the last prefix read, even when it is a repeat that got no slot
	// of its own. Code that lists the distinct prefixes must allow for this copy.
	EXPECT_EQ(insn.prefixes.bytes[3], 0x66);
	EXPECT_EQ(insn.opnd_bytes, 2);

	// mov 0x12345678(%rip),%rax: REX.W, RIP-relative, a 4-byte displacement.
	const unsigned char riprel[] = {0x48, 0x8b, 0x05, 0x78, 0x56, 0x34, 0x12};
	// The one decode here that passes INSN_MODE_KERN. REX.W and the 8-byte address size expected
	// below hold only if that mode decodes as 64-bit code.
	ASSERT_EQ(insn_decode(&insn, riprel, sizeof(riprel), INSN_MODE_KERN), 0);
	EXPECT_EQ(insn.rex_prefix.nbytes, 1);
	EXPECT_EQ(insn.opnd_bytes, 8);
	EXPECT_EQ(insn.addr_bytes, 8);
	EXPECT_EQ(insn.displacement.nbytes, 4);
	EXPECT_EQ(insn.displacement.value, 0x12345678);
	EXPECT_TRUE(insn_rip_relative(&insn));
	// The offset counts the bytes ahead of the displacement: REX, opcode and ModRM, 1 + 1 + 1 = 3.
	EXPECT_EQ(insn_offset_displacement(&insn), 3);

	// mov -0x8(%rbp),%rcx: a sign-extended byte displacement, not RIP-relative.
	const unsigned char disp8[] = {0x48, 0x8b, 0x4d, 0xf8};
	ASSERT_EQ(insn_decode(&insn, disp8, sizeof(disp8), INSN_MODE_64), 0);
	// The byte f8 widens to -8, not 248. ModRM 4d has mod 01, so r/m 101 means RBP here; only mod
	// 00 turns it into the RIP-relative form.
	EXPECT_EQ(insn.displacement.value, -8);
	EXPECT_FALSE(insn_rip_relative(&insn));

	// mov 0x12345678(,%rax,4),%ebx: SIB with no base, so 4 displacement bytes.
	const unsigned char sib[] = {0x8b, 0x1c, 0x85, 0x78, 0x56, 0x34, 0x12};
	ASSERT_EQ(insn_decode(&insn, sib, sizeof(sib), INSN_MODE_64), 0);
	EXPECT_EQ(insn.sib.nbytes, 1);
	// 0x85 splits into scale 10 (times 4), index 000 (RAX) and base 101. Under mod 00 that base
	// means none and calls for a 32-bit displacement, although mod 00 otherwise brings none.
	EXPECT_EQ(insn.sib.value, 0x85);
	EXPECT_EQ(insn.displacement.value, 0x12345678);

	// movabs $imm64,%rax: the immediate in two halves.
	const unsigned char movabs[] = {0x48, 0xb8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
	ASSERT_EQ(insn_decode(&insn, movabs, sizeof(movabs), INSN_MODE_64), 0);
	// The low half comes first in memory: 88 77 66 55 reads as 0x55667788, and the next four bytes
	// as 0x11223344.
	EXPECT_EQ((unsigned)insn.immediate1.value, 0x55667788U);
	EXPECT_EQ((unsigned)insn.immediate2.value, 0x11223344U);

	// push $1 forces 64-bit operands; add $0x7f sign-extends its byte.
	const unsigned char push[] = {0x6a, 0x01};
	ASSERT_EQ(insn_decode(&insn, push, sizeof(push), INSN_MODE_64), 0);
	EXPECT_EQ(insn.opnd_bytes, 8);
	const unsigned char addneg[] = {0x48, 0x83, 0xc4, 0x80};
	ASSERT_EQ(insn_decode(&insn, addneg, sizeof(addneg), INSN_MODE_64), 0);
	// The immediate byte is 0x80, so sign extension shows: it must read as -128, not 128. A byte
	// such as 0x7f would give 127 either way.
	EXPECT_EQ(insn.immediate.value, -128);

	// enter $0x10,$0: a word and a second byte immediate.
	const unsigned char enter[] = {0xc8, 0x10, 0x00, 0x07};
	ASSERT_EQ(insn_decode(&insn, enter, sizeof(enter), INSN_MODE_64), 0);
	EXPECT_EQ(insn.immediate.value, 0x10);
	// The last byte is 7 rather than 0, so a second immediate that was never filled in cannot pass
	// for one that was read.
	EXPECT_EQ(insn.immediate2.value, 7);

	// vpermq: a three-byte VEX with W set, map 3, an immediate.
	const unsigned char vpermq[] = {0xc4, 0xe3, 0xfd, 0x00, 0xc8, 0x4e};
	ASSERT_EQ(insn_decode(&insn, vpermq, sizeof(vpermq), INSN_MODE_64), 0);
	EXPECT_EQ(insn.vex_prefix.nbytes, 3);
	// The low five bits of e3 give map 3. In fd the top bit is W, which makes the operands 8 bytes
	// with no REX prefix present, and the low two bits 01 are pp.
	EXPECT_EQ(insn_vex_m_bits(&insn), 3);
	EXPECT_EQ(insn_vex_p_bits(&insn), 1);
	EXPECT_EQ(insn.opnd_bytes, 8);
	EXPECT_EQ(insn.immediate.value, 0x4e);

	// The two-byte VEX keeps vvvv, L and pp where the three-byte one has them.
	const unsigned char vpaddd[] = {0xc5, 0xf5, 0xfe, 0xc2};
	ASSERT_EQ(insn_decode(&insn, vpaddd, sizeof(vpaddd), INSN_MODE_64), 0);
	// The top bit of this byte is R in the two-byte form but W in the three-byte one. It is masked
	// off, f5 to 75, so that code reading slot 2 does not take R for W.
	EXPECT_EQ(insn.vex_prefix.bytes[2], 0xf5 & 0x7f);
	// The two-byte form has no map field and implies the 0f map, so the helper must answer 1
	// without a byte to read it from.
	EXPECT_EQ(insn_vex_m_bits(&insn), 1);
	EXPECT_TRUE(insn_is_avx(&insn));
	EXPECT_FALSE(insn_is_evex(&insn));

	// 16-bit addressing: 67 in 32-bit code.
	const unsigned char addr16[] = {0x67, 0x8b, 0x43, 0x12};
	ASSERT_EQ(insn_decode(&insn, addr16, sizeof(addr16), INSN_MODE_32), 0);
	EXPECT_EQ(insn.addr_bytes, 2);
	EXPECT_EQ(insn.sib.nbytes, 0);
	// ModRM 43 has mod 01, hence one displacement byte; 16-bit addressing has no SIB byte for any
	// r/m.
	EXPECT_EQ(insn.displacement.nbytes, 1);
}

// Covers the bounds the decoder keeps for itself, whatever the buffer holds: how many prefixes it
// stores, how far it reads, what it skips in front of an instruction and what it refuses.
TEST(InsnDecode, PrefixLimitsAndTheWindow)
{
	struct insn insn;

	// Five distinct legacy prefixes: the fifth byte is taken as the opcode.
	const unsigned char five[] = {0x66, 0x67, 0xf0, 0x2e, 0x3e, 0x90};
	ASSERT_EQ(insn_decode(&insn, five, sizeof(five), INSN_MODE_64), 0);
	EXPECT_EQ(insn.prefixes.nbytes, 4);
	EXPECT_EQ(insn.opcode.bytes[0], 0x3e);
	// Four prefixes and the 3e taken as opcode make 5; the 90 behind them is left unread.
	EXPECT_EQ(insn.length, 5);

	// No instruction reads past fifteen bytes, however long the buffer.
	std::vector<unsigned char> prefixes(14, 0x66);
	prefixes.push_back(0x81);
	prefixes.push_back(0xc0);
	prefixes.resize(32, 0);
	// The fourteen 66 bytes are one distinct prefix repeated, so the limit of four does not end
	// them. Opcode 81 is then the fifteenth byte and its ModRM would be the sixteenth, so data
	// runs out at the window although 32 bytes were handed in.
	EXPECT_EQ(insn_decode(&insn, prefixes.data(), (int)prefixes.size(), INSN_MODE_64), -ENODATA);
	// Read after a failed decode: both pointers are set before any byte is taken, and the end is
	// clamped to the window instead of start plus 32.
	EXPECT_EQ(insn.end_kaddr - insn.kaddr, MAX_INSN_SIZE);

	// The forced-emulation marker is skipped and counted.
	const unsigned char kvm_cpuid[] = {0x0f, 0x0b, 'k', 'v', 'm', 0x0f, 0xa2};
	ASSERT_EQ(insn_decode(&insn, kvm_cpuid, sizeof(kvm_cpuid), INSN_MODE_64), 0);
	EXPECT_EQ(insn.emulate_prefix_size, 5);
	// The length includes the marker: 5 bytes of it and 2 of cpuid. The opcode field starts behind
	// it, so its second byte is a2 and not the 0b of the marker.
	EXPECT_EQ(insn.length, 7);
	EXPECT_EQ(insn.opcode.bytes[1], 0xa2);

	// A VEX prefix on an opcode that has no VEX form is refused.
	const unsigned char bad_vex[] = {0xc5, 0xf8, 0x05};
	// All the bytes are present, so the answer is -EINVAL; a longer buffer would not help.
	EXPECT_EQ(insn_decode(&insn, bad_vex, sizeof(bad_vex), INSN_MODE_64), -EINVAL);
}

} // namespace

} // namespace insn_test
