/* Searching for a byte pattern in data delivered block by block, with
 * pluggable algorithms that register by name. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/list.h>
#include <korvu/types.h>

struct module;
struct ts_config;

#define TS_AUTOLOAD 1 /* ask for the algorithm's module when it is missing */
#define TS_IGNORECASE 2

/* Position reached and scratch space for the block reader, aligned for
 * the pointers readers keep there. */
struct ts_state {
	unsigned int offset;
	char cb[48] __attribute__((aligned(8)));
};

struct ts_ops {
	const char *name;
	struct ts_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp, int flags);
	unsigned int (*find)(struct ts_config *conf, struct ts_state *state);
	void (*destroy)(struct ts_config *conf);
	void *(*get_pattern)(struct ts_config *conf);
	unsigned int (*get_pattern_len)(struct ts_config *conf);
	struct module *owner;
	struct list_head list;
};

/* The algorithm's private data follows the record. */
struct ts_config {
	struct ts_ops *ops;
	int flags;
	unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, struct ts_config *conf,
				       struct ts_state *state);
	void (*finish)(struct ts_config *conf, struct ts_state *state);
};

#define UINT_MAX_NOT_FOUND (~0U)

extern "C" {
int textsearch_register(struct ts_ops *ops);
int textsearch_unregister(struct ts_ops *ops);
struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len, gfp_t gfp,
				     int flags);
void textsearch_destroy(struct ts_config *conf);
unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state, const void *data,
					unsigned int len);
}

static inline void *ts_config_priv(struct ts_config *conf) { return (u8 *)conf + sizeof(struct ts_config); }

/* Continues a search from where the previous match ended. */
static inline unsigned int textsearch_next(struct ts_config *conf, struct ts_state *state)
{
	unsigned int ret = conf->ops->find(conf, state);

	if (conf->finish)
		conf->finish(conf, state);
	return ret;
}

/* A configuration with room for the algorithm's private data, or an
 * error pointer. */
struct ts_config *alloc_ts_config(size_t payload, gfp_t gfp_mask);
