/* Submission rings as programs see them: the set-up parameters and the
 * ring offsets they get back, the shared ring header, the submission and
 * completion entries, the opcodes and flags of the three calls, the mmap
 * offsets and the records of the registration operations. Plain C types:
 * user programs include this header as it stands. */
#pragma once

#include <stdint.h>

/* Set-up flags (flags of io_uring_params). */
#define IORING_SETUPF_IOPOLL (1u << 0)
#define IORING_SETUPF_SQPOLL (1u << 1)
#define IORING_SETUPF_SQ_CPU (1u << 2)
#define IORING_SETUPF_CQ_SIZE (1u << 3)
#define IORING_SETUPF_CLAMP (1u << 4)
#define IORING_SETUPF_SHARE_WQ (1u << 5)
#define IORING_SETUPF_DISABLED (1u << 6)
#define IORING_SETUPF_SUBMIT_ALL (1u << 7)
#define IORING_SETUPF_NO_IPI (1u << 8)
#define IORING_SETUPF_TASKRUN_HINT (1u << 9)
#define IORING_SETUPF_SQE128 (1u << 10)
#define IORING_SETUPF_CQE32 (1u << 11)
#define IORING_SETUPF_ONE_SUBMITTER (1u << 12)
#define IORING_SETUPF_LOCAL_TASKRUN (1u << 13)
#define IORING_SETUPF_USER_MEMORY (1u << 14)
#define IORING_SETUPF_NO_RING_FD (1u << 15)
#define IORING_SETUPF_NO_SQ_ARRAY (1u << 16)

/* Capabilities reported in features; every ring reports all sixteen. */
#define IORING_FEAT_SINGLE_MMAP (1u << 0)
#define IORING_FEAT_NODROP (1u << 1)
#define IORING_FEAT_SUBMIT_STABLE (1u << 2)
#define IORING_FEAT_RW_CUR_POS (1u << 3)
#define IORING_FEAT_CUR_PERSONALITY (1u << 4)
#define IORING_FEAT_FAST_POLL (1u << 5)
#define IORING_FEAT_POLL_32BITS (1u << 6)
#define IORING_FEAT_SQPOLL_NONFIXED (1u << 7)
#define IORING_FEAT_EXT_ARG (1u << 8)
#define IORING_FEAT_NATIVE_WORKERS (1u << 9)
#define IORING_FEAT_RSRC_TAGS (1u << 10)
#define IORING_FEAT_CQE_SKIP (1u << 11)
#define IORING_FEAT_LINKED_FILE (1u << 12)
#define IORING_FEAT_REG_REG_RING (1u << 13)
#define IORING_FEAT_RECVSEND_BUNDLE (1u << 14)
#define IORING_FEAT_MIN_TIMEOUT (1u << 15)

struct io_sqring_offsets {
	uint32_t head;
	uint32_t tail;
	uint32_t ring_mask;
	uint32_t ring_entries;
	uint32_t flags;
	uint32_t dropped;
	uint32_t array;
	uint32_t resv1;
	uint64_t user_addr;
};

struct io_cqring_offsets {
	uint32_t head;
	uint32_t tail;
	uint32_t ring_mask;
	uint32_t ring_entries;
	uint32_t overflow;
	uint32_t cqes;
	uint32_t flags;
	uint32_t resv1;
	uint64_t user_addr;
};

struct io_uring_params {
	uint32_t sq_entries;
	uint32_t cq_entries;
	uint32_t flags;
	uint32_t sq_thread_cpu;
	uint32_t sq_thread_idle;
	uint32_t features;
	uint32_t wq_fd;
	uint32_t resv[3];
	struct io_sqring_offsets sq_off;
	struct io_cqring_offsets cq_off;
};

/* Bits of sq_flags in the ring header. */
#define IORING_SQF_NEED_WAKEUP (1u << 0)
#define IORING_SQF_CQ_OVERFLOW (1u << 1)
#define IORING_SQF_TASKRUN (1u << 2)

/* Bits of cq_flags, written by the program. */
#define IORING_CQF_EVENTFD_DISABLED (1u << 0)

