/* Function pid filters: each instance may trace only the processes of
 * "set_ftrace_pid" and never those of "set_ftrace_notrace_pid". Testing
 * the lists on every traced call would be slow, so each processor decides
 * at every context switch whether the incoming task is traced and keeps
 * the answer in the instance's per-CPU data (ftrace_ignore_pid: -1 not
 * traced, -2 no filter, else the pid allowed); the callback wrapper only
 * compares that value. With the instance's "function-fork" option the
 * lists follow fork and exit. */
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/preempt.h>
#include <korvu/ftrace.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/smp.h>
#include <korvu/trace.h>
#include <korvu/trace_pid.h>
#include <trace/events/sched.h>
#include <uapi/korvu/fcntl.h>

extern "C" {

enum {
	TRACE_PIDS = 1,
	TRACE_NO_PIDS = 2,
};

bool ftrace_pids_enabled(struct ftrace_ops *ops)
{
	struct trace_array *tr;

	if (!(ops->flags & FTRACE_OPS_FL_PID) || !ops->private_data)
		return false;
	tr = (struct trace_array *)ops->private_data;
	return tr->function_pids != nullptr || tr->function_no_pids != nullptr;
}

notrace void ftrace_pid_func(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
			     struct ftrace_regs *fregs)
{
	struct trace_array *tr = (struct trace_array *)op->private_data;

	if (tr) {
		int pid = READ_ONCE(tr->array_buffer.data[smp_processor_id()].ftrace_ignore_pid);

		if (pid == -1)
			return;
		if (pid != -2 && pid != current->pid)
			return;
	}
	op->saved_func(ip, parent_ip, op, fregs);
}

/* Under ftrace_lock. */
void ftrace_update_pid_func(void)
{
	struct ftrace_ops *op;

	if (ftrace_trace_function == ftrace_stub)
		return;
	for (op = ftrace_ops_list; op != &ftrace_list_end; op = op->next) {
		if (!(op->flags & FTRACE_OPS_FL_PID))
			continue;
		op->func = ftrace_pids_enabled(op) ? ftrace_pid_func : op->saved_func;
		arch_ftrace_update_trampoline(op);
	}
	fgraph_update_pid_func();
	update_ftrace_function();
}

static void set_ignore(struct trace_array *tr, struct task_struct *task)
{
	struct trace_pid_list *pids = (struct trace_pid_list *)rcu_dereference_raw(tr->function_pids);
	struct trace_pid_list *no_pids = (struct trace_pid_list *)rcu_dereference_raw(tr->function_no_pids);
	int val = trace_ignore_this_task(pids, no_pids, task) ? -1 : task->pid;

	WRITE_ONCE(tr->array_buffer.data[smp_processor_id()].ftrace_ignore_pid, val);
}

static void ftrace_filter_pid_sched_switch_probe(void *data, bool preempt, struct task_struct *prev,
						 struct task_struct *next, unsigned int prev_state)
{
	set_ignore((struct trace_array *)data, next);
}

static void ignore_task_cpu(void *data)
{
	set_ignore((struct trace_array *)data, current);
}

static void ftrace_pid_follow_sched_process_fork(void *data, struct task_struct *self, struct task_struct *task)
{
	struct trace_array *tr = (struct trace_array *)data;

	preempt_disable();
	trace_filter_add_remove_task((struct trace_pid_list *)rcu_dereference_raw(tr->function_pids), self, task);
	trace_filter_add_remove_task((struct trace_pid_list *)rcu_dereference_raw(tr->function_no_pids), self,
				     task);
	preempt_enable();
}

static void ftrace_pid_follow_sched_process_exit(void *data, struct task_struct *task)
{
	struct trace_array *tr = (struct trace_array *)data;

	preempt_disable();
	trace_filter_add_remove_task((struct trace_pid_list *)rcu_dereference_raw(tr->function_pids), nullptr, task);
	trace_filter_add_remove_task((struct trace_pid_list *)rcu_dereference_raw(tr->function_no_pids), nullptr,
				     task);
	preempt_enable();
}

void ftrace_pid_follow_fork(struct trace_array *tr, bool enable)
{
	if (enable) {
		register_trace_prio_sched_process_fork(ftrace_pid_follow_sched_process_fork, tr, INT_MIN);
		register_trace_prio_sched_process_free(ftrace_pid_follow_sched_process_exit, tr, INT_MAX);
	} else {
		unregister_trace_sched_process_fork(ftrace_pid_follow_sched_process_fork, tr);
		unregister_trace_sched_process_free(ftrace_pid_follow_sched_process_exit, tr);
	}
}

/* Under ftrace_lock. */
static void clear_ftrace_pids(struct trace_array *tr, int type)
{
	struct trace_pid_list *pids = (struct trace_pid_list *)tr->function_pids;
	struct trace_pid_list *no_pids = (struct trace_pid_list *)tr->function_no_pids;
	unsigned int cpu;

	if (!((type & TRACE_PIDS) && pids) && !((type & TRACE_NO_PIDS) && no_pids))
		return;
	if ((!pids || (type & TRACE_PIDS)) && (!no_pids || (type & TRACE_NO_PIDS))) {
		unregister_trace_sched_switch(ftrace_filter_pid_sched_switch_probe, tr);
		for_each_possible_cpu(cpu)
			WRITE_ONCE(tr->array_buffer.data[cpu].ftrace_ignore_pid, -2);
	}
	if (type & TRACE_PIDS)
		rcu_assign_pointer(tr->function_pids, nullptr);
	if (type & TRACE_NO_PIDS)
		rcu_assign_pointer(tr->function_no_pids, nullptr);
	synchronize_rcu();
	if ((type & TRACE_PIDS) && pids)
		trace_pid_list_free(pids);
	if ((type & TRACE_NO_PIDS) && no_pids)
		trace_pid_list_free(no_pids);
}

/* Under ftrace_lock: the filter wrappers follow the lists, and the
 * trampolines call what the ops now need. */
static void pid_update_and_install(void)
{
	ftrace_update_pid_func();
	ftrace_install_trace_function();
}

void ftrace_clear_pids(struct trace_array *tr)
{
	mutex_lock(&ftrace_lock);
	clear_ftrace_pids(tr, TRACE_PIDS | TRACE_NO_PIDS);
	mutex_unlock(&ftrace_lock);
}

/* --- the files --- */

static void *fpid_start_type(struct seq_file *m, loff_t *pos, int type)
{
	struct trace_array *tr = (struct trace_array *)m->private_;
	struct trace_pid_list *pid_list;

	mutex_lock(&ftrace_lock);
	preempt_disable();
	pid_list = (struct trace_pid_list *)(type == TRACE_PIDS ? rcu_dereference_raw(tr->function_pids)
						       : rcu_dereference_raw(tr->function_no_pids));
	if (!pid_list)
		return !(*pos) ? (void *)1 : nullptr;
	return trace_pid_start(pid_list, pos);
}

static void *fpid_start(struct seq_file *m, loff_t *pos)
{
	return fpid_start_type(m, pos, TRACE_PIDS);
}

static void *fnpid_start(struct seq_file *m, loff_t *pos)
{
	return fpid_start_type(m, pos, TRACE_NO_PIDS);
}

static void *fpid_next_type(struct seq_file *m, void *v, loff_t *pos, int type)
{
	struct trace_array *tr = (struct trace_array *)m->private_;
	struct trace_pid_list *pid_list = (struct trace_pid_list *)(type == TRACE_PIDS ? rcu_dereference_raw(tr->function_pids)
						       : rcu_dereference_raw(tr->function_no_pids));

	if (v == (void *)1) {
		(*pos)++;
		return nullptr;
	}
	return trace_pid_next(pid_list, v, pos);
}

static void *fpid_next(struct seq_file *m, void *v, loff_t *pos)
{
	return fpid_next_type(m, v, pos, TRACE_PIDS);
}

static void *fnpid_next(struct seq_file *m, void *v, loff_t *pos)
{
	return fpid_next_type(m, v, pos, TRACE_NO_PIDS);
}

static void fpid_stop(struct seq_file *m, void *p)
{
	preempt_enable();
	mutex_unlock(&ftrace_lock);
}

static int fpid_show(struct seq_file *m, void *v)
{
	if (v == (void *)1) {
		seq_puts(m, "no pid\n");
		return 0;
	}
	return trace_pid_show(m, v);
}

static const struct seq_operations ftrace_pid_sops = {
	.start = fpid_start,
	.stop = fpid_stop,
	.next = fpid_next,
	.show = fpid_show,
};

static const struct seq_operations ftrace_no_pid_sops = {
	.start = fnpid_start,
	.stop = fpid_stop,
	.next = fnpid_next,
	.show = fpid_show,
};

static int pid_open(struct inode *inode, struct file *file, int type)
{
	const struct seq_operations *seq_ops;
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int ret;

	ret = tracing_check_open_get_tr(tr);
	if (ret)
		return ret;
	if ((file->f_mode & FM_WRITE) && (file->f_flags & O_TRUNC)) {
		mutex_lock(&ftrace_lock);
		clear_ftrace_pids(tr, type);
		pid_update_and_install();
		mutex_unlock(&ftrace_lock);
	}
	seq_ops = type == TRACE_PIDS ? &ftrace_pid_sops : &ftrace_no_pid_sops;
	ret = seq_open(file, seq_ops);
	if (ret < 0) {
		trace_array_put(tr);
		return ret;
	}
	((struct seq_file *)file->private_data)->private_ = tr;
	return 0;
}

static int ftrace_pid_open(struct inode *inode, struct file *file)
{
	return pid_open(inode, file, TRACE_PIDS);
}

static int ftrace_no_pid_open(struct inode *inode, struct file *file)
{
	return pid_open(inode, file, TRACE_NO_PIDS);
}

static ssize_t pid_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos, int type)
{
	struct seq_file *m = (struct seq_file *)filp->private_data;
	struct trace_array *tr = (struct trace_array *)m->private_;
	struct trace_pid_list *filtered_pids, *other_pids, *pid_list;
	ssize_t ret;

	if (!cnt)
		return 0;
	mutex_lock(&ftrace_lock);
	if (type == TRACE_PIDS) {
		filtered_pids = (struct trace_pid_list *)tr->function_pids;
		other_pids = (struct trace_pid_list *)tr->function_no_pids;
	} else {
		filtered_pids = (struct trace_pid_list *)tr->function_no_pids;
		other_pids = (struct trace_pid_list *)tr->function_pids;
	}
	ret = trace_pid_write(filtered_pids, &pid_list, ubuf, cnt);
	if (ret < 0)
		goto out;
	if (type == TRACE_PIDS)
		rcu_assign_pointer(tr->function_pids, pid_list);
	else
		rcu_assign_pointer(tr->function_no_pids, pid_list);

	if (filtered_pids) {
		synchronize_rcu();
		trace_pid_list_free(filtered_pids);
	} else if (pid_list && !other_pids) {
		register_trace_sched_switch(ftrace_filter_pid_sched_switch_probe, tr);
	}
	/* The tasks running now are decided at once, not at their next
	 * switch. */
	on_each_cpu(ignore_task_cpu, tr, 1);
	pid_update_and_install();
	if (ret > 0)
		*ppos += ret;
out:
	mutex_unlock(&ftrace_lock);
	return ret;
}

