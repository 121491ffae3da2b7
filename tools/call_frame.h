// Reading the compiler's call-frame information (the ".eh_frame" section):
// the common and per-function entries, and the rows of the frame tables
// their instructions describe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace korvu_tools {

/* Register numbers of the x86-64 call-frame information. */
enum : unsigned {
	DWARF_RDX = 1,
	DWARF_RDI = 5,
	DWARF_RBP = 6,
	DWARF_RSP = 7,
	DWARF_R10 = 10,
	DWARF_R13 = 13,
	DWARF_RA = 16,
	DWARF_NUM_REGS = 17,
};

/* How a register of the caller is recovered. */
struct RegRule {
	enum Kind { Undefined, SameValue, Offset, ValOffset, Register, Expression, ValExpression } kind = SameValue;
	int64_t offset = 0;   /* Offset, ValOffset: from the frame address */
	unsigned reg = 0;     /* Register */
	std::vector<uint8_t> expr;

	bool operator==(const RegRule &) const = default;
};

/* How the frame address (the caller's stack pointer) is computed. */
struct CfaRule {
	enum Kind { Unset, RegOffset, Expression } kind = Unset;
	unsigned reg = 0;
	int64_t offset = 0;
	std::vector<uint8_t> expr;

	bool operator==(const CfaRule &) const = default;
};

struct FrameState {
	CfaRule cfa;
	std::array<RegRule, DWARF_NUM_REGS> regs;

	bool operator==(const FrameState &) const = default;
};

/* The state that holds from loc up to the next row (or the function's end). */
struct FrameRow {
	uint64_t loc;
	FrameState state;
};

struct FunctionFrames {
	uint64_t pc_begin;
	uint64_t pc_end;
	bool signal_frame; /* the entry describes an interrupted frame */
	std::vector<FrameRow> rows;
};

/* Reads one LEB128 number at *p (not past end) and moves *p past it; a
 * signed number comes back sign-extended. False when it runs past end. */
bool read_leb128(const uint8_t **p, const uint8_t *end, bool is_signed, uint64_t *out);

/*
 * Parses an .eh_frame section whose first byte is at address section_addr
 * (used for the PC-relative pointers) and runs every function's
 * instructions. False with a message on malformed input.
 */
bool parse_eh_frame(const std::vector<uint8_t> &section, uint64_t section_addr,
		    std::vector<FunctionFrames> *out, std::string *err);

} // namespace korvu_tools
