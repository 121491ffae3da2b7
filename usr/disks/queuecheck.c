/* A disk's queue in sysfs: queuecheck DISK LBS checks that
 * /sys/block/DISK/queue holds exactly the attributes of a multi-queue,
 * non-zoned disk without a scheduler, that its "mq" directory shows the
 * one hardware queue with every CPU under it, that the disk links to its
 * registered backing device, and writes a table of values to the
 * writable attributes, reading back what each leaves. Prints
 * "queuecheck: DISK ok" or one "queuecheck: FAIL ..." line per fault. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <uapi/korvu/blkdev.h>

/* Compares a disk's sysfs queue files with fixed texts, then writes to them and checks what each
   write leaves. main builds qdir first, as the helpers that read and write queue files depend on
   it; contents, mq and bdi then look at the disk before writes changes its settings, since
   contents expects the starting values. Directory checks turn a listing into one sorted string and
   compare it whole, so a missing and a surplus name both show. Failed checks add to the shared
   failures counter, and the run goes on. */
#define CHECK_PROG "queuecheck"
#include "check.h"

static char qdir[256];

/* The sorted names of a directory, blank-separated. */
static void listing(const char *path, char *out, size_t size)
{
	/* Holds at most 128 names; reading stops there. */
	char *names[128];
	int n = 0;
	/* Stays empty if the directory cannot be opened, so the caller's comparison with a nonempty
	   list fails. */
	out[0] = 0;
	DIR *d = opendir(path);
	if (!d)
		return;
	struct dirent *e;
	while ((e = readdir(d)) && n < 128)
		if (e->d_name[0] != '.')
			names[n++] = strdup(e->d_name);
	closedir(d);
	/* Insertion sort in strcmp order, which compares bytes, not numbers: "cpu10" comes before
	   "cpu2". Expected lists must follow the same order. */
	for (int i = 1; i < n; i++)
		for (int j = i; j > 0 && strcmp(names[j - 1], names[j]) > 0; j--) {
			char *t = names[j];
			names[j] = names[j - 1];
			names[j - 1] = t;
		}
	size_t len = 0;
	for (int i = 0; i < n; i++) {
		/* snprintf returns the length it wanted to write, not what fitted, so out must have room
		   for the whole list for size - len to stay valid. */
		len += (size_t)snprintf(out + len, size - len, "%s%s", i ? " " : "", names[i]);
		free(names[i]);
	}
}

/* The file's text without its last newline, or "" when unreadable. */
static const char *readf(const char *dir, const char *name)
{
	/* Shared by all calls: the text lasts only until the next one, so a caller that needs it
	   longer copies it, as bdi and writes do. */
	static char buf[4096];
	char path[512];
	snprintf(path, sizeof(path), "%s/%s", dir, name);
	buf[0] = 0;
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return buf;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	/* A failed read returns -1 and an empty file 0; both end as "". */
	buf[n > 0 ? n : 0] = 0;
	if (n > 0 && buf[n - 1] == '\n')
		buf[n - 1] = 0;
	return buf;
}

/* A read that must fail: the error number, or 0. */
static int read_errno(const char *name)
{
	char path[512], buf[64];
	snprintf(path, sizeof(path), "%s/%s", qdir, name);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return errno;
	errno = 0;
	ssize_t n = read(fd, buf, sizeof(buf));
	/* Taken before close, which may change errno. */
	int err = n < 0 ? errno : 0;
	close(fd);
	return err;
}

/* 0 or the error number of writing the text. */
static int writef(const char *name, const char *text)
{
	char path[512];
	snprintf(path, sizeof(path), "%s/%s", qdir, name);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	ssize_t n = write(fd, text, strlen(text));
	/* A short write gives -1, which is no error number and so matches no expected result. */
	int err = n < 0 ? errno : (n == (ssize_t)strlen(text) ? 0 : -1);
	close(fd);
	return err;
}

