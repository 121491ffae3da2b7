/* Socket filters: a classic program attached to a socket decides, packet
 * by packet, whether the socket receives it and how much of it (its
 * verdict, never trimming below what the protocol keeps); packet loads
 * and ancillary fields read the datagram and a load past its end drops
 * it; the program reads
 * back as attached; detaching, locking and the option-memory limit refuse
 * as they should, and a refused program leaves the old one in place.
 * Local datagram pairs carry the packets: their receive path filters like
 * every other. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <uapi/korvu/filter.h>

#include "utest.h"

#define RET(k) { BPF_RET | BPF_K, 0, 0, (k) }
#define RET_A { BPF_RET | BPF_A, 0, 0, 0 }
#define LD(size, k) { BPF_LD | (size) | BPF_ABS, 0, 0, (k) }
#define JEQ(k, jt, jf) { BPF_JMP | BPF_JEQ | BPF_K, (jt), (jf), (k) }

static int attach(int fd, struct sock_filter *insns, unsigned short len)
{
	struct sock_fprog prog = { .len = len, .filter = insns };

	return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) ? errno : 0;
}

/* What the receiver gets of `msg`: its length, or -1 when nothing came. */
static int pass(int sv[2], const char *msg, size_t len)
{
	char buf[256];

	CHECK_EQ(send(sv[0], msg, len, 0), (ssize_t)len);
	ssize_t n = recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT);
	if (n < 0) {
		CHECK_EQ(errno, EAGAIN);
		return -1;
	}
	CHECK(memcmp(buf, msg, (size_t)n) == 0);
	return (int)n;
}

static void check_verdicts(void)
{
	struct sock_filter drop[] = { RET(0) };
	struct sock_filter whole[] = { RET(0xffffffff) };
	struct sock_filter three[] = { RET(3) };
	/* "ABCD" as the first word keeps the datagram, anything else drops it. */
	struct sock_filter word[] = { LD(BPF_W, 0), JEQ(0x41424344, 0, 1), RET(0xffff), RET(0) };
	/* The sixth byte, as a length to keep. */
	struct sock_filter byte[] = { LD(BPF_B, 5), RET_A };
	/* The half-word at 2, compared; then the length of the packet. */
	struct sock_filter half[] = { LD(BPF_H, 2), JEQ(0x4344, 0, 2), { BPF_LD | BPF_W | BPF_LEN, 0, 0, 0 }, RET_A,
				      RET(0) };
	/* An ancillary field (the mark), then keep everything. */
	struct sock_filter mark[] = { LD(BPF_W, SKF_AD_OFF + SKF_AD_MARK), RET(0xffff) };
	/* A word read past the datagram's end. */
	struct sock_filter past[] = { LD(BPF_W, 100), RET(0xffff) };
	/* Indexed by X, then the byte-and-shift of the IP header length form. */
	struct sock_filter ind[] = { { BPF_LDX | BPF_B | BPF_MSH, 0, 0, 0 }, { BPF_LD | BPF_B | BPF_IND, 0, 0, 0 },
				     RET_A };
	const struct {
		const char *name;
		struct sock_filter *prog;
		unsigned short insns;
		const char *msg;
		size_t len; /* 0: the string's */
		int got;
	} cases[] = {
		{ "ret 0 drops", drop, 1, "ABCDEFGHIJ", 0, -1 },
		{ "ret all keeps all", whole, 1, "ABCDEFGHIJ", 0, 10 },
		{ "ret 3 trims to 3", three, 1, "ABCDEFGHIJ", 0, 3 },
		{ "ret 3 of a shorter datagram", three, 1, "AB", 0, 2 },
		{ "word matches", word, 4, "ABCDEFGHIJ", 0, 10 },
		{ "word differs", word, 4, "XBCDEFGHIJ", 0, -1 },
		{ "byte as the verdict", byte, 2, "ABCDE\x04GHIJ", 0, 4 },
		{ "byte 0 as the verdict", byte, 2, "ABCDE\x00GHIJ", 10, -1 },
		{ "half-word then length", half, 5, "ABCDEFG", 0, 7 },
		{ "half-word differs", half, 5, "ABXDEFG", 0, -1 },
		{ "load past the end", past, 2, "ABCDEFGHIJ", 0, -1 },
		{ "ancillary field", mark, 2, "ABCDEFGHIJ", 0, 10 },
		/* MSH: (0x42 & 0xf) * 4 = 8; the byte at 8 is 'I' (0x49), kept of 98. */
		{ "indexed load", ind, 3, "BBCDEFGHIJKLMNOPQRSTUVWXYZ0123456789BBCDEFGHIJKLMNOPQRSTUVWXYZ0123456789BBCDEFGHIJKLMNOPQRSTUVWXYZ", 0, 0x49 },
	};

	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int sv[2];

		CHECK_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
		CHECK_EQ(attach(sv[1], cases[i].prog, cases[i].insns), 0);
		int got = pass(sv, cases[i].msg, cases[i].len ? cases[i].len : strlen(cases[i].msg));
		if (got != cases[i].got)
			fprintf(stderr, "sock_filter: %s: got %d, expected %d\n", cases[i].name, got, cases[i].got);
		CHECK_EQ(got, cases[i].got);
		close(sv[0]);
		close(sv[1]);
	}
}

