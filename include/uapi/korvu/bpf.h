/* BPF programs and maps as user programs see them: the 8-byte instruction
 * and its opcode fields, the attribute record of the bpf system call with
 * its commands, the map, program, attach and link kinds, the helper
 * numbers and the records that describe loaded objects.
 *
 * The opcode fields shared with classic filters (classes 0 to 5, the load
 * sizes and modes, the arithmetic and jump operations) come from filter.h. */
#pragma once

#include <stdint.h>

#include <uapi/korvu/filter.h>

/* ---- the instruction ---- */

#define BPF_JMP32 0x06
/* Classes 6 and 7 mean return and miscellaneous in classic filters, so an opcode can be decoded
   only once it is known which of the two instruction sets it belongs to. */
#define BPF_ALU64 0x07

/* Both bits of the size field set: an 8-byte access. */
#define BPF_DW 0x18
#define BPF_MEMSX 0x80
#define BPF_ATOMIC 0xc0
/* The same value as BPF_ATOMIC. An atomic add is the atomic mode with a plain add in the
   immediate. */
#define BPF_XADD 0xc0

#define BPF_MOV 0xb0
/* Equal to BPF_ATOMIC and BPF_JSLT in value. The upper bits of an opcode mean nothing until the
   class in the low three bits has been read. */
#define BPF_ARSH 0xc0
#define BPF_END 0xd0
/* The direction sits in the bit that tells register from immediate source in other arithmetic, so
   byte-order instructions have no source register. The immediate gives the width: 16, 32 or 64. */
#define BPF_TO_LE 0x00
#define BPF_TO_BE 0x08
/* Converting to an order and from it is the same byte swap, hence one encoding for both names. */
#define BPF_FROM_LE BPF_TO_LE
#define BPF_FROM_BE BPF_TO_BE

#define BPF_JNE 0x50
/* JLT and JLE compare unsigned, the JS forms signed. With all bits set in the register and 1 as
   the operand, JLT is false but JSLT is true, since the register then reads as -1. */
#define BPF_JLT 0xa0
#define BPF_JLE 0xb0
#define BPF_JSGT 0x60
#define BPF_JSGE 0x70
#define BPF_JSLT 0xc0
#define BPF_JSLE 0xd0
#define BPF_JCOND 0xe0
#define BPF_CALL 0x80
#define BPF_EXIT 0x90

/* Atomic operations (the immediate of an atomic store). */
#define BPF_FETCH 0x01
/* Exchange and compare-exchange have the fetch bit built in because the old value is always handed
   back. Their codes are 0xe1 and 0xf1. */
#define BPF_XCHG (0xe0 | BPF_FETCH)
/* Compares memory with R0 and leaves the old value in R0, so R0 has to be loaded before the
   instruction and is overwritten by it. */
#define BPF_CMPXCHG (0xf0 | BPF_FETCH)

/* The only kind of conditional pseudo-jump. */
#define BPF_MAY_GOTO 0

enum {
	/* R0 carries return values, R1 to R5 pass arguments and are lost across a call, R6 to R9
	   survive it, and R10 is the read-only frame pointer. */
	BPF_REG_0 = 0,
	BPF_REG_1,
	BPF_REG_2,
	BPF_REG_3,
	BPF_REG_4,
	BPF_REG_5,
	BPF_REG_6,
	BPF_REG_7,
	BPF_REG_8,
	BPF_REG_9,
	BPF_REG_10,
	/* One past the last register, 11, so it serves as an array size and not as a register number. */
	__MAX_BPF_REG,
};
#define MAX_BPF_REG __MAX_BPF_REG

/* One fixed 8-byte slot. A 64-bit immediate load takes two slots, the second holding the upper 32
   bits in its imm, so code that walks a program must step over both. */
struct bpf_insn {
	uint8_t code;
	uint8_t dst_reg : 4;
	uint8_t src_reg : 4;
	/* For jumps this counts slots from the next instruction: 0 falls through and -1 jumps back to
	   the instruction itself. */
	int16_t off;
	/* Sign-extended when used in 64-bit operations, so -1 here becomes all ones in the register. */
	int32_t imm;
};

/* Source-register selectors of the 64-bit immediate load. */
#define BPF_PSEUDO_MAP_FD 1
/* The first slot's imm names the map by descriptor and the second slot's imm is the offset into
   the value, so the program gets a direct pointer to data. */
#define BPF_PSEUDO_MAP_VALUE 2
#define BPF_PSEUDO_BTF_ID 3
#define BPF_PSEUDO_FUNC 4
/* The IDX forms name a map by its position in the load request's fd_array instead of by
   descriptor. */
#define BPF_PSEUDO_MAP_IDX 5
#define BPF_PSEUDO_MAP_IDX_VALUE 6

/* Source-register selectors of a call. */
#define BPF_PSEUDO_CALL 1
/* The call selectors reuse the numbers of the load selectors above, so the opcode has to be
   checked first. Selector 0 is a plain helper call with the helper's number in imm. */
#define BPF_PSEUDO_KFUNC_CALL 2

/* ---- the commands ---- */

enum bpf_cmd {
	/* The values come from position alone, counting from 0. Inserting or moving an entry renumbers
	   those below it and breaks built programs, so new commands go just before __MAX_BPF_CMD. */
	BPF_MAP_CREATE,
	BPF_MAP_LOOKUP_ELEM,
	BPF_MAP_UPDATE_ELEM,
	BPF_MAP_DELETE_ELEM,
	BPF_MAP_GET_NEXT_KEY,
	BPF_PROG_LOAD,
	BPF_OBJ_PIN,
	BPF_OBJ_GET,
	BPF_PROG_ATTACH,
	BPF_PROG_DETACH,
	BPF_PROG_TEST_RUN,
	/* A second name for value 10. The count goes on from it, so BPF_PROG_GET_NEXT_ID is 11. */
	BPF_PROG_RUN = BPF_PROG_TEST_RUN,
	BPF_PROG_GET_NEXT_ID,
	BPF_MAP_GET_NEXT_ID,
	BPF_PROG_GET_FD_BY_ID,
	BPF_MAP_GET_FD_BY_ID,
	BPF_OBJ_GET_INFO_BY_FD,
	BPF_PROG_QUERY,
	BPF_RAW_TRACEPOINT_OPEN,
	BPF_BTF_LOAD,
	BPF_BTF_GET_FD_BY_ID,
	BPF_TASK_FD_QUERY,
	BPF_MAP_LOOKUP_AND_DELETE_ELEM,
	BPF_MAP_FREEZE,
	BPF_BTF_GET_NEXT_ID,
	BPF_MAP_LOOKUP_BATCH,
	BPF_MAP_LOOKUP_AND_DELETE_BATCH,
	BPF_MAP_UPDATE_BATCH,
	BPF_MAP_DELETE_BATCH,
	BPF_LINK_CREATE,
	BPF_LINK_UPDATE,
	BPF_LINK_GET_FD_BY_ID,
	BPF_LINK_GET_NEXT_ID,
	BPF_ENABLE_STATS,
	BPF_ITER_CREATE,
	BPF_LINK_DETACH,
	BPF_PROG_BIND_MAP,
	BPF_TOKEN_CREATE,
	__MAX_BPF_CMD,
};

/* Zero is kept as unspecified, so a cleared attribute record does not pick a map type by accident.
   Numbered by position, like the commands. */
