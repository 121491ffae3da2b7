/* The x86 boot protocol's parameter block: a 4,096-byte hand-over record
 * whose offsets are fixed by the protocol. */
#pragma once

#include <korvu/types.h>

#define E820_MAX_ENTRIES_ZEROPAGE 128
#define COMMAND_LINE_SIZE 2048

struct screen_info {
	u8 orig_x;		/* 0x00 */
	u8 orig_y;		/* 0x01 */
	u16 ext_mem_k;		/* 0x02 */
	u16 orig_video_page;	/* 0x04 */
	u8 orig_video_mode;	/* 0x06 */
	u8 orig_video_cols;	/* 0x07 */
	u8 flags;		/* 0x08 */
	u8 unused2;		/* 0x09 */
	u16 orig_video_ega_bx;	/* 0x0a */
	u16 unused3;		/* 0x0c */
	u8 orig_video_lines;	/* 0x0e */
	u8 orig_video_isVGA;	/* 0x0f */
	u16 orig_video_points;	/* 0x10 */
	u16 lfb_width;		/* 0x12 */
	u16 lfb_height;		/* 0x14 */
	u16 lfb_depth;		/* 0x16 */
	u32 lfb_base;		/* 0x18 */
	u32 lfb_size;		/* 0x1c */
	u16 cl_magic, cl_offset; /* 0x20 */
	u16 lfb_linelength;	/* 0x24 */
	u8 red_size;		/* 0x26 */
	u8 red_pos;
	u8 green_size;
	u8 green_pos;
	u8 blue_size;
	u8 blue_pos;
	u8 rsvd_size;
	u8 rsvd_pos;
	u16 vesapm_seg;		/* 0x2e */
	u16 vesapm_off;		/* 0x30 */
	u16 pages;		/* 0x32 */
	u16 vesa_attributes;	/* 0x34 */
	u32 capabilities;	/* 0x36 */
	u32 ext_lfb_base;	/* 0x3a */
	u8 _reserved[2];	/* 0x3e */
} __packed;
static_assert(sizeof(struct screen_info) == 0x40);

#define VIDEO_TYPE_VGAC 0x22 /* orig_video_isVGA value 1 means a VGA text screen */

struct setup_header {
	u8 setup_sects;
	u16 root_flags;
	u32 syssize;
	u16 ram_size;
	u16 vid_mode;
	u16 root_dev;
	u16 boot_flag;
	u16 jump;
	u32 header;
	u16 version;
	u32 realmode_swtch;
	u16 start_sys_seg;
	u16 kernel_version;
	u8 type_of_loader;
	u8 loadflags;
	u16 setup_move_size;
	u32 code32_start;
	u32 ramdisk_image;
	u32 ramdisk_size;
	u32 bootsect_kludge;
	u16 heap_end_ptr;
	u8 ext_loader_ver;
	u8 ext_loader_type;
	u32 cmd_line_ptr;
	u32 initrd_addr_max;
	u32 kernel_alignment;
	u8 relocatable_kernel;
	u8 min_alignment;
	u16 xloadflags;
	u32 cmdline_size;
	u32 hardware_subarch;
	u64 hardware_subarch_data;
	u32 payload_offset;
	u32 payload_length;
	u64 setup_data;
	u64 pref_address;
	u32 init_size;
	u32 handover_offset;
	u32 kernel_info_offset;
} __packed;
static_assert(sizeof(struct setup_header) == 123);

struct boot_e820_entry {
	u64 addr;
	u64 size;
	u32 type;
} __packed;
static_assert(sizeof(struct boot_e820_entry) == 20);

struct setup_data {
	u64 next;
	u32 type;
	u32 len;
	u8 data[];
};

struct efi_info {
	u32 efi_loader_signature;
	u32 efi_systab;
	u32 efi_memdesc_size;
	u32 efi_memdesc_version;
	u32 efi_memmap;
	u32 efi_memmap_size;
	u32 efi_systab_hi;
	u32 efi_memmap_hi;
};
static_assert(sizeof(struct efi_info) == 32);

