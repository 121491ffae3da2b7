/* Timer migration trace events (trace system "timer_migration"): groups
 * made and connected, CPUs and groups changing activity, CPU events and
 * the queue updates and remote expiries of the hierarchy. Defined in
 * kernel/time/timer_migration_events.cpp; the host defines the bare
 * tracepoints. */
#if !defined(TRACE_EVENTS_TIMER_MIGRATION_H) || defined(TRACE_EVENT_EMIT)
#define TRACE_EVENTS_TIMER_MIGRATION_H

#include <korvu/trace_event_define.h>

/* Records how the timer-migration hierarchy is built and used, from setting up and linking groups
   to activity changes and remote expiry. Each event copies what it needs from the group or CPU as
   it fires and prints from that copy, since the live structures go on changing. Both connect
   events read level, numa_node and num_children through the parent link, so they may fire only
   once that link is set. The activity and update events receive state words as arguments and split
   them through union tmigr_state, so they show the caller's snapshot, not what the group holds by
   then. */
struct tmigr_group;
/* Prototypes need only the pointer, but the source that emits the events needs the full struct,
   along with tmigr_group and union tmigr_state, because the fill steps read their members. The CPU
   number is taken from cpuevt.cpu, so that member has to be set before an event for the CPU fires.
   tmigr_connect_cpu_parent follows tmgroup to read the group and so needs it to be valid; the
   tmigr_cpugroup and tmigr_idle classes copy it as a bare address and never follow it. The idle
   class also stores the caller's nextevt beside the CPU's own wakeup, so the two can be compared. */
struct tmigr_cpu;

/* Each F(type, name) gives one member of the record, and TP_ASSIGN and TP_PRINT use the same
   names, so a field is renamed or removed in all three places together. The parameters A and S
   must stay although this list does not use them, because all field lists are written to take the
   same three macros. Level and node are copied as numbers, so printing does not go back to the
   group; its address is kept just to match this record with later ones, such as the connect events
   that print it as group or parent. */
#define TMIGR_GROUP_SET_FIELDS(F, A, S) \
	F(void *, group)                \
	F(unsigned int, lvl)            \
	F(unsigned int, numa_node)

/* Has to fire after the group's level and numa_node have been filled in, as both are read here.
   The node is stored as unsigned and cast back to int for %d, so a negative node survives the
   round trip: -1 is stored as 4294967295 and printed as numa=-1. The events below treat the node
   the same way. Their masks and state bytes are printed with %0x instead, which is hexadecimal
   without a prefix, so a groupmask of 16 appears as 10 and must not be read as a decimal number. */
TRACE_EVENT_SINGLE("timer_migration", tmigr_group_set, TP_PROTO(struct tmigr_group *group), TP_ARGS(group),
		   TMIGR_GROUP_SET_FIELDS,
		   TP_ASSIGN(__entry->group = group; __entry->lvl = group->level;
			     __entry->numa_node = (unsigned int)group->numa_node;),
		   TP_PRINT("group=%p lvl=%d numa=%d", REC->group, (int)REC->lvl, (int)REC->numa_node))

#define TMIGR_CONNECT_CHILD_PARENT_FIELDS(F, A, S) \
	F(void *, child)                           \
	F(void *, parent)                          \
	F(unsigned int, lvl)                       \
	F(unsigned int, numa_node)                 \
	F(unsigned int, num_children)              \
	F(u32, groupmask)

TRACE_EVENT_SINGLE("timer_migration", tmigr_connect_child_parent, TP_PROTO(struct tmigr_group *child), TP_ARGS(child),
		   TMIGR_CONNECT_CHILD_PARENT_FIELDS,
		   TP_ASSIGN(__entry->child = child; __entry->parent = child->parent;
			     __entry->lvl = child->parent->level;
			     __entry->numa_node = (unsigned int)child->parent->numa_node;
			     __entry->num_children = child->parent->num_children;
			     __entry->groupmask = child->groupmask;),
		   TP_PRINT("group=%p groupmask=%0x parent=%p lvl=%d numa=%d num_children=%d", REC->child,
			    REC->groupmask, REC->parent, (int)REC->lvl, (int)REC->numa_node, (int)REC->num_children))

