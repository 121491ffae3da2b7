/* Array maps and the maps that hold kernel objects, through the bpf
 * system call: an array refuses deletion, BPF_NOEXIST and indexes past
 * its end, walks its keys in order and maps its values from page offset 0
 * when made mmap-able (within their pages only); a per-CPU array takes
 * and gives one 8-byte chunk per processor; arrays and hashes of maps
 * store maps by descriptor, report their ids, refuse maps unlike their
 * model, and serve a program that looks up a value of the inner map
 * through the outer one, following a replacement at once; a program
 * array stores programs of one type, reports their ids and lets them go
 * once user space closes it; a cgroup array stores a cgroup directory but
 * reports no id. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <uapi/korvu/bpf.h>

#include "utest.h"

/* The kernel's own "not supported" code, which user headers lack. */
#define ENOTSUPP 524

static long sys_bpf(int cmd, union bpf_attr *attr, unsigned int size) { return syscall(SYS_bpf, cmd, attr, size); }

#define INSN(c, d, s, o, i) ((struct bpf_insn){.code = (c), .dst_reg = (d), .src_reg = (s), .off = (o), .imm = (i)})
#define MOV64_IMM(d, i) INSN(BPF_ALU64 | BPF_MOV | BPF_K, d, 0, 0, i)
#define MOV64_REG(d, s) INSN(BPF_ALU64 | BPF_MOV | BPF_X, d, s, 0, 0)
#define ADD64_IMM(d, i) INSN(BPF_ALU64 | BPF_ADD | BPF_K, d, 0, 0, i)
#define LDX_W(d, s, o) INSN(BPF_LDX | BPF_MEM | BPF_W, d, s, o, 0)
#define ST_W(d, o, i) INSN(BPF_ST | BPF_MEM | BPF_W, d, 0, o, i)
#define ST_DW(d, o, i) INSN(BPF_ST | BPF_MEM | BPF_DW, d, 0, o, i)
#define JNE_IMM(d, i, o) INSN(BPF_JMP | BPF_JNE | BPF_K, d, 0, o, i)
#define CALL(id) INSN(BPF_JMP | BPF_CALL, 0, 0, 0, id)
#define EXIT() INSN(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)
#define LD_MAP_FD(d, fd) INSN(BPF_LD | BPF_IMM | BPF_DW, d, BPF_PSEUDO_MAP_FD, 0, fd), INSN(0, 0, 0, 0, 0)

static int map_create_inner(uint32_t type, uint32_t key_size, uint32_t value_size, uint32_t max, uint32_t flags,
			    int inner)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.map_type = type;
	a.key_size = key_size;
	a.value_size = value_size;
	a.max_entries = max;
	a.map_flags = flags;
	a.inner_map_fd = (uint32_t)inner;
	return (int)sys_bpf(BPF_MAP_CREATE, &a, sizeof(a));
}

static int map_create(uint32_t type, uint32_t key_size, uint32_t value_size, uint32_t max, uint32_t flags)
{
	return map_create_inner(type, key_size, value_size, max, flags, 0);
}

static int elem(int cmd, int fd, const void *key, void *value, uint64_t flags)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.map_fd = (uint32_t)fd;
	a.key = (uint64_t)(uintptr_t)key;
	a.value = (uint64_t)(uintptr_t)value;
	a.flags = flags;
	return (int)sys_bpf(cmd, &a, sizeof(a));
}

static int next_key(int fd, const void *key, void *next)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.map_fd = (uint32_t)fd;
	a.key = (uint64_t)(uintptr_t)key;
	a.next_key = (uint64_t)(uintptr_t)next;
	return (int)sys_bpf(BPF_MAP_GET_NEXT_KEY, &a, sizeof(a));
}

