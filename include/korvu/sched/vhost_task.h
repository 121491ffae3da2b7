/* vhost tasks: worker threads that run inside a user process on behalf of
 * a device back-end, so that their work is accounted to and limited with
 * that process. */
#pragma once

#include <korvu/completion.h>
#include <korvu/mutex.h>
#include <korvu/types.h>

struct task_struct;

enum {
	VHOST_TASK_FLAGS_STOP = 0,   /* the owner stopped the task */
	VHOST_TASK_FLAGS_KILLED = 1, /* the process was killed first */
};

struct vhost_task {
	bool (*fn)(void *data); /* true when it did work */
	void (*handle_sigkill)(void *data);
	void *data;
	struct completion exited;
	unsigned long flags;
	struct task_struct *task; /* referenced */
	struct mutex exit_mutex;  /* serialises stop against kill */
};

extern "C" {
struct vhost_task *vhost_task_create(bool (*fn)(void *), void (*handle_sigkill)(void *), void *arg,
				     const char *name);
void vhost_task_start(struct vhost_task *vtsk);
void vhost_task_wake(struct vhost_task *vtsk);
void vhost_task_stop(struct vhost_task *vtsk);
}
