// The module loader's image checks on a small, valid module image and on
// a table of its malformed variants: each is refused with -ENOEXEC, and
// none is read past its end (the image is a buffer of its exact size,
// under AddressSanitizer).
#include "../internal.h"

#include <gtest/gtest.h>

#include "../../../lib/tests/alloc_failures.h"

namespace elf_test {

/* A minimal module image: names, symbols, strings, the record, the
 * module information, 16 bytes of text and one relocation of it. */
struct image {
	std::vector<uint8_t> bytes;
	enum { NUL, SHSTR, SYM, STR, MOD, INFO, TEXT, RELA, COUNT };
	size_t shoff;

	Elf64_Ehdr *ehdr() { return (Elf64_Ehdr *)bytes.data(); }
	Elf64_Shdr *sh(int i) { return (Elf64_Shdr *)(bytes.data() + shoff) + i; }
	Elf64_Sym *sym(int i) { return (Elf64_Sym *)(bytes.data() + sh(SYM)->sh_offset) + i; }
	Elf64_Rela *rela(int i) { return (Elf64_Rela *)(bytes.data() + sh(RELA)->sh_offset) + i; }
	char *at(size_t off) { return (char *)bytes.data() + off; }
};

size_t append(std::vector<uint8_t> &b, const void *p, size_t n, size_t align = 8)
{
	while (b.size() % align)
		b.push_back(0);
	size_t off = b.size();
	b.insert(b.end(), (const uint8_t *)p, (const uint8_t *)p + n);
	return off;
}

image build()
{
	static const char shstr[] = "\0.shstrtab\0.symtab\0.strtab\0.gnu.linkonce.this_module\0.modinfo\0.text\0.rela.text";
	static const char str[] = "\0init_module\0_printk";
	static const char modinfo[] = "name=elftest\0vermagic=x SMP";
	image im;
	std::vector<uint8_t> &b = im.bytes;
	Elf64_Ehdr eh = {};
	b.resize(sizeof(eh));

	size_t o_shstr = append(b, shstr, sizeof(shstr), 1);
	Elf64_Sym syms[3] = {};
	syms[1].st_name = 1;
	syms[1].st_info = (STB_GLOBAL << 4) | STT_FUNC;
	syms[1].st_shndx = image::TEXT;
	syms[2].st_name = 13;
	syms[2].st_info = STB_GLOBAL << 4;
	size_t o_sym = append(b, syms, sizeof(syms));
	size_t o_str = append(b, str, sizeof(str), 1);
	std::vector<uint8_t> mod(sizeof(struct module), 0);
	size_t o_mod = append(b, mod.data(), mod.size());
	size_t o_info = append(b, modinfo, sizeof(modinfo), 1);
	uint8_t text[16] = {0xe8};
	size_t o_text = append(b, text, sizeof(text), 16);
	Elf64_Rela rel = {1, ((u64)2 << 32) | R_X86_64_PLT32, -4};
	size_t o_rela = append(b, &rel, sizeof(rel));

	struct {
		u32 name;
		u32 type;
		u64 flags, off, size;
		u32 link, info;
	} secs[image::COUNT] = {
		/* Names by their offsets in shstr. */
		{0, SHT_NULL, 0, 0, 0, 0, 0},
		{1, SHT_STRTAB, 0, o_shstr, sizeof(shstr), 0, 0},
		{11, SHT_SYMTAB, 0, o_sym, sizeof(syms), image::STR, 1},
		{19, SHT_STRTAB, 0, o_str, sizeof(str), 0, 0},
		{27, SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, o_mod, mod.size(), 0, 0},
		{53, SHT_PROGBITS, SHF_ALLOC, o_info, sizeof(modinfo), 0, 0},
		{62, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, o_text, sizeof(text), 0, 0},
		{68, SHT_RELA, 0, o_rela, sizeof(rel), image::SYM, image::TEXT},
	};
	std::vector<Elf64_Shdr> shdrs(image::COUNT);
	for (int i = 0; i < image::COUNT; i++) {
		shdrs[i].sh_name = secs[i].name;
		shdrs[i].sh_type = secs[i].type;
		shdrs[i].sh_flags = secs[i].flags;
		shdrs[i].sh_offset = secs[i].off;
		shdrs[i].sh_size = secs[i].size;
		shdrs[i].sh_link = secs[i].link;
		shdrs[i].sh_info = secs[i].info;
		shdrs[i].sh_addralign = 8;
	}
	im.shoff = append(b, shdrs.data(), shdrs.size() * sizeof(Elf64_Shdr));

	memcpy(eh.e_ident, ELFMAG, SELFMAG);
	eh.e_ident[EI_CLASS] = ELFCLASS64;
	eh.e_type = ET_REL;
	eh.e_machine = EM_X86_64;
	eh.e_shoff = im.shoff;
	eh.e_shentsize = sizeof(Elf64_Shdr);
	eh.e_shnum = image::COUNT;
	eh.e_shstrndx = image::SHSTR;
	memcpy(b.data(), &eh, sizeof(eh));
	return im;
}

/* The checks on a copy exactly as long as the image (or len bytes of it). */
int check(const image &im, int flags = 0, size_t len = SIZE_MAX)
{
	size_t n = len == SIZE_MAX ? im.bytes.size() : len;
	std::unique_ptr<uint8_t[]> exact(new uint8_t[n ? n : 1]);
	struct load_info info = {};

	memcpy(exact.get(), im.bytes.data(), n);
	info.hdr = (Elf64_Ehdr *)exact.get();
	info.len = n;
	return elf_validity_cache_copy(&info, flags);
}

} // namespace elf_test

