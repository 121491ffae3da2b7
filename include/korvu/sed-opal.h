/* Self-encrypting drives of the TCG Opal class: the method calls carried
 * in TCG packets over a drive's security send and receive commands. This
 * header holds the command encoder and the response parser; the device
 * context grows the discovery, session and request state beside them. */
#pragma once

#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/types.h>
#include <uapi/korvu/sed-opal.h>

constexpr size_t IO_BUFFER_LENGTH = 2048;
constexpr size_t MAX_TOKS = 64;
/* The ComPacket, Packet and Data SubPacket headers before the payload. */
constexpr size_t OPAL_HEADERS_LEN = 56;
constexpr size_t OPAL_UID_LENGTH = 8;
constexpr size_t OPAL_METHOD_LENGTH = 8;
constexpr u8 TCG_SECP_01 = 1;
/* Produced here: a malformed request or response, and a response that
 * carries no method status. */
constexpr int OPAL_INVAL_PARAM = 12;
constexpr int OPAL_NO_STATUS = 0x89;

enum opal_token : u8 {
	OPAL_TRUE = 0x01,
	OPAL_FALSE = 0x00,
	OPAL_BOOLEAN_EXPR = 0x03,
	OPAL_TABLE = 0x00,
	OPAL_STARTROW = 0x01,
	OPAL_ENDROW = 0x02,
	OPAL_STARTCOLUMN = 0x03,
	OPAL_ENDCOLUMN = 0x04,
	OPAL_VALUES = 0x01,
	OPAL_WHERE = 0x00,
	OPAL_TABLE_ROWS = 0x07,
	OPAL_PIN = 0x03,
	OPAL_RANGESTART = 0x03,
	OPAL_RANGELENGTH = 0x04,
	OPAL_READLOCKENABLED = 0x05,
	OPAL_WRITELOCKENABLED = 0x06,
	OPAL_READLOCKED = 0x07,
	OPAL_WRITELOCKED = 0x08,
	OPAL_ACTIVEKEY = 0x0A,
	OPAL_LIFECYCLE = 0x06,
	OPAL_MBRENABLE = 0x01,
	OPAL_MBRDONE = 0x02,
	OPAL_STARTLIST = 0xF0,
	OPAL_ENDLIST = 0xF1,
	OPAL_STARTNAME = 0xF2,
	OPAL_ENDNAME = 0xF3,
	OPAL_CALL = 0xF8,
	OPAL_ENDOFDATA = 0xF9,
	OPAL_ENDOFSESSION = 0xFA,
	OPAL_STARTTRANSACTON = 0xFB,
	OPAL_ENDTRANSACTON = 0xFC,
	OPAL_EMPTYATOM = 0xFF,
};
/* Parameter names of method calls (three-byte values). */
constexpr u64 OPAL_SUM_SET_LIST = 0x060000;
constexpr u64 OPAL_KEEP_GLOBAL_RANGE_KEY = 0x060000;

enum opal_uid {
	OPAL_SMUID_UID,
	OPAL_THISSP_UID,
	OPAL_ADMINSP_UID,
	OPAL_LOCKINGSP_UID,
	OPAL_ENTERPRISE_LOCKINGSP_UID,
	OPAL_ANYBODY_UID,
	OPAL_SID_UID,
	OPAL_ADMIN1_UID,
	OPAL_USER1_UID,
	OPAL_USER2_UID,
	OPAL_PSID_UID,
	OPAL_ENTERPRISE_BANDMASTER0_UID,
	OPAL_ENTERPRISE_ERASEMASTER_UID,
	OPAL_TABLE_TABLE,
	OPAL_LOCKINGRANGE_GLOBAL,
	OPAL_LOCKINGRANGE_ACE_START_TO_KEY,
	OPAL_LOCKINGRANGE_ACE_RDLOCKED,
	OPAL_LOCKINGRANGE_ACE_WRLOCKED,
	OPAL_MBRCONTROL,
	OPAL_MBR,
	OPAL_AUTHORITY_TABLE,
	OPAL_C_PIN_TABLE,
	OPAL_LOCKING_INFO_TABLE,
	OPAL_ENTERPRISE_LOCKING_INFO_TABLE,
	OPAL_DATASTORE,
	OPAL_C_PIN_MSID,
	OPAL_C_PIN_SID,
	OPAL_C_PIN_ADMIN1,
	OPAL_HALF_UID_AUTHORITY_OBJ_REF,
	OPAL_HALF_UID_BOOLEAN_ACE,
	OPAL_UID_HEXFF,
	OPAL_UID_COUNT,
};

