/* Until audit: no task has an audit context, so the IPC calls' records
 * have nowhere to go and nothing is recorded. */
#include <korvu/audit.h>

extern "C" {

void audit_ipc_obj(struct kern_ipc_perm *ipcp) {}

void audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode) {}

} // extern "C"
