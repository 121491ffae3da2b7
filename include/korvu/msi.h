/* Message-signalled interrupts: the descriptors of a device's message
 * slots (an MSI capability or the entries of an MSI-X table), their store
 * per device, the MSI interrupt domains that give descriptors interrupt
 * numbers, and the allocation and freeing of those interrupts.
 *
 * A device's descriptors live in an xarray keyed by slot index, one store
 * per device domain slot (there is one: MSI_DEFAULT_DOMAIN). The store,
 * the per-device domain and the iteration cursor are guarded by the
 * device's descriptor mutex, which is taken before the root mutex of the
 * interrupt-domain hierarchy. The message is the three words a device
 * writes; the architecture gives them their layout. */
#pragma once

#include <korvu/cpumask.h>
#include <korvu/interrupt.h>
#include <korvu/irq.h>
#include <korvu/irqdomain.h>
#include <korvu/mutex.h>
#include <korvu/types.h>
#include <korvu/xarray.h>

#include <arch/hw_irq.h>

struct device;
struct device_attribute;
struct fwnode_handle;
struct pci_dev;

struct msi_msg {
	u32 address_lo;
	u32 address_hi;
	u32 data;
};

typedef unsigned long irq_hw_number_t;

/* What the architecture passes down an MSI hierarchy at allocation. */
typedef struct irq_alloc_info msi_alloc_info_t;

/* The PCI part of a descriptor. */
struct pci_msi_desc {
	union {
		u32 msi_mask;  /* MSI: shadow of the Mask Bits register */
		u32 msix_ctrl; /* MSI-X: shadow of the entry's Vector Control */
	};
	struct {
		unsigned int is_msix : 1;
		unsigned int multiple : 3;  /* log2 of the vectors granted */
		unsigned int multi_cap : 3; /* log2 of the vectors supported */
		unsigned int can_mask : 1;
		unsigned int is_64 : 1;
		unsigned int is_virtual : 1; /* MSI-X index beyond the table */
		unsigned int default_irq;    /* the pin interrupt to restore */
	} msi_attrib;
	union {
		u8 mask_pos;		 /* MSI: config offset of Mask Bits */
		void __iomem *mask_base; /* MSI-X: the table mapping */
	};
};

union msi_domain_cookie {
	u64 value;
	void *ptr;
	void __iomem *iobase;
};

union msi_instance_cookie {
	u64 value;
	void *ptr;
};

/* The part of a descriptor that non-PCI domains use. */
struct msi_desc_data {
	union msi_domain_cookie dcookie;
	union msi_instance_cookie icookie;
};

/* One message slot of a device. */
struct msi_desc {
	unsigned int irq;	/* first interrupt; 0 while none */
	unsigned int nvec_used; /* consecutive interrupts (multi-message MSI) */
	struct device *dev;
	struct msi_msg msg; /* the last message written to the device */
	struct irq_affinity_desc *affinity; /* nvec_used entries, owned, or none */
	u64 iommu_msi_iova : 58;
	u64 iommu_msi_shift : 6;
	struct device_attribute *sysfs_attrs; /* nvec_used entries, or none */
	void (*write_msi_msg)(struct msi_desc *entry, void *data);
	void *write_msi_msg_data;
	u16 msi_index;
	union {
		struct pci_msi_desc pci;
		struct msi_desc_data data;
	};
};

/* Which descriptors an iteration visits. */
enum msi_desc_filter {
	MSI_DESC_ALL = 0,
	MSI_DESC_NOTASSOCIATED = 1,
	MSI_DESC_ASSOCIATED = 2,
};

/* The per-device domain slots. */
enum msi_domain_ids {
	MSI_DEFAULT_DOMAIN = 0,
	MSI_MAX_DEVICE_IRQDOMAINS = 1,
};

/* Store size without a domain; the highest index; "any free index". */
#define MSI_MAX_INDEX 0xffffU
#define MSI_XA_DOMAIN_SIZE 65536U
#define MSI_ANY_INDEX UINT_MAX

struct msi_dev_domain {
	struct xarray store;
	struct irq_domain *domain;
};

