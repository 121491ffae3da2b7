/* Kernel functions called from BPF programs, from user space: a syscall
 * program calls bpf_modify_return_test_tp, found by name in the kernel's
 * type information, and returns what it returned; RCU sections and
 * preemption-disabled regions opened and closed by kernel functions must
 * be closed before the program ends; bpf_rdonly_cast retypes a number
 * as a kernel struct to read through; a kernel function no
 * set offers is refused with the log naming it, and with the JIT off a
 * program calling a kernel function is refused, as only compiled code
 * calls them. Dynamic pointers through kernel functions: a window
 * adjusted, sized, cloned and sliced reads the right bytes; a read-only
 * slice is not written, a slice dies with its pointer, and so does the
 * direct data of a ring-buffer record once it is submitted. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <uapi/korvu/bpf.h>
#include <uapi/korvu/btf.h>

#include "utest.h"

#define ENOTSUPP 524

static long sys_bpf(int cmd, union bpf_attr *attr, unsigned int size) { return syscall(SYS_bpf, cmd, attr, size); }

static uint8_t *blob;
static ssize_t blob_size;

static void read_kernel_btf(void)
{
	const char *path = "/sys/kernel/btf/vmkorvu";
	struct stat st;
	ssize_t n;
	int fd;

	if (access("/sys/kernel", F_OK)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
	}
	CHECK_EQ(stat(path, &st), 0);
	blob = malloc((size_t)st.st_size + 1);
	fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	while (blob && fd >= 0 && (n = read(fd, blob + blob_size, (size_t)st.st_size + 1 - (size_t)blob_size)) > 0)
		blob_size += n;
	close(fd);
	CHECK_EQ(blob_size, st.st_size);
}

/* Bytes a type record's kind adds after its common part. */
static size_t btf_type_extra(const struct btf_type *t)
{
	uint32_t vlen = BTF_INFO_VLEN(t->info);

	switch (BTF_INFO_KIND(t->info)) {
	case BTF_KIND_INT:
	case BTF_KIND_VAR:
	case BTF_KIND_DECL_TAG:
		return 4;
	case BTF_KIND_ARRAY:
		return 12;
	case BTF_KIND_STRUCT:
	case BTF_KIND_UNION:
	case BTF_KIND_DATASEC:
	case BTF_KIND_ENUM64:
		return 12 * (size_t)vlen;
	case BTF_KIND_ENUM:
	case BTF_KIND_FUNC_PROTO:
		return 8 * (size_t)vlen;
	default:
		return 0;
	}
}

/* The BTF id of the type of that kind and name, or 0. */
static int32_t type_id(const char *name, uint32_t kind)
{
	struct btf_header hdr;
	const uint8_t *p, *end;
	const char *strs;
	int32_t id = 1;

	if (blob_size < (ssize_t)sizeof(hdr))
		return 0;
	memcpy(&hdr, blob, sizeof(hdr));
	p = blob + hdr.hdr_len + hdr.type_off;
	end = p + hdr.type_len;
	strs = (const char *)blob + hdr.hdr_len + hdr.str_off;
	while (p + sizeof(struct btf_type) <= end) {
		struct btf_type t;

		memcpy(&t, p, sizeof(t));
		if (BTF_INFO_KIND(t.info) == kind && !strcmp(strs + t.name_off, name))
			return id;
		p += sizeof(t) + btf_type_extra(&t);
		id++;
	}
	return 0;
}

static int32_t func_id(const char *name) { return type_id(name, BTF_KIND_FUNC); }

