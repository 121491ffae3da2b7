/* Statistics tracers: each publishes one table as a file in the
 * "trace_stat" directory; the records are sorted anew at every open. */
#pragma once

#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/rbtree.h>

struct seq_file;
struct dentry;

struct tracer_stat {
	const char *name;
	void *(*stat_start)(struct tracer_stat *trace);
	void *(*stat_next)(void *prev, int idx);
	int (*stat_cmp)(const void *p1, const void *p2);
	int (*stat_show)(struct seq_file *s, void *p);
	void (*stat_release)(void *stat);
	int (*stat_headers)(struct seq_file *s);
};

struct stat_session {
	struct list_head session_list;
	struct tracer_stat *ts;
	struct rb_root stat_root;
	struct mutex stat_mutex;
	struct dentry *file;
};

struct stat_node {
	struct rb_node node;
	void *stat;
};

extern "C" {
int register_stat_tracer(struct tracer_stat *trace);
void unregister_stat_tracer(struct tracer_stat *trace);

/* The sorted tree: greater records first, equal ones before earlier. */
int insert_stat(struct rb_root *root, void *stat, int (*cmp)(const void *, const void *));
int dummy_cmp(const void *p1, const void *p2);
void __reset_stat_session(struct stat_session *session);
/* Rebuilds the session's tree from its tracer; 0 or -ENOMEM. */
int stat_seq_init(struct stat_session *session);
}
