/* Busybox's TCP tools over loopback and between two namespaces: nc as a
 * listener and as a client, httpd serving a 10 MB file that wget fetches
 * byte-exact (the same md5sum as the file), netstat -tn listing an
 * established connection, and the same fetch from a peer namespace
 * joined by an L3 netkit pair. */
#define _GNU_SOURCE
#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nltest.h"
#include "utest.h"

#define LOOPBACK htonl(0x7f000001)
#define BIG_FILE_BYTES (10 * 1024 * 1024)

static struct sockaddr_in addr_of(unsigned int ip, unsigned short port)
{
	struct sockaddr_in a;

	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = ip;
	a.sin_port = htons(port);
	return a;
}

/* Whether /proc/net/tcp or /proc/net/tcp6 lists a socket on the local
 * port in that state: busybox's tools listen on IPv6's wildcard when the
 * family exists. */
static int tcp_line(unsigned short port, unsigned int state)
{
	static const char *const files[] = {"/proc/net/tcp", "/proc/net/tcp6"};
	char line[256];
	int found = 0;

	for (unsigned int i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		FILE *f = fopen(files[i], "r");
		if (!f)
			continue;
		while (fgets(line, sizeof(line), f)) {
			unsigned int lp, rp, st;
			if (sscanf(line, " %*d: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%x %x", &lp, &rp, &st) == 3 &&
			    lp == port && st == state)
				found = 1;
		}
		fclose(f);
	}
	return found;
}

/* Waits until a listener shows on the port: the tool started in another
 * process binds when it gets there. */
static int wait_listening(unsigned short port)
{
	for (int i = 0; i < 500; i++) {
		if (tcp_line(port, 0x0A))
			return 1;
		usleep(10000);
	}
	return 0;
}

/* busybox with argv in a child: stdin from in_fd (or /dev/null), stdout
 * to out_fd (or inherited). */
static pid_t spawn(const char *const argv[], int in_fd, int out_fd)
{
	pid_t pid = fork();

	if (pid == 0) {
		if (in_fd >= 0)
			dup2(in_fd, 0);
		else
			close(0);
		if (out_fd >= 0)
			dup2(out_fd, 1);
		execv("/bin/busybox", (char *const *)argv);
		_exit(127);
	}
	return pid;
}

