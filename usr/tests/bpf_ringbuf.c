/* Ring buffer maps from user space: a system-call program reserves two
 * records and commits the second first, discards a third and writes a
 * fourth with bpf_ringbuf_output; the test, consuming through the map's
 * mapping as any reader does, gets the kept records in the order they
 * were reserved. A 4096-byte ring takes a 4080-byte record but not a
 * 4088-byte one, and a record placed 8 bytes before the end of the data
 * reads on contiguously through the data's second mapping. Creation and
 * mapping refuse what the map cannot be. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <uapi/korvu/bpf.h>

#include "utest.h"

static long sys_bpf(int cmd, union bpf_attr *attr, unsigned int size) { return syscall(SYS_bpf, cmd, attr, size); }

#define INSN(c, d, s, o, i) ((struct bpf_insn){.code = (c), .dst_reg = (d), .src_reg = (s), .off = (o), .imm = (i)})
#define MOV64_IMM(d, i) INSN(BPF_ALU64 | BPF_MOV | BPF_K, d, 0, 0, i)
#define MOV64_REG(d, s) INSN(BPF_ALU64 | BPF_MOV | BPF_X, d, s, 0, 0)
#define ADD64_IMM(d, i) INSN(BPF_ALU64 | BPF_ADD | BPF_K, d, 0, 0, i)
#define STX_DW(d, s, o) INSN(BPF_STX | BPF_MEM | BPF_DW, d, s, o, 0)
#define ST_DW(d, o, i) INSN(BPF_ST | BPF_MEM | BPF_DW, d, 0, o, i)
#define JEQ_IMM(d, i, o) INSN(BPF_JMP | BPF_JEQ | BPF_K, d, 0, o, i)
#define JNE_IMM(d, i, o) INSN(BPF_JMP | BPF_JNE | BPF_K, d, 0, o, i)
#define CALL(id) INSN(BPF_JMP | BPF_CALL, 0, 0, 0, id)
#define EXIT() INSN(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)
#define LD_MAP_FD(d, fd) INSN(BPF_LD | BPF_IMM | BPF_DW, d, BPF_PSEUDO_MAP_FD, 0, fd), INSN(0, 0, 0, 0, 0)
#define FP_PTR(d, off) MOV64_REG(d, BPF_REG_10), ADD64_IMM(d, off)

#define PAGE 4096

static char log_buf[16384];

static int ringbuf_create(uint32_t size, uint32_t key_size)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.map_type = BPF_MAP_TYPE_RINGBUF;
	a.key_size = key_size;
	a.max_entries = size;
	return (int)sys_bpf(BPF_MAP_CREATE, &a, sizeof(a));
}

static int load(const struct bpf_insn *insns, unsigned int n)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.prog_type = BPF_PROG_TYPE_SYSCALL;
	a.prog_flags = BPF_F_SLEEPABLE;
	a.insns = (uint64_t)(uintptr_t)insns;
	a.insn_cnt = n;
	a.license = (uint64_t)(uintptr_t)"GPL";
	a.log_level = 1;
	a.log_buf = (uint64_t)(uintptr_t)log_buf;
	a.log_size = sizeof(log_buf);
	int fd = (int)sys_bpf(BPF_PROG_LOAD, &a, sizeof(a));
	if (fd < 0)
		printf("# %s\n", log_buf);
	return fd;
}

/* Runs prog on a context of five 8-byte slots, which it fills. */
static void run(int prog, uint64_t *ctx)
{
	union bpf_attr a;

	memset(ctx, 0xee, 5 * sizeof(*ctx));
	memset(&a, 0, sizeof(a));
	a.test.prog_fd = (uint32_t)prog;
	a.test.ctx_in = (uint64_t)(uintptr_t)ctx;
	a.test.ctx_size_in = 5 * sizeof(*ctx);
	CHECK_EQ(sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof(a)), 0);
	CHECK_EQ(a.test.retval, 0);
}

/* A reader of one ring: the consumer page it writes, the producer page
 * and the data (twice) it reads. */
