#include <gtest/gtest.h>

#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/radix-tree.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/user_namespace.h>

#include "cred_fixture.h"

namespace pid_test {

namespace {

// A PID namespace below parent, as PID namespace creation will make it:
// an empty allocator that accepts processes, no init yet, a record cache
// for its depth.
struct PidNs {
	struct pid_namespace *ns;

	static struct kmem_cache *cache_for(unsigned int level)
	{
		static struct kmem_cache *caches[8];

		if (!caches[level])
			caches[level] = kmem_cache_create("pid_test", sizeof(struct pid) + (level + 1) * sizeof(struct upid),
							  8, 0, nullptr);
		return caches[level];
	}

	explicit PidNs(struct pid_namespace *parent)
	{
		ns = (struct pid_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL);
		idr_init(&ns->idr);
		ns->level = parent->level + 1;
		ns->parent = get_pid_ns(parent);
		ns->user_ns = get_user_ns(&init_user_ns);
		ns->pid_allocated = PIDNS_ADDING;
		ns->pid_cachep = cache_for(ns->level);
		refcount_set(&ns->ns.count, 1);
	}
	~PidNs() { put_pid_ns(ns); }
};

class PidTest : public cred_fixture::CredTest {
protected:
	// Stands for the init process, which keeps the initial namespace in
	// use for as long as the system runs.
	static inline struct pid *init_process;

	void SetUp() override
	{
		static bool started = [] {
			// Number allocators keep their entries in radix-tree nodes.
			if (!radix_tree_node_cachep)
				radix_tree_init();
			pid_idr_init();
			init_process = alloc_pid(&init_pid_ns, nullptr, 0);
			return true;
		}();
		(void)started;
		ASSERT_FALSE(IS_ERR(init_process));
		CredTest::SetUp();
	}

