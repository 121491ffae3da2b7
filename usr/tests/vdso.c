/* The vDSO as a program finds it: located through AT_SYSINFO_EHDR, its
 * symbols resolved by name and version from its own dynamic tables, and
 * its clocks, time of day, time and processor number agreeing with the
 * system calls. */
#define _GNU_SOURCE
#include <elf.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

struct vdso_info {
	uintptr_t base;
	const Elf64_Sym *symtab;
	const char *strtab;
	const Elf64_Word *hash;
	const Elf64_Half *versym;
	const Elf64_Verdef *verdef;
};

static int vdso_parse(struct vdso_info *vi, uintptr_t base)
{
	const Elf64_Ehdr *eh = (const Elf64_Ehdr *)base;
	const Elf64_Phdr *ph = (const Elf64_Phdr *)(base + eh->e_phoff);
	const Elf64_Dyn *dyn = NULL;
	uintptr_t load = 0;
	int loads = 0;

	if (memcmp(eh->e_ident, ELFMAG, SELFMAG) || eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_type != ET_DYN ||
	    eh->e_machine != EM_X86_64)
		return -1;
	for (int i = 0; i < eh->e_phnum; i++) {
		if (ph[i].p_type == PT_LOAD) {
			load = base + ph[i].p_offset - ph[i].p_vaddr;
			loads++;
		} else if (ph[i].p_type == PT_DYNAMIC) {
			dyn = (const Elf64_Dyn *)(base + ph[i].p_offset);
		}
	}
	if (loads != 1 || !dyn)
		return -1;
	memset(vi, 0, sizeof(*vi));
	vi->base = load;
	for (; dyn->d_tag != DT_NULL; dyn++) {
		uintptr_t p = load + dyn->d_un.d_ptr;
		switch (dyn->d_tag) {
		case DT_SYMTAB: vi->symtab = (const Elf64_Sym *)p; break;
		case DT_STRTAB: vi->strtab = (const char *)p; break;
		case DT_HASH: vi->hash = (const Elf64_Word *)p; break;
		case DT_VERSYM: vi->versym = (const Elf64_Half *)p; break;
		case DT_VERDEF: vi->verdef = (const Elf64_Verdef *)p; break;
		}
	}
	return vi->symtab && vi->strtab && vi->hash && vi->versym && vi->verdef ? 0 : -1;
}

/* Whether symbol i's version (through the version table) is name. */
static int vdso_version_is(const struct vdso_info *vi, unsigned int i, const char *name)
{
	Elf64_Half ver = vi->versym[i] & 0x7fff;
	const Elf64_Verdef *d = vi->verdef;

	for (;;) {
		if (!(d->vd_flags & VER_FLG_BASE) && (d->vd_ndx & 0x7fff) == ver) {
			const Elf64_Verdaux *aux = (const Elf64_Verdaux *)((const char *)d + d->vd_aux);
			return strcmp(vi->strtab + aux->vda_name, name) == 0;
		}
		if (!d->vd_next)
			return 0;
		d = (const Elf64_Verdef *)((const char *)d + d->vd_next);
	}
}

static unsigned long elf_hash(const char *s)
{
	unsigned long h = 0, g;

	while (*s) {
		h = (h << 4) + (unsigned char)*s++;
		g = h & 0xf0000000;
		if (g)
			h ^= g >> 24;
		h &= ~g;
	}
	return h;
}

/* The address of a defined function by name and version, through the
 * hash table as a dynamic linker looks it up. */
static void *vdso_sym(const struct vdso_info *vi, const char *name, const char *version)
{
	Elf64_Word nbucket = vi->hash[0];
	const Elf64_Word *bucket = &vi->hash[2], *chain = &vi->hash[2 + nbucket];

	for (Elf64_Word i = bucket[elf_hash(name) % nbucket]; i; i = chain[i]) {
		const Elf64_Sym *s = &vi->symtab[i];
		if (ELF64_ST_TYPE(s->st_info) != STT_FUNC || s->st_shndx == SHN_UNDEF)
			continue;
		if (strcmp(vi->strtab + s->st_name, name) || !vdso_version_is(vi, i, version))
			continue;
		return (void *)(vi->base + s->st_value);
	}
	return NULL;
}

typedef int (*gettime_fn)(clockid_t, struct timespec *);
typedef int (*gettimeofday_fn)(struct timeval *, struct timezone *);
typedef time_t (*time_fn)(time_t *);
typedef long (*getcpu_fn)(unsigned int *, unsigned int *, void *);

