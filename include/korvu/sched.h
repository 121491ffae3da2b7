/* Tasks: the task record and the scheduler's interface to the rest of the
 * kernel.
 *
 * Every thread of the system is a task_struct. Its scheduling fields are
 * the scheduler's; the process fields (identity, parentage, credentials,
 * address space, file-system context, signals) are set up by
 * kernel/fork.cpp. */
#pragma once

#include <arch/current.h>
#include <arch/processor.h>
#include <arch/thread_info.h>
#include <korvu/atomic.h>
#include <korvu/bitops.h>
#include <korvu/cpumask.h>
#include <korvu/cred.h>
#include <korvu/hrtimer.h>
#include <korvu/list.h>
#include <korvu/llist.h>
#include <korvu/lockdep_types.h>
#include <korvu/mutex.h>
#include <korvu/plist.h>
#include <korvu/posix-timers_types.h>
#include <korvu/preempt.h>
#include <korvu/rbtree.h>
#include <korvu/refcount.h>
#include <korvu/restart_block.h>
#include <korvu/seqlock.h>
#include <korvu/signal_types.h>
#include <korvu/smp_types.h>
#include <korvu/spinlock_types.h>
#include <korvu/timer_types.h>
#include <korvu/types.h>
#include <korvu/seccomp.h>
#include <korvu/syscall_user_dispatch.h>
#include <korvu/task_io_accounting.h>
#include <arch/tlbflush.h>

typedef int pid_t;

#define TASK_COMM_LEN 16

struct bpf_local_storage;
struct audit_context;
struct task_delay_info;
struct io_uring_task;
struct completion;
struct cred;
struct fs_struct;
struct nameidata;
struct nsproxy;
struct css_set;
struct pipe_inode_info;
struct vm_struct;
struct pid;
struct signal_struct;
struct sighand_struct;
struct rseq;
struct files_struct;
struct mm_struct;
struct sched_class;
struct task_group;
struct cfs_rq;
struct rt_rq;
struct sched_dl_entity;
struct kernel_clone_args;
struct blk_plug;
struct bio_list;
struct rcu_head;
struct rcu_node;
struct rq;
struct perf_event_context;
struct sched_attr;
struct sched_param;
struct rt_mutex_waiter;

/* Task states (__state and saved_state). */
#define TASK_RUNNING 0x00000000
#define TASK_INTERRUPTIBLE 0x00000001
#define TASK_UNINTERRUPTIBLE 0x00000002
#define __TASK_STOPPED 0x00000004
#define __TASK_TRACED 0x00000008
#define EXIT_DEAD 0x00000010
#define EXIT_ZOMBIE 0x00000020
#define EXIT_TRACE (EXIT_ZOMBIE | EXIT_DEAD)
#define TASK_PARKED 0x00000040
#define TASK_DEAD 0x00000080
#define TASK_WAKEKILL 0x00000100
#define TASK_WAKING 0x00000200
#define TASK_NOLOAD 0x00000400
#define TASK_NEW 0x00000800
#define TASK_RTLOCK_WAIT 0x00001000
#define TASK_FREEZABLE 0x00002000
#define TASK_FROZEN 0x00008000
#define TASK_STATE_MAX 0x00010000

#define TASK_ANY (TASK_STATE_MAX - 1)
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_STOPPED (TASK_WAKEKILL | __TASK_STOPPED)
#define TASK_TRACED __TASK_TRACED
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define TASK_REPORT 0x7f

/* Task flags (flags). */
#define PF_VCPU 0x00000001	    /* running a virtual CPU (guest time) */
#define PF_IDLE 0x00000002	    /* the idle task, or a task in idle injection */
#define PF_EXITING 0x00000004	    /* the task is exiting */
#define PF_POSTCOREDUMP 0x00000008  /* past the core-dump rendezvous of exit */
#define PF_IO_WORKER 0x00000010	    /* an I/O-ring worker */
#define PF_WQ_WORKER 0x00000020	    /* a work-queue worker */
#define TASKF_FORKNOEXEC 0x00000040 /* forked but has not executed a program */
#define TASKF_SUPERPRIV 0x00000100  /* used super-user privileges */
#define PF_MCE_PROCESS 0x00000080  /* machine-check kill policy set for the process */
#define PF_DUMPCORE 0x00000200	    /* dumped core */
#define PF_SIGNALED 0x00000400	    /* killed by a signal */
#define PF_MEMALLOC 0x00000800	    /* may use the emergency reserves */
#define TASKF_NPROC_EXCEEDED 0x00001000 /* over the process-count limit at the last set*uid */
#define PF_USER_WORKER 0x00004000   /* a kernel thread cloned from a user thread */
#define PF_NOFREEZE 0x00008000	    /* the freezer leaves the task alone */
#define PF_KCOMPACTD 0x00010000	    /* a background compaction thread */
#define PF_KSWAPD 0x00020000	    /* a background reclaim thread */
#define PF_MEMALLOC_NOFS 0x00040000 /* allocations may not enter file systems */
#define PF_MEMALLOC_NOIO 0x00080000 /* allocations may not start I/O */
#define PF_LOCAL_THROTTLE 0x00100000 /* throttled by its own dirty pages only */
#define PF_KTHREAD 0x00200000	    /* a kernel thread */
#define PF_RANDOMIZE 0x00400000	    /* randomise the address-space layout */
#define PF_NO_SETAFFINITY 0x04000000 /* user space may not change the affinity */
#define PF_MCE_EARLY 0x08000000   /* machine-check kills come early */
#define PF_MEMALLOC_PIN 0x10000000  /* allocations stay out of the movable zone */
#define PF_BLOCK_TS 0x20000000	    /* reset the plug's cached time on switch-in */
#define PF_SUSPEND_TASK 0x80000000  /* the task that runs the suspend */

