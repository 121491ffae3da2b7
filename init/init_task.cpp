// The initial task: the boot processor's context from the first
// instruction on, which start-up turns into that processor's idle task.
#include <korvu/cred.h>
#include <korvu/fdtable.h>
#include <korvu/fs_struct.h>
#include <korvu/jiffies.h>
#include <korvu/livepatch.h>
#include <korvu/nsproxy.h>
#include <korvu/pid_namespace.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/spinlock.h>
#include <arch/sections.h>


extern "C" {

/* Guards the task list, parent links and thread lists. */
DEFINE_RWLOCK(tasklist_lock);

/* The PID of the idle tasks: number 0, in no list. */
#define INIT_STRUCT_PID_HEAD                                                      \
	.count = REFCOUNT_INIT(1), .level = 0,                                    \
	.lock = __SPIN_LOCK_UNLOCKED(init_struct_pid.lock), .stashed = nullptr,  \
	.ino = 0, .tasks = {}, .inodes = {},                                      \
	.wait_pidfd = __WAIT_QUEUE_HEAD_INITIALIZER(init_struct_pid.wait_pidfd), \
	.rcu = {}
#define INIT_STRUCT_PID_NUMBER {.nr = 0, .ns = &init_pid_ns}

#ifndef __clang__
struct pid init_struct_pid = {
	INIT_STRUCT_PID_HEAD,
	.numbers = {INIT_STRUCT_PID_NUMBER},
};
#else
} // extern "C"

/* clang (the fuzzing build) refuses to initialise a flexible array member
 * in C++ but accepts a pid followed by its one number; the pair takes the
 * pid's symbol, so every other file sees the same object gcc lays out. */
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-variable-sized-type-not-at-end"
struct init_pid_storage {
	struct pid pid;
	struct upid number;
};
#pragma clang diagnostic pop
static_assert(offsetof(struct init_pid_storage, number) == offsetof(struct pid, numbers));

struct init_pid_storage init_struct_pid_storage __asm__("init_struct_pid") = {
	.pid = {INIT_STRUCT_PID_HEAD},
	.number = INIT_STRUCT_PID_NUMBER,
};

