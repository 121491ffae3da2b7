/* Restarting, halting and powering off the machine. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/notifier.h>
#include <korvu/types.h>
#include <uapi/korvu/reboot.h>

struct device;
struct pt_regs;

/* Events of reboot_notifier_list. */
#define SYS_DOWN 0x0001
#define SYS_RESTART SYS_DOWN
#define SYS_HALT 0x0002
#define SYS_POWER_OFF 0x0003

enum reboot_mode {
	REBOOT_UNDEFINED = -1,
	REBOOT_COLD = 0,
	REBOOT_WARM,
	REBOOT_HARD,
	REBOOT_SOFT,
	REBOOT_GPIO,
};

enum reboot_type {
	BOOT_TRIPLE = 't',
	BOOT_KBD = 'k',
	BOOT_BIOS = 'b',
	BOOT_ACPI = 'a',
	BOOT_EFI = 'e',
	BOOT_CF9_FORCE = 'p',
	BOOT_CF9_SAFE = 'q',
};

enum sys_off_mode {
	SYS_OFF_MODE_POWER_OFF_PREPARE = 0,
	SYS_OFF_MODE_POWER_OFF = 1,
	SYS_OFF_MODE_RESTART_PREPARE = 2,
	SYS_OFF_MODE_RESTART = 3,
};

/* Handler priorities: the platform's single slot, firmware, default. */
#define SYS_OFF_PRIO_PLATFORM -256
#define SYS_OFF_PRIO_LOW -128
#define SYS_OFF_PRIO_DEFAULT 0
#define SYS_OFF_PRIO_HIGH 192
#define SYS_OFF_PRIO_FIRMWARE 224

struct sys_off_data {
	int mode;
	void *cb_data;
	const char *cmd;
	struct device *dev;
};

struct sys_off_handler {
	struct notifier_block nb;
	int (*sys_off_cb)(struct sys_off_data *data);
	void *cb_data;
	enum sys_off_mode mode;
	bool blocking;
	void *list;
	struct device *dev;
};
static_assert(sizeof(struct sys_off_handler) == 64);

/* The native machine operations; hypervisor guest code may replace them. */
struct machine_ops {
	void (*restart)(char *cmd);
	void (*halt)(void);
	void (*power_off)(void);
	void (*shutdown)(void);
	void (*crash_shutdown)(struct pt_regs *regs);
	void (*emergency_restart)(void);
};

/* Run on each processor an NMI shoot-down stops. */
typedef void (*nmi_shootdown_cb)(int cpu, struct pt_regs *regs);

extern "C" {
extern enum reboot_mode reboot_mode;
extern enum reboot_type reboot_type;
extern int reboot_default;
extern int reboot_cpu;
extern int reboot_force;
extern int C_A_D;
extern char poweroff_cmd[256];
extern bool poweroff_fallback_to_halt;
extern void (*pm_power_off)(void);
extern struct blocking_notifier_head reboot_notifier_list;
extern struct machine_ops machine_ops;
extern int reboot_emergency;

int register_reboot_notifier(struct notifier_block *nb);
int unregister_reboot_notifier(struct notifier_block *nb);
int register_restart_handler(struct notifier_block *nb);
int unregister_restart_handler(struct notifier_block *nb);

struct sys_off_handler *register_sys_off_handler(enum sys_off_mode mode, int priority,
						 int (*callback)(struct sys_off_data *data), void *cb_data);
void unregister_sys_off_handler(struct sys_off_handler *handler);
/* Registrations undone when dev is released. */
int devm_register_sys_off_handler(struct device *dev, enum sys_off_mode mode, int priority,
				  int (*callback)(struct sys_off_data *data), void *cb_data);
int devm_register_power_off_handler(struct device *dev, int (*callback)(struct sys_off_data *data),
				    void *cb_data);
int devm_register_restart_handler(struct device *dev, int (*callback)(struct sys_off_data *data), void *cb_data);
int devm_register_reboot_notifier(struct device *dev, struct notifier_block *nb);
int register_platform_power_off(void (*power_off)(void));
void unregister_platform_power_off(void (*power_off)(void));

void kernel_restart_prepare(char *cmd);
__noreturn void kernel_restart(char *cmd);
void kernel_halt(void);
void kernel_power_off(void);
void do_kernel_restart(char *cmd);
void do_kernel_power_off(void);
bool kernel_can_power_off(void);
void migrate_to_reboot_cpu(void);
void orderly_poweroff(bool force);
void orderly_reboot(void);
void ctrl_alt_del(void);
void __hw_protection_shutdown(const char *reason, int ms_until_forced, bool shutdown);

/* Restarts at once, without shutting anything down. */
void emergency_restart(void);

void machine_restart(char *cmd);
void machine_halt(void);
void machine_power_off(void);
void machine_shutdown(void);
void machine_crash_shutdown(struct pt_regs *regs);
void machine_emergency_restart(void);

/* Stops every other processor with an NMI, running callback on each
 * first; once per boot. */
void nmi_shootdown_cpus(nmi_shootdown_cb callback);
/* Answers a shoot-down already under way (for code waiting with NMIs
 * blocked). */
void run_crash_ipi_callback(struct pt_regs *regs);
__noreturn void nmi_panic_self_stop(struct pt_regs *regs);
}

/* The "reboot=" option, and the mode a panic restarts in. */
extern "C" {
int reboot_setup(char *str);
extern int panic_reboot_mode;
}
