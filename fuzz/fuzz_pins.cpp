// The trust file on any bytes: a text that parses holds only lines a host text cannot forge,
// each server once, and written again it is the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "transfer/CertificatePins.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "trust file check failed: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  std::vector<wf::TrustedKey> keys;
  if (!wf::ParseTrustFile(text, keys)) {
    Check(keys.empty(), "a refused text gives no key");
    return 0;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    Check(wf::IsTrustableHost(keys[i].host), "a host a line cannot hold");
    Check(wf::IsKeyPin(keys[i].keyPin), "a key that is not a pin");
    Check(keys[i].port >= 1 && keys[i].port <= 65535, "a port out of range");
    for (size_t j = 0; j < i; ++j)
      Check(keys[j].host != keys[i].host || keys[j].port != keys[i].port, "a server twice");
  }
  Check(wf::TrustFileText(keys) == text, "written again it differs");
  return 0;
}
