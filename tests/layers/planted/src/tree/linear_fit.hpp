// The tree module's own folder sits below tree/builder.
#pragma once

#include "tree/builder/leaves.hpp"