/* Per-device MSI state, a managed resource of the device. */
struct msi_device_data {
	unsigned long properties;
	struct mutex mutex; /* the descriptor lock */
	struct msi_dev_domain __domains[MSI_MAX_DEVICE_IRQDOMAINS];
	unsigned long __iter_idx; /* MSI_XA_ITER_IDLE: no iteration */
};

#define MSI_XA_ITER_IDLE (ULONG_MAX - 1)

struct msi_domain_info;

/* What an MSI domain's kind supplies; each operation is optional. */
struct msi_domain_ops {
	irq_hw_number_t (*get_hwirq)(struct msi_domain_info *info, msi_alloc_info_t *arg);
	int (*msi_init)(struct irq_domain *domain, struct msi_domain_info *info, unsigned int virq,
			irq_hw_number_t hwirq, msi_alloc_info_t *arg);
	void (*msi_free)(struct irq_domain *domain, struct msi_domain_info *info, unsigned int virq);
	int (*msi_prepare)(struct irq_domain *domain, struct device *dev, int nvec, msi_alloc_info_t *arg);
	void (*prepare_desc)(struct irq_domain *domain, msi_alloc_info_t *arg, struct msi_desc *desc);
	void (*set_desc)(msi_alloc_info_t *arg, struct msi_desc *desc);
	int (*domain_alloc_irqs)(struct irq_domain *domain, struct device *dev, int nvec);
	void (*domain_free_irqs)(struct irq_domain *domain, struct device *dev);
	void (*msi_post_free)(struct irq_domain *domain, struct device *dev);
	int (*msi_translate)(struct irq_domain *domain, struct irq_fwspec *fwspec, irq_hw_number_t *hwirq,
			     unsigned int *type);
};

/* The host data of every MSI domain. */
struct msi_domain_info {
	u32 flags;
	enum irq_domain_bus_token bus_token;
	unsigned int hwsize; /* message slots; 0 means 65536 */
	struct msi_domain_ops *ops;
	struct irq_chip *chip;
	void *chip_data;
	irq_flow_handler_t handler;
	void *handler_data;
	const char *handler_name;
	void *data;
};

/* Flags of msi_domain_info: the low 16 bits are generic, the high 16 bits
 * belong to the domain kind. */
enum {
	MSI_FLAG_USE_DEF_DOM_OPS = (1 << 0),
	MSI_FLAG_USE_DEF_CHIP_OPS = (1 << 1),
	MSI_FLAG_ACTIVATE_EARLY = (1 << 2),
	MSI_FLAG_MUST_REACTIVATE = (1 << 3),
	MSI_FLAG_DEV_SYSFS = (1 << 4),
	MSI_FLAG_ALLOC_SIMPLE_MSI_DESCS = (1 << 5),
	MSI_FLAG_FREE_MSI_DESCS = (1 << 6),
	MSI_FLAG_USE_DEV_FWNODE = (1 << 7),
	MSI_FLAG_PARENT_PM_DEV = (1 << 8),
	MSI_FLAG_PCI_MSI_MASK_PARENT = (1 << 9),
	MSI_GENERIC_FLAGS_MASK = 0xffff,
	MSI_DOMAIN_FLAGS_MASK = 0xffff0000,
	MSI_FLAG_MULTI_PCI_MSI = (1 << 16),
	MSI_FLAG_PCI_MSIX = (1 << 17),
	MSI_FLAG_LEVEL_CAPABLE = (1 << 18),
	MSI_FLAG_MSIX_CONTIGUOUS = (1 << 19),
	MSI_FLAG_PCI_MSIX_ALLOC_DYN = (1 << 20),
	MSI_FLAG_NO_AFFINITY = (1 << 21),
	MSI_FLAG_NO_MASK = (1 << 22),
};

/* What a domain that can parent per-device MSI domains offers them. */
struct msi_parent_ops {
	u32 supported_flags;
	u32 required_flags;
	u32 bus_select_token;
	u32 bus_select_mask;
	const char *prefix;
	bool (*init_dev_msi_info)(struct device *dev, struct irq_domain *domain, struct irq_domain *msi_parent_domain,
				  struct msi_domain_info *msi_child_info);
};

/* The template a per-device domain is copied from. */
struct msi_domain_template {
	char name[48];
	struct irq_chip chip;
	struct msi_domain_ops ops;
	struct msi_domain_info info;
};

