/* A timer in a map value: a system-call program initialises it (a second
 * init is refused with -EBUSY), is refused a start before it sets a
 * callback and a start with unknown flags, sets its callback and starts
 * it one millisecond ahead; the callback then runs and counts in the
 * value, which user space sees, the timer itself reading as zero. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <uapi/korvu/bpf.h>
#include <uapi/korvu/btf.h>

#include "utest.h"

static long sys_bpf(int cmd, union bpf_attr *attr, unsigned int size) { return syscall(SYS_bpf, cmd, attr, size); }

#define INSN(c, d, s, o, i) ((struct bpf_insn){.code = (c), .dst_reg = (d), .src_reg = (s), .off = (o), .imm = (i)})
#define MOV64_IMM(d, i) INSN(BPF_ALU64 | BPF_MOV | BPF_K, d, 0, 0, i)
#define MOV64_REG(d, s) INSN(BPF_ALU64 | BPF_MOV | BPF_X, d, s, 0, 0)
#define ADD64_IMM(d, i) INSN(BPF_ALU64 | BPF_ADD | BPF_K, d, 0, 0, i)
#define LDX_DW(d, s, o) INSN(BPF_LDX | BPF_MEM | BPF_DW, d, s, o, 0)
#define STX_DW(d, s, o) INSN(BPF_STX | BPF_MEM | BPF_DW, d, s, o, 0)
#define ST_W(d, o, i) INSN(BPF_ST | BPF_MEM | BPF_W, d, 0, o, i)
#define JEQ_IMM(d, i, o) INSN(BPF_JMP | BPF_JEQ | BPF_K, d, 0, o, i)
#define JNE_IMM(d, i, o) INSN(BPF_JMP | BPF_JNE | BPF_K, d, 0, o, i)
#define CALL(id) INSN(BPF_JMP | BPF_CALL, 0, 0, 0, id)
#define EXIT() INSN(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)
#define LD_MAP_FD(d, fd) INSN(BPF_LD | BPF_IMM | BPF_DW, d, BPF_PSEUDO_MAP_FD, 0, fd), INSN(0, 0, 0, 0, 0)
#define LD_FUNC(d, off) INSN(BPF_LD | BPF_IMM | BPF_DW, d, BPF_PSEUDO_FUNC, 0, off), INSN(0, 0, 0, 0, 0)
/* R0 must be v, else the program ends with k. */
#define EXPECT_R0(v, k) JEQ_IMM(BPF_REG_0, v, 2), MOV64_IMM(BPF_REG_0, k), EXIT()
/* Points R1 at the timer of the value in R6: struct val holds it 8 bytes
 * in, after its count. */
#define TIMER_R1() MOV64_REG(BPF_REG_1, BPF_REG_6), ADD64_IMM(BPF_REG_1, 8)

#define KIND(k, vlen) ((uint32_t)(k) << 24 | (vlen))

/* int; long; struct bpf_timer { long a, b; }; struct val { long count;
 * struct bpf_timer t; }; int (void); the functions main and cb. */
enum { T_INT = 1, T_LONG, T_TIMER, T_VAL, T_PROTO, T_MAIN, T_CB };