static long long ts_ns(const struct timespec *t) { return t->tv_sec * 1000000000LL + t->tv_nsec; }

static int sys_gettime(clockid_t c, struct timespec *t) { return (int)syscall(SYS_clock_gettime, c, t); }

static sigjmp_buf bus_env;
static void on_sigbus(int sig) { siglongjmp(bus_env, 1); }

/* Whether reading the byte at p raises SIGBUS. */
static int read_raises_sigbus(const volatile char *p)
{
	struct sigaction sa = {.sa_handler = on_sigbus}, old;
	int raised = 0;

	sigaction(SIGBUS, &sa, &old);
	if (sigsetjmp(bus_env, 1) == 0)
		(void)*p;
	else
		raised = 1;
	sigaction(SIGBUS, &old, NULL);
	return raised;
}

/* The enclave-entry run record. */
struct sgx_run {
	uint64_t tcs;
	uint32_t function;
	uint16_t vector;
	uint16_t error_code;
	uint64_t address;
	uint64_t user_handler;
	uint64_t user_data;
	uint8_t reserved[216];
};
typedef int (*sgx_enter_fn)(unsigned long, unsigned long, unsigned long, unsigned int, unsigned long,
			    unsigned long, struct sgx_run *);

static int handler_calls;
static struct sgx_run *handler_run;

/* Asks for one resume, then stops with a result of its own. */
static int sgx_handler(long rdi, long rsi, long rdx, long rsp, long r8, long r9, struct sgx_run *run)
{
	handler_run = run;
	return handler_calls++ == 0 ? 3 : -7;
}

/* Without enclaves (or with no valid one) the entry instruction faults:
 * the fault comes back in the record, not as a signal. */
static void check_sgx(sgx_enter_fn enter)
{
	struct sgx_run run;

	memset(&run, 0, sizeof(run));
	CHECK_EQ(enter(0, 0, 0, 1, 0, 0, &run), -EINVAL);
	CHECK_EQ(enter(0, 0, 0, 4, 0, 0, &run), -EINVAL);
	run.reserved[200] = 1;
	CHECK_EQ(enter(0, 0, 0, 2, 0, 0, &run), -EINVAL);
	run.reserved[200] = 0;

	CHECK_EQ(enter(0, 0, 0, 2, 0, 0, &run), 0);
	CHECK_EQ(run.function, 2);
	/* Invalid opcode without enclave support, else a fault on the
	 * missing control structure. */
	CHECK(run.vector == 6 || run.vector == 13 || run.vector == 14);

	memset(&run, 0, sizeof(run));
	run.user_handler = (uintptr_t)sgx_handler;
	CHECK_EQ(enter(0, 0, 0, 2, 0, 0, &run), -7);
	CHECK_EQ(handler_calls, 2);
	CHECK(handler_run == &run);
	CHECK_EQ(run.function, 3);
}

typedef long (*getrandom_fn)(void *, size_t, unsigned int, void *, size_t);

struct vgetrandom_params {
	uint32_t size_of_opaque_state, mmap_prot, mmap_flags, reserved[13];
};

/* How many of n bytes are zero: random output has few. */
static int zeros(const unsigned char *p, size_t n)
{
	int z = 0;

	for (size_t i = 0; i < n; i++)
		z += !p[i];
	return z;
}

