#pragma once
#include "tree/regtree.hpp"
