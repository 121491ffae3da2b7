/* System-call filtering: strict mode kills on any call but read, write,
 * exit and sigreturn; a classic filter's action (ERRNO, TRAP, KILL_PROCESS,
 * KILL_THREAD, USER_NOTIF, LOG, ALLOW) does what it says for the filtered
 * call and leaves the others alone; installing a filter without
 * CAP_SYS_ADMIN needs no_new_privs; /proc/self/status shows the
 * no_new_privs bit, the mode and the number of filters; a bad program is
 * refused. Needs root (it drops privilege in a child). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/filter.h>
#include <uapi/korvu/prctl.h>
#include <uapi/korvu/seccomp.h>

#include "utest.h"

#define prctl(...) syscall(SYS_prctl, __VA_ARGS__)

static long xseccomp(unsigned int op, unsigned int flags, void *args)
{
	return syscall(SYS_seccomp, op, flags, args);
}

/* A filter that answers ret for call nr and allows every other call of
 * this architecture; another architecture is killed. */
static long install_filter(int nr, uint32_t ret, unsigned int flags)
{
	struct sock_filter insns[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)nr, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, ret),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog prog = {.len = sizeof(insns) / sizeof(insns[0]), .filter = insns};
	long r = xseccomp(SECCOMP_SET_MODE_FILTER, flags, &prog);

	if (r < 0 && errno != EACCES && !(flags & 0x80000000U))
		fprintf(stderr, "seccomp filter for call %d refused: errno %d\n", nr, errno);
	return r;
}

static volatile sig_atomic_t sigsys_nr = -1, sigsys_arch, sigsys_errno;
static volatile uintptr_t sigsys_addr;

static void on_sigsys(int sig, siginfo_t *si, void *uc)
{
	sigsys_nr = si->si_syscall;
	sigsys_arch = (sig_atomic_t)si->si_arch;
	sigsys_errno = si->si_errno;
	sigsys_addr = (uintptr_t)si->si_call_addr;
}

/* Runs fn in a child and returns its wait status. */
static int in_child(int (*fn)(void))
{
	int status;
	pid_t pid = fork();

	if (pid == 0)
		_exit(fn());
	if (waitpid(pid, &status, 0) != pid)
		return -1;
	return status;
}

static int strict_child(void)
{
	static const char msg[] = "";

	if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT, 0, 0, 0))
		return 10;
	/* write is allowed. */
	if (syscall(SYS_write, 1, msg, 0) != 0)
		syscall(SYS_exit, 11);
	syscall(SYS_getpid);
	syscall(SYS_exit, 12);
	return 13;
}

static int errno_child(void)
{
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || install_filter(SYS_getppid, SECCOMP_RET_ERRNO | 77, 0))
		return 10;
	errno = 0;
	if (syscall(SYS_getppid) != -1 || errno != 77)
		return 11;
	if (syscall(SYS_getpid) != getpid())
		return 12;
	if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != SECCOMP_MODE_FILTER)
		return 13;
	return 0;
}

static int trap_child(void)
{
	struct sigaction sa = {.sa_sigaction = on_sigsys, .sa_flags = SA_SIGINFO};

	pid_t ppid = getppid();

	sigaction(SIGSYS, &sa, NULL);
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || install_filter(SYS_getppid, SECCOMP_RET_TRAP | 5, 0))
		return 10;
	/* The call is skipped: its result is the trap's, not the parent's pid. */
	long r = syscall(SYS_getppid);
	if (sigsys_nr != SYS_getppid)
		return 11;
	if ((uint32_t)sigsys_arch != AUDIT_ARCH_X86_64 || sigsys_errno != 5)
		return 12;
	if (!sigsys_addr || r == ppid)
		return 13;
	return 0;
}

static int kill_process_child(void)
{
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || install_filter(SYS_getppid, SECCOMP_RET_KILL_PROCESS, 0))
		return 10;
	syscall(SYS_getppid);
	return 11;
}

static int kill_thread_child(void)
{
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || install_filter(SYS_getppid, SECCOMP_RET_KILL_THREAD, 0))
		return 10;
	syscall(SYS_getppid);
	return 11;
}

static int log_child(void)
{
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || install_filter(SYS_getppid, SECCOMP_RET_LOG, 0))
		return 10;
	return syscall(SYS_getppid) == getppid() ? 0 : 11;
}

/* Whether /proc/self/status shows the no_new_privs bit, the filter mode
 * and the number of filters as given. */
static int status_shows(int nnp, int mode, int filters)
{
	char buf[4096], want[128];

	if (utest_read_file("/proc/self/status", buf, sizeof(buf)) <= 0)
		return 0;
	snprintf(want, sizeof(want), "\nNoNewPrivs:\t%d\nSeccomp:\t%d\nSeccomp_filters:\t%d\n", nnp, mode, filters);
	if (strstr(buf, want))
		return 1;
	fprintf(stderr, "/proc/self/status lacks \"%s\":\n%s", want + 1, buf);
	return 0;
}

/* Without CAP_SYS_ADMIN a filter needs no_new_privs first. */
static int unprivileged_child(void)
{
	if (setgid(1000) || setuid(1000))
		return 10;
	if (!status_shows(0, 0, 0))
		return 16;
	errno = 0;
	if (install_filter(SYS_getppid, SECCOMP_RET_ERRNO | 1, 0) != -1 || errno != EACCES)
		return 11;
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0))
		return 12;
	if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1)
		return 13;
	if (!status_shows(1, 0, 0))
		return 17;
	if (install_filter(SYS_getppid, SECCOMP_RET_ERRNO | 1, 0))
		return 14;
	if (install_filter(SYS_getuid, SECCOMP_RET_ERRNO | 1, 0) || !status_shows(1, SECCOMP_MODE_FILTER, 2))
		return 18;
	/* no_new_privs cannot be cleared. */
	errno = 0;
	if (prctl(PR_SET_NO_NEW_PRIVS, 0, 0, 0, 0) != -1 || errno != EINVAL)
		return 15;
	return 0;
}

