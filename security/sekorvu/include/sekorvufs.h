/* The policy file system's parts that live apart from it: the computation
 * files (sekorvufs_compute.cpp), the status page and its notices
 * (status.cpp) and the measurement of the module's state (measure.cpp). */
#pragma once

#include <korvu/path.h>
#include <korvu/types.h>

struct file;
struct page;

/* The status page's record; the rest of the page stays zero. */
struct sekorvu_kernel_status {
	u32 version;
	u32 sequence; /* odd while an update is under way */
	u32 enforcing;
	u32 policyload;
	u32 deny_unknown;
} __attribute__((packed));
static_assert(sizeof(struct sekorvu_kernel_status) == 20);

#define SEKORVU_KERNEL_STATUS_VERSION 1

extern "C" {
/* The kernel's own mount of the file system and its "null" node, which
 * replaces descriptors a new domain may not inherit. */
extern struct path sekorvu_null;

ssize_t sekorvu_transaction_write(struct file *file, const char __user *buf, size_t size, loff_t *pos);
ssize_t sekorvu_write_validatetrans(struct file *file, const char __user *buf, size_t count, loff_t *ppos);

struct page *sekorvu_kernel_status_page(void);
void sekorvu_status_update_setenforce(int enforcing);
void sekorvu_status_update_policyload(u32 seqno);
void seknl_notify_setenforce(int val);
void seknl_notify_policyload(u32 seqno);

void sekorvu_ima_measure_state_locked(void);
void sekorvu_ima_measure_state(void);
}
