/* The "TASKSTATS" generic netlink family. An administrator asks for one
 * task's record or a thread group's sum; a socket registers for a set of
 * processors and is then sent the record of every task that exits on one
 * of them, with the group's sum after the last thread. Listeners are kept
 * per processor, so an exit only reads its own processor's list.
 *
 * A thread group's sum of its exited threads lives in its signal
 * structure, made by the first thread of a multi-thread group to exit and
 * changed under the signal-handler lock. */
#include <korvu/cgroup.h>
#include <korvu/cpumask.h>
#include <korvu/cred.h>
#include <korvu/delayacct.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/genetlink.h>
#include <korvu/init.h>
#include <korvu/kdev_t.h>
#include <korvu/mm.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/percpu.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/taskstats.h>
#include <korvu/timekeeping.h>
#include <korvu/topology.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/genetlink.h>
#include <uapi/korvu/socket.h>
#include <uapi/korvu/taskstats.h>

namespace {

/* The longest processor list accepted: room for 8192 processor ids
 * written out one by one. */
constexpr int TASKSTATS_CPUMASK_MAXLEN = 100 + 6 * 8192;

/* One nest: the 4-byte id and the record as attributes, and the nest's
 * own header. */
constexpr size_t TASKSTATS_NEST_SIZE =
	NLA_HDRLEN + NLA_ALIGN(NLA_HDRLEN + sizeof(u32)) + NLA_ALIGN(NLA_HDRLEN + sizeof(struct taskstats));
static_assert(TASKSTATS_NEST_SIZE == 448);

struct listener {
	struct list_head list;
	pid_t pid;
	char valid;
};

struct listener_list {
	struct rw_semaphore sem;
	struct list_head list;
};

DEFINE_PER_CPU(struct listener_list, listener_array);
DEFINE_PER_CPU(u32, taskstats_seqnum);

struct kmem_cache *taskstats_cache;
int family_registered;
struct genl_family family;

enum actions { REGISTER, DEREGISTER };

const struct nla_policy taskstats_cmd_get_policy[TASKSTATS_CMD_ATTR_MAX + 1] = {
	{},
	{.type = NLA_U32},    // PID
	{.type = NLA_U32},    // TGID
	{.type = NLA_STRING}, // REGISTER_CPUMASK
	{.type = NLA_STRING}, // DEREGISTER_CPUMASK
};

const struct nla_policy cgroupstats_cmd_get_policy[CGROUPSTATS_CMD_ATTR_MAX + 1] = {
	{},
	{.type = NLA_U32}, // FD
};

/* A message with room for size bytes of attributes: a reply to info, or
 * (without one) an unsolicited exit message numbered by this processor. */
int prepare_reply(struct genl_info *info, u8 cmd, struct sk_buff **skbp, size_t size)
{
	struct sk_buff *skb = genlmsg_new(size, GFP_KERNEL);
	void *reply;

	if (!skb)
		return -ENOMEM;
	if (!info) {
		u32 seq = per_cpu(taskstats_seqnum, get_cpu())++;

		put_cpu();
		reply = genlmsg_put(skb, 0, seq, &family, 0, cmd);
	} else {
		reply = genlmsg_put(skb, info->snd_portid, info->snd_seq, &family, 0, cmd);
	}
	if (!reply) {
		kfree_skb(skb);
		return -EINVAL;
	}
	*skbp = skb;
	return 0;
}

void finish_msg(struct sk_buff *skb) { nlmsg_end(skb, (struct nlmsghdr *)skb->data); }

int send_reply(struct sk_buff *skb, struct genl_info *info)
{
	finish_msg(skb);
	return genlmsg_reply(skb, info);
}

/* Opens the nest of type id type + 3 holding the id and a zeroed record,
 * and returns the record; NULL, with the message trimmed back, when it
 * does not fit. */
struct taskstats *mk_reply(struct sk_buff *skb, int type, u32 pid)
{
	int aggr = type == TASKSTATS_TYPE_PID ? TASKSTATS_TYPE_AGGR_PID : TASKSTATS_TYPE_AGGR_TGID;
	struct nlattr *na = nla_nest_start_noflag(skb, aggr);
	struct nlattr *ret;

