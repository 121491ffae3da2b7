/* Ring buffer maps from user space: a system-call program reserves two
 * records and commits the second first, discards a third and writes a
 * fourth with bpf_ringbuf_output; the test, consuming through the map's
 * mapping as any reader does, gets the kept records in the order they
 * were reserved. A 4096-byte ring takes a 4080-byte record but not a
 * 4088-byte one, and a record placed 8 bytes before the end of the data
 * reads on contiguously through the data's second mapping. Creation and
 * mapping refuse what the map cannot be.
 *
 * Dynamic pointers: a record reserved, written and submitted through one,
 * a refused reservation and a discarded one leaving nothing to read, and
 * a local one over the stack whose direct data the program writes. A
 * user-produced ring, filled through its mapping with a discarded record
 * and two kept ones, is drained by a program: two samples reach its
 * callback, which reads them through their dynamic pointers and finds a
 * second drain of the same ring busy; a misaligned producer position and
 * an oversized record end a drain with their errors. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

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
#define JEQ_IMM(d, i, o) INSN(BPF_JMP | BPF_JEQ | BPF_K, d, 0, o, i)
#define JNE_IMM(d, i, o) INSN(BPF_JMP | BPF_JNE | BPF_K, d, 0, o, i)
#define CALL(id) INSN(BPF_JMP | BPF_CALL, 0, 0, 0, id)
#define EXIT() INSN(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)
#define LD_MAP_FD(d, fd) INSN(BPF_LD | BPF_IMM | BPF_DW, d, BPF_PSEUDO_MAP_FD, 0, fd), INSN(0, 0, 0, 0, 0)
#define FP_PTR(d, off) MOV64_REG(d, BPF_REG_10), ADD64_IMM(d, off)
#define LD_FUNC(d, rel) INSN(BPF_LD | BPF_IMM | BPF_DW, d, BPF_PSEUDO_FUNC, 0, rel), INSN(0, 0, 0, 0, 0)

#define PAGE 4096

static char log_buf[16384];

static int ringbuf_create_type(uint32_t type, uint32_t size, uint32_t key_size)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.map_type = type;
	a.key_size = key_size;
	a.max_entries = size;
	return (int)sys_bpf(BPF_MAP_CREATE, &a, sizeof(a));
}

static int ringbuf_create(uint32_t size, uint32_t key_size)
{
	return ringbuf_create_type(BPF_MAP_TYPE_RINGBUF, size, key_size);
}

/* Function records for a program with callbacks: main at 0, then the
 * callbacks at the instructions given, all of prototype int (void). */
static const struct {
	struct btf_header hdr;
	uint32_t types[4 + 3 + 3 * 3];
	char strs[17];
} prog_btf = {
	.hdr = {.magic = BTF_MAGIC, .version = BTF_VERSION, .hdr_len = sizeof(struct btf_header),
		.type_off = 0, .type_len = 16 * 4, .str_off = 16 * 4, .str_len = 17},
	.types = {1, BTF_KIND_INT << 24, 4, BTF_INT_SIGNED << 24 | 32,
		  0, BTF_KIND_FUNC_PROTO << 24, 1,
		  5, BTF_KIND_FUNC << 24, 2,
		  10, BTF_KIND_FUNC << 24, 2,
		  13, BTF_KIND_FUNC << 24, 2},
	.strs = "\0int\0main\0cb\0cb2",
};

static int btf_fd = -1;
static uint32_t func_info[6];
static uint32_t func_info_cnt;

static void with_callbacks(uint32_t cb, uint32_t cb2)
{
	union bpf_attr a;

	if (btf_fd < 0) {
		memset(&a, 0, sizeof(a));
		a.btf = (uint64_t)(uintptr_t)&prog_btf;
		a.btf_size = (uint32_t)(sizeof(prog_btf.hdr) + sizeof(prog_btf.types) + sizeof(prog_btf.strs));
		btf_fd = (int)sys_bpf(BPF_BTF_LOAD, &a, sizeof(a));
		CHECK(btf_fd >= 0);
	}
	uint32_t f[] = {0, 3, cb, 4, cb2, 5};
	memcpy(func_info, f, sizeof(f));
	func_info_cnt = 3;
}

