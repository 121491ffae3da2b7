// Rules for the in-kernel audit tests, sent as a daemon sends them.
#pragma once

#include <korvu/audit.h>
#include <korvu/slab.h>
#include <korvu/string.h>

/* Adds or deletes (type) an always rule on the exit list over every call,
 * kill among them, with one text field (a watch, a directory tree or a
 * label). */
static inline int audit_ktest_text_rule(int type, u32 field, const char *text)
{
	size_t len = strlen(text);
	auto *r = static_cast<struct audit_rule_data *>(kzalloc(sizeof(struct audit_rule_data) + len, GFP_KERNEL));
	if (!r)
		return -ENOMEM;
	r->flags = AUDIT_FILTER_EXIT;
	r->action = AUDIT_ALWAYS;
	for (int i = 0; i < AUDIT_BITMASK_SIZE; i++)
		r->mask[i] = ~0U;
	r->field_count = 1;
	r->fields[0] = field;
	r->fieldflags[0] = AUDIT_EQUAL;
	r->values[0] = (u32)len;
	r->buflen = (u32)len;
	memcpy(r->buf, text, len);
	int err = audit_rule_change(type, 0, r, sizeof(*r) + len);
	kfree(r);
	return err;
}
