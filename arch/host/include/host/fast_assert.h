/* Assertions for loops that run millions of times in a model test: the
 * plain comparison first, the full assertion (message, streamed context)
 * only when it fails. Test code is compiled without optimisation, where
 * every GoogleTest assertion costs dozens of calls. */
#pragma once

#include <gtest/gtest.h>

#define ASSERT_EQ_FAST(a, b) \
	if ((a) == (b)) {    \
	} else               \
		ASSERT_EQ(a, b)
#define EXPECT_EQ_FAST(a, b) \
	if ((a) == (b)) {    \
	} else               \
		EXPECT_EQ(a, b)
#define ASSERT_TRUE_FAST(c) \
	if (c) {            \
	} else              \
		ASSERT_TRUE(c)
#define ASSERT_FALSE_FAST(c) \
	if (!(c)) {          \
	} else               \
		ASSERT_FALSE(c)
#define EXPECT_TRUE_FAST(c) \
	if (c) {            \
	} else              \
		EXPECT_TRUE(c)
#define EXPECT_GE_FAST(a, b) \
	if ((a) >= (b)) {    \
	} else               \
		EXPECT_GE(a, b)
#define EXPECT_LE_FAST(a, b) \
	if ((a) <= (b)) {    \
	} else               \
		EXPECT_LE(a, b)
