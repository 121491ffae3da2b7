// kallsyms: writes the assembly source of the kernel's symbol table.
//
//   kallsyms --empty OUT.S           empty tables, for the first link
//   kallsyms IMAGE OUT.S             the tables of a linked image
//   kallsyms --check IMAGE TABLES.S  fails unless IMAGE gives exactly TABLES.S
//                                    (the last link moved no symbol)
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "elf_file.h"
#include "text_file.h"
#include "kallsyms_tables.h"

using namespace korvu_tools;

static const char base_symbol[] = "_stext";

static int usage()
{
	fprintf(stderr, "usage: kallsyms --empty OUT | kallsyms IMAGE OUT | kallsyms --check IMAGE TABLES\n");
	return 2;
}

static bool generate(const std::string &image, std::string *text)
{
	ElfFile elf;
	std::vector<KernelSymbol> syms;
	KallsymsTables tables;
	uint64_t base;
	std::string err;

	if (!elf.load(image)) {
		fprintf(stderr, "kallsyms: %s\n", elf.error().c_str());
		return false;
	}
	if (!select_symbols(elf, &syms, &base, &err) || !build_tables(std::move(syms), base, &tables, &err)) {
		fprintf(stderr, "kallsyms: %s: %s\n", image.c_str(), err.c_str());
		return false;
	}
	*text = tables_asm(tables, base_symbol);
	return true;
}

int main(int argc, char **argv)
{
	std::string text;

	if (argc == 3 && std::string(argv[1]) == "--empty")
		return write_text_file(argv[2], empty_tables_asm(base_symbol), "kallsyms") ? 0 : 1;

	if (argc == 4 && std::string(argv[1]) == "--check") {
		std::ifstream in(argv[3], std::ios::binary);
		std::stringstream old;

		old << in.rdbuf();
		if (!generate(argv[2], &text))
			return 1;
		if (!in || text != old.str()) {
			fprintf(stderr, "kallsyms: %s: the symbols moved in the last link; the table is stale\n",
				argv[2]);
			return 1;
		}
		return 0;
	}

	if (argc != 3 || argv[1][0] == '-')
		return usage();
	if (!generate(argv[1], &text))
		return 1;
	return write_text_file(argv[2], text, "kallsyms") ? 0 : 1;
}