/* The id of a map or program descriptor. */
static uint32_t id_of(int fd, int is_prog)
{
	struct bpf_map_info minfo;
	struct bpf_prog_info pinfo;
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	memset(&minfo, 0, sizeof(minfo));
	memset(&pinfo, 0, sizeof(pinfo));
	a.info.bpf_fd = (uint32_t)fd;
	a.info.info_len = is_prog ? sizeof(pinfo) : sizeof(minfo);
	a.info.info = is_prog ? (uint64_t)(uintptr_t)&pinfo : (uint64_t)(uintptr_t)&minfo;
	if (sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &a, sizeof(a)))
		return 0;
	return is_prog ? pinfo.id : minfo.id;
}

static char log_buf[8192];

static int prog_load(uint32_t type, const struct bpf_insn *insns, uint32_t cnt)
{
	union bpf_attr a;
	int fd;

	memset(&a, 0, sizeof(a));
	a.prog_type = type;
	/* System-call programs run only as sleepable ones. */
	if (type == BPF_PROG_TYPE_SYSCALL)
		a.prog_flags = BPF_F_SLEEPABLE;
	a.insns = (uint64_t)(uintptr_t)insns;
	a.insn_cnt = cnt;
	a.license = (uint64_t)(uintptr_t)"GPL";
	a.log_level = 1;
	a.log_buf = (uint64_t)(uintptr_t)log_buf;
	a.log_size = sizeof(log_buf);
	fd = (int)sys_bpf(BPF_PROG_LOAD, &a, sizeof(a));
	if (fd < 0)
		printf("# load: %s\n", log_buf);
	return fd;
}

/* Runs a system-call program: its return value, or -1. */
static long run(int prog)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.test.prog_fd = (uint32_t)prog;
	if (sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof(a)))
		return -1;
	return a.test.retval;
}

static void plain_arrays(void)
{
	uint32_t key, next;
	uint64_t v = 7;
	int m = map_create(BPF_MAP_TYPE_ARRAY, 4, 8, 5, 0);

	CHECK(m >= 0);
	key = 4;
	CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, m, &key, &v, BPF_EXIST), 0);
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, m, &key, &v, BPF_NOEXIST), EEXIST);
	key = 5;
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, m, &key, &v, BPF_ANY), E2BIG);
	CHECK_ERR(elem(BPF_MAP_LOOKUP_ELEM, m, &key, &v, 0), ENOENT);
	key = 1;
	CHECK_ERR(elem(BPF_MAP_DELETE_ELEM, m, &key, NULL, 0), EINVAL);
	/* Keys in order from 0; the last ends the walk. */
	CHECK_EQ(next_key(m, NULL, &next), 0);
	CHECK_EQ(next, 0);
	key = 9;
	CHECK_EQ(next_key(m, &key, &next), 0);
	CHECK_EQ(next, 0);
	key = 2;
	CHECK_EQ(next_key(m, &key, &next), 0);
	CHECK_EQ(next, 3);
	key = 4;
	CHECK_ERR(next_key(m, &key, &next), ENOENT);
	/* Only an mmap-able array maps its values. */
	CHECK(mmap(NULL, 4096, PROT_READ, MAP_SHARED, m, 0) == MAP_FAILED && errno == EINVAL);
	close(m);

	/* Three 8-byte values fill part of one page: that page maps at
	 * offset 0, but not two pages nor the page after it. */
	m = map_create(BPF_MAP_TYPE_ARRAY, 4, 8, 3, BPF_F_MMAPABLE);
	CHECK(m >= 0);
	uint64_t *vals = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, m, 0);
	CHECK(vals != MAP_FAILED);
	if (vals != MAP_FAILED) {
		vals[2] = 0x1234;
		key = 2;
		CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, m, &key, &v, 0), 0);
		CHECK_EQ(v, 0x1234);
		v = 0x5678;
		key = 0;
		CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, m, &key, &v, BPF_ANY), 0);
		CHECK_EQ(vals[0], 0x5678);
		munmap(vals, 4096);
	}
	CHECK(mmap(NULL, 8192, PROT_READ, MAP_SHARED, m, 0) == MAP_FAILED && errno == EINVAL);
	CHECK(mmap(NULL, 4096, PROT_READ, MAP_SHARED, m, 4096) == MAP_FAILED && errno == EINVAL);
	close(m);

	CHECK_ERR(map_create(BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8, 1, BPF_F_MMAPABLE), EINVAL);
	CHECK_ERR(map_create(BPF_MAP_TYPE_ARRAY, 4, 8, 1, BPF_F_PRESERVE_ELEMS), EINVAL);
	m = map_create(BPF_MAP_TYPE_PERCPU_ARRAY, 4, 32768, 1, 0);
	CHECK(m >= 0);
	close(m);
	CHECK_ERR(map_create(BPF_MAP_TYPE_PERCPU_ARRAY, 4, 32769, 1, 0), E2BIG);
}