enum bpf_map_type {
	BPF_MAP_TYPE_UNSPEC,
	BPF_MAP_TYPE_HASH,
	BPF_MAP_TYPE_ARRAY,
	BPF_MAP_TYPE_PROG_ARRAY,
	BPF_MAP_TYPE_PERF_EVENT_ARRAY,
	BPF_MAP_TYPE_PERCPU_HASH,
	BPF_MAP_TYPE_PERCPU_ARRAY,
	BPF_MAP_TYPE_STACK_TRACE,
	BPF_MAP_TYPE_CGROUP_ARRAY,
	BPF_MAP_TYPE_LRU_HASH,
	BPF_MAP_TYPE_LRU_PERCPU_HASH,
	BPF_MAP_TYPE_LPM_TRIE,
	BPF_MAP_TYPE_ARRAY_OF_MAPS,
	BPF_MAP_TYPE_HASH_OF_MAPS,
	BPF_MAP_TYPE_DEVMAP,
	BPF_MAP_TYPE_SOCKMAP,
	BPF_MAP_TYPE_CPUMAP,
	BPF_MAP_TYPE_XSKMAP,
	BPF_MAP_TYPE_SOCKHASH,
	BPF_MAP_TYPE_CGROUP_STORAGE,
	BPF_MAP_TYPE_REUSEPORT_SOCKARRAY,
	BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE,
	BPF_MAP_TYPE_QUEUE,
	BPF_MAP_TYPE_STACK,
	BPF_MAP_TYPE_SK_STORAGE,
	BPF_MAP_TYPE_DEVMAP_HASH,
	BPF_MAP_TYPE_STRUCT_OPS,
	BPF_MAP_TYPE_RINGBUF,
	BPF_MAP_TYPE_INODE_STORAGE,
	BPF_MAP_TYPE_TASK_STORAGE,
	BPF_MAP_TYPE_BLOOM_FILTER,
	BPF_MAP_TYPE_USER_RINGBUF,
	BPF_MAP_TYPE_CGRP_STORAGE,
	BPF_MAP_TYPE_ARENA,
	__MAX_BPF_MAP_TYPE,
};

/* The type settles which context record a program receives and which helpers it may call. It also
   decides how expected_attach_type is read at load time. */
enum bpf_prog_type {
	BPF_PROG_TYPE_UNSPEC,
	BPF_PROG_TYPE_SOCKET_FILTER,
	BPF_PROG_TYPE_KPROBE,
	BPF_PROG_TYPE_SCHED_CLS,
	BPF_PROG_TYPE_SCHED_ACT,
	BPF_PROG_TYPE_TRACEPOINT,
	BPF_PROG_TYPE_XDP,
	BPF_PROG_TYPE_PERF_EVENT,
	BPF_PROG_TYPE_CGROUP_SKB,
	BPF_PROG_TYPE_CGROUP_SOCK,
	BPF_PROG_TYPE_LWT_IN,
	BPF_PROG_TYPE_LWT_OUT,
	BPF_PROG_TYPE_LWT_XMIT,
	BPF_PROG_TYPE_SOCK_OPS,
	BPF_PROG_TYPE_SK_SKB,
	BPF_PROG_TYPE_CGROUP_DEVICE,
	BPF_PROG_TYPE_SK_MSG,
	BPF_PROG_TYPE_RAW_TRACEPOINT,
	BPF_PROG_TYPE_CGROUP_SOCK_ADDR,
	BPF_PROG_TYPE_LWT_SEG6LOCAL,
	BPF_PROG_TYPE_LIRC_MODE2,
	BPF_PROG_TYPE_SK_REUSEPORT,
	BPF_PROG_TYPE_FLOW_DISSECTOR,
	BPF_PROG_TYPE_CGROUP_SYSCTL,
	BPF_PROG_TYPE_RAW_TRACEPOINT_WRITABLE,
	BPF_PROG_TYPE_CGROUP_SOCKOPT,
	BPF_PROG_TYPE_TRACING,
	BPF_PROG_TYPE_STRUCT_OPS,
	BPF_PROG_TYPE_EXT,
	BPF_PROG_TYPE_HVK,
	BPF_PROG_TYPE_SK_LOOKUP,
	BPF_PROG_TYPE_SYSCALL,
	BPF_PROG_TYPE_NETFILTER,
	__MAX_BPF_PROG_TYPE,
};

/* Unlike the other kinds, this one has no unspecified entry: zero is BPF_CGROUP_INET_INGRESS. A
   forgotten attach_type is therefore a valid value and not a detectable gap. */
enum bpf_attach_type {
	BPF_CGROUP_INET_INGRESS,
	BPF_CGROUP_INET_EGRESS,
	BPF_CGROUP_INET_SOCK_CREATE,
	BPF_CGROUP_SOCK_OPS,
	BPF_SK_SKB_STREAM_PARSER,
	BPF_SK_SKB_STREAM_VERDICT,
	BPF_CGROUP_DEVICE,
	BPF_SK_MSG_VERDICT,
	BPF_CGROUP_INET4_BIND,
	BPF_CGROUP_INET6_BIND,
	BPF_CGROUP_INET4_CONNECT,
	BPF_CGROUP_INET6_CONNECT,
	BPF_CGROUP_INET4_POST_BIND,
	BPF_CGROUP_INET6_POST_BIND,
	BPF_CGROUP_UDP4_SENDMSG,
	BPF_CGROUP_UDP6_SENDMSG,
	BPF_LIRC_MODE2,
	BPF_FLOW_DISSECTOR,
	BPF_CGROUP_SYSCTL,
	BPF_CGROUP_UDP4_RECVMSG,
	BPF_CGROUP_UDP6_RECVMSG,
	BPF_CGROUP_GETSOCKOPT,
	BPF_CGROUP_SETSOCKOPT,
	BPF_TRACE_RAW_TP,
	BPF_TRACE_FENTRY,
	BPF_TRACE_FEXIT,
	BPF_MODIFY_RETURN,
	BPF_HVK_MAC,
	BPF_TRACE_ITER,
	BPF_CGROUP_INET4_GETPEERNAME,
	BPF_CGROUP_INET6_GETPEERNAME,
	BPF_CGROUP_INET4_GETSOCKNAME,
	BPF_CGROUP_INET6_GETSOCKNAME,
	BPF_XDP_DEVMAP,
	BPF_CGROUP_INET_SOCK_RELEASE,
	BPF_XDP_CPUMAP,
	BPF_SK_LOOKUP,
	BPF_XDP,
	BPF_SK_SKB_VERDICT,
	BPF_SK_REUSEPORT_SELECT,
	BPF_SK_REUSEPORT_SELECT_OR_MIGRATE,
	BPF_PERF_EVENT,
	BPF_TRACE_KPROBE_MULTI,
	BPF_HVK_CGROUP,
	BPF_STRUCT_OPS,
	BPF_NETFILTER,
	BPF_TCX_INGRESS,
	BPF_TCX_EGRESS,
	BPF_TRACE_UPROBE_MULTI,
	BPF_CGROUP_UNIX_CONNECT,
	BPF_CGROUP_UNIX_SENDMSG,
	BPF_CGROUP_UNIX_RECVMSG,
	BPF_CGROUP_UNIX_GETPEERNAME,
	BPF_CGROUP_UNIX_GETSOCKNAME,
	BPF_NETKIT_PRIMARY,
	BPF_NETKIT_PEER,
	BPF_TRACE_KPROBE_SESSION,
	__MAX_BPF_ATTACH_TYPE,
};

/* Stored in the type field of bpf_link_info, where it tells the reader which union member is
   filled. */
