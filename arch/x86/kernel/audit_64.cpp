// Which audit class a system call belongs to: the calls that open files or
// run programs are told apart from the rest, by their numbers in the
// 64-bit table or, for 32-bit programs, in the 32-bit one.
#include <korvu/audit.h>

extern "C" {

int audit_classify_arch(int arch) { return (unsigned int)arch == AUDIT_ARCH_I386; }

int ia32_classify_syscall(unsigned int syscall)
{
	switch (syscall) {
	case 5: /* open */
		return AUDITSC_OPEN;
	case 295: /* openat */
		return AUDITSC_OPENAT;
	case 11:  /* execve */
	case 358: /* execveat */
		return AUDITSC_EXECVE;
	case 102: /* socketcall */
		return AUDITSC_SOCKETCALL;
	case 437: /* openat2 */
		return AUDITSC_OPENAT2;
	default:
		return AUDITSC_COMPAT;
	}
}

int audit_classify_syscall(int abi, unsigned int syscall)
{
	if (audit_classify_arch(abi))
		return ia32_classify_syscall(syscall);
	switch (syscall) {
	case 2: /* open */
		return AUDITSC_OPEN;
	case 257: /* openat */
		return AUDITSC_OPENAT;
	case 59:  /* execve */
	case 322: /* execveat */
		return AUDITSC_EXECVE;
	case 437: /* openat2 */
		return AUDITSC_OPENAT2;
	default:
		return AUDITSC_NATIVE;
	}
}

} // extern "C"
