/* In-kernel tests: cases compiled into the test image (vmkorvu-test, never
 * the shipped one) and run at start-up when the boot option "ktest" is
 * given ("ktest=PREFIX" runs only the cases whose "suite.name" starts with
 * PREFIX). Results go to the kernel log:
 *   ktest: running N cases
 *   ktest: ok suite.name
 *   ktest: skip suite.name: reason
 *   ktest: FAIL suite.name: file:line: expression [(values)]
 *   ktest: summary: N passed, M failed, K skipped
 *
 * A destructive case (KTEST_DESTRUCTIVE) ends the run on purpose (an oops,
 * a panic): it runs only when the filter names it, never under a bare
 * "ktest".
 *
 * A report of the lock-order checker (a possible deadlock) while a case
 * runs fails the case, and one before the cases fails the run.
 *
 * KTEST_EXPECT* record a failure and go on; KTEST_ASSERT* record it and
 * return from the function they are written in, so use them in the case's
 * own body (in a helper they only leave the helper). KTEST_SKIP ends the
 * case as skipped, with a reason. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

struct ktest {
	const char *name;
	int failures;
	const char *skip_reason;
	/* Possible deadlocks the case provokes on purpose; any other report
	 * of the lock-order checker while it runs fails it. */
	unsigned int lock_reports_expected;
	/* Warnings the case provokes on purpose; any other warning printed
	 * while it runs fails it. */
	unsigned int warnings_expected;
};

/* Case flags. */
#define KTEST_F_DESTRUCTIVE 0x1

struct ktest_case {
	const char *suite;
	const char *name;
	void (*run)(struct ktest *t);
	unsigned int flags;
};

extern "C" {
extern const struct ktest_case __ktest_cases_start[], __ktest_cases_end[];

void ktest_fail(struct ktest *t, const char *file, int line, const char *what);
/* A failed comparison: both operands' text and their values. */
void ktest_fail_cmp(struct ktest *t, const char *file, int line, const char *a_text, const char *op,
		    const char *b_text, const char *a_val, const char *b_val);
void ktest_skip(struct ktest *t, const char *reason);
/* The case provokes n more reports of the lock-order checker on purpose. */
void ktest_expect_lock_reports(struct ktest *t, unsigned int n);
/* The case provokes n more warnings on purpose. */
void ktest_expect_warnings(struct ktest *t, unsigned int n);
/* Whether any line of the kernel log holds the text. */
bool ktest_log_has(const char *text);
bool ktest_requested(void);
/* Runs the selected cases; returns the number that failed. */
int ktest_run_all(void);
/* Runs one case with the runner's checks after it (lock reports,
 * warnings, locks left held); its verdict is in t. */
void ktest_run_case(const struct ktest_case *c, struct ktest *t);
}

#define __KTEST_DEFINE(suite, name, flags)                                                  \
	static void ktest_##suite##_##name(struct ktest *t);                                \
	static const struct ktest_case ktest_case_##suite##_##name __used                   \
		__section(".ktest_cases") __aligned(8) = {#suite, #name, ktest_##suite##_##name, \
							  flags};                                   \
	static void ktest_##suite##_##name(struct ktest *t)

#define KTEST(suite, name) __KTEST_DEFINE(suite, name, 0)
#define KTEST_DESTRUCTIVE(suite, name) __KTEST_DEFINE(suite, name, KTEST_F_DESTRUCTIVE)

