/* The checks and table layouts of the ELF loader that need no address
 * space: the header and program-header checks, the size and alignment of
 * a position-independent image, and the auxiliary vector. */
#pragma once

#include <korvu/elf.h>
#include <korvu/types.h>

/* The values the auxiliary vector reports for one new image. */
struct elf_auxv_values {
	bool have_vdso;
	unsigned long vdso_base;
	/* 32-bit programs: the vDSO's system-call entry point, given before
	 * its base. */
	bool have_sysinfo;
	unsigned long sysinfo;
	/* The size of one program header of the program's class. */
	unsigned long phent;
	unsigned long minsigstksz;
	unsigned long hwcap, hwcap2;
	unsigned long phdr_addr, phnum;
	unsigned long interp_load_addr;
	unsigned long flags;
	unsigned long entry;
	unsigned long uid, euid, gid, egid;
	unsigned long secure;
	unsigned long random;
	unsigned long execfn;
	unsigned long platform;
	bool have_execfd;
	unsigned long execfd;
};

struct coredump_params;
struct memelfnote;

extern "C" {
/* The core writer: 1 when the notes could be gathered (the core counts
 * as dumped even if writing stops early), else 0. */
int elf_core_dump(struct coredump_params *cprm);
/* The same for 32-bit processes: a core file of the 32-bit class. */
int compat_elf_core_dump(struct coredump_params *cprm);
/* The bytes one note takes in the file, header and padding included. */
int notesize(struct memelfnote *en);
/* Fills auxv (AT_VECTOR_SIZE words) and returns the number of words used,
 * the closing AT_NULL pair included; the rest is zeroed. */
int elf_fill_auxv(unsigned long *auxv, const struct elf_auxv_values *v);
}

/* The checks of either class, overloaded on its header types. */

/* 0 when the header names an x86-64 (or, in the 32-bit class, i386 or
 * i486) executable or shared object, else -ENOEXEC. Mappability and
 * whether 32-bit programs may run are the caller's tests. */
int elf_check_header(const Elf64_Ehdr *ehdr);
int elf_check_header(const Elf32_Ehdr *ehdr);
/* The byte size of the program-header table, or 0 when it is unusable. */
unsigned long elf_phdr_table_size(const Elf64_Ehdr *ehdr);
unsigned long elf_phdr_table_size(const Elf32_Ehdr *ehdr);
/* The span of the PT_LOAD segments from the first page to the end of the
 * highest, or 0 without any. */
unsigned long elf_total_mapping_size(const Elf64_Phdr *phdr, int nr);
unsigned long elf_total_mapping_size(const Elf32_Phdr *phdr, int nr);
/* The largest power-of-two alignment of the PT_LOAD segments, rounded up
 * to a page; 0 when none has one. */
unsigned long elf_maximum_alignment(const Elf64_Phdr *phdr, int nr);
unsigned long elf_maximum_alignment(const Elf32_Phdr *phdr, int nr);
/* 0 when a PT_LOAD segment lies inside a user space of task_size bytes
 * and its sizes agree, else -EINVAL. */
int elf_check_segment(const Elf64_Phdr *phdr, unsigned long task_size);
int elf_check_segment(const Elf32_Phdr *phdr, unsigned long task_size);
