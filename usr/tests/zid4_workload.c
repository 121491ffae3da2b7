/*
 * File-operation workloads on a mounted zid4 (fs/zid4/tests/work-boot.sh):
 *   zid4-workload DIR MANY [DEVICE]
 * 20,000 small files in 20 directories (under MANY; ZID4_FILES in the
 * environment sets the files a directory, 1,000 by default and never
 * fewer than 300), a sparse file, O_DIRECT aligned
 * reads and writes and their -EINVAL when misaligned, stores through a
 * shared mapping, fsync and fdatasync, extended attributes and an access
 * list, fallocate's modes against a model of the file's bytes, the
 * attribute flags chattr sets (append-only and immutable enforced), the
 * extent map (FIEMAP) and the label ioctls, with ZID4_CASEFOLD set
 * case-insensitive names in a +F directory, a freeze
 * holding a writer back until the thaw, then filling
 * the file system to ENOSPC, deleting and refilling; with DEVICE (its
 * /proc/diskstats name) also the sectors one 4 KiB overwrite and its
 * fsync write. Prints one line per
 * failed check and "workload: N checks, M failed"; exits 1 on failure.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#define CHECK_PROG "workload"
#include "counted_check.h"
#include "inode_flags.h"

static unsigned char byte_at(uint64_t id, uint64_t off) { return (unsigned char)((id * 131 + off * 7 + (off >> 12)) & 0xff); }

static void pattern(unsigned char *buf, size_t len, uint64_t id, uint64_t off)
{
	for (size_t i = 0; i < len; i++)
		buf[i] = byte_at(id, off + i);
}

static char path[4096];
static const char *top, *many;

static const char *at(const char *fmt, ...)
{
	va_list ap;
	int n = snprintf(path, sizeof(path), "%s/", top);
	va_start(ap, fmt);
	vsnprintf(path + n, sizeof(path) - (size_t)n, fmt, ap);
	va_end(ap);
	return path;
}

static void small_files(int per_dir)
{
	unsigned char buf[300];
	const char *saved = top;
	top = many;
	for (int d = 0; d < 20; d++) {
		CHECK(mkdir(at("d%02d", d), 0755) == 0, "mkdir d%02d", d);
		for (int i = 0; i < per_dir; i++) {
			int id = d * 1000 + i;
			int fd = open(at("d%02d/f%04d", d, i), O_CREAT | O_EXCL | O_WRONLY, 0644);
			if (fd < 0) {
				CHECK(0, "create d%02d/f%04d", d, i);
				top = saved;
				return;
			}
			size_t n = (size_t)(id % 300);
			pattern(buf, n, (uint64_t)id, 0);
			if (write(fd, buf, n) != (ssize_t)n)
				CHECK(0, "write many/%d", id);
			close(fd);
		}
	}
	/* Every tenth one read back. */
	for (int id = 0; id < 20000; id += 10) {
		if (id % 1000 >= per_dir)
			continue;
		unsigned char got[300], want[300];
		int fd = open(at("d%02d/f%04d", id / 1000, id % 1000), O_RDONLY);
		ssize_t n = fd < 0 ? -1 : read(fd, got, sizeof(got));
		if (fd >= 0)
			close(fd);
		pattern(want, (size_t)(id % 300), (uint64_t)id, 0);
		if (n != id % 300 || memcmp(got, want, (size_t)n))
			CHECK(0, "read back many/%d", id);
	}
	checks++;
	top = saved;
}

