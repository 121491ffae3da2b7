// The call-frame information parser and interpreter.
#include "call_frame.h"

#include <cstring>

namespace korvu_tools {

namespace {

// Decodes .eh_frame entries into one list of rows per function, each row giving the recovery rules
// in force from an address on. parse_eh_frame walks the entries; for a function entry it goes back
// to the common entry it names, lets parse_cie decode that, and runs two instruction streams
// through Interpreter: the common one to build the starting state, then the function's own to emit
// rows. Reader carries a position and a failure flag, so callers may read several fields and test
// the flag once at the end. The common stream must run first, because restore instructions copy
// rules from the state it leaves.
enum : uint8_t {
	DW_CFA_nop = 0x00,
	DW_CFA_set_loc = 0x01,
	DW_CFA_advance_loc1 = 0x02,
	DW_CFA_advance_loc2 = 0x03,
	DW_CFA_advance_loc4 = 0x04,
	DW_CFA_offset_extended = 0x05,
	DW_CFA_restore_extended = 0x06,
	DW_CFA_undefined = 0x07,
	DW_CFA_same_value = 0x08,
	DW_CFA_register = 0x09,
	DW_CFA_remember_state = 0x0a,
	DW_CFA_restore_state = 0x0b,
	DW_CFA_def_cfa = 0x0c,
	DW_CFA_def_cfa_register = 0x0d,
	DW_CFA_def_cfa_offset = 0x0e,
	DW_CFA_def_cfa_expression = 0x0f,
	DW_CFA_expression = 0x10,
	DW_CFA_offset_extended_sf = 0x11,
	DW_CFA_def_cfa_sf = 0x12,
	DW_CFA_def_cfa_offset_sf = 0x13,
	DW_CFA_val_offset = 0x14,
	DW_CFA_val_offset_sf = 0x15,
	DW_CFA_val_expression = 0x16,
	DW_CFA_GNU_args_size = 0x2e,
	DW_CFA_GNU_negative_offset_extended = 0x2f,
	DW_CFA_advance_loc = 0x40,
	DW_CFA_offset = 0x80,
	DW_CFA_restore = 0xc0,
};

enum : uint8_t {
	DW_EH_PE_absptr = 0x00,
	DW_EH_PE_uleb128 = 0x01,
	DW_EH_PE_udata2 = 0x02,
	DW_EH_PE_udata4 = 0x03,
	DW_EH_PE_udata8 = 0x04,
	DW_EH_PE_sleb128 = 0x09,
	DW_EH_PE_sdata2 = 0x0a,
	DW_EH_PE_sdata4 = 0x0b,
	DW_EH_PE_sdata8 = 0x0c,
	DW_EH_PE_pcrel = 0x10,
	DW_EH_PE_omit = 0xff,
};

/* A bounded reader: every read past the end sets the failure flag. */
struct Reader {
	const uint8_t *p;
	const uint8_t *end;
	bool bad = false;

	// Moving p to end on failure stops the loops that run while p is below end, and makes later
	// reads of one byte or more fail as well. A request for 0 bytes succeeds even at the end.
	bool have(size_t n)
	{
		if ((size_t)(end - p) < n) {
			bad = true;
			p = end;
			return false;
		}
		return true;
	}

	template <typename T> T fixed()
	{
		// A failed read returns zero, so a caller that has not tested bad yet works with a defined
		// value. The copy through memcpy allows fields at unaligned positions and takes the bytes
		// in the host's order.
		T v{};
		if (have(sizeof(T))) {
			memcpy(&v, p, sizeof(T));
			p += sizeof(T);
		}
		return v;
	}

	uint64_t uleb()
	{
		uint64_t v = 0;
		// On failure read_leb128 stores 0 and leaves p at the end, the same outcome as a failed
		// have().
		if (!read_leb128(&p, end, false, &v))
			bad = true;
		return v;
	}

	int64_t sleb()
	{
		uint64_t v = 0;
		if (!read_leb128(&p, end, true, &v))
			bad = true;
		return (int64_t)v;
	}

