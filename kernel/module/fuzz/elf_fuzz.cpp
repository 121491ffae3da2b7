// Fuzzing the module image checks: any bytes as an image. Nothing may be
// read outside the input (the sanitizers), a refusal is -ENOEXEC, and an
// accepted image's special sections lie inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// A vector of the input's exact size, so that a read past it is caught;
	// not <memory>, which brings in the C library's stdio declarations,
	// whose vsscanf clashes with the kernel's own under clang.
	std::vector<uint8_t> copy(size ? size : 1);
	struct load_info info = {};
	int r;

	memcpy(copy.data(), data, size);
	info.hdr = (Elf64_Ehdr *)copy.data();
	info.len = size;
	r = elf_validity_cache_copy(&info, 0);
	if (r != 0 && r != -ENOEXEC)
		abort();
	if (r)
		return 0;
	for (unsigned int idx : {info.index.sym, info.index.str, info.index.mod}) {
		const Elf64_Shdr *s = &info.sechdrs[idx];

		if (s->sh_offset > size || s->sh_size > size - s->sh_offset)
			abort();
	}
	/* The module information is walked to its end. */
	for (char *p = get_modinfo(&info, "name"); p; p = get_next_modinfo(&info, "name", p))
		;
	(void)get_modinfo(&info, "vermagic");
	return 0;
}
