/* Signal sets, the fixed sets of signals by default action, and the calls
 * that queue, send and flush signals. */
#pragma once

#include <korvu/pid.h>
#include <korvu/signal_types.h>
#include <korvu/types.h>

/* Lets kernel code test, combine and classify signals cheaply, and declares the calls that queue,
   send, force and take them. A set is one machine word, so the set helpers are plain loads, masks
   and stores with no lock or atomic step, and callers must serialise access to a set they share.
   The fixed masks are read through one helper that first rules out real-time signals. A signal
   taken for delivery travels with its own action and information record. The last part gives
   32-bit tasks narrower layouts of the information record, the signal set and the alternate stack. */
struct task_struct;
struct timespec64;

/* Signals below SIGRTMIN keep at most one pending instance. */
static inline bool legacy_signal(int sig) { return sig < SIGRTMIN; }
/* Zero passes too, so a caller that goes on to sigmask must deal with signal 0 first. The unsigned
   parameter turns a negative number into a huge one, which the single comparison then refuses. */
static inline bool valid_signal(unsigned long sig) { return sig <= _NSIG; }

/* The set bit for a signal: 9 gives 1UL << 8, or 0x100. The argument must lie between 1 and the 64
   bits of the word, because a shift by -1 or by 64 is undefined. */
static inline unsigned long sigmask(int sig) { return 1UL << (sig - 1); }

/* Reads, changes and writes back the whole word, so two unserialised callers adding different
   signals to one set can lose one of them. */
static inline void sigaddset(sigset_t *set, int sig) { set->sig |= sigmask(sig); }
static inline void sigdelset(sigset_t *set, int sig) { set->sig &= ~sigmask(sig); }
static inline bool sigismember(const sigset_t *set, int sig) { return set->sig & sigmask(sig); }
static inline bool sigisemptyset(const sigset_t *set) { return !set->sig; }
static inline bool sigequalsets(const sigset_t *a, const sigset_t *b) { return a->sig == b->sig; }
static inline void sigemptyset(sigset_t *set) { set->sig = 0; }
/* Sets every bit, the two of the kernel-only signals included; a caller that must leave those out
   has to remove them afterwards. */
static inline void sigfillset(sigset_t *set) { set->sig = ~0UL; }
/* The mask forms handle several signals in one step. Their mask uses the same bit N-1 numbering as
   the set, so results of sigmask may be joined with | and passed here. */
static inline void sigaddsetmask(sigset_t *set, unsigned long mask) { set->sig |= mask; }
static inline void sigdelsetmask(sigset_t *set, unsigned long mask) { set->sig &= ~mask; }
static inline bool sigtestsetmask(const sigset_t *set, unsigned long mask) { return set->sig & mask; }
static inline void siginitset(sigset_t *set, unsigned long mask) { set->sig = mask; }
/* Starts the set as everything except mask, which suits a caller that lists the few signals to
   leave out. */
static inline void siginitsetinv(sigset_t *set, unsigned long mask) { set->sig = ~mask; }
static inline void sigorsets(sigset_t *r, const sigset_t *a, const sigset_t *b) { r->sig = a->sig | b->sig; }
static inline void sigandsets(sigset_t *r, const sigset_t *a, const sigset_t *b) { r->sig = a->sig & b->sig; }
/* Keeps what is in a but not in b: 0x300 and 0x100 leave 0x200. Both inputs are read before r is
   written, so r may be the same set as a or b. */
static inline void sigandnsets(sigset_t *r, const sigset_t *a, const sigset_t *b) { r->sig = a->sig & ~b->sig; }
static inline void signotset(sigset_t *set) { set->sig = ~set->sig; }

static inline void init_sigpending(struct sigpending *sig)
{
	/* The set and the list start empty together. They are separate records of what is pending, and
	   an uninitialised list head would make the first insertion follow stray pointers. */
	sigemptyset(&sig->signal);
	INIT_LIST_HEAD(&sig->list);
}

/* The fixed sets hold legacy signals only: a real-time signal is in none. */
#define SYNC_SIGNALS_MASK 0x400004D8UL
/* Bits 18 to 21, which are signals 19 to 22 under the N-1 numbering. */
#define STOP_SIGNALS_MASK 0x003C0000UL
#define KERNEL_IGNORE_SIGNALS_MASK 0x08430000UL
/* Bits 2 to 7, 10, 23, 24 and 30, which are signals 3 to 8, 11, 24, 25 and 31. */
#define COREDUMP_SIGNALS_MASK 0x418004FCUL
#define KERNEL_ONLY_SIGNALS_MASK 0x00040100UL

