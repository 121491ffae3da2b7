// Process events on the connector: fork, exec, identity changes, new
// sessions, tracer attach and detach, name changes, core dumps and exits,
// multicast to group CN_IDX_PROC.
//
// Nothing is built while no socket has subscribed. A socket's subscription
// (its last operation and event mask) hangs on its sk_user_data from its
// first control message on; the multicast filter reads it for each
// listener, and a socket that never sent one receives everything. Each
// CPU numbers its own events, sent under its local lock so that they
// leave in order and a listener can see losses as gaps.
#include <korvu/cn_proc.h>
#include <korvu/connector.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/local_lock.h>
#include <korvu/mutex.h>
#include <korvu/netlink.h>
#include <korvu/percpu.h>
#include <korvu/pid_namespace.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/user_namespace.h>

#include "cn_proc_internal.h"


static atomic_t proc_event_num_listeners = ATOMIC_INIT(0);
/* Serialises subscriptions: the per-socket state and the count. */
static DEFINE_MUTEX(cn_proc_ctl_mutex);

struct local_event {
	local_lock_t lock;
	u32 count;
};
static DEFINE_PER_CPU(struct local_event, local_event) = {
	.lock = INIT_LOCAL_LOCK(lock),
	.count = 0,
};

namespace {
const struct cb_id cn_proc_event_id = {CN_IDX_PROC, CN_VAL_PROC};
} // namespace

struct proc_event *cn_proc_event_start(u8 *buffer, u32 what)
{
	memset(buffer, 0, CN_PROC_MSG_SIZE);
	auto *msg = reinterpret_cast<struct cn_msg *>(buffer + 4);
	auto *ev = reinterpret_cast<struct proc_event *>(msg->data);
	ev->what = what;
	ev->timestamp_ns = ktime_get_ns();
	msg->id = cn_proc_event_id;
	msg->ack = 0;
	msg->len = sizeof(*ev);
	msg->flags = 0;
	return ev;
}

void cn_proc_send_msg(u8 *buffer)
{
	auto *msg = reinterpret_cast<struct cn_msg *>(buffer + 4);
	auto *ev = reinterpret_cast<struct proc_event *>(msg->data);
	u32 filter_data[2] = {ev->what, ev->what == PROC_EVENT_EXIT ? ev->event_data.exit.exit_code : 0};

	Guard<local_lock_t> g(&local_event.lock);
	struct local_event *le = this_cpu_ptr(&local_event);
	msg->seq = le->count++;
	ev->cpu = smp_processor_id();
	/* A lost event is the listener's to notice, by the gap. */
	cn_netlink_send_mult(msg, msg->len, 0, CN_IDX_PROC, GFP_NOWAIT, cn_filter, filter_data);
}

namespace {

/* The real parent's ids, read under RCU. */
void fill_parent(struct task_struct *task, u32 *pid, u32 *tgid)
{
	rcu_read_lock();
	struct task_struct *parent = rcu_dereference(task->real_parent);
	cn_proc_put_ids(pid, tgid, parent);
	rcu_read_unlock();
}

} // namespace

bool cn_proc_nobody_listens() { return atomic_read(&proc_event_num_listeners) < 1; }

namespace {

void cn_proc_ack(int err, u32 rcvd_ack)
{
	if (cn_proc_nobody_listens())
		return;
	alignas(8) u8 buffer[CN_PROC_MSG_SIZE];
	struct proc_event *ev = cn_proc_event_start(buffer, PROC_EVENT_NONE);
	ev->event_data.ack.err = (u32)err;
	reinterpret_cast<struct cn_msg *>(buffer + 4)->ack = rcvd_ack + 1;
	cn_proc_send_msg(buffer);
}

} // namespace

