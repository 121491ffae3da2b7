// The default x86 PCI-MSI interrupt domain.
//
// Until MSI support: the platform's hook makes no domain (the native one
// comes with the MSI domains), so the default stays empty and PCI devices
// use their legacy interrupts.
#include <arch/hw_irq.h>
#include <arch/x86_init.h>
#include <korvu/init.h>

extern "C" {

struct irq_domain *x86_pci_msi_default_domain;

void __init x86_create_pci_msi_domain(void) { x86_pci_msi_default_domain = x86_init.irqs.create_pci_msi_domain(); }

} // extern "C"
