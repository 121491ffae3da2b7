/* What the files of the PCI core share among themselves and with the PCI
 * Express services: the allocator's resource lists, the internal steps of
 * scanning and assignment, and the hooks of the services that device
 * set-up calls. */
#pragma once

#include <korvu/pci.h>
#include <korvu/wait.h>

struct pci_fixup;

/* One resource on the allocator's lists (sorted head, optional sizes,
 * failures), with its range and flags as they were when recorded. */
struct pci_dev_resource {
	struct list_head list;
	struct resource *res;
	struct pci_dev *dev;
	resource_size_t start;
	resource_size_t end;
	resource_size_t add_size;
	resource_size_t min_align;
	unsigned long flags;
};

/* How much of the tree a failed assignment releases before retrying. */
enum release_type {
	leaf_only = 0,
	whole_subtree = 1,
};

/* The resource re-allocation policy ("pci=realloc"). */
enum enable_type {
	undefined = -1,
	user_disabled = 0,
	auto_disabled = 1,
	user_enabled = 2,
	auto_enabled = 3,
};

/* The wait for a device whose configuration access is blocked. */
#define PCI_PM_D2_DELAY 200
#define PCI_RESET_WAIT 1000

extern "C" {

extern struct wait_queue_head pci_cfg_wait;
extern enum enable_type pci_realloc_enable;
extern struct mutex pci_rescan_remove_lock;
extern int pci_acs_enable;
extern const char *resource_alignment_param;
extern spinlock_t resource_alignment_lock;
extern const char *disable_acs_redir_param;
extern const char *config_acs_param;
extern bool pci_apply_fixup_final_quirks;
void of_pci_make_dev_node(struct pci_dev *pdev);
/* The platform's VGA routing switch (pci_register_set_vga_state). */
extern int (*arch_set_vga_state)(struct pci_dev *pdev, bool decode, unsigned int command_bits, unsigned int flags);

/* Allocator lists (drivers/pci/setup_bus_size.cpp). */
int add_to_list(struct list_head *head, struct pci_dev *dev, struct resource *res, resource_size_t add_size,
		resource_size_t min_align);
void free_list(struct list_head *head);
resource_size_t get_res_add_size(struct list_head *head, struct resource *res);
resource_size_t get_res_add_align(struct list_head *head, struct resource *res);
resource_size_t pci_resource_alignment(struct pci_dev *dev, struct resource *res);
void __pci_bus_size_bridges(struct pci_bus *bus, struct list_head *realloc_head);
struct resource *find_bus_resource_of_type(struct pci_bus *bus, unsigned long type_mask, unsigned long type);
int pbus_size_mem(struct pci_bus *bus, unsigned long mask, unsigned long type, unsigned long type2,
		  unsigned long type3, resource_size_t min_size, resource_size_t add_size,
		  struct list_head *realloc_head);
bool pbus_upstream_space_available(struct pci_bus *bus, unsigned long mask, unsigned long type,
				   resource_size_t size, resource_size_t align);

/* Assignment (drivers/pci/setup_bus.cpp). */
void __pci_bus_assign_resources(const struct pci_bus *bus, struct list_head *realloc_head,
				struct list_head *fail_head);
void __pci_bridge_assign_resources(const struct pci_dev *bridge, struct list_head *add_head,
				   struct list_head *fail_head);
void __dev_sort_resources(struct pci_dev *dev, struct list_head *head);
unsigned int pci_bus_get_depth(struct pci_bus *bus);
void pci_bus_dump_resources(struct pci_bus *bus);
int iov_resources_unassigned(struct pci_dev *dev, void *data);
int pci_realloc_setup_params(void);
/* The core's "pci=" words, after the platform's (an early parameter). */
int pci_setup(char *str);

/* Spare space below hot-plug bridges (drivers/pci/setup_bus_spare.cpp). */
void pci_bridge_distribute_available_resources(struct pci_dev *bridge, struct list_head *add_list);
void pci_bus_distribute_available_resources(struct pci_bus *bus, struct list_head *add_list,
					    struct resource io, struct resource mmio, struct resource mmio_pref);
void adjust_bridge_window(struct pci_dev *bridge, struct resource *res, struct list_head *add_list,
			  resource_size_t new_size);
void pci_root_bus_distribute_available_resources(struct pci_bus *bus, struct list_head *add_list);
void remove_dev_resource(struct resource *avail, struct pci_dev *dev, struct resource *res);
void remove_from_list(struct list_head *head, struct resource *res);

/* Claiming and releasing (drivers/pci/setup_bus_claim.cpp). */
void pci_bus_allocate_resources(struct pci_bus *b);
void pci_bus_allocate_dev_resources(struct pci_bus *b);
void pci_bus_release_bridge_resources(struct pci_bus *bus, unsigned long type, enum release_type rel_type);

/* Scanning internals. */
void pci_configure_device(struct pci_dev *dev);
int pci_setup_device(struct pci_dev *dev);

/* Fixup rows of one pass (the image's linker sections, or the host's). */
void pci_fixup_section(enum pci_fixup_pass pass, const struct pci_fixup **start, const struct pci_fixup **end);
/* Each pass's rows, gathered by the image's linker script. */
extern const struct pci_fixup __start_pci_fixups_early[], __end_pci_fixups_early[];
extern const struct pci_fixup __start_pci_fixups_header[], __end_pci_fixups_header[];
extern const struct pci_fixup __start_pci_fixups_final[], __end_pci_fixups_final[];
extern const struct pci_fixup __start_pci_fixups_enable[], __end_pci_fixups_enable[];
extern const struct pci_fixup __start_pci_fixups_resume[], __end_pci_fixups_resume[];
extern const struct pci_fixup __start_pci_fixups_suspend[], __end_pci_fixups_suspend[];
extern const struct pci_fixup __start_pci_fixups_resume_early[], __end_pci_fixups_resume_early[];
extern const struct pci_fixup __start_pci_fixups_suspend_late[], __end_pci_fixups_suspend_late[];

/* ---- stand-ins for Parts of the PCI core that come later ---- */

/* Stand-ins (pci_provisional.cpp): power states and saved state, reset
 * methods, Enhanced Allocation, VPD, payload sizing, link speeds, slots,
 * the resource and /proc files, INTx assignment and removal. */
int __pci_set_power_state(struct pci_dev *dev, pci_power_t state, bool locked);
int pci_set_power_state(struct pci_dev *dev, pci_power_t state);
void pci_update_current_state(struct pci_dev *dev, pci_power_t state);
void pci_pm_init(struct pci_dev *dev);
void pci_bridge_d3_update(struct pci_dev *dev);
void pci_pme_active(struct pci_dev *dev, bool enable);
int pci_save_state(struct pci_dev *dev);
void pci_restore_state(struct pci_dev *dev);
void pci_init_reset_methods(struct pci_dev *dev);
void pci_ea_init(struct pci_dev *dev);
void pci_vpd_init(struct pci_dev *dev);
int pcie_get_mps(struct pci_dev *dev);
int pcie_set_mps(struct pci_dev *dev, int mps);
u8 pcie_get_supported_speeds(struct pci_dev *dev);
void __pcie_print_link_status(struct pci_dev *dev, bool verbose);
void pci_dev_assign_slot(struct pci_dev *dev);
void pci_create_sysfs_dev_files(struct pci_dev *pdev);
void pci_remove_sysfs_dev_files(struct pci_dev *pdev);
void pci_proc_attach_device(struct pci_dev *dev);
void pci_proc_detach_device(struct pci_dev *dev);
void pci_assign_irq(struct pci_dev *dev);

/* SR-IOV (pci_provisional.cpp). */
int pci_iov_init(struct pci_dev *dev);
void pci_iov_release(struct pci_dev *dev);
void pci_iov_remove(struct pci_dev *dev);
int pci_iov_bus_range(struct pci_bus *bus);
resource_size_t pci_sriov_resource_alignment(struct pci_dev *dev, int resno);
void pci_iov_update_resource(struct pci_dev *dev, int resno);
int pci_num_vf(struct pci_dev *dev);

/* ATS, PRI, PASID and DOE (pci_provisional.cpp). */
void pci_ats_init(struct pci_dev *dev);
void pci_pri_init(struct pci_dev *dev);
void pci_pasid_init(struct pci_dev *dev);
void pci_doe_init(struct pci_dev *pdev);
void pci_doe_disconnected(struct pci_dev *pdev);

/* ACPI glue for PCI devices (pci_provisional.cpp). */
bool pci_acpi_preserve_config(struct pci_host_bridge *host_bridge);
void pci_acpi_program_hp_params(struct pci_dev *dev);
void pci_set_acpi_fwnode(struct pci_dev *dev);
struct irq_domain *pci_host_bridge_acpi_msi_domain(struct pci_bus *bus);

/* MSI and MSI-X (msi/msi_provisional.cpp). */
void pci_msi_init(struct pci_dev *dev);
void pci_msix_init(struct pci_dev *dev);
struct irq_domain *pci_msi_get_device_domain(struct pci_dev *pdev);

/* PCI Express port services and device quirks (pcie/pcie_provisional.cpp,
 * quirks_provisional.cpp). */
void pci_aer_init(struct pci_dev *dev);
void pci_aer_exit(struct pci_dev *dev);
void pci_rcec_init(struct pci_dev *dev);
void pci_rcec_exit(struct pci_dev *dev);
void pci_dpc_init(struct pci_dev *pdev);
void pci_ptm_init(struct pci_dev *dev);
void pci_configure_ltr(struct pci_dev *dev);
void pci_configure_aspm_l1ss(struct pci_dev *dev);
void pcie_aspm_init_link_state(struct pci_dev *pdev);
void pcie_aspm_exit_link_state(struct pci_dev *pdev);
void pcie_aspm_powersave_config_link(struct pci_dev *pdev);
bool pcie_failed_link_retrain(struct pci_dev *dev);
bool pci_idt_bus_quirk(struct pci_bus *bus, int devfn, u32 *pl, int timeout);
int pci_dev_specific_acs_enabled(struct pci_dev *dev, u16 acs_flags);
int pci_dev_specific_enable_acs(struct pci_dev *dev);
int pci_dev_specific_disable_acs_redir(struct pci_dev *dev);
int pcie_port_bus_match(struct device *dev, const struct device_driver *drv);

} // extern "C"
