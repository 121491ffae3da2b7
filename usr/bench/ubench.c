/* User-mode benchmarks, run as /init of the benchmark initramfs under
 * "-icount shift=0", where the time-stamp counter counts executed guest
 * instructions: each figure is instructions per operation, the loop's own
 * instructions taken off. */
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <uapi/korvu/filter.h>
#include <uapi/korvu/keyctl.h>
#include <uapi/korvu/landlock.h>
#include <uapi/korvu/prctl.h>
#include <uapi/korvu/seccomp.h>

static inline unsigned long long rdtsc(void)
{
	unsigned int lo, hi;

	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi)::"memory");
	return ((unsigned long long)hi << 32) | lo;
}

/* A system call by number with no arguments, straight from here. */
static inline long raw_syscall0(long nr)
{
	long ret;

	__asm__ volatile("syscall" : "=a"(ret) : "a"(nr) : "rcx", "r11", "memory");
	return ret;
}

/* No call has this number: the kernel's entry and exit and nothing else. */
#define NR_NONE 1000

static void op_empty(void) { __asm__ volatile("" ::: "memory"); }
static void op_null_syscall(void) { raw_syscall0(NR_NONE); }
static void op_getpid(void) { raw_syscall0(SYS_getpid); }

static void op_fork_exit_wait(void)
{
	pid_t pid = fork();

	if (pid == 0)
		_exit(0);
	if (pid < 0 || waitpid(pid, NULL, 0) != pid) {
		printf("bench: fork_exit_wait failed\n");
		exit(1);
	}
}

/* Control groups: the unified hierarchy mounted on /cg, with the pids and
 * cpuset controllers enabled down to a third-level cgroup. */
#define CG "/cg"

static int cg_write(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	int ok;

	if (fd < 0)
		return -1;
	ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
	close(fd);
	return ok ? 0 : -1;
}

static int cg_mounted;

static int cg_mount(void)
{
	if (cg_mounted)
		return 0;
	mkdir(CG, 0755);
	if (mount("none", CG, "cgroup2", 0, NULL))
		return -1;
	cg_mounted = 1;
	return 0;
}

static int cg_move_self(const char *dir)
{
	char path[128], pid[16];

	snprintf(path, sizeof(path), "%s/cgroup.procs", dir);
	snprintf(pid, sizeof(pid), "%d", getpid());
	return cg_write(path, pid);
}

static int cg3_start(void)
{
	if (cg_mount() || mkdir(CG "/a", 0755) || mkdir(CG "/a/b", 0755) || mkdir(CG "/a/b/c", 0755))
		return -1;
	if (cg_write(CG "/cgroup.subtree_control", "+pids +cpuset") ||
	    cg_write(CG "/a/cgroup.subtree_control", "+pids +cpuset") ||
	    cg_write(CG "/a/b/cgroup.subtree_control", "+pids +cpuset"))
		return -1;
	return cg_move_self(CG "/a/b/c");
}

static void cg3_end(void)
{
	cg_move_self(CG);
	rmdir(CG "/a/b/c");
	rmdir(CG "/a/b");
	rmdir(CG "/a");
	cg_write(CG "/cgroup.subtree_control", "-pids -cpuset");
}

/* Memory groups: the process in a group whose memory.max lies far above
 * what a case uses, so that every page and kernel object it allocates is
 * charged to the group and checked against the limit. */
static int memcg_start(void)
{
	if (cg_mount() || cg_write(CG "/cgroup.subtree_control", "+memory") || mkdir(CG "/mem", 0755) ||
	    cg_write(CG "/mem/memory.max", "1G"))
		return -1;
	return cg_move_self(CG "/mem");
}

static void memcg_end(void)
{
	cg_move_self(CG);
	rmdir(CG "/mem");
	cg_write(CG "/cgroup.subtree_control", "-memory");
}

/* A migration each: the process moves between two sibling cgroups. */
static int cg_procs_fd[2];
static int cg_procs_next;
static char cg_pid_text[16];

static int cg_move_start(void)
{
	if (cg_mount() || mkdir(CG "/m0", 0755) || mkdir(CG "/m1", 0755))
		return -1;
	cg_procs_fd[0] = open(CG "/m0/cgroup.procs", O_WRONLY);
	cg_procs_fd[1] = open(CG "/m1/cgroup.procs", O_WRONLY);
	snprintf(cg_pid_text, sizeof(cg_pid_text), "%d", getpid());
	return cg_procs_fd[0] < 0 || cg_procs_fd[1] < 0;
}

static void op_cgroup_procs_move(void)
{
	if (write(cg_procs_fd[cg_procs_next], cg_pid_text, strlen(cg_pid_text)) < 0) {
		printf("bench: cgroup_procs_move failed\n");
		exit(1);
	}
	cg_procs_next ^= 1;
}

static void cg_move_end(void)
{
	close(cg_procs_fd[0]);
	close(cg_procs_fd[1]);
	cg_move_self(CG);
	rmdir(CG "/m0");
	rmdir(CG "/m1");
}

static void fail(const char *what)
{
	printf("bench: %s failed\n", what);
	exit(1);
}

/* getpid with its system-call events enabled: for another pid only
 * (each call filtered out by the pid list), and recorded. */
#define BENCH_TRACING "/bench-tracing"

static int trace_write(const char *file, const char *text)
{
	char path[128];
	snprintf(path, sizeof(path), BENCH_TRACING "/%s", file);
	int fd = open(path, O_WRONLY | O_TRUNC), ok;
	if (fd < 0)
		return -1;
	ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
	close(fd);
	return ok ? 0 : -1;
}

