/* /proc/crypto: one record per registered algorithm, separated by blank
 * lines; the built-in checksums and hashes are there, tested at start-up,
 * with their sizes. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>

#include "utest.h"

static char text[65536];

/* The record whose driver line names driver, or NULL. */
static const char *record_of(const char *driver)
{
	char line[128];
	const char *p;

	snprintf(line, sizeof(line), "\ndriver       : %s\n", driver);
	p = strstr(text, line);
	if (!p)
		return NULL;
	while (p > text && !(p[-1] == '\n' && (p - 1 == text || p[-2] == '\n')))
		p--;
	return p;
}

/* Whether the record holds the line before its end. */
static int has_line(const char *rec, const char *want)
{
	const char *end = strstr(rec, "\n\n");
	const char *p = strstr(rec, want);

	return p && (!end || p < end);
}

int main(void)
{
	static const struct {
		const char *name, *driver, *digestsize;
	} algs[] = {
		{"crc32c", "crc32c-generic", "4"},
		{"crct10dif", "crct10dif-generic", "2"},
		{"crc64-rocksoft", "crc64-rocksoft-generic", "8"},
		{"sha224", "sha224-generic", "28"},
		{"sha256", "sha256-generic", "32"},
	};
	char want[128];
	int fd, n, len = 0;

	utest_need_proc();
	fd = open("/proc/crypto", O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return utest_result();
	while ((n = read(fd, text + len, sizeof(text) - 1 - len)) > 0)
		len += n;
	close(fd);
	text[len] = 0;
	CHECK(len > 0);

	for (unsigned int i = 0; i < sizeof(algs) / sizeof(algs[0]); i++) {
		const char *rec = record_of(algs[i].driver);

		CHECK(rec != NULL);
		if (!rec) {
			fprintf(stderr, "no record of %s\n", algs[i].driver);
			continue;
		}
		snprintf(want, sizeof(want), "name         : %s\n", algs[i].name);
		CHECK(has_line(rec, want));
		CHECK(has_line(rec, "selftest     : passed\n"));
		CHECK(has_line(rec, "type         : shash\n"));
		snprintf(want, sizeof(want), "digestsize   : %s\n", algs[i].digestsize);
		CHECK(has_line(rec, want));
	}
	return utest_result();
}
