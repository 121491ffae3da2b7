/* The bpf system call from user space: array and hash maps created,
 * updated, looked up, walked and emptied; programs loaded, refused with a
 * log that names the instruction, and run, a loop bounded by may_goto
 * among them; a map pinned in the BPF file system and opened again by
 * another process; programs compiled by the JIT and interpreted alike,
 * listed in /proc/kallsyms, their constants blinded when hardening asks;
 * map memory charged to the memory group the map was
 * made in, even when a task of another group adds to it, and given back
 * when the map goes; and the unprivileged-use setting, whose one-way lock
 * is checked last. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <uapi/korvu/bpf.h>

#include "utest.h"

static long sys_bpf(int cmd, union bpf_attr *attr, unsigned int size) { return syscall(SYS_bpf, cmd, attr, size); }

static int map_create_flags(uint32_t type, uint32_t key_size, uint32_t value_size, uint32_t max_entries,
			    uint32_t flags)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.map_type = type;
	a.key_size = key_size;
	a.value_size = value_size;
	a.max_entries = max_entries;
	a.map_flags = flags;
	return (int)sys_bpf(BPF_MAP_CREATE, &a, sizeof(a));
}

static int map_create(uint32_t type, uint32_t key_size, uint32_t value_size, uint32_t max_entries)
{
	return map_create_flags(type, key_size, value_size, max_entries, 0);
}

static long elem(int cmd, int fd, const void *key, void *value, uint64_t flags)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.map_fd = (uint32_t)fd;
	a.key = (uint64_t)(uintptr_t)key;
	a.value = (uint64_t)(uintptr_t)value;
	a.flags = flags;
	return sys_bpf(cmd, &a, sizeof(a));
}

/* Instructions, written out by field. */
#define INSN(c, d, s, o, i) ((struct bpf_insn){.code = (c), .dst_reg = (d), .src_reg = (s), .off = (o), .imm = (i)})
#define MOV64_IMM(d, i) INSN(BPF_ALU64 | BPF_MOV | BPF_K, d, 0, 0, i)
#define MOV64_REG(d, s) INSN(BPF_ALU64 | BPF_MOV | BPF_X, d, s, 0, 0)
#define ADD64_IMM(d, i) INSN(BPF_ALU64 | BPF_ADD | BPF_K, d, 0, 0, i)
#define STX_DW(d, s, o) INSN(BPF_STX | BPF_MEM | BPF_DW, d, s, o, 0)
#define LDX_DW(d, s, o) INSN(BPF_LDX | BPF_MEM | BPF_DW, d, s, o, 0)
#define JA(o) INSN(BPF_JMP | BPF_JA, 0, 0, o, 0)
#define JEQ_IMM(d, i, o) INSN(BPF_JMP | BPF_JEQ | BPF_K, d, 0, o, i)
#define EXIT() INSN(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)

static char log_buf[4096];

/* Loads a program: its descriptor, or -1 with errno; the log in log_buf
 * at the level given (0: none). */
static int prog_load(uint32_t type, const struct bpf_insn *insns, uint32_t cnt, uint32_t level, uint32_t log_size,
		     uint32_t *true_size)
{
	union bpf_attr a;
	int fd;

	memset(&a, 0, sizeof(a));
	memset(log_buf, 0, sizeof(log_buf));
	a.prog_type = type;
	/* System-call programs are loaded as programs that may sleep. */
	if (type == BPF_PROG_TYPE_SYSCALL)
		a.prog_flags = BPF_F_SLEEPABLE;
	a.insns = (uint64_t)(uintptr_t)insns;
	a.insn_cnt = cnt;
	a.license = (uint64_t)(uintptr_t)"GPL";
	if (level) {
		a.log_level = level;
		a.log_buf = (uint64_t)(uintptr_t)log_buf;
		a.log_size = log_size;
	}
	fd = (int)sys_bpf(BPF_PROG_LOAD, &a, sizeof(a));
	if (true_size)
		*true_size = a.log_true_size;
	return fd;
}

static void check_array(void)
{
	int fd = map_create(BPF_MAP_TYPE_ARRAY, 4, 8, 4);
	uint32_t key, next;
	uint64_t v;

	CHECK(fd >= 0);
	key = 1;
	v = 42;
	CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, fd, &key, &v, BPF_ANY), 0);
	v = 0;
	CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, fd, &key, &v, 0), 0);
	CHECK_EQ(v, 42);
	/* Every slot exists and starts zeroed. */
	key = 3;
	v = 7;
	CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, fd, &key, &v, 0), 0);
	CHECK_EQ(v, 0);
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, fd, &key, &v, BPF_NOEXIST), EEXIST);
	key = 4;
	CHECK_ERR(elem(BPF_MAP_LOOKUP_ELEM, fd, &key, &v, 0), ENOENT);
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, fd, &key, &v, BPF_ANY), E2BIG);
	/* Array slots cannot be deleted. */
	key = 1;
	CHECK_ERR(elem(BPF_MAP_DELETE_ELEM, fd, &key, NULL, 0), EINVAL);
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, fd, &key, &v, 8), EINVAL);

	/* The walk starts at 0 with no key, visits every index and ends. */
	int n = 0;
	CHECK_EQ(elem(BPF_MAP_GET_NEXT_KEY, fd, NULL, &next, 0), 0);
	CHECK_EQ(next, 0);
	for (key = next; elem(BPF_MAP_GET_NEXT_KEY, fd, &key, &next, 0) == 0; key = next) {
		CHECK_EQ(next, key + 1);
		n++;
	}
	CHECK_EQ(errno, ENOENT);
	CHECK_EQ(n, 3);

	/* The descriptor shows what the map is. */
	char path[64], text[512];
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	CHECK(utest_read_file(path, text, sizeof(text)) > 0);
	CHECK(strstr(text, "map_type:\t2\n") != NULL);
	CHECK(strstr(text, "key_size:\t4\nvalue_size:\t8\nmax_entries:\t4\n") != NULL);

	/* A frozen map refuses writes from user space. */
	union bpf_attr a;
	memset(&a, 0, sizeof(a));
	a.map_fd = (uint32_t)fd;
	CHECK_EQ(sys_bpf(BPF_MAP_FREEZE, &a, sizeof(a)), 0);
	key = 0;
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, fd, &key, &v, BPF_ANY), EPERM);
	close(fd);

	/* Bad shapes. */
	CHECK_ERR(map_create(BPF_MAP_TYPE_ARRAY, 8, 8, 4), EINVAL);
	CHECK_ERR(map_create(BPF_MAP_TYPE_ARRAY, 4, 0, 4), EINVAL);
	CHECK_ERR(map_create(BPF_MAP_TYPE_ARRAY, 4, 8, 0), EINVAL);
	CHECK_ERR(map_create(9999, 4, 8, 4), EINVAL);
}

