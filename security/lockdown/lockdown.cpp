// Lockdown: refuses operations that could change the running kernel
// (integrity) or read its secrets (confidentiality), even to a fully
// privileged user. The level only ever rises until the next boot.
//
// kernel_locked_down is read without a lock on every check; a raise
// replaces it by compare-and-exchange, so that concurrent raises can never
// leave it lower than either asked.
#include <korvu/atomic.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/hvk_hooks.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

// Answers, for each operation it is asked about, whether the current level forbids it. Operations
// and levels share one enumeration, in which each level's mark follows the operations it covers,
// so that a check is a single comparison. The level is raised through lock_kernel_down, reached
// here from the boot parameter and from writes to the securityfs file. The locked_down hook tests
// it, and a read of the file shows it.
static u32 kernel_locked_down;

// Indexed by reason. The three level names are also what the securityfs file prints and accepts,
// so changing them changes a user interface.
static const char *const lockdown_reasons[LOCKDOWN_CONFIDENTIALITY_MAX + 1] = {
	[LOCKDOWN_NONE] = "none",
	[LOCKDOWN_MODULE_SIGNATURE] = "unsigned module loading",
	[LOCKDOWN_DEV_MEM] = "/dev/mem,kmem,port",
	[LOCKDOWN_EFI_TEST] = "/dev/efi_test access",
	[LOCKDOWN_KEXEC] = "kexec of unsigned images",
	[LOCKDOWN_HIBERNATION] = "hibernation",
	[LOCKDOWN_PCI_ACCESS] = "direct PCI access",
	[LOCKDOWN_IOPORT] = "raw io port access",
	[LOCKDOWN_MSR] = "raw MSR access",
	[LOCKDOWN_ACPI_TABLES] = "modifying ACPI tables",
	[LOCKDOWN_DEVICE_TREE] = "modifying device tree contents",
	[LOCKDOWN_PCMCIA_CIS] = "direct PCMCIA CIS storage",
	[LOCKDOWN_TIOCSSERIAL] = "reconfiguration of serial port IO",
	[LOCKDOWN_MODULE_PARAMETERS] = "unsafe module parameters",
	[LOCKDOWN_MMIOTRACE] = "unsafe mmio",
	[LOCKDOWN_DEBUGFS] = "debugfs access",
	[LOCKDOWN_XMON_WR] = "xmon write access",
	[LOCKDOWN_BPF_WRITE_USER] = "use of bpf to write user RAM",
	[LOCKDOWN_DBG_WRITE_KERNEL] = "use of kgdb/kdb to write kernel RAM",
	[LOCKDOWN_RTAS_ERROR_INJECTION] = "RTAS error injection",
	[LOCKDOWN_XEN_USER_ACTIONS] = "Xen guest user action",
	[LOCKDOWN_INTEGRITY_MAX] = "integrity",
	[LOCKDOWN_KCORE] = "/proc/kcore access",
	[LOCKDOWN_KPROBES] = "use of kprobes",
	[LOCKDOWN_BPF_READ_KERNEL] = "use of bpf to read kernel RAM",
	[LOCKDOWN_DBG_READ_KERNEL] = "use of kgdb/kdb to read kernel RAM",
	[LOCKDOWN_PERF] = "unsafe use of perf",
	[LOCKDOWN_TRACEFS] = "use of tracefs",
	[LOCKDOWN_XMON_RW] = "xmon read and write access",
	[LOCKDOWN_XFRM_SECRET] = "xfrm SA secret",
	[LOCKDOWN_CONFIDENTIALITY_MAX] = "confidentiality",
};

// From lowest to highest, which is also the order in which a read lists them.
static const enum lockdown_reason lockdown_levels[] = {LOCKDOWN_NONE, LOCKDOWN_INTEGRITY_MAX,
						       LOCKDOWN_CONFIDENTIALITY_MAX};

/* Raises the level to level unless it is there already. */
static int raise_level(enum lockdown_reason level)
{
	u32 cur = READ_ONCE(kernel_locked_down);

	do {
		// Tested again after each failed exchange, which reloads cur. If integrity is asked for
		// while another processor stores confidentiality, the exchange fails, cur becomes
		// confidentiality and the call returns -EPERM instead of lowering it.
		if (cur >= (u32)level)
			return -EPERM;
	} while (!__atomic_compare_exchange_n(&kernel_locked_down, &cur, (u32)level, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_SEQ_CST));
	return 0;
}

