/* Integrity measurement as the securityfs files show it. In every boot the
 * list opens with the boot aggregate (a zero digest: there is no TPM), the
 * count file agrees with the list's lines and the binary list's records
 * parse to the same entries. Booted alone as init with "ima_policy=tcb"
 * on a ramfs root: the init program's own execution is listed; a file
 * mapped executable is listed once with its SHA-256 digest and path, and
 * again after it changed; a file on tmpfs is never listed; and a file
 * opened for writing while a measured reader holds it open gives one
 * "ToMToU" violation, listed with a zero digest; with "critical_data"
 * too, the kernel release follows the boot aggregate as an "ima-buf"
 * entry holding the release's bytes. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include "utest.h"

#define IMA "/sys/kernel/security/ima/"
#define MAPPED_SHA256 "9e22705866b8aafcc650ff4d950ea8be37602be6b8989d65ad5aeb34c6119c3b"
#define ZERO64 "0000000000000000000000000000000000000000000000000000000000000000"

static char list[1 << 17];

static const char *read_list(void)
{
	int fd = open(IMA "ascii_runtime_measurements", O_RDONLY);
	ssize_t n, total = 0;

	list[0] = 0;
	CHECK(fd >= 0);
	if (fd < 0)
		return list;
	while ((n = read(fd, list + total, sizeof(list) - 1 - total)) > 0)
		total += n;
	list[total] = 0;
	close(fd);
	return list;
}

static long read_number(const char *path)
{
	char buf[32] = "";
	int fd = open(path, O_RDONLY);

	CHECK(fd >= 0);
	if (fd < 0)
		return -1;
	CHECK(read(fd, buf, sizeof(buf) - 1) > 0);
	close(fd);
	return strtol(buf, NULL, 10);
}

static long count_lines(const char *text)
{
	long n = 0;

	for (; *text; text++)
		n += *text == '\n';
	return n;
}

/* How many lines of the list end in this digest and path. */
static int entries_for(const char *digest, const char *path)
{
	char want[512];
	const char *p = read_list();
	int n = 0;

	snprintf(want, sizeof(want), " ima-sig sha256:%s %s \n", digest, path);
	while ((p = strstr(p, want)) != NULL) {
		n++;
		p += strlen(want);
	}
	return n;
}

static void write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);

	CHECK(fd >= 0);
	CHECK_EQ(write(fd, text, strlen(text)), (long)strlen(text));
	close(fd);
}

