/* Symbolic links of every target length, made and removed on tmpfs,
 * devtmpfs and ramfs, some while a descriptor still holds them: a long
 * target lives in a page of the link's own, which must go with the link
 * (tmpfs's shared-memory count comes back to where it was). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "utest.h"

/* The Shmem line of /proc/meminfo, in kB; -1 when absent. */
static long shmem_kb(void)
{
	char line[128];
	long kb = -1;
	FILE *f = fopen("/proc/meminfo", "r");

	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f))
		if (sscanf(line, "Shmem: %ld kB", &kb) == 1)
			break;
	fclose(f);
	return kb;
}

int main(void)
{
	static const struct {
		const char *type, *dir;
	} fs[] = {
		{"tmpfs", "/mnt_link_tmpfs"},
		{"devtmpfs", "/mnt_link_devtmpfs"},
		{"ramfs", "/mnt_link_ramfs"},
	};
	static const size_t lengths[] = {1, 100, 127, 128, 200, 1000, 4000, 4095};
	static char target[4096], got[4096];

	for (unsigned f = 0; f < sizeof(fs) / sizeof(fs[0]); f++) {
		long before;

		CHECK(mkdir(fs[f].dir, 0755) == 0 || errno == EEXIST);
		if (mount(fs[f].type, fs[f].dir, fs[f].type, 0, NULL)) {
			fprintf(stderr, "mount %s: errno %d\n", fs[f].type, errno);
			utest_failures++;
			continue;
		}
		before = shmem_kb();
		for (int round = 0; round < 50; round++) {
			for (unsigned l = 0; l < sizeof(lengths) / sizeof(lengths[0]); l++) {
				char path[128];
				ssize_t n;
				int fd = -1;

				memset(target, 'a' + l, lengths[l]);
				target[lengths[l]] = '\0';
				snprintf(path, sizeof(path), "%s/l%u", fs[f].dir, l);
				if (symlink(target, path)) {
					fprintf(stderr, "%s: symlink of %zu bytes: errno %d\n", fs[f].type, lengths[l], errno);
					utest_failures++;
					continue;
				}
				n = readlink(path, got, sizeof(got));
				if (n != (ssize_t)lengths[l] || memcmp(got, target, lengths[l])) {
					fprintf(stderr, "%s: link of %zu bytes reads back %zd bytes\n", fs[f].type, lengths[l], n);
					utest_failures++;
				}
				/* Every other round the link outlives its name for a while. */
				if (round & 1)
					fd = open(path, O_PATH | O_NOFOLLOW);
				CHECK_EQ(unlink(path), 0);
				if (fd >= 0)
					close(fd);
			}
		}
		/* A lost page per long link would be some 1000 kB; the
		 * counter itself may lag by what processors keep uncounted. */
		if (!strcmp(fs[f].type, "tmpfs") || !strcmp(fs[f].type, "devtmpfs")) {
			long after = shmem_kb();

			if (after - before > 256) {
				fprintf(stderr, "%s: Shmem %ld kB before, %ld kB after\n", fs[f].type, before, after);
				utest_failures++;
			}
		}
		CHECK_EQ(umount2(fs[f].dir, MNT_DETACH), 0);
	}
	return utest_result();
}
