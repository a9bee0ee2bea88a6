// The configuration sits above the trees and may name their policies.
#pragma once
#include "tree/builder/growth_policy.hpp"
