/* TCG Opal method calls: the encoder that writes tokens into the device's
 * command buffer behind the ComPacket, Packet and Data SubPacket headers,
 * the exchange through the storage driver's security send and receive,
 * and the parser that splits the response into tokens and finds the
 * method status.
 *
 * Every buffer belongs to one opal_dev and is used under its dev_lock,
 * which the callers hold. Multi-byte header fields are big-endian. */
#define pr_fmt(fmt) "sed_opal:OPAL: " fmt

#include <keys/user-type.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/init.h>
#include <korvu/key.h>
#include <korvu/printk.h>
#include <korvu/sed-opal.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/unaligned.h>
#include <uapi/korvu/keyctl.h>

extern "C" {

// Indexed by enum opal_uid, as in opaluid[sp], so the rows must stay in the order of that enum.
// Only the comment beside a row names it; a row moved or inserted out of step makes each later
// name select the wrong object without an error.
const u8 opaluid[][OPAL_UID_LENGTH] = {
	/* OPAL_SMUID_UID */ {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff},
	/* OPAL_THISSP_UID */ {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
	/* OPAL_ADMINSP_UID */ {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x01},
	/* OPAL_LOCKINGSP_UID */ {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x02},
	/* OPAL_ENTERPRISE_LOCKINGSP_UID */ {0x00, 0x00, 0x02, 0x05, 0x00, 0x01, 0x00, 0x01},
	/* OPAL_ANYBODY_UID */ {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x01},
	/* OPAL_SID_UID */ {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x06},
	/* OPAL_ADMIN1_UID */ {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x01},
	/* OPAL_USER1_UID */ {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x01},
	/* OPAL_USER2_UID */ {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x02},
	/* OPAL_PSID_UID */ {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0xff, 0x01},
	/* OPAL_ENTERPRISE_BANDMASTER0_UID */ {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x80, 0x01},
	/* OPAL_ENTERPRISE_ERASEMASTER_UID */ {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x84, 0x01},
	/* OPAL_TABLE_TABLE */ {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01},
	/* OPAL_LOCKINGRANGE_GLOBAL */ {0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x01},
	/* OPAL_LOCKINGRANGE_ACE_START_TO_KEY */ {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xd0, 0x01},
	/* OPAL_LOCKINGRANGE_ACE_RDLOCKED */ {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xe0, 0x01},
	/* OPAL_LOCKINGRANGE_ACE_WRLOCKED */ {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xe8, 0x01},
	/* OPAL_MBRCONTROL */ {0x00, 0x00, 0x08, 0x03, 0x00, 0x00, 0x00, 0x01},
	/* OPAL_MBR */ {0x00, 0x00, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00},
	/* OPAL_AUTHORITY_TABLE */ {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00},
	/* OPAL_C_PIN_TABLE */ {0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x00, 0x00},
	/* OPAL_LOCKING_INFO_TABLE */ {0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x01},
	/* OPAL_ENTERPRISE_LOCKING_INFO_TABLE */ {0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00},
	/* OPAL_DATASTORE */ {0x00, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00},
	/* OPAL_C_PIN_MSID */ {0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x84, 0x02},
	/* OPAL_C_PIN_SID */ {0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x00, 0x01},
	/* OPAL_C_PIN_ADMIN1 */ {0x00, 0x00, 0x00, 0x0b, 0x00, 0x01, 0x00, 0x01},
	/* OPAL_HALF_UID_AUTHORITY_OBJ_REF */ {0x00, 0x00, 0x0c, 0x05, 0xff, 0xff, 0xff, 0xff},
	/* OPAL_HALF_UID_BOOLEAN_ACE */ {0x00, 0x00, 0x04, 0x0e, 0xff, 0xff, 0xff, 0xff},
	/* OPAL_UID_HEXFF */ {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
};

// Indexed by the method constants, as in opalmethod[OPAL_GET]; the row order must follow them just
// as in opaluid. cmd_start writes a row out as a byte string of OPAL_METHOD_LENGTH bytes.
const u8 opalmethod[][OPAL_METHOD_LENGTH] = {
	/* OPAL_PROPERTIES */ {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x01},
	/* OPAL_STARTSESSION */ {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x02},
	/* OPAL_REVERT */ {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x02, 0x02},
	/* OPAL_ACTIVATE */ {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x02, 0x03},
	/* OPAL_EGET */ {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x06},
	/* OPAL_ESET */ {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x07},
	/* OPAL_NEXT */ {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x08},
	/* OPAL_EAUTHENTICATE */ {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0c},
	/* OPAL_GETACL */ {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0d},
	/* OPAL_GENKEY */ {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x10},
	/* OPAL_REVERTSP */ {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x11},
	/* OPAL_GET */ {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x16},
	/* OPAL_SET */ {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x17},
	/* OPAL_AUTHENTICATE */ {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x1c},
	/* OPAL_RANDOM */ {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x06, 0x01},
	/* OPAL_ERASE */ {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x08, 0x03},
};

} // extern "C"

namespace {

/* Header offsets in both buffers. */
constexpr size_t CP_EXT_COMID = 4, CP_OUTSTANDING = 8, CP_MIN_TRANSFER = 12, CP_LENGTH = 16;
constexpr size_t PKT_TSN = 20, PKT_HSN = 24, PKT_LENGTH = 40, SUBPKT_LENGTH = 52;

// A tiny atom is a single byte with a six-bit value, so 0 to 63 fit and 64 is the first number
// that needs a short atom.
constexpr u8 TINY_ATOM_LIMIT = 64;
// The first byte of a short atom holds its kind and its length together: an 8-byte string starts
// with 0x80 | 0x20 | 8 = 0xa8.
constexpr u8 SHORT_ATOM_ID = 0x80, SHORT_ATOM_BYTESTRING = 0x20, SHORT_ATOM_SIGNED = 0x10, SHORT_ATOM_LEN_MASK = 0x0f;
// A medium atom has three length bits in its first byte and eight in the second.
constexpr u8 MEDIUM_ATOM_ID = 0xc0, MEDIUM_ATOM_BYTESTRING = 0x10, MEDIUM_ATOM_LEN_MASK = 0x07;
// The largest lengths that the four bits of a short header and the eleven bits of a medium header
// can express.
constexpr size_t SHORT_ATOM_BYTES_MAX = 15, MEDIUM_ATOM_BYTES_MAX = 2047;

// The index is the method status, so the position of each entry matters; the repeated "Unknown
// Error" entries keep the later ones in place. Status 0x12, for instance, is entry 18, "Authority
// Locked Out".
const char *const opal_errors[] = {
	"Success",
	"Not Authorized",
	"Unknown Error",
	"SP Busy",
	"SP Failed",
	"SP Disabled",
	"SP Frozen",
	"No Sessions Available",
	"Uniqueness Conflict",
	"Insufficient Space",
	"Insufficient Rows",
	"Invalid Function",
	"Invalid Parameter",
	"Invalid Reference",
	"Unknown Error",
	"TPER Malfunction",
	"Transaction Failure",
	"Response Overflow",
	"Authority Locked Out",
};

// Gatekeeper for the encoder's writes. An error already in *err makes it refuse, so a caller can
// chain many add_token calls and test err once at the end: after the first failure nothing more is
// written and the first error code is kept.
bool can_add(int *err, struct opal_dev *dev, size_t len)
{
	if (*err)
		return false;
	// The first test keeps the subtraction in the second from wrapping below zero. An atom that
	// ends exactly at IO_BUFFER_LENGTH still fits.
	if (len > IO_BUFFER_LENGTH || dev->pos > IO_BUFFER_LENGTH - len) {
		pr_debug("Error adding %zu bytes: end of buffer.\n", len);
		*err = -ERANGE;
		return false;
	}
	return true;
}

/* The length's header: one byte below 16 bytes, two from 16 on. */
void add_bytestring_len(struct opal_dev *dev, size_t len)
{
	// Writes without a bounds check: add_bytestring_header must have reserved the room and refused
	// lengths above 2047, whose upper bits the mask would drop.
	if (len <= SHORT_ATOM_BYTES_MAX) {
		dev->cmd[dev->pos++] = (u8)(SHORT_ATOM_ID | SHORT_ATOM_BYTESTRING | len);
	} else {
		// The upper three length bits go into the first byte and the lower eight into the next. A
		// length of 300 (0x12c) gives 0xd1 0x2c.
		dev->cmd[dev->pos++] = (u8)(MEDIUM_ATOM_ID | MEDIUM_ATOM_BYTESTRING | ((len >> 8) & MEDIUM_ATOM_LEN_MASK));
		dev->cmd[dev->pos++] = (u8)len;
	}
}

/* Closes the parameter list and appends the method status list, then
 * fills in the session numbers, pads to four bytes and writes the three
 * lengths. */
int cmd_finalize(struct opal_dev *dev, u32 hsn, u32 tsn)
{
	int err = 0;

	// These seven tokens are added after the caller's last one, so a command must leave room for
	// them. The sticky err lets a single test cover them all.
	add_token_u8(&err, dev, OPAL_ENDLIST);
	add_token_u8(&err, dev, OPAL_ENDOFDATA);
	add_token_u8(&err, dev, OPAL_STARTLIST);
	add_token_u8(&err, dev, 0);
	add_token_u8(&err, dev, 0);
	add_token_u8(&err, dev, 0);
	add_token_u8(&err, dev, OPAL_ENDLIST);
	if (err) {
		pr_debug("Error finalizing command.\n");
		return -EFAULT;
	}
	// The session numbers go into the Packet header at fixed offsets. They are zero while no
	// session is open, as when StartSession itself is sent.
	put_unaligned_be32(tsn, dev->cmd + PKT_TSN);
	put_unaligned_be32(hsn, dev->cmd + PKT_HSN);
	// Must be written before the padding, since this length covers the tokens alone; the two outer
	// lengths below are taken afterwards and include the pad bytes.
	put_unaligned_be32((u32)(dev->pos - OPAL_HEADERS_LEN), dev->cmd + SUBPKT_LENGTH);
	while (dev->pos % 4) {
		if (dev->pos >= IO_BUFFER_LENGTH) {
			pr_debug("Error: Buffer overrun\n");
			return -ERANGE;
		}
		dev->cmd[dev->pos++] = 0;
	}
	// Each length counts the bytes after its own field: the Packet length sits at 40 and counts
	// from 44, the ComPacket length sits at 16 and counts from 20. If the tokens end at 101,
	// padding moves pos to 104 and the lengths become 60 and 84.
	put_unaligned_be32((u32)(dev->pos - 44), dev->cmd + PKT_LENGTH);
	put_unaligned_be32((u32)(dev->pos - 20), dev->cmd + CP_LENGTH);
	return 0;
}

// One transfer in either direction, always of the full IO_BUFFER_LENGTH, on the ComID now in
// dev->comid. The driver callback gets dev->data back as its own context.
int opal_send_recv(struct opal_dev *dev, bool send, u8 *buf)
{
	return dev->send_recv(dev->data, dev->comid, TCG_SECP_01, buf, IO_BUFFER_LENGTH, send);
}

/* Receives until the drive reports no outstanding data (or asks for a
 * minimum transfer). */
int opal_exchange(struct opal_dev *dev)
{
	int ret = opal_send_recv(dev, true, dev->cmd);

	if (ret)
		return ret;
	// Cleared before the first receive, and again before each repeat, so that bytes of an earlier
	// answer can't be parsed as part of a shorter new one.
	memset(dev->resp, 0, IO_BUFFER_LENGTH);
	for (;;) {
		ret = opal_send_recv(dev, false, dev->resp);
		if (ret)
			return ret;
		u32 outstanding = get_unaligned_be32(dev->resp + CP_OUTSTANDING);
		u32 min_transfer = get_unaligned_be32(dev->resp + CP_MIN_TRANSFER);

		pr_debug("Sent OPAL command: outstanding=%d, minTransfer=%d\n", (int)outstanding, (int)min_transfer);
		// Outstanding data with a minimum transfer of zero means that the answer is not ready yet,
		// so the receive is repeated. In the other cases the buffer is handed on as it is.
		if (!outstanding || min_transfer)
			return 0;
		memset(dev->resp, 0, IO_BUFFER_LENGTH);
	}
}

// Total size of the token at p, header included, read from the first byte's range. It returns 0
// when a medium or long header is itself cut off by left; a body that runs past left is for the
// caller to detect. The caller must pass at least one byte.
size_t token_length(const u8 *p, size_t left)
{
	u8 b = p[0];

	if (b < 0x80)
		return 1;
	// The low four bits count the value bytes after the header, so 0xa8 makes a token of 9 bytes.
	if (b < 0xc0)
		return 1 + (b & SHORT_ATOM_LEN_MASK);
	// Two header bytes plus an eleven-bit length: 0xd0 0x14 gives 2 + 20 = 22.
	if (b < 0xe0)
		return left < 2 ? 0 : 2 + (((size_t)(b & MEDIUM_ATOM_LEN_MASK) << 8) | p[1]);
	// Four header bytes plus a 24-bit big-endian length: 0xe2 0x00 0x01 0x00 gives 4 + 256 = 260.
	if (b <= 0xe3)
		return left < 4 ? 0 : 4 + (((size_t)p[1] << 16) | ((size_t)p[2] << 8) | p[3]);
	// Control tokens and the empty atom are a single byte.
	return 1;
}

/* One token at p of total length len into tok; a negative error for an
 * unsigned short atom of more than eight value bytes. */
int parse_token(struct opal_resp_tok *tok, const u8 *p, size_t len)
{
	u8 b = p[0];

	// The token points into the response buffer and copies nothing, so it is valid only until the
	// next exchange or discovery clears dev->resp.
	tok->pos = p;
	tok->len = len;
	// Stays 0 for each kind whose value is not decoded here: signed atoms, byte strings, control
	// tokens, and medium and long integers.
	tok->stored.u = 0;
	if (b < 0x80) {
		tok->width = OPAL_WIDTH_TINY;
		if (b & 0x40) {
			tok->type = OPAL_DTA_TOKENID_SINT;
		} else {
			tok->type = OPAL_DTA_TOKENID_UINT;
			tok->stored.u = b & 0x3f;
		}
	} else if (b < 0xc0) {
		tok->width = OPAL_WIDTH_SHORT;
		if (b & SHORT_ATOM_BYTESTRING) {
			tok->type = OPAL_DTA_TOKENID_BYTESTRING;
		} else if (b & SHORT_ATOM_SIGNED) {
			tok->type = OPAL_DTA_TOKENID_SINT;
		} else {
			tok->type = OPAL_DTA_TOKENID_UINT;
			// Eight bytes are what a u64 can hold; a longer value would lose its top bytes in the
			// shift loop.
			if (len - 1 > 8) {
				pr_debug("uint64 with more than 8 bytes\n");
				return -EINVAL;
			}
			u64 v = 0;
			// Big-endian accumulation: the atom 0x82 0x10 0x00 gives 0x10, then 0x1000 = 4096. An
			// atom without value bytes gives 0.
			for (size_t i = 1; i < len; i++)
				v = (v << 8) | p[i];
			tok->stored.u = v;
		}
	} else if (b < 0xe0) {
		tok->width = OPAL_WIDTH_MEDIUM;
		tok->type = (b & MEDIUM_ATOM_BYTESTRING) ? OPAL_DTA_TOKENID_BYTESTRING
		            : (b & 0x08)                ? OPAL_DTA_TOKENID_SINT
		                                        : OPAL_DTA_TOKENID_UINT;
	} else if (b <= 0xe3) {
		tok->width = OPAL_WIDTH_LONG;
		tok->type = (b & 0x02) ? OPAL_DTA_TOKENID_BYTESTRING
		            : (b & 0x01) ? OPAL_DTA_TOKENID_SINT
		                         : OPAL_DTA_TOKENID_UINT;
	} else {
		tok->width = OPAL_WIDTH_TOKEN;
		tok->type = OPAL_DTA_TOKENID_TOKEN;
	}
	return 0;
}

/* Splits the response's SubPacket payload into tokens. A response of more
 * tokens than the table holds, or whose last token runs past the
 * payload, is refused. */
int response_parse(const u8 *buf, size_t length, struct parsed_resp *resp)
{
	u32 cp = get_unaligned_be32(buf + CP_LENGTH);
	u32 pkt = get_unaligned_be32(buf + PKT_LENGTH);
	u32 sub = get_unaligned_be32(buf + SUBPKT_LENGTH);

	pr_debug("Response size: cp: %u, pkt: %u, subpkt: %u\n", cp, pkt, sub);
	// The three lengths come from the device. Zero in one of them means there is no usable answer,
	// and the bound on sub keeps the token walk inside the buffer. Only sub steers the walk; cp
	// and pkt are tested for zero alone.
	if (!cp || !pkt || !sub || sub > length - OPAL_HEADERS_LEN) {
		pr_debug("Bad header length. cp: %u, pkt: %u, subpkt: %u\n", cp, pkt, sub);
		return -EINVAL;
	}
	const u8 *p = buf + OPAL_HEADERS_LEN;
	size_t left = sub;
	int num = 0, slot = 0;

	while (left) {
		size_t len = token_length(p, left);

		// Refuses a cut-off header, a body longer than the rest of the payload and a full table,
		// in each case before toks is written.
		if (!len || len > left || slot >= (int)MAX_TOKS)
			return -EINVAL;
		int ret = parse_token(&resp->toks[slot], p, len);

		if (ret)
			return ret;
		/* An empty atom takes a slot but is not counted. */
		if (p[0] != OPAL_EMPTYATOM)
			num++;
		slot++;
		p += len;
		left -= len;
	}
	// Set only once the whole payload has been split. After an error the table may hold new tokens
	// beside the old count, so callers must not read it.
	resp->num = num;
	return 0;
}

// Finds the method status in the last five tokens, which must be STARTLIST, status, two further
// values and ENDLIST. With 12 tokens these are numbers 7 to 11, and the status is number 8. A
// response that doesn't end so gives OPAL_NO_STATUS.
int response_status(const struct parsed_resp *resp)
{
	const struct opal_resp_tok *tok = response_get_token(resp, 0);

	// The answer to an end of session is that one token and has no status list, so it has to be
	// recognised before the count is tested.
	if (!IS_ERR(tok) && tok->type == OPAL_DTA_TOKENID_TOKEN && tok->pos[0] == OPAL_ENDOFSESSION)
		return 0;
	if (resp->num < 5)
		return OPAL_NO_STATUS;
	const struct opal_resp_tok *first = &resp->toks[resp->num - 5], *last = &resp->toks[resp->num - 1];

	if (first->type != OPAL_DTA_TOKENID_TOKEN || first->pos[0] != OPAL_STARTLIST ||
	    last->type != OPAL_DTA_TOKENID_TOKEN || last->pos[0] != OPAL_ENDLIST)
		return OPAL_NO_STATUS;
	// The status is a single byte, hence the mask. A result above zero is a method status, while
	// the errors of response_parse are negative, so the two stay distinct in
	// parse_and_check_status.
	return (int)(response_get_u64(resp, resp->num - 4) & 0xff);
}

} // namespace

extern "C" {

void add_token_u8(int *err, struct opal_dev *dev, u8 tok)
{
	if (!can_add(err, dev, 1))
		return;
	dev->cmd[dev->pos++] = tok;
}

// Writes the shortest form: a tiny atom below 64, otherwise a short atom with the value's
// significant bytes, big-endian. 65 becomes 0x81 0x41 and 4096 becomes 0x82 0x10 0x00.
void add_token_u64(int *err, struct opal_dev *dev, u64 number)
{
	if (number < TINY_ATOM_LIMIT) {
		add_token_u8(err, dev, (u8)number);
		return;
	}
	size_t n = 0;

	// Counts the significant bytes. The number is at least 64 here, so n is 1 to 8 and fits the
	// length bits of the header.
	for (u64 v = number; v; v >>= 8)
		n++;
	// Room for the whole atom is claimed at once, so a number is never left half written.
	if (!can_add(err, dev, 1 + n))
		return;
	dev->cmd[dev->pos++] = (u8)(SHORT_ATOM_ID | n);
	while (n--)
		dev->cmd[dev->pos++] = (u8)(number >> (8 * n));
}

// Writes only the header and returns the place for the payload, having checked that both fit. pos
// is left at the start of the payload: a caller that fills the bytes itself must then add len to
// dev->pos, as add_token_bytestring does. Returns null on error, with *err set.
u8 *add_bytestring_header(int *err, struct opal_dev *dev, size_t len)
{
	size_t header = len <= SHORT_ATOM_BYTES_MAX ? 1 : 2;

	if (len > MEDIUM_ATOM_BYTES_MAX) {
		// Keeps an earlier error rather than replacing it.
		if (!*err)
			*err = -ERANGE;
		return nullptr;
	}
	if (!can_add(err, dev, header + len))
		return nullptr;
	add_bytestring_len(dev, len);
	return dev->cmd + dev->pos;
}

void add_token_bytestring(int *err, struct opal_dev *dev, const u8 *bytes, size_t len)
{
	u8 *start = add_bytestring_header(err, dev, len);

	if (!start)
		return;
	// A zero length writes a bare header, and bytes may then be null, since memcpy is not called.
	if (len)
		memcpy(start, bytes, len);
	dev->pos += len;
}

// Leaves the headers' bytes zero and starts the tokens behind them. The headers are filled in
// later: the ComID by whoever starts the command, the rest by cmd_finalize.
void clear_opal_cmd(struct opal_dev *dev)
{
	dev->pos = OPAL_HEADERS_LEN;
	memset(dev->cmd, 0, IO_BUFFER_LENGTH);
}

// Opens a method call: CALL, the object's UID, the method's UID and the start of the parameter
// list, which is left open. The caller adds the parameters and then calls finalize_and_send, whose
// cmd_finalize closes the list. The returned error is meant to go on into the caller's own err, so
// that a failure here also stops the tokens that follow.
int cmd_start(struct opal_dev *dev, const u8 *uid, const u8 *method)
{
	int err = 0;

	clear_opal_cmd(dev);
	// The ComID is a 16-bit big-endian field; the two bytes after it stay zero from the clearing.
	dev->cmd[CP_EXT_COMID] = (u8)(dev->comid >> 8);
	dev->cmd[CP_EXT_COMID + 1] = (u8)dev->comid;
	add_token_u8(&err, dev, OPAL_CALL);
	add_token_bytestring(&err, dev, uid, OPAL_UID_LENGTH);
	add_token_bytestring(&err, dev, method, OPAL_METHOD_LENGTH);
	add_token_u8(&err, dev, OPAL_STARTLIST);
	if (err)
		pr_debug("Error building command.\n");
	return err;
}

// Second half of a command: completes the buffer with the current session numbers, exchanges it
// and lets cont judge dev->resp. cont runs only when the transfer succeeded, and its result, a
// negative errno or a positive method status, is returned unchanged.
int finalize_and_send(struct opal_dev *dev, int (*cont)(struct opal_dev *dev))
{
	int ret = cmd_finalize(dev, dev->hsn, dev->tsn);

	if (ret) {
		pr_debug("Error finalizing command buffer: %d\n", ret);
		return ret;
	}
	ret = opal_exchange(dev);
	if (ret)
		return ret;
	return cont(dev);
}

// The usual continuation. It leaves the tokens in dev->parsed, where the calling step can read
// them until the next command. 0 means success, below zero the response could not be parsed, above
// zero is the status that the method reported.
int parse_and_check_status(struct opal_dev *dev)
{
	int ret = response_parse(dev->resp, IO_BUFFER_LENGTH, &dev->parsed);

	if (ret) {
		pr_debug("Couldn't parse response.\n");
		return ret;
	}
	return response_status(&dev->parsed);
}

// Bounds-checked access to a token. Errors come back as an ERR_PTR and never as null, so callers
// must test with IS_ERR.
const struct opal_resp_tok *response_get_token(const struct parsed_resp *resp, int n)
{
	if (!resp) {
		pr_debug("Response is NULL\n");
		return static_cast<const struct opal_resp_tok *>(ERR_PTR(-EINVAL));
	}
	if (n < 0 || n >= resp->num) {
		pr_debug("Token number doesn't exist: %d, resp: %d\n", n, resp->num);
		return static_cast<const struct opal_resp_tok *>(ERR_PTR(-EINVAL));
	}
	const struct opal_resp_tok *tok = &resp->toks[n];

	if (!tok->len) {
		pr_debug("Token length must be non-zero\n");
		return static_cast<const struct opal_resp_tok *>(ERR_PTR(-EINVAL));
	}
	return tok;
}

// Returns 0 for a missing token or one of the wrong kind as well as for a real zero. A caller that
// has to tell these apart must look at the token itself.
u64 response_get_u64(const struct parsed_resp *resp, int n)
{
	const struct opal_resp_tok *tok = response_get_token(resp, n);

	if (IS_ERR(tok))
		return 0;
	if (tok->type != OPAL_DTA_TOKENID_UINT) {
		pr_debug("Token is not unsigned int: %d\n", tok->type);
		return 0;
	}
	// parse_token stores values only for tiny and short atoms, so a wider integer has no value to
	// return.
	if (tok->width != OPAL_WIDTH_TINY && tok->width != OPAL_WIDTH_SHORT) {
		pr_debug("Atom is not short or tiny: %d\n", tok->width);
		return 0;
	}
	return tok->stored.u;
}

// Gives a pointer into the response buffer, not a copy, and the string has no terminator: use the
// returned length, and copy the bytes before the next command overwrites them. On error *store is
// null and the result 0; an empty string also returns 0 but with *store set.
size_t response_get_string(const struct parsed_resp *resp, int n, const char **store)
{
	const struct opal_resp_tok *tok = response_get_token(resp, n);
	size_t skip;

	*store = nullptr;
	if (IS_ERR(tok))
		return 0;
	if (tok->type != OPAL_DTA_TOKENID_BYTESTRING) {
		pr_debug("Token is not a byte string!\n");
		return 0;
	}
	// The header's size depends on the width, and tok->len counts the header too. A medium atom of
	// 22 bytes therefore holds a string of 20.
	switch (tok->width) {
	case OPAL_WIDTH_TINY:
	case OPAL_WIDTH_SHORT:
		skip = 1;
		break;
	case OPAL_WIDTH_MEDIUM:
		skip = 2;
		break;
	case OPAL_WIDTH_LONG:
		skip = 4;
		break;
	default:
		pr_debug("Token has invalid width!\n");
		return 0;
	}
	*store = reinterpret_cast<const char *>(tok->pos + skip);
	return tok->len - skip;
}

// Reads one name-value pair, which takes four tokens: STARTNAME, column, value, ENDNAME. On
// success *iter moves to the next pair, from 2 to 6 for instance, so calls can be chained; on
// failure it stays where it was. Errors are a negative errno for a missing token or the positive
// OPAL_INVAL_PARAM for a mismatch, so test for non-zero.
int response_get_column(const struct parsed_resp *resp, int *iter, u8 column, u64 *value)
{
	int n = *iter;
	const struct opal_resp_tok *tok = response_get_token(resp, n);

	if (IS_ERR(tok))
		return (int)PTR_ERR(tok);
	if (tok->type != OPAL_DTA_TOKENID_TOKEN || tok->pos[0] != OPAL_STARTNAME) {
		pr_debug("Unexpected response token type %d.\n", tok->type);
		return OPAL_INVAL_PARAM;
	}
	if (response_get_u64(resp, n + 1) != column) {
		pr_debug("Token %d does not match expected column %u.\n", n + 1, column);
		return OPAL_INVAL_PARAM;
	}
	*value = response_get_u64(resp, n + 2);
	tok = response_get_token(resp, n + 3);
	if (IS_ERR(tok))
		return (int)PTR_ERR(tok);
	if (tok->type != OPAL_DTA_TOKENID_TOKEN || tok->pos[0] != OPAL_ENDNAME) {
		pr_debug("Unexpected response token type %d.\n", tok->type);
		return OPAL_INVAL_PARAM;
	}
	*iter = n + 4;
	return 0;
}

// Calls Get on a table or row for the columns start_column to end_column. The range goes as a
// nested list of two named values, and the values received are left in dev->parsed for the caller.
int generic_get_columns(struct opal_dev *dev, const u8 *table, u64 start_column, u64 end_column)
{
	int err = cmd_start(dev, table, opalmethod[OPAL_GET]);

	add_token_u8(&err, dev, OPAL_STARTLIST);
	add_token_u8(&err, dev, OPAL_STARTNAME);
	add_token_u8(&err, dev, OPAL_STARTCOLUMN);
	add_token_u64(&err, dev, start_column);
	add_token_u8(&err, dev, OPAL_ENDNAME);
	add_token_u8(&err, dev, OPAL_STARTNAME);
	add_token_u8(&err, dev, OPAL_ENDCOLUMN);
	add_token_u64(&err, dev, end_column);
	add_token_u8(&err, dev, OPAL_ENDNAME);
	add_token_u8(&err, dev, OPAL_ENDLIST);
	if (err)
		return err;
	return finalize_and_send(dev, parse_and_check_status);
}

int generic_get_table_info(struct opal_dev *dev, const u8 *table_uid, u64 column)
{
	u8 uid[OPAL_UID_LENGTH];
	const size_t half = OPAL_UID_LENGTH / 2;

	/* The table's row in the Table table: 00 00 00 01 and the first half
	 * of the table's UID. */
	memcpy(uid, opaluid[OPAL_TABLE_TABLE], half);
	// For the table 00 00 08 02 this gives the row 00 00 00 01 00 00 08 02.
	memcpy(uid + half, table_uid, half);
	// The same column as start and end asks for that one value.
	return generic_get_columns(dev, uid, column, column);
}

// Takes method statuses. A negative errno is outside the table and reads "Unknown Error", so a log
// line should print the number as well.
const char *opal_error_to_human(int error)
{
	// This status lies far beyond the end of the table and is handled before the bounds test.
	if (error == 0x3f)
		return "Failed";
	if (error < 0 || (size_t)error >= sizeof(opal_errors) / sizeof(opal_errors[0]))
		return "Unknown Error";
	return opal_errors[error];
}

} // extern "C"

/* The device context: Level 0 discovery, sessions and the step engine,
 * and the boot PIN kept in the ".sed_opal" keyring. */

namespace {

// The host session number offered in StartSession; start_opal_session_cont expects the drive to
// send the same number back.
constexpr u32 OPAL_HSN = 65;
constexpr u32 OPAL_MIN_TSN = 4096;
constexpr size_t D0_HEADER_LEN = 48;

/* Feature codes of a Level 0 discovery. */
constexpr u16 FC_TPER = 0x0001, FC_LOCKING = 0x0002, FC_GEOMETRY = 0x0003, FC_ENTERPRISE = 0x0100,
	      FC_DATASTORE = 0x0202, FC_SINGLEUSER = 0x0201, FC_OPALV100 = 0x0200, FC_OPALV200 = 0x0203,
	      FC_VENDOR_FIRST = 0xbfff;

// Null until sed_opal_init has created it. Both users of it test for that and return -ENOKEY.
struct key *sed_opal_keyring;

/* A session reset: no session numbers, and nothing an earlier request's
 * step left for the next. */
void setup_opal_dev(struct opal_dev *dev)
{
	dev->tsn = 0;
	dev->hsn = 0;
	// Freeing here covers a request that failed between the step that stored the data and the step
	// that would have used it. execute_steps does not call this function, so the data survives
	// from step to step within one request.
	kfree(dev->prev_data);
	dev->prev_data = nullptr;
}

u64 be64_at(const u8 *p) { return (u64)get_unaligned_be32(p) << 32 | get_unaligned_be32(p + 4); }

/* The response of a discovery: the features of its descriptors. */
int opal_discovery0_end(struct opal_dev *dev, void *data)
{
	const u8 *resp = dev->resp;
	u32 hlen = get_unaligned_be32(resp);
	bool tper_ok = true, found_sum = false, found_comid = false;
	u16 comid = 0;

	// Drops what the previous discovery found, so a feature that has gone away doesn't linger. The
	// supported bit belongs to check_opal_support and survives, even if this discovery fails.
	dev->flags &= OPAL_FL_SUPPORTED;
	if (hlen > IO_BUFFER_LENGTH - D0_HEADER_LEN) {
		pr_debug("Discovery length overflows buffer (%zu+%u)/%u\n", D0_HEADER_LEN, hlen,
			 (unsigned int)IO_BUFFER_LENGTH);
		return -EFAULT;
	}
	if (data) {
		struct opal_discovery *d = static_cast<struct opal_discovery *>(data);
		// Copies no more than the caller's buffer holds but reports the full length. With room for
		// 100 bytes and a header length of 300, 100 are copied and size becomes 300, so the caller
		// can retry with enough space.
		u64 n = d->size < hlen ? d->size : hlen;

		if (d->data && copy_to_user((void __user *)(uintptr_t)d->data, resp, n))
			return -EFAULT;
		d->size = hlen;
	}
	/* Each descriptor lies within the header's length. */
	for (size_t pos = D0_HEADER_LEN; pos + 4 <= hlen && tper_ok;) {
		const u8 *desc = resp + pos;
		u16 code = (u16)(desc[0] << 8 | desc[1]);
		size_t len = 4 + desc[3];

		// A descriptor that runs past the reported length ends the walk; what was found before it
		// still counts.
		if (pos + len > hlen)
			break;
		switch (code) {
		case FC_TPER:
			// Without the sync bit the drive is of no use here, so the loop stops and the function
			// returns -EOPNOTSUPP below. A drive that sends no TPer descriptor is not rejected on
			// this ground.
			tper_ok = len > 4 && (desc[4] & 0x01);
			break;
		case FC_LOCKING:
			if (len > 4) {
				const u8 b = desc[4];
				dev->flags |= ((b & 0x01) ? OPAL_FL_LOCKING_SUPPORTED : 0) |
					      ((b & 0x02) ? OPAL_FL_LOCKING_ENABLED : 0) | ((b & 0x04) ? OPAL_FL_LOCKED : 0) |
					      ((b & 0x10) ? OPAL_FL_MBR_ENABLED : 0) | ((b & 0x20) ? OPAL_FL_MBR_DONE : 0);
			}
			break;
		case FC_GEOMETRY:
			// The last field read, the lowest aligned address, takes bytes 24 to 31.
			if (len >= 32) {
				dev->align_required = desc[4] & 0x01;
				dev->logical_block_size = get_unaligned_be32(desc + 12);
				dev->align = be64_at(desc + 16);
				dev->lowest_lba = be64_at(desc + 24);
			}
			break;
		case FC_ENTERPRISE:
		case FC_DATASTORE:
			pr_debug("Found OPAL feature description: %d\n", code);
			break;
		case FC_OPALV100:
		case FC_OPALV200:
			// Both Opal versions have the base ComID in the first two data bytes. If a drive lists
			// both, the later descriptor wins.
			if (len >= 6) {
				comid = (u16)(desc[4] << 8 | desc[5]);
				found_comid = true;
			}
			break;
		case FC_SINGLEUSER:
			found_sum = true;
			if (len >= 8 && get_unaligned_be32(desc + 4)) {
				pr_debug("Number of locking objects: %d\n", (int)get_unaligned_be32(desc + 4));
				dev->flags |= OPAL_FL_SUM_SUPPORTED;
			} else {
				pr_debug("Need at least one locking object.\n");
			}
			break;
		default:
			if (code < FC_VENDOR_FIRST)
				pr_debug("OPAL Unknown feature: %d\n", code);
			break;
		}
		pos += len;
	}
	if (!tper_ok) {
		pr_debug("TPer sync not supported. flags = %d\n", (int)dev->flags);
		pr_debug("This device is not Opal enabled. Not Supported!\n");
		return -EOPNOTSUPP;
	}
	if (!found_sum)
		pr_debug("Device doesn't support single user mode\n");
	if (!found_comid) {
		pr_debug("Could not find OPAL comid for device. Returning early\n");
		return -EOPNOTSUPP;
	}
	// Replaces the discovery ComID set by opal_discovery0; from here on commands go to the drive's
	// own ComID.
	dev->comid = comid;
	return 0;
}

// Continuation of StartSession. Tokens 4 and 5 of the reply are the host and the drive session
// number, after CALL, two UIDs and STARTLIST. They go into dev only once accepted, and
// cmd_finalize then puts them into each later packet.
int start_opal_session_cont(struct opal_dev *dev)
{
	int error = parse_and_check_status(dev);

	if (error)
		return error;
	u64 hsn = response_get_u64(&dev->parsed, 4), tsn = response_get_u64(&dev->parsed, 5);

	// The host number must be the one that was sent, and drive numbers below 4096 are refused. A
	// token that is missing or not an integer reads as 0 and fails here too.
	if (hsn != OPAL_HSN || tsn < OPAL_MIN_TSN) {
		pr_debug("Couldn't authenticate session\n");
		return -EPERM;
	}
	dev->hsn = (u32)hsn;
	dev->tsn = (u32)tsn;
	return 0;
}

/* A StartSession on sp as auth; key and auth's UID go as the host
 * challenge and signing authority except for Anybody. */
int start_session_as(struct opal_dev *dev, const u8 *auth_uid, bool anybody, enum opal_uid sp, const u8 *key,
		     size_t key_len, const char *what)
{
	int err = cmd_start(dev, opaluid[OPAL_SMUID_UID], opalmethod[OPAL_STARTSESSION]);

	add_token_u64(&err, dev, OPAL_HSN);
	add_token_bytestring(&err, dev, opaluid[sp], OPAL_UID_LENGTH);
	// The Write parameter of StartSession: 1 asks for a read-write session.
	add_token_u8(&err, dev, 1);
	if (!anybody) {
		add_token_u8(&err, dev, OPAL_STARTNAME);
		// Optional parameters are sent as name-value pairs with a number for the name: 0 is the
		// host challenge and 3 the signing authority.
		add_token_u8(&err, dev, 0);
		add_token_bytestring(&err, dev, key, key_len);
		add_token_u8(&err, dev, OPAL_ENDNAME);
		add_token_u8(&err, dev, OPAL_STARTNAME);
		add_token_u8(&err, dev, 3);
		add_token_bytestring(&err, dev, auth_uid, OPAL_UID_LENGTH);
		add_token_u8(&err, dev, OPAL_ENDNAME);
	}
	if (err) {
		pr_debug("%s\n", what);
		return err;
	}
	return finalize_and_send(dev, start_opal_session_cont);
}

int start_generic_opal_session(struct opal_dev *dev, enum opal_uid auth, enum opal_uid sp, const u8 *key,
			       size_t key_len)
{
	// Only Anybody may open a session without a key. The refusal is a positive status rather than
	// an errno, and nothing has been sent at that point.
	if (!key && auth != OPAL_ANYBODY_UID)
		return OPAL_INVAL_PARAM;
	return start_session_as(dev, opaluid[auth], auth == OPAL_ANYBODY_UID, sp, key, key_len,
				"Error building start adminsp session command.");
}

int end_session_cont(struct opal_dev *dev)
{
	// The session numbers are forgotten before the reply is parsed, so that even a bad reply
	// leaves no stale session in dev.
	dev->hsn = 0;
	dev->tsn = 0;
	return parse_and_check_status(dev);
}

void step_failed(size_t i, const struct opal_step *step, int error)
{
	// error is either a negative errno or a positive method status, and only the status has a
	// text.
	pr_debug("Step %zu (%pS) failed with error %d: %s\n", i, (void *)step->fn, error, opal_error_to_human(error));
}

} // namespace

extern "C" {

int build_locking_range(u8 *buffer, size_t length, u8 lr)
{
	if (length > OPAL_UID_LENGTH) {
		pr_debug("Can't build locking range. Length OOB\n");
		return -ERANGE;
	}
	memcpy(buffer, opaluid[OPAL_LOCKINGRANGE_GLOBAL], OPAL_UID_LENGTH);
	if (lr == 0)
		return 0;
	// Other ranges differ from the global one in two bytes: range 2 becomes 00 00 08 02 00 03 00
	// 02.
	buffer[5] = 0x03;
	buffer[7] = lr;
	return 0;
}

int build_locking_user(u8 *buffer, size_t length, u8 lr)
{
	if (length > OPAL_UID_LENGTH) {
		pr_debug("Can't build locking range user. Length OOB\n");
		return -ERANGE;
	}
	memcpy(buffer, opaluid[OPAL_USER1_UID], OPAL_UID_LENGTH);
	// Users count from 1 and lr from 0, so lr 0 gives User1 and lr 2 gives the UID that ends in
	// 03.
	buffer[7] = (u8)(lr + 1);
	return 0;
}

// Receives the Level 0 discovery, which needs no command to be sent first. data is null or a
// struct opal_discovery that gets a copy for user space. The caller must hold dev_lock, as this
// overwrites dev->resp, the ComID and the flags.
int opal_discovery0(struct opal_dev *dev, void *data)
{
	memset(dev->resp, 0, IO_BUFFER_LENGTH);
	dev->comid = OPAL_DISCOVERY_COMID;
	int ret = dev->send_recv(dev->data, dev->comid, TCG_SECP_01, dev->resp, IO_BUFFER_LENGTH, false);

	if (ret)
		return ret;
	return opal_discovery0_end(dev, data);
}

// Runs a request's steps in order and stops at the first non-zero result. Discovery comes first
// each time, because it sets the ComID that the commands use and refreshes the flags. The first
// step is expected to open the session. With n_steps 0 only the discovery runs and steps may be
// null. The caller holds dev_lock.
int execute_steps(struct opal_dev *dev, const struct opal_step *steps, size_t n_steps)
{
	int error = opal_discovery0(dev, nullptr);

	if (error)
		return error;
	for (size_t i = 0; i < n_steps; i++) {
		error = steps[i].fn(dev, steps[i].data);
		if (!error)
			continue;
		step_failed(i, &steps[i], error);
		/* A session the first step did not open needs no end. */
		if (i > 0) {
			// Built only so that step_failed can name the step. A failure to end the session is
			// logged, but the caller gets the error of the step that failed first.
			const struct opal_step end = {end_opal_session, nullptr};
			int e = end_opal_session(dev, nullptr);

			if (e)
				step_failed(i + 1, &end, e);
		}
		return error;
	}
	return 0;
}

int start_anybodyASP_opal_session(struct opal_dev *dev, void *data)
{
	return start_generic_opal_session(dev, OPAL_ANYBODY_UID, OPAL_ADMINSP_UID, nullptr, 0);
}

// Opens a SID session on the Admin SP. A PIN in prev_data takes precedence over the key in data,
// which lets opal_take_ownership pass the new key here although the drive still has the old one.
int start_SIDASP_opal_session(struct opal_dev *dev, void *data)
{
	const struct opal_key *okey = static_cast<const struct opal_key *>(data);

	/* The MSID PIN an earlier step read, used once. */
	if (dev->prev_data) {
		int ret = start_generic_opal_session(dev, OPAL_SID_UID, OPAL_ADMINSP_UID,
						     static_cast<const u8 *>(dev->prev_data), dev->prev_d_len);
		// Freed whether or not the session opened, so a later SID session in the same request
		// falls back to the key in data.
		kfree(dev->prev_data);
		dev->prev_data = nullptr;
		return ret;
	}
	return start_generic_opal_session(dev, OPAL_SID_UID, OPAL_ADMINSP_UID, okey ? okey->key : nullptr,
					  okey ? okey->key_len : 0);
}

int start_admin1LSP_opal_session(struct opal_dev *dev, void *data)
{
	const struct opal_key *key = static_cast<const struct opal_key *>(data);

	return start_generic_opal_session(dev, OPAL_ADMIN1_UID, OPAL_LOCKINGSP_UID, key ? key->key : nullptr,
					  key ? key->key_len : 0);
}

int start_PSID_opal_session(struct opal_dev *dev, void *data)
{
	const struct opal_key *key = static_cast<const struct opal_key *>(data);

	return start_generic_opal_session(dev, OPAL_PSID_UID, OPAL_ADMINSP_UID, key ? key->key : nullptr,
					  key ? key->key_len : 0);
}

// Opens a Locking SP session as Admin1 or a user. In single user mode the range decides: lr 2
// signs in as User3, and who is ignored. Otherwise who decides: the 1 subtracted here is added
// again by build_locking_user, so a who of 3 gives the UID ending in 03.
int start_auth_opal_session(struct opal_dev *dev, void *data)
{
	const struct opal_session_info *session = static_cast<const struct opal_session_info *>(data);
	u8 user[OPAL_UID_LENGTH];
	int ret = 0;

	if (session->sum)
		ret = build_locking_user(user, sizeof(user), session->opal_key.lr);
	else if (session->who != OPAL_ADMIN1)
		ret = build_locking_user(user, sizeof(user), (u8)(session->who - 1));
	else
		memcpy(user, opaluid[OPAL_ADMIN1_UID], OPAL_UID_LENGTH);
	if (ret)
		return ret;
	return start_session_as(dev, user, false, OPAL_LOCKINGSP_UID, session->opal_key.key,
				session->opal_key.key_len, "Error building STARTSESSION command.");
}

// Ends the session with a single token in place of a method call. It does without cmd_start, and
// so has to clear the buffer and set the ComID itself. The packet still carries the session
// numbers, which end_session_cont clears afterwards.
int end_opal_session(struct opal_dev *dev, void *data)
{
	int err = 0;

	clear_opal_cmd(dev);
	dev->cmd[CP_EXT_COMID] = (u8)(dev->comid >> 8);
	dev->cmd[CP_EXT_COMID + 1] = (u8)dev->comid;
	add_token_u8(&err, dev, OPAL_ENDOFSESSION);
	if (err)
		return err;
	return finalize_and_send(dev, end_session_cont);
}

// Tests for support by a discovery with no steps after it, and refreshes flags, ComID and geometry
// on the way. It takes dev_lock itself, so it must not be called with the lock held.
int check_opal_support(struct opal_dev *dev)
{
	mutex_lock(&dev->dev_lock);
	setup_opal_dev(dev);
	int ret = execute_steps(dev, nullptr, 0);

	if (!ret)
		dev->flags |= OPAL_FL_SUPPORTED;
	mutex_unlock(&dev->dev_lock);
	return ret;
}

// Drops the saved unlock records. Unlike free_suspend_list it takes dev_lock itself.
void clean_opal_dev(struct opal_dev *dev)
{
	struct opal_suspend_data *suspend, *next;

	mutex_lock(&dev->dev_lock);
	list_for_each_entry_safe(suspend, next, &dev->unlk_lst, node)
	{
		list_del(&suspend->node);
		kfree(suspend);
	}
	mutex_unlock(&dev->dev_lock);
}

// Accepts null. No other user of dev may be left, since the lock is freed together with the
// structure that holds it.
void free_opal_dev(struct opal_dev *dev)
{
	if (!dev)
		return;
	clean_opal_dev(dev);
	kfree(dev->prev_data);
	kfree(dev->resp);
	kfree(dev->cmd);
	kfree(dev);
}

// Returns a device only if its discovery succeeds, otherwise null with all the memory released.
// Since that discovery calls send_recv with data, the driver must be able to carry transfers
// before it calls this.
struct opal_dev *init_opal_dev(void *data, sec_send_recv *send_recv)
{
	struct opal_dev *dev = static_cast<struct opal_dev *>(kzalloc(sizeof(*dev), GFP_KERNEL));

	if (!dev)
		return nullptr;
	dev->cmd = static_cast<u8 *>(kmalloc(IO_BUFFER_LENGTH, GFP_KERNEL));
	dev->resp = static_cast<u8 *>(kmalloc(IO_BUFFER_LENGTH, GFP_KERNEL));
	if (!dev->cmd || !dev->resp)
		goto err_free;
	// The list and the lock must be ready before check_opal_support, which takes the lock.
	INIT_LIST_HEAD(&dev->unlk_lst);
	mutex_init(&dev->dev_lock);
	dev->flags = 0;
	dev->data = data;
	dev->send_recv = send_recv;
	if (check_opal_support(dev)) {
		pr_debug("Opal is not supported on this device\n");
		goto err_free;
	}
	return dev;
err_free:
	// Either buffer may be null if its allocation failed; kfree ignores null.
	kfree(dev->resp);
	kfree(dev->cmd);
	kfree(dev);
	return nullptr;
}

// Makes sure that key holds its bytes before a session uses it. An included key only has to be
// non-empty. A keyring key is looked up as "opal-boot-pin" and copied into the caller's record,
// which then becomes an included key, so later steps need not know where it came from. Non-zero
// means that the record must not be used.
int opal_get_key(struct opal_dev *dev, struct opal_key *key)
{
	int ret = 0;

	switch (key->key_type) {
	case OPAL_INCLUDED:
		if (!key->key_len)
			ret = -EINVAL;
		break;
	case OPAL_KEYRING: {
		if (!sed_opal_keyring) {
			ret = -ENOKEY;
			break;
		}
		key_ref_t kref = keyring_search(make_key_ref(sed_opal_keyring, true), &key_type_user, "opal-boot-pin",
						true);
		if (IS_ERR(kref)) {
			ret = (int)PTR_ERR(kref);
			break;
		}
		struct key *k = key_ref_to_ptr(kref);
		long len;

		// The payload may be replaced by an update at any time; the semaphore keeps it in place
		// while it is validated and copied.
		down_read(&k->sem);
		ret = key_validate(k);
		if (!ret) {
			const struct user_key_payload *payload = user_key_payload_locked(k);

			len = payload ? payload->datalen : 0;
			/* At most a buffer's worth is read; a key that fills it is too long. */
			if (len > OPAL_KEY_MAX)
				len = OPAL_KEY_MAX;
			if (payload && len > 0)
				memcpy(key->key, payload->data, (size_t)len);
			if (len > OPAL_KEY_MAX - 1)
				ret = -ENOSPC;
			else if (len > 0) {
				key->key_len = (u8)len;
				key->key_type = OPAL_INCLUDED;
			}
		}
		up_read(&k->sem);
		// Drops the reference that keyring_search took, on the failure paths as well.
		key_put(k);
		// An empty payload gets here with ret still 0 and the type unchanged, and is turned into
		// an error.
		if (!ret && (key->key_type != OPAL_INCLUDED || !key->key_len))
			ret = -EINVAL;
		break;
	}
	default:
		ret = -EINVAL;
		break;
	}
	if (ret)
		pr_debug("Error getting password: %d\n", ret);
	return ret;
}

// Stores a key under desc, replacing the payload if one by that name exists. opal_get_key finds it
// only under the name "opal-boot-pin".
int update_sed_opal_key(const char *desc, const u8 *data, size_t len)
{
	if (!sed_opal_keyring)
		return -ENOKEY;
	key_ref_t kr = key_create_or_update(make_key_ref(sed_opal_keyring, true), "user", desc, data, len,
					    KEY_USR_VIEW | KEY_USR_SEARCH | KEY_USR_WRITE,
					    KEY_ALLOC_NOT_IN_QUOTA | KEY_ALLOC_BUILT_IN | KEY_ALLOC_BYPASS_RESTRICTION);
	if (IS_ERR(kr)) {
		pr_err("Error adding SED key (%ld)\n", PTR_ERR(kr));
		return (int)PTR_ERR(kr);
	}
	// Gives up only this function's reference; the keyring's own link keeps the key alive.
	key_ref_put(kr);
	return 0;
}

int sed_opal_init(void)
{
	// Makes the entry exist from boot on, at the greatest length that opal_get_key accepts.
	static const u8 zeros[OPAL_KEY_MAX - 1] = {};
	struct key *kr = keyring_alloc(".sed_opal", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(),
				       (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_SEARCH |
					       KEY_USR_WRITE,
				       KEY_ALLOC_NOT_IN_QUOTA, nullptr, nullptr);

	if (IS_ERR(kr))
		return (int)PTR_ERR(kr);
	sed_opal_keyring = kr;
	return update_sed_opal_key("opal-boot-pin", zeros, sizeof(zeros));
}

} // extern "C"
late_initcall(sed_opal_init);

/* The management requests: each checks its record, prepares the key and
 * runs its steps under dev_lock. */

namespace {

// The direction bit of an ioctl number that says the caller passes data in; sed_ioctl copies a
// record only when it is set.
constexpr unsigned int IOC_WRITE_BIT = 1u << 30;

// The record's size is encoded in bits 16 to 29 of the ioctl number: 0x401070dc gives 0x10, or 16
// bytes.
unsigned int ioc_size(unsigned int cmd) { return (cmd >> 16) & 0x3fff; }

// The lock is held from the reset to the last step, so no other request can reuse the buffers or
// the session in between. N comes from the array, so adding a step needs no count changed. Steps
// run with dev_lock held and must not take it again.
template <size_t N> int run_steps(struct opal_dev *dev, const struct opal_step (&steps)[N])
{
	Guard<struct mutex> g(&dev->dev_lock);

	setup_opal_dev(dev);
	return execute_steps(dev, steps, N);
}

/* Caller holds dev_lock. */
void free_suspend_list(struct opal_dev *dev)
{
	struct opal_suspend_data *suspend, *next;

	list_for_each_entry_safe(suspend, next, &dev->unlk_lst, node)
	{
		list_del(&suspend->node);
		kfree(suspend);
	}
}

// Keeps a copy of the unlock record for opal_unlock_from_suspend and for locking without a key.
// Nothing is sent to the drive, so a wrong key isn't noticed here.
int opal_save(struct opal_dev *dev, const struct opal_lock_unlock *lk_unlk)
{
	struct opal_suspend_data *suspend =
		static_cast<struct opal_suspend_data *>(kzalloc(sizeof(*suspend), GFP_KERNEL));

	if (!suspend)
		return -ENOMEM;
	suspend->unlk = *lk_unlk;
	suspend->lr = lk_unlk->session.opal_key.lr;
	Guard<struct mutex> g(&dev->dev_lock);
	setup_opal_dev(dev);
	struct opal_suspend_data *old, *next;

	/* One entry per range: a later save replaces the earlier. */
	list_for_each_entry_safe(old, next, &dev->unlk_lst, node)
	{
		if (old->lr == suspend->lr) {
			list_del(&old->node);
			kfree(old);
		}
	}
	list_add_tail(&suspend->node, &dev->unlk_lst);
	return 0;
}

/* A lock without a key uses the key saved for locking that range.
 * Caller holds dev_lock. */
void opal_lock_check_for_saved_key(struct opal_dev *dev, struct opal_lock_unlock *lk_unlk)
{
	struct opal_suspend_data *iter;

	if (lk_unlk->l_state != OPAL_LK || lk_unlk->session.opal_key.key_len > 0)
		return;
	setup_opal_dev(dev);
	list_for_each_entry(iter, &dev->unlk_lst, node)
	{
		// Only entries saved with OPAL_SAVE_FOR_LOCK may lend their key. If none matches, the key
		// stays empty, and opal_get_key then decides.
		if ((iter->unlk.flags & OPAL_SAVE_FOR_LOCK) && iter->lr == lk_unlk->session.opal_key.lr &&
		    iter->unlk.session.opal_key.key_len > 0) {
			lk_unlk->session.opal_key.key_len = iter->unlk.session.opal_key.key_len;
			memcpy(lk_unlk->session.opal_key.key, iter->unlk.session.opal_key.key,
			       iter->unlk.session.opal_key.key_len);
			break;
		}
	}
}

int opal_take_ownership(struct opal_dev *dev, struct opal_key *opal)
{
	// Two sessions in one run: the first, as Anybody, is for the PIN read, and the second signs in
	// as SID with the PIN found in prev_data and then sets the new key. They must stay in one
	// run_steps call, since setup_opal_dev would free that PIN between two calls.
	const struct opal_step steps[] = {
		{start_anybodyASP_opal_session, nullptr},
		{get_msid_cpin_pin, nullptr},
		{end_opal_session, nullptr},
		{start_SIDASP_opal_session, opal},
		{set_sid_cpin_pin, opal},
		{end_opal_session, nullptr},
	};
	int ret = opal_get_key(dev, opal);

	return ret ? ret : run_steps(dev, steps);
}

int opal_activate_lsp(struct opal_dev *dev, struct opal_lr_act *lr_act)
{
	const struct opal_step steps[] = {
		{start_SIDASP_opal_session, &lr_act->key},
		{get_lsp_lifecycle, nullptr},
		{activate_lsp, lr_act},
		{end_opal_session, nullptr},
	};

	// At least one range must be named; the top user's number serves as the upper bound.
	if (!lr_act->num_lrs || lr_act->num_lrs > OPAL_USER9)
		return -EINVAL;
	int ret = opal_get_key(dev, &lr_act->key);

	return ret ? ret : run_steps(dev, steps);
}

int opal_set_new_pw(struct opal_dev *dev, struct opal_new_pw *pw)
{
	const struct opal_step steps[] = {
		{start_auth_opal_session, &pw->session},
		{set_new_pw, &pw->new_user_pw},
		{end_opal_session, nullptr},
	};

	if (pw->session.who > OPAL_USER9 || pw->new_user_pw.who > OPAL_USER9)
		return -EINVAL;
	// The keys are used as they stand in the record, without opal_get_key, so the record itself
	// must contain them.
	int ret = run_steps(dev, steps);

	// The keyring changes only after the drive has accepted the new password. An error from the
	// keyring update below therefore does not mean that the drive kept the old one.
	if (ret)
		return ret;
	/* The new password is the one the next boot unlocks with. */
	return update_sed_opal_key("opal-boot-pin", pw->new_user_pw.opal_key.key, pw->new_user_pw.opal_key.key_len);
}

int opal_activate_user(struct opal_dev *dev, struct opal_session_info *session)
{
	const struct opal_step steps[] = {
		{start_admin1LSP_opal_session, &session->opal_key},
		{internal_activate_user, session},
		{end_opal_session, nullptr},
	};

	if (session->who < OPAL_USER1 || session->who > OPAL_USER9) {
		pr_debug("Who was not a valid user: %d\n", (int)session->who);
		return -EINVAL;
	}
	int ret = opal_get_key(dev, &session->opal_key);

	return ret ? ret : run_steps(dev, steps);
}

int opal_reverttper(struct opal_dev *dev, struct opal_key *opal, bool psid)
{
	/* The drive ends the session itself once it reverts. */
	const struct opal_step revert_steps[] = {
		{start_SIDASP_opal_session, opal},
		{revert_tper, nullptr},
	};
	const struct opal_step psid_revert_steps[] = {
		{start_PSID_opal_session, opal},
		{revert_tper, nullptr},
	};
	int ret = opal_get_key(dev, opal);

	if (ret)
		return ret;
	// Takes the lock by hand instead of through run_steps, because the saved records must be
	// dropped under the same lock as the revert.
	Guard<struct mutex> g(&dev->dev_lock);
	setup_opal_dev(dev);
	ret = psid ? execute_steps(dev, psid_revert_steps, 2) : execute_steps(dev, revert_steps, 2);
	/* Nothing saved for resume survives the factory state. */
	if (!ret)
		free_suspend_list(dev);
	return ret;
}

int opal_setup_locking_range(struct opal_dev *dev, struct opal_user_lr_setup *lrs)
{
	const struct opal_step steps[] = {
		{start_auth_opal_session, &lrs->session},
		{setup_locking_range, lrs},
		{end_opal_session, nullptr},
	};
	int ret = opal_get_key(dev, &lrs->session.opal_key);

	return ret ? ret : run_steps(dev, steps);
}

int opal_add_user_to_lr(struct opal_dev *dev, struct opal_lock_unlock *lk_unlk)
{
	const struct opal_step steps[] = {
		{start_admin1LSP_opal_session, &lk_unlk->session.opal_key},
		{add_user_to_lr, lk_unlk},
		{add_user_to_lr_ace, lk_unlk},
		{end_opal_session, nullptr},
	};

	if (lk_unlk->l_state != OPAL_RO && lk_unlk->l_state != OPAL_RW) {
		pr_debug("Locking state was not RO or RW\n");
		return -EINVAL;
	}
	if (lk_unlk->session.who < OPAL_USER1 || lk_unlk->session.who > OPAL_USER9) {
		pr_debug("Authority was not within the range of users: %d\n", (int)lk_unlk->session.who);
		return -EINVAL;
	}
	// In single user mode a range belongs to its own user, so no other can be added.
	if (lk_unlk->session.sum) {
		pr_debug("%s not supported in sum. Use setup locking range\n", "opal_add_user_to_lr");
		return -EINVAL;
	}
	int ret = opal_get_key(dev, &lk_unlk->session.opal_key);

	return ret ? ret : run_steps(dev, steps);
}

int opal_enable_disable_shadow_mbr(struct opal_dev *dev, struct opal_mbr_data *mbr)
{
	u8 enable = mbr->enable_disable == OPAL_MBR_ENABLE;
	// Two sessions, each as Admin1: the first sets the done flag, the second the enable flag, both
	// to the same value. enable lives on this stack frame, which is enough because the steps run
	// before the function returns.
	const struct opal_step steps[] = {
		{start_admin1LSP_opal_session, &mbr->key}, {set_mbr_done, &enable},
		{end_opal_session, nullptr},               {start_admin1LSP_opal_session, &mbr->key},
		{set_mbr_enable_disable, &enable},         {end_opal_session, nullptr},
	};

	if (mbr->enable_disable != OPAL_MBR_ENABLE && mbr->enable_disable != OPAL_MBR_DISABLE)
		return -EINVAL;
	int ret = opal_get_key(dev, &mbr->key);

	return ret ? ret : run_steps(dev, steps);
}

int opal_erase_locking_range(struct opal_dev *dev, struct opal_session_info *session)
{
	const struct opal_step steps[] = {
		{start_auth_opal_session, session},
		{erase_locking_range, session},
		{end_opal_session, nullptr},
	};
	int ret = opal_get_key(dev, &session->opal_key);

	return ret ? ret : run_steps(dev, steps);
}

int opal_secure_erase_locking_range(struct opal_dev *dev, struct opal_session_info *session)
{
	// gen_key is given no range of its own, so get_active_key, which receives the range, has to
	// stay in front of it and in the same run.
	const struct opal_step steps[] = {
		{start_auth_opal_session, session},
		{get_active_key, &session->opal_key.lr},
		{gen_key, nullptr},
		{end_opal_session, nullptr},
	};
	int ret = opal_get_key(dev, &session->opal_key);

	return ret ? ret : run_steps(dev, steps);
}

int opal_set_mbr_done(struct opal_dev *dev, struct opal_mbr_done *mbr_done)
{
	u8 done = mbr_done->done_flag == OPAL_MBR_DONE;
	const struct opal_step steps[] = {
		{start_admin1LSP_opal_session, &mbr_done->key},
		{set_mbr_done, &done},
		{end_opal_session, nullptr},
	};

	if (mbr_done->done_flag != OPAL_MBR_DONE && mbr_done->done_flag != OPAL_MBR_NOT_DONE)
		return -EINVAL;
	int ret = opal_get_key(dev, &mbr_done->key);

	return ret ? ret : run_steps(dev, steps);
}

int opal_write_shadow_mbr(struct opal_dev *dev, struct opal_shadow_mbr *info)
{
	const struct opal_step steps[] = {
		{start_admin1LSP_opal_session, &info->key},
		{write_shadow_mbr, info},
		{end_opal_session, nullptr},
	};

	// Nothing to write counts as success, before the key is even looked at.
	if (!info->size)
		return 0;
	int ret = opal_get_key(dev, &info->key);

	return ret ? ret : run_steps(dev, steps);
}

int opal_generic_read_write_table(struct opal_dev *dev, struct opal_read_write_table *rw_tbl)
{
	const struct opal_step read_steps[] = {
		{start_admin1LSP_opal_session, &rw_tbl->key},
		{read_table_data, rw_tbl},
		{end_opal_session, nullptr},
	};
	const struct opal_step write_steps[] = {
		{start_admin1LSP_opal_session, &rw_tbl->key},
		{write_table_data, rw_tbl},
		{end_opal_session, nullptr},
	};

	if (!rw_tbl->size)
		return 0;
	int ret = opal_get_key(dev, &rw_tbl->key);

	if (ret)
		return ret;
	Guard<struct mutex> g(&dev->dev_lock);
	/* The highest set bit chooses; no bit chooses nothing. */
	int bit = rw_tbl->flags ? 63 - __builtin_clzll(rw_tbl->flags) : -1;

	// Flags of 1 give bit 0 and flags of 2 or 3 give bit 1; the result is compared with the two
	// enum values, which are bit numbers and not masks.
	if (bit != OPAL_READ_TABLE && bit != OPAL_WRITE_TABLE) {
		pr_debug("Invalid bit set in the flag (%016llx).\n", (unsigned long long)rw_tbl->flags);
		return -EINVAL;
	}
	setup_opal_dev(dev);
	return execute_steps(dev, bit == OPAL_READ_TABLE ? read_steps : write_steps, 3);
}

int opal_get_status(struct opal_dev *dev, void __user *data)
{
	struct opal_status sts = {};

	/* A drive that no longer answers discovery reports no flags. */
	if (!check_opal_support(dev))
		sts.flags = dev->flags;
	if (copy_to_user(data, &sts, sizeof(sts))) {
		pr_debug("Error copying status to userspace\n");
		return -EFAULT;
	}
	return 0;
}

// Runs the status step, which gets lrst, and copies the record back to user space. The session's
// key is taken from the record as it is, without opal_get_key.
int opal_locking_range_status(struct opal_dev *dev, struct opal_lr_status *lrst, void __user *data)
{
	const struct opal_step steps[] = {
		{start_auth_opal_session, &lrst->session},
		{locking_range_status, lrst},
		{end_opal_session, nullptr},
	};
	int ret = run_steps(dev, steps);
	// Only the part from range_start on is copied back; the fields before it, the session and its
	// key among them, are left as the caller had them.
	const size_t from = offsetof(struct opal_lr_status, range_start);

	if (ret)
		return ret;
	if (copy_to_user(static_cast<u8 __user *>(data) + from, reinterpret_cast<const u8 *>(lrst) + from,
			 sizeof(*lrst) - from)) {
		pr_debug("Error copying status to userspace\n");
		return -EFAULT;
	}
	return 0;
}

int opal_get_geometry(struct opal_dev *dev, void __user *data)
{
	struct opal_geometry geo = {};

	// A fresh discovery refills the geometry fields in dev. Any failure is reported as -EINVAL,
	// whatever the cause was.
	if (check_opal_support(dev))
		return -EINVAL;
	geo.align = dev->align_required;
	geo.logical_block_size = dev->logical_block_size;
	geo.alignment_granularity = dev->align;
	geo.lowest_aligned_lba = dev->lowest_lba;
	if (copy_to_user(data, &geo, sizeof(geo))) {
		pr_debug("Error copying geometry data to userspace\n");
		return -EFAULT;
	}
	return 0;
}

int opal_get_discv(struct opal_dev *dev, struct opal_discovery *discv)
{
	Guard<struct mutex> g(&dev->dev_lock);
	setup_opal_dev(dev);
	int ret = opal_discovery0(dev, discv);

	// On success the result is positive: the full length of the discovery data, which may exceed
	// what was copied. This is how the caller learns the size it needs.
	return ret ? ret : (int)discv->size;
}

int opal_revertlsp(struct opal_dev *dev, struct opal_revert_lsp *rev)
{
	/* The drive ends the session itself once it reverts. */
	const struct opal_step steps[] = {
		{start_admin1LSP_opal_session, &rev->key},
		{revert_lsp, rev},
	};
	int ret = opal_get_key(dev, &rev->key);

	return ret ? ret : run_steps(dev, steps);
}

} // namespace

extern "C" {

// Runs one lock or unlock, with the variant for single user mode if the session asks for it. The
// caller holds dev_lock and has the key in place: opal_lock_unlock resolves it first, while the
// resume path passes the record as it was saved.
int __opal_lock_unlock(struct opal_dev *dev, struct opal_lock_unlock *lk_unlk)
{
	const struct opal_step unlock_steps[] = {
		{start_auth_opal_session, &lk_unlk->session},
		{lock_unlock_locking_range, lk_unlk},
		{end_opal_session, nullptr},
	};
	const struct opal_step unlock_sum_steps[] = {
		{start_auth_opal_session, &lk_unlk->session},
		{lock_unlock_locking_range_sum, lk_unlk},
		{end_opal_session, nullptr},
	};

	return execute_steps(dev, lk_unlk->session.sum ? unlock_sum_steps : unlock_steps, 3);
}

// Replays each saved unlock after a resume. It returns true if at least one range failed, and
// false also when there was nothing to do or the device is unsupported. One failure doesn't stop
// the other ranges.
bool opal_unlock_from_suspend(struct opal_dev *dev)
{
	struct opal_suspend_data *suspend;
	bool was_failure = false;

	if (!dev || !(dev->flags & OPAL_FL_SUPPORTED))
		return false;
	Guard<struct mutex> g(&dev->dev_lock);
	setup_opal_dev(dev);
	list_for_each_entry(suspend, &dev->unlk_lst, node)
	{
		// Each record starts without a session, so numbers left by a failed one before it can't
		// get into the next StartSession.
		dev->tsn = 0;
		dev->hsn = 0;
		int ret = __opal_lock_unlock(dev, &suspend->unlk);

		if (ret) {
			pr_debug("Failed to unlock LR %hhu with sum %d\n", suspend->unlk.session.opal_key.lr,
				 (int)suspend->unlk.session.sum);
			was_failure = true;
		}
		// The flag is fresh from the discovery that __opal_lock_unlock just ran. The done flag is
		// set with this record's key as Admin1; a failure is logged but not counted in the result,
		// since the key may be that of a user.
		if (dev->flags & OPAL_FL_MBR_ENABLED) {
			u8 done = 1;
			const struct opal_step mbr_steps[] = {
				{start_admin1LSP_opal_session, &suspend->unlk.session.opal_key},
				{set_mbr_done, &done},
				{end_opal_session, nullptr},
			};

			if (execute_steps(dev, mbr_steps, 3))
				pr_debug("Failed to set MBR Done in S3 resume\n");
		}
	}
	return was_failure;
}

} // extern "C"

/* At file scope, beside the record of the same name. */
static int opal_lock_unlock(struct opal_dev *dev, struct opal_lock_unlock *lk_unlk)
{
	if (lk_unlk->session.who > OPAL_USER9)
		return -EINVAL;
	Guard<struct mutex> g(&dev->dev_lock);
	// Has to come before opal_get_key, which refuses an included key of length zero and would turn
	// away exactly the requests that rely on a saved key.
	opal_lock_check_for_saved_key(dev, lk_unlk);
	int ret = opal_get_key(dev, &lk_unlk->session.opal_key);

	if (ret)
		return ret;
	return __opal_lock_unlock(dev, lk_unlk);
}

extern "C" {

// Entry point for user space: checks the caller and the device, copies the record in, dispatches
// and frees the copy. Unknown commands return -ENOTTY. Handlers that report results get arg as
// well, because changes to the copy p do not reach the caller by themselves.
int sed_ioctl(struct opal_dev *dev, unsigned int cmd, void __user *arg)
{
	void *p = nullptr;
	int ret = -ENOTTY;

	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (!dev || !(dev->flags & OPAL_FL_SUPPORTED))
		return -EOPNOTSUPP;
	if (cmd & IOC_WRITE_BIT) {
		// The handlers work on this kernel copy, so user space can't change a field after it has
		// been checked. Its size comes from cmd, and since the switch compares the whole number, a
		// case is reached only with the size that its constant encodes.
		p = memdup_user(arg, ioc_size(cmd));
		if (IS_ERR(p))
			return (int)PTR_ERR(p);
	}
	switch (cmd) {
	case OPAL_IOC_SAVE:
		ret = opal_save(dev, static_cast<struct opal_lock_unlock *>(p));
		break;
	case OPAL_IOC_LOCK_UNLOCK:
		ret = opal_lock_unlock(dev, static_cast<struct opal_lock_unlock *>(p));
		break;
	case OPAL_IOC_TAKE_OWNERSHIP:
		ret = opal_take_ownership(dev, static_cast<struct opal_key *>(p));
		break;
	case OPAL_IOC_ACTIVATE_LSP:
		ret = opal_activate_lsp(dev, static_cast<struct opal_lr_act *>(p));
		break;
	case OPAL_IOC_SET_PW:
		ret = opal_set_new_pw(dev, static_cast<struct opal_new_pw *>(p));
		break;
	case OPAL_IOC_ACTIVATE_USER:
		ret = opal_activate_user(dev, static_cast<struct opal_session_info *>(p));
		break;
	case OPAL_IOC_REVERT_TPER:
		ret = opal_reverttper(dev, static_cast<struct opal_key *>(p), false);
		break;
	case OPAL_IOC_LR_SETUP:
		ret = opal_setup_locking_range(dev, static_cast<struct opal_user_lr_setup *>(p));
		break;
	case OPAL_IOC_ADD_USER_TO_LR:
		ret = opal_add_user_to_lr(dev, static_cast<struct opal_lock_unlock *>(p));
		break;
	case OPAL_IOC_ENABLE_DISABLE_MBR:
		ret = opal_enable_disable_shadow_mbr(dev, static_cast<struct opal_mbr_data *>(p));
		break;
	case OPAL_IOC_ERASE_LR:
		ret = opal_erase_locking_range(dev, static_cast<struct opal_session_info *>(p));
		break;
	case OPAL_IOC_SECURE_ERASE_LR:
		ret = opal_secure_erase_locking_range(dev, static_cast<struct opal_session_info *>(p));
		break;
	case OPAL_IOC_PSID_REVERT_TPER:
		ret = opal_reverttper(dev, static_cast<struct opal_key *>(p), true);
		break;
	case OPAL_IOC_MBR_DONE:
		ret = opal_set_mbr_done(dev, static_cast<struct opal_mbr_done *>(p));
		break;
	case OPAL_IOC_WRITE_SHADOW_MBR:
		ret = opal_write_shadow_mbr(dev, static_cast<struct opal_shadow_mbr *>(p));
		break;
	case OPAL_IOC_GENERIC_TABLE_RW:
		ret = opal_generic_read_write_table(dev, static_cast<struct opal_read_write_table *>(p));
		break;
	case OPAL_IOC_GET_STATUS:
		ret = opal_get_status(dev, arg);
		break;
	case OPAL_IOC_GET_LR_STATUS:
		ret = opal_locking_range_status(dev, static_cast<struct opal_lr_status *>(p), arg);
		break;
	case OPAL_IOC_GET_GEOMETRY:
		ret = opal_get_geometry(dev, arg);
		break;
	case OPAL_IOC_DISCOVERY:
		ret = opal_get_discv(dev, static_cast<struct opal_discovery *>(p));
		break;
	case OPAL_IOC_REVERT_LSP:
		ret = opal_revertlsp(dev, static_cast<struct opal_revert_lsp *>(p));
		break;
	default:
		break;
	}
	// p is still null for commands that pass no data in, which kfree accepts. No handler may keep
	// a pointer into the record; opal_save copies it for that reason.
	kfree(p);
	return ret;
}

} // extern "C"
