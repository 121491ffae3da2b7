/* Anonymous memory larger than the machine, read back byte for byte.
 *
 *   swapcheck fill MIB SEED
 *       maps MIB MiB, writes a pattern drawn from SEED (every eighth page
 *       written with zeros), then reads every byte back; exits 0 only if all match.
 *   swapcheck hold MIB SEED PUSH_MIB READY
 *       the same pattern in MIB MiB, then PUSH_MIB MiB touched and given
 *       back so that the pattern goes out to swap; creates the file READY
 *       and waits for SIGUSR1 (swapoff runs meanwhile), then checks.
 *   swapcheck fork MIB SEED PUSH_MIB
 *       the pattern pushed out as for hold, then a child checks it and
 *       writes over every page; the parent's copy must stay as it was.
 *   swapcheck file PATH MIB SEED
 *       writes the pattern into a new file PATH of MIB MiB through write(),
 *       then reads every byte back through read().
 *   swapcheck check PATH MIB SEED
 *       reads the pattern of an existing file back through a shared mapping.
 *   swapcheck push MIB
 *       touches MIB MiB of anonymous memory and gives it back, pushing
 *       what else is in memory out.
 *   swapcheck smaps PATH MIN_KIB
 *       maps the file PATH shared and, untouched, private and writable;
 *       both areas' "Swap:" lines in /proc/self/smaps must show at least
 *       MIN_KIB kB (the file's pages in swap, counted two ways).
 *   swapcheck collapse SEED
 *       the pattern in a 2 MiB-aligned piece of anonymous memory, half of
 *       it paged out (MADV_PAGEOUT); MADV_COLLAPSE must bring that half
 *       back and make the piece one huge page ("AnonHugePages: 2048 kB",
 *       no swap left), the pattern whole.
 *   swapcheck referenced SEED
 *       the pattern in a 2 MiB-aligned piece, up to 8 pages paged out and
 *       every reference forgotten (MADV_COLD); with 100 pages read again
 *       khugepaged leaves the piece (fewer than half its pages referenced
 *       while some are in swap), with 300 it brings those back and
 *       collapses it; both seen in the khugepaged trace events.
 *   swapcheck swapon PATH
 *       the swapon call itself on PATH, without busybox's own checks of
 *       the file first; prints the error and exits 1 when refused.
 *
 * Every check prints one line starting "swapcheck:"; a mismatch names the
 * first wrong byte. */
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/swap.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include "../tests/trace_instance.h"

#define PAGE 4096UL

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif
#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif
#ifndef MADV_COLD
#define MADV_COLD 20
#endif

