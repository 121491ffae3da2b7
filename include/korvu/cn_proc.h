/* Process events reported to the connector's listeners. */
#pragma once

struct task_struct;

#define PROC_EVENT_UID 0x00000004
#define PROC_EVENT_GID 0x00000040

extern "C" {
/* Reports an identity change of task; which is PROC_EVENT_UID or
 * PROC_EVENT_GID. */
void proc_id_connector(struct task_struct *task, int which_id);
void proc_comm_connector(struct task_struct *task);
/* which_id: the ptrace request, attach or detach. */
void proc_ptrace_connector(struct task_struct *task, int which_id);
void proc_coredump_connector(struct task_struct *task);
}
