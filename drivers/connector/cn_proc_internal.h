/* What the process-event hooks share: building an event and sending it. */
#pragma once

#include <korvu/sched.h>
#include <korvu/types.h>
#include <uapi/korvu/cn_proc.h>
#include <uapi/korvu/connector.h>

/* The message of one event: 4 bytes of padding, the header and the
 * 40-byte event, so that the event's data is 8-byte aligned. */
#define CN_PROC_MSG_SIZE (4 + sizeof(struct cn_msg) + sizeof(struct proc_event))
static_assert(sizeof(struct cn_msg) == 20 && sizeof(struct proc_event) == 40);

/* Whether no socket listens, so that no event need be built. */
bool cn_proc_nobody_listens();
/* Zeroes buffer (CN_PROC_MSG_SIZE bytes, 8-byte aligned) and fills the
 * header and the event's kind and time; the kind's data is the caller's. */
struct proc_event *cn_proc_event_start(u8 *buffer, u32 what);
/* Numbers the message for this CPU and multicasts it to the listeners
 * that want its kind. */
void cn_proc_send_msg(u8 *buffer);

/* Most kinds' data begins with the task's thread and group ids. */
static inline void cn_proc_put_ids(u32 *pid, u32 *tgid, struct task_struct *task)
{
	*pid = (u32)task->pid;
	*tgid = (u32)task->tgid;
}
