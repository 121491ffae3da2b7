// The High Precision Event Timer block.
//
// One memory-mapped block: a free-running main counter and up to 32
// comparator channels. The counter is a clock source ("hpet", rating 250)
// and the reference the TSC calibration measures against; channel 0 in
// legacy-replacement mode stands in for the PIT as the global tick during
// start-up.
//
// The counter register is slow to read (an uncached bus access), and many
// processors may read the clock source at once: readers share one read
// through a word that holds a lock and the last value read. Channel
// configuration is changed only by the clock-event layer for its own
// channel, so the block itself takes no lock.
//
// Until the HPET legacy tick is settled: the legacy clock event is not
// offered (see hpet_legacy_tick). Until MSI domains and the HPET device:
// channels beyond the legacy pair are only marked as left to the device.
// Until the forced-HPET chipset quirks: a hidden HPET stays hidden.
#define pr_fmt(fmt) "hpet: " fmt

#include <arch/acpi.h>
#include <arch/cpufeature.h>
#include <arch/cpuid.h>
#include <arch/io.h>
#include <arch/msr.h>
#include <arch/processor.h>
#include <arch/setup.h>
#include <arch/special_insns.h>
#include <arch/tsc.h>
#include <korvu/clocksource.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/hpet.h>
#include <korvu/init.h>
#include <korvu/io.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/string.h>

/* The clock-event interface arrives with the tick's own branch; until it
 * is in the tree the legacy channel's device is not built. */
#if __has_include(<korvu/clockchips.h>)
#define HPET_CLOCKEVENTS 1
#include <arch/i8253.h>
#include <korvu/clockchips.h>
#include <korvu/tick.h>
#endif

enum hpet_mode {
	HPET_MODE_UNUSED,
	HPET_MODE_LEGACY,
	HPET_MODE_CLOCKEVT,
	HPET_MODE_DEVICE,
};

struct hpet_channel {
#ifdef HPET_CLOCKEVENTS
	struct clock_event_device evt;
#endif
	unsigned int num;
	unsigned int cpu;
	unsigned int irq;
	unsigned int in_use;
	enum hpet_mode mode;
	unsigned int boot_cfg;
	char name[10];
};

struct hpet_base {
	unsigned int nr_channels;
	unsigned int nr_clockevents;
	unsigned int boot_cfg;
	struct hpet_channel *channels;
};

