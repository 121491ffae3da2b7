/* Zero-copy transfers: splice from a file through a pipe into another
 * file and tee between pipes keep every byte at odd offsets and lengths;
 * pipe-to-pipe splices move or share buffers; vmsplice lends user pages
 * (and copies them back out); sendfile reads at an offset or the file
 * position; copy_file_range copies within one tmpfs and refuses across
 * two; /proc, /proc/sys and sysfs files splice by copying and the memory
 * devices take and give pipe buffers. Each call's errors are checked too. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>

#include "evtest.h"
#include "utest.h"

#define SIZE 50000
/* preadv2's per-call flag: the request must not wait. */
#define RWF_NOWAIT 0x8

static ssize_t preadv2(int fd, const struct iovec *iov, int n, off_t off, int flags)
{
	return syscall(SYS_preadv2, fd, iov, n, off, 0, flags);
}

static unsigned char data[SIZE];

static void fill(unsigned char *p, size_t n, unsigned seed)
{
	for (size_t i = 0; i < n; i++) {
		seed = seed * 1103515245u + 12345u;
		p[i] = (unsigned char)(seed >> 16);
	}
}

/* A tmpfs file holding data. */
static int make_file(const char *path, const void *buf, size_t n)
{
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);

	if (fd >= 0 && write(fd, buf, n) != (ssize_t)n) {
		close(fd);
		return -1;
	}
	return fd;
}

/* Whether bytes [off, off + n) of fd equal want. */
static int same_at(int fd, off_t off, const void *want, size_t n)
{
	static unsigned char got[SIZE];

	if (n > sizeof(got) || pread(fd, got, n, off) != (ssize_t)n)
		return 0;
	return memcmp(got, want, n) == 0;
}

