/* The local APIC: its registers, the APIC driver record through which every
 * access goes, the calls that reach the installed driver, and the set-up,
 * x2APIC, error and IPI services built on them. */
#pragma once

#include <arch/irq_vectors.h>
#include <arch/msr.h>
#include <korvu/compiler.h>
#include <korvu/percpu-defs.h>
#include <korvu/printk.h>
#include <korvu/types.h>

struct cpumask;
struct irq_cfg;
struct msi_msg;
struct pt_regs;

#define APIC_DEFAULT_PHYS_BASE 0xfee00000UL

/* Register offsets in the xAPIC page; the x2APIC MSR of a register is
 * APIC_BASE_MSR + (offset >> 4). */
#define APIC_ID 0x20
#define APIC_LVR 0x30
#define APIC_TASKPRI 0x80
#define APIC_ARBPRI 0x90
#define APIC_PROCPRI 0xA0
#define APIC_EOI 0xB0
#define APIC_LDR 0xD0
#define APIC_DFR 0xE0
#define APIC_SPIV 0xF0
#define APIC_ISR 0x100
#define APIC_TMR 0x180
#define APIC_IRR 0x200
#define APIC_ESR 0x280
#define APIC_LVTCMCI 0x2F0
#define APIC_ICR 0x300
#define APIC_ICR2 0x310
#define APIC_LVTT 0x320
#define APIC_LVTTHMR 0x330
#define APIC_LVTPC 0x340
#define APIC_LVT0 0x350
#define APIC_LVT1 0x360
#define APIC_LVTERR 0x370
#define APIC_TMICT 0x380
#define APIC_TMCCT 0x390
#define APIC_TDCR 0x3E0
#define APIC_SELF_IPI 0x3F0
#define APIC_EILVTn(n) (0x500 + 0x10 * (n))
#define APIC_EILVT_NR_MAX 4

#define APIC_BASE_MSR 0x800
#define X2APIC_MSR_ID (APIC_BASE_MSR + (APIC_ID >> 4))
#define X2APIC_MSR_LVR (APIC_BASE_MSR + (APIC_LVR >> 4))
#define X2APIC_MSR_EOI (APIC_BASE_MSR + (APIC_EOI >> 4))
#define X2APIC_MSR_ICR (APIC_BASE_MSR + (APIC_ICR >> 4))

/* The bit of a vector in the 256-bit ISR, TMR or IRR: its register and the
 * bit within it. */
#define APIC_VECTOR_TO_REG_OFFSET(v) (0x10 * ((v) / 32))
#define APIC_VECTOR_TO_BIT_NUMBER(v) ((v) % 32)

/* Version register. */
#define GET_APIC_VERSION(x) ((x) & 0xFFu)
#define GET_APIC_MAXLVT(x) (((x) >> 16) & 0xFFu)

/* Spurious-interrupt vector register. */
#define APIC_SPIV_APIC_ENABLED (1u << 8)
#define APIC_SPIV_FOCUS_DISABLED (1u << 9)

/* Local vector table entries and the interrupt command. */
#define APIC_VECTOR_MASK 0xFFu
#define APIC_DM_FIXED 0x00000u
#define APIC_DM_LOWEST 0x00100u
#define APIC_DM_SMI 0x00200u
#define APIC_DM_NMI 0x00400u
#define APIC_DM_INIT 0x00500u
#define APIC_DM_STARTUP 0x00600u
#define APIC_DM_EXTINT 0x00700u
#define APIC_DEST_PHYSICAL 0x00000u
#define APIC_DEST_LOGICAL 0x00800u
#define APIC_ICR_BUSY 0x01000u
#define APIC_INPUT_POLARITY 0x02000u
#define APIC_INT_ASSERT 0x04000u
#define APIC_LVT_REMOTE_IRR 0x04000u
#define APIC_INT_LEVELTRIG 0x08000u
#define APIC_LVT_LEVEL_TRIGGER 0x08000u
#define APIC_LVT_MASKED 0x10000u
#define APIC_DEST_SELF 0x40000u
#define APIC_DEST_ALLINC 0x80000u
#define APIC_DEST_ALLBUT 0xC0000u
#define APIC_TPRI_MASK 0xFFu

/* The x86 MSI message: the address names the destination, the data the
 * vector. */