static void sparse_file(void)
{
	unsigned char buf[5000], got[5000];
	int fd = open(at("sparse"), O_CREAT | O_RDWR, 0644);
	CHECK(fd >= 0, "create sparse");
	const off_t offs[] = {0, 1 << 20, 10 << 20};
	for (int i = 0; i < 3; i++) {
		pattern(buf, sizeof(buf), 7, (uint64_t)offs[i]);
		CHECK(pwrite(fd, buf, sizeof(buf), offs[i]) == (ssize_t)sizeof(buf), "sparse pwrite %d", i);
	}
	CHECK(ftruncate(fd, 20 << 20) == 0, "sparse truncate");
	struct stat st;
	CHECK(fstat(fd, &st) == 0 && st.st_size == (20 << 20) && st.st_blocks * 512 < (1 << 20),
	      "sparse: size %lld, %lld blocks", (long long)st.st_size, (long long)st.st_blocks);
	CHECK(pread(fd, got, sizeof(got), 5 << 20) == (ssize_t)sizeof(got), "sparse read hole");
	int zero = 1;
	for (size_t i = 0; i < sizeof(got); i++)
		zero &= got[i] == 0;
	CHECK(zero, "a hole reads as zeroes");
	off_t data = lseek(fd, 12288, SEEK_DATA), hole = lseek(fd, 0, SEEK_HOLE);
	CHECK(data == (1 << 20), "seek data from a hole: %lld", (long long)data);
	CHECK(hole >= 5000 && hole <= 8192, "seek hole: %lld", (long long)hole);
	CHECK(fsync(fd) == 0, "sparse fsync");
	CHECK(fdatasync(fd) == 0, "sparse fdatasync");
	close(fd);
}

static void direct_io(void)
{
	unsigned char *buf = aligned_alloc(4096, 1 << 18), *got = aligned_alloc(4096, 1 << 18);
	if (!buf || !got) {
		CHECK(0, "aligned buffers");
		return;
	}
	int fd = open(at("direct"), O_CREAT | O_RDWR | O_DIRECT, 0644);
	CHECK(fd >= 0, "open O_DIRECT");
	pattern(buf, 1 << 18, 11, 0);
	CHECK(pwrite(fd, buf, 1 << 18, 0) == 1 << 18, "direct write");
	CHECK(pwrite(fd, buf, 4096, 1 << 18) == 4096, "direct extending write");
	memset(got, 0, 1 << 18);
	CHECK(pread(fd, got, 1 << 18, 0) == 1 << 18 && !memcmp(got, buf, 1 << 18), "direct read back");
	errno = 0;
	CHECK(pwrite(fd, buf, 4096, 100) == -1 && errno == EINVAL, "misaligned offset gives EINVAL");
	errno = 0;
	CHECK(pread(fd, got + 1, 4096, 0) == -1 && errno == EINVAL, "misaligned buffer gives EINVAL");
	errno = 0;
	CHECK(pwrite(fd, buf, 100, 0) == -1 && errno == EINVAL, "misaligned length gives EINVAL");
	/* A buffered reader sees what the direct writer wrote. */
	int bfd = open(at("direct"), O_RDONLY);
	unsigned char b2[4096];
	CHECK(bfd >= 0 && pread(bfd, b2, 4096, 4096) == 4096 && !memcmp(b2, buf + 4096, 4096), "buffered read of direct data");
	close(bfd);
	CHECK(fsync(fd) == 0, "direct fsync");
	close(fd);
	free(buf);
	free(got);
}

static void mapped_writes(void)
{
	const size_t len = 1 << 20;
	int fd = open(at("mapped"), O_CREAT | O_RDWR, 0644);
	CHECK(fd >= 0 && ftruncate(fd, (off_t)len) == 0, "mapped create");
	unsigned char *p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED, "mmap shared");
	if (p == MAP_FAILED)
		return;
	pattern(p, len, 13, 0);
	CHECK(msync(p, len, MS_SYNC) == 0, "msync");
	munmap(p, len);
	unsigned char *want = malloc(len), *got = malloc(len);
	pattern(want, len, 13, 0);
	CHECK(pread(fd, got, len, 0) == (ssize_t)len && !memcmp(got, want, len), "mapped stores read back");
	CHECK(fdatasync(fd) == 0, "mapped fdatasync");
	close(fd);
	free(want);
	free(got);
}