static int syscall_events_start(const char *pids)
{
	mkdir(BENCH_TRACING, 0755);
	if (mount("nodev", BENCH_TRACING, "tracefs", 0, NULL))
		return -1;
	return trace_write("set_event_pid", pids) || trace_write("events/syscalls/sys_enter_getpid/enable", "1") ||
	       trace_write("events/syscalls/sys_exit_getpid/enable", "1");
}

static int syscall_events_other_start(void) { return syscall_events_start("99999"); }

static int syscall_events_own_start(void) { return syscall_events_start(""); }

static void syscall_events_end(void)
{
	trace_write("events/syscalls/enable", "0");
	trace_write("set_event_pid", "");
	trace_write("trace", "");
	umount(BENCH_TRACING);
}

/* The null call with the "function" tracer on: tracing one function the
 * call never reaches (its sites stay no-ops but for that function's), or
 * every function. Without either the call sites are no-ops; the image
 * built without code patching has none at all. */
static int no_call_sites(void)
{
	char c;
	int fd = open(BENCH_TRACING "/available_filter_functions", O_RDONLY), empty;
	if (fd < 0)
		return 1;
	empty = read(fd, &c, 1) == 0;
	close(fd);
	return empty;
}

/* An image without call sites has no function tracing to turn on: its
 * figure is its plain call, said so once. */
static int function_tracing_start(const char *filter)
{
	mkdir(BENCH_TRACING, 0755);
	if (mount("nodev", BENCH_TRACING, "tracefs", 0, NULL))
		return -1;
	if (no_call_sites()) {
		static int said;
		if (!said++)
			printf("bench: no function call sites in this image: function tracing cases are its plain call\n");
		return 0;
	}
	return trace_write("set_ftrace_filter", filter) || trace_write("current_tracer", "function");
}

static int function_tracing_other_start(void) { return function_tracing_start("vfs_fsync_range"); }

static int function_tracing_all_start(void) { return function_tracing_start(""); }

static void function_tracing_end(void)
{
	trace_write("current_tracer", "nop");
	trace_write("set_ftrace_filter", "");
	trace_write("trace", "");
	umount(BENCH_TRACING);
}

static void op_sched_yield(void) { raw_syscall0(SYS_sched_yield); }

/* Yielding to a second process that yields straight back: two switches
 * and two calls per yield, the figure given per switch. */
static pid_t yield_partner;

static int yield_start(void)
{
	yield_partner = fork();
	if (yield_partner == 0)
		for (;;)
			raw_syscall0(SYS_sched_yield);
	return yield_partner < 0 ? -1 : 0;
}

static void yield_end(void)
{
	kill(yield_partner, SIGKILL);
	waitpid(yield_partner, NULL, 0);
}

static void op_mmap_munmap(void)
{
	void *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	if (p == MAP_FAILED || munmap(p, 4096))
		fail("mmap_munmap");
}

/* Pages for the operations that consume one each (a fault, a brk step, a
 * new file): every round of every case gets fresh ones. */
#define ROUNDS 20
#define FAULT_OPS 100
static char *fault_area, *fault_next;

static int fault_start(void)
{
	size_t len = (size_t)ROUNDS * FAULT_OPS * 4096;

	fault_area = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (fault_area == MAP_FAILED)
		return -1;
	/* One page per fault, never a huge page at once. */
	madvise(fault_area, len, MADV_NOHUGEPAGE);
	fault_next = fault_area;
	return 0;
}

static void fault_end(void) { munmap(fault_area, (size_t)ROUNDS * FAULT_OPS * 4096); }

static int fault_memcg_start(void) { return memcg_start() || fault_start(); }

static void fault_memcg_end(void)
{
	fault_end();
	memcg_end();
}

static void op_anon_write_fault(void)
{
	*(volatile char *)fault_next = 1;
	fault_next += 4096;
}

static unsigned long brk_start_at, brk_now;

static int brk_start(void)
{
	brk_start_at = brk_now = (unsigned long)syscall(SYS_brk, 0);
	return brk_now ? 0 : -1;
}

static void brk_end(void) { syscall(SYS_brk, brk_start_at); }

static void op_brk_4k(void)
{
	brk_now += 4096;
	if ((unsigned long)syscall(SYS_brk, brk_now) != brk_now)
		fail("brk_4k");
}

static void op_stat_tmp(void)
{
	struct stat st;

	if (stat("/tmp", &st))
		fail("stat_tmp");
}

static void op_stat_5_components(void)
{
	struct stat st;

	if (stat("/tmp/a/b/c/d", &st))
		fail("stat_5_components");
}

static void op_open_close(void)
{
	int fd = open("/tmp/file", O_RDONLY);

	if (fd < 0 || close(fd))
		fail("open_close");
}

/* The files the create case makes and the unlink case removes, in the
 * same order: "/tmp/n/" and a number in four letters. */
static char new_name[] = "/tmp/n/aaaa";
static unsigned new_count;

static void next_name(void)
{
	unsigned v = new_count++;

	for (int i = 10; i >= 7; i--, v >>= 4)
		new_name[i] = (char)('a' + (v & 15));
}

static int names_start(void)
{
	new_count = 0;
	return 0;
}

static void op_create_close(void)
{
	next_name();
	int fd = open(new_name, O_WRONLY | O_CREAT | O_EXCL, 0600);

	if (fd < 0 || close(fd))
		fail("create_close");
}