/* Reading back, detaching, locking, refusals. */
static void check_lifecycle(void)
{
	struct sock_filter word[] = { LD(BPF_W, 0), JEQ(0x41424344, 0, 1), RET(0xffff), RET(0) };
	struct sock_filter drop[] = { RET(0) };
	struct sock_filter bad[] = { { BPF_JMP | BPF_JA, 0, 0, 5 }, RET(0) };
	struct sock_filter no_field[] = { LD(BPF_W, SKF_AD_OFF + SKF_AD_MAX), RET(0) };
	struct sock_filter back[8];
	socklen_t len;
	int sv[2], one = 1, zero = 0;

	CHECK_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
	/* Nothing attached: nothing to read, nothing to detach. */
	len = sizeof(back);
	CHECK_EQ(getsockopt(sv[1], SOL_SOCKET, SO_GET_FILTER, back, &len), 0);
	CHECK_EQ(len, 0);
	CHECK_ERR(setsockopt(sv[1], SOL_SOCKET, SO_DETACH_FILTER, &zero, sizeof(zero)), ENOENT);

	CHECK_EQ(attach(sv[1], word, 4), 0);
	/* The length counts instructions; 0 asks for the count alone. */
	len = 0;
	CHECK_EQ(getsockopt(sv[1], SOL_SOCKET, SO_GET_FILTER, NULL, &len), 0);
	CHECK_EQ(len, 4);
	len = 3;
	CHECK_ERR(getsockopt(sv[1], SOL_SOCKET, SO_GET_FILTER, back, &len), EINVAL);
	len = 8;
	memset(back, 0, sizeof(back));
	CHECK_EQ(getsockopt(sv[1], SOL_SOCKET, SO_GET_FILTER, back, &len), 0);
	CHECK_EQ(len, 4);
	CHECK(memcmp(back, word, sizeof(word)) == 0);

	/* Refused programs leave the attached one in place. */
	CHECK_EQ(attach(sv[1], bad, 2), EINVAL);
	CHECK_EQ(attach(sv[1], no_field, 2), EINVAL);
	CHECK_EQ(attach(sv[1], word, 0), EINVAL);
	CHECK_EQ(pass(sv, "XBCD", 4), -1);
	CHECK_EQ(pass(sv, "ABCD", 4), 4);

	/* Replacing, then detaching: everything passes again. */
	CHECK_EQ(attach(sv[1], drop, 1), 0);
	CHECK_EQ(pass(sv, "ABCD", 4), -1);
	CHECK_EQ(setsockopt(sv[1], SOL_SOCKET, SO_DETACH_FILTER, &zero, sizeof(zero)), 0);
	CHECK_EQ(pass(sv, "XBCD", 4), 4);

	/* A locked filter is neither replaced nor detached, and stays locked. */
	CHECK_EQ(attach(sv[1], word, 4), 0);
	CHECK_EQ(setsockopt(sv[1], SOL_SOCKET, SO_LOCK_FILTER, &one, sizeof(one)), 0);
	CHECK_EQ(attach(sv[1], drop, 1), EPERM);
	CHECK_ERR(setsockopt(sv[1], SOL_SOCKET, SO_DETACH_FILTER, &zero, sizeof(zero)), EPERM);
	CHECK_ERR(setsockopt(sv[1], SOL_SOCKET, SO_LOCK_FILTER, &zero, sizeof(zero)), EPERM);
	CHECK_EQ(pass(sv, "ABCD", 4), 4);
	CHECK_EQ(pass(sv, "XBCD", 4), -1);
	close(sv[0]);
	close(sv[1]);
}

/* A program is charged to the socket's option memory: below the limit it
 * attaches, over it the attach fails with ENOMEM and changes nothing. */
static void check_option_memory(void)
{
	char old[32];
	struct sock_filter drop[] = { RET(0) };
	int sv[2];

	CHECK(utest_read_file("/proc/sys/net/core/optmem_max", old, sizeof(old)) > 0);
	CHECK_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
	CHECK_EQ(utest_write_file("/proc/sys/net/core/optmem_max", "16"), 0);
	CHECK_EQ(attach(sv[1], drop, 1), ENOMEM);
	CHECK_EQ(pass(sv, "ABCD", 4), 4);
	CHECK_EQ(utest_write_file("/proc/sys/net/core/optmem_max", old), 0);
	CHECK_EQ(attach(sv[1], drop, 1), 0);
	CHECK_EQ(pass(sv, "ABCD", 4), -1);
	close(sv[0]);
	close(sv[1]);
}

int main(void)
{
	check_verdicts();
	check_lifecycle();
	check_option_memory();
	return utest_result();
}