static void check_hash(void)
{
	int fd = map_create(BPF_MAP_TYPE_HASH, 8, 4, 3);
	uint64_t key, next, seen = 0;
	uint32_t v;

	CHECK(fd >= 0);
	for (key = 10; key < 13; key++) {
		v = (uint32_t)key * 2;
		CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, fd, &key, &v, BPF_NOEXIST), 0);
	}
	key = 11;
	CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, fd, &key, &v, 0), 0);
	CHECK_EQ(v, 22);
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, fd, &key, &v, BPF_NOEXIST), EEXIST);
	v = 5;
	CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, fd, &key, &v, BPF_EXIST), 0);
	CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, fd, &key, &v, 0), 0);
	CHECK_EQ(v, 5);
	/* Full: a new key is refused, a present one may still change. */
	key = 99;
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, fd, &key, &v, BPF_ANY), E2BIG);
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, fd, &key, &v, BPF_EXIST), ENOENT);
	CHECK_ERR(elem(BPF_MAP_LOOKUP_ELEM, fd, &key, &v, 0), ENOENT);

	/* The walk yields each key once; an absent key starts it over. */
	int n = 0;
	CHECK_EQ(elem(BPF_MAP_GET_NEXT_KEY, fd, NULL, &next, 0), 0);
	for (;;) {
		CHECK(next >= 10 && next < 13);
		if (next >= 10 && next < 13) {
			CHECK(!(seen & (1u << (next - 10))));
			seen |= 1u << (next - 10);
		}
		n++;
		key = next;
		if (elem(BPF_MAP_GET_NEXT_KEY, fd, &key, &next, 0))
			break;
	}
	CHECK_EQ(errno, ENOENT);
	CHECK_EQ(n, 3);
	CHECK_EQ(seen, 7);
	key = 1234;
	CHECK_EQ(elem(BPF_MAP_GET_NEXT_KEY, fd, &key, &next, 0), 0);

	/* Delete every key; then nothing is left to find or walk. */
	for (key = 10; key < 13; key++)
		CHECK_EQ(elem(BPF_MAP_DELETE_ELEM, fd, &key, NULL, 0), 0);
	key = 10;
	CHECK_ERR(elem(BPF_MAP_DELETE_ELEM, fd, &key, NULL, 0), ENOENT);
	CHECK_ERR(elem(BPF_MAP_GET_NEXT_KEY, fd, NULL, &next, 0), ENOENT);
	close(fd);
}

/* A program reads and writes a map's value through a 64-bit constant
 * naming it; it holds the map after its descriptor is closed, and says
 * which map it uses. */