/* A supervisor answers the filtered call through the listener. */
static void test_user_notif(void)
{
	int sv[2], status;

	CHECK_EQ(pipe(sv), 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(sv[0]);
		if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0))
			_exit(10);
		int fd = (int)install_filter(SYS_getppid, SECCOMP_RET_USER_NOTIF, SECCOMP_FILTER_FLAG_NEW_LISTENER);
		if (fd < 0)
			_exit(11);
		/* The parent takes the listener through a pidfd. */
		if (write(sv[1], &fd, sizeof(fd)) != sizeof(fd))
			_exit(12);
		long r = syscall(SYS_getppid);
		_exit(r == 4242 ? 0 : 13);
	}
	close(sv[1]);
	int child_fd = -1;
	CHECK_EQ(read(sv[0], &child_fd, sizeof(child_fd)), sizeof(child_fd));
	close(sv[0]);
	int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
	CHECK(pidfd >= 0);
	int fd = (int)syscall(SYS_pidfd_getfd, pidfd, child_fd, 0);
	CHECK(fd >= 0);
	close(pidfd);

	struct seccomp_notif_sizes sizes;
	CHECK_EQ(xseccomp(SECCOMP_GET_NOTIF_SIZES, 0, &sizes), 0);
	CHECK_EQ(sizes.seccomp_notif, sizeof(struct seccomp_notif));
	CHECK_EQ(sizes.seccomp_notif_resp, sizeof(struct seccomp_notif_resp));
	CHECK_EQ(sizes.seccomp_data, sizeof(struct seccomp_data));

	struct seccomp_notif req;
	memset(&req, 0, sizeof(req));
	CHECK_EQ(ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &req), 0);
	CHECK_EQ(req.pid, pid);
	CHECK_EQ(req.data.nr, SYS_getppid);
	CHECK_EQ(req.data.arch, AUDIT_ARCH_X86_64);
	CHECK_EQ(ioctl(fd, SECCOMP_IOCTL_NOTIF_ID_VALID, &req.id), 0);
	/* A record not zeroed is refused. */
	struct seccomp_notif dirty;
	memset(&dirty, 0xff, sizeof(dirty));
	CHECK_ERR(ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &dirty), EINVAL);

	struct seccomp_notif_resp resp = {.id = req.id, .val = 4242, .error = 0, .flags = 0};
	CHECK_EQ(ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &resp), 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	/* The answered request is gone. */
	CHECK_ERR(ioctl(fd, SECCOMP_IOCTL_NOTIF_ID_VALID, &req.id), ENOENT);
	close(fd);
}

/* Programs the check refuses. */
static int bad_programs_child(void)
{
	struct sock_filter jump_out[] = {
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 5, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_filter past_data[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, sizeof(struct seccomp_data)),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_filter misaligned[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 2),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_filter no_return[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
	};
	struct sock_filter div_zero[] = {
		BPF_STMT(BPF_ALU | BPF_DIV | BPF_K, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_filter packet_load[] = {
		BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct {
		struct sock_filter *insns;
		unsigned short len;
	} cases[] = {
		{jump_out, 2}, {past_data, 2}, {misaligned, 2}, {no_return, 1}, {div_zero, 2}, {packet_load, 2}, {jump_out, 0},
	};

	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0))
		return 100;
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct sock_fprog prog = {.len = cases[i].len, .filter = cases[i].insns};

		errno = 0;
		if (xseccomp(SECCOMP_SET_MODE_FILTER, 0, &prog) != -1 || errno != EINVAL)
			return 1 + (int)i;
	}
	/* Unknown flags and operations. */
	errno = 0;
	if (install_filter(SYS_getppid, SECCOMP_RET_ALLOW, 0x80000000U) != -1 || errno != EINVAL)
		return 50;
	uint32_t action = SECCOMP_RET_USER_NOTIF;
	if (xseccomp(SECCOMP_GET_ACTION_AVAIL, 0, &action))
		return 51;
	action = 0x12340000U;
	errno = 0;
	if (xseccomp(SECCOMP_GET_ACTION_AVAIL, 0, &action) != -1 || errno != EOPNOTSUPP)
		return 52;
	return 0;
}

int main(void)
{
	static const struct {
		const char *name;
		int (*fn)(void);
		int signal; /* the killing signal, or 0 for exit status 0 */
	} cases[] = {
		{"strict", strict_child, SIGKILL},
		{"errno", errno_child, 0},
		{"trap", trap_child, 0},
		{"kill_process", kill_process_child, SIGSYS},
		{"kill_thread", kill_thread_child, SIGSYS},
		{"log", log_child, 0},
		{"unprivileged", unprivileged_child, 0},
		{"bad_programs", bad_programs_child, 0},
	};

	utest_need_proc();
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int status = in_child(cases[i].fn);
		int ok = cases[i].signal ? WIFSIGNALED(status) && WTERMSIG(status) == cases[i].signal
					 : WIFEXITED(status) && WEXITSTATUS(status) == 0;

		if (!ok) {
			fprintf(stderr, "seccomp case %s: wait status %#x\n", cases[i].name, status);
			utest_failures++;
		}
	}
	test_user_notif();
	return utest_result();
}