/* Scheduling policies. */
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6

/* Priorities: 0-99 real-time, 100-139 the nice levels. */
#define MAX_RT_PRIO 100
#define MAX_PRIO (MAX_RT_PRIO + 40)
#define DEFAULT_PRIO (MAX_RT_PRIO + 20)
#define NICE_TO_PRIO(nice) ((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio) ((prio) - DEFAULT_PRIO)

/* The scheduler's own functions live in one text section, so that an
 * address inside them can be recognised (in_sched_functions). */
#define __sched __attribute__((__section__(".sched.text")))

#define MAX_SCHEDULE_TIMEOUT ((long)(~0UL >> 1))

/* The stack-end marker: the lowest word of every task stack. */
#define STACK_END_MAGIC 0x57AC6E9D

/* A weight and its cached inverse (fair class). */
struct load_weight {
	unsigned long weight;
	u32 inv_weight;
};

/* Decaying sums and averages of runnable and running time. */
struct sched_avg {
	u64 last_update_time;
	u64 load_sum;
	u64 runnable_sum;
	u32 util_sum;
	u32 period_contrib;
	unsigned long load_avg;
	unsigned long runnable_avg;
	unsigned long util_avg;
	unsigned int util_est;
} __attribute__((aligned(64)));

/* A schedulable thing of the fair class: a task or a group's per-CPU
 * representative. */
struct sched_entity {
	struct load_weight load;
	struct rb_node run_node;
	u64 deadline;
	u64 min_vruntime;
	u64 min_slice;
	struct list_head group_node;
	unsigned char on_rq;
	unsigned char sched_delayed;
	unsigned char rel_deadline;
	unsigned char custom_slice;
	u64 exec_start;
	u64 sum_exec_runtime;
	u64 prev_sum_exec_runtime;
	u64 vruntime;
	s64 vlag;
	u64 slice;
	u64 nr_migrations;
	int depth;
	struct sched_entity *parent;
	struct cfs_rq *cfs_rq;
	struct cfs_rq *my_q;
	unsigned long runnable_weight;
	struct sched_avg avg;
};

/* The real-time entity: only what fork resets exists until the real-time
 * class does. */
struct sched_rt_entity {
	struct list_head run_list;
	unsigned long timeout;
	unsigned long watchdog_stamp;
	unsigned int time_slice;
	unsigned short on_rq;
	unsigned short on_list;
};

/* A deadline server's choice of a task to run in its reservation. */
typedef struct task_struct *(*dl_server_pick_f)(struct sched_dl_entity *dl_se);

/* The deadline entity of a task (dl) or of a run queue's server: its
 * reservation of dl_runtime every dl_period, and the current instance. */
struct sched_dl_entity {
	struct rb_node rb_node;
	u64 dl_runtime;
	u64 dl_deadline;
	u64 dl_period;
	u64 dl_bw;
	u64 dl_density;
	s64 runtime;
	u64 deadline;
	unsigned int flags;
	unsigned int dl_throttled : 1;
	unsigned int dl_yielded : 1;
	unsigned int dl_non_contending : 1;
	unsigned int dl_overrun : 1;
	unsigned int dl_server : 1;
	unsigned int dl_server_active : 1;
	unsigned int dl_defer : 1;
	unsigned int dl_defer_armed : 1;
	unsigned int dl_defer_running : 1;
	struct hrtimer dl_timer;       /* replenishment, or a server's deferred start */
	struct hrtimer inactive_timer; /* the zero-lag time of a blocked entity */
	struct rq *rq;                 /* servers only */
	dl_server_pick_f server_pick_task;
	/* The entity whose parameters are in force: this one, or a deadline
	 * donor's while boosted. */
	struct sched_dl_entity *pi_se;
};

/* The user/system split last reported for a task or thread group; the
 * lock keeps concurrent reporters monotonic. */
struct prev_cputime {
	u64 utime;
	u64 stime;
	raw_spinlock_t lock;
};

/* Exact CPU-time accounting of a task on a tickless CPU. */
enum vtime_state {
	VTIME_INACTIVE = 0, /* not running, or being switched */
	VTIME_IDLE,
	VTIME_SYS,
	VTIME_USER,
	VTIME_GUEST,
};

struct vtime {
	seqcount_t seqcount;
	unsigned long long starttime; /* raw scheduler clock of the last flush */
	enum vtime_state state;
	unsigned int cpu; /* -1 while not accounted on any CPU */
	u64 utime; /* not yet flushed, below one tick */
	u64 stime;
	u64 gtime;
};

