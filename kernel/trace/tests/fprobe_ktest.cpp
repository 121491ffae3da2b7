// Function probes in the running kernel: the entry and the exit handler
// of a probed function, the per-call data between them, an entry handler
// that cancels the exit, the pool's size, and the text as it was after
// the probe goes.
#include <korvu/errno.h>
#include <korvu/fprobe.h>
#include <korvu/ktest.h>
#include <korvu/ktest_text.h>
#include <korvu/smp.h>
#include <korvu/string.h>

namespace fprobe_ktest {

static noinline int fprobe_target(int x)
{
	barrier();
	return x + 100;
}

static noinline int fprobe_other(int x)
{
	barrier();
	return x - 1;
}

static int entries, exits, data_errors, value_errors, other_entries;
static bool cancel_next;

static int probe_entry(struct fprobe *fp, unsigned long entry_ip, unsigned long ret_ip, struct pt_regs *regs,
		       void *entry_data)
{
	entries++;
	if (entry_ip == (unsigned long)fprobe_other)
		other_entries++;
	if (entry_data && regs) {
		unsigned long *d = (unsigned long *)entry_data;

		d[0] = regs->di;
		d[1] = entry_ip;
	}
	if (cancel_next) {
		cancel_next = false;
		return 1;
	}
	return 0;
}

static void probe_exit(struct fprobe *fp, unsigned long entry_ip, unsigned long ret_ip, struct pt_regs *regs,
		       void *entry_data)
{
	unsigned long *d = (unsigned long *)entry_data;

	exits++;
	if (!d || d[1] != entry_ip)
		data_errors++;
	// The exit sees the function's result for the argument the entry saw.
	else if (!regs || regs->ax != (unsigned long)(int)((int)d[0] + 100))
		value_errors++;
}

KTEST(fprobe, entry_and_exit_with_data)
{
	struct fprobe fp = {};
	unsigned long addr = (unsigned long)fprobe_target;
	unsigned long before = ktest_text_hash();

	if (ftrace_is_dead())
		KTEST_SKIP(t, "function tracing is disabled");
	entries = exits = data_errors = value_errors = other_entries = 0;
	fp.entry_handler = probe_entry;
	fp.exit_handler = probe_exit;
	fp.entry_data_size = 16;
	KTEST_EXPECT_EQ(t, unregister_fprobe(&fp), -EINVAL);
	KTEST_ASSERT_EQ(t, register_fprobe_ips(&fp, &addr, 1), 0);
	KTEST_EXPECT(t, fprobe_is_registered(&fp));
	// One function, no maxactive: two nodes per possible processor.
	KTEST_ASSERT(t, fp.rethook != nullptr);
	KTEST_EXPECT_EQ(t, fp.rethook->pool.nr_objs, (int)(num_possible_cpus() * 2));
	for (int i = 0; i < 5; i++)
		KTEST_EXPECT_EQ(t, fprobe_target(i), i + 100);
	KTEST_EXPECT_EQ(t, entries, 5);
	KTEST_EXPECT_EQ(t, exits, 5);
	// A cancelled call has no exit and is no miss.
	cancel_next = true;
	KTEST_EXPECT_EQ(t, fprobe_target(7), 107);
	KTEST_EXPECT_EQ(t, entries, 6);
	KTEST_EXPECT_EQ(t, exits, 5);
	fprobe_other(1);
	KTEST_EXPECT_EQ(t, entries, 6);
	// Disabled: no handler runs.
	disable_fprobe(&fp);
	fprobe_target(1);
	enable_fprobe(&fp);
	KTEST_EXPECT_EQ(t, entries, 6);
	KTEST_EXPECT_EQ(t, fp.nmissed, 0UL);
	KTEST_EXPECT_EQ(t, data_errors, 0);
	KTEST_EXPECT_EQ(t, value_errors, 0);
	KTEST_EXPECT_EQ(t, unregister_fprobe(&fp), 0);
	KTEST_EXPECT(t, !fprobe_is_registered(&fp));
	fprobe_target(2);
	KTEST_EXPECT_EQ(t, entries, 6);
	KTEST_EXPECT_EQ(t, ktest_text_hash(), before);
}

KTEST(fprobe, globs_names_and_entry_only)
{
	struct fprobe fp = {};
	const char *syms[] = {"no_such_function_for_fprobe", "fprobe_ktest_bogus"};

	if (ftrace_is_dead())
		KTEST_SKIP(t, "function tracing is disabled");
	entries = exits = other_entries = 0;
	fp.entry_handler = probe_entry;
	// Names: one unknown name attaches nothing; the array comes back sorted.
	KTEST_EXPECT_EQ(t, register_fprobe_syms(&fp, syms, 2), -ENOENT);
	KTEST_EXPECT_EQ(t, strcmp(syms[0], "fprobe_ktest_bogus"), 0);
	KTEST_EXPECT(t, !fprobe_is_registered(&fp));
	// A glob over both functions, the other one excluded; entry only.
	KTEST_ASSERT_EQ(t, register_fprobe(&fp, "*fprobe_ktest*fprobe_*", "*fprobe_other*"), 0);
	KTEST_EXPECT(t, fp.rethook == nullptr);
	fprobe_target(0);
	fprobe_other(0);
	KTEST_EXPECT_GE(t, entries, 1);
	KTEST_EXPECT_EQ(t, other_entries, 0);
	KTEST_EXPECT_EQ(t, exits, 0);
	KTEST_EXPECT_EQ(t, unregister_fprobe(&fp), 0);
}

} // namespace fprobe_ktest
