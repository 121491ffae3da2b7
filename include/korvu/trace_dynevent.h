/* Dynamic events: trace events made at run time by a command line written
 * into "dynamic_events" or a kind's own file. Each kind (kernel probes,
 * ...) registers one table of operations; every live dynamic event sits
 * on dyn_event_list (under event_mutex) with its kind's table. Creations
 * are serialised by dyn_event_ops_mutex, taken before event_mutex. */
#pragma once

#include <korvu/errno.h>
#include <korvu/list.h>
#include <korvu/seq_buf.h>
#include <korvu/types.h>

struct seq_file;
struct trace_event_call;
struct mutex;

struct dyn_event;

struct dyn_event_operations {
	struct list_head list; /* in dyn_event_ops_list */
	int (*create)(const char *raw_command);
	int (*show)(struct seq_file *m, struct dyn_event *ev);
	bool (*is_busy)(struct dyn_event *ev);
	int (*free)(struct dyn_event *ev);
	bool (*match)(const char *system, const char *event, int argc, const char **argv, struct dyn_event *ev);
};

/* The first member (devent) of each kind's event object. */
struct dyn_event {
	struct list_head list; /* in dyn_event_list */
	struct dyn_event_operations *ops;
};

enum dynevent_type {
	DYNEVENT_TYPE_SYNTH = 1,
	DYNEVENT_TYPE_KPROBE,
	DYNEVENT_TYPE_NONE,
};

struct dynevent_cmd;
typedef int (*dynevent_create_fn_t)(struct dynevent_cmd *cmd);

/* A command line built in a buffer the caller owns. */
struct dynevent_cmd {
	struct seq_buf seq;
	const char *event_name;
	unsigned int n_fields;
	enum dynevent_type type;
	dynevent_create_fn_t run_command;
	void *private_data;
};

struct dynevent_arg {
	const char *str;
	char separator;
};

struct dynevent_arg_pair {
	const char *lhs;
	const char *rhs;
	char operator_;
	char separator;
};

typedef int (*dynevent_check_arg_fn_t)(void *data);

extern "C" {
extern struct list_head dyn_event_ops_list;
extern struct list_head dyn_event_list;
extern struct mutex dyn_event_ops_mutex;

int dyn_event_register(struct dyn_event_operations *ops);
int dyn_event_create(const char *raw_command, struct dyn_event_operations *type);
int create_dyn_event(const char *raw_command);
int dyn_event_release(const char *raw_command, struct dyn_event_operations *type);
int dyn_events_release_all(struct dyn_event_operations *type);

bool trace_event_dyn_try_get_ref(struct trace_event_call *call);
void trace_event_dyn_put_ref(struct trace_event_call *call);
bool trace_event_dyn_busy(struct trace_event_call *call);

void dynevent_cmd_init(struct dynevent_cmd *cmd, char *buf, int maxlen, enum dynevent_type type,
		       dynevent_create_fn_t run_command);
void dynevent_arg_init(struct dynevent_arg *arg, char separator);
void dynevent_arg_pair_init(struct dynevent_arg_pair *arg_pair, char operator_, char separator);
int dynevent_arg_add(struct dynevent_cmd *cmd, struct dynevent_arg *arg, dynevent_check_arg_fn_t check_arg);
int dynevent_arg_pair_add(struct dynevent_cmd *cmd, struct dynevent_arg_pair *arg_pair,
			  dynevent_check_arg_fn_t check_arg);
int dynevent_str_add(struct dynevent_cmd *cmd, const char *str);
int dynevent_create(struct dynevent_cmd *cmd);

/* The walk of dyn_event_list for sequence files, under event_mutex. */
void *dyn_event_seq_start(struct seq_file *m, loff_t *pos);
void *dyn_event_seq_next(struct seq_file *m, void *v, loff_t *pos);
void dyn_event_seq_stop(struct seq_file *m, void *v);
}

/* Caller holds event_mutex. Adding marks the call dynamic. */
int dyn_event_add(struct dyn_event *ev, struct trace_event_call *call);

static inline void dyn_event_remove(struct dyn_event *ev)
{
	list_del_init(&ev->list);
}

static inline int dyn_event_init(struct dyn_event *ev, struct dyn_event_operations *ops)
{
	if (!ev || !ops)
		return -EINVAL;
	INIT_LIST_HEAD(&ev->list);
	ev->ops = ops;
	return 0;
}

#define for_each_dyn_event(pos) list_for_each_entry(pos, &dyn_event_list, list)
#define for_each_dyn_event_safe(pos, n) list_for_each_entry_safe(pos, n, &dyn_event_list, list)
