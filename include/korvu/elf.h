/* The kernel's view of ELF programs: the native header types and the
 * address-space constants of the 64-bit loader. */
#pragma once

#include <uapi/korvu/elf.h>

typedef Elf64_Ehdr elfhdr;
typedef Elf64_Phdr elf_phdr;

#define ELF_CLASS ELFCLASS64
#define ELF_ARCH EM_X86_64
#define ELF_PLATFORM "x86_64"
#define ELF_EXEC_PAGESIZE 4096
#define ELF_MIN_ALIGN 4096

/* Position-independent programs with an interpreter go at two thirds of
 * the user space, before randomisation. */
#define ELF_USER_SIZE 0x7ffffffff000UL
#define ELF_ET_DYN_BASE (ELF_USER_SIZE / 3 * 2)

/* The largest program header table the loader reads. */
#define ELF_MAX_PHDR_BYTES 4096
/* The interpreter path, NUL included. */
#define ELF_MIN_INTERP 2
#define ELF_MAX_INTERP 4096

/* Clock ticks per second reported to programs. */
#define ELF_CLKTCK 100
/* Restartable-sequence area size and alignment reported to programs. */
#define ELF_RSEQ_FEATURE_SIZE 28
#define ELF_RSEQ_ALIGN 32

/* The bytes the architecture's extra core-dump notes take. */
extern "C" {
int elf_coredump_extra_notes_size(void);
}
