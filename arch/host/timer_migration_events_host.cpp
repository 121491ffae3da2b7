// The timer migration trace events on the host: the shared hierarchy code
// calls their tracepoints, whose records and writers live in the image
// only (kernel/time/timer_migration_events.cpp), so the host defines the
// bare tracepoints.
#include <korvu/tmigr.h>
#include <trace/events/timer_migration.h>

DEFINE_TRACE(tmigr_group_set, TP_PROTO(struct tmigr_group *group), TP_ARGS(group));
DEFINE_TRACE(tmigr_connect_child_parent, TP_PROTO(struct tmigr_group *child), TP_ARGS(child));
DEFINE_TRACE(tmigr_connect_cpu_parent, TP_PROTO(struct tmigr_cpu *tmc), TP_ARGS(tmc));
DEFINE_TRACE(tmigr_update_events, TP_PROTO(struct tmigr_group *child, struct tmigr_group *group, u32 childstate, u32 groupstate, u64 nextevt), TP_ARGS(child, group, childstate, groupstate, nextevt));
DEFINE_TRACE(tmigr_handle_remote, TP_PROTO(struct tmigr_group *group), TP_ARGS(group));
DEFINE_TRACE(tmigr_group_set_cpu_active, TP_PROTO(struct tmigr_group *group, u32 state, u32 childmask), TP_ARGS(group, state, childmask));
DEFINE_TRACE(tmigr_group_set_cpu_inactive, TP_PROTO(struct tmigr_group *group, u32 state, u32 childmask), TP_ARGS(group, state, childmask));
DEFINE_TRACE(tmigr_cpu_new_timer, TP_PROTO(struct tmigr_cpu *tmc), TP_ARGS(tmc));
DEFINE_TRACE(tmigr_cpu_active, TP_PROTO(struct tmigr_cpu *tmc), TP_ARGS(tmc));
DEFINE_TRACE(tmigr_cpu_online, TP_PROTO(struct tmigr_cpu *tmc), TP_ARGS(tmc));
DEFINE_TRACE(tmigr_cpu_offline, TP_PROTO(struct tmigr_cpu *tmc), TP_ARGS(tmc));
DEFINE_TRACE(tmigr_handle_remote_cpu, TP_PROTO(struct tmigr_cpu *tmc), TP_ARGS(tmc));
DEFINE_TRACE(tmigr_cpu_idle, TP_PROTO(struct tmigr_cpu *tmc, u64 nextevt), TP_ARGS(tmc, nextevt));
DEFINE_TRACE(tmigr_cpu_new_timer_idle, TP_PROTO(struct tmigr_cpu *tmc, u64 nextevt), TP_ARGS(tmc, nextevt));