using namespace elf_test;

TEST(ModuleElf, ValidImagePassesAndNamesItself)
{
	image im = build();
	std::unique_ptr<uint8_t[]> copy(new uint8_t[im.bytes.size()]);
	struct load_info info = {};

	memcpy(copy.get(), im.bytes.data(), im.bytes.size());
	info.hdr = (Elf64_Ehdr *)copy.get();
	info.len = im.bytes.size();
	ASSERT_EQ(elf_validity_cache_copy(&info, 0), 0);
	EXPECT_STREQ(info.name, "elftest");
	EXPECT_EQ(info.index.sym, (unsigned)image::SYM);
	EXPECT_EQ(info.index.mod, (unsigned)image::MOD);
	EXPECT_STREQ(get_modinfo(&info, "vermagic"), "x SMP");
	EXPECT_EQ(get_modinfo(&info, "vermagi"), nullptr);
	EXPECT_EQ(get_modinfo(&info, "intree"), nullptr);
	/* Only allocated sections are seen by find_sec. */
	EXPECT_EQ(find_sec(&info, ".text"), (unsigned)image::TEXT);
	EXPECT_EQ(find_sec(&info, ".rela.text"), 0u);
	EXPECT_EQ(find_any_sec(&info, ".rela.text"), (unsigned)image::RELA);
}

