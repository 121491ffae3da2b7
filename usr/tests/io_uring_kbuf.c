/* Provided buffers: legacy groups filled and emptied by entries, with
 * their argument checks; receives that select a buffer and report its
 * id, a buffer given back when the receive must wait, -ENOBUFS once a
 * group is empty; rings of buffers registered in program memory or in
 * kernel memory mapped by the program, their registration checks and
 * head status; a multishot receive posting one completion per arrival
 * until the ring runs out; incremental consumption with and without a
 * minimum remainder; sends and message receives through provided
 * buffers, the multishot message receive with its buffer layout, and
 * bundles of several buffers in one send or receive. Receives run on a UNIX stream socket pair. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <uapi/korvu/io_uring.h>

#include "loopback.h"
#include "uring.h"
#include "utest.h"

static struct io_uring_sqe *prep_provide(struct ring *r, unsigned int *pending, void *addr, unsigned int len,
					 int nbufs, unsigned int bgid, unsigned int bid, uint64_t user_data)
{
	struct io_uring_sqe *sqe = get_sqe(r, pending);

	sqe->opcode = IORING_OP_PROVIDE_BUFFERS;
	sqe->fd = nbufs;
	sqe->addr = (uintptr_t)addr;
	sqe->len = len;
	sqe->off = bid;
	sqe->buf_group = (uint16_t)bgid;
	sqe->user_data = user_data;
	return sqe;
}

static struct io_uring_sqe *prep_recv(struct ring *r, unsigned int *pending, int fd, unsigned int len,
				      unsigned int bgid, uint64_t user_data)
{
	struct io_uring_sqe *sqe = get_sqe(r, pending);

	sqe->opcode = IORING_OP_RECV;
	sqe->fd = fd;
	sqe->len = len;
	sqe->flags = IOSQE_BUFFER_SELECT;
	sqe->buf_group = (uint16_t)bgid;
	sqe->user_data = user_data;
	return sqe;
}

/* Submits what is pending and waits for one CQE. */
static struct io_uring_cqe one(struct ring *r, unsigned int *pending)
{
	struct io_uring_cqe cqe[4];

	memset(cqe, 0, sizeof(cqe));
	cqe[0].res = -12345;
	if (submit_wait(r, *pending, 1, cqe) < 1)
		CHECK(0);
	*pending = 0;
	return cqe[0];
}

static int bid_of(struct io_uring_cqe c) { return (c.flags & IORING_CQEF_BUFFER) ? (int)(c.flags >> IORING_CQE_BUFFER_SHIFT) : -1; }

/* Legacy groups: the provide and remove checks, selection in order,
 * removal from the head, recycling, and -ENOBUFS. */
static void test_legacy(void)
{
	static char bufs[4][16];
	struct io_uring_cqe c;
	unsigned int pending = 0;
	struct ring r;
	int sv[2];

	CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	if (ring_init(&r, 8, 0)) {
		CHECK(0);
		return;
	}
	{
		static const struct {
			int nbufs;
			unsigned int len, bid;
			uint64_t addr;
			int res;
		} cases[] = {
			{0, 16, 0, 0, -E2BIG},
			{65537, 16, 0, 0, -E2BIG},
			{1, 0, 0, 0, -EINVAL},
			{1, 16, 65536, 0, -E2BIG},
			{2, 16, 65535, 0, -EINVAL},
			{1, 100, 0, ~0ull - 10, -EOVERFLOW},
			{1, 16, 0, 0xffff800000000000ull, -EFAULT},
		};

		for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
			prep_provide(&r, &pending, cases[i].addr ? (void *)(uintptr_t)cases[i].addr : bufs, cases[i].len,
				     cases[i].nbufs, 1, cases[i].bid, i);
			c = one(&r, &pending);
			if (c.res != cases[i].res) {
				fprintf(stderr, "provide case %u: %d, wanted %d\n", i, c.res, cases[i].res);
				utest_failures++;
			}
		}
		prep_provide(&r, &pending, bufs, 16, 1, 1, 0, 99)->rw_flags = 1;
		CHECK_EQ(one(&r, &pending).res, -EINVAL);
	}
	/* A remove of a group that does not exist, and its checks. */
	{
		struct io_uring_sqe *sqe = get_sqe(&r, &pending);

		sqe->opcode = IORING_OP_REMOVE_BUFFERS;
		sqe->fd = 1;
		sqe->buf_group = 1;
		CHECK_EQ(one(&r, &pending).res, -ENOENT);
		sqe = get_sqe(&r, &pending);
		sqe->opcode = IORING_OP_REMOVE_BUFFERS;
		sqe->fd = 0;
		CHECK_EQ(one(&r, &pending).res, -EINVAL);
		sqe = get_sqe(&r, &pending);
		sqe->opcode = IORING_OP_REMOVE_BUFFERS;
		sqe->fd = 1;
		sqe->addr = 1;
		CHECK_EQ(one(&r, &pending).res, -EINVAL);
	}

	prep_provide(&r, &pending, bufs, 16, 4, 1, 10, 1);
	CHECK_EQ(one(&r, &pending).res, 0);
	CHECK_EQ(write(sv[1], "hello", 5), 5);
	prep_recv(&r, &pending, sv[0], 0, 1, 2);
	c = one(&r, &pending);
	CHECK_EQ(c.res, 5);
	CHECK_EQ(bid_of(c), 10);
	CHECK(!memcmp(bufs[0], "hello", 5));

	/* Armed before data: the buffer taken for the first try goes back
	 * and is the one used. */
	prep_recv(&r, &pending, sv[0], 3, 1, 3);
	publish(&r, pending);
	CHECK_EQ(enter(r.fd, pending, 0, 0, NULL, 0), pending);
	pending = 0;
	CHECK_EQ(write(sv[1], "world", 5), 5);
	CHECK_EQ(enter(r.fd, 0, 1, IORING_ENTERF_GET_EVENTS, NULL, 0), 0);
	{
		struct io_uring_cqe cqe[4];

		CHECK_EQ(reap(&r, cqe, 4), 1);
		CHECK_EQ(cqe[0].res, 3);
		CHECK_EQ(bid_of(cqe[0]), 11);
		CHECK(!memcmp(bufs[1], "wor", 3));
	}

	/* Removal takes from the head: 12 goes, 13 is next. */
	{
		struct io_uring_sqe *sqe = get_sqe(&r, &pending);

		sqe->opcode = IORING_OP_REMOVE_BUFFERS;
		sqe->fd = 1;
		sqe->buf_group = 1;
		CHECK_EQ(one(&r, &pending).res, 1);
	}
	prep_recv(&r, &pending, sv[0], 0, 1, 4);
	c = one(&r, &pending);
	CHECK_EQ(c.res, 2);
	CHECK_EQ(bid_of(c), 13);
	CHECK(!memcmp(bufs[3], "ld", 2));
	/* The group is empty now. */
	CHECK_EQ(write(sv[1], "x", 1), 1);
	prep_recv(&r, &pending, sv[0], 0, 1, 5);
	c = one(&r, &pending);
	CHECK_EQ(c.res, -ENOBUFS);
	CHECK_EQ(c.flags, 0);
	prep_recv(&r, &pending, sv[0], 0, 7, 6);
	CHECK_EQ(one(&r, &pending).res, -ENOBUFS);
	ring_exit(&r);
	close(sv[0]);
	close(sv[1]);
}

