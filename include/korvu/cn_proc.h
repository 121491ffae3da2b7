/* Process events reported to the connector's listeners. */
#pragma once

struct task_struct;

#define PROC_EVENT_UID 0x00000004
#define PROC_EVENT_GID 0x00000040

extern "C" {
/* Reports an identity change of task; which is PROC_EVENT_UID or
 * PROC_EVENT_GID. */
void proc_id_connector(struct task_struct *task, int which_id);
}
