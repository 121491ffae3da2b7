/* Timer migration trace events (trace system "timer_migration").
 *
 * Until tracing: each event is an empty hook under its own name; the call sites pass the objects whose
 * fields the records hold, and the text formats are fixed here for it. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

struct tmigr_group;
struct tmigr_cpu;

#define TMIGR_GROUP_SET_PRINT_FMT "group=%p lvl=%d numa=%d"
#define TMIGR_CONNECT_CHILD_PARENT_PRINT_FMT \
	"group=%p groupmask=%0x parent=%p lvl=%d numa=%d num_children=%d"
#define TMIGR_CONNECT_CPU_PARENT_PRINT_FMT "cpu=%d groupmask=%0x parent=%p lvl=%d numa=%d num_children=%d"
#define TMIGR_GROUP_AND_CPU_PRINT_FMT "group=%p lvl=%d numa=%d active=%0x migrator=%0x parent=%p childmask=%0x"
#define TMIGR_CPU_PRINT_FMT "cpu=%d parent=%p wakeup=%llu"
#define TMIGR_IDLE_PRINT_FMT "cpu=%d parent=%p nextevt=%llu wakeup=%llu"
#define TMIGR_UPDATE_EVENTS_PRINT_FMT                                                                \
	"child=%p group=%p group_lvl=%d child_active=%0x group_active=%0x nextevt=%llu next_expiry=%llu " \
	"child_evt_expiry=%llu child_evtcpu=%d"
#define TMIGR_HANDLE_REMOTE_PRINT_FMT "group=%p lvl=%d"

static __always_inline void trace_tmigr_group_set(struct tmigr_group *group) {}
static __always_inline void trace_tmigr_connect_child_parent(struct tmigr_group *child) {}
static __always_inline void trace_tmigr_connect_cpu_parent(struct tmigr_cpu *tmc) {}
static __always_inline void trace_tmigr_group_set_cpu_active(struct tmigr_group *group, u32 state, u32 childmask) {}
static __always_inline void trace_tmigr_group_set_cpu_inactive(struct tmigr_group *group, u32 state, u32 childmask)
{
}
static __always_inline void trace_tmigr_cpu_new_timer(struct tmigr_cpu *tmc) {}
static __always_inline void trace_tmigr_cpu_active(struct tmigr_cpu *tmc) {}
static __always_inline void trace_tmigr_cpu_online(struct tmigr_cpu *tmc) {}
static __always_inline void trace_tmigr_cpu_offline(struct tmigr_cpu *tmc) {}
static __always_inline void trace_tmigr_handle_remote_cpu(struct tmigr_cpu *tmc) {}
static __always_inline void trace_tmigr_cpu_idle(struct tmigr_cpu *tmc, u64 nextevt) {}
static __always_inline void trace_tmigr_cpu_new_timer_idle(struct tmigr_cpu *tmc, u64 nextevt) {}
static __always_inline void trace_tmigr_update_events(struct tmigr_group *child, struct tmigr_group *group,
						     u32 childstate, u32 groupstate, u64 nextevt)
{
}
static __always_inline void trace_tmigr_handle_remote(struct tmigr_group *group) {}
