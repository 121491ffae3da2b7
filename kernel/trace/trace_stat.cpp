// Statistics files: one per registered stat tracer in "trace_stat".
// Opening one rebuilds its sorted tree; reading walks it, the tracer's
// header first.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/printk.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/trace.h>
#include <korvu/trace_stat.h>
#include <korvu/tracefs.h>

// Ties each registered tracer to a session holding its file, its tree and a mutex.
// all_stat_sessions_mutex guards the session list and stat_dir, while a session's stat_mutex
// covers its tree; unregistering takes them in that order. The file carries its session in
// i_private, and open passes it on to the seq_file, where the iterator finds it. Release resets
// the session again.
static LIST_HEAD(all_stat_sessions);
static DEFINE_MUTEX(all_stat_sessions_mutex);
static struct dentry *stat_dir;

// Takes stat_mutex for the whole pass. stat_seq_stop drops it, and seq_file calls that even when
// this returns null at the end of the tree.
static void *stat_seq_start(struct seq_file *s, loff_t *pos)
{
	struct stat_session *session = (struct stat_session *)s->private_;
	mutex_lock(&session->stat_mutex);
	/* Position 0 is the header. */
	if (!*pos && session->ts->stat_headers)
		return SEQ_START_TOKEN;
	// With a header, position 3 gives n = 2 and so the third node; without one, position 3 is the
	// fourth.
	int n = (int)*pos - (session->ts->stat_headers ? 1 : 0);
	struct rb_node *node = rb_first(&session->stat_root);
	for (int i = 0; node && i < n; i++)
		node = rb_next(node);
	return node;
}

static void *stat_seq_next(struct seq_file *s, void *p, loff_t *pos)
{
	struct stat_session *session = (struct stat_session *)s->private_;
	(*pos)++;
	if (p == SEQ_START_TOKEN)
		return rb_first(&session->stat_root);
	return rb_next((struct rb_node *)p);
}

static void stat_seq_stop(struct seq_file *s, void *p)
{
	struct stat_session *session = (struct stat_session *)s->private_;
	mutex_unlock(&session->stat_mutex);
}

static int stat_seq_show(struct seq_file *s, void *v)
{
	struct stat_session *session = (struct stat_session *)s->private_;
	// The token comes only from stat_seq_start, which checked that stat_headers is set.
	if (v == SEQ_START_TOKEN)
		return session->ts->stat_headers(s);
	struct stat_node *l = rb_entry((struct rb_node *)v, struct stat_node, node);
	return session->ts->stat_show(s, l->stat);
}

static const struct seq_operations trace_stat_seq_ops = {
	.start = stat_seq_start,
	.stop = stat_seq_stop,
	.next = stat_seq_next,
	.show = stat_seq_show,
};

static int tracing_stat_open(struct inode *inode, struct file *file)
{
	int ret = security_locked_down(LOCKDOWN_TRACEFS);
	if (ret)
		return ret;
	struct stat_session *session = (struct stat_session *)inode->i_private;
	ret = stat_seq_init(session);
	if (ret)
		return ret;
	ret = seq_open(file, &trace_stat_seq_ops);
	// Release does not run for a failed open, so the session must be reset here.
	if (ret) {
		mutex_lock(&session->stat_mutex);
		__reset_stat_session(session);
		mutex_unlock(&session->stat_mutex);
		return ret;
	}
	((struct seq_file *)file->private_data)->private_ = session;
	return 0;
}

static int tracing_stat_release(struct inode *i, struct file *f)
{
	struct stat_session *session = (struct stat_session *)i->i_private;
	mutex_lock(&session->stat_mutex);
	__reset_stat_session(session);
	mutex_unlock(&session->stat_mutex);
	return seq_release(i, f);
}

static const struct file_operations tracing_stat_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tracing_stat_open,
	.release = tracing_stat_release,
};

extern "C" {

// Adds a session and its file for the tracer. One that lacks a required callback or is already
// registered gets -EINVAL; stat_headers is optional.
int register_stat_tracer(struct tracer_stat *trace)
{
	if (!trace || !trace->stat_start || !trace->stat_next || !trace->stat_show)
		return -EINVAL;
	mutex_lock(&all_stat_sessions_mutex);
	int ret = 0;
	struct stat_session *node;
	list_for_each_entry(node, &all_stat_sessions, session_list)
		if (node->ts == trace) {
			ret = -EINVAL;
			goto out;
		}
	if (!tracefs_initialized()) {
		ret = -ENODEV;
		goto out;
	}
	if (!stat_dir) {
		stat_dir = tracefs_create_dir("trace_stat", nullptr);
		if (IS_ERR(stat_dir)) {
			// An error pointer must not stay here: the next registration would take it for the
			// directory instead of trying again.
			stat_dir = nullptr;
			pr_warn("Could not create tracefs 'trace_stat' entry\n");
			ret = -ENOMEM;
			goto out;
		}
	}
	{
		// The inner block keeps session out of scope at the label, as C++ forbids a goto past its
		// initialisation.
		struct stat_session *session = (struct stat_session *)kzalloc(sizeof(*session), GFP_KERNEL);
		if (!session) {
			ret = -ENOMEM;
			goto out;
		}
		session->ts = trace;
		INIT_LIST_HEAD(&session->session_list);
		mutex_init(&session->stat_mutex);
		session->stat_root = RB_ROOT;
		session->file = tracefs_create_file(trace->name, 0640, stat_dir, session, &tracing_stat_fops);
		if (IS_ERR(session->file)) {
			kfree(session);
			ret = -ENOMEM;
			goto out;
		}
		// Listed only once the file exists, so the failures above need no unlinking.
		list_add_tail(&session->session_list, &all_stat_sessions);
	}
out:
	mutex_unlock(&all_stat_sessions_mutex);
	return ret;
}

// The session leaves the list and its file is removed before the tree is reset and the memory
// freed. A tracer that was never registered is ignored.
void unregister_stat_tracer(struct tracer_stat *trace)
{
	struct stat_session *node, *tmp;
	mutex_lock(&all_stat_sessions_mutex);
	list_for_each_entry_safe(node, tmp, &all_stat_sessions, session_list) {
		if (node->ts != trace)
			continue;
		list_del(&node->session_list);
		tracefs_remove(node->file);
		mutex_lock(&node->stat_mutex);
		__reset_stat_session(node);
		mutex_unlock(&node->stat_mutex);
		kfree(node);
	}
	mutex_unlock(&all_stat_sessions_mutex);
}

} // extern "C"