/* Must stay in the strcmp order that listing produces, one blank between names: io_timeout stands
   before iostats because '_' sorts before 's'. A new attribute has to be added at its sorted
   place. */
static const char queue_files[] =
	"add_random atomic_write_boundary_bytes atomic_write_max_bytes atomic_write_unit_max_bytes "
	"atomic_write_unit_min_bytes chunk_sectors dax discard_granularity discard_max_bytes "
	"discard_max_hw_bytes discard_zeroes_data dma_alignment fua hw_sector_size io_poll io_poll_delay "
	"io_timeout iostats logical_block_size max_discard_segments max_hw_sectors_kb max_integrity_segments "
	"max_sectors_kb max_segment_size max_segments minimum_io_size nomerges nr_requests nr_zones "
	"optimal_io_size physical_block_size read_ahead_kb rotational rq_affinity scheduler stable_writes "
	"virt_boundary_mask wbt_lat_usec write_cache write_same_max_bytes write_zeroes_max_bytes "
	"zone_append_max_bytes zone_write_granularity zoned";

/* The values expected here are those before any change. writes puts io_timeout, rq_affinity and
   write_cache back to the same texts, so that the program can run again on the same disk. */
static void contents(const char *disk, int lbs)
{
	static char got[8192];
	listing(qdir, got, sizeof(got));
	CHECK(!strcmp(got, queue_files), "queue holds '%s'", got);
	char lbs_text[16];
	snprintf(lbs_text, sizeof(lbs_text), "%d", lbs);
	CHECK(!strcmp(readf(qdir, "hw_sector_size"), lbs_text), "hw_sector_size '%s'", readf(qdir, "hw_sector_size"));
	CHECK(!strcmp(readf(qdir, "zoned"), "none"), "zoned '%s'", readf(qdir, "zoned"));
	CHECK(!strcmp(readf(qdir, "nr_zones"), "0"), "nr_zones");
	CHECK(!strcmp(readf(qdir, "discard_zeroes_data"), "0"), "discard_zeroes_data");
	CHECK(!strcmp(readf(qdir, "io_poll"), "0"), "io_poll '%s'", readf(qdir, "io_poll"));
	CHECK(!strcmp(readf(qdir, "io_poll_delay"), "-1"), "io_poll_delay '%s'", readf(qdir, "io_poll_delay"));
	CHECK(!strcmp(readf(qdir, "io_timeout"), "30000"), "io_timeout '%s'", readf(qdir, "io_timeout"));
	CHECK(!strcmp(readf(qdir, "rq_affinity"), "1"), "rq_affinity '%s'", readf(qdir, "rq_affinity"));
	CHECK(!strcmp(readf(qdir, "write_cache"), "write through"), "write_cache '%s'", readf(qdir, "write_cache"));
	/* Without write-back throttling the latency file has nothing to show. */
	CHECK(read_errno("wbt_lat_usec") == EINVAL, "wbt_lat_usec read: errno %d", read_errno("wbt_lat_usec"));
}

