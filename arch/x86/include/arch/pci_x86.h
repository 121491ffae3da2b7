/* The x86 side of the PCI core: the configuration access methods and their
 * choice at start (pci_probe), ECAM windows, the platform data of root
 * buses, the root windows found by chipset probing, and the start-up and
 * interrupt-routing hooks. */
#pragma once

#include <korvu/acpi.h>
#include <korvu/ioport.h>
#include <korvu/list.h>
#include <korvu/pci.h>
#include <korvu/types.h>

struct acpi_device;
struct acpi_pci_root;
struct fwnode_handle;
struct dmi_system_id;
struct dmi_header;

/* pci_probe: which access methods may be probed, and the x86 options. */
#define PCI_PROBE_BIOS 0x0001
#define PCI_PROBE_CONF1 0x0002
#define PCI_PROBE_CONF2 0x0004
#define PCI_PROBE_MMCONF 0x0008
#define PCI_PROBE_MASK 0x000f
#define PCI_PROBE_NOEARLY 0x0010
#define PCI_NO_CHECKS 0x0400
#define PCI_USE_PIRQ_MASK 0x0800
#define PCI_ASSIGN_ROMS 0x1000
#define PCI_BIOS_IRQ_SCAN 0x2000
#define PCI_ASSIGN_ALL_BUSSES 0x4000
#define PCI_CAN_SKIP_ISA_ALIGN_PROBE 0x8000
#define PCI_USE__CRS 0x10000
#define PCI_CHECK_ENABLE_AMD_MMCONF 0x20000
#define PCI_HAS_IO_ECS 0x40000
#define PCI_NOASSIGN_ROMS 0x80000
#define PCI_ROOT_NO_CRS 0x100000
#define PCI_NOASSIGN_BARS 0x200000
#define PCI_BIG_ROOT_WINDOW 0x400000
#define PCI_USE_E820 0x800000
#define PCI_NO_E820 0x1000000

/* Breadth-first ordering of the device list: the default, forced off,
 * forced on, or chosen by a DMI rule. */
enum pci_bf_sort_state {
	pci_bf_sort_default = 0,
	pci_force_nobf = 1,
	pci_force_bf = 2,
	pci_dmi_bf = 3,
};

/* A raw access method: segment, bus, devfn, register, length 1/2/4. */
struct pci_raw_ops {
	int (*read)(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val);
	int (*write)(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val);
};

/* The platform data of an x86 root bus; every bus below shares it. */
struct pci_sysdata {
	int domain; /* PCI segment */
	int node; /* NUMA node, -1 when none */
	struct acpi_device *companion; /* the host bridge's ACPI device */
	void *iommu;
	struct fwnode_handle *fwnode;
};

/* One ECAM window: buses start_bus..end_bus of one segment. */
struct pci_mmcfg_region {
	struct list_head list; /* in pci_mmcfg_list, by segment then start bus */
	struct resource res;
	u64 address; /* of bus 0 of the segment */
	char __iomem *virt; /* mapping minus (start_bus << 20); null unmapped */
	u16 segment;
	u8 start_bus;
	u8 end_bus;
	char name[30];
};

#define PCI_MMCFG_BUS_OFFSET(bus) ((bus) << 20)

/* The ACPI MCFG table. */
struct acpi_mcfg_allocation {
	u64 address;
	u16 pci_segment;
	u8 start_bus_number;
	u8 end_bus_number;
	u32 reserved;
} __attribute__((packed));

struct acpi_table_mcfg {
	struct acpi_table_header header;
	u8 reserved[8];
	struct acpi_mcfg_allocation allocations[];
} __attribute__((packed));
static_assert(sizeof(struct acpi_table_mcfg) == 44);
static_assert(sizeof(struct acpi_mcfg_allocation) == 16);

/* A host bridge found by chipset probing: its bus range, windows and node. */
struct pci_root_res {
	struct list_head list;
	struct resource res;
};

struct pci_root_info {
	struct list_head list;
	char name[12];
	struct list_head resources;
	struct resource busn;
	int node;
	int link;
};

/* One row of a chipset ECAM probe. */
struct pci_mmcfg_hostbridge_probe {
	u32 bus;
	u32 devfn;
	u32 vendor;
	u32 device;
	const char *(*probe)(void);
};

