/* PCI host bridges described by ACPI: the ACPI device of a root bridge, its
 * segment and bus range, and the operations by which the architecture
 * builds the root bus (drivers/acpi/pci_root*, arch/x86/pci/acpi.cpp). */
#pragma once

#include <korvu/acpi.h>
#include <korvu/device.h>
#include <korvu/fwnode.h>
#include <korvu/ioport.h>
#include <korvu/list.h>
#include <korvu/pci.h>
#include <korvu/uuid.h>

struct pci_bus;
struct pci_dev;
struct pci_host_bridge;
struct pci_ops;
struct irq_domain;

/* A device of the ACPI namespace. */
struct acpi_device {
	acpi_handle handle;
	struct fwnode_handle fwnode;
	struct device dev;
};

/* A root bridge ("PNP0A03"/"PNP0A08"). */
struct acpi_pci_root {
	struct acpi_device *device;
	struct pci_bus *bus;
	u16 segment;
	int bridge_type;
	struct resource secondary; /* the bus range from _CRS */
	u32 osc_support_set;
	u32 osc_control_set;
	phys_addr_t mcfg_addr; /* _CBA */
};

struct acpi_pci_root_info;

/* What the architecture does while a root bus is created. */
struct acpi_pci_root_ops {
	struct pci_ops *pci_ops;
	int (*init_info)(struct acpi_pci_root_info *info);
	void (*release_info)(struct acpi_pci_root_info *info);
	int (*prepare_resources)(struct acpi_pci_root_info *info);
};

struct acpi_pci_root_info {
	struct acpi_pci_root *root;
	struct acpi_device *bridge;
	struct acpi_pci_root_ops *ops;
	struct list_head resources;
	char name[16];
};

extern "C" {
struct pci_bus *acpi_pci_root_create(struct acpi_pci_root *root, struct acpi_pci_root_ops *ops,
				     struct acpi_pci_root_info *info, void *sysdata);
int acpi_pci_probe_root_resources(struct acpi_pci_root_info *info);
void acpi_pci_irq_enable_all(void);
int acpi_pci_irq_enable(struct pci_dev *dev);
void acpi_pci_irq_disable(struct pci_dev *dev);
void acpi_irq_penalty_init(void);
void acpi_penalize_isa_irq(int irq, int active);
/* Routes PCI interrupts through _PRT from here on, on I/O APIC machines;
 * called when "pci=noacpi" and "acpi=noirq" were not given. */
void acpi_pci_irq_init(void);
int acpi_get_node(acpi_handle handle);
int acpi_ioapic_add(acpi_handle root);
struct acpi_device *acpi_dev_companion(struct device *dev);

/* ACPI devices' power, wake-up and firmware methods as device drivers use
 * them (drivers/acpi/device_pm_provisional.cpp). ACPI power states are
 * numbered as PCI's: D0 0 to D3cold 4; 0xFF is no known state. */
struct acpi_device_wakeup_context {
	void (*func)(struct acpi_device_wakeup_context *context);
	struct device *dev;
};
#define ACPI_STATE_UNKNOWN 0xff
#define ACPI_STATE_S0 0
struct acpi_object_list;
struct acpi_buffer;
struct acpi_device *acpi_find_child_device(struct acpi_device *parent, u64 address, bool check_children);
bool acpi_device_power_manageable(struct acpi_device *adev);
int acpi_device_set_power(struct acpi_device *adev, int state);
int acpi_device_power_state(struct acpi_device *adev);
int acpi_bus_update_power(acpi_handle handle, int *state_p);
int acpi_pm_device_sleep_state(struct device *dev, int *d_min_p, int d_max_in);
int acpi_pm_set_device_wakeup(struct device *dev, bool enable);
bool acpi_device_can_wakeup(struct acpi_device *adev);
bool acpi_device_wakeup_prepared(struct acpi_device *adev);
int acpi_dev_power_state_for_wake(struct acpi_device *adev);
u32 acpi_target_system_state(void);
acpi_status acpi_add_pm_notifier(struct acpi_device *adev, struct device *dev,
				 void (*func)(struct acpi_device_wakeup_context *context));
acpi_status acpi_remove_pm_notifier(struct acpi_device *adev);
int acpi_device_power_add_dependent(struct acpi_device *adev, struct device *dev);
void acpi_device_power_remove_dependent(struct acpi_device *adev, struct device *dev);
void acpi_device_fix_up_power_children(struct acpi_device *adev);
bool acpi_device_has_hid(struct acpi_device *adev);
bool acpi_has_method(acpi_handle handle, const char *name);
acpi_status acpi_evaluate_object(acpi_handle handle, const char *pathname, struct acpi_object_list *params,
				 struct acpi_buffer *return_buffer);
acpi_status acpi_evaluate_reg(acpi_handle handle, u8 space_id, u32 function);
union acpi_object *acpi_evaluate_dsm(acpi_handle handle, const guid_t *guid, u64 rev, u64 func,
				     union acpi_object *argv4);

/* The PCI side of ACPI (drivers/pci/pci-acpi.cpp). */
extern const guid_t pci_acpi_dsm_guid;
void acpi_pci_add_bus(struct pci_bus *bus);
void acpi_pci_remove_bus(struct pci_bus *bus);
struct acpi_device *acpi_pci_find_companion(struct device *dev);
int pci_acpi_set_companion_lookup_hook(struct acpi_device *(*func)(struct pci_dev *));
void pci_acpi_clear_companion_lookup_hook(void);
void pci_acpi_setup(struct device *dev, struct acpi_device *adev);
void pci_acpi_cleanup(struct device *dev, struct acpi_device *adev);
bool acpi_pci_power_manageable(struct pci_dev *dev);
int acpi_pci_set_power_state(struct pci_dev *dev, pci_power_t state);
pci_power_t acpi_pci_get_power_state(struct pci_dev *dev);
void acpi_pci_refresh_power_state(struct pci_dev *dev);
pci_power_t acpi_pci_choose_state(struct pci_dev *pdev);
int acpi_pci_wakeup(struct pci_dev *dev, bool enable);
bool acpi_pci_need_resume(struct pci_dev *dev);
bool acpi_pci_bridge_d3(struct pci_dev *dev);
void acpi_pci_config_space_access(struct pci_dev *dev, bool enable);
int pci_dev_acpi_reset(struct pci_dev *dev, bool probe);
bool pci_acpi_preserve_config(struct pci_host_bridge *host_bridge);
acpi_status pci_acpi_add_bus_pm_notifier(struct acpi_device *dev);
acpi_status pci_acpi_add_pm_notifier(struct acpi_device *dev, struct pci_dev *pci_dev);
void pci_acpi_wake_bus(struct acpi_device_wakeup_context *context);
void pci_acpi_wake_dev(struct acpi_device_wakeup_context *context);
void pci_msi_register_fwnode_provider(struct fwnode_handle *(*fn)(struct device *));
struct irq_domain *pci_host_bridge_acpi_msi_domain(struct pci_bus *bus);
}

static inline struct fwnode_handle *acpi_device_fwnode(struct acpi_device *adev) { return &adev->fwnode; }
