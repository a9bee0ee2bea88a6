// One builder.
// Internal to `tree`: training reaches it through the front door.
#pragma once
#include "tree/builder/grower.hpp"