struct io_uring_sqe {
	uint8_t opcode;
	uint8_t flags;
	uint16_t ioprio;
	int32_t fd;
	union {
		uint64_t off;
		uint64_t addr2;
		struct {
			uint32_t cmd_op;
			uint32_t __pad1;
		};
	};
	union {
		uint64_t addr;
		uint64_t splice_off_in;
		struct {
			uint32_t level;
			uint32_t optname;
		};
	};
	uint32_t len;
	union {
		uint32_t rw_flags;
		uint32_t fsync_flags;
		uint16_t poll_events;
		uint32_t poll32_events;
		uint32_t sync_range_flags;
		uint32_t msg_flags;
		uint32_t timeout_flags;
		uint32_t accept_flags;
		uint32_t cancel_flags;
		uint32_t open_flags;
		uint32_t statx_flags;
		uint32_t fadvise_advice;
		uint32_t splice_flags;
		uint32_t rename_flags;
		uint32_t unlink_flags;
		uint32_t hardlink_flags;
		uint32_t xattr_flags;
		uint32_t msg_ring_flags;
		uint32_t uring_cmd_flags;
		uint32_t waitid_flags;
		uint32_t futex_flags;
		uint32_t install_fd_flags;
		uint32_t nop_flags;
	};
	uint64_t user_data;
	union {
		uint16_t buf_index;
		uint16_t buf_group;
	} __attribute__((packed));
	uint16_t personality;
	union {
		int32_t splice_fd_in;
		uint32_t file_index;
		uint32_t optlen;
		struct {
			uint16_t addr_len;
			uint16_t __pad3[1];
		};
	};
	union {
		struct {
			uint64_t addr3;
			uint64_t __pad2[1];
		};
		uint64_t optval;
		/* Command space of a pass-through command; runs on to the end
		 * of a 128-byte slot. */
		uint8_t cmd[0];
	};
};

/* SQE flags. */
#define IOSQE_FIXED_FILE_BIT 0
#define IOSQE_IO_DRAIN_BIT 1
#define IOSQE_IO_LINK_BIT 2
#define IOSQE_IO_HARDLINK_BIT 3
#define IOSQE_ASYNC_BIT 4
#define IOSQE_BUFFER_SELECT_BIT 5
#define IOSQE_CQE_SKIP_SUCCESS_BIT 6
#define IOSQE_FIXED_FILE (1u << IOSQE_FIXED_FILE_BIT)
#define IOSQE_IO_DRAIN (1u << IOSQE_IO_DRAIN_BIT)
#define IOSQE_IO_LINK (1u << IOSQE_IO_LINK_BIT)
#define IOSQE_IO_HARDLINK (1u << IOSQE_IO_HARDLINK_BIT)
#define IOSQE_ASYNC (1u << IOSQE_ASYNC_BIT)
#define IOSQE_BUFFER_SELECT (1u << IOSQE_BUFFER_SELECT_BIT)
#define IOSQE_CQE_SKIP_SUCCESS (1u << IOSQE_CQE_SKIP_SUCCESS_BIT)

struct io_uring_cqe {
	uint64_t user_data;
	int32_t res;
	uint32_t flags;
	/* Two more words on rings set up with 32-byte entries. */
	uint64_t big_cqe[];
};

/* CQE flags. */
#define IORING_CQEF_BUFFER (1u << 0)
#define IORING_CQEF_MORE (1u << 1)
#define IORING_CQEF_SOCK_NONEMPTY (1u << 2)
#define IORING_CQEF_NOTIF (1u << 3)
#define IORING_CQEF_BUF_MORE (1u << 4)
#define IORING_CQE_BUFFER_SHIFT 16

/* len of IORING_OP_POLL_ADD and IORING_OP_POLL_REMOVE. */
#define IORING_POLLF_ADD_MULTI (1u << 0)
#define IORING_POLLF_UPDATE_EVENTS (1u << 1)
#define IORING_POLLF_UPDATE_USER_DATA (1u << 2)

/* cancel_flags of IORING_OP_ASYNC_CANCEL and IORING_REGISTER_SYNC_CANCEL. */
#define IORING_CANCELF_ALL (1u << 0)
#define IORING_CANCELF_FD (1u << 1)
#define IORING_CANCELF_ANY (1u << 2)
#define IORING_CANCELF_FD_FIXED (1u << 3)
#define IORING_CANCELF_USERDATA (1u << 4)
#define IORING_CANCELF_OP (1u << 5)

