/*
 * verify_cpu: does this processor have what a 64-bit kernel needs?
 * Returns 0 in EAX when it does, 1 otherwise. Clears the XD-disable bit on
 * Intel processors and re-enables SSE on AMD ones where firmware left them
 * off, since both hide features the kernel relies on.
 */
#include <arch/msr-index.h>

/* FPU, MSR, PAE, CX8, CMOV, FXSR, SSE, SSE2 */
#define REQUIRED_MASK_1_EDX 0x07008161

	.text
	.code64
	.globl verify_cpu
	.type verify_cpu, @function
verify_cpu:
	pushfq
	pushq $0
	popfq
	pushq %rbx

	xorl %edi, %edi			/* %edi: 1 on AMD */
	xorl %eax, %eax
	cpuid
	cmpl $1, %eax
	jb .Lno_longmode

	cmpl $0x68747541, %ebx		/* "AuthenticAMD" */
	jnz .Lcheck_intel
	cmpl $0x69746e65, %edx
	jnz .Lcheck_intel
	cmpl $0x444d4163, %ecx
	jnz .Lcheck_intel
	movl $1, %edi
	jmp .Lcheck_features

.Lcheck_intel:
	cmpl $0x756e6547, %ebx		/* "GenuineIntel" */
	jnz .Lcheck_features
	cmpl $0x49656e69, %edx
	jnz .Lcheck_features
	cmpl $0x6c65746e, %ecx
	jnz .Lcheck_features

	/* Family and model, with their extended fields. */
	movl $1, %eax
	cpuid
	movl %eax, %ecx
	shrl $8, %eax
	andl $0xf, %eax			/* family */
	movl %ecx, %edx
	shrl $20, %edx
	andl $0xff, %edx
	shll $4, %edx
	orl %edx, %eax			/* extended family above it */
	movl %ecx, %esi
	shrl $4, %esi
	andl $0xf, %esi			/* model */
	movl %ecx, %edx
	shrl $16, %edx
	andl $0xf, %edx
	shll $4, %edx
	orl %edx, %esi			/* extended model above it */
	cmpl $6, %eax
	jb .Lcheck_features
	ja .Lclear_xd
	cmpl $0xd, %esi
	jb .Lcheck_features
.Lclear_xd:
	movl $MSR_IA32_MISC_ENABLE, %ecx
	rdmsr
	btrl $(MSR_IA32_MISC_ENABLE_XD_DISABLE_BIT - 32), %edx
	jnc .Lcheck_features
	wrmsr

.Lcheck_features:
	movl $1, %eax
	cpuid
	andl $REQUIRED_MASK_1_EDX, %edx
	xorl $REQUIRED_MASK_1_EDX, %edx
	jnz .Lno_longmode_sse

	movl $0x80000000, %eax
	cpuid
	cmpl $0x80000001, %eax
	jb .Lno_longmode
	movl $0x80000001, %eax
	cpuid
	btl $29, %edx
	jnc .Lno_longmode

	popq %rbx
	xorl %eax, %eax
	popfq
	ret

.Lno_longmode_sse:
	/* Only SSE missing on AMD: firmware may have disabled it; try once. */
	testl $1, %edi
	jz .Lno_longmode
	testl $~0x06000000, %edx
	jnz .Lno_longmode
	movl $MSR_K7_HWCR, %ecx
	rdmsr
	btrl $MSR_K7_HWCR_SSE_DISABLE_BIT, %eax
	jnc .Lno_longmode
	wrmsr
	xorl %edi, %edi			/* only once */
	jmp .Lcheck_features

.Lno_longmode:
	popq %rbx
	movl $1, %eax
	popfq
	ret
	.size verify_cpu, . - verify_cpu