struct boot_params {
	struct screen_info screen_info;		/* 0x000 */
	u8 apm_bios_info[0x14];			/* 0x040 */
	u8 _pad2[4];				/* 0x054 */
	u64 tboot_addr;				/* 0x058 */
	u8 ist_info[0x10];			/* 0x060 */
	u64 acpi_rsdp_addr;			/* 0x070 */
	u8 _pad3[8];				/* 0x078 */
	u8 hd0_info[16];			/* 0x080 */
	u8 hd1_info[16];			/* 0x090 */
	u8 sys_desc_table[0x10];		/* 0x0a0 */
	u8 olpc_ofw_header[0x10];		/* 0x0b0 */
	u32 ext_ramdisk_image;			/* 0x0c0 */
	u32 ext_ramdisk_size;			/* 0x0c4 */
	u32 ext_cmd_line_ptr;			/* 0x0c8 */
	u8 _pad4[112];				/* 0x0cc */
	u32 cc_blob_address;			/* 0x13c */
	u8 edid_info[0x80];			/* 0x140 */
	struct efi_info efi_info;		/* 0x1c0 */
	u32 alt_mem_k;				/* 0x1e0 */
	u32 scratch;				/* 0x1e4 */
	u8 e820_entries;			/* 0x1e8 */
	u8 eddbuf_entries;			/* 0x1e9 */
	u8 edd_mbr_sig_buf_entries;		/* 0x1ea */
	u8 kbd_status;				/* 0x1eb */
	u8 secure_boot;				/* 0x1ec */
	u8 _pad5[2];				/* 0x1ed */
	u8 sentinel;				/* 0x1ef */
	u8 _pad6[1];				/* 0x1f0 */
	struct setup_header hdr;		/* 0x1f1 */
	u8 _pad7[0x290 - 0x1f1 - sizeof(struct setup_header)];
	u32 edd_mbr_sig_buffer[16];		/* 0x290 */
	struct boot_e820_entry e820_table[E820_MAX_ENTRIES_ZEROPAGE]; /* 0x2d0 */
	u8 _pad8[48];				/* 0xcd0 */
	u8 eddbuf[6 * 82];			/* 0xd00 */
	u8 _pad9[276];				/* 0xeec */
} __packed;
static_assert(sizeof(struct boot_params) == 4096);
static_assert(offsetof(struct boot_params, acpi_rsdp_addr) == 0x70);
static_assert(offsetof(struct boot_params, ext_cmd_line_ptr) == 0xc8);
static_assert(offsetof(struct boot_params, cc_blob_address) == 0x13c);
static_assert(offsetof(struct boot_params, e820_entries) == 0x1e8);
static_assert(offsetof(struct boot_params, sentinel) == 0x1ef);
static_assert(offsetof(struct boot_params, hdr) == 0x1f1);
static_assert(offsetof(struct boot_params, hdr.version) == 0x206);
static_assert(offsetof(struct boot_params, hdr.type_of_loader) == 0x210);
static_assert(offsetof(struct boot_params, hdr.ramdisk_image) == 0x218);
static_assert(offsetof(struct boot_params, hdr.cmd_line_ptr) == 0x228);
static_assert(offsetof(struct boot_params, hdr.hardware_subarch) == 0x23c);
static_assert(offsetof(struct boot_params, hdr.setup_data) == 0x250);
static_assert(offsetof(struct boot_params, e820_table) == 0x2d0);
static_assert(offsetof(struct boot_params, eddbuf) == 0xd00);

/* The boot protocol's hardware sub-architectures. */
enum x86_hardware_subarch {
	X86_SUBARCH_PC = 0,
	X86_SUBARCH_LGUEST = 1,
	X86_SUBARCH_XEN = 2,
	X86_SUBARCH_INTEL_MID = 3,
	X86_SUBARCH_CE4100 = 4,
};
