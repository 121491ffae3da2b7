/* Process events of the connector: what a listener subscribes with and the
 * 40-byte event it receives behind each connector header. Pids are thread
 * ids, tgids thread-group ids, both as the initial namespace sees them. */
#pragma once

#include <stdint.h>

enum proc_cn_mcast_op {
	PROC_CN_MCAST_LISTEN = 1,
	PROC_CN_MCAST_IGNORE = 2,
};

/* Event kinds, each also its bit in a subscription mask.
 * PROC_EVENT_NONZERO_EXIT is a mask bit only: exits with a non-zero code. */
enum proc_cn_event {
	PROC_EVENT_NONE = 0x00000000,
	PROC_EVENT_FORK = 0x00000001,
	PROC_EVENT_EXEC = 0x00000002,
	PROC_EVENT_UID = 0x00000004,
	PROC_EVENT_GID = 0x00000040,
	PROC_EVENT_SID = 0x00000080,
	PROC_EVENT_PTRACE = 0x00000100,
	PROC_EVENT_COMM = 0x00000200,
	PROC_EVENT_NONZERO_EXIT = 0x20000000,
	PROC_EVENT_COREDUMP = 0x40000000,
	PROC_EVENT_EXIT = 0x80000000,
};

#define PROC_EVENT_ALL                                                                                    \
	(PROC_EVENT_FORK | PROC_EVENT_EXEC | PROC_EVENT_UID | PROC_EVENT_GID | PROC_EVENT_SID |           \
	 PROC_EVENT_PTRACE | PROC_EVENT_COMM | PROC_EVENT_NONZERO_EXIT | PROC_EVENT_COREDUMP |            \
	 PROC_EVENT_EXIT)

/* A subscription: the operation, then the wanted kinds (0: all). A bare
 * 4-byte operation subscribes to all kinds. */
struct proc_input {
	uint32_t mcast_op;
	uint32_t event_type;
};

struct proc_event {
	uint32_t what;
	uint32_t cpu;
	uint64_t timestamp_ns; /* monotonic */
	union {
		struct {
			uint32_t err;
		} ack;
		struct {
			uint32_t parent_pid, parent_tgid;
			uint32_t child_pid, child_tgid;
		} fork;
		struct {
			uint32_t process_pid, process_tgid;
		} exec;
		struct {
			uint32_t process_pid, process_tgid;
			union {
				uint32_t ruid, rgid;
			} r;
			union {
				uint32_t euid, egid;
			} e;
		} id;
		struct {
			uint32_t process_pid, process_tgid;
		} sid;
		struct {
			uint32_t process_pid, process_tgid;
			uint32_t tracer_pid, tracer_tgid;
		} ptrace;
		struct {
			uint32_t process_pid, process_tgid;
			char comm[16];
		} comm;
		struct {
			uint32_t process_pid, process_tgid;
			uint32_t parent_pid, parent_tgid;
		} coredump;
		struct {
			uint32_t process_pid, process_tgid;
			uint32_t exit_code, exit_signal;
			uint32_t parent_pid, parent_tgid;
		} exit;
	} event_data;
};
