/* sefs: the system calls of the policy-file-system boot that a shell
 * cannot make exactly. Each command prints one line, its result or the
 * error's name, for the script to compare.
 *   sefs write FILE TEXT [OFFSET]   one write (pwrite at OFFSET)
 *   sefs empty FILE                 a write of 0 bytes
 *   sefs big FILE                   a write of 4096 bytes
 *   sefs trans FILE REQUEST         write a request, read the answer (NULs as '|'),
 *                                   then write again on the same open file
 *   sefs status                     the mapped status record and the mapping refusals
 *   sefs policy                     the open, read and mapping rules of "policy"
 *   sefs notice FILE TEXT           write TEXT to FILE and print the notice it sent
 *   sefs request FILE N             a request of N bytes on a computation file
 *   sefs stale FILE IMAGE           read FILE, load IMAGE, read the still open FILE
 *   sefs stat FILE                  inode number (hex) and mode (octal)
 *   sefs getcon FILE                the file's "security.sekorvu" attribute
 *   sefs as CONTEXT CMD ...         run CMD after moving to domain CONTEXT
 *   sefs execas CONTEXT OUT         exec "sefs fdcheck OUT" in domain CONTEXT
 *   sefs fdcheck OUT                write to OUT what descriptors 1 and 3 are and the domain
 *   sefs uid UID CMD ...            run CMD as user UID
 *   sefs bpfmap CONTEXT             make a map, open it again by id, then again
 *                                   from domain CONTEXT
 *   sefs setcon FILE CONTEXT        set the file's "security.sekorvu" attribute
 *   sefs kill PID                   send PID a signal it ignores (SIGURG)
 *   sefs ptrace PID                 attach to PID and detach again
 *   sefs getcon_of PID              read /proc/PID/attr/current
 *   sefs connect PATH CONTEXT       listen on PATH, connect to it from domain
 *                                   CONTEXT ("-": the caller's): the client's
 *                                   result and peer label, then the label the
 *                                   server sees */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <uapi/korvu/bpf.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/seknl.h>

#define FS "/sys/fs/sekorvu/"

static const char *err_name(int e)
{
	switch (e) {
	case EINVAL:
		return "EINVAL";
	case ENOMEM:
		return "ENOMEM";
	case EACCES:
		return "EACCES";
	case EPERM:
		return "EPERM";
	case EBUSY:
		return "EBUSY";
	case EIO:
		return "EIO";
	case EFBIG:
		return "EFBIG";
	case ENOENT:
		return "ENOENT";
	case ERANGE:
		return "ERANGE";
	default:
		return "other";
	}
}

static void put_result(ssize_t n)
{
	if (n < 0)
		printf("%s\n", err_name(errno));
	else
		printf("%zd\n", n);
}

static ssize_t write_at(const char *path, const void *buf, size_t len, off_t off)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = off ? pwrite(fd, buf, len, off) : write(fd, buf, len);
	int e = errno;
	close(fd);
	errno = e;
	return n;
}

static int cmd_trans(const char *path, const char *req)
{
	char ans[4096];
	int fd = open(path, O_RDWR);
	if (fd < 0) {
		printf("open %s\n", err_name(errno));
		return 0;
	}
	if (write(fd, req, strlen(req)) < 0) {
		printf("%s\n", err_name(errno));
		close(fd);
		return 0;
	}
	ssize_t n = read(fd, ans, sizeof(ans) - 1);
	for (ssize_t i = 0; i < n; i++)
		if (!ans[i])
			ans[i] = '|';
	ans[n < 0 ? 0 : n] = '\0';
	/* One request per open file. */
	ssize_t again = write(fd, req, strlen(req));
	printf("%s %s\n", ans, again < 0 ? err_name(errno) : "accepted");
	close(fd);
	return 0;
}

struct status_rec {
	unsigned int version, sequence, enforcing, policyload, deny_unknown;
};

static int cmd_status(void)
{
	long page = sysconf(_SC_PAGESIZE);
	int fd = open(FS "status", O_RDONLY);
	if (fd < 0) {
		printf("open %s\n", err_name(errno));
		return 0;
	}
	struct status_rec *s = mmap(NULL, page, PROT_READ, MAP_SHARED, fd, 0);
	if (s == MAP_FAILED) {
		printf("mmap %s\n", err_name(errno));
		return 0;
	}
	char buf[100];
	ssize_t n = read(fd, buf, sizeof(buf));
	ssize_t more = read(fd, buf, sizeof(buf));
	void *m1 = mmap(NULL, page, PROT_READ, MAP_SHARED, fd, page);
	int e1 = m1 == MAP_FAILED ? errno : 0;
	void *m2 = mmap(NULL, 2 * page, PROT_READ, MAP_SHARED, fd, 0);
	int e2 = m2 == MAP_FAILED ? errno : 0;
	/* Opened for writing, so that the refusal is the file's own. */
	int rw = open(FS "status", O_RDWR);
	void *m3 = mmap(NULL, page, PROT_READ | PROT_WRITE, MAP_SHARED, rw, 0);
	int e3 = m3 == MAP_FAILED ? errno : 0;
	printf("version=%u sequence=%u enforcing=%u policyload=%u deny_unknown=%u read=%zd/%zd offset=%s two=%s write=%s\n",
	       s->version, s->sequence, s->enforcing, s->policyload, s->deny_unknown, n, more, err_name(e1),
	       err_name(e2), err_name(e3));
	return 0;
}

