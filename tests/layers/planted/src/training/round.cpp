// Training grows trees through the front door, not a builder's internals.

#include "tree/builder/grower.hpp"
#include "tree/builder/histogram/builder.hpp"
