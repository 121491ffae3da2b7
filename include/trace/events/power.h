/* Power-management trace events (trace system "power"): processor idle
 * states and frequencies, device suspend and resume callbacks, system
 * sleep steps, wake-up sources, clocks, power domains and quality-of-
 * service requests. Defined in kernel/trace/power_traces.cpp; the code
 * that fires each belongs to its subsystem. */
#if !defined(TRACE_EVENTS_POWER_H) || defined(TRACE_EVENT_EMIT)
#define TRACE_EVENTS_POWER_H

#include <korvu/cpufreq.h>
#include <korvu/device.h>
#include <korvu/pm_qos.h>
#include <korvu/trace_event_define.h>

#ifndef TRACE_EVENTS_POWER_ONCE_H
#define TRACE_EVENTS_POWER_ONCE_H
/* The texts a device's callback events keep: its driver's name (empty
 * without one) and its parent's name ("none" without one). */
static inline const char *power_trace_driver(const struct device *dev)
{
	return dev->driver && dev->driver->name ? dev->driver->name : "";
}
static inline const char *power_trace_parent(const struct device *dev)
{
	return dev->parent ? dev_name(dev->parent) : "none";
}
#endif

#define POWER_CPU_FIELDS(F, A, S) \
	F(u32, state)             \
	F(u32, cpu_id)

TRACE_EVENT_CLASS("power", cpu, TP_PROTO(unsigned int state, unsigned int cpu_id), TP_ARGS(state, cpu_id),
		  POWER_CPU_FIELDS, TP_ASSIGN(__entry->state = state; __entry->cpu_id = cpu_id;),
		  TP_PRINT("state=%lu cpu_id=%lu", (unsigned long)REC->state, (unsigned long)REC->cpu_id))
TRACE_EVENT_INSTANCE(cpu, cpu_idle, TP_PROTO(unsigned int state, unsigned int cpu_id), TP_ARGS(state, cpu_id))
TRACE_EVENT_INSTANCE(cpu, cpu_frequency, TP_PROTO(unsigned int frequency, unsigned int cpu_id),
		     TP_ARGS(frequency, cpu_id))

#define POWER_CPU_IDLE_MISS_FIELDS(F, A, S) \
	F(u32, cpu_id)                      \
	F(u32, state)                       \
	F(bool, below)

TRACE_EVENT_SINGLE("power", cpu_idle_miss, TP_PROTO(unsigned int cpu_id, unsigned int state, bool below),
		   TP_ARGS(cpu_id, state, below), POWER_CPU_IDLE_MISS_FIELDS,
		   TP_ASSIGN(__entry->cpu_id = cpu_id; __entry->state = state; __entry->below = below;),
		   TP_PRINT("cpu_id=%lu state=%lu type=%s", (unsigned long)REC->cpu_id, (unsigned long)REC->state,
			    (REC->below) ? "below" : "above"))

#define POWER_POWERNV_THROTTLE_FIELDS(F, A, S) \
	F(int, chip_id)                        \
	S(reason, reason)                      \
	F(int, pmax)

TRACE_EVENT_SINGLE("power", powernv_throttle, TP_PROTO(int chip_id, const char *reason, int pmax),
		   TP_ARGS(chip_id, reason, pmax), POWER_POWERNV_THROTTLE_FIELDS,
		   TP_ASSIGN(__entry->chip_id = chip_id; __entry->pmax = pmax;),
		   TP_PRINT("Chip %d Pmax %d %s", REC->chip_id, REC->pmax, __get_str(reason)))

#define POWER_PSTATE_SAMPLE_FIELDS(F, A, S) \
	F(u32, core_busy)                   \
	F(u32, scaled_busy)                 \
	F(u32, from)                        \
	F(u32, to)                          \
	F(u64, mperf)                       \
	F(u64, aperf)                       \
	F(u64, tsc)                         \
	F(u32, freq)                        \
	F(u32, io_boost)

TRACE_EVENT_SINGLE("power", pstate_sample,
		   TP_PROTO(u32 core_busy, u32 scaled_busy, u32 from, u32 to, u64 mperf, u64 aperf, u64 tsc, u32 freq,
			    u32 io_boost),
		   TP_ARGS(core_busy, scaled_busy, from, to, mperf, aperf, tsc, freq, io_boost),
		   POWER_PSTATE_SAMPLE_FIELDS,
		   TP_ASSIGN(__entry->core_busy = core_busy; __entry->scaled_busy = scaled_busy; __entry->from = from;
			     __entry->to = to; __entry->mperf = mperf; __entry->aperf = aperf; __entry->tsc = tsc;
			     __entry->freq = freq; __entry->io_boost = io_boost;),
		   TP_PRINT("core_busy=%lu scaled=%lu from=%lu to=%lu mperf=%llu aperf=%llu tsc=%llu freq=%lu io_boost=%lu",
			    (unsigned long)REC->core_busy, (unsigned long)REC->scaled_busy, (unsigned long)REC->from,
			    (unsigned long)REC->to, (unsigned long long)REC->mperf, (unsigned long long)REC->aperf,
			    (unsigned long long)REC->tsc, (unsigned long)REC->freq, (unsigned long)REC->io_boost))

