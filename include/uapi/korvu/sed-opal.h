/* The argument records of the Opal requests a program hands a block
 * device (fixed layouts), and the device flags it can read back. */
#pragma once

#include <stdint.h>

/* Fixes the binary interface through which a program manages a self-encrypting drive. Most
   requests carry an opal_key, either directly or inside an opal_session_info that also says which
   user is acting, followed by the request's own fields. The size of each record is encoded in its
   ioctl number, so records, numbers and the assertions at the end have to change together. */
#define OPAL_KEY_MAX 256

enum opal_user {
	OPAL_ADMIN1,
	OPAL_USER1,
	OPAL_USER2,
	OPAL_USER3,
	OPAL_USER4,
	OPAL_USER5,
	OPAL_USER6,
	OPAL_USER7,
	OPAL_USER8,
	OPAL_USER9,
};

enum opal_key_type {
	OPAL_INCLUDED = 0, /* the key is in the record */
	OPAL_KEYRING = 1,  /* the key stored in the kernel's keyring */
};

enum opal_lock_state {
	OPAL_RO = 0x01,
	OPAL_RW = 0x02,
	OPAL_LK = 0x04,
};

/* The device flags. */
#define OPAL_FL_SUPPORTED 0x00000001
#define OPAL_FL_LOCKING_SUPPORTED 0x00000002
#define OPAL_FL_LOCKING_ENABLED 0x00000004
#define OPAL_FL_LOCKED 0x00000008
#define OPAL_FL_MBR_ENABLED 0x00000010
#define OPAL_FL_MBR_DONE 0x00000020
#define OPAL_FL_SUM_SUPPORTED 0x00000040

/* The explicit padding puts the key at offset 8 and makes the record 264 bytes. key_len is a
   single byte, so it can state at most 255 of the 256 bytes in the buffer. */
struct opal_key {
	uint8_t lr;
	uint8_t key_len;
	uint8_t key_type;
	uint8_t __align[5];
	uint8_t key[OPAL_KEY_MAX];
};

struct opal_session_info {
	uint32_t sum;
	uint32_t who;
	struct opal_key opal_key;
};

#define OPAL_SAVE_FOR_LOCK 0x01

struct opal_lock_unlock {
	struct opal_session_info session;
	uint32_t l_state;
	uint16_t flags;
	uint8_t __align[2];
};

struct opal_discovery {
	uint64_t data; /* user address of the copy, or 0 */
	uint64_t size;
};

struct opal_new_pw {
	struct opal_session_info session;
	struct opal_session_info new_user_pw;
};

/* The list lr starts at offset 269, straight after num_lrs, and has room for nine entries; the two
   closing bytes round the record up to 280. */
struct opal_lr_act {
	struct opal_key key;
	uint32_t sum;
	uint8_t num_lrs;
	uint8_t lr[9];
	uint8_t __align[2];
};

struct opal_user_lr_setup {
	uint64_t range_start;
	uint64_t range_length;
	uint32_t RLE; /* read lock enabled */
	uint32_t WLE; /* write lock enabled */
	struct opal_session_info session;
};

struct opal_lr_status {
	struct opal_session_info session;
	uint64_t range_start;
	uint64_t range_length;
	uint32_t RLE;
	uint32_t WLE;
	uint32_t l_state;
	uint8_t __align[4];
};

/* Zero means enable here, so a zeroed opal_mbr_data asks for enabling, while a zeroed
   opal_mbr_done says not done. */
enum opal_mbr {
	OPAL_MBR_ENABLE = 0x0,
	OPAL_MBR_DISABLE = 0x01,
};

enum opal_mbr_done_flag {
	OPAL_MBR_NOT_DONE = 0x0,
	OPAL_MBR_DONE = 0x01,
};

struct opal_mbr_data {
	struct opal_key key;
	uint8_t enable_disable;
	uint8_t __align[7];
};

struct opal_mbr_done {
	struct opal_key key;
	uint8_t done_flag;
	uint8_t __align[7];
};

struct opal_shadow_mbr {
	struct opal_key key;
	uint64_t data; /* user address */
	uint64_t offset;
	uint64_t size;
};

