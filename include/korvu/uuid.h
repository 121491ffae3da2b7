/* UUIDs and GUIDs: 16-byte identifiers with a 36-character text form. */
#pragma once

#include <korvu/types.h>

#define UUID_SIZE 16
#define UUID_STRING_LEN 36

typedef struct {
	u8 b[UUID_SIZE];
} uuid_t;

typedef struct {
	u8 b[UUID_SIZE];
} guid_t;

/* A GUID from its fields: the first three are stored little-endian. */
#define GUID_INIT(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7)                                        \
	((guid_t){{(u8)((a) & 0xff), (u8)(((a) >> 8) & 0xff), (u8)(((a) >> 16) & 0xff),            \
		   (u8)(((a) >> 24) & 0xff), (u8)((b) & 0xff), (u8)(((b) >> 8) & 0xff), (u8)((c) & 0xff), \
		   (u8)(((c) >> 8) & 0xff), (d0), (d1), (d2), (d3), (d4), (d5), (d6), (d7)}})

extern "C" {
/* Text order to storage order: big-endian UUIDs, and GUIDs whose first
 * three fields are stored little-endian. */
extern const u8 uuid_index[16];
extern const u8 guid_index[16];

bool uuid_is_valid(const char *uuid);
int uuid_parse(const char *uuid, uuid_t *u);
int guid_parse(const char *uuid, guid_t *u);
void generate_random_uuid(unsigned char uuid[16]);
void generate_random_guid(unsigned char guid[16]);
void uuid_gen(uuid_t *u);
void guid_gen(guid_t *u);
}
