// A data header that reaches up into the model layer: the layer check must refuse it.
#pragma once

#include "error/error.hpp"
#include "model/model.hpp"
