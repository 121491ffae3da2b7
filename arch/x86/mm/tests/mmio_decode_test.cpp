// Host tests of the MMIO tracer's decoder: the kind, widths and values of
// the move-class instructions drivers use on device registers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <korvu/mmiotrace.h>
#include <arch/ptrace.h>

namespace mmio_decode_test {

// Feeds hand-assembled x86 instruction bytes to the decoder and checks the kind, widths and value
// it reports. Each table row holds one instruction and the answers expected for it; a loop passes
// the address of the bytes to the get_ins_* functions, so the instructions are read as data and
// not executed. Register operands are looked up in a made-up register set, while immediates come
// from the instruction bytes themselves.
struct Case {
	const char *what;
	std::vector<unsigned char> bytes;
	enum reason_type kind;
	unsigned int mem_width;
	unsigned int reg_width;
	unsigned long value; // the register's (reads and writes) or the immediate
};

static struct pt_regs sample_regs()
{
	struct pt_regs r;

	// Registers not set below read as 0, so picking one of them by mistake shows up as a wrong
	// value.
	memset(&r, 0, sizeof(r));
	r.ax = 0x1122334455667788UL;
	r.cx = 0x99aabbccddeeff00UL;
	r.dx = 0x0102030405060708UL;
	r.bx = 0xa1a2a3a4a5a6a7a8UL;
	r.sp = 0xffff888000001230UL;
	r.bp = 0x5555666677778888UL;
	r.r8 = 0x8888888888888888UL;
	r.r10 = 0x1010101010101010UL;
	return r;
}

TEST(MmioDecode, MoveInstructions)
{
	// The value is the named register cut to reg_width, for loads too: 0f b6 07 reads one byte of
	// memory but expects eax, 0x55667788. In 88 67 04 register field 4 means ah, 0x77; a 40 prefix
	// turns the same field into spl, 0x30.
	const Case cases[] = {
		{"16-bit store", {0x66, 0x89, 0x07}, REG_WRITE, 2, 2, 0x7788},
		{"32-bit store", {0x89, 0x07}, REG_WRITE, 4, 4, 0x55667788},
		{"64-bit load", {0x48, 0x8b, 0x07}, REG_READ, 8, 8, 0x1122334455667788UL},
		{"byte load zero-extended", {0x0f, 0xb6, 0x07}, REG_READ, 1, 4, 0x55667788},
		{"word load sign-extended", {0x0f, 0xbf, 0x07}, REG_READ, 2, 4, 0x55667788},
		{"store of ah", {0x88, 0x67, 0x04}, REG_WRITE, 1, 1, 0x77},
		{"REX makes it the low byte of sp", {0x40, 0x88, 0x67, 0x04}, REG_WRITE, 1, 1, 0x30},
		{"store of r10 by REX.R", {0x4c, 0x89, 0x17}, REG_WRITE, 8, 8, 0x1010101010101010UL},
		{"load with an FS override", {0x64, 0x8b, 0x03}, REG_READ, 4, 4, 0x55667788},
		{"stos of eax", {0xab}, REG_WRITE, 4, 4, 0x55667788},
		{"stos of al", {0xaa}, REG_WRITE, 1, 1, 0x88},
	};
	struct pt_regs regs = sample_regs();

	for (const auto &c : cases) {
		unsigned long addr = (unsigned long)c.bytes.data();

		EXPECT_EQ(get_ins_type(addr), c.kind) << c.what;
		EXPECT_EQ(get_ins_mem_width(addr), c.mem_width) << c.what;
		EXPECT_EQ(get_ins_reg_width(addr), c.reg_width) << c.what;
		EXPECT_EQ(get_ins_reg_val(addr, &regs), c.value) << c.what;
	}
}

TEST(MmioDecode, ImmediateStores)
{
	// Immediates are little-endian and follow any displacement. In c7 05 the ModRM byte implies
	// four displacement bytes, so the immediate starts at byte 6, and ef be ad de must give
	// 0xdeadbeef without sign extension.
	const Case cases[] = {
		{"32-bit immediate past a byte displacement", {0xc7, 0x47, 0x10, 0x78, 0x56, 0x34, 0x12}, IMM_WRITE, 4, 4,
		 0x12345678},
		{"16-bit immediate", {0x66, 0xc7, 0x07, 0x34, 0x12}, IMM_WRITE, 2, 2, 0x1234},
		{"byte immediate past a 32-bit displacement", {0xc6, 0x87, 0x00, 0x01, 0x00, 0x00, 0x5a}, IMM_WRITE, 1, 1,
		 0x5a},
		{"RIP-relative store", {0xc7, 0x05, 0x00, 0x00, 0x00, 0x00, 0xef, 0xbe, 0xad, 0xde}, IMM_WRITE, 4, 4,
		 0xdeadbeef},
	};

	for (const auto &c : cases) {
		unsigned long addr = (unsigned long)c.bytes.data();

		EXPECT_EQ(get_ins_type(addr), c.kind) << c.what;
		EXPECT_EQ(get_ins_mem_width(addr), c.mem_width) << c.what;
		EXPECT_EQ(get_ins_imm_val(addr), c.value) << c.what;
	}
}

TEST(MmioDecode, OtherInstructionsAreNotDecoded)
{
	// A read-modify-write (add $1 to memory) and an OR into memory.
	const std::vector<unsigned char> add = {0x83, 0x07, 0x01, 0x00}, orr = {0x09, 0x07, 0x00};
	struct pt_regs regs = sample_regs();

	EXPECT_EQ(get_ins_type((unsigned long)add.data()), OTHERS);
	EXPECT_EQ(get_ins_type((unsigned long)orr.data()), OTHERS);
	EXPECT_EQ(get_ins_mem_width((unsigned long)add.data()), 0u);
	// The OR names eax, which is nonzero in the sample, so 0 shows that the register was not
	// looked up.
	EXPECT_EQ(get_ins_reg_val((unsigned long)orr.data(), &regs), 0UL);
	EXPECT_EQ(get_ins_imm_val((unsigned long)orr.data()), 0UL);
}

} // namespace mmio_decode_test