struct reader {
	unsigned long *cons;
	const unsigned long *prod;
	const uint8_t *data;
	size_t size;
};

static int reader_map(struct reader *r, int fd, size_t size)
{
	void *c = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	void *p = mmap(NULL, PAGE + 2 * size, PROT_READ, MAP_SHARED, fd, PAGE);

	CHECK(c != MAP_FAILED && p != MAP_FAILED);
	if (c == MAP_FAILED || p == MAP_FAILED)
		return -1;
	r->cons = (unsigned long *)c;
	r->prod = (const unsigned long *)p;
	r->data = (const uint8_t *)p + PAGE;
	r->size = size;
	return 0;
}

/* The next kept record: its data and length, or NULL when none is
 * committed; discarded ones are passed over. */
static const uint8_t *reader_next(struct reader *r, uint32_t *len)
{
	for (;;) {
		unsigned long cons = *r->cons, prod = __atomic_load_n(r->prod, __ATOMIC_ACQUIRE);

		if (cons >= prod)
			return NULL;
		const struct bpf_ringbuf_hdr *hdr = (const struct bpf_ringbuf_hdr *)(r->data + (cons & (r->size - 1)));
		uint32_t l = __atomic_load_n(&hdr->len, __ATOMIC_ACQUIRE);

		if (l & BPF_RINGBUF_BUSY_BIT)
			return NULL;
		uint32_t n = l & ~(BPF_RINGBUF_BUSY_BIT | BPF_RINGBUF_DISCARD_BIT);
		__atomic_store_n(r->cons, cons + ((n + BPF_RINGBUF_HDR_SZ + 7) & ~7u), __ATOMIC_RELEASE);
		if (l & BPF_RINGBUF_DISCARD_BIT)
			continue;
		*len = n;
		return (const uint8_t *)(hdr + 1);
	}
}

static uint64_t word(const uint8_t *p)
{
	uint64_t v;

	memcpy(&v, p, sizeof(v));
	return v;
}

