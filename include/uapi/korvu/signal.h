/* Signal numbers, handler values and action flags as programs see them. */
#pragma once

#ifdef __KORVU_HOST__
#include <host/signal_names.h>
#endif

#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGSTKFLT 16
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19
#define SIGTSTP 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGURG 23
#define SIGXCPU 24
#define SIGXFSZ 25
#define SIGVTALRM 26
#define SIGPROF 27
#define SIGWINCH 28
#define SIGIO 29
#define SIGPWR 30
#define SIGSYS 31

/* Real-time signals run from SIGRTMIN to the last signal, _NSIG. */
#define SIGRTMIN 32
#define _NSIG 64

/* Handler values; anything else is the address of a handler. */
#define SIG_DFL ((__sighandler_t)0)
#define SIG_IGN ((__sighandler_t)1)
#define SIG_ERR ((__sighandler_t)-1)

/* Action flags. */
#define SA_NOCLDSTOP 0x00000001
#define SA_NOCLDWAIT 0x00000002
#define SA_SIGINFO 0x00000004
#define SAF_EXPOSE_TAGBITS 0x00000800
#define SA_EXPOSE_TAGBITS SAF_EXPOSE_TAGBITS
/* Set by the kernel on actions installed from a 32-bit call. */
#define SAF_IA32_ABI 0x02000000
#define SA_IA32_ABI SAF_IA32_ABI
#define SA_RESTORER 0x04000000
#define SAF_RESTORER SA_RESTORER
#define SA_ONSTACK 0x08000000
#define SA_RESTART 0x10000000
#define SA_NODEFER 0x40000000
#define SA_RESETHAND 0x80000000

/* sigprocmask operations. */
#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2

typedef void __signalfn_t(int);
typedef __signalfn_t *__sighandler_t;
typedef void __restorefn_t(void);
typedef __restorefn_t *__sigrestore_t;

/* Alternate signal stack flags. */
#define SS_ONSTACK 1
#define SS_DISABLE 2
#define SS_AUTODISARM (1U << 31)
#define SS_AUTO_DISARM SS_AUTODISARM
#define SS_FLAG_BITS SS_AUTODISARM

#define MINSIGSTKSZ 2048
#define SIGSTKSZ 8192

typedef struct sigaltstack {
	void *ss_sp;
	int ss_flags;
	unsigned long ss_size;
} stack_t;

/* The action record of rt_sigaction. */
struct sigaction {
	__sighandler_t sa_handler;
	unsigned long sa_flags;
	__sigrestore_t sa_restorer;
	unsigned long sa_mask; /* signal N is bit N-1 */
};
