// The model's own folder sits below its sub-folders.
#pragma once

#include "model/predict/types.hpp"
