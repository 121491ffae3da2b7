// Socket memory of memory groups: a socket is bound to the group of the
// task that creates (or accepts) it, and the pages of its forward
// allocation are charged to that group's memory counter and shown as
// "sock" in memory.stat. Accounting runs only while some non-root group
// exists on the unified hierarchy and "cgroup.memory=nosocket" was not
// given.
#include <korvu/cgroup.h>
#include <korvu/jiffies.h>
#include <korvu/memcontrol.h>
#include <korvu/preempt.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sock.h>

#include "memcontrol-internal.h"

extern "C" {

bool mem_cgroup_sockets_enabled(void) { return READ_ONCE(memcg_sockets_enabled_key); }

void mem_cgroup_sk_alloc(struct sock *sk)
{
	struct mem_cgroup *memcg;

	if (!mem_cgroup_sockets_enabled())
		return;
	/* A socket made while an interrupt borrowed the task belongs to no
	 * task's group. */
	if (!in_task())
		return;
	rcu_read_lock();
	memcg = mem_cgroup_from_task(current);
	if (memcg && !memcg_is_root(memcg) && memcg_on_dfl() && css_tryget(&memcg->css))
		sk->sk_memcg = memcg;
	rcu_read_unlock();
}

void mem_cgroup_sk_free(struct sock *sk)
{
	if (sk->sk_memcg)
		css_put(&sk->sk_memcg->css);
}

bool mem_cgroup_charge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages, gfp_t gfp_mask)
{
	if (!memcg_on_dfl())
		return true;
	if (!memcg_is_root(memcg) && try_charge_memcg(memcg, gfp_mask, nr_pages))
		return false;
	mod_memcg_state(memcg, MEMCG_SOCK, (int)nr_pages);
	return true;
}

void mem_cgroup_uncharge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	if (!memcg_on_dfl())
		return;
	mod_memcg_state(memcg, MEMCG_SOCK, -(int)nr_pages);
	/* The root's charges never reached its counters, so its pages must
	 * not reach them through the stock either. */
	if (!memcg_is_root(memcg))
		refill_stock(memcg, nr_pages);
}

bool mem_cgroup_under_socket_pressure(struct mem_cgroup *memcg)
{
	for (; memcg; memcg = parent_memcg(memcg))
		if (time_before(jiffies, READ_ONCE(memcg->socket_pressure)))
			return true;
	return false;
}

} // extern "C"
