/* A chrooted process may not make a user namespace: inside one it would
 * hold every capability over a new mount namespace and could climb out of
 * its root. A process whose root is the mount namespace's own root, or
 * that was given "/" as its root again, may. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

/* In a child: changes root to ROOT (none when NULL), then asks for a user
 * namespace; exits with 0 when the answer was WANT_ERRNO (0: success). */
static int unshare_after_chroot(const char *root, int want_errno)
{
	pid_t pid = fork();
	int status;

	if (pid == 0) {
		if (root && chroot(root) != 0)
			_exit(100);
		int r = unshare(CLONE_NEWUSER);
		_exit((r == 0 ? 0 : errno) == want_errno ? 0 : 101);
	}
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int main(void)
{
	static const struct {
		const char *root;
		int want_errno;
	} cases[] = {
		{ NULL, 0 },
		{ "/", 0 },
		{ "/tmp/userns_root", EPERM },
	};

	CHECK(mkdir("/tmp/userns_root", 0755) == 0 || errno == EEXIST);
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int rc = unshare_after_chroot(cases[i].root, cases[i].want_errno);
		if (rc != 0)
			fprintf(stderr, "case %u (root %s): status %d\n", i, cases[i].root ? cases[i].root : "-", rc);
		CHECK_EQ(rc, 0);
	}
	rmdir("/tmp/userns_root");
	return utest_result();
}