extern "C" {

unsigned long hpet_freq;
bool boot_hpet_disable;
bool hpet_verbose;
bool hpet_msi_disable;
unsigned long force_hpet_address;

static bool hpet_legacy_int_enabled;
static void __iomem *hpet_virt_address;
static struct hpet_base hpet_base;

/* ---- register access ---- */

unsigned int hpet_readl(unsigned int a) { return readl((const volatile char *)hpet_virt_address + a); }

void hpet_writel(unsigned int d, unsigned int a) { writel(d, (volatile char *)hpet_virt_address + a); }

static inline void hpet_set_mapping(void) { hpet_virt_address = ioremap(hpet_address, HPET_MMAP_SIZE); }

static inline void hpet_clear_mapping(void)
{
	iounmap(hpet_virt_address);
	hpet_virt_address = nullptr;
}

static void _hpet_print_config(const char *function, int line)
{
	u32 i, id, period, cfg, status, channels, l, h;

	pr_info("%s(%d):\n", function, line);
	id = hpet_readl(HPET_ID);
	period = hpet_readl(HPET_PERIOD);
	pr_info("ID: 0x%x, PERIOD: 0x%x\n", id, period);
	cfg = hpet_readl(HPET_CFG);
	status = hpet_readl(HPET_STATUS);
	pr_info("CFG: 0x%x, STATUS: 0x%x\n", cfg, status);
	l = hpet_readl(HPET_COUNTER);
	h = hpet_readl(HPET_COUNTER + 4);
	pr_info("COUNTER_l: 0x%x, COUNTER_h: 0x%x\n", l, h);

	channels = ((id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;
	for (i = 0; i < channels; i++) {
		l = hpet_readl(HPET_Tn_CFG(i));
		h = hpet_readl(HPET_Tn_CFG(i) + 4);
		pr_info("T%d: CFG_l: 0x%x, CFG_h: 0x%x\n", i, l, h);
		l = hpet_readl(HPET_Tn_CMP(i));
		h = hpet_readl(HPET_Tn_CMP(i) + 4);
		pr_info("T%d: CMP_l: 0x%x, CMP_h: 0x%x\n", i, l, h);
		l = hpet_readl(HPET_Tn_ROUTE(i));
		h = hpet_readl(HPET_Tn_ROUTE(i) + 4);
		pr_info("T%d ROUTE_l: 0x%x, ROUTE_h: 0x%x\n", i, l, h);
	}
}

#define hpet_print_config()                                     \
	do {                                                    \
		if (hpet_verbose)                               \
			_hpet_print_config(__func__, __LINE__); \
	} while (0)

/* ---- options ---- */

/* Each word is compared on the length of the known word. */
static int __init hpet_setup(char *str)
{
	while (str) {
		char *next = strchr(str, ',');

		if (next)
			*next++ = 0;
		if (!strncmp("disable", str, 7))
			boot_hpet_disable = true;
		if (!strncmp("force", str, 5))
			hpet_force_user = true;
		if (!strncmp("verbose", str, 7))
			hpet_verbose = true;
		str = next;
	}
	return 1;
}
__setup("hpet=", hpet_setup);

static int __init disable_hpet(char *str)
{
	boot_hpet_disable = true;
	return 1;
}
__setup("nohpet", disable_hpet);

int is_hpet_enabled(void) { return !boot_hpet_disable && hpet_address && hpet_legacy_int_enabled; }

/* ---- the counter ---- */

static void hpet_stop_counter(void)
{
	u32 cfg = hpet_readl(HPET_CFG);

	cfg &= ~HPET_CFG_ENABLE;
	hpet_writel(cfg, HPET_CFG);
}

static void hpet_reset_counter(void)
{
	hpet_writel(0, HPET_COUNTER);
	hpet_writel(0, HPET_COUNTER + 4);
}

static void hpet_start_counter(void)
{
	unsigned int cfg = hpet_readl(HPET_CFG);

	cfg |= HPET_CFG_ENABLE;
	hpet_writel(cfg, HPET_CFG);
}

void hpet_restart_counter(void)
{
	hpet_stop_counter();
	hpet_reset_counter();
	hpet_start_counter();
}

/* A chipset whose HPET was forced on is switched on again first. */
static void hpet_resume_counter(struct clocksource *cs)
{
	force_hpet_resume();
	hpet_restart_counter();
}

/* ---- the clock source ---- */

/* The lock (low half) and the last value read (high half), changed
 * together so that a reader sees both from the same moment. */
union hpet_lock {
	struct {
		u32 lock;
		u32 value;
	};
	u64 lockval;
};

static union hpet_lock hpet __aligned(8);

static u64 read_hpet(struct clocksource *cs)
{
	unsigned long flags;
	union hpet_lock old, neww;

	/* An NMI could interrupt the lock holder. */
	if (in_nmi())
		return (u64)hpet_readl(HPET_COUNTER);

	old.lockval = __atomic_load_n(&hpet.lockval, __ATOMIC_RELAXED);
	if (old.lock)
		goto contended;

	local_irq_save(flags);
	if (__atomic_exchange_n(&hpet.lock, 1u, __ATOMIC_ACQUIRE) == 0) {
		neww.value = hpet_readl(HPET_COUNTER);
		/* Value and release in one store. */
		__atomic_store_n(&hpet.lockval, (u64)neww.value << 32, __ATOMIC_RELEASE);
		local_irq_restore(flags);
		return (u64)neww.value;
	}
	local_irq_restore(flags);

contended:
	/* Another processor is reading the counter: its value is as fresh as
	 * a read here would have been. */
	do {
		cpu_relax();
		neww.lockval = __atomic_load_n(&hpet.lockval, __ATOMIC_ACQUIRE);
	} while (neww.value == old.value && neww.lock);
	return (u64)neww.value;
}

static struct clocksource clocksource_hpet = {
	.read = read_hpet,
	.mask = CLOCKSOURCE_MASK(32),
	.name = "hpet",
	.rating = 250,
	.flags = CLKSRC_CONTINUOUS,
	.resume = hpet_resume_counter,
};

/* Whether the counter moves within 200,000 TSC cycles (50 us at 4 GHz,
 * 200 us at 1 GHz). */
static bool __init hpet_counting(void)
{
	u64 start, now, t1;

	hpet_restart_counter();
	t1 = hpet_readl(HPET_COUNTER);
	start = rdtsc();
	do {
		if (t1 != hpet_readl(HPET_COUNTER))
			return true;
		now = rdtsc();
	} while ((now - start) < 200000UL);
	return false;
}

/* Package C10 stops the HPET on some Intel parts. */
static bool __init hpet_is_pc10_damaged(void)
{
	unsigned int eax, ebx, ecx, edx;
	u64 pcfg;

	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL || !boot_cpu_has(X86_FEATURE_MONITOR) ||
	    boot_cpu_data.cpuid_level < 5)
		return false;
	cpuid(5, &eax, &ebx, &ecx, &edx);
	if ((ecx & 3) != 3 || !(edx >> 28))
		return false;
	if (rdmsrl_safe(MSR_PKG_CST_CONFIG_CONTROL, &pcfg) || !(pcfg & 0x8))
		return false;
	if (hpet_force_user) {
		pr_warn("HPET force enabled via command line, but dysfunctional in PC10.\n");
		return false;
	}
	pr_info("HPET dysfunctional in PC10. Force disabled.\n");
	boot_hpet_disable = true;
	return true;
}

#ifdef HPET_CLOCKEVENTS
/* ---- the clock-event devices ---- */

/* The smallest distance ahead a comparator may be set: what the write
 * itself takes, with room to spare. */
#define HPET_MIN_CYCLES 128
#define HPET_MIN_PROG_DELTA (HPET_MIN_CYCLES + (HPET_MIN_CYCLES >> 1))

static inline struct hpet_channel *clockevent_to_channel(struct clock_event_device *evt)
{
	return container_of(evt, struct hpet_channel, evt);
}

static void hpet_enable_legacy_int(void)
{
	unsigned int cfg = hpet_readl(HPET_CFG);

	cfg |= HPET_CFG_LEGACY;
	hpet_writel(cfg, HPET_CFG);
	hpet_legacy_int_enabled = true;
}

static int hpet_clkevt_set_state_periodic(struct clock_event_device *evt)
{
	unsigned int channel = clockevent_to_channel(evt)->num;
	unsigned int cfg, cmp, now;
	u64 delta;

	hpet_stop_counter();
	delta = (NSEC_PER_SEC / HZ) * (u64)evt->mult;
	delta >>= evt->shift;
	now = hpet_readl(HPET_COUNTER);
	cmp = now + (unsigned int)delta;
	cfg = hpet_readl(HPET_Tn_CFG(channel));
	cfg |= HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_Tn_CFG(channel));
	hpet_writel(cmp, HPET_Tn_CMP(channel));
	udelay(1);
	/* With set-value consumed by the first write, the second sets the
	 * period. */
	hpet_writel((unsigned int)delta, HPET_Tn_CMP(channel));
	hpet_start_counter();
	hpet_print_config();
	return 0;
}

static int hpet_clkevt_set_state_oneshot(struct clock_event_device *evt)
{
	unsigned int channel = clockevent_to_channel(evt)->num;
	unsigned int cfg = hpet_readl(HPET_Tn_CFG(channel));

	cfg &= ~HPET_TN_PERIODIC;
	cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_Tn_CFG(channel));
	return 0;
}

