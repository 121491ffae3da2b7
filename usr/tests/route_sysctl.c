/* The route settings under /proc/sys/net/ipv4/route: their defaults as
 * read (times in seconds where the file converts), the floor under
 * min_pmtu, and flush, which takes any write and refuses reads. */
#include <stdlib.h>

#include "utest.h"

#define DIR "/proc/sys/net/ipv4/route/"

static int read_file(const char *name, char *buf, size_t len)
{
	int fd = open(name, O_RDONLY);
	ssize_t n;

	if (fd < 0)
		return -1;
	n = read(fd, buf, len - 1);
	close(fd);
	if (n < 0)
		return -1;
	buf[n] = 0;
	return (int)n;
}

static int write_file(const char *name, const char *text)
{
	int fd = open(name, O_WRONLY);
	ssize_t n;

	if (fd < 0)
		return -1;
	n = write(fd, text, strlen(text));
	close(fd);
	return n < 0 ? -1 : 0;
}

int main(void)
{
	static const struct {
		const char *name;
		const char *value;
	} defaults[] = {
		{"min_pmtu", "552\n"},       {"mtu_expires", "600\n"},      {"min_adv_mss", "256\n"},
		{"gc_timeout", "300\n"},     {"gc_interval", "60\n"},
		{"redirect_load", "5\n"},    {"redirect_number", "9\n"},    {"redirect_silence", "5120\n"},
		{"error_cost", "250\n"},     {"error_burst", "1250\n"},     {"gc_elasticity", "8\n"},
		{"max_size", "2147483647\n"}, {"gc_thresh", "-1\n"},
	};
	char buf[64], path[128];

	utest_need_proc();
	for (size_t i = 0; i < sizeof(defaults) / sizeof(defaults[0]); i++) {
		snprintf(path, sizeof(path), DIR "%s", defaults[i].name);
		CHECK(read_file(path, buf, sizeof(buf)) > 0);
		if (strcmp(buf, defaults[i].value))
			fprintf(stderr, "%s reads \"%s\"\n", defaults[i].name, buf);
		CHECK(strcmp(buf, defaults[i].value) == 0);
	}

	/* The floor: 68 is the least an IPv4 link carries. */
	CHECK(write_file(DIR "min_pmtu", "60\n") < 0 && errno == EINVAL);
	CHECK(write_file(DIR "min_pmtu", "1280\n") == 0);
	CHECK(read_file(DIR "min_pmtu", buf, sizeof(buf)) > 0 && strcmp(buf, "1280\n") == 0);
	CHECK(write_file(DIR "min_pmtu", "552\n") == 0);

	/* Seconds in, jiffies kept: 12 s read back as 12. */
	CHECK(write_file(DIR "mtu_expires", "12\n") == 0);
	CHECK(read_file(DIR "mtu_expires", buf, sizeof(buf)) > 0 && strcmp(buf, "12\n") == 0);
	CHECK(write_file(DIR "mtu_expires", "600\n") == 0);

	/* One setting in two units: milliseconds, and seconds rounded
	 * down. */
	CHECK(write_file(DIR "gc_min_interval_ms", "500\n") == 0);
	CHECK(read_file(DIR "gc_min_interval_ms", buf, sizeof(buf)) > 0 && strcmp(buf, "500\n") == 0);
	CHECK(read_file(DIR "gc_min_interval", buf, sizeof(buf)) > 0 && strcmp(buf, "0\n") == 0);
	CHECK(write_file(DIR "gc_min_interval", "2\n") == 0);
	CHECK(read_file(DIR "gc_min_interval_ms", buf, sizeof(buf)) > 0 && strcmp(buf, "2000\n") == 0);
	CHECK(write_file(DIR "gc_min_interval_ms", "500\n") == 0);

	/* flush: write-only, any text. */
	CHECK(read_file(DIR "flush", buf, sizeof(buf)) < 0);
	CHECK(write_file(DIR "flush", "whatever\n") == 0);
	CHECK(write_file(DIR "flush", "0\n") == 0);
	return utest_result();
}