static void attributes(void)
{
	int fd = open(at("attrs"), O_CREAT | O_WRONLY, 0640);
	CHECK(fd >= 0, "attrs create");
	close(fd);
	char big[700]; /* fits an attribute block of 1 KiB */
	memset(big, 'v', sizeof(big));
	CHECK(setxattr(path, "user.small", "value", 5, 0) == 0, "setxattr small");
	CHECK(setxattr(path, "user.big", big, sizeof(big), 0) == 0, "setxattr big");
	char got[4000];
	CHECK(getxattr(path, "user.small", got, sizeof(got)) == 5 && !memcmp(got, "value", 5), "getxattr small");
	CHECK(getxattr(path, "user.big", got, sizeof(got)) == (ssize_t)sizeof(big) && !memcmp(got, big, sizeof(big)),
	      "getxattr big");
	char list[256];
	ssize_t n = listxattr(path, list, sizeof(list));
	CHECK(n > 0 && memmem(list, (size_t)n, "user.small", 11) && memmem(list, (size_t)n, "user.big", 9), "listxattr");
	CHECK(removexattr(path, "user.small") == 0, "removexattr");
	errno = 0;
	CHECK(getxattr(path, "user.small", got, sizeof(got)) == -1 && errno == ENODATA, "removed attribute gone");
	/* An access list: owner rw, user 1000 rw, group r, mask rw, other none. */
	struct __attribute__((packed)) {
		uint32_t version;
		struct __attribute__((packed)) {
			uint16_t tag, perm;
			uint32_t id;
		} e[5];
	} acl = {2, {{1, 6, 0xffffffffu}, {2, 6, 1000}, {4, 4, 0xffffffffu}, {0x10, 6, 0xffffffffu}, {0x20, 0, 0xffffffffu}}};
	CHECK(setxattr(path, "system.posix_acl_access", &acl, sizeof(acl), 0) == 0, "set access list");
	CHECK(getxattr(path, "system.posix_acl_access", got, sizeof(got)) == (ssize_t)sizeof(acl) &&
		      !memcmp(got, &acl, sizeof(acl)),
	      "get access list");
	struct stat st;
	CHECK(stat(path, &st) == 0 && (st.st_mode & 0777) == 0660, "mode follows the list: %o", st.st_mode & 0777);
}

/* fallocate's modes beyond musl's names. */
enum { KEEP = 0x01, PUNCH = 0x02, COLLAPSE = 0x08, ZERO = 0x10, INSERT = 0x20 };

/* Every fallocate mode on a 256 KiB file, each followed by a read of the
 * whole file against the model; then again after a drop of the caches
 * through fsync and a reopen. */
static void fallocate_modes(void)
{
	enum { SIZE = 256 << 10, MAX = 512 << 10 };
	static unsigned char model[MAX], got[MAX];
	size_t size = SIZE;
	pattern(model, SIZE, 11, 0);
	int fd = open(at("falloc"), O_CREAT | O_RDWR | O_TRUNC, 0644);
	CHECK(fd >= 0 && pwrite(fd, model, SIZE, 0) == SIZE, "falloc: write");
	struct {
		const char *name;
		int mode;
		off_t off, len;
	} steps[] = {
		{"preallocate past the end, size kept", KEEP, SIZE, 64 << 10},
		{"preallocate, size grows", 0, SIZE + 1000, 3000},
		{"punch a hole", PUNCH | KEEP, 10000, 50000},
		{"zero a ragged range", ZERO | KEEP, 70000, 9000},
		{"collapse 16 KiB", COLLAPSE, 32 << 10, 16 << 10},
		{"insert 8 KiB", INSERT, 96 << 10, 8 << 10},
		{"zero past the end", ZERO, 260000, 10000},
	};
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		size_t off = (size_t)steps[i].off, len = (size_t)steps[i].len;
		int mode = steps[i].mode;
		CHECK(fallocate(fd, mode, steps[i].off, steps[i].len) == 0, "falloc: %s", steps[i].name);
		if (mode & COLLAPSE) {
			memmove(model + off, model + off + len, size - off - len);
			size -= len;
		} else if (mode & INSERT) {
			memmove(model + off + len, model + off, size - off);
			memset(model + off, 0, len);
			size += len;
		} else {
			if (!(mode & KEEP) && off + len > size) {
				memset(model + size, 0, off + len - size);
				size = off + len;
			}
			if ((mode & (PUNCH | ZERO)) && off < size)
				memset(model + off, 0, off + len > size ? size - off : len);
		}
		struct stat st;
		CHECK(fstat(fd, &st) == 0 && (size_t)st.st_size == size, "falloc: %s: size %lld, model %zu",
		      steps[i].name, (long long)st.st_size, size);
		CHECK(pread(fd, got, MAX, 0) == (ssize_t)size && !memcmp(got, model, size), "falloc: %s: contents",
		      steps[i].name);
	}
	errno = 0;
	CHECK(fallocate(fd, 0x04, 0, 4096) == -1 && errno == EOPNOTSUPP, "falloc: mode 0x04 alone is refused");
	errno = 0;
	CHECK(fallocate(fd, COLLAPSE, 1000, 4096) == -1 && errno == EINVAL, "falloc: a ragged collapse is refused");
	errno = 0;
	CHECK(fallocate(fd, INSERT, (off_t)size, 4096) == -1 && errno == EINVAL, "falloc: insert at the end is refused");
	CHECK(fsync(fd) == 0, "falloc: fsync");
	close(fd);
	fd = open(at("falloc"), O_RDONLY);
	CHECK(fd >= 0 && pread(fd, got, MAX, 0) == (ssize_t)size && !memcmp(got, model, size), "falloc: reopened");
	close(fd);
}

