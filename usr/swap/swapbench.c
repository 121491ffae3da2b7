/* swapbench MIB DISK: the cost of swapping, meant for one processor under
 * "-icount shift=0", where the time-stamp counter counts executed
 * instructions. MIB MiB of anonymous memory (more than the machine has)
 * are written page by page, then read back page by page; for each pass it
 * prints "swapbench: NAME: O pages out, I pages in, R disk reads (S KiB),
 * W disk writes (T KiB), X busy instructions per page moved (+-E)", busy
 * being the counter's advance less idle and I/O-wait time (/proc/stat),
 * and pages moved being pages out plus pages in (/proc/vmstat). DISK is
 * the swap device's name in /sys/block. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "../bench/icount.h"

#define PAGE 4096UL


static uint64_t vmstat(const char *name)
{
	static char buf[16384];
	if (!read_file("/proc/vmstat", buf, sizeof(buf)))
		return 0;
	size_t len = strlen(name);
	for (char *line = buf; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL)
		if (!strncmp(line, name, len) && line[len] == ' ')
			return strtoull(line + len + 1, NULL, 10);
	return 0;
}

static char stat_path[128];

struct mark {
	uint64_t tsc, idle, out, in, reads, rsect, writes, wsect;
};

static struct mark mark(void)
{
	struct mark m = {rdtsc(), idle_ns(), vmstat("pswpout"), vmstat("pswpin"), 0, 0, 0, 0};
	char buf[256];
	unsigned long long v[7] = {0};
	if (read_file(stat_path, buf, sizeof(buf)))
		sscanf(buf, "%llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
	m.reads = v[0], m.rsect = v[2], m.writes = v[4], m.wsect = v[6];
	return m;
}

static void report(const char *name, struct mark a)
{
	struct mark b = mark();
	uint64_t tsc = b.tsc - a.tsc, idle = b.idle - a.idle;
	uint64_t busy = tsc > idle ? tsc - idle : 0;
	uint64_t moved = (b.out - a.out) + (b.in - a.in);
	if (!moved)
		moved = 1;
	printf("swapbench: %s: %llu pages out, %llu pages in, %llu disk reads (%llu KiB), %llu disk writes (%llu KiB), "
	       "%llu busy instructions per page moved (+-%llu)\n",
	       name, (unsigned long long)(b.out - a.out), (unsigned long long)(b.in - a.in),
	       (unsigned long long)(b.reads - a.reads), (unsigned long long)(b.rsect - a.rsect) / 2,
	       (unsigned long long)(b.writes - a.writes), (unsigned long long)(b.wsect - a.wsect) / 2,
	       (unsigned long long)(busy / moved), (unsigned long long)(20000000ull / moved));
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: swapbench MIB DISK\n");
		return 2;
	}
	const size_t bytes = strtoul(argv[1], NULL, 0) << 20;
	snprintf(stat_path, sizeof(stat_path), "/sys/block/%s/stat", argv[2]);
	uint64_t *mem = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (mem == MAP_FAILED) {
		perror("swapbench: mmap");
		return 2;
	}
	const size_t words = PAGE / 8, pages = bytes / PAGE;

	struct mark a = mark();
	for (size_t p = 0; p < pages; p++)
		for (size_t w = 0; w < words; w++)
			mem[p * words + w] = p * 0x9e3779b97f4a7c15ULL + w;
	report("write", a);

	a = mark();
	for (size_t p = 0; p < pages; p++)
		if (mem[p * words] != p * 0x9e3779b97f4a7c15ULL || mem[p * words + words - 1] != p * 0x9e3779b97f4a7c15ULL + words - 1) {
			printf("swapbench: FAIL page %zu came back wrong\n", p);
			return 1;
		}
	report("read back", a);
	printf("swapbench: summary: 2 passes\n");
	return 0;
}
