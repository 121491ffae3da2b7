// Hand-written call-frame programs, converted into unwind entries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "call_frame.h"
#include "orc_tables.h"

using namespace korvu_tools;

namespace {

constexpr uint64_t kSection = 0xffffffff82000000ULL;
constexpr uint64_t kText = 0xffffffff81000000ULL;

using Bytes = std::vector<uint8_t>;

void uleb(Bytes &b, uint64_t v)
{
	do {
		uint8_t c = v & 0x7f;
		v >>= 7;
		b.push_back(c | (v ? 0x80 : 0));
	} while (v);
}

void sleb(Bytes &b, int64_t v)
{
	for (;;) {
		uint8_t c = v & 0x7f;
		v >>= 7;
		bool done = (v == 0 && !(c & 0x40)) || (v == -1 && (c & 0x40));
		b.push_back(c | (done ? 0 : 0x80));
		if (done)
			return;
	}
}

void u32(Bytes &b, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		b.push_back((uint8_t)(v >> (8 * i)));
}

// Instructions, as the assembler writes them for x86-64 (data alignment -8).
Bytes adv(unsigned n) { return n < 64 ? Bytes{(uint8_t)(0x40 | n)} : Bytes{0x02, (uint8_t)n}; }
Bytes cfa_off(unsigned n) { Bytes b{0x0e}; uleb(b, n); return b; }
Bytes cfa(unsigned reg, unsigned off) { Bytes b{0x0c}; uleb(b, reg); uleb(b, off); return b; }
Bytes cfa_reg(unsigned reg) { Bytes b{0x0d}; uleb(b, reg); return b; }
Bytes saved(unsigned reg, int cfa_minus) { Bytes b{(uint8_t)(0x80 | reg)}; uleb(b, cfa_minus / 8); return b; }
Bytes restore(unsigned reg) { return Bytes{(uint8_t)(0xc0 | reg)}; }
Bytes undefined(unsigned reg) { Bytes b{0x07}; uleb(b, reg); return b; }
Bytes remember() { return Bytes{0x0a}; }
Bytes restore_state() { return Bytes{0x0b}; }
Bytes cfa_expr(const Bytes &e) { Bytes b{0x0f}; uleb(b, e.size()); b.insert(b.end(), e.begin(), e.end()); return b; }
Bytes reg_expr(unsigned reg, const Bytes &e)
{
	Bytes b{0x10};
	uleb(b, reg);
	uleb(b, e.size());
	b.insert(b.end(), e.begin(), e.end());
	return b;
}
Bytes breg(unsigned reg, int64_t off) { Bytes b{(uint8_t)(0x70 + reg)}; sleb(b, off); return b; }

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes b;
	for (const Bytes &p : parts)
		b.insert(b.end(), p.begin(), p.end());
	return b;
}

// An .eh_frame section: common entries and function entries, with
// PC-relative 4-byte pointers.
struct EhFrame {
	Bytes b;

	size_t cie(const std::string &aug = "zR", const Bytes &initial = cat({cfa(7, 8), saved(16, 8)}))
	{
		size_t start = b.size();
		Bytes body;
		u32(body, 0);
		body.push_back(1);
		body.insert(body.end(), aug.begin(), aug.end());
		body.push_back(0);
		uleb(body, 1);
		sleb(body, -8);
		body.push_back(16);
		Bytes data;
		for (size_t i = 1; i < aug.size(); i++)
			if (aug[i] == 'R')
				data.push_back(0x1b); // PC-relative, signed 4 bytes
		uleb(body, data.size());
		body.insert(body.end(), data.begin(), data.end());
		body.insert(body.end(), initial.begin(), initial.end());
		while ((body.size() + 4) % 8)
			body.push_back(0);
		u32(b, (uint32_t)body.size());
		b.insert(b.end(), body.begin(), body.end());
		return start;
	}

	void fde(size_t cie_at, uint64_t pc, uint32_t range, const Bytes &insns)
	{
		size_t start = b.size();
		Bytes body;
		u32(body, (uint32_t)(start + 4 - cie_at));
		int64_t rel = (int64_t)(pc - (kSection + start + 8));
		u32(body, (uint32_t)rel);
		u32(body, range);
		uleb(body, 0);
		body.insert(body.end(), insns.begin(), insns.end());
		while ((body.size() + 4) % 8)
			body.push_back(0);
		u32(b, (uint32_t)body.size());
		b.insert(b.end(), body.begin(), body.end());
	}
};

