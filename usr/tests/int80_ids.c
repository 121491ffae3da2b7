/* The 32-bit system-call gate, INT 0x80, reached from 64-bit code: the
 * 16-bit identity calls through it (16-bit values, 0xffff for "leave
 * unchanged", identities beyond 16 bits shown as the overflow ID), the
 * numbers that name nothing, and the registers the gate must give back.
 * Needs root. Buffers passed to the gate are static: this program is
 * linked below 4 GiB, where 32-bit pointers reach. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/filter.h>
#include <uapi/korvu/prctl.h>
#include <uapi/korvu/seccomp.h>

#include "utest.h"

/* 32-bit call numbers. */
enum {
	NR32_lchown16 = 16,
	NR32_setuid16 = 23,
	NR32_getuid16 = 24,
	NR32_setgid16 = 46,
	NR32_getgid16 = 47,
	NR32_geteuid16 = 49,
	NR32_getegid16 = 50,
	NR32_setreuid16 = 70,
	NR32_getgroups16 = 80,
	NR32_setgroups16 = 81,
	NR32_fchown16 = 95,
	NR32_setfsuid16 = 138,
	NR32_setresuid16 = 164,
	NR32_getresuid16 = 165,
	NR32_setresgid16 = 170,
	NR32_getresgid16 = 171,
	NR32_chown16 = 182,
};

static long int80(long nr, long a, long b, long c)
{
	long ret;

	__asm__ volatile("int $0x80" : "=a"(ret) : "a"(nr), "b"(a), "c"(b), "d"(c) : "memory");
	return ret;
}

static uint16_t r16, e16, s16;
static uint16_t groups16[8];
static char path[] = "/tmp/int80_ids";

static void in_child(void (*fn)(void), const char *what)
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		fn();
		exit(utest_result());
	}
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
	if (!WIFEXITED(status) || WEXITSTATUS(status)) {
		fprintf(stderr, "int80_ids: %s child: status 0x%x\n", what, status);
		utest_failures++;
	}
}

static void resuid(void)
{
	uid_t r, e, s;

	CHECK_EQ(int80(NR32_setresuid16, 1000, 2000, 3000), 0);
	CHECK_EQ(getresuid(&r, &e, &s), 0);
	CHECK(r == 1000 && e == 2000 && s == 3000);
	CHECK_EQ(int80(NR32_getresuid16, (long)(uintptr_t)&r16, (long)(uintptr_t)&e16, (long)(uintptr_t)&s16), 0);
	CHECK(r16 == 1000 && e16 == 2000 && s16 == 3000);
	CHECK_EQ(int80(NR32_getuid16, 0, 0, 0), 1000);
	CHECK_EQ(int80(NR32_geteuid16, 0, 0, 0), 2000);
	/* 0xffff leaves an ID as it is; the unprivileged may only pick
	 * among their three. */
	CHECK_EQ(int80(NR32_setresuid16, 0xffff, 0xffff, 1000), 0);
	CHECK_EQ(getresuid(&r, &e, &s), 0);
	CHECK(r == 1000 && e == 2000 && s == 1000);
	CHECK_EQ(int80(NR32_setresuid16, 0xffff, 4000, 0xffff), -EPERM);
	CHECK_EQ(int80(NR32_getresuid16, 0, (long)(uintptr_t)&e16, (long)(uintptr_t)&s16), -EFAULT);
}

/* An identity above 65535 has no 16-bit form: the overflow ID stands in. */
static void overflow(void)
{
	CHECK_EQ(setresgid(70000, 70001, 5), 0);
	CHECK_EQ(setresuid(70000, 70001, 70002), 0);
	CHECK_EQ(int80(NR32_getuid16, 0, 0, 0), 65534);
	CHECK_EQ(int80(NR32_getgid16, 0, 0, 0), 65534);
	CHECK_EQ(int80(NR32_getresgid16, (long)(uintptr_t)&r16, (long)(uintptr_t)&e16, (long)(uintptr_t)&s16), 0);
	CHECK(r16 == 65534 && e16 == 65534 && s16 == 5);
}

