/* The security modules' attribute calls: the self-describing attribute
 * record, the attribute ids and the module ids. Plain C types: user
 * programs include this header as it stands. */
#pragma once

/* One module's value: a 32-byte header, ctx_len value bytes, then zero
 * bytes up to len, which is 32 + ctx_len rounded up to a multiple of 8.
 * Several records stand end to end: each starts len bytes after the one
 * before it. */
struct hvk_ctx {
	unsigned long long id;
	unsigned long long flags;
	unsigned long long len;
	unsigned long long ctx_len;
	unsigned char ctx[];
};

/* Module ids. */
#define HVK_ID_UNDEF 0
#define HVK_ID_CAPABILITY 100
#define HVK_ID_SEKORVU 101
#define HVK_ID_TOVARI 103
#define HVK_ID_AVERMOR 104
#define HVK_ID_YAMA 105
#define HVK_ID_LOCKDOWN 108
#define HVK_ID_BPF 109
#define HVK_ID_LANDLOCK 110
#define HVK_ID_IMA 111
#define HVK_ID_EVM 112
#define HVK_ID_IPE 113

/* Attribute ids. */
#define HVK_ATTR_UNDEF 0
#define HVK_ATTR_CURRENT 100
#define HVK_ATTR_EXEC 101
#define HVK_ATTR_FSCREATE 102
#define HVK_ATTR_KEYCREATE 103
#define HVK_ATTR_PREV 104
#define HVK_ATTR_SOCKCREATE 105

/* Reading: only the module the passed record's id names answers. */
#define HVK_FLAG_SINGLE 0x0001
