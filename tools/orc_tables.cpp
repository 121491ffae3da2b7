// The conversion from frame rows to unwind entries.
//
// Compiled code describes its frames with a frame address (the caller's
// stack pointer) of SP or BP plus an offset, the return address just below
// it and BP either kept or saved at an offset from it: exactly what an entry
// holds. Anything else (other registers as the base, saved return addresses
// elsewhere) gets an undefined entry, which stops an unwind there instead
// of letting it guess.
#include "orc_tables.h"

#include <cstring>
#include <map>

namespace korvu_tools {

bool operator==(const orc_entry &a, const orc_entry &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

static orc_entry undefined_entry()
{
	orc_entry e;

	memset(&e, 0, sizeof(e));
	e.type = ORC_TYPE_UNDEFINED;
	return e;
}

static bool fits16(int64_t v) { return v >= -32768 && v <= 32767; }

/* Reads one signed LEB128 number of an expression at index *i. */
static bool expr_sleb(const std::vector<uint8_t> &x, size_t *i, int64_t *out)
{
	const uint8_t *p = x.data() + *i;
	uint64_t v;

	if (!read_leb128(&p, x.data() + x.size(), true, &v))
		return false;
	*i = p - x.data();
	*out = (int64_t)v;
	return true;
}

constexpr unsigned DW_OP_deref = 0x06, DW_OP_plus_uconst = 0x23, DW_OP_breg0 = 0x70;

bool frame_row_to_orc(const FrameState &state, bool signal_frame, orc_entry *out, std::string *why)
{
	orc_entry e = undefined_entry();
	const RegRule &ra = state.regs[DWARF_RA];
	const RegRule &bp = state.regs[DWARF_RBP];
	int64_t sp_offset = 0, bp_offset = 0;

	*out = e;
	/* The frame address. */
	if (state.cfa.kind == CfaRule::RegOffset) {
		switch (state.cfa.reg) {
		case DWARF_RSP:
			e.sp_reg = ORC_REG_SP;
			break;
		case DWARF_RBP:
			e.sp_reg = ORC_REG_BP;
			break;
		case DWARF_RDI:
			e.sp_reg = ORC_REG_DI;
			break;
		case DWARF_RDX:
			e.sp_reg = ORC_REG_DX;
			break;
		case DWARF_R10:
			e.sp_reg = ORC_REG_R10;
			break;
		case DWARF_R13:
			e.sp_reg = ORC_REG_R13;
			break;
		default:
			*why = "frame address based on register " + std::to_string(state.cfa.reg);
			return false;
		}
		sp_offset = state.cfa.offset;
	} else if (state.cfa.kind == CfaRule::Expression) {
		/* A realigned stack keeps the frame address in a slot found
		 * from BP ("breg6 off; deref") or at the top of the stack
		 * ("breg7 0; deref [; plus_uconst off]"). */
		const std::vector<uint8_t> &x = state.cfa.expr;
		size_t i = 1;
		int64_t off;

		if (x.size() >= 3 && x[0] == DW_OP_breg0 + DWARF_RBP && expr_sleb(x, &i, &off) && i + 1 == x.size() &&
		    x[i] == DW_OP_deref) {
			e.sp_reg = ORC_REG_BP_INDIRECT;
			sp_offset = off;
		} else if (x.size() >= 3 && x[0] == DW_OP_breg0 + DWARF_RSP && expr_sleb(x, &i, &off) && off == 0 &&
			   i < x.size() && x[i] == DW_OP_deref) {
			i++;
			sp_offset = 0;
			if (i < x.size()) {
				int64_t add;
				if (x[i] != DW_OP_plus_uconst || (i++, !expr_sleb(x, &i, &add)) || i != x.size()) {
					*why = "unsupported frame address expression";
					return false;
				}
				sp_offset = add;
			}
			e.sp_reg = ORC_REG_SP_INDIRECT;
		} else {
			*why = "unsupported frame address expression";
			return false;
		}
	} else {
		*why = "no frame address rule";
		return false;
	}

	/* The return address: just below the frame address, or none at the
	 * outermost frame. */
	if (ra.kind == RegRule::Offset && ra.offset == -8) {
		e.type = ORC_TYPE_CALL;
	} else if (ra.kind == RegRule::Undefined) {
		e.type = ORC_TYPE_END_OF_STACK;
	} else {
		*why = "return address not just below the frame address";
		return false;
	}

	/* The caller's BP: unchanged, saved at an offset from the frame
	 * address, or saved where BP points. */
	switch (bp.kind) {
	case RegRule::Undefined:
	case RegRule::SameValue:
		e.bp_reg = ORC_REG_UNDEFINED;
		break;
	case RegRule::Offset:
		e.bp_reg = ORC_REG_PREV_SP;
		bp_offset = bp.offset;
		break;
	case RegRule::Expression: {
		size_t i = 1;
		int64_t off;

		if (bp.expr.size() >= 2 && bp.expr[0] == DW_OP_breg0 + DWARF_RBP && expr_sleb(bp.expr, &i, &off) &&
		    i == bp.expr.size()) {
			e.bp_reg = ORC_REG_BP;
			bp_offset = off;
			break;
		}
		*why = "unsupported expression for BP";
		return false;
	}
	default:
		*why = "unsupported rule for BP";
		return false;
	}

	if (!fits16(sp_offset) || !fits16(bp_offset)) {
		*why = "offset out of range";
		return false;
	}
	e.sp_offset = (short)sp_offset;
	e.bp_offset = (short)bp_offset;
	e.signal = signal_frame;
	*out = e;
	return true;
}

std::vector<unwind_hint> parse_hints(const std::vector<uint8_t> &section)
{
	std::vector<unwind_hint> hints(section.size() / sizeof(unwind_hint));

	if (!hints.empty())
		memcpy(hints.data(), section.data(), hints.size() * sizeof(unwind_hint));
	return hints;
}

OrcTable build_orc_table(const std::vector<FunctionFrames> &functions, const std::vector<unwind_hint> &hints,
			 uint64_t text_start)
{
	/* Address -> (strength, entry): a function's end is weaker than
	 * another's start, which is weaker than a hint. */
	enum { END = 0, ROW = 1, HINT = 2 };
	std::map<uint64_t, std::pair<int, orc_entry>> m;
	OrcTable t;

	auto put = [&](uint64_t addr, int strength, const orc_entry &e) {
		auto it = m.find(addr);
		if (it == m.end() || strength >= it->second.first)
			m[addr] = {strength, e};
	};

	put(text_start, END, undefined_entry());
	for (const FunctionFrames &f : functions) {
		for (const FrameRow &row : f.rows) {
			orc_entry e;
			std::string why;

			if (row.loc >= f.pc_end)
				continue;
			if (!frame_row_to_orc(row.state, f.signal_frame, &e, &why)) {
				if (!t.unconvertible++) {
					char where[32];
					snprintf(where, sizeof(where), "0x%llx", (unsigned long long)row.loc);
					t.first_problem = std::string(where) + ": " + why;
				}
			}
			put(row.loc, ROW, e);
		}
		put(f.pc_end, END, undefined_entry());
	}
	for (const unwind_hint &h : hints) {
		orc_entry e = undefined_entry();

		e.sp_reg = h.sp_reg;
		e.sp_offset = h.sp_offset;
		e.type = h.type;
		e.signal = h.signal;
		put(h.ip, HINT, e);
	}

	for (const auto &[addr, v] : m) {
		if (!t.entries.empty() && t.entries.back() == v.second)
			continue;
		t.ips.push_back(addr);
		t.entries.push_back(v.second);
	}
	return t;
}

/* An identification of the entry format: changing the definition below
 * (with the structure) gives another header. */
static std::vector<uint8_t> orc_header()
{
	static const char definition[] = "orc_entry{s16 sp_offset;s16 bp_offset;u4 sp_reg;u4 bp_reg;u3 type;u1 signal;u4}";
	std::vector<uint8_t> h;

	for (uint32_t seed = 0; h.size() < ORC_HEADER_SIZE; seed++) {
		uint32_t x = 2166136261u ^ seed;
		for (const char *p = definition; *p; p++)
			x = (x ^ (uint8_t)*p) * 16777619u;
		for (int i = 0; i < 4 && h.size() < ORC_HEADER_SIZE; i++)
			h.push_back((uint8_t)(x >> (8 * i)));
	}
	return h;
}

static std::string write_asm(const OrcTable &t, uint64_t base, const std::string &base_symbol)
{
	std::string out = "/* Generated from the linked image by the orc tool. */\n";
	char line[128];

	out += "\t.section .orc_header, \"a\"\n\t.byte ";
	std::vector<uint8_t> h = orc_header();
	for (size_t i = 0; i < h.size(); i++)
		out += (i ? "," : "") + std::to_string(h[i]);
	out += "\n\t.section .orc_unwind_ip, \"a\"\n\t.balign 4\n";
	for (uint64_t ip : t.ips) {
		snprintf(line, sizeof(line), "\t.long %s + 0x%llx - .\n", base_symbol.c_str(),
			 (unsigned long long)(ip - base));
		out += line;
	}
	out += "\t.section .orc_unwind, \"a\"\n\t.balign 2\n";
	for (const orc_entry &e : t.entries) {
		uint8_t raw[6];
		memcpy(raw, &e, sizeof(raw));
		snprintf(line, sizeof(line), "\t.byte %u,%u,%u,%u,%u,%u\n", raw[0], raw[1], raw[2], raw[3], raw[4],
			 raw[5]);
		out += line;
	}
	return out;
}

std::string orc_asm(const OrcTable &t, uint64_t base, const std::string &base_symbol)
{
	return write_asm(t, base, base_symbol);
}

std::string empty_orc_asm() { return write_asm(OrcTable{}, 0, "_stext"); }

} // namespace korvu_tools
