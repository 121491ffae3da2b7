/* The dynamic-event registry: the kinds' operation tables, the list of
 * live dynamic events, the "dynamic_events" file that takes commands of
 * every kind and lists every event, removal commands, reference counts
 * on dynamic event calls, and a builder of command lines for kernel code.
 *
 * dyn_event_ops_list and every creation are guarded by
 * dyn_event_ops_mutex; dyn_event_list by event_mutex, taken inside it. */
#include <korvu/cmdline.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/rwsem.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/trace.h>
#include <korvu/trace_dynevent.h>
#include <korvu/trace_events.h>
#include <korvu/tracefs.h>
#include <uapi/korvu/fcntl.h>

extern "C" {

// Routes text commands to the registered kinds of dynamic event and keeps their events in one
// list. A write to the file reaches create_dyn_event, which sends removals to dyn_event_release
// and offers other text to each kind in turn until one claims it. A kind links its event with
// dyn_event_add, after which listing, matching and freeing go through the operations table the
// event points to. The command builder at the end is independent of the list: it collects words in
// a caller's buffer and passes the result to run_command.
LIST_HEAD(dyn_event_ops_list);
LIST_HEAD(dyn_event_list);
DEFINE_MUTEX(dyn_event_ops_mutex);

int dyn_event_register(struct dyn_event_operations *ops)
{
	// These five are called elsewhere without a null check, so a table lacking one is refused
	// here.
	if (!ops || !ops->create || !ops->show || !ops->is_busy || !ops->free || !ops->match)
		return -EINVAL;
	INIT_LIST_HEAD(&ops->list);
	mutex_lock(&dyn_event_ops_mutex);
	list_add_tail(&ops->list, &dyn_event_ops_list);
	mutex_unlock(&dyn_event_ops_mutex);
	return 0;
}

// Asks a single kind, so unlike create_dyn_event it hands -ECANCELED back unchanged.
int dyn_event_create(const char *raw_command, struct dyn_event_operations *type)
{
	int ret;

	mutex_lock(&dyn_event_ops_mutex);
	ret = type->create(raw_command);
	mutex_unlock(&dyn_event_ops_mutex);
	return ret;
}

int dyn_event_release(const char *raw_command, struct dyn_event_operations *type)
{
	struct dyn_event *pos, *n;
	char *system = nullptr, *event, *p;
	int argc, ret = -ENOENT;
	char **argv;

	argv = argv_split(GFP_KERNEL, raw_command, &argc);
	if (!argv)
		return -ENOMEM;
	// "-:grp/ev" and "p:grp/ev" both end up as system "grp" and event "ev". Without a slash system
	// stays null; "-:grp/" passes with an empty event name, which a kind's match may take as any
	// event of the group.
	if (argv[0][0] == '-') {
		if (argv[0][1] != ':') {
			ret = -EINVAL;
			goto out;
		}
		event = &argv[0][2];
	} else {
		event = strchr(argv[0], ':');
		if (!event) {
			ret = -EINVAL;
			goto out;
		}
		event++;
	}
	p = strchr(event, '/');
	if (p) {
		system = event;
		event = p + 1;
		*p = '\0';
	}
	if (!system && event[0] == '\0') {
		ret = -EINVAL;
		goto out;
	}

	mutex_lock(&event_mutex);
	// Goes on after a success, so one command can remove several events; a failing free ends the
	// walk with the earlier ones already gone. The safe form is needed because free unlinks pos.
	// With no match ret is still -ENOENT.
	for_each_dyn_event_safe(pos, n) {
		if (type && type != pos->ops)
			continue;
		if (!pos->ops->match(system, event, argc - 1, (const char **)argv + 1, pos))
			continue;
		ret = pos->ops->free(pos);
		if (ret)
			break;
	}
	tracing_reset_all_online_cpus();
	mutex_unlock(&event_mutex);
out:
	argv_free(argv);
	return ret;
}

int create_dyn_event(const char *raw_command)
{
	struct dyn_event_operations *ops;
	int ret = -ENODEV;

	if (raw_command[0] == '-' || raw_command[0] == '!')
		return dyn_event_release(raw_command, nullptr);

	mutex_lock(&dyn_event_ops_mutex);
	list_for_each_entry(ops, &dyn_event_ops_list, list) {
		// -ECANCELED means the command is not of this kind. Other results, success included, end
		// the search; if the last kind declines too the caller sees -EINVAL, and with no kind
		// registered -ENODEV.
		ret = ops->create(raw_command);
		if (ret != -ECANCELED)
			break;
	}
	mutex_unlock(&dyn_event_ops_mutex);
	if (ret == -ECANCELED)
		ret = -EINVAL;
	return ret;
}

int dyn_events_release_all(struct dyn_event_operations *type)
{
	struct dyn_event *ev, *tmp;
	int ret = 0;

	mutex_lock(&event_mutex);
	// A separate first pass, so that one busy event refuses the request before anything is freed.
	// The second pass can still stop halfway when a free fails.
	for_each_dyn_event(ev) {
		if (type && ev->ops != type)
			continue;
		if (ev->ops->is_busy(ev)) {
			ret = -EBUSY;
			goto out;
		}
	}
	for_each_dyn_event_safe(ev, tmp) {
		if (type && ev->ops != type)
			continue;
		ret = ev->ops->free(ev);
		if (ret)
			break;
	}
out:
	tracing_reset_all_online_cpus();
	mutex_unlock(&event_mutex);
	return ret;
}

} // extern "C"

