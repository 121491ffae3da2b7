// The taint letters of modules, the flags string of /proc/modules and the
// crash report, and the record of the last module unloaded.
#include <korvu/module.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/string.h>

#include "internal.h"

extern "C" {

/* The most recently unloaded module, for crash reports. */
static struct {
	char name[MODULE_NAME_LEN + 1];
	char taints[MODULE_FLAGS_BUF_SIZE];
} last_unloaded_module;

int module_flags_taint(unsigned long taints, char *buf)
{
	int l = 0;

	for (int i = 0; i < TAINT_FLAGS_COUNT; i++) {
		if (taint_flags[i].module && test_bit(i, &taints))
			buf[l++] = taint_flags[i].c_true;
	}
	return l;
}

char *module_flags(struct module *mod, char *buf, bool show_state)
{
	int bx = 0;

	BUG_ON(mod->state == MODULE_STATE_UNFORMED);
	if (!mod->taints && !show_state)
		goto out;
	if (mod->taints || mod->state == MODULE_STATE_GOING || mod->state == MODULE_STATE_COMING) {
		buf[bx++] = '(';
		bx += module_flags_taint(mod->taints, buf + bx);
		if (mod->state == MODULE_STATE_GOING && show_state)
			buf[bx++] = '-';
		if (mod->state == MODULE_STATE_COMING && show_state)
			buf[bx++] = '+';
		buf[bx++] = ')';
	}
out:
	buf[bx] = '\0';
	return buf;
}

void module_record_unloaded(struct module *mod)
{
	strscpy(last_unloaded_module.name, mod->name, sizeof(last_unloaded_module.name));
	int l = module_flags_taint(mod->taints, last_unloaded_module.taints);

	last_unloaded_module.taints[l] = '\0';
}

void print_unloaded_tainted_modules(void)
{
	if (last_unloaded_module.name[0])
		pr_cont(" [last unloaded: %s%s]", last_unloaded_module.name, last_unloaded_module.taints);
}

} // extern "C"