static int cmd_policy(void)
{
	static char img[1 << 20];
	/* Opened for writing (the file's mode lets only root), so that the
	 * refusal of a shared writable mapping is the file's own. */
	int fd = open(FS "policy", O_RDWR);
	if (fd < 0) {
		printf("open %s\n", err_name(errno));
		return 0;
	}
	int fd2 = open(FS "policy", O_RDONLY);
	int e2 = fd2 < 0 ? errno : 0;
	ssize_t len = read(fd, img, sizeof(img));
	struct stat st;
	fstat(fd, &st);
	void *w = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	int ew = w == MAP_FAILED ? errno : 0;
	void *r = mmap(NULL, len, PROT_READ, MAP_PRIVATE, fd, 0);
	int same = r != MAP_FAILED && !memcmp(r, img, len);
	if (r != MAP_FAILED)
		munmap(r, len);
	close(fd);
	int fd3 = open(FS "policy", O_RDONLY);
	printf("second=%s size=%s shared_write=%s mapped_same=%d reopen=%s\n", err_name(e2),
	       st.st_size == len && len > 0 ? "ok" : "bad", err_name(ew), same, fd3 < 0 ? err_name(errno) : "ok");
	return 0;
}

static int cmd_notice(const char *path, const char *text)
{
	int s = socket(AF_NETLINK, SOCK_RAW, NETLINK_SELINUX);
	struct sockaddr_nl sa = {.nl_family = AF_NETLINK, .nl_groups = 1 << (SEKNLGRP_AVC - 1)};
	if (s < 0 || bind(s, (struct sockaddr *)&sa, sizeof(sa)) < 0) {
		printf("socket %s\n", err_name(errno));
		return 0;
	}
	ssize_t w = write_at(path, text, strlen(text), 0);
	if (w < 0) {
		printf("write %s\n", err_name(errno));
		return 0;
	}
	struct pollfd p = {.fd = s, .events = POLLIN};
	if (poll(&p, 1, 10000) != 1) {
		printf("no notice\n");
		return 0;
	}
	unsigned char msg[64];
	ssize_t n = recv(s, msg, sizeof(msg), 0);
	unsigned int len, value;
	unsigned short type;
	memcpy(&len, msg, 4);
	memcpy(&type, msg + 4, 2);
	memcpy(&value, msg + 16, 4);
	printf("bytes=%zd len=%u type=0x%x value=%u\n", n, len, type, value);
	return 0;
}

static int cmd_request(const char *path, size_t n)
{
	static char req[8192];
	memset(req, 'a', n);
	int fd = open(path, O_RDWR);
	ssize_t w = fd < 0 ? -1 : write(fd, req, n);
	put_result(w);
	if (fd >= 0)
		close(fd);
	return 0;
}

static int cmd_stale(const char *path, const char *image)
{
	static char img[1 << 20];
	char before[32] = "", after[32] = "";
	int fd = open(path, O_RDWR);
	int pol = open(image, O_RDONLY);
	if (fd < 0 || pol < 0) {
		printf("open %s\n", err_name(errno));
		return 0;
	}
	ssize_t b = pread(fd, before, sizeof(before) - 1, 0);
	ssize_t len = read(pol, img, sizeof(img));
	ssize_t l = write_at(FS "load", img, len, 0);
	ssize_t a = pread(fd, after, sizeof(after) - 1, 0);
	int ea = errno;
	ssize_t w = pwrite(fd, "1", 1, 0);
	int ew = errno;
	printf("before=%s load=%s read=%s write=%s\n", b > 0 ? before : "none", l == len ? "ok" : err_name(errno),
	       a < 0 ? err_name(ea) : after, w < 0 ? err_name(ew) : "accepted");
	return 0;
}

static int cmd_execas(const char *context, const char *out)
{
	if (write_at("/proc/self/attr/exec", context, strlen(context), 0) < 0) {
		printf("setexec %s\n", err_name(errno));
		return 0;
	}
	execl("/bin/sefs", "sefs", "fdcheck", out, (char *)NULL);
	printf("exec %s\n", err_name(errno));
	return 0;
}

