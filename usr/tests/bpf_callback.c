/* Callbacks from user space: a syscall program passes one of its own
 * functions to bpf_loop, which the program's type information names
 * with the main function. The callback adds index + 1 to a counter on
 * the caller's stack, and the program returns the counter, or what
 * bpf_loop returned: the count, -EINVAL for flags, -E2BIG past its
 * limit. A callback returning 2 is refused with the range it must keep,
 * a function address without type information is refused, and with the
 * JIT off so is every program with a callback, as the interpreter
 * calls none. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>

#include <uapi/korvu/bpf.h>
#include <uapi/korvu/btf.h>

#include "utest.h"

static long sys_bpf(int cmd, union bpf_attr *attr, unsigned int size) { return syscall(SYS_bpf, cmd, attr, size); }

#define INSN(c, d, s, o, i) ((struct bpf_insn){.code = (c), .dst_reg = (d), .src_reg = (s), .off = (o), .imm = (i)})
#define MOV64_IMM(d, i) INSN(BPF_ALU64 | BPF_MOV | BPF_K, d, 0, 0, i)
#define MOV64_REG(d, s) INSN(BPF_ALU64 | BPF_MOV | BPF_X, d, s, 0, 0)
#define ADD64_IMM(d, i) INSN(BPF_ALU64 | BPF_ADD | BPF_K, d, 0, 0, i)
#define ADD64_REG(d, s) INSN(BPF_ALU64 | BPF_ADD | BPF_X, d, s, 0, 0)
#define LDX_DW(d, s, o) INSN(BPF_LDX | BPF_MEM | BPF_DW, d, s, o, 0)
#define STX_DW(d, s, o) INSN(BPF_STX | BPF_MEM | BPF_DW, d, s, o, 0)
#define ST_DW(d, o, i) INSN(BPF_ST | BPF_MEM | BPF_DW, d, 0, o, i)
#define CALL(id) INSN(BPF_JMP | BPF_CALL, 0, 0, 0, id)
#define EXIT() INSN(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)

/* int, a prototype int (void), and the functions main and cb of it. */
static const struct {
	struct btf_header hdr;
	uint32_t types[3 + 1 + 3 + 3 + 3];
	char strs[13];
} prog_btf = {
	.hdr = {.magic = BTF_MAGIC, .version = BTF_VERSION, .hdr_len = sizeof(struct btf_header),
		.type_off = 0, .type_len = 13 * 4, .str_off = 13 * 4, .str_len = 13},
	.types = {1, BTF_KIND_INT << 24, 4, BTF_INT_SIGNED << 24 | 32,
		  0, BTF_KIND_FUNC_PROTO << 24, 1,
		  5, BTF_KIND_FUNC << 24 | 1, 2,
		  10, BTF_KIND_FUNC << 24, 2},
	.strs = "\0int\0main\0cb",
};

static char log_buf[16384];

static int load_btf(void)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.btf = (uint64_t)(uintptr_t)&prog_btf;
	/* The blob ends with its strings, before the struct's padding. */
	a.btf_size = (uint32_t)(sizeof(prog_btf.hdr) + sizeof(prog_btf.types) + sizeof(prog_btf.strs));
	a.btf_log_buf = (uint64_t)(uintptr_t)log_buf;
	a.btf_log_size = sizeof(log_buf);
	a.btf_log_level = 1;
	return (int)sys_bpf(BPF_BTF_LOAD, &a, sizeof(a));
}

/* The program with main at 0 and the callback at cb; no function
 * records when btf_fd is negative. */
