// The builders' settings come from training, not from the configuration.
#pragma once

#include "config/params.hpp"
