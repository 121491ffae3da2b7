/* In-kernel tests: cases compiled into the image and run at start-up when
 * the boot option "ktest" is given ("ktest=PREFIX" runs only the cases whose
 * "suite.name" starts with PREFIX). Results go to the kernel log:
 *   ktest: ok suite.name
 *   ktest: FAIL suite.name: file:line: expression
 *   ktest: summary: N passed, M failed
 */
#pragma once

#include <korvu/compiler.h>

struct ktest {
	const char *name;
	int failures;
};

struct ktest_case {
	const char *suite;
	const char *name;
	void (*run)(struct ktest *t);
};

extern "C" {
extern const struct ktest_case __ktest_cases_start[], __ktest_cases_end[];

void ktest_fail(struct ktest *t, const char *file, int line, const char *what);
bool ktest_requested(void);
/* Runs the selected cases; returns the number that failed. */
int ktest_run_all(void);
}

#define KTEST(suite, name)                                                          \
	static void ktest_##suite##_##name(struct ktest *t);                        \
	static const struct ktest_case ktest_case_##suite##_##name __used           \
		__section(".ktest_cases") __aligned(8) = {#suite, #name,            \
							  ktest_##suite##_##name}; \
	static void ktest_##suite##_##name(struct ktest *t)

#define KTEST_EXPECT(t, cond)                                        \
	do {                                                         \
		if (!(cond))                                         \
			ktest_fail(t, __FILE__, __LINE__, #cond);    \
	} while (0)

#define KTEST_EXPECT_EQ(t, a, b) KTEST_EXPECT(t, (a) == (b))