	std::vector<uint8_t> block(size_t n)
	{
		// The length often comes straight from the input, so it is checked before the vector is
		// built; a huge value sets bad instead of causing a huge allocation.
		if (!have(n))
			return {};
		std::vector<uint8_t> v(p, p + n);
		p += n;
		return v;
	}
};

/* Reads a pointer in the given encoding; pos_addr is the address of the
 * pointer itself, for PC-relative forms. */
bool read_encoded(Reader &r, uint8_t enc, uint64_t pos_addr, uint64_t *out)
{
	uint64_t v;

	// The low four bits choose the stored format. The signed forms are widened through int64_t so
	// that a negative distance stays negative in 64 bits: the sdata4 value 0xffffffe0 becomes
	// -0x20.
	switch (enc & 0x0f) {
	case DW_EH_PE_absptr:
	case DW_EH_PE_udata8:
	case DW_EH_PE_sdata8:
		v = r.fixed<uint64_t>();
		break;
	case DW_EH_PE_uleb128:
		v = r.uleb();
		break;
	case DW_EH_PE_udata2:
		v = r.fixed<uint16_t>();
		break;
	case DW_EH_PE_udata4:
		v = r.fixed<uint32_t>();
		break;
	case DW_EH_PE_sleb128:
		v = (uint64_t)r.sleb();
		break;
	case DW_EH_PE_sdata2:
		v = (uint64_t)(int64_t)r.fixed<int16_t>();
		break;
	case DW_EH_PE_sdata4:
		v = (uint64_t)(int64_t)r.fixed<int32_t>();
		break;
	default:
		return false;
	}
	// Bits 4 to 6 say what the value is relative to. A PC-relative field at address 0x1000 that
	// holds -0x20 yields 0xfe0, the addition wrapping modulo 2^64. Other bases are refused, and
	// out is then left unwritten.
	switch (enc & 0x70) {
	case 0:
		break;
	case DW_EH_PE_pcrel:
		v += pos_addr;
		break;
	default:
		return false;
	}
	/* Indirect pointers are never used for code addresses here. */
	if (enc & 0x80)
		return false;
	*out = v;
	return !r.bad;
}

// What the function entries sharing a common entry inherit from it: the two factors that scale
// instruction operands, the pointer encoding and the initial instructions.
struct Cie {
	uint64_t code_align = 1;
	int64_t data_align = 1;
	unsigned ra_reg = DWARF_RA;
	uint8_t fde_encoding = DW_EH_PE_absptr;
	bool has_aug_data = false;
	bool signal_frame = false;
	std::vector<uint8_t> initial;
};

// Expects r to start at the version byte, past the length and the id, and to end where the entry
// ends. The reader is passed by value, so the caller's position does not move.
bool parse_cie(Reader r, uint64_t base, const uint8_t *sec_start, Cie *cie, std::string *err)
{
	uint8_t version = r.fixed<uint8_t>();
	std::string aug;

	if (version != 1 && version != 3) {
		*err = "unsupported CIE version " + std::to_string(version);
		return false;
	}
	// Collects the NUL-terminated augmentation string; the byte read after the loop is its
	// terminator. If the entry ends first, have() sets bad and the entry is rejected at the end.
	while (r.have(1) && *r.p)
		aug += (char)*r.p++;
	r.fixed<uint8_t>();
	if (aug.find("eh") != std::string::npos)
		r.fixed<uint64_t>();
	cie->code_align = r.uleb();
	cie->data_align = r.sleb();
	// Version 1 stores the return address register as a single byte, version 3 as a ULEB128
	// number.
	cie->ra_reg = version == 1 ? r.fixed<uint8_t>() : (unsigned)r.uleb();

	if (!aug.empty() && aug[0] == 'z') {
		uint64_t len = r.uleb();
		Reader a{r.p, r.p + len};
		if (!r.have(len)) {
			*err = "CIE augmentation data past its end";
			return false;
		}
		// r steps over the whole augmentation area by its stated length, while the reader a
		// decodes inside it. The instructions are therefore found correctly even if the letters
		// leave some of the area unread.
		r.p += len;
		cie->has_aug_data = true;
		// Each letter after the 'z' consumes its own data in string order, so an unknown letter
		// has to be an error: the start of the next letter's data would be unknown.
		for (size_t i = 1; i < aug.size(); i++) {
			switch (aug[i]) {
			case 'R':
				cie->fde_encoding = a.fixed<uint8_t>();
				break;
			case 'L':
				// Only stepped over: the encoding of the language-specific data pointer is not
				// needed, as function entries skip their augmentation data whole.
				a.fixed<uint8_t>();
				break;
			case 'P': {
				uint8_t enc = a.fixed<uint8_t>();
				uint64_t ignored;
				// The personality pointer is decoded only to get past it, since its size depends
				// on enc. The address passed is that of the pointer itself, as a.p has already
				// moved past the encoding byte.
				if (!read_encoded(a, enc, base + (a.p - sec_start), &ignored)) {
					*err = "unsupported personality encoding";
					return false;
				}
				break;
			}
			case 'S':
				cie->signal_frame = true;
				break;
			case 'B':
				break;
			default:
				*err = std::string("unsupported CIE augmentation ") + aug;
				return false;
			}
		}
		if (a.bad) {
			*err = "malformed CIE augmentation data";
			return false;
		}
	} else if (!aug.empty()) {
		*err = "unsupported CIE augmentation " + aug;
		return false;
	}
	// Whatever is left of the entry is its initial instructions, including trailing DW_CFA_nop
	// padding, which run() ignores.
	cie->initial.assign(r.p, r.end);
	if (r.bad) {
		*err = "truncated CIE";
		return false;
	}
	return true;
}

/* Runs call-frame instructions. With rows null, only the state changes (the
 * common entry's initial instructions). */
class Interpreter {
public:
	Interpreter(const Cie &cie, uint64_t base, const uint8_t *sec_start)
		: cie_(cie), base_(base), sec_start_(sec_start)
	{
	}