#define KTEST_EXPECT(t, cond)                                     \
	do {                                                      \
		if (!(cond))                                      \
			ktest_fail(t, __FILE__, __LINE__, #cond); \
	} while (0)

#define KTEST_ASSERT(t, cond)                                     \
	do {                                                      \
		if (!(cond)) {                                    \
			ktest_fail(t, __FILE__, __LINE__, #cond); \
			return;                                   \
		}                                                 \
	} while (0)

#define KTEST_SKIP(t, reason)             \
	do {                              \
		ktest_skip(t, reason);    \
		return;                   \
	} while (0)

#ifdef __cplusplus
/* Formats a compared value for a failure line: integers in decimal and
 * hex, pointers as raw addresses, booleans by name, strings quoted. */
struct ktest_value {
	char text[48];
};

extern "C" {
void ktest_format_signed(struct ktest_value *v, long long x);
void ktest_format_unsigned(struct ktest_value *v, unsigned long long x);
void ktest_format_pointer(struct ktest_value *v, const void *p);
void ktest_format_string(struct ktest_value *v, const char *s);
}

/* The few type traits the checks need (the image has no C++ library). */
template <typename T> constexpr int __ktest_int_kind = 0; /* 0 not an integer, 1 signed, 2 unsigned */
#define __KTEST_INT(type, kind) template <> constexpr int __ktest_int_kind<type> = kind
__KTEST_INT(char, (char)-1 < 0 ? 1 : 2);
__KTEST_INT(signed char, 1);
__KTEST_INT(short, 1);
__KTEST_INT(int, 1);
__KTEST_INT(long, 1);
__KTEST_INT(long long, 1);
__KTEST_INT(unsigned char, 2);
__KTEST_INT(unsigned short, 2);
__KTEST_INT(unsigned int, 2);
__KTEST_INT(unsigned long, 2);
__KTEST_INT(unsigned long long, 2);
#undef __KTEST_INT

template <typename T> static inline ktest_value ktest_format(T x)
{
	ktest_value v;

	if constexpr (__is_same(T, bool))
		ktest_format_string(&v, x ? "true" : "false");
	else if constexpr (__ktest_int_kind<T> == 1 || __is_enum(T))
		ktest_format_signed(&v, (long long)x);
	else if constexpr (__ktest_int_kind<T> == 2)
		ktest_format_unsigned(&v, (unsigned long long)x);
	else
		ktest_format_pointer(&v, (const void *)x);
	return v;
}

/* Evaluates each operand once; true when the comparison holds. */
template <typename A, typename B, typename Cmp>
static inline bool ktest_compare(struct ktest *t, const char *file, int line, A a, B b, const char *a_text,
				 const char *op, const char *b_text, Cmp cmp)
{
	if (cmp(a, b))
		return true;
	ktest_fail_cmp(t, file, line, a_text, op, b_text, ktest_format(a).text, ktest_format(b).text);
	return false;
}

/* Integers compare as the language compares them (the usual conversions),
 * spelled out so that a literal operand does not draw a sign warning once
 * it has become a template parameter. */
#define __KTEST_CMP_FN(op)                                                                  \
	[](auto x, auto y) {                                                                \
		if constexpr (__ktest_int_kind<decltype(x)> && __ktest_int_kind<decltype(y)>) { \
			using C = decltype(false ? x : y);                                  \
			return (C)x op (C)y;                                                \
		} else {                                                                    \
			return x op y;                                                      \
		}                                                                           \
	}

#define __KTEST_CMP(t, a, op, b) \
	ktest_compare(t, __FILE__, __LINE__, (a), (b), #a, #op, #b, __KTEST_CMP_FN(op))

#define KTEST_EXPECT_EQ(t, a, b) ((void)__KTEST_CMP(t, a, ==, b))
#define KTEST_EXPECT_NE(t, a, b) ((void)__KTEST_CMP(t, a, !=, b))
#define KTEST_EXPECT_LT(t, a, b) ((void)__KTEST_CMP(t, a, <, b))
#define KTEST_EXPECT_LE(t, a, b) ((void)__KTEST_CMP(t, a, <=, b))
#define KTEST_EXPECT_GT(t, a, b) ((void)__KTEST_CMP(t, a, >, b))
#define KTEST_EXPECT_GE(t, a, b) ((void)__KTEST_CMP(t, a, >=, b))

#define __KTEST_ASSERT_CMP(t, a, op, b)          \
	do {                                     \
		if (!__KTEST_CMP(t, a, op, b))   \
			return;                  \
	} while (0)

#define KTEST_ASSERT_EQ(t, a, b) __KTEST_ASSERT_CMP(t, a, ==, b)
#define KTEST_ASSERT_NE(t, a, b) __KTEST_ASSERT_CMP(t, a, !=, b)
#define KTEST_ASSERT_LT(t, a, b) __KTEST_ASSERT_CMP(t, a, <, b)
#define KTEST_ASSERT_LE(t, a, b) __KTEST_ASSERT_CMP(t, a, <=, b)
#define KTEST_ASSERT_GT(t, a, b) __KTEST_ASSERT_CMP(t, a, >, b)
#define KTEST_ASSERT_GE(t, a, b) __KTEST_ASSERT_CMP(t, a, >=, b)

/* Strings compare by content; NULL equals only NULL. */
extern "C" bool ktest_streq(struct ktest *t, const char *file, int line, const char *a, const char *b,
			    const char *a_text, const char *b_text);
#define KTEST_EXPECT_STREQ(t, a, b) ((void)ktest_streq(t, __FILE__, __LINE__, (a), (b), #a, #b))
#define KTEST_ASSERT_STREQ(t, a, b)                                                 \
	do {                                                                        \
		if (!ktest_streq(t, __FILE__, __LINE__, (a), (b), #a, #b))          \
			return;                                                     \
	} while (0)
#endif