/* Run-delay record of a task or a run queue. */
struct sched_info {
	unsigned long pcount;
	unsigned long long run_delay;
	unsigned long long last_arrival;
	unsigned long long last_queued;
};

/* Scheduler statistics of a task (counted once statistics exist). */
struct sched_statistics {
	u64 wait_start;
	u64 wait_max;
	u64 wait_count;
	u64 wait_sum;
	u64 nr_wakeups;
	u64 nr_wakeups_sync;
	u64 nr_wakeups_migrate;
	u64 nr_wakeups_local;
	u64 nr_wakeups_remote;
};


/* A task's link in one wake-up batch. */
struct wake_q_node {
	struct wake_q_node *next;
};

struct set_affinity_pending;
struct robust_list_head;
struct compat_robust_list_head;
struct futex_pi_state;
struct sem_undo_list;

/* A task's System V records: its semaphore undo list (shared by the
 * threads, and by children made with CLONE_SYSVSEM), and the list of
 * shared-memory segments it created. */
struct sysv_sem {
	struct sem_undo_list *undo_list;
};

struct sysv_shm {
	struct list_head shm_clist;
};

struct reclaim_state;
struct capture_control;

/* Unmaps whose TLB flush a task has deferred (mm/rmap_unmap.cpp). */
struct tlbflush_unmap_batch {
	struct arch_tlbflush_unmap_batch arch;
	/* Some entry was cleared without its flush. */
	bool flush_required;
	/* Some of them was dirty, so possibly still writable through the TLB. */
	bool writable;
};

struct task_struct {
	/* Must be first: the low-level code reaches the flags at offset 0. */
	struct thread_info thread_info;
	unsigned int __state;
	unsigned int saved_state;
	void *stack;
	refcount_t usage;
	unsigned int flags;
	unsigned int ptrace;

	/* Scheduler. */
	int on_cpu;
	struct __call_single_node wake_entry;
	unsigned int wakee_flips;
	unsigned long wakee_flip_decay_ts;
	struct task_struct *last_wakee;
	int recent_used_cpu;
	int wake_cpu;
	int on_rq;
	int prio;
	int static_prio;
	int normal_prio;
	unsigned int rt_priority;
	struct sched_entity se;
	struct sched_rt_entity rt;
	struct sched_dl_entity dl;
	struct sched_dl_entity *dl_server;
	const struct sched_class *sched_class;
	struct task_group *sched_task_group;
	struct sched_statistics stats;
	struct hlist_head preempt_notifiers;
	unsigned int policy;
	unsigned long max_allowed_capacity;
	int nr_cpus_allowed;
	const cpumask_t *cpus_ptr;
	cpumask_t *user_cpus_ptr;
	cpumask_t cpus_mask;
	struct set_affinity_pending *migration_pending; /* under pi_lock */
	unsigned short migration_disabled;
	unsigned short migration_flags;
	struct sched_info sched_info;
	struct list_head tasks;
	struct plist_node pushable_tasks;
	struct rb_node pushable_dl_tasks;

	struct mm_struct *mm;
	struct mm_struct *active_mm;
	/* The memory group this task's allocations are charged to instead of
	 * its own, while set (set_active_memcg). */
	struct mem_cgroup *active_memcg;
	/* Pages charged above some group's memory.high, paid back on the way
	 * to user space (mem_cgroup_handle_over_high). */
	unsigned int memcg_nr_pages_over_high;
	/* The object cgroup kernel allocations are charged to, referenced;
	 * bit 0 asks for it to be found again (memcontrol_kmem.cpp). */
	struct obj_cgroup *objcg;
	/* Page faults resolved without I/O, and with it. */
	unsigned long min_flt, maj_flt;
	int exit_state;
	int exit_code;
	int exit_signal;
	int pdeath_signal;
	unsigned int personality;

	unsigned sched_reset_on_fork : 1;
	unsigned sched_contributes_to_load : 1;
	unsigned sched_migrated : 1;
	unsigned sched_task_hot : 1;
	/* Set by the task itself, apart from the bits above that others write
	 * under the run-queue lock. */
	unsigned : 0;
	unsigned sched_remote_wakeup : 1;
	unsigned sched_rt_mutex : 1;
	unsigned in_iowait : 1;
	/* In a memory stall (reclaim, refault, compaction): pressure
	 * accounting reads it under the run-queue lock. */
	unsigned in_memstall : 1;
	/* A fault of a region with access recency is in progress. */
	unsigned in_lru_fault : 1;
	/* Inside a measured thrashing wait: nested waits count once. */
	unsigned in_thrashing : 1;

	unsigned long atomic_flags;
	pid_t pid;
	pid_t tgid;
	struct task_struct *real_parent;
	struct task_struct *parent;
	struct list_head children;
	struct list_head sibling;
	struct task_struct *group_leader;
	struct completion *vfork_done;
	int *set_child_tid;
	int *clear_child_tid;
	/* The kernel-thread record of a kernel thread (kernel/kthread.cpp). */
	void *worker_private;

