// The H1 link on Windows: the packet-capture library Npcap installs
// (wpcap.dll), loaded at run time by name, so that the card library loads
// and serves ISO-on-TCP on machines without it. The few functions used are
// declared here. The interface is named by its adapter name ("{GUID}"), its
// capture device name ("\Device\NPF_{GUID}") or a friendly name without
// blanks ("Ethernet2").
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <string>

#include "frame_link.h"

namespace h1link {

namespace {

// The library's own declarations, as far as they are used.
struct PcapHandle;
struct PcapPacketHeader {
  long tvSec;
  long tvUsec;
  uint32_t caplen;
  uint32_t len;
};
constexpr int kPcapErrorBufferSize = 256;
using PcapOpenLiveFn = PcapHandle*(__cdecl*)(const char*, int, int, int, char*);
using PcapNextExFn = int(__cdecl*)(PcapHandle*, PcapPacketHeader**, const unsigned char**);
using PcapSendPacketFn = int(__cdecl*)(PcapHandle*, const unsigned char*, int);
using PcapCloseFn = void(__cdecl*)(PcapHandle*);
using PcapSetMinToCopyFn = int(__cdecl*)(PcapHandle*, int);

struct Wpcap {
  HMODULE module = nullptr;
  PcapOpenLiveFn openLive = nullptr;
  PcapNextExFn nextEx = nullptr;
  PcapSendPacketFn sendPacket = nullptr;
  PcapCloseFn close = nullptr;
  PcapSetMinToCopyFn setMinToCopy = nullptr;  // optional
};

// Npcap's own directory first (its wpcap.dll finds Packet.dll beside it),
// then wpcap.dll wherever the system finds it (WinPcap compatibility).
bool LoadWpcap(Wpcap* w) {
  if (w->module != nullptr) return true;
  char system[MAX_PATH];
  const UINT n = GetSystemDirectoryA(system, MAX_PATH);
  if (n > 0 && n < MAX_PATH - 20) {
    const std::string path = std::string(system) + "\\Npcap\\wpcap.dll";
    w->module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  if (w->module == nullptr) w->module = LoadLibraryA("wpcap.dll");
  if (w->module == nullptr) return false;
  auto bind = [w](const char* name) { return reinterpret_cast<void*>(GetProcAddress(w->module, name)); };
  w->openLive = reinterpret_cast<PcapOpenLiveFn>(bind("pcap_open_live"));
  w->nextEx = reinterpret_cast<PcapNextExFn>(bind("pcap_next_ex"));
  w->sendPacket = reinterpret_cast<PcapSendPacketFn>(bind("pcap_sendpacket"));
  w->close = reinterpret_cast<PcapCloseFn>(bind("pcap_close"));
  w->setMinToCopy = reinterpret_cast<PcapSetMinToCopyFn>(bind("pcap_setmintocopy"));
  if (!w->openLive || !w->nextEx || !w->sendPacket || !w->close) {
    FreeLibrary(w->module);
    w->module = nullptr;
    return false;
  }
  return true;
}

Wpcap g_wpcap;

// The adapter's name ("{GUID}") and MAC for the name the map gives. The
// adapter list comes from iphlpapi.dll, also loaded only when H1 is used.
using GetAdaptersAddressesFn = ULONG(WINAPI*)(ULONG, ULONG, void*, IP_ADAPTER_ADDRESSES*, ULONG*);

bool FindAdapter(const char* wanted, std::string* adapterName, uint8_t* mac, bool* up) {
  static const GetAdaptersAddressesFn getAdapters = [] {
    HMODULE iphlp = LoadLibraryA("iphlpapi.dll");
    return iphlp == nullptr ? nullptr
                            : reinterpret_cast<GetAdaptersAddressesFn>(
                                  reinterpret_cast<void*>(GetProcAddress(iphlp, "GetAdaptersAddresses")));
  }();
  if (getAdapters == nullptr) return false;
  ULONG size = 16 * 1024;
  std::string buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buffer.resize(size);
    rc = getAdapters(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return false;
  std::string name = wanted;
  const std::string device = "\\Device\\NPF_";
  if (name.rfind(device, 0) == 0) name = name.substr(device.size());
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    char friendly[256] = {};
    WideCharToMultiByte(CP_UTF8, 0, a->FriendlyName, -1, friendly, sizeof friendly - 1, nullptr, nullptr);
    if (_stricmp(a->AdapterName, name.c_str()) != 0 && std::strcmp(friendly, wanted) != 0) continue;
    if (a->PhysicalAddressLength != 6) return false;
    *adapterName = a->AdapterName;
    std::memcpy(mac, a->PhysicalAddress, 6);
    *up = a->OperStatus == IfOperStatusUp;
    return true;
  }
  return false;
}

class NpcapLink : public FrameLink {
 public:
  ~NpcapLink() override {
    if (receive_ != nullptr) g_wpcap.close(receive_);
    if (send_ != nullptr) g_wpcap.close(send_);
  }

  OpenResult Open(const char* interfaceName, std::string* detail) {
    if (!LoadWpcap(&g_wpcap)) {
      *detail = "Npcap is not installed (wpcap.dll not found)";
      return OpenResult::kError;
    }
    std::string adapter;
    bool up = false;
    if (!FindAdapter(interfaceName, &adapter, mac_, &up)) {
      *detail = "no network adapter of that name";
      return OpenResult::kNoInterface;
    }
    if (!up) {
      *detail = "the adapter is not connected";
      return OpenResult::kInterfaceDown;
    }
    const std::string device = "\\Device\\NPF_" + adapter;
    char error[kPcapErrorBufferSize] = {};
    // One handle receives, one sends: a send never waits behind a read.
    receive_ = g_wpcap.openLive(device.c_str(), 1600, 0, kReadTimeoutMs, error);
    if (receive_ != nullptr) send_ = g_wpcap.openLive(device.c_str(), 64, 0, kReadTimeoutMs, error);
    if (receive_ == nullptr || send_ == nullptr) {
      *detail = error;
      // Npcap installed for administrators only refuses everyone else.
      return std::strstr(error, "denied") != nullptr || std::strstr(error, "dministrator") != nullptr
                 ? OpenResult::kNoPermission
                 : OpenResult::kError;
    }
    // Every frame handed over as it comes, not gathered into larger reads.
    if (g_wpcap.setMinToCopy != nullptr) g_wpcap.setMinToCopy(receive_, 0);
    return OpenResult::kOk;
  }

  void SendFrame(const uint8_t* frame, size_t length) override {
    g_wpcap.sendPacket(send_, frame, static_cast<int>(length));
  }

  int Receive(uint8_t* buffer, size_t capacity, int timeoutMs) override {
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
      PcapPacketHeader* header = nullptr;
      const unsigned char* data = nullptr;
      const int r = g_wpcap.nextEx(receive_, &header, &data);
      if (r < 0) return -1;
      if (r == 1 && header != nullptr && data != nullptr) {
        // Our own frames, looped back to the receiving handle, and frames
        // cut short by the capture are not for the transport.
        if (header->caplen == header->len && header->caplen <= capacity && header->caplen >= 14 &&
            std::memcmp(data + 6, mac_, 6) != 0) {
          std::memcpy(buffer, data, header->caplen);
          return static_cast<int>(header->caplen);
        }
        continue;
      }
      if (GetTickCount64() >= deadline) return 0;
    }
  }

  const uint8_t* mac() const override { return mac_; }

 private:
  static constexpr int kReadTimeoutMs = 5;
  PcapHandle* receive_ = nullptr;
  PcapHandle* send_ = nullptr;
  uint8_t mac_[6] = {};
};

}  // namespace

OpenResult OpenFrameLink(const char* interfaceName, std::unique_ptr<FrameLink>* out,
                         std::string* detail) {
  auto link = std::make_unique<NpcapLink>();
  const OpenResult r = link->Open(interfaceName, detail);
  if (r == OpenResult::kOk) *out = std::move(link);
  return r;
}

}  // namespace h1link