#define MSI_ADDR_BASE_LO 0xFEE00000u
#define MSI_ADDR_DEST_MODE_LOGICAL (1u << 2)
#define MSI_ADDR_DESTID_SHIFT 12
#define MSI_ADDR_DESTID_0_7(id) (((u32)(id) & 0xFFu) << MSI_ADDR_DESTID_SHIFT)
#define MSI_ADDR_VIRT_DESTID_8_14(id) ((((u32)(id) >> 8) & 0x7Fu) << 5)
#define MSI_DATA_VECTOR_MASK 0xFFu

/* The flat logical model of the destination format register. */
#define APIC_DFR_FLAT 0xFFFFFFFFu

/* The interrupt remapping and x2APIC enable bits of the APIC base MSR. */
#define X2APIC_ENABLE (1ULL << 10)
#define APIC_BASE_ENABLE (1ULL << 11)
#define MSR_IA32_XAPIC_DISABLE_STATUS 0x000000bd
#define ARCH_CAP_XAPIC_DISABLE (1ULL << 21)
#define LEGACY_XAPIC_DISABLED (1ULL << 0)

#ifndef BAD_APICID
#define BAD_APICID 0xFFFFu
#endif

/* Verbosity of the APIC messages ("apic=verbose", "apic=debug"). */
#define APIC_QUIET 0
#define APIC_VERBOSE 1
#define APIC_DEBUG 2

enum apic_intr_mode_id {
	APIC_PIC = 0,
	APIC_VIRTUAL_WIRE = 1,
	APIC_VIRTUAL_WIRE_NO_CONFIG = 2,
	APIC_SYMMETRIC_IO = 3,
	APIC_SYMMETRIC_IO_NO_ROUTING = 4,
};

enum {
	X2APIC_OFF = 0,
	X2APIC_DISABLED = 1,
	X2APIC_ON = 2,
	X2APIC_ON_LOCKED = 3,
};

/* An APIC driver: how this machine's local APICs are reached. Exactly one
 * is installed (the pointer apic); the hot operations are called through
 * the apic_call_* pointers, which the installation re-points. */
struct apic {
	void (*eoi)(void);
	void (*native_eoi)(void);
	void (*write)(u32 reg, u32 v);
	u32 (*read)(u32 reg);
	void (*wait_icr_idle)(void);
	u32 (*safe_wait_icr_idle)(void);

	void (*send_IPI)(int cpu, int vector);
	void (*send_IPI_mask)(const struct cpumask *mask, int vector);
	void (*send_IPI_mask_allbutself)(const struct cpumask *mask, int vector);
	void (*send_IPI_allbutself)(int vector);
	void (*send_IPI_all)(int vector);
	void (*send_IPI_self)(int vector);

	u32 disable_esr : 1, dest_mode_logical : 1, x2apic_set_max_apicid : 1, nmi_to_offline_cpu : 1;

	u32 (*calc_dest_apicid)(unsigned int cpu);
	u64 (*icr_read)(void);
	void (*icr_write)(u32 low, u32 high);

	u32 max_apic_id;
	int (*probe)(void);
	int (*acpi_madt_oem_check)(char *oem_id, char *oem_table_id);

	void (*init_apic_ldr)(void);
	u32 (*cpu_present_to_apicid)(int mps_cpu);
	u32 (*get_apic_id)(u32 id);

	int (*wakeup_secondary_cpu)(u32 apicid, unsigned long start_eip);
	int (*wakeup_secondary_cpu_64)(u32 apicid, unsigned long start_eip);

	const char *name;
};

/* Operations start-up code replaced before the final driver was chosen:
 * they carry over to every driver installed later. */
struct apic_override {
	void (*eoi)(void);
	void (*native_eoi)(void);
	void (*write)(u32 reg, u32 v);
	u32 (*read)(u32 reg);
	void (*send_IPI)(int cpu, int vector);
	void (*send_IPI_mask)(const struct cpumask *mask, int vector);
	void (*send_IPI_mask_allbutself)(const struct cpumask *mask, int vector);
	void (*send_IPI_allbutself)(int vector);
	void (*send_IPI_all)(int vector);
	void (*send_IPI_self)(int vector);
	u64 (*icr_read)(void);
	void (*icr_write)(u32 low, u32 high);
	int (*wakeup_secondary_cpu)(u32 apicid, unsigned long start_eip);
	int (*wakeup_secondary_cpu_64)(u32 apicid, unsigned long start_eip);
};

struct clock_event_device;