static int pbuf_reg(struct ring *r, unsigned int op, uint64_t addr, unsigned int entries, unsigned int bgid,
		    unsigned int flags, unsigned int min_left)
{
	struct io_uring_buf_reg br;

	memset(&br, 0, sizeof(br));
	br.ring_addr = addr;
	br.ring_entries = entries;
	br.bgid = (uint16_t)bgid;
	br.flags = (uint16_t)flags;
	br.min_left = min_left;
	return reg(r->fd, op, &br, 1) ? -errno : 0;
}

static void ring_add(struct io_uring_buf_ring *br, unsigned int mask, unsigned int idx, void *addr, unsigned int len,
		     unsigned int bid)
{
	struct io_uring_buf *b = &br->bufs[idx & mask];

	b->addr = (uintptr_t)addr;
	b->len = len;
	b->bid = (uint16_t)bid;
}

static void ring_publish(struct io_uring_buf_ring *br, uint16_t tail) { __atomic_store_n(&br->tail, tail, __ATOMIC_RELEASE); }

static int pbuf_head(struct ring *r, unsigned int bgid)
{
	struct io_uring_buf_status st;

	memset(&st, 0, sizeof(st));
	st.buf_group = bgid;
	if (reg(r->fd, IORING_REGISTER_PBUF_STATUS, &st, 1))
		return -errno;
	return (int)st.head;
}

/* Registration of buffer rings, its checks, selection, the head status,
 * and a kernel-allocated ring mapped through the ring file. */