enum bpf_link_type {
	BPF_LINK_TYPE_UNSPEC,
	BPF_LINK_TYPE_RAW_TRACEPOINT,
	BPF_LINK_TYPE_TRACING,
	BPF_LINK_TYPE_CGROUP,
	BPF_LINK_TYPE_ITER,
	BPF_LINK_TYPE_NETNS,
	BPF_LINK_TYPE_XDP,
	BPF_LINK_TYPE_PERF_EVENT,
	BPF_LINK_TYPE_KPROBE_MULTI,
	BPF_LINK_TYPE_STRUCT_OPS,
	BPF_LINK_TYPE_NETFILTER,
	BPF_LINK_TYPE_TCX,
	BPF_LINK_TYPE_UPROBE_MULTI,
	BPF_LINK_TYPE_NETKIT,
	BPF_LINK_TYPE_SOCKMAP,
	__MAX_BPF_LINK_TYPE,
};

/* Says which member of the inner union in bpf_link_info's perf_event is filled. The return-probe
   kinds share the members of their entry probes. */
enum bpf_perf_event_type {
	BPF_PERF_EVENT_UNSPEC,
	BPF_PERF_EVENT_UPROBE,
	BPF_PERF_EVENT_URETPROBE,
	BPF_PERF_EVENT_KPROBE,
	BPF_PERF_EVENT_KRETPROBE,
	BPF_PERF_EVENT_TRACEPOINT,
	BPF_PERF_EVENT_EVENT,
};

/* Reported in fd_type by BPF_TASK_FD_QUERY. Its numbering differs from bpf_perf_event_type: a
   kprobe is 2 here and 3 there, so the two must not be mixed. */
enum bpf_task_fd_type {
	BPF_FD_TYPE_RAW_TRACEPOINT,
	BPF_FD_TYPE_TRACEPOINT,
	BPF_FD_TYPE_KPROBE,
	BPF_FD_TYPE_KRETPROBE,
	BPF_FD_TYPE_UPROBE,
	BPF_FD_TYPE_URETPROBE,
};

enum bpf_stats_type {
	BPF_STATS_RUN_TIME,
};

/* Element update flags. */
#define BPF_ANY 0
/* The first three are alternatives and not bits to combine: 3 would ask for an element that both
   exists and does not. BPF_F_LOCK is a true bit and may be added to one of them. */
#define BPF_NOEXIST 1
#define BPF_EXIST 2
#define BPF_F_LOCK 4

/* bpf_timer_start flags: an absolute expiry; the timer pinned to the
 * processor that starts it. */
#define BPF_F_TIMER_ABS 1
#define BPF_F_TIMER_CPU_PIN 2

/* The key of a cgroup storage map with 16-byte keys; an 8-byte key is
 * the cgroup's id alone. */
struct bpf_cgroup_storage_key {
	/* The members take 12 bytes, and the alignment of the 64-bit id pads the key to 16. */
	uint64_t cgroup_inode_id;
	uint32_t attach_type;
};

/* The local storage get helpers' flag: create the owner's element if it
 * has none. */
#define BPF_LOCAL_STORAGE_GET_F_CREATE 1

/* Map creation flags. */
#define BPF_F_NO_PREALLOC 0x1
#define BPF_F_NO_COMMON_LRU 0x2
#define BPF_F_NUMA_NODE 0x4
/* RDONLY and WRONLY limit access through the system call, while the _PROG pair limits what
   programs may do with the map. The two sides are set independently. */
#define BPF_F_RDONLY 0x8
#define BPF_F_WRONLY 0x10
#define BPF_F_STACK_BUILD_ID 0x20
#define BPF_F_ZERO_SEED 0x40
#define BPF_F_RDONLY_PROG 0x80
#define BPF_F_WRONLY_PROG 0x100
#define BPF_F_CLONE 0x200
#define BPF_F_MMAPABLE 0x400
#define BPF_F_PRESERVE_ELEMS 0x800
#define BPF_F_INNER_MAP 0x1000
#define BPF_F_LINK 0x2000
#define BPF_F_PATH_FD 0x4000

/* Ring buffer records: an 8-byte header before each record's data, its
 * length's two top bits the record's state. */
#define BPF_RINGBUF_BUSY_BIT (1U << 31)
/* With the two state bits taken off, 30 bits remain for the length. A 24-byte record still being
   written reads 0x80000018, so a consumer tests the busy bit first and then masks both bits off. */
#define BPF_RINGBUF_DISCARD_BIT (1U << 30)
#define BPF_RINGBUF_HDR_SZ 8

/* Records start at multiples of 8. A record of 20 bytes takes 8 + 20 = 28, rounded up to 32, and
   the next header follows there. Discarded records are skipped by the same step. */
struct bpf_ringbuf_hdr {
	uint32_t len;
	uint32_t pg_off;
};

/* A dynamic pointer as a program keeps it on its stack: opaque to the
 * program, read by helpers and kernel functions. */
struct bpf_dynptr {
	uint64_t __opaque[2];
} __attribute__((aligned(8)));

/* Stack helpers' flags: frames to skip in the low byte. */
#define BPF_F_SKIP_FIELD_MASK 0xffULL
/* Sits just above the skip count, so 0x103 asks for the user stack without its first 3 frames. The
   count cannot exceed 255. */
#define BPF_F_USER_STACK (1ULL << 8)
#define BPF_F_FAST_STACK_CMP (1ULL << 9)
#define BPF_F_REUSE_STACKID (1ULL << 10)
#define BPF_F_USER_BUILD_ID (1ULL << 11)

/* A user frame of a build-id stack: the object's build id and the
 * frame's offset in its file, or the bare address when unresolved. */
enum bpf_stack_build_id_status {
	BPF_STACK_BUILD_ID_EMPTY = 0,
	BPF_STACK_BUILD_ID_VALID = 1,
	BPF_STACK_BUILD_ID_IP = 2,
};

#define BPF_BUILD_ID_SIZE 20
/* 32 bytes per frame: 4 of status, 20 of id, 8 of union. A buffer for such a stack is sized in
   multiples of 32. */
struct bpf_stack_build_id {
	int32_t status;
	unsigned char build_id[BPF_BUILD_ID_SIZE];
	/* status picks the member: offset when it is BPF_STACK_BUILD_ID_VALID, ip when it is
	   BPF_STACK_BUILD_ID_IP. */
	union {
		uint64_t offset;
		uint64_t ip;
	};
};

/* Packet store flags. */
#define BPF_F_RECOMPUTE_CSUM (1ULL << 0)
#define BPF_F_INVALIDATE_HASH (1ULL << 1)

/* Ring buffer helpers' wake-up flags and query selectors. */
#define BPF_RB_NO_WAKEUP 1
#define BPF_RB_FORCE_WAKEUP 2
/* The query selectors start again from 0 and overlap the wake-up flags: 1 means no wake-up to one
   helper and ring size to another. */
#define BPF_RB_AVAIL_DATA 0
#define BPF_RB_RING_SIZE 1
#define BPF_RB_CONS_POS 2
#define BPF_RB_PROD_POS 3
/* From here the map creation flags go on, taking the bit after BPF_F_PATH_FD. */
#define BPF_F_VTYPE_BTF_OBJ_FD 0x8000
#define BPF_F_TOKEN_FD 0x10000
#define BPF_F_SEGV_ON_FAULT 0x20000
#define BPF_F_NO_USER_CONV 0x40000

/* Program load flags. */
#define BPF_F_STRICT_ALIGNMENT 0x1
#define BPF_F_ANY_ALIGNMENT 0x2
#define BPF_F_TEST_RND_HI32 0x4
#define BPF_F_TEST_STATE_FREQ 0x8
/* Flag values are reused between families: 0x10 is sleepable at program load, write-only at map
   creation and after at attach. A value has a meaning only together with its command. */