static void op_unlink(void)
{
	next_name();
	if (unlink(new_name))
		fail("unlink");
}

/* A program of nine bytes of code (exit(0)) in the smallest static ELF. */
static const char tiny_path[] = "/tmp/tiny";

static int write_tiny(void)
{
	static const unsigned char code[] = {0xb8, 0x3c, 0, 0, 0, 0x31, 0xff, 0x0f, 0x05};
	struct {
		Elf64_Ehdr eh;
		Elf64_Phdr ph;
		unsigned char code[sizeof(code)];
	} __attribute__((packed)) img;
	const unsigned long base = 0x400000;

	memset(&img, 0, sizeof(img));
	memcpy(img.eh.e_ident, ELFMAG, SELFMAG);
	img.eh.e_ident[EI_CLASS] = ELFCLASS64;
	img.eh.e_ident[EI_DATA] = ELFDATA2LSB;
	img.eh.e_ident[EI_VERSION] = EV_CURRENT;
	img.eh.e_type = ET_EXEC;
	img.eh.e_machine = EM_X86_64;
	img.eh.e_version = EV_CURRENT;
	img.eh.e_entry = base + offsetof(typeof(img), code);
	img.eh.e_phoff = offsetof(typeof(img), ph);
	img.eh.e_ehsize = sizeof(Elf64_Ehdr);
	img.eh.e_phentsize = sizeof(Elf64_Phdr);
	img.eh.e_phnum = 1;
	img.ph.p_type = PT_LOAD;
	img.ph.p_flags = PF_R | PF_X;
	img.ph.p_vaddr = img.ph.p_paddr = base;
	img.ph.p_filesz = img.ph.p_memsz = sizeof(img);
	img.ph.p_align = 4096;
	memcpy(img.code, code, sizeof(code));

	int fd = open(tiny_path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	if (fd < 0 || write(fd, &img, sizeof(img)) != (ssize_t)sizeof(img) || close(fd))
		return -1;
	return 0;
}

static void exec_tiny(void)
{
	static char *const argv[] = {(char *)tiny_path, NULL};
	static char *const envp[] = {NULL};

	execve(tiny_path, argv, envp);
	_exit(127);
}

static void wait_zero(pid_t pid, const char *what)
{
	int status;

	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status))
		fail(what);
}

static void op_fork_exec_wait(void)
{
	pid_t pid = fork();

	if (pid == 0)
		exec_tiny();
	wait_zero(pid, "fork_exec_wait");
}

static void op_vfork_exec_wait(void)
{
	pid_t pid = vfork();

	if (pid == 0)
		exec_tiny();
	wait_zero(pid, "vfork_exec_wait");
}

/* A tmpfs on /tmp with the files and directories the path cases use. */
static int setup_files(void)
{
	int fd;

	if ((mkdir("/tmp", 0755) && errno != EEXIST) || mount("tmpfs", "/tmp", "tmpfs", 0, NULL) ||
	    mkdir("/tmp/a", 0755) || mkdir("/tmp/a/b", 0755) || mkdir("/tmp/a/b/c", 0755) ||
	    mkdir("/tmp/a/b/c/d", 0755) || mkdir("/tmp/n", 0755) || write_tiny())
		return -1;
	fd = open("/tmp/file", O_WRONLY | O_CREAT, 0644);
	return fd < 0 ? -1 : close(fd);
}

/* clock_gettime(CLOCK_MONOTONIC) through the vDSO and through the call. */
typedef int (*gettime_fn)(int, struct timespec *);
static gettime_fn vdso_clock_gettime;

/* The vDSO's function by name, from its dynamic symbol table. */
static void *vdso_lookup(const char *name)
{
	uintptr_t base = getauxval(AT_SYSINFO_EHDR);
	const Elf64_Sym *sym = NULL;
	const char *str = NULL;
	unsigned long nsyms = 0;

	if (!base)
		return NULL;
	const Elf64_Ehdr *eh = (const Elf64_Ehdr *)base;
	const Elf64_Phdr *ph = (const Elf64_Phdr *)(base + eh->e_phoff);
	for (int i = 0; i < eh->e_phnum; i++) {
		if (ph[i].p_type != PT_DYNAMIC)
			continue;
		for (const Elf64_Dyn *d = (const Elf64_Dyn *)(base + ph[i].p_offset); d->d_tag; d++) {
			if (d->d_tag == DT_SYMTAB)
				sym = (const Elf64_Sym *)(base + d->d_un.d_ptr);
			else if (d->d_tag == DT_STRTAB)
				str = (const char *)(base + d->d_un.d_ptr);
			else if (d->d_tag == DT_HASH)
				nsyms = ((const Elf64_Word *)(base + d->d_un.d_ptr))[1];
		}
	}
	for (unsigned long i = 0; sym && str && i < nsyms; i++)
		if (sym[i].st_shndx && strcmp(str + sym[i].st_name, name) == 0)
			return (void *)(base + sym[i].st_value);
	return NULL;
}

static void op_clock_gettime_vdso(void)
{
	struct timespec ts;

	vdso_clock_gettime(CLOCK_MONOTONIC, &ts);
}

static void op_clock_gettime_syscall(void)
{
	struct timespec ts;
	long ret;

	__asm__ volatile("syscall"
			 : "=a"(ret)
			 : "a"((long)SYS_clock_gettime), "D"((long)CLOCK_MONOTONIC), "S"(&ts)
			 : "rcx", "r11", "memory");
}