static void groups(void)
{
	groups16[0] = 10;
	groups16[1] = 20;
	groups16[2] = 30;
	CHECK_EQ(int80(NR32_setgroups16, 3, (long)(uintptr_t)groups16, 0), 0);
	gid_t g[8];
	CHECK_EQ(getgroups(8, g), 3);
	CHECK(g[0] == 10 && g[1] == 20 && g[2] == 30);
	memset(groups16, 0, sizeof(groups16));
	CHECK_EQ(int80(NR32_getgroups16, 0, 0, 0), 3);
	CHECK_EQ(int80(NR32_getgroups16, 2, (long)(uintptr_t)groups16, 0), -EINVAL);
	CHECK_EQ(int80(NR32_getgroups16, 8, (long)(uintptr_t)groups16, 0), 3);
	CHECK(groups16[0] == 10 && groups16[1] == 20 && groups16[2] == 30);
	/* A negative count is refused. */
	CHECK_EQ(int80(NR32_setgroups16, -1, (long)(uintptr_t)groups16, 0), -EINVAL);

	CHECK_EQ(int80(NR32_setresgid16, 0xffff, 600, 0xffff), 0);
	CHECK_EQ(getegid(), 600);
	CHECK_EQ(int80(NR32_getegid16, 0, 0, 0), 600);
	CHECK_EQ(int80(NR32_setgid16, 700, 0, 0), 0);
	CHECK_EQ(getgid(), 700);
	/* The file-system ID: the call answers the previous one. */
	CHECK_EQ(int80(NR32_setfsuid16, 800, 0, 0), 0);
	CHECK_EQ(int80(NR32_setfsuid16, 0xffff, 0, 0), 800);
	CHECK_EQ(int80(NR32_setreuid16, 0xffff, 900, 0), 0);
	CHECK_EQ(geteuid(), 900);
	/* Neither the real (0) nor the saved (900) ID: refused. */
	CHECK_EQ(int80(NR32_setuid16, 1234, 0, 0), -EPERM);
}

static void owners(void)
{
	struct stat st;
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);

	CHECK(fd >= 0);
	CHECK_EQ(int80(NR32_chown16, (long)(uintptr_t)path, 0xffff, 500), 0);
	CHECK(stat(path, &st) == 0 && st.st_uid == 0 && st.st_gid == 500);
	CHECK_EQ(int80(NR32_fchown16, fd, 400, 0xffff), 0);
	CHECK(stat(path, &st) == 0 && st.st_uid == 400 && st.st_gid == 500);
	CHECK_EQ(int80(NR32_lchown16, (long)(uintptr_t)path, 300, 301), 0);
	CHECK(stat(path, &st) == 0 && st.st_uid == 300 && st.st_gid == 301);
	CHECK_EQ(int80(NR32_fchown16, 9999, 0, 0), -EBADF);
	close(fd);
	unlink(path);
}

/* Every register but RAX comes back as it went in. The asm keeps its
 * results in globals, as it needs every register and must not touch
 * the stack (the red zone). */
uint64_t int80_want[14] = {
	0x1111111111111111, 0x2222222222222222, 0x3333333333333333, 0x4444444444444444,
	0x5555555555555555, 0x6666666666666666, 0x7777777777777777, 0x8888888888888888,
	0x9999999999999999, 0xaaaaaaaaaaaaaaaa, 0xbbbbbbbbbbbbbbbb, 0xcccccccccccccccc,
	0xdddddddddddddddd, 0xeeeeeeeeeeeeeeee,
};
uint64_t int80_got[14], int80_saved_rbp;

