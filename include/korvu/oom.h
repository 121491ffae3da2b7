/* The out-of-memory killer: choosing a process, killing it and reaping its
 * memory when nothing else frees any (mm/oom_kill.cpp, mm/oom_report.cpp). */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/mm_fault.h>
#include <korvu/mm_types.h>
#include <korvu/mutex.h>
#include <korvu/nodemask.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/types.h>

struct zonelist;
struct mem_cgroup;
struct notifier_block;

/* What limited the failed allocation. */
enum oom_constraint {
	CONSTRAINT_NONE,
	CONSTRAINT_CPUSET,
	CONSTRAINT_MEMORY_POLICY,
	CONSTRAINT_MEMCG,
};

/* One out-of-memory request, filled by its caller and completed here. */
struct oom_control {
	struct zonelist *zonelist;
	nodemask_t *nodemask;
	/* Non-null: limited to that group's tasks. */
	struct mem_cgroup *memcg;
	gfp_t gfp_mask;
	/* -1: forced by the system-request key. */
	int order;
	/* Pages the constraint allows; scales oom_score_adj. */
	unsigned long totalpages;
	/* The victim, with a reference; all ones: an earlier victim is still
	 * exiting, abort. */
	struct task_struct *chosen;
	long chosen_points;
	enum oom_constraint constraint;
};

#define OOM_SCORE_ADJ_MIN (-1000)
#define OOM_SCORE_ADJ_MAX 1000

extern "C" {
/* Serialises out-of-memory invocations; held by every caller of
 * out_of_memory. */
extern struct mutex oom_lock;
extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;
extern bool oom_killer_disabled;
extern const char *const oom_constraint_text[];

bool out_of_memory(struct oom_control *oc);
long oom_badness(struct task_struct *p, unsigned long totalpages);
int register_oom_notifier(struct notifier_block *nb);
int unregister_oom_notifier(struct notifier_block *nb);
bool oom_cpuset_eligible(struct task_struct *tsk, struct oom_control *oc);
int oom_evaluate_task(struct task_struct *task, void *arg);
void oom_kill_process(struct oom_control *oc, const char *message);
void mark_oom_victim(struct task_struct *tsk);
void exit_oom_victim(void);
bool task_will_free_mem(struct task_struct *task);
struct task_struct *find_lock_task_mm(struct task_struct *p);
bool process_shares_mm(struct task_struct *p, struct mm_struct *mm);
void queue_oom_reaper(struct task_struct *tsk);
bool __oom_reap_task_mm(struct mm_struct *mm);
bool oom_killer_disable(signed long timeout);
void oom_killer_enable(void);
void pagefault_out_of_memory(void);
void dump_header(struct oom_control *oc);
int dump_task(struct task_struct *p, void *arg);
long __x64_sys_process_mrelease(const struct pt_regs *regs);
long __ia32_sys_process_mrelease(const struct pt_regs *regs);
}

/* A process chosen as a victim keeps its address space here. */
static inline bool tsk_is_oom_victim(struct task_struct *tsk) { return tsk->signal->oom_mm != nullptr; }

/* A fault in an address space the reaper took pages from would fill
 * zeroes where data was: it fails instead. */
static inline vm_fault_t check_stable_address_space(struct mm_struct *mm)
{
	if (unlikely(test_bit(MMF_UNSTABLE, &mm->flags)))
		return VM_FAULT_SIGBUS;
	return 0;
}
