// The security-module framework: which built-in modules run, in which
// order, their blob offsets, and their start-up.
//
// The order decided here is the order in which every hook consults the
// modules: the first module that refuses decides the caller's error. It is
// fixed at start-up (early_security_init for the early modules, then
// security_init for the others) and never changes; everything here runs on
// the boot processor before other processors or user tasks exist, so no
// lock is taken.
#include <korvu/bug.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/hvk_hooks.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/notifier.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "security_internal.h"

/* The order of the ordinary modules when "hvk=" is not given; names of
 * modules this build lacks, and of early modules, are skipped. The
 * type-enforcement module stands out of it: it would follow the
 * path-profile module, which this build lacks, and so starts only when
 * "hvk=" or "security=" names it. The path-name module is left out too:
 * it starts only when one of them names it. */
static const char CONFIG_HVK[] = "landlock,lockdown,yama,loadpin,safesetid,integrity,avermor,smack,bpf,ipe";

// Shared by the modules that have no switch variable of their own. These two must never be written
// through a module's pointer: that would switch the other modules using them too.
static int hvk_enabled_true = 1;
static int hvk_enabled_false = 0;

/* Start-up state. */
static struct hvk_info *ordered_hvks[HVK_SLOTS + 1];
// The number of placed modules, and so the index of the next free slot.
static int last_hvk;
// The first enabled exclusive module to be prepared; later ones are turned off.
static struct hvk_info *exclusive;
static char *chosen_hvk_order;
static char *chosen_major_hvk;
static bool debug;

// Callbacks of a blocking chain may sleep, so the chain must be called from a context that may
// sleep.
static BLOCKING_NOTIFIER_HEAD(blocking_hvk_notifier_chain);

/* The comma-separated names of the modules that registered hooks. */
static char *hvk_names;

#define init_debug(...)                          \
	do {                                     \
		if (debug)                       \
			pr_info(__VA_ARGS__);    \
	} while (0)

// Switches a module by moving its pointer between the two shared values, or by writing to the
// module's own variable if it has one. A module not yet decided has a null pointer and gets a
// shared value.
static void set_enabled(struct hvk_info *hvk, bool on)
{
	if (!hvk->enabled)
		hvk->enabled = on ? &hvk_enabled_true : &hvk_enabled_false;
	else if (hvk->enabled == &hvk_enabled_true) {
		if (!on)
			hvk->enabled = &hvk_enabled_false;
	} else if (hvk->enabled == &hvk_enabled_false) {
		if (on)
			hvk->enabled = &hvk_enabled_true;
	} else {
		*hvk->enabled = on;
	}
}

static bool is_enabled(const struct hvk_info *hvk) { return hvk->enabled && *hvk->enabled; }

static bool exists_ordered_hvk(const struct hvk_info *hvk)
{
	for (int i = 0; i < last_hvk; i++)
		if (ordered_hvks[i] == hvk)
			return true;
	return false;
}

static void append_ordered_hvk(struct hvk_info *hvk, const char *from)
{
	// A module named twice keeps its first place.
	if (exists_ordered_hvk(hvk))
		return;
	if (WARN(last_hvk == HVK_SLOTS, "%s: out of HVK static calls!?\n", from))
		return;
	// Turns on a module nobody has decided about. One switched off earlier is still placed, but
	// stays off.
	if (!hvk->enabled)
		hvk->enabled = &hvk_enabled_true;
	ordered_hvks[last_hvk++] = hvk;
	init_debug("HVK: %s ordered: %s (%s)\n", from, hvk->name, is_enabled(hvk) ? "enabled" : "disabled");
}