/* The masks are written as plain numbers, and these assertions tie them to the signal constants:
   renumbering a signal or editing one side alone stops the build. SIGSEGV, for instance, is signal
   11 and supplies bit 10, the 0x400 in the mask. */
static_assert(SYNC_SIGNALS_MASK ==
	      ((1UL << (SIGILL - 1)) | (1UL << (SIGTRAP - 1)) | (1UL << (SIGBUS - 1)) | (1UL << (SIGFPE - 1)) |
	       (1UL << (SIGSEGV - 1)) | (1UL << (SIGSYS - 1))));
static_assert(STOP_SIGNALS_MASK ==
	      ((1UL << (SIGSTOP - 1)) | (1UL << (SIGTSTP - 1)) | (1UL << (SIGTTIN - 1)) | (1UL << (SIGTTOU - 1))));
static_assert(KERNEL_IGNORE_SIGNALS_MASK ==
	      ((1UL << (SIGCHLD - 1)) | (1UL << (SIGCONT - 1)) | (1UL << (SIGURG - 1)) | (1UL << (SIGWINCH - 1))));
static_assert(KERNEL_ONLY_SIGNALS_MASK == ((1UL << (SIGKILL - 1)) | (1UL << (SIGSTOP - 1))));

/* The base of the sig_kernel_ tests. A real-time signal fails the first test and its bit is not
   looked up. Signal 0 counts as legacy here and would reach a shift by -1, so callers pass 1 or
   more. */
static inline bool sig_in_fixed_set(int sig, unsigned long mask) { return legacy_signal(sig) && (mask & sigmask(sig)); }
static inline bool sig_kernel_only(int sig) { return sig_in_fixed_set(sig, KERNEL_ONLY_SIGNALS_MASK); }
static inline bool sig_kernel_coredump(int sig) { return sig_in_fixed_set(sig, COREDUMP_SIGNALS_MASK); }
static inline bool sig_kernel_ignore(int sig) { return sig_in_fixed_set(sig, KERNEL_IGNORE_SIGNALS_MASK); }
static inline bool sig_kernel_stop(int sig) { return sig_in_fixed_set(sig, STOP_SIGNALS_MASK); }
static inline bool sig_kernel_synchronous(int sig) { return sig_in_fixed_set(sig, SYNC_SIGNALS_MASK); }

/* A signal taken for delivery, with the action it runs. */
struct ksignal {
	/* Held by value, not as a pointer into a handler table, so the copy stays as it was taken even
	   if the task's action for the signal is changed later. */
	struct k_sigaction ka;
	kernel_siginfo_t info;
	int sig;
};

/* How a forced signal treats the target's action. */
enum sig_handler {
	HANDLER_CURRENT,
	HANDLER_SIG_DFL,
	HANDLER_EXIT,
};