#define POWER_CPU_FREQUENCY_LIMITS_FIELDS(F, A, S) \
	F(u32, min_freq)                           \
	F(u32, max_freq)                           \
	F(u32, cpu_id)

TRACE_EVENT_SINGLE("power", cpu_frequency_limits, TP_PROTO(struct cpufreq_policy *policy), TP_ARGS(policy),
		   POWER_CPU_FREQUENCY_LIMITS_FIELDS,
		   TP_ASSIGN(__entry->min_freq = policy->min; __entry->max_freq = policy->max;
			     __entry->cpu_id = policy->cpu;),
		   TP_PRINT("min=%lu max=%lu cpu_id=%lu", (unsigned long)REC->min_freq, (unsigned long)REC->max_freq,
			    (unsigned long)REC->cpu_id))

#define POWER_DEVICE_PM_CALLBACK_START_FIELDS(F, A, S) \
	S(device, dev_name(dev))                       \
	S(driver, power_trace_driver(dev))             \
	S(parent, power_trace_parent(dev))             \
	S(pm_ops, pm_ops ? pm_ops : "none ")           \
	F(int, event)

TRACE_EVENT_SINGLE("power", device_pm_callback_start, TP_PROTO(struct device *dev, const char *pm_ops, int event),
		   TP_ARGS(dev, pm_ops, event), POWER_DEVICE_PM_CALLBACK_START_FIELDS,
		   TP_ASSIGN(__entry->event = event;),
		   TP_PRINT("%s %s, parent: %s, %s[%s]", __get_str(driver), __get_str(device), __get_str(parent),
			    __get_str(pm_ops),
			    __print_symbolic(REC->event, { 0x0002, "suspend" }, { 0x0010, "resume" },
					     { 0x0001, "freeze" }, { 0x0008, "quiesce" }, { 0x0004, "hibernate" },
					     { 0x0020, "thaw" }, { 0x0040, "restore" }, { 0x0080, "recover" })))

#define POWER_DEVICE_PM_CALLBACK_END_FIELDS(F, A, S) \
	S(device, dev_name(dev))                     \
	S(driver, power_trace_driver(dev))           \
	F(int, error)

TRACE_EVENT_SINGLE("power", device_pm_callback_end, TP_PROTO(struct device *dev, int error), TP_ARGS(dev, error),
		   POWER_DEVICE_PM_CALLBACK_END_FIELDS, TP_ASSIGN(__entry->error = error;),
		   TP_PRINT("%s %s, err=%d", __get_str(driver), __get_str(device), REC->error))

/* The action is kept by its pointer: callers pass constant texts. */
#define POWER_SUSPEND_RESUME_FIELDS(F, A, S) \
	F(const char *, action)              \
	F(int, val)                          \
	F(bool, start)

TRACE_EVENT_SINGLE("power", suspend_resume, TP_PROTO(const char *action, int val, bool start),
		   TP_ARGS(action, val, start), POWER_SUSPEND_RESUME_FIELDS,
		   TP_ASSIGN(__entry->action = action; __entry->val = val; __entry->start = start;),
		   TP_PRINT("%s[%u] %s", REC->action, (unsigned int)REC->val, (REC->start) ? "begin" : "end"))

#define POWER_WAKEUP_SOURCE_FIELDS(F, A, S) \
	S(name, name)                       \
	F(u64, state)

TRACE_EVENT_CLASS("power", wakeup_source, TP_PROTO(const char *name, unsigned int state), TP_ARGS(name, state),
		  POWER_WAKEUP_SOURCE_FIELDS, TP_ASSIGN(__entry->state = state;),
		  TP_PRINT("%s state=0x%lx", __get_str(name), (unsigned long)REC->state))
TRACE_EVENT_INSTANCE(wakeup_source, wakeup_source_activate, TP_PROTO(const char *name, unsigned int state),
		     TP_ARGS(name, state))
TRACE_EVENT_INSTANCE(wakeup_source, wakeup_source_deactivate, TP_PROTO(const char *name, unsigned int state),
		     TP_ARGS(name, state))

#define POWER_CLOCK_FIELDS(F, A, S) \
	S(name, name)               \
	F(u64, state)               \
	F(u64, cpu_id)

TRACE_EVENT_CLASS("power", clock, TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
		  TP_ARGS(name, state, cpu_id), POWER_CLOCK_FIELDS,
		  TP_ASSIGN(__entry->state = state; __entry->cpu_id = cpu_id;),
		  TP_PRINT("%s state=%lu cpu_id=%lu", __get_str(name), (unsigned long)REC->state,
			   (unsigned long)REC->cpu_id))
TRACE_EVENT_INSTANCE(clock, clock_enable, TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
		     TP_ARGS(name, state, cpu_id))
TRACE_EVENT_INSTANCE(clock, clock_disable, TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
		     TP_ARGS(name, state, cpu_id))
TRACE_EVENT_INSTANCE(clock, clock_set_rate, TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
		     TP_ARGS(name, state, cpu_id))

