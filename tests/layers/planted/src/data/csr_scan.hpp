// The checks of CSR input.
// Internal to `data`: its own constructors and the tests use it.
#pragma once
