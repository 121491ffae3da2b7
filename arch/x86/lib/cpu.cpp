// Decoding the processor signature (CPUID leaf 1, EAX).
#include <arch/cpu.h>

extern "C" {

unsigned int x86_family(unsigned int sig)
{
	unsigned int x86 = (sig >> 8) & 0xf;

	if (x86 == 0xf)
		x86 += (sig >> 20) & 0xff;
	return x86;
}

unsigned int x86_model(unsigned int sig)
{
	unsigned int fam = x86_family(sig);
	unsigned int model = (sig >> 4) & 0xf;

	/* The extended model counts from family 6 on (of the base field). */
	if (fam >= 0x6)
		model += ((sig >> 16) & 0xf) << 4;
	return model;
}

unsigned int x86_stepping(unsigned int sig) { return sig & 0xf; }

} // extern "C"
