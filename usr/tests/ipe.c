/* IPE's securityfs tree: the switches and the loading file with their
 * modes, the one-byte switch values, boolean parsing, the MAC-administration
 * capability every change needs, and a policy that is not signed by a
 * trusted key refused with nothing created. No policy is active in this
 * boot, so every program still runs. */
#define _GNU_SOURCE
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "utest.h"

#define IPE "/sys/kernel/security/ipe"

static const char policy_text[] = "policy_name=boot_only policy_version=0.0.1\n"
				  "DEFAULT action=ALLOW\n"
				  "op=EXECUTE boot_verified=TRUE action=ALLOW\n"
				  "op=EXECUTE action=DENY\n";

static void expect_mode(const char *path, mode_t mode)
{
	struct stat st;

	CHECK_EQ(stat(path, &st), 0);
	if (st.st_mode != mode)
		fprintf(stderr, "%s has mode %o, wanted %o\n", path, st.st_mode, mode), utest_failures++;
}

static void expect_text(const char *path, const char *text)
{
	char buf[16] = {0};
	int fd = open(path, O_RDONLY);

	CHECK(fd >= 0);
	CHECK_EQ(read(fd, buf, sizeof(buf)), strlen(text));
	if (strcmp(buf, text))
		fprintf(stderr, "%s reads \"%s\", wanted \"%s\"\n", path, buf, text), utest_failures++;
	close(fd);
}

/* 0 when the whole text was written, else -1 with errno. */
static int write_text(const char *path, const char *text, size_t len)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, text, len);
	int saved = errno;
	close(fd);
	errno = saved;
	return n == (ssize_t)len ? 0 : -1;
}

static int write_str(const char *path, const char *text) { return write_text(path, text, strlen(text)); }

static int count_policies(void)
{
	DIR *dir = opendir(IPE "/policies");
	struct dirent *e;
	int n = 0;

	if (!dir)
		return -1;
	while ((e = readdir(dir)))
		if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
			n++;
	closedir(dir);
	return n;
}

/* Root without CAP_MAC_ADMIN (33, bit 1 of the second word) may open the
 * files but change nothing. */
static void writes_without_capability(void)
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		struct { unsigned version; int pid; } hdr = {0x20080522, 0};
		struct { unsigned effective, permitted, inheritable; } data[2];
		syscall(SYS_capget, &hdr, data);
		data[1].effective &= ~(1u << 1);
		data[1].permitted &= ~(1u << 1);
		if (syscall(SYS_capset, &hdr, data))
			_exit(2);
		int bad = 0;
		bad |= !(write_str(IPE "/enforce", "0") == -1 && errno == EPERM);
		bad |= !(write_str(IPE "/success_audit", "1") == -1 && errno == EPERM) << 1;
		bad |= !(write_text(IPE "/new_policy", policy_text, sizeof(policy_text) - 1) == -1 && errno == EPERM) << 2;
		_exit(bad ? 10 + bad : 0);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	if (WIFEXITED(status) && WEXITSTATUS(status))
		fprintf(stderr, "without CAP_MAC_ADMIN: status %d\n", WEXITSTATUS(status));
}

int main(void)
{
	int mounted_sys = 0, mounted_sec = 0;
	struct stat st;

	utest_need_proc();
	if (stat("/sys/kernel", &st)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
		mounted_sys = 1;
	}
	if (stat("/sys/kernel/security/hvk", &st)) {
		CHECK_EQ(mount("securityfs", "/sys/kernel/security", "securityfs", 0, NULL), 0);
		mounted_sec = 1;
	}

	expect_mode(IPE, S_IFDIR | 0755);
	expect_mode(IPE "/policies", S_IFDIR | 0755);
	expect_mode(IPE "/enforce", S_IFREG | 0600);
	expect_mode(IPE "/success_audit", S_IFREG | 0600);
	expect_mode(IPE "/new_policy", S_IFREG | 0200);
	CHECK_EQ(count_policies(), 0);

	expect_text(IPE "/enforce", "1");
	expect_text(IPE "/success_audit", "0");

	/* The kernel's boolean words, and nothing else. */
	static const struct {
		const char *text;
		const char *reads;
	} switches[] = {
		{"1", "1"}, {"n", "0"}, {"Y\n", "1"}, {"off", "0"}, {"on", "1"}, {"0\n", "0"},
	};
	for (size_t i = 0; i < sizeof(switches) / sizeof(switches[0]); i++) {
		CHECK_EQ(write_str(IPE "/success_audit", switches[i].text), 0);
		expect_text(IPE "/success_audit", switches[i].reads);
	}
	CHECK_ERR(write_str(IPE "/success_audit", "maybe"), EINVAL);
	CHECK_ERR(write_str(IPE "/enforce", "2"), EINVAL);
	expect_text(IPE "/success_audit", "0");

	/* Permissive and back; an unchanged value is accepted as well. */
	CHECK_EQ(write_str(IPE "/enforce", "0"), 0);
	expect_text(IPE "/enforce", "0");
	CHECK_EQ(write_str(IPE "/enforce", "1"), 0);
	CHECK_EQ(write_str(IPE "/enforce", "1"), 0);
	expect_text(IPE "/enforce", "1");

	/* A policy in clear is no signed message: the verifier refuses it
	 * and no directory appears. */
	CHECK_EQ(write_text(IPE "/new_policy", policy_text, sizeof(policy_text) - 1), -1);
	CHECK(errno == EBADMSG || errno == ENOKEY || errno == EKEYREJECTED);
	CHECK_EQ(count_policies(), 0);

	writes_without_capability();
	expect_text(IPE "/enforce", "1");
	expect_text(IPE "/success_audit", "0");

	if (mounted_sec)
		CHECK_EQ(umount("/sys/kernel/security"), 0);
	if (mounted_sys)
		CHECK_EQ(umount("/sys"), 0);
	return utest_result();
}
