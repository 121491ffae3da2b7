// Parsing and generating UUIDs and GUIDs.
#include <korvu/ctype.h>
#include <korvu/errno.h>
#include <korvu/hex.h>
#include <korvu/random.h>
#include <korvu/uuid.h>

extern "C" {

// Turns UUID text into 16 bytes and makes random ones. Parsing validates the whole text first,
// then places each hex pair through an index table; a GUID differs from a UUID only in its first
// three fields, stored little-endian.
const u8 guid_index[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
const u8 uuid_index[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

/* Positions of the 16 hex pairs in the text form. */
static const u8 si[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

// Text after UUID_STRING_LEN characters is ignored; a shorter string fails at its NUL, before
// anything beyond is read.
bool uuid_is_valid(const char *uuid)
{
	for (unsigned int i = 0; i < UUID_STRING_LEN; i++) {
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			if (uuid[i] != '-')
				return false;
		} else if (!isxdigit(uuid[i])) {
			return false;
		}
	}
	return true;
}

static int __uuid_parse(const char *uuid, u8 b[16], const u8 ei[16])
{
	// On failure b is left untouched.
	if (!uuid_is_valid(uuid))
		return -EINVAL;

	for (unsigned int i = 0; i < 16; i++) {
		int hi = hex_to_bin(uuid[si[i] + 0]);
		int lo = hex_to_bin(uuid[si[i] + 1]);

		// Text starting "00112233" gives b[0] = 0x33 with guid_index, 0x00 with uuid_index.
		b[ei[i]] = (u8)((hi << 4) | lo);
	}
	return 0;
}

int guid_parse(const char *uuid, guid_t *u) { return __uuid_parse(uuid, u->b, guid_index); }

int uuid_parse(const char *uuid, uuid_t *u) { return __uuid_parse(uuid, u->b, uuid_index); }

void generate_random_uuid(unsigned char uuid[16])
{
	get_random_bytes(uuid, 16);
	/* Version 4 and the standard variant. */
	uuid[6] = (uuid[6] & 0x0f) | 0x40;
	// Keeps six random bits: 0xff becomes 0xbf.
	uuid[8] = (uuid[8] & 0x3f) | 0x80;
}

void generate_random_guid(unsigned char guid[16])
{
	get_random_bytes(guid, 16);
	/* The version field is stored little-endian in a GUID. */
	guid[7] = (guid[7] & 0x0f) | 0x40;
	// Byte 8 has the same place in both layouts.
	guid[8] = (guid[8] & 0x3f) | 0x80;
}

void uuid_gen(uuid_t *u) { generate_random_uuid(u->b); }

void guid_gen(guid_t *u) { generate_random_guid(u->b); }

} // extern "C"