	if (!na)
		return nullptr;
	if (nla_put_u32(skb, type, pid) < 0)
		goto err;
	ret = nla_reserve_64bit(skb, TASKSTATS_TYPE_STATS, sizeof(struct taskstats), TASKSTATS_TYPE_NULL);
	if (!ret)
		goto err;
	nla_nest_end(skb, na);
	return (struct taskstats *)nla_data(ret);
err:
	nla_nest_cancel(skb, na);
	return nullptr;
}

/* Sends the finished exit message to every listener of this processor's
 * list: clones for all but the last, which gets the message itself. A
 * listener whose socket is gone is dropped afterwards. */
void send_cpu_listeners(struct sk_buff *skb, struct listener_list *listeners)
{
	struct listener *s, *tmp;
	struct sk_buff *skb_next, *skb_cur = skb;
	int delcount = 0;

	finish_msg(skb);
	down_read(&listeners->sem);
	list_for_each_entry(s, &listeners->list, list) {
		int rc;

		skb_next = nullptr;
		if (!list_is_last(&s->list, &listeners->list)) {
			skb_next = skb_clone(skb_cur, GFP_KERNEL);
			if (!skb_next)
				break;
		}
		rc = netlink_unicast(init_net.genl_sock, skb_cur, (u32)s->pid, MSG_DONTWAIT);
		if (rc == -ECONNREFUSED) {
			s->valid = 0;
			delcount++;
		}
		skb_cur = skb_next;
	}
	up_read(&listeners->sem);
	kfree_skb(skb_cur);

	if (!delcount)
		return;
	down_write(&listeners->sem);
	list_for_each_entry_safe(s, tmp, &listeners->list, list) {
		if (!s->valid) {
			list_del(&s->list);
			kfree(s);
		}
	}
	up_write(&listeners->sem);
}

void fill_stats(struct user_namespace *user_ns, struct pid_namespace *pid_ns, struct task_struct *tsk,
		struct taskstats *stats)
{
	struct file *exe_file;

	memset(stats, 0, sizeof(*stats));
	delayacct_add_tsk(stats, tsk);
	stats->version = TASKSTATS_VERSION;
	stats->nvcsw = tsk->nvcsw;
	stats->nivcsw = tsk->nivcsw;
	bacct_add_tsk(user_ns, pid_ns, stats, tsk);
	xacct_add_tsk(stats, tsk);