static void test_buf_rings(void)
{
	static char data[4][64];
	struct io_uring_cqe c;
	struct io_uring_buf_ring *br, *kbr;
	unsigned int pending = 0;
	struct ring r;
	int sv[2];
	void *mem;

	CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	if (ring_init(&r, 8, 0)) {
		CHECK(0);
		return;
	}
	mem = mmap(NULL, 512 * 1024, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(mem != MAP_FAILED);
	{
		struct io_uring_buf_reg rg;
		static const struct {
			uint64_t addr_off; /* 1: unaligned, 2: none */
			unsigned int entries, flags, min_left;
			int err;
		} cases[] = {
			{2, 8, 0, 0, -EFAULT},
			{1, 8, 0, 0, -EINVAL},
			{0, 8, IOU_PBUF_RING_MMAP, 0, -EINVAL},
			{0, 8, 4, 0, -EINVAL},
			{0, 0, 0, 0, -EINVAL},
			{0, 3, 0, 0, -EINVAL},
			{0, 65536, 0, 0, -EINVAL},
			{0, 8, 0, 64, -EINVAL},
		};

		for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
			uint64_t addr = cases[i].addr_off == 2 ? 0 : (uintptr_t)mem + (cases[i].addr_off ? 8 : 0);
			int ret = pbuf_reg(&r, IORING_REGISTER_PBUF_RING, addr, cases[i].entries, 3, cases[i].flags,
					   cases[i].min_left);

			if (ret != cases[i].err) {
				fprintf(stderr, "pbuf register case %u: %d, wanted %d\n", i, ret, cases[i].err);
				utest_failures++;
			}
		}
		memset(&rg, 0, sizeof(rg));
		rg.ring_addr = (uintptr_t)mem;
		rg.ring_entries = 8;
		rg.resv[2] = 1;
		CHECK_ERR(reg(r.fd, IORING_REGISTER_PBUF_RING, &rg, 1), EINVAL);
		rg.resv[2] = 0;
		CHECK_ERR(reg(r.fd, IORING_REGISTER_PBUF_RING, &rg, 2), EINVAL);
	}
	/* The largest ring, then its removal. */
	CHECK_EQ(pbuf_reg(&r, IORING_REGISTER_PBUF_RING, (uintptr_t)mem, 32768, 3, 0, 0), 0);
	CHECK_EQ(pbuf_reg(&r, IORING_REGISTER_PBUF_RING, (uintptr_t)mem, 8, 3, 0, 0), -EEXIST);
	CHECK_EQ(pbuf_reg(&r, IORING_UNREGISTER_PBUF_RING, 0, 0, 3, 1, 0), -EINVAL);
	CHECK_EQ(pbuf_reg(&r, IORING_UNREGISTER_PBUF_RING, 0, 0, 3, 0, 0), 0);
	CHECK_EQ(pbuf_reg(&r, IORING_UNREGISTER_PBUF_RING, 0, 0, 3, 0, 0), -ENOENT);
	CHECK_EQ(pbuf_head(&r, 3), -ENOENT);

	/* A legacy group with buffers keeps its id; an emptied one gives
	 * way; legacy groups have no ring to report or remove. */
	prep_provide(&r, &pending, data, 64, 1, 4, 0, 1);
	CHECK_EQ(one(&r, &pending).res, 0);
	CHECK_EQ(pbuf_reg(&r, IORING_REGISTER_PBUF_RING, (uintptr_t)mem, 8, 4, 0, 0), -EEXIST);
	CHECK_EQ(pbuf_head(&r, 4), -EINVAL);
	CHECK_EQ(pbuf_reg(&r, IORING_UNREGISTER_PBUF_RING, 0, 0, 4, 0, 0), -EINVAL);
	{
		struct io_uring_sqe *sqe = get_sqe(&r, &pending);

		sqe->opcode = IORING_OP_REMOVE_BUFFERS;
		sqe->fd = 1;
		sqe->buf_group = 4;
		CHECK_EQ(one(&r, &pending).res, 1);
	}
	CHECK_EQ(pbuf_reg(&r, IORING_REGISTER_PBUF_RING, (uintptr_t)mem, 8, 4, 0, 0), 0);
	/* Legacy buffers are not for a ring's group. */
	prep_provide(&r, &pending, data, 64, 1, 4, 0, 2);
	CHECK_EQ(one(&r, &pending).res, -EINVAL);

	br = (struct io_uring_buf_ring *)mem;
	/* Empty ring. */
	CHECK_EQ(write(sv[1], "abc", 3), 3);
	prep_recv(&r, &pending, sv[0], 0, 4, 3);
	CHECK_EQ(one(&r, &pending).res, -ENOBUFS);
	for (int i = 0; i < 4; i++)
		ring_add(br, 7, (unsigned int)i, data[i], 64, 100 + i);
	ring_publish(br, 4);
	prep_recv(&r, &pending, sv[0], 0, 4, 4);
	c = one(&r, &pending);
	CHECK_EQ(c.res, 3);
	CHECK_EQ(bid_of(c), 100);
	CHECK(!(c.flags & IORING_CQEF_BUF_MORE));
	CHECK(!memcmp(data[0], "abc", 3));
	CHECK_EQ(pbuf_head(&r, 4), 1);

	/* Multishot: a completion with MORE per arrival, each in the next
	 * buffer, until the ring runs out. */
	{
		struct io_uring_sqe *sqe = prep_recv(&r, &pending, sv[0], 0, 4, 50);
		struct io_uring_cqe cqe[8];
		int n = 0;

		sqe->ioprio = IORING_RECVF_MULTISHOT;
		publish(&r, pending);
		CHECK_EQ(enter(r.fd, pending, 0, 0, NULL, 0), pending);
		pending = 0;
		for (int i = 0; i < 3; i++) {
			char msg[8];

			snprintf(msg, sizeof(msg), "m%d", i);
			CHECK_EQ(write(sv[1], msg, 2), 2);
			CHECK_EQ(enter(r.fd, 0, 1, IORING_ENTERF_GET_EVENTS, NULL, 0), 0);
			n = reap(&r, cqe, 8);
			CHECK(n >= 1);
			CHECK_EQ(cqe[0].res, 2);
			CHECK_EQ(bid_of(cqe[0]), 101 + i);
			CHECK(!memcmp(data[1 + i], msg, 2));
			if (i < 2) {
				CHECK_EQ(n, 1);
				CHECK(cqe[0].flags & IORING_CQEF_MORE);
			}
		}
		/* The last buffer went with the third: the receive ends. */
		if (n == 1) {
			CHECK_EQ(enter(r.fd, 0, 1, IORING_ENTERF_GET_EVENTS, NULL, 0), 0);
			n = reap(&r, cqe + 1, 7) + 1;
		}
		CHECK_EQ(n, 2);
		CHECK_EQ(cqe[1].res, -ENOBUFS);
		CHECK(!(cqe[1].flags & IORING_CQEF_MORE));
		CHECK_EQ(pbuf_head(&r, 4), 4);
	}
	/* Multishot needs buffer select and no length. */
	{
		struct io_uring_sqe *sqe = prep_recv(&r, &pending, sv[0], 8, 4, 51);

		sqe->ioprio = IORING_RECVF_MULTISHOT;
		CHECK_EQ(one(&r, &pending).res, -EINVAL);
	}

	/* A ring in kernel memory, mapped by its group id. */
	CHECK_EQ(pbuf_reg(&r, IORING_REGISTER_PBUF_RING, 0, 4, 6, IOU_PBUF_RING_MMAP, 0), 0);
	CHECK(mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, r.fd, IORING_MMAP_PBUF_RING | (7ull << IORING_MMAP_PBUF_SHIFT)) ==
	      MAP_FAILED);
	CHECK(mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, r.fd, IORING_MMAP_PBUF_RING | (4ull << IORING_MMAP_PBUF_SHIFT)) ==
	      MAP_FAILED);
	kbr = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, r.fd,
		   IORING_MMAP_PBUF_RING | (6ull << IORING_MMAP_PBUF_SHIFT));
	CHECK(kbr != MAP_FAILED);
	if (kbr != MAP_FAILED) {
		ring_add(kbr, 3, 0, data[0], 64, 7);
		ring_publish(kbr, 1);
		CHECK_EQ(write(sv[1], "kernel", 6), 6);
		prep_recv(&r, &pending, sv[0], 0, 6, 7);
		c = one(&r, &pending);
		CHECK_EQ(c.res, 6);
		CHECK_EQ(bid_of(c), 7);
		CHECK(!memcmp(data[0], "kernel", 6));
		munmap(kbr, 4096);
	}
	ring_exit(&r);
	munmap(mem, 512 * 1024);
	close(sv[0]);
	close(sv[1]);
}

