// Reading the section headers and the symbol table of a little-endian ELF
// file of either class.
#include "elf_file.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace korvu_tools {

// Loads an ELF image into memory and extracts its section and symbol lists for lookup by name.
// load() reads the file and passes the bytes to parse(), which checks the identification bytes and
// picks the parse_class() instance for the file's class; that one fills sections_ first and then
// symbols_, which need the section list for their names. Every failure goes through fail(), so
// error() has a meaning only after a false return, and the lists may then be partly filled. The
// lookups rely on a successful parse.
bool ElfFile::fail(const std::string &msg)
{
	error_ = msg;
	return false;
}

bool ElfFile::load(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);

	if (!in)
		return fail("cannot open " + path);
	// The extra parentheses around the first argument keep the line from being read as a function
	// declaration.
	std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	if (!parse(std::move(bytes)))
		return fail(path + ": " + error_);
	return true;
}

/* Copies a record out of the file after checking that it lies inside. */
template <typename T> static bool read_at(const std::vector<uint8_t> &bytes, uint64_t off, T *out)
{
	// Comparing off with the size first keeps the subtraction from wrapping; a sum of off and the
	// record size could wrap for a large off.
	if (off > bytes.size() || bytes.size() - off < sizeof(T))
		return false;
	memcpy(out, bytes.data() + off, sizeof(T));
	return true;
}

static std::string string_at(const std::vector<uint8_t> &bytes, const ElfSection &strtab, uint32_t off)
{
	// The table's own range is tested here as well, because names are read while later sections
	// are still unchecked, and parse_class() does not check NOBITS sections at all.
	if (off >= strtab.size || strtab.offset + strtab.size > bytes.size())
		return {};
	const char *s = (const char *)bytes.data() + strtab.offset + off;
	// The length is limited to the rest of the table, so a last string without a terminator stops
	// at the table's end.
	return std::string(s, strnlen(s, strtab.size - off));
}

/* The record types of one ELF class. */
struct Elf64Types {
	using Ehdr = Elf64_Ehdr;
	using Shdr = Elf64_Shdr;
	using Sym = Elf64_Sym;
};
// Uses the same member names as Elf64Types, so that parse_class() is written once for both record
// layouts.
struct Elf32Types {
	using Ehdr = Elf32_Ehdr;
	using Shdr = Elf32_Shdr;
	using Sym = Elf32_Sym;
};

bool ElfFile::parse(std::vector<uint8_t> bytes)
{
	unsigned char ident[EI_NIDENT];

	bytes_ = std::move(bytes);
	// Dropping the earlier results lets one object parse several images in turn.
	sections_.clear();
	symbols_.clear();

	if (!read_at(bytes_, 0, &ident) || memcmp(ident, ELFMAG, SELFMAG) != 0)
		return fail("not an ELF file");
	if (ident[EI_DATA] != ELFDATA2LSB)
		return fail("not a little-endian ELF file");
	is_32bit_ = ident[EI_CLASS] == ELFCLASS32;
	if (ident[EI_CLASS] == ELFCLASS64)
		return parse_class<Elf64Types>();
	if (is_32bit_)
		return parse_class<Elf32Types>();
	return fail("unknown ELF class");
}

template <typename E> bool ElfFile::parse_class()
{
	typename E::Ehdr eh;

	if (!read_at(bytes_, 0, &eh))
		return fail("not an ELF file");
	// The headers are read at steps of sizeof(Shdr), which is right only if the file uses that
	// same entry size.
	if (eh.e_shentsize != sizeof(typename E::Shdr))
		return fail("unexpected section header size");

	std::vector<typename E::Shdr> shdrs(eh.e_shnum);
	for (unsigned i = 0; i < eh.e_shnum; i++)
		if (!read_at(bytes_, eh.e_shoff + (uint64_t)i * sizeof(typename E::Shdr), &shdrs[i]))
			return fail("section header outside the file");
	// Also catches a file without section headers, as every index is then out of range.
	if (eh.e_shstrndx >= shdrs.size())
		return fail("no section name table");

	ElfSection shstr{"", shdrs[eh.e_shstrndx].sh_type, 0, 0, shdrs[eh.e_shstrndx].sh_offset,
			 shdrs[eh.e_shstrndx].sh_size, 0};
	for (const typename E::Shdr &sh : shdrs) {
		// A NOBITS section takes no room in the file, so its size may exceed it. For the others
		// this check is what lets contents() and the symbol loop read without checking again.
		if (sh.sh_type != SHT_NOBITS && (sh.sh_offset > bytes_.size() || bytes_.size() - sh.sh_offset < sh.sh_size))
			return fail("section contents outside the file");
		sections_.push_back({string_at(bytes_, shstr, sh.sh_name), sh.sh_type, sh.sh_flags, sh.sh_addr,
				     sh.sh_offset, sh.sh_size, sh.sh_link});
	}

	// Symbols wait for a second pass because a symbol table may link to a string table that comes
	// after it.
	for (const ElfSection &s : sections_) {
		if (s.type != SHT_SYMTAB)
			continue;
		if (s.link >= sections_.size())
			return fail("symbol table without a string table");
		const ElfSection &strtab = sections_[s.link];
		// A partial record at the end of the table is ignored.
		for (uint64_t off = 0; off + sizeof(typename E::Sym) <= s.size; off += sizeof(typename E::Sym)) {
			typename E::Sym sym;

			read_at(bytes_, s.offset + off, &sym);
			/* The binding and type sit in the same nibbles in both classes. */
			symbols_.push_back({string_at(bytes_, strtab, sym.st_name), sym.st_value, sym.st_size,
					    (uint8_t)ELF64_ST_BIND(sym.st_info), (uint8_t)ELF64_ST_TYPE(sym.st_info),
					    sym.st_shndx});
		}
	}
	return true;
}

// Returns the first section of that name. The pointer leads into sections_ and becomes invalid
// with the next load() or parse().
const ElfSection *ElfFile::section(std::string_view name) const
{
	for (const ElfSection &s : sections_)
		if (s.name == name)
			return &s;
	return nullptr;
}

// Expects a section of this same object, since its offset and size are used unchecked.
std::vector<uint8_t> ElfFile::contents(const ElfSection &s) const
{
	if (s.type == SHT_NOBITS)
		return {};
	return std::vector<uint8_t>(bytes_.begin() + s.offset, bytes_.begin() + s.offset + s.size);
}

bool ElfFile::symbol_value(std::string_view name, uint64_t *value) const
{
	for (const ElfSymbol &s : symbols_) {
		// Undefined entries are mere references, so the search goes on to a definition. The first
		// one wins, even if several local symbols share the name.
		if (s.name == name && s.shndx != SHN_UNDEF) {
			*value = s.value;
			return true;
		}
	}
	return false;
}

} // namespace korvu_tools