static int readable(int fd)
{
	struct pollfd p = {.fd = fd, .events = POLLIN};

	return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

/* Two reservations committed out of order, a discard, two outputs (one
 * with an unknown flag), and the queries: slot 0 says every reservation
 * was granted, 1 is the data waiting after the second commit, 2 and 3
 * the outputs' results, 4 the ring's size. */
static void check_order(void)
{
	const uint32_t size = 2 * PAGE;
	int rb = ringbuf_create(size, 0);
	CHECK(rb >= 0);
	const struct bpf_insn insns[] = {
		MOV64_REG(BPF_REG_6, BPF_REG_1),
		LD_MAP_FD(BPF_REG_1, rb),
		MOV64_IMM(BPF_REG_2, 16),
		MOV64_IMM(BPF_REG_3, 0),
		CALL(BPF_FUNC_ringbuf_reserve),
		JEQ_IMM(BPF_REG_0, 0, 58), /* to the refusal */
		MOV64_REG(BPF_REG_7, BPF_REG_0),
		ST_DW(BPF_REG_7, 0, 0xa),
		LD_MAP_FD(BPF_REG_1, rb),
		MOV64_IMM(BPF_REG_2, 16),
		MOV64_IMM(BPF_REG_3, 0),
		CALL(BPF_FUNC_ringbuf_reserve),
		JEQ_IMM(BPF_REG_0, 0, 47), /* discard the first, then refuse */
		MOV64_REG(BPF_REG_8, BPF_REG_0),
		ST_DW(BPF_REG_8, 0, 0xb),
		/* The second committed while the first is still reserved. */
		MOV64_REG(BPF_REG_1, BPF_REG_8),
		MOV64_IMM(BPF_REG_2, 0),
		CALL(BPF_FUNC_ringbuf_submit),
		LD_MAP_FD(BPF_REG_1, rb),
		MOV64_IMM(BPF_REG_2, BPF_RB_AVAIL_DATA),
		CALL(BPF_FUNC_ringbuf_query),
		STX_DW(BPF_REG_6, BPF_REG_0, 8),
		MOV64_REG(BPF_REG_1, BPF_REG_7),
		MOV64_IMM(BPF_REG_2, 0),
		CALL(BPF_FUNC_ringbuf_submit),
		/* A third, discarded. */
		LD_MAP_FD(BPF_REG_1, rb),
		MOV64_IMM(BPF_REG_2, 8),
		MOV64_IMM(BPF_REG_3, 0),
		CALL(BPF_FUNC_ringbuf_reserve),
		JEQ_IMM(BPF_REG_0, 0, 31), /* to the refusal */
		MOV64_REG(BPF_REG_1, BPF_REG_0),
		MOV64_IMM(BPF_REG_2, 0),
		CALL(BPF_FUNC_ringbuf_discard),
		/* 0xc from the stack: refused with flags 4, written with 0. */
		ST_DW(BPF_REG_10, -8, 0xc),
		LD_MAP_FD(BPF_REG_1, rb),
		FP_PTR(BPF_REG_2, -8),
		MOV64_IMM(BPF_REG_3, 8),
		MOV64_IMM(BPF_REG_4, 4),
		CALL(BPF_FUNC_ringbuf_output),
		STX_DW(BPF_REG_6, BPF_REG_0, 16),
		LD_MAP_FD(BPF_REG_1, rb),
		FP_PTR(BPF_REG_2, -8),
		MOV64_IMM(BPF_REG_3, 8),
		MOV64_IMM(BPF_REG_4, 0),
		CALL(BPF_FUNC_ringbuf_output),
		STX_DW(BPF_REG_6, BPF_REG_0, 24),
		LD_MAP_FD(BPF_REG_1, rb),
		MOV64_IMM(BPF_REG_2, BPF_RB_RING_SIZE),
		CALL(BPF_FUNC_ringbuf_query),
		STX_DW(BPF_REG_6, BPF_REG_0, 32),
		ST_DW(BPF_REG_6, 0, 1),
		MOV64_IMM(BPF_REG_0, 0),
		EXIT(),
		/* The second reservation failed: the first goes unread. */
		MOV64_REG(BPF_REG_1, BPF_REG_7),
		MOV64_IMM(BPF_REG_2, 0),
		CALL(BPF_FUNC_ringbuf_discard),
		/* A reservation was refused. */
		ST_DW(BPF_REG_6, 0, 0),
		MOV64_IMM(BPF_REG_0, 0),
		EXIT(),
	};
	struct reader r;
	uint64_t ctx[5];
	uint32_t len = 0;
	const uint8_t *rec;

	int prog = load(insns, sizeof(insns) / sizeof(insns[0]));
	CHECK(prog >= 0);
	if (prog < 0 || reader_map(&r, rb, size))
		return;
	CHECK(!readable(rb));
	run(prog, ctx);
	CHECK_EQ(ctx[0], 1);
	/* Two records of 16 bytes, each with its 8-byte header. */
	CHECK_EQ(ctx[1], 48);
	CHECK_EQ((int64_t)ctx[2], -EINVAL);
	CHECK_EQ(ctx[3], 0);
	CHECK_EQ(ctx[4], size);
	CHECK(readable(rb));

	rec = reader_next(&r, &len);
	CHECK(rec && len == 16 && word(rec) == 0xa);
	rec = reader_next(&r, &len);
	CHECK(rec && len == 16 && word(rec) == 0xb);
	rec = reader_next(&r, &len);
	CHECK(rec && len == 8 && word(rec) == 0xc);
	CHECK(reader_next(&r, &len) == NULL);
	CHECK(!readable(rb));
	close(prog);
	close(rb);
}

/* A program that reserves size bytes, writes v at their start and v + 1
 * in their last 8 bytes and commits them: slot 0 is 1, or 0 when the
 * reservation was refused. */
static int reserve_prog(int rb, int32_t size, int32_t v)
{
	const struct bpf_insn insns[] = {
		MOV64_REG(BPF_REG_6, BPF_REG_1),
		LD_MAP_FD(BPF_REG_1, rb),
		MOV64_IMM(BPF_REG_2, size),
		MOV64_IMM(BPF_REG_3, 0),
		CALL(BPF_FUNC_ringbuf_reserve),
		JNE_IMM(BPF_REG_0, 0, 3),
		ST_DW(BPF_REG_6, 0, 0),
		MOV64_IMM(BPF_REG_0, 0),
		EXIT(),
		ST_DW(BPF_REG_0, 0, v),
		ST_DW(BPF_REG_0, (int16_t)(size - 8), v + 1),
		MOV64_REG(BPF_REG_1, BPF_REG_0),
		MOV64_IMM(BPF_REG_2, 0),
		CALL(BPF_FUNC_ringbuf_submit),
		ST_DW(BPF_REG_6, 0, 1),
		MOV64_IMM(BPF_REG_0, 0),
		EXIT(),
	};

	return load(insns, sizeof(insns) / sizeof(insns[0]));
}

static void check_limits_and_wrap(void)
{
	int rb = ringbuf_create(PAGE, 0);
	int too_big = reserve_prog(rb, PAGE - 8, 1), fits = reserve_prog(rb, PAGE - 16, 3),
	    wraps = reserve_prog(rb, 16, 5);
	struct reader r;
	uint64_t ctx[5];
	uint32_t len = 0;
	const uint8_t *rec;

	CHECK(rb >= 0 && too_big >= 0 && fits >= 0 && wraps >= 0);
	if (rb < 0 || too_big < 0 || fits < 0 || wraps < 0 || reader_map(&r, rb, PAGE))
		return;
	/* 4088 bytes with the header is more than the ring's 4095. */
	run(too_big, ctx);
	CHECK_EQ(ctx[0], 0);
	run(fits, ctx);
	CHECK_EQ(ctx[0], 1);
	rec = reader_next(&r, &len);
	CHECK(rec && len == PAGE - 16 && word(rec) == 3 && word(rec + PAGE - 24) == 4);

	/* The next header is the data's last 8 bytes; its record starts on
	 * the second mapping, which is the first page again. */
	run(wraps, ctx);
	CHECK_EQ(ctx[0], 1);
	rec = reader_next(&r, &len);
	CHECK(rec == r.data + PAGE);
	CHECK(rec && len == 16 && word(rec) == 5 && word(rec + 8) == 6);
	CHECK_EQ(word(r.data), 5);
	close(too_big);
	close(fits);
	close(wraps);
	close(rb);
}

static void check_refusals(void)
{
	int rb;

	/* Not a power of two, a key, no size. */
	CHECK_ERR(ringbuf_create(3 * PAGE, 0), EINVAL);
	CHECK_ERR(ringbuf_create(PAGE, 4), EINVAL);
	CHECK_ERR(ringbuf_create(0, 0), EINVAL);
	rb = ringbuf_create(PAGE, 0);
	CHECK(rb >= 0);
	/* Only the consumer page may be mapped writable. */
	errno = 0;
	CHECK(mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, rb, 0) == MAP_FAILED);
	CHECK_EQ(errno, EPERM);
	errno = 0;
	CHECK(mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, rb, PAGE) == MAP_FAILED);
	CHECK_EQ(errno, EPERM);
	void *ro = mmap(NULL, 3 * PAGE, PROT_READ, MAP_SHARED, rb, PAGE);
	CHECK(ro != MAP_FAILED);
	/* Records are not addressed by key. */
	union bpf_attr a;
	uint32_t key = 0;
	uint64_t value = 0;
	memset(&a, 0, sizeof(a));
	a.map_fd = (uint32_t)rb;
	a.key = (uint64_t)(uintptr_t)&key;
	a.value = (uint64_t)(uintptr_t)&value;
	CHECK(sys_bpf(BPF_MAP_LOOKUP_ELEM, &a, sizeof(a)) < 0);
	close(rb);
}

int main(void)
{
	check_order();
	check_limits_and_wrap();
	check_refusals();
	return utest_result();
}