static void percpu_arrays(void)
{
	long cpus = sysconf(_SC_NPROCESSORS_CONF);
	uint64_t *in = calloc((size_t)cpus, 8), *out = calloc((size_t)cpus, 8);
	uint32_t key = 1;
	int m = map_create(BPF_MAP_TYPE_PERCPU_ARRAY, 4, 4, 2, 0);

	CHECK(m >= 0 && in && out);
	/* A 4-byte value still takes an 8-byte chunk per processor. */
	for (long c = 0; c < cpus; c++)
		in[c] = 0x100 + (uint64_t)c;
	CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, m, &key, in, BPF_ANY), 0);
	memset(out, 0xff, (size_t)cpus * 8);
	CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, m, &key, out, 0), 0);
	for (long c = 0; c < cpus; c++)
		CHECK_EQ(out[c], 0x100 + (uint64_t)c);
	key = 0;
	memset(out, 0xff, (size_t)cpus * 8);
	CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, m, &key, out, 0), 0);
	for (long c = 0; c < cpus; c++)
		CHECK_EQ(out[c], 0);
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, m, &key, in, BPF_F_LOCK), EINVAL);
	key = 2;
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, m, &key, in, BPF_ANY), E2BIG);
	CHECK_ERR(elem(BPF_MAP_LOOKUP_ELEM, m, &key, out, 0), ENOENT);
	close(m);
	free(in);
	free(out);
}

/* A system-call program: the value at key 1 of the inner map the outer
 * map holds at its key (4 or 8 bytes, 0), or 100 and 101 when a lookup
 * finds nothing. */
static int outer_reader(int outer)
{
	struct bpf_insn insns[] = {
		ST_DW(BPF_REG_10, -8, 0),
		MOV64_REG(BPF_REG_2, BPF_REG_10),
		ADD64_IMM(BPF_REG_2, -8),
		LD_MAP_FD(BPF_REG_1, outer),
		CALL(BPF_FUNC_map_lookup_elem),
		JNE_IMM(BPF_REG_0, 0, 2),
		MOV64_IMM(BPF_REG_0, 100),
		EXIT(),
		MOV64_REG(BPF_REG_1, BPF_REG_0),
		ST_W(BPF_REG_10, -4, 1),
		MOV64_REG(BPF_REG_2, BPF_REG_10),
		ADD64_IMM(BPF_REG_2, -4),
		CALL(BPF_FUNC_map_lookup_elem),
		JNE_IMM(BPF_REG_0, 0, 2),
		MOV64_IMM(BPF_REG_0, 101),
		EXIT(),
		LDX_W(BPF_REG_0, BPF_REG_0, 0),
		EXIT(),
	};

	return prog_load(BPF_PROG_TYPE_SYSCALL, insns, sizeof(insns) / sizeof(insns[0]));
}