static int hpet_clkevt_set_state_shutdown(struct clock_event_device *evt)
{
	unsigned int channel = clockevent_to_channel(evt)->num;
	unsigned int cfg = hpet_readl(HPET_Tn_CFG(channel));

	cfg &= ~HPET_TN_ENABLE;
	hpet_writel(cfg, HPET_Tn_CFG(channel));
	return 0;
}

static int hpet_clkevt_legacy_resume(struct clock_event_device *evt)
{
	hpet_enable_legacy_int();
	hpet_print_config();
	return 0;
}

/* The comparator matches only on equality: a value the counter has
 * already passed would fire a whole wrap (minutes) late, so a target too
 * close to now is refused and the caller retries further out. */
static int hpet_clkevt_set_next_event(unsigned long delta, struct clock_event_device *evt)
{
	unsigned int channel = clockevent_to_channel(evt)->num;
	u32 cnt;
	s32 res;

	cnt = hpet_readl(HPET_COUNTER);
	cnt += (u32)delta;
	hpet_writel(cnt, HPET_Tn_CMP(channel));
	res = (s32)(cnt - hpet_readl(HPET_COUNTER));
	return res < HPET_MIN_CYCLES ? -ETIME : 0;
}

static void hpet_init_clockevent(struct hpet_channel *hc, unsigned int rating)
{
	struct clock_event_device *evt = &hc->evt;

	evt->rating = (int)rating;
	evt->irq = (int)hc->irq;
	evt->name = hc->name;
	evt->cpumask = cpumask_of(hc->cpu);
	evt->set_state_oneshot = hpet_clkevt_set_state_oneshot;
	evt->set_next_event = hpet_clkevt_set_next_event;
	evt->set_state_shutdown = hpet_clkevt_set_state_shutdown;
	evt->features = CLOCK_EVT_FEAT_ONESHOT;
	if (hc->boot_cfg & HPET_TN_PERIODIC) {
		evt->features |= CLOCK_EVT_FEAT_PERIODIC;
		evt->set_state_periodic = hpet_clkevt_set_state_periodic;
	}
}

