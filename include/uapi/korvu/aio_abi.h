/* Legacy asynchronous I/O as programs see it: the request record they
 * submit, the completion event they reap, and the operations. Plain C
 * types: user programs include this header as it stands. */
#pragma once

typedef unsigned long aio_context_t;

enum {
	IOCB_CMD_PREAD = 0,
	IOCB_CMD_PWRITE = 1,
	IOCB_CMD_FSYNC = 2,
	IOCB_CMD_FDSYNC = 3,
	IOCB_CMD_POLL = 5,
	IOCB_CMD_NOOP = 6,
	IOCB_CMD_PREADV = 7,
	IOCB_CMD_PWRITEV = 8,
};

/* aio_flags: signal the event counter aio_resfd at completion; use
 * aio_reqprio. */
#define IOCB_FLAG_RESFD (1 << 0)
#define IOCB_FLAG_IOPRIO (1 << 1)

/* One completion, 32 bytes. */
struct io_event {
	unsigned long long data; /* the request's aio_data */
	unsigned long long obj;	 /* the user address of its iocb */
	long long res;
	long long res2;
};

/* One request, 64 bytes, little-endian. */
struct iocb {
	unsigned long long aio_data;
	unsigned int aio_key;
	int aio_rw_flags;
	unsigned short aio_lio_opcode;
	short aio_reqprio;
	unsigned int aio_fildes;
	unsigned long long aio_buf;
	unsigned long long aio_nbytes;
	long long aio_offset;
	unsigned long long aio_reserved2;
	unsigned int aio_flags;
	unsigned int aio_resfd;
};

/* The record io_pgetevents takes its signal mask from. */
struct __aio_sigset {
	const void *sigmask;
	unsigned long sigsetsize;
};

#ifdef __cplusplus
static_assert(sizeof(struct io_event) == 32);
static_assert(sizeof(struct iocb) == 64);
static_assert(__builtin_offsetof(struct iocb, aio_lio_opcode) == 16);
static_assert(__builtin_offsetof(struct iocb, aio_fildes) == 20);
static_assert(__builtin_offsetof(struct iocb, aio_flags) == 56);
static_assert(sizeof(struct __aio_sigset) == 16);
#endif