// An expected entry: address, SP base and offset, BP base and offset,
// type, signal.
struct Want {
	uint64_t off;
	unsigned sp_reg;
	int sp_offset;
	unsigned bp_reg;
	int bp_offset;
	unsigned type;
	unsigned signal;
};

constexpr Want undef(uint64_t off) { return {off, 0, 0, 0, 0, ORC_TYPE_UNDEFINED, 0}; }

OrcTable convert(const EhFrame &eh, const std::vector<unwind_hint> &hints = {})
{
	std::vector<FunctionFrames> fns;
	std::string err;

	EXPECT_TRUE(parse_eh_frame(eh.b, kSection, &fns, &err)) << err;
	return build_orc_table(fns, hints, kText);
}

void expect_table(const OrcTable &t, const std::vector<Want> &want)
{
	ASSERT_EQ(t.ips.size(), want.size());
	for (size_t i = 0; i < want.size(); i++) {
		const orc_entry &e = t.entries[i];
		SCOPED_TRACE("entry " + std::to_string(i));
		EXPECT_EQ(t.ips[i] - kText, want[i].off);
		EXPECT_EQ(e.sp_reg, want[i].sp_reg);
		EXPECT_EQ(e.sp_offset, want[i].sp_offset);
		EXPECT_EQ(e.bp_reg, want[i].bp_reg);
		EXPECT_EQ(e.bp_offset, want[i].bp_offset);
		EXPECT_EQ(e.type, want[i].type);
		EXPECT_EQ(e.signal, want[i].signal);
	}
}

constexpr unsigned SP = ORC_REG_SP, BP = ORC_REG_BP, PREV = ORC_REG_PREV_SP, CALL = ORC_TYPE_CALL;

} // namespace

// push %rbp; push %rbx; ...; pop %rbx; pop %rbp; ret
TEST(OrcConvert, PushesAndPopsFollowTheStackPointer)
{
	EhFrame eh;
	size_t c = eh.cie();
	eh.fde(c, kText + 0x100, 0x40,
	       cat({adv(1), cfa_off(16), saved(6, 16), adv(1), cfa_off(24), saved(3, 24), adv(0x30), restore(3),
		    cfa_off(16), adv(1), restore(6), cfa_off(8)}));

	OrcTable t = convert(eh);
	EXPECT_EQ(t.unconvertible, 0u);
	expect_table(t, {undef(0), {0x100, SP, 8, 0, 0, CALL, 0}, {0x101, SP, 16, PREV, -16, CALL, 0},
			 {0x102, SP, 24, PREV, -16, CALL, 0}, {0x132, SP, 16, PREV, -16, CALL, 0},
			 {0x133, SP, 8, 0, 0, CALL, 0}, undef(0x140)});
}

// A function that keeps a frame pointer; an early return in the middle
// remembers and restores the body's state.
TEST(OrcConvert, FramePointerAndRememberedState)
{
	EhFrame eh;
	size_t c = eh.cie();
	eh.fde(c, kText + 0x200, 0x30,
	       cat({adv(1), cfa_off(16), saved(6, 16), adv(3), cfa_reg(6), adv(8), remember(), cfa(7, 8),
		    restore(6), adv(1), restore_state(), adv(0x10), cfa(7, 8)}));

	expect_table(convert(eh), {undef(0),
				   {0x200, SP, 8, 0, 0, CALL, 0},
				   {0x201, SP, 16, PREV, -16, CALL, 0},
				   {0x204, BP, 16, PREV, -16, CALL, 0},
				   {0x20c, SP, 8, 0, 0, CALL, 0},
				   {0x20d, BP, 16, PREV, -16, CALL, 0},
				   {0x21d, SP, 8, PREV, -16, CALL, 0},
				   undef(0x230)});
}

// A realigned stack: the frame address is read through BP, and BP itself
// is saved where BP points.
TEST(OrcConvert, RealignedStackReadsTheFrameAddressThroughBp)
{
	EhFrame eh;
	size_t c = eh.cie();
	eh.fde(c, kText + 0x300, 0x20,
	       cat({adv(4), cfa_expr(cat({breg(6, -8), Bytes{0x06}})), reg_expr(6, breg(6, 0))}));

	expect_table(convert(eh), {undef(0),
				   {0x300, SP, 8, 0, 0, CALL, 0},
				   {0x304, ORC_REG_BP_INDIRECT, -8, ORC_REG_BP, 0, CALL, 0},
				   undef(0x320)});
}

