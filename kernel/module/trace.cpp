// The module loader's trace records: filling each class's record from a
// module (or a requested name) and printing it as text.
#include <korvu/atomic.h>
#include <korvu/module.h>
#include <korvu/panic.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <trace/events/module.h>

namespace {

const char *name_or_null(const char *name) { return name ? name : "(null)"; }

/* The record's length with the name's text at `at`, in 4-byte granules. */
size_t record_len(size_t at, const char *name) { return (at + strlen(name) + 1 + 3) & ~(size_t)3; }

/* Stores the text and its location word; the caller checked the room. */
void fill_name(void *e, u32 *loc, size_t at, const char *name)
{
	size_t len = strlen(name) + 1;

	*loc = (u32)(len << 16) | (u32)at;
	memcpy(static_cast<char *>(e) + at, name, len);
}

const char *name_of(const void *e, u32 loc) { return static_cast<const char *>(e) + (loc & 0xffff); }

/* A record holds at most a module name or a requested name, so the
 * location word's 16-bit length and offset always suffice; a longer
 * requested name is cut at MODULE_NAME_LEN, as the loader would never
 * find a module by it anyway. */
struct bounded_name {
	char s[MODULE_NAME_LEN];
	explicit bounded_name(const char *name) { strscpy(s, name_or_null(name), sizeof(s)); }
};

} // namespace

extern "C" {

size_t module_load_fill(struct trace_event_raw_module_load *e, size_t size, struct module *mod)
{
	const size_t at = offsetof(struct trace_event_raw_module_load, __data);
	size_t len = record_len(at, mod->name);

	if (len > size)
		return len;
	e->taints = (u32)mod->taints;
	fill_name(e, &e->__data_loc_name, at, mod->name);
	return len;
}

size_t module_free_fill(struct trace_event_raw_module_free *e, size_t size, struct module *mod)
{
	const size_t at = offsetof(struct trace_event_raw_module_free, __data);
	size_t len = record_len(at, mod->name);

	if (len > size)
		return len;
	fill_name(e, &e->__data_loc_name, at, mod->name);
	return len;
}

size_t module_refcnt_fill(struct trace_event_raw_module_refcnt *e, size_t size, struct module *mod,
			  unsigned long ip)
{
	const size_t at = offsetof(struct trace_event_raw_module_refcnt, __data);
	size_t len = record_len(at, mod->name);

	if (len > size)
		return len;
	e->ip = ip;
	e->refcnt = atomic_read(&mod->refcnt);
	fill_name(e, &e->__data_loc_name, at, mod->name);
	return len;
}

size_t module_request_fill(struct trace_event_raw_module_request *e, size_t size, const char *name, bool wait,
			   unsigned long ip)
{
	const size_t at = offsetof(struct trace_event_raw_module_request, __data);
	bounded_name n(name);
	size_t len = record_len(at, n.s);

	if (len > size)
		return len;
	e->ip = ip;
	e->wait = wait;
	memset(e->__pad, 0, sizeof(e->__pad));
	fill_name(e, &e->__data_loc_name, at, n.s);
	return len;
}

int module_load_print(const struct trace_event_raw_module_load *e, char *buf, size_t size)
{
	static const struct {
		unsigned int bit;
		char c;
	} letters[] = {{TAINT_OOT_MODULE, 'O'}, {TAINT_FORCED_MODULE, 'F'}, {TAINT_CRAP, 'C'}, {TAINT_UNSIGNED_MODULE, 'E'}};
	char taints[sizeof(letters) + 1];
	size_t n = 0;

	for (const auto &l : letters)
		if (e->taints & (1u << l.bit))
			taints[n++] = l.c;
	taints[n] = '\0';
	return snprintf(buf, size, MODULE_LOAD_PRINT_FMT, name_of(e, e->__data_loc_name), taints);
}

int module_free_print(const struct trace_event_raw_module_free *e, char *buf, size_t size)
{
	return snprintf(buf, size, MODULE_FREE_PRINT_FMT, name_of(e, e->__data_loc_name));
}

int module_refcnt_print(const struct trace_event_raw_module_refcnt *e, char *buf, size_t size)
{
	return snprintf(buf, size, MODULE_REFCNT_PRINT_FMT, name_of(e, e->__data_loc_name), (void *)(unsigned long)e->ip,
			e->refcnt);
}

int module_request_print(const struct trace_event_raw_module_request *e, char *buf, size_t size)
{
	return snprintf(buf, size, MODULE_REQUEST_PRINT_FMT, name_of(e, e->__data_loc_name), e->wait,
			(void *)(unsigned long)e->ip);
}

} // extern "C"