/* The ioctls filefrag and e2label use (inode_flags.h has chattr's). */
#define FIEMAP 0xC020660B
#define GETLABEL 0x81009431
#define SETLABEL 0x41009432

/* chattr +a and +i: what each flag refuses, and that clearing them gives
 * the file back. */
static void attribute_flags(void)
{
	char a[512], i[512], moved[512];
	snprintf(a, sizeof(a), "%s", at("append-only"));
	snprintf(i, sizeof(i), "%s", at("immutable"));
	snprintf(moved, sizeof(moved), "%s", at("immutable.moved"));
	for (int k = 0; k < 2; k++) {
		int fd = open(k ? i : a, O_CREAT | O_WRONLY | O_TRUNC, 0644);
		CHECK(fd >= 0 && write(fd, "first\n", 6) == 6, "flags: write %d", k);
		close(fd);
	}
	int base = get_flags(a);
	/* A file this small is inline where the file system has that. */
	CHECK(base >= 0 && (base & (FL_EXTENTS | FL_INLINE)), "flags: lsattr shows the mapping (%x)", base);
	errno = 0;
	CHECK(set_flags(a, base | (int)0x80000000u) == -1 && errno == EOPNOTSUPP, "flags: an unknown flag is refused");
	CHECK(set_flags(a, base | FL_APPEND | FL_NODUMP) == 0, "flags: chattr +a +d");
	CHECK(get_flags(a) == (base | FL_APPEND | FL_NODUMP), "flags: lsattr shows +a +d (%x)", get_flags(a));
	int fd = open(a, O_WRONLY | O_APPEND);
	CHECK(fd >= 0 && write(fd, "more\n", 5) == 5, "flags: an append-only file takes appends");
	close(fd);
	errno = 0;
	CHECK(open(a, O_WRONLY) == -1 && errno == EPERM, "flags: append-only refuses a plain write open");
	errno = 0;
	CHECK(truncate(a, 0) == -1 && errno == EPERM, "flags: append-only refuses truncate");
	errno = 0;
	CHECK(unlink(a) == -1 && errno == EPERM, "flags: append-only refuses unlink");
	CHECK(set_flags(a, base) == 0 && unlink(a) == 0, "flags: chattr -a, then unlink");

	base = get_flags(i);
	CHECK(set_flags(i, base | FL_IMMUTABLE) == 0, "flags: chattr +i");
	CHECK(get_flags(i) == (base | FL_IMMUTABLE), "flags: lsattr shows +i");
	errno = 0;
	CHECK(open(i, O_WRONLY | O_APPEND) == -1 && errno == EPERM, "flags: immutable refuses writing");
	errno = 0;
	CHECK(unlink(i) == -1 && errno == EPERM, "flags: immutable refuses unlink");
	errno = 0;
	CHECK(rename(i, moved) == -1 && errno == EPERM, "flags: immutable refuses rename");
	errno = 0;
	CHECK(chmod(i, 0600) == -1 && errno == EPERM, "flags: immutable refuses chmod");
	errno = 0;
	CHECK(set_flags(i, base | FL_IMMUTABLE | FL_NODUMP) == -1 && errno == EPERM,
	      "flags: an immutable file keeps its other flags");
	CHECK(set_flags(i, base) == 0 && unlink(i) == 0, "flags: chattr -i, then unlink");
}

/* filefrag's FIEMAP on a file of two separate ranges: two extents, the
 * second marked last; and the label's round trip. */
static int same_file(const char *a, const char *b)
{
	struct stat sa, sb;
	return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_ino == sb.st_ino;
}