enum io_uring_op {
	IORING_OP_NOP,
	IORING_OP_READV,
	IORING_OP_WRITEV,
	IORING_OP_FSYNC,
	IORING_OP_READ_FIXED,
	IORING_OP_WRITE_FIXED,
	IORING_OP_POLL_ADD,
	IORING_OP_POLL_REMOVE,
	IORING_OP_SYNC_FILE_RANGE,
	IORING_OP_SENDMSG,
	IORING_OP_RECVMSG,
	IORING_OP_TIMEOUT,
	IORING_OP_TIMEOUT_REMOVE,
	IORING_OP_ACCEPT,
	IORING_OP_ASYNC_CANCEL,
	IORING_OP_LINK_TIMEOUT,
	IORING_OP_CONNECT,
	IORING_OP_FALLOCATE,
	IORING_OP_OPENAT,
	IORING_OP_CLOSE,
	IORING_OP_FILES_UPDATE,
	IORING_OP_STATX,
	IORING_OP_READ,
	IORING_OP_WRITE,
	IORING_OP_FADVISE,
	IORING_OP_MADVISE,
	IORING_OP_SEND,
	IORING_OP_RECV,
	IORING_OP_OPENAT2,
	IORING_OP_EPOLL_CTL,
	IORING_OP_SPLICE,
	IORING_OP_PROVIDE_BUFFERS,
	IORING_OP_REMOVE_BUFFERS,
	IORING_OP_TEE,
	IORING_OP_SHUTDOWN,
	IORING_OP_RENAMEAT,
	IORING_OP_UNLINKAT,
	IORING_OP_MKDIRAT,
	IORING_OP_SYMLINKAT,
	IORING_OP_LINKAT,
	IORING_OP_MSG_RING,
	IORING_OP_FSETXATTR,
	IORING_OP_SETXATTR,
	IORING_OP_FGETXATTR,
	IORING_OP_GETXATTR,
	IORING_OP_SOCKET,
	IORING_OP_URING_CMD,
	IORING_OP_SEND_ZC,
	IORING_OP_SENDMSG_ZC,
	IORING_OP_READ_MULTISHOT,
	IORING_OP_WAITID,
	IORING_OP_FUTEX_WAIT,
	IORING_OP_FUTEX_WAKE,
	IORING_OP_FUTEX_WAITV,
	IORING_OP_FIXED_FD_INSTALL,
	IORING_OP_FTRUNCATE,
	IORING_OP_BIND,
	IORING_OP_LISTEN,
	IORING_OP_LAST,
};

/* uring_cmd_flags of IORING_OP_URING_CMD: buf_index names a registered
 * buffer the command uses. */
#define IORING_URING_CMD_FIXED (1u << 0)

/* cmd_op of a pass-through command on a socket. */
enum io_uring_socket_op {
	SOCKET_URING_OP_SIOCINQ = 0,
	SOCKET_URING_OP_SIOCOUTQ = 1,
	SOCKET_URING_OP_GETSOCKOPT = 2,
	SOCKET_URING_OP_SETSOCKOPT = 3,
};

/* nop_flags: complete with len as the result. */
#define IORING_NOPF_INJECT_RESULT (1u << 0)
/* fsync_flags: sync the data only. */
#define IORING_FSYNCF_DATASYNC (1u << 0)

/* timeout_flags of IORING_OP_TIMEOUT, IORING_OP_TIMEOUT_REMOVE and
 * IORING_OP_LINK_TIMEOUT. */
#define IORING_TIMEOUTF_ABS (1u << 0)
#define IORING_TIMEOUTF_UPDATE (1u << 1)
#define IORING_TIMEOUTF_BOOTTIME (1u << 2)
#define IORING_TIMEOUTF_REALTIME (1u << 3)
#define IORING_TIMEOUTF_LINK_UPDATE (1u << 4)
#define IORING_TIMEOUTF_ETIME_SUCCESS (1u << 5)
#define IORING_TIMEOUTF_MULTISHOT (1u << 6)

