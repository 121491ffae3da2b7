// What the in-kernel tracing tests share.
#pragma once

#include <korvu/ktest.h>
#include <korvu/trace.h>

namespace trace_ktest {
/* The text of every record of an instance's buffer, consumed, without
 * the context columns; the count of records in *records. */
char *drain_text(struct ktest *t, struct trace_array *tr, unsigned long *records);
}