TEST(ModuleElf, MalformedImagesAreRefused)
{
	using mutate = void (*)(image &);
	static const struct {
		const char *what;
		mutate fn;
	} cases[] = {
		{"bad magic", [](image &im) { im.ehdr()->e_ident[1] = 'X'; }},
		{"not relocatable", [](image &im) { im.ehdr()->e_type = ET_EXEC; }},
		{"other machine", [](image &im) { im.ehdr()->e_machine = EM_386; }},
		{"section header size", [](image &im) { im.ehdr()->e_shentsize = 40; }},
		{"section headers past the end", [](image &im) { im.ehdr()->e_shoff = im.bytes.size(); }},
		{"too many section headers", [](image &im) { im.ehdr()->e_shnum = 0xffff; }},
		{"name table index 0", [](image &im) { im.ehdr()->e_shstrndx = 0; }},
		{"name table index past the table", [](image &im) { im.ehdr()->e_shstrndx = image::COUNT; }},
		{"name table past the end", [](image &im) { im.sh(image::SHSTR)->sh_size = im.bytes.size(); }},
		{"name table offset overflows", [](image &im) { im.sh(image::SHSTR)->sh_offset = ~0ULL - 2; }},
		{"empty name table", [](image &im) { im.sh(image::SHSTR)->sh_size = 0; }},
		{"unterminated name table", [](image &im) { im.sh(image::SHSTR)->sh_size -= 1; }},
		{"section 0 not null", [](image &im) { im.sh(0)->sh_size = 4; }},
		{"symbol table link 0", [](image &im) { im.sh(image::SYM)->sh_link = 0; }},
		{"symbol table link past the table", [](image &im) { im.sh(image::SYM)->sh_link = image::COUNT; }},
		{"section past the end", [](image &im) { im.sh(image::TEXT)->sh_size = im.bytes.size(); }},
		{"section offset overflows", [](image &im) { im.sh(image::TEXT)->sh_offset = ~0ULL - 7; }},
		{"allocated section named past the table", [](image &im) { im.sh(image::TEXT)->sh_name = 4096; }},
		{"allocated no-bits section named past the table",
		 [](image &im) {
			 im.sh(image::TEXT)->sh_type = SHT_NOBITS;
			 im.sh(image::TEXT)->sh_name = 4096;
		 }},
		{"two .modinfo", [](image &im) { im.sh(image::TEXT)->sh_name = im.sh(image::INFO)->sh_name; }},
		{"no symbol table", [](image &im) { im.sh(image::SYM)->sh_type = SHT_PROGBITS; }},
		{"no module record", [](image &im) { im.sh(image::MOD)->sh_name = im.sh(image::TEXT)->sh_name; }},
		{"module record without bytes", [](image &im) { im.sh(image::MOD)->sh_type = SHT_NOBITS; }},
		{"module record not allocated", [](image &im) { im.sh(image::MOD)->sh_flags = SHF_WRITE; }},
		{"module record a byte short", [](image &im) { im.sh(image::MOD)->sh_size -= 1; }},
		{"symbol named past its table", [](image &im) { im.sym(2)->st_name = 4096; }},
		{"unterminated symbol names", [](image &im) { im.sh(image::STR)->sh_size -= 1; }},
		{"string table past the end", [](image &im) { im.sh(image::STR)->sh_offset = im.bytes.size(); }},
		{"relocation of a symbol past the table", [](image &im) { im.rela(0)->r_info = ((u64)9 << 32) | R_X86_64_PC32; }},
		{"relocation past its section", [](image &im) { im.rela(0)->r_offset = 14; }},
		/* Records read in place must lie on their alignment. */
		{"section headers at an odd offset", [](image &im) { im.ehdr()->e_shoff -= 1; }},
		{"symbol table at an odd offset", [](image &im) { im.sh(image::SYM)->sh_offset += 1; }},
		{"relocations at an odd offset", [](image &im) { im.sh(image::RELA)->sh_offset += 2; }},
		{"module record at an odd offset", [](image &im) { im.sh(image::MOD)->sh_offset += 4; }},
	};

	for (const auto &c : cases) {
		image im = build();

		c.fn(im);
		EXPECT_EQ(check(im), -ENOEXEC) << c.what;
	}
}

/* A section that is not allocated may name itself past the name table;
 * a look-up by name passes it over instead of reading past the table. */
TEST(ModuleElf, LookupByNamePassesOverSectionsNamedPastTheTable)
{
	image im = build();
	im.sh(image::RELA)->sh_name = 4096;
	std::unique_ptr<uint8_t[]> copy(new uint8_t[im.bytes.size()]);
	struct load_info info = {};

	memcpy(copy.get(), im.bytes.data(), im.bytes.size());
	info.hdr = (Elf64_Ehdr *)copy.get();
	info.len = im.bytes.size();
	ASSERT_EQ(elf_validity_cache_copy(&info, 0), 0);
	EXPECT_EQ(find_any_sec(&info, ".rela.text"), 0u);
	EXPECT_EQ(find_any_sec(&info, ".text"), (unsigned)image::TEXT);
}

/* Sections are only read from the image, each within it, and the layout
 * gives each its own memory: two whose bytes overlap in the file are not
 * refused. */
TEST(ModuleElf, SectionsSharingFileBytesAreAccepted)
{
	image im = build();

	im.sh(image::TEXT)->sh_offset = im.sh(image::INFO)->sh_offset;
	im.sh(image::TEXT)->sh_size = im.sh(image::INFO)->sh_size + 1;
	EXPECT_EQ(check(im), 0);
}

/* A no-bits section has no bytes in the image: its offset, which nothing
 * checks, is never used, however far past the image it points. */
TEST(ModuleElf, ANoBitsSectionsOffsetIsNeverUsed)
{
	image im = build();

	im.sh(image::TEXT)->sh_type = SHT_NOBITS;
	im.sh(image::TEXT)->sh_offset = ~0ULL - 4096;
	EXPECT_EQ(check(im), 0);
}