static void check_map_references(void)
{
	int map = map_create(BPF_MAP_TYPE_ARRAY, 4, 16, 1), prog, other;
	uint32_t key = 0, ids[2] = {0, 0};
	uint64_t v[2] = {0x1122334455667788ULL, 0}, got[2];
	union bpf_attr a;

	CHECK(map >= 0);
	CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, map, &key, v, BPF_ANY), 0);
	/* r1 = &value + 8; r0 = value[0]; value[1] = r0 >> 32; */
	struct bpf_insn insns[] = {
		INSN(BPF_LD | BPF_IMM | BPF_DW, 1, BPF_PSEUDO_MAP_VALUE, 0, map), INSN(0, 0, 0, 0, 8),
		LDX_DW(0, 1, -8), MOV64_REG(2, 0), INSN(BPF_ALU64 | BPF_RSH | BPF_K, 2, 0, 0, 32), STX_DW(1, 2, 0),
		EXIT(),
	};
	prog = prog_load(BPF_PROG_TYPE_SYSCALL, insns, sizeof(insns) / sizeof(insns[0]), 1, sizeof(log_buf), NULL);
	CHECK(prog >= 0);
	if (prog < 0) {
		printf("# %s", log_buf);
		close(map);
		return;
	}
	struct bpf_prog_info pi;
	memset(&pi, 0, sizeof(pi));
	pi.nr_map_ids = 2;
	pi.map_ids = (uint64_t)(uintptr_t)ids;
	memset(&a, 0, sizeof(a));
	a.info.bpf_fd = (uint32_t)prog;
	a.info.info_len = sizeof(pi);
	a.info.info = (uint64_t)(uintptr_t)&pi;
	CHECK_EQ(sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &a, sizeof(a)), 0);
	CHECK_EQ(pi.nr_map_ids, 1);
	struct bpf_map_info mi;
	memset(&mi, 0, sizeof(mi));
	memset(&a, 0, sizeof(a));
	a.info.bpf_fd = (uint32_t)map;
	a.info.info_len = sizeof(mi);
	a.info.info = (uint64_t)(uintptr_t)&mi;
	CHECK_EQ(sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &a, sizeof(a)), 0);
	CHECK_EQ(ids[0], mi.id);

	/* The map outlives its descriptor while the program holds it. */
	CHECK_EQ(close(map), 0);
	memset(&a, 0, sizeof(a));
	a.test.prog_fd = (uint32_t)prog;
	CHECK_EQ(sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof(a)), 0);
	CHECK_EQ(a.test.retval, 0x55667788);
	memset(&a, 0, sizeof(a));
	a.map_id = mi.id;
	map = (int)sys_bpf(BPF_MAP_GET_FD_BY_ID, &a, sizeof(a));
	CHECK(map >= 0);
	CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, map, &key, got, 0), 0);
	CHECK_EQ(got[0], v[0]);
	CHECK_EQ(got[1], 0x11223344);

	/* A descriptor that is no map, or none at all, names nothing. */
	insns[0].imm = prog;
	CHECK_ERR(prog_load(BPF_PROG_TYPE_SYSCALL, insns, sizeof(insns) / sizeof(insns[0]), 1, sizeof(log_buf), NULL),
		  EINVAL);
	CHECK(strstr(log_buf, "is not pointing to valid bpf_map") != NULL);
	insns[0].imm = 1000;
	CHECK_ERR(prog_load(BPF_PROG_TYPE_SYSCALL, insns, sizeof(insns) / sizeof(insns[0]), 0, 0, NULL), EBADF);
	/* A value offset past the value is the map's to refuse. */
	insns[0].imm = map;
	insns[1].imm = 16;
	CHECK_ERR(prog_load(BPF_PROG_TYPE_SYSCALL, insns, sizeof(insns) / sizeof(insns[0]), 1, sizeof(log_buf), NULL),
		  EINVAL);
	CHECK(strstr(log_buf, "invalid access to map value pointer, value_size=16 off=16") != NULL);
	other = map_create(BPF_MAP_TYPE_ARRAY, 4, 16, 2);
	CHECK(other >= 0);
	insns[0].imm = other;
	insns[1].imm = 8;
	CHECK_ERR(prog_load(BPF_PROG_TYPE_SYSCALL, insns, sizeof(insns) / sizeof(insns[0]), 1, sizeof(log_buf), NULL),
		  524 /* the kernel's "not supported" */);
	close(other);
	close(prog);
	close(map);
}

static void check_programs(void)
{
	static const struct bpf_insn ok[] = {MOV64_IMM(0, 0), EXIT()};
	static const struct bpf_insn uninit[] = {MOV64_REG(0, 2), EXIT()};
	static const struct bpf_insn uninit_after_write[] = {MOV64_IMM(0, 1), MOV64_REG(0, 2), EXIT()};
	static const struct bpf_insn loop[] = {MOV64_IMM(0, 0), JA(-2)};
	static const struct bpf_insn below_frame[] = {LDX_DW(0, 10, -520), EXIT()};
	static const struct bpf_insn falls_off[] = {MOV64_IMM(0, 0)};
	uint32_t true_size = 0;
	int fd;

	fd = prog_load(BPF_PROG_TYPE_SOCKET_FILTER, ok, 2, 1, sizeof(log_buf), &true_size);
	CHECK(fd >= 0);
	close(fd);

	/* Refusals of a privileged loader: the errno and the log line that
	 * says why, after the trace line of the instruction at fault, each
	 * earlier instruction followed by the registers it left. Loops are
	 * walked, and one that repeats itself is refused. */
	static const struct {
		const struct bpf_insn *insns;
		uint32_t cnt;
		int err;
		const char *line;
	} refused[] = {
		{uninit, 2, EACCES, "0: (bf) r0 = r2\nR2 !read_ok\n"},
		{uninit_after_write, 3, EACCES, "0: (b7) r0 = 1                         ; R0_w=1\n1: (bf) r0 = r2\nR2 !read_ok\n"},
		{loop, 2, EINVAL, "infinite loop detected at insn 0\n"},
		{below_frame, 2, EACCES, "0: (79) r0 = *(u64 *)(r10 -520)\ninvalid read from stack R10 off=-520 size=8\n"},
		{falls_off, 1, EINVAL, "last insn is not an exit or jmp\n"},
	};
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		errno = 0;
		fd = prog_load(BPF_PROG_TYPE_SOCKET_FILTER, refused[i].insns, refused[i].cnt, 1, sizeof(log_buf), NULL);
		CHECK_EQ(fd, -1);
		CHECK_EQ(errno, refused[i].err);
		if (!strstr(log_buf, refused[i].line)) {
			fprintf(stderr, "case %u: log lacks \"%s\": \"%s\"\n", i, refused[i].line, log_buf);
			utest_failures++;
		}
	}

	/* A log too small: the load fails with ENOSPC, the buffer holds a
	 * terminated prefix and the size needed comes back. A passing
	 * program's trace is dropped, so what stays is the statistics. */
	static const char stats[] =
		"processed 2 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0\n";
	fd = prog_load(BPF_PROG_TYPE_SOCKET_FILTER, ok, 2, 1 | 8, 4, &true_size);
	CHECK_EQ(fd, -1);
	CHECK_EQ(errno, ENOSPC);
	CHECK_EQ(strcmp(log_buf, "pro"), 0);
	CHECK_EQ(true_size, strlen(stats) + 1);
	fd = prog_load(BPF_PROG_TYPE_SOCKET_FILTER, ok, 2, 1, sizeof(log_buf), &true_size);
	CHECK(fd >= 0);
	CHECK_EQ(strcmp(log_buf, stats), 0);
	close(fd);
	/* The detailed level keeps the trace, with the state each
	 * instruction left. */
	static const char trace[] = "0: (b7) r0 = 0                         ; R0_w=0\n1: (95) exit\n";
	fd = prog_load(BPF_PROG_TYPE_SOCKET_FILTER, ok, 2, 2, sizeof(log_buf), &true_size);
	CHECK(fd >= 0);
	CHECK_EQ(strncmp(log_buf, trace, strlen(trace)), 0);
	CHECK(strstr(log_buf, stats) != NULL);
	close(fd);
	/* Bad log attributes. */
	CHECK_ERR(prog_load(BPF_PROG_TYPE_SOCKET_FILTER, ok, 2, 0x20, sizeof(log_buf), NULL), EINVAL);
	CHECK_ERR(prog_load(BPF_PROG_TYPE_SOCKET_FILTER, ok, 0, 0, 0, NULL), E2BIG);

	/* A syscall program runs on the stack and returns its result. */
	static const struct bpf_insn sum[] = {
		MOV64_IMM(2, 40), ADD64_IMM(2, 2), STX_DW(10, 2, -8), LDX_DW(0, 10, -8), JEQ_IMM(0, 42, 1),
		MOV64_IMM(0, 7), EXIT(),
	};
	fd = prog_load(BPF_PROG_TYPE_SYSCALL, sum, sizeof(sum) / sizeof(sum[0]), 0, 0, NULL);
	CHECK(fd >= 0);
	union bpf_attr a;
	memset(&a, 0, sizeof(a));
	a.test.prog_fd = (uint32_t)fd;
	CHECK_EQ(sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof(a)), 0);
	CHECK_EQ(a.test.retval, 42);
	close(fd);

	/* A loop bounded by may_goto counts its rounds until the counter
	 * is spent, each run anew. */
	static const struct bpf_insn rounds[] = {
		MOV64_IMM(0, 0), INSN(BPF_JMP | BPF_JCOND, 0, BPF_MAY_GOTO, 2, 0), ADD64_IMM(0, 1), JA(-3), EXIT(),
	};
	fd = prog_load(BPF_PROG_TYPE_SYSCALL, rounds, sizeof(rounds) / sizeof(rounds[0]), 0, 0, NULL);
	CHECK(fd >= 0);
	for (int run = 0; run < 2; run++) {
		memset(&a, 0, sizeof(a));
		a.test.prog_fd = (uint32_t)fd;
		CHECK_EQ(sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof(a)), 0);
		CHECK_EQ(a.test.retval, 8388608);
	}
	close(fd);
}