	// Executes insns on state in place, starting at loc. A row is written only when the location
	// advances, so the state after the last instruction is not recorded here; the caller does that
	// with record(). On failure state, loc and rows keep what was done so far.
	bool run(const std::vector<uint8_t> &insns, FrameState *state, const FrameState &initial, uint64_t *loc,
		 std::vector<FrameRow> *rows, std::string *err)
	{
		Reader r{insns.data(), insns.data() + insns.size()};
		// The remembered states live for one run only, so a function's instructions cannot restore
		// a state remembered in the common entry.
		std::vector<FrameState> stack;

		while (r.p < r.end && !r.bad) {
			uint8_t op = r.fixed<uint8_t>();
			uint8_t low = op & 0x3f;
			uint64_t delta = 0;
			unsigned reg;

			// Three instructions keep an operand in the low six bits of the opcode. For example
			// 0x86 is DW_CFA_offset for register 6; with a following ULEB128 of 2 and a data
			// alignment of -8, the register is saved at the frame address - 16. Opcodes whose top
			// two bits are clear fall through to the second switch.
			switch (op & 0xc0) {
			case DW_CFA_advance_loc:
				advance(low * cie_.code_align, state, loc, rows);
				continue;
			case DW_CFA_offset:
				if (!set_rule(low, RegRule{RegRule::Offset, (int64_t)r.uleb() * cie_.data_align}, state, err))
					return false;
				continue;
			case DW_CFA_restore:
				if (!restore(low, state, initial, err))
					return false;
				continue;
			}

			switch (op) {
			case DW_CFA_nop:
				break;
			case DW_CFA_set_loc: {
				uint64_t to;
				// A target below the current location is refused, as the rows must come out in
				// ascending address order and the delta is unsigned.
				if (!read_encoded(r, cie_.fde_encoding, base_ + (r.p - sec_start_), &to) || to < *loc) {
					*err = "bad DW_CFA_set_loc";
					return false;
				}
				advance(to - *loc, state, loc, rows);
				break;
			}
			case DW_CFA_advance_loc1:
				delta = r.fixed<uint8_t>();
				advance(delta * cie_.code_align, state, loc, rows);
				break;
			case DW_CFA_advance_loc2:
				delta = r.fixed<uint16_t>();
				advance(delta * cie_.code_align, state, loc, rows);
				break;
			case DW_CFA_advance_loc4:
				delta = r.fixed<uint32_t>();
				advance(delta * cie_.code_align, state, loc, rows);
				break;
			case DW_CFA_offset_extended:
				// The register is read in a statement of its own because it precedes the offset in
				// the stream. The operands are consumed even if set_rule then ignores the
				// register, which keeps the decoder in step.
				reg = (unsigned)r.uleb();
				if (!set_rule(reg, RegRule{RegRule::Offset, (int64_t)r.uleb() * cie_.data_align}, state, err))
					return false;
				break;
			case DW_CFA_offset_extended_sf:
				reg = (unsigned)r.uleb();
				// The signed form permits offsets on either side of the frame address whatever the
				// sign of the data alignment: -2 with an alignment of -8 gives +16.
				if (!set_rule(reg, RegRule{RegRule::Offset, r.sleb() * cie_.data_align}, state, err))
					return false;
				break;
			case DW_CFA_GNU_negative_offset_extended:
				reg = (unsigned)r.uleb();
				if (!set_rule(reg, RegRule{RegRule::Offset, -(int64_t)r.uleb() * cie_.data_align}, state, err))
					return false;
				break;
			case DW_CFA_val_offset:
				reg = (unsigned)r.uleb();
				// ValOffset means that the caller's value is the frame address plus the offset
				// itself, whereas Offset means that the value is stored in memory at that address.
				if (!set_rule(reg, RegRule{RegRule::ValOffset, (int64_t)r.uleb() * cie_.data_align}, state, err))
					return false;
				break;
			case DW_CFA_val_offset_sf:
				reg = (unsigned)r.uleb();
				if (!set_rule(reg, RegRule{RegRule::ValOffset, r.sleb() * cie_.data_align}, state, err))
					return false;
				break;
			case DW_CFA_restore_extended:
				if (!restore((unsigned)r.uleb(), state, initial, err))
					return false;
				break;
			case DW_CFA_undefined:
				if (!set_rule((unsigned)r.uleb(), RegRule{RegRule::Undefined}, state, err))
					return false;
				break;
			case DW_CFA_same_value:
				if (!set_rule((unsigned)r.uleb(), RegRule{RegRule::SameValue}, state, err))
					return false;
				break;
			case DW_CFA_register: {
				reg = (unsigned)r.uleb();
				RegRule rule{RegRule::Register};
				rule.reg = (unsigned)r.uleb();
				if (!set_rule(reg, rule, state, err))
					return false;
				break;
			}
			case DW_CFA_expression:
			case DW_CFA_val_expression: {
				reg = (unsigned)r.uleb();
				RegRule rule{op == DW_CFA_expression ? RegRule::Expression : RegRule::ValExpression};
				// The expression is a ULEB128 length followed by that many bytes. It is copied
				// without being evaluated, so the rule does not depend on the section's buffer.
				rule.expr = r.block(r.uleb());
				if (!set_rule(reg, rule, state, err))
					return false;
				break;
			}
			case DW_CFA_remember_state:
				stack.push_back(*state);
				break;
			case DW_CFA_restore_state:
				if (stack.empty()) {
					*err = "DW_CFA_restore_state without a remembered state";
					return false;
				}
				/* The whole row comes back, frame address rule
				 * included: compilers emit no rule after it. */
				*state = stack.back();
				stack.pop_back();
				break;
			case DW_CFA_def_cfa:
				state->cfa.kind = CfaRule::RegOffset;
				state->cfa.reg = (unsigned)r.uleb();
				// The plain form takes the offset in bytes; only the _sf forms multiply it by the
				// data alignment.
				state->cfa.offset = (int64_t)r.uleb();
				state->cfa.expr.clear();
				break;
			case DW_CFA_def_cfa_sf:
				state->cfa.kind = CfaRule::RegOffset;
				state->cfa.reg = (unsigned)r.uleb();
				state->cfa.offset = r.sleb() * cie_.data_align;
				state->cfa.expr.clear();
				break;
			case DW_CFA_def_cfa_register:
				// Changing just the register keeps the current offset, which has a meaning only
				// under a register-plus-offset rule. The two offset instructions below need the
				// same check for the register they keep.
				if (state->cfa.kind != CfaRule::RegOffset) {
					*err = "DW_CFA_def_cfa_register without a register rule";
					return false;
				}
				state->cfa.reg = (unsigned)r.uleb();
				break;
			case DW_CFA_def_cfa_offset:
				if (state->cfa.kind != CfaRule::RegOffset) {
					*err = "DW_CFA_def_cfa_offset without a register rule";
					return false;
				}
				state->cfa.offset = (int64_t)r.uleb();
				break;
			case DW_CFA_def_cfa_offset_sf:
				if (state->cfa.kind != CfaRule::RegOffset) {
					*err = "DW_CFA_def_cfa_offset_sf without a register rule";
					return false;
				}
				state->cfa.offset = r.sleb() * cie_.data_align;
				break;
			case DW_CFA_def_cfa_expression:
				state->cfa.kind = CfaRule::Expression;
				state->cfa.expr = r.block(r.uleb());
				break;
			case DW_CFA_GNU_args_size:
				// The argument size does not affect any rule, but its operand must be consumed or
				// it would be taken for the next opcode.
				r.uleb();
				break;
			default:
				*err = "unknown call-frame instruction " + std::to_string(op);
				return false;
			}
		}
		if (r.bad) {
			*err = "call-frame instructions run past their entry";
			return false;
		}
		return true;
	}

private:
	static void advance(uint64_t delta, FrameState *state, uint64_t *loc, std::vector<FrameRow> *rows)
	{
		// The state so far holds from the old location up to the new one, so it is recorded before
		// loc moves. Starting at 0x100, an advance of 1 writes the row for 0x100, and rule changes
		// after it belong to 0x101. A zero delta writes nothing, so changes on both sides of it
		// share a row.
		if (rows && delta)
			record(*loc, *state, rows);
		*loc += delta;
	}

