// The execution personality of a task, and the one execution domain.
#include <korvu/init.h>
#include <korvu/proc_fs.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/syscalls.h>

/* Any value is taken; 0xffffffff only asks. */
SYSCALL_DEFINE1(personality, unsigned int, personality)
{
	unsigned int old = current->personality;

	if (personality != 0xffffffff)
		current->personality = personality;
	return old;
}

static int execdomains_proc_show(struct seq_file *m, void *v)
{
	seq_puts(m, "0-0\tKorvu           \t[kernel]\n");
	return 0;
}

static int __init proc_execdomains_init(void)
{
	proc_create_single("execdomains", 0, nullptr, execdomains_proc_show);
	return 0;
}
device_initcall(proc_execdomains_init);