static int load(const struct bpf_insn *insns, unsigned int n)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	if (func_info_cnt) {
		a.prog_btf_fd = (uint32_t)btf_fd;
		a.func_info = (uint64_t)(uintptr_t)func_info;
		a.func_info_cnt = func_info_cnt;
		a.func_info_rec_size = 8;
		func_info_cnt = 0;
	}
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

/* Slot 0 the reservation's result, 1 a write inside the record, 2 one
 * past its end, 3 a reservation with a flag, 4 the stack word a local
 * dynamic pointer's direct data was written through. */
static void check_dynptr_records(void)
{
	int rb = ringbuf_create(PAGE, 0);
	CHECK(rb >= 0);
	const struct bpf_insn insns[] = {
		MOV64_REG(BPF_REG_6, BPF_REG_1),
		ST_DW(BPF_REG_10, -24, 0x11),
		LD_MAP_FD(BPF_REG_1, rb),
		MOV64_IMM(BPF_REG_2, 16),
		MOV64_IMM(BPF_REG_3, 0),
		FP_PTR(BPF_REG_4, -16),
		CALL(BPF_FUNC_ringbuf_reserve_dynptr),
		STX_DW(BPF_REG_6, BPF_REG_0, 0),
		FP_PTR(BPF_REG_1, -16),
		MOV64_IMM(BPF_REG_2, 0),
		FP_PTR(BPF_REG_3, -24),
		MOV64_IMM(BPF_REG_4, 8),
		MOV64_IMM(BPF_REG_5, 0),
		CALL(BPF_FUNC_dynptr_write),
		STX_DW(BPF_REG_6, BPF_REG_0, 8),
		FP_PTR(BPF_REG_1, -16),
		MOV64_IMM(BPF_REG_2, 12),
		FP_PTR(BPF_REG_3, -24),
		MOV64_IMM(BPF_REG_4, 8),
		MOV64_IMM(BPF_REG_5, 0),
		CALL(BPF_FUNC_dynptr_write),
		STX_DW(BPF_REG_6, BPF_REG_0, 16),
		FP_PTR(BPF_REG_1, -16),
		MOV64_IMM(BPF_REG_2, 0),
		CALL(BPF_FUNC_ringbuf_submit_dynptr),
		/* Refused for its flag: the pointer is null, its discard does
		 * nothing. */
		LD_MAP_FD(BPF_REG_1, rb),
		MOV64_IMM(BPF_REG_2, 8),
		MOV64_IMM(BPF_REG_3, 1),
		FP_PTR(BPF_REG_4, -16),
		CALL(BPF_FUNC_ringbuf_reserve_dynptr),
		STX_DW(BPF_REG_6, BPF_REG_0, 24),
		FP_PTR(BPF_REG_1, -16),
		MOV64_IMM(BPF_REG_2, 0),
		CALL(BPF_FUNC_ringbuf_discard_dynptr),
		/* Granted, then discarded. */
		LD_MAP_FD(BPF_REG_1, rb),
		MOV64_IMM(BPF_REG_2, 8),
		MOV64_IMM(BPF_REG_3, 0),
		FP_PTR(BPF_REG_4, -16),
		CALL(BPF_FUNC_ringbuf_reserve_dynptr),
		FP_PTR(BPF_REG_1, -16),
		MOV64_IMM(BPF_REG_2, 0),
		CALL(BPF_FUNC_ringbuf_discard_dynptr),
		/* A local pointer over fp-40. */
		ST_DW(BPF_REG_10, -40, 0),
		FP_PTR(BPF_REG_1, -40),
		MOV64_IMM(BPF_REG_2, 8),
		MOV64_IMM(BPF_REG_3, 0),
		FP_PTR(BPF_REG_4, -56),
		CALL(BPF_FUNC_dynptr_from_mem),
		FP_PTR(BPF_REG_1, -56),
		MOV64_IMM(BPF_REG_2, 0),
		MOV64_IMM(BPF_REG_3, 8),
		CALL(BPF_FUNC_dynptr_data),
		JEQ_IMM(BPF_REG_0, 0, 1),
		ST_DW(BPF_REG_0, 0, 0x22),
		LDX_DW(BPF_REG_1, BPF_REG_10, -40),
		STX_DW(BPF_REG_6, BPF_REG_1, 32),
		MOV64_IMM(BPF_REG_0, 0),
		EXIT(),
	};
	struct reader r;
	uint64_t ctx[5];
	uint32_t len = 0;
	const uint8_t *rec;

	int prog = load(insns, sizeof(insns) / sizeof(insns[0]));
	CHECK(prog >= 0);
	if (prog < 0 || reader_map(&r, rb, PAGE))
		return;
	run(prog, ctx);
	CHECK_EQ(ctx[0], 0);
	CHECK_EQ(ctx[1], 0);
	CHECK_EQ((int64_t)ctx[2], -E2BIG);
	CHECK_EQ((int64_t)ctx[3], -EINVAL);
	CHECK_EQ(ctx[4], 0x22);
	rec = reader_next(&r, &len);
	CHECK(rec && len == 16 && word(rec) == 0x11);
	CHECK(reader_next(&r, &len) == NULL);
	close(prog);
	close(rb);
}