/* The flags of a table request: its highest set bit chooses. */
#define OPAL_READ_TABLE 0
/* These are bit numbers, not masks: flags 0x1 has bit 0 highest and reads, while 0x2 or 0x3 has
   bit 1 highest and writes. */
#define OPAL_WRITE_TABLE 1

struct opal_read_write_table {
	struct opal_key key;
	uint64_t data; /* user address */
	uint8_t table_uid[8];
	uint64_t offset;
	uint64_t size;
	uint64_t flags;
	uint64_t priv;
};

struct opal_status {
	uint32_t flags;
	uint32_t reserved;
};

/* The compiler adds three bytes after align to bring logical_block_size to offset 4. The named
   __align bytes sit at offset 24, and tail padding completes the 32 bytes. */
struct opal_geometry {
	uint8_t align;
	uint32_t logical_block_size;
	uint64_t alignment_granularity;
	uint64_t lowest_aligned_lba;
	uint8_t __align[3];
};

#define OPAL_PRESERVE 0x01

struct opal_revert_lsp {
	struct opal_key key;
	uint32_t options;
	uint32_t __pad;
};

/* The requests on a controller node: direction, type 'p', number and
 * record size. */
#define OPAL_IOC_SAVE 0x411870DCu
/* Worked through, 0x411870DD is direction 1 (program to kernel), size 0x118 or 280 bytes, type
   0x70 ('p') and number 0xDD; 280 is the size of opal_lock_unlock. */
#define OPAL_IOC_LOCK_UNLOCK 0x411870DDu
#define OPAL_IOC_TAKE_OWNERSHIP 0x410870DEu
#define OPAL_IOC_ACTIVATE_LSP 0x411870DFu
#define OPAL_IOC_SET_PW 0x422070E0u
#define OPAL_IOC_ACTIVATE_USER 0x411070E1u
#define OPAL_IOC_REVERT_TPER 0x410870E2u
#define OPAL_IOC_LR_SETUP 0x412870E3u
#define OPAL_IOC_ADD_USER_TO_LR 0x411870E4u
#define OPAL_IOC_ENABLE_DISABLE_MBR 0x411070E5u
#define OPAL_IOC_ERASE_LR 0x411070E6u
#define OPAL_IOC_SECURE_ERASE_LR 0x411070E7u
#define OPAL_IOC_PSID_REVERT_TPER 0x410870E8u
#define OPAL_IOC_MBR_DONE 0x411070E9u
#define OPAL_IOC_WRITE_SHADOW_MBR 0x412070EAu
#define OPAL_IOC_GENERIC_TABLE_RW 0x413870EBu
#define OPAL_IOC_GET_STATUS 0x800870ECu
#define OPAL_IOC_GET_LR_STATUS 0x413070EDu
#define OPAL_IOC_GET_GEOMETRY 0x802070EEu
#define OPAL_IOC_DISCOVERY 0x401070EFu
#define OPAL_IOC_REVERT_LSP 0x411070F0u

#ifdef __cplusplus
/* The one-argument form of static_assert is standard in C++17 but not in older C, so C units skip
   these checks. */
static_assert(sizeof(struct opal_key) == 264);
static_assert(sizeof(struct opal_session_info) == 272);
static_assert(sizeof(struct opal_lock_unlock) == 280);
static_assert(sizeof(struct opal_discovery) == 16);
static_assert(sizeof(struct opal_new_pw) == 544);
static_assert(sizeof(struct opal_lr_act) == 280 && __builtin_offsetof(struct opal_lr_act, lr) == 269);
static_assert(sizeof(struct opal_user_lr_setup) == 296);
static_assert(sizeof(struct opal_lr_status) == 304 && __builtin_offsetof(struct opal_lr_status, l_state) == 296);
static_assert(sizeof(struct opal_mbr_data) == 272 && sizeof(struct opal_mbr_done) == 272);
static_assert(sizeof(struct opal_shadow_mbr) == 288);
static_assert(sizeof(struct opal_read_write_table) == 312 && __builtin_offsetof(struct opal_read_write_table, priv) == 304);
static_assert(sizeof(struct opal_status) == 8);
static_assert(sizeof(struct opal_geometry) == 32);
static_assert(sizeof(struct opal_revert_lsp) == 272);
#endif
