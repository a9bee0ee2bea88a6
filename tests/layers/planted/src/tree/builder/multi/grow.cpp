// A builder never reaches into a sibling builder.
#include "tree/builder/multi/grow.hpp"

#include "tree/builder/histogram/search.hpp"
