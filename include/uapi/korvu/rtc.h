/* The real-time clock device /dev/rtcN: its structures, requests and the
 * event word that read returns. */
#pragma once

#include <stdint.h>

/* The calendar time; tm_mon 0-11, tm_year since 1900. */
struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;
	int tm_year;
	int tm_wday;
	int tm_yday;
	int tm_isdst;
};

struct rtc_wkalrm {
	unsigned char enabled; /* 1: armed */
	unsigned char pending; /* 1: fired, unacknowledged */
	struct rtc_time time;
};

struct rtc_param {
	uint64_t param;
	union {
		uint64_t uvalue;
		int64_t svalue;
		uint64_t ptr;
	};
	uint32_t index;
	uint32_t __pad;
};

#define RTC_AIE_ON 0x7001
#define RTC_AIE_OFF 0x7002
#define RTC_UIE_ON 0x7003
#define RTC_UIE_OFF 0x7004
#define RTC_PIE_ON 0x7005
#define RTC_PIE_OFF 0x7006
#define RTC_ALM_SET 0x40247007u
#define RTC_ALM_READ 0x80247008u
#define RTC_RD_TIME 0x80247009u
#define RTC_SET_TIME 0x4024700au
#define RTC_IRQP_READ 0x8008700bu
#define RTC_IRQP_SET 0x4008700cu
#define RTC_EPOCH_SET 0x4008700eu
#define RTC_WKALM_SET 0x4028700fu
#define RTC_WKALM_RD 0x80287010u
#define RTC_PARAM_GET 0x40187013u
#define RTC_PARAM_SET 0x40187014u

/* 32-bit programs' forms of the requests with a long. */
#define RTC_IRQP_READ32 0x8004700bu
#define RTC_IRQP_SET32 0x4004700cu
#define RTC_EPOCH_SET32 0x4004700eu

/* Event flags in the low byte of the word read; the count is above. */
#define RTC_IRQF 0x80
#define RTC_PF 0x40
#define RTC_AF 0x20
#define RTC_UF 0x10

/* Feature bits (parameter RTC_PARAM_FEATURES). */
#define RTC_FEATURE_ALARM 0
#define RTC_FEATURE_ALARM_RES_MINUTE 1
#define RTC_FEATURE_UPDATE_INTERRUPT 4
#define RTC_FEATURE_CORRECTION 5

#define RTC_PARAM_FEATURES 0
#define RTC_PARAM_CORRECTION 1

#define RTC_MAX_FREQ 8192