extern "C" {
extern struct kmem_cache *sigqueue_cachep;
extern int print_fatal_signals;

struct sigqueue *__sigqueue_alloc(int sig, struct task_struct *t, gfp_t gfp, int override_rlimit,
				  unsigned int sigqueue_flags);
struct sigqueue *sigqueue_alloc(void);
void sigqueue_free(struct sigqueue *q);
void flush_sigqueue(struct sigpending *queue);
void flush_sigqueue_mask(sigset_t *mask, struct sigpending *s);
void flush_signals(struct task_struct *t);
void flush_itimer_signals(void);
void ignore_signals(struct task_struct *t);
void flush_signal_handlers(struct task_struct *t, int force_default);
void recalc_sigpending(void);
bool recalc_sigpending_tsk(struct task_struct *t);
void calculate_sigpending(void);
enum siginfo_layout siginfo_layout(unsigned int sig, int si_code);
/* The first pending signal not in mask, synchronous ones first; 0 if none. */
int next_signal(struct sigpending *pending, sigset_t *mask);
void copy_siginfo(kernel_siginfo_t *to, const kernel_siginfo_t *from);
void clear_siginfo(kernel_siginfo_t *info);
void signals_init(void);

void signal_wake_up_state(struct task_struct *t, unsigned int state);
/* Wakes t to take a signal; a fatal one also ends its job-control and
 * ptrace stops, unless the tracer froze it. */
void wake_signal_target(struct task_struct *t, bool fatal);
bool prepare_signal(int sig, struct task_struct *p, bool force);
void complete_signal(int sig, struct task_struct *p, enum pid_type type);
int __send_signal_locked(int sig, struct kernel_siginfo *info, struct task_struct *t, enum pid_type type,
			 bool force);
int send_signal_locked(int sig, struct kernel_siginfo *info, struct task_struct *t, enum pid_type type);
int zap_other_threads(struct task_struct *p);
int do_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p, enum pid_type type);
int send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p);
int send_sig(int sig, struct task_struct *p, int priv);
int group_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p, enum pid_type type);
int kill_pid_info_type(int sig, struct kernel_siginfo *info, struct pid *pid, enum pid_type type);
int kill_pid_info(int sig, struct kernel_siginfo *info, struct pid *pid);
int kill_pid(struct pid *pid, int sig, int priv);
int __kill_pgrp_info(int sig, struct kernel_siginfo *info, struct pid *pgrp);
int kill_pgrp(struct pid *pid, int sig, int priv);
int kill_something_info(int sig, struct kernel_siginfo *info, pid_t pid);
int do_rt_sigqueueinfo(pid_t pid, int sig, struct kernel_siginfo *info);
int do_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, struct kernel_siginfo *info);
int do_send_specific(pid_t tgid, pid_t pid, int sig, struct kernel_siginfo *info);
int send_sigqueue(struct sigqueue *q, struct pid *pid, enum pid_type type);

int force_sig_info_to_task(struct kernel_siginfo *info, struct task_struct *t, enum sig_handler handler);
int force_sig_info(struct kernel_siginfo *info);
void force_sig(int sig);
void force_fatal_sig(int sig);
void force_exit_sig(int sig);
void force_sigsegv(int sig);
int force_sig_fault_to_task(int sig, int code, void __user *addr, struct task_struct *t);
int force_sig_fault(int sig, int code, void __user *addr);
int force_sig_fault_trapno(int sig, int code, void __user *addr, int trapno);
int force_sig_mceerr(int code, void __user *addr, short lsb);
int force_sig_bnderr(void __user *addr, void __user *lower, void __user *upper);
int force_sig_pkuerr(void __user *addr, u32 pkey);
int force_sig_ptrace_errno_trap(int err, void __user *addr);
void force_sig_seccomp(int syscall, int reason, bool force_coredump);
int send_sig_fault(int sig, int code, void __user *addr, struct task_struct *t);
int send_sig_fault_trapno(int sig, int code, void __user *addr, int trapno, struct task_struct *t);
int send_sig_mceerr(int code, void __user *addr, short lsb, struct task_struct *t);
int send_sig_perf(void __user *addr, u32 type, u64 sig_data);

void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why);
bool do_notify_parent(struct task_struct *tsk, int sig);
void do_notify_pidfd(struct task_struct *task);
bool do_signal_stop(int signr);
void do_jobctl_trap(void);
int dequeue_signal(sigset_t *mask, kernel_siginfo_t *info, enum pid_type *type);
void exit_signals(struct task_struct *tsk);
bool get_signal(struct ksignal *ksig);

int is_current_pgrp_orphaned(void);
__noreturn void do_group_exit(int exit_code);
}

/* --- Actions, masks, the alternate stack and user copies --- */

/* The smallest alternate stack sigaltstack accepts. */
#define MIN_ALTSTACK_SIZE 2048

/* The same 64 signals as sigset_t in two 32-bit words, so the record needs 4-byte alignment
   instead of 8. */
typedef struct {
	u32 sig[2];
} compat_sigset_t;

/* The pointer is kept as a 32-bit number. A real pointer member would widen the union to 8 bytes
   and shift the fields of each record that embeds it. */
typedef union compat_sigval {
	s32 sival_int;
	u32 sival_ptr;
} compat_sigval_t;

/* The signal information of a 32-bit task: 128 bytes, pointers and longs
 * 4 bytes wide, the fields straight after the header. */
