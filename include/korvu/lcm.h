/* Least common multiple. */
#pragma once

extern "C" {
/* 0 if either is 0; wraps on overflow. */
unsigned long lcm(unsigned long a, unsigned long b);
/* lcm(a, b), or else whichever of b and a is not zero. */
unsigned long lcm_not_zero(unsigned long a, unsigned long b);
}
