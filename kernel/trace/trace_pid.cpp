// The pid filters of tracing built on pid sets: testing a task against
// a filter and an exclusion list, following forks, and the text form of
// the filter files.
#include <korvu/errno.h>
#include <korvu/kstrtox.h>
#include <korvu/pid.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/trace.h>
#include <korvu/trace_pid.h>

static_assert(PID_MAX_LIMIT - 1 <= PID_LIST_MAX);

extern "C" {

bool trace_find_filtered_pid(struct trace_pid_list *filtered_pids, int search_pid)
{
	return trace_pid_list_is_set(filtered_pids, (unsigned int)search_pid);
}

bool trace_ignore_this_task(struct trace_pid_list *filtered_pids, struct trace_pid_list *filtered_no_pids,
			    struct task_struct *task)
{
	/* Ignored: not in the filter, or in the exclusion list. */
	return (filtered_pids && !trace_find_filtered_pid(filtered_pids, task->pid)) ||
	       (filtered_no_pids && trace_find_filtered_pid(filtered_no_pids, task->pid));
}

void trace_filter_add_remove_task(struct trace_pid_list *pid_list, struct task_struct *self,
				  struct task_struct *task)
{
	if (!pid_list)
		return;
	/* A task going away leaves the list; a child of a listed task joins. */
	if (!self) {
		trace_pid_list_clear(pid_list, (unsigned int)task->pid);
		return;
	}
	if (trace_find_filtered_pid(pid_list, self->pid))
		trace_pid_list_set(pid_list, (unsigned int)task->pid);
}

/* The sequence walk hands out pid + 1, so that pid 0 is no end mark. */
void *trace_pid_next(struct trace_pid_list *pid_list, void *v, loff_t *pos)
{
	unsigned long pid = (unsigned long)v;
	unsigned int next;
	(*pos)++;
	if (trace_pid_list_next(pid_list, (unsigned int)pid, &next) < 0)
		return nullptr;
	return (void *)((unsigned long)next + 1);
}

void *trace_pid_start(struct trace_pid_list *pid_list, loff_t *pos)
{
	unsigned int first;
	if (trace_pid_list_first(pid_list, &first) < 0)
		return nullptr;
	void *v = (void *)((unsigned long)first + 1);
	loff_t l = 0;
	while (v && l < *pos)
		v = trace_pid_next(pid_list, v, &l);
	return v;
}

int trace_pid_show(struct seq_file *m, void *v)
{
	seq_printf(m, "%lu\n", (unsigned long)v - 1);
	return 0;
}

int trace_pid_write(struct trace_pid_list *filtered_pids, struct trace_pid_list **new_pid_list,
		    const char __user *ubuf, size_t cnt)
{
	struct trace_parser parser;
	if (trace_parser_get_init(&parser, 128))
		return -ENOMEM;
	struct trace_pid_list *pid_list = trace_pid_list_alloc();
	if (!pid_list) {
		trace_parser_put(&parser);
		return -ENOMEM;
	}
	int ret = 0;
	if (filtered_pids) {
		unsigned int pid;
		for (int r = trace_pid_list_first(filtered_pids, &pid); r >= 0;
		     r = trace_pid_list_next(filtered_pids, pid + 1, &pid))
			trace_pid_list_set(pid_list, pid);
	}
	ssize_t read = 0;
	loff_t pos = 0;
	bool any = false;
	while (cnt > 0) {
		ret = trace_get_user(&parser, ubuf, cnt, &pos);
		if (ret < 0)
			break;
		read += ret;
		ubuf += ret;
		cnt -= ret;
		if (!trace_parser_loaded(&parser))
			break;
		const char *text = parser.buffer;
		if (*text == '+')
			text++;
		unsigned long val;
		ret = -EINVAL;
		if (kstrtoul(text, 0, &val))
			break;
		if (trace_pid_list_set(pid_list, (unsigned int)val) < 0) {
			ret = -1;
			break;
		}
		any = true;
		trace_parser_clear(&parser);
		ret = 0;
	}
	trace_parser_put(&parser);
	if (ret < 0) {
		trace_pid_list_free(pid_list);
		return ret;
	}
	unsigned int first;
	if (!any && trace_pid_list_first(pid_list, &first) < 0) {
		/* Nothing in it: no list at all. */
		trace_pid_list_free(pid_list);
		pid_list = nullptr;
	}
	*new_pid_list = pid_list;
	return (int)read;
}

} // extern "C"