#define BPF_F_SLEEPABLE 0x10
#define BPF_F_XDP_HAS_FRAGS 0x20
#define BPF_F_XDP_DEV_BOUND_ONLY 0x40
#define BPF_F_TEST_REG_INVARIANTS 0x80

/* Attach flags. */
#define BPF_F_ALLOW_OVERRIDE 0x1
#define BPF_F_ALLOW_MULTI 0x2
/* Goes with replace_bpf_fd, which names the program to be swapped out. */
#define BPF_F_REPLACE 0x4
/* Before and after place the new program relative to the one named by relative_fd, or by
   relative_id when BPF_F_ID is set. */
#define BPF_F_BEFORE 0x8
#define BPF_F_AFTER 0x10
#define BPF_F_ID 0x20
#define BPF_F_PREORDER 0x40

/* Query flags. */
#define BPF_F_QUERY_EFFECTIVE 0x1

/* The context of a device program: the access bits (BPF_DEVCG_ACC_*) in
 * the upper half of access_type, the device type (BPF_DEVCG_DEV_*) in the
 * lower. */
#define BPF_DEVCG_ACC_MKNOD 1
#define BPF_DEVCG_ACC_READ 2
#define BPF_DEVCG_ACC_WRITE 4
#define BPF_DEVCG_DEV_BLOCK 1
#define BPF_DEVCG_DEV_CHAR 2

/* Opening a character device for reading and writing gives access_type 0x00060002: (2 | 4) in the
   upper half, 2 in the lower. Programs shift by 16 for the access and mask with 0xffff for the
   type. */
struct bpf_cgroup_dev_ctx {
	uint32_t access_type;
	uint32_t major;
	uint32_t minor;
};

/* A pointer field of a context: 64 bits wide whatever the program's
 * view of pointers. */
#define __bpf_md_ptr(type, name) \
	union {                  \
		type name;       \
		uint64_t : 64;   \
	} __attribute__((aligned(8)))

/* The packet as programs see it; fields in host order unless said. */
struct __sk_buff {
	/* Field offsets are fixed for programs already built. Loads from this record are rewritten at
	   load time to reach the kernel's own packet structure, so the layout need not match that
	   structure. */
	uint32_t len;
	uint32_t pkt_type;
	uint32_t mark;
	uint32_t queue_mapping;
	uint32_t protocol;
	uint32_t vlan_present;
	uint32_t vlan_tci;
	uint32_t vlan_proto;
	uint32_t priority;
	uint32_t ingress_ifindex;
	uint32_t ifindex;
	uint32_t tc_index;
	/* Scratch space of five words that programs can use to pass values along with the packet. */
	uint32_t cb[5];
	uint32_t hash;
	uint32_t tc_classid;
	/* Declared as 32 bits, yet programs load it as a packet pointer. A program must compare
	   against data_end before it reads packet bytes, or the load is refused. */
	uint32_t data;
	uint32_t data_end;
	uint32_t napi_id;
	uint32_t family;
	uint32_t remote_ip4;
	uint32_t local_ip4;
	uint32_t remote_ip6[4];
	uint32_t local_ip6[4];
	uint32_t remote_port;
	uint32_t local_port;
	/* Start of the metadata area that ends where data begins. When the two are equal there is no
	   metadata. */
	uint32_t data_meta;
	__bpf_md_ptr(struct bpf_flow_keys *, flow_keys);
	uint64_t tstamp;
	uint32_t wire_len;
	uint32_t gso_segs;
	__bpf_md_ptr(struct bpf_sock *, sk);
	uint32_t gso_size;
	uint8_t tstamp_type;
	/* Fills the word begun by tstamp_type, so hwtstamp lands on offset 184 and the record ends at
	   192. */
	uint32_t : 24;
	uint64_t hwtstamp;
};

/* A socket as programs see it. */
struct bpf_sock {
	uint32_t bound_dev_if;
	uint32_t family;
	uint32_t type;
	uint32_t protocol;
	uint32_t mark;
	uint32_t priority;
	uint32_t src_ip4;
	uint32_t src_ip6[4];
	uint32_t src_port;
	uint16_t dst_port;
	/* Pads the 16-bit port to a full word, which keeps dst_ip4 on a 4-byte boundary at offset 52. */
	uint16_t : 16;
	uint32_t dst_ip4;
	uint32_t dst_ip6[4];
	uint32_t state;
	/* Signed, so that a negative value can say no queue is recorded, apart from queue 0. */
	int32_t rx_queue_mapping;
};

/* The address a bind, connect, send or receive names, which programs may
 * rewrite; addresses and ports in network order. */
struct bpf_sock_addr {
	uint32_t user_family;
	uint32_t user_ip4;
	uint32_t user_ip6[4];
	uint32_t user_port;
	uint32_t family;
	uint32_t type;
	uint32_t protocol;
	uint32_t msg_src_ip4;
	uint32_t msg_src_ip6[4];
	/* The fields before it end at offset 60. The macro's alignment moves the pointer to 64, the
	   same for 32-bit and 64-bit builds. */
	__bpf_md_ptr(struct bpf_sock *, sk);
};

/* A sysctl read or write. */
struct bpf_sysctl {
	uint32_t write;
	uint32_t file_pos;
};

/* bpf_sysctl_get_name: the entry's own name, not its path. */
#define BPF_F_SYSCTL_BASE_NAME (1ULL << 0)

/* A socket-option call. */
struct bpf_sockopt {
	__bpf_md_ptr(struct bpf_sock *, sk);
	__bpf_md_ptr(void *, optval);
	/* One past the last accessible byte of the value. As with packet data, each access through
	   optval has to be checked against it first. */
	__bpf_md_ptr(void *, optval_end);
	int32_t level;
	int32_t optname;
	int32_t optlen;
	int32_t retval;
};

/* Includes the terminating zero, so a name has at most 15 characters. */
#define BPF_OBJ_NAME_LEN 16
#define BPF_TAG_SIZE 8

/* The attribute record: one layout per command family, 152 bytes in all.
 * Pointers travel as 64-bit numbers. */