static void check_file_pipe_file(void)
{
	int src = make_file("/tmp/splice_src", data, SIZE);
	int dst = open("/tmp/splice_dst", O_RDWR | O_CREAT | O_TRUNC, 0600);
	int p[2];

	CHECK(src >= 0 && dst >= 0);
	CHECK_EQ(pipe(p), 0);

	/* Odd offset and length in, odd offset out; the offsets move, the
	 * file positions do not. */
	loff_t in = 1234, out = 777;
	size_t len = 33333;
	ssize_t moved = 0;
	while (moved < (ssize_t)len) {
		ssize_t n = splice(src, &in, p[1], NULL, len - moved, 0);
		CHECK(n > 0);
		if (n <= 0)
			break;
		ssize_t m = splice(p[0], NULL, dst, &out, n, 0);
		CHECK_EQ(m, n);
		if (m != n)
			break;
		moved += n;
	}
	CHECK_EQ(in, 1234 + len);
	CHECK_EQ(out, 777 + len);
	CHECK_EQ(lseek(src, 0, SEEK_CUR), SIZE);
	CHECK_EQ(lseek(dst, 0, SEEK_CUR), 0);
	CHECK(same_at(dst, 777, data + 1234, len));

	/* Without offsets the file positions advance; the end of the file
	 * gives 0. */
	CHECK_EQ(lseek(src, SIZE - 4097, SEEK_SET), SIZE - 4097);
	CHECK_EQ(lseek(dst, 0, SEEK_SET), 0);
	CHECK_EQ(splice(src, NULL, p[1], NULL, 10000, 0), 4097);
	CHECK_EQ(splice(src, NULL, p[1], NULL, 10000, 0), 0);
	CHECK_EQ(splice(p[0], NULL, dst, NULL, 10000, 0), 4097);
	CHECK_EQ(lseek(dst, 0, SEEK_CUR), 4097);
	CHECK(same_at(dst, 0, data + SIZE - 4097, 4097));

	/* A hole splices as zeros. */
	int sparse = open("/tmp/splice_sparse", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK_EQ(ftruncate(sparse, 9000), 0);
	CHECK_EQ(pwrite(sparse, "z", 1, 8999), 1);
	loff_t off = 3;
	CHECK_EQ(splice(sparse, &off, p[1], NULL, 9000, 0), 8997);
	static unsigned char buf[9000];
	CHECK_EQ(read(p[0], buf, sizeof(buf)), 8997);
	int zeros = 1;
	for (int i = 0; i < 8996; i++)
		zeros &= buf[i] == 0;
	CHECK(zeros && buf[8996] == 'z');
	close(sparse);

	/* Errors: no length comes first; flags; offsets on the pipe side;
	 * neither side a pipe; the same pipe on both sides; appending. */
	CHECK_EQ(splice(src, NULL, p[1], NULL, 0, 0x100), 0);
	CHECK_ERR(splice(src, NULL, p[1], NULL, 1, 0x10), EINVAL);
	CHECK_ERR(splice(p[0], &off, dst, NULL, 1, 0), ESPIPE);
	CHECK_ERR(splice(src, NULL, p[1], &off, 1, 0), ESPIPE);
	CHECK_ERR(splice(src, NULL, dst, NULL, 1, 0), EINVAL);
	CHECK_ERR(splice(p[0], NULL, p[1], NULL, 1, 0), EINVAL);
	CHECK_ERR(splice(999, NULL, p[1], NULL, 1, 0), EBADF);
	int app = open("/tmp/splice_dst", O_WRONLY | O_APPEND);
	CHECK_EQ(write(p[1], "ab", 2), 2);
	CHECK_ERR(splice(p[0], NULL, app, NULL, 2, 0), EINVAL);
	close(app);
	/* Into a pipe without readers: SIGPIPE and EPIPE. */
	int q[2];
	CHECK_EQ(pipe(q), 0);
	close(q[0]);
	signal(SIGPIPE, SIG_IGN);
	CHECK_ERR(splice(src, &off, q[1], NULL, 10, 0), EPIPE);
	close(q[1]);
	/* An empty pipe: with SPLICE_F_NONBLOCK, EAGAIN; without writers, 0. */
	char c;
	read(p[0], &c, 1);
	read(p[0], &c, 1);
	CHECK_ERR(splice(p[0], NULL, dst, NULL, 10, SPLICE_F_NONBLOCK), EAGAIN);
	close(p[1]);
	CHECK_EQ(splice(p[0], NULL, dst, NULL, 10, 0), 0);
	close(p[0]);
	close(src);
	close(dst);
}

static void check_pipe_to_pipe_and_tee(void)
{
	int a[2], b[2];
	static unsigned char buf[SIZE];

	CHECK_EQ(pipe(a), 0);
	CHECK_EQ(pipe(b), 0);

	/* A whole buffer moves: 6,000 asked, one 4,096-byte buffer there. */
	CHECK_EQ(write(a[1], data, 4096), 4096);
	CHECK_EQ(splice(a[0], NULL, b[1], NULL, 6000, 0), 4096);
	CHECK_EQ(read(b[0], buf, sizeof(buf)), 4096);
	CHECK(memcmp(buf, data, 4096) == 0);
	/* Part of one: the page is shared, the rest stays. */
	CHECK_EQ(write(a[1], data, 4096), 4096);
	CHECK_EQ(splice(a[0], NULL, b[1], NULL, 1000, 0), 1000);
	CHECK_EQ(read(b[0], buf, sizeof(buf)), 1000);
	CHECK(memcmp(buf, data, 1000) == 0);
	CHECK_EQ(read(a[0], buf, sizeof(buf)), 3096);
	CHECK(memcmp(buf, data + 1000, 3096) == 0);

	/* tee duplicates without consuming: 10,000 asked, 8,192 there (two
	 * writes at odd lengths). */
	CHECK_EQ(write(a[1], data + 7, 5001), 5001);
	CHECK_EQ(write(a[1], data + 5008, 3191), 3191);
	CHECK_EQ(tee(a[0], b[1], 10000, 0), 8192);
	CHECK_EQ(read(b[0], buf, sizeof(buf)), 8192);
	CHECK(memcmp(buf, data + 7, 8192) == 0);
	CHECK_EQ(read(a[0], buf, sizeof(buf)), 8192);
	CHECK(memcmp(buf, data + 7, 8192) == 0);
	/* tee with a short length cuts the last buffer it links. */
	CHECK_EQ(write(a[1], data, 5000), 5000);
	CHECK_EQ(tee(a[0], b[1], 4500, 0), 4500);
	CHECK_EQ(read(b[0], buf, sizeof(buf)), 4500);
	CHECK(memcmp(buf, data, 4500) == 0);
	CHECK_EQ(read(a[0], buf, sizeof(buf)), 5000);

	/* Errors: flags before the length; not pipes; the same pipe; an
	 * output without readers; nothing to tee without blocking. */
	CHECK_ERR(tee(a[0], b[1], 0, 0x100), EINVAL);
	CHECK_EQ(tee(a[0], b[1], 0, 0), 0);
	int f = make_file("/tmp/tee_file", "x", 1);
	CHECK_ERR(tee(f, b[1], 1, 0), EINVAL);
	CHECK_ERR(tee(a[0], a[1], 1, 0), EINVAL);
	CHECK_ERR(tee(a[0], b[1], 1, SPLICE_F_NONBLOCK), EAGAIN);
	close(f);
	CHECK_EQ(write(a[1], "x", 1), 1);
	close(b[0]);
	signal(SIGPIPE, SIG_IGN);
	CHECK_ERR(tee(a[0], b[1], 1, 0), EPIPE);
	close(b[1]);

	close(a[0]);
	close(a[1]);

	/* After a splice a pipe no longer takes no-wait requests. */
	struct iovec iov = {buf, 1};
	CHECK_EQ(pipe(a), 0);
	CHECK_EQ(pipe(b), 0);
	CHECK_EQ(write(a[1], "xy", 2), 2);
	CHECK_EQ(preadv2(a[0], &iov, 1, -1, RWF_NOWAIT), 1);
	CHECK_EQ(splice(a[0], NULL, b[1], NULL, 1, 0), 1);
	CHECK_ERR(preadv2(a[0], &iov, 1, -1, RWF_NOWAIT), EOPNOTSUPP);
	close(a[0]);
	close(a[1]);
	close(b[0]);
	close(b[1]);
}

static void check_vmsplice(void)
{
	int p[2];
	size_t len = 3 * 4096 + 123;
	unsigned char *mem = mmap(NULL, 4 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	static unsigned char buf[4 * 4096];

	CHECK_EQ(pipe(p), 0);
	memcpy(mem + 50, data, len);
	/* The pipe's buffers are the caller's pages: a change before the
	 * read is seen. */
	struct iovec iov = {mem + 50, len};
	CHECK_EQ(vmsplice(p[1], &iov, 1, SPLICE_F_GIFT), len);
	mem[50] ^= 0xff;
	CHECK_EQ(read(p[0], buf, sizeof(buf)), len);
	CHECK_EQ(buf[0], data[0] ^ 0xff);
	CHECK(memcmp(buf + 1, data + 1, len - 1) == 0);

	/* Out of the pipe: the reading end copies into user memory. */
	CHECK_EQ(write(p[1], data, 5000), 5000);
	struct iovec out[2] = {{buf, 100}, {buf + 100, 4900}};
	CHECK_EQ(vmsplice(p[0], out, 2, 0), 5000);
	CHECK(memcmp(buf, data, 5000) == 0);

	/* Errors: flags, a file that is not a pipe, an empty vector, a
	 * full pipe without waiting. */
	CHECK_ERR(vmsplice(p[1], &iov, 1, 0x10), EINVAL);
	int f = make_file("/tmp/vmsplice_file", "x", 1);
	CHECK_ERR(vmsplice(f, &iov, 1, 0), EBADF);
	close(f);
	CHECK_EQ(vmsplice(p[1], &iov, 0, 0), 0);
	CHECK_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
	while (write(p[1], data, 4096) > 0)
		;
	CHECK_ERR(vmsplice(p[1], &iov, 1, SPLICE_F_NONBLOCK), EAGAIN);
	close(p[0]);
	close(p[1]);
	munmap(mem, 4 * 4096);
}

static void check_sendfile(void)
{
	int src = make_file("/tmp/sendfile_src", data, SIZE);
	int p[2];
	static unsigned char buf[SIZE];

	CHECK_EQ(pipe(p), 0);
	/* With an offset: read there, the offset moves, f_pos does not. */
	off_t off = 4321;
	CHECK_EQ(sendfile(p[1], src, &off, 3001), 3001);
	CHECK_EQ(off, 4321 + 3001);
	CHECK_EQ(lseek(src, 0, SEEK_CUR), SIZE);
	CHECK_EQ(read(p[0], buf, sizeof(buf)), 3001);
	CHECK(memcmp(buf, data + 4321, 3001) == 0);
	/* Without one: from f_pos, which advances. */
	CHECK_EQ(lseek(src, 100, SEEK_SET), 100);
	CHECK_EQ(sendfile(p[1], src, NULL, 999), 999);
	CHECK_EQ(lseek(src, 0, SEEK_CUR), 1099);
	CHECK_EQ(read(p[0], buf, sizeof(buf)), 999);
	CHECK(memcmp(buf, data + 100, 999) == 0);
	/* File to file, the output at its position. */
	int dst = open("/tmp/sendfile_dst", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK_EQ(lseek(dst, 10, SEEK_SET), 10);
	off = 1;
	CHECK_EQ(sendfile(dst, src, &off, SIZE), SIZE - 1);
	CHECK_EQ(lseek(dst, 0, SEEK_CUR), 10 + SIZE - 1);
	CHECK(same_at(dst, 10, data + 1, SIZE - 1));
	/* At the end of the input: 0. */
	CHECK_EQ(sendfile(dst, src, &off, 10), 0);

	/* Errors: a pipe as input (not seekable), an appending output, a
	 * read-only output, an offset pointer that faults. */
	CHECK_EQ(write(p[1], "abc", 3), 3);
	CHECK_ERR(sendfile(dst, p[0], NULL, 3), EINVAL);
	int app = open("/tmp/sendfile_dst", O_WRONLY | O_APPEND);
	off = 0;
	CHECK_ERR(sendfile(app, src, &off, 10), EINVAL);
	close(app);
	int ro = open("/tmp/sendfile_dst", O_RDONLY);
	CHECK_ERR(sendfile(ro, src, &off, 10), EBADF);
	close(ro);
	CHECK_ERR(sendfile(dst, src, (off_t *)8, 10), EFAULT);
	close(p[0]);
	close(p[1]);
	close(src);
	close(dst);
}

static void check_copy_file_range(void)
{
	int src = make_file("/tmp/cfr_src", data, SIZE);
	int dst = open("/tmp/cfr_dst", O_RDWR | O_CREAT | O_TRUNC, 0600);

	/* Within one tmpfs: a copy; both offsets move. */
	loff_t in = 333, out = 5;
	CHECK_EQ(copy_file_range(src, &in, dst, &out, 40000, 0), 40000);
	CHECK_EQ(in, 40333);
	CHECK_EQ(out, 40005);
	CHECK(same_at(dst, 5, data + 333, 40000));
	/* Positions when no offsets are given; cut at the input's end. */
	CHECK_EQ(lseek(src, SIZE - 100, SEEK_SET), SIZE - 100);
	CHECK_EQ(lseek(dst, 0, SEEK_SET), 0);
	CHECK_EQ(copy_file_range(src, NULL, dst, NULL, 1000, 0), 100);
	CHECK_EQ(lseek(src, 0, SEEK_CUR), SIZE);
	CHECK_EQ(lseek(dst, 0, SEEK_CUR), 100);
	CHECK(same_at(dst, 0, data + SIZE - 100, 100));
	/* From the input's end: 0. */
	in = SIZE;
	CHECK_EQ(copy_file_range(src, &in, dst, NULL, 10, 0), 0);
	/* Flags; overlapping ranges of one file. */
	CHECK_ERR(copy_file_range(src, NULL, dst, NULL, 10, 1), EINVAL);
	in = 0;
	out = 100;
	CHECK_ERR(copy_file_range(src, &in, src, &out, 1000, 0), EINVAL);
	out = 10000;
	CHECK_EQ(copy_file_range(src, &in, src, &out, 1000, 0), 1000);
	CHECK(same_at(src, 10000, data, 1000));

	/* Across two tmpfs mounts: no shared copy, so EXDEV. */
	mkdir("/tmp/cfr_other", 0700);
	CHECK_EQ(mount("tmpfs", "/tmp/cfr_other", "tmpfs", 0, NULL), 0);
	int other = open("/tmp/cfr_other/f", O_RDWR | O_CREAT, 0600);
	CHECK(other >= 0);
	in = 0;
	CHECK_ERR(copy_file_range(src, &in, other, NULL, 10, 0), EXDEV);
	/* sendfile does copy across them. */
	off_t soff = 0;
	CHECK_EQ(sendfile(other, src, &soff, 4096), 4096);
	close(other);
	CHECK_EQ(umount("/tmp/cfr_other"), 0);
	rmdir("/tmp/cfr_other");
	close(src);
	close(dst);
}

/* Files of the pseudo file systems splice by copying: sendfile and
 * splice from a /proc file, a /proc/sys setting and a sysfs attribute
 * give what read() gives; the memory devices take and give buffers. */
static void check_pseudo_files(void)
{
	static const char *const paths[] = {"/proc/version", "/proc/uptime", "/proc/sys/kernel/ostype",
					    "/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage"};
	static char want[8192], got[8192];
	int p[2];
	int null = open("/dev/null", O_WRONLY);

	CHECK(null >= 0);
	CHECK_EQ(pipe(p), 0);
	if (access("/sys/devices", F_OK) != 0) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
	}
	for (size_t i = 0; i < sizeof(paths) / sizeof(paths[0]); i++) {
		int fd = open(paths[i], O_RDONLY);
		struct stat st;

		if (fd < 0 || fstat(fd, &st) || !S_ISREG(st.st_mode)) {
			/* Only a directory of that name: nothing to read. */
			if (fd >= 0)
				close(fd);
			continue;
		}
		ssize_t n = read(fd, want, sizeof(want));
		CHECK(n > 0);
		off_t off = 0;
		ssize_t sent = sendfile(p[1], fd, &off, sizeof(got));
		if (sent != n)
			fprintf(stderr, "%s: sendfile %zd (errno %d), read %zd\n", paths[i], sent, errno, n);
		CHECK_EQ(sent, n);
		CHECK_EQ(off, n);
		if (sent == n) {
			CHECK_EQ(read(p[0], got, sizeof(got)), n);
			/* The uptime moves on between the two reads. */
			if (strcmp(paths[i], "/proc/uptime") != 0)
				CHECK(memcmp(got, want, (size_t)n) == 0);
		}
		off = 0;
		CHECK_EQ(sendfile(null, fd, &off, sizeof(got)), n);
		CHECK_EQ(lseek(fd, 0, SEEK_SET), 0);
		CHECK_EQ(splice(fd, NULL, p[1], NULL, sizeof(got), 0), n);
		CHECK_EQ(splice(p[0], NULL, null, NULL, sizeof(got), 0), n);
		close(fd);
	}
	/* Into /dev/null: every byte a pipe holds, and a whole file. */
	CHECK_EQ(write(p[1], data, 3000), 3000);
	CHECK_EQ(splice(p[0], NULL, null, NULL, 10000, SPLICE_F_NONBLOCK), 3000);
	CHECK_ERR(splice(p[0], NULL, null, NULL, 10000, SPLICE_F_NONBLOCK), EAGAIN);
	int src = make_file("/tmp/pseudo_src", data, SIZE);
	off_t off = 0;
	CHECK_EQ(sendfile(null, src, &off, SIZE), SIZE);
	close(src);
	unlink("/tmp/pseudo_src");
	/* Out of /dev/zero: zeros. */
	int zero = open("/dev/zero", O_RDONLY);
	CHECK_EQ(sendfile(p[1], zero, NULL, 1000), 1000);
	memset(got, 1, 1000);
	CHECK_EQ(read(p[0], got, sizeof(got)), 1000);
	static const char zeros[1000];
	CHECK(memcmp(got, zeros, 1000) == 0);
	close(zero);
	close(null);
	close(p[0]);
	close(p[1]);
}

int main(void)
{
	fill(data, sizeof(data), 48);
	check_file_pipe_file();
	check_pipe_to_pipe_and_tee();
	check_vmsplice();
	check_sendfile();
	check_copy_file_range();
	check_pseudo_files();
	unlink("/tmp/splice_src");
	unlink("/tmp/splice_dst");
	unlink("/tmp/splice_sparse");
	unlink("/tmp/tee_file");
	unlink("/tmp/vmsplice_file");
	unlink("/tmp/sendfile_src");
	unlink("/tmp/sendfile_dst");
	unlink("/tmp/cfr_src");
	unlink("/tmp/cfr_dst");
	return utest_result();
}