static void maps_of_maps(void)
{
	uint32_t one = 1, v77 = 77, v88 = 88, id;
	int a = map_create(BPF_MAP_TYPE_ARRAY, 4, 4, 2, 0);
	int b = map_create(BPF_MAP_TYPE_ARRAY, 4, 4, 2, 0);
	int wide = map_create(BPF_MAP_TYPE_ARRAY, 4, 8, 2, 0);
	int hash = map_create(BPF_MAP_TYPE_HASH, 4, 4, 2, 0);

	CHECK(a >= 0 && b >= 0 && wide >= 0 && hash >= 0);
	CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, a, &one, &v77, BPF_ANY), 0);
	CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, b, &one, &v88, BPF_ANY), 0);
	CHECK_ERR(map_create_inner(BPF_MAP_TYPE_ARRAY_OF_MAPS, 4, 4, 2, 0, 9999), EBADF);
	CHECK_ERR(map_create_inner(BPF_MAP_TYPE_ARRAY_OF_MAPS, 4, 8, 2, 0, a), EINVAL);

	for (int type = 0; type < 2; type++) {
		uint32_t outer_type = type ? BPF_MAP_TYPE_HASH_OF_MAPS : BPF_MAP_TYPE_ARRAY_OF_MAPS;
		uint64_t key = 0, other = 1;
		uint32_t fd;
		int outer = map_create_inner(outer_type, type ? 8 : 4, 4, 2, 0, a);

		CHECK(outer >= 0);
		if (outer < 0)
			continue;
		int prog = outer_reader(outer);
		CHECK(prog >= 0);
		/* Empty: the program's first lookup finds nothing. */
		CHECK_EQ(run(prog), 100);
		CHECK_ERR(elem(BPF_MAP_LOOKUP_ELEM, outer, &key, &id, 0), ENOENT);

		fd = (uint32_t)a;
		CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, outer, &key, &fd, BPF_ANY), 0);
		CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, outer, &key, &id, 0), 0);
		CHECK_EQ(id, id_of(a, 0));
		CHECK_EQ(run(prog), 77);

		/* Unlike the model, or not a map: refused, nothing changed. */
		fd = (uint32_t)wide;
		CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, outer, &other, &fd, BPF_ANY), EINVAL);
		fd = (uint32_t)hash;
		CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, outer, &other, &fd, BPF_ANY), EINVAL);
		fd = (uint32_t)prog;
		CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, outer, &other, &fd, BPF_ANY), EINVAL);
		CHECK_ERR(elem(BPF_MAP_LOOKUP_ELEM, outer, &other, &id, 0), ENOENT);

		/* A replacement is what the next run sees. */
		fd = (uint32_t)b;
		CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, outer, &key, &fd, type ? BPF_EXIST : BPF_ANY), 0);
		CHECK_EQ(run(prog), 88);
		if (type) {
			CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, outer, &key, &fd, BPF_NOEXIST), EEXIST);
		} else {
			CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, outer, &key, &fd, BPF_NOEXIST), EINVAL);
			key = 2;
			CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, outer, &key, &fd, BPF_ANY), E2BIG);
			key = 0;
		}
		CHECK_EQ(elem(BPF_MAP_DELETE_ELEM, outer, &key, NULL, 0), 0);
		CHECK_ERR(elem(BPF_MAP_DELETE_ELEM, outer, &key, NULL, 0), ENOENT);
		CHECK_EQ(run(prog), 100);

		/* The outer map's own reference keeps an inner map alive after
		 * its descriptor is closed. */
		int c = map_create(BPF_MAP_TYPE_ARRAY, 4, 4, 2, 0);
		CHECK(c >= 0);
		CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, c, &one, &v77, BPF_ANY), 0);
		fd = (uint32_t)c;
		CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, outer, &key, &fd, BPF_ANY), 0);
		close(c);
		CHECK_EQ(run(prog), 77);
		close(prog);
		close(outer);
	}
	close(a);
	close(b);
	close(wide);
	close(hash);
}

/* Whether a program id still names a program, waiting up to about ten
 * seconds for it to go when gone is asked. */
static int prog_alive(uint32_t id, int wait_gone)
{
	struct timespec ts = {0, 10 * 1000 * 1000};

	for (int i = 0; i < (wait_gone ? 1000 : 1); i++) {
		union bpf_attr a;
		int fd;

		memset(&a, 0, sizeof(a));
		a.prog_id = id;
		fd = (int)sys_bpf(BPF_PROG_GET_FD_BY_ID, &a, sizeof(a));
		if (fd < 0)
			return 0;
		close(fd);
		nanosleep(&ts, NULL);
	}
	return 1;
}

