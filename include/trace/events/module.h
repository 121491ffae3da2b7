/* Trace events of the module loader (trace system "module").
 *
 * module_load fires before a loaded module's init runs, module_free as it
 * is freed, module_get and module_put (one class, module_refcnt) as a
 * reference is taken or dropped, module_request as a module is asked for
 * by name. Each record ends in the name's text, found through a location
 * word (length << 16 | offset from the record's start). The layouts and
 * their text formats are fixed here: a probe or the tracing core learns a
 * record's length from the class's fill call, fills it (the 8-byte common
 * header is the writer's, as it knows the event's type number) and turns
 * it into text with the class's print call. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/tracepoint.h>
#include <korvu/types.h>
#include <stddef.h>

struct module;

struct module_trace_entry {
	unsigned short common_type;
	unsigned char common_flags;
	unsigned char common_preempt_count;
	int common_pid;
};
static_assert(sizeof(struct module_trace_entry) == 8);

/* Fields at natural offsets, the record ending where its text does (in
 * 4-byte granules), as the ring buffer stores records. */
#define MODULE_RECORD __attribute__((packed, aligned(4)))

struct MODULE_RECORD trace_event_raw_module_load {
	struct module_trace_entry ent;
	u32 taints;
	u32 __data_loc_name;
	char __data[];
};

struct MODULE_RECORD trace_event_raw_module_free {
	struct module_trace_entry ent;
	u32 __data_loc_name;
	char __data[];
};

struct MODULE_RECORD trace_event_raw_module_refcnt {
	struct module_trace_entry ent;
	u64 ip;
	s32 refcnt;
	u32 __data_loc_name;
	char __data[];
};

struct MODULE_RECORD trace_event_raw_module_request {
	struct module_trace_entry ent;
	u64 ip;
	bool wait;
	u8 __pad[3];
	u32 __data_loc_name;
	char __data[];
};

static_assert(offsetof(struct trace_event_raw_module_load, taints) == 8);
static_assert(offsetof(struct trace_event_raw_module_load, __data) == 16);
static_assert(offsetof(struct trace_event_raw_module_free, __data) == 12);
static_assert(offsetof(struct trace_event_raw_module_refcnt, refcnt) == 16);
static_assert(offsetof(struct trace_event_raw_module_refcnt, __data) == 24);
static_assert(offsetof(struct trace_event_raw_module_request, wait) == 16);
static_assert(offsetof(struct trace_event_raw_module_request, __data_loc_name) == 20);
static_assert(offsetof(struct trace_event_raw_module_request, __data) == 24);

/* Text output. module_load: the name, then the letters of the taints
 * that matter to a module's user (O out-of-tree, F forced, C staging,
 * E unsigned), unseparated. */
#define MODULE_LOAD_PRINT_FMT "%s %s\n"
#define MODULE_FREE_PRINT_FMT "%s\n"
#define MODULE_REFCNT_PRINT_FMT "%s call_site=%ps refcnt=%d\n"
#define MODULE_REQUEST_PRINT_FMT "%s wait=%d call_site=%ps\n"

extern "C" {
/* Each fill returns the record's length, its name's text included (a
 * null name is recorded as "(null)"), and writes the record after the
 * common header only when that length fits in size bytes. */
size_t module_load_fill(struct trace_event_raw_module_load *e, size_t size, struct module *mod);
size_t module_free_fill(struct trace_event_raw_module_free *e, size_t size, struct module *mod);
size_t module_refcnt_fill(struct trace_event_raw_module_refcnt *e, size_t size, struct module *mod,
			  unsigned long ip);
size_t module_request_fill(struct trace_event_raw_module_request *e, size_t size, const char *name, bool wait,
			   unsigned long ip);
/* Each print writes a filled record's text into buf as snprintf does and
 * returns the length the whole text needs. */
int module_load_print(const struct trace_event_raw_module_load *e, char *buf, size_t size);
int module_free_print(const struct trace_event_raw_module_free *e, char *buf, size_t size);
int module_refcnt_print(const struct trace_event_raw_module_refcnt *e, char *buf, size_t size);
int module_request_print(const struct trace_event_raw_module_request *e, char *buf, size_t size);
}

DECLARE_TRACE(module_load, TP_PROTO(struct module *mod), TP_ARGS(mod));
DECLARE_TRACE(module_free, TP_PROTO(struct module *mod), TP_ARGS(mod));
DECLARE_TRACE(module_get, TP_PROTO(struct module *mod, unsigned long ip), TP_ARGS(mod, ip));
DECLARE_TRACE(module_put, TP_PROTO(struct module *mod, unsigned long ip), TP_ARGS(mod, ip));
DECLARE_TRACE(module_request, TP_PROTO(char *name, bool wait, unsigned long ip), TP_ARGS(name, wait, ip));
