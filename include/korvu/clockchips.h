/* Clock-event devices: programmable timers that interrupt once at a chosen
 * time or at a fixed rate, and the registry the tick chooses them from. */
#pragma once

#include <korvu/ktime.h>
#include <korvu/list.h>
#include <korvu/types.h>

struct cpumask;
struct module;

enum clock_event_state {
	CLOCK_EVT_STATE_DETACHED = 0,
	CLOCK_EVT_STATE_SHUTDOWN = 1,
	CLOCK_EVT_STATE_PERIODIC = 2,
	CLOCK_EVT_STATE_ONESHOT = 3,
	CLOCK_EVT_STATE_ONESHOT_STOPPED = 4,
};

#define CLOCK_EVT_FEAT_PERIODIC 0x000001
#define CLOCK_EVT_FEAT_ONESHOT 0x000002
#define CLOCK_EVT_FEAT_KTIME 0x000004
/* Stops in deep idle: the broadcast device must wake the CPU. */
#define CLOCK_EVT_FEAT_C3STOP 0x000008
/* Stands in for a per-CPU device; the tick comes by broadcast. */
#define CLOCK_EVT_FEAT_DUMMY 0x000010
#define CLOCK_EVT_FEAT_DYNIRQ 0x000020
#define CLOCK_EVT_FEAT_PERCPU 0x000040
#define CLOCK_EVT_FEAT_HRTIMER 0x000080

/* The capability names the tick layer reads. */
#define CLOCK_EVT_CAP_PERIODIC CLOCK_EVT_FEAT_PERIODIC
#define CLOCK_EVT_CAP_ONESHOT CLOCK_EVT_FEAT_ONESHOT
#define CLOCK_EVT_CAP_KTIME CLOCK_EVT_FEAT_KTIME
#define CLOCK_EVT_CAP_STOPS_IN_IDLE CLOCK_EVT_FEAT_C3STOP
#define CLOCK_EVT_CAP_DUMMY CLOCK_EVT_FEAT_DUMMY
#define CLOCK_EVT_CAP_DYNIRQ CLOCK_EVT_FEAT_DYNIRQ
#define CLOCK_EVT_CAP_PERCPU CLOCK_EVT_FEAT_PERCPU
#define CLOCK_EVT_CAP_HRTIMER CLOCK_EVT_FEAT_HRTIMER

/* Owned by its driver, which keeps it alive while it is registered. Only
 * the CPU that uses a device as its tick device programs it or changes its
 * state. */
struct clock_event_device {
	/* Installed by the tick layer, never by the driver. */
	void (*event_handler)(struct clock_event_device *dev);
	int (*set_next_event)(unsigned long evt, struct clock_event_device *dev);
	int (*set_next_ktime)(ktime_t expires, struct clock_event_device *dev);
	/* Absolute expiry last asked for; KTIME_MAX when none. */
	ktime_t next_event;
	u64 max_delta_ns;
	/* Raised at run time when programming keeps failing. */
	u64 min_delta_ns;
	/* Nanoseconds to ticks: (ns * mult) >> shift. */
	u32 mult;
	u32 shift;
	enum clock_event_state state_use_accessors;
	unsigned int features;
	unsigned long retries;

	int (*set_state_periodic)(struct clock_event_device *dev);
	int (*set_state_oneshot)(struct clock_event_device *dev);
	int (*set_state_oneshot_stopped)(struct clock_event_device *dev);
	int (*set_state_shutdown)(struct clock_event_device *dev);
	int (*tick_resume)(struct clock_event_device *dev);

	void (*broadcast)(const struct cpumask *mask);
	void (*suspend)(struct clock_event_device *dev);
	void (*resume)(struct clock_event_device *dev);
	unsigned long min_delta_ticks;
	unsigned long max_delta_ticks;

	const char *name;
	int rating;
	int irq;
	int bound_on;
	const struct cpumask *cpumask;
	struct list_head list;
	struct module *owner;
};

static inline enum clock_event_state clockevent_get_state(const struct clock_event_device *dev)
{
	return dev->state_use_accessors;
}

static inline void clockevent_set_state(struct clock_event_device *dev, enum clock_event_state state)
{
	dev->state_use_accessors = state;
}

static inline bool clockevent_state_detached(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_DETACHED;
}

static inline bool clockevent_state_shutdown(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_SHUTDOWN;
}

static inline bool clockevent_state_periodic(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_PERIODIC;
}

static inline bool clockevent_state_oneshot(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_ONESHOT;
}

static inline bool clockevent_state_oneshot_stopped(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_ONESHOT_STOPPED;
}

extern "C" {
/* For drivers. */
void clockevents_register_device(struct clock_event_device *dev);
void clockevents_config_and_register(struct clock_event_device *dev, u32 freq, unsigned long min_delta,
				     unsigned long max_delta);
u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt);
int clockevents_unbind_device(struct clock_event_device *ced, int cpu);
int clockevents_update_freq(struct clock_event_device *ce, u32 freq);

/* For the tick layer and time keeping. */
int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force);
void clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state);
void clockevents_shutdown(struct clock_event_device *dev);
int clockevents_tick_resume(struct clock_event_device *dev);
void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *newdev);
void __clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *newdev);
int __clockevents_update_freq(struct clock_event_device *dev, u32 freq);
void clockevents_handle_noop(struct clock_event_device *dev);
void clockevents_suspend(void);
void clockevents_resume(void);
void tick_offline_cpu(unsigned int cpu);
void tick_cleanup_dead_cpu(int cpu);

/* What the clockevents sysfs files show and do for a CPU: the name of its
 * tick device, and unbinding a device by name. */
ssize_t clockevents_current_device_show(unsigned int cpu, char *buf);
ssize_t clockevents_unbind_device_store(unsigned int cpu, const char *buf, size_t count);
}
