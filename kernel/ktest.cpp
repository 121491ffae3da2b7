// The runner of the in-kernel tests (test image only).
#include <korvu/sched.h>
#include <korvu/debug_exit.h>
#include <korvu/init.h>
#include <korvu/kmsg_dump.h>
#include <korvu/initramfs.h>
#include <korvu/ktest.h>
#include <korvu/lockdep.h>
#include <korvu/mutex.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "locking/locking.h"

extern "C" {

static bool ktest_enabled;
/* Room for the prefixes of several suites: the test runner boots a group
 * of suites at once. A filter cut short here would leave cases out, which
 * the runner sees in the count. */
static char ktest_filter[1024];

/* "ktest" runs every case, "ktest=PREFIX[,PREFIX...]" those matching any
 * of the prefixes. */
static int __init ktest_setup(char *arg)
{
	ktest_enabled = true;
	if (arg && strscpy(ktest_filter, arg, sizeof(ktest_filter)) < 0)
		pr_err("ktest: the filter is longer than %zu bytes\n", sizeof(ktest_filter) - 1);
	return 0;
}
early_param("ktest", ktest_setup);

bool ktest_requested(void) { return ktest_enabled; }

void ktest_fail(struct ktest *t, const char *file, int line, const char *what)
{
	t->failures++;
	pr_err("ktest: FAIL %s: %s:%d: %s\n", t->name, file, line, what);
}

void ktest_fail_cmp(struct ktest *t, const char *file, int line, const char *a_text, const char *op,
		    const char *b_text, const char *a_val, const char *b_val)
{
	t->failures++;
	pr_err("ktest: FAIL %s: %s:%d: %s %s %s (%s vs %s)\n", t->name, file, line, a_text, op, b_text, a_val,
	       b_val);
}

void ktest_skip(struct ktest *t, const char *reason) { t->skip_reason = reason ? reason : ""; }

void ktest_expect_lock_reports(struct ktest *t, unsigned int n) { t->lock_reports_expected += n; }

void ktest_expect_warnings(struct ktest *t, unsigned int n) { t->warnings_expected += n; }

bool ktest_log_has(const char *text)
{
	static char line[512];
	struct kmsg_dump_iter iter;
	size_t len;

	kmsg_dump_rewind(&iter);
	while (kmsg_dump_get_line(&iter, false, line, sizeof(line) - 1, &len)) {
		line[len] = '\0';
		if (strstr(line, text))
			return true;
	}
	return false;
}

void ktest_format_signed(struct ktest_value *v, long long x)
{
	if (x >= -9 && x <= 9)
		snprintf(v->text, sizeof(v->text), "%lld", x);
	else
		snprintf(v->text, sizeof(v->text), "%lld = 0x%llx", x, (unsigned long long)x);
}

void ktest_format_unsigned(struct ktest_value *v, unsigned long long x)
{
	if (x <= 9)
		snprintf(v->text, sizeof(v->text), "%llu", x);
	else
		snprintf(v->text, sizeof(v->text), "%llu = 0x%llx", x, x);
}

void ktest_format_pointer(struct ktest_value *v, const void *p) { snprintf(v->text, sizeof(v->text), "%px", p); }

void ktest_format_string(struct ktest_value *v, const char *s)
{
	if (s)
		snprintf(v->text, sizeof(v->text), "\"%s\"", s);
	else
		strscpy(v->text, "NULL", sizeof(v->text));
}

bool ktest_streq(struct ktest *t, const char *file, int line, const char *a, const char *b, const char *a_text,
		 const char *b_text)
{
	struct ktest_value va, vb;

	if (a == b || (a && b && !strcmp(a, b)))
		return true;
	ktest_format_string(&va, a);
	ktest_format_string(&vb, b);
	ktest_fail_cmp(t, file, line, a_text, "==", b_text, va.text, vb.text);
	return false;
}

/* A bare "ktest" runs every case that leaves the machine running; a
 * destructive one runs only when the filter names it. */
static bool ktest_selected(const struct ktest_case *c, const char *full_name)
{
	if (!ktest_filter[0])
		return !(c->flags & KTEST_F_DESTRUCTIVE);
	for (const char *p = ktest_filter; *p;) {
		const char *end = strchrnul(p, ',');
		size_t len = end - p;

		if (len && strncmp(full_name, p, len) == 0)
			return true;
		p = *end ? end + 1 : end;
	}
	return false;
}

static void ktest_full_name(const struct ktest_case *c, char *buf, size_t size)
{
	snprintf(buf, size, "%s.%s", c->suite, c->name);
}

/* A case that returns holding a lock (an assertion that ended it inside
 * a locked section) fails: each lock is named, and the mutexes among them
 * (the routing-netlink lock, say) are given back, so that the next case
 * taking one fails or passes on its own instead of waiting for good.
 * Spinning locks cannot be put right from here: they are only named. */
static void release_left_held(struct ktest *t)
{
#ifdef CONFIG_DEBUG_SPINLOCK
	struct lock_holders *lists[2] = {lockdep_task_holders(), lockdep_cpu_holders()};

	for (struct lock_holders *h : lists) {
		while (READ_ONCE(h->nr)) {
			const struct held_lock held = h->held[h->nr - 1];

			pr_err("ktest: %s returned holding the lock taken at %pS\n", t->name, (void *)held.ip);
			t->failures++;
			if (!(held.flags & LOCKDEP_MUTEX))
				break;
			mutex_unlock((struct mutex *)held.lock);
		}
	}
#endif
}

/* Inlined into the runner: traces that tests check name the case and
 * then the runner itself. */
static __always_inline void run_case(const struct ktest_case *c, struct ktest *t)
{
	unsigned int reports = lockdep_reports();
	unsigned int warnings = (unsigned int)atomic_read(&warn_count);

	c->run(t);
	release_left_held(t);
	reports = lockdep_reports() - reports;
	warnings = (unsigned int)atomic_read(&warn_count) - warnings;
	if (reports != t->lock_reports_expected)
		ktest_fail_cmp(t, __FILE__, __LINE__, "possible deadlocks reported", "==", "expected",
			       ktest_format(reports).text, ktest_format(t->lock_reports_expected).text);
	/* A warning from another processor or a worker counts for the case
	 * during which it was printed. */
	if (warnings != t->warnings_expected)
		ktest_fail_cmp(t, __FILE__, __LINE__, "warnings printed", "==", "expected",
			       ktest_format(warnings).text, ktest_format(t->warnings_expected).text);
}

void ktest_run_case(const struct ktest_case *c, struct ktest *t) { run_case(c, t); }

/* Kept in one piece: traces that tests check name the runner, never a
 * split-off ".cold" part of it. */
__attribute__((optimize("no-reorder-blocks-and-partition"))) int ktest_run_all(void)
{
	int passed = 0, failed = 0, skipped = 0, selected = 0;
	char full_name[96];

	for (const struct ktest_case *c = __ktest_cases_start; c < __ktest_cases_end; c++) {
		ktest_full_name(c, full_name, sizeof(full_name));
		selected += ktest_selected(c, full_name);
	}
	/* The count lets a runner tell a filter that matched nothing, or
	 * fewer cases than it expected, from a clean run. */
	pr_info("ktest: running %d cases\n", selected);
	if (lockdep_reports()) {
		pr_err("ktest: FAIL start-up: a possible deadlock was reported before the cases\n");
		failed++;
	}
	if (atomic_read(&warn_count)) {
		pr_err("ktest: FAIL start-up: %d warnings before the cases\n", atomic_read(&warn_count));
		failed++;
	}

	/* Cases run on the first online processor, as they would with
	 * one processor: many read per-CPU state more than once, and the
	 * balancer could otherwise move them between the reads. Cases about
	 * other processors start threads of their own. */
	unsigned int home = cpumask_first(cpu_online_mask);

	for (const struct ktest_case *c = __ktest_cases_start; c < __ktest_cases_end; c++) {
		struct ktest t = {full_name, 0, nullptr, 0, 0};

		ktest_full_name(c, full_name, sizeof(full_name));
		if (!ktest_selected(c, full_name))
			continue;
		set_cpus_allowed_ptr(current, cpumask_of(home));
		run_case(c, &t);
		if (t.failures) {
			/* Every case ends in a line of its own, so that a reader of
			 * a run holding several suites can tell whose output each
			 * line between two cases is. */
			failed++;
			pr_info("ktest: failed %s\n", full_name);
		} else if (t.skip_reason) {
			skipped++;
			pr_info("ktest: skip %s: %s\n", full_name, t.skip_reason);
		} else {
			passed++;
			pr_info("ktest: ok %s\n", full_name);
		}
	}
	pr_info("ktest: summary: %d passed, %d failed, %d skipped\n", passed, failed, skipped);
	return failed;
}

/* The tests run once every initcall before them has run, just before the
 * init program would be chosen, and end the run with their verdict. The
 * initramfs is unpacked first: its files and the work of unpacking them
 * (allocations, deferred frees) are settled before any case counts. */
static int __init ktest_late_run(void)
{
	if (!ktest_requested())
		return 0;
	wait_for_initramfs();
	int failed = ktest_run_all();
	/* Another processor may own the console and still be sending the
	 * last lines, the verdict among them: stopping now would cut them. */
	pr_flush(1000, true);
	debug_exit(failed ? DEBUG_EXIT_TEST_FAILED : DEBUG_EXIT_HALT);
	return 0;
}
late_initcall_sync(ktest_late_run);

} // extern "C"
