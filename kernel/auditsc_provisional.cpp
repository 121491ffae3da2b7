/* Until audit: no task has an audit context, so neither the socket calls,
 * the IPC calls, the filters nor the core dumps find one, and nothing is
 * recorded. */
#include <korvu/audit.h>
#include <korvu/compiler.h>

extern "C" {

bool audit_context_active(void) { return false; }
int __audit_sockaddr(int len, void *addr) { return 0; }
void __audit_fd_pair(int fd1, int fd2) {}
int __audit_socketcall(int nargs, unsigned long *args) { return 0; }
__weak void audit_log_kern_module(const char *name) {}

void audit_ipc_obj(struct kern_ipc_perm *ipcp) {}

void audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode) {}

void audit_seccomp(unsigned long syscall, long signr, int code) {}

void audit_seccomp_actions_logged(const char *names, const char *old_names, int res) {}

void audit_core_dumps(long signr) {}

} // extern "C"
