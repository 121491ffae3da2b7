/* Until the time-stamping classifier: there is no BPF program to build,
 * so start-up has nothing to prepare. */
#include <korvu/ptp_classify.h>

extern "C" void ptp_classifier_init(void) {}
