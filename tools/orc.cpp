// orc: writes the assembly source of the kernel's unwind tables.
//
//   orc --empty OUT.S    empty tables, for the first link
//   orc IMAGE OUT.S      the tables of a linked image, converted from its
//                        .eh_frame (kept, unloaded, in that link) and its
//                        .orc_hints
#include <cstdio>
#include <fstream>
#include <string>

#include "call_frame.h"
#include "elf_file.h"
#include "text_file.h"
#include "orc_tables.h"

using namespace korvu_tools;

int main(int argc, char **argv)
{
	if (argc == 3 && std::string(argv[1]) == "--empty")
		return write_text_file(argv[2], empty_orc_asm(), "orc") ? 0 : 1;
	if (argc != 3 || argv[1][0] == '-') {
		fprintf(stderr, "usage: orc --empty OUT | orc IMAGE OUT\n");
		return 2;
	}

	ElfFile elf;
	if (!elf.load(argv[1])) {
		fprintf(stderr, "orc: %s\n", elf.error().c_str());
		return 1;
	}
	uint64_t stext;
	const ElfSection *eh = elf.section(".eh_frame");
	if (!elf.symbol_value("_stext", &stext) || !eh) {
		fprintf(stderr, "orc: %s has no _stext or no .eh_frame\n", argv[1]);
		return 1;
	}

	std::vector<FunctionFrames> functions;
	std::string err;
	if (!parse_eh_frame(elf.contents(*eh), eh->addr, &functions, &err)) {
		fprintf(stderr, "orc: %s: .eh_frame: %s\n", argv[1], err.c_str());
		return 1;
	}
	std::vector<unwind_hint> hints;
	if (const ElfSection *hs = elf.section(".orc_hints"))
		hints = parse_hints(elf.contents(*hs));

	OrcTable t = build_orc_table(functions, hints, stext);
	if (t.unconvertible)
		fprintf(stderr, "orc: warning: %u frame rows cannot be described (first at %s); unwinding stops there\n",
			t.unconvertible, t.first_problem.c_str());
	return write_text_file(argv[2], orc_asm(t, stext, "_stext"), "orc") ? 0 : 1;
}
