// mcount: writes the assembly source of the image's table of function-entry
// call sites, in ascending address order.
//
//   mcount --empty OUT.S    an empty table, for the first link
//   mcount IMAGE OUT.S      the sites of a linked image: every function
//                           symbol in executable code whose first
//                           instruction is a five-byte call to __fentry__
//
// The compiler's own record of the sites (-mrecord-mcount) cannot be used:
// its entries for inline functions that the link folds into one copy point
// into discarded sections, which the linker refuses.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "elf_file.h"
#include "text_file.h"

using namespace korvu_tools;

namespace {

constexpr uint8_t STT_FUNC_TYPE = 2;
constexpr uint64_t SHF_EXECINSTR_FLAG = 0x4;

std::string table_asm(const std::set<uint64_t> &sites)
{
	std::string s = "\t.section __mcount_loc, \"a\"\n\t.balign 8\n";
	char line[64];

	for (uint64_t ip : sites) {
		snprintf(line, sizeof(line), "\t.quad 0x%llx\n", (unsigned long long)ip);
		s += line;
	}
	return s;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 3 && std::string(argv[1]) == "--empty")
		return write_text_file(argv[2], table_asm({}), "mcount") ? 0 : 1;
	if (argc != 3 || argv[1][0] == '-') {
		fprintf(stderr, "usage: mcount --empty OUT | mcount IMAGE OUT\n");
		return 2;
	}

	ElfFile elf;
	if (!elf.load(argv[1])) {
		fprintf(stderr, "mcount: %s\n", elf.error().c_str());
		return 1;
	}
	uint64_t fentry;
	if (!elf.symbol_value("__fentry__", &fentry)) {
		fprintf(stderr, "mcount: %s has no __fentry__\n", argv[1]);
		return 1;
	}

	std::set<uint64_t> sites;
	const auto &sections = elf.sections();
	std::vector<std::vector<uint8_t>> contents(sections.size());
	for (const ElfSymbol &sym : elf.symbols()) {
		if (sym.type != STT_FUNC_TYPE || sym.shndx == 0 || sym.shndx >= sections.size())
			continue;
		const ElfSection &sec = sections[sym.shndx];
		if (!(sec.flags & SHF_EXECINSTR_FLAG) || sym.value < sec.addr || sym.value + 5 > sec.addr + sec.size)
			continue;
		if (contents[sym.shndx].empty())
			contents[sym.shndx] = elf.contents(sec);
		const uint8_t *p = contents[sym.shndx].data() + (sym.value - sec.addr);
		int32_t disp;

		if (p[0] != 0xe8)
			continue;
		memcpy(&disp, p + 1, sizeof(disp));
		if (sym.value + 5 + (int64_t)disp == fentry)
			sites.insert(sym.value);
	}
	return write_text_file(argv[2], table_asm(sites), "mcount") ? 0 : 1;
}
