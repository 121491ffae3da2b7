/* The base helpers called from a loaded program: a system-call program
 * updates, looks up, changes in place and deletes hash map elements,
 * pushes and pops a queue, reads its own thread and process ids, the
 * processor and the clock, parses a number with bpf_strtol and formats
 * one with bpf_snprintf from a format in a frozen read-only map, and
 * leaves each result in its context for the test to compare. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <uapi/korvu/bpf.h>

#include "utest.h"

static long sys_bpf(int cmd, union bpf_attr *attr, unsigned int size) { return syscall(SYS_bpf, cmd, attr, size); }

#define INSN(c, d, s, o, i) ((struct bpf_insn){.code = (c), .dst_reg = (d), .src_reg = (s), .off = (o), .imm = (i)})
#define MOV64_IMM(d, i) INSN(BPF_ALU64 | BPF_MOV | BPF_K, d, 0, 0, i)
#define MOV64_REG(d, s) INSN(BPF_ALU64 | BPF_MOV | BPF_X, d, s, 0, 0)
#define ADD64_IMM(d, i) INSN(BPF_ALU64 | BPF_ADD | BPF_K, d, 0, 0, i)
#define LDX_DW(d, s, o) INSN(BPF_LDX | BPF_MEM | BPF_DW, d, s, o, 0)
#define STX_DW(d, s, o) INSN(BPF_STX | BPF_MEM | BPF_DW, d, s, o, 0)
#define ST_DW(d, o, i) INSN(BPF_ST | BPF_MEM | BPF_DW, d, 0, o, i)
#define ST_W(d, o, i) INSN(BPF_ST | BPF_MEM | BPF_W, d, 0, o, i)
#define JEQ_IMM(d, i, o) INSN(BPF_JMP | BPF_JEQ | BPF_K, d, 0, o, i)
#define CALL(id) INSN(BPF_JMP | BPF_CALL, 0, 0, 0, id)
#define EXIT() INSN(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)
/* Two instructions: a map by descriptor, or the address of its value. */
#define LD_MAP_FD(d, fd) INSN(BPF_LD | BPF_IMM | BPF_DW, d, BPF_PSEUDO_MAP_FD, 0, fd), INSN(0, 0, 0, 0, 0)
#define LD_MAP_VALUE(d, fd, off) INSN(BPF_LD | BPF_IMM | BPF_DW, d, BPF_PSEUDO_MAP_VALUE, 0, fd), INSN(0, 0, 0, 0, off)
/* Register d points at off bytes from the frame pointer. */
#define FP_PTR(d, off) MOV64_REG(d, BPF_REG_10), ADD64_IMM(d, off)
/* Register s goes into the context's slot, where the test reads it back. */
#define OUT(slot, s) STX_DW(BPF_REG_6, s, (slot) * 8)

static int map_create(uint32_t type, uint32_t key_size, uint32_t value_size, uint32_t max, uint32_t flags)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.map_type = type;
	a.key_size = key_size;
	a.value_size = value_size;
	a.max_entries = max;
	a.map_flags = flags;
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

static char log_buf[16384];

enum {
	R_UPDATE,
	R_OLD_VALUE,
	R_PID_TGID,
	R_STRTOL,
	R_STRTOL_VALUE,
	R_DELETE_MISSING,
	R_PUSH,
	R_POP,
	R_POPPED,
	R_CPU,
	R_T0,
	R_T1,
	R_SNPRINTF,
	R_TEXT,
	R_TEXT2,
	R_COUNT,
};