extern "C" {

int cn_filter(struct sock *dsk, struct sk_buff *skb, void *data)
{
	(void)skb;
	if (!dsk || !dsk->sk_user_data || !data)
		return 0;
	auto *in = static_cast<const struct proc_input *>(dsk->sk_user_data);
	auto *fd = static_cast<const u32 *>(data);
	u32 what = fd[0], exit_code = fd[1];
	if (in->mcast_op == PROC_CN_MCAST_IGNORE)
		return 1;
	u32 mask = READ_ONCE(in->event_type);
	if (mask == PROC_EVENT_ALL)
		return 0;
	if ((mask & PROC_EVENT_NONZERO_EXIT) && what == PROC_EVENT_EXIT && exit_code)
		return 0;
	return (mask & what) ? 0 : 1;
}

void proc_fork_connector(struct task_struct *task)
{
	if (cn_proc_nobody_listens())
		return;
	alignas(8) u8 buffer[CN_PROC_MSG_SIZE];
	struct proc_event *ev = cn_proc_event_start(buffer, PROC_EVENT_FORK);
	fill_parent(task, &ev->event_data.fork.parent_pid, &ev->event_data.fork.parent_tgid);
	cn_proc_put_ids(&ev->event_data.fork.child_pid, &ev->event_data.fork.child_tgid, task);
	cn_proc_send_msg(buffer);
}

/* Exec and new-session events carry only the task's ids. */
static void proc_task_event(struct task_struct *task, u32 what)
{
	if (cn_proc_nobody_listens())
		return;
	alignas(8) u8 buffer[CN_PROC_MSG_SIZE];
	struct proc_event *ev = cn_proc_event_start(buffer, what);
	cn_proc_put_ids(&ev->event_data.exec.process_pid, &ev->event_data.exec.process_tgid, task);
	cn_proc_send_msg(buffer);
}

void proc_exec_connector(struct task_struct *task) { proc_task_event(task, PROC_EVENT_EXEC); }

void proc_sid_connector(struct task_struct *task) { proc_task_event(task, PROC_EVENT_SID); }

void proc_ptrace_connector(struct task_struct *task, int ptrace_id)
{
	if (cn_proc_nobody_listens() || (ptrace_id != PROC_PTRACE_ATTACH && ptrace_id != PROC_PTRACE_DETACH))
		return;
	alignas(8) u8 buffer[CN_PROC_MSG_SIZE];
	struct proc_event *ev = cn_proc_event_start(buffer, PROC_EVENT_PTRACE);
	cn_proc_put_ids(&ev->event_data.ptrace.process_pid, &ev->event_data.ptrace.process_tgid, task);
	if (ptrace_id == PROC_PTRACE_ATTACH) {
		cn_proc_put_ids(&ev->event_data.ptrace.tracer_pid, &ev->event_data.ptrace.tracer_tgid, current);
	}
	cn_proc_send_msg(buffer);
}

void proc_comm_connector(struct task_struct *task)
{
	if (cn_proc_nobody_listens())
		return;
	alignas(8) u8 buffer[CN_PROC_MSG_SIZE];
	struct proc_event *ev = cn_proc_event_start(buffer, PROC_EVENT_COMM);
	cn_proc_put_ids(&ev->event_data.comm.process_pid, &ev->event_data.comm.process_tgid, task);
	__get_task_comm(ev->event_data.comm.comm, sizeof(ev->event_data.comm.comm), task);
	cn_proc_send_msg(buffer);
}

void proc_coredump_connector(struct task_struct *task)
{
	if (cn_proc_nobody_listens())
		return;
	alignas(8) u8 buffer[CN_PROC_MSG_SIZE];
	struct proc_event *ev = cn_proc_event_start(buffer, PROC_EVENT_COREDUMP);
	cn_proc_put_ids(&ev->event_data.coredump.process_pid, &ev->event_data.coredump.process_tgid, task);
	if (pid_alive(task))
		fill_parent(task, &ev->event_data.coredump.parent_pid, &ev->event_data.coredump.parent_tgid);
	cn_proc_send_msg(buffer);
}

void proc_exit_connector(struct task_struct *task)
{
	if (cn_proc_nobody_listens())
		return;
	alignas(8) u8 buffer[CN_PROC_MSG_SIZE];
	struct proc_event *ev = cn_proc_event_start(buffer, PROC_EVENT_EXIT);
	cn_proc_put_ids(&ev->event_data.exit.process_pid, &ev->event_data.exit.process_tgid, task);
	ev->event_data.exit.exit_code = (u32)task->exit_code;
	ev->event_data.exit.exit_signal = (u32)task->exit_signal;
	if (pid_alive(task))
		fill_parent(task, &ev->event_data.exit.parent_pid, &ev->event_data.exit.parent_tgid);
	cn_proc_send_msg(buffer);
}

/* Subscriptions: a listen or ignore, with an optional event mask. Only a
 * sender of the initial user and pid namespaces may listen, as events
 * carry the initial namespaces' ids. */
void cn_proc_mcast_ctl(struct cn_msg *msg, struct netlink_skb_parms *nsp)
{
	if (current_user_ns() != &init_user_ns || task_active_pid_ns(current) != &init_pid_ns)
		return;

	u32 op, mask;
	if (msg->len == sizeof(u32)) {
		memcpy(&op, msg->data, sizeof(op));
		mask = PROC_EVENT_ALL;
	} else if (msg->len == sizeof(struct proc_input)) {
		struct proc_input pin;
		memcpy(&pin, msg->data, sizeof(pin));
		op = pin.mcast_op;
		mask = pin.event_type & PROC_EVENT_ALL;
		if (!mask)
			mask = PROC_EVENT_ALL;
	} else {
		return;
	}

	bool initial = false;
	u32 prev_op = 0;
	int err = 0;
	/* Netlink hands each sender's message over in the sender's own call,
	 * so two threads may subscribe one socket at once. */
	Guard<struct mutex> g(&cn_proc_ctl_mutex);
	if (nsp->sk) {
		struct sock *sk = nsp->sk;
		auto *in = static_cast<struct proc_input *>(sk->sk_user_data);
		if (!in) {
			in = static_cast<struct proc_input *>(kzalloc(sizeof(*in), GFP_KERNEL));
			if (!in) {
				cn_proc_ack(ENOMEM, msg->ack);
				return;
			}
			sk->sk_user_data = in;
			initial = true;
		} else {
			prev_op = in->mcast_op;
		}
		WRITE_ONCE(in->event_type, mask);
		WRITE_ONCE(in->mcast_op, op);
	}

	switch (op) {
	case PROC_CN_MCAST_LISTEN:
		if (initial || prev_op != PROC_CN_MCAST_LISTEN)
			atomic_inc(&proc_event_num_listeners);
		break;
	case PROC_CN_MCAST_IGNORE:
		if (!initial && prev_op != PROC_CN_MCAST_IGNORE)
			atomic_dec(&proc_event_num_listeners);
		if (nsp->sk)
			WRITE_ONCE(static_cast<struct proc_input *>(nsp->sk->sk_user_data)->event_type, 0u);
		break;
	default:
		err = EINVAL;
		break;
	}
	g.unlock();
	cn_proc_ack(err, msg->ack);
}

} // extern "C"

static int __init cn_proc_init(void)
{
	int err = cn_add_callback(&cn_proc_event_id, "cn_proc", cn_proc_mcast_ctl);
	if (err) {
		pr_warn("cn_proc failed to register\n");
		return err;
	}
	return 0;
}
device_initcall(cn_proc_init);