/* A user-produced ring's writer: the producer page and the data, twice. */
struct writer {
	const unsigned long *cons;
	unsigned long *prod;
	uint8_t *data;
};

/* Writes a record of one word at the producer position (discarded when
 * asked) and publishes it. */
static void writer_put(struct writer *w, uint64_t v, int discard)
{
	unsigned long prod = *w->prod;
	struct bpf_ringbuf_hdr *hdr = (struct bpf_ringbuf_hdr *)(w->data + (prod & (PAGE - 1)));

	memcpy(hdr + 1, &v, sizeof(v));
	hdr->pg_off = 0;
	__atomic_store_n(&hdr->len, 8u | (discard ? BPF_RINGBUF_DISCARD_BIT : 0), __ATOMIC_RELEASE);
	__atomic_store_n(w->prod, prod + 16, __ATOMIC_RELEASE);
}

/* The drain: slot 0 its result, 1 the sum of the samples' words, 2 what
 * a second drain from inside the callback returned. */
static int drain_prog(int urb)
{
	const struct bpf_insn insns[] = {
		MOV64_REG(BPF_REG_6, BPF_REG_1),
		ST_DW(BPF_REG_10, -16, 0),
		ST_DW(BPF_REG_10, -8, 1),
		LD_MAP_FD(BPF_REG_1, urb),
		LD_FUNC(BPF_REG_2, 12), /* cb */
		FP_PTR(BPF_REG_3, -16),
		MOV64_IMM(BPF_REG_4, 0),
		CALL(BPF_FUNC_user_ringbuf_drain),
		STX_DW(BPF_REG_6, BPF_REG_0, 0),
		LDX_DW(BPF_REG_1, BPF_REG_10, -16),
		STX_DW(BPF_REG_6, BPF_REG_1, 8),
		LDX_DW(BPF_REG_1, BPF_REG_10, -8),
		STX_DW(BPF_REG_6, BPF_REG_1, 16),
		MOV64_IMM(BPF_REG_0, 0),
		EXIT(),
		/* cb (18): the sample's word added to the sum. */
		MOV64_REG(BPF_REG_6, BPF_REG_2),
		MOV64_REG(BPF_REG_3, BPF_REG_1),
		FP_PTR(BPF_REG_1, -8),
		MOV64_IMM(BPF_REG_2, 8),
		MOV64_IMM(BPF_REG_4, 0),
		MOV64_IMM(BPF_REG_5, 0),
		CALL(BPF_FUNC_dynptr_read),
		LDX_DW(BPF_REG_1, BPF_REG_10, -8),
		LDX_DW(BPF_REG_2, BPF_REG_6, 0),
		ADD64_REG(BPF_REG_2, BPF_REG_1),
		STX_DW(BPF_REG_6, BPF_REG_2, 0),
		LD_MAP_FD(BPF_REG_1, urb),
		LD_FUNC(BPF_REG_2, 7), /* cb2 */
		MOV64_IMM(BPF_REG_3, 0),
		MOV64_IMM(BPF_REG_4, 0),
		CALL(BPF_FUNC_user_ringbuf_drain),
		STX_DW(BPF_REG_6, BPF_REG_0, 8),
		MOV64_IMM(BPF_REG_0, 0),
		EXIT(),
		/* cb2 (40) */
		MOV64_IMM(BPF_REG_0, 0),
		EXIT(),
	};

	with_callbacks(18, 40);
	return load(insns, sizeof(insns) / sizeof(insns[0]));
}

