/* Names of error numbers. */
#pragma once

extern "C" {
/* "-ENOMEM" for -12, "ENOMEM" for 12; NULL for numbers without a name. */
const char *errname(int err);
}
