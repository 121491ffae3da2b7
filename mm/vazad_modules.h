/* What the access monitor's built-in modules share: one physical-memory
 * context each, switched by "enabled", fed its parameters through
 * "commit_inputs", its thread's pid shown by "kdamond_pid". */
#pragma once

#include <korvu/vazad.h>

struct vazad_module {
	struct vazad_ctx *ctx;
	bool *enabled;
	bool *commit_inputs;
	int (*apply_parameters)(void);
};

int vazad_module_init(struct vazad_module *m, int (*after_wmarks_check)(struct vazad_ctx *),
		      int (*after_aggregation)(struct vazad_ctx *));
int vazad_module_enabled_store(struct vazad_module *m, const char *val);
int vazad_module_enabled_load(struct vazad_module *m, char *buffer);
int vazad_module_kdamond_pid_load(struct vazad_module *m, char *buffer);
int vazad_module_handle_commit_inputs(struct vazad_module *m);