/* Incremental rings: a buffer serves several receives while more than
 * the minimum remains. */
static void test_incremental(void)
{
	static char big[2][4096];
	static char payload[4096];
	static const struct {
		unsigned int min_left;
		int first, second; /* bytes per receive; 0: none */
		int more_first, more_second, head_after;
	} cases[] = {
		{0, 1000, 2000, 1, 1, 0},
		{512, 3700, 0, 0, 0, 1},
	};

	memset(payload, 'p', sizeof(payload));
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct io_uring_buf_ring *br;
		unsigned int pending = 0;
		struct io_uring_cqe c;
		struct ring r;
		int sv[2];

		CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		if (ring_init(&r, 8, 0)) {
			CHECK(0);
			continue;
		}
		br = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		CHECK_EQ(pbuf_reg(&r, IORING_REGISTER_PBUF_RING, (uintptr_t)br, 4, 1, IOU_PBUF_RING_INC, cases[i].min_left),
			 0);
		ring_add(br, 3, 0, big[0], 4096, 1);
		ring_add(br, 3, 1, big[1], 4096, 2);
		ring_publish(br, 2);

		CHECK_EQ(write(sv[1], payload, (size_t)cases[i].first), cases[i].first);
		prep_recv(&r, &pending, sv[0], 0, 1, 1);
		c = one(&r, &pending);
		CHECK_EQ(c.res, cases[i].first);
		CHECK_EQ(bid_of(c), 1);
		CHECK_EQ(!!(c.flags & IORING_CQEF_BUF_MORE), cases[i].more_first);
		if (cases[i].more_first) {
			/* The entry itself moved on past what was used. */
			CHECK_EQ(br->bufs[0].len, 4096 - cases[i].first);
			CHECK_EQ(br->bufs[0].addr, (uintptr_t)big[0] + cases[i].first);
		}
		if (cases[i].second) {
			payload[0] = 'q';
			CHECK_EQ(write(sv[1], payload, (size_t)cases[i].second), cases[i].second);
			payload[0] = 'p';
			prep_recv(&r, &pending, sv[0], 0, 1, 2);
			c = one(&r, &pending);
			CHECK_EQ(c.res, cases[i].second);
			CHECK_EQ(bid_of(c), 1);
			CHECK_EQ(!!(c.flags & IORING_CQEF_BUF_MORE), cases[i].more_second);
			CHECK_EQ(big[0][cases[i].first], 'q');
		}
		CHECK_EQ(pbuf_head(&r, 1), cases[i].head_after);
		ring_exit(&r);
		munmap(br, 4096);
		close(sv[0]);
		close(sv[1]);
	}
}

static struct io_uring_sqe *prep_sr(struct ring *r, unsigned int *pending, unsigned int opcode, int fd, void *addr,
				    unsigned int len, unsigned int bgid, uint64_t user_data)
{
	struct io_uring_sqe *sqe = get_sqe(r, pending);

	sqe->opcode = (uint8_t)opcode;
	sqe->fd = fd;
	sqe->addr = (uintptr_t)addr;
	sqe->len = len;
	sqe->flags = IOSQE_BUFFER_SELECT;
	sqe->buf_group = (uint16_t)bgid;
	sqe->user_data = user_data;
	return sqe;
}

/* Sends and message receives through provided buffers. A send takes its
 * data from the buffer selected, all of it or len bytes, and reports the
 * buffer's id; from a buffer ring it advances the head by one. A message
 * receive lands in a selected buffer, as much as the message's one
 * vector asks for (the vector's own address is not used), and writes the
 * message's name length and flags back as recvmsg does; more vectors are
 * refused. An empty group gives -ENOBUFS; a message send cannot select a
 * buffer at all. */
