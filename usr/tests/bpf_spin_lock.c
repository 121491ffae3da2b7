/* Spin locks in map values, described by the value's type information: a
 * map whose value holds a bpf_spin_lock takes BPF_F_LOCK updates and
 * lookups (the lock itself reads back as zero), refuses them on a value
 * without a lock or with two, cannot be read-only for programs, cannot be
 * a per-CPU array nor be mapped; a task's storage is made and changed in
 * place by locked updates; and a program that takes the lock around its
 * increment of the value's counter, run from four processors at once,
 * loses no increment. */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/bpf.h>
#include <uapi/korvu/btf.h>

#include "utest.h"

/* The kernel's own "not supported" code, which user headers lack. */
#define ENOTSUPP 524

static long sys_bpf(int cmd, union bpf_attr *attr, unsigned int size) { return syscall(SYS_bpf, cmd, attr, size); }

#define INSN(c, d, s, o, i) ((struct bpf_insn){.code = (c), .dst_reg = (d), .src_reg = (s), .off = (o), .imm = (i)})
#define MOV64_IMM(d, i) INSN(BPF_ALU64 | BPF_MOV | BPF_K, d, 0, 0, i)
#define MOV64_REG(d, s) INSN(BPF_ALU64 | BPF_MOV | BPF_X, d, s, 0, 0)
#define ADD64_IMM(d, i) INSN(BPF_ALU64 | BPF_ADD | BPF_K, d, 0, 0, i)
#define LDX_W(d, s, o) INSN(BPF_LDX | BPF_MEM | BPF_W, d, s, o, 0)
#define STX_W(d, s, o) INSN(BPF_STX | BPF_MEM | BPF_W, d, s, o, 0)
#define ST_W(d, o, i) INSN(BPF_ST | BPF_MEM | BPF_W, d, 0, o, i)
#define JNE_IMM(d, i, o) INSN(BPF_JMP | BPF_JNE | BPF_K, d, 0, o, i)
#define CALL(id) INSN(BPF_JMP | BPF_CALL, 0, 0, 0, id)
#define EXIT() INSN(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)
#define LD_MAP_FD(d, fd) INSN(BPF_LD | BPF_IMM | BPF_DW, d, BPF_PSEUDO_MAP_FD, 0, fd), INSN(0, 0, 0, 0, 0)

#define KIND(k, vlen) ((uint32_t)(k) << 24 | (vlen))

/* Type ids of the blob. */
enum { T_INT = 1, T_LOCK, T_VAL, T_TWO, T_PLAIN };

/* int; struct bpf_spin_lock { int val; }; struct val { int cnt; struct
 * bpf_spin_lock l; }; struct two { struct bpf_spin_lock a, b; }; struct
 * plain { int a, b; }. */
static int load_btf(void)
{
	static const char strings[] = "\0int\0bpf_spin_lock\0val\0cnt\0l\0two\0a\0b\0plain";
	enum { S_INT = 1, S_LOCK = 5, S_VAL = 19, S_CNT = 23, S_L = 27, S_TWO = 29, S_A = 33, S_B = 35, S_PLAIN = 37 };
	uint32_t types[] = {
		S_INT, KIND(BTF_KIND_INT, 0), 4, 1u << 24 | 32,
		S_LOCK, KIND(BTF_KIND_STRUCT, 1), 4, S_VAL, T_INT, 0,
		S_VAL, KIND(BTF_KIND_STRUCT, 2), 8, S_CNT, T_INT, 0, S_L, T_LOCK, 32,
		S_TWO, KIND(BTF_KIND_STRUCT, 2), 8, S_A, T_LOCK, 0, S_B, T_LOCK, 32,
		S_PLAIN, KIND(BTF_KIND_STRUCT, 2), 8, S_A, T_INT, 0, S_B, T_INT, 32,
	};
	static char blob[512];
	struct btf_header hdr;
	union bpf_attr a;

	memset(&hdr, 0, sizeof(hdr));
	hdr.magic = BTF_MAGIC;
	hdr.version = BTF_VERSION;
	hdr.hdr_len = sizeof(hdr);
	hdr.type_len = sizeof(types);
	hdr.str_off = sizeof(types);
	hdr.str_len = sizeof(strings);
	memcpy(blob, &hdr, sizeof(hdr));
	memcpy(blob + sizeof(hdr), types, sizeof(types));
	memcpy(blob + sizeof(hdr) + sizeof(types), strings, sizeof(strings));
	memset(&a, 0, sizeof(a));
	a.btf = (uint64_t)(uintptr_t)blob;
	a.btf_size = (uint32_t)(sizeof(hdr) + sizeof(types) + sizeof(strings));
	return (int)sys_bpf(BPF_BTF_LOAD, &a, sizeof(a));
}

