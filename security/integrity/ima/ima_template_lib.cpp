// The fields of measurement entries: each builder turns an event into
// bytes, each renderer writes those bytes into the binary or the text
// list. Strings are stored with their NUL and with blanks made "_", so a
// name can never split the fields of a text line.
#include <korvu/byteorder.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uidgid.h>

#include "ima.h"

namespace {

// Turns events into stored field bytes and writes those bytes out again. A builder picks its
// source from the event and, when it succeeds, ends in ima_write_template_field_data, which stores
// an allocated copy. Digest builders pass through ima_eventdigest_init_common, which puts a text
// prefix before the digest; the text renderer later finds the digest by that prefix. The show
// functions only name a format for ima_show_template_field_data, so that format has to fit what
// the builder stored.
const char *const digest_type_name[DIGEST_TYPE__LAST] = {"ima", "verity"};

// A prefix of 7 + 128 + 2 bytes and the largest digest.
constexpr int DIGEST_BUF_SIZE = 7 + 128 + 2 + IMA_MAX_DIGEST_SIZE;

// The plain "d" field names no algorithm, so a digest made with any other one is not stored there;
// ima_eventdigest_init hashes the file again instead.
bool ima_template_hash_algo_allowed(u8 algo) { return algo == HASH_ALGO_SHA1 || algo == HASH_ALGO_MD5; }

// Passing DIGEST_TYPE__LAST or HASH_ALGO__LAST switches off that part of the prefix. Type "ima"
// with SHA256 gives "ima:sha256:", a NUL and 32 digest bytes, 44 in all; with both switched off
// the field is the bare digest. A null digest stands for "none" and is stored as zeros.
int ima_eventdigest_init_common(const u8 *digest, u32 digestsize, u8 digest_type, u8 hash_algo,
				struct ima_field_data *field_data)
{
	u8 buffer[DIGEST_BUF_SIZE] = {};
	enum data_formats fmt = DATA_FMT_DIGEST;
	u32 offset = 0;

	if (digest_type < DIGEST_TYPE__LAST && hash_algo < HASH_ALGO__LAST) {
		fmt = DATA_FMT_DIGEST_WITH_TYPE_AND_ALGO;
		// snprintf does not count the NUL, so the 1 added keeps it in the field. The renderer
		// needs it to print the prefix as a string and to stop its search for the last colon.
		offset = (u32)snprintf((char *)buffer, DIGEST_BUF_SIZE - IMA_MAX_DIGEST_SIZE, "%s:%s:",
				       digest_type_name[digest_type], hash_algo_name[hash_algo]) + 1;
	} else if (hash_algo < HASH_ALGO__LAST) {
		fmt = DATA_FMT_DIGEST_WITH_ALGO;
		offset = (u32)snprintf((char *)buffer, DIGEST_BUF_SIZE - IMA_MAX_DIGEST_SIZE, "%s:",
				       hash_algo_name[hash_algo]) + 1;
	}
	if (digest) {
		// The buffer has room for the longest prefix plus IMA_MAX_DIGEST_SIZE, so this bound is
		// what keeps the copy inside it.
		if (digestsize > IMA_MAX_DIGEST_SIZE)
			return -EINVAL;
		memcpy(buffer + offset, digest, digestsize);
	} else {
		// The buffer started out zeroed, so only the length has to be chosen: that of the
		// algorithm, or TPM_DIGEST_SIZE when none is named.
		digestsize = hash_algo < HASH_ALGO__LAST ? (u32)hash_digest_size[hash_algo] : TPM_DIGEST_SIZE;
	}
	return ima_write_template_field_data(buffer, offset + digestsize, fmt, field_data);
}

void show_hex(struct seq_file *m, const u8 *p, u32 len)
{
	for (u32 i = 0; i < len; i++)
		seq_printf(m, "%02x", p[i]);
}

// The file name an event records: its own, or the dentry's.
const char *event_name(struct ima_event_data *event_data)
{
	if (event_data->filename)
		return (const char *)event_data->filename;
	if (event_data->file)
		return (const char *)event_data->file->f_path.dentry->d_name.name;
	return nullptr;
}

} // namespace