static void test_send_recvmsg(void)
{
	static char out[2][32] = {"the first buffer of the group", "the second, sent in part"}, in[2][64];
	static char ring_data[2][16] = {"ring buffer one", "ring buffer two"};
	struct io_uring_buf_ring *br;
	struct io_uring_cqe c, cqe[4];
	unsigned int pending = 0;
	struct iovec iov[2];
	struct msghdr mh;
	struct ring r;
	char got[64];
	int sv[2];

	CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	if (ring_init(&r, 8, 0)) {
		CHECK(0);
		return;
	}
	prep_provide(&r, &pending, out, 32, 2, 5, 10, 1);
	CHECK_EQ(one(&r, &pending).res, 0);
	prep_sr(&r, &pending, IORING_OP_SEND, sv[0], NULL, 0, 5, 2);
	c = one(&r, &pending);
	CHECK_EQ(c.res, 32);
	CHECK_EQ(bid_of(c), 10);
	CHECK_EQ(read(sv[1], got, sizeof(got)), 32);
	CHECK(!memcmp(got, out[0], 32));
	prep_sr(&r, &pending, IORING_OP_SEND, sv[0], NULL, 10, 5, 3);
	c = one(&r, &pending);
	CHECK_EQ(c.res, 10);
	CHECK_EQ(bid_of(c), 11);
	CHECK_EQ(read(sv[1], got, sizeof(got)), 10);
	CHECK(!memcmp(got, "the second", 10));
	prep_sr(&r, &pending, IORING_OP_SEND, sv[0], NULL, 0, 5, 4);
	c = one(&r, &pending);
	CHECK_EQ(c.res, -ENOBUFS);
	CHECK_EQ(bid_of(c), -1);
	memset(&mh, 0, sizeof(mh));
	prep_sr(&r, &pending, IORING_OP_SENDMSG, sv[0], &mh, 0, 5, 5);
	CHECK_EQ(one(&r, &pending).res, -EOPNOTSUPP);

	/* Message receives into group 6. */
	prep_provide(&r, &pending, in, 64, 2, 6, 20, 6);
	CHECK_EQ(one(&r, &pending).res, 0);
	CHECK_EQ(write(sv[1], "a message", 9), 9);
	memset(&mh, 0, sizeof(mh));
	iov[0].iov_base = NULL;
	iov[0].iov_len = 64;
	mh.msg_iov = iov;
	mh.msg_iovlen = 1;
	mh.msg_flags = 0x7fff;
	prep_sr(&r, &pending, IORING_OP_RECVMSG, sv[0], &mh, 0, 6, 7);
	c = one(&r, &pending);
	CHECK_EQ(c.res, 9);
	CHECK_EQ(bid_of(c), 20);
	CHECK(!memcmp(in[0], "a message", 9));
	CHECK_EQ(mh.msg_flags, 0);
	CHECK_EQ(write(sv[1], "abcdefgh", 8), 8);
	iov[0].iov_len = 4;
	prep_sr(&r, &pending, IORING_OP_RECVMSG, sv[0], &mh, 0, 6, 8);
	c = one(&r, &pending);
	CHECK_EQ(c.res, 4);
	CHECK_EQ(bid_of(c), 21);
	CHECK(!memcmp(in[1], "abcd", 4));
	mh.msg_iovlen = 2;
	iov[1] = iov[0];
	prep_sr(&r, &pending, IORING_OP_RECVMSG, sv[0], &mh, 0, 6, 9);
	CHECK_EQ(one(&r, &pending).res, -EINVAL);
	mh.msg_iovlen = 1;
	prep_sr(&r, &pending, IORING_OP_RECVMSG, sv[0], &mh, 0, 6, 10);
	CHECK_EQ(one(&r, &pending).res, -ENOBUFS);
	CHECK_EQ(read(sv[0], got, sizeof(got)), 4);
	CHECK(!memcmp(got, "efgh", 4));

	/* A send from a buffer ring. */
	br = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(br != MAP_FAILED);
	if (br != MAP_FAILED) {
		CHECK_EQ(pbuf_reg(&r, IORING_REGISTER_PBUF_RING, (uintptr_t)br, 2, 7, 0, 0), 0);
		ring_add(br, 1, 0, ring_data[0], 16, 30);
		ring_add(br, 1, 1, ring_data[1], 16, 31);
		ring_publish(br, 2);
		prep_sr(&r, &pending, IORING_OP_SEND, sv[0], NULL, 0, 7, 11);
		c = one(&r, &pending);
		CHECK_EQ(c.res, 16);
		CHECK_EQ(bid_of(c), 30);
		CHECK_EQ(pbuf_head(&r, 7), 1);
		CHECK_EQ(read(sv[1], got, sizeof(got)), 16);
		CHECK(!memcmp(got, ring_data[0], 16));
		/* A send that must wait holds its buffer: the next send takes
		 * the one after it, and both arrive once there is room. */
		static char fill[4096];
		int fl = fcntl(sv[0], F_GETFL), n = 0;
		long w;
		CHECK_EQ(fcntl(sv[0], F_SETFL, fl | O_NONBLOCK), 0);
		while ((w = write(sv[0], fill, sizeof(fill))) > 0)
			n += (int)w;
		CHECK(n > 0 && errno == EAGAIN);
		CHECK_EQ(fcntl(sv[0], F_SETFL, fl), 0);
		ring_add(br, 1, 2, ring_data[0], 16, 32);
		ring_publish(br, 3);
		prep_sr(&r, &pending, IORING_OP_SEND, sv[0], NULL, 0, 7, 12);
		prep_sr(&r, &pending, IORING_OP_SEND, sv[0], NULL, 0, 7, 13);
		publish(&r, pending);
		CHECK_EQ(enter(r.fd, pending, 0, 0, NULL, 0), 2);
		pending = 0;
		CHECK_EQ(reap(&r, cqe, 4), 0);
		CHECK_EQ(pbuf_head(&r, 7), 3);
		static char all[1 << 20];
		int have = 0;
		while (have < n + 32 && have < (int)sizeof(all) && (w = read(sv[1], all + have, sizeof(all) - have)) > 0)
			have += (int)w;
		CHECK_EQ(have, n + 32);
		/* The two sends in either order, each its own buffer. */
		CHECK((!memcmp(all + n, ring_data[1], 16) && !memcmp(all + n + 16, ring_data[0], 16)) ||
		      (!memcmp(all + n, ring_data[0], 16) && !memcmp(all + n + 16, ring_data[1], 16)));
		CHECK_EQ(enter(r.fd, 0, 2, IORING_ENTERF_GET_EVENTS, NULL, 0), 0);
		CHECK_EQ(reap(&r, cqe, 4), 2);
		CHECK(cqe[0].res == 16 && cqe[1].res == 16);
		CHECK_EQ(bid_of(cqe[0]) + bid_of(cqe[1]), 31 + 32);
		munmap(br, 4096);
	}
	ring_exit(&r);
	close(sv[0]);
	close(sv[1]);
}

