// A read-only view of a little-endian ELF file of either class: its sections and its
// symbol table. Enough for the build tools that read the linked image.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvu_tools {

struct ElfSection {
	std::string name;
	uint32_t type;
	uint64_t flags;
	uint64_t addr;
	uint64_t offset;
	uint64_t size;
	uint32_t link;
};

struct ElfSymbol {
	std::string name;
	uint64_t value;
	uint64_t size;
	uint8_t bind; /* STB_* */
	uint8_t type; /* STT_* */
	uint16_t shndx;
};

class ElfFile {
public:
	/* Reads the whole file; false with a message in error() on failure. */
	bool load(const std::string &path);
	/* Parses an image already in memory (tests). */
	bool parse(std::vector<uint8_t> bytes);

	const std::string &error() const { return error_; }
	/* The file is of the 32-bit class: its addresses are 32 bits wide. */
	bool is_32bit() const { return is_32bit_; }
	const std::vector<ElfSection> &sections() const { return sections_; }
	const std::vector<ElfSymbol> &symbols() const { return symbols_; }

	const ElfSection *section(std::string_view name) const;
	/* The contents of a section (empty for NOBITS and for a missing one). */
	std::vector<uint8_t> contents(const ElfSection &s) const;
	/* The value of a named symbol; false when there is none. */
	bool symbol_value(std::string_view name, uint64_t *value) const;

private:
	bool fail(const std::string &msg);
	template <typename E> bool parse_class();

	std::vector<uint8_t> bytes_;
	std::vector<ElfSection> sections_;
	std::vector<ElfSymbol> symbols_;
	std::string error_;
	bool is_32bit_ = false;
};

} // namespace korvu_tools