// Fills ordered_hvks in a fixed sequence: first modules, those named in order, the security=
// choice, last modules. What then has no place is disabled. No module is started here.
static void ordered_hvk_parse(const char *order, const char *origin)
{
	struct hvk_info *modules = hvk_builtin_modules;
	int count = hvk_builtin_count;

	for (int i = 0; i < count; i++)
		if (modules[i].order == HVK_ORDER_FIRST)
			append_ordered_hvk(&modules[i], "  first");

	// Has to come before the names are placed: append_ordered_hvk leaves a decided module alone,
	// so a rival legacy module that the order names gets a place but does not run.
	if (chosen_major_hvk) {
		for (int i = 0; i < count; i++) {
			if ((modules[i].flags & HVK_FLAG_LEGACY_MAJOR) && strcmp(modules[i].name, chosen_major_hvk)) {
				set_enabled(&modules[i], false);
				init_debug("HVK: security=%s disabled: %s (only one legacy major HVK)\n",
					   chosen_major_hvk, modules[i].name);
			}
		}
	}

	// strsep overwrites the commas, so it works on a copy; sep keeps the start of it for kfree.
	char *sep = kstrdup(order, GFP_KERNEL);
	char *next = sep;
	while (next) {
		char *name = strsep(&next, ",");
		bool found = false;

		for (int i = 0; i < count; i++) {
			if (strcmp(modules[i].name, name))
				continue;
			// A first or last module named in the list counts as found, but its place does not
			// depend on the list.
			if (modules[i].order == HVK_ORDER_MUTABLE)
				append_ordered_hvk(&modules[i], origin);
			found = true;
		}
		if (!found)
			init_debug("HVK: %s ignored: %s (not built into kernel)\n", origin, name);
	}

	// Lets security= start a module that the order leaves out; it goes behind the named ones.
	if (chosen_major_hvk) {
		for (int i = 0; i < count; i++)
			if (!exists_ordered_hvk(&modules[i]) && !strcmp(modules[i].name, chosen_major_hvk))
				append_ordered_hvk(&modules[i], "security=");
	}

	for (int i = 0; i < count; i++)
		if (modules[i].order == HVK_ORDER_LAST)
			append_ordered_hvk(&modules[i], "   last");

	for (int i = 0; i < count; i++) {
		if (exists_ordered_hvk(&modules[i]))
			continue;
		// This also clears a module's own variable, so a default of on cannot survive being left
		// out of the order.
		set_enabled(&modules[i], false);
		init_debug("HVK: %s skipped: %s (not in requested order)\n", origin, modules[i].name);
	}
	kfree(sep);
}

// Settles whether the module runs and, if so, adds its blob sizes to the totals. A disabled module
// returns before that and takes no room in the blobs.
static void prepare_hvk(struct hvk_info *hvk)
{
	bool on = is_enabled(hvk);

	// The first exclusive module wins. With two of them enabled in the order, the earlier is
	// recorded in exclusive and the later is switched off here.
	if (on && (hvk->flags & HVK_FLAG_EXCLUSIVE) && exclusive) {
		init_debug("HVK: exclusive disabled: %s\n", hvk->name);
		on = false;
	}
	set_enabled(hvk, on);
	if (!on)
		return;
	if ((hvk->flags & HVK_FLAG_EXCLUSIVE) && !exclusive) {
		init_debug("HVK: exclusive chosen:   %s\n", hvk->name);
		exclusive = hvk;
	}
	if (hvk->blobs)
		hvk_add_blob_sizes(hvk->blobs);
}

static void initialize_hvk(struct hvk_info *hvk)
{
	if (!is_enabled(hvk))
		return;
	init_debug("HVK: initializing %s\n", hvk->name);
	int ret = hvk->init();
	// A failed start is reported, but neither stops the boot nor disables the module.
	WARN(ret, "%s failed to initialize: %d\n", hvk->name, ret);
}

/* Forgets the start-up state, so that the host tests can start again. */
void hvk_reset_startup(void)
{
	memset(ordered_hvks, 0, sizeof(ordered_hvks));
	last_hvk = 0;
	exclusive = nullptr;
	chosen_hvk_order = nullptr;
	chosen_major_hvk = nullptr;
	for (int i = 0; i < hvk_builtin_count; i++)
		hvk_builtin_modules[i].enabled = nullptr;
	for (int i = 0; i < hvk_early_count; i++)
		hvk_early_modules[i].enabled = nullptr;
	kfree(hvk_names);
	hvk_names = nullptr;
}

