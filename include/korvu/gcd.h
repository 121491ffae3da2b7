/* Greatest common divisor. */
#pragma once

extern "C" {
unsigned long gcd(unsigned long a, unsigned long b);
}
