/* Checks for the programs that end in "PROG: N checks, M failed": a
 * failed check prints one "PROG: FAIL" line with its message and errno;
 * PROG is the CHECK_PROG the program defines before including this. */
#pragma once

#include <errno.h>
#include <stdio.h>

static int checks, failed;

#define CHECK(cond, ...)                                      \
	do {                                                  \
		checks++;                                     \
		if (!(cond)) {                                \
			failed++;                             \
			printf(CHECK_PROG ": FAIL " __VA_ARGS__); \
			printf(" (errno %d)\n", errno);       \
		}                                             \
	} while (0)

/* The closing line; the exit status: 1 when a check failed. */
static inline int check_summary(void)
{
	printf(CHECK_PROG ": %d checks, %d failed\n", checks, failed);
	return failed ? 1 : 0;
}
