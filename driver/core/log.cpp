#include "core/log.h"

#include "platform/platform.h"

namespace kesta {
namespace {

ErrFunction g_testErr = nullptr;

}  // namespace

ErrFunction HostErr() {
  if (g_testErr != nullptr) return g_testErr;
  static const ErrFunction resolved = FindHostErr();
  return resolved;
}

void SetErrFunctionForTest(ErrFunction fn) { g_testErr = fn; }

}  // namespace kesta
