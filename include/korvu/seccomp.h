/* System-call filtering: a filtered task's calls are checked on entry. */
#pragma once

#include <korvu/types.h>

extern "C" {
long __secure_computing(const void *sd);
}
