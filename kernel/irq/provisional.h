/* Provisional: the services the resend, probing and suspend code calls
 * that other pieces bring: tasklets (the soft-interrupt tasklet lists),
 * waiting for asynchronous initcalls, system-core operations and the
 * power-management core's wake-up report. Each stands here under its own
 * name, reduced to what these callers use; the owners' headers and files
 * replace this one and provisional.cpp. */
#pragma once

#include <korvu/list.h>
#include <korvu/types.h>

/* A one-shot deferred callback run in soft-interrupt context. */
struct tasklet_struct {
	struct tasklet_struct *next;
	unsigned long state;
	int count;
	bool use_callback;
	void (*callback)(struct tasklet_struct *t);
	unsigned long data;
};

#define DECLARE_TASKLET(name, _callback) \
	struct tasklet_struct name = {nullptr, 0, 0, true, _callback, 0}

/* System-core operations: run with one CPU and interrupts off. */
struct syscore_ops {
	struct list_head node;
	int (*suspend)(void);
	void (*resume)(void);
	void (*shutdown)(void);
};

extern "C" {
void tasklet_schedule(struct tasklet_struct *t);
void async_synchronize_full(void);
void register_syscore_ops(struct syscore_ops *ops);
void pm_system_irq_wakeup(unsigned int irq_number);
/* The first line that reported a wake-up; 0 for none. */
extern unsigned int pm_wakeup_irq;
}
