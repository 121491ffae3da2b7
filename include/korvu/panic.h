#pragma once

#include <korvu/compiler.h>

extern "C" {
__noreturn __printf(1, 2) __cold void panic(const char *fmt, ...);
}