static int map_create(uint32_t type, uint32_t value_id, uint32_t flags, int btf)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.map_type = type;
	a.key_size = 4;
	a.value_size = 8;
	/* Task storage has no fixed size. */
	a.max_entries = type == BPF_MAP_TYPE_TASK_STORAGE ? 0 : 1;
	a.map_flags = flags;
	a.btf_fd = (uint32_t)btf;
	a.btf_key_type_id = T_INT;
	a.btf_value_type_id = value_id;
	return (int)sys_bpf(BPF_MAP_CREATE, &a, sizeof(a));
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

static char log_buf[8192];

/* Adds 1 to the counter of key 0 under the value's lock. */
static int counter_prog(int m)
{
	struct bpf_insn insns[] = {
		ST_W(BPF_REG_10, -4, 0),
		MOV64_REG(BPF_REG_2, BPF_REG_10),
		ADD64_IMM(BPF_REG_2, -4),
		LD_MAP_FD(BPF_REG_1, m),
		CALL(BPF_FUNC_map_lookup_elem),
		JNE_IMM(BPF_REG_0, 0, 2),
		MOV64_IMM(BPF_REG_0, 1),
		EXIT(),
		MOV64_REG(BPF_REG_6, BPF_REG_0),
		MOV64_REG(BPF_REG_1, BPF_REG_6),
		ADD64_IMM(BPF_REG_1, 4),
		CALL(BPF_FUNC_spin_lock),
		LDX_W(BPF_REG_1, BPF_REG_6, 0),
		ADD64_IMM(BPF_REG_1, 1),
		STX_W(BPF_REG_6, BPF_REG_1, 0),
		MOV64_REG(BPF_REG_1, BPF_REG_6),
		ADD64_IMM(BPF_REG_1, 4),
		CALL(BPF_FUNC_spin_unlock),
		MOV64_IMM(BPF_REG_0, 0),
		EXIT(),
	};
	union bpf_attr a;
	int fd;

	memset(&a, 0, sizeof(a));
	a.prog_type = BPF_PROG_TYPE_SYSCALL;
	a.prog_flags = BPF_F_SLEEPABLE;
	a.insns = (uint64_t)(uintptr_t)insns;
	a.insn_cnt = sizeof(insns) / sizeof(insns[0]);
	a.license = (uint64_t)(uintptr_t)"GPL";
	a.log_level = 1;
	a.log_buf = (uint64_t)(uintptr_t)log_buf;
	a.log_size = sizeof(log_buf);
	fd = (int)sys_bpf(BPF_PROG_LOAD, &a, sizeof(a));
	if (fd < 0)
		printf("# load: %s\n", log_buf);
	return fd;
}

#define RUNS 2000
#define WORKERS 4

