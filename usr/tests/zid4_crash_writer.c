/*
 * The seeded writer of the zid4 crash check (tools/zid4-crash.py).
 *
 *   zid4-crash-writer write SEED ROUNDS DIR
 *   zid4-crash-writer verify SEED DIR
 *
 * write: round k works only in DIR/r<k>: creates, appends, truncates,
 * renames, hard links, files unlinked while still open (kept open, so a
 * crash leaves them as orphans), extended attributes; round 1 also
 * writes a 64 MiB file, round 2 2,000 small files. Every byte of file id
 * F at offset O is byte(SEED, F, O), so any copy can be checked without
 * a record of the data. A round ends by fsyncing what it touched and
 * writing DIR/manifest.<k> (written, fsynced, renamed, the directory
 * fsynced), then prints "ROUND k SYNCED"; it starts with "ROUND k START"
 * and prints "ROUND k AT m" at twelve points on the way.
 *
 * verify: K is the last round with a manifest. Rounds 1..K must match
 * their manifests exactly (names, sizes, every byte, attributes); the
 * directory of round K+1, if any, may hold only bytes that were written
 * (or zeroes). Prints "VERIFY K OK" and exits 0, or "VERIFY FAIL ..." and
 * exits 1.
 *
 * ZID4_CRASH_CASEFOLD=1 (an image with case folding): write makes DIR
 * case-folding (chattr +F) before round 1, so every round's directory,
 * round 2's hashed one of 2,000 names among them, inherits it; verify
 * also requires the flag on each round's directory and finds each name
 * of its manifest in upper case.
 *
 * ZID4_CRASH_NAMES=N: round 2 makes N small files instead of 2,000 (at
 * least 200, so that its directory still spans several blocks and is
 * hashed on either block size).
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "inode_flags.h"

static uint64_t seed;
static int failures;

#define FAIL(...)                                   \
	do {                                        \
		printf("VERIFY FAIL " __VA_ARGS__); \
		printf("\n");                       \
		failures++;                         \
	} while (0)

static uint64_t mix(uint64_t x)
{
	x += 0x9e3779b97f4a7c15ULL;
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
	return x ^ (x >> 31);
}

/* The bytes of file `id` from `off`, `len` of them. */
static void fill(uint64_t id, uint64_t off, unsigned char *buf, size_t len)
{
	uint64_t w = mix(seed ^ (id << 24) ^ (off >> 3));
	for (size_t i = 0; i < len; i++) {
		uint64_t o = off + i;
		if (i && !(o & 7))
			w = mix(seed ^ (id << 24) ^ (o >> 3));
		buf[i] = (unsigned char)(w >> ((o & 7) * 8));
	}
}

static uint64_t rng_state;
static uint64_t rnd(uint64_t n)
{
	rng_state = mix(rng_state);
	return n ? rng_state % n : 0;
}

static void die(const char *what, const char *path)
{
	printf("WRITER FAIL %s %s: %s\n", what, path, strerror(errno));
	fflush(stdout);
	exit(2);
}

static unsigned char chunk[1 << 20];

/* Writes bytes [from, to) of file id into fd at their offsets. */
static void write_range(int fd, uint64_t id, uint64_t from, uint64_t to, const char *path)
{
	while (from < to) {
		size_t n = to - from > sizeof(chunk) ? sizeof(chunk) : (size_t)(to - from);
		fill(id, from, chunk, n);
		if (pwrite(fd, chunk, n, (off_t)from) != (ssize_t)n)
			die("pwrite", path);
		from += n;
	}
}

static void fsync_path(const char *path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0 || fsync(fd))
		die("fsync", path);
	close(fd);
}

struct file {
	char name[32];
	uint64_t id;
	uint64_t size;
	int xattr;
	int live;
};

#define MAX_FILES 2200
static struct file files[MAX_FILES];
static int nfiles;
/* Unlinked while open: never closed, so a crash leaves orphans. */
static int open_unlinked[64];
static int n_open_unlinked;

static void path_of(char *out, const char *dir, int k, const char *name)
{
	if (snprintf(out, 512, "%s/r%d/%s", dir, k, name) >= 512) {
		printf("WRITER FAIL path too long\n");
		exit(2);
	}
}