static uint64_t word_at(uint64_t seed, uint64_t i)
{
	/* splitmix64 of the word index: any word can be recomputed alone. */
	uint64_t z = seed + (i + 1) * 0x9e3779b97f4a7c15ULL;
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

static int zero_page(uint64_t page) { return page % 8 == 3; }

/* The pattern of pages [first, first + bytes / PAGE) into mem. */
static void fill_at(uint64_t *mem, size_t bytes, uint64_t seed, size_t first)
{
	const size_t words = PAGE / 8;
	for (size_t p = first; p < first + bytes / PAGE; p++) {
		uint64_t *page = &mem[(p - first) * words];
		if (zero_page(p)) {
			memset(page, 0, PAGE);
			continue;
		}
		for (size_t w = 0; w < words; w++)
			page[w] = word_at(seed, p * words + w);
	}
}

/* The first wrong word of pages [first, ...) as a byte offset, or -1. */
static long long differs_at(const uint64_t *mem, size_t bytes, uint64_t seed, size_t first)
{
	const size_t words = PAGE / 8;
	for (size_t p = first; p < first + bytes / PAGE; p++) {
		const uint64_t *page = &mem[(p - first) * words];
		for (size_t w = 0; w < words; w++) {
			uint64_t want = zero_page(p) ? 0 : word_at(seed, p * words + w);
			if (page[w] != want) {
				printf("swapcheck: got %016llx, want %016llx\n", (unsigned long long)page[w],
				       (unsigned long long)want);
				return (long long)((p * words + w) * 8);
			}
		}
	}
	return -1;
}

#define CHUNK (1UL << 20)

/* A file written with the pattern by write(), read back by read(). */
static int file_round_trip(const char *path, size_t bytes, uint64_t seed)
{
	static uint64_t buf[CHUNK / 8];
	int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
	if (fd < 0) {
		perror("swapcheck: file");
		return 2;
	}
	for (size_t off = 0; off < bytes; off += CHUNK) {
		fill_at(buf, CHUNK, seed, off / PAGE);
		if (write(fd, buf, CHUNK) != (ssize_t)CHUNK) {
			perror("swapcheck: file write");
			return 2;
		}
	}
	for (size_t off = 0; off < bytes; off += CHUNK) {
		if (pread(fd, buf, CHUNK, (off_t)off) != (ssize_t)CHUNK) {
			perror("swapcheck: file read");
			return 2;
		}
		long long at = differs_at(buf, CHUNK, seed, off / PAGE);
		if (at >= 0) {
			printf("swapcheck: file FAIL at byte %lld\n", at);
			return 1;
		}
	}
	close(fd);
	printf("swapcheck: file ok %zu MiB\n", bytes >> 20);
	return 0;
}

/* A file's pattern read through a shared mapping (page faults). */
static int file_check(const char *path, size_t bytes, uint64_t seed)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		perror("swapcheck: check");
		return 2;
	}
	const uint64_t *mem = mmap(NULL, bytes, PROT_READ, MAP_SHARED, fd, 0);
	if (mem == MAP_FAILED) {
		perror("swapcheck: check mmap");
		return 2;
	}
	long long at = differs_at(mem, bytes, seed, 0);
	if (at >= 0) {
		printf("swapcheck: check FAIL at byte %lld\n", at);
		return 1;
	}
	printf("swapcheck: check ok %zu MiB\n", bytes >> 20);
	return 0;
}

static void fill(uint64_t *mem, size_t bytes, uint64_t seed) { fill_at(mem, bytes, seed, 0); }

/* 0 when every byte matches; otherwise prints the first difference. */
static int verify(const char *what, const uint64_t *mem, size_t bytes, uint64_t seed)
{
	const size_t words = PAGE / 8;
	size_t zero = 0;
	for (size_t p = 0; p < bytes / PAGE; p++) {
		for (size_t w = 0; w < words; w++) {
			uint64_t want = zero_page(p) ? 0 : word_at(seed, p * words + w);
			uint64_t got = mem[p * words + w];
			if (got != want) {
				printf("swapcheck: %s FAIL at byte %zu: %016llx, want %016llx\n", what,
				       (p * words + w) * 8, (unsigned long long)got, (unsigned long long)want);
				return 1;
			}
		}
		zero += zero_page(p);
	}
	printf("swapcheck: %s ok %zu MiB, %zu zero pages\n", what, bytes >> 20, zero);
	return 0;
}

static void *map(size_t bytes)
{
	void *mem = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (mem == MAP_FAILED) {
		perror("swapcheck: mmap");
		exit(2);
	}
	return mem;
}

/* Memory touched after the pattern pushes the pattern out. */
static void push_out(size_t push)
{
	char *filler = map(push);
	for (size_t off = 0; off < push; off += PAGE)
		filler[off] = 1;
	munmap(filler, push);
}

/* The "Swap:" figure of the smaps record of the area starting at addr. */
static long smaps_swap_kb(const char *smaps, void *addr)
{
	char head[32];
	snprintf(head, sizeof(head), "%lx-", (unsigned long)addr);
	for (const char *line = smaps; line && *line; line = strchr(line, '\n'), line = line ? line + 1 : NULL) {
		if (strncmp(line, head, strlen(head)))
			continue;
		const char *swap = strstr(line, "\nSwap:");
		return swap ? strtol(swap + 6, NULL, 10) : -1;
	}
	return -1;
}

