// The compressed symbol table of the kernel image: which symbols it holds,
// how their names are compressed into tokens, and the assembly source that
// puts the tables into the image. The kernel's lookup code reads the same
// layout (kernel/kallsyms.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elf_file.h"

namespace korvu_tools {

struct KernelSymbol {
	std::string name; /* without the type letter */
	uint64_t addr;
	char type;	  /* the letter /proc/kallsyms shows: T, t, D, d, R, r, B, b, W, V, A */
	/* Among symbols at one address the smaller rank comes first:
	 * functions, then global before local, then names without a leading
	 * underscore. */
	int rank;
};

struct KallsymsTables {
	uint32_t num_syms = 0;
	std::vector<uint8_t> names;	    /* length-prefixed token strings, address order */
	std::vector<uint32_t> markers;	    /* offset in names of every 256th symbol */
	std::vector<uint8_t> token_table;   /* 256 NUL-terminated strings */
	std::vector<uint16_t> token_index;  /* offset of each token's string */
	std::vector<int32_t> offsets;	    /* address encodings, address order */
	uint64_t relative_base = 0;
	std::vector<uint8_t> seqs_of_names; /* 3-byte big-endian indices, name order */
};

/* Longest name, without the terminator. */
constexpr size_t KSYM_NAME_MAX = 511;

/*
 * The C++ names of the image are shown without their mangling: the
 * qualified name with clone suffixes kept ("cpumask_weight.constprop.0"),
 * without parameters and return type. A name that does not reduce to a
 * single word keeps its mangled form.
 */
std::string simplify_symbol_name(const std::string &name);

/* The symbols of a linked image that the table lists: every named symbol
 * that is not a section or file symbol and lies in [_stext, _end]. */
bool select_symbols(const ElfFile &elf, std::vector<KernelSymbol> *out, uint64_t *relative_base,
		    std::string *err);

/* Sorts the symbols into table order and builds the tables. */
bool build_tables(std::vector<KernelSymbol> syms, uint64_t relative_base, KallsymsTables *out,
		  std::string *err);

/* Expands the name of symbol index i (with its type letter), as the kernel does. */
std::string expand_name(const KallsymsTables &t, uint32_t index);

/* The assembly source defining the table symbols in ".rodata"; the relative
 * base is given as base_symbol so that it needs no address. With
 * empty_tables, every table is empty (the first link). */
std::string tables_asm(const KallsymsTables &t, const std::string &base_symbol);
std::string empty_tables_asm(const std::string &base_symbol);

} // namespace korvu_tools