/* ioprio flags of send and receive entries, and of accept. */
#define IORING_RECVSENDF_POLL_FIRST (1u << 0)
#define IORING_RECVF_MULTISHOT (1u << 1)
#define IORING_RECVSENDF_FIXED_BUF (1u << 2)
#define IORING_SENDF_ZC_REPORT_USAGE (1u << 3)
#define IORING_RECVSENDF_BUNDLE (1u << 4)
/* res of a zero-copy send's notification with IORING_SENDF_ZC_REPORT_USAGE:
 * the data was copied, or none went out without a copy. */
#define IORING_NOTIFF_ZC_COPIED (1u << 31)
#define IORING_ACCEPTF_MULTISHOT (1u << 0)
#define IORING_ACCEPTF_DONTWAIT (1u << 1)
#define IORING_ACCEPTF_POLL_FIRST (1u << 2)

/* splice_flags of IORING_OP_SPLICE and IORING_OP_TEE: splice_fd_in
 * names a fixed slot. */
#define IORING_SPLICEF_FD_IN_FIXED (1u << 31)

/* install_fd_flags of IORING_OP_FIXED_FD_INSTALL. */
#define IORING_FIXED_FDF_NO_CLOEXEC (1u << 0)

/* mmap offsets of the ring file. */
#define IORING_MMAP_SQ_RING 0ull
#define IORING_MMAP_CQ_RING 0x8000000ull
#define IORING_MMAP_SQES 0x10000000ull
#define IORING_MMAP_PBUF_RING 0x80000000ull
#define IORING_MMAP_PBUF_SHIFT 16
#define IORING_MMAP_MASK 0xf8000000ull

/* io_uring_enter flags. */
#define IORING_ENTERF_GET_EVENTS (1u << 0)
#define IORING_ENTERF_SQ_WAKEUP (1u << 1)
#define IORING_ENTERF_SQ_WAIT (1u << 2)
#define IORING_ENTERF_EXT_ARG (1u << 3)
#define IORING_ENTERF_REGISTERED_RING (1u << 4)
#define IORING_ENTERF_ABS_TIMER (1u << 5)

/* The wait argument of io_uring_enter with IORING_ENTERF_EXT_ARG. */
struct io_uring_getevents_arg {
	uint64_t sigmask;
	uint32_t sigmask_sz;
	uint32_t min_wait_usec;
	uint64_t ts;
};

enum io_uring_register_op {
	IORING_REGISTER_BUFFERS,
	IORING_UNREGISTER_BUFFERS,
	IORING_REGISTER_FILES,
	IORING_UNREGISTER_FILES,
	IORING_REGISTER_EVENTFD,
	IORING_UNREGISTER_EVENTFD,
	IORING_REGISTER_FILES_UPDATE,
	IORING_REGISTER_EVENTFD_ASYNC,
	IORING_REGISTER_PROBE,
	IORING_REGISTER_PERSONALITY,
	IORING_UNREGISTER_PERSONALITY,
	IORING_REGISTER_RESTRICTIONS,
	IORING_REGISTER_ENABLE_RINGS,
	IORING_REGISTER_FILES2,
	IORING_REGISTER_FILES_UPDATE2,
	IORING_REGISTER_BUFFERS2,
	IORING_REGISTER_BUFFERS_UPDATE,
	IORING_REGISTER_IOWQ_AFF,
	IORING_UNREGISTER_IOWQ_AFF,
	IORING_REGISTER_IOWQ_MAX_WORKERS,
	IORING_REGISTER_RING_FDS,
	IORING_UNREGISTER_RING_FDS,
	IORING_REGISTER_PBUF_RING,
	IORING_UNREGISTER_PBUF_RING,
	IORING_REGISTER_SYNC_CANCEL,
	IORING_REGISTER_FILE_ALLOC_RANGE,
	IORING_REGISTER_PBUF_STATUS,
	IORING_REGISTER_NAPI,
	IORING_UNREGISTER_NAPI,
	IORING_REGISTER_CLOCK,
	IORING_REGISTER_CLONE_BUFFERS,
	IORING_REGISTER_LAST,
};

/* OR-ed into the operation: fd is an index of the registered rings. */
#define IORING_REGISTER_USE_REGISTERED_RING (1u << 31)

