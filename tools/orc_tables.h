// Converting call-frame information and hand-written hints into the
// kernel's unwind tables, and writing them as assembly source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <arch/orc_types.h>

#include "call_frame.h"

namespace korvu_tools {

struct OrcTable {
	std::vector<uint64_t> ips;	    /* ascending */
	std::vector<orc_entry> entries; /* entry i holds from ips[i] to ips[i + 1] */
	unsigned unconvertible = 0;	    /* rows no entry can describe */
	std::string first_problem;	    /* the first of them, for the warning */
};

bool operator==(const orc_entry &a, const orc_entry &b);

/* One row of a function's frame table as an entry; false (with the reason)
 * when the row uses rules an entry cannot express. */
bool frame_row_to_orc(const FrameState &state, bool signal_frame, orc_entry *out, std::string *why);

/* Reads the ".orc_hints" records of an image. */
std::vector<unwind_hint> parse_hints(const std::vector<uint8_t> &section);

/*
 * Builds the table: one entry where each function's state changes, an
 * undefined entry where a function ends (unless another starts there) and
 * at text_start, and the hints, which win over the compiler's rows at the
 * same address. Consecutive equal entries are merged.
 */
OrcTable build_orc_table(const std::vector<FunctionFrames> &functions, const std::vector<unwind_hint> &hints,
			 uint64_t text_start);

/* The assembly source of the three sections; addresses are written
 * relative to base_symbol, whose address is base. */
std::string orc_asm(const OrcTable &t, uint64_t base, const std::string &base_symbol);
std::string empty_orc_asm();

} // namespace korvu_tools
