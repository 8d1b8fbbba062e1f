// The handlers of the dispatch table: each takes the whole call block and
// returns the integer result that VpiMain hands back to the host. The four
// that only report live here; the others are declared by their own layers.
#pragma once

#include "address/parse.h"
#include "config/close_stations.h"
#include "config/cold_start.h"
#include "core/result.h"
#include "kesta/host_abi/records.h"
#include "s5/read.h"
#include "s5/write.h"

namespace kesta {

Result GetVpiInfo(VpiCallBlock* call);
Result CloseCom(VpiCallBlock* call);
Result ReOpenCom(VpiCallBlock* call);
Result ChangeVpiParams(VpiCallBlock* call);

using Handler = Result (*)(VpiCallBlock* call);

}  // namespace kesta
