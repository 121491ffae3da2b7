/* The stack depot: call-stack traces stored once each, named by 32-bit
 * handles. Handle 0 means no trace; every failed save returns it. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/list.h>
#include <korvu/refcount.h>
#include <korvu/types.h>

typedef u32 depot_stack_handle_t;
typedef u32 depot_flags_t;

/* The save may allocate pool memory with the caller's flags. */
#define DEPOT_FLAG_MAY_ALLOC ((depot_flags_t)1)
/* The trace is reference counted and freed by its last put. */
#define DEPOT_FLAG_REFCOUNT ((depot_flags_t)2)
#define STACK_DEPOT_FLAGS_MASK (DEPOT_FLAG_MAY_ALLOC | DEPOT_FLAG_REFCOUNT)

#define DEPOT_POOL_INDEX_BITS 17
#define DEPOT_OFFSET_BITS 10
#define STACK_DEPOT_EXTRA_BITS 5
/* Records sit at 16-byte boundaries of 16 KiB pools. */
#define DEPOT_STACK_ALIGN 4
#define DEPOT_POOL_ORDER 2
#define DEPOT_POOL_SIZE (1UL << (12 + DEPOT_POOL_ORDER))
#define DEPOT_MAX_POOLS 8192
#define CONFIG_STACKDEPOT_MAX_FRAMES 64

union handle_parts {
	depot_stack_handle_t handle;
	struct {
		u32 pool_index_plus_1 : DEPOT_POOL_INDEX_BITS;
		u32 offset : DEPOT_OFFSET_BITS;
		u32 extra : STACK_DEPOT_EXTRA_BITS;
	};
};

struct stack_record {
	struct list_head hash_list;
	u32 hash;
	u32 size;
	union handle_parts handle;
	refcount_t count;
	union {
		unsigned long entries[CONFIG_STACKDEPOT_MAX_FRAMES];
		/* While on the free list. */
		struct {
			struct list_head free_list;
			unsigned long rcu_state;
		};
	};
};

static_assert(offsetof(struct stack_record, entries) == 32);
static_assert(sizeof(struct stack_record) == 544);

enum depot_counter_id {
	DEPOT_COUNTER_REFD_ALLOCS,
	DEPOT_COUNTER_REFD_FREES,
	DEPOT_COUNTER_REFD_INUSE,
	DEPOT_COUNTER_FREELIST_SIZE,
	DEPOT_COUNTER_PERSIST_COUNT,
	DEPOT_COUNTER_PERSIST_BYTES,
	DEPOT_COUNTER_COUNT,
};

struct seq_file;

extern "C" {
depot_stack_handle_t stack_depot_save_flags(unsigned long *entries, unsigned int nr_entries, gfp_t alloc_flags,
					     depot_flags_t depot_flags);
depot_stack_handle_t stack_depot_save(unsigned long *entries, unsigned int nr_entries, gfp_t alloc_flags);
/* The frames of handle's trace, valid while the caller holds it. */
unsigned int stack_depot_fetch(depot_stack_handle_t handle, unsigned long **entries);
void stack_depot_print(depot_stack_handle_t stack);
int stack_depot_snprint(depot_stack_handle_t handle, char *buf, size_t size, int spaces);
void stack_depot_put(depot_stack_handle_t handle);
depot_stack_handle_t stack_depot_set_extra_bits(depot_stack_handle_t handle, unsigned int extra_bits);
unsigned int stack_depot_get_extra_bits(depot_stack_handle_t handle);
struct stack_record *__stack_depot_get_stack_record(depot_stack_handle_t handle);

/* Early set-up, wanted by a user before the memory core starts; the
 * memory core's start-up then makes the table from boot memory. */
void stack_depot_request_early_init(void);
int stack_depot_early_init(void);
/* Late set-up, by each user that may need the depot. */
int stack_depot_init(void);

/* The text of the debugfs file "stats". */
int stack_depot_stats_show(struct seq_file *seq, void *v);

extern bool stack_depot_disabled;
}
