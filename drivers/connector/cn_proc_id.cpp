// Identity-change events, apart from the other process events so that a
// host test of the credential code can stand in for them alone.
#include <korvu/cn_proc.h>
#include <korvu/cred.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/uidgid.h>
#include <korvu/user_namespace.h>

#include "cn_proc_internal.h"

extern "C" {

/* The real credentials' ids, as the initial user namespace sees them. */
void proc_id_connector(struct task_struct *task, int which_id)
{
	if (cn_proc_nobody_listens() || (which_id != PROC_EVENT_UID && which_id != PROC_EVENT_GID))
		return;
	alignas(8) u8 buffer[CN_PROC_MSG_SIZE];
	struct proc_event *ev = cn_proc_event_start(buffer, (u32)which_id);
	cn_proc_put_ids(&ev->event_data.id.process_pid, &ev->event_data.id.process_tgid, task);
	rcu_read_lock();
	const struct cred *cred = __task_cred(task);
	if (which_id == PROC_EVENT_UID) {
		ev->event_data.id.r.ruid = from_kuid_munged(&init_user_ns, cred->uid);
		ev->event_data.id.e.euid = from_kuid_munged(&init_user_ns, cred->euid);
	} else {
		ev->event_data.id.r.rgid = from_kgid_munged(&init_user_ns, cred->gid);
		ev->event_data.id.e.egid = from_kgid_munged(&init_user_ns, cred->egid);
	}
	rcu_read_unlock();
	cn_proc_send_msg(buffer);
}

} // extern "C"
