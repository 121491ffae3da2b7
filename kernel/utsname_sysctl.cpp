// The UTS names under /proc/sys/kernel: "arch", "ostype", "osrelease",
// "version", "hostname" and "domainname". Each entry names a field of the
// initial namespace; the handler reads and writes that field of the
// caller's own namespace instead.
#include <korvu/init.h>
#include <korvu/nsproxy.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/utsname.h>

/* The caller's copy of the field the entry names in init_uts_ns. */
static char *current_uts_field(const struct ctl_table *table)
{
	size_t offset = (const char *)table->data - (const char *)&init_uts_ns;

	return (char *)current->nsproxy->uts_ns + offset;
}

/* The field is copied out and back under uts_sem, and parsed without it. */
static int proc_do_uts_string(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	char tmp[__NEW_UTS_LEN + 1];
	struct ctl_table uts_table = *table;
	int r;

	uts_table.data = tmp;
	down_read(&uts_sem);
	memcpy(tmp, current_uts_field(table), sizeof(tmp));
	up_read(&uts_sem);
	r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
	if (write) {
		add_device_randomness(tmp, sizeof(tmp));
		down_write(&uts_sem);
		memcpy(current_uts_field(table), tmp, sizeof(tmp));
		up_write(&uts_sem);
		proc_sys_poll_notify(table->poll);
	}
	return r;
}

static DEFINE_CTL_TABLE_POLL(hostname_poll);
static DEFINE_CTL_TABLE_POLL(domainname_poll);

/* Rows in enum uts_proc order. */
static struct ctl_table uts_kern_table[] = {
	{.procname = "arch", .data = init_uts_ns.name.machine, .maxlen = sizeof(init_uts_ns.name.machine),
	 .mode = 0444, .proc_handler = proc_do_uts_string},
	{.procname = "ostype", .data = init_uts_ns.name.sysname, .maxlen = sizeof(init_uts_ns.name.sysname),
	 .mode = 0444, .proc_handler = proc_do_uts_string},
	{.procname = "osrelease", .data = init_uts_ns.name.release, .maxlen = sizeof(init_uts_ns.name.release),
	 .mode = 0444, .proc_handler = proc_do_uts_string},
	{.procname = "version", .data = init_uts_ns.name.version, .maxlen = sizeof(init_uts_ns.name.version),
	 .mode = 0444, .proc_handler = proc_do_uts_string},
	{.procname = "hostname", .data = init_uts_ns.name.nodename, .maxlen = sizeof(init_uts_ns.name.nodename),
	 .mode = 0644, .proc_handler = proc_do_uts_string, .poll = &hostname_poll},
	{.procname = "domainname", .data = init_uts_ns.name.domainname, .maxlen = sizeof(init_uts_ns.name.domainname),
	 .mode = 0644, .proc_handler = proc_do_uts_string, .poll = &domainname_poll},
};

extern "C" void uts_proc_notify(enum uts_proc proc) { proc_sys_poll_notify(uts_kern_table[proc].poll); }

static int __init utsname_sysctl_init(void)
{
	register_sysctl("kernel", uts_kern_table);
	return 0;
}
device_initcall(utsname_sysctl_init);
