/* The High Precision Event Timer block: its register layout and what the
 * rest of the system may ask of its driver. */
#pragma once

#include <korvu/interrupt.h>
#include <korvu/types.h>

#define HPET_MMAP_SIZE 1024

#define HPET_ID 0x000
#define HPET_PERIOD 0x004
#define HPET_CFG 0x010
#define HPET_STATUS 0x020
#define HPET_COUNTER 0x0f0

#define HPET_Tn_CFG(n) (0x100 + 0x20 * (n))
#define HPET_Tn_CMP(n) (0x108 + 0x20 * (n))
#define HPET_Tn_ROUTE(n) (0x110 + 0x20 * (n))
#define HPET_T0_CFG HPET_Tn_CFG(0)
#define HPET_T0_CMP HPET_Tn_CMP(0)
#define HPET_T1_CFG HPET_Tn_CFG(1)
#define HPET_T1_CMP HPET_Tn_CMP(1)

#define HPET_ID_NUMBER 0x00001f00
#define HPET_ID_NUMBER_SHIFT 8
#define HPET_ID_64BIT 0x00002000
#define HPET_ID_LEGSUP 0x00008000

#define HPET_CFG_ENABLE 0x001
#define HPET_CFG_LEGACY 0x002

#define HPET_TN_LEVEL 0x0002
#define HPET_TN_ENABLE 0x0004
#define HPET_TN_PERIODIC 0x0008
#define HPET_TN_PERIODIC_CAP 0x0010
#define HPET_TN_64BIT_CAP 0x0020
#define HPET_TN_SETVAL 0x0040
#define HPET_TN_32BIT 0x0100
#define HPET_TN_ROUTE 0x3e00
#define HPET_TN_ROUTE_SHIFT 9
#define HPET_TN_FSB 0x4000
#define HPET_TN_FSB_CAP 0x8000

/* The period register's sane range, in femtoseconds per tick. */
#define HPET_MIN_PERIOD 100000UL
#define HPET_MAX_PERIOD 100000000UL

extern "C" {
extern unsigned long hpet_freq;
extern bool boot_hpet_disable;
extern bool hpet_verbose;
extern bool hpet_msi_disable;
extern unsigned long force_hpet_address;

bool hpet_enable(void);
int hpet_late_init(void);
int is_hpet_enabled(void);
unsigned int hpet_readl(unsigned int a);
void hpet_writel(unsigned int d, unsigned int a);
void hpet_disable(void);
void hpet_restart_counter(void);

/* The emulation of the CMOS clock's interrupt while channel 1 owns its
 * line: the CMOS driver's handler gets the synthesised register C status
 * as its first argument. Each entry does nothing (0) unless the HPET runs
 * in legacy-replacement mode. */
typedef irqreturn_t (*rtc_irq_handler)(int interrupt, void *cookie);
int hpet_register_irq_handler(rtc_irq_handler handler);
void hpet_unregister_irq_handler(rtc_irq_handler handler);
int hpet_rtc_timer_init(void);
int hpet_set_rtc_irq_bit(unsigned long bit_mask);
int hpet_mask_rtc_irq_bit(unsigned long bit_mask);
int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec);
int hpet_set_periodic_freq(unsigned long freq);
int hpet_rtc_dropped_irq(void);
irqreturn_t hpet_rtc_interrupt(int irq, void *dev_id);
}

/* Whether the comparator is ahead of the counter, over wrap-around. */
static inline bool hpet_cnt_ahead(u32 c1, u32 c2) { return (s32)(c2 - c1) < 0; }
