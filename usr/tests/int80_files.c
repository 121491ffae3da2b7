/* The file calls of the 32-bit gate, INT 0x80, from 64-bit code:
 * asynchronous I/O with 32-bit context values, request pointers, time
 * and signal-set records; record locks with 32-bit lock records; flock;
 * extended attributes; inotify, fanotify with its mask in two halves;
 * userfaultfd; the mount-context calls. Every buffer handed to the gate is static: this program is
 * linked below 4 GiB, where 32-bit pointers reach. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/aio_abi.h>

#include "utest.h"

enum {
	NR32_fcntl = 55,
	NR32_flock = 143,
	NR32_fcntl64 = 221,
	NR32_inotify_add_watch = 292,
	NR32_inotify_rm_watch = 293,
	NR32_inotify_init1 = 332,
	NR32_fanotify_init = 338,
	NR32_fanotify_mark = 339,
	NR32_userfaultfd = 374,
	NR32_setxattr = 226,
	NR32_getxattr = 229,
	NR32_listxattr = 232,
	NR32_removexattr = 235,
	NR32_io_setup = 245,
	NR32_io_destroy = 246,
	NR32_io_getevents_time32 = 247,
	NR32_io_submit = 248,
	NR32_io_cancel = 249,
	NR32_io_pgetevents = 385,
	NR32_io_pgetevents_time64 = 416,
	NR32_fsopen = 430,
};

static long int80(long nr, long a, long b, long c, long d, long e, long f)
{
	long ret;

	/* bp carries the sixth argument; step over the red zone first. */
	__asm__ volatile("sub $128, %%rsp\n\tpush %%rbp\n\tmov %7, %%rbp\n\tint $0x80\n\tpop %%rbp\n\tadd $128, %%rsp"
			 : "=a"(ret)
			 : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e), "r"(f)
			 : "memory");
	return ret;
}

#define P(x) ((long)(uintptr_t)(x))

static char path[] = "/tmp/int80_files";
static char data[] = "0123456789";
static char buf[16];
static struct {
	uint32_t ctx;
	uint32_t guard;
} ctxrec;
static struct iocb cbs[3];
static uint32_t ptrs[3];
static struct io_event events[4];
static struct {
	int32_t sec, nsec;
} ts32;
static struct {
	int64_t sec, nsec;
} ts64;
static uint32_t mask32[2];
static uint32_t sigrec[2];
static char name[] = "user.k", value[] = "abc", names[32];
static char tmpfs[] = "tmpfs";

/* The 32-bit lock records and the 32-bit commands that take the long one. */
static struct {
	int16_t type, whence;
	int32_t start, len, pid;
} fl32;
static struct {
	int16_t type, whence;
	int64_t start __attribute__((packed));
	int64_t len __attribute__((packed));
	int32_t pid;
} fl64;
_Static_assert(sizeof(fl32) == 16 && sizeof(fl64) == 24, "32-bit lock records");
enum { F_GETLK64_32 = 12, F_SETLK64_32 = 13 };

static void prep(struct iocb *cb, int fd, unsigned short op, void *p, unsigned long long n, long long off,
		 unsigned long long tag)
{
	memset(cb, 0, sizeof(*cb));
	cb->aio_data = tag;
	cb->aio_lio_opcode = op;
	cb->aio_fildes = fd;
	cb->aio_buf = (uintptr_t)p;
	cb->aio_nbytes = n;
	cb->aio_offset = off;
}