#define INSN(c, d, s, o, i) ((struct bpf_insn){.code = (c), .dst_reg = (d), .src_reg = (s), .off = (o), .imm = (i)})
#define MOV64_IMM(d, i) INSN(BPF_ALU64 | BPF_MOV | BPF_K, d, 0, 0, i)
#define KFUNC_CALL(id) INSN(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, 0, id)
#define EXIT() INSN(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)
#define MOV64_REG(d, s) INSN(BPF_ALU64 | BPF_MOV | BPF_X, d, s, 0, 0)
#define ADD64_IMM(d, i) INSN(BPF_ALU64 | BPF_ADD | BPF_K, d, 0, 0, i)
#define ADD64_REG(d, s) INSN(BPF_ALU64 | BPF_ADD | BPF_X, d, s, 0, 0)
#define LSH64_IMM(d, i) INSN(BPF_ALU64 | BPF_LSH | BPF_K, d, 0, 0, i)
#define FP_PTR(d, off) MOV64_REG(d, BPF_REG_10), ADD64_IMM(d, off)
#define ST_DW(d, o, i) INSN(BPF_ST | BPF_MEM | BPF_DW, d, 0, o, i)
#define ST_B(d, o, i) INSN(BPF_ST | BPF_MEM | BPF_B, d, 0, o, i)
#define LDX_B(d, s, o) INSN(BPF_LDX | BPF_MEM | BPF_B, d, s, o, 0)
#define JEQ_IMM(d, i, o) INSN(BPF_JMP | BPF_JEQ | BPF_K, d, 0, o, i)
#define JNE_IMM(d, i, o) INSN(BPF_JMP | BPF_JNE | BPF_K, d, 0, o, i)
#define CALL(id) INSN(BPF_JMP | BPF_CALL, 0, 0, 0, id)
/* A local dynamic pointer at fp-32 over the 16 bytes 0..15 at fp-16. */
#define LOCAL_DYNPTR()                                                                                 \
	ST_DW(BPF_REG_10, -16, 0x03020100), ST_DW(BPF_REG_10, -8, 0x0b0a0908), FP_PTR(BPF_REG_1, -16), \
		MOV64_IMM(BPF_REG_2, 16), MOV64_IMM(BPF_REG_3, 0), FP_PTR(BPF_REG_4, -32),            \
		CALL(BPF_FUNC_dynptr_from_mem)

static char log_buf[8192];

static int load(const struct bpf_insn *prog, uint32_t cnt)
{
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
	return (int)sys_bpf(BPF_PROG_LOAD, &a, sizeof(a));
}

/* Loads "r1 = arg; call id; exit" as a syscall program. */
static int load_call(int32_t id, int32_t arg)
{
	const struct bpf_insn prog[] = {MOV64_IMM(1, arg), KFUNC_CALL(id), EXIT()};

	return load(prog, 3);
}

static uint32_t test_run(int fd)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.test.prog_fd = (uint32_t)fd;
	CHECK_EQ(sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof(a)), 0);
	return a.test.retval;
}