/* Resource kinds of io_uring_rsrc_register and io_uring_rsrc_update2. */
#define IORING_RSRC_FILE 0
#define IORING_RSRC_BUFFER 1
/* flags of io_uring_rsrc_register: every slot starts empty. */
#define IORING_RSRC_REGISTER_SPARSE (1u << 0)

/* Descriptor -2 in a file update leaves its slot as it is. */
#define IORING_FILES_SKIP (-2)
/* A slot number asking for any free slot. */
#define IORING_FILE_INDEX_AUTO (~0u)

struct io_uring_rsrc_register {
	uint32_t nr;
	uint32_t flags;
	uint64_t resv2;
	uint64_t data;
	uint64_t tags;
};

struct io_uring_rsrc_update {
	uint32_t offset;
	uint32_t resv;
	uint64_t data;
};

/* IORING_REGISTER_NAPI and IORING_UNREGISTER_NAPI: the busy-poll budget
 * in microseconds and mode; the settings before the call are written
 * back. */
struct io_uring_napi {
	uint32_t busy_poll_to;
	uint8_t prefer_busy_poll;
	uint8_t pad[3];
	uint64_t resv;
};

struct io_uring_rsrc_update2 {
	uint32_t offset;
	uint32_t resv;
	uint64_t data;
	uint64_t tags;
	uint32_t nr;
	uint32_t resv2;
};

/* IORING_REGISTER_CLONE_BUFFERS: the ring whose buffer table is shared;
 * with IORING_REGISTER_SRC_REGISTERED src_fd is an index of the caller's
 * registered rings. */
enum {
	IORING_REGISTER_SRC_REGISTERED = 1,
};

struct io_uring_clone_buffers {
	uint32_t src_fd;
	uint32_t flags;
	uint32_t pad[6];
};

/* IORING_REGISTER_SYNC_CANCEL: what to cancel and how long to wait for
 * a match running in a worker ({-1, -1}: without limit). */
struct io_uring_sync_cancel_reg {
	uint64_t addr;
	int32_t fd;
	uint32_t flags;
	struct {
		int64_t tv_sec;
		int64_t tv_nsec;
	} timeout;
	uint8_t opcode;
	uint8_t pad[7];
	uint64_t pad2[3];
};

/* IORING_REGISTER_FILE_ALLOC_RANGE: the slots automatic allocation uses. */
struct io_uring_file_index_range {
	uint32_t off;
	uint32_t len;
	uint64_t resv;
};

struct io_uring_probe_op {
	uint8_t op;
	uint8_t resv;
	uint16_t flags; /* bit 0: the opcode is supported */
	uint32_t resv2;
};

struct io_uring_probe {
	uint8_t last_op;
	uint8_t ops_len;
	uint16_t resv;
	uint32_t resv2[3];
	struct io_uring_probe_op ops[];
};

#define IO_URING_OP_SUPPORTED (1u << 0)

/* Provided-buffer rings: entries the application fills; the ring's tail
 * is the u16 at byte 14, over the first entry's resv. */
/* The head a multishot message receive writes at the start of each
 * provided buffer, before the name, control and payload areas. */
struct io_uring_recvmsg_out {
	uint32_t namelen;
	uint32_t controllen;
	uint32_t payloadlen;
	uint32_t flags;
};

struct io_uring_buf {
	uint64_t addr;
	uint32_t len;
	uint16_t bid;
	uint16_t resv;
};

struct io_uring_buf_ring {
	union {
		struct {
			uint64_t resv1;
			uint32_t resv2;
			uint16_t resv3;
			uint16_t tail;
		};
		struct io_uring_buf bufs[0];
	};
};

/* IORING_REGISTER_PBUF_RING / IORING_UNREGISTER_PBUF_RING. */
#define IOU_PBUF_RING_MMAP (1u << 0)
#define IOU_PBUF_RING_INC (1u << 1)

struct io_uring_buf_reg {
	uint64_t ring_addr;
	uint32_t ring_entries;
	uint16_t bgid;
	uint16_t flags;
	uint32_t min_left;
	uint32_t resv[5];
};

/* IORING_REGISTER_PBUF_STATUS: the kernel's head of a group's ring. */
struct io_uring_buf_status {
	uint32_t buf_group;
	uint32_t head;
	uint32_t resv[8];
};
