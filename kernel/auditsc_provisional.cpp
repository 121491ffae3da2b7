/* Until audit: no system call is audited, so the socket calls never find
 * an audit context and record nothing. */
#include <korvu/audit.h>

extern "C" {

bool audit_context_active(void) { return false; }
int __audit_sockaddr(int len, void *addr) { return 0; }
void __audit_fd_pair(int fd1, int fd2) {}
int __audit_socketcall(int nargs, unsigned long *args) { return 0; }

} // extern "C"
