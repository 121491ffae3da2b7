// Whether a kexec reboot is under way.
//
// Until kexec: no other kernel is ever loaded or started, so no reboot is
// one.
#include <korvu/kexec.h>

extern "C" {
bool kexec_in_progress;
}
