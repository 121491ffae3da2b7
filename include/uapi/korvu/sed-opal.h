/* The argument records of the Opal requests a program hands a block
 * device (fixed layouts), and the device flags it can read back. */
#pragma once

#include <stdint.h>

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
	uint64_t data;
	uint64_t size;
};

#ifdef __cplusplus
static_assert(sizeof(struct opal_key) == 264);
static_assert(sizeof(struct opal_session_info) == 272);
static_assert(sizeof(struct opal_lock_unlock) == 280);
static_assert(sizeof(struct opal_discovery) == 16);
#endif
