/* Asynchronous function calls: independent start-up and device work run in
 * parallel on the "async" work queue, with an order callers can wait on.
 * Every call gets a cookie, larger than every cookie handed out before it;
 * waiting for cookie c returns once every call with a smaller cookie (in a
 * domain, or in every registered domain) has finished, whatever order the
 * calls finish in. */
#pragma once

#include <korvu/list.h>
#include <korvu/numa.h>
#include <korvu/types.h>

struct work_struct;

struct device;

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);

/* "Nothing is pending": larger than every cookie handed out. */
#define ASYNC_COOKIE_MAX ((async_cookie_t)~0ULL)

/* A group of calls that can be waited for on its own. Calls of a registered
 * domain are also waited for by async_synchronize_full. */
struct async_domain {
	struct list_head pending; /* unfinished calls, in cookie order */
	unsigned registered : 1;
};

#define ASYNC_DOMAIN(_name) struct async_domain _name = {.pending = LIST_HEAD_INIT(_name.pending), .registered = 1}
#define ASYNC_DOMAIN_EXCLUSIVE(_name) \
	struct async_domain _name = {.pending = LIST_HEAD_INIT(_name.pending), .registered = 0}

extern "C" {
/* May be called from atomic context. When no entry can be had, func runs
 * before this returns, with a fresh cookie all the same. */
async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node, struct async_domain *domain);
async_cookie_t async_schedule_node(async_func_t func, void *data, int node);
/* False, without calling func, when the call cannot be queued: the caller
 * then does the work itself. May sleep. */
bool async_schedule_dev_nocall(async_func_t func, struct device *dev);

/* These wait, uninterruptibly, for every call below a cookie. */
void async_synchronize_full(void);
void async_synchronize_full_domain(struct async_domain *domain);
void async_synchronize_cookie(async_cookie_t cookie);
/* A NULL domain means every registered domain. */
void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain);
/* The smallest unfinished cookie, or ASYNC_COOKIE_MAX. */
async_cookie_t lowest_in_progress(struct async_domain *domain);

/* True in a work-queue worker that is running an asynchronous call. */
bool current_is_async(void);
/* The work function every asynchronous call runs under. */
void async_run_entry_fn(struct work_struct *work);
void async_init(void);
}

static inline async_cookie_t async_schedule(async_func_t func, void *data)
{
	return async_schedule_node(func, data, NUMA_NO_NODE);
}

static inline async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain)
{
	return async_schedule_node_domain(func, data, NUMA_NO_NODE, domain);
}

/* Until device memory nodes: a device's calls may run anywhere. */
static inline async_cookie_t async_schedule_dev(async_func_t func, struct device *dev)
{
	return async_schedule_node(func, dev, NUMA_NO_NODE);
}

static inline async_cookie_t async_schedule_dev_domain(async_func_t func, struct device *dev,
							struct async_domain *domain)
{
	return async_schedule_node_domain(func, dev, NUMA_NO_NODE, domain);
}