union bpf_attr {
	/* The structs without a name are reached directly, as in attr.map_type, and they overlap, so
	   only the command tells which fields count. Clear the whole union before filling one layout,
	   or stale bytes are taken for arguments. */
	struct { /* BPF_MAP_CREATE */
		uint32_t map_type;
		uint32_t key_size;
		uint32_t value_size;
		uint32_t max_entries;
		uint32_t map_flags;
		/* For maps that hold maps: an existing map that serves as the pattern for the inner ones. */
		uint32_t inner_map_fd;
		/* Read only when map_flags has BPF_F_NUMA_NODE, since 0 is itself a valid node. */
		uint32_t numa_node;
		char map_name[BPF_OBJ_NAME_LEN];
		uint32_t map_ifindex;
		uint32_t btf_fd;
		uint32_t btf_key_type_id;
		uint32_t btf_value_type_id;
		uint32_t btf_vmkorvu_value_type_id;
		uint64_t map_extra;
		int32_t value_type_btf_obj_fd;
		/* Counts only with BPF_F_TOKEN_FD set, because descriptor 0 is valid and cannot mean none. */
		int32_t map_token_fd;
	};
	struct { /* the element commands */
		uint32_t map_fd;
		/* The alignment puts key at offset 8 for 32-bit callers too, whose 64-bit integers may
		   otherwise be aligned to 4 and would shift the rest of the layout. */
		uint64_t key __attribute__((aligned(8)));
		/* BPF_MAP_GET_NEXT_KEY writes its result through next_key; lookups and updates use the
		   same slot as value. */
		union {
			uint64_t value;
			uint64_t next_key;
		};
		uint64_t flags;
	};
	struct { /* the batch commands */
		/* Zero starts from the beginning. After each call the position written through out_batch
		   is passed here to continue. */
		uint64_t in_batch;
		uint64_t out_batch;
		uint64_t keys;
		uint64_t values;
		/* Holds the number of elements asked for on entry and the number handled on return, so it
		   must be set again before each call. */
		uint32_t count;
		uint32_t map_fd;
		uint64_t elem_flags;
		uint64_t flags;
	} batch;
	struct { /* BPF_PROG_LOAD */
		uint32_t prog_type;
		/* Counted in 8-byte slots and not in bytes: 10 slots are 80 bytes at insns. A 64-bit
		   immediate load counts as two. */
		uint32_t insn_cnt;
		uint64_t insns;
		uint64_t license;
		/* Zero asks for no verifier log. Otherwise log_buf and log_size describe the buffer that
		   receives it. */
		uint32_t log_level;
		uint32_t log_size;
		uint64_t log_buf;
		uint32_t kern_version;
		uint32_t prog_flags;
		char prog_name[BPF_OBJ_NAME_LEN];
		uint32_t prog_ifindex;
		uint32_t expected_attach_type;
		uint32_t prog_btf_fd;
		/* The caller states its own record size, so the kernel can step through the array even if
		   the two sides know records of different length. The bpf_func_info shown below is 8
		   bytes. */
		uint32_t func_info_rec_size;
		uint64_t func_info;
		uint32_t func_info_cnt;
		uint32_t line_info_rec_size;
		uint64_t line_info;
		uint32_t line_info_cnt;
		uint32_t attach_btf_id;
		union {
			uint32_t attach_prog_fd;
			uint32_t attach_btf_obj_fd;
		};
		uint32_t core_relo_cnt;
		uint64_t fd_array;
		uint64_t core_relos;
		uint32_t core_relo_rec_size;
		/* Written back by the kernel: the room the complete log needs, which lets the caller retry
		   with a buffer that is large enough. */
		uint32_t log_true_size;
		int32_t prog_token_fd;
	};
	struct { /* BPF_OBJ_PIN, BPF_OBJ_GET */
		uint64_t pathname;
		uint32_t bpf_fd;
		uint32_t file_flags;
		int32_t path_fd;
	};
	struct { /* BPF_PROG_ATTACH, BPF_PROG_DETACH */
		union {
			uint32_t target_fd;
			uint32_t target_ifindex;
		};
		uint32_t attach_bpf_fd;
		uint32_t attach_type;
		uint32_t attach_flags;
		uint32_t replace_bpf_fd;
		union {
			uint32_t relative_fd;
			uint32_t relative_id;
		};
		/* Guards against a concurrent change: the attach fails if the revision from BPF_PROG_QUERY
		   no longer matches. Zero skips the check. */
		uint64_t expected_revision;
	};
	struct { /* BPF_PROG_TEST_RUN */
		uint32_t prog_fd;
		uint32_t retval;
		uint32_t data_size_in;
		/* On entry the room at data_out, on return the size of the output. ctx_size_out works the
		   same way. */
		uint32_t data_size_out;
		uint64_t data_in;
		uint64_t data_out;
		/* Runs the program this many times on the same input. duration then reports the average
		   time of one run in nanoseconds. */
		uint32_t repeat;
		uint32_t duration;
		uint32_t ctx_size_in;
		uint32_t ctx_size_out;
		uint64_t ctx_in;
		uint64_t ctx_out;
		uint32_t flags;
		uint32_t cpu;
		uint32_t batch_size;
	} test;
	struct { /* the id commands */
		/* To walk all objects, start with start_id 0, read next_id and pass it back as start_id
		   until the call reports no more. The GET_FD_BY_ID commands use the same slot for the id
		   to open. */
		union {
			uint32_t start_id;
			uint32_t prog_id;
			uint32_t map_id;
			uint32_t btf_id;
			uint32_t link_id;
		};
		uint32_t next_id;
		uint32_t open_flags;
	};
	struct { /* BPF_OBJ_GET_INFO_BY_FD */
		uint32_t bpf_fd;
		/* The size of the caller's record on entry and the bytes filled in on return, so a program
		   built with a shorter record still works. */
		uint32_t info_len;
		uint64_t info;
	} info;
	struct { /* BPF_PROG_QUERY */
		union {
			uint32_t target_fd;
			uint32_t target_ifindex;
		};
		uint32_t attach_type;
		uint32_t query_flags;
		uint32_t attach_flags;
		uint64_t prog_ids;
		/* Room in the arrays on entry, number of attached programs on return. */
		union {
			uint32_t prog_cnt;
			uint32_t count;
		};
		/* Makes the gap explicit so that the 64-bit field after it starts at offset 32 in 32-bit
		   and 64-bit builds alike. */
		uint32_t __pad;
		uint64_t prog_attach_flags;
		uint64_t link_ids;
		uint64_t link_attach_flags;
		uint64_t revision;
	} query;
	struct { /* BPF_RAW_TRACEPOINT_OPEN */
		uint64_t name;
		uint32_t prog_fd;
		uint32_t __pad;
		uint64_t cookie;
	} raw_tracepoint;
	struct { /* BPF_BTF_LOAD */
		uint64_t btf;
		uint64_t btf_log_buf;
		uint32_t btf_size;
		uint32_t btf_log_size;
		uint32_t btf_log_level;
		uint32_t btf_log_true_size;
		uint32_t btf_flags;
		int32_t btf_token_fd;
	};
	struct { /* BPF_TASK_FD_QUERY */
		uint32_t pid;
		uint32_t fd;
		uint32_t flags;
		uint32_t buf_len;
		uint64_t buf;
		uint32_t prog_id;
		uint32_t fd_type;
		uint64_t probe_offset;
		uint64_t probe_addr;
	} task_fd_query;
	struct { /* BPF_LINK_CREATE */
		union {
			uint32_t prog_fd;
			uint32_t map_fd;
		};
		union {
			uint32_t target_fd;
			uint32_t target_ifindex;
		};
		uint32_t attach_type;
		uint32_t flags;
		/* The kind of attachment decides which member is read. The union starts at offset 16. */
		union {
			uint32_t target_btf_id;
			struct {
				uint64_t iter_info;
				uint32_t iter_info_len;
			};
			struct {
				uint64_t bpf_cookie;
			} perf_event;
			struct {
				uint32_t flags;
				uint32_t cnt;
				uint64_t syms;
				uint64_t addrs;
				uint64_t cookies;
			} kprobe_multi;
			struct {
				uint32_t target_btf_id;
				uint64_t cookie;
			} tracing;
			struct {
				uint32_t pf;
				uint32_t hooknum;
				int32_t priority;
				uint32_t flags;
			} netfilter;
			struct {
				union {
					uint32_t relative_fd;
					uint32_t relative_id;
				};
				uint64_t expected_revision;
			} tcx;
			struct {
				uint64_t path;
				uint64_t offsets;
				uint64_t ref_ctr_offsets;
				uint64_t cookies;
				uint32_t cnt;
				uint32_t flags;
				uint32_t pid;
			} uprobe_multi;
			struct {
				union {
					uint32_t relative_fd;
					uint32_t relative_id;
				};
				uint64_t expected_revision;
			} netkit;
			struct {
				union {
					uint32_t relative_fd;
					uint32_t relative_id;
				};
				uint64_t expected_revision;
			} cgroup;
			/* Fixes the union at 48 bytes. The largest member, uprobe_multi, has 44 bytes of
			   fields and is padded to the same 48, so a larger member would move the end of
			   link_create. */
			char __link_create_union[48];
		};
	} link_create;
	struct { /* BPF_LINK_UPDATE */
		uint32_t link_fd;
		union {
			uint32_t new_prog_fd;
			uint32_t new_map_fd;
		};
		uint32_t flags;
		/* What the link is expected to hold now. It is compared only when flags has BPF_F_REPLACE,
		   so an update cannot overwrite someone else's change. */
		union {
			uint32_t old_prog_fd;
			uint32_t old_map_fd;
		};
	} link_update;
	struct {
		uint32_t link_fd;
	} link_detach;
	struct { /* BPF_ENABLE_STATS */
		uint32_t type;
	} enable_stats;
	struct { /* BPF_ITER_CREATE */
		/* The iterator link to instantiate. Each call returns a new descriptor, and reading from
		   it runs the program over the objects. */
		uint32_t link_fd;
		uint32_t flags;
	} iter_create;
	struct { /* BPF_PROG_BIND_MAP */
		uint32_t prog_fd;
		uint32_t map_fd;
		uint32_t flags;
	} prog_bind_map;
	struct { /* BPF_TOKEN_CREATE */
		uint32_t flags;
		uint32_t bpffs_fd;
	} token_create;
	/* Pins the size of the union. The program load layout is the longest: its last field ends at
	   148, which rounds up to 152. */
	char __bpf_attr_size[152];
} __attribute__((aligned(8)));