static void registers(void)
{
	long ret;

	/* rbx, rcx, rdx, rsi, rdi, r8 to r15 and rbp loaded, getuid16 called
	 * (it reads no argument), each stored back. */
	__asm__ volatile("mov %%rbp, int80_saved_rbp(%%rip)\n\t"
			 "lea int80_want(%%rip), %%rax\n\t"
			 "mov 0(%%rax), %%rbx\n\t"
			 "mov 8(%%rax), %%rcx\n\t"
			 "mov 16(%%rax), %%rdx\n\t"
			 "mov 24(%%rax), %%rsi\n\t"
			 "mov 32(%%rax), %%rdi\n\t"
			 "mov 40(%%rax), %%r8\n\t"
			 "mov 48(%%rax), %%r9\n\t"
			 "mov 56(%%rax), %%r10\n\t"
			 "mov 64(%%rax), %%r11\n\t"
			 "mov 72(%%rax), %%r12\n\t"
			 "mov 80(%%rax), %%r13\n\t"
			 "mov 88(%%rax), %%r14\n\t"
			 "mov 96(%%rax), %%r15\n\t"
			 "mov 104(%%rax), %%rbp\n\t"
			 "mov $24, %%eax\n\t"
			 "int $0x80\n\t"
			 "mov %%rbx, int80_got+0(%%rip)\n\t"
			 "mov %%rcx, int80_got+8(%%rip)\n\t"
			 "mov %%rdx, int80_got+16(%%rip)\n\t"
			 "mov %%rsi, int80_got+24(%%rip)\n\t"
			 "mov %%rdi, int80_got+32(%%rip)\n\t"
			 "mov %%r8, int80_got+40(%%rip)\n\t"
			 "mov %%r9, int80_got+48(%%rip)\n\t"
			 "mov %%r10, int80_got+56(%%rip)\n\t"
			 "mov %%r11, int80_got+64(%%rip)\n\t"
			 "mov %%r12, int80_got+72(%%rip)\n\t"
			 "mov %%r13, int80_got+80(%%rip)\n\t"
			 "mov %%r14, int80_got+88(%%rip)\n\t"
			 "mov %%r15, int80_got+96(%%rip)\n\t"
			 "mov %%rbp, int80_got+104(%%rip)\n\t"
			 "mov int80_saved_rbp(%%rip), %%rbp"
			 : "=a"(ret)
			 :
			 : "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15",
			   "memory", "cc");
	CHECK_EQ(ret, 0);
	for (int i = 0; i < 14; i++)
		if (int80_got[i] != int80_want[i]) {
			fprintf(stderr, "int80_ids: register %d came back 0x%llx\n", i, (unsigned long long)int80_got[i]);
			utest_failures++;
		}
}

/* A filter sees a call through the gate as a 32-bit one, numbered as
 * such: a filter written for 64-bit calls cannot be passed by it. */
static void filtered(void)
{
	static const struct sock_filter insns[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 3, 0),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NR32_getuid16, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 77),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog prog = {.len = sizeof(insns) / sizeof(insns[0]), .filter = (struct sock_filter *)insns};

	CHECK_EQ(syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
	CHECK_EQ(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog), 0);
	CHECK_EQ(int80(NR32_getuid16, 0, 0, 0), -77);
	CHECK_EQ(int80(NR32_getgid16, 0, 0, 0), 0);
	/* 64-bit call 24 is sched_yield: the filter lets it through. */
	CHECK_EQ(syscall(24), 0);
	CHECK_EQ(syscall(SYS_getuid), 0);
}

int main(void)
{
	mkdir("/tmp", 01777);
	/* Numbers that name no call, and one past the table. */
	static const long none[] = {17, 31, 222, 387, 415, 463, 100000, 0xffffffffL};
	for (unsigned int i = 0; i < sizeof(none) / sizeof(none[0]); i++)
		CHECK_EQ(int80(none[i], 0, 0, 0), -ENOSYS);
	/* Only the low 32 bits of RAX are the number. */
	CHECK_EQ(int80(0x100000000L | NR32_getuid16, 0, 0, 0), 0);

	registers();
	in_child(resuid, "setresuid16");
	in_child(overflow, "overflow");
	in_child(groups, "groups");
	in_child(owners, "owners");
	in_child(filtered, "seccomp");
	/* A 64-bit call after a 32-bit one is a 64-bit call again. */
	CHECK_EQ(syscall(SYS_getuid), 0);
	return utest_result();
}