#define TMIGR_CONNECT_CPU_PARENT_FIELDS(F, A, S) \
	F(void *, parent)                        \
	F(unsigned int, cpu)                     \
	F(unsigned int, lvl)                     \
	F(unsigned int, numa_node)               \
	F(unsigned int, num_children)            \
	F(u32, groupmask)

TRACE_EVENT_SINGLE("timer_migration", tmigr_connect_cpu_parent, TP_PROTO(struct tmigr_cpu *tmc), TP_ARGS(tmc),
		   TMIGR_CONNECT_CPU_PARENT_FIELDS,
		   TP_ASSIGN(__entry->parent = tmc->tmgroup; __entry->cpu = tmc->cpuevt.cpu;
			     __entry->lvl = tmc->tmgroup->level;
			     __entry->numa_node = (unsigned int)tmc->tmgroup->numa_node;
			     __entry->num_children = tmc->tmgroup->num_children;
			     __entry->groupmask = tmc->groupmask;),
		   TP_PRINT("cpu=%d groupmask=%0x parent=%p lvl=%d numa=%d num_children=%d", (int)REC->cpu,
			    REC->groupmask, REC->parent, (int)REC->lvl, (int)REC->numa_node, (int)REC->num_children))

/* active and migrator: the group's new state. */
#define TMIGR_GROUP_AND_CPU_FIELDS(F, A, S) \
	F(void *, group)                    \
	F(void *, parent)                   \
	F(unsigned int, lvl)                \
	F(unsigned int, numa_node)          \
	F(u32, childmask)                   \
	F(u8, active)                       \
	F(u8, migrator)

TRACE_EVENT_CLASS("timer_migration", tmigr_group_and_cpu, TP_PROTO(struct tmigr_group *group, u32 state, u32 childmask),
		  TP_ARGS(group, state, childmask), TMIGR_GROUP_AND_CPU_FIELDS,
		  TP_ASSIGN(union tmigr_state __st; __st.state = state; __entry->group = group;
			    __entry->parent = group->parent; __entry->lvl = group->level;
			    __entry->numa_node = (unsigned int)group->numa_node; __entry->childmask = childmask;
			    __entry->active = __st.active; __entry->migrator = __st.migrator;),
		  TP_PRINT("group=%p lvl=%d numa=%d active=%0x migrator=%0x parent=%p childmask=%0x", REC->group,
			   (int)REC->lvl, (int)REC->numa_node, (unsigned int)REC->active, (unsigned int)REC->migrator,
			   REC->parent, REC->childmask))
TRACE_EVENT_INSTANCE(tmigr_group_and_cpu, tmigr_group_set_cpu_active,
		     TP_PROTO(struct tmigr_group *group, u32 state, u32 childmask), TP_ARGS(group, state, childmask))
TRACE_EVENT_INSTANCE(tmigr_group_and_cpu, tmigr_group_set_cpu_inactive,
		     TP_PROTO(struct tmigr_group *group, u32 state, u32 childmask), TP_ARGS(group, state, childmask))

#define TMIGR_CPUGROUP_FIELDS(F, A, S) \
	F(u64, wakeup)                 \
	F(void *, parent)              \
	F(unsigned int, cpu)

TRACE_EVENT_CLASS("timer_migration", tmigr_cpugroup, TP_PROTO(struct tmigr_cpu *tmc), TP_ARGS(tmc),
		  TMIGR_CPUGROUP_FIELDS,
		  TP_ASSIGN(__entry->wakeup = tmc->wakeup; __entry->parent = tmc->tmgroup;
			    __entry->cpu = tmc->cpuevt.cpu;),
		  TP_PRINT("cpu=%d parent=%p wakeup=%llu", (int)REC->cpu, REC->parent,
			   (unsigned long long)REC->wakeup))
TRACE_EVENT_INSTANCE(tmigr_cpugroup, tmigr_cpu_new_timer, TP_PROTO(struct tmigr_cpu *tmc), TP_ARGS(tmc))
TRACE_EVENT_INSTANCE(tmigr_cpugroup, tmigr_cpu_active, TP_PROTO(struct tmigr_cpu *tmc), TP_ARGS(tmc))
TRACE_EVENT_INSTANCE(tmigr_cpugroup, tmigr_cpu_online, TP_PROTO(struct tmigr_cpu *tmc), TP_ARGS(tmc))
TRACE_EVENT_INSTANCE(tmigr_cpugroup, tmigr_cpu_offline, TP_PROTO(struct tmigr_cpu *tmc), TP_ARGS(tmc))
TRACE_EVENT_INSTANCE(tmigr_cpugroup, tmigr_handle_remote_cpu, TP_PROTO(struct tmigr_cpu *tmc), TP_ARGS(tmc))