enum opal_method {
	OPAL_PROPERTIES,
	OPAL_STARTSESSION,
	OPAL_REVERT,
	OPAL_ACTIVATE,
	OPAL_EGET,
	OPAL_ESET,
	OPAL_NEXT,
	OPAL_EAUTHENTICATE,
	OPAL_GETACL,
	OPAL_GENKEY,
	OPAL_REVERTSP,
	OPAL_GET,
	OPAL_SET,
	OPAL_AUTHENTICATE,
	OPAL_RANDOM,
	OPAL_ERASE,
	OPAL_METHOD_COUNT,
};

enum opal_response_token {
	OPAL_DTA_TOKENID_BYTESTRING = 0xE0,
	OPAL_DTA_TOKENID_SINT = 0xE1,
	OPAL_DTA_TOKENID_UINT = 0xE2,
	OPAL_DTA_TOKENID_TOKEN = 0xE3,
	OPAL_DTA_TOKENID_INVALID = 0x0,
};

enum opal_atom_width {
	OPAL_WIDTH_TINY,
	OPAL_WIDTH_SHORT,
	OPAL_WIDTH_MEDIUM,
	OPAL_WIDTH_LONG,
	OPAL_WIDTH_TOKEN,
};

/* One token of a response: where it starts in the response buffer, its
 * whole length, its kind and, for tiny and short integers, its value. */
struct opal_resp_tok {
	const u8 *pos;
	size_t len;
	enum opal_response_token type;
	enum opal_atom_width width;
	union {
		u64 u;
		s64 s;
	} stored;
};

struct parsed_resp {
	int num;
	struct opal_resp_tok toks[MAX_TOKS];
};

/* The storage driver's security send (send true) or receive. */
typedef int(sec_send_recv)(void *data, u16 spsp, u8 secp, void *buffer, size_t len, bool send);

/* One per controller. dev_lock serialises every use of the context:
 * the buffers, the session numbers and the parsed response. */
struct opal_dev {
	u32 flags;
	void *data;
	sec_send_recv *send_recv;
	struct mutex dev_lock;
	u16 comid;
	u32 hsn;
	u32 tsn;
	u64 align;
	u64 lowest_lba;
	u32 logical_block_size;
	u8 align_required;
	size_t pos;
	u8 *cmd;
	u8 *resp;
	struct parsed_resp parsed;
	size_t prev_d_len;
	void *prev_data;
	/* Locking-range credentials saved for the unlock at resume. */
	struct list_head unlk_lst;
};

/* One method call of a request, run by the step engine. */
struct opal_step {
	int (*fn)(struct opal_dev *dev, void *data);
	void *data;
};

struct opal_suspend_data {
	struct opal_lock_unlock unlk;
	u8 lr;
	struct list_head node;
};

/* The ComID a Level 0 discovery is read with. */
constexpr u16 OPAL_DISCOVERY_COMID = 0x0001;

