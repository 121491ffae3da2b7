// The "fields" output: any event printed field by field from its
// description, with each value shown as its filter type says, so that
// records of events without a printer of their own can still be read.
#include <korvu/ctype.h>
#include <korvu/list.h>
#include <korvu/trace.h>
#include <korvu/trace_events.h>
#include <korvu/trace_output.h>
#include <korvu/trace_seq.h>
#include <korvu/uaccess.h>

/* The call a record type belongs to: a built-in type is looked up among
 * the events (the "ftrace" ones carry them), a dynamic one embeds its
 * event. */
static struct trace_event_call *fields_call_of(struct trace_event *event)
{
	if (event->type > __TRACE_LAST_TYPE)
		return container_of(event, struct trace_event_call, event);
	struct trace_event_call *call;
	list_for_each_entry(call, &ftrace_events, list)
		if (call->event.type == event->type)
			return call;
	return nullptr;
}

/* A data location word: offset in its low half (from the field's end when
 * relative), length in its high half. False when it leaves the record. */
static bool fields_data_loc(struct trace_iterator *iter, struct ftrace_event_field *field, bool relative,
			    unsigned int *offset, unsigned int *len)
{
	u32 loc = *(u32 *)((char *)iter->ent + field->offset);
	*offset = loc & 0xffff;
	*len = loc >> 16;
	if (relative)
		*offset += (unsigned int)field->offset + 4;
	return *offset + *len <= (unsigned int)iter->ent_size;
}

static void fields_print_one(struct trace_iterator *iter, struct ftrace_event_field *field)
{
	struct trace_seq *s = &iter->seq;
	char *base = (char *)iter->ent;
	void *pos = base + field->offset;
	unsigned int offset, len;

	trace_seq_printf(s, " %s=", field->name);
	if (field->offset + field->size > iter->ent_size) {
		trace_seq_puts(s, "<OVERFLOW>");
		return;
	}
	switch (field->filter_type) {
	case FILTER_STATIC_STRING:
	case FILTER_COMM:
		trace_seq_printf(s, "%.*s", field->size, (char *)pos);
		return;
	case FILTER_DYN_STRING:
	case FILTER_RDYN_STRING:
		if (!fields_data_loc(iter, field, field->filter_type == FILTER_RDYN_STRING, &offset, &len))
			trace_seq_puts(s, "<OVERFLOW>");
		else
			trace_seq_printf(s, "%.*s", (int)len, base + offset);
		return;
	case FILTER_PTR_STRING: {
		/* The pointer may be stale: read the text without faulting. */
		char text[128];
		const char *str = *(const char **)pos;
		size_t n = 0;
		for (; n < sizeof(text) - 1; n++) {
			if (copy_from_kernel_nofault(&text[n], str + n, 1)) {
				trace_seq_printf(s, "(0x%px)", str);
				return;
			}
			if (!text[n])
				break;
		}
		text[n] = '\0';
		trace_seq_printf(s, "(0x%px:%s)", str, text);
		return;
	}
	case FILTER_TRACE_FN:
		trace_seq_printf(s, "%pS", *(void **)pos);
		return;
	case FILTER_OTHER:
	case FILTER_CPU:
		break;
	default:
		trace_seq_puts(s, "<INVALID-TYPE>");
		return;
	}
	switch (field->size) {
	case 1: {
		char c = *(char *)pos;
		if (isprint((unsigned char)c))
			trace_seq_printf(s, "'%c'", c);
		trace_seq_printf(s, "(%d)", c);
		return;
	}
	case 2: {
		u16 v = *(u16 *)pos;
		trace_seq_printf(s, "0x%x (%d)", v, v);
		return;
	}
	case 4: {
		bool rel = strstr(field->type, "__rel_loc");
		if (rel || strstr(field->type, "__data_loc")) {
			if (!fields_data_loc(iter, field, rel, &offset, &len)) {
				trace_seq_puts(s, "<OVERFLOW>");
				return;
			}
			for (unsigned int i = 0; i < len; i++)
				trace_seq_printf(s, i ? ",%02x" : "%02x", (unsigned char)base[offset + i]);
			return;
		}
		u32 v = *(u32 *)pos;
		trace_seq_printf(s, "0x%x (%d)", v, (int)v);
		return;
	}
	case 8: {
		u64 v = *(u64 *)pos;
		trace_seq_printf(s, "0x%llx (%lld)", (unsigned long long)v, (long long)v);
		return;
	}
	default:
		trace_seq_puts(s, "<INVALID-SIZE>");
		return;
	}
}

extern "C" enum print_line_t print_event_fields(struct trace_iterator *iter, struct trace_event *event)
{
	struct trace_seq *s = &iter->seq;
	struct trace_event_call *call = fields_call_of(event);
	if (!call) {
		trace_seq_printf(s, "UNKNOWN TYPE %d\n", event->type);
		return trace_handle_return(s);
	}
	trace_seq_printf(s, "%s:", trace_event_name(call));
	struct list_head *head = trace_get_fields(call);
	if (!head || list_empty(head)) {
		trace_seq_puts(s, "No fields found\n");
		return trace_handle_return(s);
	}
	/* The list holds the newest field first: the record's order is the
	 * other way round. */
	struct ftrace_event_field *field;
	list_for_each_entry_reverse(field, head, link)
		fields_print_one(iter, field);
	trace_seq_putc(s, '\n');
	return trace_handle_return(s);
}
