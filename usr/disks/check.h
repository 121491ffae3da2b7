/* Checks for the disks' checkers: a failed check prints one
 * "PROG: FAIL" line saying where and why and counts; PROG is the
 * CHECK_PROG the program defines before including this. */
#pragma once

#include <stdio.h>

static int failures;

#define CHECK(cond, ...)                                                        \
	do {                                                                    \
		if (!(cond)) {                                                  \
			printf(CHECK_PROG ": FAIL %s:%d: ", __func__, __LINE__); \
			printf(__VA_ARGS__);                                    \
			printf("\n");                                           \
			failures++;                                             \
		}                                                               \
	} while (0)