static void aio(int fd)
{
	/* The 32-bit context record is written as 32 bits: the word after
	 * it is left alone. */
	ctxrec.ctx = 1;
	CHECK_EQ(int80(NR32_io_setup, 8, P(&ctxrec), 0, 0, 0, 0), -EINVAL);
	ctxrec.ctx = 0;
	ctxrec.guard = 0xdeadbeef;
	CHECK_EQ(int80(NR32_io_setup, 0, P(&ctxrec), 0, 0, 0, 0), -EINVAL);
	CHECK_EQ(int80(NR32_io_setup, 8, P(&ctxrec), 0, 0, 0, 0), 0);
	CHECK(ctxrec.ctx != 0);
	CHECK_EQ(ctxrec.guard, 0xdeadbeef);
	long ctx = ctxrec.ctx;

	/* A write then a read through a vector of 32-bit request pointers. */
	prep(&cbs[0], fd, IOCB_CMD_PWRITE, data, 10, 0, 11);
	prep(&cbs[1], fd, IOCB_CMD_PREAD, buf, 4, 2, 22);
	ptrs[0] = (uint32_t)P(&cbs[0]);
	ptrs[1] = (uint32_t)P(&cbs[1]);
	CHECK_EQ(int80(NR32_io_submit, ctx, 2, P(ptrs), 0, 0, 0), 2);
	ts32.sec = 1;
	CHECK_EQ(int80(NR32_io_getevents_time32, ctx, 2, 2, P(events), P(&ts32), 0), 2);
	CHECK(events[0].data == 11 && events[0].obj == (uintptr_t)&cbs[0] && events[0].res == 10);
	CHECK(events[1].data == 22 && events[1].obj == (uintptr_t)&cbs[1] && events[1].res == 4);
	CHECK(memcmp(buf, "2345", 4) == 0);

	/* An empty ring and an expired 32-bit time record: nothing, no wait. */
	ts32.sec = 0;
	ts32.nsec = 1000;
	CHECK_EQ(int80(NR32_io_getevents_time32, ctx, 1, 4, P(events), P(&ts32), 0), 0);
	CHECK_EQ(int80(NR32_io_getevents_time32, ctx, 3, 2, P(events), P(&ts32), 0), -EINVAL);
	/* A pointer slot naming no readable request, and a vector that is
	 * not mapped. */
	ptrs[2] = 0x10;
	CHECK_EQ(int80(NR32_io_submit, ctx, 1, P(&ptrs[2]), 0, 0, 0), -EFAULT);
	CHECK_EQ(int80(NR32_io_submit, ctx, 1, 0x10, 0, 0, 0), -EFAULT);

	/* io_pgetevents with a 32-bit signal-set record: a mask 8 bytes
	 * long, other sizes refused. */
	prep(&cbs[2], fd, IOCB_CMD_PREAD, buf, 3, 7, 33);
	ptrs[2] = (uint32_t)P(&cbs[2]);
	CHECK_EQ(int80(NR32_io_submit, ctx, 1, P(&ptrs[2]), 0, 0, 0), 1);
	sigrec[0] = (uint32_t)P(mask32);
	sigrec[1] = 16;
	CHECK_EQ(int80(NR32_io_pgetevents, ctx, 1, 4, P(events), 0, P(sigrec)), -EINVAL);
	sigrec[1] = 8;
	CHECK_EQ(int80(NR32_io_pgetevents, ctx, 1, 4, P(events), 0, P(sigrec)), 1);
	CHECK(events[0].data == 33 && events[0].res == 3 && memcmp(buf, "789", 3) == 0);
	/* The 64-bit time record with the 32-bit signal-set record. */
	ts64.sec = 0;
	ts64.nsec = 0;
	CHECK_EQ(int80(NR32_io_pgetevents_time64, ctx, 0, 4, P(events), P(&ts64), P(sigrec)), 0);

	/* A finished request cannot be cancelled; a wrong key is refused. */
	CHECK_EQ(int80(NR32_io_cancel, ctx, P(&cbs[2]), P(events), 0, 0, 0), -EINVAL);
	cbs[2].aio_key = 7;
	CHECK_EQ(int80(NR32_io_cancel, ctx, P(&cbs[2]), P(events), 0, 0, 0), -EINVAL);

	CHECK_EQ(int80(NR32_io_destroy, ctx, 0, 0, 0, 0, 0), 0);
	CHECK_EQ(int80(NR32_io_destroy, ctx, 0, 0, 0, 0, 0), -EINVAL);
	CHECK_EQ(int80(NR32_io_submit, ctx, 1, P(ptrs), 0, 0, 0), -EINVAL);
}

