/* Reading a policy stream: the cursor, the element readers and the load
 * entries handed to the replacement transaction. */
#pragma once

#include <korvu/capability.h>
#include <korvu/list.h>
#include <korvu/types.h>

/* Describes the vocabulary for walking a binary policy stream and the result of a load. The codes
   tag the kinds of element, with separate start and end codes for structs, lists and arrays. Every
   reader takes the same aa_ext cursor, so the readers share one position and the order of calls
   matters. aa_unpack takes a list head, and aa_load_ent carries the list node to hang on such a
   list. */
enum aa_code {
	AA_U8 = 0,
	AA_U16 = 1,
	AA_U32 = 2,
	AA_U64 = 3,
	AA_NAME = 4,
	AA_STRING = 5,
	AA_BLOB = 6,
	AA_STRUCT = 7,
	AA_STRUCTEND = 8,
	AA_LIST = 9,
	AA_LISTEND = 10,
	AA_ARRAY = 11,
	AA_ARRAYEND = 12,
};

/* Covers the low ten bits, and the flag below is bit 11, so both fit in one word: 0x805 & 0x3ff
   gives 5. */
#define VERSION_MASK 0x3ff
#define FORCE_COMPLAIN_FLAG 0x800
#define ABI_MIN 5
#define ABI_MAX 9

struct aa_ext {
	void *start;
	void *end;
	void *pos;
	u32 version;
};

struct aa_profile;
struct aa_loaddata;

struct aa_load_ent {
	struct list_head list;
	struct aa_profile *new_;
	struct aa_profile *old;
	struct aa_profile *rename;
	const char *ns_name;
};

extern "C" {
bool aa_inbounds(struct aa_ext *e, size_t size);
bool aa_unpack_X(struct aa_ext *e, enum aa_code code);
size_t aa_unpack_u16_chunk(struct aa_ext *e, char **chunk);
bool aa_unpack_nameX(struct aa_ext *e, enum aa_code code, const char *name);
bool unpack_u8(struct aa_ext *e, u8 *data, const char *name);
bool aa_unpack_u32(struct aa_ext *e, u32 *data, const char *name);
bool aa_unpack_u64(struct aa_ext *e, u64 *data, const char *name);
bool aa_unpack_cap_low(struct aa_ext *e, kernel_cap_t *data, const char *name);
bool aa_unpack_cap_high(struct aa_ext *e, kernel_cap_t *data, const char *name);
bool aa_unpack_array(struct aa_ext *e, const char *name, u16 *size);
size_t aa_unpack_blob(struct aa_ext *e, char **blob, const char *name);
int aa_unpack_str(struct aa_ext *e, const char **string, const char *name);
int aa_unpack_strdup(struct aa_ext *e, char **string, const char *name);

struct aa_load_ent *aa_load_ent_alloc(void);
void aa_load_ent_free(struct aa_load_ent *ent);
int aa_unpack(struct aa_loaddata *udata, struct list_head *lh, const char **ns);
struct aa_profile *unpack_profile(struct aa_ext *e, char **ns_name);
}
