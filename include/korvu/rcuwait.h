/* A wait point for a single waiter: the waiting task publishes itself,
 * and a waker wakes whoever is published (reading the pointer under RCU).
 * Waiting sleeps in the given state until the condition holds. */
#pragma once

#include <korvu/errno.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>

struct rcuwait {
	struct task_struct *task;
};

#define __RCUWAIT_INITIALIZER(name) { .task = nullptr }

static inline void rcuwait_init(struct rcuwait *w) { w->task = nullptr; }
static inline bool rcuwait_active(struct rcuwait *w) { return !!rcu_access_pointer(w->task); }

extern "C" {
/* 1 if a waiter was woken. */
int rcuwait_wake_up(struct rcuwait *w);
/* Ends a wait: clears the waiting task and sets it running. */
void finish_rcuwait(struct rcuwait *w);
}

static inline void prepare_to_rcuwait(struct rcuwait *w) { rcu_assign_pointer(w->task, current); }

/* 0 once condition holds, -EINTR when a signal the state allows came
 * first. */
#define rcuwait_wait_event(w, condition, state)                        \
	({                                                             \
		int __ret = 0;                                         \
		prepare_to_rcuwait(w);                                 \
		for (;;) {                                             \
			/* The state is set before the test, so that   \
			 * a wake-up after it is not lost. */          \
			set_current_state(state);                      \
			if (condition)                                 \
				break;                                 \
			if (signal_pending_state(state, current)) {    \
				__ret = -EINTR;                        \
				break;                                 \
			}                                              \
			schedule();                                    \
		}                                                      \
		finish_rcuwait(w);                                     \
		__ret;                                                 \
	})