/* chattr +F: names in the directory are found whatever their case and
 * whichever Unicode spelling; with a strict encoding names that are not
 * UTF-8 are refused, otherwise kept byte for byte. Enough names to make
 * the directory hashed, so the index is searched by folded names. */
static void casefold_names(int strict)
{
	char cf[512], full[512], name[512];
	snprintf(cf, sizeof(cf), "%s", at("cf"));
	snprintf(full, sizeof(full), "%s", at("full"));
	CHECK(mkdir(cf, 0755) == 0 && mkdir(full, 0755) == 0, "casefold: mkdir");
	int base = get_flags(cf);
	CHECK(set_flags(cf, base | FL_CASEFOLD) == 0, "casefold: chattr +F");
	CHECK(get_flags(cf) == (base | FL_CASEFOLD), "casefold: lsattr shows +F (%x)", get_flags(cf));

	int fd = open(at("cf/README"), O_CREAT | O_EXCL | O_WRONLY, 0644);
	CHECK(fd >= 0 && write(fd, "read me\n", 8) == 8, "casefold: create README");
	close(fd);
	snprintf(name, sizeof(name), "%s", at("cf/README"));
	CHECK(same_file(name, at("cf/readme")), "casefold: README is found as readme");
	CHECK(same_file(name, at("cf/ReadMe")), "casefold: README is found as ReadMe");
	errno = 0;
	CHECK(open(at("cf/readme"), O_CREAT | O_EXCL | O_WRONLY, 0644) == -1 && errno == EEXIST,
	      "casefold: readme already exists");

	static const struct {
		const char *created, *looked_up;
	} spellings[] = {
		{"Stra\xc3\x9f" "e", "STRASSE"},		  /* sharp s folds to ss */
		{"caf\xc3\xa9", "CAFE\xcc\x81"},		  /* precomposed against combining acute */
		{"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82"}, /* final sigma */
	};
	for (unsigned k = 0; k < sizeof(spellings) / sizeof(spellings[0]); k++) {
		fd = open(at("cf/%s", spellings[k].created), O_CREAT | O_EXCL | O_WRONLY, 0644);
		CHECK(fd >= 0, "casefold: create spelling %u", k);
		close(fd);
		snprintf(name, sizeof(name), "%s", at("cf/%s", spellings[k].created));
		CHECK(same_file(name, at("cf/%s", spellings[k].looked_up)), "casefold: spelling %u found", k);
	}

	for (int i = 0; i < 300; i++) {
		fd = open(at("cf/File%03d", i), O_CREAT | O_EXCL | O_WRONLY, 0644);
		if (fd < 0) {
			CHECK(0, "casefold: create File%03d", i);
			break;
		}
		close(fd);
	}
	int found = 0;
	for (int i = 0; i < 300; i++) {
		snprintf(name, sizeof(name), "%s", at("cf/File%03d", i));
		found += same_file(name, at("cf/fILE%03d", i));
	}
	CHECK(found == 300, "casefold: %d of 300 names found in another case", found);
	for (int i = 0; i < 300; i += 2)
		CHECK(unlink(at("cf/FILE%03d", i)) == 0, "casefold: unlink FILE%03d", i);
	errno = 0;
	CHECK(access(at("cf/file000"), F_OK) == -1 && errno == ENOENT, "casefold: unlinked by another case");
	CHECK(access(at("cf/file001"), F_OK) == 0, "casefold: the neighbour stays");

	errno = 0;
	fd = open(at("cf/bad\xff"), O_CREAT | O_EXCL | O_WRONLY, 0644);
	if (strict) {
		CHECK(fd == -1 && errno == EINVAL, "casefold: strict encoding refuses a name that is not UTF-8");
	} else {
		CHECK(fd >= 0, "casefold: relaxed encoding keeps a name that is not UTF-8");
		CHECK(access(at("cf/bad\xff"), F_OK) == 0 && access(at("cf/BAD\xff"), F_OK) == -1,
		      "casefold: such a name matches only byte for byte");
	}
	if (fd >= 0)
		close(fd);

	fd = open(at("full/x"), O_CREAT | O_WRONLY, 0644);
	close(fd);
	base = get_flags(full);
	errno = 0;
	CHECK(set_flags(full, base | FL_CASEFOLD) == -1 && errno == ENOTEMPTY, "casefold: +F on a non-empty directory");
	errno = 0;
	CHECK(set_flags(at("full/x"), get_flags(at("full/x")) | FL_CASEFOLD) == -1 && errno == EOPNOTSUPP,
	      "casefold: +F on a file (a directory's flag)");
	CHECK(access(at("full/X"), F_OK) == -1, "casefold: a plain directory keeps case");
}