int main(void)
{
	uint32_t key = 0, v[2];
	int btf = load_btf();

	CHECK(btf >= 0);
	if (btf < 0)
		return utest_result();

	/* A lock is refused where the map type or flags cannot serve it. */
	CHECK_ERR(map_create(BPF_MAP_TYPE_PERCPU_ARRAY, T_VAL, 0, btf), EOPNOTSUPP);
	CHECK_ERR(map_create(BPF_MAP_TYPE_ARRAY, T_VAL, BPF_F_RDONLY_PROG, btf), EACCES);
	int mm = map_create(BPF_MAP_TYPE_ARRAY, T_VAL, BPF_F_MMAPABLE, btf);
	CHECK(mm >= 0);
	CHECK(mmap(NULL, 4096, PROT_READ, MAP_SHARED, mm, 0) == MAP_FAILED && errno == ENOTSUPP);
	close(mm);

	/* A value without a lock takes no locked update. */
	int plain = map_create(BPF_MAP_TYPE_ARRAY, T_PLAIN, 0, btf);
	CHECK(plain >= 0);
	v[0] = 1;
	v[1] = 2;
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, plain, &key, v, BPF_F_LOCK), EINVAL);
	CHECK_ERR(elem(BPF_MAP_LOOKUP_ELEM, plain, &key, v, BPF_F_LOCK), EINVAL);
	close(plain);
	/* A value whose fields cannot be described (two locks) is plain
	 * data. */
	int two = map_create(BPF_MAP_TYPE_ARRAY, T_TWO, 0, btf);
	CHECK(two >= 0);
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, two, &key, v, BPF_F_LOCK), EINVAL);
	CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, two, &key, v, 0), 0);
	close(two);

	for (uint32_t type = BPF_MAP_TYPE_HASH; type <= BPF_MAP_TYPE_ARRAY; type++) {
		int m = map_create(type, T_VAL, 0, btf);

		CHECK(m >= 0);
		v[0] = 5;
		v[1] = 0xdead;
		/* A missing hash key is made; the lock is never written. */
		CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, m, &key, v, BPF_F_LOCK), 0);
		v[0] = 7;
		CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, m, &key, v, BPF_F_LOCK | BPF_EXIST), 0);
		memset(v, 0xff, sizeof(v));
		CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, m, &key, v, BPF_F_LOCK), 0);
		CHECK_EQ(v[0], 7);
		CHECK_EQ(v[1], 0);
		CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, m, &key, v, BPF_F_LOCK | BPF_NOEXIST), EEXIST);
		close(m);
	}

	/* A task's storage, named by a pidfd, is made by a locked update and
	 * then changed in place under the lock. */
	int ts = map_create(BPF_MAP_TYPE_TASK_STORAGE, T_VAL, BPF_F_NO_PREALLOC, btf);
	CHECK(ts >= 0);
	int self = (int)syscall(SYS_pidfd_open, getpid(), 0);
	CHECK(self >= 0);
	v[0] = 11;
	v[1] = 0xdead;
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, ts, &self, v, BPF_F_LOCK | BPF_EXIST), ENOENT);
	CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, ts, &self, v, BPF_F_LOCK), 0);
	v[0] = 12;
	CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, ts, &self, v, BPF_F_LOCK | BPF_EXIST), 0);
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, ts, &self, v, BPF_F_LOCK | BPF_NOEXIST), EEXIST);
	memset(v, 0xff, sizeof(v));
	CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, ts, &self, v, BPF_F_LOCK), 0);
	CHECK_EQ(v[0], 12);
	CHECK_EQ(v[1], 0);
	close(self);
	close(ts);

	/* Four processors add under the lock: every increment counts. */
	int m = map_create(BPF_MAP_TYPE_ARRAY, T_VAL, 0, btf);
	CHECK(m >= 0);
	int prog = counter_prog(m);
	CHECK(prog >= 0);
	if (prog >= 0) {
		pid_t pids[WORKERS];

		for (int w = 0; w < WORKERS; w++) {
			pids[w] = fork();
			if (pids[w] == 0) {
				cpu_set_t set;
				union bpf_attr a;

				CPU_ZERO(&set);
				CPU_SET(w, &set);
				sched_setaffinity(0, sizeof(set), &set);
				for (int i = 0; i < RUNS; i++) {
					memset(&a, 0, sizeof(a));
					a.test.prog_fd = (uint32_t)prog;
					if (sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof(a)) || a.test.retval)
						_exit(1);
				}
				_exit(0);
			}
		}
		for (int w = 0; w < WORKERS; w++) {
			int status = -1;

			CHECK_EQ(waitpid(pids[w], &status, 0), pids[w]);
			CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		}
		CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, m, &key, v, BPF_F_LOCK), 0);
		CHECK_EQ(v[0], WORKERS * RUNS);
		close(prog);
	}
	close(m);
	close(btf);
	return utest_result();
}
