/* The precision-time-protocol packet classifier. */
#pragma once

extern "C" {
void ptp_classifier_init(void);
}