static void locks(int fd)
{
	int other = open(path, O_RDWR);

	CHECK(other >= 0);
	CHECK_EQ(int80(NR32_flock, fd, LOCK_EX, 0, 0, 0, 0), 0);
	CHECK_EQ(int80(NR32_flock, other, LOCK_SH | LOCK_NB, 0, 0, 0, 0), -EWOULDBLOCK);
	CHECK_EQ(int80(NR32_flock, fd, LOCK_UN, 0, 0, 0, 0), 0);
	CHECK_EQ(int80(NR32_flock, other, LOCK_EX | LOCK_NB, 0, 0, 0, 0), 0);
	CHECK_EQ(flock(fd, LOCK_SH | LOCK_NB), -1);
	close(other);
}

/* A child holds two write locks, one beyond what the short record can
 * show; the parent asks through both records and both call numbers. */
static void record_locks(int fd)
{
	int ready[2], done[2];
	char c;

	CHECK_EQ(pipe(ready), 0);
	CHECK_EQ(pipe(done), 0);
	pid_t child = fork();
	if (child == 0) {
		fl32 = (typeof(fl32)){F_WRLCK, SEEK_SET, 100, 10, 0};
		int ok = int80(NR32_fcntl64, fd, F_SETLK, P(&fl32), 0, 0, 0) == 0;
		fl64 = (typeof(fl64)){F_WRLCK, SEEK_SET, 0x100000000LL, 5, 0};
		ok = ok && int80(NR32_fcntl64, fd, F_SETLK64_32, P(&fl64), 0, 0, 0) == 0;
		if (write(ready[1], ok ? "y" : "n", 1) != 1 || read(done[0], &c, 1) != 1)
			_exit(2);
		_exit(0);
	}
	CHECK(child > 0);
	CHECK(read(ready[0], &c, 1) == 1 && c == 'y');

	/* The short record: the first conflict, with its holder. */
	fl32 = (typeof(fl32)){F_RDLCK, SEEK_SET, 0, 200, 0};
	CHECK_EQ(int80(NR32_fcntl64, fd, F_GETLK, P(&fl32), 0, 0, 0), 0);
	CHECK(fl32.type == F_WRLCK && fl32.start == 100 && fl32.len == 10 && fl32.pid == child);
	fl32 = (typeof(fl32)){F_WRLCK, SEEK_SET, 105, 1, 0};
	CHECK_EQ(int80(NR32_fcntl, fd, F_SETLK, P(&fl32), 0, 0, 0), -EAGAIN);
	fl32 = (typeof(fl32)){F_UNLCK, SEEK_SET, 0, 0, 0};
	CHECK_EQ(int80(NR32_fcntl64, fd, F_GETLK, P(&fl32), 0, 0, 0), -EINVAL);
	/* A conflict the short record cannot hold. */
	fl32 = (typeof(fl32)){F_WRLCK, SEEK_SET, 200, 0, 0};
	CHECK_EQ(int80(NR32_fcntl64, fd, F_GETLK, P(&fl32), 0, 0, 0), -EOVERFLOW);
	/* The long record shows it. */
	fl64 = (typeof(fl64)){F_WRLCK, SEEK_SET, 200, 0, 0};
	CHECK_EQ(int80(NR32_fcntl64, fd, F_GETLK64_32, P(&fl64), 0, 0, 0), 0);
	CHECK(fl64.type == F_WRLCK && fl64.start == 0x100000000LL && fl64.len == 5 && fl64.pid == child);
	fl64 = (typeof(fl64)){F_WRLCK, SEEK_SET, 0x100000004LL, 1, 0};
	CHECK_EQ(int80(NR32_fcntl64, fd, F_SETLK64_32, P(&fl64), 0, 0, 0), -EAGAIN);
	fl64 = (typeof(fl64)){F_WRLCK, SEEK_SET, 0x100000005LL, 1, 0};
	CHECK_EQ(int80(NR32_fcntl64, fd, F_SETLK64_32, P(&fl64), 0, 0, 0), 0);
	fl64.type = F_UNLCK;
	CHECK_EQ(int80(NR32_fcntl64, fd, F_SETLK64_32, P(&fl64), 0, 0, 0), 0);

	CHECK_EQ(write(done[1], "x", 1), 1);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	fl32 = (typeof(fl32)){F_WRLCK, SEEK_SET, 0, 0, 0};
	CHECK_EQ(int80(NR32_fcntl64, fd, F_GETLK, P(&fl32), 0, 0, 0), 0);
	CHECK_EQ(fl32.type, F_UNLCK);
	close(ready[0]);
	close(ready[1]);
	close(done[0]);
	close(done[1]);
}

