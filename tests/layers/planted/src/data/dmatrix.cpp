// The module's own files may use its internal headers.

#include "data/csr_scan.hpp"
