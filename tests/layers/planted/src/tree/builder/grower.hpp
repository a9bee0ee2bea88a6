// The front door: public, and free to include the builders' sub-folders.
#pragma once
#include "tree/builder/hist/builder.hpp"
