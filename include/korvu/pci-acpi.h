/* PCI host bridges described by ACPI: the ACPI device of a root bridge, its
 * segment and bus range, and the operations by which the architecture
 * builds the root bus (drivers/acpi/pci_root*, arch/x86/pci/acpi.cpp). */
#pragma once

#include <korvu/acpi.h>
#include <korvu/device.h>
#include <korvu/fwnode.h>
#include <korvu/ioport.h>
#include <korvu/list.h>

struct pci_bus;
struct pci_ops;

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
int acpi_get_node(acpi_handle handle);
int acpi_ioapic_add(acpi_handle root);
struct acpi_device *acpi_dev_companion(struct device *dev);
/* ACPI companions and hot-plug handling of a new or removed bus
 * (drivers/pci/pci_provisional.cpp). */
void acpi_pci_add_bus(struct pci_bus *bus);
void acpi_pci_remove_bus(struct pci_bus *bus);
}

static inline struct fwnode_handle *acpi_device_fwnode(struct acpi_device *adev) { return &adev->fwnode; }
