/* The device files of /proc/net and the settings of /proc/sys/net/core:
 * the exact "dev" header and loopback line, chunked reads that match one
 * read, one "softnet_stat" line per CPU, the "ptype" header; bounded and
 * special settings; and a fresh network namespace, which shows only its
 * own loopback device, its own per-namespace settings and the global
 * buffer sizes read-only. */
#define _GNU_SOURCE
#include <dirent.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "utest.h"

static const char dev_header[] =
	"Inter-|   Receive                                                |  Transmit\n"
	" face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
	"carrier compressed\n";

/* Reads a file in reads of at most chunk bytes: the length, or -errno. */
static long read_chunked(const char *path, char *buf, size_t size, size_t chunk)
{
	int fd = open(path, O_RDONLY);
	size_t len = 0;

	if (fd < 0)
		return -errno;
	for (;;) {
		size_t want = size - 1 - len < chunk ? size - 1 - len : chunk;
		ssize_t n = read(fd, buf + len, want);

		if (n < 0) {
			int err = errno;
			close(fd);
			return -err;
		}
		if (n == 0 || want == 0)
			break;
		len += n;
	}
	buf[len] = 0;
	close(fd);
	return (long)len;
}

static long read_all(const char *path, char *buf, size_t size) { return read_chunked(path, buf, size, size); }

/* The value of an integer setting, or -1000000 when it cannot be read. */
static long read_int(const char *path)
{
	char buf[64];

	if (read_all(path, buf, sizeof(buf)) <= 0)
		return -1000000;
	return strtol(buf, NULL, 10);
}

static void check_dev_file(const char *path, int want_lines)
{
	static char one[16384], chunked[16384];
	long n = read_all(path, one, sizeof(one));
	int lines = 0;

	CHECK(n > 0);
	CHECK(!strncmp(one, dev_header, strlen(dev_header)));
	CHECK_EQ(strlen(dev_header), 200);
	/* Loopback's name is right-aligned in six columns, then the colon and
	 * sixteen counters. */
	char *lo = strstr(one, "\n    lo: ");
	CHECK(lo != NULL);
	if (lo) {
		unsigned long long v[16];
		int got = sscanf(lo + 9, "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu",
				 &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11],
				 &v[12], &v[13], &v[14], &v[15]);
		CHECK_EQ(got, 16);
	}
	for (char *p = one; *p; p++)
		lines += *p == '\n';
	if (want_lines)
		CHECK_EQ(lines, want_lines);
	/* Reads of 7 bytes restart at the right device each time. */
	CHECK_EQ(read_chunked(path, chunked, sizeof(chunked), 7), n);
	CHECK(!strcmp(one, chunked));
}

static void check_softnet_stat(void)
{
	static char buf[8192];
	long n = read_all("/proc/net/softnet_stat", buf, sizeof(buf));
	long cpus = sysconf(_SC_NPROCESSORS_ONLN);
	int lines = 0;

	CHECK(n > 0);
	for (char *line = buf; line && *line; line = strchr(line, '\n'), line = line ? line + 1 : NULL) {
		unsigned int col[15];
		int got = sscanf(line, "%8x %8x %8x %8x %8x %8x %8x %8x %8x %8x %8x %8x %8x %8x %8x", &col[0], &col[1],
				 &col[2], &col[3], &col[4], &col[5], &col[6], &col[7], &col[8], &col[9], &col[10],
				 &col[11], &col[12], &col[13], &col[14]);
		CHECK_EQ(got, 15);
		/* Column 13 names the CPU; the queue total is the sum of the two
		 * queue lengths; columns 4-9 are always zero. */
		CHECK_EQ(col[12], lines);
		CHECK_EQ(col[11], col[13] + col[14]);
		for (int i = 3; i < 9; i++)
			CHECK_EQ(col[i], 0);
		CHECK_EQ(strchr(line, '\n') - line, 15 * 9 - 1);
		lines++;
	}
	CHECK_EQ(lines, cpus);
}

static void check_ptype(void)
{
	static char buf[8192];

	CHECK(read_all("/proc/net/ptype", buf, sizeof(buf)) > 0);
	CHECK(!strncmp(buf, "Type Device      Function\n", 26));
	CHECK(read_all("/proc/net/dev_mcast", buf, sizeof(buf)) >= 0);
}