	exe_file = get_task_exe_file(tsk);
	if (exe_file) {
		struct inode *inode = file_inode(exe_file);

		stats->ac_exe_dev = new_encode_dev(inode->i_sb->s_dev);
		stats->ac_exe_inode = inode->i_ino;
		fput(exe_file);
	}
}

/* Adds one thread to a group's record (under the signal-handler lock). */
void tgid_stats_add_task(struct taskstats *stats, struct task_struct *tsk, u64 now_ns)
{
	u64 utime, stime;

	delayacct_add_tsk(stats, tsk);
	stats->ac_etime += (now_ns - tsk->start_time) / NSEC_PER_USEC;
	task_cputime(tsk, &utime, &stime);
	stats->ac_utime += utime / NSEC_PER_USEC;
	stats->ac_stime += stime / NSEC_PER_USEC;
	stats->nvcsw += tsk->nvcsw;
	stats->nivcsw += tsk->nivcsw;
}

int fill_stats_for_pid(pid_t pid, struct taskstats *stats)
{
	struct task_struct *tsk = find_get_task_by_vpid(pid);

	if (!tsk)
		return -ESRCH;
	fill_stats(current_user_ns(), task_active_pid_ns(current), tsk, stats);
	put_task_struct(tsk);
	return 0;
}

int fill_stats_for_tgid(pid_t tgid, struct taskstats *stats)
{
	struct task_struct *tsk, *first;
	unsigned long flags;
	int rc = -ESRCH;
	u64 now;

	rcu_read_lock();
	first = find_task_by_vpid(tgid);
	if (!first || !lock_task_sighand(first, &flags))
		goto out;

	if (first->signal->stats)
		memcpy(stats, first->signal->stats, sizeof(*stats));
	else
		memset(stats, 0, sizeof(*stats));

	now = ktime_get_ns();
	/* A thread on its way out is added by its own exit, once. */
	for_each_thread(first, tsk) {
		if (tsk->flags & PF_EXITING)
			continue;
		tgid_stats_add_task(stats, tsk, now);
	}
	unlock_task_sighand(first, &flags);
	rc = 0;
out:
	rcu_read_unlock();
	/* Only the fields the sum touches mean anything in a group record. */
	stats->version = TASKSTATS_VERSION;
	return rc;
}

/* Folds an exiting thread into its group's record. */
void fill_tgid_exit(struct task_struct *tsk)
{
	unsigned long flags;

	spin_lock_irqsave(&tsk->sighand->siglock, flags);
	if (tsk->signal->stats)
		tgid_stats_add_task(tsk->signal->stats, tsk, ktime_get_ns());
	spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

/* Adds s at the head of the list unless a live listener of the same port
 * is there already; false when it was not added. */
bool listener_add(struct listener_list *listeners, struct listener *s)
{
	struct listener *cur;
	bool added = true;

	down_write(&listeners->sem);
	list_for_each_entry(cur, &listeners->list, list) {
		if (cur->pid == s->pid && cur->valid) {
			added = false;
			break;
		}
	}
	if (added)
		list_add(&s->list, &listeners->list);
	up_write(&listeners->sem);
	return added;
}

/* Removes the port's first listener from each processor's list. */
void listener_del(pid_t pid, const struct cpumask *mask)
{
	struct listener_list *listeners;
	struct listener *s, *tmp;
	unsigned int cpu;

	for_each_cpu(cpu, mask) {
		listeners = &per_cpu(listener_array, cpu);
		down_write(&listeners->sem);
		list_for_each_entry_safe(s, tmp, &listeners->list, list) {
			if (s->pid == pid) {
				list_del(&s->list);
				kfree(s);
				break;
			}
		}
		up_write(&listeners->sem);
	}
}

int add_del_listener(pid_t pid, const struct cpumask *mask, int isadd)
{
	unsigned int cpu;

	if (!cpumask_subset(mask, cpu_possible_mask))
		return -EINVAL;
	/* Exit records name tasks as the first namespaces see them. */
	if (current_user_ns() != &init_user_ns || task_active_pid_ns(current) != &init_pid_ns)
		return -EINVAL;

	if (isadd == DEREGISTER) {
		listener_del(pid, mask);
		return 0;
	}
	for_each_cpu(cpu, mask) {
		auto *s = (struct listener *)kmalloc_node(sizeof(struct listener), GFP_KERNEL, cpu_to_node((int)cpu));

		if (!s) {
			/* Undoes what was registered (and what was there). */
			listener_del(pid, mask);
			return -ENOMEM;
		}
		s->pid = pid;
		s->valid = 1;
		if (!listener_add(&per_cpu(listener_array, cpu), s))
			kfree(s);
	}
	return 0;
}

int parse(struct nlattr *na, struct cpumask *mask)
{
	char *data;
	int len, ret;

	if (!na)
		return 1;
	len = nla_len(na);
	if (len > TASKSTATS_CPUMASK_MAXLEN)
		return -E2BIG;
	if (len < 1)
		return -EINVAL;
	data = (char *)kmalloc((size_t)len + 1, GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	nla_strscpy(data, na, (size_t)len + 1);
	ret = cpulist_parse(data, mask);
	kfree(data);
	return ret;
}

int cmd_attr_cpumask(struct genl_info *info, int attr, int action)
{
	cpumask_var_t mask;
	int rc;

	if (!alloc_cpumask_var(&mask, GFP_KERNEL))
		return -ENOMEM;
	rc = parse(info->attrs[attr], mask);
	if (rc >= 0)
		rc = add_del_listener((pid_t)info->snd_portid, mask, action);
	free_cpumask_var(mask);
	return rc;
}

int cmd_attr_id(struct genl_info *info, int type)
{
	struct taskstats *stats;
	struct sk_buff *rep_skb;
	u32 id = nla_get_u32(info->attrs[type == TASKSTATS_TYPE_PID ? TASKSTATS_CMD_ATTR_PID : TASKSTATS_CMD_ATTR_TGID]);
	int rc;

	rc = prepare_reply(info, TASKSTATS_CMD_NEW, &rep_skb, TASKSTATS_NEST_SIZE);
	if (rc < 0)
		return rc;
	rc = -EINVAL;
	stats = mk_reply(rep_skb, type, id);
	if (!stats)
		goto err;
	rc = type == TASKSTATS_TYPE_PID ? fill_stats_for_pid((pid_t)id, stats) : fill_stats_for_tgid((pid_t)id, stats);
	if (rc < 0)
		goto err;
	return send_reply(rep_skb, info);
err:
	kfree_skb(rep_skb);
	return rc;
}

/* The group's record, made by the first thread of a multi-thread group to
 * exit; NULL while the exiting task is alone, or when memory ran out (the
 * group sum is then not kept). */
struct taskstats *taskstats_tgid_alloc(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	struct taskstats *stats_new, *stats;

	/* Paired with the release below: a record seen is initialised. */
	stats = smp_load_acquire(&sig->stats);
	if (stats || thread_group_empty(tsk))
		return stats;

	stats_new = (struct taskstats *)kmem_cache_zalloc(taskstats_cache, GFP_KERNEL);

	spin_lock_irq(&tsk->sighand->siglock);
	stats = sig->stats;
	if (!stats) {
		stats = stats_new;
		smp_store_release(&sig->stats, stats_new);
		stats_new = nullptr;
	}
	spin_unlock_irq(&tsk->sighand->siglock);

	if (stats_new)
		kmem_cache_free(taskstats_cache, stats_new);
	return stats;
}

const struct genl_ops taskstats_ops[] = {
	{
		.doit = taskstats_user_cmd,
		.start = nullptr,
		.dumpit = nullptr,
		.done = nullptr,
		.policy = taskstats_cmd_get_policy,
		.maxattr = ARRAY_SIZE(taskstats_cmd_get_policy) - 1,
		.cmd = TASKSTATS_CMD_GET,
		.internal_flags = 0,
		.flags = GENL_ADMIN_PERM,
		.validate = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP,
	},
	{
		.doit = cgroupstats_user_cmd,
		.start = nullptr,
		.dumpit = nullptr,
		.done = nullptr,
		.policy = cgroupstats_cmd_get_policy,
		.maxattr = ARRAY_SIZE(cgroupstats_cmd_get_policy) - 1,
		.cmd = CGROUPSTATS_CMD_GET,
		.internal_flags = 0,
		.flags = 0,
		.validate = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP,
	},
};

} // namespace

extern "C" {

int taskstats_user_cmd(struct sk_buff *skb, struct genl_info *info)
{
	if (info->attrs[TASKSTATS_CMD_ATTR_REGISTER_CPUMASK])
		return cmd_attr_cpumask(info, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, REGISTER);
	if (info->attrs[TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK])
		return cmd_attr_cpumask(info, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, DEREGISTER);
	if (info->attrs[TASKSTATS_CMD_ATTR_PID])
		return cmd_attr_id(info, TASKSTATS_TYPE_PID);
	if (info->attrs[TASKSTATS_CMD_ATTR_TGID])
		return cmd_attr_id(info, TASKSTATS_TYPE_TGID);
	return -EINVAL;
}

int cgroupstats_user_cmd(struct sk_buff *skb, struct genl_info *info)
{
	struct nlattr *na = info->attrs[CGROUPSTATS_CMD_ATTR_FD];
	struct cgroupstats *stats;
	struct sk_buff *rep_skb;
	struct nlattr *attr;
	struct fd f;
	int rc;

	if (!na)
		return -EINVAL;
	f = fdget(nla_get_u32(na));
	if (!fd_file(f))
		return 0;

	rc = prepare_reply(info, CGROUPSTATS_CMD_NEW, &rep_skb, nla_total_size(sizeof(struct cgroupstats)));
	if (rc < 0)
		goto out;
	attr = nla_reserve(rep_skb, CGROUPSTATS_TYPE_CGROUP_STATS, sizeof(struct cgroupstats));
	if (!attr) {
		kfree_skb(rep_skb);
		rc = -EMSGSIZE;
		goto out;
	}
	stats = (struct cgroupstats *)nla_data(attr);
	memset(stats, 0, sizeof(*stats));
	rc = cgroupstats_build(stats, fd_file(f)->f_path.dentry);
	if (rc < 0) {
		kfree_skb(rep_skb);
		goto out;
	}
	rc = send_reply(rep_skb, info);
out:
	fdput(f);
	return rc;
}

void taskstats_exit(struct task_struct *tsk, int group_dead)
{
	struct listener_list *listeners;
	struct taskstats *stats;
	struct sk_buff *rep_skb;
	size_t size;
	bool is_thread_group;

	if (!family_registered)
		return;

	/* Two nests when the group's sum goes with the last thread. */
	size = TASKSTATS_NEST_SIZE;
	is_thread_group = !!taskstats_tgid_alloc(tsk);
	if (is_thread_group) {
		size *= 2;
		fill_tgid_exit(tsk);
	}

	listeners = raw_cpu_ptr(&listener_array);
	if (list_empty(&listeners->list))
		return;

	if (prepare_reply(nullptr, TASKSTATS_CMD_NEW, &rep_skb, size) < 0)
		return;

	stats = mk_reply(rep_skb, TASKSTATS_TYPE_PID, (u32)task_pid_nr_ns(tsk, &init_pid_ns));
	if (!stats)
		goto err;
	fill_stats(&init_user_ns, &init_pid_ns, tsk, stats);
	if (group_dead)
		stats->ac_flag |= AGROUP;

	/* The group's sum, only once every thread has been folded in. */
	if (!is_thread_group || !group_dead)
		goto send;
	stats = mk_reply(rep_skb, TASKSTATS_TYPE_TGID, (u32)task_tgid_nr_ns(tsk, &init_pid_ns));
	if (!stats)
		goto err;
	memcpy(stats, tsk->signal->stats, sizeof(*stats));
	stats->version = TASKSTATS_VERSION;

send:
	send_cpu_listeners(rep_skb, listeners);
	return;
err:
	kfree_skb(rep_skb);
}

void taskstats_tgid_free(struct signal_struct *sig)
{
	if (sig->stats)
		kmem_cache_free(taskstats_cache, sig->stats);
}

void taskstats_init_early(void)
{
	unsigned int i;

	taskstats_cache = kmem_cache_create("taskstats", sizeof(struct taskstats), 8, SLAB_PANIC, nullptr);
	for_each_possible_cpu(i) {
		INIT_LIST_HEAD(&(per_cpu(listener_array, i).list));
		init_rwsem(&(per_cpu(listener_array, i).sem));
	}
}

static int __init taskstats_init(void)
{
	struct genl_family *f = &family;
	int rc;

	strscpy(f->name, TASKSTATS_GENL_NAME, sizeof(f->name));
	f->version = TASKSTATS_GENL_VERSION;
	f->hdrsize = 0;
	f->netnsok = 1;
	f->ops = taskstats_ops;
	f->n_ops = ARRAY_SIZE(taskstats_ops);
	f->resv_start_op = CGROUPSTATS_CMD_GET + 1;
	rc = genl_register_family(f);
	if (rc)
		return rc;
	family_registered = 1;
	pr_info("registered taskstats version %d\n", TASKSTATS_GENL_VERSION);
	return 0;
}
late_initcall(taskstats_init);

} // extern "C"