TRACE_EVENT_CLASS("power", power_domain, TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
		  TP_ARGS(name, state, cpu_id), POWER_CLOCK_FIELDS,
		  TP_ASSIGN(__entry->state = state; __entry->cpu_id = cpu_id;),
		  TP_PRINT("%s state=%lu cpu_id=%lu", __get_str(name), (unsigned long)REC->state,
			   (unsigned long)REC->cpu_id))
TRACE_EVENT_INSTANCE(power_domain, power_domain_target,
		     TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id), TP_ARGS(name, state, cpu_id))

#define POWER_CPU_LATENCY_QOS_FIELDS(F, A, S) F(s32, value)

TRACE_EVENT_CLASS("power", cpu_latency_qos_request, TP_PROTO(s32 value), TP_ARGS(value),
		  POWER_CPU_LATENCY_QOS_FIELDS, TP_ASSIGN(__entry->value = value;),
		  TP_PRINT("CPU_DMA_LATENCY value=%d", REC->value))
TRACE_EVENT_INSTANCE(cpu_latency_qos_request, pm_qos_add_request, TP_PROTO(s32 value), TP_ARGS(value))
TRACE_EVENT_INSTANCE(cpu_latency_qos_request, pm_qos_update_request, TP_PROTO(s32 value), TP_ARGS(value))
TRACE_EVENT_INSTANCE(cpu_latency_qos_request, pm_qos_remove_request, TP_PROTO(s32 value), TP_ARGS(value))

#define POWER_PM_QOS_UPDATE_FIELDS(F, A, S) \
	F(enum pm_qos_req_action, action)   \
	F(int, prev_value)                  \
	F(int, curr_value)

TRACE_EVENT_CLASS("power", pm_qos_update,
		  TP_PROTO(enum pm_qos_req_action action, int prev_value, int curr_value),
		  TP_ARGS(action, prev_value, curr_value), POWER_PM_QOS_UPDATE_FIELDS,
		  TP_ASSIGN(__entry->action = action; __entry->prev_value = prev_value;
			    __entry->curr_value = curr_value;),
		  TP_PRINT("action=%s prev_value=%d curr_value=%d",
			   __print_symbolic(REC->action, { PM_QOS_ADD_REQ, "ADD_REQ" },
					    { PM_QOS_UPDATE_REQ, "UPDATE_REQ" }, { PM_QOS_REMOVE_REQ, "REMOVE_REQ" }),
			   REC->prev_value, REC->curr_value))
TRACE_EVENT_INSTANCE(pm_qos_update, pm_qos_update_target,
		     TP_PROTO(enum pm_qos_req_action action, int prev_value, int curr_value),
		     TP_ARGS(action, prev_value, curr_value))
TRACE_EVENT_INSTANCE_PRINT(pm_qos_update, pm_qos_update_flags,
			   TP_PROTO(enum pm_qos_req_action action, int prev_value, int curr_value),
			   TP_ARGS(action, prev_value, curr_value),
			   TP_PRINT("action=%s prev_value=0x%x curr_value=0x%x",
				    __print_symbolic(REC->action, { PM_QOS_ADD_REQ, "ADD_REQ" },
						     { PM_QOS_UPDATE_REQ, "UPDATE_REQ" },
						     { PM_QOS_REMOVE_REQ, "REMOVE_REQ" }),
				    REC->prev_value, REC->curr_value))

#define POWER_DEV_PM_QOS_FIELDS(F, A, S)  \
	S(name, name)                     \
	F(enum dev_pm_qos_req_type, type) \
	F(s32, new_value)

TRACE_EVENT_CLASS("power", dev_pm_qos_request,
		  TP_PROTO(const char *name, enum dev_pm_qos_req_type type, s32 new_value),
		  TP_ARGS(name, type, new_value), POWER_DEV_PM_QOS_FIELDS,
		  TP_ASSIGN(__entry->type = type; __entry->new_value = new_value;),
		  TP_PRINT("device=%s type=%s new_value=%d", __get_str(name),
			   __print_symbolic(REC->type, { DEV_PM_QOS_RESUME_LATENCY, "DEV_PM_QOS_RESUME_LATENCY" },
					    { DEV_PM_QOS_FLAGS, "DEV_PM_QOS_FLAGS" }),
			   REC->new_value))
TRACE_EVENT_INSTANCE(dev_pm_qos_request, dev_pm_qos_add_request,
		     TP_PROTO(const char *name, enum dev_pm_qos_req_type type, s32 new_value),
		     TP_ARGS(name, type, new_value))
TRACE_EVENT_INSTANCE(dev_pm_qos_request, dev_pm_qos_update_request,
		     TP_PROTO(const char *name, enum dev_pm_qos_req_type type, s32 new_value),
		     TP_ARGS(name, type, new_value))
TRACE_EVENT_INSTANCE(dev_pm_qos_request, dev_pm_qos_remove_request,
		     TP_PROTO(const char *name, enum dev_pm_qos_req_type type, s32 new_value),
		     TP_ARGS(name, type, new_value))

#endif
