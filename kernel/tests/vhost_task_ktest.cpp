// In-kernel tests of vhost tasks: the worker is a thread of its owner's
// process with no file table, untraceable and a user worker; it runs the
// callback when woken and after each piece of work; a stop waits for it
// without reporting a kill; a kill of the process ends it and reports the
// kill once, after which the owner's stop only waits.
#include <korvu/atomic.h>
#include <korvu/completion.h>
#include <korvu/err.h>
#include <korvu/ktest.h>
#include <korvu/pid.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/sched/vhost_task.h>
#include <korvu/signal.h>
#include <korvu/string.h>

#include "task_ktest.h"

namespace vhost_ktest {

struct vhost_case {
	struct completion created, go;
	struct vhost_task *vtsk;
	struct task_struct *owner;
	atomic_t pending, work_done, calls, kills;
	/* What the worker saw of itself on its first call. */
	bool same_group, user_worker, no_files, untraced, named;
	bool stop_returned;
};

static bool do_work(void *data)
{
	struct vhost_case *c = (struct vhost_case *)data;

	if (atomic_inc_return(&c->calls) == 1) {
		c->same_group = same_thread_group(current, c->owner);
		c->user_worker = current->flags & PF_USER_WORKER;
		c->no_files = !current->files;
		c->untraced = !current->ptrace;
		c->named = !strcmp(current->comm, "vhost-ktest");
	}
	if (atomic_read(&c->pending) <= 0)
		return false;
	atomic_dec(&c->pending);
	atomic_inc(&c->work_done);
	return true;
}

static void note_kill(void *data) { atomic_inc(&((struct vhost_case *)data)->kills); }

/* The owning process: makes and starts the worker, then waits, deaf to
 * signals, to be told to stop it, and stops it. */
static int own_worker(void *arg)
{
	struct vhost_case *c = (struct vhost_case *)arg;

	flush_signal_handlers(current, 1);
	c->owner = current;
	c->vtsk = vhost_task_create(do_work, note_kill, c, "vhost-ktest");
	if (IS_ERR(c->vtsk)) {
		complete(&c->created);
		return 1;
	}
	vhost_task_start(c->vtsk);
	complete(&c->created);
	wait_for_completion(&c->go);
	vhost_task_stop(c->vtsk);
	c->stop_returned = true;
	return 0;
}

static pid_t start_case(struct vhost_case *c)
{
	init_completion(&c->created);
	init_completion(&c->go);
	pid_t nr = ktest_spawn(own_worker, c, SIGCHLD);
	if (nr > 0)
		wait_for_completion(&c->created);
	return nr;
}

KTEST(fork, vhost_task_works_when_woken_and_stops_without_a_kill)
{
	struct vhost_case c = {};
	int status = 0; /* written only when not 0 */

	pid_t nr = start_case(&c);
	KTEST_ASSERT(t, nr > 0);
	KTEST_ASSERT(t, !IS_ERR(c.vtsk));

	/* Three pieces of work: one wake, then the worker goes on by itself
	 * while the callback reports work done. */
	atomic_set(&c.pending, 3);
	vhost_task_wake(c.vtsk);
	KTEST_EXPECT(t, WAIT_FOR(atomic_read(&c.work_done) == 3));
	/* Idle, it sleeps until woken again. */
	atomic_set(&c.pending, 1);
	vhost_task_wake(c.vtsk);
	KTEST_EXPECT(t, WAIT_FOR(atomic_read(&c.work_done) == 4));

	KTEST_EXPECT(t, c.same_group);
	KTEST_EXPECT(t, c.user_worker);
	KTEST_EXPECT(t, c.no_files);
	KTEST_EXPECT(t, c.untraced);
	KTEST_EXPECT(t, c.named);

	complete(&c.go);
	KTEST_EXPECT_EQ(t, kernel_wait(nr, &status), nr);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT(t, c.stop_returned);
	KTEST_EXPECT_EQ(t, atomic_read(&c.kills), 0);
}

KTEST(fork, vhost_task_reports_a_kill_of_its_process_once)
{
	struct vhost_case c = {};
	int status = -1;

	pid_t nr = start_case(&c);
	KTEST_ASSERT(t, nr > 0);
	KTEST_ASSERT(t, !IS_ERR(c.vtsk));
	atomic_set(&c.pending, 1);
	vhost_task_wake(c.vtsk);
	KTEST_EXPECT(t, WAIT_FOR(atomic_read(&c.work_done) == 1));

	/* The kill reaches the worker as a thread of the process: it ends
	 * and says so once. The owner's stop afterwards only waits. */
	rcu_read_lock();
	int err = kill_pid(find_vpid(nr), SIGKILL, 1);
	rcu_read_unlock();
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT(t, WAIT_FOR(atomic_read(&c.kills) == 1));
	/* No more work runs once the kill is reported. */
	atomic_set(&c.pending, 1);
	int calls = atomic_read(&c.calls);
	complete(&c.go);
	KTEST_EXPECT_EQ(t, kernel_wait(nr, &status), nr);
	KTEST_EXPECT_EQ(t, atomic_read(&c.calls), calls);
	KTEST_EXPECT_EQ(t, status, SIGKILL);
	KTEST_EXPECT(t, c.stop_returned);
	KTEST_EXPECT_EQ(t, atomic_read(&c.kills), 1);
}

} // namespace vhost_ktest
