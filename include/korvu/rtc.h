/* Real-time clocks: broken-down calendar time and its helpers, and the
 * class every battery-backed clock registers with. The class multiplexes
 * the clock's one hardware alarm over a queue of timers (the user's alarm,
 * the emulated update event, the alarm timers' wake-up), each driver call
 * serialised by the device's ops_lock. */
#pragma once

#include <korvu/cdev.h>
#include <korvu/device.h>
#include <korvu/hrtimer.h>
#include <korvu/mutex.h>
#include <korvu/spinlock.h>
#include <korvu/time64.h>
#include <korvu/timerqueue.h>
#include <korvu/types.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/rtc.h>

struct module;
struct seq_file;
struct fasync_struct;
struct rtc_device;

struct rtc_timer {
	struct timerqueue_node node;
	ktime_t period; /* 0: one-shot */
	void (*func)(struct rtc_device *rtc);
	struct rtc_device *rtc;
	int enabled; /* 1 while queued */
};

/* Driver operations; each gets the driver's device, and any may be NULL. */
struct rtc_class_ops {
	int (*ioctl)(struct device *, unsigned int, unsigned long);
	int (*read_time)(struct device *, struct rtc_time *);
	int (*set_time)(struct device *, struct rtc_time *);
	int (*read_alarm)(struct device *, struct rtc_wkalrm *);
	int (*set_alarm)(struct device *, struct rtc_wkalrm *);
	int (*proc)(struct device *, struct seq_file *);
	int (*alarm_irq_enable)(struct device *, unsigned int enabled);
	int (*read_offset)(struct device *, long *offset);
	int (*set_offset)(struct device *, long offset);
	int (*param_get)(struct device *, struct rtc_param *param);
	int (*param_set)(struct device *, struct rtc_param *param);
};

#define RTC_FLAG_BUSY 0
#define RTC_FLAG_NO_CDEV 1

#define RTC_FEAT_ALARM 0
#define RTC_FEAT_ALARM_MINUTES 1
#define RTC_FEAT_UPDATE_IRQ 4
#define RTC_FEAT_OFFSET 5

#define RTC_DEVICE_NAME_SIZE 20

struct rtc_device {
	struct device dev;
	struct module *owner;
	int id;
	const struct rtc_class_ops *ops;
	struct mutex ops_lock; /* every driver call, the queue, the timers */
	struct cdev char_dev;
	unsigned long flags;
	unsigned long irq_data; /* events for readers, under irq_lock */
	spinlock_t irq_lock;
	wait_queue_head_t irq_queue;
	struct fasync_struct *async_queue;
	int irq_freq;
	int max_user_freq;
	struct timerqueue_head timerqueue;
	struct rtc_timer aie_timer;
	struct rtc_timer uie_rtctimer;
	struct hrtimer pie_timer;
	int pie_enabled;
	struct work_struct irqwork;
	unsigned long set_offset_nsec;
	unsigned long features[1];
	time64_t range_min;
	timeu64_t range_max;
	timeu64_t alarm_offset_max;
	time64_t start_secs;
	time64_t offset_secs;
	bool set_start_time;
};

#define to_rtc_device(d) container_of(d, struct rtc_device, dev)

/* A clock's span when it has no known limit. */
#define RTC_TIMESTAMP_BEGIN_0000 -62167219200ULL
#define RTC_TIMESTAMP_BEGIN_1900 -2208988800LL
#define RTC_TIMESTAMP_BEGIN_2000 946684800LL
#define RTC_TIMESTAMP_END_2063 2966371199LL
#define RTC_TIMESTAMP_END_2079 3471292799LL
#define RTC_TIMESTAMP_END_2099 4102444799LL
#define RTC_TIMESTAMP_END_2199 7258118399LL
#define RTC_TIMESTAMP_END_9999 253402300799ULL


extern "C" {
extern const unsigned char rtc_days_in_month[12];
extern const unsigned short rtc_ydays[2][13];

/* Days in month (0-11) of a full year. */
int rtc_month_days(unsigned int month, unsigned int year);
/* Day of the year counted from 0. */
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
int rtc_valid_tm(struct rtc_time *tm);
time64_t rtc_tm_to_time64(struct rtc_time *tm);
void rtc_time64_to_tm(time64_t time, struct rtc_time *tm);
ktime_t rtc_tm_to_ktime(struct rtc_time tm);
struct rtc_time rtc_ktime_to_tm(ktime_t kt);
}

static inline bool is_leap_year(unsigned int year)
{
	return (!(year % 4) && (year % 100)) || !(year % 400);
}

extern "C" {
extern const struct class_ rtc_class;
extern int rtc_hctosys_ret;

struct rtc_device *devm_rtc_allocate_device(struct device *dev);
int __devm_rtc_register_device(struct module *owner, struct rtc_device *rtc);
struct rtc_device *devm_rtc_device_register(struct device *dev, const char *name, const struct rtc_class_ops *ops,
					    struct module *owner);
struct rtc_device *rtc_class_open(const char *name);
void rtc_class_close(struct rtc_device *rtc);

int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm);
int __rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm);
int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm);
int rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int __rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int rtc_initialize_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int rtc_alarm_irq_enable(struct rtc_device *rtc, unsigned int enabled);
int rtc_update_irq_enable(struct rtc_device *rtc, unsigned int enabled);
int rtc_irq_set_state(struct rtc_device *rtc, int enabled);
int rtc_irq_set_freq(struct rtc_device *rtc, int freq);
int rtc_read_offset(struct rtc_device *rtc, long *offset);
int rtc_set_offset(struct rtc_device *rtc, long offset);
void rtc_update_irq(struct rtc_device *rtc, unsigned long num, unsigned long events);

void rtc_timer_init(struct rtc_timer *timer, void (*f)(struct rtc_device *r), struct rtc_device *rtc);
int rtc_timer_start(struct rtc_device *rtc, struct rtc_timer *timer, ktime_t expires, ktime_t period);
void rtc_timer_cancel(struct rtc_device *rtc, struct rtc_timer *timer);
void rtc_timer_do_work(struct work_struct *work);
void rtc_aie_update_irq(struct rtc_device *rtc);
void rtc_uie_update_irq(struct rtc_device *rtc);
enum hrtimer_restart rtc_pie_update_irq(struct hrtimer *timer);

/* The character device, sysfs and /proc faces of a clock. */
void rtc_dev_init(void);
void rtc_dev_prepare(struct rtc_device *rtc);
extern const struct attribute_group *rtc_attr_groups[];
void rtc_proc_add_device(struct rtc_device *rtc);
void rtc_proc_del_device(struct rtc_device *rtc);
}

#define devm_rtc_register_device(rtc) __devm_rtc_register_device(nullptr, rtc)