	u64 utime;
	u64 stime;
	u64 gtime; /* guest time, a part of utime */
	struct prev_cputime prev_cputime;
	struct vtime vtime;
	atomic_t tick_dep_mask; /* what needs this task's CPU to tick, by enum tick_dep_bits */
	unsigned long nvcsw;
	unsigned long nivcsw;
	/* The hung-task detector's view: the switch count it last saw, and
	 * the jiffies when that count last changed. */
	unsigned long last_switch_count;
	unsigned long last_switch_time;
	/* The thread's CPU timers (under siglock) and the task work that
	 * expires them and the process's. */
	struct posix_cputimers posix_cputimers;
	struct posix_cputimers_work posix_cputimers_work;
	u64 start_time;
	u64 start_boottime;

	const struct cred *real_cred;
	const struct cred *cred;
	/* The security modules' per-task part (the framework's task blob). */
	void *security;
	/* Set while the task runs an execution, from its credentials' set-up
	 * to its end. */
	unsigned int in_execve;
	/* The credentials the tracer had when it attached; NULL untraced. */
	const struct cred *ptracer_cred;
	char comm[TASK_COMM_LEN];

	/* The task's own pid record, and its links into the records of each
	 * pid type (thread, thread group, process group, session); the
	 * group-wide records live in signal. */
	struct pid *thread_pid;
	struct hlist_node pid_links[4];
	struct signal_struct *signal;
	/* Signals (guarded by sighand->siglock). */
	struct sighand_struct *sighand;
	struct list_head thread_node; /* on signal->thread_head */
	struct sigpending pending;    /* aimed at this thread */
	sigset_t blocked;
	sigset_t real_blocked; /* the mask while a timed wait unblocks signals */
	sigset_t saved_sigmask;
	unsigned long jobctl; /* job-control state */
	/* The task's css_set (RCU) and its link on one of that set's task
	 * lists (css_set_lock). */
	struct css_set __rcu *cgroups;
	struct list_head cg_list;
	unsigned long sas_ss_sp;
	size_t sas_ss_size;
	unsigned int sas_ss_flags;
	struct restart_block restart_block;
	/* The registered restartable-sequence area (NULL: none), its length
	 * and abort signature, and the RSEQ_EVENT_* bits seen since the last
	 * look at an interrupted section. */
	struct rseq __user *rseq;
	u32 rseq_len;
	u32 rseq_sig;
	unsigned long rseq_event_mask;
	unsigned restore_sigmask : 1; /* restore saved_sigmask on return to user mode */
	unsigned frozen : 1;	      /* frozen by the control-group freezer */
	unsigned no_cgroup_migration : 1; /* never moved between control groups */
	unsigned user_dumpable : 1;   /* the address space was dumpable when left */
	unsigned in_eventfd : 1;      /* inside an event counter's locked wake-up */
	u64 parent_exec_id;
	u64 self_exec_id;
	/* Concurrency ID within the address space: mm_cid while running (-1
	 * otherwise), the last one held (a hint for hand-over on migration),
	 * the CPU a migration is leaving, whether the task takes part (from
	 * fork or exec until exit or the next exec), and the reclaim scan's
	 * task work (its next pointing at itself while not queued). */
	int mm_cid;
	int last_mm_cid;
	int migrate_from_cpu;
	int mm_cid_active;
	struct callback_head cid_work;

	/* Tracing: the tasks this one traces, and its link on its tracer's list
	 * (reused by exit as the link of a list of dead tasks). */
	struct list_head ptraced;
	struct list_head ptrace_entry;
	kernel_siginfo_t *last_siginfo; /* during a ptrace stop */
	unsigned long ptrace_message;
	/* The task's hardware-breakpoint events (NULL: none). */
	struct perf_event_context *perf_event_ctxp;
	/* System-call filtering and user dispatch. */
	struct seccomp seccomp;
	/* The context of the BPF program running in this task, if any. */
	struct bpf_run_ctx *bpf_ctx;
	/* The task's BPF local storage, if any map gave it an element. */
	struct bpf_local_storage __rcu *bpf_storage;
	/* System-call auditing: the event being collected (owned; none when
	 * the task is not audited), and the login identity set once per login
	 * and inherited by every child. */
	struct audit_context *audit_context;
	/* Delay totals; only tasks created while delay accounting was on. */
	struct task_delay_info *delays;
	/* Resident and mapped pages integrated over CPU time (ns x pages /
	 * 1024), and the CPU time of the last update: task statistics. */
	u64 acct_rss_mem1;
	u64 acct_vm_mem1;
	u64 acct_timexpd;
	kuid_t loginuid;
	unsigned int sessionid;
	struct syscall_user_dispatch syscall_dispatch;

	struct fs_struct *fs;
	struct files_struct *files;
	/* The innermost path walk the task is running, or NULL. */
	struct nameidata *nameidata;
	struct nsproxy *nsproxy;
	/* Callbacks run on the task's way back to user space or out. */
	struct callback_head *task_works;
	struct io_context *io_context; /* under alloc_lock */
	/* This thread's own read and write counts (the exited threads' are
	 * in its signal record). */
	struct task_io_accounting ioac;
	/* The disk whose I/O group delay the task serves on its way back to
	 * user space (referenced), and whether that sleep is a memory stall. */
	struct gendisk *throttle_disk;
	bool use_memdelay;
	/* The task's submission-ring context; made on first use of a ring,
	 * used by the task itself only. */
	struct io_uring_task *io_uring;
	/* The private pipe of file-to-file splices; made on first use, freed
	 * at exit. */
	struct pipe_inode_info *splice_pipe;
	int nr_dirtied;
	int nr_dirtied_pause;
	unsigned long dirty_paused_when;