static ssize_t ftrace_pid_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return pid_write(filp, ubuf, cnt, ppos, TRACE_PIDS);
}

static ssize_t ftrace_no_pid_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return pid_write(filp, ubuf, cnt, ppos, TRACE_NO_PIDS);
}

static int ftrace_pid_release(struct inode *inode, struct file *file)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;

	trace_array_put(tr);
	return seq_release(inode, file);
}

static const struct file_operations ftrace_pid_fops = {
	.llseek = tracing_lseek,
	.read = seq_read,
	.write = ftrace_pid_write,
	.open = ftrace_pid_open,
	.release = ftrace_pid_release,
};

static const struct file_operations ftrace_no_pid_fops = {
	.llseek = tracing_lseek,
	.read = seq_read,
	.write = ftrace_no_pid_write,
	.open = ftrace_no_pid_open,
	.release = ftrace_pid_release,
};

void ftrace_init_tracefs(struct trace_array *tr, struct dentry *d_tracer)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		tr->array_buffer.data[cpu].ftrace_ignore_pid = -2;
	trace_create_file("set_ftrace_pid", 0640, d_tracer, tr, &ftrace_pid_fops);
	trace_create_file("set_ftrace_notrace_pid", 0640, d_tracer, tr, &ftrace_no_pid_fops);
}

} // extern "C"
