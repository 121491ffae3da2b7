// FIPS mode: "fips=" switches it on at boot; /proc/sys/crypto shows it.
#include <korvu/errno.h>
#include <korvu/fips.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/printk.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/utsname.h>

extern "C" {

// Keeps the FIPS flag and the notifier chain run on failure, and publishes the flag with a module
// name and version as read-only sysctl entries.
int fips_enabled;
ATOMIC_NOTIFIER_HEAD(fips_fail_notif_chain);

void fips_fail_notify(void)
{
	// With FIPS mode off a failure notifies nobody. Callbacks run in an atomic chain, so they must
	// not sleep.
	if (fips_enabled)
		atomic_notifier_call_chain(&fips_fail_notif_chain, 0, nullptr);
}

} // extern "C"

/* Any base: decimal, "0x" hexadecimal or a leading 0 for octal. */
static int __init fips_enable(char *str)
{
	// Any nonzero number is stored as 1, and text without leading digits parses as 0: "fips=0x10"
	// enables the mode, "fips=yes" disables it.
	fips_enabled = simple_strtol(str, nullptr, 0) != 0;
	pr_info("fips mode: %s\n", fips_enabled ? "enabled" : "disabled");
	return 1;
}
__setup("fips=", fips_enable);

#define FIPS_MODULE_NAME "Korvu Kernel Cryptographic API"

static char fips_name[64] = FIPS_MODULE_NAME;
static char fips_version[64];

static const struct ctl_table crypto_sysctl_table[] = {
	{
		.procname = "fips_enabled",
		.data = &fips_enabled,
		.maxlen = sizeof(int),
		.mode = 0444,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "fips_name",
		.data = fips_name,
		.maxlen = sizeof(fips_name),
		.mode = 0444,
		.proc_handler = proc_dostring,
	},
	{
		.procname = "fips_version",
		.data = fips_version,
		.maxlen = sizeof(fips_version),
		.mode = 0444,
		.proc_handler = proc_dostring,
	},
};

static int __init fips_init(void)
{
	// Filled before the table is registered, so readers do not find it empty; a longer release
	// string is cut to 63 characters.
	strscpy(fips_version, init_uts_ns.name.release, sizeof(fips_version));
	return register_sysctl("crypto", crypto_sysctl_table) ? 0 : -ENOMEM;
}
subsys_initcall(fips_init);
