/* What the files of the PCI core share among themselves and with the PCI
 * Express services: the allocator's resource lists, the internal steps of
 * scanning and assignment, and the hooks of the services that device
 * set-up calls. */
#pragma once

#include <korvu/pci.h>
#include <korvu/wait.h>

struct pci_fixup;
struct hotplug_slot;
struct work_struct;
struct vm_area_struct;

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

/* Delays of power transitions: D2 (microseconds), the default D3hot and
 * D3cold waits (milliseconds). */
#define PCI_PM_D2_DELAY 200
#define PCI_PM_D3HOT_WAIT 10
#define PCI_PM_D3COLD_WAIT 100
/* The wait for a device whose configuration access is blocked. */
#define PCI_RESET_WAIT 1000

extern "C" {

extern struct wait_queue_head pci_cfg_wait;
extern enum enable_type pci_realloc_enable;
extern struct mutex pci_rescan_remove_lock;
extern struct mutex pci_slot_mutex;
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

/* MSI and MSI-X at device set-up (drivers/pci/msi). */
void pci_msi_init(struct pci_dev *dev);
void pci_msix_init(struct pci_dev *dev);
struct irq_domain *pci_msi_get_device_domain(struct pci_dev *pdev);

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

/* Power states (pm.cpp). */
extern unsigned int pci_pm_d3hot_delay;
extern bool pci_bridge_d3_disable;
extern bool pci_bridge_d3_force;
extern const char *const pci_power_names[];
const char *pci_power_name(pci_power_t state);
int __pci_set_power_state(struct pci_dev *dev, pci_power_t state, bool locked);
int pci_set_low_power_state(struct pci_dev *dev, pci_power_t state);
int pci_power_up(struct pci_dev *dev);
int pci_platform_power_transition(struct pci_dev *dev, pci_power_t state);
void pci_update_current_state(struct pci_dev *dev, pci_power_t state);
void pci_refresh_power_state(struct pci_dev *dev);
int __pci_dev_set_current_state(struct pci_dev *dev, void *data);
void pci_bus_set_current_state(struct pci_bus *bus, pci_power_t state);
void pci_dev_d3_sleep(struct pci_dev *dev);
void pci_pm_init(struct pci_dev *dev);
bool pci_bridge_d3_possible(struct pci_dev *bridge);
void pci_bridge_d3_update(struct pci_dev *dev);
int pci_dev_check_d3cold(struct pci_dev *dev, void *data);
bool pci_pr3_present(struct pci_dev *pdev);
void pci_config_pm_runtime_get(struct pci_dev *pdev);
void pci_config_pm_runtime_put(struct pci_dev *pdev);

/* The bus type's power-management operations (pci_driver_pm.cpp). */
extern const struct dev_pm_ops pci_dev_pm_ops;

/* PME (pme.cpp). */
void __pci_pme_active(struct pci_dev *dev, bool enable);
void pci_pme_restore(struct pci_dev *dev);
bool pci_check_pme_status(struct pci_dev *dev);
int pci_pme_wakeup(struct pci_dev *dev, void *pme_poll_reset);
void pci_pme_wakeup_bus(struct pci_bus *bus);
void pci_pme_list_scan(struct work_struct *work);
int __pci_enable_wake(struct pci_dev *dev, pci_power_t state, bool enable);
int pci_finish_runtime_suspend(struct pci_dev *dev);
bool pci_dev_need_resume(struct pci_dev *pci_dev);
void pci_dev_adjust_pme(struct pci_dev *pci_dev);
void pci_dev_complete_resume(struct pci_dev *pci_dev);

/* Resets and readiness (reset.cpp). */
struct pci_reset_fn_method {
	int (*reset_fn)(struct pci_dev *pdev, bool probe);
	const char *name;
};
#define PCI_NUM_RESET_METHODS 8
extern const struct pci_reset_fn_method pci_reset_fn_methods[PCI_NUM_RESET_METHODS];
void pci_init_reset_methods(struct pci_dev *dev);
int __pci_reset_function_locked(struct pci_dev *dev);
int pci_dev_wait(struct pci_dev *dev, const char *reset_type, int timeout);
int pci_af_flr(struct pci_dev *dev, bool probe);
int pci_pm_reset(struct pci_dev *dev, bool probe);
int pcie_reset_flr(struct pci_dev *dev, bool probe);
int pci_reset_bus_function(struct pci_dev *dev, bool probe);
int cxl_reset_bus_function(struct pci_dev *dev, bool probe);
int pci_bridge_secondary_bus_reset(struct pci_dev *dev);
int pci_bridge_wait_for_secondary_bus(struct pci_dev *dev, const char *reset_type);
int __pci_reset_bus(struct pci_bus *bus);
int pci_bus_error_reset(struct pci_dev *bridge);
int pci_probe_reset_bus(struct pci_bus *bus);
int pci_probe_reset_slot(struct pci_slot *slot);
int pci_slot_reset(struct pci_slot *slot, bool probe);
void pci_slot_unlock(struct pci_slot *slot);
int pci_reset_hotplug_slot(struct hotplug_slot *hotplug, bool probe);
bool pci_bus_resettable(struct pci_bus *bus);
void pci_dev_lock(struct pci_dev *dev);
int pci_dev_trylock(struct pci_dev *dev);
void pci_dev_unlock(struct pci_dev *dev);
void pci_bus_lock(struct pci_bus *bus);
int pci_bus_trylock(struct pci_bus *bus);
void pci_bus_unlock(struct pci_bus *bus);
void pci_dev_save_and_disable(struct pci_dev *dev);
void pci_dev_restore(struct pci_dev *dev);
void pci_bus_save_and_disable_locked(struct pci_bus *bus);
void pci_bus_restore_locked(struct pci_bus *bus);
umode_t pci_dev_reset_method_attr_is_visible(struct kobject *kobj, struct attribute *a, int n);
extern const struct attribute_group pci_dev_reset_method_attr_group;
int pci_set_pcie_reset_state(struct pci_dev *dev, int state);

/* The SR-IOV capability of a physical function, as set up and as last
 * programmed. */
struct pci_sriov {
	int pos; /* capability offset */
	int nres; /* VF BARs in use */
	u32 cap;
	u16 ctrl; /* SR-IOV Control as programmed */
	u16 total_VFs;
	u16 initial_VFs;
	u16 num_VFs;
	u16 offset; /* routing ID offset of the first VF */
	u16 stride;
	u16 vf_device;
	u32 pgsz; /* System Page Size */
	u8 link;
	u8 max_VF_buses;
	u16 driver_max_VFs;
	struct pci_dev *dev; /* the lowest-numbered PF */
	struct pci_dev *self; /* this PF */
	resource_size_t barsz[PCI_SRIOV_NUM_BARS];
	bool drivers_autoprobe;
};

/* Saved state (saved_state.cpp). */
void pci_restore_config_space_range(struct pci_dev *pdev, int start, int end, int retry, bool force);
int pci_save_vc_state(struct pci_dev *dev);
void pci_restore_vc_state(struct pci_dev *dev);
int pci_vc_do_save_buffer(struct pci_dev *dev, int pos, struct pci_cap_saved_state *save_state, bool save);
void pci_restore_rebar_state(struct pci_dev *pdev);
void pci_restore_ats_state(struct pci_dev *dev);
void pci_restore_pri_state(struct pci_dev *pdev);
void pci_restore_pasid_state(struct pci_dev *pdev);
int pci_reset_pri(struct pci_dev *pdev);
void pci_restore_iov_state(struct pci_dev *dev);
u32 pci_rebar_get_possible_sizes(struct pci_dev *pdev, int bar);
int pci_rebar_find_pos(struct pci_dev *pdev, int bar);
void pci_allocate_vc_save_buffers(struct pci_dev *dev);
int pci_rebar_get_current_size(struct pci_dev *pdev, int bar);
int pci_rebar_set_size(struct pci_dev *pdev, int bar, int size);

/* Payload sizing and links (pcie_payload.cpp, pcie_link.cpp); the bus
 * speed of each Current Link Speed code (probe_setup.cpp). */
extern const unsigned char pcie_link_speed[16];
u8 pcie_get_supported_speeds(struct pci_dev *dev);
void __pcie_print_link_status(struct pci_dev *dev, bool verbose);
int pcie_wait_for_link_status(struct pci_dev *pdev, bool use_lt, bool active);
int pcie_find_smpss(struct pci_dev *dev, void *data);
int pcie_bus_configure_set(struct pci_dev *dev, void *data);

/* Removal (remove.cpp) and the sysfs files (sysfs.cpp). */
int pci_pwrctl_unregister(struct device *dev, void *data);
extern int sysfs_initialized;
int pci_create_sysfs_dev_files(struct pci_dev *pdev);
void pci_remove_sysfs_dev_files(struct pci_dev *pdev);
int pci_create_resource_files(struct pci_dev *pdev);
void pci_remove_resource_files(struct pci_dev *pdev);
/* The store of every resourceN_resize file (sysfs.cpp). */
ssize_t __resource_resize_store(struct device *dev, int n, const char *buf, size_t count);

/* ---- stand-ins for Parts of the PCI core that come later ---- */

/* Stand-ins (pci_provisional.cpp): Enhanced Allocation, VPD, slots and
 * the /proc files. */
void pci_ea_init(struct pci_dev *dev);
void pci_vpd_init(struct pci_dev *dev);
void pci_dev_assign_slot(struct pci_dev *dev);
void pci_proc_attach_device(struct pci_dev *dev);
void pci_proc_detach_device(struct pci_dev *dev);
void pci_proc_detach_bus(struct pci_bus *bus);
void pci_doe_destroy(struct pci_dev *pdev);
int pci_dev_specific_reset(struct pci_dev *dev, bool probe);

/* Stand-ins (pci_provisional.cpp): BAR mappings from user space, the
 * expansion ROM mapping, the default VGA device and firmware frame
 * buffers. */
enum pci_mmap_state { pci_mmap_io, pci_mmap_mem };
enum pci_mmap_api { PCI_MMAP_SYSFS, PCI_MMAP_PROCFS };
int pci_mmap_fits(struct pci_dev *pdev, int resno, struct vm_area_struct *vma, enum pci_mmap_api mmap_api);
int pci_mmap_resource_range(struct pci_dev *pdev, int bar, struct vm_area_struct *vma,
			    enum pci_mmap_state mmap_state, int write_combine);
bool arch_can_pci_mmap_wc(void);
void __iomem *pci_map_rom(struct pci_dev *pdev, size_t *size);
void pci_unmap_rom(struct pci_dev *pdev, void __iomem *rom);
struct pci_dev *vga_default_device(void);
int aperture_remove_conflicting_pci_devices(struct pci_dev *pdev, const char *name);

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

/* ACPI hot-plug parameters and companions (pci_provisional.cpp). */
void pci_acpi_program_hp_params(struct pci_dev *dev);
void pci_set_acpi_fwnode(struct pci_dev *dev);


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
void pcie_aspm_pm_state_change(struct pci_dev *pdev, bool locked);
void pcie_no_aspm(void);
bool pciehp_is_native(struct pci_dev *bridge);
void pci_save_ltr_state(struct pci_dev *dev);
void pci_restore_ltr_state(struct pci_dev *dev);
void pci_save_aspm_l1ss_state(struct pci_dev *dev);
void pci_restore_aspm_l1ss_state(struct pci_dev *dev);
void pci_bridge_reconfigure_ltr(struct pci_dev *dev);
void pci_save_dpc_state(struct pci_dev *dev);
void pci_restore_dpc_state(struct pci_dev *dev);
void pci_save_aer_state(struct pci_dev *dev);
void pci_restore_aer_state(struct pci_dev *dev);
void pci_aer_clear_status(struct pci_dev *dev);
void pci_save_ptm_state(struct pci_dev *dev);
void pci_restore_ptm_state(struct pci_dev *dev);
void pci_suspend_ptm(struct pci_dev *dev);
void pci_resume_ptm(struct pci_dev *dev);
bool pci_idt_bus_quirk(struct pci_bus *bus, int devfn, u32 *pl, int timeout);
int pci_dev_specific_acs_enabled(struct pci_dev *dev, u16 acs_flags);
int pci_dev_specific_enable_acs(struct pci_dev *dev);
int pci_dev_specific_disable_acs_redir(struct pci_dev *dev);
int pcie_port_bus_match(struct device *dev, const struct device_driver *drv);

} // extern "C"