TEST(ModuleElf, ShortImagesAreRefused)
{
	image im = build();

	for (size_t len : {0ul, 1ul, 63ul, 64ul, im.shoff, im.bytes.size() - 1})
		EXPECT_EQ(check(im, 0, len), -ENOEXEC) << len;
}

TEST(ModuleElf, WithoutModinfoTheRecordNamesTheModule)
{
	image im = build();
	struct module *mod = (struct module *)im.at(im.sh(image::MOD)->sh_offset);

	memcpy(mod->name, "fromrecord", sizeof("fromrecord"));
	im.sh(image::INFO)->sh_name = im.sh(image::TEXT)->sh_name + 1; /* "text": no longer .modinfo */
	/* Nothing checks the null section's offset: a look-up without the
	 * section must not add it to the image's address. */
	im.sh(0)->sh_offset = ~0ULL - 4096;
	std::unique_ptr<uint8_t[]> copy(new uint8_t[im.bytes.size()]);
	struct load_info info = {};

	memcpy(copy.get(), im.bytes.data(), im.bytes.size());
	info.hdr = (Elf64_Ehdr *)copy.get();
	info.len = im.bytes.size();
	ASSERT_EQ(elf_validity_cache_copy(&info, 0), 0);
	EXPECT_STREQ(info.name, "fromrecord");
	EXPECT_EQ(get_modinfo(&info, "name"), nullptr);
}

TEST(ModuleElf, VersionMagic)
{
	static const struct {
		const char *module, *kernel;
		bool has_crcs, same;
	} cases[] = {
		{"6.12.0-korvu SMP preempt ", "6.12.0-korvu SMP preempt ", false, true},
		{"6.11.0 SMP preempt ", "6.12.0-korvu SMP preempt ", false, false},
		{"6.11.0 SMP preempt ", "6.12.0-korvu SMP preempt ", true, true},
		{"6.12.0-korvu SMP ", "6.12.0-korvu SMP preempt ", true, false},
	};

	for (const auto &c : cases)
		EXPECT_EQ(same_magic(c.module, c.kernel, c.has_crcs), c.same) << c.module;
}

/* A live-patch module keeps its image's header, section headers and names
 * in copies of its own once the image is freed, with the symbol table's
 * header at the kept table; a failure of any of the three allocations
 * fails the copy and leaves the module without kept data. */
TEST(ModuleElf, LivePatchModulesKeepTheirElfData)
{
	image im = build();
	auto *copy = new uint8_t[im.bytes.size()];
	struct load_info info = {};
	std::unique_ptr<struct module> mod(new struct module());
	Elf64_Sym kept_symtab[2] = {};

	memcpy(copy, im.bytes.data(), im.bytes.size());
	info.hdr = (Elf64_Ehdr *)copy;
	info.len = im.bytes.size();
	ASSERT_EQ(elf_validity_cache_copy(&info, 0), 0);
	mod->core_kallsyms.symtab = kept_symtab;

	for (long failing = 0; failing < 3; failing++) {
		AllocFailures fail(failing, 1);

		EXPECT_EQ(copy_module_elf(mod.get(), &info), -ENOMEM) << failing;
		EXPECT_EQ(mod->klp_info, nullptr);
	}

	ASSERT_EQ(copy_module_elf(mod.get(), &info), 0);
	/* The image goes: nothing kept may point into it (AddressSanitizer). */
	delete[] copy;
	struct klp_modinfo *kept = mod->klp_info;
	ASSERT_NE(kept, nullptr);
	EXPECT_EQ(memcmp(&kept->hdr, im.bytes.data(), sizeof(kept->hdr)), 0);
	EXPECT_EQ(kept->symndx, (unsigned)image::SYM);
	for (int i = 0; i < image::COUNT; i++) {
		Elf64_Shdr want = *im.sh(i);

		if (i == image::SYM)
			want.sh_addr = (unsigned long)kept_symtab;
		EXPECT_EQ(memcmp(&kept->sechdrs[i], &want, sizeof(want)), 0) << i;
	}
	EXPECT_EQ(memcmp(kept->secstrings, im.at(im.sh(image::SHSTR)->sh_offset), im.sh(image::SHSTR)->sh_size), 0);
	EXPECT_STREQ(kept->secstrings + im.sh(image::MOD)->sh_name, ".gnu.linkonce.this_module");

	free_module_elf(mod.get());
	EXPECT_EQ(mod->klp_info, nullptr);
}
