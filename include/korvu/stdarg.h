#pragma once

/* The compiler's own header: freestanding, and the same on the host. */
#include <stdarg.h>