/* A multishot message receive on a datagram pair: one completion per
 * datagram while it stays armed, each buffer starting with the head
 * (name length, control bytes, payload length, flags), then the name and
 * control areas the msghdr asked for, then the payload; a datagram that
 * does not fit is cut with MSG_TRUNC in the head. An empty group ends it
 * with -ENOBUFS; a buffer smaller than head and areas with -EFAULT. */
static void test_recvmsg_multishot(void)
{
	static char bufs[4][64];
	const unsigned int areas = sizeof(struct io_uring_recvmsg_out) + 16;
	struct io_uring_recvmsg_out *out;
	struct io_uring_cqe cqe[8];
	struct io_uring_sqe *sqe;
	unsigned int pending = 0;
	char name[16], big[40];
	struct msghdr mh;
	struct ring r;
	int sv[2], n;

	CHECK_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
	if (ring_init(&r, 8, 0)) {
		CHECK(0);
		return;
	}
	memset(&mh, 0, sizeof(mh));
	mh.msg_name = name;
	mh.msg_namelen = sizeof(name);
	prep_provide(&r, &pending, bufs, 64, 3, 8, 40, 1);
	CHECK_EQ(one(&r, &pending).res, 0);
	sqe = prep_sr(&r, &pending, IORING_OP_RECVMSG, sv[0], &mh, 0, 8, 2);
	sqe->ioprio = IORING_RECVF_MULTISHOT;
	publish(&r, pending);
	CHECK_EQ(enter(r.fd, pending, 0, 0, NULL, 0), 1);
	pending = 0;
	memset(big, 'x', sizeof(big));
	CHECK_EQ(send(sv[1], "one", 3, 0), 3);
	CHECK_EQ(send(sv[1], "three!", 6, 0), 6);
	CHECK_EQ(send(sv[1], big, sizeof(big), 0), (long)sizeof(big));
	/* Three datagrams fill the three buffers. The receive then ends for
	 * want of a buffer: at once when the socket cannot say whether more
	 * is queued, else with the next datagram. */
	CHECK_EQ(enter(r.fd, 0, 3, IORING_ENTERF_GET_EVENTS, NULL, 0), 0);
	n = reap(&r, cqe, 8);
	if (n == 3) {
		CHECK_EQ(send(sv[1], "four", 4, 0), 4);
		CHECK_EQ(enter(r.fd, 0, 1, IORING_ENTERF_GET_EVENTS, NULL, 0), 0);
		n += reap(&r, cqe + 3, 5);
	}
	CHECK_EQ(n, 4);
	CHECK_EQ(cqe[3].res, -ENOBUFS);
	CHECK(!(cqe[3].flags & IORING_CQEF_MORE));
	for (int i = 0; i < n && i < 3; i++) {
		static const unsigned int len[] = {3, 6, 32};
		int bid = bid_of(cqe[i]);

		CHECK(cqe[i].flags & IORING_CQEF_MORE);
		CHECK_EQ(cqe[i].res, (int)(areas + len[i]));
		CHECK_EQ(bid, 40 + i);
		if (bid < 40 || bid > 42)
			continue;
		out = (struct io_uring_recvmsg_out *)bufs[bid - 40];
		CHECK_EQ(out->payloadlen, len[i]);
		CHECK_EQ(out->controllen, 0);
		CHECK_EQ(out->flags, i == 2 ? MSG_TRUNC : 0);
		CHECK(out->namelen <= 16);
		CHECK(!memcmp(bufs[bid - 40] + areas, i == 0 ? "one" : i == 1 ? "three!" : big, len[i]));
	}

	/* A buffer that cannot hold the head and the areas. */
	prep_provide(&r, &pending, bufs[3], areas - 1, 1, 8, 50, 3);
	CHECK_EQ(one(&r, &pending).res, 0);
	sqe = prep_sr(&r, &pending, IORING_OP_RECVMSG, sv[0], &mh, 0, 8, 4);
	sqe->ioprio = IORING_RECVF_MULTISHOT;
	CHECK_EQ(one(&r, &pending).res, -EFAULT);
	ring_exit(&r);
	close(sv[0]);
	close(sv[1]);
}