static void check_helpers(void)
{
	int hash = map_create(BPF_MAP_TYPE_HASH, 4, 8, 16, 0);
	int queue = map_create(BPF_MAP_TYPE_QUEUE, 0, 8, 4, 0);
	int fmt = map_create(BPF_MAP_TYPE_ARRAY, 4, 16, 1, BPF_F_RDONLY_PROG);
	char fmt_text[16] = "pid %d!";
	uint32_t key = 0;
	union bpf_attr a;

	CHECK(hash >= 0 && queue >= 0 && fmt >= 0);
	CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, fmt, &key, fmt_text, BPF_ANY), 0);
	memset(&a, 0, sizeof(a));
	a.map_fd = (uint32_t)fmt;
	CHECK_EQ(sys_bpf(BPF_MAP_FREEZE, &a, sizeof(a)), 0);

	struct bpf_insn insns[] = {
		MOV64_REG(BPF_REG_6, BPF_REG_1),
		/* Key 7 set to 100, then its value raised by one through the
		 * pointer the lookup gives. */
		ST_W(BPF_REG_10, -4, 7),
		ST_DW(BPF_REG_10, -16, 100),
		LD_MAP_FD(BPF_REG_1, hash),
		FP_PTR(BPF_REG_2, -4),
		FP_PTR(BPF_REG_3, -16),
		MOV64_IMM(BPF_REG_4, BPF_ANY),
		CALL(BPF_FUNC_map_update_elem),
		OUT(R_UPDATE, BPF_REG_0),
		LD_MAP_FD(BPF_REG_1, hash),
		FP_PTR(BPF_REG_2, -4),
		CALL(BPF_FUNC_map_lookup_elem),
		JEQ_IMM(BPF_REG_0, 0, 4),
		LDX_DW(BPF_REG_1, BPF_REG_0, 0),
		OUT(R_OLD_VALUE, BPF_REG_1),
		ADD64_IMM(BPF_REG_1, 1),
		STX_DW(BPF_REG_0, BPF_REG_1, 0),
		/* The task's process and thread ids. */
		CALL(BPF_FUNC_get_current_pid_tgid),
		OUT(R_PID_TGID, BPF_REG_0),
		/* Two blanks and -0x10 in base 0: seven bytes taken, -16 stored. */
		ST_W(BPF_REG_10, -24, 0x302d2020),
		ST_W(BPF_REG_10, -20, 0x00303178),
		FP_PTR(BPF_REG_1, -24),
		MOV64_IMM(BPF_REG_2, 7),
		MOV64_IMM(BPF_REG_3, 0),
		FP_PTR(BPF_REG_4, -32),
		CALL(BPF_FUNC_strtol),
		OUT(R_STRTOL, BPF_REG_0),
		LDX_DW(BPF_REG_1, BPF_REG_10, -32),
		OUT(R_STRTOL_VALUE, BPF_REG_1),
		/* Key 8 was never added: its deletion finds nothing. */
		ST_W(BPF_REG_10, -4, 8),
		LD_MAP_FD(BPF_REG_1, hash),
		FP_PTR(BPF_REG_2, -4),
		CALL(BPF_FUNC_map_delete_elem),
		OUT(R_DELETE_MISSING, BPF_REG_0),
		/* 55 pushed on the queue and popped back. */
		ST_DW(BPF_REG_10, -16, 55),
		LD_MAP_FD(BPF_REG_1, queue),
		FP_PTR(BPF_REG_2, -16),
		MOV64_IMM(BPF_REG_3, 0),
		CALL(BPF_FUNC_map_push_elem),
		OUT(R_PUSH, BPF_REG_0),
		LD_MAP_FD(BPF_REG_1, queue),
		FP_PTR(BPF_REG_2, -40),
		CALL(BPF_FUNC_map_pop_elem),
		OUT(R_POP, BPF_REG_0),
		LDX_DW(BPF_REG_1, BPF_REG_10, -40),
		OUT(R_POPPED, BPF_REG_1),
		/* The processor's number and two clock readings in order. */
		CALL(BPF_FUNC_get_smp_processor_id),
		OUT(R_CPU, BPF_REG_0),
		CALL(BPF_FUNC_ktime_get_ns),
		OUT(R_T0, BPF_REG_0),
		CALL(BPF_FUNC_ktime_get_ns),
		OUT(R_T1, BPF_REG_0),
		/* The frozen map's format with one 8-byte argument, 42, into 16
		 * bytes of the stack: the text and its NUL take 8. */
		ST_DW(BPF_REG_10, -64, 0),
		ST_DW(BPF_REG_10, -56, 0),
		ST_DW(BPF_REG_10, -48, 42),
		FP_PTR(BPF_REG_1, -64),
		MOV64_IMM(BPF_REG_2, 16),
		LD_MAP_VALUE(BPF_REG_3, fmt, 0),
		FP_PTR(BPF_REG_4, -48),
		MOV64_IMM(BPF_REG_5, 8),
		CALL(BPF_FUNC_snprintf),
		OUT(R_SNPRINTF, BPF_REG_0),
		LDX_DW(BPF_REG_1, BPF_REG_10, -64),
		OUT(R_TEXT, BPF_REG_1),
		LDX_DW(BPF_REG_1, BPF_REG_10, -56),
		OUT(R_TEXT2, BPF_REG_1),
		MOV64_IMM(BPF_REG_0, 0),
		EXIT(),
	};
	memset(&a, 0, sizeof(a));
	a.prog_type = BPF_PROG_TYPE_SYSCALL;
	a.prog_flags = BPF_F_SLEEPABLE;
	a.insns = (uint64_t)(uintptr_t)insns;
	a.insn_cnt = sizeof(insns) / sizeof(insns[0]);
	a.license = (uint64_t)(uintptr_t)"GPL";
	a.log_level = 1;
	a.log_buf = (uint64_t)(uintptr_t)log_buf;
	a.log_size = sizeof(log_buf);
	int prog = (int)sys_bpf(BPF_PROG_LOAD, &a, sizeof(a));
	CHECK(prog >= 0);
	if (prog < 0) {
		printf("# %s\n", log_buf);
		return;
	}

	uint64_t ctx[R_COUNT];
	memset(ctx, 0xee, sizeof(ctx));
	memset(&a, 0, sizeof(a));
	a.test.prog_fd = (uint32_t)prog;
	a.test.ctx_in = (uint64_t)(uintptr_t)ctx;
	a.test.ctx_size_in = sizeof(ctx);
	CHECK_EQ(sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof(a)), 0);
	CHECK_EQ(a.test.retval, 0);
	CHECK_EQ(ctx[R_UPDATE], 0);
	CHECK_EQ(ctx[R_OLD_VALUE], 100);
	CHECK_EQ(ctx[R_PID_TGID], (uint64_t)getpid() << 32 | (uint32_t)syscall(SYS_gettid));
	CHECK_EQ(ctx[R_STRTOL], 7);
	CHECK_EQ((int64_t)ctx[R_STRTOL_VALUE], -16);
	CHECK_EQ((int64_t)ctx[R_DELETE_MISSING], -ENOENT);
	CHECK_EQ(ctx[R_PUSH], 0);
	CHECK_EQ(ctx[R_POP], 0);
	CHECK_EQ(ctx[R_POPPED], 55);
	CHECK(ctx[R_CPU] < (uint64_t)sysconf(_SC_NPROCESSORS_CONF));
	CHECK(ctx[R_T0] > 0 && ctx[R_T1] >= ctx[R_T0]);
	CHECK_EQ(ctx[R_SNPRINTF], 8);
	CHECK(!memcmp(&ctx[R_TEXT], "pid 42!", 8));

	/* The program's change in place is the map's value. */
	uint64_t v = 0;
	key = 7;
	CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, hash, &key, &v, 0), 0);
	CHECK_EQ(v, 101);
	close(prog);
	close(fmt);
	close(queue);
	close(hash);
}

int main(void)
{
	check_helpers();
	return utest_result();
}