/* The one hardware queue, every CPU mapped to it. */
static void mq(const char *disk)
{
	char path[256], want[1024], list[1024];
	static char got[4096];
	snprintf(path, sizeof(path), "/sys/block/%s/mq", disk);
	listing(path, got, sizeof(got));
	CHECK(!strcmp(got, "0"), "mq holds '%s'", got);
	snprintf(path, sizeof(path), "/sys/block/%s/mq/0", disk);
	/* Counts configured CPUs, including those that are offline. The loop below stops at 64, the
	   size of names, so the comparison suits machines with up to 64. */
	long cpus = sysconf(_SC_NPROCESSORS_CONF);
	size_t len = 0, llen = 0;
	char *names[64];
	int n = 0;
	for (long c = 0; c < cpus && c < 64; c++) {
		names[n] = malloc(16);
		snprintf(names[n++], 16, "cpu%ld", c);
		/* The file's list runs in numeric order, unlike the directory names: with 12 CPUs it ends
		   "10, 11", while cpu10 and cpu11 sort right after cpu1. */
		llen += (size_t)snprintf(list + llen, sizeof(list) - llen, c ? ", %ld" : "%ld", c);
	}
	for (int i = 1; i < n; i++)
		for (int j = i; j > 0 && strcmp(names[j - 1], names[j]) > 0; j--) {
			char *t = names[j];
			names[j] = names[j - 1];
			names[j - 1] = t;
		}
	for (int i = 0; i < n; i++) {
		len += (size_t)snprintf(want + len, sizeof(want) - len, "%s ", names[i]);
		free(names[i]);
	}
	/* These names can simply follow the CPU directories, since in "cpu_list" the '_' sorts after
	   any digit. */
	snprintf(want + len, sizeof(want) - len, "cpu_list nr_reserved_tags nr_tags");
	listing(path, got, sizeof(got));
	CHECK(!strcmp(got, want), "mq/0 holds '%s', want '%s'", got, want);
	CHECK(!strcmp(readf(path, "cpu_list"), list), "cpu_list '%s', want '%s'", readf(path, "cpu_list"), list);
	CHECK(!strcmp(readf(path, "nr_tags"), "64"), "nr_tags '%s'", readf(path, "nr_tags"));
	CHECK(!strcmp(readf(path, "nr_reserved_tags"), "0"), "nr_reserved_tags '%s'", readf(path, "nr_reserved_tags"));
}

/* The disk's "bdi" link names its backing device by the disk's numbers;
 * the read-ahead of the queue file is the device's. */
static void bdi(const char *disk, int fd)
{
	char path[256], target[256], dev[32];
	snprintf(path, sizeof(path), "/sys/block/%s", disk);
	/* Copied out of readf's buffer, which later reads overwrite. */
	snprintf(dev, sizeof(dev), "%s", readf(path, "dev"));
	snprintf(path, sizeof(path), "/sys/block/%s/bdi", disk);
	/* readlink adds no terminating zero, so one byte is kept free for it. */
	ssize_t n = readlink(path, target, sizeof(target) - 1);
	target[n > 0 ? n : 0] = 0;
	/* Only the last component of the link counts: a target ending in "/8:0" matches a dev of
	   "8:0". */
	const char *base = strrchr(target, '/');
	CHECK(n > 0 && base && !strcmp(base + 1, dev), "bdi link '%s', want .../%s", target, dev);
	struct stat st;
	snprintf(path, sizeof(path), "/sys/class/bdi/%s", dev);
	CHECK(stat(path, &st) == 0 && S_ISDIR(st.st_mode), "%s missing", path);
	/* stat follows the link, so a dangling one fails here even though its text was right. */
	snprintf(path, sizeof(path), "/sys/block/%s/bdi/", disk);
	CHECK(stat(path, &st) == 0 && S_ISDIR(st.st_mode), "the bdi link leads nowhere");

	long ra = -1;
	CHECK(ioctl(fd, BLKCMD_GET_RA, &ra) == 0, "get read-ahead");
	/* The file counts KiB and the ioctl sectors of 512 bytes, hence the factor 2: 128 KiB are 256
	   sectors. */
	CHECK(atol(readf(qdir, "read_ahead_kb")) * 2 == ra, "read_ahead_kb %s, read-ahead %ld sectors",
	      readf(qdir, "read_ahead_kb"), ra);
	CHECK(atol(readf(qdir, "read_ahead_kb")) >= 128, "read-ahead below 32 pages");
	CHECK(writef("read_ahead_kb", "512") == 0, "set read_ahead_kb");
	/* The write went to the queue file but is read back through the disk's descriptor, which shows
	   that both reach one setting: 512 KiB * 2 = 1024 sectors. */
	CHECK(ioctl(fd, BLKCMD_GET_RA, &ra) == 0 && ra == 1024, "read-ahead after 512 KiB: %ld sectors", ra);
	CHECK(writef("read_ahead_kb", "128") == 0, "restore read_ahead_kb");
}