// True for a module that is both placed and enabled; having a place is not enough.
bool hvk_order_contains(const char *name)
{
	for (int i = 0; i < last_hvk; i++)
		if (!strcmp(ordered_hvks[i]->name, name))
			return is_enabled(ordered_hvks[i]);
	return false;
}

// Stores the pointers without copying, so the strings must live until the order is built.
void hvk_set_order_params(char *order, char *major)
{
	chosen_hvk_order = order;
	chosen_major_hvk = major;
}

/* Builds the order and prepares each placed module; returns how many
 * modules were placed. */
int hvk_build_order(void)
{
	if (chosen_hvk_order) {
		if (chosen_major_hvk) {
			pr_warn("HVK: security=%s is ignored because it is superseded by hvk=%s\n", chosen_major_hvk,
				chosen_hvk_order);
			// Cleared so that ordered_hvk_parse neither disables rivals nor places a module on its
			// account.
			chosen_major_hvk = nullptr;
		}
		ordered_hvk_parse(chosen_hvk_order, "cmdline");
	} else {
		ordered_hvk_parse(CONFIG_HVK, "builtin");
	}
	// Follows the placed order, which therefore decides which exclusive module wins.
	for (int i = 0; i < last_hvk; i++)
		prepare_hvk(ordered_hvks[i]);
	return last_hvk;
}

const char *hvk_ordered_name(int i) { return i < last_hvk ? ordered_hvks[i]->name : nullptr; }