static void check_dynptr_kfuncs(void)
{
	int32_t adjust = func_id("bpf_dynptr_adjust"), size = func_id("bpf_dynptr_size");
	int32_t slice = func_id("bpf_dynptr_slice"), slice_rdwr = func_id("bpf_dynptr_slice_rdwr");
	int32_t clone = func_id("bpf_dynptr_clone"), rdonly = func_id("bpf_dynptr_is_rdonly");
	int fd;

	CHECK(adjust > 0 && size > 0 && slice > 0 && slice_rdwr > 0 && clone > 0 && rdonly > 0);
	/* Window [2, 10) of bytes 0..15, cloned to fp-48: the clone's size
	 * (8) times 256, plus the byte at window offset 1 (3) read through a
	 * read-only slice of the clone, plus 16 times is_rdonly (0). */
	const struct bpf_insn window[] = {
		LOCAL_DYNPTR(),
		FP_PTR(BPF_REG_1, -32),
		MOV64_IMM(BPF_REG_2, 2),
		MOV64_IMM(BPF_REG_3, 10),
		KFUNC_CALL(adjust),
		JNE_IMM(BPF_REG_0, 0, 27),
		FP_PTR(BPF_REG_1, -32),
		FP_PTR(BPF_REG_2, -48),
		KFUNC_CALL(clone),
		JNE_IMM(BPF_REG_0, 0, 21),
		FP_PTR(BPF_REG_1, -48),
		KFUNC_CALL(size),
		MOV64_REG(BPF_REG_6, BPF_REG_0),
		LSH64_IMM(BPF_REG_6, 8),
		FP_PTR(BPF_REG_1, -48),
		KFUNC_CALL(rdonly),
		LSH64_IMM(BPF_REG_0, 4),
		ADD64_REG(BPF_REG_6, BPF_REG_0),
		FP_PTR(BPF_REG_1, -48),
		MOV64_IMM(BPF_REG_2, 1),
		MOV64_IMM(BPF_REG_3, 0),
		MOV64_IMM(BPF_REG_4, 4),
		KFUNC_CALL(slice),
		JEQ_IMM(BPF_REG_0, 0, 4),
		LDX_B(BPF_REG_1, BPF_REG_0, 0),
		ADD64_REG(BPF_REG_6, BPF_REG_1),
		MOV64_REG(BPF_REG_0, BPF_REG_6),
		EXIT(),
		MOV64_IMM(BPF_REG_0, 1),
		EXIT(),
	};
	fd = load(window, sizeof(window) / sizeof(window[0]));
	CHECK(fd >= 0);
	if (fd < 0)
		fprintf(stderr, "%s", log_buf);
	else
		CHECK_EQ(test_run(fd), 8 * 256 + 3u);
	close(fd);

	/* A writable slice may be written; a read-only one may not. */
	for (int writable = 1; writable >= 0; writable--) {
		const struct bpf_insn write[] = {
			LOCAL_DYNPTR(),
			FP_PTR(BPF_REG_1, -32),
			MOV64_IMM(BPF_REG_2, 0),
			MOV64_IMM(BPF_REG_3, 0),
			MOV64_IMM(BPF_REG_4, 4),
			KFUNC_CALL(writable ? slice_rdwr : slice),
			JEQ_IMM(BPF_REG_0, 0, 1),
			ST_B(BPF_REG_0, 0, 0x55),
			LDX_B(BPF_REG_0, BPF_REG_10, -16),
			EXIT(),
		};
		if (!writable) {
			CHECK_ERR(load(write, sizeof(write) / sizeof(write[0])), EACCES);
			continue;
		}
		fd = load(write, sizeof(write) / sizeof(write[0]));
		CHECK(fd >= 0);
		if (fd >= 0)
			CHECK_EQ(test_run(fd), 0x55u);
		close(fd);
	}

	/* A slice is gone once its pointer is made again over other bytes. */
	const struct bpf_insn stale[] = {
		LOCAL_DYNPTR(),
		FP_PTR(BPF_REG_1, -32),
		MOV64_IMM(BPF_REG_2, 0),
		MOV64_IMM(BPF_REG_3, 0),
		MOV64_IMM(BPF_REG_4, 4),
		KFUNC_CALL(slice),
		JEQ_IMM(BPF_REG_0, 0, 10),
		MOV64_REG(BPF_REG_6, BPF_REG_0),
		FP_PTR(BPF_REG_1, -16),
		MOV64_IMM(BPF_REG_2, 8),
		MOV64_IMM(BPF_REG_3, 0),
		FP_PTR(BPF_REG_4, -32),
		CALL(BPF_FUNC_dynptr_from_mem),
		LDX_B(BPF_REG_0, BPF_REG_6, 0),
		EXIT(),
		MOV64_IMM(BPF_REG_0, 0),
		EXIT(),
	};
	CHECK_ERR(load(stale, sizeof(stale) / sizeof(stale[0])), EACCES);
	CHECK(strstr(log_buf, "R6 invalid mem access") != NULL);

	/* A ring-buffer record's direct data dies with its submission. */
	union bpf_attr a;
	memset(&a, 0, sizeof(a));
	a.map_type = BPF_MAP_TYPE_RINGBUF;
	a.max_entries = 4096;
	int rb = (int)sys_bpf(BPF_MAP_CREATE, &a, sizeof(a));
	CHECK(rb >= 0);
	for (int late = 0; late <= 1; late++) {
		const struct bpf_insn rec[] = {
			INSN(BPF_LD | BPF_IMM | BPF_DW, BPF_REG_1, BPF_PSEUDO_MAP_FD, 0, rb),
			INSN(0, 0, 0, 0, 0),
			MOV64_IMM(BPF_REG_2, 8),
			MOV64_IMM(BPF_REG_3, 0),
			FP_PTR(BPF_REG_4, -16),
			CALL(BPF_FUNC_ringbuf_reserve_dynptr),
			FP_PTR(BPF_REG_1, -16),
			MOV64_IMM(BPF_REG_2, 0),
			MOV64_IMM(BPF_REG_3, 8),
			CALL(BPF_FUNC_dynptr_data),
			MOV64_REG(BPF_REG_6, BPF_REG_0),
			late ? MOV64_IMM(BPF_REG_7, 0) : JEQ_IMM(BPF_REG_6, 0, 1),
			late ? MOV64_IMM(BPF_REG_7, 0) : ST_B(BPF_REG_6, 0, 1),
			FP_PTR(BPF_REG_1, -16),
			MOV64_IMM(BPF_REG_2, 0),
			CALL(BPF_FUNC_ringbuf_submit_dynptr),
			late ? JEQ_IMM(BPF_REG_6, 0, 1) : MOV64_IMM(BPF_REG_7, 0),
			late ? ST_B(BPF_REG_6, 0, 1) : MOV64_IMM(BPF_REG_7, 0),
			MOV64_IMM(BPF_REG_0, 0),
			EXIT(),
		};
		if (late) {
			CHECK_ERR(load(rec, sizeof(rec) / sizeof(rec[0])), EACCES);
		} else {
			fd = load(rec, sizeof(rec) / sizeof(rec[0]));
			CHECK(fd >= 0);
			if (fd < 0)
				fprintf(stderr, "%s", log_buf);
			close(fd);
		}
	}
	close(rb);
}

