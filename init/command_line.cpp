// The boot command line: the early pass, the words that become the init
// program's arguments and environment, the start-up options, and running
// one initcall.
//
// The line is parsed three times: the early pass runs the early option
// handlers (before the allocators exist), the main pass in start_kernel
// applies the built-in parameters and the other handlers and hands what
// nobody recognised to the init program, and each initcall level parses the
// parameters bound to it.
#include <arch/setup.h>
#include <korvu/console.h>
#include <korvu/entry-common.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/list.h>
#include <korvu/memblock.h>
#include <korvu/moduleparam.h>
#include <korvu/panic.h>
#include <korvu/sched/clock.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/utsname.h>

#include "init_args.h"

#define CONSOLE_LOGLEVEL_QUIET 4
#define CONSOLE_LOGLEVEL_DEBUG 10

extern "C" {

enum system_states system_state = SYSTEM_BOOTING;

char *saved_command_line;
unsigned int saved_command_line_len;
char *static_command_line;

bool initcall_debug;
bool rodata_enabled = true;
unsigned int reset_devices;
bool randomize_kstack_offset;

const char *execute_command;
const char *ramdisk_execute_command = "/init";

const char *argv_init[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char *envp_init[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=korvu", nullptr};

/* A deferred overflow of the init vectors: the kind ("init" or "env")
 * and the option; start_kernel panics once a console can show it. */
const char *panic_later, *panic_param;

} // extern "C"

core_param(initcall_debug, initcall_debug, bool, 0644);

extern "C" {

/* ---- the early pass ---- */

static int __init do_early_param(char *param, char *val, const char *unused, void *arg)
{
	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		/* "console=" also starts the early console of that name. */
		if ((p->early && parameq(param, p->str)) ||
		    (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
			if (p->setup_func(val) != 0)
				pr_warn("Malformed early option '%s'\n", param);
		}
	}
	/* Everything is accepted at this stage. */
	return 0;
}

void __init parse_early_options(char *cmdline)
{
	parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param);
}

/* The early pass runs once, on a private copy of the command line. */
void __init parse_early_param(void)
{
	static bool done __initdata;
	static char tmp_cmdline[COMMAND_LINE_SIZE] __initdata;

	if (done)
		return;
	strscpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
	parse_early_options(tmp_cmdline);
	done = true;
}

/* ---- the main pass: what nobody recognised goes to the init program ---- */

/* Undoes the parser's split of name=value so that param covers the whole
 * option again. */
void __init repair_env_string(char *param, char *val)
{
	size_t len;

	if (!val)
		return;
	len = strlen(param);
	if (val == param + len + 1) {
		val[-1] = '=';
	} else if (val == param + len + 2) {
		/* The parser dropped the quote that opened the value. */
		val[-2] = '=';
		memmove(val - 1, val, strlen(val) + 1);
	}
}

/* The first free slot of the init program's arguments. A slot beyond the
 * last one is an overflow, recorded for start_kernel; the spare slot at the
 * end keeps the scan inside the vector. */
static unsigned int next_init_arg(char *param)
{
	unsigned int i = 0;

	while (i <= MAX_INIT_ARGS && argv_init[i])
		i++;
	if (i > MAX_INIT_ARGS) {
		panic_later = "init";
		panic_param = param;
	}
	return i;
}

/* Options that match no parameter: legacy handlers first, then the init
 * program's environment (name=value) or arguments. */
int __init unknown_bootoption(char *param, char *val, const char *unused, void *arg)
{
	size_t len = strlen(param);
	bool early_matched = false;

	/* The sysctl code applies these itself. */
	if (sysctl_is_alias(param))
		return 0;

	repair_env_string(param, val);

	/* Boot-loader identifiers. */
	if (strncmp(param, "BOOT_IMAGE=", 11) == 0 || strncmp(param, "kexec", 5) == 0)
		return 0;

	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		size_t n = strlen(p->str);

		if (!parameqn(param, p->str, n))
			continue;
		/* An early option already ran; a later handler of the same
		 * name may still want it. */
		if (p->early) {
			if (param[n] == '\0' || param[n] == '=')
				early_matched = true;
		} else if (!p->setup_func) {
			pr_warn("Parameter %s is obsolete, ignored\n", p->str);
			return 0;
		} else if (p->setup_func(param + n)) {
			return 0;
		}
	}
	if (early_matched)
		return 0;

	/* A parameter of a module that is not built in. */
	if (strchr(param, '.'))
		return 0;

	if (panic_later)
		return 0;

	if (val) {
		/* The same name again replaces the earlier value. */
		unsigned int i;

		/* The overflow is recorded, yet the option still takes the
		 * spare slot at the end: start-up panics before anything
		 * reads the vector. */
		for (i = 0; i <= MAX_INIT_ENVS && envp_init[i]; i++) {
			if (i == MAX_INIT_ENVS) {
				panic_later = "env";
				panic_param = param;
			}
			if (!strncmp(param, envp_init[i], len + 1))
				break;
		}
		envp_init[i] = param;
	} else {
		argv_init[next_init_arg(param)] = param;
	}
	return 0;
}

/* Everything after a bare "--" is an argument of the init program. */
int __init set_init_arg(char *param, char *val, const char *unused, void *arg)
{
	if (panic_later)
		return 0;

	repair_env_string(param, val);
	unsigned int i = next_init_arg(param);
	/* Here an overflowing word is only reported. */
	if (i <= MAX_INIT_ARGS)
		argv_init[i] = param;
	return 0;
}

int __init ignore_unknown_bootoption(char *param, char *val, const char *doing, void *arg) { return 0; }

void __init print_unknown_bootoptions(void)
{
	char *unknown_options, *end;
	const char *const *p;
	size_t len;

	if (panic_later || (!argv_init[1] && !envp_init[2]))
		return;

	/* A blank before each option, and the terminator. */
	len = 1;
	for (p = &argv_init[1]; *p; p++)
		len += strlen(*p) + 1;
	for (p = &envp_init[2]; *p; p++)
		len += strlen(*p) + 1;

	unknown_options = (char *)memblock_alloc(len, 64);
	if (!unknown_options) {
		pr_err("%s: Failed to allocate %zu bytes\n", __func__, len);
		return;
	}
	end = unknown_options;
	for (p = &argv_init[1]; *p; p++)
		end += sprintf(end, " %s", *p);
	for (p = &envp_init[2]; *p; p++)
		end += sprintf(end, " %s", *p);

	pr_notice("Unknown kernel command line parameters \"%s\", will be passed to user space.\n",
		  &unknown_options[1]);
	memblock_free(unknown_options, len);
}

/* The full line as users see it, and the copy the main pass cuts up. */
void __init setup_command_line(char *command_line)
{
	size_t len = strlen(boot_command_line) + 1;

	saved_command_line = (char *)memblock_alloc(len, 64);
	if (!saved_command_line)
		panic("%s: Failed to allocate %zu bytes\n", __func__, len);
	len = strlen(command_line) + 1;
	static_command_line = (char *)memblock_alloc(len, 64);
	if (!static_command_line)
		panic("%s: Failed to allocate %zu bytes\n", __func__, len);

	strcpy(saved_command_line, boot_command_line);
	strcpy(static_command_line, command_line);
	saved_command_line_len = strlen(saved_command_line);
}

/* ---- the boot configuration trailer of the initrd ---- */

#define BOOTCONFIG_MAGIC "#BOOTCONFIG\n"
#define BOOTCONFIG_MAGIC_LEN 12

/*
 * A boot configuration may follow the initrd: the data, its size and
 * checksum (32-bit little-endian each) and the magic, then up to 3 bytes
 * of padding. This system does not apply it, but a valid one is cut off
 * so that it is not unpacked as part of the initrd.
 */
void __init setup_boot_config(void)
{
	u8 *data = nullptr;
	u32 size, csum, sum = 0;
	u32 *hdr;

	if (!initrd_end)
		return;

	for (int pad = 0; pad < 4; pad++) {
		u8 *p = (u8 *)initrd_end - BOOTCONFIG_MAGIC_LEN - pad;

		if ((unsigned long)p < initrd_start)
			return;
		if (!memcmp(p, BOOTCONFIG_MAGIC, BOOTCONFIG_MAGIC_LEN)) {
			data = p;
			break;
		}
	}
	if (!data)
		return;

	hdr = (u32 *)(data - 8);
	if ((unsigned long)hdr < initrd_start)
		return;
	size = hdr[0];
	csum = hdr[1];
	data = (u8 *)hdr - size;
	if ((unsigned long)data < initrd_start || (unsigned long)hdr - size > (unsigned long)hdr) {
		pr_err("bootconfig size %d is greater than initrd size %ld\n", size,
		       (long)(initrd_end - initrd_start));
		return;
	}

	for (u32 i = 0; i < size; i++)
		sum += data[i];
	if (sum != csum) {
		pr_err("bootconfig checksum failed\n");
		return;
	}
	initrd_end = (unsigned long)data;
}

/* ---- start-up options ---- */

/* Arguments given before "init=" or "rdinit=" belong to no program any
 * more. */
static void __init drop_init_args(void)
{
	for (unsigned int i = 1; i < MAX_INIT_ARGS; i++)
		argv_init[i] = nullptr;
}

int __init init_setup(char *str)
{
	execute_command = str;
	drop_init_args();
	return 1;
}
__setup("init=", init_setup);

int __init rdinit_setup(char *str)
{
	ramdisk_execute_command = str;
	drop_init_args();
	return 1;
}
__setup("rdinit=", rdinit_setup);

static int __init set_reset_devices(char *str)
{
	reset_devices = 1;
	return 1;
}
__setup("reset_devices", set_reset_devices);

/* Only a level that was read changes anything: "loglevel=" alone must not
 * silence the consoles. */
static int __init loglevel(char *str)
{
	int newlevel;

	if (get_option(&str, &newlevel)) {
		console_loglevel = newlevel;
		return 0;
	}
	return -EINVAL;
}
early_param("loglevel", loglevel);

static int __init quiet_kernel(char *str)
{
	console_loglevel = CONSOLE_LOGLEVEL_QUIET;
	return 0;
}
early_param("quiet", quiet_kernel);

static int __init debug_kernel(char *str)
{
	console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
	return 0;
}
early_param("debug", debug_kernel);

static int __init parse_rodata(char *arg)
{
	if (arg && !strcmp(arg, "on"))
		rodata_enabled = true;
	else if (arg && !strcmp(arg, "off"))
		rodata_enabled = false;
	else
		pr_warn("Invalid option string for rodata: '%s'\n", arg);
	return 0;
}
early_param("rodata", parse_rodata);

/* The static key behind it joins with static keys. */
static int __init early_randomize_kstack_offset(char *buf)
{
	bool value;
	int ret = kstrtobool(buf, &value);

	if (ret)
		return ret;
	randomize_kstack_offset = value;
	return 0;
}
early_param("randomize_kstack_offset", early_randomize_kstack_offset);

static int __init warn_bootconfig(char *str)
{
	pr_warn("WARNING: 'bootconfig' found on the kernel command line but CONFIG_BOOT_CONFIG is not set.\n");
	return 0;
}
early_param("bootconfig", warn_bootconfig);

static int __init early_hostname(char *arg)
{
	size_t bufsize = sizeof(init_uts_ns.name.nodename);

	if (!arg)
		return -EINVAL;
	if (strscpy(init_uts_ns.name.nodename, arg, bufsize) < 0)
		pr_warn("hostname parameter exceeds %zd characters and will be truncated", bufsize - 1);
	return 0;
}
early_param("hostname", early_hostname);

/* ---- initcalls ---- */

struct blacklist_entry {
	struct list_head next;
	char *buf;
};

static LIST_HEAD(blacklisted_initcalls);

int __init initcall_blacklist(char *str)
{
	char *str_entry;

	while ((str_entry = strsep(&str, ","))) {
		struct blacklist_entry *entry;

		pr_debug("blacklisting initcall %s\n", str_entry);
		entry = (struct blacklist_entry *)memblock_alloc(sizeof(*entry), 64);
		if (!entry)
			panic("%s: Failed to allocate %zu bytes\n", __func__, sizeof(*entry));
		entry->buf = (char *)memblock_alloc(strlen(str_entry) + 1, 64);
		if (!entry->buf)
			panic("%s: Failed to allocate %zu bytes\n", __func__, strlen(str_entry) + 1);
		strcpy(entry->buf, str_entry);
		list_add(&entry->next, &blacklisted_initcalls);
	}
	return 1;
}
__setup("initcall_blacklist=", initcall_blacklist);

bool initcall_blacklisted(initcall_t fn)
{
	struct blacklist_entry *entry;
	char fn_name[128];

	if (list_empty(&blacklisted_initcalls))
		return false;

	/* The symbol name, without the module suffix of "name [module]". */
	snprintf(fn_name, sizeof(fn_name), "%ps", (void *)fn);
	fn_name[strcspn(fn_name, " ")] = '\0';

	list_for_each_entry(entry, &blacklisted_initcalls, next) {
		if (!strcmp(fn_name, entry->buf)) {
			pr_debug("initcall %s blacklisted\n", fn_name);
			return true;
		}
	}
	return false;
}

/*
 * The initcall events. Tracing records them once it exists; until then
 * the only probes are the two of "initcall_debug".
 */
static bool initcall_debug_probes;
static u64 initcall_calltime;

/* The thread of control that runs initcalls is PID 1's body from the
 * moment rest_init made it; before that the boot thread, PID 0. */
static int initcall_current_pid(void) { return system_state >= SYSTEM_SCHEDULING ? 1 : 0; }

void trace_initcall_level(const char *level) {}

void trace_initcall_start(initcall_t func)
{
	if (!initcall_debug_probes)
		return;
	printk(KERN_DEBUG "calling  %pS @ %i\n", (void *)func, initcall_current_pid());
	initcall_calltime = local_clock();
}

void trace_initcall_finish(initcall_t func, int ret)
{
	if (!initcall_debug_probes)
		return;
	u64 duration = local_clock() - initcall_calltime;
	printk(KERN_DEBUG "initcall %pS returned %d after %lld usecs\n", (void *)func, ret,
	       (long long)(duration / 1000));
}

int __init initcall_debug_enable(void)
{
	initcall_debug_probes = true;
	return 0;
}

/* Also runs the init functions of loaded modules: not boot-only. */
int do_one_initcall(initcall_t fn)
{
	bool irqs_were_on = !irqs_disabled();
	char msgbuf[64];
	int ret;

	if (initcall_blacklisted(fn))
		return -EPERM;

	trace_initcall_start(fn);
	ret = fn();
	trace_initcall_finish(fn, ret);

	/* Until the pre-emption imbalance report: a changed pre-emption
	 * count is not reported. Interrupts are reported only when they were
	 * on before the initcall and it left them off. */
	msgbuf[0] = 0;
	if (irqs_were_on && irqs_disabled()) {
		strscpy(msgbuf, "disabled interrupts ", sizeof(msgbuf));
		local_irq_enable();
	}
	WARN(msgbuf[0], "initcall %pS returned with %s\n", (void *)fn, msgbuf);

	/* The latent entropy of the call goes to the random pool once it
	 * exists. */
	return ret;
}

} // extern "C"
