/* The Motorola MC146818-compatible CMOS clock of the PC: its register
 * layout, the lock around the shared CMOS index port, and the time access
 * that avoids the clock's once-a-second update cycle. */
#pragma once

#include <korvu/spinlock.h>
#include <korvu/types.h>

struct rtc_time;
struct platform_device;

/* CMOS index and data ports. */
#define RTC_PORT(x) (0x70 + (x))

#define RTC_SECONDS 0
#define RTC_SECONDS_ALARM 1
#define RTC_MINUTES 2
#define RTC_MINUTES_ALARM 3
#define RTC_HOURS 4
#define RTC_HOURS_ALARM 5
#define RTC_DAY_OF_WEEK 6
#define RTC_DAY_OF_MONTH 7
#define RTC_MONTH 8
#define RTC_YEAR 9

/* Register A. */
#define RTC_REG_A 10
#define RTC_FREQ_SELECT RTC_REG_A
#define RTC_UIP 0x80
#define RTC_DIV_CTL 0x70
#define RTC_DIV_RESET2 0x70
/* AMD and Hygon: selects the extended register bank. */
#define RTC_AMD_BANK_SELECT 0x10
#define RTC_RATE_SELECT 0x0f

/* Register B. */
#define RTC_REG_B 11
#define RTC_CONTROL RTC_REG_B
#define RTC_SET 0x80
#define RTC_PIE 0x40
#define RTC_AIE 0x20
#define RTC_UIE 0x10
#define RTC_SQWE 0x08
#define RTC_DM_BINARY 0x04
#define RTC_24H 0x02
#define RTC_DST_EN 0x01

/* Register C: reading clears it. */
#define RTC_REG_C 12
#define RTC_INTR_FLAGS RTC_REG_C
#define RTC_IRQF 0x80
#define RTC_PF 0x40
#define RTC_AF 0x20
#define RTC_UF 0x10

/* Register D. */
#define RTC_REG_D 13
#define RTC_VALID RTC_REG_D
#define RTC_VRT 0x80

#define CMOS_READ(addr) rtc_cmos_read(addr)
#define CMOS_WRITE(val, addr) rtc_cmos_write(val, addr)

extern "C" {
/* Held, with interrupts off, around every index-then-data sequence. */
extern spinlock_t rtc_lock;

/* One CMOS register; the caller holds rtc_lock. */
unsigned char rtc_cmos_read(unsigned char addr);
void rtc_cmos_write(unsigned char val, unsigned char addr);

bool mc146818_avoid_UIP(void (*callback)(unsigned char seconds, void *param), int timeout, void *param);
bool mc146818_does_rtc_work(void);
int mc146818_get_time(struct rtc_time *time, int timeout);
int mc146818_set_time(struct rtc_time *time);

/* The CMOS clock's driver, bound to the platform device "rtc_cmos". */
int cmos_init(void);
int cmos_platform_probe(struct platform_device *pdev);
}
