// Which audit class a system call belongs to: the calls that open files or
// run programs are told apart from the rest, by their numbers in the
// 64-bit table or, for 32-bit programs, in the 32-bit one.
#include <korvu/audit.h>
#include <korvu/init.h>
#include <uapi/korvu/audit.h>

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

/* The calls audit rules may name by class, each list ended by all ones. */
#define AUDIT_CLASS_END 0xffffffffU
#define DIR_WRITE_64 82, 83, 84, 85, 86, 87, 88, 133, 258, 259, 263, 264, 265, 266, 316
#define DIR_WRITE_32 38, 39, 40, 8, 9, 10, 83, 14, 296, 297, 301, 302, 303, 304, 353

static unsigned int dir_class[] = {DIR_WRITE_64, AUDIT_CLASS_END};
static unsigned int ia32_dir_class[] = {DIR_WRITE_32, AUDIT_CLASS_END};
static unsigned int chattr_class[] = {90, 91, 92, 94, 93, 188, 189, 190, 197, 198, 199, 260, 268, 452, 86, 265,
				      AUDIT_CLASS_END};
static unsigned int ia32_chattr_class[] = {15,	94,  182, 16,  95,  226, 227, 228, 235, 236,
					   237, 298, 306, 452, 212, 207, 198, 9,   303, AUDIT_CLASS_END};
static unsigned int read_class[] = {89, 179, 194, 195, 196, 191, 192, 193, 267, AUDIT_CLASS_END};
static unsigned int ia32_read_class[] = {85, 131, 232, 233, 234, 229, 230, 231, 305, AUDIT_CLASS_END};
static unsigned int write_class[] = {DIR_WRITE_64, 163, 167, 179, 76, 77, 49, 285, AUDIT_CLASS_END};
static unsigned int ia32_write_class[] = {DIR_WRITE_32, 51, 87, 131, 92, 193, 93, 194, 361, 324, AUDIT_CLASS_END};
static unsigned int signal_class[] = {62, 234, 200, AUDIT_CLASS_END};
static unsigned int ia32_signal_class[] = {37, 270, 238, AUDIT_CLASS_END};

static int __init audit_classes_init(void)
{
	audit_register_class(AUDIT_CLASS_WRITE_32, ia32_write_class);
	audit_register_class(AUDIT_CLASS_READ_32, ia32_read_class);
	audit_register_class(AUDIT_CLASS_DIR_WRITE_32, ia32_dir_class);
	audit_register_class(AUDIT_CLASS_CHATTR_32, ia32_chattr_class);
	audit_register_class(AUDIT_CLASS_SIGNAL_32, ia32_signal_class);
	audit_register_class(AUDIT_CLASS_WRITE, write_class);
	audit_register_class(AUDIT_CLASS_READ, read_class);
	audit_register_class(AUDIT_CLASS_DIR_WRITE, dir_class);
	audit_register_class(AUDIT_CLASS_CHATTR, chattr_class);
	audit_register_class(AUDIT_CLASS_SIGNAL, signal_class);
	return 0;
}
device_initcall(audit_classes_init);
