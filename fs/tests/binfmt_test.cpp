// The loaders' checks on crafted files: ELF headers and program headers,
// the size and alignment of position-independent images, the auxiliary
// vector's layout, and the "#!" line of scripts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <korvu/binfmts.h>
#include <korvu/errno.h>

#include "../binfmt_elf_internal.h"
#include "../binfmt_script_internal.h"

namespace binfmt_test {

// A sound executable's header of either class.
template <class Ehdr, class Phdr> Ehdr good_header_of(unsigned char cls, unsigned short machine)
{
	// Fields not set below stay zero.
	Ehdr h = {};
	memcpy(h.e_ident, ELFMAG, SELFMAG);
	h.e_ident[EI_CLASS] = cls;
	h.e_ident[EI_DATA] = ELFDATA2LSB;
	h.e_type = ET_EXEC;
	h.e_machine = machine;
	// The program headers follow the file header directly, at offset 64 in the 64-bit class and 52
	// in the 32-bit one.
	h.e_phoff = sizeof(Ehdr);
	h.e_phentsize = sizeof(Phdr);
	h.e_phnum = 4;
	return h;
}

elfhdr good_header() { return good_header_of<Elf64_Ehdr, Elf64_Phdr>(ELFCLASS64, EM_X86_64); }

// One change to an otherwise good header, so the result depends on that field alone. The lambdas
// capture nothing and therefore convert to plain function pointers.
struct HeaderCase {
	const char *name;
	void (*mutate)(elfhdr &);
	int expect;
};

TEST(ElfHeader, AcceptsOnlyX8664ExecutablesAndSharedObjects)
{
	const HeaderCase cases[] = {
		{"good executable", [](elfhdr &) {}, 0},
		{"shared object", [](elfhdr &h) { h.e_type = ET_DYN; }, 0},
		// Only the 64-bit little-endian layout is read.
		{"32-bit class byte", [](elfhdr &h) { h.e_ident[EI_CLASS] = ELFCLASS32; }, -ENOEXEC},
		{"no class byte", [](elfhdr &h) { h.e_ident[EI_CLASS] = 0; }, -ENOEXEC},
		{"big-endian byte", [](elfhdr &h) { h.e_ident[EI_DATA] = 2; }, -ENOEXEC},
		{"no data byte", [](elfhdr &h) { h.e_ident[EI_DATA] = 0; }, -ENOEXEC},
		{"bad magic 0", [](elfhdr &h) { h.e_ident[0] = 0x7e; }, -ENOEXEC},
		{"bad magic 3", [](elfhdr &h) { h.e_ident[3] = 'G'; }, -ENOEXEC},
		{"relocatable", [](elfhdr &h) { h.e_type = ET_REL; }, -ENOEXEC},
		{"core", [](elfhdr &h) { h.e_type = ET_CORE; }, -ENOEXEC},
		{"no type", [](elfhdr &h) { h.e_type = ET_NONE; }, -ENOEXEC},
		{"i386", [](elfhdr &h) { h.e_machine = EM_386; }, -ENOEXEC},
		{"i486", [](elfhdr &h) { h.e_machine = EM_486; }, -ENOEXEC},
		{"other machine", [](elfhdr &h) { h.e_machine = 183; }, -ENOEXEC},
	};
	for (const auto &c : cases) {
		// Built anew for each case, so that one mutation does not leak into the next.
		elfhdr h = good_header();
		c.mutate(h);
		EXPECT_EQ(elf_check_header(&h), c.expect) << c.name;
	}
}

TEST(ElfHeader, ThirtyTwoBitClassTakesOnlyI386AndI486)
{
	const struct {
		const char *name;
		void (*mutate)(Elf32_Ehdr &);
		int expect;
	} cases[] = {
		{"i386 executable", [](Elf32_Ehdr &) {}, 0},
		{"i486", [](Elf32_Ehdr &h) { h.e_machine = EM_486; }, 0},
		{"i386 shared object", [](Elf32_Ehdr &h) { h.e_type = ET_DYN; }, 0},
		{"x86-64 machine", [](Elf32_Ehdr &h) { h.e_machine = EM_X86_64; }, -ENOEXEC},
		{"64-bit class byte", [](Elf32_Ehdr &h) { h.e_ident[EI_CLASS] = ELFCLASS64; }, -ENOEXEC},
		{"big-endian byte", [](Elf32_Ehdr &h) { h.e_ident[EI_DATA] = 2; }, -ENOEXEC},
		{"relocatable", [](Elf32_Ehdr &h) { h.e_type = ET_REL; }, -ENOEXEC},
		{"bad magic", [](Elf32_Ehdr &h) { h.e_ident[1] = 'e'; }, -ENOEXEC},
	};
	for (const auto &c : cases) {
		Elf32_Ehdr h = good_header_of<Elf32_Ehdr, Elf32_Phdr>(ELFCLASS32, EM_386);
		c.mutate(h);
		// The argument's type selects the 32-bit rules, under which the class byte and machine
		// accepted for Elf64_Ehdr are refused.
		EXPECT_EQ(elf_check_header(&h), c.expect) << c.name;
	}
	// 32-byte entries: 128 of them fill the 4,096-byte limit, 129 do not,
	// and 56-byte entries are refused in this class.
	Elf32_Ehdr h = {};
	h.e_phentsize = 32;
	h.e_phnum = 128;
	EXPECT_EQ(elf_phdr_table_size(&h), 4096UL);
	h.e_phnum = 129;
	EXPECT_EQ(elf_phdr_table_size(&h), 0UL);
	h.e_phentsize = 56;
	h.e_phnum = 4;
	EXPECT_EQ(elf_phdr_table_size(&h), 0UL);
}

TEST(ElfHeader, ProgramHeaderTableSize)
{
	// A result of 0 means the table is refused, which also covers a table with no entries. The
	// limit falls between 73 x 56 = 4,088 and 74 x 56 = 4,144 bytes.
	const struct {
		unsigned phentsize, phnum;
		unsigned long expect;
	} cases[] = {
		{56, 1, 56},
		{56, 73, 4088}, // the largest table that fits in 4,096 bytes
		{56, 74, 0},
		{56, 0, 0},
		{56, 0xffff, 0},
		{32, 4, 0}, // 32-bit entries in a 64-bit file
		{64, 4, 0},
		{0, 4, 0},
	};
	for (const auto &c : cases) {
		elfhdr h = good_header();
		h.e_phentsize = (Elf64_Half)c.phentsize;
		h.e_phnum = (Elf64_Half)c.phnum;
		EXPECT_EQ(elf_phdr_table_size(&h), c.expect) << c.phentsize << " x " << c.phnum;
	}
}

// Nothing here checks the values against each other, so tests can also build segments whose file
// size exceeds their memory size.
elf_phdr load(unsigned long vaddr, unsigned long filesz, unsigned long memsz, unsigned long align = 0x1000)
{
	elf_phdr p = {};
	p.p_type = PT_LOAD;
	p.p_flags = PF_R;
	p.p_vaddr = vaddr;
	p.p_filesz = filesz;
	p.p_memsz = memsz;
	p.p_align = align;
	return p;
}

TEST(ElfImage, TotalSizeSpansFromFirstPageToHighestEnd)
{
	// Placed far above the segments: if it were counted, the span would end at 0x7001000 instead
	// of 0x8000.
	elf_phdr other = {};
	other.p_type = PT_GNU_STACK;
	other.p_vaddr = 0x7000000;
	other.p_memsz = 0x1000;

	// The last end comes from the memory size, 0x5000 + 0x3000, and not from the 0x10 bytes in the
	// file.
	std::vector<elf_phdr> v = {load(0x1234, 0x100, 0x100), other, load(0x5000, 0x10, 0x3000)};
	// 0x1000 (page of the first) .. 0x8000 (end of the last); the stack
	// header is no segment.
	EXPECT_EQ(elf_total_mapping_size(v.data(), (int)v.size()), 0x7000UL);

	// Unordered segments: the lowest start and highest end count.
	std::vector<elf_phdr> u = {load(0x9000, 0x10, 0x10), load(0x2000, 0x10, 0x10)};
	// The start is rounded down to a page but the end is not rounded up, so the span is 0x7010.
	EXPECT_EQ(elf_total_mapping_size(u.data(), (int)u.size()), 0x9010UL - 0x2000UL);

	std::vector<elf_phdr> none = {other};
	EXPECT_EQ(elf_total_mapping_size(none.data(), (int)none.size()), 0UL);
	// The cast gives the null pointer an element type, which a bare nullptr lacks.
	EXPECT_EQ(elf_total_mapping_size((const elf_phdr *)nullptr, 0), 0UL);
}

TEST(ElfImage, MaximumAlignmentIgnoresNonPowersOfTwo)
{
	// Alignments of zero ask for nothing and give 0, while small powers of two such as 0x10 are
	// raised to a page.
	const struct {
		std::vector<unsigned long> aligns;
		unsigned long expect;
	} cases[] = {
		{{0x1000, 0x200000}, 0x200000},
		{{0x1000, 0x3000}, 0x1000},	 // 0x3000 is no power of two
		{{0, 0}, 0},
		{{0x10, 0x8}, 0x1000},		 // rounded up to a page
		{{0x200000, 0x400000, 0x1000}, 0x400000},
	};
	for (const auto &c : cases) {
		std::vector<elf_phdr> v;
		for (auto a : c.aligns)
			v.push_back(load(0, 1, 1, a));
		EXPECT_EQ(elf_maximum_alignment(v.data(), (int)v.size()), c.expect);
	}
}

TEST(ElfImage, SegmentBounds)
{
	// The limit is exclusive: a segment may end exactly at top, but one byte more fails, and so
	// does an empty segment that starts there. In the wrapping row, 0x1000 + (~0UL - 0x800) comes
	// to 0x7ff, which would look like a low, valid end.
	const unsigned long top = ELF_USER_SIZE;
	const struct {
		const char *name;
		elf_phdr p;
		int expect;
	} cases[] = {
		{"ordinary", load(0x400000, 0x1000, 0x2000), 0},
		{"ends at the top", load(top - 0x1000, 0x1000, 0x1000), 0},
		{"file larger than memory", load(0x400000, 0x2000, 0x1000), -EINVAL},
		{"starts at the top", load(top, 0, 0), -EINVAL},
		{"runs past the top", load(top - 0x1000, 0x1000, 0x1001), -EINVAL},
		{"memory larger than user space", load(0, 0, top + 1), -EINVAL},
		// A size that would wrap an unchecked sum.
		{"wrapping size", load(0x1000, 0, ~0UL - 0x800), -EINVAL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(elf_check_segment(&c.p, top), c.expect) << c.name;
}

// The vector is a run of pairs, with the type at even indexes and its value right after it; n
// counts words, not pairs.
std::vector<unsigned long> types_of(const unsigned long *auxv, int n)
{
	std::vector<unsigned long> t;
	for (int i = 0; i < n; i += 2)
		t.push_back(auxv[i]);
	return t;
}

TEST(ElfAuxv, LayoutOrderAndValues)
{
	struct elf_auxv_values v = {};
	v.minsigstksz = 2048;
	v.hwcap = 0x178bfbff;
	v.phdr_addr = 0x400040;
	v.phnum = 9;
	v.interp_load_addr = 0x7f0000000000;
	v.entry = 0x401000;
	v.uid = 1, v.euid = 2, v.gid = 3, v.egid = 4;
	v.random = 0x7ffe0010;
	v.execfn = 0x7ffeff00;
	v.platform = 0x7ffe0020;
	v.phent = 56;
	unsigned long auxv[AT_VECTOR_SIZE];
	// Filled with a nonzero pattern so that the zeros expected after the end pair must have been
	// written by elf_fill_auxv.
	memset(auxv, 0xa5, sizeof(auxv));

	int n = elf_fill_auxv(auxv, &v);
	const std::vector<unsigned long> order = {AT_MINSIGSTKSZ, AT_HWCAP, AT_PAGESZ, AT_CLKTCK, AT_PHDR, AT_PHENT,
						  AT_PHNUM, AT_BASE, AT_FLAGS, AT_ENTRY, AT_UID, AT_EUID, AT_GID,
						  AT_EGID, AT_SECURE, AT_RANDOM, AT_HWCAP2, AT_EXECFN, AT_PLATFORM,
						  AT_RSEQ_FEATURE_SIZE, AT_RSEQ_ALIGN, AT_NULL};
	// The 22 types, AT_NULL included, make 44 words. This is an ASSERT because the loops below
	// index the array by n.
	ASSERT_EQ(n, (int)order.size() * 2);
	EXPECT_EQ(types_of(auxv, n), order);
	// A missing type yields ~0UL, so it cannot pass for an entry whose value is 0, such as
	// AT_NULL.
	auto value = [&](unsigned long type) {
		for (int i = 0; i < n; i += 2)
			if (auxv[i] == type)
				return auxv[i + 1];
		return ~0UL;
	};
	// The page size, clock tick and restartable-sequence values are not in the input;
	// elf_fill_auxv supplies them itself.
	EXPECT_EQ(value(AT_PAGESZ), 4096UL);
	EXPECT_EQ(value(AT_CLKTCK), 100UL);
	EXPECT_EQ(value(AT_PHENT), 56UL);
	EXPECT_EQ(value(AT_PHDR), 0x400040UL);
	EXPECT_EQ(value(AT_PHNUM), 9UL);
	EXPECT_EQ(value(AT_BASE), 0x7f0000000000UL);
	EXPECT_EQ(value(AT_ENTRY), 0x401000UL);
	EXPECT_EQ(value(AT_EGID), 4UL);
	EXPECT_EQ(value(AT_RANDOM), 0x7ffe0010UL);
	EXPECT_EQ(value(AT_EXECFN), 0x7ffeff00UL);
	EXPECT_EQ(value(AT_PLATFORM), 0x7ffe0020UL);
	EXPECT_EQ(value(AT_RSEQ_FEATURE_SIZE), 28UL);
	EXPECT_EQ(value(AT_RSEQ_ALIGN), 32UL);
	EXPECT_EQ(value(AT_NULL), 0UL);
	// Everything after the end pair is zero, to the end of the saved copy.
	for (int i = n; i < AT_VECTOR_SIZE; i++)
		EXPECT_EQ(auxv[i], 0UL) << i;
}

TEST(ElfAuxv, OptionalEntriesTakeTheirPlaces)
{
	// The have_ flags decide whether an optional entry appears at all.
	struct elf_auxv_values v = {};
	v.have_vdso = true;
	v.vdso_base = 0x7fff0000;
	v.have_sysinfo = true;
	v.sysinfo = 0x7fff0570;
	v.have_execfd = true;
	v.execfd = 3;
	v.flags = AT_FLAGS_PRESERVE_ARGV0;
	unsigned long auxv[AT_VECTOR_SIZE];

	int n = elf_fill_auxv(auxv, &v);
	auto t = types_of(auxv, n);
	// Guards the fixed indexes below, both from the front and from the back.
	ASSERT_GE(t.size(), 5u);
	// A 32-bit program's vector opens with the entry point, then the base.
	EXPECT_EQ(t[0], (unsigned long)AT_SYSINFO);
	EXPECT_EQ(auxv[1], 0x7fff0570UL);
	EXPECT_EQ(t[1], (unsigned long)AT_SYSINFO_EHDR);
	EXPECT_EQ(auxv[3], 0x7fff0000UL);
	// The descriptor comes just before the restartable-sequence pair.
	EXPECT_EQ(t[t.size() - 4], (unsigned long)AT_EXECFD);
	// The vector ends with four pairs: descriptor, feature size, alignment and AT_NULL. These take
	// 8 words, so the descriptor's type is at n - 8 and its value at n - 7.
	EXPECT_EQ(auxv[n - 7], 3UL);
	EXPECT_EQ(t[t.size() - 3], (unsigned long)AT_RSEQ_FEATURE_SIZE);
	// With every optional entry the vector still fits the saved copy.
	EXPECT_LE(n, AT_VECTOR_SIZE);
	for (int i = 0; i < n; i += 2) {
		if (auxv[i] == AT_FLAGS) {
			EXPECT_EQ(auxv[i + 1], 1UL);
		}
	}
}

// The line is a std::string so that it can hold zero bytes; such rows give an explicit length, or
// the text would end at the first zero. Refused rows leave name null, and it is not compared.
struct ScriptCase {
	std::string line; // the file's first bytes
	int expect;
	const char *name;
	const char *arg; // nullptr: no argument
};

TEST(ScriptLine, Parse)
{
	// With "#!" in front, the 254 bytes make 256 and leave no room for a terminator, so the path
	// may have been cut short.
	const std::string long_path = "/" + std::string(253, 'p'); // bytes 2..255
	const ScriptCase cases[] = {
		{"#!/bin/sh\n", 0, "/bin/sh", nullptr},
		{"#!/bin/sh -e -x\n", 0, "/bin/sh", "-e -x"},
		{"#!  /bin/sh  \n", 0, "/bin/sh", nullptr},
		{"#!\t/bin/sh\t-e\t\n", 0, "/bin/sh", "-e"},
		{"#!/bin/sh   one  two  \necho\n", 0, "/bin/sh", "one  two"},
		{"#!/bin/sh", 0, "/bin/sh", nullptr}, // no newline, zero-filled
		{std::string("#!/bin/sh\0 -x\n", 14), 0, "/bin/sh", nullptr},
		{"#!   \n", -ENOEXEC, nullptr, nullptr},
		{"#!\n", -ENOEXEC, nullptr, nullptr},
		{"#!", -ENOEXEC, nullptr, nullptr},
		{"#!   ", -ENOEXEC, nullptr, nullptr},
		{std::string("#!  \0/bin/sh\n", 13), -ENOEXEC, nullptr, nullptr},
		{"#/bin/sh\n", -ENOEXEC, nullptr, nullptr},
		{"!#/bin/sh\n", -ENOEXEC, nullptr, nullptr},
		{"\x7f" "ELF", -ENOEXEC, nullptr, nullptr},
		// A path that fills the buffer to its last byte cannot be trusted.
		{"#!" + long_path, -ENOEXEC, nullptr, nullptr},
	};
	for (const auto &c : cases) {
		// Zero-filled like the buffer of a file shorter than it; for a line without a newline, the
		// first zero marks the end.
		char buf[BINPRM_BUF_SIZE] = {};
		memcpy(buf, c.line.data(), std::min(c.line.size(), sizeof(buf)));
		struct script_line line = {};
		int ret = script_parse_line(buf, &line);
		EXPECT_EQ(ret, c.expect) << c.line;
		// A refused line has no name to compare, and a wrong return value has already been
		// reported above.
		if (ret || c.expect)
			continue;
		EXPECT_STREQ(line.name, c.name) << c.line;
		// No argument must give a null pointer and not an empty string, even when blanks follow
		// the interpreter's name.
		if (c.arg)
			EXPECT_STREQ(line.arg, c.arg) << c.line;
		else
			EXPECT_EQ(line.arg, nullptr) << c.line;
	}
}

TEST(ScriptLine, CutArgumentEndsBeforeTheLastByte)
{
	char buf[BINPRM_BUF_SIZE];
	// The buffer holds neither newline nor zero byte, so the argument runs to the end. Unlike a
	// path that fills the buffer, this is accepted: the blank after /bin/sh proves the name
	// complete, and only the argument is cut, to 256 - 1 - 10 = 245 bytes.
	memset(buf, 'a', sizeof(buf));
	memcpy(buf, "#!/bin/sh ", 10);
	struct script_line line = {};

	ASSERT_EQ(script_parse_line(buf, &line), 0);
	EXPECT_STREQ(line.name, "/bin/sh");
	// An ASSERT, since strlen below would read through a null pointer.
	ASSERT_NE(line.arg, nullptr);
	// Bytes 10 .. 254: the last byte of the buffer is not part of it.
	EXPECT_EQ(strlen(line.arg), (size_t)(BINPRM_BUF_SIZE - 1 - 10));
}

} // namespace binfmt_test
