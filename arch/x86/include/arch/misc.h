/* Small helpers of arch/x86/lib: the decimal width of a number. */
#pragma once

extern "C" {
int num_digits(int val);
}