	static bool set_rule(unsigned reg, const RegRule &rule, FrameState *state, std::string *err)
	{
		/* Registers the frame tables cannot use (vector registers) are
		 * ignored. */
		if (reg >= DWARF_NUM_REGS)
			return true;
		state->regs[reg] = rule;
		return true;
	}

	static bool restore(unsigned reg, FrameState *state, const FrameState &initial, std::string *err)
	{
		// Returns the register to its rule after the common entry's instructions, not to the one
		// it had before the latest change.
		if (reg < DWARF_NUM_REGS)
			state->regs[reg] = initial.regs[reg];
		return true;
	}

public:
	static void record(uint64_t loc, const FrameState &state, std::vector<FrameRow> *rows)
	{
		// A second state for the location of the last row replaces that row, so neighbouring rows
		// never share an address.
		if (!rows->empty() && rows->back().loc == loc)
			rows->back().state = state;
		else
			rows->push_back({loc, state});
	}

private:
	// Held by reference: the Cie must outlive the interpreter.
	const Cie &cie_;
	uint64_t base_;
	const uint8_t *sec_start_;
};

} // namespace

// Gathers seven bits per byte, lowest group first, until a byte without the top bit: 0x80 0x01
// gives 128. Bits beyond the 64th are dropped, but their bytes are still consumed so that p ends
// after the number.
bool read_leb128(const uint8_t **p, const uint8_t *end, bool is_signed, uint64_t *out)
{
	uint64_t v = 0;
	unsigned shift = 0;
	uint8_t b;

	do {
		if (*p >= end) {
			*out = 0;
			return false;
		}
		b = *(*p)++;
		if (shift < 64)
			v |= (uint64_t)(b & 0x7f) << shift;
		shift += 7;
	} while (b & 0x80);
	// Bit 6 of the last byte is the sign. The single byte 0x78 has it set, so all bits from 7 up
	// are filled and the result is -8. Once shift reaches 64 there is nothing left to fill.
	if (is_signed && shift < 64 && (b & 0x40))
		v |= ~(uint64_t)0 << shift;
	*out = v;
	return true;
}

bool parse_eh_frame(const std::vector<uint8_t> &section, uint64_t section_addr,
		    std::vector<FunctionFrames> *out, std::string *err)
{
	const uint8_t *start = section.data();
	Reader r{start, start + section.size()};

	out->clear();
	while (r.p < r.end) {
		const uint8_t *entry = r.p;
		uint64_t length = r.fixed<uint32_t>();

		if (r.bad)
			break;
		if (length == 0)
			continue; /* a terminator, or padding between input sections */
		// This marker means that the real length follows in eight bytes.
		if (length == 0xffffffff)
			length = r.fixed<uint64_t>();
		if (!r.have(length)) {
			*err = "entry at offset " + std::to_string(entry - start) + " runs past the section";
			return false;
		}
		const uint8_t *body = r.p;
		Reader e{body, body + length};
		// The outer reader moves to the next entry before this one is decoded, so each continue
		// below resumes at the right place.
		r.p += length;

		uint32_t id = e.fixed<uint32_t>();
		if (id == 0)
			continue; /* a common entry: read when a function entry refers to it */

		/* The function entry's pointer leads back to its common entry. */
		if (id > (uint64_t)(body - start)) {
			*err = "function entry at offset " + std::to_string(entry - start) + " has a bad CIE pointer";
			return false;
		}
		// The pointer is a distance counted back from its own field, not a section offset. With
		// the field at offset 0x1c, an id of 0x1c leads to the common entry at offset 0.
		const uint8_t *cie_start = body - id;
		Reader cr{cie_start, r.end};
		uint64_t cie_len = cr.fixed<uint32_t>();
		if (cie_len == 0xffffffff) {
			*err = "64-bit common entries are not supported";
			return false;
		}
		// The length must fit in the section and the id must be zero; otherwise the pointer led to
		// something other than a common entry.
		if (!cr.have(cie_len) || cr.fixed<uint32_t>() != 0) {
			*err = "function entry at offset " + std::to_string(entry - start) + " names no common entry";
			return false;
		}
		// The version byte follows the 4-byte length and the 4-byte id. The length counts from
		// after its own field, hence the end at 4 + cie_len.
		Reader cie_body{cie_start + 8, cie_start + 4 + cie_len};
		Cie cie;
		if (!parse_cie(cie_body, section_addr, start, &cie, err))
			return false;

		FunctionFrames f;
		uint64_t range;
		// The start address uses the full encoding, but the range is a plain size in the same
		// format, so the mask drops the PC-relative part that would otherwise add an address to
		// it.
		if (!read_encoded(e, cie.fde_encoding, section_addr + (e.p - start), &f.pc_begin) ||
		    !read_encoded(e, cie.fde_encoding & 0x0f, 0, &range)) {
			*err = "unsupported pointer encoding in the function entry at offset " +
			       std::to_string(entry - start);
			return false;
		}
		f.pc_end = f.pc_begin + range;
		f.signal_frame = cie.signal_frame;
		if (cie.has_aug_data) {
			// The function's augmentation data is skipped by length; the instructions begin right
			// after it.
			uint64_t len = e.uleb();
			e.block(len);
		}
		if (e.bad) {
			*err = "truncated function entry at offset " + std::to_string(entry - start);
			return false;
		}
		std::vector<uint8_t> insns(e.p, e.end);

		Interpreter in(cie, section_addr, start);
		FrameState state, initial;
		uint64_t loc = f.pc_begin;
		// Rows are null because the common instructions only prepare the state. The same object
		// serves as the initial state, so a restore in this stream merely assigns a rule to
		// itself.
		if (!in.run(cie.initial, &state, state, &loc, nullptr, err))
			return false;
		initial = state;
		// The common instructions may have moved loc, so it returns to the start of the function.
		loc = f.pc_begin;
		if (!in.run(insns, &state, initial, &loc, &f.rows, err))
			return false;
		// run() records a row only when it advances, so the state that holds up to the function's
		// end is added here. A function without any advance gets its single row this way.
		Interpreter::record(loc, state, &f.rows);
		/* Rows at or past the end describe nothing. */
		while (!f.rows.empty() && f.rows.back().loc >= f.pc_end && f.rows.size() > 1)
			f.rows.pop_back();
		// An entry that covers no bytes is left out of the result, though its instructions have
		// been run and an error in them fails the whole parse.
		if (range == 0)
			continue;
		out->push_back(std::move(f));
	}
	// Reached with bad set when a length field is cut short. A partial 8-byte length reads as 0
	// and gives an empty body, so the loop ends by itself and the flag is caught here.
	if (r.bad) {
		*err = "truncated .eh_frame";
		return false;
	}
	return true;
}

} // namespace korvu_tools