/* Threads: creating and joining one that does nothing, and a wake of a
 * futex nobody waits on (the cost of every uncontended unlock that finds
 * the waiters bit set by a waiter already gone). */
static void *thread_empty(void *arg) { return arg; }

static void op_pthread_create_join(void)
{
	pthread_t th;

	if (pthread_create(&th, NULL, thread_empty, NULL) || pthread_join(th, NULL)) {
		printf("bench: pthread_create_join failed\n");
		exit(1);
	}
}

#define FUTEX_WAKE_PRIVATE 129 /* FUTEX_WAKE | FUTEX_PRIVATE_FLAG */

static int futex_word;

static void op_futex_wake_no_waiter(void)
{
	long ret;

	__asm__ volatile("syscall"
			 : "=a"(ret)
			 : "a"((long)SYS_futex), "D"(&futex_word), "S"((long)FUTEX_WAKE_PRIVATE), "d"(1L)
			 : "rcx", "r11", "memory");
}

/* A round trip between two threads through a mutex and a condition
 * variable: the turn goes to the partner and comes back. */
static pthread_mutex_t pp_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t pp_cond = PTHREAD_COND_INITIALIZER;
static int pp_turn; /* 1: the partner's */
static int pp_stop;
static pthread_t pp_thread;

static void *pp_partner(void *arg)
{
	pthread_mutex_lock(&pp_lock);
	for (;;) {
		while (pp_turn != 1 && !pp_stop)
			pthread_cond_wait(&pp_cond, &pp_lock);
		if (pp_stop)
			break;
		pp_turn = 0;
		pthread_cond_signal(&pp_cond);
	}
	pthread_mutex_unlock(&pp_lock);
	return arg;
}

static void op_mutex_condvar_roundtrip(void)
{
	pthread_mutex_lock(&pp_lock);
	pp_turn = 1;
	pthread_cond_signal(&pp_cond);
	while (pp_turn != 0)
		pthread_cond_wait(&pp_cond, &pp_lock);
	pthread_mutex_unlock(&pp_lock);
}

static int pp_start(void)
{
	pp_turn = 0;
	pp_stop = 0;
	return pthread_create(&pp_thread, NULL, pp_partner, NULL);
}

static void pp_end(void)
{
	pthread_mutex_lock(&pp_lock);
	pp_stop = 1;
	pthread_cond_signal(&pp_cond);
	pthread_mutex_unlock(&pp_lock);
	pthread_join(pp_thread, NULL);
}

/* epoll_wait on an instance watching n event counters, one of them
 * ready (level-triggered, so it stays ready): the cost must not grow
 * with the number watched. */
static int ep_small, ep_large;

static int make_epoll_set(int n)
{
	int ep = epoll_create1(0);

	for (int i = 0; i < n; i++) {
		int fd = eventfd(i == n / 2, 0);
		struct epoll_event ev = {.events = EPOLLIN, .data.u64 = (uint64_t)i};

		if (fd < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev))
			return -1;
	}
	return ep;
}

static void epoll_wait_one(int ep)
{
	struct epoll_event ev[4];

	if (epoll_wait(ep, ev, 4, 0) != 1) {
		printf("bench: epoll_wait failed\n");
		exit(1);
	}
}

static void op_epoll_wait_1_of_10(void) { epoll_wait_one(ep_small); }
static void op_epoll_wait_1_of_1000(void) { epoll_wait_one(ep_large); }

/* A round trip to a second process on the same processor and back: one
 * side writes, the other wakes, reads and answers. */
static int efd_to, efd_back, pipe_to[2], pipe_back[2], unix_pair[2];

static void start_echo_child(int kind)
{
	pid_t pid = fork();

	if (pid != 0)
		return;
	for (;;) {
		uint64_t v;
		char c;

		if (kind == 0) {
			if (read(efd_to, &v, 8) != 8 || write(efd_back, &v, 8) != 8)
				_exit(1);
		} else if (kind == 1) {
			if (read(pipe_to[0], &c, 1) != 1 || write(pipe_back[1], &c, 1) != 1)
				_exit(1);
		} else {
			if (read(unix_pair[1], &c, 1) != 1 || write(unix_pair[1], &c, 1) != 1)
				_exit(1);
		}
	}
}

static void op_eventfd_round_trip(void)
{
	uint64_t v = 1;

	if (write(efd_to, &v, 8) != 8 || read(efd_back, &v, 8) != 8) {
		printf("bench: eventfd_round_trip failed\n");
		exit(1);
	}
}

static void op_pipe_round_trip(void)
{
	char c = 'x';

	if (write(pipe_to[1], &c, 1) != 1 || read(pipe_back[0], &c, 1) != 1) {
		printf("bench: pipe_round_trip failed\n");
		exit(1);
	}
}

/* The same over a local stream socket pair: one socket each way. */
static void op_unix_stream_round_trip(void)
{
	char c = 'x';

	if (write(unix_pair[0], &c, 1) != 1 || read(unix_pair[0], &c, 1) != 1) {
		printf("bench: unix_stream_round_trip failed\n");
		exit(1);
	}
}

/* A 64-byte datagram to an echo process and its answer back, over UDP on
 * loopback and, for the comparison, over a local datagram socket pair. */
static int dgram_fd = -1;
static pid_t dgram_echo;

