/* What the loader's test modules export to each other. */
#pragma once

extern "C" {
/* The "value" parameter of modtest_a, doubled. */
int modtest_a_value(void);
/* A function no image or module exports. */
int modtest_missing_symbol(void);
}