static int obj_info(int fd, void *info, uint32_t *len)
{
	union bpf_attr a;
	int ret;

	memset(&a, 0, sizeof(a));
	a.info.bpf_fd = (uint32_t)fd;
	a.info.info_len = *len;
	a.info.info = (uint64_t)(uintptr_t)info;
	ret = (int)sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &a, sizeof(a));
	*len = a.info.info_len;
	return ret;
}

/* Whether the id walk of cmd passes through id. */
static int walk_finds(int cmd, uint32_t id)
{
	union bpf_attr a;
	int found = 0;

	memset(&a, 0, sizeof(a));
	while (sys_bpf(cmd, &a, sizeof(a)) == 0) {
		found |= a.next_id == id;
		a.start_id = a.next_id;
	}
	return found && errno == ENOENT;
}

/* Ids, descriptors by id, information records and run statistics. */
static void check_ids_and_info(void)
{
	static const struct bpf_insn prog[] = {MOV64_IMM(0, 3), ADD64_IMM(0, 4), EXIT()};
	struct bpf_map_info mi;
	struct bpf_prog_info pi;
	union bpf_attr a;
	uint32_t len;
	int map, fd;

	memset(&a, 0, sizeof(a));
	a.map_type = BPF_MAP_TYPE_ARRAY;
	a.key_size = 4;
	a.value_size = 8;
	a.max_entries = 2;
	strcpy(a.map_name, "counts");
	map = (int)sys_bpf(BPF_MAP_CREATE, &a, sizeof(a));
	CHECK(map >= 0);
	memset(&mi, 0, sizeof(mi));
	len = sizeof(mi);
	CHECK_EQ(obj_info(map, &mi, &len), 0);
	CHECK_EQ(len, sizeof(mi));
	CHECK_EQ(mi.type, BPF_MAP_TYPE_ARRAY);
	CHECK_EQ(mi.key_size, 4);
	CHECK_EQ(mi.value_size, 8);
	CHECK_EQ(mi.max_entries, 2);
	CHECK_EQ(strcmp(mi.name, "counts"), 0);
	CHECK(mi.id > 0);
	CHECK(walk_finds(BPF_MAP_GET_NEXT_ID, mi.id));
	/* A shorter record is cut; a longer one must be zero past the end. */
	len = 8;
	CHECK_EQ(obj_info(map, &mi, &len), 0);
	CHECK_EQ(len, 8);
	char big[sizeof(mi) + 8];
	memset(big, 0, sizeof(big));
	big[sizeof(mi)] = 1;
	len = sizeof(big);
	CHECK_ERR(obj_info(map, big, &len), E2BIG);
	/* A map name is letters, digits, '_' and '.'. */
	strcpy(a.map_name, "bad-name");
	CHECK_ERR(sys_bpf(BPF_MAP_CREATE, &a, sizeof(a)), EINVAL);

	/* A descriptor by id names the same map. */
	memset(&a, 0, sizeof(a));
	a.map_id = mi.id;
	fd = (int)sys_bpf(BPF_MAP_GET_FD_BY_ID, &a, sizeof(a));
	CHECK(fd >= 0);
	uint32_t key = 1;
	uint64_t v = 99, got = 0;
	CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, fd, &key, &v, BPF_ANY), 0);
	CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, map, &key, &got, 0), 0);
	CHECK_EQ(got, 99);
	close(fd);
	a.map_id = 0x7fffffff;
	CHECK_ERR(sys_bpf(BPF_MAP_GET_FD_BY_ID, &a, sizeof(a)), ENOENT);

	/* A program's record: its type, length, instructions and counts. */
	memset(&a, 0, sizeof(a));
	a.prog_type = BPF_PROG_TYPE_SYSCALL;
	a.insns = (uint64_t)(uintptr_t)prog;
	a.insn_cnt = 3;
	a.license = (uint64_t)(uintptr_t)"GPL";
	strcpy(a.prog_name, "seven");
	/* A system-call program must be loaded as one that may sleep. */
	a.log_buf = (uint64_t)(uintptr_t)log_buf;
	a.log_size = sizeof(log_buf);
	a.log_level = 1;
	memset(log_buf, 0, sizeof(log_buf));
	CHECK_ERR(sys_bpf(BPF_PROG_LOAD, &a, sizeof(a)), EINVAL);
	CHECK(strstr(log_buf, "Syscall programs can only be sleepable") != NULL);
	a.log_buf = 0;
	a.log_size = 0;
	a.log_level = 0;
	a.prog_flags = BPF_F_SLEEPABLE;
	fd = (int)sys_bpf(BPF_PROG_LOAD, &a, sizeof(a));
	CHECK(fd >= 0);
	struct bpf_insn dump[3];
	memset(&pi, 0, sizeof(pi));
	pi.xlated_prog_len = sizeof(dump);
	pi.xlated_prog_insns = (uint64_t)(uintptr_t)dump;
	len = sizeof(pi);
	CHECK_EQ(obj_info(fd, &pi, &len), 0);
	CHECK_EQ(pi.type, BPF_PROG_TYPE_SYSCALL);
	CHECK_EQ(strcmp(pi.name, "seven"), 0);
	CHECK_EQ(pi.xlated_prog_len, sizeof(prog));
	CHECK_EQ(memcmp(dump, prog, sizeof(prog)), 0);
	CHECK_EQ(pi.verified_insns, 3);
	CHECK_EQ(pi.run_cnt, 0);
	CHECK(pi.id > 0);
	CHECK(walk_finds(BPF_PROG_GET_NEXT_ID, pi.id));
	int tag = 0;
	for (unsigned i = 0; i < sizeof(pi.tag); i++)
		tag |= pi.tag[i];
	CHECK(tag != 0);

	/* With run statistics on, a run is counted; the descriptor shows it. */
	CHECK_EQ(utest_write_file("/proc/sys/kernel/bpf_stats_enabled", "1"), 0);
	memset(&a, 0, sizeof(a));
	a.test.prog_fd = (uint32_t)fd;
	CHECK_EQ(sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof(a)), 0);
	CHECK_EQ(a.test.retval, 7);
	CHECK_EQ(utest_write_file("/proc/sys/kernel/bpf_stats_enabled", "0"), 0);
	CHECK_EQ(sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof(a)), 0);
	memset(&pi, 0, sizeof(pi));
	len = sizeof(pi);
	CHECK_EQ(obj_info(fd, &pi, &len), 0);
	CHECK_EQ(pi.run_cnt, 1);
	char path[64], text[512];
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	CHECK(utest_read_file(path, text, sizeof(text)) > 0);
	CHECK(strstr(text, "prog_type:\t31\n") != NULL);
	CHECK(strstr(text, "run_cnt:\t1\n") != NULL);
	CHECK(strstr(text, "verified_insns:\t3\n") != NULL);

	memset(&a, 0, sizeof(a));
	a.prog_id = pi.id;
	int again = (int)sys_bpf(BPF_PROG_GET_FD_BY_ID, &a, sizeof(a));
	CHECK(again >= 0);
	close(again);
	close(fd);
	close(map);
}