extern "C" int lock_kernel_down(const char *where, enum lockdown_reason level)
{
	int rc = raise_level(level);

	if (!rc)
		pr_notice("Kernel is locked down from %s; see man kernel_lockdown.7\n", where);
	return rc;
}

static int lockdown_param(char *level)
{
	// The parameter given without a value arrives as a null pointer.
	if (!level)
		return -EINVAL;
	if (!strcmp(level, "integrity"))
		lock_kernel_down("command line", LOCKDOWN_INTEGRITY_MAX);
	else if (!strcmp(level, "confidentiality"))
		lock_kernel_down("command line", LOCKDOWN_CONFIDENTIALITY_MAX);
	else
		return -EINVAL;
	return 0;
}
early_param("lockdown", lockdown_param);

// Limits the messages, not the refusals: at most 10 in each window of 1250 jiffies.
static DEFINE_RATELIMIT_STATE(lockdown_ratelimit, 1250, 10);

static int lockdown_is_locked_down(enum lockdown_reason what)
{
	// The highest mark is a level, not an operation. The test also keeps the index into
	// lockdown_reasons within the table.
	if (WARN(what >= LOCKDOWN_CONFIDENTIALITY_MAX, "Invalid lockdown reason"))
		return -EPERM;
	// At the integrity level LOCKDOWN_KEXEC, which comes before LOCKDOWN_INTEGRITY_MAX, is
	// refused, while LOCKDOWN_KCORE, which comes after it, passes.
	if (READ_ONCE(kernel_locked_down) >= (u32)what) {
		if (lockdown_reasons[what] && __ratelimit(&lockdown_ratelimit))
			pr_notice("Lockdown: %s: %s is restricted; see man kernel_lockdown.7\n", current->comm,
				  lockdown_reasons[what]);
		return -EPERM;
	}
	return 0;
}

static const struct hvk_id lockdown_hvkid = {.name = "lockdown", .id = HVK_ID_LOCKDOWN};

static struct security_hook_list lockdown_hooks[] = {
	HVK_HOOK_INIT(locked_down, lockdown_is_locked_down),
};

extern "C" int lockdown_hvk_init(void)
{
	security_add_hooks(lockdown_hooks, ARRAY_SIZE(lockdown_hooks), &lockdown_hvkid);
	return 0;
}

static ssize_t lockdown_read(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	char temp[80] = "";
	size_t offset = 0;

	for (enum lockdown_reason level : lockdown_levels) {
		const char *label = lockdown_reasons[level];
		// scnprintf returns what it really stored, so offset cannot run past temp. At the
		// integrity level the pieces take 5, 12 and 16 characters, and the reader gets 33 bytes:
		// "none [integrity] confidentiality" and a newline.
		offset += (size_t)scnprintf(temp + offset, sizeof(temp) - offset,
					    READ_ONCE(kernel_locked_down) == (u32)level ? "[%s] " : "%s ", label);
	}
	/* The last blank becomes the line's end. */
	if (offset > 0)
		temp[offset - 1] = '\n';
	return simple_read_from_buffer(buf, count, ppos, temp, offset);
}

static ssize_t lockdown_write(struct file *file, const char __user *buf, size_t n, loff_t *ppos)
{
	// The copy gets a terminating zero, which the string calls below need, since user data brings
	// none.
	char *state = (char *)memdup_user_nul(buf, n);
	ssize_t err = -EINVAL;

	if (IS_ERR(state))
		return PTR_ERR(state);
	size_t len = strlen(state);
	// Drops the newline that echo adds. The length test keeps an empty write from touching the
	// byte before the buffer.
	if (len && state[len - 1] == '\n')
		state[len - 1] = '\0';
	for (enum lockdown_reason level : lockdown_levels) {
		if (strcmp(state, lockdown_reasons[level]))
			continue;
		// Success reports n, newline included, so that the writer does not send the rest again. A
		// known level that is not above the current one gives -EPERM, which makes "none" fail at
		// any time; an unknown name leaves -EINVAL.
		err = lock_kernel_down("securityfs", level) ? -EPERM : (ssize_t)n;
		break;
	}
	kfree(state);
	return err;
}

static const struct file_operations lockdown_ops = {
	.read = lockdown_read,
	.write = lockdown_write,
};

static int __init lockdown_secfs_init(void)
{
	struct dentry *dentry = securityfs_create_file("lockdown", 0644, nullptr, nullptr, &lockdown_ops);

	return PTR_ERR_OR_ZERO(dentry);
}
/* After securityfs itself. */
core_initcall_sync(lockdown_secfs_init);