/* Bundles: a send takes as many ring buffers as it may (all, or whole
 * ones within len: a buffer that would be cut ends the bundle unless it
 * is the first) and consumes them at once, and goes on with further
 * passes while the group has buffers; a receive maps several and
 * consumes those the data reached. Each completion names the first
 * buffer of its pass. */
static void test_bundles(void)
{
	static char data[4][8], in[4][8];
	struct io_uring_buf_ring *br, *rbr;
	struct io_uring_sqe *sqe;
	unsigned int pending = 0;
	struct io_uring_cqe c, cqes[4];
	struct ring r;
	char got[64];
	int sv[2];

	CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	br = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (ring_init(&r, 8, 0) || br == MAP_FAILED) {
		CHECK(0);
		return;
	}
	rbr = (struct io_uring_buf_ring *)((char *)br + 4096);
	CHECK_EQ(pbuf_reg(&r, IORING_REGISTER_PBUF_RING, (uintptr_t)br, 8, 9, 0, 0), 0);
	CHECK_EQ(pbuf_reg(&r, IORING_REGISTER_PBUF_RING, (uintptr_t)rbr, 4, 10, 0, 0), 0);
	for (int i = 0; i < 4; i++) {
		memset(data[i], 'A' + i, 8);
		ring_add(br, 7, (unsigned int)i, data[i], 8, (unsigned int)i);
		ring_add(br, 7, (unsigned int)i + 4, data[i], 8, (unsigned int)i + 4);
		ring_add(rbr, 3, (unsigned int)i, in[i], 8, (unsigned int)i + 20);
	}
	ring_publish(br, 4);
	ring_publish(rbr, 4);

	sqe = prep_sr(&r, &pending, IORING_OP_SEND, sv[0], NULL, 0, 9, 1);
	sqe->ioprio = IORING_RECVSENDF_BUNDLE;
	c = one(&r, &pending);
	CHECK_EQ(c.res, 32);
	CHECK_EQ(bid_of(c), 0);
	CHECK_EQ(pbuf_head(&r, 9), 4);
	CHECK_EQ(read(sv[1], got, sizeof(got)), 32);
	CHECK(!memcmp(got, "AAAAAAAABBBBBBBBCCCCCCCCDDDDDDDD", 32));
	/* Within len the first pass takes two whole buffers and reports
	 * them with a completion flagged for more; the group still has
	 * buffers, so the next pass takes the rest and ends the request. */
	ring_publish(br, 8);
	sqe = prep_sr(&r, &pending, IORING_OP_SEND, sv[0], NULL, 20, 9, 2);
	sqe->ioprio = IORING_RECVSENDF_BUNDLE;
	publish(&r, pending);
	CHECK_EQ(enter(r.fd, pending, 2, IORING_ENTERF_GET_EVENTS, NULL, 0), 1);
	pending = 0;
	CHECK_EQ(reap(&r, cqes, 4), 2);
	CHECK_EQ(cqes[0].res, 16);
	CHECK_EQ(bid_of(cqes[0]), 4);
	CHECK(cqes[0].flags & IORING_CQEF_MORE);
	CHECK_EQ(cqes[1].res, 16);
	CHECK_EQ(bid_of(cqes[1]), 6);
	CHECK(!(cqes[1].flags & IORING_CQEF_MORE));
	CHECK_EQ(pbuf_head(&r, 9), 8);
	CHECK_EQ(read(sv[1], got, sizeof(got)), 32);
	CHECK(!memcmp(got, "AAAAAAAABBBBBBBBCCCCCCCCDDDDDDDD", 32));

	CHECK_EQ(write(sv[1], "0123456789abcdefghij", 20), 20);
	sqe = prep_sr(&r, &pending, IORING_OP_RECV, sv[0], NULL, 0, 10, 3);
	sqe->ioprio = IORING_RECVSENDF_BUNDLE;
	c = one(&r, &pending);
	CHECK_EQ(c.res, 20);
	CHECK_EQ(bid_of(c), 20);
	CHECK_EQ(pbuf_head(&r, 10), 3);
	CHECK(!memcmp(in[0], "01234567", 8) && !memcmp(in[1], "89abcdef", 8) && !memcmp(in[2], "ghij", 4));
	CHECK_EQ(write(sv[1], "klmno", 5), 5);
	sqe = prep_sr(&r, &pending, IORING_OP_RECV, sv[0], NULL, 0, 10, 4);
	sqe->ioprio = IORING_RECVSENDF_BUNDLE;
	c = one(&r, &pending);
	CHECK_EQ(c.res, 5);
	CHECK_EQ(bid_of(c), 23);
	CHECK_EQ(pbuf_head(&r, 10), 4);
	CHECK(!memcmp(in[3], "klmno", 5));
	ring_exit(&r);
	munmap(br, 8192);
	close(sv[0]);
	close(sv[1]);
}

/* A bundle receive over TCP, which says how much is still queued: a pass
 * that fills the buffers its length mapped while more is queued goes on
 * into further buffers, and one completion covers both passes, naming
 * the first buffer and saying the socket still has data. */
