/* Capabilities. */
#pragma once

#define CAP_SYS_ADMIN 21
#define CAP_SYS_BOOT 22
#define CAP_SYS_TIME 25
#define CAP_SYSLOG 34

struct task_struct;

extern "C" {
/* Whether the task holds cap in the initial user namespace, without
 * writing an audit record. */
bool has_capability_noaudit(struct task_struct *t, int cap);
bool capable(int cap);
}
