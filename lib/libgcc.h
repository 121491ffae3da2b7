/* The compiler's support calls that the image provides itself: zero counts
 * for the builtins where no instruction does it inline. */
#pragma once

extern "C" {
int __ctzsi2(int val);
int __clzsi2(int val);
int __ctzdi2(long val);
int __clzdi2(long val);
}