extern "C" {
extern const u8 opaluid[OPAL_UID_COUNT][OPAL_UID_LENGTH];
extern const u8 opalmethod[OPAL_METHOD_COUNT][OPAL_METHOD_LENGTH];

/* The writers do nothing once *err is set; passing the buffer's end sets
 * it to -ERANGE. */
void add_token_u8(int *err, struct opal_dev *dev, u8 tok);
void add_token_u64(int *err, struct opal_dev *dev, u64 number);
/* Where the len bytes of a byte string go after its header, or NULL. */
u8 *add_bytestring_header(int *err, struct opal_dev *dev, size_t len);
void add_token_bytestring(int *err, struct opal_dev *dev, const u8 *bytes, size_t len);
void clear_opal_cmd(struct opal_dev *dev);
int cmd_start(struct opal_dev *dev, const u8 *uid, const u8 *method);
/* Finalizes the command, exchanges it with the drive and returns
 * cont(dev). */
int finalize_and_send(struct opal_dev *dev, int (*cont)(struct opal_dev *dev));
/* A negative error, 0, or the drive's positive method status. */
int parse_and_check_status(struct opal_dev *dev);
/* Token n of the response, or an error pointer. */
const struct opal_resp_tok *response_get_token(const struct parsed_resp *resp, int n);
u64 response_get_u64(const struct parsed_resp *resp, int n);
size_t response_get_string(const struct parsed_resp *resp, int n, const char **store);
int response_get_column(const struct parsed_resp *resp, int *iter, u8 column, u64 *value);
int generic_get_columns(struct opal_dev *dev, const u8 *table, u64 start_column, u64 end_column);
int generic_get_table_info(struct opal_dev *dev, const u8 *table_uid, u64 column);
/* The text of a method status or a negative error. */
const char *opal_error_to_human(int error);
int build_locking_range(u8 *buffer, size_t length, u8 lr);
int build_locking_user(u8 *buffer, size_t length, u8 lr);

/* The device context: null when the drive does not speak Opal. */
struct opal_dev *init_opal_dev(void *data, sec_send_recv *send_recv);
void free_opal_dev(struct opal_dev *dev);
void clean_opal_dev(struct opal_dev *dev);
int check_opal_support(struct opal_dev *dev);
/* The discovery step; data is null or an opal_discovery request. */
int opal_discovery0(struct opal_dev *dev, void *data);
/* Discovery, then the steps in order; an EndSession after a failure past
 * the first step. */
int execute_steps(struct opal_dev *dev, const struct opal_step *steps, size_t n_steps);
int start_anybodyASP_opal_session(struct opal_dev *dev, void *data);
int start_SIDASP_opal_session(struct opal_dev *dev, void *data);
int start_admin1LSP_opal_session(struct opal_dev *dev, void *data);
int start_PSID_opal_session(struct opal_dev *dev, void *data);
int start_auth_opal_session(struct opal_dev *dev, void *data);
int end_opal_session(struct opal_dev *dev, void *data);
/* Makes key usable: an included key as it is, a keyring key read in. */
int opal_get_key(struct opal_dev *dev, struct opal_key *key);
int update_sed_opal_key(const char *desc, const u8 *data, size_t len);
int sed_opal_init(void);

/* The method steps of the management requests; each runs in the session
 * the step before it opened. */
int generic_pw_cmd(const u8 *key, size_t key_len, const u8 *cpin_uid, struct opal_dev *dev);
int get_msid_cpin_pin(struct opal_dev *dev, void *data);
int set_sid_cpin_pin(struct opal_dev *dev, void *data);
int set_new_pw(struct opal_dev *dev, void *data);
int get_lsp_lifecycle(struct opal_dev *dev, void *data);
int activate_lsp(struct opal_dev *dev, void *data);
int internal_activate_user(struct opal_dev *dev, void *data);
int generic_lr_enable_disable(struct opal_dev *dev, const u8 *uid, bool rle, bool wle, bool rl, bool wl);
int setup_locking_range(struct opal_dev *dev, void *data);
int lock_unlock_locking_range(struct opal_dev *dev, void *data);
int lock_unlock_locking_range_sum(struct opal_dev *dev, void *data);
int erase_locking_range(struct opal_dev *dev, void *data);
/* data is the range number; the range's media-key UID goes to prev_data. */
int get_active_key(struct opal_dev *dev, void *data);
int gen_key(struct opal_dev *dev, void *data);
int locking_range_status(struct opal_dev *dev, void *data);
/* opal_uid is an ACE of enum opal_uid; users are 0 (Admin1) or 1-9. */
int set_lr_boolean_ace(struct opal_dev *dev, unsigned int opal_uid, u8 lr, const u32 *users, int count);
int add_user_to_lr(struct opal_dev *dev, void *data);
int add_user_to_lr_ace(struct opal_dev *dev, void *data);
/* data is a one-byte truth value. */
int set_mbr_done(struct opal_dev *dev, void *data);
int set_mbr_enable_disable(struct opal_dev *dev, void *data);
/* size bytes from the user address data to the table's rows from offset. */
int generic_table_write_data(struct opal_dev *dev, u64 data, u64 offset, u64 size, const u8 *table);
int write_shadow_mbr(struct opal_dev *dev, void *data);
int write_table_data(struct opal_dev *dev, void *data);
int read_table_data(struct opal_dev *dev, void *data);
int revert_tper(struct opal_dev *dev, void *data);
int revert_lsp(struct opal_dev *dev, void *data);

/* The management requests on a controller node. */
int sed_ioctl(struct opal_dev *dev, unsigned int cmd, void __user *arg);
/* Unlocks the saved ranges again; true when one of them failed. */
bool opal_unlock_from_suspend(struct opal_dev *dev);
int __opal_lock_unlock(struct opal_dev *dev, struct opal_lock_unlock *lk_unlk);
}
