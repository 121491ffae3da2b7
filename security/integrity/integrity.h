/* The integrity layer shared by measurement and attribute verification:
 * audit records of integrity decisions, reading file contents for
 * hashing, and the securityfs directory both create their files under. */
#pragma once

#include <korvu/types.h>

struct dentry;
struct file;
struct inode;

/* Audit record types of integrity decisions. */
#define AUDIT_INTEGRITY_DATA 1800
#define AUDIT_INTEGRITY_METADATA 1801
#define AUDIT_INTEGRITY_STATUS 1802
#define AUDIT_INTEGRITY_HASH 1803
#define AUDIT_INTEGRITY_PCR 1804
#define AUDIT_INTEGRITY_RULE 1805

extern "C" {
/* The securityfs directory "integrity", or null before start-up. */
extern struct dentry *integrity_dir;
/* Whether informational integrity records are written ("integrity_audit="). */
extern int integrity_audit_info;

int integrity_kernel_read(struct file *file, loff_t offset, void *addr, unsigned long count);
void integrity_audit_msg(int audit_msgno, struct inode *inode, const unsigned char *fname, const char *op,
			 const char *cause, int result, int info);
void integrity_audit_message(int audit_msgno, struct inode *inode, const unsigned char *fname, const char *op,
			     const char *cause, int result, int info, int errno_);
int integrity_fs_init(void);
}