static void check_user_ringbuf(void)
{
	int urb = ringbuf_create_type(BPF_MAP_TYPE_USER_RINGBUF, PAGE, 0);
	struct pollfd pfd = {.fd = urb, .events = POLLOUT};
	struct writer w;
	uint64_t ctx[5];

	CHECK(urb >= 0);
	if (urb < 0)
		return;
	/* The consumer page is the kernel's. */
	errno = 0;
	CHECK(mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, urb, 0) == MAP_FAILED);
	CHECK_EQ(errno, EPERM);
	void *c = mmap(NULL, PAGE, PROT_READ, MAP_SHARED, urb, 0);
	void *p = mmap(NULL, PAGE + 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, urb, PAGE);
	CHECK(c != MAP_FAILED && p != MAP_FAILED);
	if (c == MAP_FAILED || p == MAP_FAILED)
		return;
	w.cons = (const unsigned long *)c;
	w.prod = (unsigned long *)p;
	w.data = (uint8_t *)p + PAGE;
	int prog = drain_prog(urb);
	CHECK(prog >= 0);
	if (prog < 0)
		return;

	CHECK(poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLOUT));
	writer_put(&w, 5, 1);
	writer_put(&w, 7, 0);
	writer_put(&w, 9, 0);
	run(prog, ctx);
	CHECK_EQ(ctx[0], 2);
	CHECK_EQ(ctx[1], 16);
	CHECK_EQ((int64_t)ctx[2], -EBUSY);
	CHECK_EQ(__atomic_load_n(w.cons, __ATOMIC_ACQUIRE), 48);

	/* Nothing waiting: no samples, and the ring is not left busy. */
	run(prog, ctx);
	CHECK_EQ(ctx[0], 0);
	CHECK_EQ(ctx[2], 1);

	/* A producer position that is not a multiple of 8. */
	*w.prod = 49;
	run(prog, ctx);
	CHECK_EQ((int64_t)ctx[0], -EINVAL);
	/* A record larger than the data, within what the producer claims. */
	struct bpf_ringbuf_hdr *hdr = (struct bpf_ringbuf_hdr *)(w.data + 48);
	hdr->len = PAGE;
	*w.prod = 48 + 2 * PAGE;
	run(prog, ctx);
	CHECK_EQ((int64_t)ctx[0], -E2BIG);
	/* One claiming more than was produced. */
	*w.prod = 48 + 16;
	run(prog, ctx);
	CHECK_EQ((int64_t)ctx[0], -EINVAL);
	CHECK_EQ(__atomic_load_n(w.cons, __ATOMIC_ACQUIRE), 48);
	close(prog);
	close(urb);
}

int main(void)
{
	check_order();
	check_limits_and_wrap();
	check_refusals();
	check_dynptr_records();
	check_user_ringbuf();
	return utest_result();
}
