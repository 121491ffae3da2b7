// The runner of the in-kernel tests.
#include <korvu/debug_exit.h>
#include <korvu/init.h>
#include <korvu/ktest.h>
#include <korvu/printk.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

extern "C" {

static bool ktest_enabled;
static char ktest_filter[64];

/* "ktest" runs every case, "ktest=PREFIX" the matching ones. */
static int __init ktest_setup(char *arg)
{
	ktest_enabled = true;
	if (arg)
		strscpy(ktest_filter, arg, sizeof(ktest_filter));
	return 0;
}
early_param("ktest", ktest_setup);

bool ktest_requested(void) { return ktest_enabled; }

void ktest_fail(struct ktest *t, const char *file, int line, const char *what)
{
	t->failures++;
	pr_err("ktest: FAIL %s: %s:%d: %s\n", t->name, file, line, what);
}

/* Suites named "fatal..." end the run (an oops, a panic): they run only
 * when the filter names them. */
static bool ktest_selected(const char *full_name)
{
	size_t len = strlen(ktest_filter);

	if (!len)
		return strncmp(full_name, "fatal", 5) != 0;
	return strncmp(full_name, ktest_filter, len) == 0;
}

int ktest_run_all(void)
{
	int passed = 0, failed = 0;

	for (const struct ktest_case *c = __ktest_cases_start; c < __ktest_cases_end; c++) {
		char full_name[96];
		struct ktest t = {full_name, 0};

		snprintf(full_name, sizeof(full_name), "%s.%s", c->suite, c->name);
		if (!ktest_selected(full_name))
			continue;
		c->run(&t);
		if (t.failures) {
			failed++;
		} else {
			passed++;
			pr_info("ktest: ok %s\n", full_name);
		}
	}
	pr_info("ktest: summary: %d passed, %d failed\n", passed, failed);
	return failed;
}

/* The tests run once every initcall before them has run, just before the
 * init program would be chosen, and end the run with their verdict. */
static int __init ktest_late_run(void)
{
	if (ktest_requested())
		debug_exit(ktest_run_all() ? DEBUG_EXIT_TEST_FAILED : DEBUG_EXIT_HALT);
	return 0;
}
late_initcall_sync(ktest_late_run);

} // extern "C"