// What an entry cannot say becomes an undefined entry, counted; the
// outermost frame (no return address) ends the stack; a signal frame's
// entries carry the signal bit.
TEST(OrcConvert, UnsupportedRulesEndOfStackAndSignalFrames)
{
	EhFrame eh;
	size_t c = eh.cie();
	size_t sig = eh.cie("zRS");
	eh.fde(c, kText + 0x400, 0x10, cat({adv(2), cfa(0, 8), adv(2), cfa(7, 8), saved(16, 16)}));
	eh.fde(c, kText + 0x410, 0x10, undefined(16));
	eh.fde(sig, kText + 0x420, 0x10, cat({adv(1), cfa(7, 24)}));

	OrcTable t = convert(eh);
	EXPECT_EQ(t.unconvertible, 2u);
	EXPECT_NE(t.first_problem.find("0x"), std::string::npos);
	expect_table(t, {undef(0),
			 {0x400, SP, 8, 0, 0, CALL, 0},
			 undef(0x402),
			 {0x410, SP, 8, 0, 0, ORC_TYPE_END_OF_STACK, 0},
			 {0x420, SP, 8, 0, 0, CALL, 1},
			 {0x421, SP, 24, 0, 0, CALL, 1},
			 undef(0x430)});
}

// A function that starts where another ends takes the address; a gap gets
// an undefined entry; equal neighbours merge; a hint wins over the rows at
// its address and holds until the next entry.
TEST(OrcConvert, FunctionBoundariesAndHints)
{
	EhFrame eh;
	size_t c = eh.cie();
	eh.fde(c, kText + 0x500, 0x10, Bytes{});
	eh.fde(c, kText + 0x510, 0x10, Bytes{});
	eh.fde(c, kText + 0x540, 0x10, cat({adv(4), cfa_off(16)}));

	unwind_hint regs{kText + 0x544, 0, ORC_REG_SP, ORC_TYPE_REGS, 1, {}};
	unwind_hint iret{kText + 0x600, 0, ORC_REG_SP, ORC_TYPE_REGS_PARTIAL, 1, {}};
	expect_table(convert(eh, {regs, iret}), {undef(0),
						 {0x500, SP, 8, 0, 0, CALL, 0},
						 undef(0x520),
						 {0x540, SP, 8, 0, 0, CALL, 0},
						 {0x544, SP, 0, 0, 0, ORC_TYPE_REGS, 1},
						 undef(0x550),
						 {0x600, SP, 0, 0, 0, ORC_TYPE_REGS_PARTIAL, 1}});
}

TEST(OrcConvert, MalformedSectionsAreRefused)
{
	std::vector<FunctionFrames> fns;
	std::string err;

	EhFrame good;
	size_t c = good.cie();
	good.fde(c, kText, 0x10, Bytes{});

	Bytes truncated(good.b.begin(), good.b.end() - 3);
	EXPECT_FALSE(parse_eh_frame(truncated, kSection, &fns, &err));
	EXPECT_FALSE(err.empty());

	EhFrame bad_link = good;
	bad_link.b[good.b.size() - 0x18 + 4] += 8; // the function entry's CIE pointer
	EXPECT_FALSE(parse_eh_frame(bad_link.b, kSection, &fns, &err));

	EhFrame bad_insn;
	c = bad_insn.cie();
	bad_insn.fde(c, kText, 0x10, Bytes{0x3f});
	EXPECT_FALSE(parse_eh_frame(bad_insn.b, kSection, &fns, &err));
	EXPECT_NE(err.find("unknown call-frame instruction"), std::string::npos);

	// A zero length word is padding between input sections, not an end.
	Bytes padded(4, 0);
	padded.insert(padded.end(), good.b.begin(), good.b.end());
	EXPECT_TRUE(parse_eh_frame(padded, kSection - 4, &fns, &err)) << err;
	ASSERT_EQ(fns.size(), 1u);
	EXPECT_EQ(fns[0].pc_begin, kText);
}