/* ---- helper numbers ---- */

enum bpf_func_id {
	/* A call instruction carries these numbers in its imm, so they are fixed for good. New helpers
	   take the next free number. */
	BPF_FUNC_unspec = 0,
	BPF_FUNC_map_lookup_elem = 1,
	BPF_FUNC_map_update_elem = 2,
	BPF_FUNC_map_delete_elem = 3,
	BPF_FUNC_probe_read = 4,
	BPF_FUNC_ktime_get_ns = 5,
	BPF_FUNC_trace_printk = 6,
	BPF_FUNC_get_prandom_u32 = 7,
	BPF_FUNC_get_smp_processor_id = 8,
	BPF_FUNC_skb_store_bytes = 9,
	BPF_FUNC_l3_csum_replace = 10,
	BPF_FUNC_l4_csum_replace = 11,
	/* Does not return when it succeeds, since the target program takes over. Code after the call
	   runs only on failure, such as an empty slot in the program array. */
	BPF_FUNC_tail_call = 12,
	BPF_FUNC_clone_redirect = 13,
	/* Packs two ids in 64 bits, the process in the upper half and the thread in the lower: process
	   1000, thread 1003 gives (1000 << 32) | 1003. */
	BPF_FUNC_get_current_pid_tgid = 14,
	BPF_FUNC_get_current_uid_gid = 15,
	BPF_FUNC_get_current_comm = 16,
	BPF_FUNC_get_cgroup_classid = 17,
	BPF_FUNC_skb_vlan_push = 18,
	BPF_FUNC_skb_vlan_pop = 19,
	BPF_FUNC_skb_get_tunnel_key = 20,
	BPF_FUNC_skb_set_tunnel_key = 21,
	BPF_FUNC_perf_event_read = 22,
	BPF_FUNC_redirect = 23,
	BPF_FUNC_get_route_realm = 24,
	BPF_FUNC_perf_event_output = 25,
	BPF_FUNC_skb_load_bytes = 26,
	BPF_FUNC_get_stackid = 27,
	BPF_FUNC_csum_diff = 28,
	BPF_FUNC_skb_get_tunnel_opt = 29,
	BPF_FUNC_skb_set_tunnel_opt = 30,
	BPF_FUNC_skb_change_proto = 31,
	BPF_FUNC_skb_change_type = 32,
	BPF_FUNC_skb_under_cgroup = 33,
	BPF_FUNC_get_hash_recalc = 34,
	BPF_FUNC_get_current_task = 35,
	BPF_FUNC_probe_write_user = 36,
	BPF_FUNC_current_task_under_cgroup = 37,
	BPF_FUNC_skb_change_tail = 38,
	BPF_FUNC_skb_pull_data = 39,
	BPF_FUNC_csum_update = 40,
	BPF_FUNC_set_hash_invalid = 41,
	BPF_FUNC_get_numa_node_id = 42,
	BPF_FUNC_skb_change_head = 43,
	BPF_FUNC_xdp_adjust_head = 44,
	BPF_FUNC_probe_read_str = 45,
	BPF_FUNC_get_socket_cookie = 46,
	BPF_FUNC_get_socket_uid = 47,
	BPF_FUNC_set_hash = 48,
	BPF_FUNC_setsockopt = 49,
	BPF_FUNC_skb_adjust_room = 50,
	BPF_FUNC_redirect_map = 51,
	BPF_FUNC_sk_redirect_map = 52,
	BPF_FUNC_sock_map_update = 53,
	BPF_FUNC_xdp_adjust_meta = 54,
	BPF_FUNC_perf_event_read_value = 55,
	BPF_FUNC_perf_prog_read_value = 56,
	BPF_FUNC_getsockopt = 57,
	BPF_FUNC_override_return = 58,
	BPF_FUNC_sock_ops_cb_flags_set = 59,
	BPF_FUNC_msg_redirect_map = 60,
	BPF_FUNC_msg_apply_bytes = 61,
	BPF_FUNC_msg_cork_bytes = 62,
	BPF_FUNC_msg_pull_data = 63,
	BPF_FUNC_bind = 64,
	BPF_FUNC_xdp_adjust_tail = 65,
	BPF_FUNC_skb_get_xfrm_state = 66,
	BPF_FUNC_get_stack = 67,
	BPF_FUNC_skb_load_bytes_relative = 68,
	BPF_FUNC_fib_lookup = 69,
	BPF_FUNC_sock_hash_update = 70,
	BPF_FUNC_msg_redirect_hash = 71,
	BPF_FUNC_sk_redirect_hash = 72,
	BPF_FUNC_lwt_push_encap = 73,
	BPF_FUNC_lwt_seg6_store_bytes = 74,
	BPF_FUNC_lwt_seg6_adjust_srh = 75,
	BPF_FUNC_lwt_seg6_action = 76,
	BPF_FUNC_rc_repeat = 77,
	BPF_FUNC_rc_keydown = 78,
	BPF_FUNC_skb_cgroup_id = 79,
	BPF_FUNC_get_current_cgroup_id = 80,
	BPF_FUNC_get_local_storage = 81,
	BPF_FUNC_sk_select_reuseport = 82,
	BPF_FUNC_skb_ancestor_cgroup_id = 83,
	BPF_FUNC_sk_lookup_tcp = 84,
	BPF_FUNC_sk_lookup_udp = 85,
	/* Gives back the reference taken by a socket lookup. The verifier rejects a program with a
	   path on which a found socket is not released. */
	BPF_FUNC_sk_release = 86,
	BPF_FUNC_map_push_elem = 87,
	BPF_FUNC_map_pop_elem = 88,
	BPF_FUNC_map_peek_elem = 89,
	BPF_FUNC_msg_push_data = 90,
	BPF_FUNC_msg_pop_data = 91,
	BPF_FUNC_rc_pointer_rel = 92,
	/* The lock lives inside a map value and must be released by spin_unlock on every path before
	   the program ends. */
	BPF_FUNC_spin_lock = 93,
	BPF_FUNC_spin_unlock = 94,
	BPF_FUNC_sk_fullsock = 95,
	BPF_FUNC_tcp_sock = 96,
	BPF_FUNC_skb_ecn_set_ce = 97,
	BPF_FUNC_get_listener_sock = 98,
	BPF_FUNC_skc_lookup_tcp = 99,
	BPF_FUNC_tcp_check_syncookie = 100,
	BPF_FUNC_sysctl_get_name = 101,
	BPF_FUNC_sysctl_get_current_value = 102,
	BPF_FUNC_sysctl_get_new_value = 103,
	BPF_FUNC_sysctl_set_new_value = 104,
	BPF_FUNC_strtol = 105,
	BPF_FUNC_strtoul = 106,
	BPF_FUNC_sk_storage_get = 107,
	BPF_FUNC_sk_storage_delete = 108,
	BPF_FUNC_send_signal = 109,
	BPF_FUNC_tcp_gen_syncookie = 110,
	BPF_FUNC_skb_output = 111,
	/* The user and kernel variants are separate because an address alone does not tell which
	   address space it belongs to on every architecture. */
	BPF_FUNC_probe_read_user = 112,
	BPF_FUNC_probe_read_kernel = 113,
	BPF_FUNC_probe_read_user_str = 114,
	BPF_FUNC_probe_read_kernel_str = 115,
	BPF_FUNC_tcp_send_ack = 116,
	BPF_FUNC_send_signal_thread = 117,
	BPF_FUNC_jiffies64 = 118,
	BPF_FUNC_read_branch_records = 119,
	BPF_FUNC_get_ns_current_pid_tgid = 120,
	BPF_FUNC_xdp_output = 121,
	BPF_FUNC_get_netns_cookie = 122,
	BPF_FUNC_get_current_ancestor_cgroup_id = 123,
	BPF_FUNC_sk_assign = 124,
	BPF_FUNC_ktime_get_boot_ns = 125,
	BPF_FUNC_seq_printf = 126,
	BPF_FUNC_seq_write = 127,
	BPF_FUNC_sk_cgroup_id = 128,
	BPF_FUNC_sk_ancestor_cgroup_id = 129,
	BPF_FUNC_ringbuf_output = 130,
	/* Returns null when the ring has no room. Otherwise the record must be passed to submit or
	   discard, because a consumer cannot get past a record that stays busy. */
	BPF_FUNC_ringbuf_reserve = 131,
	BPF_FUNC_ringbuf_submit = 132,
	BPF_FUNC_ringbuf_discard = 133,
	BPF_FUNC_ringbuf_query = 134,
	BPF_FUNC_csum_level = 135,
	BPF_FUNC_skc_to_tcp6_sock = 136,
	BPF_FUNC_skc_to_tcp_sock = 137,
	BPF_FUNC_skc_to_tcp_timewait_sock = 138,
	BPF_FUNC_skc_to_tcp_request_sock = 139,
	BPF_FUNC_skc_to_udp6_sock = 140,
	BPF_FUNC_get_task_stack = 141,
	BPF_FUNC_load_hdr_opt = 142,
	BPF_FUNC_store_hdr_opt = 143,
	BPF_FUNC_reserve_hdr_opt = 144,
	BPF_FUNC_inode_storage_get = 145,
	BPF_FUNC_inode_storage_delete = 146,
	BPF_FUNC_d_path = 147,
	BPF_FUNC_copy_from_user = 148,
	BPF_FUNC_snprintf_btf = 149,
	BPF_FUNC_seq_printf_btf = 150,
	BPF_FUNC_skb_cgroup_classid = 151,
	BPF_FUNC_redirect_neigh = 152,
	BPF_FUNC_per_cpu_ptr = 153,
	BPF_FUNC_this_cpu_ptr = 154,
	BPF_FUNC_redirect_peer = 155,
	BPF_FUNC_task_storage_get = 156,
	BPF_FUNC_task_storage_delete = 157,
	BPF_FUNC_get_current_task_btf = 158,
	BPF_FUNC_bprm_opts_set = 159,
	BPF_FUNC_ktime_get_coarse_ns = 160,
	BPF_FUNC_ima_inode_hash = 161,
	BPF_FUNC_sock_from_file = 162,
	BPF_FUNC_check_mtu = 163,
	BPF_FUNC_for_each_map_elem = 164,
	BPF_FUNC_snprintf = 165,
	BPF_FUNC_sys_bpf = 166,
	BPF_FUNC_btf_find_by_name_kind = 167,
	BPF_FUNC_sys_close = 168,
	/* A timer is used in this order: init, set_callback, then start. Starting one without a
	   callback fails. */
	BPF_FUNC_timer_init = 169,
	BPF_FUNC_timer_set_callback = 170,
	BPF_FUNC_timer_start = 171,
	BPF_FUNC_timer_cancel = 172,
	BPF_FUNC_get_func_ip = 173,
	BPF_FUNC_get_attach_cookie = 174,
	BPF_FUNC_task_pt_regs = 175,
	BPF_FUNC_get_branch_snapshot = 176,
	BPF_FUNC_trace_vprintk = 177,
	BPF_FUNC_skc_to_unix_sock = 178,
	BPF_FUNC_kallsyms_lookup_name = 179,
	BPF_FUNC_find_vma = 180,
	BPF_FUNC_loop = 181,
	BPF_FUNC_strncmp = 182,
	BPF_FUNC_get_func_arg = 183,
	BPF_FUNC_get_func_ret = 184,
	BPF_FUNC_get_func_arg_cnt = 185,
	BPF_FUNC_get_retval = 186,
	BPF_FUNC_set_retval = 187,
	BPF_FUNC_xdp_get_buff_len = 188,
	BPF_FUNC_xdp_load_bytes = 189,
	BPF_FUNC_xdp_store_bytes = 190,
	BPF_FUNC_copy_from_user_task = 191,
	BPF_FUNC_skb_set_tstamp = 192,
	BPF_FUNC_ima_file_hash = 193,
	/* Stores a kernel pointer in a map value and returns the old one. The caller then owns what it
	   gets back and must release it or store it again if it is not null. */
	BPF_FUNC_kptr_xchg = 194,
	BPF_FUNC_map_lookup_percpu_elem = 195,
	BPF_FUNC_skc_to_mptcp_sock = 196,
	BPF_FUNC_dynptr_from_mem = 197,
	/* Even if the reservation fails, the dynptr has to go to the submit or discard helper below,
	   unlike a null from ringbuf_reserve. */
	BPF_FUNC_ringbuf_reserve_dynptr = 198,
	BPF_FUNC_ringbuf_submit_dynptr = 199,
	BPF_FUNC_ringbuf_discard_dynptr = 200,
	BPF_FUNC_dynptr_read = 201,
	BPF_FUNC_dynptr_write = 202,
	BPF_FUNC_dynptr_data = 203,
	BPF_FUNC_tcp_raw_gen_syncookie_ipv4 = 204,
	BPF_FUNC_tcp_raw_gen_syncookie_ipv6 = 205,
	BPF_FUNC_tcp_raw_check_syncookie_ipv4 = 206,
	BPF_FUNC_tcp_raw_check_syncookie_ipv6 = 207,
	BPF_FUNC_ktime_get_tai_ns = 208,
	BPF_FUNC_user_ringbuf_drain = 209,
	BPF_FUNC_cgrp_storage_get = 210,
	BPF_FUNC_cgrp_storage_delete = 211,
	/* One past the highest number, so valid helpers run from 1 to 211. It has to grow with each
	   addition. */
	__BPF_FUNC_MAX_ID = 212,
};

