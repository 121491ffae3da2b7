/* Process tracing: the requests of the ptrace call, its options and event
 * codes, and the records some requests read or fill. */
#pragma once

#include <stdint.h>

/* The request number is the first argument of ptrace, and the structures further down are buffers
   that particular requests read or fill. PTRACE_SETOPTIONS and PTRACE_SEIZE take a mask of option
   bits, seven of which switch on the stop event of the matching number. Debuggers are compiled
   against these numbers and layouts, so existing values and field positions have to stay put. */
#define PTRACE_TRACEME 0
#define PTRACE_PEEKTEXT 1
#define PTRACE_PEEKDATA 2
#define PTRACE_PEEKUSR 3
#define PTRACE_POKETEXT 4
#define PTRACE_POKEDATA 5
#define PTRACE_POKEUSR 6
#define PTRACE_CONT 7
#define PTRACE_KILL 8
#define PTRACE_SINGLESTEP 9
#define PTRACE_GETREGS 12
#define PTRACE_SETREGS 13
#define PTRACE_GETFPREGS 14
#define PTRACE_SETFPREGS 15
#define PTRACE_ATTACH 16
#define PTRACE_DETACH 17
#define PTRACE_GETFPXREGS 18
#define PTRACE_SETFPXREGS 19
#define PTRACE_OLDSETOPTIONS 21
#define PTRACE_SYSCALL 24
#define PTRACE_GET_THREAD_AREA 25
#define PTRACE_SET_THREAD_AREA 26
#define PTRACE_ARCH_PRCTL 30
#define PTRACE_SYSEMU 31
#define PTRACE_SYSEMU_SINGLESTEP 32
#define PTRACE_SINGLEBLOCK 33

#define PTRACE_SETOPTIONS 0x4200
#define PTRACE_GETEVENTMSG 0x4201
#define PTRACE_GETSIGINFO 0x4202
#define PTRACE_SETSIGINFO 0x4203
#define PTRACE_GETREGSET 0x4204
#define PTRACE_SETREGSET 0x4205
#define PTRACE_SEIZE 0x4206
#define PTRACE_INTERRUPT 0x4207
#define PTRACE_LISTEN 0x4208
#define PTRACE_PEEKSIGINFO 0x4209
#define PTRACE_GETSIGMASK 0x420a
#define PTRACE_SETSIGMASK 0x420b
#define PTRACE_SECCOMP_GET_FILTER 0x420c
#define PTRACE_SECCOMP_GET_METADATA 0x420d
#define PTRACE_GET_SYSCALL_INFO 0x420e
#define PTRACE_GET_RSEQ_CONFIGURATION 0x420f
#define PTRACE_SET_SYSCALL_USER_DISPATCH_CONFIG 0x4210
#define PTRACE_GET_SYSCALL_USER_DISPATCH_CONFIG 0x4211

/* Stop events, in bits 8-15 of a stop's status. */
#define PTRACE_EVENT_FORK 1
#define PTRACE_EVENT_VFORK 2
#define PTRACE_EVENT_CLONE 3
#define PTRACE_EVENT_EXEC 4
#define PTRACE_EVENT_VFORK_DONE 5
#define PTRACE_EVENT_EXIT 6
#define PTRACE_EVENT_SECCOMP 7
#define PTRACE_EVENT_STOP 128

/* Options (PTRACE_SETOPTIONS, PTRACE_SEIZE). */
#define PTRACE_O_TRACESYSGOOD 0x1
/* From here to PTRACE_O_TRACESECCOMP the bit is 1 << event: PTRACE_EVENT_EXEC is 4, so its option
   is 0x10. PTRACE_EVENT_STOP, 128, has no option bit. */
#define PTRACE_O_TRACEFORK 0x2
#define PTRACE_O_TRACEVFORK 0x4
#define PTRACE_O_TRACECLONE 0x8
#define PTRACE_O_TRACEEXEC 0x10
#define PTRACE_O_TRACEVFORKDONE 0x20
#define PTRACE_O_TRACEEXIT 0x40
#define PTRACE_O_TRACESECCOMP 0x80
#define PTRACE_O_EXITKILL 0x100000
#define PTRACE_O_SUSPEND_SECCOMP 0x200000
/* The union of the options above, 0xff | 0x100000 | 0x200000; a new option has to be added here
   too. */
#define PTRACE_O_MASK 0x3000ff

/* PTRACE_PEEKSIGINFO: where to start and how many. */
#define PTRACE_PEEKSIGINFO_SHARED 1
struct ptrace_peeksiginfo_args {
	uint64_t off;
	uint32_t flags;
	int32_t nr;
};

/* PTRACE_GET_SYSCALL_INFO. */
#define PTRACE_SYSCALL_INFO_NONE 0
#define PTRACE_SYSCALL_INFO_ENTRY 1
#define PTRACE_SYSCALL_INFO_EXIT 2
#define PTRACE_SYSCALL_INFO_SECCOMP 3

/* op tells which union member holds data; PTRACE_SYSCALL_INFO_NONE goes with none of them. The
   common part is 24 bytes, so entry ends at 80, while ret_data of seccomp starts at 80 and tail
   padding brings the record to 88. */
struct ptrace_syscall_info {
	uint8_t op;
	uint8_t pad[3];
	uint32_t arch;
	uint64_t instruction_pointer;
	uint64_t stack_pointer;
	union {
		struct {
			uint64_t nr;
			uint64_t args[6];
		} entry;
		struct {
			int64_t rval;
			uint8_t is_error;
		} exit;
		struct {
			uint64_t nr;
			uint64_t args[6];
			uint32_t ret_data;
		} seccomp;
	};
};

/* PTRACE_GET_RSEQ_CONFIGURATION. */
struct ptrace_rseq_configuration {
	uint64_t rseq_abi_pointer;
	uint32_t rseq_abi_size;
	uint32_t signature;
	uint32_t flags;
	uint32_t pad;
};

/* PTRACE_{GET,SET}_SYSCALL_USER_DISPATCH_CONFIG. */
struct ptrace_sud_config {
	uint64_t mode;
	uint64_t selector;
	uint64_t offset;
	uint64_t len;
};

/* PTRACE_SECCOMP_GET_METADATA. */
struct seccomp_metadata {
	/* Set by the caller: the index of the filter asked about. flags is the answer. */
	uint64_t filter_off;
	uint64_t flags;
};

/* The x86 registers as the register requests and core files show them. */
struct user_regs_struct {
	/* Registers are found by position, so the order is fixed: with 8-byte longs orig_ax, the
	   sixteenth, is at byte 120, and all 27 take 216 bytes. */
	unsigned long r15, r14, r13, r12, bp, bx, r11, r10, r9, r8;
	unsigned long ax, cx, dx, si, di, orig_ax;
	unsigned long ip, cs, flags, sp, ss;
	unsigned long fs_base, gs_base;
	unsigned long ds, es, fs, gs;
};

struct user_regs_struct32 {
	uint32_t ebx, ecx, edx, esi, edi, ebp, eax;
	uint32_t ds, es, fs, gs;
	uint32_t orig_eax, eip, cs, eflags, esp, ss;
};

/* The 64-bit user area of PTRACE_PEEKUSR and PTRACE_POKEUSR: the registers,
 * then, at 848, the eight debug registers. */
#define USER_AREA_SIZE 928
#define USER_AREA_DEBUGREG 848
/* n runs from 0 to 7: register 7 is at 848 + 56 = 904 and ends at 912, inside the 928-byte area. */
#define offsetof_user_debugreg(n) (USER_AREA_DEBUGREG + 8 * (n))
