// The compiler's stack-protector check lands here. Host programs have the
// C library's.
#include <korvu/panic.h>

extern "C" __noreturn void __stack_chk_fail(void)
{
	panic("stack-protector: Kernel stack is corrupted in: %pB", __builtin_return_address(0));
}