static int exit_status(pid_t pid)
{
	int status;

	if (waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* nc -l -p 5555 takes what a client writes; nc 127.0.0.1 PORT sends its
 * input to a listener here and ends when the listener closes. */
static void test_nc(void)
{
	int out = open("/tmp/nc_out", O_CREAT | O_TRUNC | O_WRONLY, 0600);
	CHECK(out >= 0);
	const char *server[] = {"nc", "-l", "-p", "5555", NULL};
	pid_t spid = spawn(server, -1, out);
	close(out);
	CHECK(wait_listening(5555));

	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = addr_of(LOOPBACK, 5555);
	CHECK_EQ(connect(fd, (struct sockaddr *)&a, sizeof(a)), 0);
	CHECK_EQ(write(fd, "hello from a client\n", 20), 20);
	close(fd);
	CHECK_EQ(exit_status(spid), 0);
	char buf[64] = {0};
	int in = open("/tmp/nc_out", O_RDONLY);
	CHECK_EQ(read(in, buf, sizeof(buf) - 1), 20);
	close(in);
	CHECK(strcmp(buf, "hello from a client\n") == 0);

	int lfd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in l = addr_of(LOOPBACK, 0);
	CHECK_EQ(bind(lfd, (struct sockaddr *)&l, sizeof(l)), 0);
	CHECK_EQ(listen(lfd, 1), 0);
	socklen_t len = sizeof(l);
	CHECK_EQ(getsockname(lfd, (struct sockaddr *)&l, &len), 0);
	char port[8];
	snprintf(port, sizeof(port), "%u", ntohs(l.sin_port));
	int p[2];
	CHECK_EQ(pipe(p), 0);
	const char *client[] = {"nc", "127.0.0.1", port, NULL};
	pid_t cpid = spawn(client, p[0], -1);
	close(p[0]);
	CHECK_EQ(write(p[1], "hello from nc\n", 14), 14);
	int afd = accept(lfd, NULL, NULL);
	CHECK(afd >= 0);
	memset(buf, 0, sizeof(buf));
	int got = 0, n;
	while (got < 14 && (n = read(afd, buf + got, sizeof(buf) - 1 - got)) > 0)
		got += n;
	CHECK_EQ(got, 14);
	CHECK(strcmp(buf, "hello from nc\n") == 0);
	close(afd);
	close(p[1]);
	CHECK_EQ(exit_status(cpid), 0);
	close(lfd);
}

/* A file of BIG_FILE_BYTES under dir, of a pattern no run of bytes repeats
 * at a short period. */
static void make_big_file(const char *dir)
{
	char path[128];
	mkdir(dir, 0755);
	snprintf(path, sizeof(path), "%s/big", dir);
	int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
	CHECK(fd >= 0);
	static unsigned char chunk[65536];
	unsigned int x = 12345;
	for (int done = 0; done < BIG_FILE_BYTES; done += (int)sizeof(chunk)) {
		for (size_t i = 0; i < sizeof(chunk); i++) {
			x = x * 1103515245 + 12345;
			chunk[i] = (unsigned char)(x >> 16);
		}
		CHECK_EQ(write(fd, chunk, sizeof(chunk)), (ssize_t)sizeof(chunk));
	}
	close(fd);
}

/* The md5sum line busybox prints for what cmd writes, first word only. */
static void md5_of(const char *cmd, char *sum, int size)
{
	const char *argv[] = {"sh", "-c", cmd, NULL};
	char out[256];
	CHECK_EQ(busybox_run(argv, out, sizeof(out)), 0);
	sscanf(out, "%63s", sum);
	(void)size;
}

static void fetch_and_compare(const char *url)
{
	char want[64] = "", got[64] = "x", cmd[256];

	md5_of("md5sum /tmp/www/big", want, sizeof(want));
	snprintf(cmd, sizeof(cmd), "wget -q -O- %s | md5sum", url);
	md5_of(cmd, got, sizeof(got));
	CHECK(strlen(want) == 32);
	CHECK(strcmp(want, got) == 0);
}

static void test_httpd_wget(void)
{
	make_big_file("/tmp/www");
	const char *httpd[] = {"httpd", "-f", "-p", "8080", "-h", "/tmp/www", NULL};
	pid_t hpid = spawn(httpd, -1, -1);
	CHECK(wait_listening(8080));
	fetch_and_compare("http://127.0.0.1:8080/big");

	/* An established connection as netstat shows it. */
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = addr_of(LOOPBACK, 8080);
	CHECK_EQ(connect(fd, (struct sockaddr *)&a, sizeof(a)), 0);
	const char *netstat[] = {"netstat", "-tn", NULL};
	char out[4096];
	CHECK_EQ(busybox_run(netstat, out, sizeof(out)), 0);
	CHECK(strstr(out, "127.0.0.1:8080") != NULL);
	CHECK(strstr(out, "ESTABLISHED") != NULL);
	close(fd);

	kill(hpid, SIGTERM);
	exit_status(hpid);
}

/* The peer namespace serves the same file over the netkit pair. */
static void httpd_far_side(int to_host, int from_host)
{
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	nk_end_up("nk0", "10.77.2.1/32", "10.77.1.0/24");
	const char *httpd[] = {"httpd", "-f", "-p", "8080", "-h", "/tmp/www", NULL};
	pid_t hpid = spawn(httpd, -1, -1);
	CHECK(wait_listening(8080));
	CHECK_EQ(write(to_host, "s", 1), 1);
	/* Serves until the host is done. */
	CHECK_EQ(wait_byte(from_host), 'e');
	kill(hpid, SIGTERM);
	exit_status(hpid);
}

static void test_netkit_wget(void)
{
	struct nk_pair p;

	nk_pair_start(&p, httpd_far_side);
	nk_end_up("nka", "10.77.1.1/32", "10.77.2.0/24");
	nk_pair_go(&p);
	CHECK_EQ(wait_byte(p.from_peer), 's');
	fetch_and_compare("http://10.77.2.1:8080/big");
	CHECK_EQ(write(p.to_peer, "e", 1), 1);
	nk_pair_end(&p);
}

static void run_tests(void)
{
	signal(SIGPIPE, SIG_IGN);
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	test_nc();
	test_httpd_wget();
	test_netkit_wget();
	unlink("/tmp/www/big");
	unlink("/tmp/nc_out");
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}
