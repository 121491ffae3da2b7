/* The path-name module, booted as init with it selected: the kernel runs
 * this program once as the policy loader when it first executes it (it
 * writes the profiles and names itself manager), then as init it checks
 * the control files, the domain a program enters on execution, and a
 * child domain in learning, enforcing and permissive modes: learning
 * records the child's reads in its policy, enforcing refuses a read it
 * never learned with EPERM and an audit record, permissive lets it
 * through with one; the same modes for a bind and a mount; a program
 * holding the query file grants, retries and refuses. A deleted rule
 * is freed by the collector once the written file is closed. Entries
 * with conditions decide executions by their arguments and environment,
 * reads by the objects' attributes and links by their targets. Without
 * the module it finds no control files and passes. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "utest.h"

#define DIR "/sys/kernel/security/tovari/"
#define SELF "/utests/tovari"
#define CHILD_DOMAIN "<kernel> " SELF " " SELF

static char buf[65536];

static void mount_securityfs(void)
{
	if (access(DIR, F_OK) == 0)
		return;
	mkdir("/sys", 0755);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	mount("securityfs", "/sys/kernel/security", "securityfs", 0, NULL);
}

static int write_policy(const char *file, const char *text)
{
	char path[128];

	snprintf(path, sizeof(path), DIR "%s", file);
	return utest_write_file(path, text);
}

static int read_policy(const char *file)
{
	char path[128];

	snprintf(path, sizeof(path), DIR "%s", file);
	return utest_read_file(path, buf, sizeof(buf));
}

/* Reads a control file in pieces of the given size. */
static int read_in_pieces(const char *file, int piece)
{
	char path[128];
	int fd, len = 0, n;

	snprintf(path, sizeof(path), DIR "%s", file);
	fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	while (len < (int)sizeof(buf) - piece && (n = read(fd, buf + len, piece)) > 0)
		len += n;
	buf[len] = 0;
	close(fd);
	return len;
}

/* The loader: profiles 0 (disabled), 1 learning, 2 permissive, 3
 * enforcing, with environment checks left out; this program manages. */
static int loader(void)
{
	mount_securityfs();
	CHECK_EQ(write_policy("profile", "0-COMMENT=off\n"
					 "0-CONFIG={ mode=disabled }\n"
					 "1-CONFIG={ mode=learning }\n"
					 "2-CONFIG={ mode=permissive }\n"
					 "3-CONFIG={ mode=enforcing }\n"
					 "1-CONFIG::misc={ mode=disabled }\n"
					 "2-CONFIG::misc={ mode=disabled }\n"
					 "3-CONFIG::misc={ mode=disabled }\n"),
		 0);
	CHECK_EQ(write_policy("manager", SELF "\n"), 0);
	CHECK_EQ(write_policy("domain_policy", "<kernel>\nuse_profile 0\n"), 0);
	return utest_result();
}

/* Runs this program in a child domain with one part to play and no
 * environment; gives its exit status. */
static int run_child(const char *part, const char *arg)
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		char *argv[] = {(char *)SELF, (char *)part, (char *)arg, NULL};
		char *envp[] = {NULL};

		execve(SELF, argv, envp);
		_exit(126);
	}
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

/* The audit record holding text, its header line printed; 0 if found. */
static int find_audit(const char *text, const char *header_part)
{
	int fd = open(DIR "audit", O_RDONLY | O_NONBLOCK);
	int found = -1;

	if (fd < 0)
		return -1;
	for (;;) {
		int n = read(fd, buf, sizeof(buf) - 1);

		if (n <= 0)
			break;
		buf[n] = 0;
		for (char *rec = buf; rec < buf + n; rec += strlen(rec) + 1) {
			char *nl = strchr(rec, '\n');

			if (!strstr(rec, text) || !strstr(rec, header_part) || !nl)
				continue;
			char *request = strchr(nl + 1, '\n');

			*nl = 0;
			printf("tovari: audit %s\n", rec);
			if (request)
				printf("tovari: audit request %s", request + 1);
			found = 0;
		}
	}
	close(fd);
	return found;
}

