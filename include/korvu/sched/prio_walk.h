/* The walk behind the priority calls (setpriority, getpriority,
 * ioprio_set, ioprio_get): the tasks that which (PRIO_PROCESS,
 * PRIO_PGRP, PRIO_USER) and who select. */
#pragma once

#include <korvu/cred.h>
#include <korvu/pid.h>
#include <korvu/resource.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/sched/user.h>
#include <korvu/user_namespace.h>

/* Runs fn on every selected task, under the caller's RCU read section
 * (and tasklist_lock for a group), until fn returns false; false when
 * the user named has no record. */
template <typename F> static inline bool for_each_prio_target(int which, int who, F fn)
{
	struct task_struct *g, *p;
	struct user_struct *user;
	const struct cred *cred = current_cred();
	struct pid *pgrp;
	kuid_t uid;

	switch (which) {
	case PRIO_PROCESS:
		p = who ? find_task_by_vpid(who) : current;
		if (p)
			fn(p);
		break;
	case PRIO_PGRP:
		read_lock(&tasklist_lock);
		pgrp = who ? find_vpid(who) : task_pgrp(current);
		if (pgrp) {
			hlist_for_each_entry(g, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID]) {
				for_each_thread(g, p) {
					if (!fn(p))
						goto pgrp_done;
				}
			}
		}
pgrp_done:
		read_unlock(&tasklist_lock);
		break;
	case PRIO_USER:
		uid = make_kuid(cred->user_ns, who);
		user = cred->user;
		if (!who) {
			uid = cred->uid;
		} else if (!uid_eq(uid, cred->uid)) {
			user = find_user(uid);
			if (!user)
				return false;
		}
		for_each_process(g) {
			for_each_thread(g, p) {
				if (uid_eq(task_uid(p), uid) && task_pid_vnr(p) && !fn(p))
					goto user_done;
			}
		}
user_done:
		if (!uid_eq(uid, cred->uid))
			free_uid(user);
		break;
	}
	return true;
}
