/* userfaultfd: who may make one (the unprivileged rule, its sysctl and
 * /dev/userfaultfd); the handshake and its refusals; registration checks;
 * a fault of one thread answered by another with UFFDIO_COPY, with
 * UFFDIO_ZEROPAGE, and after a copy that does not wake, by UFFDIO_WAKE;
 * reads of several faults, oldest first; copies over present pages;
 * write-protect faults and unprotecting; shared memory's missing and
 * minor faults and its write protection; unpopulated and asynchronous
 * write protection; poison; the remove and unmap events; the
 * bus-error feature; ranges moved by mremap and forked children no longer
 * registered, unless the fork event hands the child to the manager or the
 * remap event says where the range went; every area released at close;
 * and threads asleep in faults woken by unregistering and by closing the
 * file. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <uapi/korvu/userfaultfd.h>

#include "utest.h"

#define NR_USERFAULTFD 323
#define PAGE 4096UL
#define SYSCTL "/proc/sys/vm/unprivileged_userfaultfd"

static int uffd_new(int flags) { return (int)syscall(NR_USERFAULTFD, flags); }

/* A context after the handshake, with the features asked for. */
static int uffd_open(unsigned long long features, int flags)
{
	struct uffdio_api api = {.api = UFFD_API, .features = features};
	int fd = uffd_new(flags);

	if (fd < 0)
		return -1;
	if (ioctl(fd, UFFDIO_API, &api)) {
		close(fd);
		return -1;
	}
	return fd;
}

static int uffd_register(int fd, void *p, unsigned long len, unsigned long long mode, unsigned long long *ioctls)
{
	struct uffdio_register reg = {.range = {(unsigned long)p, len}, .mode = mode};
	int r = ioctl(fd, UFFDIO_REGISTER, &reg);

	if (ioctls)
		*ioctls = reg.ioctls;
	return r;
}

static char *anon(unsigned long pages)
{
	char *p = mmap(NULL, pages * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	return p == MAP_FAILED ? NULL : p;
}

static int write_file(const char *path, const char *s)
{
	int fd = open(path, O_WRONLY);
	int r;

	if (fd < 0)
		return -1;
	r = write(fd, s, strlen(s)) == (ssize_t)strlen(s) ? 0 : -1;
	close(fd);
	return r;
}

/* The "pending:" count of the file's fdinfo. */
static int pending_faults(int fd)
{
	char path[64], buf[256];
	int n, f, pending = -1;

	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	f = open(path, O_RDONLY);
	if (f < 0)
		return -1;
	n = (int)read(f, buf, sizeof(buf) - 1);
	close(f);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	char *s = strstr(buf, "pending:\t");
	if (s)
		pending = atoi(s + 9);
	return pending;
}

static void wait_pending(int fd, int n)
{
	for (int i = 0; i < 2000 && pending_faults(fd) < n; i++)
		usleep(1000);
}

/* A thread that touches one byte: reads it, or writes it. */
struct toucher {
	pthread_t t;
	volatile char *p;
	int write;
	volatile int done;
	volatile int tid;
	char seen;
};

static void *touch(void *arg)
{
	struct toucher *k = arg;

	k->tid = (int)syscall(SYS_gettid);
	if (k->write)
		*k->p = 0x5a;
	k->seen = *k->p;
	k->done = 1;
	return NULL;
}

static void start(struct toucher *k, char *p, int write)
{
	k->p = p;
	k->write = write;
	k->done = 0;
	k->tid = 0;
	pthread_create(&k->t, NULL, touch, k);
}

static int read_msg(int fd, struct uffd_msg *msg)
{
	return read(fd, msg, sizeof(*msg)) == (ssize_t)sizeof(*msg) ? 0 : -1;
}

static void who_may_create(void)
{
	int fd = uffd_new(0);

	CHECK(fd >= 0);
	close(fd);
	CHECK_ERR(uffd_new(0x2), EINVAL);
	CHECK_ERR(write_file(SYSCTL, "2"), EINVAL);

	/* Without privilege: kernel-mode faults need the sysctl. */
	for (int allowed = 0; allowed <= 1; allowed++) {
		pid_t pid;
		int status;

		CHECK_EQ(write_file(SYSCTL, allowed ? "1" : "0"), 0);
		pid = fork();
		if (pid == 0) {
			int bad = setgid(1000) || setuid(1000);
			int a = uffd_new(0), e = errno, b = uffd_new(UFFD_USER_MODE_ONLY);

			if (bad || b < 0)
				_exit(10);
			if (allowed)
				_exit(a >= 0 ? 0 : 11);
			_exit(a == -1 && e == EPERM ? 0 : 12);
		}
		CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status));
		CHECK_EQ(WEXITSTATUS(status), 0);
	}
	CHECK_EQ(write_file(SYSCTL, "0"), 0);

	/* /dev/userfaultfd makes contexts too; its minor is in /proc/misc. */
	FILE *misc = fopen("/proc/misc", "r");
	int minor = -1, m;
	char name[64];

	while (misc && fscanf(misc, "%d %63s", &m, name) == 2)
		if (!strcmp(name, "userfaultfd"))
			minor = m;
	if (misc)
		fclose(misc);
	CHECK(minor >= 0);
	if (minor >= 0 && mknod("/tmp/userfaultfd", S_IFCHR | 0600, makedev(10, minor)) == 0) {
		int dev = open("/tmp/userfaultfd", O_RDWR | O_CLOEXEC);

		CHECK(dev >= 0);
		fd = ioctl(dev, USERFAULTFD_IOC_NEW, O_CLOEXEC | O_NONBLOCK);
		CHECK(fd >= 0);
		CHECK((fcntl(fd, F_GETFD) & FD_CLOEXEC) && (fcntl(fd, F_GETFL) & O_NONBLOCK));
		CHECK_ERR(ioctl(dev, 0x1234, 0), EINVAL);
		close(fd);
		close(dev);
		unlink("/tmp/userfaultfd");
	}
}

