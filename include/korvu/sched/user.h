/* Per-user records: the accounting of a global user ID that is not
 * namespaced. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/list.h>
#include <korvu/ratelimit.h>
#include <korvu/refcount.h>
#include <korvu/uidgid.h>

struct user_struct {
	refcount_t __count;
	/* Until a per-CPU watch count: a plain counter. */
	atomic_long_t epoll_watches;
	unsigned long unix_inflight;
	atomic_long_t pipe_bufs;
	struct hlist_node uidhash_node;
	kuid_t uid;
	atomic_long_t locked_vm;
	struct ratelimit_state ratelimit;
};

extern "C" {
extern struct user_struct root_user;

struct user_struct *alloc_uid(kuid_t uid);
struct user_struct *find_user(kuid_t uid);
void free_uid(struct user_struct *up);
int uid_cache_init(void);
}

static inline struct user_struct *get_uid(struct user_struct *u)
{
	refcount_inc(&u->__count);
	return u;
}
