/* Pressure-stall information: the time tasks lose waiting for memory, I/O
 * and the CPU, for the whole system and for every control group. */
#pragma once

#include <korvu/jump_label.h>
#include <korvu/psi_types.h>
#include <korvu/types.h>

struct cgroup;
struct css_set;
struct file;
struct poll_table_struct;
struct seq_file;
struct task_struct;

extern "C" {
extern struct psi_group psi_system;
extern bool psi_enable;
extern u64 psi_period;

/* On when "psi=" turned the accounting off: every hook returns at once. */
DECLARE_STATIC_KEY_FALSE(psi_disabled);

void psi_init(void);

void psi_task_change(struct task_struct *task, int clear, int set);
void psi_task_switch(struct task_struct *prev, struct task_struct *next, bool sleep);

void psi_memstall_enter(unsigned long *flags);
void psi_memstall_leave(unsigned long *flags);

int psi_show(struct seq_file *m, struct psi_group *group, enum psi_res res);

int psi_cgroup_alloc(struct cgroup *cgrp);
void psi_cgroup_free(struct cgroup *cgrp);
void cgroup_move_task(struct task_struct *p, struct css_set *to);
void psi_cgroup_restart(struct psi_group *group);

struct psi_trigger *psi_trigger_create(struct psi_group *group, char *buf, enum psi_res res, struct file *file,
				       struct kernfs_open_file *of);
void psi_trigger_destroy(struct psi_trigger *t);
unsigned int psi_trigger_poll(void **trigger_ptr, struct file *file, struct poll_table_struct *wait);
}