static void handshake(void)
{
	struct uffdio_api api = {.api = UFFD_API, .features = 0};
	struct uffd_msg msg;
	char small[31];
	int fd = uffd_new(O_CLOEXEC);

	CHECK(fd >= 0);
	/* Nothing but the handshake before it. */
	CHECK_ERR(ioctl(fd, UFFDIO_WAKE, &(struct uffdio_range){0, PAGE}), EINVAL);
	CHECK_ERR(read(fd, &msg, sizeof(msg)), EINVAL);
	api.api = 0xAB;
	CHECK_ERR(ioctl(fd, UFFDIO_API, &api), EINVAL);
	CHECK_EQ(api.api, 0);
	api = (struct uffdio_api){.api = UFFD_API, .features = 1ULL << 40};
	CHECK_ERR(ioctl(fd, UFFDIO_API, &api), EINVAL);

	api = (struct uffdio_api){.api = UFFD_API, .features = 0};
	CHECK_EQ(ioctl(fd, UFFDIO_API, &api), 0);
	CHECK_EQ(api.api, UFFD_API);
	CHECK_EQ(api.ioctls, (1ULL << 63) | 3);
	CHECK(api.features & UFFD_FEATURE_SIGBUS);
	/* Once only: the second zeroes the record. */
	api = (struct uffdio_api){.api = UFFD_API, .features = 0, .ioctls = 7};
	CHECK_ERR(ioctl(fd, UFFDIO_API, &api), EINVAL);
	CHECK(api.api == 0 && api.features == 0 && api.ioctls == 0);

	CHECK_ERR(read(fd, small, sizeof(small)), EINVAL);
	/* A blocking file always polls as an error. */
	struct pollfd pfd = {.fd = fd, .events = POLLIN};
	CHECK_EQ(poll(&pfd, 1, 0), 1);
	CHECK(pfd.revents & POLLERR);
	close(fd);
}

