/* The Simple Boot Flag's start-up step, for its tests. */
#pragma once

extern "C" int sbf_init(void);
