/* Runtime power-management trace events (trace system "rpm"): a device's
 * suspend, resume, idle and usage requests with its runtime state, their
 * results and its status changes. Defined in kernel/trace/rpm_traces.cpp. */
#if !defined(TRACE_EVENTS_RPM_H) || defined(TRACE_EVENT_EMIT)
#define TRACE_EVENTS_RPM_H

#include <korvu/atomic.h>
#include <korvu/device.h>
#include <korvu/pm.h>
#include <korvu/trace_event_define.h>

/* The device's power record keeps no pending-request, irq-safe or child
 * count: those fields read 0. */
#define RPM_INTERNAL_FIELDS(F, A, S) \
	S(name, dev_name(dev))       \
	F(int, flags)                \
	F(int, usage_count)          \
	F(int, disable_depth)        \
	F(int, runtime_auto)         \
	F(int, request_pending)      \
	F(int, irq_safe)             \
	F(int, child_count)

TRACE_EVENT_CLASS("rpm", rpm_internal, TP_PROTO(struct device *dev, int flags), TP_ARGS(dev, flags),
		  RPM_INTERNAL_FIELDS,
		  TP_ASSIGN(__entry->flags = flags; __entry->usage_count = atomic_read(&dev->power.usage_count);
			    __entry->disable_depth = dev->power.disable_depth;
			    __entry->runtime_auto = dev->power.runtime_auto; __entry->request_pending = 0;
			    __entry->irq_safe = 0; __entry->child_count = 0;),
		  TP_PRINT("%s flags-%x cnt-%-2d dep-%-2d auto-%-1d p-%-1d irq-%-1d child-%d", __get_str(name),
			   REC->flags, REC->usage_count, REC->disable_depth, REC->runtime_auto, REC->request_pending,
			   REC->irq_safe, REC->child_count))
TRACE_EVENT_INSTANCE(rpm_internal, rpm_suspend, TP_PROTO(struct device *dev, int flags), TP_ARGS(dev, flags))
TRACE_EVENT_INSTANCE(rpm_internal, rpm_resume, TP_PROTO(struct device *dev, int flags), TP_ARGS(dev, flags))
TRACE_EVENT_INSTANCE(rpm_internal, rpm_idle, TP_PROTO(struct device *dev, int flags), TP_ARGS(dev, flags))
TRACE_EVENT_INSTANCE(rpm_internal, rpm_usage, TP_PROTO(struct device *dev, int flags), TP_ARGS(dev, flags))

#define RPM_RETURN_INT_FIELDS(F, A, S) \
	S(name, dev_name(dev))         \
	F(unsigned long, ip)           \
	F(int, ret)

TRACE_EVENT_SINGLE("rpm", rpm_return_int, TP_PROTO(struct device *dev, unsigned long ip, int ret),
		   TP_ARGS(dev, ip, ret), RPM_RETURN_INT_FIELDS, TP_ASSIGN(__entry->ip = ip; __entry->ret = ret;),
		   TP_PRINT("%pS:%s ret=%d", (void *)REC->ip, __get_str(name), REC->ret))

#define RPM_STATUS_FIELDS(F, A, S) \
	S(name, dev_name(dev))     \
	F(int, status)

TRACE_EVENT_SINGLE("rpm", rpm_status, TP_PROTO(struct device *dev, enum rpm_status status), TP_ARGS(dev, status),
		   RPM_STATUS_FIELDS, TP_ASSIGN(__entry->status = status;),
		   TP_PRINT("%s status=%s", __get_str(name),
			    __print_symbolic(REC->status, { RPM_INVALID, "RPM_INVALID" }, { RPM_ACTIVE, "RPM_ACTIVE" },
					     { RPM_RESUMING, "RPM_RESUMING" }, { RPM_SUSPENDED, "RPM_SUSPENDED" },
					     { RPM_SUSPENDING, "RPM_SUSPENDING" })))

#endif