extern "C" {
#endif

/* The initial limits: unlimited but for the stack, core files, open files,
 * locked memory, message queues and the two priority ceilings; start-up
 * sets the process and pending-signal limits from the number of threads
 * memory allows. */
#define INIT_RLIMITS                                                             \
	{                                                                        \
		[RLIMIT_CPU] = { RLIM_INFINITY, RLIM_INFINITY },                 \
		[RLIMIT_FSIZE] = { RLIM_INFINITY, RLIM_INFINITY },               \
		[RLIMIT_DATA] = { RLIM_INFINITY, RLIM_INFINITY },                \
		[RLIMIT_STACK] = { 8 * 1024 * 1024, RLIM_INFINITY },             \
		[RLIMIT_CORE] = { 0, RLIM_INFINITY },                            \
		[RLIMIT_RSS] = { RLIM_INFINITY, RLIM_INFINITY },                 \
		[RLIMIT_NPROC] = { 0, 0 },                                       \
		[RLIMIT_NOFILE] = { 1024, 4096 },                                \
		[RLIMIT_MEMLOCK] = { 8 * 1024 * 1024, 8 * 1024 * 1024 },         \
		[RLIMIT_AS] = { RLIM_INFINITY, RLIM_INFINITY },                  \
		[RLIMIT_LOCKS] = { RLIM_INFINITY, RLIM_INFINITY },               \
		[RLIMIT_SIGPENDING] = { 0, 0 },                                  \
		[RLIMIT_MSGQUEUE] = { 819200, 819200 },                          \
		[RLIMIT_NICE] = { 0, 0 },                                        \
		[RLIMIT_RTPRIO] = { 0, 0 },                                      \
		[RLIMIT_RTTIME] = { RLIM_INFINITY, RLIM_INFINITY },              \
	}

struct signal_struct init_signals = {
	.sigcnt = REFCOUNT_INIT(1),
	.live = ATOMIC_INIT(1),
	.nr_threads = 1,
	.quick_threads = 1,
	.thread_head = LIST_HEAD_INIT(init_task.thread_node),
	.wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
	.curr_target = &init_task,
	.shared_pending = { .list = LIST_HEAD_INIT(init_signals.shared_pending.list), .signal = { 0 } },
	.multiprocess = HLIST_HEAD_INIT,
	.posix_cputimers = INIT_CPU_TIMERBASES,
	.posix_timers = LIST_HEAD_INIT(init_signals.posix_timers),
	.pids = {&init_struct_pid, &init_struct_pid, &init_struct_pid, &init_struct_pid},
	.stats_lock = __SEQLOCK_UNLOCKED(init_signals.stats_lock),
	.rlim = INIT_RLIMITS,
	.cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
	.exec_update_lock = __RWSEM_INITIALIZER(init_signals.exec_update_lock),
};

struct sighand_struct init_sighand = {
	.siglock = __SPIN_LOCK_UNLOCKED(init_sighand.siglock),
	.count = REFCOUNT_INIT(1),
	.signalfd_wqh = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
	.action = {},
};

struct task_struct init_task __attribute__((aligned(64))) = {
	.thread_info = INIT_THREAD_INFO(init_task),
	.__state = 0,
	.stack = init_stack,
	.usage = REFCOUNT_INIT(2),
	.flags = PF_KTHREAD,
	.prio = MAX_PRIO - 20,
	.static_prio = MAX_PRIO - 20,
	.normal_prio = MAX_PRIO - 20,
	.se = { .group_node = LIST_HEAD_INIT(init_task.se.group_node) },
	.rt = { .run_list = LIST_HEAD_INIT(init_task.rt.run_list), .time_slice = 100 * HZ / 1000 },
	.policy = SCHED_NORMAL,
	.nr_cpus_allowed = 1,
	.cpus_ptr = &init_task.cpus_mask,
	.tasks = LIST_HEAD_INIT(init_task.tasks),
	.real_parent = &init_task,
	.parent = &init_task,
	.children = LIST_HEAD_INIT(init_task.children),
	.sibling = LIST_HEAD_INIT(init_task.sibling),
	.group_leader = &init_task,
	.posix_cputimers = INIT_CPU_TIMERBASES,
	.real_cred = &init_cred,
	.cred = &init_cred,
	.comm = "swapper/0",
	.thread_pid = &init_struct_pid,
	.signal = &init_signals,
	.sighand = &init_sighand,
	.thread_node = LIST_HEAD_INIT(init_signals.thread_head),
	.pending = { .list = LIST_HEAD_INIT(init_task.pending.list), .signal = { 0 } },
	.mm_cid = -1,
	.last_mm_cid = -1,
	.migrate_from_cpu = -1,
	.ptraced = LIST_HEAD_INIT(init_task.ptraced),
	.ptrace_entry = LIST_HEAD_INIT(init_task.ptrace_entry),
	/* No login yet: the login uid and session are unset. */
	.loginuid = INVALID_UID,
	.sessionid = (unsigned int)-1,
	.fs = &init_fs,
	.files = &init_files,
	.nsproxy = &init_nsproxy,
	.pi_state_list = LIST_HEAD_INIT(init_task.pi_state_list),
	.futex_exit_mutex = __MUTEX_INITIALIZER(init_task.futex_exit_mutex),
	.sysvshm = { .shm_clist = LIST_HEAD_INIT(init_task.sysvshm.shm_clist) },
	.pi_lock = __RAW_SPIN_LOCK_UNLOCKED(init_task.pi_lock),
	.alloc_lock = __SPIN_LOCK_UNLOCKED(init_task.alloc_lock),
	.timer_slack_ns = 50000,
	.default_timer_slack_ns = 50000,
	.rcu_users = REFCOUNT_INIT(2),
	.rcu_node_entry = LIST_HEAD_INIT(init_task.rcu_node_entry),
	.rcu_tasks_idle_cpu = -1,
	.rcu_tasks_holdout_list = LIST_HEAD_INIT(init_task.rcu_tasks_holdout_list),
	.rcu_tasks_exit_list = LIST_HEAD_INIT(init_task.rcu_tasks_exit_list),
	.trc_ipi_to_cpu = -1,
	.trc_holdout_list = LIST_HEAD_INIT(init_task.trc_holdout_list),
	.trc_blkd_node = LIST_HEAD_INIT(init_task.trc_blkd_node),
	.stack_refcount = REFCOUNT_INIT(1),
	.patch_state = KLP_TRANSITION_IDLE,
	.thread = INIT_THREAD,
};

} // extern "C"