	/* Futexes: the robust lists the thread registered, the
	 * priority-inheriting futex states it owns (under pi_lock) and one
	 * spare, and its exit state, changed under futex_exit_mutex. */
	struct robust_list_head __user *robust_list;
	struct compat_robust_list_head __user *compat_robust_list;
	struct list_head pi_state_list;
	struct futex_pi_state *pi_state_cache;
	struct mutex futex_exit_mutex;
	unsigned int futex_state;
	/* System V IPC: the process's semaphore undo list, and the
	 * shared-memory segments this task created (under task_lock). */
	struct sysv_sem sysvsem;
	struct sysv_shm sysvshm;

	/* Serialises wake-ups, affinity and priority changes of this task. */
	raw_spinlock_t pi_lock;
	struct wake_q_node wake_q;
	struct rb_root_cached pi_waiters;
	struct task_struct *pi_top_task;
	/* The rt_mutex waiter record the task is blocked on (pi_lock). */
	struct rt_mutex_waiter *pi_blocked_on;
	unsigned int psi_flags;

	/* The task's memory policy (NULL: the default) and where its
	 * interleaving stands; alloc_lock guards mempolicy against readers
	 * in other tasks. */
	struct mempolicy *mempolicy;
	short il_prev;
	u8 il_weight;
	/* The task's own lock (task_lock): guards mm, fs, files, nsproxy,
	 * vfork_done, comm and mempolicy against other tasks' readers. */
	spinlock_t alloc_lock;

	void *journal_info;
	struct blk_plug *plug;
	/* Bios submitted while a submission of this task is running. */
	struct bio_list *bio_list;
	/* Reclaim: the request the task serves (NULL outside reclaim), the
	 * free-block capture of its direct compaction, and its unmaps whose
	 * TLB flush is deferred. */
	struct reclaim_state *reclaim_state;
	struct capture_control *capture_control;
	struct tlbflush_unmap_batch tlb_ubc;
	/* The out-of-memory reaper's queue link, and the timer that queues
	 * the task there. */
	struct task_struct *oom_reaper_list;
	struct timer_list oom_reaper_timer;
	u64 timer_slack_ns;
	u64 default_timer_slack_ns;
	unsigned long stack_canary;

	/* Record lifetime: rcu_users counts the task's visibility (dropped at
	 * reaping) and the scheduler's hold (dropped after the last switch);
	 * its last drop releases one usage reference after a grace period. */
	struct rcu_head rcu;
	refcount_t rcu_users;
	/* Preemptible RCU readers: the nesting of read-side sections, the
	 * work left for the outermost unlock, and the leaf the task is
	 * queued on while it was preempted inside a section. */
	int rcu_read_lock_nesting;
	/* Nesting of sections in which a user-memory fault fails at once. */
	int pagefault_disabled;
	union rcu_special rcu_read_unlock_special;
	struct list_head rcu_node_entry;
	struct rcu_node *rcu_blocked_node;
	/* Tasks RCU: the classic flavour's holdout state and exit-list link,
	 * and the trace flavour's reader nesting and inspection state. */
	unsigned long rcu_tasks_nvcsw;
	u8 rcu_tasks_holdout;
	u8 rcu_tasks_idx;
	int rcu_tasks_idle_cpu;
	struct list_head rcu_tasks_holdout_list;
	int rcu_tasks_exit_cpu;
	struct list_head rcu_tasks_exit_list;
	int trc_reader_nesting;
	int trc_ipi_to_cpu;
	union rcu_special trc_reader_special;
	struct list_head trc_holdout_list;
	struct list_head trc_blkd_node;
	int trc_blkd_cpu;
	/* The mapping of the kernel stack, and the users of the stack. */
	struct vm_struct *stack_vm_area;
	refcount_t stack_refcount;

	/* Seed of the kernel-stack offset of the next system call. */
	u32 kstack_offset;

	/* How many holds of the hot-plug lock for reading the task has. */
	unsigned int cpus_read_depth;

	/* Function tracing: the recursion bits of the tracing callbacks, one
	 * per context level. */
	unsigned long trace_recursion;
	/* Function-graph tracing: the task's return stack (null until a
	 * graph user gives it one), the index of its next free word, the
	 * depth of the innermost hooked call (-1: none), when the task was
	 * last switched out, calls left unhooked for want of room, and a
	 * non-zero pause of the entry hook. */
	unsigned long *ret_stack;
	int curr_ret_stack;
	int curr_ret_depth;
	unsigned long long ftrace_timestamp;
	atomic_t trace_overrun;
	atomic_t tracing_graph_pause;

	/* Return hooks pending on this task's stack, newest first. */
	struct llist_head rethooks;

	/* Live patching: which side of a running transition the task is on
	 * (-1 when none runs). */
	int patch_state;

#ifdef CONFIG_DEBUG_SPINLOCK
	/* The sleeping locks the task holds (test builds). */
	struct lock_holders lockdep_held;
#endif

