/* How x86 interrupts reach the processors: the per-CPU vector table, the
 * hardware configuration of an interrupt (vector and destination), the
 * allocation argument every x86 interrupt hierarchy passes down, and the
 * vector domain at the root of those hierarchies. */
#pragma once

#include <arch/irq.h>
#include <arch/irq_vectors.h>
#include <korvu/percpu-defs.h>
#include <korvu/types.h>

struct cpumask;
struct irq_data;
struct irq_desc;
struct irq_domain;
struct irq_fwspec;
struct msi_desc;
struct msi_domain_info;
struct msi_msg;
struct device;
struct pci_dev;

enum irq_alloc_type {
	X86_IRQ_ALLOC_TYPE_IOAPIC = 1,
	X86_IRQ_ALLOC_TYPE_HPET,
	X86_IRQ_ALLOC_TYPE_PCI_MSI,
	X86_IRQ_ALLOC_TYPE_PCI_MSIX,
	X86_IRQ_ALLOC_TYPE_DMAR,
	X86_IRQ_ALLOC_TYPE_AMDVI,
	X86_IRQ_ALLOC_TYPE_UV,
};

/* The I/O APIC part of an allocation: which pin, and how it is wired. */
struct ioapic_alloc_info {
	int pin;
	int node;
	u32 is_level : 1, active_low : 1, valid : 1;
};

struct uv_alloc_info {
	int limit;
	int blade;
	unsigned long offset;
	char *name;
};

/* A legacy ISA interrupt that keeps its ISA vector. */
#define X86_IRQ_ALLOC_LEGACY 0x1

struct irq_alloc_info {
	enum irq_alloc_type type;
	u32 flags;
	u32 devid;
	unsigned long hwirq;
	const struct cpumask *mask;
	struct msi_desc *desc;
	void *data;
	union {
		struct ioapic_alloc_info ioapic;
		struct uv_alloc_info uv;
	};
};

/* What the levels above the vector domain program into the hardware. */
struct irq_cfg {
	unsigned int dest_apicid;
	unsigned int vector;
};

extern "C" {

extern struct irq_domain *x86_vector_domain;

struct irq_cfg *irq_cfg(unsigned int irq);
struct irq_cfg *irqd_cfg(struct irq_data *irq_data);
void init_irq_alloc_info(struct irq_alloc_info *info, const struct cpumask *mask);
void copy_irq_alloc_info(struct irq_alloc_info *dst, struct irq_alloc_info *src);
void irq_complete_move(struct irq_cfg *cfg);
void vector_schedule_cleanup(struct irq_cfg *cfg);
void apic_ack_irq(struct irq_data *data);
void apic_ack_edge(struct irq_data *data);
void irq_force_complete_move(struct irq_desc *desc);
void lapic_online(void);
void lapic_offline(void);
int lapic_can_unplug_cpu(void);
void lapic_assign_system_vectors(void);
void lapic_update_legacy_vectors(void);
void lapic_assign_legacy_vector(unsigned int isairq, bool replace);
bool x86_fwspec_is_ioapic(struct irq_fwspec *fwspec);
bool x86_fwspec_is_hpet(struct irq_fwspec *fwspec);

/* Interrupt start-up of the boot processor. */
void init_IRQ(void);
void init_ISA_irqs(void);
void native_init_IRQ(void);

/* MSI (kernel/apic/msi.cpp): the default PCI-MSI domain, made once the
 * platform's hook is known, and the vector domain as an MSI parent. */
extern struct irq_domain *x86_pci_msi_default_domain;
void x86_create_pci_msi_domain(void);
struct irq_domain *native_create_pci_msi_domain(void);
bool x86_init_dev_msi_info(struct device *dev, struct irq_domain *domain, struct irq_domain *real_parent,
			   struct msi_domain_info *info);
int x86_msi_prepare(struct irq_domain *domain, struct device *dev, int nvec, struct irq_alloc_info *arg);
int pci_msi_prepare(struct irq_domain *domain, struct device *dev, int nvec, struct irq_alloc_info *arg);
bool pci_dev_has_default_msi_parent_domain(struct pci_dev *dev);
int msi_set_affinity(struct irq_data *irqd, const struct cpumask *mask, bool force);
/* The remapping units' fault interrupts: -1 when no domain can be made. */
int dmar_alloc_hwirq(int id, int node, void *arg);
void dmar_free_hwirq(int irq);
int dmar_msi_init(struct irq_domain *domain, struct msi_domain_info *info, unsigned int virq, unsigned long hwirq,
		  struct irq_alloc_info *arg);
void dmar_msi_compose_msg(struct irq_data *data, struct msi_msg *msg);
void dmar_msi_write_msg(struct irq_data *data, struct msi_msg *msg);

} // extern "C"
