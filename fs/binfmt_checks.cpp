// The loaders' checks that need no address space or file: the ELF
// header and program-header checks, the size and alignment of a
// position-independent image, the auxiliary vector's layout, and the
// parsing of a script's "#!" line. Kept apart so that they are tested
// and fuzzed on the host as they are.
#include <korvu/binfmts.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/string.h>

#include "binfmt_elf_internal.h"
#include "binfmt_script_internal.h"

static constexpr unsigned long ELF_PAGESTART(unsigned long v) { return v & ~(ELF_MIN_ALIGN - 1); }
static constexpr unsigned long ELF_PAGEALIGN(unsigned long v) { return (v + ELF_MIN_ALIGN - 1) & ~(ELF_MIN_ALIGN - 1); }

/* The class's header and machine bytes: 64-bit programs are x86-64,
 * 32-bit ones i386 or i486. */
template <class Ehdr> struct elf_class;
template <> struct elf_class<Elf64_Ehdr> {
	using Phdr = Elf64_Phdr;
	static constexpr unsigned char ident = ELFCLASS64;
	static bool machine(unsigned int m) { return m == EM_X86_64; }
};
template <> struct elf_class<Elf32_Ehdr> {
	using Phdr = Elf32_Phdr;
	static constexpr unsigned char ident = ELFCLASS32;
	static bool machine(unsigned int m) { return m == EM_386 || m == EM_486; }
};

template <class Ehdr> static int check_header(const Ehdr *ehdr)
{
	if (memcmp(ehdr->e_ident, ELFMAG, SELFMAG) != 0)
		return -ENOEXEC;
	/* Only the little-endian layout of the class is read: a file that
	 * says otherwise (an x32 program, a crafted header) is left to
	 * other formats. */
	if (ehdr->e_ident[EI_CLASS] != elf_class<Ehdr>::ident || ehdr->e_ident[EI_DATA] != ELFDATA2LSB)
		return -ENOEXEC;
	if (ehdr->e_type != ET_EXEC && ehdr->e_type != ET_DYN)
		return -ENOEXEC;
	if (!elf_class<Ehdr>::machine(ehdr->e_machine))
		return -ENOEXEC;
	return 0;
}

template <class Ehdr> static unsigned long phdr_table_size(const Ehdr *ehdr)
{
	using Phdr = typename elf_class<Ehdr>::Phdr;
	unsigned long size = (unsigned long)ehdr->e_phnum * sizeof(Phdr);

	if (ehdr->e_phentsize != sizeof(Phdr))
		return 0;
	if (size == 0 || size > ELF_MAX_PHDR_BYTES)
		return 0;
	return size;
}

template <class Phdr> static unsigned long total_mapping_size(const Phdr *phdr, int nr)
{
	unsigned long min_addr = ~0UL, max_addr = 0;
	bool pt_load = false;

	for (int i = 0; i < nr; i++) {
		if (phdr[i].p_type != PT_LOAD)
			continue;
		min_addr = min(min_addr, ELF_PAGESTART(phdr[i].p_vaddr));
		max_addr = max(max_addr, (unsigned long)phdr[i].p_vaddr + phdr[i].p_memsz);
		pt_load = true;
	}
	return pt_load ? max_addr - min_addr : 0;
}

template <class Phdr> static unsigned long maximum_alignment(const Phdr *phdr, int nr)
{
	unsigned long alignment = 0;

	for (int i = 0; i < nr; i++) {
		unsigned long p_align = phdr[i].p_align;

		if (phdr[i].p_type != PT_LOAD)
			continue;
		if (!p_align || (p_align & (p_align - 1)))
			continue;
		alignment = max(alignment, p_align);
	}
	return alignment ? ELF_PAGEALIGN(alignment) : 0;
}

template <class Phdr> static int check_segment(const Phdr *phdr, unsigned long task_size)
{
	unsigned long k = phdr->p_vaddr;

	// Each test on its own so that no sum can wrap.
	if (k >= task_size || phdr->p_filesz > phdr->p_memsz || phdr->p_memsz > task_size ||
	    task_size - phdr->p_memsz < k)
		return -EINVAL;
	return 0;
}