/* Writes text to a setting: 0 or the errno. */
static int set(const char *name, const char *text)
{
	char path[128];

	snprintf(path, sizeof(path), "/proc/sys/net/core/%s", name);
	return utest_write_file(path, text);
}

static long get(const char *name)
{
	char path[128];

	snprintf(path, sizeof(path), "/proc/sys/net/core/%s", name);
	return read_int(path);
}

static void check_global_settings(void)
{
	static const struct {
		const char *name, *value;
		int err;
	} writes[] = {
		{"dev_weight", "0", EINVAL},
		{"dev_weight_rx_bias", "0", EINVAL},
		{"netdev_budget_usecs", "7999", EINVAL},
		{"max_skb_frags", "18", EINVAL},
		{"max_skb_frags", "0", EINVAL},
		{"tstamp_allow_data", "2", EINVAL},
		{"netdev_unregister_timeout_secs", "3601", EINVAL},
		{"netdev_unregister_timeout_secs", "0", EINVAL},
		{"gro_normal_batch", "0", EINVAL},
		{"mem_pcpu_rsv", "255", EINVAL},
		{"devconf_inherit_init_net", "4", EINVAL},
		{"flow_limit_table_len", "0", EINVAL},
		{"flow_limit_table_len", "3", EINVAL},
		{"flow_limit_table_len", "1000", EINVAL},
	};
	static const struct {
		const char *name;
		long value;
	} initial[] = {
		{"netdev_max_backlog", 1000}, {"netdev_budget", 300}, {"netdev_budget_usecs", 8000},
		{"dev_weight", 64},	      {"gro_normal_batch", 8}, {"max_skb_frags", 17},
		{"message_cost", 5},	      {"message_burst", 10},   {"somaxconn", 4096},
		{"optmem_max", 131072},	      {"txrehash", 1},	       {"wmem_max", 212992},
		{"flow_limit_table_len", 4096}, {"netdev_unregister_timeout_secs", 10}, {"skb_defer_max", 64},
	};
	char buf[256];

	for (size_t i = 0; i < sizeof(initial) / sizeof(initial[0]); i++)
		if (get(initial[i].name) != initial[i].value) {
			fprintf(stderr, "%s: %ld, wanted %ld\n", initial[i].name, get(initial[i].name), initial[i].value);
			utest_failures++;
		}
	/* A refused write keeps the old value. */
	for (size_t i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		long before = get(writes[i].name);
		int err = set(writes[i].name, writes[i].value);
		if (err != writes[i].err || get(writes[i].name) != before) {
			fprintf(stderr, "%s = %s: errno %d (wanted %d), value %ld (was %ld)\n", writes[i].name,
				writes[i].value, err, writes[i].err, get(writes[i].name), before);
			utest_failures++;
		}
	}
	CHECK_EQ(set("flow_limit_table_len", "8192"), 0);
	CHECK_EQ(get("flow_limit_table_len"), 8192);
	CHECK_EQ(set("flow_limit_table_len", "4096"), 0);

	/* The key reads as 52 two-digit groups until a driver asks for it. */
	CHECK_EQ(read_all("/proc/sys/net/core/netdev_rss_key", buf, sizeof(buf)), 155 + 1);
	for (int i = 0; i < 52; i++)
		CHECK(buf[3 * i] == '0' && buf[3 * i + 1] == '0' && buf[3 * i + 2] == (i == 51 ? '\n' : ':'));
	CHECK_EQ(set("netdev_rss_key", "00"), EACCES);

	/* Flow-limit records: CPU 0 gets one and loses it again. */
	CHECK_EQ(read_all("/proc/sys/net/core/flow_limit_cpu_bitmap", buf, sizeof(buf)), 2);
	CHECK(!strcmp(buf, "0\n"));
	CHECK_EQ(set("flow_limit_cpu_bitmap", "1"), 0);
	read_all("/proc/sys/net/core/flow_limit_cpu_bitmap", buf, sizeof(buf));
	CHECK(!strcmp(buf, "1\n"));
	CHECK_EQ(set("flow_limit_cpu_bitmap", "0"), 0);
	read_all("/proc/sys/net/core/flow_limit_cpu_bitmap", buf, sizeof(buf));
	CHECK(!strcmp(buf, "0\n"));

	/* The socket flow table: sizes round up to a power of two, too large
	 * a size is refused and keeps the table, 0 removes it. */
	static const struct {
		const char *write;
		int err;
		long reads;
	} flows[] = {
		{"1000", 0, 1024},	{"536870913", EINVAL, 1024}, {"-1", EINVAL, 1024}, {"1024", 0, 1024},
		{"1", 0, 1},		{"0", 0, 0},		     {"0", 0, 0},
	};
	CHECK_EQ(get("rps_sock_flow_entries"), 0);
	for (size_t i = 0; i < sizeof(flows) / sizeof(flows[0]); i++) {
		int err = set("rps_sock_flow_entries", flows[i].write);
		long now = get("rps_sock_flow_entries");
		if (err != flows[i].err || now != flows[i].reads) {
			fprintf(stderr, "rps_sock_flow_entries = %s: errno %d (wanted %d), reads %ld (wanted %ld)\n",
				flows[i].write, err, flows[i].err, now, flows[i].reads);
			utest_failures++;
		}
	}

	CHECK_EQ(set("message_cost", "7"), 0);
	CHECK_EQ(get("message_cost"), 7);
	CHECK_EQ(set("message_cost", "5"), 0);
	CHECK_EQ(set("dev_weight", "32"), 0);
	CHECK_EQ(get("dev_weight"), 32);
	CHECK_EQ(set("dev_weight", "64"), 0);
}

