// The driver's one export, as the driver defines it (hosts call it through
// kesta::VpiMainFunction of the host interface).
#pragma once

#include <cstdint>

#include "kesta/callconv.h"
#include "kesta/host_abi/records.h"

extern "C" KESTA_EXPORT int32_t KESTA_WINAPI VpiMain(kesta::VpiCallBlock* call);