static int smaps_check(const char *path, long min_kb)
{
	static char smaps[1 << 20];
	int fd = open(path, O_RDWR);
	off_t size = fd < 0 ? -1 : lseek(fd, 0, SEEK_END);
	if (size <= 0) {
		perror("swapcheck: smaps file");
		return 2;
	}
	void *shared = mmap(NULL, size, PROT_READ, MAP_SHARED, fd, 0);
	void *priv = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	if (shared == MAP_FAILED || priv == MAP_FAILED) {
		perror("swapcheck: smaps mmap");
		return 2;
	}
	int smaps_fd = open("/proc/self/smaps", O_RDONLY);
	size_t len = 0;
	ssize_t got;
	while (smaps_fd >= 0 && len < sizeof(smaps) - 1 && (got = read(smaps_fd, smaps + len, sizeof(smaps) - 1 - len)) > 0)
		len += got;
	smaps[len] = 0;
	long shared_kb = smaps_swap_kb(smaps, shared), priv_kb = smaps_swap_kb(smaps, priv);
	int bad = shared_kb < min_kb || priv_kb < min_kb;
	printf("swapcheck: smaps %s shared %ld kB private %ld kB in swap (at least %ld)\n", bad ? "FAIL" : "ok",
	       shared_kb, priv_kb, min_kb);
	return bad;
}

/* A field of the smaps record of the area starting at addr, in kB. */
static long smaps_kb(void *addr, const char *field)
{
	static char smaps[1 << 20];
	int fd = open("/proc/self/smaps", O_RDONLY);
	size_t len = 0;
	ssize_t got;
	char head[32];

	while (fd >= 0 && len < sizeof(smaps) - 1 && (got = read(fd, smaps + len, sizeof(smaps) - 1 - len)) > 0)
		len += got;
	smaps[len] = 0;
	if (fd >= 0)
		close(fd);
	snprintf(head, sizeof(head), "%lx-", (unsigned long)addr);
	for (const char *line = smaps; line && *line; line = strchr(line, '\n'), line = line ? line + 1 : NULL) {
		if (strncmp(line, head, strlen(head)))
			continue;
		const char *f = strstr(line, field);
		return f ? strtol(f + strlen(field), NULL, 10) : -1;
	}
	return -1;
}

static int collapse_check(uint64_t seed)
{
	const size_t huge = 2UL << 20;
	char *raw = map(2 * huge);
	uint64_t *mem = (uint64_t *)(((unsigned long)raw + huge - 1) & ~(huge - 1));
	long swapped, anon_huge, left;

	/* Small pages to begin with, whatever the machine's default. */
	madvise(mem, huge, MADV_NOHUGEPAGE);
	fill(mem, huge, seed);
	madvise(mem, huge, MADV_HUGEPAGE);
	if (madvise(mem, huge / 2, MADV_PAGEOUT)) {
		perror("swapcheck: MADV_PAGEOUT");
		return 2;
	}
	swapped = smaps_kb(mem, "\nSwap:");
	/* EAGAIN is the temporary answer (a page still locked by its
	 * write-out, say): asked again, the collapse goes on from there. */
	int r, tries = 0;
	while ((r = madvise(mem, huge, MADV_COLLAPSE)) && errno == EAGAIN && ++tries < 1000)
		usleep(10000);
	printf("swapcheck: collapse asked %d times\n", tries + 1);
	if (r) {
		printf("swapcheck: collapse FAIL: MADV_COLLAPSE: errno %d (%ld kB were in swap)\n", errno, swapped);
		return 1;
	}
	anon_huge = smaps_kb(mem, "\nAnonHugePages:");
	left = smaps_kb(mem, "\nSwap:");
	if (swapped <= 0 || anon_huge != 2048 || left != 0) {
		printf("swapcheck: collapse FAIL: %ld kB in swap before, AnonHugePages %ld kB and %ld kB in swap after\n",
		       swapped, anon_huge, left);
		return 1;
	}
	printf("swapcheck: collapse brought back %ld kB from swap\n", swapped);
	return verify("collapse", mem, huge, seed);
}

static volatile sig_atomic_t go;
static void on_usr1(int sig) { go = 1; }

