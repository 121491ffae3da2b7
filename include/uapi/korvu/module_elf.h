/* The parts of ELF64 relocatable objects that module images use: section
 * headers, symbols and x86-64 relocations with addends. */
#pragma once

#include <uapi/korvu/elf.h>
#include <uapi/korvu/elfcore.h>

/* The eight-byte fields come last, so the 24-byte record needs no padding. */
typedef struct elf64_sym {
	Elf64_Word st_name;
	unsigned char st_info;
	unsigned char st_other;
	Elf64_Half st_shndx;
	Elf64_Addr st_value;
	Elf64_Xword st_size;
} Elf64_Sym;

typedef struct elf64_rela {
	Elf64_Addr r_offset;
	Elf64_Xword r_info;
	Elf64_Sxword r_addend;
} Elf64_Rela;

/* A 64-bit r_info of 0x500000002 gives symbol 5 and type 2, R_X86_64_PC32. */
#define ELF64_R_SYM(i) ((i) >> 32)
#define ELF64_R_TYPE(i) ((i) & 0xffffffff)
/* An st_info of 0x12 gives STB_GLOBAL and STT_FUNC. */
#define ELF64_ST_BIND(i) ((i) >> 4)
#define ELF64_ST_TYPE(i) ((i) & 0xf)

#define SHT_NULL 0
#define SHT_PROGBITS 1
#define SHT_SYMTAB 2
#define SHT_STRTAB 3
#define SHT_RELA 4
#define SHT_NOTE 7
/* Takes up no bytes in the file, whatever size its header gives. */
#define SHT_NOBITS 8
#define SHT_REL 9

#define SHF_WRITE 0x1
#define SHF_ALLOC 0x2
#define SHF_EXECINSTR 0x4
#define SHF_RELA_LIVEPATCH 0x00100000
#define SHF_RO_AFTER_INIT 0x00200000

#define SHN_UNDEF 0
/* Section indexes from here up are markers, not positions in the header table. */
#define SHN_LORESERVE 0xff00
#define SHN_LIVEPATCH 0xff20
#define SHN_ABS 0xfff1
#define SHN_COMMON 0xfff2

#define STB_LOCAL 0
#define STB_GLOBAL 1
#define STB_WEAK 2
#define STT_NOTYPE 0
#define STT_OBJECT 1
#define STT_FUNC 2
#define STT_SECTION 3

#define R_X86_64_NONE 0
#define R_X86_64_64 1
#define R_X86_64_PC32 2
#define R_X86_64_PLT32 4
/* The stored 32 bits must zero-extend to the full value, those of R_X86_64_32S sign-extend:
   0xffffffff80000000 fits only the latter. */
#define R_X86_64_32 10
#define R_X86_64_32S 11
#define R_X86_64_PC64 24