static void registration(void)
{
	char *p = anon(4);
	unsigned long long ioctls = 0;
	int fd = uffd_open(0, O_NONBLOCK), other = uffd_open(0, O_NONBLOCK);
	struct uffd_msg msg;

	CHECK(p && fd >= 0 && other >= 0);
	CHECK_ERR(uffd_register(fd, p, PAGE, 0, NULL), EINVAL);
	CHECK_ERR(uffd_register(fd, p, PAGE, 8, NULL), EINVAL);
	CHECK_ERR(uffd_register(fd, p, PAGE, UFFDIO_REGISTER_MODE_MINOR, NULL), EINVAL);
	CHECK_ERR(uffd_register(fd, p + 1, PAGE, 1, NULL), EINVAL);
	CHECK_ERR(uffd_register(fd, p, PAGE + 1, 1, NULL), EINVAL);
	CHECK_EQ(uffd_register(fd, p, 2 * PAGE, UFFDIO_REGISTER_MODE_MISSING | UFFDIO_REGISTER_MODE_WP, &ioctls), 0);
	CHECK_EQ(ioctls, (1ULL << _UFFDIO_WAKE) | (1ULL << _UFFDIO_COPY) | (1ULL << _UFFDIO_ZEROPAGE) |
				 (1ULL << _UFFDIO_WRITEPROTECT) | (1ULL << _UFFDIO_POISON));
	CHECK_EQ(uffd_register(fd, p + PAGE, PAGE, UFFDIO_REGISTER_MODE_MISSING, &ioctls), 0);
	CHECK_EQ(ioctls & (1ULL << _UFFDIO_WRITEPROTECT), 0);
	CHECK_ERR(uffd_register(other, p + PAGE, 2 * PAGE, UFFDIO_REGISTER_MODE_MISSING, NULL), EBUSY);
	CHECK_EQ(uffd_register(other, p + 2 * PAGE, 2 * PAGE, UFFDIO_REGISTER_MODE_MISSING, NULL), 0);
	/* Read-only regions can never be filled. */
	char *ro = mmap(NULL, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK_EQ(uffd_register(fd, ro, PAGE, 1, NULL), 0);
	munmap(ro, PAGE);
	CHECK_ERR(read(fd, &msg, sizeof(msg)), EAGAIN);
	CHECK_EQ(ioctl(fd, UFFDIO_UNREGISTER, &(struct uffdio_range){(unsigned long)p, 2 * PAGE}), 0);
	/* Unregistered: an ordinary zero-filled page. */
	CHECK_EQ(p[10], 0);
	close(fd);
	close(other);
	munmap(p, 4 * PAGE);
}

static void copy_and_zeropage(void)
{
	char *p = anon(4), *src = anon(1);
	int fd = uffd_open(UFFD_FEATURE_THREAD_ID, O_NONBLOCK);
	struct toucher k;
	struct uffd_msg msg;
	struct pollfd pfd;

	CHECK(p && src && fd >= 0);
	memset(src, 0x33, PAGE);
	CHECK_EQ(uffd_register(fd, p, 4 * PAGE, UFFDIO_REGISTER_MODE_MISSING, NULL), 0);

	/* A read fault, answered with a copy. */
	start(&k, p + 100, 0);
	pfd = (struct pollfd){.fd = fd, .events = POLLIN};
	CHECK_EQ(poll(&pfd, 1, 5000), 1);
	CHECK_EQ(read_msg(fd, &msg), 0);
	CHECK_EQ(msg.event, UFFD_EVENT_PAGEFAULT);
	CHECK_EQ(msg.arg.pagefault.address, (unsigned long)p);
	CHECK_EQ(msg.arg.pagefault.flags, 0);
	CHECK(msg.arg.pagefault.feat.ptid != 0 && msg.arg.pagefault.feat.ptid != (unsigned)getpid());
	CHECK_EQ(k.done, 0);
	struct uffdio_copy copy = {.dst = (unsigned long)p, .src = (unsigned long)src, .len = PAGE};
	CHECK_EQ(ioctl(fd, UFFDIO_COPY, &copy), 0);
	CHECK_EQ(copy.copy, PAGE);
	pthread_join(k.t, NULL);
	CHECK_EQ(k.seen, 0x33);

	/* A write fault, answered with the zero page; the write then copies
	 * it as any write to the zero page does. */
	start(&k, p + PAGE + 7, 1);
	pfd = (struct pollfd){.fd = fd, .events = POLLIN};
	CHECK_EQ(poll(&pfd, 1, 5000), 1);
	CHECK_EQ(read_msg(fd, &msg), 0);
	CHECK_EQ(msg.arg.pagefault.address, (unsigned long)(p + PAGE));
	CHECK_EQ(msg.arg.pagefault.flags, UFFD_PAGEFAULT_FLAG_WRITE);
	struct uffdio_zeropage zp = {.range = {(unsigned long)(p + PAGE), PAGE}};
	CHECK_EQ(ioctl(fd, UFFDIO_ZEROPAGE, &zp), 0);
	CHECK_EQ(zp.zeropage, PAGE);
	pthread_join(k.t, NULL);
	CHECK_EQ(k.seen, 0x5a);
	CHECK_EQ(p[PAGE], 0);

	/* Present pages are never overwritten: a copy of two pages whose
	 * second is filled does one and asks to go on; the next fails. */
	copy = (struct uffdio_copy){.dst = (unsigned long)(p + 3 * PAGE), .src = (unsigned long)src, .len = PAGE};
	CHECK_EQ(ioctl(fd, UFFDIO_COPY, &copy), 0);
	copy = (struct uffdio_copy){.dst = (unsigned long)(p + 2 * PAGE), .src = (unsigned long)src, .len = 2 * PAGE};
	CHECK_ERR(ioctl(fd, UFFDIO_COPY, &copy), EAGAIN);
	CHECK_EQ(copy.copy, PAGE);
	copy = (struct uffdio_copy){.dst = (unsigned long)(p + 3 * PAGE), .src = (unsigned long)src, .len = PAGE};
	CHECK_ERR(ioctl(fd, UFFDIO_COPY, &copy), EEXIST);
	CHECK_EQ(copy.copy, -EEXIST);
	zp = (struct uffdio_zeropage){.range = {(unsigned long)p, PAGE}};
	CHECK_ERR(ioctl(fd, UFFDIO_ZEROPAGE, &zp), EEXIST);
	copy = (struct uffdio_copy){.dst = (unsigned long)p, .src = (unsigned long)src, .len = PAGE, .mode = 4};
	CHECK_ERR(ioctl(fd, UFFDIO_COPY, &copy), EINVAL);
	close(fd);
	munmap(p, 4 * PAGE);
	munmap(src, PAGE);
}

/* Three faults, read with room for two: the two oldest come. A copy that
 * does not wake leaves its thread asleep until UFFDIO_WAKE. */
static void several_faults_and_wake(void)
{
	char *p = anon(3), *src = anon(1);
	int fd = uffd_open(0, O_NONBLOCK);
	struct toucher k[3];
	struct uffd_msg msgs[2];

	CHECK(p && src && fd >= 0);
	memset(src, 0x44, PAGE);
	CHECK_EQ(uffd_register(fd, p, 3 * PAGE, UFFDIO_REGISTER_MODE_MISSING, NULL), 0);
	for (int i = 0; i < 3; i++) {
		start(&k[i], p + i * PAGE, 0);
		wait_pending(fd, i + 1);
		/* Queued is not yet asleep: a toucher still on its way to
		 * sleep finds its page copied and goes on, woken or not. */
		CHECK_EQ(utest_wait_sleeping(k[i].tid), 0);
	}
	CHECK_EQ(pending_faults(fd), 3);
	CHECK_EQ(read(fd, msgs, 64), 64);
	CHECK_EQ(msgs[0].arg.pagefault.address, (unsigned long)p);
	CHECK_EQ(msgs[1].arg.pagefault.address, (unsigned long)(p + PAGE));
	CHECK_EQ(pending_faults(fd), 1);

	struct uffdio_copy copy = {.dst = (unsigned long)p, .src = (unsigned long)src, .len = 3 * PAGE,
				   .mode = UFFDIO_COPY_MODE_DONTWAKE};
	CHECK_EQ(ioctl(fd, UFFDIO_COPY, &copy), 0);
	usleep(50000);
	for (int i = 0; i < 3; i++)
		CHECK_EQ(k[i].done, 0);
	CHECK_EQ(ioctl(fd, UFFDIO_WAKE, &(struct uffdio_range){(unsigned long)p, 3 * PAGE}), 0);
	for (int i = 0; i < 3; i++) {
		pthread_join(k[i].t, NULL);
		CHECK_EQ(k[i].seen, 0x44);
	}
	close(fd);
	munmap(p, 3 * PAGE);
	munmap(src, PAGE);
}

static void write_protect(void)
{
	char *p = anon(1), *src = anon(1);
	int fd = uffd_open(UFFD_FEATURE_PAGEFAULT_FLAG_WP, O_NONBLOCK);
	struct toucher k;
	struct uffd_msg msg;
	struct pollfd pfd = {.fd = fd, .events = POLLIN};

	CHECK(p && src && fd >= 0);
	memset(src, 0x66, PAGE);
	CHECK_EQ(uffd_register(fd, p, PAGE, UFFDIO_REGISTER_MODE_MISSING | UFFDIO_REGISTER_MODE_WP, NULL), 0);
	struct uffdio_copy copy = {.dst = (unsigned long)p, .src = (unsigned long)src, .len = PAGE,
				   .mode = UFFDIO_COPY_MODE_WP};
	CHECK_EQ(ioctl(fd, UFFDIO_COPY, &copy), 0);
	/* Reads pass; the write waits for the manager. */
	CHECK_EQ(p[1], 0x66);
	start(&k, p + 1, 1);
	CHECK_EQ(poll(&pfd, 1, 5000), 1);
	CHECK_EQ(read_msg(fd, &msg), 0);
	CHECK_EQ(msg.arg.pagefault.address, (unsigned long)p);
	CHECK_EQ(msg.arg.pagefault.flags, UFFD_PAGEFAULT_FLAG_WRITE | UFFD_PAGEFAULT_FLAG_WP);
	struct uffdio_writeprotect wp = {.range = {(unsigned long)p, PAGE}, .mode = 3};
	CHECK_ERR(ioctl(fd, UFFDIO_WRITEPROTECT, &wp), EINVAL);
	wp.mode = 0;
	CHECK_EQ(ioctl(fd, UFFDIO_WRITEPROTECT, &wp), 0);
	pthread_join(k.t, NULL);
	CHECK_EQ(p[1], 0x5a);
	CHECK_EQ(p[2], 0x66);
	close(fd);
	munmap(p, PAGE);
	munmap(src, PAGE);
}

/* A writer blocked on a write-protected page: its fault is read as a
 * write-protect fault at page, and unprotecting the page lets it finish. */
static void expect_wp_fault(int fd, char *page, char *byte)
{
	struct pollfd pfd = {.fd = fd, .events = POLLIN};
	struct uffd_msg msg;
	struct toucher k;

	start(&k, byte, 1);
	CHECK_EQ(poll(&pfd, 1, 5000), 1);
	CHECK_EQ(read_msg(fd, &msg), 0);
	CHECK_EQ(msg.event, UFFD_EVENT_PAGEFAULT);
	CHECK_EQ(msg.arg.pagefault.address, (unsigned long)page);
	CHECK_EQ(msg.arg.pagefault.flags, UFFD_PAGEFAULT_FLAG_WRITE | UFFD_PAGEFAULT_FLAG_WP);
	CHECK_EQ(k.done, 0);
	struct uffdio_writeprotect wp = {.range = {(unsigned long)page, PAGE}, .mode = 0};
	CHECK_EQ(ioctl(fd, UFFDIO_WRITEPROTECT, &wp), 0);
	pthread_join(k.t, NULL);
	CHECK_EQ(k.seen, 0x5a);
}

static int writeprotect(int fd, void *p, unsigned long len)
{
	struct uffdio_writeprotect wp = {.range = {(unsigned long)p, len}, .mode = UFFDIO_WRITEPROTECT_MODE_WP};

	return ioctl(fd, UFFDIO_WRITEPROTECT, &wp);
}

/* Write protection of shared memory: a mapped page, a page of the cache
 * first mapped by a read after the protection, and a hole of the file
 * all hold their writer until unprotected, and the writes land in the
 * file. */
static void shared_write_protect(void)
{
	int mfd = (int)syscall(SYS_memfd_create, "uffd-wp", 0);
	int fd = uffd_open(UFFD_FEATURE_PAGEFAULT_FLAG_WP | UFFD_FEATURE_WP_HUGETLBFS_SHMEM, O_NONBLOCK);
	unsigned long long ioctls = 0;
	char *q, buf[1];

	CHECK(mfd >= 0 && fd >= 0 && ftruncate(mfd, 3 * PAGE) == 0);
	CHECK_EQ(pwrite(mfd, "ab", 2, 0), 2);
	CHECK_EQ(pwrite(mfd, "cd", 2, PAGE), 2);
	q = mmap(NULL, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
	CHECK(q != MAP_FAILED);
	CHECK_EQ(q[0], 'a');
	CHECK_EQ(uffd_register(fd, q, 3 * PAGE, UFFDIO_REGISTER_MODE_WP, &ioctls), 0);
	CHECK(ioctls & (1ULL << _UFFDIO_WRITEPROTECT));
	CHECK_EQ(writeprotect(fd, q, 3 * PAGE), 0);
	expect_wp_fault(fd, q, q + 1);
	CHECK_EQ(q[PAGE + 1], 'd');
	expect_wp_fault(fd, q + PAGE, q + PAGE + 1);
	expect_wp_fault(fd, q + 2 * PAGE, q + 2 * PAGE + 1);
	for (int i = 0; i < 3; i++) {
		CHECK_EQ(pread(mfd, buf, 1, i * PAGE + 1), 1);
		CHECK_EQ(buf[0], 0x5a);
	}
	CHECK_EQ(q[0], 'a');
	close(fd);
	munmap(q, 3 * PAGE);
	close(mfd);
}

/* The write-protect bit of /proc/self/pagemap for the page at p. */
static int pagemap_wp(int pm, void *p)
{
	unsigned long long e = 0;

	if (pread(pm, &e, 8, (off_t)((unsigned long)p / PAGE) * 8) != 8)
		return -1;
	return (int)((e >> 57) & 1);
}

/* Unpopulated anonymous memory protected through markers: a write there
 * waits for the manager like one to a present page. With asynchronous
 * protection no write waits: each clears its page's protection, so the
 * protected pages that remain are the ones not written since. */
static void unpopulated_and_async_write_protect(void)
{
	int fd = uffd_open(UFFD_FEATURE_PAGEFAULT_FLAG_WP | UFFD_FEATURE_WP_UNPOPULATED, O_NONBLOCK);
	int pm = open("/proc/self/pagemap", O_RDONLY);
	char *p = anon(1);
	struct uffd_msg msg;

	CHECK(fd >= 0 && pm >= 0 && p);
	CHECK_EQ(uffd_register(fd, p, PAGE, UFFDIO_REGISTER_MODE_WP, NULL), 0);
	CHECK_EQ(writeprotect(fd, p, PAGE), 0);
	CHECK_EQ(pagemap_wp(pm, p), 1);
	expect_wp_fault(fd, p, p + 7);
	CHECK_EQ(p[0], 0);
	close(fd);
	munmap(p, PAGE);

	struct uffdio_api api = {.api = UFFD_API, .features = UFFD_FEATURE_WP_ASYNC};
	fd = uffd_new(O_NONBLOCK);
	CHECK(fd >= 0);
	CHECK_EQ(ioctl(fd, UFFDIO_API, &api), 0);
	CHECK(api.features & UFFD_FEATURE_WP_ASYNC);
	CHECK(api.features & UFFD_FEATURE_WP_UNPOPULATED);
	p = anon(4);
	CHECK(p);
	p[0] = 1;		 /* present */
	CHECK_EQ(p[PAGE], 0);	 /* the zero page */
	CHECK_EQ(uffd_register(fd, p, 4 * PAGE, UFFDIO_REGISTER_MODE_WP, NULL), 0);
	CHECK_EQ(writeprotect(fd, p, 4 * PAGE), 0);
	for (int i = 0; i < 4; i++)
		CHECK_EQ(pagemap_wp(pm, p + i * PAGE), 1);
	p[1] = 2;
	p[PAGE + 1] = 3;
	p[2 * PAGE + 1] = 4;
	const int still[4] = {0, 0, 0, 1};
	for (int i = 0; i < 4; i++)
		CHECK_EQ(pagemap_wp(pm, p + i * PAGE), still[i]);
	CHECK_EQ(p[0] + p[1] + p[PAGE + 1] + p[2 * PAGE + 1] + p[3 * PAGE], 1 + 2 + 3 + 4);
	CHECK_ERR(read_msg(fd, &msg), EAGAIN);
	close(fd);
	munmap(p, 4 * PAGE);
	close(pm);
}

/* Children that must die of a bus error: a poisoned page, and a fault on
 * a context that asked for bus errors instead of messages. */
static void bus_errors(void)
{
	for (int poison = 0; poison <= 1; poison++) {
		pid_t pid = fork();
		int status;

		if (pid == 0) {
			char *p = anon(1);
			int fd = uffd_open(poison ? UFFD_FEATURE_POISON : UFFD_FEATURE_SIGBUS, O_NONBLOCK);

			if (!p || fd < 0 || uffd_register(fd, p, PAGE, UFFDIO_REGISTER_MODE_MISSING, NULL))
				_exit(10);
			if (poison) {
				struct uffdio_poison po = {.range = {(unsigned long)p, PAGE}};

				if (ioctl(fd, UFFDIO_POISON, &po) || po.updated != (long)PAGE)
					_exit(11);
			}
			*(volatile char *)p;
			_exit(12);
		}
		CHECK(waitpid(pid, &status, 0) == pid);
		CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS);
	}
}

/* Shared memory: a hole of a registered mapping is filled by a copy that
 * lands in the file's cache; with minor faults registered, a page the
 * cache already holds is mapped only once the manager says continue. */
static void shared_memory(void)
{
	int mfd = (int)syscall(SYS_memfd_create, "uffd", 0);
	int fd = uffd_open(UFFD_FEATURE_MISSING_SHMEM | UFFD_FEATURE_MINOR_SHMEM, O_NONBLOCK);
	char *src = anon(1), *p, *q, buf[8];
	unsigned long long ioctls = 0;
	struct pollfd pfd = {.fd = fd, .events = POLLIN};
	struct uffd_msg msg;
	struct toucher k;

	CHECK(mfd >= 0 && fd >= 0 && src && ftruncate(mfd, 3 * PAGE) == 0);
	memset(src, 0x77, PAGE);
	p = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
	CHECK(p != MAP_FAILED);
	CHECK_EQ(uffd_register(fd, p, PAGE, UFFDIO_REGISTER_MODE_MISSING, NULL), 0);
	start(&k, p + 3, 0);
	CHECK_EQ(poll(&pfd, 1, 5000), 1);
	CHECK_EQ(read_msg(fd, &msg), 0);
	CHECK_EQ(msg.arg.pagefault.address, (unsigned long)p);
	struct uffdio_copy copy = {.dst = (unsigned long)p, .src = (unsigned long)src, .len = PAGE};
	CHECK_EQ(ioctl(fd, UFFDIO_COPY, &copy), 0);
	pthread_join(k.t, NULL);
	CHECK_EQ(k.seen, 0x77);
	CHECK_EQ(pread(mfd, buf, 1, 5), 1);
	CHECK_EQ(buf[0], 0x77);

	/* The second page is in the cache; a fresh mapping registered for
	 * minor faults waits for the manager before mapping it. */
	CHECK_EQ(pwrite(mfd, "minor", 5, PAGE), 5);
	q = mmap(NULL, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
	CHECK(q != MAP_FAILED);
	CHECK_EQ(uffd_register(fd, q + PAGE, 2 * PAGE, UFFDIO_REGISTER_MODE_MINOR, &ioctls), 0);
	CHECK(ioctls & (1ULL << _UFFDIO_CONTINUE));
	start(&k, q + PAGE + 1, 0);
	CHECK_EQ(poll(&pfd, 1, 5000), 1);
	CHECK_EQ(read_msg(fd, &msg), 0);
	CHECK_EQ(msg.arg.pagefault.address, (unsigned long)(q + PAGE));
	CHECK_EQ(msg.arg.pagefault.flags, UFFD_PAGEFAULT_FLAG_MINOR);
	struct uffdio_continue cont = {.range = {(unsigned long)(q + PAGE), PAGE}};
	CHECK_EQ(ioctl(fd, UFFDIO_CONTINUE, &cont), 0);
	CHECK_EQ(cont.mapped, PAGE);
	pthread_join(k.t, NULL);
	CHECK_EQ(k.seen, 'i');
	/* A hole of the file has no page to continue with. */
	cont = (struct uffdio_continue){.range = {(unsigned long)(q + 2 * PAGE), PAGE}};
	CHECK_ERR(ioctl(fd, UFFDIO_CONTINUE, &cont), EFAULT);
	CHECK_EQ(cont.mapped, -EFAULT);
	close(fd);
	munmap(p, 2 * PAGE);
	munmap(q, 3 * PAGE);
	munmap(src, PAGE);
	close(mfd);
}

/* With the fork event, a thread's fork waits until the manager has read
 * the event, which carries a new descriptor for the child's context; the
 * child's faults on the registered range come through it. Fills on the
 * parent's descriptor back off meanwhile. */
struct forker {
	char *p;
	pid_t pid;
};

static void *do_fork(void *arg)
{
	struct forker *f = arg;

	f->pid = fork();
	if (f->pid == 0)
		_exit(*(volatile char *)f->p == 0x21 ? 0 : 3);
	return NULL;
}

static void fork_event(void)
{
	char *p = anon(1), *src = anon(1);
	int fd = uffd_open(UFFD_FEATURE_EVENT_FORK, O_NONBLOCK), child_fd, status;
	struct pollfd pfd = {.fd = fd, .events = POLLIN};
	struct forker f = {.p = p, .pid = -1};
	struct uffd_msg msg;
	pthread_t t;

	CHECK(p && src && fd >= 0);
	memset(src, 0x21, PAGE);
	CHECK_EQ(uffd_register(fd, p, PAGE, UFFDIO_REGISTER_MODE_MISSING, NULL), 0);
	pthread_create(&t, NULL, do_fork, &f);
	CHECK_EQ(poll(&pfd, 1, 5000), 1);
	struct uffdio_copy copy = {.dst = (unsigned long)p, .src = (unsigned long)src, .len = PAGE};
	CHECK_ERR(ioctl(fd, UFFDIO_COPY, &copy), EAGAIN);
	CHECK_EQ(copy.copy, -EAGAIN);
	CHECK_EQ(read_msg(fd, &msg), 0);
	CHECK_EQ(msg.event, UFFD_EVENT_FORK);
	child_fd = (int)msg.arg.fork.ufd;
	CHECK(child_fd > fd);
	pthread_join(t, NULL);
	CHECK(f.pid > 0);

	pfd = (struct pollfd){.fd = child_fd, .events = POLLIN};
	CHECK_EQ(poll(&pfd, 1, 5000), 1);
	CHECK_EQ(read_msg(child_fd, &msg), 0);
	CHECK_EQ(msg.event, UFFD_EVENT_PAGEFAULT);
	CHECK_EQ(msg.arg.pagefault.address, (unsigned long)p);
	CHECK_EQ(ioctl(child_fd, UFFDIO_COPY, &copy), 0);
	CHECK(waitpid(f.pid, &status, 0) == f.pid && WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	/* The parent's page is still missing: the copy went to the child. */
	CHECK_ERR(read(fd, &msg, sizeof(msg)), EAGAIN);
	CHECK_EQ(ioctl(fd, UFFDIO_COPY, &copy), 0);
	CHECK_EQ(p[0], 0x21);
	close(child_fd);
	close(fd);
	munmap(p, PAGE);
	munmap(src, PAGE);
}

/* With the remap event, mremap of a registered range waits until the
 * manager has read where it went, and the range stays registered there. */
struct mover {
	char *from, *to;
	char *got;
};

static void *do_mremap(void *arg)
{
	struct mover *m = arg;

	m->got = mremap(m->from, 2 * PAGE, 2 * PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, m->to);
	return NULL;
}

static void remap_event(void)
{
	char *p = anon(2), *to = anon(2), *src = anon(1);
	int fd = uffd_open(UFFD_FEATURE_EVENT_REMAP, O_NONBLOCK);
	struct pollfd pfd = {.fd = fd, .events = POLLIN};
	struct mover m = {.from = p, .to = to, .got = NULL};
	struct uffd_msg msg;
	struct toucher k;
	pthread_t t;

	CHECK(p && to && src && fd >= 0);
	memset(src, 0x2b, PAGE);
	CHECK_EQ(uffd_register(fd, p, 2 * PAGE, UFFDIO_REGISTER_MODE_MISSING, NULL), 0);
	pthread_create(&t, NULL, do_mremap, &m);
	CHECK_EQ(poll(&pfd, 1, 5000), 1);
	CHECK_EQ(read_msg(fd, &msg), 0);
	CHECK_EQ(msg.event, UFFD_EVENT_REMAP);
	CHECK_EQ(msg.arg.remap.from, (unsigned long)p);
	CHECK_EQ(msg.arg.remap.to, (unsigned long)to);
	CHECK_EQ(msg.arg.remap.len, 2 * PAGE);
	pthread_join(t, NULL);
	CHECK(m.got == to);

	start(&k, to + PAGE, 0);
	CHECK_EQ(poll(&pfd, 1, 5000), 1);
	CHECK_EQ(read_msg(fd, &msg), 0);
	CHECK_EQ(msg.arg.pagefault.address, (unsigned long)(to + PAGE));
	struct uffdio_copy copy = {.dst = (unsigned long)(to + PAGE), .src = (unsigned long)src, .len = PAGE};
	CHECK_EQ(ioctl(fd, UFFDIO_COPY, &copy), 0);
	pthread_join(k.t, NULL);
	CHECK_EQ(k.seen, 0x2b);
	close(fd);
	munmap(to, 2 * PAGE);
	munmap(src, PAGE);
}

/* A range moved by mremap, and a forked child's copy, are no longer
 * registered: with the bus-error feature, a touch there would kill. */
static void moved_and_forked_unregistered(void)
{
	pid_t pid = fork();
	int status;

	if (pid == 0) {
		char *p = anon(2), *to = anon(2);
		int fd = uffd_open(UFFD_FEATURE_SIGBUS, O_NONBLOCK);
		pid_t child;

		if (!p || !to || fd < 0 || uffd_register(fd, p, 2 * PAGE, UFFDIO_REGISTER_MODE_MISSING, NULL))
			_exit(10);
		child = fork();
		if (child == 0)
			_exit(*(volatile char *)(p + PAGE) == 0 ? 0 : 11);
		if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status))
			_exit(12);
		char *q = mremap(p, 2 * PAGE, 2 * PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, to);
		if (q != to)
			_exit(13);
		_exit(*(volatile char *)q == 0 ? 0 : 14);
	}
	CHECK(waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

static void *discard(void *arg)
{
	madvise(arg, PAGE, MADV_DONTNEED);
	return NULL;
}

static void remove_event(void)
{
	char *p = anon(2), *src = anon(1);
	int fd = uffd_open(UFFD_FEATURE_EVENT_REMOVE, O_NONBLOCK);
	struct pollfd pfd = {.fd = fd, .events = POLLIN};
	struct uffd_msg msg;
	pthread_t t;

	CHECK(p && src && fd >= 0);
	CHECK_EQ(uffd_register(fd, p, 2 * PAGE, UFFDIO_REGISTER_MODE_MISSING, NULL), 0);
	pthread_create(&t, NULL, discard, p + PAGE);
	CHECK_EQ(poll(&pfd, 1, 5000), 1);
	/* While the event is unread, fills back off. */
	struct uffdio_copy copy = {.dst = (unsigned long)p, .src = (unsigned long)src, .len = PAGE};
	CHECK_ERR(ioctl(fd, UFFDIO_COPY, &copy), EAGAIN);
	CHECK_EQ(copy.copy, -EAGAIN);
	CHECK_EQ(read_msg(fd, &msg), 0);
	CHECK_EQ(msg.event, UFFD_EVENT_REMOVE);
	CHECK_EQ(msg.arg.remove.start, (unsigned long)(p + PAGE));
	CHECK_EQ(msg.arg.remove.end, (unsigned long)(p + 2 * PAGE));
	pthread_join(t, NULL);
	CHECK_EQ(ioctl(fd, UFFDIO_COPY, &copy), 0);
	close(fd);
	munmap(p, 2 * PAGE);
	munmap(src, PAGE);
}

/* Closing the file releases every area it registered, however they lie
 * (apart, or beside areas of other protections): another context can
 * then register each of them, where a registration left behind would
 * answer EBUSY. */
static void close_releases_every_area(void)
{
	char *p = anon(7);
	int fd = uffd_open(0, O_NONBLOCK), other;

	CHECK(p && fd >= 0);
	/* The second page stands alone, so that releasing it merges it
	 * with nothing. */
	CHECK_EQ(munmap(p, PAGE), 0);
	CHECK_EQ(munmap(p + 2 * PAGE, PAGE), 0);
	CHECK_EQ(mprotect(p + 4 * PAGE, PAGE, PROT_READ), 0);
	CHECK_EQ(uffd_register(fd, p + PAGE, PAGE, UFFDIO_REGISTER_MODE_MISSING, NULL), 0);
	CHECK_EQ(uffd_register(fd, p + 3 * PAGE, 4 * PAGE, UFFDIO_REGISTER_MODE_MISSING, NULL), 0);
	/* Made first, so that it cannot take the closed one's memory. */
	other = uffd_open(0, O_NONBLOCK);
	CHECK(other >= 0);
	close(fd);
	CHECK_EQ(uffd_register(other, p + PAGE, PAGE, UFFDIO_REGISTER_MODE_MISSING, NULL), 0);
	CHECK_EQ(uffd_register(other, p + 3 * PAGE, PAGE, UFFDIO_REGISTER_MODE_MISSING, NULL), 0);
	CHECK_EQ(uffd_register(other, p + 4 * PAGE, PAGE, UFFDIO_REGISTER_MODE_MISSING, NULL), 0);
	CHECK_EQ(uffd_register(other, p + 5 * PAGE, 2 * PAGE, UFFDIO_REGISTER_MODE_MISSING, NULL), 0);
	close(other);
	munmap(p + PAGE, PAGE);
	munmap(p + 3 * PAGE, 4 * PAGE);
}

struct unmapper {
	char *p;
	volatile int done; /* how many of its unmappings returned */
};

/* Unmaps the second page, then (mapped over) the fourth, then the
 * seventh to ninth, which mprotect split into three areas. */
static void *unmapper(void *arg)
{
	struct unmapper *u = arg;

	munmap(u->p + PAGE, PAGE);
	u->done = 1;
	mmap(u->p + 3 * PAGE, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	u->done = 2;
	munmap(u->p + 6 * PAGE, 3 * PAGE);
	u->done = 3;
	return NULL;
}

static void expect_unmap(int fd, struct unmapper *u, int done_before, unsigned long start, unsigned long pages)
{
	struct pollfd pfd = {.fd = fd, .events = POLLIN};
	struct uffd_msg msg;

	CHECK_EQ(poll(&pfd, 1, 5000), 1);
	/* The unmapping waits for its event to be read. */
	CHECK_EQ(u->done, done_before);
	CHECK_EQ(read_msg(fd, &msg), 0);
	CHECK_EQ(msg.event, UFFD_EVENT_UNMAP);
	CHECK_EQ(msg.arg.remove.start, (unsigned long)(u->p + start * PAGE));
	CHECK_EQ(msg.arg.remove.end, (unsigned long)(u->p + (start + pages) * PAGE));
}

/* Unmap events come one per unmapping, in order, each holding its
 * unmapping until read (fills back off meanwhile); one range over
 * several areas is one event; a mapping over a range is an unmapping;
 * a manager that did not ask hears none. */
static void unmap_event(void)
{
	char *p = anon(10), *src = anon(1);
	int fd = uffd_open(UFFD_FEATURE_EVENT_UNMAP, O_NONBLOCK);
	struct unmapper u = {.p = p};
	struct uffd_msg msg;
	pthread_t t;

	CHECK(p && src && fd >= 0);
	CHECK_EQ(uffd_register(fd, p, 10 * PAGE, UFFDIO_REGISTER_MODE_MISSING, NULL), 0);
	CHECK_EQ(mprotect(p + 7 * PAGE, PAGE, PROT_READ), 0);
	pthread_create(&t, NULL, unmapper, &u);
	struct pollfd pfd = {.fd = fd, .events = POLLIN};
	CHECK_EQ(poll(&pfd, 1, 5000), 1);
	struct uffdio_copy copy = {.dst = (unsigned long)p, .src = (unsigned long)src, .len = PAGE};
	CHECK_ERR(ioctl(fd, UFFDIO_COPY, &copy), EAGAIN);
	expect_unmap(fd, &u, 0, 1, 1);
	expect_unmap(fd, &u, 1, 3, 1);
	expect_unmap(fd, &u, 2, 6, 3);
	pthread_join(t, NULL);
	CHECK_EQ(u.done, 3);
	CHECK_ERR(read_msg(fd, &msg), EAGAIN);
	CHECK_EQ(ioctl(fd, UFFDIO_COPY, &copy), 0);
	close(fd);
	munmap(p, 10 * PAGE);

	/* without the feature */
	p = anon(2);
	fd = uffd_open(0, O_NONBLOCK);
	CHECK_EQ(uffd_register(fd, p, 2 * PAGE, UFFDIO_REGISTER_MODE_MISSING, NULL), 0);
	CHECK_EQ(munmap(p + PAGE, PAGE), 0);
	CHECK_ERR(read_msg(fd, &msg), EAGAIN);
	close(fd);
	munmap(p, PAGE);
	munmap(src, PAGE);
}

/* Threads asleep in faults: unregistering wakes those of its range, and
 * closing the file wakes the rest; their faults then find ordinary
 * memory. */
static void woken_by_unregister_and_close(void)
{
	char *p = anon(2);
	int fd = uffd_open(0, O_NONBLOCK);
	struct toucher k[2];

	CHECK(p && fd >= 0);
	CHECK_EQ(uffd_register(fd, p, 2 * PAGE, UFFDIO_REGISTER_MODE_MISSING, NULL), 0);
	start(&k[0], p, 0);
	wait_pending(fd, 1);
	start(&k[1], p + PAGE, 0);
	wait_pending(fd, 2);
	CHECK_EQ(ioctl(fd, UFFDIO_UNREGISTER, &(struct uffdio_range){(unsigned long)p, PAGE}), 0);
	pthread_join(k[0].t, NULL);
	CHECK_EQ(k[0].seen, 0);
	CHECK_EQ(k[1].done, 0);
	close(fd);
	pthread_join(k[1].t, NULL);
	CHECK_EQ(k[1].seen, 0);
	munmap(p, 2 * PAGE);
}

int main(void)
{
	utest_need_proc();
	who_may_create();
	handshake();
	registration();
	copy_and_zeropage();
	several_faults_and_wake();
	write_protect();
	shared_memory();
	shared_write_protect();
	unpopulated_and_async_write_protect();
	bus_errors();
	moved_and_forked_unregistered();
	fork_event();
	remap_event();
	remove_event();
	close_releases_every_area();
	unmap_event();
	woken_by_unregister_and_close();
	return utest_result();
}
