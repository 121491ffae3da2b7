/* Pressure-stall records: the per-CPU state of a group, the group with its
 * averages, and the triggers that watch it. */
#pragma once

#include <korvu/kthread.h>
#include <korvu/mutex.h>
#include <korvu/percpu.h>
#include <korvu/timer.h>
#include <korvu/types.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>

extern "C" {

enum psi_task_count {
	NR_IOWAIT,
	NR_MEMSTALL,
	NR_RUNNING,
	NR_MEMSTALL_RUNNING,
	NR_PSI_TASK_COUNTS = 4,
};

/* Task accounting bits; TSK_ONCPU marks the task running on its CPU. */
#define TSK_IOWAIT (1 << NR_IOWAIT)
#define TSK_MEMSTALL (1 << NR_MEMSTALL)
#define TSK_RUNNING (1 << NR_RUNNING)
#define TSK_MEMSTALL_RUNNING (1 << NR_MEMSTALL_RUNNING)
#define TSK_ONCPU (1 << NR_PSI_TASK_COUNTS)

enum psi_res {
	PSI_IO,
	PSI_MEM,
	PSI_CPU,
	NR_PSI_RESOURCES,
};

enum psi_states {
	PSI_IO_SOME,
	PSI_IO_FULL,
	PSI_MEM_SOME,
	PSI_MEM_FULL,
	PSI_CPU_SOME,
	PSI_CPU_FULL,
	PSI_NONIDLE,
	NR_PSI_STATES,
};

/* State-mask bits beyond the states: some task of the group runs on the
 * CPU, and (snapshots only) the averaging work should run again. */
#define PSI_ONCPU (1 << NR_PSI_STATES)
#define PSI_STATE_RESCHEDULE (1 << (NR_PSI_STATES + 1))

enum psi_aggregators {
	PSI_AVGS,
	PSI_POLL,
	NR_PSI_AGGREGATORS,
};

struct psi_group_cpu {
	unsigned int tasks[NR_PSI_TASK_COUNTS];
	u32 state_mask;
	/* Nanoseconds per state, wrapping: readers only take differences. */
	u32 times[NR_PSI_STATES];
	u64 state_start;
	u32 times_prev[NR_PSI_AGGREGATORS][NR_PSI_STATES];
};

struct psi_window {
	u64 size;
	u64 start_time;
	u64 start_value;
	u64 prev_growth;
};

struct kernfs_open_file;

struct psi_trigger {
	enum psi_states state;
	u64 threshold;
	struct list_head node;
	struct psi_group *group;
	wait_queue_head_t event_wait;
	struct kernfs_open_file *of;
	int event;
	struct psi_window win;
	u64 last_event_time;
	bool pending_event;
	enum psi_aggregators aggregator;
};

struct psi_group {
	struct psi_group *parent;
	bool enabled;

	struct mutex avgs_lock;
	struct psi_group_cpu __percpu *pcpu;
	u64 avg_total[NR_PSI_STATES - 1];
	u64 avg_last_update;
	u64 avg_next_update;
	struct delayed_work avgs_work;
	struct list_head avg_triggers;
	u32 avg_nr_triggers[NR_PSI_STATES - 1];

	u64 total[NR_PSI_AGGREGATORS][NR_PSI_STATES - 1];
	/* 10 s, 60 s and 300 s, percent with 11 fractional bits. */
	unsigned long avg[NR_PSI_STATES - 1][3];

	struct task_struct __rcu *rtpoll_task;
	struct timer_list rtpoll_timer;
	wait_queue_head_t rtpoll_wait;
	atomic_t rtpoll_wakeup;
	atomic_t rtpoll_scheduled;
	struct mutex rtpoll_trigger_lock;
	struct list_head rtpoll_triggers;
	u32 rtpoll_nr_triggers[NR_PSI_STATES - 1];
	u32 rtpoll_states;
	u64 rtpoll_min_period;
	u64 rtpoll_total[NR_PSI_STATES - 1];
	u64 rtpoll_next_update;
	u64 rtpoll_until;
};

} // extern "C"
