/* The seconds-only time record of utime. */
#pragma once

#include <korvu/types.h>

struct utimbuf {
	s64 actime;
	s64 modtime;
};

struct old_utimbuf32 {
	s32 actime;
	s32 modtime;
};

static_assert(sizeof(struct utimbuf) == 16);
static_assert(sizeof(struct old_utimbuf32) == 8);