static void prog_arrays(void)
{
	struct bpf_insn ret0[] = {MOV64_IMM(BPF_REG_0, 0), EXIT()};
	uint32_t key = 0, fd, id;
	int m = map_create(BPF_MAP_TYPE_PROG_ARRAY, 4, 4, 2, 0);
	int p = prog_load(BPF_PROG_TYPE_SOCKET_FILTER, ret0, 2);
	int other = prog_load(BPF_PROG_TYPE_SYSCALL, ret0, 2);

	CHECK(m >= 0 && p >= 0 && other >= 0);
	CHECK_ERR(map_create(BPF_MAP_TYPE_PROG_ARRAY, 4, 8, 2, 0), EINVAL);
	CHECK_ERR(map_create(BPF_MAP_TYPE_PROG_ARRAY, 4, 4, 2, BPF_F_RDONLY_PROG), EINVAL);
	CHECK_ERR(elem(BPF_MAP_LOOKUP_ELEM, m, &key, &id, 0), ENOENT);
	fd = (uint32_t)p;
	CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, m, &key, &fd, BPF_ANY), 0);
	CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, m, &key, &id, 0), 0);
	uint32_t pid = id_of(p, 1);
	CHECK_EQ(id, pid);
	/* The first program fixed the type the array's programs share. */
	key = 1;
	fd = (uint32_t)other;
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, m, &key, &fd, BPF_ANY), EINVAL);
	fd = (uint32_t)m;
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, m, &key, &fd, BPF_ANY), EINVAL);
	fd = (uint32_t)p;
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, m, &key, &fd, 1), EINVAL);
	key = 2;
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, m, &key, &fd, BPF_ANY), E2BIG);
	key = 1;
	CHECK_ERR(elem(BPF_MAP_DELETE_ELEM, m, &key, NULL, 0), ENOENT);

	/* The slot holds the program after its descriptor is closed, and
	 * lets it go once the array's last descriptor is closed. */
	close(p);
	CHECK(prog_alive(pid, 0));
	close(m);
	CHECK(!prog_alive(pid, 1));
	close(other);
}

static void cgroup_arrays(void)
{
	uint32_t key = 0, fd, id;
	int m = map_create(BPF_MAP_TYPE_CGROUP_ARRAY, 4, 4, 1, 0);

	CHECK(m >= 0);
	if (access("/sys/fs", F_OK)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
	}
	if (access("/sys/fs/cgroup/cgroup.procs", F_OK))
		CHECK_EQ(mount("none", "/sys/fs/cgroup", "cgroup2", 0, NULL), 0);
	CHECK_EQ(mkdir("/sys/fs/cgroup/bpf_arrays", 0755), 0);
	int group = open("/sys/fs/cgroup/bpf_arrays", O_RDONLY | O_DIRECTORY);
	CHECK(group >= 0);
	fd = (uint32_t)group;
	CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, m, &key, &fd, BPF_ANY), 0);
	CHECK_ERR(elem(BPF_MAP_LOOKUP_ELEM, m, &key, &id, 0), ENOTSUPP);
	fd = 9999;
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, m, &key, &fd, BPF_ANY), EBADF);
	CHECK_EQ(elem(BPF_MAP_DELETE_ELEM, m, &key, NULL, 0), 0);
	CHECK_ERR(elem(BPF_MAP_DELETE_ELEM, m, &key, NULL, 0), ENOENT);
	fd = (uint32_t)group;
	CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, m, &key, &fd, BPF_ANY), 0);
	close(m);
	close(group);
	CHECK_EQ(rmdir("/sys/fs/cgroup/bpf_arrays"), 0);
}

int main(void)
{
	plain_arrays();
	percpu_arrays();
	maps_of_maps();
	prog_arrays();
	cgroup_arrays();
	return utest_result();
}