static void check_files(void)
{
	CHECK_EQ(read_policy("version"), 5);
	CHECK(!strcmp(buf, "2.6.0"));
	CHECK(read_policy("exception_policy") > 0);
	CHECK(strstr(buf, "initialize_domain /sbin/modprobe from any\n"));
	CHECK(strstr(buf, "initialize_domain /sbin/hotplug from any\n"));
	CHECK(read_policy("stat") > 0);
	int lines = 0;
	for (char *p = buf; (p = strchr(p, '\n')); p++)
		lines++;
	CHECK_EQ(lines, 8);
	CHECK(read_policy("manager") > 0);
	CHECK(!strcmp(buf, SELF "\n"));
	/* A profile read in one-byte pieces comes back whole. */
	CHECK(read_in_pieces("profile", 1) > 0);
	CHECK(strstr(buf, "PROFILE_VERSION=20150505\n0-COMMENT=off\n"));
	CHECK(strstr(buf, "3-CONFIG={ mode=enforcing grant_log=yes reject_log=yes }\n"));
	CHECK(strstr(buf, "1-CONFIG::misc={ mode=disabled grant_log=yes reject_log=yes }\n"));
	CHECK(read_in_pieces("self_domain", 1) > 0);
	CHECK(!strcmp(buf, "<kernel> " SELF));
	/* Refused lines: no such keyword, a number range upside down. */
	CHECK_EQ(write_policy("domain_policy", "<kernel> " SELF "\nfile frob /x\nfile mkdir /x 10-5\n"), 0);
	/* The version file takes no writes. */
	int fd = open(DIR "version", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_ERR(write(fd, "x\n", 2), EINVAL);
	close(fd);
}

/* Reads the child domain's policy into buf and checks it holds want. */
static void check_domain(const char *want)
{
	int fd = open(DIR "domain_policy", O_RDWR);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	CHECK(write(fd, "select domain=" CHILD_DOMAIN "\n", strlen("select domain=" CHILD_DOMAIN "\n")) > 0);
	int n = read(fd, buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = 0;
	close(fd);
	CHECK(strstr(buf, want));
	if (!strstr(buf, want))
		fprintf(stderr, "domain policy:\n%s\nwanted %s\n", buf, want);
}

/* The bytes the policy holds, as the stat file gives them; -1 when
 * unreadable. */
static long policy_memory(void)
{
	if (read_policy("stat") <= 0)
		return -1;
	const char *p = strstr(buf, "Memory used by policy:");
	return p ? strtol(p + strlen("Memory used by policy:"), NULL, 10) : -1;
}

/* Waits for the collector a close started (it runs in a thread of its
 * own) until the policy holds no more than limit bytes; the last figure.
 * A run that finds another still going ends at once, so the wait closes
 * a written file now and then to start another. */
static long policy_memory_down_to(long limit)
{
	long now = policy_memory();
	for (int i = 0; i < 1000 && now > limit; i++) {
		usleep(10000);
		if (i % 10 == 9)
			close(open(DIR "domain_policy", O_WRONLY));
		now = policy_memory();
	}
	return now;
}

/* Reads the next question from the query file: its serial and retry
 * count, and whether it asks about the read of /tmp/b; -1 when none
 * came within 20 s. A read past the last question gives nothing and
 * starts over at the first. */
static int next_question(int q, unsigned int *serial, unsigned short *retry)
{
	for (int tries = 0; tries < 4; tries++) {
		struct pollfd p = {.fd = q, .events = POLLIN};

		if (poll(&p, 1, 20000) != 1)
			return -1;
		int n = read(q, buf, sizeof(buf) - 1);
		if (n < 0)
			return -1;
		if (n == 0)
			continue;
		buf[n] = 0;
		if (sscanf(buf, "Q%u-%hu", serial, retry) != 2)
			return -1;
		return strstr(buf, "file read /tmp/b\n") != NULL;
	}
	return -1;
}

static int answer(int q, unsigned int serial, unsigned int value)
{
	char line[32];
	int len = snprintf(line, sizeof(line), "A%u=%u\n", serial, value);
	return write(q, line, len) == len ? 0 : -1;
}

/* The child's read of /tmp/b in enforcing mode, run apart so that this
 * task can answer its questions; the child's pid. */
static pid_t read_b_apart(void)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(run_child("read", "/tmp/b"));
	return pid;
}

static int reap(pid_t pid)
{
	int status = -1;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

/* With the query file open, an enforcing refusal becomes a question:
 * answer 1 grants it, 3 has the check run again (the new question counts
 * the retry), 2 refuses it. */
static void check_query(void)
{
	unsigned int serial, first;
	unsigned short retry;

	CHECK_EQ(write_policy("domain_policy", CHILD_DOMAIN "\nuse_profile 3\n"), 0);
	int q = open(DIR "query", O_RDWR);
	CHECK(q >= 0);
	if (q < 0)
		return;
	pid_t pid = read_b_apart();
	CHECK_EQ(next_question(q, &serial, &retry), 1);
	CHECK_EQ(retry, 0);
	first = serial;
	CHECK_EQ(answer(q, serial, 1), 0);
	CHECK_EQ(reap(pid), 0);

	pid = read_b_apart();
	CHECK_EQ(next_question(q, &serial, &retry), 1);
	CHECK_EQ(serial, first + 1);
	CHECK_EQ(retry, 0);
	CHECK_EQ(answer(q, serial, 3), 0);
	CHECK_EQ(next_question(q, &serial, &retry), 1);
	CHECK_EQ(serial, first + 2);
	CHECK_EQ(retry, 1);
	CHECK_EQ(answer(q, serial, 2), 0);
	int err = reap(pid);
	CHECK_EQ(err, EPERM);
	printf("tovari: query: granted, retried, refused (errno %d)\n", err);
	close(q);
	CHECK_EQ(write_policy("domain_policy", CHILD_DOMAIN "\nuse_profile 2\n"), 0);
}

/* Network and mount checks: learning records a bind and a mount, which
 * enforcing then allows while refusing another port and directory. */
static void check_network_and_mount(void)
{
	CHECK_EQ(mkdir("/tmp/m1", 0755), 0);
	CHECK_EQ(mkdir("/tmp/m2", 0755), 0);
	CHECK_EQ(write_policy("domain_policy", CHILD_DOMAIN "\nuse_profile 1\n"), 0);
	CHECK_EQ(run_child("bind", "7001"), 0);
	CHECK_EQ(run_child("mount", "/tmp/m1"), 0);
	check_domain("network inet dgram bind 0.0.0.0 7001\n");
	check_domain("file mount none /tmp/m1/ tmpfs 0x0\n");
	CHECK_EQ(write_policy("domain_policy", CHILD_DOMAIN "\nuse_profile 3\n"), 0);
	CHECK_EQ(run_child("bind", "7001"), 0);
	CHECK_EQ(run_child("mount", "/tmp/m1"), 0);
	int bind_err = run_child("bind", "7002"), mount_err = run_child("mount", "/tmp/m2");
	CHECK_EQ(bind_err, EPERM);
	CHECK_EQ(mount_err, EPERM);
	printf("tovari: enforcing bind 7002: errno %d, mount /tmp/m2: errno %d\n", bind_err, mount_err);
	CHECK_EQ(find_audit("network inet dgram bind 0.0.0.0 7002\n", "mode=enforcing granted=no"), 0);
	CHECK_EQ(write_policy("domain_policy", CHILD_DOMAIN "\nuse_profile 2\n"), 0);
}

/* Adds a rule with a name nothing else uses, then deletes it; the
 * policy's memory once the collector is done, no more than limit. */
static long rule_cycle(const char *name, long limit)
{
	char line[160];

	snprintf(line, sizeof(line), CHILD_DOMAIN "\nfile read %s\n", name);
	CHECK_EQ(write_policy("domain_policy", line), 0);
	check_domain(line + strlen(CHILD_DOMAIN "\n"));
	printf("tovari: collector: policy %ld bytes with %s\n", policy_memory(), name);
	snprintf(line, sizeof(line), CHILD_DOMAIN "\ndelete file read %s\n", name);
	CHECK_EQ(write_policy("domain_policy", line), 0);
	check_domain(CHILD_DOMAIN "\n");
	CHECK(!strstr(buf, name));
	return policy_memory_down_to(limit);
}

/* Deleted rules, and the names only they used, are freed by the
 * collector the close of the written file starts: two rounds with new
 * names each leave the policy no bigger than before. */
static void check_collector(void)
{
	const long before = policy_memory();
	CHECK(before > 0);
	const long first = rule_cycle("/tmp/gc_first", before);
	CHECK(first <= before);
	const long second = rule_cycle("/tmp/gc_second", first);
	CHECK(second <= first);
	printf("tovari: collector: policy %ld, %ld, %ld bytes\n", before, first, second);
}

/* The child's execution of this program with the part "read /tmp/a",
 * with or without a variable in its environment; the status of the
 * program run, or the execution's errno. */
static int run_exec(const char *env)
{
	return run_child("exec", env);
}

/* Conditions in enforcing mode: an execute entry with argument,
 * environment and real-path clauses and the transition preference
 * "keep" lets the child run this program again in its own domain (where
 * the read is allowed) only with the arguments and environment it names;
 * clauses on the objects' attributes and a link's target decide reads
 * and links; a grant-log setting keeps a grant out of the audit log.
 * Learning then pins a learned execution to its real path and first
 * argument. */
static void check_conditions(void)
{
	for (const char *name = "/tmp/c"; name; name = name[5] == 'c' ? "/tmp/d" : NULL) {
		int fd = open(name, O_CREAT | O_WRONLY, 0644);

		CHECK(fd >= 0);
		close(fd);
		CHECK_EQ(chmod(name, 0644), 0);
	}
	CHECK_EQ(write_policy("domain_policy",
			      CHILD_DOMAIN "\nuse_profile 3\n"
			      "file execute " SELF " keep exec.realpath=\"" SELF "\" exec.argc=3 exec.argv[1]=\"read\" "
			      "exec.argv[5]!=\"x\" exec.envp[\"LD_PRELOAD\"]=NULL\n"
			      "file read /tmp/c path1.uid=0 path1.type=file path1.perm=owner_read "
			      "path1.parent.perm=sticky grant_log=no\n"
			      "file read /tmp/d path1.perm=others_write\n"
			      "file symlink /tmp/l symlink.target=\"/tmp/\\*\"\n"
			      "file unlink /tmp/l\n"),
		 0);
	check_domain("file execute " SELF " keep exec.realpath=\"" SELF "\" exec.argc=3 exec.argv[1]=\"read\" "
		     "exec.argv[5]!=\"x\" exec.envp[\"LD_PRELOAD\"]=NULL\n");
	check_domain("file read /tmp/c path1.uid=0 path1.type=file path1.perm=owner_read path1.parent.perm=sticky "
		     "grant_log=no\n");
	int kept = run_exec("HOME=/"), preload = run_exec("LD_PRELOAD=/x");
	CHECK_EQ(kept, 0);
	CHECK_EQ(preload, EPERM);
	printf("tovari: condition exec kept domain: %d, with LD_PRELOAD: errno %d\n", kept, preload);
	CHECK_EQ(find_audit("file execute " SELF "\n", " exec={ realpath=\"" SELF "\" argc=3 envc=1 argv[]={ \"" SELF
			    "\" \"read\" \"/tmp/a\" } envp[]={ \"LD_PRELOAD=/x\" } }"),
		 0);
	/* Four arguments: refused. Its record shows the space as \040 and
	 * ends the arguments that do not fit with "... ", the environment
	 * still after them. */
	int long_err = run_child("exec_long", NULL);
	CHECK_EQ(long_err, EPERM);
	CHECK_EQ(find_audit("file execute " SELF "\n", " argc=4 envc=1 argv[]={ \"" SELF
			    "\" \"read\" \"/tmp/a\\040b\" ... } envp[]={ \"HOME=/\" } }"),
		 0);

	/* The grant of /tmp/c is kept out of the log by its entry. */
	int c_err = run_child("read", "/tmp/c");
	CHECK_EQ(c_err, 0);
	CHECK_EQ(find_audit("file read /tmp/c\n", "granted=yes"), -1);
	int d_err = run_child("read", "/tmp/d");
	CHECK_EQ(d_err, EPERM);
	CHECK_EQ(find_audit("file read /tmp/d\n", " path1.parent={ uid=0 gid=0 ino="), 0);
	int link_in = run_child("symlink", "/tmp/b"), link_out = run_child("symlink", "/etc/x");
	CHECK_EQ(link_in, 0);
	CHECK_EQ(link_out, EPERM);
	CHECK_EQ(find_audit("file symlink /tmp/l\n", " symlink.target=\"/etc/x\""), 0);
	printf("tovari: condition read /tmp/c: %d, /tmp/d: errno %d, link to /tmp/b: %d, to /etc/x: errno %d\n", c_err,
	       d_err, link_in, link_out);

	CHECK_EQ(write_policy("domain_policy", CHILD_DOMAIN "\nuse_profile 1\n"), 0);
	CHECK_EQ(run_exec("LD_PRELOAD=/x"), 0);
	check_domain("file execute " SELF " exec.realpath=\"" SELF "\" exec.argv[0]=\"" SELF "\"\n");
	printf("tovari: learning pinned the execution to its real path and first argument\n");
	CHECK_EQ(write_policy("domain_policy", CHILD_DOMAIN "\nuse_profile 2\n"), 0);
}

/* An open file's cursor resting on a deleted rule keeps it from the
 * collector, which puts it back for a later run: a reader stops (one
 * byte at a time) inside the line before the rule, the rule and one
 * after it are deleted, and the collector frees only the one after it.
 * Once the reader is done, the next run frees the rule. */
static void check_put_back(void)
{
	static char text[65536];
	const long m0 = policy_memory();
	CHECK_EQ(write_policy("domain_policy", CHILD_DOMAIN "\nfile read /tmp/gc_before\n"), 0);
	const long m_before = policy_memory();
	CHECK_EQ(write_policy("domain_policy", CHILD_DOMAIN "\nfile read /tmp/gc_held\n"), 0);
	const long m_held = policy_memory();
	CHECK_EQ(write_policy("domain_policy", CHILD_DOMAIN "\nfile read /tmp/gc_after\n"), 0);
	CHECK(m0 < m_before && m_before < m_held && m_held < policy_memory());

	int fd = open(DIR "domain_policy", O_RDWR);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	const char *select = "select domain=" CHILD_DOMAIN "\n";
	CHECK(write(fd, select, strlen(select)) > 0);
	int len = 0;
	while (len < (int)sizeof(text) - 1 && read(fd, text + len, 1) == 1) {
		text[++len] = 0;
		if (len >= 21 && !strcmp(text + len - 21, "file read /tmp/gc_bef"))
			break;
	}
	CHECK(strstr(text, "file read /tmp/gc_bef"));

	CHECK_EQ(write_policy("domain_policy",
			      CHILD_DOMAIN "\ndelete file read /tmp/gc_held\ndelete file read /tmp/gc_after\n"),
		 0);
	const long kept = policy_memory_down_to(m_held);
	CHECK_EQ(kept, m_held);

	int n;
	while (len < (int)sizeof(text) - 1 && (n = read(fd, text + len, sizeof(text) - 1 - len)) > 0)
		len += n;
	text[len] = 0;
	close(fd);
	CHECK(strstr(text, "file read /tmp/gc_before\n"));
	CHECK(!strstr(text, "gc_held"));
	const long freed = policy_memory_down_to(m_before);
	CHECK_EQ(freed, m_before);
	CHECK_EQ(write_policy("domain_policy", CHILD_DOMAIN "\ndelete file read /tmp/gc_before\n"), 0);
	CHECK_EQ(policy_memory_down_to(m0), m0);
	printf("tovari: collector put back a rule under a cursor: %ld bytes kept, freed after the read\n",
	       kept - m_before);
}

static void as_init(void)
{
	char domain[256];

	mount_securityfs();
	mkdir("/tmp", 01777);
	mount("tmpfs", "/tmp", "tmpfs", 0, NULL);
	int fd = open("/tmp/a", O_CREAT | O_WRONLY, 0644);
	CHECK(fd >= 0);
	close(fd);
	fd = open("/tmp/b", O_CREAT | O_WRONLY, 0644);
	CHECK(fd >= 0);
	close(fd);

	check_files();

	/* The program executed from init's domain enters its child domain,
	 * made for it with init's profile. */
	CHECK_EQ(run_child("domain", NULL), 0);
	CHECK(utest_read_file("/tmp/domain", domain, sizeof(domain)) > 0);
	printf("tovari: child domain %s\n", domain);
	CHECK(!strcmp(domain, CHILD_DOMAIN));
	check_domain(CHILD_DOMAIN "\nuse_profile 0\n");

	/* A manual transition through self_domain needs its entry; the
	 * target domain is made on the way. */
	CHECK_EQ(write_policy("domain_policy", "<kernel> " SELF "\ntask manual_domain_transition <kernel> " SELF " /x\n"), 0);
	pid_t pid = fork();
	if (pid == 0) {
		if (utest_write_file(DIR "self_domain", "<kernel> " SELF " /y") != EPERM)
			_exit(1);
		if (utest_write_file(DIR "self_domain", "<kernel> x") != EINVAL)
			_exit(2);
		if (utest_write_file(DIR "self_domain", "<kernel> " SELF " /x"))
			_exit(3);
		if (read_in_pieces("self_domain", 7) <= 0 || strcmp(buf, "<kernel> " SELF " /x"))
			_exit(4);
		_exit(0);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	printf("tovari: manual transition: status %d\n", status);

	/* Learning: the child's read becomes a rule of its domain. */
	CHECK_EQ(write_policy("domain_policy", CHILD_DOMAIN "\nuse_profile 1\n"), 0);
	CHECK_EQ(run_child("read", "/tmp/a"), 0);
	check_domain("file read /tmp/a\n");
	printf("tovari: learning recorded file read /tmp/a\n");

	/* Enforcing: the learned read passes, another is refused. */
	CHECK_EQ(write_policy("domain_policy", CHILD_DOMAIN "\nuse_profile 3\n"), 0);
	CHECK_EQ(run_child("read", "/tmp/a"), 0);
	int err = run_child("read", "/tmp/b");
	CHECK_EQ(err, EPERM);
	printf("tovari: enforcing read /tmp/b: errno %d\n", err);
	CHECK_EQ(find_audit("file read /tmp/b\n", "mode=enforcing granted=no"), 0);

	/* Permissive: the same read goes through, and is recorded. */
	CHECK_EQ(write_policy("domain_policy", CHILD_DOMAIN "\nuse_profile 2\n"), 0);
	err = run_child("read", "/tmp/b");
	CHECK_EQ(err, 0);
	printf("tovari: permissive read /tmp/b: errno %d\n", err);
	CHECK_EQ(find_audit("file read /tmp/b\n", "mode=permissive granted=no"), 0);
	/* Neither permissive nor enforcing mode learns. */
	check_domain("file read /tmp/a\n");
	CHECK(!strstr(buf, "/tmp/b"));

	check_network_and_mount();
	check_query();
	check_collector();
	check_put_back();
	check_conditions();
}

extern char **environ;

/* The kernel runs the loader with its path alone and two variables. */
static int is_loader(int argc)
{
	const char *home = getenv("HOME"), *path = getenv("PATH");
	int n = 0;

	while (environ[n])
		n++;
	return argc == 1 && n == 2 && home && !strcmp(home, "/") && path &&
	       !strcmp(path, "/sbin:/bin:/usr/sbin:/usr/bin");
}

int main(int argc, char **argv)
{
	if (argc == 3 && !strcmp(argv[1], "read")) {
		int fd = open(argv[2], O_RDONLY);

		if (fd < 0)
			return errno;
		close(fd);
		return 0;
	}
	if (argc == 3 && !strcmp(argv[1], "bind")) {
		int fd = socket(AF_INET, SOCK_DGRAM, 0);
		struct sockaddr_in sin = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[2]))};

		if (fd < 0)
			return 100;
		int r = bind(fd, (struct sockaddr *)&sin, sizeof(sin)) ? errno : 0;
		close(fd);
		return r;
	}
	if (argc == 3 && !strcmp(argv[1], "mount")) {
		if (mount("none", argv[2], "tmpfs", 0, NULL))
			return errno;
		umount(argv[2]);
		return 0;
	}
	if (argc == 3 && !strcmp(argv[1], "exec")) {
		char *args[] = {(char *)SELF, (char *)"read", (char *)"/tmp/a", NULL};
		char *envp[] = {argv[2], NULL};

		execve(SELF, args, envp);
		return errno;
	}
	if (argc == 2 && !strcmp(argv[1], "exec_long")) {
		/* An argument with a space and one longer than the audit
		 * record's argument dump. */
		static char big[9000];
		memset(big, 'x', sizeof(big) - 1);
		char *args[] = {(char *)SELF, (char *)"read", (char *)"/tmp/a b", big, NULL};
		char *envp[] = {(char *)"HOME=/", NULL};

		execve(SELF, args, envp);
		return errno;
	}
	if (argc == 3 && !strcmp(argv[1], "symlink")) {
		int r = symlink(argv[2], "/tmp/l") ? errno : 0;

		unlink("/tmp/l");
		return r;
	}
	if (argc == 2 && !strcmp(argv[1], "domain")) {
		/* Read in one-byte pieces: the whole name, then the end. */
		if (read_in_pieces("self_domain", 1) <= 0)
			return 1;
		int fd = open("/tmp/domain", O_CREAT | O_WRONLY | O_TRUNC, 0644);
		if (fd < 0 || write(fd, buf, strlen(buf)) < 0)
			return 2;
		close(fd);
		return 0;
	}
	if (getpid() != 1) {
		if (is_loader(argc))
			return loader();
		if (access(DIR, F_OK))
			printf("tovari: not selected in this boot\n");
		return 0;
	}
	as_init();
	printf("tovari: boot: %d failures\n", utest_failures);
	utest_drain_output();
	return utest_result();
}