static void make_file(const char *dir, int k, uint64_t id, uint64_t size, const char *prefix)
{
	struct file *f = &files[nfiles++];
	memset(f, 0, sizeof(*f));
	snprintf(f->name, sizeof(f->name), "%s%llu", prefix, (unsigned long long)id);
	f->id = id;
	f->size = size;
	f->live = 1;
	char path[512];
	path_of(path, dir, k, f->name);
	int fd = open(path, O_CREAT | O_EXCL | O_WRONLY, 0644);
	if (fd < 0)
		die("create", path);
	write_range(fd, id, 0, size, path);
	close(fd);
}

/* Attribute changes make a file system's fast commits fall back to full
 * ones: ZID4_CRASH_XATTRS=0 leaves them out. ZID4_CRASH_STOP=k: round k
 * ends with fast commits only and waits there to be killed. */
static int with_xattrs = 1;
static int stop_round;
static int round2_names = 2000;
static int casefold;

static void set_casefold(const char *dir)
{
	int flags = get_flags(dir);
	if (flags < 0)
		die("lsattr", dir);
	if (set_flags(dir, flags | FL_CASEFOLD))
		die("chattr +F", dir);
}

/* A case-folding round directory finds name in upper case as the same file. */
static void check_folded(const char *dir, int k, const char *name, const struct stat *st)
{
	char upper[64], path[512];
	size_t i;
	for (i = 0; name[i] && i + 1 < sizeof(upper); i++)
		upper[i] = (char)(name[i] >= 'a' && name[i] <= 'z' ? name[i] - 'a' + 'A' : name[i]);
	upper[i] = 0;
	path_of(path, dir, k, upper);
	struct stat su;
	if (stat(path, &su) || su.st_ino != st->st_ino)
		FAIL("%s: not found as the file %s/r%d/%s", path, dir, k, name);
}

static void xattr_value(uint64_t id, unsigned char *v) { fill(id ^ 0x5a5aULL, 0, v, 32); }

/* The fast-commit statistics so far, each line after "FC " ("FC n
 * commits" counts the fsyncs they carried), on a file system that has
 * them. */
static void print_fast_commits(void)
{
	char line[128];
	FILE *f = fopen("/proc/fs/zid4/nvme0n1/fc_info", "r");
	if (!f)
		return;
	while (fgets(line, sizeof(line), f))
		printf("FC %s", line);
	fclose(f);
}

/* Points the host may kill at: "ROUND k AT m", m from 0 to 11. */
static void mark(int k, int m)
{
	printf("ROUND %d AT %d\n", k, m);
	fflush(stdout);
}

