// Until the trace events' print-format check: enumeration names in event
// formats are not rewritten. What holds meanwhile: no event format of
// this tree names an enumeration, the image's map table is empty and
// modules bring none, so there is nothing to rewrite; maps that do arrive
// are reported once and the formats keep their names. The format rewrite
// of the trace events replaces this file.
#include <korvu/printk.h>
#include <korvu/trace_events.h>

extern "C" void trace_event_update_all(struct trace_eval_map **map, int len, struct module *mod)
{
	if (len > 0)
		pr_warn_once("tracing: %d enumeration maps not applied to event formats\n", len);
}