extern "C" {

/* The installed driver. */
extern struct apic *apic;
extern struct apic_override __x86_apic_override;

/* The call sites of the hot operations. Empty (null) until
 * apic_setup_apic_calls: a call through an empty one does nothing and
 * reads as 0. */
extern void (*apic_call_eoi)(void);
extern void (*apic_call_native_eoi)(void);
extern void (*apic_call_write)(u32 reg, u32 v);
extern u32 (*apic_call_read)(u32 reg);
extern void (*apic_call_send_IPI)(int cpu, int vector);
extern void (*apic_call_send_IPI_mask)(const struct cpumask *mask, int vector);
extern void (*apic_call_send_IPI_mask_allbutself)(const struct cpumask *mask, int vector);
extern void (*apic_call_send_IPI_allbutself)(int vector);
extern void (*apic_call_send_IPI_all)(int vector);
extern void (*apic_call_send_IPI_self)(int vector);
extern u64 (*apic_call_icr_read)(void);
extern void (*apic_call_icr_write)(u32 low, u32 high);
extern void (*apic_call_wait_icr_idle)(void);
extern int (*apic_call_wakeup_secondary_cpu)(u32 apicid, unsigned long start_eip);
extern int (*apic_call_wakeup_secondary_cpu_64)(u32 apicid, unsigned long start_eip);

/* The drivers. */
extern struct apic apic_physflat;
extern struct apic apic_x2apic_phys;
extern struct apic apic_x2apic_cluster;
extern struct apic apic_noop;

/* Driver selection and installation. */
void apic_setup_apic_calls(void);
int default_acpi_madt_oem_check(char *oem_id, char *oem_table_id);
void x86_64_probe_apic(void);
void apic_install_driver(struct apic *driver);
void update_static_calls(void);
/* Replaces one member of the installed driver (and of every later one). */
#define apic_replace_callback(_callback, _fn)                                         \
	do {                                                                         \
		__x86_apic_override._callback = _fn;                                 \
		apic->_callback = _fn;                                               \
		update_static_calls();                                               \
		pr_info("APIC: %s() replaced with %ps()\n", #_callback, (void *)_fn); \
	} while (0)
void x2apic_set_max_apicid(u32 apicid);
extern u32 x2apic_max_apicid;
extern int x2apic_phys;
extern u32 *x86_cpu_to_logical_apicid;

/* Operations shared by the drivers. */
u32 apic_default_calc_apicid(unsigned int cpu);
u32 apic_flat_calc_apicid(unsigned int cpu);
u32 default_cpu_present_to_apicid(int mps_cpu);
void default_init_apic_ldr(void);

/* Register access of the drivers. */
u32 native_apic_mem_read(u32 reg);
void native_apic_mem_write(u32 reg, u32 v);
void native_apic_mem_eoi(void);
u32 native_apic_msr_read(u32 reg);
void native_apic_msr_write(u32 reg, u32 v);
void native_apic_msr_eoi(void);
void native_apic_icr_write(u32 low, u32 id);
u64 native_apic_icr_read(void);
void native_x2apic_icr_write(u32 low, u32 id);
u64 native_x2apic_icr_read(void);
int lapic_get_maxlvt(void);
u32 read_apic_id(void);

/* The late dump of the interrupt controllers; "show_lapic=" sets how many
 * processors' local APICs it prints. */
extern int show_lapic;
int print_ICs(void);
void print_local_APIC(void *dummy);
void print_APIC_field(int base);
int setup_show_lapic(char *arg);

/* Local APIC set-up and control. */
extern enum apic_intr_mode_id apic_intr_mode;
extern bool apic_is_disabled;
extern unsigned long mp_lapic_addr;
extern unsigned long apic_mmio_base;
extern u32 boot_cpu_physical_apicid;
extern u8 boot_cpu_apic_version;
extern int apic_extnmi;
extern int apic_verbosity;
extern bool virt_ext_dest_id;
extern int pic_mode;
extern int smp_found_config;
/* The "maxcpus=" limit. */
extern unsigned int setup_max_cpus;

void apic_intr_mode_select(void);
void apic_intr_mode_init(void);
void init_apic_mappings(void);
void register_lapic_address(unsigned long address);
void apic_set_fixmap(bool read_apic);
void apic_read_boot_cpu_id(bool x2apic);
void setup_local_APIC(void);
void apic_ap_setup(void);
void init_bsp_APIC(void);
void lapic_setup_esr(void);
void clear_local_APIC(void);
void apic_soft_disable(void);
void disable_local_APIC(void);
void lapic_shutdown(void);
void disconnect_bsp_APIC(int virt_wire_setup);
void sync_Arb_IDs(void);
int lapic_suspend(void);

/* The local APIC timer as each CPU's clock-event device. */
extern unsigned int lapic_timer_period;
extern int disable_apic_timer;
extern int local_apic_timer_c2_ok;
extern struct clock_event_device lapic_clockevent;
DECLARE_PER_CPU(struct clock_event_device, lapic_events);
void setup_boot_APIC_clock(void);
void setup_secondary_APIC_clock(void);
void setup_APIC_timer(void);
void lapic_update_tsc_freq(void);
bool apic_needs_pit(void);
int lapic_init_clockevent(void);
int lapic_next_event(unsigned long delta, struct clock_event_device *evt);
int lapic_next_deadline(unsigned long delta, struct clock_event_device *evt);
int lapic_timer_set_periodic(struct clock_event_device *evt);
int lapic_timer_set_oneshot(struct clock_event_device *evt);
int lapic_timer_shutdown(struct clock_event_device *evt);
void lapic_timer_broadcast(const struct cpumask *mask);
/* Calibration steps: the PM timer's check (true when it served as the
 * reference; corrects the deltas when it disagrees), the period a
 * measured delta gives (0 when too slow to use), and the verification's
 * accepted tick counts. */
bool calibrate_by_pmtimer(u32 deltapm, long *delta, long long *deltatsc);
/* What one calibration window measured: the APIC timer's count down, the
 * TSC's and the PM timer's advance. */
struct lapic_cal_window {
	long delta;
	long long deltatsc;
	u32 deltapm;
};
void lapic_cal_sample(struct lapic_cal_window *w);
unsigned int lapic_period_from_delta(long delta);
bool lapic_jiffies_delta_ok(unsigned long deltaj);
void lapic_resume(void);
int apic_is_clustered_box(void);
u32 x86_msi_msg_get_destid(struct msi_msg *msg, bool extid);
void __irq_msi_compose_msg(struct irq_cfg *cfg, struct msi_msg *msg, bool dmar);

/* x2APIC mode. */
extern int x2apic_mode;
extern int x2apic_state;
void check_x2apic(void);
void enable_IR_x2apic(void);
void x2apic_setup(void);
int x2apic_enabled(void);
bool x2apic_hw_locked(void);
void __x2apic_enable(void);
void __x2apic_disable(void);

/* Error, spurious and extended-LVT interrupts. */
int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask);
void handle_spurious_interrupt(u8 vector);
void apic_error_interrupt(void);
void __spurious_interrupt(struct pt_regs *regs, u32 vector);

/* Sending inter-processor interrupts. */
void default_send_IPI_single_phys(int cpu, int vector);
void default_send_IPI_mask_sequence_phys(const struct cpumask *mask, int vector);
void default_send_IPI_mask_allbutself_phys(const struct cpumask *mask, int vector);
void default_send_IPI_allbutself(int vector);
void default_send_IPI_all(int vector);
void default_send_IPI_self(int vector);
void default_send_IPI_single(int cpu, int vector);
void __default_send_IPI_dest_field(u32 mask, int vector, u32 dest);
void __default_send_IPI_shortcut(u32 shortcut, int vector);
void apic_mem_wait_icr_idle(void);
u32 apic_mem_wait_icr_idle_timeout(void);
u32 x2apic_get_apic_id(u32 id);
int x2apic_prepare_cpu(unsigned int cpu);
int x2apic_dead_cpu(unsigned int dead_cpu);
void __x2apic_send_IPI_dest(u32 apicid, int vector, u32 dest);
void __x2apic_send_IPI_shorthand(int vector, u32 which);
void x2apic_send_IPI_allbutself(int vector);
void x2apic_send_IPI_all(int vector);
void x2apic_send_IPI_self(int vector);
void native_smp_send_reschedule(int cpu);
void native_send_call_func_single_ipi(int cpu);
void native_send_call_func_ipi(const struct cpumask *mask);
void apic_send_IPI_allbutself(unsigned int vector);
void apic_send_nmi_to_offline_cpu(unsigned int cpu);
void apic_smt_update(void);
void arch_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu);
void nmi_raise_cpu_backtrace(struct cpumask *mask);
int nmi_cpu_backtrace_handler(unsigned int cmd, struct pt_regs *regs);
u64 hw_nmi_get_sample_period(int watchdog_thresh);
extern int apic_ipi_shorthand_off;
/* On while IPIs to all or all-but-self may use a broadcast shorthand. */
extern struct static_key_false apic_use_ipi_shorthand;

} // extern "C"

