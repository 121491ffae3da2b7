// Generic sysctl value handlers and the command-line names of sysctl
// settings.
//
// Provisional: one value per entry, written in one piece from position 0;
// the full handlers (vectors, the write-position rules, user buffers) and
// the /proc/sys file layer that calls them replace this.
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>

/* Copies the written text into a terminated buffer, without the trailing
 * newline the shell adds. */
static int sysctl_text(const void *buffer, size_t len, char *text, size_t size)
{
	if (!len || len >= size)
		return -EINVAL;
	memcpy(text, buffer, len);
	text[len] = '\0';
	if (text[len - 1] == '\n')
		text[len - 1] = '\0';
	return 0;
}

/* Shows text once; a read at a later position finds the end. */
static int sysctl_show(const char *text, void *buffer, size_t *lenp, loff_t *ppos)
{
	size_t len = strlen(text);

	if (*ppos) {
		*lenp = 0;
		return 0;
	}
	if (len > *lenp)
		len = *lenp;
	memcpy(buffer, text, len);
	*lenp = len;
	*ppos += len;
	return 0;
}

/* One value of type T (int or unsigned long); bounded writes must lie
 * within extra1 and extra2 where those are set. */
template <typename T>
static int do_proc_value(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
			 bool bounded)
{
	constexpr bool is_int = __is_same(T, int);
	char text[32];
	T val;

	if (!table->data || table->maxlen < (int)sizeof(T) || !*lenp) {
		*lenp = 0;
		return 0;
	}
	if (!write) {
		if constexpr (is_int)
			snprintf(text, sizeof(text), "%d\n", *(T *)table->data);
		else
			snprintf(text, sizeof(text), "%lu\n", *(T *)table->data);
		return sysctl_show(text, buffer, lenp, ppos);
	}
	if (sysctl_text(buffer, *lenp, text, sizeof(text)))
		return -EINVAL;
	if constexpr (is_int) {
		if (kstrtoint(strim(text), 10, &val))
			return -EINVAL;
	} else {
		if (kstrtoul(strim(text), 10, &val))
			return -EINVAL;
	}
	if (bounded && ((table->extra1 && val < *(T *)table->extra1) || (table->extra2 && val > *(T *)table->extra2)))
		return -EINVAL;
	*(T *)table->data = val;
	*ppos += *lenp;
	return 0;
}

/* Older command-line names of sysctl settings. Start-up keeps them away
 * from the init program; setting the sysctls they name comes with the
 * /proc/sys layer. */
static const struct sysctl_alias sysctl_aliases[] = {
	{"hardlockup_all_cpu_backtrace", "kernel.hardlockup_all_cpu_backtrace"},
	{"hung_task_panic", "kernel.hung_task_panic"},
	{"numa_zonelist_order", "vm.numa_zonelist_order"},
	{"softlockup_all_cpu_backtrace", "kernel.softlockup_all_cpu_backtrace"},
};

extern "C" {

bool sysctl_is_alias(const char *param)
{
	for (const struct sysctl_alias &alias : sysctl_aliases)
		if (!strcmp(param, alias.kernel_param))
			return true;
	return false;
}

int proc_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_proc_value<int>(table, write, buffer, lenp, ppos, false);
}

int proc_dointvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_proc_value<int>(table, write, buffer, lenp, ppos, true);
}

int proc_doulongvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			   loff_t *ppos)
{
	return do_proc_value<unsigned long>(table, write, buffer, lenp, ppos, true);
}

} // extern "C"