typedef struct compat_siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	union {
		/* Sets the size of the union: 128 / 4 - 3 is 29 ints, or 116 bytes, which with the 12-byte
		   header makes 128. A new member larger than 116 bytes would trip the assertion below. */
		int _pad[128 / sizeof(int) - 3];
		struct {
			int _pid;
			u32 _uid;
		} _kill;
		struct {
			int _tid;
			int _overrun;
			compat_sigval_t _sigval;
		} _timer;
		struct {
			int _pid;
			u32 _uid;
			compat_sigval_t _sigval;
		} _rt;
		struct {
			int _pid;
			u32 _uid;
			int _status;
			/* The two times are 32 bits wide here, so a conversion from the kernel's record has to
			   narrow them. */
			s32 _utime;
			s32 _stime;
		} _sigchld;
		struct {
			u32 _addr;
			/* The members overlap from byte 16 of the record, so the signal and its code must tell
			   a reader which one was filled in. */
			union {
				int _trapno;
				short _addr_lsb;
				struct {
					/* Skips the first 4 bytes of the inner union, where _addr_lsb lies. The bounds
					   therefore start at byte 20 of the record, and the key below is placed the
					   same way. */
					char _dummy_bnd[4];
					u32 _lower;
					u32 _upper;
				} _addr_bnd;
				struct {
					char _dummy_pkey[4];
					u32 _pkey;
				} _addr_pkey;
				/* Has no leading gap, unlike the two members above, so _data starts at byte 16,
				   right after the address. */
				struct {
					u32 _data;
					u32 _type;
					u32 _flags;
				} _perf;
			};
		} _sigfault;
		struct {
			s32 _band;
			int _fd;
		} _sigpoll;
		struct {
			u32 _call_addr;
			int _syscall;
			u32 _arch;
		} _sigsys;
	} _sifields;
} compat_siginfo_t;

/* User programs read this record by fixed offsets, so its size is part of the binary interface and
   must not drift when a member is added. */
static_assert(sizeof(compat_siginfo_t) == 128);

/* Three 4-byte fields, 12 bytes in all. The native record has a full-width pointer and size, so
   the two forms cannot be copied onto one another and have their own save and restore calls. */
typedef struct compat_sigaltstack {
	u32 ss_sp;
	int ss_flags;
	u32 ss_size;
} compat_stack_t;

struct pt_regs;

extern "C" {
extern int show_unhandled_signals;

void signal_setup_done(int failed, struct ksignal *ksig, int stepping);
bool unhandled_signal(struct task_struct *tsk, int sig);
long __do_sys_restart_syscall(void);
/* Architecture hooks: the size check of an alternate stack, and the mark
 * on actions installed from 32-bit calls. */
bool sigaltstack_size_valid(size_t ss_size);
void sigaction_compat_abi(struct k_sigaction *act, struct k_sigaction *oact);

int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact);
int sigprocmask(int how, sigset_t *set, sigset_t *oldset);
void set_current_blocked(sigset_t *newset);
void __set_current_blocked(const sigset_t *newset);
void __set_task_blocked(struct task_struct *tsk, const sigset_t *newset);
int set_user_sigmask(const sigset_t __user *umask, size_t sigsetsize);
int set_compat_user_sigmask(const compat_sigset_t __user *umask, size_t sigsetsize);
int do_sigtimedwait(const sigset_t *which, kernel_siginfo_t *info, const struct timespec64 *ts);
void kernel_sigaction(int sig, __sighandler_t action);
int do_sigaltstack(const stack_t *ss, stack_t *oss, unsigned long sp, size_t min_ss_size);
int restore_altstack(const stack_t __user *uss);
int __save_altstack(stack_t __user *uss, unsigned long sp);
int compat_restore_altstack(const compat_stack_t __user *uss);
int __compat_save_altstack(compat_stack_t __user *uss, unsigned long sp);

int copy_siginfo_to_user(siginfo_t __user *to, const kernel_siginfo_t *from);
int copy_siginfo_from_user(kernel_siginfo_t *to, const siginfo_t __user *from);
int __copy_siginfo_from_user(int signo, kernel_siginfo_t *to, const siginfo_t __user *from);
void copy_siginfo_to_external32(struct compat_siginfo *to, const kernel_siginfo_t *from);
int __copy_siginfo_to_user32(struct compat_siginfo __user *to, const kernel_siginfo_t *from);
int copy_siginfo_from_user32(kernel_siginfo_t *to, const struct compat_siginfo __user *from);
int __copy_siginfo_from_user32(int signo, kernel_siginfo_t *to, const struct compat_siginfo __user *from);
}
