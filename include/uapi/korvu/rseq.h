/* The restartable-sequence area a thread registers with the rseq call,
 * and the critical-section descriptor it points to. */
#pragma once

#include <korvu/types.h>

#define RSEQ_CPU_ID_UNINITIALIZED (-1)
#define RSEQ_CPU_ID_REGISTRATION_FAILED (-2)

/* flags of the rseq call. */
#define RSEQ_FLAG_UNREGISTER 1

/* Once meant "do not restart on...": now refused. */
#define RSEQ_CS_FLAG_NO_RESTART_ON_PREEMPT 1
#define RSEQ_CS_FLAG_NO_RESTART_ON_SIGNAL 2
#define RSEQ_CS_FLAG_NO_RESTART_ON_MIGRATE 4

struct rseq_cs {
	u32 version;
	u32 flags;
	u64 start_ip;
	u64 post_commit_offset; /* the section is [start_ip, start_ip + this) */
	u64 abort_ip;
} __attribute__((aligned(32)));

struct rseq {
	u32 cpu_id_start;
	u32 cpu_id;
	u64 rseq_cs;
	u32 flags;
	u32 node_id;
	u32 mm_cid;
	char end[];
} __attribute__((aligned(32)));

static_assert(sizeof(struct rseq_cs) == 32);
static_assert(sizeof(struct rseq) == 32);
static_assert(__builtin_offsetof(struct rseq, end) == 28);
