/* ELF core files: the note header, the section header of extended
 * numbering, the note types and the records of the process notes. */
#pragma once

#include <stdint.h>

#include <uapi/korvu/elf.h>

typedef struct elf64_note {
	Elf64_Word n_namesz;
	Elf64_Word n_descsz;
	Elf64_Word n_type;
} Elf64_Nhdr;

typedef struct elf32_note {
	Elf32_Word n_namesz;
	Elf32_Word n_descsz;
	Elf32_Word n_type;
} Elf32_Nhdr;

typedef struct elf64_shdr {
	Elf64_Word sh_name;
	Elf64_Word sh_type;
	Elf64_Xword sh_flags;
	Elf64_Addr sh_addr;
	Elf64_Off sh_offset;
	Elf64_Xword sh_size;
	Elf64_Word sh_link;
	Elf64_Word sh_info;
	Elf64_Xword sh_addralign;
	Elf64_Xword sh_entsize;
} Elf64_Shdr;

typedef struct elf32_shdr {
	Elf32_Word sh_name;
	Elf32_Word sh_type;
	Elf32_Word sh_flags;
	Elf32_Addr sh_addr;
	Elf32_Off sh_offset;
	Elf32_Word sh_size;
	Elf32_Word sh_link;
	Elf32_Word sh_info;
	Elf32_Word sh_addralign;
	Elf32_Word sh_entsize;
} Elf32_Shdr;

/* e_phnum of a file with more program headers than it can count. */
#define PN_XNUM 0xffff

/* Note types: "CORE" notes, and "KORVU" notes for the other register sets. */
#define NT_PRSTATUS 1
#define NT_PRFPREG 2
#define NT_PRPSINFO 3
#define NT_AUXV 6
#define NT_SIGINFO 0x53494749
#define NT_FILE 0x46494c45
#define NT_PRXFPREG 0x46e62b7f
#define NT_386_TLS 0x200
#define NT_386_IOPERM 0x201
#define NT_X86_XSTATE 0x202
#define NT_X86_SHSTK 0x204

/* A time in a status note. */
struct elf_timeval64 {
	int64_t tv_sec;
	int64_t tv_usec;
};

struct elf_siginfo {
	int32_t si_signo;
	int32_t si_code;
	int32_t si_errno;
};

/* NT_PRSTATUS of a 64-bit process: 336 bytes. */
struct elf_prstatus {
	struct elf_siginfo pr_info;
	int16_t pr_cursig;
	uint64_t pr_sigpend;
	uint64_t pr_sighold;
	int32_t pr_pid;
	int32_t pr_ppid;
	int32_t pr_pgrp;
	int32_t pr_sid;
	struct elf_timeval64 pr_utime;
	struct elf_timeval64 pr_stime;
	struct elf_timeval64 pr_cutime;
	struct elf_timeval64 pr_cstime;
	uint64_t pr_reg[27];
	int32_t pr_fpvalid;
};

/* NT_PRPSINFO of a 64-bit process: 136 bytes. */
#define ELF_PRARGSZ 80
struct elf_prpsinfo {
	char pr_state;
	char pr_sname;
	char pr_zomb;
	char pr_nice;
	uint64_t pr_flag;
	uint32_t pr_uid;
	uint32_t pr_gid;
	int32_t pr_pid;
	int32_t pr_ppid;
	int32_t pr_pgrp;
	int32_t pr_sid;
	char pr_fname[16];
	char pr_psargs[ELF_PRARGSZ];
};

/* The 32-bit forms. */
struct compat_elf_timeval {
	int32_t tv_sec;
	int32_t tv_usec;
};

struct compat_elf_prstatus {
	struct elf_siginfo pr_info;
	int16_t pr_cursig;
	uint32_t pr_sigpend;
	uint32_t pr_sighold;
	int32_t pr_pid;
	int32_t pr_ppid;
	int32_t pr_pgrp;
	int32_t pr_sid;
	struct compat_elf_timeval pr_utime;
	struct compat_elf_timeval pr_stime;
	struct compat_elf_timeval pr_cutime;
	struct compat_elf_timeval pr_cstime;
	uint32_t pr_reg[17];
	int32_t pr_fpvalid;
};

struct compat_elf_prpsinfo {
	char pr_state;
	char pr_sname;
	char pr_zomb;
	char pr_nice;
	uint32_t pr_flag;
	uint16_t pr_uid;
	uint16_t pr_gid;
	int32_t pr_pid;
	int32_t pr_ppid;
	int32_t pr_pgrp;
	int32_t pr_sid;
	char pr_fname[16];
	char pr_psargs[ELF_PRARGSZ];
};

/* A 32-bit process dumped while running 64-bit code: the 64-bit
 * registers after the 32-bit common part. */
struct compat_elf_prstatus_x32 {
	struct elf_siginfo pr_info;
	int16_t pr_cursig;
	uint32_t pr_sigpend;
	uint32_t pr_sighold;
	int32_t pr_pid;
	int32_t pr_ppid;
	int32_t pr_pgrp;
	int32_t pr_sid;
	struct compat_elf_timeval pr_utime;
	struct compat_elf_timeval pr_stime;
	struct compat_elf_timeval pr_cutime;
	struct compat_elf_timeval pr_cstime;
	uint64_t pr_reg[27];
	int32_t pr_fpvalid;
};
