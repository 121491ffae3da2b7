/* Until audit: no task has an audit context, so the IPC calls', the
 * filters' and the core dumps' records have nowhere to go and nothing is
 * recorded. */
#include <korvu/audit.h>

extern "C" {

void audit_ipc_obj(struct kern_ipc_perm *ipcp) {}

void audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode) {}

void audit_seccomp(unsigned long syscall, long signr, int code) {}

void audit_seccomp_actions_logged(const char *names, const char *old_names, int res) {}

void audit_core_dumps(long signr) {}

} // extern "C"