#define THP "/sys/kernel/mm/transparent_hugepage/"

/* Reads pages [first, first + n) of mem, marking them referenced. */
static void read_pages(const uint64_t *mem, size_t first, size_t n)
{
	for (size_t p = first; p < first + n; p++)
		(void)*(volatile const uint64_t *)&mem[p * (PAGE / 8)];
}

/* Waits up to 20 s for a khugepaged record of the event with the texts. */
static const char *wait_record(struct utest_trace *t, const char *event, const char *a, const char *b)
{
	for (int i = 0; i < 400; i++) {
		if (utest_trace_has(t, event, a, b, NULL))
			return utest_trace_find(t, event, a, b, NULL);
		usleep(50000);
	}
	return utest_trace_find(t, event, a, b, NULL);
}

static int referenced_check(uint64_t seed)
{
	static struct utest_trace t;
	const size_t huge = 2UL << 20, out = 8;
	char *raw = map(2 * huge), enabled[64] = "", sleep_ms[32] = "";
	uint64_t *mem = (uint64_t *)(((unsigned long)raw + huge - 1) & ~(huge - 1));
	const char *rec;
	long ref;
	int r;

	madvise(mem, huge, MADV_NOHUGEPAGE);
	fill(mem, huge, seed);
	CHECK_EQ(madvise(mem, out * PAGE, MADV_PAGEOUT), 0);
	/* A page still in the addition batch is not paged out. */
	long swapped = smaps_kb(mem, "\nSwap:") / 4;
	char unmapped[48], swapped_in[48];
	CHECK(swapped > 0 && swapped <= (long)out);
	snprintf(unmapped, sizeof(unmapped), "unmapped=%ld", swapped);
	CHECK_EQ(madvise(mem, huge, MADV_COLD), 0);
	read_pages(mem, out, 100);

	utest_trace_start(&t, "swapcheck", "huge_memory");
	CHECK(utest_read_file(THP "enabled", enabled, sizeof(enabled)) > 0);
	CHECK(utest_read_file(THP "khugepaged/scan_sleep_millisecs", sleep_ms, sizeof(sleep_ms)) > 0);
	CHECK_EQ(utest_write_file(THP "enabled", "madvise"), 0);
	CHECK_EQ(utest_write_file(THP "khugepaged/scan_sleep_millisecs", "100"), 0);
	CHECK_EQ(madvise(mem, huge, MADV_HUGEPAGE), 0);
	rec = wait_record(&t, "mm_khugepaged_scan_pmd", "status=lack_referenced_page, ", unmapped);
	ref = utest_trace_field(rec, "referenced");
	CHECK(ref >= 100 && ref < 256);
	CHECK_EQ(smaps_kb(mem, "\nAnonHugePages:"), 0);

	/* A collapse that meets a page still locked by its write-out gives up
	 * (page_locked) after bringing some pages back, and the next scan
	 * finds fewer in swap: the one that succeeds may count fewer. */
	read_pages(mem, out + 100, 200);
	rec = wait_record(&t, "mm_khugepaged_scan_pmd", "status=succeeded, ", "");
	CHECK(utest_trace_field(rec, "referenced") >= 256);
	long left = utest_trace_field(rec, "unmapped");
	CHECK(left > 0 && left <= swapped);
	snprintf(swapped_in, sizeof(swapped_in), "swapped_in=%ld, ", left);
	CHECK(wait_record(&t, "mm_collapse_huge_page_swapin", swapped_in, ", ret=1"));
	CHECK(wait_record(&t, "mm_collapse_huge_page", "isolated=1, status=succeeded", ""));
	CHECK_EQ(smaps_kb(mem, "\nAnonHugePages:"), 2048);
	CHECK_EQ(smaps_kb(mem, "\nSwap:"), 0);

	/* The boot's own settings again; the values read end in a newline. */
	enabled[strcspn(enabled, "]")] = 0;
	CHECK_EQ(utest_write_file(THP "enabled", strchr(enabled, '[') ? strchr(enabled, '[') + 1 : "never"), 0);
	CHECK_EQ(utest_write_file(THP "khugepaged/scan_sleep_millisecs", sleep_ms), 0);
	utest_trace_stop(&t);
	r = verify("referenced", mem, huge, seed);
	return r || utest_failures ? 1 : 0;
}

