/* What the framework's files share: start-up steps, blob set-up and the
 * walks over a hook's slots. */
#pragma once

#include <korvu/hvk_hooks.h>
#include <korvu/types.h>

struct file;

void hvk_add_blob_sizes(struct hvk_blob_sizes *needs);
void hvk_create_blob_caches(void);
void hvk_reset_startup(void);
void hvk_reset_hooks(void);
void hvk_reset_blobs(void);
void hvk_set_order_params(char *order, char *major);
int hvk_build_order(void);
bool hvk_order_contains(const char *name);
const char *hvk_ordered_name(int i);
extern "C" ssize_t hvk_read(struct file *filp, char __user *buf, size_t count, loff_t *ppos);

/* Visits the filled slots of hook NAME in order; SLOT names each. */
#define hvk_for_each_slot(SLOT, NAME)                                                            \
	for (const struct hvk_static_call *SLOT = static_calls_table.NAME;                        \
	     SLOT < static_calls_table.NAME + HVK_SLOTS && SLOT->hl; SLOT++)

/* An int hook: the first result other than DEF is returned at once;
 * otherwise DEF. */
#define call_int_hook_def(DEF, NAME, ...)                       \
	({                                                      \
		int rc_ = (DEF);                                \
		hvk_for_each_slot(s_, NAME)                     \
		{                                               \
			rc_ = s_->fn.NAME(__VA_ARGS__);          \
			if (rc_ != (DEF))                       \
				break;                          \
		}                                               \
		rc_;                                            \
	})

#define call_int_hook(NAME, ...) call_int_hook_def(0, NAME, ##__VA_ARGS__)

/* A void hook: every filled slot in order. */
#define call_void_hook(NAME, ...)                    \
	do {                                         \
		hvk_for_each_slot(s_, NAME)          \
			s_->fn.NAME(__VA_ARGS__);     \
	} while (0)