static int load(const struct bpf_insn *prog, uint32_t cnt, uint32_t cb, int btf_fd)
{
	const uint32_t funcs[] = {0, 3, cb, 4};
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	memset(log_buf, 0, sizeof(log_buf));
	a.prog_type = BPF_PROG_TYPE_SYSCALL;
	a.prog_flags = BPF_F_SLEEPABLE;
	a.insns = (uint64_t)(uintptr_t)prog;
	a.insn_cnt = cnt;
	a.license = (uint64_t)(uintptr_t)"GPL";
	a.log_buf = (uint64_t)(uintptr_t)log_buf;
	a.log_size = sizeof(log_buf);
	a.log_level = 1;
	if (btf_fd >= 0) {
		a.prog_btf_fd = (uint32_t)btf_fd;
		a.func_info = (uint64_t)(uintptr_t)funcs;
		a.func_info_cnt = 2;
		a.func_info_rec_size = 8;
	}
	return (int)sys_bpf(BPF_PROG_LOAD, &a, sizeof(a));
}

static uint32_t test_run(int fd)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.test.prog_fd = (uint32_t)fd;
	CHECK_EQ(sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof(a)), 0);
	return a.test.retval;
}

/* bpf_loop(count, cb, fp-8, flags) with the counter at fp-8 set to 0;
 * returns the counter, or bpf_loop's result when loop_result. The
 * callback adds index + 1 and returns ret. */
static int load_loop(int32_t count, int32_t flags, int loop_result, int32_t ret, int btf_fd)
{
	const struct bpf_insn prog[] = {
		ST_DW(10, -8, 0),
		MOV64_IMM(1, count),
		INSN(BPF_LD | BPF_IMM | BPF_DW, 2, BPF_PSEUDO_FUNC, 0, 7),
		INSN(0, 0, 0, 0, 0),
		MOV64_REG(3, 10),
		ADD64_IMM(3, -8),
		MOV64_IMM(4, flags),
		CALL(BPF_FUNC_loop),
		loop_result ? MOV64_REG(0, 0) : LDX_DW(0, 10, -8),
		EXIT(),
		/* the callback */
		LDX_DW(3, 2, 0),
		ADD64_REG(3, 1),
		ADD64_IMM(3, 1),
		STX_DW(2, 3, 0),
		MOV64_IMM(0, ret),
		EXIT(),
	};
	int fd = load(prog, sizeof(prog) / sizeof(prog[0]), 10, btf_fd);

	if (fd < 0 && errno != EINVAL)
		fprintf(stderr, "%s", log_buf);
	return fd;
}

int main(void)
{
	const char *enable = "/proc/sys/net/core/bpf_jit_enable";
	static const struct {
		int32_t count, flags;
		int loop_result;
		uint32_t ret;
	} runs[] = {
		{5, 0, 0, 15}, /* 1 + 2 + 3 + 4 + 5 */
		{0, 0, 0, 0},
		{5, 0, 1, 5},
		{5, 1, 1, (uint32_t)-EINVAL},
		{8388609, 0, 1, (uint32_t)-E2BIG},
	};
	int btf_fd, fd;

	utest_need_proc();
	btf_fd = load_btf();
	CHECK(btf_fd >= 0);
	if (btf_fd < 0)
		fprintf(stderr, "%s", log_buf);
	for (size_t i = 0; i < sizeof(runs) / sizeof(runs[0]); i++) {
		fd = load_loop(runs[i].count, runs[i].flags, runs[i].loop_result, 0, btf_fd);
		CHECK(fd >= 0);
		if (fd >= 0)
			CHECK_EQ(test_run(fd), runs[i].ret);
		close(fd);
	}

	CHECK_ERR(load_loop(5, 0, 0, 2, btf_fd), EINVAL);
	CHECK(strstr(log_buf, "At callback return the register R0 has smin=2 smax=2 should have been in [0, 1]\n") != NULL);
	CHECK_ERR(load_loop(5, 0, 0, 0, -1), EINVAL);
	CHECK(strstr(log_buf, "missing btf func_info\n") != NULL);

	CHECK_EQ(utest_write_file(enable, "0"), 0);
	CHECK_ERR(load_loop(5, 0, 0, 0, btf_fd), EINVAL);
	CHECK(strstr(log_buf, "callbacks are not allowed in non-JITed programs\n") != NULL);
	CHECK_EQ(utest_write_file(enable, "1"), 0);
	close(btf_fd);
	return utest_result();
}