/* ---- records that describe loaded objects ---- */

struct bpf_func_info {
	/* Counted in instruction slots from the start of the program, unlike insn_off in
	   bpf_core_relo. */
	uint32_t insn_off;
	uint32_t type_id;
};

struct bpf_line_info {
	uint32_t insn_off;
	/* This and line_off are offsets into the string section of the program's type data and not
	   pointers. */
	uint32_t file_name_off;
	uint32_t line_off;
	uint32_t line_col;
};

/* line_col: the line number above the low 10 bits, the column in them. */
#define BPF_LINE_INFO_LINE_NUM(line_col) ((line_col) >> 10)
#define BPF_LINE_INFO_LINE_COL(line_col) ((line_col) & 0x3ff)

/* A relocation of one instruction against the kernel's types: insn_off
 * in bytes, the local type, the access string and the kind of value. */
struct bpf_core_relo {
	uint32_t insn_off;
	uint32_t type_id;
	uint32_t access_str_off;
	uint32_t kind;
};

struct bpf_map_info {
	uint32_t type;
	uint32_t id;
	uint32_t key_size;
	uint32_t value_size;
	uint32_t max_entries;
	uint32_t map_flags;
	char name[BPF_OBJ_NAME_LEN];
	uint32_t ifindex;
	/* Id of the value type among the kernel's own types, whereas btf_value_type_id refers to the
	   type data named by btf_id. */
	uint32_t btf_vmkorvu_value_type_id;
	uint64_t netns_dev;
	uint64_t netns_ino;
	uint32_t btf_id;
	uint32_t btf_key_type_id;
	uint32_t btf_value_type_id;
	uint32_t btf_vmkorvu_id;
	uint64_t map_extra;
} __attribute__((aligned(8)));