static int load_btf(void)
{
	static const char strings[] = "\0int\0long\0bpf_timer\0a\0b\0val\0count\0t\0main\0cb";
	enum { S_INT = 1, S_LONG = 5, S_TIMER = 10, S_A = 20, S_B = 22, S_VAL = 24, S_COUNT = 28, S_T = 34,
	       S_MAIN = 36, S_CB = 41 };
	const uint32_t types[] = {
		S_INT, KIND(BTF_KIND_INT, 0), 4, 1u << 24 | 32,
		S_LONG, KIND(BTF_KIND_INT, 0), 8, 1u << 24 | 64,
		S_TIMER, KIND(BTF_KIND_STRUCT, 2), 16, S_A, T_LONG, 0, S_B, T_LONG, 64,
		S_VAL, KIND(BTF_KIND_STRUCT, 2), 24, S_COUNT, T_LONG, 0, S_T, T_TIMER, 64,
		0, KIND(BTF_KIND_FUNC_PROTO, 0), T_INT,
		S_MAIN, KIND(BTF_KIND_FUNC, 1), T_PROTO,
		S_CB, KIND(BTF_KIND_FUNC, 0), T_PROTO,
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

static char log_buf[16384];

int main(void)
{
	int btf = load_btf();
	union bpf_attr a;

	CHECK(btf >= 0);
	if (btf < 0)
		return utest_result();
	memset(&a, 0, sizeof(a));
	a.map_type = BPF_MAP_TYPE_ARRAY;
	a.key_size = 4;
	a.value_size = 24;
	a.max_entries = 1;
	a.btf_fd = (uint32_t)btf;
	a.btf_key_type_id = T_INT;
	a.btf_value_type_id = T_VAL;
	int m = (int)sys_bpf(BPF_MAP_CREATE, &a, sizeof(a));
	CHECK(m >= 0);

	/* The callback starts at instruction 62; the function load sits at
	 * 38. */
	const struct bpf_insn prog[] = {
		ST_W(BPF_REG_10, -4, 0),
		MOV64_REG(BPF_REG_2, BPF_REG_10),
		ADD64_IMM(BPF_REG_2, -4),
		LD_MAP_FD(BPF_REG_1, m),
		CALL(BPF_FUNC_map_lookup_elem),
		JNE_IMM(BPF_REG_0, 0, 2),
		MOV64_IMM(BPF_REG_0, 1),
		EXIT(),
		MOV64_REG(BPF_REG_6, BPF_REG_0),
		/* 10: init on the monotonic clock */
		TIMER_R1(),
		LD_MAP_FD(BPF_REG_2, m),
		MOV64_IMM(BPF_REG_3, 1),
		CALL(BPF_FUNC_timer_init),
		EXPECT_R0(0, 2),
		/* 19: again */
		TIMER_R1(),
		LD_MAP_FD(BPF_REG_2, m),
		MOV64_IMM(BPF_REG_3, 1),
		CALL(BPF_FUNC_timer_init),
		EXPECT_R0(-EBUSY, 3),
		/* 28: a start without a callback */
		TIMER_R1(),
		MOV64_IMM(BPF_REG_2, 1000000),
		MOV64_IMM(BPF_REG_3, 0),
		CALL(BPF_FUNC_timer_start),
		EXPECT_R0(-EINVAL, 4),
		/* 36: the callback */
		TIMER_R1(),
		LD_FUNC(BPF_REG_2, 62 - 38 - 1),
		CALL(BPF_FUNC_timer_set_callback),
		EXPECT_R0(0, 5),
		/* 44: a millisecond ahead */
		TIMER_R1(),
		MOV64_IMM(BPF_REG_2, 1000000),
		MOV64_IMM(BPF_REG_3, 0),
		CALL(BPF_FUNC_timer_start),
		EXPECT_R0(0, 6),
		/* 52: unknown flags */
		TIMER_R1(),
		MOV64_IMM(BPF_REG_2, 1000000),
		MOV64_IMM(BPF_REG_3, 4),
		CALL(BPF_FUNC_timer_start),
		EXPECT_R0(-EINVAL, 7),
		MOV64_IMM(BPF_REG_0, 0),
		EXIT(),
		/* 62: the callback (map, key, value) counts in the value */
		LDX_DW(BPF_REG_1, BPF_REG_3, 0),
		ADD64_IMM(BPF_REG_1, 1),
		STX_DW(BPF_REG_3, BPF_REG_1, 0),
		MOV64_IMM(BPF_REG_0, 0),
		EXIT(),
	};
	_Static_assert(sizeof(prog) / sizeof(prog[0]) == 67, "the callback's offset");
	const uint32_t funcs[] = {0, T_MAIN, 62, T_CB};

	memset(&a, 0, sizeof(a));
	a.prog_type = BPF_PROG_TYPE_SYSCALL;
	a.prog_flags = BPF_F_SLEEPABLE;
	a.insns = (uint64_t)(uintptr_t)prog;
	a.insn_cnt = sizeof(prog) / sizeof(prog[0]);
	a.license = (uint64_t)(uintptr_t)"GPL";
	a.log_buf = (uint64_t)(uintptr_t)log_buf;
	a.log_size = sizeof(log_buf);
	a.log_level = 1;
	a.prog_btf_fd = (uint32_t)btf;
	a.func_info = (uint64_t)(uintptr_t)funcs;
	a.func_info_cnt = 2;
	a.func_info_rec_size = 8;
	int fd = (int)sys_bpf(BPF_PROG_LOAD, &a, sizeof(a));
	CHECK(fd >= 0);
	if (fd < 0)
		printf("# load: %s\n", log_buf);

	if (fd >= 0) {
		uint32_t key = 0;
		uint64_t v[3];
		struct timespec ts = {0, 10 * 1000 * 1000};

		memset(&a, 0, sizeof(a));
		a.test.prog_fd = (uint32_t)fd;
		CHECK_EQ(sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof(a)), 0);
		CHECK_EQ(a.test.retval, 0);
		/* The callback runs once; up to ten seconds on a loaded host. */
		memset(v, 0, sizeof(v));
		for (int i = 0; i < 1000; i++) {
			memset(&a, 0, sizeof(a));
			a.map_fd = (uint32_t)m;
			a.key = (uint64_t)(uintptr_t)&key;
			a.value = (uint64_t)(uintptr_t)v;
			CHECK_EQ(sys_bpf(BPF_MAP_LOOKUP_ELEM, &a, sizeof(a)), 0);
			if (v[0])
				break;
			nanosleep(&ts, NULL);
		}
		CHECK_EQ(v[0], 1);
		/* The timer itself reads back as zero. */
		CHECK_EQ(v[1], 0);
		CHECK_EQ(v[2], 0);
		close(fd);
	}
	close(m);
	close(btf);
	return utest_result();
}
