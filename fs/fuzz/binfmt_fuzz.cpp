// Fuzzing the loaders' checks: random ELF headers with program-header
// tables, and random first blocks of scripts.
//
// Checks: nothing reads outside the input (the sanitizers); an accepted
// table is a whole number of 56-byte entries within 4,096 bytes; an
// alignment is 0 or a page multiple that is a power of two; an accepted
// segment lies inside the user space without wrapping; a parsed "#!"
// line yields NUL-terminated strings inside the block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <korvu/binfmts.h>
#include <korvu/errno.h>

#include "../binfmt_elf_internal.h"
#include "../binfmt_script_internal.h"

namespace {

void check_elf(const uint8_t *data, size_t size)
{
	elfhdr h;
	if (size < sizeof(h))
		return;
	memcpy(&h, data, sizeof(h));
	int r = elf_check_header(&h);
	if (r != 0 && r != -ENOEXEC)
		abort();

	unsigned long table = elf_phdr_table_size(&h);
	if (table && (table > ELF_MAX_PHDR_BYTES || table % sizeof(elf_phdr) || table / sizeof(elf_phdr) != h.e_phnum))
		abort();
	size_t avail = (size - sizeof(h)) / sizeof(elf_phdr);
	int nr = (int)(table / sizeof(elf_phdr) < avail ? table / sizeof(elf_phdr) : avail);
	elf_phdr *ph = (elf_phdr *)malloc((size_t)nr * sizeof(elf_phdr) + 1);
	memcpy(ph, data + sizeof(h), (size_t)nr * sizeof(elf_phdr));

	unsigned long align = elf_maximum_alignment(ph, nr);
	if (align && ((align & (align - 1)) || align % ELF_MIN_ALIGN))
		abort();
	(void)elf_total_mapping_size(ph, nr);
	for (int i = 0; i < nr; i++) {
		if (elf_check_segment(&ph[i], ELF_USER_SIZE))
			continue;
		unsigned long end;
		if (__builtin_add_overflow(ph[i].p_vaddr, ph[i].p_memsz, &end) || end > ELF_USER_SIZE ||
		    ph[i].p_filesz > ph[i].p_memsz)
			abort();
	}
	free(ph);
}

void check_script(const uint8_t *data, size_t size)
{
	char *buf = (char *)malloc(BINPRM_BUF_SIZE);
	memset(buf, 0, BINPRM_BUF_SIZE);
	memcpy(buf, data, size < BINPRM_BUF_SIZE ? size : BINPRM_BUF_SIZE);
	struct script_line line = {};
	if (script_parse_line(buf, &line) == 0) {
		for (const char *s : {line.name, line.arg}) {
			if (!s)
				continue;
			if (s < buf || s >= buf + BINPRM_BUF_SIZE || !memchr(s, 0, (size_t)(buf + BINPRM_BUF_SIZE - s)))
				abort();
		}
		if (!line.name || !*line.name)
			abort();
	}
	free(buf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size && data[0] == '#')
		check_script(data, size);
	else
		check_elf(data, size);
	return 0;
}