static char evbuf[256] __attribute__((aligned(8)));

static void notification(int fd)
{
	long in = int80(NR32_inotify_init1, IN_NONBLOCK, 0, 0, 0, 0, 0);
	CHECK(in >= 0);
	long wd = int80(NR32_inotify_add_watch, in, P(path), IN_MODIFY, 0, 0, 0);
	CHECK(wd > 0);
	CHECK_EQ(pwrite(fd, "m", 1, 0), 1);
	struct inotify_event *ie = (struct inotify_event *)evbuf;
	CHECK(read((int)in, evbuf, sizeof(evbuf)) == (long)sizeof(*ie) && ie->wd == wd && ie->mask == IN_MODIFY);
	CHECK_EQ(int80(NR32_inotify_rm_watch, in, wd, 0, 0, 0, 0), 0);
	CHECK(read((int)in, evbuf, sizeof(evbuf)) == (long)sizeof(*ie) && ie->mask == IN_IGNORED);
	CHECK_EQ(int80(NR32_inotify_rm_watch, in, wd, 0, 0, 0, 0), -EINVAL);
	close((int)in);

	/* The mask comes in two halves, low first: a bit in the high half
	 * that no event has is refused, the low-half event is delivered. */
	long fan = int80(NR32_fanotify_init, FAN_CLASS_NOTIF | FAN_NONBLOCK, O_RDONLY, 0, 0, 0, 0);
	CHECK(fan >= 0);
	CHECK_EQ(int80(NR32_fanotify_mark, fan, FAN_MARK_ADD, 0, FAN_CLOSE_WRITE, AT_FDCWD, P(path)), -EINVAL);
	CHECK_EQ(int80(NR32_fanotify_mark, fan, FAN_MARK_ADD, FAN_CLOSE_WRITE, 0, AT_FDCWD, P(path)), 0);
	int w = open(path, O_WRONLY);
	CHECK(w >= 0);
	close(w);
	struct fanotify_event_metadata *m = (struct fanotify_event_metadata *)evbuf;
	CHECK(read((int)fan, evbuf, sizeof(evbuf)) == (long)sizeof(*m) && m->mask == FAN_CLOSE_WRITE &&
	      m->pid == getpid());
	if (m->fd >= 0)
		close(m->fd);
	close((int)fan);

	long uffd = int80(NR32_userfaultfd, O_CLOEXEC | O_NONBLOCK, 0, 0, 0, 0, 0);
	CHECK(uffd >= 0);
	CHECK_EQ(int80(NR32_userfaultfd, 0x10, 0, 0, 0, 0, 0), -EINVAL);
	if (uffd >= 0)
		close((int)uffd);
}

static void xattrs(void)
{
	CHECK_EQ(int80(NR32_setxattr, P(path), P(name), P(value), 3, 0, 0), 0);
	memset(buf, 0, sizeof(buf));
	CHECK_EQ(int80(NR32_getxattr, P(path), P(name), P(buf), sizeof(buf), 0, 0), 3);
	CHECK(memcmp(buf, "abc", 3) == 0);
	CHECK_EQ(int80(NR32_getxattr, P(path), P(name), P(buf), 2, 0, 0), -ERANGE);
	CHECK_EQ(int80(NR32_listxattr, P(path), P(names), sizeof(names), 0, 0, 0), 7);
	CHECK(strcmp(names, "user.k") == 0);
	CHECK_EQ(int80(NR32_removexattr, P(path), P(name), 0, 0, 0, 0), 0);
	CHECK_EQ(int80(NR32_getxattr, P(path), P(name), P(buf), sizeof(buf), 0, 0), -ENODATA);
}

int main(void)
{
	mkdir("/tmp", 01777);
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);

	CHECK(fd >= 0);
	aio(fd);
	locks(fd);
	record_locks(fd);
	notification(fd);
	xattrs();
	long fs = int80(NR32_fsopen, P(tmpfs), 0, 0, 0, 0, 0);
	CHECK(fs >= 0);
	if (fs >= 0)
		close((int)fs);
	close(fd);
	unlink(path);
	return utest_result();
}
