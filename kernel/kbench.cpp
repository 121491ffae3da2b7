// The runner of the in-kernel benchmarks (test image only).
#include <arch/msr.h>
#include <korvu/debug_exit.h>
#include <korvu/init.h>
#include <korvu/kbench.h>
#include <korvu/printk.h>
#include <korvu/string.h>

extern "C" {

static bool kbench_enabled;
static char kbench_filter[64];

/* "kbench" runs every case, "kbench=PREFIX" the matching ones. */
static int __init kbench_setup(char *arg)
{
	kbench_enabled = true;
	if (arg)
		strscpy(kbench_filter, arg, sizeof(kbench_filter));
	return 0;
}
early_param("kbench", kbench_setup);

void kbench_start(struct kbench *b) { b->start = rdtsc_ordered(); }
void kbench_stop(struct kbench *b) { b->stop = rdtsc_ordered(); }

static void kbench_run_one(const struct kbench_case *c)
{
	struct kbench b = {c->name, c->ops, 0, 0, nullptr};
	u64 t0 = rdtsc_ordered();

	c->run(&b);
	if (b.skip_reason) {
		pr_info("kbench: %s: skipped: %s\n", c->name, b.skip_reason);
		return;
	}
	if (!b.start)
		b.start = t0;
	if (!b.stop)
		b.stop = rdtsc_ordered();
	/* Whole instructions per operation, then hundredths. */
	u64 total = b.stop - b.start;
	u64 per = total / b.ops, frac = (total % b.ops) * 100 / b.ops;

	pr_info("kbench: %s: %llu.%02llu instructions/op (%lu ops)\n", c->name, per, frac, b.ops);
}

/* After the in-kernel tests' turn, before the init program would run. */
static int __init kbench_late_run(void)
{
	int n = 0;
	size_t len = strlen(kbench_filter);

	if (!kbench_enabled)
		return 0;
	for (const struct kbench_case *c = __kbench_cases_start; c < __kbench_cases_end; c++) {
		if (len && strncmp(c->name, kbench_filter, len))
			continue;
		kbench_run_one(c);
		n++;
	}
	pr_info("kbench: summary: %d cases\n", n);
	debug_exit(DEBUG_EXIT_HALT);
}
late_initcall_sync(kbench_late_run);

} // extern "C"