	/* The architecture's context; variably sized, so it stays last. */
	struct thread_struct thread;
};

extern "C" {
extern struct task_struct init_task;
}

static __always_inline struct thread_info *task_thread_info(struct task_struct *task)
{
	return &task->thread_info;
}

static inline void *task_stack_page(const struct task_struct *task) { return task->stack; }
static inline unsigned long *end_of_stack(const struct task_struct *task)
{
	return (unsigned long *)task->stack;
}

static inline unsigned int task_cpu(const struct task_struct *p) { return READ_ONCE(p->thread_info.cpu); }
/* Bits of atomic_flags. */
#define PFA_NO_NEW_PRIVS 0 /* execs may not gain privileges */

static inline bool task_no_new_privs(struct task_struct *p) { return test_bit(PFA_NO_NEW_PRIVS, &p->atomic_flags); }
static inline void task_set_no_new_privs(struct task_struct *p) { set_bit(PFA_NO_NEW_PRIVS, &p->atomic_flags); }

static inline bool is_idle_task(const struct task_struct *p) { return !!(p->flags & PF_IDLE); }
static inline pid_t task_pid_nr(struct task_struct *tsk) { return tsk->pid; }
static inline pid_t task_tgid_nr(struct task_struct *tsk) { return tsk->tgid; }
static inline unsigned int task_state(const struct task_struct *p) { return READ_ONCE(p->__state); }
static inline bool is_percpu_thread(void)
{
	return (current->flags & PF_NO_SETAFFINITY) && current->nr_cpus_allowed == 1;
}

/* --- Thread flags --- */

static __always_inline void set_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	set_bit(flag, &tsk->thread_info.flags);
}
static __always_inline void clear_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	clear_bit(flag, &tsk->thread_info.flags);
}
static __always_inline bool test_ti_thread_flag(struct thread_info *ti, int flag)
{
	return test_bit(flag, &ti->flags);
}
static __always_inline bool test_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	return test_ti_thread_flag(&tsk->thread_info, flag);
}
static __always_inline bool test_and_set_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	return test_and_set_bit(flag, &tsk->thread_info.flags);
}
static __always_inline bool test_and_clear_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	return test_and_clear_bit(flag, &tsk->thread_info.flags);
}

#define test_and_set_thread_flag(flag) test_and_set_tsk_thread_flag(current, flag)
#define test_and_clear_thread_flag(flag) test_and_clear_tsk_thread_flag(current, flag)
#define set_thread_flag(flag) set_tsk_thread_flag(current, flag)
#define clear_thread_flag(flag) clear_tsk_thread_flag(current, flag)
#define test_thread_flag(flag) test_tsk_thread_flag(current, flag)

static __always_inline void set_tsk_need_resched(struct task_struct *tsk) { set_tsk_thread_flag(tsk, TF_RESCHED); }
static __always_inline void clear_tsk_need_resched(struct task_struct *tsk)
{
	clear_tsk_thread_flag(tsk, TF_RESCHED);
}
static __always_inline bool test_tsk_need_resched(struct task_struct *tsk)
{
	return test_tsk_thread_flag(tsk, TF_RESCHED);
}
static __always_inline bool tif_need_resched(void) { return test_thread_flag(TF_RESCHED); }
static __always_inline bool need_resched(void) { return unlikely(tif_need_resched()); }

/* A pending signal, or task work queued to interrupt sleeps like one (a
 * kernel thread asked to stop sees the latter). */
static inline int signal_pending(struct task_struct *p)
{
	return unlikely(test_tsk_thread_flag(p, TF_SIGPENDING) || test_tsk_thread_flag(p, TF_NOTIFY_SIGNAL));
}
static inline int __fatal_signal_pending(struct task_struct *p)
{
	return unlikely(p->pending.signal.sig & (1UL << (SIGKILL - 1)));
}
static inline int fatal_signal_pending(struct task_struct *p)
{
	return test_tsk_thread_flag(p, TF_SIGPENDING) && __fatal_signal_pending(p);
}
static inline int signal_pending_state(unsigned int state, struct task_struct *p)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return 0;
	if (!signal_pending(p))
		return 0;
	return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

/* --- Task state --- */

/* Setting a sleep state orders the store before the caller's next test of
 * its wait condition (a waker changes the condition first, then wakes). */
#define __set_current_state(state_value) WRITE_ONCE(current->__state, (state_value))
#define set_current_state(state_value)                                              \
	do {                                                                        \
		__atomic_store_n(&current->__state, (state_value), __ATOMIC_RELAXED); \
		__atomic_thread_fence(__ATOMIC_SEQ_CST);                            \
	} while (0)

/* Sets a special state (parked, stopped, dead) under pi_lock, so that it
 * cannot race with a wake-up restoring a saved state. */
#define set_special_state(state_value)                                   \
	do {                                                             \
		unsigned long __flags;                                   \
		raw_spin_lock_irqsave(&current->pi_lock, __flags);       \
		WRITE_ONCE(current->__state, (state_value));             \
		raw_spin_unlock_irqrestore(&current->pi_lock, __flags);  \
	} while (0)

/* --- Task references --- */

extern "C" {
void __put_task_struct(struct task_struct *t);
void __put_task_struct_rcu_cb(struct rcu_head *rhp);
}

