/* The error-report trace event (trace system "error_report"): the end of
 * a report by one of the error detectors. Defined in
 * kernel/trace/error_report_traces.cpp. */
#if !defined(TRACE_EVENTS_ERROR_REPORT_H) || defined(TRACE_EVENT_EMIT)
#define TRACE_EVENTS_ERROR_REPORT_H

#include <korvu/error_report.h>
#include <korvu/trace_event_define.h>

#define ERROR_REPORT_FIELDS(F, A, S)          \
	F(enum error_detector, error_detector) \
	F(unsigned long, id)

TRACE_EVENT_CLASS("error_report", error_report_template, TP_PROTO(enum error_detector error_detector, unsigned long id),
		  TP_ARGS(error_detector, id), ERROR_REPORT_FIELDS,
		  TP_ASSIGN(__entry->error_detector = error_detector; __entry->id = id;),
		  TP_PRINT("[%s] %lx",
			   __print_symbolic(REC->error_detector, { ERROR_DETECTOR_ZEZORE, "zezore" },
					    { ERROR_DETECTOR_KASAN, "kasan" }, { ERROR_DETECTOR_WARN, "warning" }),
			   REC->id))
TRACE_EVENT_INSTANCE(error_report_template, error_report_end,
		     TP_PROTO(enum error_detector error_detector, unsigned long id), TP_ARGS(error_detector, id))

#endif
