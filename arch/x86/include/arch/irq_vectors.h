/* The x86 vector space and the interrupt-number space sized from it.
 *
 * Vectors 0-31 are the processor's exceptions; 32-234 are handed out to
 * device interrupts (the ISA interrupts sit at 0x30-0x3f on the boot
 * processor); 235-255 are system vectors with gates of their own. */
#pragma once

#include <korvu/threads.h>

#define NR_VECTORS 256

#define NMI_VECTOR 0x02

#define FIRST_EXTERNAL_VECTOR 0x20
/* The software interrupt of 32-bit system calls; no device gets it. */
#define IA32_SYSCALL_VECTOR 0x80
/* Where the ISA interrupts of the 8259 pair arrive: 0x30 + IRQ. */
#define ISA_IRQ_VECTOR(irq) (((FIRST_EXTERNAL_VECTOR + 16) & ~15) + (irq))
#define IRQ0_VECTOR ISA_IRQ_VECTOR(0)

/* The system vectors, highest first. */
#define SPURIOUS_APIC_VECTOR 0xff
#define ERROR_APIC_VECTOR 0xfe
#define RESCHEDULE_VECTOR 0xfd
#define CALL_FUNCTION_VECTOR 0xfc
#define CALL_FUNCTION_SINGLE_VECTOR 0xfb
#define THERMAL_APIC_VECTOR 0xfa
#define THRESHOLD_APIC_VECTOR 0xf9
#define REBOOT_VECTOR 0xf8
#define X86_PLATFORM_IPI_VECTOR 0xf7
#define IRQ_WORK_VECTOR 0xf6
#define DEFERRED_ERROR_VECTOR 0xf4
#define HYPERVISOR_CALLBACK_VECTOR 0xf3
#define POSTED_INTR_VECTOR 0xf2
#define POSTED_INTR_WAKEUP_VECTOR 0xf1
#define POSTED_INTR_NESTED_VECTOR 0xf0
#define MANAGED_IRQ_SHUTDOWN_VECTOR 0xef
#define HYPERV_REENLIGHTENMENT_VECTOR 0xee
#define HYPERV_STIMER0_VECTOR 0xed
#define LOCAL_TIMER_VECTOR 0xec
#define FIRST_SYSTEM_VECTOR 0xeb
#define NR_EXTERNAL_VECTORS (FIRST_SYSTEM_VECTOR - FIRST_EXTERNAL_VECTOR)
#define NR_SYSTEM_VECTORS (NR_VECTORS - FIRST_SYSTEM_VECTOR)

/* Interrupt numbers the build allows for: the vectors, and room for 64
 * device interrupts per possible processor. */
#define CPU_VECTOR_LIMIT (64 * NR_CPUS)
#define NR_IRQS (NR_VECTORS + CPU_VECTOR_LIMIT)

/* The 8259 pair's sixteen lines, numbered first. */
#define NR_IRQS_LEGACY 16