int main(void)
{
	const char *enable = "/proc/sys/net/core/bpf_jit_enable";
	static const int32_t nonces[] = {0, 1, 0x5eed, -7, 0x7fffffff};
	int32_t tp, other;
	int fd;

	utest_need_proc();
	read_kernel_btf();
	tp = func_id("bpf_modify_return_test_tp");
	other = func_id("bpf_get_btf_vmkorvu");
	CHECK(tp > 0);
	CHECK(other > 0);

	/* The nonce goes in as a number and comes back as the result. */
	for (size_t i = 0; i < sizeof(nonces) / sizeof(nonces[0]); i++) {
		fd = load_call(tp, nonces[i]);
		CHECK(fd >= 0);
		if (fd < 0) {
			fprintf(stderr, "%s", log_buf);
			continue;
		}
		CHECK_EQ(test_run(fd), (uint32_t)nonces[i]);
		close(fd);
	}

	/* An RCU section and a preemption-disabled region, closed on the
	 * way out; left open, the program is refused. */
	int32_t rcu_lock = func_id("bpf_rcu_read_lock"), rcu_unlock = func_id("bpf_rcu_read_unlock");
	int32_t pdis = func_id("bpf_preempt_disable"), pen = func_id("bpf_preempt_enable");
	CHECK(rcu_lock > 0 && rcu_unlock > 0 && pdis > 0 && pen > 0);
	const struct bpf_insn sections[] = {KFUNC_CALL(rcu_lock), KFUNC_CALL(pdis), KFUNC_CALL(pen),
					    KFUNC_CALL(rcu_unlock), MOV64_IMM(0, 7), EXIT()};
	fd = load(sections, 6);
	CHECK(fd >= 0);
	if (fd >= 0)
		CHECK_EQ(test_run(fd), 7u);
	close(fd);
	const struct bpf_insn open_rcu[] = {KFUNC_CALL(rcu_lock), MOV64_IMM(0, 0), EXIT()};
	CHECK_ERR(load(open_rcu, 3), EINVAL);
	CHECK(strstr(log_buf, "bpf_rcu_read_unlock is missing\n") != NULL);
	const struct bpf_insn open_preempt[] = {KFUNC_CALL(pdis), MOV64_IMM(0, 0), EXIT()};
	CHECK_ERR(load(open_preempt, 3), EINVAL);
	CHECK(strstr(log_buf, "1 bpf_preempt_enable is missing\n") != NULL);

	/* A read-only cast retypes its argument; reads through a cast of
	 * NULL give 0. */
	int32_t cast = func_id("bpf_rdonly_cast"), task = type_id("task_struct", BTF_KIND_STRUCT);
	CHECK(cast > 0 && task > 0);
	const struct bpf_insn retyped[] = {MOV64_IMM(1, 1234), MOV64_IMM(2, task), KFUNC_CALL(cast), EXIT()};
	fd = load(retyped, 4);
	CHECK(fd >= 0);
	if (fd >= 0)
		CHECK_EQ(test_run(fd), 1234u);
	close(fd);
	const struct bpf_insn read_null[] = {MOV64_IMM(1, 0), MOV64_IMM(2, task), KFUNC_CALL(cast),
					     INSN(BPF_LDX | BPF_MEM | BPF_W, 0, 0, 0, 0), EXIT()};
	fd = load(read_null, 5);
	CHECK(fd >= 0);
	if (fd >= 0)
		CHECK_EQ(test_run(fd), 0u);
	close(fd);

	/* A function in the BTF that no set offers. */
	CHECK_ERR(load_call(other, 0), EACCES);
	CHECK(strstr(log_buf, "calling kernel function bpf_get_btf_vmkorvu is not allowed\n") != NULL);

	/* The interpreter does not call kernel functions. */
	CHECK_EQ(utest_write_file(enable, "0"), 0);
	CHECK_ERR(load_call(tp, 1), ENOTSUPP);
	CHECK(strstr(log_buf, "JIT is required for calling kernel function\n") != NULL);
	CHECK_EQ(utest_write_file(enable, "1"), 0);
	fd = load_call(tp, 3);
	CHECK(fd >= 0);
	if (fd >= 0)
		CHECK_EQ(test_run(fd), 3u);
	close(fd);
	check_dynptr_kfuncs();
	free(blob);
	return utest_result();
}