static void dgram_echo_loop(int fd)
{
	char buf[64];

	for (;;)
		if (recv(fd, buf, sizeof(buf), 0) != sizeof(buf) || send(fd, buf, sizeof(buf), 0) != sizeof(buf))
			_exit(1);
}

static int dgram_start_echo(int mine, int theirs)
{
	dgram_echo = fork();
	if (dgram_echo < 0)
		return -1;
	if (dgram_echo == 0) {
		close(mine);
		dgram_echo_loop(theirs);
	}
	close(theirs);
	dgram_fd = mine;
	return 0;
}

/* The benchmark is init: loopback comes up through the same interface
 * ioctls ifconfig uses. */
static int udp_pair_start(void)
{
	int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in sa = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)}, sb = sa;
	socklen_t len = sizeof(sa);
	struct ifreq ifr;

	if (a < 0 || b < 0)
		return -1;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	if (ioctl(a, SIOCGIFFLAGS, &ifr))
		return -1;
	ifr.ifr_flags |= IFF_UP;
	if (ioctl(a, SIOCSIFFLAGS, &ifr))
		return -1;
	if (bind(a, (struct sockaddr *)&sa, sizeof(sa)) || bind(b, (struct sockaddr *)&sb, sizeof(sb)) ||
	    getsockname(a, (struct sockaddr *)&sa, &len) || getsockname(b, (struct sockaddr *)&sb, &len) ||
	    connect(a, (struct sockaddr *)&sb, sizeof(sb)) || connect(b, (struct sockaddr *)&sa, sizeof(sa)))
		return -1;
	return dgram_start_echo(a, b);
}

static int unix_dgram_start(void)
{
	int sv[2];

	if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv))
		return -1;
	return dgram_start_echo(sv[0], sv[1]);
}

static void dgram_end(void)
{
	kill(dgram_echo, SIGKILL);
	waitpid(dgram_echo, NULL, 0);
	close(dgram_fd);
}

static void op_dgram_round_trip_64(void)
{
	char buf[64] = {0};

	if (send(dgram_fd, buf, sizeof(buf), 0) != sizeof(buf) || recv(dgram_fd, buf, sizeof(buf), 0) != sizeof(buf)) {
		printf("bench: datagram round trip failed\n");
		exit(1);
	}
}

/* One uncontended byte-range lock and its unlock. */
static int lock_fd = -1;

static int lock_start(void)
{
	lock_fd = open("/lock-bench", O_RDWR | O_CREAT, 0600);
	return lock_fd < 0 ? -1 : 0;
}

static void lock_end(void) { close(lock_fd); }

static void op_fcntl_setlk_lock_unlock(void)
{
	struct flock fl = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 1};

	fcntl(lock_fd, F_SETLK, &fl);
	fl.l_type = F_UNLCK;
	fcntl(lock_fd, F_SETLK, &fl);
}

/* One inotify event from the write that raises it to the watcher's read
 * of its record: a byte written to a watched tmpfs file, then the
 * IN_MODIFY record read (the queue is empty again, so none merges). */
static int inotify_fd = -1, inotify_file = -1;

static int inotify_start(void)
{
	inotify_file = open("/tmp/inotify-bench", O_RDWR | O_CREAT, 0600);
	inotify_fd = (int)syscall(SYS_inotify_init1, O_NONBLOCK);
	if (inotify_file < 0 || inotify_fd < 0 ||
	    syscall(SYS_inotify_add_watch, inotify_fd, "/tmp/inotify-bench", 0x2 /* IN_MODIFY */) < 0)
		return -1;
	return 0;
}

static void inotify_end(void)
{
	close(inotify_fd);
	close(inotify_file);
	unlink("/tmp/inotify-bench");
}

static void op_inotify_write_to_read(void)
{
	char rec[64];

	if (pwrite(inotify_file, "x", 1, 0) != 1 || read(inotify_fd, rec, sizeof(rec)) != 16) {
		printf("bench: inotify_write_to_read failed\n");
		exit(1);
	}
}

/* The same write with nobody watching, for the difference. */
static void op_pwrite_1_tmpfs(void)
{
	if (pwrite(inotify_file, "x", 1, 0) != 1) {
		printf("bench: pwrite_1_tmpfs failed\n");
		exit(1);
	}
}

static int pwrite_start(void)
{
	inotify_file = open("/tmp/pwrite-bench", O_RDWR | O_CREAT, 0600);
	return inotify_file < 0 ? -1 : 0;
}

static void pwrite_end(void)
{
	close(inotify_file);
	unlink("/tmp/pwrite-bench");
}

static double measure(void (*op)(void), int n);

/* One system-call stop of a process traced with PTRACE_SYSCALL, seen
 * from the tracer: resume it to its next stop and wait for that stop.
 * The tracee makes unassigned calls in a loop, so every second stop is
 * an entry and every other an exit. */
static pid_t tracee;

static int ptrace_start(void)
{
	int status;

	tracee = fork();
	if (tracee == 0) {
		ptrace(PTRACE_TRACEME, 0, NULL, NULL);
		raise(SIGSTOP);
		for (;;)
			raw_syscall0(NR_NONE);
	}
	if (tracee < 0 || waitpid(tracee, &status, 0) != tracee || !WIFSTOPPED(status))
		return -1;
	return ptrace(PTRACE_SETOPTIONS, tracee, NULL, (void *)(long)(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL))
		       ? -1
		       : 0;
}

static void ptrace_end(void)
{
	kill(tracee, SIGKILL);
	waitpid(tracee, NULL, 0);
}

