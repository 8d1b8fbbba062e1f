// Conversion between the controllers' floating-point format and IEEE single
// precision: the published rules of the host interface (s5_value.h), which
// hosts that decode fetched data share with the driver.
#pragma once

#include "kesta/host_abi/s5_value.h"
