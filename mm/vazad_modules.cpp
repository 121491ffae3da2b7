// What the access monitor's built-in modules share: a physical-memory
// context with its one target, switched on and off, its parameters
// applied on request.
#include <korvu/errno.h>
#include <korvu/kstrtox.h>
#include <korvu/sprintf.h>
#include <korvu/vazad.h>

#include "vazad_modules.h"

extern "C" int vazad_modules_new_paddr_ctx_target(struct vazad_ctx **ctxp, struct vazad_target **targetp)
{
	struct vazad_ctx *ctx = vazad_new_ctx();
	struct vazad_target *target;

	if (!ctx)
		return -ENOMEM;
	if (vazad_select_ops(ctx, VAZAD_OPS_PADDR)) {
		vazad_destroy_ctx(ctx);
		return -EINVAL;
	}
	target = vazad_new_target();
	if (!target) {
		vazad_destroy_ctx(ctx);
		return -ENOMEM;
	}
	vazad_add_target(ctx, target);
	*ctxp = ctx;
	*targetp = target;
	return 0;
}

/* Applied first, so that a start never runs stale parameters; started
 * exclusively, so that no other context runs beside a module. */
static int vazad_module_turn(struct vazad_module *m, bool on)
{
	if (!on)
		return vazad_stop(&m->ctx, 1);
	int err = m->apply_parameters();

	if (err)
		return err;
	return vazad_start(&m->ctx, 1, true);
}

int vazad_module_init(struct vazad_module *m, int (*after_wmarks_check)(struct vazad_ctx *),
		      int (*after_aggregation)(struct vazad_ctx *))
{
	struct vazad_target *target;
	int err = vazad_modules_new_paddr_ctx_target(&m->ctx, &target);

	if (err)
		return err;
	m->ctx->callback.after_wmarks_check = after_wmarks_check;
	m->ctx->callback.after_aggregation = after_aggregation;
	/* "enabled" given on the command line. */
	if (*m->enabled)
		err = vazad_module_turn(m, true);
	return err;
}

int vazad_module_enabled_store(struct vazad_module *m, const char *val)
{
	bool want;
	int err = kstrtobool(val, &want);

	if (err)
		return err;
	*m->enabled = want;
	if (!m->ctx || vazad_is_running(m->ctx) == want)
		return 0;
	return vazad_module_turn(m, want);
}

int vazad_module_enabled_load(struct vazad_module *m, char *buffer)
{
	return sprintf(buffer, "%c\n", m->ctx && vazad_is_running(m->ctx) ? 'Y' : 'N');
}

int vazad_module_kdamond_pid_load(struct vazad_module *m, char *buffer)
{
	int pid = m->ctx ? vazad_kdamond_pid(m->ctx) : -1;

	return sprintf(buffer, "%d\n", pid < 0 ? -1 : pid);
}

/* Run by the monitoring thread: a failure ends it. */
int vazad_module_handle_commit_inputs(struct vazad_module *m)
{
	if (!*m->commit_inputs)
		return 0;
	int err = m->apply_parameters();

	*m->commit_inputs = false;
	return err;
}