/* The result of a single allocation. */
struct msi_map {
	int index; /* the index, or a negative error */
	int virq;
};

/* A range of indices of one domain slot (internal). */
struct msi_ctrl {
	unsigned int domid;
	unsigned int first;
	unsigned int last; /* inclusive */
	unsigned int nirqs;
};

extern "C" {

extern struct msi_domain_ops msi_domain_ops_default;

/* Descriptor store. The caller holds the descriptor lock unless said. */
int msi_setup_device_data(struct device *dev);
void msi_lock_descs(struct device *dev);
void msi_unlock_descs(struct device *dev);
struct msi_desc *msi_alloc_desc(struct device *dev, int nvec, const struct irq_affinity_desc *affinity);
void msi_free_desc(struct msi_desc *desc);
int msi_insert_desc(struct device *dev, struct msi_desc *desc, unsigned int domid, unsigned int index);
int msi_domain_insert_msi_desc(struct device *dev, unsigned int domid, struct msi_desc *init_desc);
void msi_domain_free_msi_descs_range(struct device *dev, unsigned int domid, unsigned int first, unsigned int last);
struct msi_desc *msi_domain_first_desc(struct device *dev, unsigned int domid, enum msi_desc_filter filter);
struct msi_desc *msi_next_desc(struct device *dev, unsigned int domid, enum msi_desc_filter filter);
/* Takes the lock itself. */
unsigned int msi_domain_get_virq(struct device *dev, unsigned int domid, unsigned int index);
void __get_cached_msi_msg(struct msi_desc *entry, struct msi_msg *msg);
void get_cached_msi_msg(unsigned int irq, struct msi_msg *msg);
struct msi_desc *irq_get_msi_desc(unsigned int irq);

/* Domains. */
struct irq_domain *msi_create_irq_domain(struct fwnode_handle *fwnode, struct msi_domain_info *info,
					 struct irq_domain *parent);
struct irq_domain *__msi_create_irq_domain(struct fwnode_handle *fwnode, struct msi_domain_info *info,
					   unsigned int flags, struct irq_domain *parent);
struct msi_domain_info *msi_get_domain_info(struct irq_domain *domain);
bool msi_create_device_irq_domain(struct device *dev, unsigned int domid, const struct msi_domain_template *template_,
				  unsigned int hwsize, void *domain_data, void *chip_data);
void msi_remove_device_irq_domain(struct device *dev, unsigned int domid);
bool msi_match_device_irq_domain(struct device *dev, unsigned int domid, enum irq_domain_bus_token bus_token);
bool msi_parent_init_dev_msi_info(struct device *dev, struct irq_domain *domain, struct irq_domain *msi_parent_domain,
				  struct msi_domain_info *msi_child_info);
bool msi_device_has_isolated_msi(struct device *dev);
struct irq_domain *msi_get_device_domain(struct device *dev, unsigned int domid);
unsigned int msi_domain_get_hwsize(struct device *dev, unsigned int domid);

/* The operations of every MSI domain, and the chips' affinity setter. */
int msi_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg);
void msi_domain_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
int msi_domain_activate(struct irq_domain *domain, struct irq_data *irq_data, bool early);
void msi_domain_deactivate(struct irq_domain *domain, struct irq_data *irq_data);
int msi_domain_translate(struct irq_domain *domain, struct irq_fwspec *fwspec, irq_hw_number_t *hwirq,
			 unsigned int *type);
int msi_domain_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);
irq_hw_number_t msi_domain_ops_get_hwirq(struct msi_domain_info *info, msi_alloc_info_t *arg);
int msi_domain_ops_init(struct irq_domain *domain, struct msi_domain_info *info, unsigned int virq,
			irq_hw_number_t hwirq, msi_alloc_info_t *arg);
int msi_domain_ops_prepare(struct irq_domain *domain, struct device *dev, int nvec, msi_alloc_info_t *arg);
void msi_domain_ops_set_desc(msi_alloc_info_t *arg, struct msi_desc *desc);

/* Allocation and freeing of interrupts (kernel/irq/msi_alloc.cpp). The
 * _locked forms expect the descriptor lock held. */