/* Pins a map, reads it back from a child through the pin, and checks the
 * rules of the file system. */
static void check_pin(void)
{
	const char *dir = "/sys/fs/bpf";
	int fd = map_create(BPF_MAP_TYPE_ARRAY, 4, 8, 2);
	union bpf_attr a;
	uint32_t key = 1;
	uint64_t v = 0x1234;

	CHECK(fd >= 0);
	CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, fd, &key, &v, BPF_ANY), 0);
	mkdir("/sys", 0755);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	CHECK_EQ(mount("bpf", dir, "bpf", 0, "mode=0700"), 0);

	memset(&a, 0, sizeof(a));
	a.pathname = (uint64_t)(uintptr_t)"/sys/fs/bpf/counts";
	a.bpf_fd = (uint32_t)fd;
	CHECK_EQ(sys_bpf(BPF_OBJ_PIN, &a, sizeof(a)), 0);
	CHECK_ERR(sys_bpf(BPF_OBJ_PIN, &a, sizeof(a)), EEXIST);
	close(fd);

	pid_t kid = fork();
	if (kid == 0) {
		union bpf_attr g;
		uint64_t got = 0;
		uint32_t k = 1;
		int mfd;

		memset(&g, 0, sizeof(g));
		g.pathname = (uint64_t)(uintptr_t)"/sys/fs/bpf/counts";
		mfd = (int)sys_bpf(BPF_OBJ_GET, &g, sizeof(g));
		if (mfd < 0)
			_exit(2);
		if (elem(BPF_MAP_LOOKUP_ELEM, mfd, &k, &got, 0) || got != 0x1234)
			_exit(3);
		/* A read-only descriptor refuses writes. */
		g.file_flags = BPF_F_RDONLY;
		mfd = (int)sys_bpf(BPF_OBJ_GET, &g, sizeof(g));
		if (mfd < 0 || elem(BPF_MAP_UPDATE_ELEM, mfd, &k, &got, BPF_ANY) != -1 || errno != EPERM)
			_exit(4);
		_exit(0);
	}
	int st = 0;
	waitpid(kid, &st, 0);
	CHECK(WIFEXITED(st));
	CHECK_EQ(WEXITSTATUS(st), 0);

	/* Pinned objects are not opened as files; names with a dot are the
	 * kernel's; both access flags at once are refused. */
	CHECK_ERR(open("/sys/fs/bpf/counts", O_RDONLY), EIO);
	CHECK_ERR(mkdir("/sys/fs/bpf/a.b", 0700), EPERM);
	CHECK_EQ(mkdir("/sys/fs/bpf/sub", 0700), 0);
	memset(&a, 0, sizeof(a));
	a.pathname = (uint64_t)(uintptr_t)"/sys/fs/bpf/counts";
	a.file_flags = BPF_F_RDONLY | BPF_F_WRONLY;
	CHECK_ERR(sys_bpf(BPF_OBJ_GET, &a, sizeof(a)), EINVAL);

	/* Only BPF objects are pinned, and only in the BPF file system. */
	memset(&a, 0, sizeof(a));
	a.pathname = (uint64_t)(uintptr_t)"/sys/fs/bpf/sub/stdin";
	a.bpf_fd = 0;
	CHECK_ERR(sys_bpf(BPF_OBJ_PIN, &a, sizeof(a)), EINVAL);
	fd = map_create(BPF_MAP_TYPE_HASH, 4, 4, 1);
	a.bpf_fd = (uint32_t)fd;
	a.pathname = (uint64_t)(uintptr_t)"/pinned";
	CHECK_ERR(sys_bpf(BPF_OBJ_PIN, &a, sizeof(a)), EPERM);
	close(fd);

	/* The mount shows its mode; unlinking the pin drops the object. */
	char text[4096];
	CHECK(utest_read_file("/proc/self/mounts", text, sizeof(text)) > 0);
	CHECK(strstr(text, "bpf /sys/fs/bpf bpf rw") != NULL);
	CHECK(strstr(text, ",mode=700") != NULL);
	CHECK_EQ(unlink("/sys/fs/bpf/counts"), 0);
	memset(&a, 0, sizeof(a));
	a.pathname = (uint64_t)(uintptr_t)"/sys/fs/bpf/counts";
	CHECK_ERR(sys_bpf(BPF_OBJ_GET, &a, sizeof(a)), ENOENT);
	rmdir("/sys/fs/bpf/sub");
	CHECK_EQ(umount(dir), 0);
}

