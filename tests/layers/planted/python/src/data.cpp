// The extension module may include any module's public headers, not its internals.

#include "model/model.hpp"
#include "data/csr_scan.hpp"
