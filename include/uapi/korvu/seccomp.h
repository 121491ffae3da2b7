/* Secure computing: modes, operations, filter flags and actions, the data
 * a filter reads, and the user-notification records. */
#pragma once

#include <stdint.h>

/* Gives a program the vocabulary to install a system-call filter and to answer the calls that
   filter hands over. A filter reads seccomp_data and returns one 32-bit value, the action in its
   upper half and 16 bits of data in its lower half. For SECCOMP_RET_USER_NOTIF, a listener
   receives a seccomp_notif through an ioctl and replies with a seccomp_notif_resp bearing the same
   id. */
#define SECCOMP_MODE_DISABLED 0
#define SECCOMP_MODE_STRICT 1
#define SECCOMP_MODE_FILTER 2

#define SECCOMP_SET_MODE_STRICT 0
#define SECCOMP_SET_MODE_FILTER 1
#define SECCOMP_GET_ACTION_AVAIL 2
#define SECCOMP_GET_NOTIF_SIZES 3

#define SECCOMP_FILTER_FLAG_TSYNC 0x1
#define SECCOMP_FILTER_FLAG_LOG 0x2
#define SECCOMP_FILTER_FLAG_SPEC_ALLOW 0x4
#define SECCOMP_FILTER_FLAG_NEW_LISTENER 0x8
#define SECCOMP_FILTER_FLAG_TSYNC_ESRCH 0x10
#define SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV 0x20

#define SECCOMP_RET_KILL_PROCESS 0x80000000U
#define SECCOMP_RET_KILL_THREAD 0x00000000U
#define SECCOMP_RET_KILL SECCOMP_RET_KILL_THREAD
#define SECCOMP_RET_TRAP 0x00030000U
#define SECCOMP_RET_ERRNO 0x00050000U
#define SECCOMP_RET_USER_NOTIF 0x7fc00000U
#define SECCOMP_RET_TRACE 0x7ff00000U
#define SECCOMP_RET_LOG 0x7ffc0000U
#define SECCOMP_RET_ALLOW 0x7fff0000U
#define SECCOMP_RET_ACTION_FULL 0xffff0000U
/* Leaves out bit 31, so SECCOMP_RET_KILL_PROCESS masked with it gives 0, the same as
   SECCOMP_RET_KILL_THREAD; telling the two apart takes SECCOMP_RET_ACTION_FULL. */
#define SECCOMP_RET_ACTION 0x7fff0000U
#define SECCOMP_RET_DATA 0x0000ffffU

/* The audit architectures of the two system-call ABIs. */
#define AUDIT_ARCH_X86_64 0xc000003eU
#define AUDIT_ARCH_I386 0x40000003U

struct seccomp_data {
	int nr;
	uint32_t arch;
	uint64_t instruction_pointer;
	uint64_t args[6];
};

struct seccomp_notif_sizes {
	uint16_t seccomp_notif;
	uint16_t seccomp_notif_resp;
	uint16_t seccomp_data;
};

struct seccomp_notif {
	uint64_t id;
	uint32_t pid;
	uint32_t flags;
	struct seccomp_data data;
};

#define SECCOMP_USER_NOTIF_FLAG_CONTINUE 0x1

struct seccomp_notif_resp {
	uint64_t id;
	int64_t val;
	int32_t error;
	uint32_t flags;
};

#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP 0x1

#define SECCOMP_ADDFD_FLAG_SETFD 0x1
#define SECCOMP_ADDFD_FLAG_SEND 0x2

struct seccomp_notif_addfd {
	uint64_t id;
	uint32_t flags;
	uint32_t srcfd;
	uint32_t newfd;
	uint32_t newfd_flags;
};

/* Listener ioctls (type '!'). */
#define SECCOMP_IOCTL_NOTIF_RECV 0xc0502100U
/* The record's size is part of the number: 0x18 is the 24 bytes of seccomp_notif_resp, so a record
   that grows changes its request. */
#define SECCOMP_IOCTL_NOTIF_SEND 0xc0182101U
#define SECCOMP_IOCTL_NOTIF_ID_VALID 0x40082102U
#define SECCOMP_IOCTL_NOTIF_ID_VALID_WRONG_DIR 0x80082102U
#define SECCOMP_IOCTL_NOTIF_ADDFD 0x40182103U
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS 0x40082104U
