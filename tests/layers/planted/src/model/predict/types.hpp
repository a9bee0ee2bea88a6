// A sub-folder may include its module's own folder.
#pragma once
#include "model/model.hpp"