/* Until the HPET legacy tick is settled: the legacy clock event is built
 * but not offered. On the emulated HPET this tree is tested on, the periodic channel fires twice
 * whenever the counter lands exactly on the comparator (always, when the
 * clock counts instructions) and drops periods otherwise, so the tick
 * keeps to the PIT until that is settled; turning this on is all it
 * takes. */
static constexpr bool hpet_legacy_tick = false;

/* Channel 0 in legacy replacement: the global tick on interrupt 0. */
static void __init hpet_legacy_clockevent_register(struct hpet_channel *hc)
{
	hc->cpu = (unsigned int)smp_processor_id();
	strscpy(hc->name, "hpet", sizeof(hc->name));
	hpet_init_clockevent(hc, 50);
	hc->evt.tick_resume = hpet_clkevt_legacy_resume;
	/* Channel 0 always has a periodic mode, whatever it reports. */
	hc->evt.features |= CLOCK_EVT_FEAT_PERIODIC;
	hc->evt.set_state_periodic = hpet_clkevt_set_state_periodic;

	hpet_enable_legacy_int();
	clockevents_config_and_register(&hc->evt, (u32)hpet_freq, HPET_MIN_PROG_DELTA, 0x7fffffff);
	global_clock_event = &hc->evt;
	pr_debug("Clockevent registered\n");
}

#endif