/* Whether a load is refused with err and a log holding line. */
static int refused_with(const struct bpf_insn *insns, uint32_t cnt, int err, const char *line)
{
	errno = 0;
	if (prog_load(BPF_PROG_TYPE_SOCKET_FILTER, insns, cnt, 1, sizeof(log_buf), NULL) >= 0 || errno != err)
		return 0;
	if (!strstr(log_buf, line)) {
		fprintf(stderr, "log lacks \"%s\": \"%s\"\n", line, log_buf);
		return 0;
	}
	return 1;
}

/* What an unprivileged process may do: nothing while the setting is 2,
 * maps and socket filters at 0, and then the check holds it to stricter
 * rules than root: no loops, no pointer leaks, no stack read before it
 * was written. */
static int unprivileged_try(void)
{
	static const struct bpf_insn ok[] = {MOV64_IMM(0, 0), EXIT()};
	static const struct bpf_insn loop[] = {MOV64_IMM(0, 0), JA(-2), EXIT()};
	static const struct bpf_insn stack_uninit[] = {LDX_DW(0, 10, -8), EXIT()};
	static const struct bpf_insn leak[] = {MOV64_REG(0, 1), EXIT()};
	pid_t kid = fork();

	if (kid == 0) {
		int map, prog, sys, strict;

		if (setgid(65534) || setuid(65534))
			_exit(100);
		map = map_create(BPF_MAP_TYPE_ARRAY, 4, 4, 1);
		prog = prog_load(BPF_PROG_TYPE_SOCKET_FILTER, ok, 2, 0, 0, NULL);
		sys = prog_load(BPF_PROG_TYPE_SYSCALL, ok, 2, 0, 0, NULL);
		strict = refused_with(loop, 3, EINVAL, "back-edge from insn 1 to 0\n") &&
			 refused_with(stack_uninit, 2, EACCES, "invalid read from stack R10 off=-8 size=8\n") &&
			 refused_with(leak, 2, EACCES, "1: (95) exit\nR0 leaks addr as return value\n");
		/* Bit 0: a map was made, bit 1: a socket filter loaded, bit 2:
		 * a privileged program type loaded, bit 3: the unprivileged
		 * refusals as expected. */
		_exit((map >= 0) | (prog >= 0) << 1 | (sys >= 0) << 2 | strict << 3);
	}
	int st = 0;
	waitpid(kid, &st, 0);
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

#define CG "/sys/fs/cgroup"
#define MiB (1024LL * 1024)

static long long cg_current(void)
{
	char buf[64];

	if (utest_read_file(CG "/bpfmem/memory.current", buf, sizeof(buf)) < 0)
		return -1;
	return atoll(buf);
}

static void cg_join(const char *dir)
{
	char path[128], text[32];

	snprintf(path, sizeof(path), "%s/cgroup.procs", dir);
	snprintf(text, sizeof(text), "%d", getpid());
	CHECK_EQ(utest_write_file(path, text), 0);
}

/* A closed map's memory goes back from a work item, an element's after a
 * grace period: wait for the charge to fall to limit, for a bounded time. */
static long long cg_settles_to(long long limit)
{
	long long cur = cg_current();

	for (int i = 0; i < 1000 && cur > limit; i++) {
		usleep(10000);
		cur = cg_current();
	}
	return cur;
}

/* Charges move in batches of 64 pages through per-CPU stocks, so a group's
 * usage is within that of the exact size either way. */
static int about(long long got, long long want) { return got >= want - MiB / 2 && got <= want + MiB / 2; }

static void check_memory_charge(void)
{
	static char value[60000];
	long long before, with_array, with_hash, with_elems, after;

	if (access("/sys/fs", F_OK)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
	}
	if (access(CG "/cgroup.procs", F_OK))
		CHECK_EQ(mount("none", CG, "cgroup2", 0, NULL), 0);
	CHECK_EQ(utest_write_file(CG "/cgroup.subtree_control", "+memory"), 0);
	CHECK_EQ(mkdir(CG "/bpfmem", 0755), 0);
	cg_join(CG "/bpfmem");

	before = cg_current();
	CHECK(before >= 0);
	/* 4 MiB of values, beyond the object allocator's reach. */
	int arr = map_create(BPF_MAP_TYPE_ARRAY, 4, 4096, 1024);
	CHECK(arr >= 0);
	with_array = cg_current();
	CHECK(about(with_array - before, 4 * MiB));

	/* A preallocated hash is charged its elements (with a spare for each
	 * processor) when it is made. */
	int ncpus = (int)sysconf(_SC_NPROCESSORS_CONF);
	long long with_prealloc;
	int prealloc = map_create(BPF_MAP_TYPE_HASH, 4, sizeof(value), 16);
	CHECK(prealloc >= 0);
	with_prealloc = cg_current();
	CHECK(about(with_prealloc - with_array, (16 + ncpus) * (long long)sizeof(value)));
	/* A map goes after its last reference, from a work item: wait for its
	 * charge to leave before measuring the next map's. */
	close(prealloc);
	CHECK(about(cg_settles_to(with_array + MiB / 2) - before, 4 * MiB));

	/* Elements of 64 KiB each, allocated as they are added by a task of
	 * the root group. */
	int hash = map_create_flags(BPF_MAP_TYPE_HASH, 4, sizeof(value), 16, BPF_F_NO_PREALLOC);
	CHECK(hash >= 0);
	cg_join(CG);
	with_hash = cg_current();
	for (uint32_t key = 0; key < 16; key++)
		CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, hash, &key, value, BPF_ANY), 0);
	with_elems = cg_current();
	CHECK(about(with_elems - with_hash, 1 * MiB));

	close(hash);
	close(arr);
	/* What stays is the stock and the pages this task touched meanwhile. */
	after = cg_settles_to(before + MiB);
	CHECK(after - before <= MiB);
	printf("bpf: memory.current %lld before, %lld with the array, %lld with the hash elements, %lld after\n",
	       before, with_array, with_elems, after);
	CHECK_EQ(rmdir(CG "/bpfmem"), 0);
}