/* A search of a session keyring of 100 user keys for one of them: the
 * session keyring is the process's own, made for the case. */
static int keys_start(void)
{
	char desc[16];

	if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, 0) < 0)
		return -1;
	for (int i = 0; i < 100; i++) {
		snprintf(desc, sizeof(desc), "bench%d", i);
		if (syscall(SYS_add_key, "user", desc, "v", 1, KEY_SPEC_SESSION_KEYRING) < 0)
			return -1;
	}
	return 0;
}

static void keys_end(void) { syscall(SYS_keyctl, KEYCTL_CLEAR, KEY_SPEC_SESSION_KEYRING); }

static void op_keyctl_search_100(void)
{
	if (syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", "bench57", 0) < 0)
		fail("keyctl_search_100");
}

static void op_ptrace_syscall_stop_round_trip(void)
{
	int status;

	if (ptrace(PTRACE_SYSCALL, tracee, NULL, NULL) || waitpid(tracee, &status, 0) != tracee ||
	    !WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) {
		printf("bench: ptrace_syscall_stop_round_trip failed\n");
		exit(1);
	}
}

/* getpid in a process with a seccomp filter attached, against getpid in
 * the same process before the filter: the filter's cost per call. In a
 * child each, since a filter stays for good.
 *
 * The 10-instruction filter checks the architecture, compares the call
 * number with two others and the first argument with a value, then
 * allows: eight of its instructions run for getpid. Because it reads an
 * argument, the kernel cannot know its verdict from the call number and
 * runs it on every call. The same filter without the argument test has a
 * verdict fixed per number, which the kernel keeps: that figure is the
 * cost of a filtered call that runs no filter at all. The 2-instruction
 * filter (read the argument, allow) gives the part of the cost that does
 * not grow with the program. */
static int seccomp_filter_child(const char *name, const struct sock_filter *insns, unsigned short len, double loop,
				int show_plain)
{
	struct sock_fprog prog = {.len = len, .filter = (struct sock_filter *)insns};
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		double plain = measure(op_getpid, 500) - loop;

		if (syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) ||
		    syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog)) {
			printf("bench: seccomp filter failed\n");
			_exit(1);
		}
		double filtered = measure(op_getpid, 500) - loop;
		if (show_plain) {
			printf("bench: getpid_before_seccomp_filter: %.0f instructions/op\n", plain);
			printf("bench: getpid_seccomp_filter_10: %.0f instructions/op\n", filtered);
		}
		printf("bench: %s: %.0f instructions/op\n", name, filtered - plain);
		fflush(stdout);
		_exit(0);
	}
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status))
		return -1;
	return 0;
}

#define SD_ARCH offsetof(struct seccomp_data, arch)
#define SD_NR offsetof(struct seccomp_data, nr)
#define SD_ARG0 offsetof(struct seccomp_data, args[0])

static int seccomp_filter_cost(double loop)
{
	static const struct sock_filter run_always[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, SD_ARCH),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, SD_NR),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1001, 4, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1002, 3, 0),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, SD_ARG0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xdead, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 1),
	};
	static const struct sock_filter by_number[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, SD_ARCH),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, SD_NR),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1001, 4, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1002, 3, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1003, 2, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1004, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 1),
	};
	static const struct sock_filter smallest[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, SD_ARG0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	_Static_assert(sizeof(run_always) / sizeof(run_always[0]) == 10, "a 10-instruction filter");
	_Static_assert(sizeof(by_number) / sizeof(by_number[0]) == 10, "a 10-instruction filter");

	if (seccomp_filter_child("seccomp_filter_10_cost", run_always, 10, loop, 1) ||
	    seccomp_filter_child("seccomp_filter_10_by_number_cost", by_number, 10, loop, 0) ||
	    seccomp_filter_child("seccomp_filter_2_cost", smallest, 2, loop, 0))
		return -1;
	return 0;
}

/* Opening and closing a tmpfs file and executing the tiny program,
 * measured in a child before and after it restricts itself to a Landlock
 * domain of 10 path rules: /tmp with every right it handles and nine
 * directories with reading only. 0 when measured, 1 when Landlock is
 * off, -1 on failure. */
static int landlock_domain_cost(double loop)
{
	static const char *const dirs[] = {"/tmp/ll0", "/tmp/ll1", "/tmp/ll2", "/tmp/ll3", "/tmp/ll4",
					   "/tmp/ll5", "/tmp/ll6", "/tmp/ll7", "/tmp/ll8"};
	const unsigned long long reading = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
	const unsigned long long handled = reading | LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
					   LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_REMOVE_FILE;
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		double open_plain = measure(op_open_close, 200) - loop;
		double exec_plain = measure(op_fork_exec_wait, 10) - loop;
		struct landlock_ruleset_attr attr = {.handled_access_fs = handled};
		int rules = 0;
		int ruleset = (int)syscall(SYS_landlock_create_ruleset, &attr, sizeof(attr), 0);

		/* Booted with Landlock off ("hvk=" without it): nothing to
		 * measure. */
		if (ruleset < 0)
			_exit(errno == EOPNOTSUPP ? 3 : 1);
		for (int i = -1; i < (int)(sizeof(dirs) / sizeof(dirs[0])); i++) {
			const char *dir = i < 0 ? "/tmp" : dirs[i];
			struct landlock_path_beneath_attr rule = {.allowed_access = i < 0 ? handled : reading};

			if (i >= 0 && mkdir(dir, 0755) && errno != EEXIST)
				_exit(1);
			rule.parent_fd = open(dir, O_PATH | O_DIRECTORY);
			if (rule.parent_fd < 0 ||
			    syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0))
				_exit(1);
			close(rule.parent_fd);
			rules++;
		}
		if (rules != 10 || syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) ||
		    syscall(SYS_landlock_restrict_self, ruleset, 0))
			_exit(1);
		close(ruleset);
		double open_domain = measure(op_open_close, 200) - loop;
		double exec_domain = measure(op_fork_exec_wait, 10) - loop;
		printf("bench: open_close_tmpfs_before_landlock: %.0f instructions/op\n", open_plain);
		printf("bench: open_close_tmpfs_landlock_10_rules: %.0f instructions/op\n", open_domain);
		printf("bench: fork_exec_wait_before_landlock: %.0f instructions/op\n", exec_plain);
		printf("bench: fork_exec_wait_landlock_10_rules: %.0f instructions/op\n", exec_domain);
		fflush(stdout);
		_exit(0);
	}
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	if (WEXITSTATUS(status) == 3) {
		printf("bench: landlock_domain_10_rules: skipped, Landlock is off\n");
		return 1;
	}
	return WEXITSTATUS(status) ? -1 : 0;
}