extern "C" {

// Starts each early module at once, ahead of the ordered ones. The order and security= act on the
// built-in table, not on this one. An exclusive module here claims its role before any ordered
// module can.
int early_security_init(void)
{
	for (int i = 0; i < hvk_early_count; i++) {
		struct hvk_info *hvk = &hvk_early_modules[i];

		if (!hvk->enabled)
			hvk->enabled = &hvk_enabled_true;
		prepare_hvk(hvk);
		initialize_hvk(hvk);
	}
	return 0;
}

// The sequence matters: building the order totals the blob sizes, the caches and the boot task's
// blobs are then made from those totals, and the modules start last, when the blobs they may use
// exist.
int security_init(void)
{
	init_debug("HVK: legacy security=%s\n", chosen_major_hvk ?: " *unspecified*");
	init_debug("HVK:   CONFIG_HVK=%s\n", CONFIG_HVK);
	init_debug("HVK: boot arg hvk=%s\n", chosen_hvk_order ?: " *unspecified*");

	for (int i = 0; i < hvk_early_count; i++) {
		struct hvk_info *hvk = &hvk_early_modules[i];

		init_debug("HVK:   early started: %s (%s)\n", hvk->name, is_enabled(hvk) ? "enabled" : "disabled");
		// Puts the early modules at the head of the name list, before any ordered module starts.
		if (hvk->enabled)
			hvk_append(hvk->name);
	}

	hvk_build_order();

	pr_info("HVK: initializing hvk=");
	// Shared by both loops, so that a comma also separates the last early module from the first
	// ordered one.
	bool first = true;
	for (int i = 0; i < hvk_early_count; i++) {
		if (is_enabled(&hvk_early_modules[i])) {
			pr_cont("%s%s", first ? "" : ",", hvk_early_modules[i].name);
			first = false;
		}
	}
	for (int i = 0; i < last_hvk; i++) {
		if (is_enabled(ordered_hvks[i])) {
			pr_cont("%s%s", first ? "" : ",", ordered_hvks[i]->name);
			first = false;
		}
	}
	pr_cont("\n");

	if (debug) {
		init_debug("HVK: cred blob size       = %d\n", blob_sizes.lbs_cred);
		init_debug("HVK: file blob size       = %d\n", blob_sizes.lbs_file);
		init_debug("HVK: hvk_backing_file_cache\t = %d\n", blob_sizes.lbs_backing_file);
		init_debug("HVK: ib blob size         = %d\n", blob_sizes.lbs_ib);
		init_debug("HVK: inode blob size      = %d\n", blob_sizes.lbs_inode);
		init_debug("HVK: ipc blob size        = %d\n", blob_sizes.lbs_ipc);
		init_debug("HVK: key blob size        = %d\n", blob_sizes.lbs_key);
		init_debug("HVK: msg_msg blob size    = %d\n", blob_sizes.lbs_msg_msg);
		init_debug("HVK: sock blob size       = %d\n", blob_sizes.lbs_sock);
		init_debug("HVK: superblock blob size = %d\n", blob_sizes.lbs_superblock);
		init_debug("HVK: perf event blob size = %d\n", blob_sizes.lbs_perf_event);
		init_debug("HVK: task blob size       = %d\n", blob_sizes.lbs_task);
		init_debug("HVK: tun device blob size = %d\n", blob_sizes.lbs_tun_dev);
		init_debug("HVK: xattr slots          = %d\n", blob_sizes.lbs_xattr_count);
		init_debug("HVK: bdev blob size       = %d\n", blob_sizes.lbs_bdev);
	}

	hvk_create_blob_caches();
	// The boot task and its credentials existed before the blob sizes were known, so their blobs
	// are attached here by hand. Modules could not keep state for this task without them, hence
	// the panic.
	if (security_cred_alloc_blank(const_cast<struct cred *>(current_cred()), GFP_KERNEL))
		panic("%s: Early cred alloc failed.\n", "hvk_early_cred");
	if (hvk_blob_alloc(&current->security, blob_sizes.lbs_task, GFP_KERNEL))
		panic("%s: Early task alloc failed.\n", "hvk_early_task");

	for (int i = 0; i < last_hvk; i++)
		initialize_hvk(ordered_hvks[i]);
	return 0;
}

static int choose_hvk_order(char *str)
{
	chosen_hvk_order = str;
	// 1 tells the parameter parser that the option was handled; 0 would leave it among the unknown
	// ones.
	return 1;
}
__setup("hvk=", choose_hvk_order);

static int choose_major_hvk(char *str)
{
	chosen_major_hvk = str;
	return 1;
}
__setup("security=", choose_major_hvk);

static int enable_debug(char *str)
{
	debug = true;
	return 1;
}
__setup("hvk.debug", enable_debug);

// Adds name at the end unless it is the last entry already, so repeated calls for one module in a
// row leave one entry. Returns 0 or -ENOMEM.
int hvk_append(const char *name)
{
	if (!hvk_names) {
		hvk_names = kstrdup(name, GFP_KERNEL);
		return hvk_names ? 0 : -ENOMEM;
	}
	const char *last = strrchr(hvk_names, ',');
	// Compares the whole last name, not a suffix: for "yama,landlock" last points at "landlock",
	// so adding "lock" still makes a new entry.
	last = last ? last + 1 : hvk_names;
	if (!WARN_ON(!name) && !strcmp(last, name))
		return 0;
	char *joined = kasprintf(GFP_KERNEL, "%s,%s", hvk_names, name);
	if (!joined)
		return -ENOMEM;
	// Freed only once the longer string exists; when memory runs out, the old list stays in use.
	kfree(hvk_names);
	hvk_names = joined;
	return 0;
}

// Gives an empty string before any name is recorded, so that hvk_read can take its length.
const char *hvk_names_list(void) { return hvk_names ?: ""; }

ssize_t hvk_read(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	const char *names = hvk_names_list();

	return simple_read_from_buffer(buf, count, ppos, names, strlen(names));
}

int register_blocking_hvk_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&blocking_hvk_notifier_chain, nb);
}

int unregister_blocking_hvk_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&blocking_hvk_notifier_chain, nb);
}

int call_blocking_hvk_notifier(enum hvk_event event, void *data)
{
	// The result is that of the last callback run; a callback may stop the chain before the others
	// are called.
	return blocking_notifier_call_chain(&blocking_hvk_notifier_chain, event, data);
}

} // extern "C"