int dyn_event_add(struct dyn_event *ev, struct trace_event_call *call)
{
	if (!ev || !ev->ops)
		return -EINVAL;
	call->flags |= TRACE_EVENT_FL_DYNAMIC;
	// ev->list must already be initialised, as it is unlinked first; an event added twice moves to
	// the tail instead of corrupting the list. The caller holds event_mutex.
	list_del_init(&ev->list);
	list_add_tail(&ev->list, &dyn_event_list);
	return 0;
}

extern "C" {

/* References on dynamic event calls. */

bool trace_event_dyn_try_get_ref(struct trace_event_call *dyn_call)
{
	struct trace_event_call *call;
	bool ret = false;

	if (WARN_ON_ONCE(!(dyn_call->flags & TRACE_EVENT_FL_DYNAMIC)))
		return false;
	down_read(&trace_event_sem);
	// A reference is given only if the call is still listed, and the semaphore held for reading
	// keeps it listed meanwhile.
	list_for_each_entry(call, &ftrace_events, list) {
		if (call == dyn_call) {
			atomic_inc(&dyn_call->refcnt);
			ret = true;
			break;
		}
	}
	up_read(&trace_event_sem);
	return ret;
}

void trace_event_dyn_put_ref(struct trace_event_call *call)
{
	if (WARN_ON_ONCE(!(call->flags & TRACE_EVENT_FL_DYNAMIC)))
		return;
	// An unmatched put is reset to zero, since a negative count would make trace_event_dyn_busy
	// report the call busy.
	if (WARN_ON_ONCE(atomic_read(&call->refcnt) <= 0)) {
		atomic_set(&call->refcnt, 0);
		return;
	}
	atomic_dec(&call->refcnt);
}

bool trace_event_dyn_busy(struct trace_event_call *call) { return atomic_read(&call->refcnt) != 0; }

/* "dynamic_events". */

void *dyn_event_seq_start(struct seq_file *m, loff_t *pos)
{
	// Held until dyn_event_seq_stop, which seq_file calls even when start returned null, so events
	// cannot be freed between start and stop.
	mutex_lock(&event_mutex);
	return seq_list_start(&dyn_event_list, *pos);
}

void *dyn_event_seq_next(struct seq_file *m, void *v, loff_t *pos)
{
	return seq_list_next(v, &dyn_event_list, pos);
}

void dyn_event_seq_stop(struct seq_file *m, void *v) { mutex_unlock(&event_mutex); }

static int dyn_event_seq_show(struct seq_file *m, void *v)
{
	struct dyn_event *ev = list_entry((struct list_head *)v, struct dyn_event, list);

	if (ev && ev->ops)
		return ev->ops->show(m, ev);
	return 0;
}

static const struct seq_operations dyn_event_seq_op = {
	.start = dyn_event_seq_start,
	.stop = dyn_event_seq_stop,
	.next = dyn_event_seq_next,
	.show = dyn_event_seq_show,
};

static int dyn_event_open(struct inode *inode, struct file *file)
{
	int ret = security_locked_down(LOCKDOWN_TRACEFS);

	if (ret)
		return ret;
	ret = tracing_check_open_get_tr(nullptr);
	if (ret)
		return ret;
	// Truncating on open is the request to delete every dynamic event; if one is busy the open
	// itself fails with -EBUSY.
	if ((file->f_mode & FM_WRITE) && (file->f_flags & O_TRUNC)) {
		ret = dyn_events_release_all(nullptr);
		if (ret < 0)
			return ret;
	}
	return seq_open(file, &dyn_event_seq_op);
}

static ssize_t dyn_event_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos)
{
	return trace_parse_run_command(file, buffer, count, ppos, create_dyn_event);
}

