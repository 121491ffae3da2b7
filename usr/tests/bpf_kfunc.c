/* Kernel functions called from BPF programs, from user space: a syscall
 * program calls bpf_modify_return_test_tp, found by name in the kernel's
 * type information, and returns what it returned; RCU sections and
 * preemption-disabled regions opened and closed by kernel functions must
 * be closed before the program ends; bpf_rdonly_cast retypes a number
 * as a kernel struct to read through; a kernel function no
 * set offers is refused with the log naming it, and with the JIT off a
 * program calling a kernel function is refused, as only compiled code
 * calls them. */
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
	free(blob);
	return utest_result();
}