static inline struct task_struct *get_task_struct(struct task_struct *t)
{
	refcount_inc(&t->usage);
	return t;
}

static inline void put_task_struct(struct task_struct *t)
{
	if (refcount_dec_and_test(&t->usage))
		__put_task_struct(t);
}

/* --- The scheduler's entry points --- */

struct wake_q_head {
	struct wake_q_node *first;
	struct wake_q_node **lastp;
};

#define WAKE_Q_TAIL ((struct wake_q_node *)0x01)
#define WAKE_Q_HEAD_INITIALIZER(name) { WAKE_Q_TAIL, &name.first }
#define DEFINE_WAKE_Q(name) struct wake_q_head name = WAKE_Q_HEAD_INITIALIZER(name)

static inline void wake_q_init(struct wake_q_head *head)
{
	head->first = WAKE_Q_TAIL;
	head->lastp = &head->first;
}

static inline bool wake_q_empty(struct wake_q_head *head) { return head->first == WAKE_Q_TAIL; }

/* Wake flags. */
#define WF_EXEC 0x02
#define WF_FORK 0x04
#define WF_TTWU 0x08
#define WF_SYNC 0x10
#define WF_MIGRATED 0x20
#define WF_CURRENT_CPU 0x40
#define WF_RQ_SELECTED 0x80
#define WAKE_F_EXEC WF_EXEC
#define WAKE_F_FORK WF_FORK
#define WAKE_F_TTWU WF_TTWU
#define WAKE_F_SYNC WF_SYNC
#define WAKE_F_MIGRATED WF_MIGRATED
#define WAKE_F_CURRENT_CPU WF_CURRENT_CPU
#define WAKE_F_RQ_SELECTED WF_RQ_SELECTED

extern "C" {
void schedule(void);
void schedule_idle(void);
void schedule_preempt_disabled(void);
void preempt_schedule_irq(void);
__noreturn void do_task_dead(void);
void schedule_tail(struct task_struct *prev);
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_idle(long timeout);
void io_schedule(void);
long io_schedule_timeout(long timeout);
int io_schedule_prepare(void);
void io_schedule_finish(int token);
void yield(void);
/* Gives the rest of the caller's slice to p (of the caller's class):
 * 1 when it did and the caller rescheduled, 0 when p could not take it,
 * -ESRCH when neither CPU has anything else to run. */
int yield_to(struct task_struct *p, bool preempt);

int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
void wake_up_new_task(struct task_struct *p);
void wake_q_add(struct wake_q_head *head, struct task_struct *task);
void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task);
void wake_up_q(struct wake_q_head *head);
void wake_up_if_idle(int cpu);
/* The cross-CPU call layer's side of remote wake-ups: drains a list of
 * queued wake-ups on the target CPU (interrupts off), and says whether a
 * CPU needs the call interrupt (not when it polls in its idle loop). */
void sched_ttwu_pending(void *arg);
bool call_function_single_prep_ipi(int cpu);
/* Makes task the CPU's stop-class task. */
void sched_set_stop_task(int cpu, struct task_struct *stop);
void kick_process(struct task_struct *tsk);

int __cond_resched(void);
int __cond_resched_lock(spinlock_t *lock);
int cond_resched(void);
int might_resched(void);

int sched_fork(unsigned long clone_flags, struct task_struct *p);
void sched_post_fork(struct task_struct *p);
void sched_cancel_fork(struct task_struct *p);
void init_idle(struct task_struct *idle, int cpu);
void sched_init(void);
void sched_init_smp(void);
/* The scheduler's part of the tick; interrupts off. */
void sched_tick(void);
/* The tick code's questions: may this CPU's tick stop, where should a
 * timer go, and make a CPU look at a timer queued on it. */
int get_nohz_timer_target(void);
void wake_up_nohz_cpu(int cpu);
void set_user_nice(struct task_struct *p, long nice);
/* Whether p may be given nice by its limit or the caller's capability. */
bool can_nice(const struct task_struct *p, const int nice);
/* p's effective priority on the scale user space sees (prio - 100). */
int task_prio(const struct task_struct *p);
/* Policy changes: with user set the caller's rights are checked; with pi
 * the change respects priority inheritance. 0 or a negative error. */
int __sched_setscheduler(struct task_struct *p, const struct sched_attr *attr, bool user, bool pi);
#ifndef __KORVU_HOST__
/* (Host programs have the C library's function of this name instead.) */
int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param);
/* The affinity of the task pid names (0: the caller), as the system calls
 * set and report it. */
long sched_setaffinity(pid_t pid, const struct cpumask *new_mask);
long sched_getaffinity(pid_t pid, struct cpumask *mask);
#endif
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setattr(struct task_struct *p, const struct sched_attr *attr);
int sched_setattr_nocheck(struct task_struct *p, const struct sched_attr *attr);
/* Kernel threads: FIFO at the middle priority, FIFO at the lowest, or
 * normal at nice; a failure is warned about once. */
void sched_set_fifo(struct task_struct *p);
void sched_set_fifo_low(struct task_struct *p);
void sched_set_normal(struct task_struct *p, int nice);
/* Priority inheritance: makes p run at the more urgent of its own priority
 * and pi_task's (none: its own). Caller holds p->pi_lock. */
