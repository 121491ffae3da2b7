/* The entry points of system calls, for the MSRs that lead to them. */
#pragma once

struct pt_regs;

extern "C" {
void entry_SYSCALL_64(void);
/* 32-bit SYSCALL and SYSENTER when 32-bit system calls are served. */
void entry_SYSCALL_compat(void);
void entry_SYSENTER_compat(void);
/* 32-bit SYSCALL otherwise: fails with -ENOSYS. */
void entry_SYSCALL32_ignore(void);

/* The fast 32-bit entries' C halves: true lets SYSRETL return. */
bool do_SYSENTER_32(struct pt_regs *regs);
bool do_fast_syscall_32(struct pt_regs *regs);
bool __do_fast_syscall_32(struct pt_regs *regs);

/* INT 0x80: the gate's stub, its C entry and the call's body. */
void asm_int80_emulation(void);
void int80_emulation(struct pt_regs *regs);
void do_int80_emulation(struct pt_regs *regs);

/* Overwrites the branch history (entry code, with a stack). */
void clear_bhb_loop(void);
/* The prediction barrier on entry (clobbers RAX, RCX, RDX), and calls that
 * keep every register a C call may clobber. */
void entry_ibpb(void);
void preempt_schedule_thunk(void);
void preempt_schedule_notrace_thunk(void);
void warn_thunk_thunk(void);

/* 32-bit system calls are served ("ia32_emulation=", on by default). */
extern bool __ia32_enabled;
}

static inline bool ia32_enabled(void) { return __ia32_enabled; }