/* Descriptors the old domain left may be gone: the answer goes to a file. */
static int cmd_fdcheck(const char *out)
{
	char line[512], con[256] = "";
	int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return 1;
	int n = 0;
	for (int d = 1; d <= 3; d += 2) {
		struct stat st;
		if (fstat(d, &st))
			n += snprintf(line + n, sizeof(line) - n, "fd%d=%s ", d, err_name(errno));
		else
			n += snprintf(line + n, sizeof(line) - n, "fd%d=%#lx:%u,%u ", d, (unsigned long)st.st_ino,
				      (unsigned)(st.st_rdev >> 8) & 0xfff, (unsigned)(st.st_rdev & 0xff));
	}
	int c = open("/proc/self/attr/current", O_RDONLY);
	ssize_t l = c < 0 ? -1 : read(c, con, sizeof(con) - 1);
	con[l < 0 ? 0 : l] = '\0';
	snprintf(line + n, sizeof(line) - n, "current=%s\n", con);
	write(fd, line, strlen(line));
	close(fd);
	return 0;
}

static long sys_bpf(int cmd, union bpf_attr *attr) { return syscall(SYS_bpf, cmd, attr, sizeof(*attr)); }

static const char *map_get(uint32_t id)
{
	union bpf_attr a;
	memset(&a, 0, sizeof(a));
	a.map_id = id;
	int fd = (int)sys_bpf(BPF_MAP_GET_FD_BY_ID, &a);
	if (fd < 0)
		return err_name(errno);
	close(fd);
	return "ok";
}

static int cmd_bpfmap(const char *context)
{
	union bpf_attr a;
	struct bpf_map_info mi;
	memset(&a, 0, sizeof(a));
	a.map_type = BPF_MAP_TYPE_ARRAY;
	a.key_size = 4;
	a.value_size = 8;
	a.max_entries = 1;
	int map = (int)sys_bpf(BPF_MAP_CREATE, &a);
	if (map < 0) {
		printf("create %s\n", err_name(errno));
		return 0;
	}
	memset(&a, 0, sizeof(a));
	memset(&mi, 0, sizeof(mi));
	a.info.bpf_fd = (uint32_t)map;
	a.info.info_len = sizeof(mi);
	a.info.info = (uint64_t)(uintptr_t)&mi;
	if (sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &a)) {
		printf("info %s\n", err_name(errno));
		return 0;
	}
	printf("own=%s ", map_get(mi.id));
	if (write_at("/proc/self/attr/current", context, strlen(context), 0) < 0) {
		printf("setcon %s\n", err_name(errno));
		return 0;
	}
	printf("other=%s\n", map_get(mi.id));
	return 0;
}

/* Prints "ok" or the error of a call that returned -1. */
static void put_status(int rc) { printf("%s\n", rc < 0 ? err_name(errno) : "ok"); }

static int cmd_ptrace(pid_t pid)
{
	if (ptrace(PTRACE_ATTACH, pid, NULL, NULL) < 0) {
		put_status(-1);
		return 0;
	}
	waitpid(pid, NULL, __WALL);
	ptrace(PTRACE_DETACH, pid, NULL, NULL);
	put_status(0);
	return 0;
}

static int cmd_getcon_of(const char *pid)
{
	char path[64], con[256];
	snprintf(path, sizeof(path), "/proc/%s/attr/current", pid);
	int fd = open(path, O_RDONLY);
	ssize_t n = fd < 0 ? -1 : read(fd, con, sizeof(con) - 1);
	if (n < 0) {
		put_status(-1);
	} else {
		con[n] = '\0';
		printf("%s\n", con);
	}
	if (fd >= 0)
		close(fd);
	return 0;
}

static void peer_label(int fd, char *buf, size_t size)
{
	socklen_t len = (socklen_t)size - 1;
	if (getsockopt(fd, SOL_SOCKET, SO_PEERSEC, buf, &len) < 0)
		snprintf(buf, size, "%s", err_name(errno));
	else
		buf[len] = '\0';
}