static void round_write(const char *dir, int k)
{
	char path[512], path2[512];
	printf("ROUND %d START\n", k);
	fflush(stdout);
	rng_state = seed * 1000 + (uint64_t)k;
	nfiles = 0;
	snprintf(path, sizeof(path), "%s/r%d", dir, k);
	if (mkdir(path, 0755))
		die("mkdir", path);
	fsync_path(dir);

	uint64_t base = (uint64_t)k * 100000;
	int count = k == 2 ? round2_names : 30;
	for (int i = 0; i < count; i++) {
		if (i % (count / 8) == 0)
			mark(k, i / (count / 8));
		make_file(dir, k, base + (uint64_t)i, k == 2 ? rnd(3000) : rnd(200000), "f");
	}
	if (k == 1)
		make_file(dir, k, base + 99999, 64ull << 20, "big");
	mark(k, 8);

	/* Appends, truncates (shorter only), renames, links, attributes. */
	for (int i = 0; i < 30 && i < nfiles; i++) {
		struct file *f = &files[rnd((uint64_t)nfiles)];
		path_of(path, dir, k, f->name);
		switch (rnd(4)) {
		case 0: {
			uint64_t more = rnd(50000);
			int fd = open(path, O_WRONLY);
			if (fd < 0)
				die("open", path);
			write_range(fd, f->id, f->size, f->size + more, path);
			close(fd);
			f->size += more;
			break;
		}
		case 1: {
			uint64_t to = f->size ? rnd(f->size) : 0;
			if (truncate(path, (off_t)to))
				die("truncate", path);
			f->size = to;
			break;
		}
		case 2: {
			char name[32];
			snprintf(name, sizeof(name), "g%llu", (unsigned long long)f->id);
			if (!strcmp(name, f->name))
				break;
			path_of(path2, dir, k, name);
			if (rename(path, path2))
				die("rename", path);
			strcpy(f->name, name);
			break;
		}
		case 3: {
			if (f->xattr || !with_xattrs)
				break;
			unsigned char v[32];
			xattr_value(f->id, v);
			if (setxattr(path, "user.crash", v, sizeof(v), 0))
				die("setxattr", path);
			f->xattr = 1;
			break;
		}
		}
	}
	for (int i = 0; i < 5 && nfiles < MAX_FILES; i++) {
		struct file *f = &files[rnd((uint64_t)nfiles)];
		if (f->name[0] == 'l')
			continue;
		char name[32];
		snprintf(name, sizeof(name), "l%d-%llu", i, (unsigned long long)f->id);
		path_of(path, dir, k, f->name);
		path_of(path2, dir, k, name);
		if (link(path, path2))
			die("link", path);
		struct file *l = &files[nfiles++];
		*l = *f;
		strcpy(l->name, name);
	}
	mark(k, 9);
	for (int i = 0; i < 2 && n_open_unlinked < 64; i++) {
		uint64_t id = base + 90000 + (uint64_t)i;
		snprintf(path, sizeof(path), "%s/r%d/u%llu", dir, k, (unsigned long long)id);
		int fd = open(path, O_CREAT | O_EXCL | O_RDWR, 0644);
		if (fd < 0)
			die("create", path);
		write_range(fd, id, 0, 100000, path);
		if (unlink(path))
			die("unlink", path);
		write_range(fd, id, 100000, 150000, path);
		open_unlinked[n_open_unlinked++] = fd;
	}

	mark(k, 10);
	/* Everything of the round on the disk, then its manifest. */
	for (int i = 0; i < nfiles; i++) {
		path_of(path, dir, k, files[i].name);
		fsync_path(path);
	}
	snprintf(path, sizeof(path), "%s/r%d", dir, k);
	fsync_path(path);
	mark(k, 11);
	snprintf(path, sizeof(path), "%s/manifest.%d.tmp", dir, k);
	FILE *m = fopen(path, "w");
	if (!m)
		die("manifest", path);
	for (int i = 0; i < nfiles; i++)
		fprintf(m, "%s %llu %llu %d\n", files[i].name, (unsigned long long)files[i].id,
			(unsigned long long)files[i].size, files[i].xattr);
	if (fflush(m) || fsync(fileno(m)))
		die("manifest", path);
	fclose(m);
	snprintf(path2, sizeof(path2), "%s/manifest.%d", dir, k);
	if (rename(path, path2))
		die("rename", path);
	/* The round that stops: the renamed manifest's fsync is a fast commit
	 * that carries the rename, so nothing of the round is in a full commit
	 * and the host's kill leaves it all to the fast-commit replay. */
	if (k == stop_round)
		fsync_path(path2);
	else
		fsync_path(dir);
	printf("ROUND %d SYNCED\n", k);
	print_fast_commits();
	fflush(stdout);
	if (k == stop_round)
		for (;;)
			pause();
}

/* The bytes of a file: exactly its stream (exact) or, for the killed
 * round, each byte its stream's or zero. */
static void check_bytes(const char *path, uint64_t id, uint64_t size, int exact)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		FAIL("%s: open: %s", path, strerror(errno));
		return;
	}
	static unsigned char want[1 << 16], got[1 << 16];
	uint64_t off = 0;
	for (;;) {
		ssize_t n = pread(fd, got, sizeof(got), (off_t)off);
		if (n < 0) {
			FAIL("%s: read at %llu: %s", path, (unsigned long long)off, strerror(errno));
			break;
		}
		if (n == 0)
			break;
		fill(id, off, want, (size_t)n);
		for (ssize_t i = 0; i < n; i++) {
			if (got[i] != want[i] && (exact || got[i] != 0)) {
				FAIL("%s: byte %llu is %u, written %u", path, (unsigned long long)(off + i), got[i],
				     want[i]);
				close(fd);
				return;
			}
		}
		off += (uint64_t)n;
	}
	close(fd);
	if (exact && off != size)
		FAIL("%s: %llu bytes, want %llu", path, (unsigned long long)off, (unsigned long long)size);
}