static void extent_map_and_label(void)
{
	unsigned char buf[8192];
	pattern(buf, sizeof(buf), 21, 0);
	int fd = open(at("mapped-twice"), O_CREAT | O_RDWR | O_TRUNC, 0644);
	CHECK(fd >= 0 && pwrite(fd, buf, sizeof(buf), 0) == (ssize_t)sizeof(buf) &&
		      pwrite(fd, buf, sizeof(buf), 1 << 20) == (ssize_t)sizeof(buf) && fsync(fd) == 0,
	      "fiemap: write");
	struct {
		uint64_t start, length;
		uint32_t flags, mapped, count, reserved;
		struct {
			uint64_t logical, physical, length, r1[2];
			uint32_t flags, r2[3];
		} ext[4];
	} fm;
	memset(&fm, 0, sizeof(fm));
	fm.length = ~0ULL;
	fm.flags = 1; /* sync first */
	fm.count = 4;
	CHECK(ioctl(fd, FIEMAP, &fm) == 0 && fm.mapped == 2, "fiemap: %u extents", fm.mapped);
	CHECK(fm.ext[0].logical == 0 && fm.ext[0].length == sizeof(buf) && fm.ext[1].logical == (1 << 20) &&
		      (fm.ext[1].flags & 1) && !(fm.ext[0].flags & 1),
	      "fiemap: the extents cover the two ranges");
	errno = 0;
	CHECK(ioctl(fd, 0x6690, 0) == -1 && errno == ENOTTY, "an unknown ioctl gives ENOTTY");
	char label[17] = "workload-label", got[17] = {0};
	CHECK(ioctl(fd, SETLABEL, label) == 0 && ioctl(fd, GETLABEL, got) == 0 && !strcmp(got, label),
	      "label: set and read back (%s)", got);
	memset(label, 'x', sizeof(label));
	errno = 0;
	CHECK(ioctl(fd, SETLABEL, label) == -1 && errno == EINVAL, "label: 17 bytes without an end are refused");
	close(fd);
}

/* Writes fill.N files of 1 MiB chunks until ENOSPC; the bytes written. */
static long long fill(void)
{
	static unsigned char chunk[1 << 20];
	memset(chunk, 0x5c, sizeof(chunk));
	long long total = 0;
	for (int i = 0;; i++) {
		int fd = open(at("fill.%d", i), O_CREAT | O_WRONLY, 0644);
		if (fd < 0)
			return total;
		for (int j = 0; j < 16; j++) {
			ssize_t n = write(fd, chunk, sizeof(chunk));
			if (n > 0)
				total += n;
			if (n != (ssize_t)sizeof(chunk)) {
				CHECK(n >= 0 || errno == ENOSPC, "fill stops with ENOSPC");
				fsync(fd);
				close(fd);
				return total;
			}
		}
		CHECK(fsync(fd) == 0 || errno == ENOSPC, "fill fsync");
		close(fd);
	}
}

static void remove_fill(void)
{
	for (int i = 0; unlink(at("fill.%d", i)) == 0; i++)
		;
	sync();
}

static void enospc(void)
{
	struct statfs before, after;
	CHECK(statfs(top, &before) == 0, "statfs");
	long long first = fill();
	remove_fill();
	CHECK(statfs(top, &after) == 0 && after.f_bfree >= before.f_bfree - before.f_bfree / 100,
	      "free blocks back after delete: %llu, were %llu", (unsigned long long)after.f_bfree,
	      (unsigned long long)before.f_bfree);
	long long second = fill();
	CHECK(first > 0 && second >= first - first / 20, "refill %lld bytes, first fill %lld", second, first);
	remove_fill();
}

/* A frozen file system holds a writer back until it is thawed: the
 * child's write cannot finish while frozen, and finishes after. */
