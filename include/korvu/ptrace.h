/* Process tracing: the tracer-tracee link, the access checks that /proc,
 * exit and the job-control code use, the requests every architecture
 * shares and the event stops of fork, exec and exit. */
#pragma once

#include <korvu/entry-common.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <uapi/korvu/ptrace.h>
#include <uapi/korvu/seccomp.h>

struct cred;
struct iovec;
struct pid_namespace;

/* ptrace of task_struct: traced, seized, and the options above bit 3. */
#define PT_PTRACED 0x00000001
#define PT_SEIZED 0x00010000 /* the tracer attached by seizing */
#define PT_OPT_FLAG_SHIFT 3
#define PT_EVENT_FLAG(event) (1U << (PT_OPT_FLAG_SHIFT + (event)))
#define PT_TRACESYSGOOD PT_EVENT_FLAG(0)
#define PT_TRACE_FORK PT_EVENT_FLAG(PTRACE_EVENT_FORK)
#define PT_TRACE_VFORK PT_EVENT_FLAG(PTRACE_EVENT_VFORK)
#define PT_TRACE_CLONE PT_EVENT_FLAG(PTRACE_EVENT_CLONE)
#define PT_TRACE_EXEC PT_EVENT_FLAG(PTRACE_EVENT_EXEC)
#define PT_TRACE_VFORK_DONE PT_EVENT_FLAG(PTRACE_EVENT_VFORK_DONE)
#define PT_TRACE_EXIT PT_EVENT_FLAG(PTRACE_EVENT_EXIT)
#define PT_TRACE_SECCOMP PT_EVENT_FLAG(PTRACE_EVENT_SECCOMP)
#define PT_EXITKILL (PTRACE_O_EXITKILL << PT_OPT_FLAG_SHIFT)	/* killed when its tracer exits */
#define PT_SUSPEND_SECCOMP (PTRACE_O_SUSPEND_SECCOMP << PT_OPT_FLAG_SHIFT)
static_assert(PT_TRACE_EXIT == 0x200 && PT_EXITKILL == 0x800000 && PT_SUSPEND_SECCOMP == 0x1000000);

/* What a tracer may do with a task, and how its credentials are read. */
#define PTRACE_MODE_READ 0x01
#define PTRACE_MODE_ATTACH 0x02
#define PTRACE_MODE_NOAUDIT 0x04
#define PTRACE_MODE_FSCREDS 0x08
#define PTRACE_MODE_REALCREDS 0x10
#define PTRACE_MODE_READ_FSCREDS (PTRACE_MODE_READ | PTRACE_MODE_FSCREDS)
#define PTRACE_MODE_READ_REALCREDS (PTRACE_MODE_READ | PTRACE_MODE_REALCREDS)
#define PTRACE_MODE_ATTACH_FSCREDS (PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS)
#define PTRACE_MODE_ATTACH_REALCREDS (PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS)

/* Memory the requests move in one go. */
#define PTRACE_CHUNK 128

/* The system call a task is in, as /proc/PID/syscall shows it. */
struct syscall_info {
	__u64 sp;
	struct seccomp_data data;
};

extern "C" {
/* Reads the call target is blocked in (nr -1 when none): 0, or -EAGAIN
 * when it is running or ran while being read. */
int task_current_syscall(struct task_struct *target, struct syscall_info *info);
int __ptrace_may_access(struct task_struct *task, unsigned int mode);
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
void __ptrace_link(struct task_struct *child, struct task_struct *new_parent, const struct cred *ptracer_cred);
void __ptrace_unlink(struct task_struct *child);
void exit_ptrace(struct task_struct *tracer, struct list_head *dead);
void ptrace_trap_notify(struct task_struct *t);
int ptrace_notify(int exit_code, unsigned long message);

int ptrace_access_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);
int ptrace_readdata(struct task_struct *tsk, unsigned long src, char __user *dst, int len);
int ptrace_writedata(struct task_struct *tsk, const char __user *src, unsigned long dst, int len);
int generic_ptrace_peekdata(struct task_struct *tsk, unsigned long addr, unsigned long data);
int generic_ptrace_pokedata(struct task_struct *tsk, unsigned long addr, unsigned long data);
long ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data);
long compat_ptrace_request(struct task_struct *child, long request, unsigned int addr, unsigned int data);
int check_ptrace_options(unsigned long data);
int ptrace_get_syscall_info(struct task_struct *child, unsigned long user_size, void __user *datavp);
int ptrace_peek_siginfo(struct task_struct *child, unsigned long addr, unsigned long data);
int ptrace_regset(struct task_struct *task, int req, unsigned int type, struct iovec *kiov);

/* The architecture's side (arch/x86/kernel/ptrace.cpp). */
long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data);
long compat_arch_ptrace(struct task_struct *child, long request, unsigned int addr, unsigned int data);
void ptrace_disable(struct task_struct *child);
void user_enable_single_step(struct task_struct *task);
void user_enable_block_step(struct task_struct *task);
void user_disable_single_step(struct task_struct *task);

long __do_sys_ptrace(long request, long pid, unsigned long addr, unsigned long data);
}

static inline void ptrace_unlink(struct task_struct *child)
{
	if (unlikely(child->ptrace))
		__ptrace_unlink(child);
}

/* Whether the tracer asked to stop at event. */
static inline bool ptrace_event_enabled(struct task_struct *task, int event)
{
	return task->ptrace & PT_EVENT_FLAG(event);
}

/* An event stop, when the tracer asked for it; exec of an untraced-event
 * tracee still gets the legacy SIGTRAP. */
static inline void ptrace_event(int event, unsigned long message)
{
	if (unlikely(ptrace_event_enabled(current, event)))
		ptrace_notify((event << 8) | SIGTRAP, message);
	else if (event == PTRACE_EVENT_EXEC && (current->ptrace & (PT_PTRACED | PT_SEIZED)) == PT_PTRACED)
		send_sig(SIGTRAP, current, 0);
}

extern "C" {
/* An event stop whose message is pid as the tracer's namespace numbers
 * it (0 when it cannot see it). */
void ptrace_event_pid(int event, struct pid *pid);
/* The tracing set-up of a new task: traced as its creator when asked. */
void ptrace_init_task(struct task_struct *child, bool ptrace);
}

static inline void set_task_syscall_work(struct task_struct *t, int bit)
{
	set_bit(bit, &task_thread_info(t)->syscall_work);
}

static inline void clear_task_syscall_work(struct task_struct *t, int bit)
{
	clear_bit(bit, &task_thread_info(t)->syscall_work);
}

static inline bool test_task_syscall_work(struct task_struct *t, int bit)
{
	return test_bit(bit, &task_thread_info(t)->syscall_work);
}
