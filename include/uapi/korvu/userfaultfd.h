/* userfaultfd as programs see it: the messages read from the file, the
 * handshake and range records of its ioctls, their numbers, and the
 * feature and mode bits. All fields are little-endian, without gaps. */
#pragma once

#include <stdint.h>

/* Goes in the api field of struct uffdio_api; the same byte, 0xAA, is the type byte in each ioctl
   number below. */
#define UFFD_API 0xAAULL

/* Flags of userfaultfd(2) and of USERFAULTFD_IOC_NEW. */
#define UFFD_USER_MODE_ONLY 1
/* Has the value of O_CLOEXEC, as UFFD_NONBLOCK has that of O_NONBLOCK on most architectures, so
   neither bit can be renumbered on its own. */
#define UFFD_CLOEXEC 0x80000
#define UFFD_NONBLOCK 0x800

/* The ioctl of /dev/userfaultfd that makes a context. */
#define USERFAULTFD_IOC_NEW 0xAA00

/* Each number packs direction (bits 30-31), argument size (16-29), type (8-15) and command (0-7).
   Here 0xC020AA00 gives direction 3, size 0x20 = 32 = sizeof(struct uffdio_register), type 0xAA
   and command 0. Resizing a record therefore means changing its number too. */
#define UFFDIO_REGISTER 0xC020AA00U
/* UNREGISTER and WAKE take a bare 16-byte uffdio_range (0x10) with direction 2, not 3. */
#define UFFDIO_UNREGISTER 0x8010AA01U
#define UFFDIO_WAKE 0x8010AA02U
#define UFFDIO_COPY 0xC028AA03U
#define UFFDIO_ZEROPAGE 0xC020AA04U
#define UFFDIO_MOVE 0xC028AA05U
#define UFFDIO_WRITEPROTECT 0xC018AA06U
#define UFFDIO_CONTINUE 0xC020AA07U
#define UFFDIO_POISON 0xC020AA08U
#define UFFDIO_API 0xC018AA3FU

/* Bit numbers of the ioctls in uffdio_api.ioctls and uffdio_register.ioctls. */
#define _UFFDIO_REGISTER 0
#define _UFFDIO_UNREGISTER 1
#define _UFFDIO_WAKE 2
#define _UFFDIO_COPY 3
#define _UFFDIO_ZEROPAGE 4
#define _UFFDIO_MOVE 5
#define _UFFDIO_WRITEPROTECT 6
#define _UFFDIO_CONTINUE 7
#define _UFFDIO_POISON 8
/* Equals the command byte 0x3F of UFFDIO_API. Testing this bit needs a 64-bit shift such as 1ULL
   << 63. */
#define _UFFDIO_API 63

/* An 8-byte header and a 24-byte union make 32 bytes; event selects the member of arg to read. */
struct uffd_msg {
	uint8_t event;
	uint8_t reserved1;
	uint16_t reserved2;
	uint32_t reserved3;
	union {
		struct {
			uint64_t flags;
			uint64_t address;
			union {
				uint32_t ptid;
			} feat;
		} pagefault;
		struct {
			uint32_t ufd;
		} fork;
		struct {
			uint64_t from;
			uint64_t to;
			uint64_t len;
		} remap;
		struct {
			uint64_t start;
			uint64_t end;
		} remove;
		/* Three 8-byte words hold the union at 24 bytes whichever event is sent. */
		struct {
			uint64_t reserved1;
			uint64_t reserved2;
			uint64_t reserved3;
		} reserved;
	} arg;
} __attribute__((packed));

#define UFFD_EVENT_PAGEFAULT 0x12
#define UFFD_EVENT_FORK 0x13
#define UFFD_EVENT_REMAP 0x14
#define UFFD_EVENT_REMOVE 0x15
/* Has no member of its own in arg; its range travels in arg.remove, as for UFFD_EVENT_REMOVE. */
#define UFFD_EVENT_UNMAP 0x16