static void freeze_holds_writers(void)
{
	int dirfd = open(top, O_RDONLY | O_DIRECTORY);
	int pipefd[2];
	CHECK(dirfd >= 0 && pipe(pipefd) == 0, "freeze set-up");
	CHECK(ioctl(dirfd, 0xC0045877u /* FIFREEZE */, 0) == 0, "FIFREEZE");
	errno = 0;
	CHECK(ioctl(dirfd, 0xC0045877u, 0) == -1 && errno == EBUSY, "a second FIFREEZE gives EBUSY");
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(at("frozen"), O_CREAT | O_WRONLY, 0644);
		ssize_t n = fd >= 0 ? write(fd, "after thaw", 10) : -1;
		char done = n == 10 ? 'y' : 'n';
		if (write(pipefd[1], &done, 1) != 1)
			_exit(2);
		_exit(0);
	}
	/* Every chance to run: it must still be waiting. */
	struct timespec ts = {0, 300000000};
	nanosleep(&ts, NULL);
	fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
	char c;
	errno = 0;
	CHECK(read(pipefd[0], &c, 1) == -1 && errno == EAGAIN, "a writer ran while frozen");
	CHECK(ioctl(dirfd, 0xC0045878u /* FITHAW */, 0) == 0, "FITHAW");
	int status;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, "writer exit");
	fcntl(pipefd[0], F_SETFL, 0);
	CHECK(read(pipefd[0], &c, 1) == 1 && c == 'y', "the writer finished after the thaw");
	errno = 0;
	CHECK(ioctl(dirfd, 0xC0045878u, 0) == -1 && errno == EINVAL, "FITHAW of a thawed one gives EINVAL");
	close(pipefd[0]);
	close(pipefd[1]);
	close(dirfd);
}

/* Sectors the device under DIR has written, from /proc/diskstats. */
static long long sectors_written(const char *dev)
{
	FILE *f = fopen("/proc/diskstats", "r");
	char line[256], name[64];
	long long v[11];
	long long found = -1;
	while (f && fgets(line, sizeof(line), f)) {
		unsigned maj, min;
		if (sscanf(line, "%u %u %63s %lld %lld %lld %lld %lld %lld %lld", &maj, &min, name, &v[0], &v[1], &v[2],
			   &v[3], &v[4], &v[5], &v[6]) == 10 &&
		    !strcmp(name, dev))
			found = v[6];
	}
	if (f)
		fclose(f);
	return found;
}

/* What one 4 KiB overwrite and its fsync cost the device: a figure. */
static void overwrite_cost(const char *dev)
{
	int fd = open(at("mapped"), O_WRONLY);
	unsigned char buf[4096];
	pattern(buf, sizeof(buf), 17, 0);
	CHECK(fd >= 0 && pwrite(fd, buf, sizeof(buf), 8192) == 4096 && fsync(fd) == 0, "overwrite");
	long long before = sectors_written(dev);
	pattern(buf, sizeof(buf), 19, 0);
	CHECK(pwrite(fd, buf, sizeof(buf), 8192) == 4096 && fsync(fd) == 0, "overwrite and fsync");
	long long after = sectors_written(dev);
	close(fd);
	printf("workload: a 4 KiB overwrite and fsync wrote %lld sectors\n", after - before);
}

int main(int argc, char **argv)
{
	if (argc != 3 && argc != 4) {
		fprintf(stderr, "usage: zid4-workload DIR MANY [DEVICE]\n");
		return 2;
	}
	setvbuf(stdout, NULL, _IOLBF, 0);
	top = argv[1];
	many = argv[2];
	/* Each file's name and contents keep their number at any count. */
	const char *files = getenv("ZID4_FILES");
	int per_dir = files && *files ? atoi(files) : 1000;
	if (per_dir < 300 || per_dir > 1000) {
		fprintf(stderr, "zid4-workload: ZID4_FILES=%s: 300 to 1000 files a directory\n", files);
		return 2;
	}
	small_files(per_dir);
	sparse_file();
	direct_io();
	mapped_writes();
	attributes();
	fallocate_modes();
	attribute_flags();
	extent_map_and_label();
	/* ZID4_CASEFOLD=strict|relaxed: the image has the casefold feature (empty: not). */
	const char *cf = getenv("ZID4_CASEFOLD");
	if (cf && *cf)
		casefold_names(!strcmp(cf, "strict"));
	freeze_holds_writers();
	if (argc == 4)
		overwrite_cost(argv[3]);
	enospc();
	sync();
	return check_summary();
}