#define TMIGR_IDLE_FIELDS(F, A, S) \
	F(u64, nextevt)            \
	F(u64, wakeup)             \
	F(void *, parent)          \
	F(unsigned int, cpu)

TRACE_EVENT_CLASS("timer_migration", tmigr_idle, TP_PROTO(struct tmigr_cpu *tmc, u64 nextevt), TP_ARGS(tmc, nextevt),
		  TMIGR_IDLE_FIELDS,
		  TP_ASSIGN(__entry->nextevt = nextevt; __entry->wakeup = tmc->wakeup; __entry->parent = tmc->tmgroup;
			    __entry->cpu = tmc->cpuevt.cpu;),
		  TP_PRINT("cpu=%d parent=%p nextevt=%llu wakeup=%llu", (int)REC->cpu, REC->parent,
			   (unsigned long long)REC->nextevt, (unsigned long long)REC->wakeup))
TRACE_EVENT_INSTANCE(tmigr_idle, tmigr_cpu_idle, TP_PROTO(struct tmigr_cpu *tmc, u64 nextevt), TP_ARGS(tmc, nextevt))
TRACE_EVENT_INSTANCE(tmigr_idle, tmigr_cpu_new_timer_idle, TP_PROTO(struct tmigr_cpu *tmc, u64 nextevt),
		     TP_ARGS(tmc, nextevt))

/* child is NULL on the CPU level: its expiry and CPU are then 0. */
#define TMIGR_UPDATE_EVENTS_FIELDS(F, A, S) \
	F(void *, child)                    \
	F(void *, group)                    \
	F(u64, nextevt)                     \
	F(u64, group_next_expiry)           \
	F(u64, child_evt_expiry)            \
	F(unsigned int, group_lvl)          \
	F(unsigned int, child_evtcpu)       \
	F(u8, child_active)                 \
	F(u8, group_active)

TRACE_EVENT_SINGLE("timer_migration", tmigr_update_events,
		   TP_PROTO(struct tmigr_group *child, struct tmigr_group *group, u32 childstate, u32 groupstate,
			    u64 nextevt),
		   TP_ARGS(child, group, childstate, groupstate, nextevt), TMIGR_UPDATE_EVENTS_FIELDS,
		   TP_ASSIGN(union tmigr_state __cs; union tmigr_state __gs; __cs.state = childstate;
			     __gs.state = groupstate; __entry->child = child; __entry->group = group;
			     __entry->nextevt = nextevt; __entry->group_next_expiry = group->next_expiry;
			     __entry->child_evt_expiry = child ? child->groupevt.nextevt.expires : 0;
			     __entry->group_lvl = group->level; __entry->child_evtcpu = child ? child->groupevt.cpu : 0;
			     __entry->child_active = __cs.active; __entry->group_active = __gs.active;),
		   TP_PRINT("child=%p group=%p group_lvl=%d child_active=%0x group_active=%0x nextevt=%llu "
			    "next_expiry=%llu child_evt_expiry=%llu child_evtcpu=%d",
			    REC->child, REC->group, (int)REC->group_lvl, (unsigned int)REC->child_active,
			    (unsigned int)REC->group_active, (unsigned long long)REC->nextevt,
			    (unsigned long long)REC->group_next_expiry, (unsigned long long)REC->child_evt_expiry,
			    (int)REC->child_evtcpu))

#define TMIGR_HANDLE_REMOTE_FIELDS(F, A, S) \
	F(void *, group)                    \
	F(unsigned int, lvl)

TRACE_EVENT_SINGLE("timer_migration", tmigr_handle_remote, TP_PROTO(struct tmigr_group *group), TP_ARGS(group),
		   TMIGR_HANDLE_REMOTE_FIELDS, TP_ASSIGN(__entry->group = group; __entry->lvl = group->level;),
		   TP_PRINT("group=%p lvl=%d", REC->group, (int)REC->lvl))

#endif