static int verify_round(const char *dir, int k)
{
	char path[512];
	snprintf(path, sizeof(path), "%s/manifest.%d", dir, k);
	FILE *m = fopen(path, "r");
	if (!m)
		return 0;
	int listed = 0;
	char name[64];
	unsigned long long id, size;
	int xattr;
	while (fscanf(m, "%63s %llu %llu %d", name, &id, &size, &xattr) == 4) {
		listed++;
		path_of(path, dir, k, name);
		struct stat st;
		if (stat(path, &st)) {
			FAIL("%s: %s", path, strerror(errno));
			continue;
		}
		check_bytes(path, id, size, 1);
		if (casefold)
			check_folded(dir, k, name, &st);
		if (xattr) {
			unsigned char want[32], got[64];
			xattr_value(id, want);
			ssize_t n = getxattr(path, "user.crash", got, sizeof(got));
			if (n != 32 || memcmp(got, want, 32))
				FAIL("%s: attribute user.crash (%zd bytes)", path, n);
		}
	}
	fclose(m);
	/* Nothing else: in particular no file unlinked while open. */
	snprintf(path, sizeof(path), "%s/r%d", dir, k);
	int flags = casefold ? get_flags(path) : 0;
	if (casefold && (flags < 0 || !(flags & FL_CASEFOLD)))
		FAIL("%s: flags %x, without +F", path, flags);
	DIR *d = opendir(path);
	int found = 0;
	if (!d) {
		FAIL("%s: %s", path, strerror(errno));
		return 1;
	}
	struct dirent *e;
	while ((e = readdir(d)))
		if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
			found++;
	closedir(d);
	if (found != listed)
		FAIL("%s: %d names, the manifest lists %d", path, found, listed);
	return 1;
}

/* The round that was killed: only written bytes, only its own names. */
static void verify_killed(const char *dir, int k)
{
	char path[512];
	snprintf(path, sizeof(path), "%s/r%d", dir, k);
	DIR *d = opendir(path);
	if (!d)
		return;
	struct dirent *e;
	while ((e = readdir(d))) {
		if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
			continue;
		const char *digits = e->d_name + strspn(e->d_name, "fgulbi");
		if (e->d_name[0] == 'l')
			digits = strchr(e->d_name, '-') ? strchr(e->d_name, '-') + 1 : digits;
		uint64_t id = strtoull(digits, NULL, 10);
		if (id / 100000 != (uint64_t)k) {
			FAIL("%s/%s: not a name of round %d", path, e->d_name, k);
			continue;
		}
		char file[1024];
		if (snprintf(file, sizeof(file), "%s/%s", path, e->d_name) >= (int)sizeof(file))
			continue;
		check_bytes(file, id, 0, 0);
	}
	closedir(d);
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	const char *x = getenv("ZID4_CRASH_XATTRS");
	with_xattrs = !x || strcmp(x, "0");
	const char *stop = getenv("ZID4_CRASH_STOP");
	stop_round = stop ? atoi(stop) : 0;
	const char *cf = getenv("ZID4_CRASH_CASEFOLD");
	casefold = cf && !strcmp(cf, "1");
	const char *names = getenv("ZID4_CRASH_NAMES");
	if (names) {
		round2_names = atoi(names);
		if (round2_names < 200 || round2_names > 2000) {
			fprintf(stderr, "ZID4_CRASH_NAMES=%s: not 200 to 2000\n", names);
			return 2;
		}
	}
	if (argc == 5 && !strcmp(argv[1], "write")) {
		seed = strtoull(argv[2], NULL, 10);
		int rounds = atoi(argv[3]);
		if (casefold)
			set_casefold(argv[4]);
		for (int k = 1; k <= rounds; k++)
			round_write(argv[4], k);
		printf("WRITER DONE\n");
		return 0;
	}
	if (argc == 4 && !strcmp(argv[1], "verify")) {
		seed = strtoull(argv[2], NULL, 10);
		int k = 1;
		while (verify_round(argv[3], k))
			k++;
		verify_killed(argv[3], k);
		if (failures)
			return 1;
		printf("VERIFY %d OK\n", k - 1);
		return 0;
	}
	fprintf(stderr, "usage: zid4-crash-writer write SEED ROUNDS DIR | verify SEED DIR\n");
	return 2;
}