static int cmd_connect(const char *path, const char *context)
{
	struct sockaddr_un sun;
	memset(&sun, 0, sizeof(sun));
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path);
	unlink(path);
	int l = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
	if (l < 0 || bind(l, (struct sockaddr *)&sun, sizeof(sun)) || listen(l, 1)) {
		printf("listen %s\n", err_name(errno));
		return 0;
	}
	pid_t pid = fork();
	if (pid == 0) {
		char peer[256];
		if (strcmp(context, "-") && write_at("/proc/self/attr/current", context, strlen(context), 0) < 0) {
			printf("setcon %s ", err_name(errno));
			_exit(0);
		}
		int c = socket(AF_UNIX, SOCK_STREAM, 0);
		if (connect(c, (struct sockaddr *)&sun, sizeof(sun)) < 0) {
			printf("connect=%s ", err_name(errno));
			_exit(0);
		}
		peer_label(c, peer, sizeof(peer));
		printf("connect=ok peer=%s ", peer);
		_exit(0);
	}
	waitpid(pid, NULL, 0);
	int a = accept(l, NULL, NULL);
	if (a < 0) {
		printf("server=none\n");
	} else {
		char peer[256];
		peer_label(a, peer, sizeof(peer));
		printf("server=%s\n", peer);
		close(a);
	}
	close(l);
	unlink(path);
	return 0;
}

static int run(int argc, char **argv);

static int cmd_as(const char *context, int argc, char **argv)
{
	ssize_t n = write_at("/proc/self/attr/current", context, strlen(context), 0);
	if (n < 0) {
		printf("setcon %s\n", err_name(errno));
		return 0;
	}
	return run(argc, argv);
}

static int cmd_uid(const char *uid, int argc, char **argv)
{
	if (setgid(atoi(uid)) || setuid(atoi(uid))) {
		printf("setuid %s\n", err_name(errno));
		return 0;
	}
	return run(argc, argv);
}

static int run(int argc, char **argv)
{
	if (argc >= 3 && !strcmp(argv[0], "write")) {
		put_result(write_at(argv[1], argv[2], strlen(argv[2]), argc > 3 ? atol(argv[3]) : 0));
	} else if (argc == 2 && !strcmp(argv[0], "empty")) {
		put_result(write_at(argv[1], "", 0, 0));
	} else if (argc == 2 && !strcmp(argv[0], "big")) {
		static char big[4096];
		memset(big, '1', sizeof(big));
		put_result(write_at(argv[1], big, sizeof(big), 0));
	} else if (argc == 3 && !strcmp(argv[0], "trans")) {
		return cmd_trans(argv[1], argv[2]);
	} else if (argc == 1 && !strcmp(argv[0], "status")) {
		return cmd_status();
	} else if (argc == 1 && !strcmp(argv[0], "policy")) {
		return cmd_policy();
	} else if (argc == 3 && !strcmp(argv[0], "notice")) {
		return cmd_notice(argv[1], argv[2]);
	} else if (argc == 3 && !strcmp(argv[0], "request")) {
		return cmd_request(argv[1], (size_t)atol(argv[2]));
	} else if (argc == 3 && !strcmp(argv[0], "stale")) {
		return cmd_stale(argv[1], argv[2]);
	} else if (argc == 2 && !strcmp(argv[0], "stat")) {
		struct stat st;
		if (stat(argv[1], &st))
			printf("%s\n", err_name(errno));
		else
			printf("%#lx %o\n", (unsigned long)st.st_ino, st.st_mode & 07777);
	} else if (argc == 2 && !strcmp(argv[0], "getcon")) {
		char con[256];
		ssize_t n = getxattr(argv[1], "security.sekorvu", con, sizeof(con) - 1);
		if (n < 0) {
			printf("%s\n", err_name(errno));
		} else {
			con[n] = '\0';
			printf("%s\n", con);
		}
	} else if (argc == 3 && !strcmp(argv[0], "execas")) {
		return cmd_execas(argv[1], argv[2]);
	} else if (argc == 2 && !strcmp(argv[0], "fdcheck")) {
		return cmd_fdcheck(argv[1]);
	} else if (argc == 2 && !strcmp(argv[0], "bpfmap")) {
		return cmd_bpfmap(argv[1]);
	} else if (argc == 3 && !strcmp(argv[0], "setcon")) {
		put_status(setxattr(argv[1], "security.sekorvu", argv[2], strlen(argv[2]), 0));
	} else if (argc == 2 && !strcmp(argv[0], "kill")) {
		put_status(kill(atoi(argv[1]), SIGURG));
	} else if (argc == 2 && !strcmp(argv[0], "ptrace")) {
		return cmd_ptrace(atoi(argv[1]));
	} else if (argc == 2 && !strcmp(argv[0], "getcon_of")) {
		return cmd_getcon_of(argv[1]);
	} else if (argc == 3 && !strcmp(argv[0], "connect")) {
		return cmd_connect(argv[1], argv[2]);
	} else if (argc >= 3 && !strcmp(argv[0], "as")) {
		return cmd_as(argv[1], argc - 2, argv + 2);
	} else if (argc >= 3 && !strcmp(argv[0], "uid")) {
		return cmd_uid(argv[1], argc - 2, argv + 2);
	} else {
		fprintf(stderr, "sefs: unknown command\n");
		return 2;
	}
	return 0;
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	return run(argc - 1, argv + 1);
}
