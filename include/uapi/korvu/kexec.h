/* Loading another kernel to start in place of the running one. */
#pragma once

/* Flags of the load call. */
#define KEXEC_ON_CRASH 0x00000001
#define KEXEC_PRESERVE_CONTEXT 0x00000002
#define KEXEC_UPDATE_ELFCOREHDR 0x00000004
#define KEXEC_CRASH_HOTPLUG_SUPPORT 0x00000008
#define KEXEC_ARCH_MASK 0xffff0000

/* Flags of the file load call. */
#define KEXEC_FILE_UNLOAD 0x00000001
#define KEXEC_FILE_ON_CRASH 0x00000002
#define KEXEC_FILE_NO_INITRAMFS 0x00000004
#define KEXEC_FILE_DEBUG 0x00000008

/* The architecture field (the high 16 bits of the flags). */
#define KEXEC_ARCH_DEFAULT (0 << 16)
#define KEXEC_ARCH_X86_64 (62 << 16)

#define KEXEC_SEGMENT_MAX 16

/* One region of the new kernel's memory: memsz bytes at the physical
 * address mem, the first bufsz of them from buf and the rest zero. */
struct kexec_segment {
	union {
		const void *buf; /* the caller's memory */
		void *buffer;    /* the kernel's own (a file load) */
	};
	unsigned long bufsz;
	unsigned long mem;
	unsigned long memsz;
};