static void check_unprivileged(void)
{
	const char *knob = "/proc/sys/kernel/unprivileged_bpf_disabled";
	char text[16];

	utest_need_proc();
	CHECK(utest_read_file(knob, text, sizeof(text)) > 0);
	CHECK_EQ(strcmp(text, "2\n"), 0);
	CHECK_EQ(unprivileged_try(), 0);
	CHECK_EQ(utest_write_file(knob, "0"), 0);
	CHECK_EQ(unprivileged_try(), 3 | 8);
	CHECK_EQ(utest_write_file(knob, "3"), EINVAL);
	/* 1 locks the setting until the next boot. */
	CHECK_EQ(utest_write_file(knob, "1"), 0);
	CHECK_EQ(unprivileged_try(), 0);
	CHECK_EQ(utest_write_file(knob, "0"), EPERM);
	CHECK_EQ(utest_write_file(knob, "1"), 0);
	CHECK(utest_read_file("/proc/sys/kernel/bpf_stats_enabled", text, sizeof(text)) > 0);
	CHECK_EQ(strcmp(text, "0\n"), 0);
}

/* The JIT's settings under net.core: their initial values and ranges, and
 * that only an administrator changes them. */
static void check_jit_settings(void)
{
	const char *enable = "/proc/sys/net/core/bpf_jit_enable";
	char text[32];

	CHECK(utest_read_file(enable, text, sizeof(text)) > 0);
	CHECK_EQ(strcmp(text, "1\n"), 0);
	CHECK(utest_read_file("/proc/sys/net/core/bpf_jit_harden", text, sizeof(text)) > 0);
	CHECK_EQ(strcmp(text, "0\n"), 0);
	CHECK(utest_read_file("/proc/sys/net/core/bpf_jit_kallsyms", text, sizeof(text)) > 0);
	CHECK_EQ(strcmp(text, "1\n"), 0);
	/* Half of the 0x3f000000-byte executable region. */
	CHECK(utest_read_file("/proc/sys/net/core/bpf_jit_limit", text, sizeof(text)) > 0);
	CHECK_EQ(strcmp(text, "528482304\n"), 0);
	CHECK_EQ(utest_write_file(enable, "3"), EINVAL);
	CHECK_EQ(utest_write_file("/proc/sys/net/core/bpf_jit_kallsyms", "2"), EINVAL);
	CHECK_EQ(utest_write_file("/proc/sys/net/core/bpf_jit_limit", "0"), EINVAL);
	CHECK_EQ(utest_write_file(enable, "0"), 0);
	CHECK(utest_read_file(enable, text, sizeof(text)) > 0);
	CHECK_EQ(strcmp(text, "0\n"), 0);
	CHECK_EQ(utest_write_file(enable, "1"), 0);

	pid_t kid = fork();
	if (kid == 0) {
		/* Root, the file's owner, without CAP_SYS_ADMIN (21). */
		if (utest_drop_cap(21))
			_exit(100);
		int fd = open(enable, O_WRONLY);
		_exit(fd >= 0 && write(fd, "0", 1) == -1 && errno == EPERM ? 0 : 1);
	}
	int st = 0;
	waitpid(kid, &st, 0);
	CHECK(WIFEXITED(st));
	CHECK_EQ(WEXITSTATUS(st), 0);
}