	// Gives back a record nobody attached to, as a failed fork does.
	static void release(struct pid *pid)
	{
		free_pid(pid);
		rcu_barrier();
	}
};

TEST_F(PidTest, OneNumberPerLevel)
{
	PidNs child(&init_pid_ns), grandchild(child.ns), sibling(&init_pid_ns);

	struct pid *deep = alloc_pid(grandchild.ns, nullptr, 0);
	struct pid *mid = alloc_pid(child.ns, nullptr, 0);
	ASSERT_FALSE(IS_ERR(deep)) << PTR_ERR(deep);
	ASSERT_FALSE(IS_ERR(mid));

	EXPECT_EQ(deep->level, 2u);
	// A fresh namespace numbers from 1.
	EXPECT_EQ(pid_nr_ns(deep, grandchild.ns), 1);
	EXPECT_EQ(pid_nr_ns(deep, child.ns), 1);
	EXPECT_EQ(pid_nr_ns(mid, child.ns), 2);
	EXPECT_GT(pid_nr_ns(deep, &init_pid_ns), 0);
	EXPECT_EQ(pid_nr(mid), pid_nr_ns(mid, &init_pid_ns));
	EXPECT_NE(pid_nr(mid), pid_nr(deep));

	// A record from above has no number below; none beside.
	EXPECT_EQ(pid_nr_ns(mid, grandchild.ns), 0);
	EXPECT_EQ(pid_nr_ns(deep, sibling.ns), 0);
	EXPECT_EQ(pid_nr_ns(nullptr, child.ns), 0);

	for (struct pid_namespace *ns : {grandchild.ns, child.ns, &init_pid_ns})
		EXPECT_EQ(find_pid_ns(pid_nr_ns(deep, ns), ns), deep);
	EXPECT_EQ(find_pid_ns(2, grandchild.ns), nullptr);
	EXPECT_EQ(find_ge_pid(2, child.ns), mid);
	EXPECT_EQ(find_ge_pid(3, child.ns), nullptr);
	EXPECT_EQ(child.ns->pid_allocated, PIDNS_ADDING | 2);

	int global = pid_nr(deep);
	release(deep);
	EXPECT_EQ(find_pid_ns(1, grandchild.ns), nullptr);
	EXPECT_EQ(find_pid_ns(1, child.ns), nullptr);
	EXPECT_EQ(find_pid_ns(global, &init_pid_ns), nullptr);
	EXPECT_EQ(child.ns->pid_allocated, PIDNS_ADDING | 1);
	release(mid);
}

TEST_F(PidTest, RequestedNumbers)
{
	PidNs fresh(&init_pid_ns);
	pid_t five = 5, one = 1, zero = 0, too_big = pid_max, three[3] = {1, 1, 1};

	struct Case {
		pid_t *tids;
		size_t n;
		long want;
	} before_init[] = {
		{three, 3, -EINVAL}, // longer than the nesting
		{&five, 1, -EINVAL}, // only 1 before there is an init
		{&zero, 1, -EINVAL},
		{&too_big, 1, -EINVAL},
	};
	for (const auto &c : before_init)
		EXPECT_EQ(PTR_ERR(alloc_pid(fresh.ns, c.tids, c.n)), c.want) << c.tids[0];
	EXPECT_EQ(fresh.ns->pid_allocated, PIDNS_ADDING);

	struct pid *init = alloc_pid(fresh.ns, &one, 1);
	ASSERT_FALSE(IS_ERR(init));
	EXPECT_EQ(pid_nr_ns(init, fresh.ns), 1);
	fresh.ns->child_reaper = &init_task;

	EXPECT_EQ(PTR_ERR(alloc_pid(fresh.ns, &one, 1)), -EEXIST);
	pid_t both[2] = {7, 0};
	both[1] = pid_nr(init_process); // taken in the initial namespace
	EXPECT_EQ(PTR_ERR(alloc_pid(fresh.ns, both, 2)), -EEXIST);
	EXPECT_EQ(find_pid_ns(7, fresh.ns), nullptr); // the inner number went back

	both[1] = pid_max - 3;
	struct pid *chosen = alloc_pid(fresh.ns, both, 2);
	ASSERT_FALSE(IS_ERR(chosen));
	EXPECT_EQ(pid_nr_ns(chosen, fresh.ns), 7);
	EXPECT_EQ(pid_nr(chosen), pid_max - 3);

	commit_edited([](struct cred *c) { c->cap_effective = CAP_EMPTY_SET; });
	pid_t eight = 8;
	EXPECT_EQ(PTR_ERR(alloc_pid(fresh.ns, &eight, 1)), -EPERM);

	release(chosen);
	fresh.ns->child_reaper = nullptr;
	release(init);
}

TEST_F(PidTest, NumbersWrapPastTheReservedRange)
{
	PidNs ns(&init_pid_ns);

	// Pretend the first numbers were used long ago.
	idr_set_cursor(&ns.ns->idr, pid_max - 1);
	struct pid *last = alloc_pid(ns.ns, nullptr, 0);
	struct pid *wrapped = alloc_pid(ns.ns, nullptr, 0);
	ASSERT_FALSE(IS_ERR(last));
	ASSERT_FALSE(IS_ERR(wrapped));
	EXPECT_EQ(pid_nr_ns(last, ns.ns), pid_max - 1);
	EXPECT_EQ(pid_nr_ns(wrapped, ns.ns), RESERVED_PIDS);
	release(last);
	release(wrapped);
}

TEST_F(PidTest, NamespaceWhoseFirstProcessFailedTakesNoMore)
{
	PidNs ns(&init_pid_ns);

	struct pid *first = alloc_pid(ns.ns, nullptr, 0);
	ASSERT_FALSE(IS_ERR(first));
	int global = pid_nr(first);
	release(first);
	EXPECT_EQ(ns.ns->pid_allocated, 0u);
	EXPECT_EQ(PTR_ERR(alloc_pid(ns.ns, nullptr, 0)), -ENOMEM);
	// Nothing of the refused attempt stays allocated anywhere.
	EXPECT_EQ(find_pid_ns(1, ns.ns), nullptr);
	EXPECT_EQ(find_ge_pid(1, ns.ns), nullptr);
	EXPECT_EQ(find_pid_ns(global, &init_pid_ns), nullptr);

	PidNs closed(&init_pid_ns);
	disable_pid_allocation(closed.ns);
	EXPECT_EQ(PTR_ERR(alloc_pid(closed.ns, nullptr, 0)), -ENOMEM);
	EXPECT_EQ(find_pid_ns(1, closed.ns), nullptr);

	// A first process refused half-way leaves the namespace to start over
	// from its first number.
	PidNs restart(&init_pid_ns);
	pid_t tids[2] = {1, pid_nr(init_process)};
	EXPECT_EQ(PTR_ERR(alloc_pid(restart.ns, tids, 2)), -EEXIST);
	EXPECT_EQ(idr_get_cursor(&restart.ns->idr), 0u);
	EXPECT_EQ(restart.ns->pid_allocated, PIDNS_ADDING);
	struct pid *again = alloc_pid(restart.ns, nullptr, 0);
	ASSERT_FALSE(IS_ERR(again));
	EXPECT_EQ(pid_nr_ns(again, restart.ns), 1);
	release(again);
}

// A task for the pid lists only.
struct FakeTask {
	// The task record ends in a variable-sized area: allocate it.
	struct task_struct &t = *(struct task_struct *)kzalloc(sizeof(struct task_struct), GFP_KERNEL);
	struct signal_struct sig = {};
	FakeTask()
	{
		refcount_set(&t.usage, 1);
		t.signal = &sig;
	}
	~FakeTask() { kfree(&t); }
};

TEST_F(PidTest, RecordsLiveWhileATaskOrReferenceUsesThem)
{
	FakeTask leader;
	struct pid *pid = alloc_pid(&init_pid_ns, nullptr, 0);
	ASSERT_FALSE(IS_ERR(pid));
	int nr = pid_nr(pid);

	leader.t.thread_pid = pid;
	leader.sig.pids[PIDTYPE_TGID] = pid;
	attach_pid(&leader.t, PIDTYPE_PID);
	attach_pid(&leader.t, PIDTYPE_TGID);
	EXPECT_EQ(pid_task(pid, PIDTYPE_PID), &leader.t);
	EXPECT_EQ(pid_task(pid, PIDTYPE_TGID), &leader.t);
	EXPECT_EQ(find_task_by_pid_ns(nr, &init_pid_ns), &leader.t);
	EXPECT_EQ(task_active_pid_ns(&leader.t), &init_pid_ns);
	EXPECT_EQ(__task_pid_nr_ns(&leader.t, PIDTYPE_TGID, &init_pid_ns), nr);

	struct task_struct *got = get_pid_task(pid, PIDTYPE_PID);
	EXPECT_EQ(got, &leader.t);
	EXPECT_EQ(refcount_read(&leader.t.usage), 2);
	put_task_struct(got);

	struct pid *kept = get_task_pid(&leader.t, PIDTYPE_PID);
	// The thread goes, the thread group still uses the record.
	detach_pid(&leader.t, PIDTYPE_PID);
	EXPECT_EQ(leader.t.thread_pid, nullptr);
	EXPECT_EQ(pid_task(pid, PIDTYPE_PID), nullptr);
	EXPECT_EQ(find_pid_ns(nr, &init_pid_ns), pid);
	// The last user goes: the number is free at once, the record stays
	// for the reference the test holds.
	detach_pid(&leader.t, PIDTYPE_TGID);
	EXPECT_EQ(find_pid_ns(nr, &init_pid_ns), nullptr);
	rcu_barrier();
	EXPECT_EQ(refcount_read(&kept->count), 1);
	EXPECT_EQ(pid_task(kept, PIDTYPE_TGID), nullptr);
	put_pid(kept);
}

TEST_F(PidTest, ExchangedThreadIdsFollowTheirRecords)
{
	FakeTask left, right;
	struct pid *a = alloc_pid(&init_pid_ns, nullptr, 0), *b = alloc_pid(&init_pid_ns, nullptr, 0);
	left.t.thread_pid = a;
	right.t.thread_pid = b;
	attach_pid(&left.t, PIDTYPE_PID);
	attach_pid(&right.t, PIDTYPE_PID);

	exchange_tids(&left.t, &right.t);
	EXPECT_EQ(left.t.thread_pid, b);
	EXPECT_EQ(pid_task(b, PIDTYPE_PID), &left.t);
	EXPECT_EQ(pid_task(a, PIDTYPE_PID), &right.t);
	EXPECT_EQ(left.t.pid, pid_nr(b));
	EXPECT_EQ(right.t.pid, pid_nr(a));

	// The group record moves to the new leader.
	left.sig.pids[PIDTYPE_TGID] = right.sig.pids[PIDTYPE_TGID] = a;
	attach_pid(&right.t, PIDTYPE_TGID);
	transfer_pid(&right.t, &left.t, PIDTYPE_TGID);
	EXPECT_EQ(pid_task(a, PIDTYPE_TGID), &left.t);

	detach_pid(&left.t, PIDTYPE_TGID);
	detach_pid(&left.t, PIDTYPE_PID);
	detach_pid(&right.t, PIDTYPE_PID);
	rcu_barrier();
}

// A new namespace is made one level below the caller's own and numbers its
// first process 1; only the caller's own namespace can get a child.
TEST_F(PidTest, NewNamespaceBelowTheCallersOwn)
{
	struct pid_namespace *same = copy_pid_ns(0, &init_user_ns, &init_pid_ns);
	EXPECT_EQ(same, &init_pid_ns);

	struct pid_namespace *ns = copy_pid_ns(CL_NEW_PID_NS, &init_user_ns, &init_pid_ns);
	ASSERT_FALSE(IS_ERR(ns));
	EXPECT_EQ(ns->level, 1u);
	EXPECT_EQ(ns->parent, &init_pid_ns);
	EXPECT_EQ(ns->pid_allocated, PIDNS_ADDING);
	EXPECT_EQ(PTR_ERR(copy_pid_ns(CL_NEW_PID_NS, &init_user_ns, ns)), -EINVAL);

	struct pid *first = alloc_pid(ns, nullptr, 0);
	ASSERT_FALSE(IS_ERR(first));
	EXPECT_EQ(first->level, 1u);
	EXPECT_EQ(pid_nr_ns(first, ns), 1);
	EXPECT_EQ(pid_nr_ns(first, &init_pid_ns), pid_nr(first));
	EXPECT_NE(pid_nr(first), 1);
	release(first);
	put_pid_ns(ns);
	rcu_barrier();
}

} // namespace

} // namespace pid_test