/* Messages printed only at "apic=verbose" (or "debug") and at
 * "apic=debug". */
#define apic_pr_verbose(fmt, ...)                          \
	do {                                               \
		if (apic_verbosity >= APIC_VERBOSE)        \
			pr_info(fmt, ##__VA_ARGS__);       \
	} while (0)
#define apic_pr_debug(fmt, ...)                            \
	do {                                               \
		if (apic_verbosity >= APIC_DEBUG)          \
			printk(KERN_DEBUG fmt, ##__VA_ARGS__); \
	} while (0)

/* The accessors of the hot operations. */
static inline u32 apic_read(u32 reg) { return apic_call_read ? apic_call_read(reg) : 0; }

static inline void apic_write(u32 reg, u32 val)
{
	if (apic_call_write)
		apic_call_write(reg, val);
}

static inline void apic_eoi(void)
{
	if (apic_call_eoi)
		apic_call_eoi();
}

static inline void apic_native_eoi(void)
{
	if (apic_call_native_eoi)
		apic_call_native_eoi();
}

static inline u64 apic_icr_read(void) { return apic_call_icr_read ? apic_call_icr_read() : 0; }

static inline void apic_icr_write(u32 low, u32 high)
{
	if (apic_call_icr_write)
		apic_call_icr_write(low, high);
}

static inline void apic_wait_icr_idle(void)
{
	if (apic_call_wait_icr_idle)
		apic_call_wait_icr_idle();
}

static inline u32 safe_apic_wait_icr_idle(void)
{
	return apic && apic->safe_wait_icr_idle ? apic->safe_wait_icr_idle() : 0;
}

static inline void __apic_send_IPI(int cpu, int vector)
{
	if (apic_call_send_IPI)
		apic_call_send_IPI(cpu, vector);
}

static inline void __apic_send_IPI_mask(const struct cpumask *mask, int vector)
{
	if (apic_call_send_IPI_mask)
		apic_call_send_IPI_mask(mask, vector);
}

static inline void __apic_send_IPI_mask_allbutself(const struct cpumask *mask, int vector)
{
	if (apic_call_send_IPI_mask_allbutself)
		apic_call_send_IPI_mask_allbutself(mask, vector);
}

static inline void __apic_send_IPI_allbutself(int vector)
{
	if (apic_call_send_IPI_allbutself)
		apic_call_send_IPI_allbutself(vector);
}

static inline void __apic_send_IPI_all(int vector)
{
	if (apic_call_send_IPI_all)
		apic_call_send_IPI_all(vector);
}

static inline void __apic_send_IPI_self(int vector)
{
	if (apic_call_send_IPI_self)
		apic_call_send_IPI_self(vector);
}

static inline int apic_wakeup_secondary_cpu(u32 apicid, unsigned long start)
{
	return apic_call_wakeup_secondary_cpu ? apic_call_wakeup_secondary_cpu(apicid, start) : 0;
}

static inline int apic_wakeup_secondary_cpu_64(u32 apicid, unsigned long start)
{
	return apic_call_wakeup_secondary_cpu_64 ? apic_call_wakeup_secondary_cpu_64(apicid, start) : 0;
}

/* x2APIC register writes are not ordered with earlier stores: order them
 * before the first one that sends. */
static inline void weak_wrmsr_fence(void) { asm volatile("mfence; lfence" ::: "memory"); }

/* The low word of an interrupt command: NMIs go with their delivery mode
 * instead of a vector. */
static inline u32 __prepare_ICR(u32 shortcut, int vector, u32 dest)
{
	u32 icr = shortcut | dest;

	if (vector == NMI_VECTOR)
		icr |= APIC_DM_NMI;
	else
		icr |= APIC_DM_FIXED | (u32)vector;
	return icr;
}

/* The local APIC can be reached: in x2APIC mode, or once mapped. */
static inline bool apic_accessible(void) { return x2apic_mode || apic_mmio_base; }

static inline bool apic_from_smp_config(void) { return smp_found_config && !apic_is_disabled; }

static inline u32 apic_cluster(u32 apicid) { return apicid >> 4; }
static inline u32 x2apic_logical_id(u32 apicid) { return (apicid >> 4) << 16 | (1u << (apicid & 0xf)); }

struct irq_chip;
/* The chip of the vector domain's interrupts. */
extern "C" {
extern struct irq_chip lapic_controller;
}