static void map_exec(const char *path)
{
	int fd = open(path, O_RDONLY);
	void *p;

	CHECK(fd >= 0);
	p = mmap(NULL, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
	CHECK(p != MAP_FAILED);
	if (p != MAP_FAILED)
		munmap(p, 4096);
	close(fd);
}

/* The list's first line and the binary records, in every boot. */
static void list_files(void)
{
	const char *text = read_list();
	unsigned char rec[256];
	unsigned int v;
	int fd;

	/* The template digest is the SHA-1 of the fields with their lengths. */
	CHECK(strncmp(text, "10 4f38ef8f82bbc2a73f2169c57ff5c76e14ce353d ima-sig sha256:" ZERO64 " boot_aggregate \n",
		      3 + 40 + 8 + 8 + 64 + 15 + 2) == 0);
	CHECK_EQ(read_number(IMA "runtime_measurements_count"), count_lines(text));
	CHECK(read_number(IMA "violations") >= 0);

	/* register, SHA-1 digest, name length and name, data length, then
	 * the three fields each with its length. */
	fd = open(IMA "binary_runtime_measurements", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(read(fd, rec, 4 + 20 + 4 + 7 + 4 + 4 + 40 + 4 + 15 + 4), 4 + 20 + 4 + 7 + 4 + 4 + 40 + 4 + 15 + 4);
	close(fd);
	memcpy(&v, rec, 4);
	CHECK_EQ(v, 10);
	memcpy(&v, rec + 24, 4);
	CHECK_EQ(v, 7);
	CHECK(memcmp(rec + 28, "ima-sig", 7) == 0);
	memcpy(&v, rec + 35, 4);
	CHECK_EQ(v, 4 + 40 + 4 + 15 + 4);
	memcpy(&v, rec + 39, 4);
	CHECK_EQ(v, 40);
	CHECK(memcmp(rec + 43, "sha256:\0", 8) == 0);
	memcpy(&v, rec + 83, 4);
	CHECK_EQ(v, 15);
	CHECK(memcmp(rec + 87, "boot_aggregate\0", 15) == 0);
	memcpy(&v, rec + 102, 4);
	CHECK_EQ(v, 0);

	/* Nobody but root reads the list. */
	struct stat st;
	CHECK_EQ(stat(IMA "ascii_runtime_measurements_sha1", &st), 0);
	CHECK_EQ(st.st_mode & 0777, 0440);
}

static void tcb_policy(void)
{
	long before;
	int rfd, wfd;

	/* The kernel release, measured at start-up as labelled data. */
	struct utsname u;
	char want[300];
	CHECK_EQ(uname(&u), 0);
	strcpy(want, " kernel_version ");
	for (size_t i = 0; u.release[i]; i++)
		sprintf(want + strlen(want), "%02x", (unsigned char)u.release[i]);
	strcat(want, "\n");
	const char *second = strchr(read_list(), '\n');
	CHECK(second && strncmp(second + 1 + 3 + 40, " ima-buf sha256:", 16) == 0);
	CHECK(second && strstr(second, want) == strchr(second + 1, '\n') - strlen(want) + 1);

	/* The kernel executed this program under the policy. */
	CHECK(strstr(read_list(), " /utests/ima \n") != NULL);

	write_text("/ima_file", "korvu measured file\n");
	before = read_number(IMA "runtime_measurements_count");
	map_exec("/ima_file");
	map_exec("/ima_file");
	CHECK_EQ(entries_for("cc7f2e7868c735e66f92d720641043fa43940aca866b2f20c1c3591d576320aa", "/ima_file"), 1);
	CHECK(strstr(read_list(), "10 7e9b29eef24833f5dfdc8238e4767d1f6807bb1f ima-sig sha256:cc7f2e78") != NULL);
	CHECK_EQ(read_number(IMA "runtime_measurements_count"), before + 1);

	/* A change makes the file due again, with its new digest. */
	write_text("/ima_file", "korvu measured file, changed\n");
	map_exec("/ima_file");
	CHECK_EQ(entries_for("c12388d6729058f91a2255687c60b13f79a273003c448ad51048ae6801b76ba7", "/ima_file"), 1);
	CHECK_EQ(read_number(IMA "runtime_measurements_count"), before + 2);

	/* A user's executable mapping is measured though its open is not
	 * (the policy measures only root's reads). */
	write_text("/ima_mapped", "korvu mapped file\n");
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000))
			_exit(99);
		map_exec("/ima_mapped");
		_exit(utest_failures);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(entries_for(MAPPED_SHA256, "/ima_mapped"), 1);
	CHECK_EQ(read_number(IMA "runtime_measurements_count"), before + 3);

	/* tmpfs is one of the file systems the policy leaves out. */
	mkdir("/ima_tmp", 0755);
	CHECK_EQ(mount("tmpfs", "/ima_tmp", "tmpfs", 0, NULL), 0);
	write_text("/ima_tmp/f", "korvu unmeasured file\n");
	map_exec("/ima_tmp/f");
	CHECK_EQ(read_number(IMA "runtime_measurements_count"), before + 3);
	umount("/ima_tmp");

	/* Root's read measures the file; a writer meanwhile is a violation,
	 * reported once, listed with a zero digest. */
	write_text("/ima_read", "read by root\n");
	long violations = read_number(IMA "violations");
	rfd = open("/ima_read", O_RDONLY);
	CHECK(rfd >= 0);
	wfd = open("/ima_read", O_WRONLY);
	CHECK(wfd >= 0);
	close(wfd);
	CHECK_EQ(read_number(IMA "violations"), violations + 1);
	CHECK_EQ(entries_for(ZERO64, "/ima_read"), 1);
	close(rfd);
}

int main(void)
{
	struct stat st;
	char cmdline[512] = "";
	int fd;

	utest_need_proc();
	if (stat("/sys/kernel", &st)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
	}
	if (stat(IMA, &st))
		CHECK_EQ(mount("securityfs", "/sys/kernel/security", "securityfs", 0, NULL), 0);
	fd = open("/proc/cmdline", O_RDONLY);
	if (fd >= 0) {
		CHECK(read(fd, cmdline, sizeof(cmdline) - 1) >= 0);
		close(fd);
	}

	list_files();
	if (strstr(cmdline, "ima_policy=tcb")) {
		tcb_policy();
		printf("ima: tcb boot: %d failures\n", utest_failures);
		utest_drain_output();
	} else {
		printf("ima: %d failures\n", utest_failures);
	}
	return utest_result();
}