int elf_check_header(const Elf64_Ehdr *ehdr) { return check_header(ehdr); }
int elf_check_header(const Elf32_Ehdr *ehdr) { return check_header(ehdr); }
unsigned long elf_phdr_table_size(const Elf64_Ehdr *ehdr) { return phdr_table_size(ehdr); }
unsigned long elf_phdr_table_size(const Elf32_Ehdr *ehdr) { return phdr_table_size(ehdr); }
unsigned long elf_total_mapping_size(const Elf64_Phdr *phdr, int nr) { return total_mapping_size(phdr, nr); }
unsigned long elf_total_mapping_size(const Elf32_Phdr *phdr, int nr) { return total_mapping_size(phdr, nr); }
unsigned long elf_maximum_alignment(const Elf64_Phdr *phdr, int nr) { return maximum_alignment(phdr, nr); }
unsigned long elf_maximum_alignment(const Elf32_Phdr *phdr, int nr) { return maximum_alignment(phdr, nr); }
int elf_check_segment(const Elf64_Phdr *phdr, unsigned long task_size) { return check_segment(phdr, task_size); }
int elf_check_segment(const Elf32_Phdr *phdr, unsigned long task_size) { return check_segment(phdr, task_size); }

extern "C" {

int elf_fill_auxv(unsigned long *auxv, const struct elf_auxv_values *v)
{
	int n = 0;
	auto add = [&](unsigned long type, unsigned long val) {
		auxv[n++] = type;
		auxv[n++] = val;
	};

	if (v->have_sysinfo)
		add(AT_SYSINFO, v->sysinfo);
	if (v->have_vdso)
		add(AT_SYSINFO_EHDR, v->vdso_base);
	add(AT_MINSIGSTKSZ, v->minsigstksz);
	add(AT_HWCAP, v->hwcap);
	add(AT_PAGESZ, ELF_EXEC_PAGESIZE);
	add(AT_CLKTCK, ELF_CLKTCK);
	add(AT_PHDR, v->phdr_addr);
	add(AT_PHENT, v->phent);
	add(AT_PHNUM, v->phnum);
	add(AT_BASE, v->interp_load_addr);
	add(AT_FLAGS, v->flags);
	add(AT_ENTRY, v->entry);
	add(AT_UID, v->uid);
	add(AT_EUID, v->euid);
	add(AT_GID, v->gid);
	add(AT_EGID, v->egid);
	add(AT_SECURE, v->secure);
	add(AT_RANDOM, v->random);
	add(AT_HWCAP2, v->hwcap2);
	add(AT_EXECFN, v->execfn);
	add(AT_PLATFORM, v->platform);
	if (v->have_execfd)
		add(AT_EXECFD, v->execfd);
	add(AT_RSEQ_FEATURE_SIZE, ELF_RSEQ_FEATURE_SIZE);
	add(AT_RSEQ_ALIGN, ELF_RSEQ_ALIGN);
	add(AT_NULL, 0);
	for (int i = n; i < AT_VECTOR_SIZE; i++)
		auxv[i] = 0;
	return n;
}

} // extern "C"

/* ---- the "#!" line ---- */

static bool spacetab(char c) { return c == ' ' || c == '\t'; }
static bool terminator(char c) { return spacetab(c) || c == '\0'; }

/* The first byte in [first, last] that is not a blank, or nullptr. */
static char *next_non_spacetab(char *first, const char *last)
{
	for (; first <= last; first++)
		if (!spacetab(*first))
			return first;
	return nullptr;
}

/* The first blank or NUL in [first, last], or nullptr. */
static char *next_terminator(char *first, const char *last)
{
	for (; first <= last; first++)
		if (terminator(*first))
			return first;
	return nullptr;
}

extern "C" int script_parse_line(char *buf, struct script_line *line)
{
	char *i_name, *i_sep, *i_arg = nullptr, *i_end;

	if (buf[0] != '#' || buf[1] != '!')
		return -ENOEXEC;

	// The line ends at the first newline, unless a NUL comes first.
	i_end = static_cast<char *>(memchr(buf, '\n', strnlen(buf, BINPRM_BUF_SIZE)));
	if (!i_end) {
		// No newline in the buffer: accept the line only if the
		// interpreter's name ends within it; the argument may be cut.
		i_end = next_non_spacetab(buf + 2, buf + BINPRM_BUF_SIZE - 1);
		if (!i_end)
			return -ENOEXEC;
		if (!next_terminator(i_end, buf + BINPRM_BUF_SIZE - 1))
			return -ENOEXEC;
		i_end = buf + BINPRM_BUF_SIZE - 1;
	}
	while (spacetab(i_end[-1]))
		i_end--;

	// A NUL right after the blanks names no interpreter either.
	i_name = next_non_spacetab(buf + 2, i_end);
	if (!i_name || i_name == i_end || !*i_name)
		return -ENOEXEC;

	*i_end = '\0';
	i_sep = next_terminator(i_name, i_end);
	if (i_sep && *i_sep) {
		*i_sep = '\0';
		i_arg = next_non_spacetab(i_sep + 1, i_end);
		// Blanks then a NUL leave nothing to pass.
		if (i_arg && !*i_arg)
			i_arg = nullptr;
	}
	line->name = i_name;
	line->arg = i_arg;
	return 0;
}