static int setup_events(void)
{
	struct rlimit rl = {4096, 4096};

	if (setrlimit(RLIMIT_NOFILE, &rl))
		return -1;
	ep_small = make_epoll_set(10);
	ep_large = make_epoll_set(1000);
	efd_to = eventfd(0, 0);
	efd_back = eventfd(0, 0);
	if (ep_small < 0 || ep_large < 0 || efd_to < 0 || efd_back < 0 || pipe(pipe_to) || pipe(pipe_back) ||
	    socketpair(AF_UNIX, SOCK_STREAM, 0, unix_pair))
		return -1;
	start_echo_child(0);
	start_echo_child(1);
	start_echo_child(2);
	return 0;
}

/* The fewest instructions of ROUNDS rounds of n operations, per operation:
 * rounds short enough that most see no timer interrupt. */
static double measure(void (*op)(void), int n)
{
	unsigned long long best = ~0ULL;

	for (int round = 0; round < ROUNDS; round++) {
		unsigned long long t0 = rdtsc();
		for (int i = 0; i < n; i++)
			op();
		unsigned long long t = rdtsc() - t0;
		if (t < best)
			best = t;
	}
	return (double)best / n;
}

int main(void)
{
	/* The counter started at the machine's reset: firmware and boot. */
	unsigned long long at_init = rdtsc();

	/* With several processors only the cases between threads or
	 * processes run, their names marked with the count. */
	static const struct {
		const char *name;
		void (*op)(void);
		int n;
		int events;	  /* needs the event files and echo processes */
		int files;	  /* needs the tmpfs on /tmp */
		int several_cpus; /* also measured with several processors */
		int (*start)(void);
		void (*end)(void);
		int per_op; /* the figure is per one of these parts of an operation */
	} cases[] = {
		{"null_syscall", op_null_syscall, 500, 0, 0, 0, NULL, NULL},
		{"null_syscall_function_tracing_other", op_null_syscall, 500, 0, 0, 0, function_tracing_other_start,
		 function_tracing_end},
		{"null_syscall_function_tracing_all", op_null_syscall, 500, 0, 0, 0, function_tracing_all_start,
		 function_tracing_end},
		{"getpid", op_getpid, 500, 0, 0, 0, NULL, NULL},
		{"getpid_syscall_events_other_pid", op_getpid, 500, 0, 0, 0, syscall_events_other_start,
		 syscall_events_end},
		{"getpid_syscall_events_recorded", op_getpid, 500, 0, 0, 0, syscall_events_own_start, syscall_events_end},
		{"fork_exit_wait", op_fork_exit_wait, 10, 0, 0, 0, NULL, NULL},
		{"fork_exit_wait_cgroup3", op_fork_exit_wait, 10, 0, 0, 0, cg3_start, cg3_end},
		{"cgroup_procs_move", op_cgroup_procs_move, 200, 0, 0, 0, cg_move_start, cg_move_end},
		{"sched_yield", op_sched_yield, 500, 0, 0, 0, NULL, NULL},
		{"context_switch_yield", op_sched_yield, 200, 0, 0, 0, yield_start, yield_end, 2},
		{"mmap_munmap_page", op_mmap_munmap, 200, 0, 0, 0, NULL, NULL},
		{"anon_write_fault", op_anon_write_fault, FAULT_OPS, 0, 0, 0, fault_start, fault_end},
		{"brk_4k", op_brk_4k, 200, 0, 0, 0, brk_start, brk_end},
		{"stat_tmp", op_stat_tmp, 200, 0, 1, 0, NULL, NULL},
		{"stat_5_components", op_stat_5_components, 200, 0, 1, 0, NULL, NULL},
		{"open_close_tmpfs", op_open_close, 200, 0, 1, 0, NULL, NULL},
		{"create_close_tmpfs", op_create_close, 100, 0, 1, 0, names_start, NULL},
		{"unlink_tmpfs", op_unlink, 100, 0, 1, 0, names_start, NULL},
		{"fork_exec_wait", op_fork_exec_wait, 10, 0, 1, 0, NULL, NULL},
		{"vfork_exec_wait", op_vfork_exec_wait, 10, 0, 1, 0, NULL, NULL},
		{"clock_gettime_vdso", op_clock_gettime_vdso, 500, 0, 0, 0, NULL, NULL},
		{"clock_gettime_syscall", op_clock_gettime_syscall, 500, 0, 0, 0, NULL, NULL},
		{"pthread_create_join", op_pthread_create_join, 20, 0, 0, 1, NULL, NULL},
		{"futex_wake_no_waiter", op_futex_wake_no_waiter, 500, 0, 0, 0, NULL, NULL},
		{"epoll_wait_1_of_10", op_epoll_wait_1_of_10, 500, 1, 0, 0, NULL, NULL},
		{"epoll_wait_1_of_1000", op_epoll_wait_1_of_1000, 500, 1, 0, 0, NULL, NULL},
		{"eventfd_round_trip", op_eventfd_round_trip, 200, 1, 0, 0, NULL, NULL},
		{"pipe_round_trip", op_pipe_round_trip, 200, 1, 0, 1, NULL, NULL},
		{"unix_stream_round_trip", op_unix_stream_round_trip, 200, 1, 0, 1, NULL, NULL},
		{"udp_loopback_round_trip_64", op_dgram_round_trip_64, 200, 0, 0, 0, udp_pair_start, dgram_end},
		{"unix_dgram_round_trip_64", op_dgram_round_trip_64, 200, 0, 0, 0, unix_dgram_start, dgram_end},
		{"mutex_condvar_round_trip", op_mutex_condvar_roundtrip, 200, 0, 0, 1, pp_start, pp_end},
		{"fcntl_setlk_lock_unlock", op_fcntl_setlk_lock_unlock, 500, 0, 0, 0, lock_start, lock_end},
		{"pwrite_1_tmpfs", op_pwrite_1_tmpfs, 200, 0, 1, 0, pwrite_start, pwrite_end},
		{"inotify_write_to_read", op_inotify_write_to_read, 200, 0, 1, 0, inotify_start, inotify_end},
		{"ptrace_syscall_stop_round_trip", op_ptrace_syscall_stop_round_trip, 200, 0, 0, 0, ptrace_start,
		 ptrace_end},
		{"keyctl_search_100", op_keyctl_search_100, 500, 0, 0, 0, keys_start, keys_end},
		/* The root twin of the memory-group fork below, in the same
		 * state: the descriptors opened above (a thousand for the
		 * epoll cases) double what a fork and exit cost, so the first
		 * fork_exit_wait is no measure for it. */
		{"fork_exit_wait_root_late", op_fork_exit_wait, 10, 0, 0, 0, NULL, NULL},
		/* Last: the first memory group turns kernel-memory accounting
		 * on for good, which the cases above must not see. */
		{"anon_write_fault_memcg", op_anon_write_fault, FAULT_OPS, 0, 0, 0, fault_memcg_start, fault_memcg_end},
		{"fork_exit_wait_memcg", op_fork_exit_wait, 10, 0, 0, 0, memcg_start, memcg_end},
		/* In the root again, with kernel-memory accounting left on. */
		{"fork_exit_wait_root_kmem", op_fork_exit_wait, 10, 0, 0, 0, NULL, NULL},
	};
	int events_ready = 0, files_ready = 0;
	double loop = measure(op_empty, 500);
	long cpus = sysconf(_SC_NPROCESSORS_ONLN);
	unsigned ran = 0;

	if (raw_syscall0(NR_NONE) != -38) {
		printf("bench: call %d is not unassigned\n", NR_NONE);
		return 1;
	}
	vdso_clock_gettime = (gettime_fn)vdso_lookup("__vdso_clock_gettime");
	if (!vdso_clock_gettime) {
		printf("bench: no vDSO clock_gettime\n");
		return 1;
	}
	if (cpus == 1)
		printf("bench: reset_to_init: %llu instructions\n", at_init);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		double figure;

		if (cpus > 1 && !cases[i].several_cpus)
			continue;
		/* Made only when needed, so that the earlier cases (fork
		 * above all) run as they always did. */
		if (cases[i].events && !events_ready) {
			if (setup_events()) {
				printf("bench: event setup failed\n");
				return 1;
			}
			events_ready = 1;
		}
		if (cases[i].files && !files_ready) {
			if (setup_files()) {
				printf("bench: file setup failed\n");
				return 1;
			}
			files_ready = 1;
		}
		if (cases[i].start && cases[i].start()) {
			printf("bench: %s failed to start\n", cases[i].name);
			return 1;
		}
		figure = measure(cases[i].op, cases[i].n) - loop;
		if (cases[i].per_op)
			figure /= cases[i].per_op;
		if (cases[i].end)
			cases[i].end();
		if (cpus > 1)
			printf("bench: %s_smp%ld: %.0f instructions/op\n", cases[i].name, cpus, figure);
		else
			printf("bench: %s: %.0f instructions/op\n", cases[i].name, figure);
		ran++;
	}
	if (cpus == 1) {
		if (seccomp_filter_cost(loop)) {
			printf("bench: seccomp_filter_10_cost failed\n");
			return 1;
		}
		ran += 5;
		int landlock = landlock_domain_cost(loop);
		if (landlock < 0) {
			printf("bench: landlock_domain_10_rules failed\n");
			return 1;
		}
		if (!landlock)
			ran += 4;
	}
	printf("bench: summary: %u cases\n", ran);
	/* The exit stops the kernel: the console must have sent the last
	 * lines first, which on several processors it may still be doing. */
	fflush(stdout);
	tcdrain(STDOUT_FILENO);
	usleep(100000);
	return 0;
}