int main(int argc, char **argv)
{
	if (argc == 4 && !strcmp(argv[1], "fill")) {
		const size_t bytes = strtoul(argv[2], NULL, 0) << 20;
		const uint64_t seed = strtoull(argv[3], NULL, 0);
		uint64_t *mem = map(bytes);
		fill(mem, bytes, seed);
		return verify("fill", mem, bytes, seed);
	}
	if (argc == 6 && !strcmp(argv[1], "hold")) {
		const size_t bytes = strtoul(argv[2], NULL, 0) << 20;
		const uint64_t seed = strtoull(argv[3], NULL, 0);
		const size_t push = strtoul(argv[4], NULL, 0) << 20;
		sigset_t usr1, old;
		sigemptyset(&usr1);
		sigaddset(&usr1, SIGUSR1);
		sigprocmask(SIG_BLOCK, &usr1, &old);
		signal(SIGUSR1, on_usr1);

		uint64_t *mem = map(bytes);
		fill(mem, bytes, seed);
		push_out(push);

		int fd = open(argv[5], O_CREAT | O_WRONLY, 0644);
		if (fd < 0) {
			perror("swapcheck: ready file");
			return 2;
		}
		close(fd);
		while (!go)
			sigsuspend(&old);
		return verify("hold", mem, bytes, seed);
	}
	if (argc == 5 && !strcmp(argv[1], "fork")) {
		const size_t bytes = strtoul(argv[2], NULL, 0) << 20;
		const uint64_t seed = strtoull(argv[3], NULL, 0);
		uint64_t *mem = map(bytes);
		fill(mem, bytes, seed);
		push_out(strtoul(argv[4], NULL, 0) << 20);
		pid_t child = fork();
		if (child < 0) {
			perror("swapcheck: fork");
			return 2;
		}
		if (child == 0) {
			int bad = verify("fork child", mem, bytes, seed);
			/* Shared slots: a write must copy, never reach the parent. */
			for (size_t off = 0; off < bytes; off += PAGE)
				mem[off / 8] = ~0ULL;
			_exit(bad);
		}
		int status;
		if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status)) {
			printf("swapcheck: fork FAIL in the child (status %#x)\n", status);
			return 1;
		}
		return verify("fork parent", mem, bytes, seed);
	}
	if (argc == 5 && !strcmp(argv[1], "file"))
		return file_round_trip(argv[2], strtoul(argv[3], NULL, 0) << 20, strtoull(argv[4], NULL, 0));
	if (argc == 5 && !strcmp(argv[1], "check"))
		return file_check(argv[2], strtoul(argv[3], NULL, 0) << 20, strtoull(argv[4], NULL, 0));
	if (argc == 4 && !strcmp(argv[1], "smaps"))
		return smaps_check(argv[2], strtol(argv[3], NULL, 0));
	if (argc == 3 && !strcmp(argv[1], "swapon")) {
		if (swapon(argv[2], 0) == 0)
			return 0;
		printf("swapcheck: swapon %s: %s\n", argv[2], strerror(errno));
		return 1;
	}
	if (argc == 3 && !strcmp(argv[1], "collapse"))
		return collapse_check(strtoull(argv[2], NULL, 0));
	if (argc == 3 && !strcmp(argv[1], "referenced"))
		return referenced_check(strtoull(argv[2], NULL, 0));
	if (argc == 3 && !strcmp(argv[1], "push")) {
		push_out(strtoul(argv[2], NULL, 0) << 20);
		return 0;
	}
	fprintf(stderr, "usage: swapcheck fill MIB SEED | hold MIB SEED PUSH_MIB READY | fork MIB SEED PUSH_MIB"
			" | file PATH MIB SEED | check PATH MIB SEED | smaps PATH MIN_KIB | collapse SEED | referenced SEED"
			" | push MIB"
			" | swapon PATH\n");
	return 2;
}
