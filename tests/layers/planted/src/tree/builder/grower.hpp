// The front door: public, and free to include the builders' sub-folders.
#pragma once
#include "tree/builder/histogram/builder.hpp"