extern "C" {

extern unsigned int pci_probe;
extern const struct pci_raw_ops *raw_pci_ops;
extern const struct pci_raw_ops *raw_pci_ext_ops;
extern const struct pci_raw_ops pci_direct_conf1;
extern const struct pci_raw_ops pci_direct_conf2;
extern const struct pci_raw_ops pci_mmcfg;
extern struct pci_ops pci_root_ops;
extern raw_spinlock_t pci_config_lock;
extern enum pci_bf_sort_state pci_bf_sort;
extern int pcibios_last_bus;
extern unsigned int pcibios_irq_mask;
extern int pci_routeirq;
extern bool pci_use_crs;
extern bool pci_use_e820;
extern bool pci_ignore_seg;
extern struct list_head pci_mmcfg_list;
extern struct list_head pci_root_infos;
extern bool pci_mmcfg_arch_init_failed;
extern bool pci_mmcfg_running_state;
extern int (*pcibios_enable_irq)(struct pci_dev *dev);
extern void (*pcibios_disable_irq)(struct pci_dev *dev);
extern int noioapicquirk;
extern int noioapicreroute;

/* Raw access (arch/x86/pci/direct.cpp, common.cpp). */
int pci_conf1_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value);
int pci_conf1_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value);
int pci_conf2_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value);
int pci_conf2_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value);
int raw_pci_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val);
int raw_pci_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val);
int pci_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *value);
int pci_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 value);
int pci_sanity_check(const struct pci_raw_ops *o);
bool pci_ext_cfg_avail(void);
int pci_direct_probe(void);
void pci_direct_init(int type);
int pci_arch_init(void);
bool early_pci_allowed(void);
int pci_legacy_init(void);
void dmi_check_pciprobe(void);
void dmi_check_skip_isa_align(void);
int set_bf_sort(const struct dmi_system_id *d);
int find_sort_method(const struct dmi_system_id *d);
int set_scan_all(const struct dmi_system_id *d);
int can_skip_ioresource_align(const struct dmi_system_id *d);
void read_dmi_type_b1(const struct dmi_header *dm, void *private_data);

/* ECAM (arch/x86/pci/mmconfig.cpp). */
int pci_mmcfg_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value);
int pci_mmcfg_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value);
struct pci_mmcfg_region *pci_mmconfig_lookup(int segment, int bus);
struct pci_mmcfg_region *pci_mmconfig_add(int segment, int start, int end, u64 addr);
void pci_mmcfg_early_init(void);
void pci_mmcfg_late_init(void);
int pci_mmcfg_late_insert_resources(void);
int pci_mmconfig_insert(struct device *dev, u16 seg, u8 start, u8 end, phys_addr_t addr);
int pci_mmconfig_delete(u16 seg, u8 start, u8 end);
int pci_mmcfg_for_each_region(int (*func)(u64 start, u64 size, void *data), void *data);
int pci_mmcfg_arch_init(void);
void pci_mmcfg_arch_free(void);
int pci_mmcfg_arch_map(struct pci_mmcfg_region *cfg);
void pci_mmcfg_arch_unmap(struct pci_mmcfg_region *cfg);
int pci_parse_mcfg(struct acpi_table_header *header);
void free_all_mmcfg(void);
bool pci_mmcfg_reserved(struct device *dev, struct pci_mmcfg_region *cfg, int early);
phys_addr_t acpi_pci_root_get_mcfg_addr(void *handle);

/* Options, hooks and root buses (arch/x86/pci/common.cpp, legacy.cpp). */
int pcibios_init(void);
void pcibios_set_cache_line_size(void);
void pcibios_scan_root(int busnum);
void pcibios_scan_specific_bus(int busn);
int pci_subsys_init(void);
int set_use_crs(const struct dmi_system_id *id);
int set_nouse_crs(const struct dmi_system_id *id);
int set_ignore_seg(const struct dmi_system_id *id);
int set_no_e820(const struct dmi_system_id *id);

/* Root windows from chipset probing (arch/x86/pci/bus_numa.cpp). */
int x86_pci_root_bus_node(int bus);
void x86_pci_root_bus_resources(int bus, struct list_head *resources);
struct pci_root_info *alloc_pci_root_info(int bus_min, int bus_max, int node, int link);
struct pci_root_info *find_pci_root_info(int node, int link);
void update_res(struct pci_root_info *info, resource_size_t start, resource_size_t end, unsigned long flags,
		int merge);
int amd_postcore_init(void);
int amd_bus_cpu_online(unsigned int cpu);

/* ACPI host bridges (arch/x86/pci/acpi.cpp). */
int pci_acpi_init(void);
void pci_acpi_crs_quirks(void);
struct pci_bus *pci_acpi_scan_root(struct acpi_pci_root *root);

/* The firmware resource survey (arch/x86/pci/i386.cpp). */
void pcibios_resource_survey(void);
void pcibios_resource_survey_bus(struct pci_bus *bus);
void pcibios_allocate_bus_resources(struct pci_bus *bus);
void pcibios_allocate_resources(struct pci_bus *bus, int pass);
void pcibios_allocate_dev_resources(struct pci_dev *dev, int pass);
void pcibios_allocate_rom_resources(struct pci_bus *bus);
int pcibios_assign_resources(void);

/* Interrupt routing (arch/x86/pci/irq.cpp). */
void pcibios_irq_init(void);
void pcibios_fixup_irqs(void);
int pcibios_lookup_irq(struct pci_dev *dev, int assign);
int pirq_enable_irq(struct pci_dev *dev);
void pirq_disable_irq(struct pci_dev *dev);
bool mp_should_keep_irq(struct device *dev);
void pcibios_penalize_isa_irq(int irq, int active);
void elcr_set_level_irq(unsigned int irq);

/* The AMD family 10h ECAM window (arch/x86/kernel/mmconf-fam10h.cpp). */
void fam10h_check_enable_mmcfg(void);

} // extern "C"

static inline struct pci_sysdata *pci_bus_sysdata(const struct pci_bus *bus)
{
	return (struct pci_sysdata *)bus->sysdata;
}