/* Whether /proc/kallsyms lists sym as a BPF program's. */
static int kallsyms_lists(const char *sym)
{
	char line[600];
	int found = 0;
	FILE *f = fopen("/proc/kallsyms", "r");

	CHECK(f != NULL);
	if (!f)
		return 0;
	while (!found && fgets(line, sizeof(line), f)) {
		char *p = strstr(line, sym);

		found = p && p[strlen(sym)] == '\t' && !strcmp(p + strlen(sym), "\t[bpf]\n");
	}
	fclose(f);
	return found;
}

/* A program's code when the JIT compiles it: its symbol
 * "bpf_prog_<tag>_<name>" in /proc/kallsyms, and at bpf_jit_harden 2 its
 * constants blinded, for root too, the symbol hidden and the result the
 * same; with the JIT off, no code at all. */
static void check_jit_code(void)
{
	static const struct bpf_insn prog[] = {MOV64_IMM(0, 0x5eed1234), ADD64_IMM(0, 0x13572468), EXIT()};
	const uint32_t mark = 0x5eed1234;
	static uint8_t code[4096];
	const char *harden_path = "/proc/sys/net/core/bpf_jit_harden";

	for (int harden = 0; harden <= 3; harden++) {
		struct bpf_prog_info pi;
		uint32_t len = sizeof(pi);
		union bpf_attr a;
		char sym[64];
		int fd, n;

		/* 3: the JIT switched off instead. */
		CHECK_EQ(utest_write_file(harden_path, harden == 3 ? "0" : harden == 2 ? "2" : harden ? "1" : "0"), 0);
		if (harden == 3)
			CHECK_EQ(utest_write_file("/proc/sys/net/core/bpf_jit_enable", "0"), 0);
		memset(&a, 0, sizeof(a));
		a.prog_type = BPF_PROG_TYPE_SYSCALL;
		a.prog_flags = BPF_F_SLEEPABLE;
		a.insns = (uint64_t)(uintptr_t)prog;
		a.insn_cnt = 3;
		a.license = (uint64_t)(uintptr_t)"GPL";
		strcpy(a.prog_name, "jitcheck");
		fd = (int)sys_bpf(BPF_PROG_LOAD, &a, sizeof(a));
		CHECK(fd >= 0);
		memset(&pi, 0, sizeof(pi));
		memset(code, 0, sizeof(code));
		pi.jited_prog_len = sizeof(code);
		pi.jited_prog_insns = (uint64_t)(uintptr_t)code;
		CHECK_EQ(obj_info(fd, &pi, &len), 0);
		n = snprintf(sym, sizeof(sym), "bpf_prog_");
		for (int i = 0; i < 8; i++)
			n += snprintf(sym + n, sizeof(sym) - n, "%02x", pi.tag[i]);
		snprintf(sym + n, sizeof(sym) - n, "_jitcheck");
		if (harden == 3) {
			CHECK_EQ(pi.jited_prog_len, 0);
			CHECK(!kallsyms_lists(sym));
		} else {
			CHECK(pi.jited_prog_len > 0 && pi.jited_prog_len <= sizeof(code));
			int holds = memmem(code, pi.jited_prog_len, &mark, sizeof(mark)) != NULL;
			/* Level 1 blinds only for loaders without CAP_BPF. */
			CHECK_EQ(holds, harden != 2);
			CHECK_EQ(kallsyms_lists(sym), harden == 0);
		}
		memset(&a, 0, sizeof(a));
		a.test.prog_fd = (uint32_t)fd;
		CHECK_EQ(sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof(a)), 0);
		CHECK_EQ(a.test.retval, 0x5eed1234u + 0x13572468u);
		close(fd);
	}
	CHECK_EQ(utest_write_file(harden_path, "0"), 0);
	CHECK_EQ(utest_write_file("/proc/sys/net/core/bpf_jit_enable", "1"), 0);
}

int main(void)
{
	/* Commands and sizes the call refuses before looking further. */
	union bpf_attr a;
	memset(&a, 0, sizeof(a));
	CHECK_ERR(sys_bpf(9999, &a, sizeof(a)), EINVAL);
	char big[8192];
	memset(big, 0, sizeof(big));
	CHECK_ERR(syscall(SYS_bpf, BPF_MAP_CREATE, big, sizeof(big)), E2BIG);
	big[sizeof(a)] = 1;
	CHECK_ERR(syscall(SYS_bpf, BPF_MAP_CREATE, big, sizeof(a) + 8), E2BIG);

	check_array();
	check_hash();
	/* The programs' checks with the JIT on (the default), then off. */
	check_programs();
	check_map_references();
	check_ids_and_info();
	CHECK_EQ(utest_write_file("/proc/sys/net/core/bpf_jit_enable", "0"), 0);
	check_programs();
	check_map_references();
	check_ids_and_info();
	CHECK_EQ(utest_write_file("/proc/sys/net/core/bpf_jit_enable", "1"), 0);
	check_jit_code();
	check_pin();
	check_jit_settings();
	check_memory_charge();
	check_unprivileged();
	return utest_result();
}
