/* Trace events of one system read by a user program from a trace
 * instance of its own, so that nothing enabled elsewhere in a shared boot
 * mixes into its records: start, clear, find a record by its texts, read
 * a number from it, stop. */
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utest.h"

#define UTEST_TRACING "/sys/kernel/tracing"

struct utest_trace {
	char dir[128];
	char system[32];
	int own_sysfs, own_tracefs;
	char text[1 << 18];
	char line[512];
};

/* Makes instance NAME and enables every event of SYSTEM in it, mounting
 * sysfs and tracefs where they are not. */
static inline void utest_trace_start(struct utest_trace *t, const char *name, const char *system)
{
	char path[256];
	struct stat st;

	t->own_sysfs = t->own_tracefs = 0;
	if (stat("/sys/kernel", &st)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
		t->own_sysfs = 1;
	}
	if (stat(UTEST_TRACING "/trace", &st)) {
		CHECK_EQ(mount("nodev", UTEST_TRACING, "tracefs", 0, NULL), 0);
		t->own_tracefs = 1;
	}
	snprintf(t->dir, sizeof(t->dir), UTEST_TRACING "/instances/%s", name);
	snprintf(t->system, sizeof(t->system), "%s", system);
	CHECK_EQ(mkdir(t->dir, 0755), 0);
	snprintf(path, sizeof(path), "%s/events/%s/enable", t->dir, system);
	CHECK_EQ(utest_write_file(path, "1"), 0);
}

static inline void utest_trace_stop(struct utest_trace *t)
{
	char path[256];

	snprintf(path, sizeof(path), "%s/events/%s/enable", t->dir, t->system);
	CHECK_EQ(utest_write_file(path, "0"), 0);
	CHECK_EQ(rmdir(t->dir), 0);
	if (t->own_tracefs)
		CHECK_EQ(umount(UTEST_TRACING), 0);
	if (t->own_sysfs)
		CHECK_EQ(umount("/sys"), 0);
}

static inline void utest_trace_clear(struct utest_trace *t)
{
	char path[256];

	snprintf(path, sizeof(path), "%s/trace", t->dir);
	close(open(path, O_WRONLY | O_TRUNC));
}

/* The first record of the event holding every text of the list (NULL
 * ended), as one line, or NULL; the trace is read again each time. */
static inline const char *utest_trace_vlookup(struct utest_trace *t, const char *event, va_list ap0)
{
	char path[256], name[64];
	int fd, n = 0;

	snprintf(path, sizeof(path), "%s/trace", t->dir);
	fd = open(path, O_RDONLY);
	if (fd < 0)
		return NULL;
	for (long r; n < (int)sizeof(t->text) - 1 && (r = read(fd, t->text + n, sizeof(t->text) - 1 - n)) > 0;)
		n += (int)r;
	close(fd);
	t->text[n] = 0;
	snprintf(name, sizeof(name), " %s: ", event);
	for (char *l = t->text, *end; *l; l = *end ? end + 1 : end) {
		end = strchr(l, '\n');
		if (!end)
			end = l + strlen(l);
		snprintf(t->line, sizeof(t->line), "%.*s", (int)(end - l), l);
		if (!strstr(t->line, name))
			continue;
		va_list ap;
		va_copy(ap, ap0);
		const char *want;
		while ((want = va_arg(ap, const char *)) && strstr(t->line, want))
			;
		va_end(ap);
		if (!want)
			return t->line;
	}
	return NULL;
}

/* A record that must be there: its absence shows what was. */
static inline const char *utest_trace_find(struct utest_trace *t, const char *event, ...)
{
	va_list ap;
	va_start(ap, event);
	const char *line = utest_trace_vlookup(t, event, ap);
	va_end(ap);
	if (!line)
		printf("utest: no %s record with the texts asked for in:\n%s\n", event, t->text);
	return line;
}

static inline int utest_trace_has(struct utest_trace *t, const char *event, ...)
{
	va_list ap;
	va_start(ap, event);
	const char *line = utest_trace_vlookup(t, event, ap);
	va_end(ap);
	return line != NULL;
}

/* The number after " NAME=" (or " NAME ", for formats that put a blank
 * between) in a record, or -1. */
static inline long utest_trace_field(const char *line, const char *name)
{
	char key[64];
	const char *p;

	snprintf(key, sizeof(key), " %s=", name);
	p = line ? strstr(line, key) : NULL;
	if (!p) {
		snprintf(key, sizeof(key), " %s ", name);
		p = line ? strstr(line, key) : NULL;
	}
	return p ? strtol(p + strlen(key), NULL, 0) : -1;
}
