/* Reader-writer spinning locks: the type. */
#pragma once

#include <arch/spinlock_types.h>

typedef struct {
	arch_rwlock_t raw_lock;
} rwlock_t;

/* A counter word and a queued lock, in every build. */
static_assert(sizeof(rwlock_t) == 8);

#define __RW_LOCK_UNLOCKED(name) { .raw_lock = __ARCH_RW_LOCK_UNLOCKED }
#define DEFINE_RWLOCK(name) rwlock_t name = __RW_LOCK_UNLOCKED(name)