static const struct file_operations dynamic_events_ops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.write = dyn_event_write,
	.open = dyn_event_open,
	.release = seq_release,
};

static __init int init_dynamic_event(void)
{
	if (!tracefs_initialized())
		return 0;
	trace_create_file("dynamic_events", 0640, nullptr, nullptr, &dynamic_events_ops);
	return 0;
}
fs_initcall_sync(init_dynamic_event);

/* Building command lines. */

void dynevent_cmd_init(struct dynevent_cmd *cmd, char *buf, int maxlen, enum dynevent_type type,
		       dynevent_create_fn_t run_command)
{
	memset(cmd, 0, sizeof(*cmd));
	seq_buf_init(&cmd->seq, buf, (unsigned int)maxlen);
	if (maxlen)
		buf[0] = '\0';
	cmd->type = type;
	cmd->run_command = run_command;
}

void dynevent_arg_init(struct dynevent_arg *arg, char separator)
{
	memset(arg, 0, sizeof(*arg));
	arg->separator = separator ? separator : ' ';
}

void dynevent_arg_pair_init(struct dynevent_arg_pair *arg_pair, char operator_, char separator)
{
	memset(arg_pair, 0, sizeof(*arg_pair));
	arg_pair->operator_ = operator_ ? operator_ : ' ';
	arg_pair->separator = separator ? separator : ' ';
}

int dynevent_arg_add(struct dynevent_cmd *cmd, struct dynevent_arg *arg, dynevent_check_arg_fn_t check_arg)
{
	if (check_arg) {
		int ret = check_arg(arg);

		if (ret)
			return ret;
	}
	// The word "ev" with the default separator is appended as " ev ". After an overflow the
	// seq_buf stays overflowed, so later additions fail too.
	seq_buf_printf(&cmd->seq, " %s%c", arg->str, arg->separator);
	if (seq_buf_has_overflowed(&cmd->seq)) {
		pr_err("String is too long: %s%c\n", arg->str, arg->separator);
		return -E2BIG;
	}
	return 0;
}

int dynevent_arg_pair_add(struct dynevent_cmd *cmd, struct dynevent_arg_pair *arg_pair,
			  dynevent_check_arg_fn_t check_arg)
{
	if (check_arg) {
		int ret = check_arg(arg_pair);

		if (ret)
			return ret;
	}
	seq_buf_printf(&cmd->seq, " %s%c%s%c", arg_pair->lhs, arg_pair->operator_, arg_pair->rhs,
		       arg_pair->separator);
	if (seq_buf_has_overflowed(&cmd->seq)) {
		pr_err("field string is too long: %s%c%s%c\n", arg_pair->lhs, arg_pair->operator_, arg_pair->rhs,
		       arg_pair->separator);
		return -E2BIG;
	}
	return 0;
}

int dynevent_str_add(struct dynevent_cmd *cmd, const char *str)
{
	seq_buf_puts(&cmd->seq, str);
	if (seq_buf_has_overflowed(&cmd->seq)) {
		pr_err("String is too long: %s\n", str);
		return -E2BIG;
	}
	return 0;
}

int dynevent_create(struct dynevent_cmd *cmd) { return cmd->run_command(cmd); }

} // extern "C"
