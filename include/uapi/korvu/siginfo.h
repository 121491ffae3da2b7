/* The signal information record as programs see it: 128 bytes, of which
 * the kernel keeps the first 48. */
#pragma once

#ifdef __KORVU_HOST__
#include <host/signal_names.h>
#endif

#include <stddef.h>

/* Describes why a signal was sent, as one fixed-size record shared by all signals. A 12-byte
   header holds the signal number, an error number and a code; the union after it is read according
   to the signal and code. The si_ macros hide the union's nesting, so programs name fields as if
   they were flat members. The code constants further down are the values si_code takes. */
#define SI_MAX_SIZE 128

typedef union sigval {
	int sival_int;
	void *sival_ptr;
} sigval_t;

/* The fields after the header, by the kind of signal that fills them. */
union __sifields {
	struct {
		int _pid;
		unsigned int _uid;
	} _kill;
	struct {
		int _tid;
		int _overrun;
		sigval_t _sigval;
		int _sys_private; /* kernel-internal; 0 when programs see it */
	} _timer;
	struct {
		int _pid;
		unsigned int _uid;
		sigval_t _sigval;
	} _rt;
	struct {
		int _pid;
		unsigned int _uid;
		int _status;
		long _utime;
		long _stime;
	} _sigchld;
	struct {
		void *_addr;
		union {
			int _trapno;
			short _addr_lsb;
			struct {
				/* Pushes _lower 8 bytes into the inner union, clear of _addr_lsb, which shares the
				   union's start. With the two pointers after it this arm is 24 bytes, which gives
				   _sigfault 32 and, with the 16 bytes before it, the 48 that matter to the kernel. */
				char _dummy_bnd[8];
				void *_lower;
				void *_upper;
			} _addr_bnd;
			struct {
				char _dummy_pkey[8];
				unsigned int _pkey;
			} _addr_pkey;
			struct {
				unsigned long _data;
				unsigned int _type;
				unsigned int _flags;
			} _perf;
		};
	} _sigfault;
	struct {
		long _band;
		int _fd;
	} _sigpoll;
	struct {
		void *_call_addr;
		int _syscall;
		unsigned int _arch;
	} _sigsys;
};

#define __SIGINFO          \
	struct {           \
		int si_signo; \
		int si_errno; \
		int si_code;  \
		union __sifields _sifields; \
	}

typedef struct siginfo {
	union {
		__SIGINFO;
		/* Sets the record's full size: 128 / 4 = 32 ints, whatever the size of the fields beside
		   it. */
		int _si_pad[SI_MAX_SIZE / sizeof(int)];
	};
} siginfo_t;

static_assert(sizeof(siginfo_t) == SI_MAX_SIZE);
/* The three header ints end at byte 12; the pointers and longs in the union need 8-byte alignment,
   so 4 bytes of padding follow. */
static_assert(offsetof(siginfo_t, _sifields) == 16);

/* Goes through _kill but also suits _rt and _sigchld records, since all three begin with _pid and
   _uid. As object-like macros, these names are replaced wherever they appear, so no other struct
   can use them for unrelated members. */
#define si_pid _sifields._kill._pid
#define si_uid _sifields._kill._uid
#define si_tid _sifields._timer._tid
#define si_overrun _sifields._timer._overrun
#define si_sys_private _sifields._timer._sys_private
#define si_status _sifields._sigchld._status
#define si_utime _sifields._sigchld._utime
#define si_stime _sifields._sigchld._stime
/* Also reads a timer's value: _sigval lies 8 bytes into both _rt and _timer. */
#define si_value _sifields._rt._sigval
#define si_int _sifields._rt._sigval.sival_int
#define si_ptr _sifields._rt._sigval.sival_ptr
#define si_addr _sifields._sigfault._addr
#define si_trapno _sifields._sigfault._trapno
#define si_addr_lsb _sifields._sigfault._addr_lsb
#define si_lower _sifields._sigfault._addr_bnd._lower
#define si_upper _sifields._sigfault._addr_bnd._upper
#define si_pkey _sifields._sigfault._addr_pkey._pkey
#define si_perf_data _sifields._sigfault._perf._data
#define si_perf_type _sifields._sigfault._perf._type
#define si_perf_flags _sifields._sigfault._perf._flags
#define si_band _sifields._sigpoll._band
#define si_fd _sifields._sigpoll._fd
#define si_call_addr _sifields._sigsys._call_addr
#define si_syscall _sifields._sigsys._syscall
#define si_arch _sifields._sigsys._arch

/* Codes that say who sent a signal: 0 and below come from user space. */
#define SI_USER 0
#define SCODE_KERNEL 0x80
#define SI_QUEUE -1
#define SI_TIMER -2
#define SI_MESGQ -3
#define SI_ASYNCIO -4
#define SCODE_SIGIO -5
#define SCODE_TKILL -6
#define SCODE_DETHREAD -7
#define SCODE_ASYNCNL -60
#define SI_FROMUSER(siptr) ((siptr)->si_code <= 0)
#define SI_FROMKERNEL(siptr) ((siptr)->si_code > 0)

/* Signal-specific codes. */
#define ILL_ILLOPC 1
/* Codes are numbered afresh for each signal, so 1 is ILL_ILLOPC, FPE_INTDIV or SEGV_MAPERR
   depending on si_signo. The NSIG constants belong to the same per-signal groups. */
#define ILL_ILLOPN 2
#define ILL_NSIG 11
#define FPE_INTDIV 1
#define FPE_FLTDIV 3
#define FPE_FLTOVF 4
#define FPE_FLTUND 5
#define FPE_FLTRES 6
#define FPE_FLTINV 7
#define FPE_NSIG 15
#define SEGV_MAPERR 1
#define SEGV_ACCERR 2
#define SCODE_SEGV_BNDERR 3
#define SCODE_SEGV_PKUERR 4
/* A control-flow protection fault (a return that misses the shadow stack). */
#define SEGV_CPERR 10
#define SEGV_NSIG 10
#define BUS_ADRALN 1
#define BUS_ADRERR 2
#define SCODE_BUS_MCEERR_AR 4
#define SCODE_BUS_MCEERR_AO 5
#define BUS_NSIG 5
#define TRAP_BRKPT 1
#define TRAP_TRACE 2
#define SCODE_TRAP_HWBKPT 4
#define TRAP_HWBKPT SCODE_TRAP_HWBKPT
#define SCODE_TRAP_PERF 6
#define TRAP_NSIG 6
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#define CLD_TRAPPED 4
#define CLD_STOPPED 5
#define CLD_CONTINUED 6
#define CLD_NSIG 6
#ifndef POLL_IN
/* One test guards all six names, so an earlier header that defines POLL_IN as a macro must supply
   the others too. */
#define POLL_IN 1
#define POLL_OUT 2
#define POLL_MSG 3
#define POLL_ERR 4
#define POLL_PRI 5
#define POLL_HUP 6
#endif
#define POLL_NSIG 6
#define SCODE_SYS_SECCOMP 1
#define SYS_NSIG 2