void rt_mutex_setprio(struct task_struct *p, struct task_struct *pi_task);
/* The sleep of a task blocking on a priority-inheriting lock: the
 * pre-sleep work once, then any number of switches, then the post-sleep
 * work. */
void rt_mutex_pre_schedule(void);
void rt_mutex_schedule(void);
void rt_mutex_post_schedule(void);
void set_cpus_allowed_ptr_simple(struct task_struct *p, const struct cpumask *new_mask);
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask);
/* Affinity and migration (kernel/sched/core_migrate.cpp). */
void migrate_disable(void);
void migrate_enable(void);
int dup_user_cpus_ptr(struct task_struct *dst, struct task_struct *src, int node);
void release_user_cpus_ptr(struct task_struct *p);
void force_compatible_cpus_allowed_ptr(struct task_struct *p);
void relax_compatible_cpus_allowed_ptr(struct task_struct *p);
int cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial);
int task_can_attach(struct task_struct *p);

unsigned long wait_task_inactive(struct task_struct *p, unsigned int match_state);
int task_call_func(struct task_struct *p, int (*func)(struct task_struct *, void *), void *arg);
int task_curr(const struct task_struct *p);
bool sched_task_on_rq(struct task_struct *p);
bool cpus_share_cache(int this_cpu, int that_cpu);
bool cpus_share_resources(int this_cpu, int that_cpu);
bool cpus_equal_capacity(int this_cpu, int that_cpu);
int idle_cpu(int cpu);
int available_idle_cpu(int cpu);
struct task_struct *idle_task(int cpu);
struct task_struct *cpu_curr_snapshot(int cpu);
unsigned long __get_wchan_sched(struct task_struct *p);
unsigned long get_wchan(struct task_struct *p);
unsigned int nr_running(void);
bool single_task_running(void);
unsigned long long nr_context_switches(void);
unsigned long long nr_context_switches_cpu(int cpu);
unsigned int nr_iowait(void);
unsigned int nr_iowait_cpu(int cpu);
bool in_sched_functions(unsigned long addr);
void sched_show_task(struct task_struct *p);
void show_state_filter(unsigned int state_filter);
void dump_cpu_task(int cpu);
char task_state_to_char(struct task_struct *tsk);

void set_task_stack_end_magic(struct task_struct *tsk);
struct task_struct *fork_idle(int cpu);
pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags);
pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags);
__noreturn void do_exit(long code);
__noreturn void make_task_dead(int signr);
struct task_struct *find_task_by_pid(pid_t nr);
void __set_task_comm(struct task_struct *tsk, const char *from, bool exec);
char *__get_task_comm(char *to, size_t len, struct task_struct *tsk);

extern int scheduler_running;
}

#define set_task_comm(tsk, from) __set_task_comm(tsk, from, false)
#define get_task_comm(buf, tsk) __get_task_comm(buf, sizeof(buf), tsk)

/* The checks that a stack is intact. */
static inline bool task_stack_end_corrupted(const struct task_struct *task)
{
	return *end_of_stack(task) != STACK_END_MAGIC;
}

#define task_is_running(task) (READ_ONCE((task)->__state) == TASK_RUNNING)

/* Clone flags: one 64-bit set shared by clone, clone3, unshare and setns.
 * The legacy calls carry the exit signal in the low byte. */
#define CL_EXIT_SIGNAL_MASK 0xffULL
#define CL_NEW_TIME_NS 0x80ULL
#define CL_SHARE_VM 0x100ULL
#define CL_SHARE_FS 0x200ULL
#define CL_SHARE_FILES 0x400ULL
#define CL_SHARE_SIGHAND 0x800ULL
#define CL_PIDFD 0x1000ULL
#define CL_PTRACE 0x2000ULL
#define CL_VFORK 0x4000ULL
#define CL_PARENT 0x8000ULL
#define CL_THREAD 0x10000ULL
#define CL_NEW_MNT_NS 0x20000ULL
#define CL_SYSV_SEM 0x40000ULL
#define CL_SET_TLS 0x80000ULL
#define CL_PARENT_SETTID 0x100000ULL
#define CL_CHILD_CLEARTID 0x200000ULL
#define CL_DETACHED 0x400000ULL
#define CL_UNTRACED 0x800000ULL
#define CL_CHILD_SETTID 0x1000000ULL
#define CL_NEW_CGROUP_NS 0x2000000ULL
#define CL_NEW_UTS_NS 0x4000000ULL
#define CL_NEW_IPC_NS 0x8000000ULL
#define CL_NEW_USER_NS 0x10000000ULL
#define CL_NEW_PID_NS 0x20000000ULL
#define CL_NEW_NET_NS 0x40000000ULL
#define CL_IO 0x80000000ULL
#define CL_CLEAR_SIGHAND 0x100000000ULL
#define CL_INTO_CGROUP 0x200000000ULL

#define SIGCHLD 17

/* Bodies of scheduling calls the 64-bit table does not name (nice) or
 * their tests call directly. */
extern "C" {
long __do_sys_nice(int increment);
long __do_sys_sched_getscheduler(pid_t pid);
}