static int cmp_names(const void *a, const void *b) { return strcmp(*(char *const *)a, *(char *const *)b); }

/* Run in a fresh network namespace. */
static int child_namespace(void)
{
	static const char *const want[] = {"optmem_max", "rmem_default", "rmem_max", "rps_default_mask",
					   "somaxconn", "txrehash", "wmem_default", "wmem_max"};
	static const char *const global[] = {"wmem_max", "rmem_max", "wmem_default", "rmem_default"};
	char *names[32];
	int n = 0;

	if (unshare(CLONE_NEWNET)) {
		perror("unshare");
		return 1;
	}
	/* Only the namespace's loopback device. */
	check_dev_file("/proc/self/net/dev", 3);

	DIR *d = opendir("/proc/sys/net/core");
	CHECK(d != NULL);
	for (struct dirent *e; d && (e = readdir(d)) && n < 32;)
		if (e->d_name[0] != '.')
			names[n++] = strdup(e->d_name);
	if (d)
		closedir(d);
	qsort(names, n, sizeof(names[0]), cmp_names);
	CHECK_EQ(n, sizeof(want) / sizeof(want[0]));
	for (int i = 0; i < n && i < (int)(sizeof(want) / sizeof(want[0])); i++)
		if (strcmp(names[i], want[i])) {
			fprintf(stderr, "child net/core[%d]: %s, wanted %s\n", i, names[i], want[i]);
			utest_failures++;
		}

	/* The buffer sizes are global: shown, never written from here. */
	for (size_t i = 0; i < sizeof(global) / sizeof(global[0]); i++) {
		char path[128];
		struct stat st;

		snprintf(path, sizeof(path), "/proc/sys/net/core/%s", global[i]);
		CHECK(stat(path, &st) == 0 && (st.st_mode & 0777) == 0444);
		CHECK_EQ(read_int(path), 212992);
		CHECK_EQ(utest_write_file(path, "300000"), EACCES);
	}
	/* This namespace's own value. */
	CHECK_EQ(get("somaxconn"), 4096);
	CHECK_EQ(set("somaxconn", "100"), 0);
	CHECK_EQ(get("somaxconn"), 100);
	CHECK_EQ(set("somaxconn", "-1"), EINVAL);
	CHECK(access("/proc/sys/net", F_OK) == 0);
	return utest_result();
}

int main(int argc, char **argv)
{
	utest_need_proc();
	if (argc > 1 && !strcmp(argv[1], "child"))
		return child_namespace();

	check_dev_file("/proc/net/dev", 0);
	check_softnet_stat();
	check_ptype();
	check_global_settings();

	int status = utest_run_self(argv[0], "child");
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* The child's change stayed in its namespace. */
	CHECK_EQ(get("somaxconn"), 4096);
	CHECK_EQ(get("wmem_max"), 212992);
	return utest_result();
}