extern "C" {

// Stores a fresh copy, so the caller's data may be a local variable. The string "a b" of length 3
// becomes "a_b" and a NUL, with len 4. If the allocation fails, field_data is left untouched.
int ima_write_template_field_data(const void *data, const u32 datalen, enum data_formats datafmt,
				  struct ima_field_data *field_data)
{
	// An empty field has no bytes at all, not even a string's NUL.
	u32 buflen = datafmt == DATA_FMT_STRING && data ? datalen + 1 : datalen;
	// The zeroed allocation supplies the string's NUL. At least one byte is requested, so an empty
	// field has a valid pointer along with its length of 0.
	u8 *buf = (u8 *)kzalloc(buflen ? buflen : 1, GFP_KERNEL);

	if (!buf)
		return -ENOMEM;
	// Empty fields come with a null data pointer, which must not reach memcpy.
	if (datalen)
		memcpy(buf, data, datalen);
	if (datafmt == DATA_FMT_STRING) {
		for (u32 i = 0; i < datalen; i++)
			if (buf[i] == ' ')
				buf[i] = '_';
	}
	field_data->data = buf;
	field_data->len = buflen;
	return 0;
}

// The binary modes copy the stored bytes and return early; only the text mode interprets them by
// format.
void ima_show_template_field_data(struct seq_file *m, enum ima_show_type show, enum data_formats datafmt,
				  struct ima_field_data *field_data)
{
	if (show != IMA_SHOW_ASCII) {
		u32 len = field_data->len;

		// This mode leaves out the string's NUL: a stored "a_b" of 4 bytes is written with length
		// 3.
		if (show == IMA_SHOW_BINARY_OLD_STRING_FMT && datafmt == DATA_FMT_STRING && len)
			len = (u32)strnlen((const char *)field_data->data, len);
		if (show != IMA_SHOW_BINARY_NO_FIELD_LEN) {
			// The length is written little-endian whatever the byte order of the machine, so a
			// reader can parse the list without knowing it.
			u32 le = cpu_to_le32(len);

			seq_write(m, &le, sizeof(le));
		}
		if (len)
			seq_write(m, field_data->data, len);
		return;
	}

	const u8 *p = field_data->data;
	u32 len = field_data->len;

	switch (datafmt) {
	case DATA_FMT_DIGEST_WITH_ALGO:
	case DATA_FMT_DIGEST_WITH_TYPE_AND_ALGO: {
		const u8 *colon = nullptr;

		// Stops at the first NUL, because digest bytes after it may happen to equal ":". In
		// "ima:sha256:" the last colon is at index 10, so the digest starts at 12.
		for (u32 i = 0; i < len && p[i]; i++)
			if (p[i] == ':')
				colon = p + i;
		if (colon && colon != p) {
			seq_printf(m, "%s", (const char *)p);
			// The digest starts past the ":" and its NUL.
			u32 skip = (u32)(colon - p) + 2;

			if (skip <= len)
				show_hex(m, p + skip, len - skip);
		} else {
			// Without a prefix the whole field is taken as a digest. An empty field also comes
			// here and prints nothing.
			show_hex(m, p, len);
		}
		break;
	}
	case DATA_FMT_DIGEST:
	case DATA_FMT_HEX:
		show_hex(m, p, len);
		break;
	case DATA_FMT_STRING:
		if (len)
			seq_printf(m, "%s", (const char *)p);
		break;
	case DATA_FMT_UINT:
		// The stored length tells the width: 2 bytes for a mode, 4 for an owner or group id.
		// Values are read in the machine's own byte order, just as inode_field stored them. A
		// field of length 0, from an event without a file, prints nothing.
		switch (len) {
		case 1:
			seq_printf(m, "%u", *p);
			break;
		case 2:
			seq_printf(m, "%u", *(const u16 *)p);
			break;
		case 4:
			seq_printf(m, "%u", *(const u32 *)p);
			break;
		case 8:
			seq_printf(m, "%llu", (unsigned long long)*(const u64 *)p);
			break;
		default:
			break;
		}
		break;
	}
}

void ima_show_template_digest(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data)
{
	ima_show_template_field_data(m, show, DATA_FMT_DIGEST, field_data);
}

void ima_show_template_digest_ng(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data)
{
	ima_show_template_field_data(m, show, DATA_FMT_DIGEST_WITH_ALGO, field_data);
}

// Needs no parsing of its own: the type is simply part of the text before the last colon.
void ima_show_template_digest_ngv2(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data)
{
	ima_show_template_field_data(m, show, DATA_FMT_DIGEST_WITH_TYPE_AND_ALGO, field_data);
}

void ima_show_template_string(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data)
{
	ima_show_template_field_data(m, show, DATA_FMT_STRING, field_data);
}

void ima_show_template_sig(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data)
{
	ima_show_template_field_data(m, show, DATA_FMT_HEX, field_data);
}

void ima_show_template_buf(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data)
{
	ima_show_template_field_data(m, show, DATA_FMT_HEX, field_data);
}

void ima_show_template_uint(struct seq_file *m, enum ima_show_type show, struct ima_field_data *field_data)
{
	ima_show_template_field_data(m, show, DATA_FMT_UINT, field_data);
}

// Tries its sources in order: zeros for a violation, the digest already collected if its algorithm
// is allowed, zeros for the boot aggregate, and last a new hash of the file. The result carries no
// prefix.
int ima_eventdigest_init(struct ima_event_data *event_data, struct ima_field_data *field_data)
{
	struct ima_max_digest_data hash = {};
	struct ima_iint_cache *iint = event_data->iint;

	if (event_data->violation)
		return ima_eventdigest_init_common(nullptr, 0, DIGEST_TYPE__LAST, HASH_ALGO__LAST, field_data);
	if (iint->ima_hash && ima_template_hash_algo_allowed(iint->ima_hash->hdr.algo))
		return ima_eventdigest_init_common(iint->ima_hash->digest, iint->ima_hash->hdr.length,
						   DIGEST_TYPE__LAST, HASH_ALGO__LAST, field_data);
	// Without a TPM the boot aggregate is all zeros.
	if (event_data->filename == (const unsigned char *)boot_aggregate_name)
		return ima_eventdigest_init_common(hash.digest, TPM_DIGEST_SIZE, DIGEST_TYPE__LAST, HASH_ALGO__LAST,
						   field_data);
	// Nothing is left to hash, so this is an error and not an empty field.
	if (!event_data->file)
		return -EINVAL;
	// With SHA256 configured this picks SHA1, so the file is read again and a 20-byte digest is
	// stored.
	hash.hdr.algo = ima_template_hash_algo_allowed((u8)ima_hash_algo) ? (u8)ima_hash_algo : (u8)HASH_ALGO_SHA1;
	hash.hdr.length = (u8)hash_digest_size[hash.hdr.algo];
	int result = ima_calc_file_hash(event_data->file, (struct ima_digest_data *)&hash);

	if (result) {
		// The last argument is 0, so the record is written even when informational records are
		// held back.
		integrity_audit_msg(AUDIT_INTEGRITY_DATA, file_inode(event_data->file), event_data->filename,
				    "collect_data", "failed", result, 0);
		return result;
	}
	return ima_eventdigest_init_common(hash.digest, hash.hdr.length, DIGEST_TYPE__LAST, HASH_ALGO__LAST,
					   field_data);
}

int ima_eventdigest_ng_init(struct ima_event_data *event_data, struct ima_field_data *field_data)
{
	struct ima_digest_data *h = event_data->iint->ima_hash;

	// A violation or a missing digest gives zeros sized for the configured algorithm: with SHA256,
	// "sha256:", a NUL and 32 zero bytes.
	if (event_data->violation || !h)
		return ima_eventdigest_init_common(nullptr, 0, DIGEST_TYPE__LAST, (u8)ima_hash_algo, field_data);
	return ima_eventdigest_init_common(h->digest, h->hdr.length, DIGEST_TYPE__LAST, h->hdr.algo, field_data);
}

int ima_eventdigest_ngv2_init(struct ima_event_data *event_data, struct ima_field_data *field_data)
{
	struct ima_digest_data *h = event_data->iint->ima_hash;

	if (event_data->violation || !h)
		return ima_eventdigest_init_common(nullptr, 0, DIGEST_TYPE_IMA, (u8)ima_hash_algo, field_data);
	// The flag selects the prefix "verity" or "ima", so equal digest bytes of the two kinds remain
	// distinguishable in the list.
	u8 type = (event_data->iint->flags & IMA_VERITY_REQUIRED) ? (u8)DIGEST_TYPE_VERITY : (u8)DIGEST_TYPE_IMA;

	return ima_eventdigest_init_common(h->digest, h->hdr.length, type, h->hdr.algo, field_data);
}

int ima_eventdigest_modsig_init(struct ima_event_data *, struct ima_field_data *field_data)
{
	// No appended signatures exist here.
	return ima_write_template_field_data(nullptr, 0, DATA_FMT_DIGEST_WITH_ALGO, field_data);
}

// Stores a name of at most IMA_EVENT_NAME_LEN_MAX characters. A longer file name is replaced by
// the dentry's name, which lacks the directories, and whatever is still too long is cut.
int ima_eventname_init(struct ima_event_data *event_data, struct ima_field_data *field_data)
{
	const char *name = (const char *)event_data->filename;
	u32 len = name ? (u32)strlen(name) : 0;

	if (name && len <= IMA_EVENT_NAME_LEN_MAX)
		return ima_write_template_field_data(name, len, DATA_FMT_STRING, field_data);
	if (event_data->file) {
		name = (const char *)event_data->file->f_path.dentry->d_name.name;
		len = (u32)strlen(name);
	}
	// Also reached with the original long name when the event has no file.
	if (len > IMA_EVENT_NAME_LEN_MAX)
		len = IMA_EVENT_NAME_LEN_MAX;
	return ima_write_template_field_data(name ? name : "", len, DATA_FMT_STRING, field_data);
}

int ima_eventname_ng_init(struct ima_event_data *event_data, struct ima_field_data *field_data)
{
	const char *name = event_name(event_data);

	// The pointer is never null, so an event without a name stores a single NUL byte and not a
	// field of length 0.
	return ima_write_template_field_data(name ? name : "", name ? (u32)strlen(name) : 0, DATA_FMT_STRING,
					     field_data);
}

int ima_eventsig_init(struct ima_event_data *event_data, struct ima_field_data *field_data)
{
	const u8 *xv = (const u8 *)event_data->xattr_value;

	// The first byte gives the kind of value, so the length is checked before it is read. Values
	// that are not signatures, such as plain digests, are not recorded here.
	if (xv && event_data->xattr_len > 0 && (xv[0] == EVM_IMA_XATTR_DIGSIG || xv[0] == IMA_VERITY_DIGSIG))
		return ima_write_template_field_data(xv, (u32)event_data->xattr_len, DATA_FMT_HEX, field_data);
	return ima_eventevmsig_init(event_data, field_data);
}

int ima_eventbuf_init(struct ima_event_data *event_data, struct ima_field_data *field_data)
{
	// A negative length has to be caught before the cast to u32, which would turn it into a huge
	// one.
	if (!event_data->buf || event_data->buf_len <= 0)
		return ima_write_template_field_data(nullptr, 0, DATA_FMT_HEX, field_data);
	return ima_write_template_field_data(event_data->buf, (u32)event_data->buf_len, DATA_FMT_HEX, field_data);
}

int ima_eventmodsig_init(struct ima_event_data *, struct ima_field_data *field_data)
{
	return ima_write_template_field_data(nullptr, 0, DATA_FMT_HEX, field_data);
}

int ima_eventevmsig_init(struct ima_event_data *, struct ima_field_data *field_data)
{
	// No portable attribute signature is read: attribute verification is
	// not part of this system, so the field stays empty.
	return ima_write_template_field_data(nullptr, 0, DATA_FMT_HEX, field_data);
}

// The argument which selects the owner (0), the group (1) or the mode (2).
static int inode_field(struct ima_event_data *event_data, struct ima_field_data *field_data, int which)
{
	if (!event_data->file)
		return ima_write_template_field_data(nullptr, 0, DATA_FMT_UINT, field_data);
	struct inode *inode = file_inode(event_data->file);

	if (which == 2) {
		// Narrowed to 16 bits so that the field is 2 bytes long, a width the number renderer
		// knows.
		u16 mode = (u16)inode->i_mode;

		return ima_write_template_field_data(&mode, sizeof(mode), DATA_FMT_UINT, field_data);
	}
	// Ids are translated into the user namespace of the file system's superblock, not that of the
	// acting task.
	u32 id = which == 0 ? from_kuid(inode->i_sb->s_user_ns, inode->i_uid)
			    : from_kgid(inode->i_sb->s_user_ns, inode->i_gid);

	return ima_write_template_field_data(&id, sizeof(id), DATA_FMT_UINT, field_data);
}

int ima_eventinodeuid_init(struct ima_event_data *event_data, struct ima_field_data *field_data)
{
	return inode_field(event_data, field_data, 0);
}

int ima_eventinodegid_init(struct ima_event_data *event_data, struct ima_field_data *field_data)
{
	return inode_field(event_data, field_data, 1);
}

int ima_eventinodemode_init(struct ima_event_data *event_data, struct ima_field_data *field_data)
{
	return inode_field(event_data, field_data, 2);
}

// Without attribute verification no attribute is protected: the three
// attribute fields are empty.
int ima_eventinodexattrnames_init(struct ima_event_data *, struct ima_field_data *field_data)
{
	// With null data even a string field gets no NUL, so its length is 0.
	return ima_write_template_field_data(nullptr, 0, DATA_FMT_STRING, field_data);
}

int ima_eventinodexattrlengths_init(struct ima_event_data *, struct ima_field_data *field_data)
{
	return ima_write_template_field_data(nullptr, 0, DATA_FMT_HEX, field_data);
}

int ima_eventinodexattrvalues_init(struct ima_event_data *, struct ima_field_data *field_data)
{
	return ima_write_template_field_data(nullptr, 0, DATA_FMT_HEX, field_data);
}

} // extern "C"