static void check_getrandom(getrandom_fn vgetrandom, const volatile unsigned char *vvar)
{
	struct vgetrandom_params params;
	static unsigned char a[5000], b[5000];

	/* Until the kernel's pool is ready every call goes to the system
	 * call: wait for it (a blocking read), so that the vDSO's own path
	 * runs below. */
	CHECK_EQ(syscall(SYS_getrandom, a, 1, 0), 1);
	CHECK_EQ(vvar[0x280 + 8], 1);

	memset(&params, 0xff, sizeof(params));
	CHECK_EQ(vgetrandom(NULL, 0, 0, &params, ~0UL), 0);
	CHECK_EQ(params.size_of_opaque_state, 144);
	CHECK_EQ(params.mmap_prot, 3);
	CHECK_EQ(params.mmap_flags, 0x28);
	for (int i = 0; i < 13; i++)
		CHECK_EQ(params.reserved[i], 0);

	unsigned char *page = mmap(NULL, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(page != MAP_FAILED);
	if (page == MAP_FAILED)
		return;
	unsigned char *state = page;

	/* Lengths that cross the batch and block sizes, and their sum. */
	static const size_t lens[] = {1, 31, 96, 97, 64, 200, 4096, 5000};
	for (unsigned i = 0; i < sizeof(lens) / sizeof(lens[0]); i++) {
		size_t n = lens[i];
		memset(a, 0, sizeof(a));
		memset(b, 0, sizeof(b));
		CHECK_EQ(vgetrandom(a, n, 0, state, 144), n);
		CHECK_EQ(vgetrandom(b, n, 0, state, 144), n);
		if (n >= 64) {
			CHECK(zeros(a, n) < (int)n / 16);
			CHECK(memcmp(a, b, n) != 0);
		}
	}
	CHECK_EQ(vgetrandom(a, 0, 0, state, 144), 0);

	/* A state across a page boundary is refused. */
	CHECK_EQ(vgetrandom(a, 16, 0, page + 4096 - 100, 144), -EFAULT);
	/* The wrong state size, or flags it does not know, go to the call
	 * (which refuses the unknown flags). */
	CHECK_EQ(vgetrandom(a, 16, 0, state, 100), 16);
	CHECK_EQ(vgetrandom(a, 16, 8, state, 144), -EINVAL);
	/* A state in use (a signal handler came in) goes to the call and is
	 * left alone. */
	state[137] = 1;
	unsigned char before[144];
	memcpy(before, state, sizeof(before));
	CHECK_EQ(vgetrandom(a, 32, 0, state, 144), 32);
	CHECK(memcmp(before, state, sizeof(before)) == 0);
	state[137] = 0;
	CHECK_EQ(vgetrandom(a, 32, 0, state, 144), 32);
	CHECK_EQ(state[137], 0);
	munmap(page, 2 * 4096);
}

/* Every check of one mapped image, whose ELF header is at ehdr. */
static void check_vdso(uintptr_t ehdr)
{
	struct vdso_info vi;

	CHECK_EQ(ehdr % 4096, 0);
	CHECK_EQ(vdso_parse(&vi, ehdr), 0);

	static const char *const names[] = {"__vdso_clock_gettime", "__vdso_gettimeofday", "__vdso_time",
					    "__vdso_getcpu", "__vdso_clock_getres", "__vdso_getrandom",
					    "__vdso_sgx_enter_enclave", "clock_gettime", "gettimeofday", "time",
					    "getcpu", "clock_getres", "getrandom"};
	for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		void *p = vdso_sym(&vi, names[i], "KORVU_2.6");
		if (!p)
			fprintf(stderr, "vdso: %s@KORVU_2.6 not found\n", names[i]);
		CHECK(p != NULL);
		/* Only the one version exists. */
		CHECK(vdso_sym(&vi, names[i], "KORVU_2.5") == NULL);
	}
	gettime_fn vgettime = (gettime_fn)vdso_sym(&vi, "__vdso_clock_gettime", "KORVU_2.6");
	gettime_fn vgetres = (gettime_fn)vdso_sym(&vi, "__vdso_clock_getres", "KORVU_2.6");
	gettimeofday_fn vgtod = (gettimeofday_fn)vdso_sym(&vi, "__vdso_gettimeofday", "KORVU_2.6");
	time_fn vtime = (time_fn)vdso_sym(&vi, "__vdso_time", "KORVU_2.6");
	getcpu_fn vgetcpu = (getcpu_fn)vdso_sym(&vi, "__vdso_getcpu", "KORVU_2.6");
	/* The weak aliases are the same functions. */
	CHECK(vdso_sym(&vi, "clock_gettime", "KORVU_2.6") == (void *)vgettime);
	if (!vgettime || !vgetres || !vgtod || !vtime || !vgetcpu)
		return;

	/* Each clock against the system call: never behind the reading just
	 * before it, nor ahead of the one just after. */
	static const clockid_t clocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW, CLOCK_BOOTTIME,
					   CLOCK_TAI, CLOCK_REALTIME_COARSE, CLOCK_MONOTONIC_COARSE};
	for (unsigned i = 0; i < sizeof(clocks) / sizeof(clocks[0]); i++) {
		clockid_t c = clocks[i];
		struct timespec a, b, v, prev = {0, 0};
		/* The coarse clocks move at ticks: a tick's slack. */
		long long slack = (c == CLOCK_REALTIME_COARSE || c == CLOCK_MONOTONIC_COARSE) ? 20000000LL : 0;

		for (int round = 0; round < 2000; round++) {
			CHECK_EQ(sys_gettime(c, &a), 0);
			CHECK_EQ(vgettime(c, &v), 0);
			CHECK_EQ(sys_gettime(c, &b), 0);
			CHECK(v.tv_nsec >= 0 && v.tv_nsec < 1000000000L);
			if (ts_ns(&v) < ts_ns(&a) - slack || ts_ns(&v) > ts_ns(&b) + slack) {
				fprintf(stderr, "vdso: clock %d: %lld not within [%lld, %lld]\n", (int)c, ts_ns(&v),
					ts_ns(&a), ts_ns(&b));
				utest_failures++;
				break;
			}
			/* Monotonic clocks never go back between vDSO reads. */
			if (c != CLOCK_REALTIME && c != CLOCK_REALTIME_COARSE && c != CLOCK_TAI)
				CHECK(ts_ns(&v) >= ts_ns(&prev));
			prev = v;
		}
	}

	/* Back-to-back monotonic reads through the vDSO alone. */
	struct timespec m0, m1;
	CHECK_EQ(vgettime(CLOCK_MONOTONIC, &m0), 0);
	for (int i = 0; i < 100000; i++) {
		CHECK_EQ(vgettime(CLOCK_MONOTONIC, &m1), 0);
		if (ts_ns(&m1) < ts_ns(&m0)) {
			fprintf(stderr, "vdso: monotonic went back: %lld after %lld\n", ts_ns(&m1), ts_ns(&m0));
			utest_failures++;
			break;
		}
		m0 = m1;
	}

	/* A child has the image and its data pages where the parent had
	 * them. */
	uintptr_t auxv_ehdr = getauxval(AT_SYSINFO_EHDR);
	pid_t child = fork();
	if (child == 0) {
		struct timespec c0, c1;
		int ok = vgettime(CLOCK_MONOTONIC, &c0) == 0 && sys_gettime(CLOCK_MONOTONIC, &c1) == 0 &&
			 ts_ns(&c0) <= ts_ns(&c1) && getauxval(AT_SYSINFO_EHDR) == auxv_ehdr;
		_exit(ok ? 0 : 1);
	}
	int status = -1;
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* Clocks the vDSO does not serve go to the system call, errors
	 * included (returned as the call's negative number). */
	struct timespec cpu;
	CHECK_EQ(vgettime(CLOCK_PROCESS_CPUTIME_ID, &cpu), 0);
	CHECK(ts_ns(&cpu) > 0);
	CHECK_EQ(vgettime(16, &cpu), -EINVAL);
	CHECK_EQ(vgettime(-1, &cpu), -EINVAL);

	/* Resolutions agree with the system call's, read before or after:
	 * the high-resolution ones change once, when high-resolution timers
	 * start, which can fall in the middle of an early boot's test. The
	 * vDSO's copy follows at the next time-keeping update, up to a tick
	 * after the switch, so a read in that window must agree once a few
	 * ticks have passed. */
	static const clockid_t res_clocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW,
					       CLOCK_BOOTTIME, CLOCK_TAI, CLOCK_REALTIME_COARSE,
					       CLOCK_MONOTONIC_COARSE, CLOCK_PROCESS_CPUTIME_ID};
	for (unsigned i = 0; i < sizeof(res_clocks) / sizeof(res_clocks[0]); i++) {
		struct timespec rv = {-1, -1}, before = {-2, -2}, after = {-3, -3};
		CHECK_EQ(syscall(SYS_clock_getres, res_clocks[i], &before), 0);
		CHECK_EQ(vgetres(res_clocks[i], &rv), 0);
		CHECK_EQ(syscall(SYS_clock_getres, res_clocks[i], &after), 0);
		if ((rv.tv_sec != before.tv_sec || rv.tv_nsec != before.tv_nsec) &&
		    (rv.tv_sec != after.tv_sec || rv.tv_nsec != after.tv_nsec)) {
			struct timespec ticks = {0, 20000000};
			nanosleep(&ticks, NULL);
			CHECK_EQ(vgetres(res_clocks[i], &rv), 0);
			CHECK_EQ(syscall(SYS_clock_getres, res_clocks[i], &after), 0);
			CHECK(rv.tv_sec == after.tv_sec && rv.tv_nsec == after.tv_nsec);
		}
	}
	CHECK_EQ(vgetres(CLOCK_MONOTONIC, NULL), 0);
	CHECK_EQ(vgetres(16, &cpu), -EINVAL);

	/* gettimeofday: within the system call's readings around it; the
	 * time zone as the kernel has it. */
	struct timeval tv;
	struct timezone tz = {-1, -1}, stz = {-2, -2};
	struct timespec ra, rb;
	CHECK_EQ(sys_gettime(CLOCK_REALTIME, &ra), 0);
	CHECK_EQ(vgtod(&tv, &tz), 0);
	CHECK_EQ(sys_gettime(CLOCK_REALTIME, &rb), 0);
	long long tv_ns = tv.tv_sec * 1000000000LL + tv.tv_usec * 1000LL;
	CHECK(tv.tv_usec >= 0 && tv.tv_usec < 1000000);
	CHECK(tv_ns >= ts_ns(&ra) - 1000 && tv_ns <= ts_ns(&rb));
	CHECK_EQ(syscall(SYS_gettimeofday, NULL, &stz), 0);
	CHECK_EQ(tz.tz_minuteswest, stz.tz_minuteswest);
	CHECK_EQ(tz.tz_dsttime, stz.tz_dsttime);
	CHECK_EQ(vgtod(NULL, NULL), 0);

	/* time: the coarse seconds, stored and returned alike. */
	time_t t0 = (time_t)syscall(SYS_time, NULL), t1 = 0;
	time_t tr = vtime(&t1);
	time_t t2 = (time_t)syscall(SYS_time, NULL);
	CHECK_EQ(tr, t1);
	CHECK(tr >= t0 - 1 && tr <= t2);
	CHECK(vtime(NULL) >= tr);

	/* getcpu: the processor the system call names, with this task held
	 * on each one in turn. */
	long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
	CHECK(ncpu >= 1);
	for (long c = 0; c < ncpu && c < 64; c++) {
		unsigned long mask = 1UL << c;
		unsigned int vcpu = ~0U, vnode = ~0U, scpu = ~1U, snode = ~1U;
		if (syscall(SYS_sched_setaffinity, 0, sizeof(mask), &mask) != 0)
			continue;
		CHECK_EQ(vgetcpu(&vcpu, &vnode, NULL), 0);
		CHECK_EQ(syscall(SYS_getcpu, &scpu, &snode, NULL), 0);
		CHECK_EQ(vcpu, c);
		CHECK_EQ(vcpu, scpu);
		CHECK_EQ(vnode, snode);
	}
	CHECK_EQ(vgetcpu(NULL, NULL, NULL), 0);

	/* The data pages sit below the image: the time page is readable,
	 * the para-virtual clock page raises SIGBUS without that clock, and
	 * the time-namespace slot outside a time namespace. */
	const volatile char *vvar = (const volatile char *)(ehdr - 4 * 4096);
	CHECK(!read_raises_sigbus(vvar));
	CHECK(read_raises_sigbus(vvar + 4096));
	CHECK(read_raises_sigbus(vvar + 3 * 4096));

	getrandom_fn vgetrandom = (getrandom_fn)vdso_sym(&vi, "__vdso_getrandom", "KORVU_2.6");
	CHECK(vgetrandom != NULL);
	if (vgetrandom)
		check_getrandom(vgetrandom, (const volatile unsigned char *)vvar);

	sgx_enter_fn enter = (sgx_enter_fn)vdso_sym(&vi, "__vdso_sgx_enter_enclave", "KORVU_2.6");
	CHECK(enter != NULL);
	if (enter) {
		handler_calls = 0;
		check_sgx(enter);
	}
}

#define ARCH_MAP_VDSO_64 0x2003

int main(void)
{
	uintptr_t ehdr = getauxval(AT_SYSINFO_EHDR);
	const char *expect = getenv("vdso_expect");

	/* Booted with "vdso=0" (and "vdso_expect=off" for us): programs get
	 * no image, and one can still be mapped on request, once. */
	if (expect && strcmp(expect, "off") == 0) {
		const uintptr_t hint = 0x7e0000000000UL;

		CHECK_EQ(ehdr, 0);
		CHECK_EQ(syscall(SYS_arch_prctl, ARCH_MAP_VDSO_64, hint), 8192);
		check_vdso(hint + 4 * 4096);
		CHECK_ERR(syscall(SYS_arch_prctl, ARCH_MAP_VDSO_64, 0), EEXIST);
		printf("vdso: mapped on request: %d failures\n", utest_failures);
		utest_drain_output();
		return utest_result();
	}

	CHECK(ehdr != 0);
	if (!ehdr)
		return utest_result();
	check_vdso(ehdr);
	/* A second image is refused. */
	CHECK_ERR(syscall(SYS_arch_prctl, ARCH_MAP_VDSO_64, 0), EEXIST);
	return utest_result();
}
