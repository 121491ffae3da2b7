/* The adjtimex record, its mode and status bits and the clock states. */
#pragma once

#include <korvu/types.h>

/* Lays out the clock-adjustment record in a 64-bit and a 32-bit form, with the constants that go
   in its modes and status fields. The modes bits select which settings a call changes, and the
   record also carries the clock's present values back. The two forms place the same fields at
   different offsets (tick is at 88 in one and 44 in the other), so converting between them has to
   go field by field. */
struct __kernel_timex_timeval {
	s64 tv_sec;
	long long tv_usec;
};

struct __kernel_timex {
	unsigned int modes;
	/* Unnamed bit-fields hold the place of padding and cannot be assigned, so code that needs
	   these bytes zero must clear the record as raw memory. */
	int : 32;
	long long offset;
	long long freq;
	long long maxerror;
	long long esterror;
	int status;
	int : 32;
	long long constant;
	long long precision;
	long long tolerance;
	struct __kernel_timex_timeval time;
	long long tick;
	long long ppsfreq;
	long long jitter;
	int shift;
	int : 32;
	long long stabil;
	long long jitcnt;
	long long calcnt;
	long long errcnt;
	long long stbcnt;
	int tai;
	int : 32;
	int : 32;
	int : 32;
	int : 32;
	int : 32;
	int : 32;
	int : 32;
	int : 32;
	int : 32;
	int : 32;
	int : 32;
};
static_assert(sizeof(struct __kernel_timex) == 208);
static_assert(__builtin_offsetof(struct __kernel_timex, time) == 72);
static_assert(__builtin_offsetof(struct __kernel_timex, tick) == 88);
static_assert(__builtin_offsetof(struct __kernel_timex, shift) == 112);
static_assert(__builtin_offsetof(struct __kernel_timex, tai) == 160);

/* Mode bits. */
#define TIMEX_OFFSET 0x0001
#define TIMEX_FREQUENCY 0x0002
#define TIMEX_MAXERROR 0x0004
#define TIMEX_ESTERROR 0x0008
#define TIMEX_STATUS 0x0010
#define TIMEX_TIMECONST 0x0020
#define TIMEX_TAI 0x0080
#define TIMEX_SETOFFSET 0x0100
#define TIMEX_MICRO 0x1000
#define TIMEX_NANO 0x2000
#define TIMEX_TICK 0x4000
#define TIMEX_ADJTIME 0x8000
/* This is TIMEX_ADJTIME | TIMEX_OFFSET, while the read form below adds 0x2000, the same bit as
   TIMEX_NANO. That bit therefore cannot be interpreted without looking at TIMEX_ADJTIME first. */
#define TIMEX_OFFSET_SINGLESHOT 0x8001
#define TIMEX_OFFSET_SS_READ 0xa001

/* Status bits. */
#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
/* The read-only half starts here: the eight bits from 0x0100 to 0x8000 make up 0xff00. Of a
   written status of 0x2041, only 0x0041 (STA_PLL and STA_UNSYNC) can take effect. */
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#define STA_NANO 0x2000
#define STA_MODE 0x4000
#define STA_CLK 0x8000
/* Bits a status write cannot change. (The host's C library defines the
 * same value as a sum of the bits.) */
#ifndef STA_RONLY
#define STA_RONLY 0xff00
#endif

/* Clock states. */
#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5

/* The 32-bit compatibility form: the same fields, 32 bits each. */
struct old_timex32 {
	u32 modes;
	s32 offset;
	s32 freq;
	s32 maxerror;
	s32 esterror;
	s32 status;
	s32 constant;
	s32 precision;
	s32 tolerance;
	struct {
		/* Holds seconds only up to 2147483647, so a larger 64-bit value does not survive the
		   conversion. */
		s32 tv_sec;
		s32 tv_usec;
	} time;
	s32 tick;
	s32 ppsfreq;
	s32 jitter;
	s32 shift;
	s32 stabil;
	s32 jitcnt;
	s32 calcnt;
	s32 errcnt;
	s32 stbcnt;
	s32 tai;
	s32 : 32;
	s32 : 32;
	s32 : 32;
	s32 : 32;
	s32 : 32;
	s32 : 32;
	s32 : 32;
	s32 : 32;
	s32 : 32;
	s32 : 32;
	s32 : 32;
};
static_assert(sizeof(struct old_timex32) == 128);
static_assert(__builtin_offsetof(struct old_timex32, tick) == 44);
static_assert(__builtin_offsetof(struct old_timex32, tai) == 80);
