/* Until audit: no task has an audit context, so neither the socket calls nor
 * the IPC calls find one and nothing is recorded. */
#include <korvu/audit.h>

extern "C" {

bool audit_context_active(void) { return false; }
int __audit_sockaddr(int len, void *addr) { return 0; }
void __audit_fd_pair(int fd1, int fd2) {}
int __audit_socketcall(int nargs, unsigned long *args) { return 0; }

void audit_ipc_obj(struct kern_ipc_perm *ipcp) {}

void audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode) {}

} // extern "C"
