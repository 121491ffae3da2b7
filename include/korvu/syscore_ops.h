/* System-core operations: state saved and restored by core components
 * that are not devices (interrupt controllers, time keeping), at the very
 * last step of suspend and the very first of resume, with interrupts off,
 * plus an optional shutdown hook. */
#pragma once

#include <korvu/list.h>

struct syscore_ops {
	struct list_head node;
	int (*suspend)(void);
	void (*resume)(void);
	void (*shutdown)(void);
};

extern "C" {
void register_syscore_ops(struct syscore_ops *ops);
void unregister_syscore_ops(struct syscore_ops *ops);
int syscore_suspend(void);
void syscore_resume(void);
void syscore_shutdown(void);
}
