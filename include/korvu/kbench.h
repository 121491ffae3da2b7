/* In-kernel benchmarks: cases compiled into the test image and run at
 * start-up when the boot option "kbench" is given ("kbench=PREFIX" runs the
 * cases whose name starts with PREFIX). Under QEMU with "-icount shift=0"
 * the time-stamp counter advances by one per executed instruction, so the
 * figures are exact guest instruction counts, the same on every run:
 *   kbench: NAME: N instructions/op (M ops)
 *   kbench: summary: N cases
 *
 * A case does its operation `ops` times and may set up before and tear down
 * after the measured loop by bracketing it with kbench_start() and
 * kbench_stop(); without them the whole call is measured. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

struct kbench {
	const char *name;
	unsigned long ops;
	u64 start, stop;
	const char *skip_reason;
};

struct kbench_case {
	const char *name;
	void (*run)(struct kbench *b);
	unsigned long ops;
};

extern "C" {
extern const struct kbench_case __kbench_cases_start[], __kbench_cases_end[];

void kbench_start(struct kbench *b);
void kbench_stop(struct kbench *b);
}

#define KBENCH(name, nr_ops)                                                               \
	static void kbench_##name(struct kbench *b);                                       \
	static const struct kbench_case kbench_case_##name __used __section(".kbench_cases") \
		__aligned(8) = {#name, kbench_##name, nr_ops};                             \
	static void kbench_##name(struct kbench *b)

#define KBENCH_SKIP(b, reason)            \
	do {                              \
		(b)->skip_reason = reason; \
		return;                   \
	} while (0)
