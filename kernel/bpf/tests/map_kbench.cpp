// What a program's hash map lookup costs, in guest instructions: a
// loaded and JIT-compiled program reads a key from its context and looks
// it up in a hash map of 1,024 elements through bpf_map_lookup_elem (the
// verifier's rewrite calls the map's own lookup), once per run; and the
// same lookup in an array of 1,024 values, which the verifier inlines. The
// figure includes the program's entry and return; the empty-program case
// gives those alone. A ring buffer reserve and submit of an 8-byte record
// is measured the same way, into a ring large enough for every run's
// record (nothing consumes them).
#include <korvu/bpf.h>
#include <korvu/bpf_insn.h>
#include <korvu/err.h>
#include <korvu/fdtable.h>
#include <korvu/kbench.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/string.h>

namespace {

constexpr u32 nr_elems = 1024;

u64 sink;

int map_with_elems(enum bpf_map_type type)
{
	union bpf_attr attr;
	int fd;

	memset(&attr, 0, sizeof(attr));
	attr.map_type = type;
	attr.key_size = sizeof(u32);
	attr.value_size = sizeof(u64);
	attr.max_entries = nr_elems;
	fd = kern_sys_bpf(BPF_MAP_CREATE, &attr, sizeof(attr));
	for (u32 k = 0; fd >= 0 && k < nr_elems; k++) {
		u64 v = (u64)k * 3;

		memset(&attr, 0, sizeof(attr));
		attr.map_fd = (u32)fd;
		attr.key = (u64)(unsigned long)&k;
		attr.value = (u64)(unsigned long)&v;
		if (kern_sys_bpf(BPF_MAP_UPDATE_ELEM, &attr, sizeof(attr)) < 0) {
			close_fd((unsigned int)fd);
			return -1;
		}
	}
	return fd;
}

/* A system-call program of the given instructions, JIT-compiled; null if
 * it could not be loaded so. */
struct bpf_prog *load(const struct bpf_insn *insns, u32 cnt)
{
	union bpf_attr attr;
	struct bpf_prog *prog;
	int fd;

	memset(&attr, 0, sizeof(attr));
	attr.prog_type = BPF_PROG_TYPE_SYSCALL;
	attr.prog_flags = BPF_F_SLEEPABLE;
	attr.insns = (u64)(unsigned long)insns;
	attr.insn_cnt = cnt;
	attr.license = (u64)(unsigned long)"GPL";
	fd = kern_sys_bpf(BPF_PROG_LOAD, &attr, sizeof(attr));
	if (fd < 0)
		return nullptr;
	prog = bpf_prog_get((u32)fd);
	close_fd((unsigned int)fd);
	if (IS_ERR(prog))
		return nullptr;
	if (!prog->jited) {
		bpf_prog_put(prog);
		return nullptr;
	}
	return prog;
}

void run(struct kbench *b, struct bpf_prog *prog)
{
	u64 sum = 0;

	rcu_read_lock();
	migrate_disable();
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++) {
		u32 key = (u32)(i % nr_elems);

		sum += bpf_prog_run(prog, &key);
	}
	kbench_stop(b);
	migrate_enable();
	rcu_read_unlock();
	WRITE_ONCE(sink, sum);
}

/* Loads the program, closes the map it holds now (if any) and measures
 * it. */
void load_and_run(struct kbench *b, const struct bpf_insn *insns, u32 cnt, int map)
{
	struct bpf_prog *prog = load(insns, cnt);

	if (map >= 0)
		close_fd((unsigned int)map);
	if (!prog)
		KBENCH_SKIP(b, "the program could not be loaded and compiled");
	run(b, prog);
	bpf_prog_put(prog);
}

/* The program of the lookup cases: the value of the key in the context,
 * or 0. */
void lookup_and_run(struct kbench *b, int map)
{
	const struct bpf_insn insns[] = {
		bpf_ldx_mem(BPF_W, BPF_REG_2, BPF_REG_1, 0),
		bpf_stx_mem(BPF_W, BPF_REG_10, BPF_REG_2, -4),
		bpf_insn_make(BPF_LD | BPF_IMM | BPF_DW, BPF_REG_1, BPF_PSEUDO_MAP_FD, 0, map),
		bpf_insn_make(0, 0, 0, 0, 0),
		bpf_mov64_reg(BPF_REG_2, BPF_REG_10),
		bpf_alu64_imm(BPF_ADD, BPF_REG_2, -4),
		bpf_call_helper(BPF_FUNC_map_lookup_elem),
		bpf_insn_make(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 1, 0),
		bpf_ldx_mem(BPF_DW, BPF_REG_0, BPF_REG_0, 0),
		bpf_exit_insn(),
	};
	load_and_run(b, insns, ARRAY_SIZE(insns), map);
}

} // namespace

KBENCH(bpf_hash_lookup_prog, 4000)
{
	int map = map_with_elems(BPF_MAP_TYPE_HASH);

	if (map < 0)
		KBENCH_SKIP(b, "the hash map could not be made");
	lookup_and_run(b, map);
}

KBENCH(bpf_array_lookup_prog, 4000)
{
	int map = map_with_elems(BPF_MAP_TYPE_ARRAY);

	if (map < 0)
		KBENCH_SKIP(b, "the array could not be made");
	lookup_and_run(b, map);
}

KBENCH(bpf_empty_prog, 4000)
{
	const struct bpf_insn insns[] = {
		bpf_mov64_imm(BPF_REG_0, 0),
		bpf_exit_insn(),
	};
	load_and_run(b, insns, ARRAY_SIZE(insns), -1);
}

KBENCH(bpf_ringbuf_reserve_submit_prog, 4000)
{
	union bpf_attr attr;
	int map;

	memset(&attr, 0, sizeof(attr));
	attr.map_type = BPF_MAP_TYPE_RINGBUF;
	/* 4,000 records of 8 bytes, 16 with their headers. */
	attr.max_entries = 128 * 1024;
	map = kern_sys_bpf(BPF_MAP_CREATE, &attr, sizeof(attr));
	if (map < 0)
		KBENCH_SKIP(b, "the ring buffer could not be made");
	const struct bpf_insn insns[] = {
		bpf_ldx_mem(BPF_W, BPF_REG_6, BPF_REG_1, 0),
		bpf_insn_make(BPF_LD | BPF_IMM | BPF_DW, BPF_REG_1, BPF_PSEUDO_MAP_FD, 0, map),
		bpf_insn_make(0, 0, 0, 0, 0),
		bpf_mov64_imm(BPF_REG_2, 8),
		bpf_mov64_imm(BPF_REG_3, 0),
		bpf_call_helper(BPF_FUNC_ringbuf_reserve),
		bpf_insn_make(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 4, 0),
		bpf_stx_mem(BPF_DW, BPF_REG_0, BPF_REG_6, 0),
		bpf_mov64_reg(BPF_REG_1, BPF_REG_0),
		bpf_mov64_imm(BPF_REG_2, 0),
		bpf_call_helper(BPF_FUNC_ringbuf_submit),
		bpf_mov64_imm(BPF_REG_0, 0),
		bpf_exit_insn(),
	};
	load_and_run(b, insns, ARRAY_SIZE(insns), map);
}
