/* The kernel's signal names in host units that also see the C library's.
 *
 * Test programs include the C library's <signal.h> (through the C++ library
 * in their precompiled header) before any kernel header. Its types share
 * names with the kernel's but not their layout, and its macros share names
 * but not always their text. So in a host unit the kernel's types take
 * names of their own, which every later use in the unit follows, and the
 * library's macros are set aside for the kernel's. */
#pragma once

#include <signal.h>

#define sigset_t korvu_sigset_t
#define sigval korvu_sigval
#define sigval_t korvu_sigval_t
#define siginfo korvu_siginfo
#define siginfo_t korvu_siginfo_t
#define sigaction korvu_sigaction
#define sigaltstack korvu_sigaltstack
#define stack_t korvu_stack_t
#define ucontext korvu_ucontext
#define _fpx_sw_bytes korvu_fpx_sw_bytes
#define _fpstate_32 korvu_fpstate_32
#define _fpreg korvu_fpreg
#define sigprocmask korvu_sigprocmask
#undef sigmask
#define sigmask korvu_sigmask

#undef sa_handler
#undef sa_sigaction

#undef BUS_ADRALN
#undef BUS_ADRERR
#undef BUS_NSIG
#undef CLD_CONTINUED
#undef CLD_DUMPED
#undef CLD_EXITED
#undef CLD_KILLED
#undef CLD_NSIG
#undef CLD_STOPPED
#undef CLD_TRAPPED
#undef FPE_FLTDIV
#undef FPE_FLTINV
#undef FPE_FLTOVF
#undef FPE_FLTRES
#undef FPE_FLTUND
#undef FPE_INTDIV
#undef FPE_NSIG
#undef ILL_ILLOPC
#undef ILL_ILLOPN
#undef ILL_NSIG
#undef POLL_NSIG
#undef SA_NOCLDSTOP
#undef SA_NOCLDWAIT
#undef SA_NODEFER
#undef SA_ONSTACK
#undef SA_RESETHAND
#undef SA_RESTART
#undef SA_RESTORER
#undef SA_SIGINFO
#undef SCODE_ASYNCNL
#undef SCODE_BUS_MCEERR_AO
#undef SCODE_BUS_MCEERR_AR
#undef SCODE_DETHREAD
#undef SCODE_KERNEL
#undef SCODE_SEGV_BNDERR
#undef SCODE_SEGV_PKUERR
#undef SCODE_SIGIO
#undef SCODE_SYS_SECCOMP
#undef SCODE_TKILL
#undef SCODE_TRAP_HWBKPT
#undef SCODE_TRAP_PERF
#undef SEGV_ACCERR
#undef SEGV_MAPERR
#undef SEGV_NSIG
#undef SIGABRT
#undef SIGALRM
#undef SIGBUS
#undef SIGCHLD
#undef SIGCONT
#undef SIGFPE
#undef SIGHUP
#undef SIGILL
#undef SIGINT
#undef SIGIO
#undef SIGKILL
#undef SIGPIPE
#undef SIGPROF
#undef SIGPWR
#undef SIGQUIT
#undef SIGRTMIN
#undef SIGSEGV
#undef SIGSTKFLT
#undef SIGSTOP
#undef SIGSYS
#undef SIGTERM
#undef SIGTRAP
#undef SIGTSTP
#undef SIGTTIN
#undef SIGTTOU
#undef SIGURG
#undef SIGUSR1
#undef SIGUSR2
#undef SIGVTALRM
#undef SIGWINCH
#undef SIGXCPU
#undef SIGXFSZ
#undef SIG_BLOCK
#undef SIG_DFL
#undef SIG_ERR
#undef SIG_IGN
#undef SIG_SETMASK
#undef SIG_UNBLOCK
#undef SI_ASYNCIO
#undef SI_FROMKERNEL
#undef SI_FROMUSER
#undef SI_MAX_SIZE
#undef SI_MESGQ
#undef SI_QUEUE
#undef SI_TIMER
#undef SI_USER
#undef SYS_NSIG
#undef TRAP_BRKPT
#undef TRAP_HWBKPT
#undef TRAP_NSIG
#undef TRAP_TRACE
#undef _NSIG
#undef si_addr
#undef si_addr_lsb
#undef si_arch
#undef si_band
#undef si_call_addr
#undef si_fd
#undef si_int
#undef si_lower
#undef si_overrun
#undef si_perf_data
#undef si_perf_flags
#undef si_perf_type
#undef si_pid
#undef si_pkey
#undef si_ptr
#undef si_status
#undef si_stime
#undef si_sys_private
#undef si_syscall
#undef si_tid
#undef si_trapno
#undef si_uid
#undef si_upper
#undef si_utime
#undef si_value
#undef SS_ONSTACK
#undef SS_DISABLE
#undef SS_AUTODISARM
#undef MINSIGSTKSZ
#undef SIGSTKSZ
#undef SA_EXPOSE_TAGBITS
#undef FP_XSTATE_MAGIC1
#undef FP_XSTATE_MAGIC2
#undef FP_XSTATE_MAGIC2_SIZE