bool __init hpet_enable(void)
{
	u32 hpet_period, cfg, id, irq;
	unsigned int i, channels;
	struct hpet_channel *hc;
	u64 freq;

	if (boot_hpet_disable || !hpet_address)
		return false;
	if (hpet_is_pc10_damaged())
		return false;

	hpet_set_mapping();
	if (!hpet_virt_address)
		return false;

	/* A block that is not there reads as all ones. */
	for (i = 0; hpet_readl(HPET_CFG) == 0xffffffff; i++) {
		if (i == 1000) {
			pr_warn("Config register invalid. Disabling HPET\n");
			goto out_nohpet;
		}
	}

	hpet_period = hpet_readl(HPET_PERIOD);
	if (hpet_period < HPET_MIN_PERIOD || hpet_period > HPET_MAX_PERIOD)
		goto out_nohpet;
	freq = 1000000000000000ULL / hpet_period;
	hpet_freq = (unsigned long)freq;

	id = hpet_readl(HPET_ID);
	hpet_print_config();

	channels = ((id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;
	/* The legacy tick and the CMOS clock's emulation need two. */
	if (channels < 2)
		goto out_nohpet;

	hc = (struct hpet_channel *)kcalloc(channels, sizeof(*hc), GFP_KERNEL);
	if (!hc) {
		pr_warn("Disabling HPET.\n");
		goto out_nohpet;
	}
	hpet_base.channels = hc;
	hpet_base.nr_channels = channels;

	/* Start from a known state: counter stopped, no legacy routing. */
	cfg = hpet_readl(HPET_CFG);
	hpet_base.boot_cfg = cfg;
	cfg &= ~(HPET_CFG_ENABLE | HPET_CFG_LEGACY);
	hpet_writel(cfg, HPET_CFG);
	if (cfg)
		pr_warn("Global config: Unknown bits %#x\n", cfg);

	for (i = 0; i < channels; i++, hc++) {
		hc->num = i;
		cfg = hpet_readl(HPET_Tn_CFG(i));
		hc->boot_cfg = cfg;
		irq = (cfg & HPET_TN_ROUTE) >> HPET_TN_ROUTE_SHIFT;
		hc->irq = irq;

		cfg &= ~(HPET_TN_ENABLE | HPET_TN_LEVEL | HPET_TN_FSB);
		hpet_writel(cfg, HPET_Tn_CFG(i));

		cfg &= ~(HPET_TN_PERIODIC | HPET_TN_PERIODIC_CAP | HPET_TN_64BIT_CAP | HPET_TN_32BIT | HPET_TN_ROUTE |
			 HPET_TN_FSB | HPET_TN_FSB_CAP);
		if (cfg)
			pr_warn("Channel #%u config: Unknown bits %#x\n", i, cfg);
	}
	hpet_print_config();

	if (!hpet_counting()) {
		pr_warn("Counter not counting. HPET disabled\n");
		goto out_nohpet;
	}

	/* When the TSC is not watched, it watches the HPET instead. */
	if (tsc_clocksource_watchdog_disabled())
		clocksource_hpet.flags |= CLKSRC_MUST_VERIFY;
	clocksource_register_hz(&clocksource_hpet, (u32)hpet_freq);

#ifdef HPET_CLOCKEVENTS
	if ((id & HPET_ID_LEGSUP) && hpet_legacy_tick) {
		hpet_legacy_clockevent_register(&hpet_base.channels[0]);
		hpet_base.channels[0].mode = HPET_MODE_LEGACY;
		hpet_base.channels[1].mode = HPET_MODE_LEGACY;
		return true;
	}
#endif
	return false;

out_nohpet:
	kfree(hpet_base.channels);
	hpet_base.channels = nullptr;
	hpet_base.nr_channels = 0;
	hpet_clear_mapping();
	hpet_address = 0;
	return false;
}

/* Until MSI domains and the HPET device: no channel becomes a
 * per-processor clock-event device (the local APIC timers or the legacy
 * channel serve), and the channels left to the device are only marked. */
int __init hpet_late_init(void)
{
	unsigned int i;

	if (!hpet_address) {
		if (!force_hpet_address)
			return -ENODEV;
		hpet_address = force_hpet_address;
		hpet_enable();
	}
	if (!hpet_virt_address)
		return -ENODEV;

	/* What the legacy replacement does not use is left to user space. */
	for (i = 0; i < hpet_base.nr_channels; i++) {
		if (hpet_base.channels[i].mode == HPET_MODE_UNUSED)
			hpet_base.channels[i].mode = HPET_MODE_DEVICE;
	}
	hpet_print_config();
	return 0;
}
fs_initcall(hpet_late_init);

/* Put the block back as the firmware left it, for what runs next. */
void hpet_disable(void)
{
	unsigned int i;
	u32 cfg;

	if (!is_hpet_enabled() || !hpet_virt_address)
		return;
	cfg = hpet_base.boot_cfg;
	cfg &= ~HPET_CFG_ENABLE;
	hpet_writel(cfg, HPET_CFG);
	for (i = 0; i < hpet_base.nr_channels; i++)
		hpet_writel(hpet_base.channels[i].boot_cfg, HPET_Tn_CFG(i));
	if (hpet_base.boot_cfg & HPET_CFG_ENABLE)
		hpet_writel(hpet_base.boot_cfg, HPET_CFG);
}

} // extern "C"
