/* What the filter and the user-notification halves of secure computing
 * share: the filter record and the listener's entry points. */
#pragma once

#include <korvu/bitmap.h>
#include <korvu/mutex.h>
#include <korvu/refcount.h>
#include <korvu/seccomp.h>
#include <korvu/syscalls.h>
#include <korvu/wait.h>

struct bpf_prog;
struct file;
struct notification;

/* Calls known always allowed by a filter and every older one, per ABI. */
struct action_cache {
	DECLARE_BITMAP(allow_native, NR_syscalls);
	DECLARE_BITMAP(allow_compat, NR_syscalls);
};

/* One filter of a chain. Chains form a tree: children share their
 * parent's, and prev never changes after attachment. */
struct seccomp_filter {
	refcount_t refs;  /* keep the record: tasks, newer filters, listeners */
	refcount_t users; /* can still run it: tasks and newer filters */
	bool log;
	bool wait_killable_recv;
	struct action_cache cache;
	struct seccomp_filter *prev;
	struct bpf_prog *prog;
	/* The listener's state (NULL without one), under notify_lock. */
	struct notification *notif;
	struct mutex notify_lock;
	wait_queue_head_t wqh;
};

extern "C" {
/* 0: run the call; -1: skip it with the return register set. */
int seccomp_do_user_notification(int this_syscall, struct seccomp_filter *match, const struct seccomp_data *sd);
void seccomp_notify_detach(struct seccomp_filter *filter);
int recv_wait_event(struct seccomp_filter *filter);
/* The listener file of filter, holding a reference on it. */
struct file *init_listener(struct seccomp_filter *filter);
void __put_seccomp_filter(struct seccomp_filter *orig);
}
