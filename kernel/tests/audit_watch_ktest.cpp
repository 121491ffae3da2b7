// A watch rule when its file is created: the rule moves to a copy on the
// new inode, and when the copy cannot be allocated the rule is dropped
// and leaves the rule count, the signal count and the exit calls' mask as
// they were before it was added.
#include <korvu/audit.h>
#include <korvu/err.h>
#include <korvu/fcntl.h>
#include <korvu/fs_file.h>
#include <korvu/init_syscalls.h>
#include <korvu/ktest.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/task_work.h>

#include "../audit_internal.h"
#include "audit_ktest.h"

namespace audit_watch_ktest {

static const char dir[] = "/audit-watch-ktest";
static const char file[] = "/audit-watch-ktest/f";

/* An exit rule on every call (kill among them) with a watch on file. */
static int watch_rule_change(int type) { return audit_ktest_text_rule(type, AUDIT_WATCH, file); }

static bool on_file(const struct audit_krule *r)
{
	return r->watch && !strcmp(audit_watch_path(r->watch), file);
}

/* Where the rule is: its entry in the inode-rule hash and its place in
 * the exit rules' list, none when it is not there. */
struct Found {
	struct audit_entry *entry = nullptr;
	int bucket = -1;
	struct audit_krule *listed = nullptr;
};

static Found find_rule()
{
	Found f;
	struct audit_entry *e;
	struct audit_krule *r;

	mutex_lock(&audit_filter_mutex);
	for (int h = 0; h < AUDIT_INODE_BUCKETS; h++)
		list_for_each_entry(e, &audit_inode_hash[h], list)
			if (on_file(&e->rule)) {
				f.entry = e;
				f.bucket = h;
			}
	list_for_each_entry(r, &audit_rules_list[AUDIT_FILTER_EXIT], list)
		if (on_file(r))
			f.listed = r;
	mutex_unlock(&audit_filter_mutex);
	return f;
}

/* Creates file, as an open with O_CREAT does. */
static int create_file()
{
	struct file *f = filp_open(file, O_CREAT | O_WRONLY, 0600);

	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	fput(f);
	task_work_run();
	flush_delayed_fput();
	return 0;
}

static struct task_struct *copy_fail_task;

/* Only a rule copy made by this test's task under the rule mutex fails:
 * the watch update is the one place that copies rules. */
static bool fail_rule_copy(struct kmem_cache *, size_t size, gfp_t)
{
	return current == copy_fail_task && size == sizeof(struct audit_entry) &&
	       __mutex_owner(&audit_filter_mutex) == current;
}

struct CopyCase {
	const char *name;
	bool fail;
};

KTEST(audit, watch_update_and_out_of_memory)
{
	static const CopyCase cases[] = {
		{"memory", false},
		{"no memory", true},
	};

	for (const CopyCase &c : cases) {
		int failures0 = t->failures;
		int n_rules0 = audit_n_rules, signals0 = audit_signals;
		u32 calls0[AUDIT_BITMASK_SIZE];
		memcpy(calls0, audit_exit_calls, sizeof(calls0));

		KTEST_ASSERT_EQ(t, init_mkdir(dir, 0755), 0);
		KTEST_ASSERT_EQ(t, watch_rule_change(AUDIT_ADD_RULE), 0);
		KTEST_EXPECT_EQ(t, audit_n_rules, n_rules0 + 1);
		KTEST_EXPECT_EQ(t, audit_signals, signals0 + 1);
		/* No file yet: the rule waits in the bucket of no inode. */
		Found before = find_rule();
		KTEST_EXPECT(t, before.entry != nullptr && before.listed == &before.entry->rule);
		KTEST_EXPECT_EQ(t, before.bucket, audit_hash_ino((u32)AUDIT_INO_UNSET));

		copy_fail_task = c.fail ? current : nullptr;
		failslab_hook = c.fail ? fail_rule_copy : nullptr;
		int made = create_file();
		failslab_hook = nullptr;
		copy_fail_task = nullptr;
		KTEST_EXPECT_EQ(t, made, 0);

		struct kstat st = {};
		KTEST_EXPECT_EQ(t, init_stat(file, &st, 0), 0);
		Found after = find_rule();
		if (c.fail) {
			/* Dropped from both lists, and counted out. */
			KTEST_EXPECT(t, after.entry == nullptr);
			KTEST_EXPECT(t, after.listed == nullptr);
			KTEST_EXPECT_EQ(t, audit_n_rules, n_rules0);
			KTEST_EXPECT_EQ(t, audit_signals, signals0);
			KTEST_EXPECT(t, !memcmp(audit_exit_calls, calls0, sizeof(calls0)));
			KTEST_EXPECT_EQ(t, watch_rule_change(AUDIT_DEL_RULE), -ENOENT);
		} else {
			/* A copy on the new inode took the rule's place. */
			KTEST_EXPECT(t, after.entry != nullptr && after.entry != before.entry);
			KTEST_EXPECT(t, after.entry && after.listed == &after.entry->rule);
			KTEST_EXPECT_EQ(t, after.bucket, audit_hash_ino((u32)st.ino));
			KTEST_EXPECT(t, after.entry && audit_watch_compare(after.entry->rule.watch, st.ino, st.dev));
			KTEST_EXPECT_EQ(t, audit_n_rules, n_rules0 + 1);
			KTEST_EXPECT_EQ(t, watch_rule_change(AUDIT_DEL_RULE), 0);
			KTEST_EXPECT_EQ(t, audit_n_rules, n_rules0);
			KTEST_EXPECT_EQ(t, audit_signals, signals0);
		}
		init_unlink(file);
		init_rmdir(dir);
		if (t->failures != failures0)
			pr_err("ktest: in case %s\n", c.name);
	}
}

} // namespace audit_watch_ktest