int msi_domain_alloc_irqs_range_locked(struct device *dev, unsigned int domid, unsigned int first, unsigned int last);
int msi_domain_alloc_irqs_range(struct device *dev, unsigned int domid, unsigned int first, unsigned int last);
int msi_domain_alloc_irqs_all_locked(struct device *dev, unsigned int domid, int nirqs);
struct msi_map __msi_domain_alloc_irq_at(struct device *dev, unsigned int domid, unsigned int index,
					 const struct irq_affinity_desc *affdesc, union msi_instance_cookie *icookie);
struct msi_map msi_domain_alloc_irq_at(struct device *dev, unsigned int domid, unsigned int index,
				       const struct irq_affinity_desc *affdesc, union msi_instance_cookie *icookie);
int msi_device_domain_alloc_wired(struct irq_domain *domain, unsigned int hwirq, unsigned int type);
void msi_domain_free_irqs_range_locked(struct device *dev, unsigned int domid, unsigned int first, unsigned int last);
void msi_domain_free_irqs_range(struct device *dev, unsigned int domid, unsigned int first, unsigned int last);
void msi_domain_free_irqs_all_locked(struct device *dev, unsigned int domid);
void msi_domain_free_irqs_all(struct device *dev, unsigned int domid);
void msi_device_domain_free_wired(struct irq_domain *domain, unsigned int virq);

/* The "msi_irqs" files. */
int msi_device_populate_sysfs(struct device *dev);
void msi_device_destroy_sysfs(struct device *dev);
int msi_sysfs_populate_desc(struct device *dev, struct msi_desc *desc);
void msi_sysfs_remove_desc(struct device *dev, struct msi_desc *desc);
ssize_t msi_mode_show(struct device *dev, struct device_attribute *attr, char *buf);

/* The PCI side (drivers/pci/msi). */
struct pci_dev *msi_desc_to_pci_dev(struct msi_desc *desc);
void __pci_read_msi_msg(struct msi_desc *entry, struct msi_msg *msg);
void __pci_write_msi_msg(struct msi_desc *entry, struct msi_msg *msg);
void pci_msi_mask_irq(struct irq_data *data);
void pci_msi_unmask_irq(struct irq_data *data);
struct irq_domain *pci_msi_create_irq_domain(struct fwnode_handle *fwnode, struct msi_domain_info *info,
					     struct irq_domain *parent);
u32 pci_msi_domain_get_msi_rid(struct irq_domain *domain, struct pci_dev *pdev);
void pci_msi_domain_write_msg(struct irq_data *irq_data, struct msi_msg *msg);

/* The architecture's side (arch/x86/kernel/apic/msi.cpp). */
bool arch_restore_msi_irqs(struct pci_dev *dev);

} // extern "C"

static inline struct device *msi_desc_to_dev(struct msi_desc *desc) { return desc->dev; }

static inline struct msi_desc *msi_first_desc(struct device *dev, enum msi_desc_filter filter)
{
	return msi_domain_first_desc(dev, MSI_DEFAULT_DOMAIN, filter);
}

#define msi_domain_for_each_desc(desc, dev, domid, filter)                                         \
	for ((desc) = msi_domain_first_desc((dev), (domid), (filter)); (desc);                      \
	     (desc) = msi_next_desc((dev), (domid), (filter)))

#define msi_for_each_desc(desc, dev, filter) msi_domain_for_each_desc((desc), (dev), MSI_DEFAULT_DOMAIN, (filter))

static inline int msi_domain_alloc_irqs(struct device *dev, unsigned int domid, int nirqs)
{
	return msi_domain_alloc_irqs_range(dev, domid, 0, (unsigned int)nirqs - 1);
}

static inline void msi_free_msi_descs_range(struct device *dev, unsigned int first, unsigned int last)
{
	msi_domain_free_msi_descs_range(dev, MSI_DEFAULT_DOMAIN, first, last);
}

static inline void msi_free_msi_descs(struct device *dev)
{
	msi_free_msi_descs_range(dev, 0, MSI_MAX_INDEX);
}

static inline bool irq_domain_is_msi(struct irq_domain *domain) { return domain->flags & IRQ_DOMAIN_FLAG_MSI; }

static inline bool irq_domain_is_msi_parent(struct irq_domain *domain)
{
	return domain->flags & IRQ_DOMAIN_FLAG_MSI_PARENT;
}