/* Flags of a page-fault message. */
#define UFFD_PAGEFAULT_FLAG_WRITE (1 << 0)
#define UFFD_PAGEFAULT_FLAG_WP (1 << 1)
#define UFFD_PAGEFAULT_FLAG_MINOR (1 << 2)

struct uffdio_api {
	uint64_t api;
	uint64_t features;
	uint64_t ioctls;
};

#define UFFD_FEATURE_PAGEFAULT_FLAG_WP (1 << 0)
#define UFFD_FEATURE_EVENT_FORK (1 << 1)
#define UFFD_FEATURE_EVENT_REMAP (1 << 2)
#define UFFD_FEATURE_EVENT_REMOVE (1 << 3)
#define UFFD_FEATURE_MISSING_HUGETLBFS (1 << 4)
#define UFFD_FEATURE_MISSING_SHMEM (1 << 5)
#define UFFD_FEATURE_EVENT_UNMAP (1 << 6)
#define UFFD_FEATURE_SIGBUS (1 << 7)
#define UFFD_FEATURE_THREAD_ID (1 << 8)
#define UFFD_FEATURE_MINOR_HUGETLBFS (1 << 9)
#define UFFD_FEATURE_MINOR_SHMEM (1 << 10)
#define UFFD_FEATURE_EXACT_ADDRESS (1 << 11)
#define UFFD_FEATURE_WP_HUGETLBFS_SHMEM (1 << 12)
#define UFFD_FEATURE_WP_UNPOPULATED (1 << 13)
#define UFFD_FEATURE_POISON (1 << 14)
#define UFFD_FEATURE_WP_ASYNC (1 << 15)
#define UFFD_FEATURE_MOVE (1 << 16)

struct uffdio_range {
	uint64_t start;
	uint64_t len;
};

struct uffdio_register {
	struct uffdio_range range;
	uint64_t mode;
	uint64_t ioctls;
};

#define UFFDIO_REGISTER_MODE_MISSING (1 << 0)
#define UFFDIO_REGISTER_MODE_WP (1 << 1)
#define UFFDIO_REGISTER_MODE_MINOR (1 << 2)

struct uffdio_copy {
	uint64_t dst;
	uint64_t src;
	uint64_t len;
	uint64_t mode;
	/* Signed because it returns either the number of bytes copied or a negative error. */
	int64_t copy;
};

#define UFFDIO_COPY_MODE_DONTWAKE (1 << 0)
#define UFFDIO_COPY_MODE_WP (1 << 1)

struct uffdio_zeropage {
	struct uffdio_range range;
	uint64_t mode;
	int64_t zeropage;
};

#define UFFDIO_ZEROPAGE_MODE_DONTWAKE (1 << 0)

struct uffdio_writeprotect {
	struct uffdio_range range;
	uint64_t mode;
};

/* The mode bits are swapped against UFFDIO_COPY: here WP is bit 0 and DONTWAKE bit 1, so mode
   values cannot be shared between the two ioctls. */
#define UFFDIO_WRITEPROTECT_MODE_WP (1 << 0)
#define UFFDIO_WRITEPROTECT_MODE_DONTWAKE (1 << 1)

struct uffdio_continue {
	struct uffdio_range range;
	uint64_t mode;
	int64_t mapped;
};

#define UFFDIO_CONTINUE_MODE_DONTWAKE (1 << 0)
#define UFFDIO_CONTINUE_MODE_WP (1 << 1)

struct uffdio_poison {
	struct uffdio_range range;
	uint64_t mode;
	int64_t updated;
};

#define UFFDIO_POISON_MODE_DONTWAKE (1 << 0)

struct uffdio_move {
	uint64_t dst;
	uint64_t src;
	uint64_t len;
	uint64_t mode;
	int64_t move;
};

#define UFFDIO_MOVE_MODE_DONTWAKE (1 << 0)
#define UFFDIO_MOVE_MODE_ALLOW_SRC_HOLES (1 << 1)