struct bpf_prog_info {
	uint32_t type;
	uint32_t id;
	uint8_t tag[BPF_TAG_SIZE];
	/* On entry the room at jited_prog_insns in bytes, on return the real length. Asking once with
	   0 gives the size to allocate for a second call. */
	uint32_t jited_prog_len;
	uint32_t xlated_prog_len;
	uint64_t jited_prog_insns;
	uint64_t xlated_prog_insns;
	uint64_t load_time;
	uint32_t created_by_uid;
	/* Works like the lengths above but counts ids, not bytes: room at map_ids on entry, number of
	   maps used on return. */
	uint32_t nr_map_ids;
	uint64_t map_ids;
	char name[BPF_OBJ_NAME_LEN];
	uint32_t ifindex;
	uint32_t gpl_compatible : 1;
	/* Fills the word that holds the single gpl_compatible bit, so netns_dev starts at offset 88
	   without hidden padding. */
	uint32_t : 31;
	uint64_t netns_dev;
	uint64_t netns_ino;
	uint32_t nr_jited_ksyms;
	uint32_t nr_jited_func_lens;
	uint64_t jited_ksyms;
	uint64_t jited_func_lens;
	uint32_t btf_id;
	uint32_t func_info_rec_size;
	uint64_t func_info;
	uint32_t nr_func_info;
	uint32_t nr_line_info;
	uint64_t line_info;
	uint64_t jited_line_info;
	uint32_t nr_jited_line_info;
	uint32_t line_info_rec_size;
	uint32_t jited_line_info_rec_size;
	uint32_t nr_prog_tags;
	uint64_t prog_tags;
	/* Time and run count advance only while statistics are on, see BPF_ENABLE_STATS, so zero does
	   not prove that the program never ran. run_time_ns / run_cnt is the average cost. */
	uint64_t run_time_ns;
	uint64_t run_cnt;
	uint64_t recursion_misses;
	/* Instructions the verifier walked through, not the program's length. Code reached along
	   several paths can count more than once. */
	uint32_t verified_insns;
	uint32_t attach_btf_obj_id;
	uint32_t attach_btf_id;
} __attribute__((aligned(8)));

/* A loaded type blob: its bytes and name copied to the caller's buffers
 * as room allows, the full sizes reported. */
struct bpf_btf_info {
	uint64_t btf;
	uint32_t btf_size;
	uint32_t id;
	uint64_t name;
	uint32_t name_len;
	uint32_t kernel_btf;
} __attribute__((aligned(8)));

struct bpf_link_info {
	uint32_t type;
	uint32_t id;
	uint32_t prog_id;
	/* Read only the member that type selects; the rest overlap it. String and array members hold
	   user buffer addresses supplied by the caller, with their room in the matching length or
	   count. */
	union {
		struct {
			uint64_t tp_name;
			uint32_t tp_name_len;
		} raw_tracepoint;
		struct {
			uint32_t attach_type;
			uint32_t target_obj_id;
			uint32_t target_btf_id;
		} tracing;
		struct {
			uint64_t cgroup_id;
			uint32_t attach_type;
		} cgroup;
		struct {
			uint64_t target_name;
			uint32_t target_name_len;
			/* Two unions in a row, because an iterator may be described by a map or by the cgroup
			   or task it is limited to. target_name tells which applies. */
			union {
				struct {
					uint32_t map_id;
				} map;
			};
			union {
				struct {
					uint64_t cgroup_id;
					uint32_t order;
				} cgroup;
				struct {
					uint32_t tid;
					uint32_t pid;
				} task;
			};
		} iter;
		struct {
			uint32_t netns_ino;
			uint32_t attach_type;
		} netns;
		struct {
			uint32_t ifindex;
		} xdp;
		struct {
			uint32_t map_id;
		} struct_ops;
		struct {
			uint32_t pf;
			uint32_t hooknum;
			int32_t priority;
			uint32_t flags;
		} netfilter;
		struct {
			uint64_t addrs;
			uint32_t count;
			uint32_t flags;
			uint64_t missed;
			uint64_t cookies;
		} kprobe_multi;
		struct {
			uint64_t path;
			uint64_t offsets;
			uint64_t ref_ctr_offsets;
			uint64_t cookies;
			uint32_t path_size;
			uint32_t count;
			uint32_t flags;
			uint32_t pid;
		} uprobe_multi;
		struct {
			uint32_t type;
			/* Keeps the inner union at offset 8 after type, whatever the caller's alignment of
			   64-bit fields. */
			uint32_t : 32;
			union {
				struct {
					uint64_t file_name;
					uint32_t name_len;
					uint32_t offset;
					uint64_t cookie;
				} uprobe;
				struct {
					uint64_t func_name;
					uint32_t name_len;
					uint32_t offset;
					uint64_t addr;
					uint64_t missed;
					uint64_t cookie;
				} kprobe;
				struct {
					uint64_t tp_name;
					uint32_t name_len;
					uint32_t : 32;
					uint64_t cookie;
				} tracepoint;
				struct {
					uint64_t config;
					uint32_t type;
					uint32_t : 32;
					uint64_t cookie;
				} event;
			};
		} perf_event;
		struct {
			uint32_t ifindex;
			uint32_t attach_type;
		} tcx;
		struct {
			uint32_t ifindex;
			uint32_t attach_type;
		} netkit;
		struct {
			uint32_t map_id;
			uint32_t attach_type;
		} sockmap;
	};
} __attribute__((aligned(8)));

/* How a value is printed by its type: no indentation or newlines, no
 * names, raw pointers, zeros too. */
enum {
	/* Independent bits that may be combined: compact output that also shows zeros is 1 | 8 = 9. */
	BTF_F_COMPACT = (1ULL << 0),
	BTF_F_NONAME = (1ULL << 1),
	BTF_F_PTR_RAW = (1ULL << 2),
	BTF_F_ZERO = (1ULL << 3),
};

/* The magic number of the bpf file system. */
#define BPF_FS_MAGIC 0xcafe4a11

/* What bpf_get_ns_current_pid_tgid stores: the ids in the namespace asked for. */
struct bpf_pidns_info {
	/* The kernel's pid is the thread's id and tgid the process's, the number user programs call
	   the pid. The two are equal in the main thread. */
	uint32_t pid;
	uint32_t tgid;
};