/* Writes in order; each row reads back what it must leave. */
static void writes(void)
{
	static char max_sectors[32];
	/* Saved before the first row runs, because writing "0" to max_sectors_kb is expected to bring
	   this value back. */
	snprintf(max_sectors, sizeof(max_sectors), "%s", readf(qdir, "max_sectors_kb"));
	/* Rows depend on those before them: nomerges "3" succeeds but must leave the "1" of the row
	   above. 4294967296 is 2^32, one more than 32 bits hold, and must be refused, not cut down to
	   0. Settings that are changed end on a row that puts a normal value back, so new rows belong
	   before that one. */
	const struct {
		const char *name, *text;
		int err;
		const char *after; /* NULL: not read back */
	} rows[] = {
		{"nomerges", "1", 0, "1"},
		{"nomerges", "3", 0, "1"},
		{"nomerges", "2", 0, "2"},
		{"nomerges", "4294967296", EINVAL, "2"},
		{"nomerges", "x", EINVAL, "2"},
		{"nomerges", "0", 0, "0"},
		{"rq_affinity", "2", 0, "2"},
		{"rq_affinity", "3", 0, "2"},
		{"rq_affinity", "0", 0, "0"},
		{"rq_affinity", "1", 0, "1"},
		{"io_timeout", "0", EINVAL, "30000"},
		{"io_timeout", "5000", 0, "5000"},
		{"io_timeout", "30000", 0, "30000"},
		{"write_cache", "writeback", EINVAL, "write through"},
		{"write_cache", "write back please", 0, NULL},
		{"write_cache", "write through", 0, "write through"},
		{"write_cache", "none", 0, "write through"},
		{"max_sectors_kb", "2", EINVAL, max_sectors},
		{"max_sectors_kb", "64", 0, "64"},
		{"max_sectors_kb", "0", 0, max_sectors},
		{"discard_max_bytes", "4096", EINVAL, "0"},
		{"discard_max_bytes", "0", 0, "0"},
		{"rotational", "1", 0, "1"},
		{"rotational", "0", 0, "0"},
		{"iostats", "0", 0, "0"},
		{"iostats", "7", 0, "1"},
		{"io_poll", "1", EINVAL, "0"},
		{"io_poll_delay", "anything", 0, "-1"},
		{"nr_requests", "2", 0, "4"},
		{"nr_requests", "64", 0, "64"},
		{"wbt_lat_usec", "-2", EINVAL, NULL},
		{"logical_block_size", "512", EACCES, NULL},
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int err = writef(rows[i].name, rows[i].text);
		CHECK(err == rows[i].err, "%s <- '%s': error %d, want %d", rows[i].name, rows[i].text, err,
		      rows[i].err);
		/* Read back after refused writes too, to show that they left the old value alone. */
		if (rows[i].after)
			CHECK(!strcmp(readf(qdir, rows[i].name), rows[i].after), "%s after '%s': '%s', want '%s'",
			      rows[i].name, rows[i].text, readf(qdir, rows[i].name), rows[i].after);
	}
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: queuecheck DISK LBS\n");
		return 2;
	}
	const char *disk = argv[1];
	/* DISK is a bare name, used both below /sys/block and below /dev. */
	snprintf(qdir, sizeof(qdir), "/sys/block/%s/queue", disk);
	char devpath[64];
	snprintf(devpath, sizeof(devpath), "/dev/%s", disk);
	int fd = open(devpath, O_RDONLY);
	CHECK(fd >= 0, "open %s", devpath);
	contents(disk, atoi(argv[2]));
	mq(disk);
	/* Only bdi needs the descriptor; if the open failed, that is already counted and the sysfs
	   checks still run. */
	if (fd >= 0)
		bdi(disk, fd);
	writes();
	if (fd >= 0)
		close(fd);
	/* Exit status 1 means failed checks, 2 wrong usage. */
	if (failures)
		return 1;
	printf("queuecheck: %s ok\n", disk);
	return 0;
}