static void test_bundle_extension(void)
{
	static char in[4][8];
	struct io_uring_buf_ring *br;
	struct io_uring_sqe *sqe;
	unsigned int pending = 0;
	struct io_uring_cqe c;
	char data[40], rest[16];
	struct ring r;
	int a, b;

	utest_loopback_set(1);
	tcp_pair(&a, &b);
	br = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (ring_init(&r, 8, 0) || br == MAP_FAILED || a < 0 || b < 0) {
		CHECK(0);
		return;
	}
	CHECK_EQ(pbuf_reg(&r, IORING_REGISTER_PBUF_RING, (uintptr_t)br, 4, 11, 0, 0), 0);
	for (int i = 0; i < 4; i++)
		ring_add(br, 3, (unsigned int)i, in[i], 8, (unsigned int)i + 30);
	ring_publish(br, 4);
	for (int i = 0; i < 40; i++)
		data[i] = (char)('a' + i % 26);
	CHECK_EQ(write(a, data, sizeof(data)), (long)sizeof(data));
	/* All of it queued before the receive looks. */
	for (int i = 0; i < 1000; i++) {
		int queued = 0;

		if (ioctl(b, FIONREAD, &queued) == 0 && queued == 40)
			break;
		usleep(1000);
	}
	sqe = prep_sr(&r, &pending, IORING_OP_RECV, b, NULL, 16, 11, 1);
	sqe->ioprio = IORING_RECVSENDF_BUNDLE;
	c = one(&r, &pending);
	CHECK_EQ(c.res, 32);
	CHECK_EQ(bid_of(c), 30);
	CHECK(c.flags & IORING_CQEF_SOCK_NONEMPTY);
	CHECK(!(c.flags & IORING_CQEF_MORE));
	CHECK_EQ(pbuf_head(&r, 11), 4);
	for (int i = 0; i < 4; i++)
		CHECK(!memcmp(in[i], data + 8 * i, 8));
	CHECK_EQ(read(b, rest, sizeof(rest)), 8);
	CHECK(!memcmp(rest, data + 32, 8));
	ring_exit(&r);
	munmap(br, 4096);
	close(a);
	close(b);
}

/* A multishot bundle receive of no set length, on one-byte buffers with
 * 2,100 bytes queued. The first pass knows no count and takes the most
 * buffers a pass maps (1,024), then its extension the 256 a length
 * allows; each later pass asks for what the socket said it still holds,
 * so it too maps at most 256 before its extension: 1,280, 512 and 308
 * bytes, in order, each buffer used once. */
static void test_bundle_queued_count(void)
{
	enum { BUFS = 2200, SENT = 2100, ENTRIES = 4096 };
	static char in[BUFS], data[SENT];
	static const int want[3] = {1280, 512, 308};
	struct io_uring_cqe cqe[8];
	struct io_uring_buf_ring *br;
	struct io_uring_sqe *sqe;
	unsigned int pending = 0;
	size_t ring_size = ENTRIES * sizeof(struct io_uring_buf);
	struct ring r;
	int a, b, n, first = 0;

	utest_loopback_set(1);
	tcp_pair(&a, &b);
	br = mmap(NULL, ring_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (ring_init(&r, 8, 0) || br == MAP_FAILED || a < 0 || b < 0) {
		CHECK(0);
		return;
	}
	CHECK_EQ(pbuf_reg(&r, IORING_REGISTER_PBUF_RING, (uintptr_t)br, ENTRIES, 12, 0, 0), 0);
	for (unsigned int i = 0; i < BUFS; i++)
		ring_add(br, ENTRIES - 1, i, &in[i], 1, i);
	ring_publish(br, BUFS);
	for (int i = 0; i < SENT; i++)
		data[i] = (char)(i % 251);
	CHECK_EQ(write(a, data, sizeof(data)), (long)sizeof(data));
	for (int i = 0; i < 1000; i++) {
		int queued = 0;

		if (ioctl(b, FIONREAD, &queued) == 0 && queued == SENT)
			break;
		usleep(1000);
	}
	sqe = prep_sr(&r, &pending, IORING_OP_RECV, b, NULL, 0, 12, 5);
	sqe->ioprio = IORING_RECVF_MULTISHOT | IORING_RECVSENDF_BUNDLE;
	publish(&r, pending);
	CHECK_EQ(enter(r.fd, pending, 3, IORING_ENTERF_GET_EVENTS, NULL, 0), 1);
	n = reap(&r, cqe, 8);
	CHECK_EQ(n, 3);
	if (n != 3)
		goto out;
	for (int i = 0; i < n && i < 3; i++) {
		CHECK_EQ(cqe[i].res, want[i]);
		CHECK_EQ(bid_of(cqe[i]), first);
		CHECK(cqe[i].flags & IORING_CQEF_MORE);
		first += want[i];
	}
	CHECK_EQ(pbuf_head(&r, 12), SENT);
	CHECK(!memcmp(in, data, SENT));
	/* The end of the stream ends the receive. */
	shutdown(a, SHUT_WR);
	CHECK_EQ(enter(r.fd, 0, 1, IORING_ENTERF_GET_EVENTS, NULL, 0), 0);
	n = reap(&r, cqe, 8);
	CHECK_EQ(n, 1);
	CHECK_EQ(cqe[0].res, 0);
	CHECK(!(cqe[0].flags & IORING_CQEF_MORE));
out:
	ring_exit(&r);
	munmap(br, ring_size);
	close(a);
	close(b);
}

int main(void)
{
	test_legacy();
	test_send_recvmsg();
	test_recvmsg_multishot();
	test_bundles();
	test_bundle_extension();
	test_bundle_queued_count();
	test_buf_rings();
	test_incremental();
	return utest_result();
}
